// The readiness multiplexer. Each watch (an item) hangs a wait entry on
// every queue its file's poll slot names; a wake-up there puts the item on
// the ready list and wakes the waiters. A wait takes the ready list,
// asks each item's file again (so only current events are reported),
// hands level-triggered items back to the list, and drops edge-triggered
// ones until their next wake-up; a one-shot item is disarmed after one
// report.
#include <kavro/anon_inodes.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/eventpoll.h>
#include <kavro/fdtable.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/proc.h>
#include <kavro/rbtree.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#ifndef CAP_BLOCK_SUSPEND
#define CAP_BLOCK_SUSPEND 36
#endif

// Bits that stay set in a disarmed one-shot item.
#define EP_PRIVATE_BITS (EPOLLWAKEUP | EPOLLONESHOT | EPOLLET | EPOLLEXCLUSIVE)

struct eventpoll;
struct epitem;

// A file's list of watches, allocated with its first one.
struct epitems_head {
    hlist_head epitems;
    epitems_head *unused;
};

namespace {

// One wait entry of an item on one of its file's queues.
struct eppoll_entry {
    eppoll_entry *next;
    epitem *base;
    wait_queue_entry wait;
    wait_queue_head *whead;
};

struct epoll_filefd {
    struct file *file;
    int fd;
};

} // namespace

struct epitem {
    rb_node rbn;          // in the multiplexer's tree
    list_head rdllink;    // on the ready list (or a wait's private list)
    epoll_filefd ffd;
    eppoll_entry *pwqlist;
    int nwait;            // -1: a wait entry could not be allocated
    eventpoll *ep;
    hlist_node fllink;    // on the file's epitems_head
    epoll_event_user event;
};

struct eventpoll {
    mutex mtx;
    wait_queue_head wq;        // epoll_wait callers
    wait_queue_head poll_wait; // those polling this multiplexer
    spinlock_t lock;           // the ready list
    list_head rdllist;
    rb_root rbr;
    user_struct *user;
    struct file *file;
};

extern "C" {
int max_user_watches;
}

namespace {

kmem_cache *epi_cache, *pwq_cache, *ephead_cache;
// Serialises the changes of the nesting of multiplexers with their checks,
// and the release of watched files with the release of multiplexers.
DEFINE_MUTEX(epmutex);
// Orders the removal of wait entries with the end of a queue that goes
// away under them (POLLFREE).
DEFINE_SPINLOCK(pollfree_lock);

// The object caches (made at start-up where the object allocator runs;
// plain allocations stand in where it does not, as in host tests).
int ep_caches_init()
{
#ifdef KAVRO_ARM
    if (__atomic_load_n(&ephead_cache, __ATOMIC_ACQUIRE))
        return 0;
    static DEFINE_MUTEX(init_lock);
    mutex_lock(&init_lock);
    if (!epi_cache)
        epi_cache = kmem_cache_create("eventpoll_epi", sizeof(epitem), 0, 0, nullptr);
    if (!pwq_cache)
        pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eppoll_entry), 0, 0, nullptr);
    if (!ephead_cache && epi_cache && pwq_cache)
        __atomic_store_n(&ephead_cache, kmem_cache_create("ep_head", sizeof(epitems_head), 0, 0, nullptr),
                         __ATOMIC_RELEASE);
    mutex_unlock(&init_lock);
    return ephead_cache ? 0 : -ENOMEM;
#else
    return 0;
#endif
}

void *ep_obj_alloc(kmem_cache *c, size_t size) { return c ? kmem_cache_alloc(c, GFP_KERNEL) : kmalloc(size, GFP_KERNEL); }

void ep_obj_free(kmem_cache *c, void *p)
{
    if (c)
        kmem_cache_free(c, p);
    else
        kfree(p);
}

// The caller's user record, with a reference.
user_struct *ep_user()
{
    const user_struct *u = current_cred()->user;
    return alloc_uid(u ? u->uid : GLOBAL_ROOT_UID);
}

// Adds delta to the user's count of watches; false (nothing added) when
// that would pass the limit.
bool ep_charge(user_struct *u, int delta)
{
    if (delta <= 0) {
        __atomic_add_fetch(&u->epoll_watches, delta, __ATOMIC_RELAXED);
        return true;
    }
    int n = __atomic_add_fetch(&u->epoll_watches, delta, __ATOMIC_RELAXED);
    if (n <= __atomic_load_n(&max_user_watches, __ATOMIC_RELAXED))
        return true;
    __atomic_sub_fetch(&u->epoll_watches, delta, __ATOMIC_RELAXED);
    return false;
}

inline bool ep_is_linked(epitem *epi) { return !list_empty(&epi->rdllink); }

eventpoll *ep_alloc()
{
    eventpoll *ep = (eventpoll *)kzalloc(sizeof *ep, GFP_KERNEL);
    if (!ep)
        return nullptr;
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wq);
    init_waitqueue_head(&ep->poll_wait);
    spin_lock_init(&ep->lock);
    INIT_LIST_HEAD(&ep->rdllist);
    ep->rbr = RB_ROOT;
    ep->user = ep_user();
    if (!ep->user) {
        kfree(ep);
        return nullptr;
    }
    return ep;
}

// The tree's order: file address, then descriptor.
int ep_cmp_ffd(const epoll_filefd *a, const epoll_filefd *b)
{
    if (a->file != b->file)
        return a->file > b->file ? 1 : -1;
    return a->fd - b->fd;
}

epitem *ep_find(eventpoll *ep, file *f, int fd)
{
    epoll_filefd ffd = {f, fd};
    rb_node *n = ep->rbr.rb_node;
    while (n) {
        epitem *epi = rb_entry(n, epitem, rbn);
        int c = ep_cmp_ffd(&ffd, &epi->ffd);
        if (c > 0)
            n = n->rb_right;
        else if (c < 0)
            n = n->rb_left;
        else
            return epi;
    }
    return nullptr;
}

void ep_rbtree_insert(eventpoll *ep, epitem *epi)
{
    rb_node **p = &ep->rbr.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        epitem *e = rb_entry(parent, epitem, rbn);
        p = ep_cmp_ffd(&epi->ffd, &e->ffd) > 0 ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&epi->rbn, parent, p);
    rb_insert_color(&epi->rbn, &ep->rbr);
}

// Wakes those polling the multiplexer itself; outside its ready-list lock.
void ep_poll_safewake(eventpoll *ep, unsigned int events)
{
    if (waitqueue_active(&ep->poll_wait))
        __wake_up(&ep->poll_wait, TASK_NORMAL, 0, poll_to_key(events | POLLIN | POLLRDNORM));
}

// The wake-up of one of an item's queues: the item becomes ready when the
// events (if named) are ones it watches.
int ep_poll_callback(wait_queue_entry *wait, unsigned, int, void *key)
{
    eppoll_entry *pwq = container_of(wait, eppoll_entry, wait);
    epitem *epi = pwq->base;
    eventpoll *ep = epi->ep;
    unsigned int pollflags = key_to_poll(key);
    bool exclusive = pwq->wait.flags & WQ_FLAG_EXCLUSIVE;
    if (pollflags & POLLFREE) {
        // The queue is going (its lock is held): leave it now, and report
        // the hang-up below.
        list_del_init(&pwq->wait.entry);
        __atomic_store_n(&pwq->whead, nullptr, __ATOMIC_RELEASE);
    }
    bool woke_waiter = false, wake_pollers = false;
    unsigned long flags;
    spin_lock_irqsave(&ep->lock, flags);
    // A disarmed one-shot item waits for its next modify.
    if (!(epi->event.events & ~EP_PRIVATE_BITS))
        goto out;
    if (pollflags && !(pollflags & epi->event.events))
        goto out;
    if (!ep_is_linked(epi))
        list_add_tail(&epi->rdllink, &ep->rdllist);
    // One exclusive waiter of the multiplexer is enough for one item.
    if (waitqueue_active(&ep->wq)) {
        __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
        woke_waiter = true;
    }
    wake_pollers = true;
out:
    spin_unlock_irqrestore(&ep->lock, flags);
    if (wake_pollers)
        ep_poll_safewake(ep, pollflags);
    // An exclusive entry takes the wake-up only when it woke a waiter:
    // otherwise the source's wake-up goes on to its next exclusive entry.
    if (exclusive)
        return woke_waiter ? 1 : 0;
    return 1;
}

struct ep_pqueue {
    poll_table pt;
    epitem *epi;
};

void ep_ptable_queue_proc(file *, wait_queue_head *whead, poll_table *pt)
{
    ep_pqueue *epq = container_of(pt, ep_pqueue, pt);
    epitem *epi = epq->epi;
    if (epi->nwait < 0)
        return;
    eppoll_entry *pwq = (eppoll_entry *)ep_obj_alloc(pwq_cache, sizeof(eppoll_entry));
    if (!pwq) {
        epi->nwait = -1;
        return;
    }
    init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
    INIT_LIST_HEAD(&pwq->wait.entry);
    pwq->whead = whead;
    pwq->base = epi;
    if (epi->event.events & EPOLLEXCLUSIVE)
        add_wait_queue_exclusive(whead, &pwq->wait);
    else
        add_wait_queue(whead, &pwq->wait);
    pwq->next = epi->pwqlist;
    epi->pwqlist = pwq;
    epi->nwait++;
}

// The item's current events, asked of its file without queueing.
unsigned int ep_item_poll(epitem *epi)
{
    poll_table pt = {nullptr, epi->event.events};
    return vfs_poll(epi->ffd.file, &pt) & epi->event.events;
}

void ep_unregister_pollwait(epitem *epi)
{
    while (eppoll_entry *pwq = epi->pwqlist) {
        epi->pwqlist = pwq->next;
        spin_lock(&pollfree_lock);
        wait_queue_head *wq = __atomic_load_n(&pwq->whead, __ATOMIC_ACQUIRE);
        if (wq)
            remove_wait_queue(wq, &pwq->wait);
        spin_unlock(&pollfree_lock);
        ep_obj_free(pwq_cache, pwq);
    }
}

void ep_attach_file(epitem *epi, epitems_head *head)
{
    file *f = epi->ffd.file;
    spin_lock(&f->f_lock);
    if (!f->f_ep) {
        f->f_ep = head;
        head = nullptr;
    }
    hlist_add_head(&epi->fllink, &f->f_ep->epitems);
    spin_unlock(&f->f_lock);
    if (head)
        ep_obj_free(ephead_cache, head);
}

void ep_detach_file(epitem *epi)
{
    file *f = epi->ffd.file;
    epitems_head *free_head = nullptr;
    spin_lock(&f->f_lock);
    hlist_del_init(&epi->fllink);
    if (f->f_ep && hlist_empty(&f->f_ep->epitems)) {
        free_head = f->f_ep;
        f->f_ep = nullptr;
    }
    spin_unlock(&f->f_lock);
    if (free_head)
        ep_obj_free(ephead_cache, free_head);
}

// Removes an item; ep->mtx held.
void ep_remove(eventpoll *ep, epitem *epi)
{
    ep_unregister_pollwait(epi);
    ep_detach_file(epi);
    rb_erase(&epi->rbn, &ep->rbr);
    spin_lock_irq(&ep->lock);
    if (ep_is_linked(epi))
        list_del_init(&epi->rdllink);
    spin_unlock_irq(&ep->lock);
    ep_obj_free(epi_cache, epi);
    ep_charge(ep->user, -1);
}

// ---- nesting ----

eventpoll *file_ep(const file *f) { return (eventpoll *)f->private_data; }

// Levels of multiplexers below `ep` (0: it watches none); -ELOOP when
// `target` is met on the way down or the walk gets too deep. epmutex held.
int ep_depth_below(eventpoll *ep, eventpoll *target, int level)
{
    if (ep == target)
        return -ELOOP;
    if (level > EP_MAX_NESTS)
        return -ELOOP;
    int deepest = 0;
    mutex_lock(&ep->mtx);
    for (rb_node *n = rb_first(&ep->rbr); n; n = rb_next(n)) {
        epitem *epi = rb_entry(n, epitem, rbn);
        if (!is_file_epoll(epi->ffd.file))
            continue;
        int d = ep_depth_below(file_ep(epi->ffd.file), target, level + 1);
        if (d < 0) {
            deepest = d;
            break;
        }
        if (d + 1 > deepest)
            deepest = d + 1;
    }
    mutex_unlock(&ep->mtx);
    return deepest;
}

// Levels of multiplexers above `ep` (0: none watches it). epmutex held.
int ep_depth_above(eventpoll *ep, int level)
{
    if (level > EP_MAX_NESTS)
        return level;
    int highest = 0;
    file *f = ep->file;
    spin_lock(&f->f_lock);
    if (f->f_ep) {
        epitem *epi;
        hlist_for_each_entry(epi, &f->f_ep->epitems, fllink)
        {
            // The parents cannot go away: their release takes epmutex.
            spin_unlock(&f->f_lock);
            int h = ep_depth_above(epi->ep, level + 1) + 1;
            spin_lock(&f->f_lock);
            if (h > highest)
                highest = h;
        }
    }
    spin_unlock(&f->f_lock);
    return highest;
}

// Whether watching `tep` from `ep` keeps the nesting acyclic and shallow.
int ep_loop_check(eventpoll *ep, eventpoll *tep)
{
    int below = ep_depth_below(tep, ep, 1);
    if (below < 0)
        return below;
    int above = ep_depth_above(ep, 0);
    return above + 1 + below > EP_MAX_NESTS ? -ELOOP : 0;
}

// ---- control ----

int ep_insert(eventpoll *ep, const epoll_event_user *event, file *tfile, int fd)
{
    if (!ep_charge(ep->user, 1))
        return -ENOSPC;
    epitem *epi = (epitem *)ep_obj_alloc(epi_cache, sizeof(epitem));
    epitems_head *head = (epitems_head *)ep_obj_alloc(ephead_cache, sizeof(epitems_head));
    if (!epi || !head) {
        if (epi)
            ep_obj_free(epi_cache, epi);
        if (head)
            ep_obj_free(ephead_cache, head);
        ep_charge(ep->user, -1);
        return -ENOMEM;
    }
    memset(epi, 0, sizeof *epi);
    head->epitems.first = nullptr;
    head->unused = nullptr;
    INIT_LIST_HEAD(&epi->rdllink);
    INIT_HLIST_NODE(&epi->fllink);
    epi->ep = ep;
    epi->ffd = {tfile, fd};
    epi->event = *event;
    ep_attach_file(epi, head);
    ep_rbtree_insert(ep, epi);

    ep_pqueue epq;
    epq.epi = epi;
    epq.pt._qproc = ep_ptable_queue_proc;
    epq.pt._key = event->events;
    unsigned int revents = vfs_poll(tfile, &epq.pt) & event->events;
    if (epi->nwait < 0) {
        ep_remove(ep, epi);
        return -ENOMEM;
    }
    if (revents) {
        spin_lock_irq(&ep->lock);
        if (!ep_is_linked(epi)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            if (waitqueue_active(&ep->wq))
                __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
        }
        spin_unlock_irq(&ep->lock);
        ep_poll_safewake(ep, 0);
    }
    return 0;
}

int ep_modify(eventpoll *ep, epitem *epi, const epoll_event_user *event)
{
    spin_lock_irq(&ep->lock);
    epi->event.events = event->events; // re-arms a one-shot item
    epi->event.data = event->data;
    spin_unlock_irq(&ep->lock);
    if (ep_item_poll(epi)) {
        spin_lock_irq(&ep->lock);
        if (!ep_is_linked(epi)) {
            list_add_tail(&epi->rdllink, &ep->rdllist);
            if (waitqueue_active(&ep->wq))
                __wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
        }
        spin_unlock_irq(&ep->lock);
        ep_poll_safewake(ep, 0);
    }
    return 0;
}

// ---- waiting ----

// Reports up to maxevents ready items into the user's array: their count,
// or -EFAULT when not even the first could be stored.
int ep_send_events(eventpoll *ep, epoll_event_user __user *events, int maxevents)
{
    LIST_HEAD(txlist);
    mutex_lock(&ep->mtx);
    spin_lock_irq(&ep->lock);
    list_splice_init(&ep->rdllist, &txlist);
    spin_unlock_irq(&ep->lock);
    int res = 0;
    while (res < maxevents) {
        spin_lock_irq(&ep->lock);
        epitem *epi = list_first_entry_or_null(&txlist, epitem, rdllink);
        if (epi)
            list_del_init(&epi->rdllink);
        spin_unlock_irq(&ep->lock);
        if (!epi)
            break;
        // Ask again: only what holds now is reported. A wake-up from here on
        // finds the item off every list and queues it anew.
        unsigned int revents = ep_item_poll(epi);
        if (!revents)
            continue;
        epoll_event_user out = {revents, 0, epi->event.data};
        if (copy_to_user(&events[res], &out, sizeof out)) {
            spin_lock_irq(&ep->lock);
            if (!ep_is_linked(epi))
                list_add(&epi->rdllink, &txlist);
            spin_unlock_irq(&ep->lock);
            if (!res)
                res = -EFAULT;
            break;
        }
        res++;
        spin_lock_irq(&ep->lock);
        if (epi->event.events & EPOLLONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLLET) && !ep_is_linked(epi))
            list_add_tail(&epi->rdllink, &ep->rdllist); // level: looked at again next time
        spin_unlock_irq(&ep->lock);
    }
    // What was not looked at stays ready, ahead of the newer ones.
    spin_lock_irq(&ep->lock);
    list_splice_init(&txlist, &ep->rdllist);
    bool more = !list_empty(&ep->rdllist);
    spin_unlock_irq(&ep->lock);
    mutex_unlock(&ep->mtx);
    if (more)
        ep_poll_safewake(ep, 0);
    return res;
}

bool ep_events_available(eventpoll *ep)
{
    spin_lock_irq(&ep->lock);
    bool r = !list_empty(&ep->rdllist);
    spin_unlock_irq(&ep->lock);
    return r;
}

// Waits for ready items at most `timeout` jiffies (MAX_SCHEDULE_TIMEOUT:
// without limit, 0: poll). The count reported, 0, or a negative error.
int ep_poll(eventpoll *ep, epoll_event_user __user *events, int maxevents, long timeout)
{
    for (;;) {
        if (ep_events_available(ep)) {
            int res = ep_send_events(ep, events, maxevents);
            if (res)
                return res;
        }
        if (!timeout)
            return 0;
        if (signal_pending(current))
            return -EINTR;
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        wait.flags = WQ_FLAG_EXCLUSIVE;
        spin_lock_irq(&ep->wq.lock);
        list_add_tail(&wait.entry, &ep->wq.head);
        set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock_irq(&ep->wq.lock);
        if (!ep_events_available(ep) && !signal_pending(current))
            timeout = schedule_timeout(timeout);
        __set_current_state(TASK_RUNNING);
        remove_wait_queue(&ep->wq, &wait);
    }
}

// ---- the multiplexer's own file ----

unsigned int ep_eventpoll_poll(file *f, poll_table *wait)
{
    eventpoll *ep = file_ep(f);
    poll_wait(f, &ep->poll_wait, wait);
    return ep_events_available(ep) ? POLLIN | POLLRDNORM : 0;
}

int ep_eventpoll_release(inode *, file *f)
{
    eventpoll *ep = file_ep(f);
    if (!ep)
        return 0;
    mutex_lock(&epmutex);
    mutex_lock(&ep->mtx);
    while (rb_node *n = rb_first(&ep->rbr))
        ep_remove(ep, rb_entry(n, epitem, rbn));
    mutex_unlock(&ep->mtx);
    mutex_unlock(&epmutex);
    free_uid(ep->user);
    kfree(ep);
    return 0;
}

void ep_show_fdinfo(seq_file *m, file *f)
{
    eventpoll *ep = file_ep(f);
    mutex_lock(&ep->mtx);
    for (rb_node *n = rb_first(&ep->rbr); n; n = rb_next(n)) {
        epitem *epi = rb_entry(n, epitem, rbn);
        inode *ino = epi->ffd.file->f_inode;
        seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->ffd.fd,
                   epi->event.events, (unsigned long long)epi->event.data, (long long)epi->ffd.file->f_pos,
                   ino ? ino->i_ino : 0ul, ino && ino->i_sb ? (unsigned int)ino->i_sb->s_dev : 0u);
        if (seq_has_overflowed(m))
            break;
    }
    mutex_unlock(&ep->mtx);
}

const file_ops_table eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

long do_epoll_create(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    int err = ep_caches_init();
    if (err)
        return err;
    eventpoll *ep = ep_alloc();
    if (!ep)
        return -ENOMEM;
    int fd = get_unused_fd_flags((unsigned int)(O_RDWR | (flags & O_CLOEXEC)));
    if (fd < 0) {
        free_uid(ep->user);
        kfree(ep);
        return fd;
    }
    file *f = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        free_uid(ep->user);
        kfree(ep);
        return PTR_ERR(f);
    }
    ep->file = f;
    fd_install((unsigned int)fd, f);
    return fd;
}

long do_epoll_ctl(int epfd, int op, int fd, const epoll_event_user *epds)
{
    file *ef = fget((unsigned int)epfd);
    if (epfd < 0 || !ef) {
        if (ef)
            fput(ef);
        return -EBADF;
    }
    file *tf = fd >= 0 ? fget((unsigned int)fd) : nullptr;
    long err;
    if (!tf) {
        err = -EBADF;
        goto out_ef;
    }
    err = -EPERM;
    if (!tf->f_op || !tf->f_op->poll)
        goto out_tf;
    err = -EINVAL;
    if (ef == tf || !is_file_epoll(ef))
        goto out_tf;
    {
        epoll_event_user ev = {};
        if (op != EPOLL_CTL_DEL) {
            ev = *epds;
            if ((ev.events & EPOLLWAKEUP) && !capable(CAP_BLOCK_SUSPEND))
                ev.events &= ~EPOLLWAKEUP;
            if (ev.events & EPOLLEXCLUSIVE) {
                if (op == EPOLL_CTL_MOD || (op == EPOLL_CTL_ADD && is_file_epoll(tf)))
                    goto out_tf;
            }
            // Errors and hang-ups are always reported.
            ev.events |= EPOLLERR | EPOLLHUP;
        }
        eventpoll *ep = file_ep(ef);
        bool nested = op == EPOLL_CTL_ADD && is_file_epoll(tf);
        if (nested) {
            mutex_lock(&epmutex);
            err = ep_loop_check(ep, file_ep(tf));
            if (err) {
                mutex_unlock(&epmutex);
                goto out_tf;
            }
        }
        mutex_lock(&ep->mtx);
        epitem *epi = ep_find(ep, tf, fd);
        switch (op) {
        case EPOLL_CTL_ADD:
            err = epi ? -EEXIST : ep_insert(ep, &ev, tf, fd);
            break;
        case EPOLL_CTL_DEL:
            if (epi) {
                ep_remove(ep, epi);
                err = 0;
            } else {
                err = -ENOENT;
            }
            break;
        case EPOLL_CTL_MOD:
            err = epi ? ep_modify(ep, epi, &ev) : -ENOENT;
            break;
        default:
            err = -EINVAL;
        }
        mutex_unlock(&ep->mtx);
        if (nested)
            mutex_unlock(&epmutex);
    }
out_tf:
    fput(tf);
out_ef:
    fput(ef);
    return err;
}

// The checks of every wait call, in their order: the count, the array,
// the descriptor.
long do_epoll_wait(int epfd, epoll_event_user __user *events, int maxevents, long timeout)
{
    if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(events, (unsigned long)maxevents * sizeof(epoll_event_user)))
        return -EFAULT;
    file *f = epfd >= 0 ? fget((unsigned int)epfd) : nullptr;
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    if (is_file_epoll(f))
        err = ep_poll(file_ep(f), events, maxevents, timeout);
    fput(f);
    return err;
}

long ms_to_timeout(int ms)
{
    if (ms < 0)
        return MAX_SCHEDULE_TIMEOUT;
    if (ms == 0)
        return 0;
    timespec64 ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    return (long)timespec64_to_jiffies(&ts) + 1;
}

long do_epoll_pwait(long epfd, long uevents, long maxevents, long timeout, long sigmask, long sigsetsize)
{
    int err = set_user_sigmask((const void __user *)sigmask, (unsigned long)sigsetsize);
    if (err)
        return err;
    long r = do_epoll_wait((int)epfd, (epoll_event_user *)uevents, (int)maxevents, timeout);
    restore_saved_sigmask_unless(r == -EINTR);
    return r;
}

} // namespace

extern "C" {

bool is_file_epoll(const file *f) { return f && f->f_op == &eventpoll_fops; }

long epoll_default_max_user_watches(unsigned long low_pages)
{
    unsigned long long w = ((unsigned long long)(low_pages / 25) * 4096) / 104;
    return w > 2147483647ull ? 2147483647L : (long)w;
}

void eventpoll_pollfree(wait_queue_head *wq)
{
    spin_lock(&pollfree_lock);
    __wake_up(wq, TASK_NORMAL, 0, poll_to_key(POLLHUP | POLLFREE));
    spin_unlock(&pollfree_lock);
}

void eventpoll_release(file *f)
{
    // Nobody else holds the file now: no watch of it can be added.
    if (!__atomic_load_n(&f->f_ep, __ATOMIC_ACQUIRE))
        return;
    mutex_lock(&epmutex);
    for (;;) {
        spin_lock(&f->f_lock);
        epitem *epi = nullptr;
        if (f->f_ep && f->f_ep->epitems.first)
            epi = hlist_entry(f->f_ep->epitems.first, epitem, fllink);
        spin_unlock(&f->f_lock);
        if (!epi)
            break;
        eventpoll *ep = epi->ep;
        mutex_lock(&ep->mtx);
        ep_remove(ep, epi);
        mutex_unlock(&ep->mtx);
    }
    mutex_unlock(&epmutex);
}

int eventpoll_init(void)
{
    sysinfo_k si;
    si_meminfo(&si);
    max_user_watches = (int)epoll_default_max_user_watches(si.totalram - si.totalhigh);
    return ep_caches_init();
}
fs_initcall(eventpoll_init);

long sys_epoll_create1(long flags, long, long, long, long, long) { return do_epoll_create((int)flags); }

long sys_epoll_create(long size, long, long, long, long, long)
{
    if ((int)size <= 0)
        return -EINVAL;
    return do_epoll_create(0);
}

long sys_epoll_ctl(long epfd, long op, long fd, long uevent, long, long)
{
    epoll_event_user ev = {};
    if ((int)op != EPOLL_CTL_DEL && copy_from_user(&ev, (const void __user *)uevent, sizeof ev))
        return -EFAULT;
    return do_epoll_ctl((int)epfd, (int)op, (int)fd, &ev);
}

long sys_epoll_wait(long epfd, long uevents, long maxevents, long timeout, long, long)
{
    return do_epoll_wait((int)epfd, (epoll_event_user *)uevents, (int)maxevents, ms_to_timeout((int)timeout));
}

long sys_epoll_pwait(long epfd, long uevents, long maxevents, long timeout, long sigmask, long sigsetsize)
{
    return do_epoll_pwait(epfd, uevents, maxevents, ms_to_timeout((int)timeout), sigmask, sigsetsize);
}

long sys_epoll_pwait2(long epfd, long uevents, long maxevents, long utimeout, long sigmask, long sigsetsize)
{
    long timeout = MAX_SCHEDULE_TIMEOUT;
    if (utimeout) {
        s64 ts[2];
        if (copy_from_user(ts, (const void __user *)utimeout, sizeof ts))
            return -EFAULT;
        // 32-bit callers leave the upper word of the nanoseconds undefined.
        timespec64 t = {ts[0], (long)(s32)ts[1]};
        if (t.tv_sec < 0 || t.tv_nsec < 0 || t.tv_nsec >= 1000000000L)
            return -EINVAL;
        if (!t.tv_sec && !t.tv_nsec)
            timeout = 0;
        else if (t.tv_sec >= (s64)(MAX_SCHEDULE_TIMEOUT / HZ) - 1)
            timeout = MAX_SCHEDULE_TIMEOUT - 1;
        else
            timeout = (long)timespec64_to_jiffies(&t) + 1;
    }
    return do_epoll_pwait(epfd, uevents, maxevents, timeout, sigmask, sigsetsize);
}

} // extern "C"
