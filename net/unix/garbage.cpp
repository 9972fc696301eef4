// Descriptors in flight and the collector of unreachable cycles: sockets
// kept alive only by references queued in each other's receive queues.
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/workqueue.h>

#include "af_unix.h"

namespace {

DEFINE_SPINLOCK(unix_gc_lock);
LIST_HEAD(gc_inflight_list);
LIST_HEAD(gc_candidates);
unsigned int unix_tot_inflight;
bool gc_in_progress;
DECLARE_WAIT_QUEUE_HEAD(unix_gc_wait);

constexpr unsigned int kUnixInflightTriggerGc = 16000;

// Descriptors in flight per user.
struct inflight_user {
    list_head link;
    kuid_t uid;
    unsigned long count;
};
LIST_HEAD(inflight_users);

inflight_user *find_user(kuid_t uid, bool create)
{
    inflight_user *u;
    list_for_each_entry(u, &inflight_users, link)
        if (u->uid == uid)
            return u;
    if (!create)
        return nullptr;
    u = (inflight_user *)kzalloc(sizeof *u, GFP_ATOMIC);
    if (u) {
        u->uid = uid;
        list_add(&u->link, &inflight_users);
    }
    return u;
}

long default_file_count(unix_sock *u)
{
    socket *s = u->sk.sk_socket;
    if (!s || !s->file)
        return 0;
    return __atomic_load_n(&s->file->f_count, __ATOMIC_ACQUIRE);
}

// Calls fn for every local socket carried in x's receive queue (for a
// listener: in the queues of its embryos). With hitlist, buffers that carry
// a candidate are moved there.
void scan_inflight(unix_sock *x, void (*fn)(unix_sock *), sk_buff_head *hitlist)
{
    spin_lock(&x->sk.sk_receive_queue.lock);
    sk_buff *skb, *next;
    skb_queue_walk_safe(&x->sk.sk_receive_queue, skb, next)
    {
        scm_fp_list *fp = UNIXCB(skb)->fp;
        bool hit = false;
        if (fp) {
            for (int i = 0; i < fp->count; i++) {
                unix_sock *child = unix_get_socket(fp->fp[i]);
                if (!child)
                    continue;
                if (child->gc_flags & UNIX_GC_CANDIDATE) {
                    hit = true;
                    fn(child);
                }
            }
        }
        if (hit && hitlist) {
            __skb_unlink(skb, &x->sk.sk_receive_queue);
            __skb_queue_tail(hitlist, skb);
        }
    }
    spin_unlock(&x->sk.sk_receive_queue.lock);
}

void scan_children(unix_sock *x, void (*fn)(unix_sock *), sk_buff_head *hitlist)
{
    if (x->sk.sk_state != TCP_LISTEN) {
        scan_inflight(x, fn, hitlist);
        return;
    }
    // A listener: the embryos wait as buffers on its queue.
    spin_lock(&x->sk.sk_receive_queue.lock);
    sk_buff *skb, *next;
    skb_queue_walk_safe(&x->sk.sk_receive_queue, skb, next)
    {
        unix_sock *u = unix_sk(skb->sk);
        spin_unlock(&x->sk.sk_receive_queue.lock);
        scan_inflight(u, fn, hitlist);
        spin_lock(&x->sk.sk_receive_queue.lock);
    }
    spin_unlock(&x->sk.sk_receive_queue.lock);
}

void dec_inflight(unix_sock *u) { u->inflight--; }
void inc_inflight(unix_sock *u) { u->inflight++; }
void inc_inflight_move_tail(unix_sock *u)
{
    u->inflight++;
    // A candidate still to be examined goes to the end of the walk.
    if (u->gc_flags & UNIX_GC_MAYBE_CYCLE)
        list_move_tail(&u->link, &gc_candidates);
}

} // namespace

long (*unix_gc_file_count)(unix_sock *u) = default_file_count;

void unix_inflight(kuid_t user, file *fp)
{
    spin_guard g(&unix_gc_lock);
    unix_sock *u = unix_get_socket(fp);
    if (u) {
        if (!u->inflight++) {
            list_add_tail(&u->link, &gc_inflight_list);
        }
        unix_tot_inflight++;
    }
    inflight_user *iu = find_user(user, true);
    if (iu)
        iu->count++;
}

void unix_notinflight(kuid_t user, file *fp)
{
    spin_guard g(&unix_gc_lock);
    unix_sock *u = unix_get_socket(fp);
    if (u) {
        if (!--u->inflight)
            list_del_init(&u->link);
        unix_tot_inflight--;
    }
    inflight_user *iu = find_user(user, false);
    if (iu && iu->count && !--iu->count) {
        list_del(&iu->link);
        kfree(iu);
    }
}

bool unix_too_many_inflight(kuid_t user, unsigned long nofile_limit, bool privileged)
{
    spin_guard g(&unix_gc_lock);
    inflight_user *iu = find_user(user, false);
    return iu && iu->count > nofile_limit && !privileged;
}

unsigned int unix_inflight_total()
{
    spin_guard g(&unix_gc_lock);
    return unix_tot_inflight;
}

unsigned long unix_user_inflight(kuid_t user)
{
    spin_guard g(&unix_gc_lock);
    inflight_user *iu = find_user(user, false);
    return iu ? iu->count : 0;
}

void wait_for_unix_gc()
{
    if (__atomic_load_n(&unix_tot_inflight, __ATOMIC_RELAXED) > kUnixInflightTriggerGc &&
        !__atomic_load_n(&gc_in_progress, __ATOMIC_ACQUIRE))
        unix_gc();
    wait_event(unix_gc_wait, !__atomic_load_n(&gc_in_progress, __ATOMIC_ACQUIRE));
}

void unix_gc()
{
    sk_buff_head hitlist;
    skb_queue_head_init(&hitlist);
    LIST_HEAD(not_cycle_list);

    spin_lock(&unix_gc_lock);
    // 1. One collection at a time.
    if (gc_in_progress) {
        spin_unlock(&unix_gc_lock);
        return;
    }
    gc_in_progress = true;

    // 2. Sockets referenced only from flight are candidates.
    unix_sock *u, *next;
    list_for_each_entry_safe(u, next, &gc_inflight_list, link)
    {
        long total_refs = unix_gc_file_count(u);
        long inflight_refs = u->inflight;
        if (inflight_refs <= 0 || total_refs < inflight_refs)
            printk(KERN_ERR "unix: in-flight count %ld against %ld references\n", inflight_refs, total_refs);
        if (total_refs == inflight_refs) {
            list_move_tail(&u->link, &gc_candidates);
            u->gc_flags |= UNIX_GC_CANDIDATE | UNIX_GC_MAYBE_CYCLE;
        }
    }

    // 3. References from candidates do not count.
    list_for_each_entry(u, &gc_candidates, link)
        scan_children(u, dec_inflight, nullptr);

    // 4. Candidates still referenced from outside are reachable, and so
    // is what they carry.
    {
        // The cursor stays in the list so that moved entries are seen.
        list_head cursor_node;
        list_head *cursor = &cursor_node;
        list_add(cursor, &gc_candidates);
        while (cursor->next != &gc_candidates) {
            u = list_entry(cursor->next, unix_sock, link);
            list_move(cursor, &u->link);
            if (u->inflight) {
                list_move_tail(&u->link, &not_cycle_list);
                u->gc_flags &= ~UNIX_GC_MAYBE_CYCLE;
                scan_children(u, inc_inflight_move_tail, nullptr);
            }
        }
        list_del(cursor);
    }

    // 5. The rest is garbage: restore the counts while taking the buffers
    // that carry the references.
    list_for_each_entry(u, &gc_candidates, link)
        scan_children(u, inc_inflight, &hitlist);

    // 6. Reachable ones go back to the in-flight list.
    while (!list_empty(&not_cycle_list)) {
        u = list_entry(not_cycle_list.next, unix_sock, link);
        u->gc_flags &= ~UNIX_GC_CANDIDATE;
        list_move_tail(&u->link, &gc_inflight_list);
    }
    spin_unlock(&unix_gc_lock);

    // 7. Releasing the buffers releases the descriptors and the cycles.
    skb_queue_purge(&hitlist);

    spin_lock(&unix_gc_lock);
    // 8. Every candidate has left through its release.
    if (!list_empty(&gc_candidates))
        printk(KERN_ERR "unix: collector left candidates behind\n");
    __atomic_store_n(&gc_in_progress, false, __ATOMIC_RELEASE);
    spin_unlock(&unix_gc_lock);
    wake_up(&unix_gc_wait);
}

namespace {
void gc_work_fn(work_struct *) { unix_gc(); }
DECLARE_WORK(unix_gc_work, gc_work_fn);
} // namespace

void unix_schedule_gc()
{
    // Before the workqueues start (and in the host tests) nobody collects
    // in the background.
    if (__atomic_load_n(&unix_tot_inflight, __ATOMIC_RELAXED) && system_wq)
        schedule_work(&unix_gc_work);
}
