// The futex hash table, keys, queueing and the clean-up at exit.
#include "futex.h"

#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/mm_types.h>
#include <kavro/mutex.h>
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

namespace {

futex_hash_bucket *futex_queues;
unsigned int futex_hashmask;

constexpr u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// The wake list is linked through a task field; a task already on some
// list is left there (it is woken from that one).
task_struct *const WAKE_LIST_END = (task_struct *)1;

u64 inode_sequence_counter;

} // namespace

u32 jhash2(const u32 *k, u32 length, u32 initval)
{
    u32 a, b, c;
    a = b = c = 0xdeadbeefu + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        a -= c; a ^= rol32(c, 4); c += b;
        b -= a; b ^= rol32(a, 6); a += c;
        c -= b; c ^= rol32(b, 8); b += a;
        a -= c; a ^= rol32(c, 16); c += b;
        b -= a; b ^= rol32(a, 19); a += c;
        c -= b; c ^= rol32(b, 4); b += a;
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3:
        c += k[2];
        [[fallthrough]];
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        c ^= b; c -= rol32(b, 14);
        a ^= c; a -= rol32(c, 11);
        b ^= a; b -= rol32(a, 25);
        c ^= b; c -= rol32(b, 16);
        a ^= c; a -= rol32(c, 4);
        b ^= a; b -= rol32(a, 14);
        c ^= b; c -= rol32(b, 24);
        break;
    default:
        break;
    }
    return c;
}

u32 futex_hash_key(const futex_key *key) { return jhash2(key->words, 3, key->words[3]); }

extern "C" void futex_hash_setup(futex_hash_bucket *table, unsigned int nbuckets)
{
    for (unsigned int i = 0; i < nbuckets; i++) {
        table[i].waiters = 0;
        spin_lock_init(&table[i].lock);
        INIT_LIST_HEAD(&table[i].chain);
    }
    futex_hashmask = nbuckets - 1;
    __atomic_store_n(&futex_queues, table, __ATOMIC_RELEASE);
}

unsigned int futex_hash_size() { return futex_queues ? futex_hashmask + 1 : 0; }

futex_hash_bucket *futex_hash(const futex_key *key) { return &futex_queues[futex_hash_key(key) & futex_hashmask]; }

u64 get_inode_sequence_number(inode *ino)
{
    u64 old = __atomic_load_n(&ino->i_sequence, __ATOMIC_RELAXED);
    if (old)
        return old;
    u64 mine = __atomic_add_fetch(&inode_sequence_counter, 1, __ATOMIC_RELAXED);
    if (__atomic_compare_exchange_n(&ino->i_sequence, &old, mine, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        return mine;
    return old;
}

// A private futex is the address space and the address. A shared one is
// keyed by what backs the page: a word of a file or tmpfs page (shared
// file mappings, MAP_SHARED|MAP_ANONYMOUS areas, which are tmpfs files, and
// read-only private file mappings, which see the file's own pages) by the
// file's inode and page index, so that every process mapping it meets on
// the same key; a word in private anonymous memory (or a writable private
// file mapping, whose page is a private copy) by the address space.
int get_futex_key(u32 __user *uaddr, bool fshared, futex_key *key, bool)
{
    unsigned long address = (unsigned long)uaddr;
    if (address % sizeof(u32))
        return -EINVAL;
    if (!access_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    unsigned long off = address % PAGE_SIZE;
    address -= off;
    key->both.offset = (u32)off;
    mm_struct *mm = current->mm;
    if (!fshared) {
        key->both.object = (u64)(unsigned long)mm;
        key->both.word = (u32)address;
        return 0;
    }
    if (!mm)
        return -EFAULT;
    down_read(&mm->mmap_lock);
    vm_area_struct *vma = find_vma(mm, address);
    if (!vma || vma->vm_start > address) {
        up_read(&mm->mmap_lock);
        return -EFAULT;
    }
    if (vma->vm_file && file_inode(vma->vm_file) &&
        ((vma->vm_flags & VM_SHARED) || !(vma->vm_flags & VM_WRITE))) {
        key->both.object = get_inode_sequence_number(file_inode(vma->vm_file));
        key->both.word = (u32)(vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT));
        key->both.offset |= FUT_OFF_INODE;
    } else {
        key->both.object = (u64)(unsigned long)mm;
        key->both.word = (u32)address;
        key->both.offset |= FUT_OFF_MMSHARED;
    }
    up_read(&mm->mmap_lock);
    return 0;
}

void futex_wake_list_add(futex_wake_list *wl, task_struct *task)
{
    task_struct *expected = nullptr;
    task_struct *link = wl->first ? wl->first : WAKE_LIST_END;
    if (!__atomic_compare_exchange_n(&task->futex_wake_next, &expected, link, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_RELAXED)) {
        put_task_struct(task);
        return;
    }
    wl->first = task;
}

void futex_wake_up_list(futex_wake_list *wl)
{
    task_struct *t = wl->first;
    while (t && t != WAKE_LIST_END) {
        task_struct *next = t->futex_wake_next;
        __atomic_store_n(&t->futex_wake_next, (task_struct *)nullptr, __ATOMIC_RELEASE);
        wake_up_state(t, TASK_NORMAL);
        put_task_struct(t);
        t = next;
    }
    wl->first = nullptr;
}

void futex_q_init(futex_q *q)
{
    INIT_LIST_HEAD(&q->list);
    q->prio = MAX_PRIO;
    q->task = nullptr;
    q->lock_ptr = nullptr;
    q->key = futex_key{};
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = FUTEX_BITSET_MATCH_ANY;
    q->requeue_state = 0;
}

// The count is raised before the lock is taken and the user word read, and
// a full barrier orders it before that read: a waker that changed the word
// and then sees no waiters may skip the lock.
void futex_hb_waiters_inc(futex_hash_bucket *hb)
{
    __atomic_add_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void futex_hb_waiters_dec(futex_hash_bucket *hb) { __atomic_sub_fetch(&hb->waiters, 1, __ATOMIC_SEQ_CST); }
bool futex_hb_waiters_pending(futex_hash_bucket *hb)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&hb->waiters, __ATOMIC_SEQ_CST) != 0;
}

futex_hash_bucket *futex_q_lock(futex_q *q)
{
    futex_hash_bucket *hb = futex_hash(&q->key);
    futex_hb_waiters_inc(hb);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

void futex_q_unlock(futex_hash_bucket *hb)
{
    spin_unlock(&hb->lock);
    futex_hb_waiters_dec(hb);
}

namespace {
void plist_add(futex_q *q, futex_hash_bucket *hb)
{
    list_head *pos = hb->chain.next;
    for (; pos != &hb->chain; pos = pos->next)
        if (q->prio < list_entry(pos, futex_q, list)->prio)
            break;
    list_add_tail(&q->list, pos);
}
} // namespace

// Real-time waiters go first by priority; everybody else shares one
// priority and is served in arrival order.
void __futex_queue(futex_q *q, futex_hash_bucket *hb)
{
    int prio = current->normal_prio;
    q->prio = prio < MAX_RT_PRIO ? prio : MAX_RT_PRIO;
    plist_add(q, hb);
    q->task = current;
}

void __futex_unqueue(futex_q *q)
{
    if (list_empty(&q->list))
        return;
    futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    list_del_init(&q->list);
    futex_hb_waiters_dec(hb);
}

int futex_unqueue(futex_q *q)
{
    for (;;) {
        spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
        if (!lock_ptr)
            return 1;
        spin_lock(lock_ptr);
        // A requeue may have moved the entry to another bucket meanwhile.
        if (lock_ptr != __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE)) {
            spin_unlock(lock_ptr);
            continue;
        }
        __futex_unqueue(q);
        spin_unlock(lock_ptr);
        return 0;
    }
}

bool futex_wake_mark(futex_wake_list *wl, futex_q *q)
{
    if (q->pi_state || q->rt_waiter) {
        printk(KERN_WARNING "refusing to wake PI futex\n");
        return false;
    }
    task_struct *p = q->task;
    get_task_struct(p);
    __futex_unqueue(q);
    // Once the pointer is null the waiter may return and its entry go.
    __atomic_store_n(&q->lock_ptr, (spinlock_t *)nullptr, __ATOMIC_RELEASE);
    futex_wake_list_add(wl, p);
    return true;
}

futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key)
{
    futex_q *q;
    list_for_each_entry(q, &hb->chain, list)
        if (futex_match(&q->key, key))
            return q;
    return nullptr;
}

void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    if (hb1 > hb2) {
        futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, const futex_key *key2)
{
    if (hb1 != hb2) {
        list_del_init(&q->list);
        futex_hb_waiters_dec(hb1);
        futex_hb_waiters_inc(hb2);
        plist_add(q, hb2);
        __atomic_store_n(&q->lock_ptr, &hb2->lock, __ATOMIC_RELEASE);
    }
    q->key = *key2;
}

int futex_get_value(u32 *dest, u32 __user *from) { return get_user(*dest, from) ? -EFAULT : 0; }

int futex_cmpxchg_value(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
    return futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
}

long futex_timeout_jiffies(s64 expires, s64 (*now)())
{
    if (!expires)
        return MAX_SCHEDULE_TIMEOUT;
    s64 left = expires - now();
    if (left <= 0)
        return 0;
    return (long)((left + TICK_NSEC - 1) / TICK_NSEC);
}

// ---- PI state ------------------------------------------------------------

void get_pi_state(futex_pi_state *ps) { __atomic_add_fetch(&ps->refcount, 1, __ATOMIC_RELAXED); }

void put_pi_state(futex_pi_state *ps)
{
    if (!ps || __atomic_sub_fetch(&ps->refcount, 1, __ATOMIC_ACQ_REL))
        return;
    if (task_struct *owner = ps->owner) {
        unsigned long flags;
        spin_lock_irqsave(&owner->pi_lock, flags);
        list_del_init(&ps->list);
        spin_unlock_irqrestore(&owner->pi_lock, flags);
    }
    rt_mutex_proxy_unlock(&ps->pi_mutex);
    kfree(ps);
}

namespace {

void task_futex_lazy_init(task_struct *p)
{
    if (!p->pi_state_list.next)
        INIT_LIST_HEAD(&p->pi_state_list);
}

} // namespace

void pi_state_set_owner(futex_pi_state *ps, task_struct *new_owner)
{
    unsigned long flags;
    if (task_struct *old = ps->owner) {
        spin_lock_irqsave(&old->pi_lock, flags);
        list_del_init(&ps->list);
        spin_unlock_irqrestore(&old->pi_lock, flags);
    }
    ps->owner = new_owner;
    if (new_owner) {
        spin_lock_irqsave(&new_owner->pi_lock, flags);
        task_futex_lazy_init(new_owner);
        list_add_tail(&ps->list, &new_owner->pi_state_list);
        spin_unlock_irqrestore(&new_owner->pi_lock, flags);
    }
}

namespace {

// A new state for a contended word owned by the thread in `uval`.
int attach_to_pi_owner(u32 uval, const futex_key *key, futex_pi_state **ps, task_struct **exiting)
{
    pid_t_k pid = (pid_t_k)(uval & FUTEX_TID_MASK);
    if (!pid)
        return -EAGAIN;
    task_struct *p = find_get_task_by_vpid(pid);
    if (!p)
        return -ESRCH;
    if (p->flags & PF_KTHREAD) {
        put_task_struct(p);
        return -EPERM;
    }
    unsigned int state = __atomic_load_n(&p->futex_state, __ATOMIC_ACQUIRE);
    if (state != FUTEX_STATE_OK) {
        if (state == FUTEX_STATE_DEAD) {
            put_task_struct(p);
            return -ESRCH;
        }
        *exiting = p; // the caller waits for its exit clean-up
        return -EBUSY;
    }
    auto *st = (futex_pi_state *)kzalloc(sizeof(futex_pi_state), GFP_ATOMIC);
    if (!st) {
        put_task_struct(p);
        return -ENOMEM;
    }
    rt_mutex_base_init(&st->pi_mutex);
    rt_mutex_init_proxy_locked(&st->pi_mutex, p);
    INIT_LIST_HEAD(&st->list);
    st->refcount = 1;
    st->key = *key;
    st->owner = nullptr;
    pi_state_set_owner(st, p);
    put_task_struct(p);
    *ps = st;
    return 0;
}

} // namespace

int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, const futex_key *key, futex_pi_state **ps,
                         task_struct *task, task_struct **exiting, bool set_waiters)
{
    u32 uval;
    u32 vpid = (u32)task->pid & FUTEX_TID_MASK;
    if (futex_get_value(&uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;
    if (futex_q *top = futex_top_waiter(hb, key)) {
        // Waiters are queued: they hold the state of this word.
        if (!top->pi_state)
            return -EINVAL;
        get_pi_state(top->pi_state);
        *ps = top->pi_state;
        return 0;
    }
    if (!(uval & FUTEX_TID_MASK)) {
        // Free (perhaps after its owner died): take it.
        u32 newval = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters)
            newval |= FUTEX_WAITERS;
        u32 cur;
        if (futex_cmpxchg_value(&cur, uaddr, uval, newval))
            return -EFAULT;
        return cur == uval ? 1 : -EAGAIN;
    }
    u32 newval = uval | FUTEX_WAITERS;
    if (newval != uval) {
        u32 cur;
        if (futex_cmpxchg_value(&cur, uaddr, uval, newval))
            return -EFAULT;
        if (cur != uval)
            return -EAGAIN;
    }
    return attach_to_pi_owner(newval, key, ps, exiting);
}

void wait_for_owner_exiting(int ret, task_struct *exiting)
{
    if (ret != -EBUSY || !exiting)
        return;
    // The owner holds its exit mutex for the whole clean-up.
    mutex_lock(&exiting->futex_exit_mutex);
    mutex_unlock(&exiting->futex_exit_mutex);
    put_task_struct(exiting);
}

int fixup_pi_owner(u32 __user *uaddr, futex_q *q, bool locked)
{
    futex_pi_state *ps = q->pi_state;
    if (!locked) {
        // Not ours; but a stale owner record pointing at us is not right either.
        return 0;
    }
    if (ps->owner == current)
        return 1;
    // We hold the rt-mutex (taken after a hand-over, a steal or a dead
    // owner): the word names us, the waiters bit stays while a state exists.
    u32 uval, cur;
    if (futex_get_value(&uval, uaddr))
        return -EFAULT;
    for (;;) {
        u32 newval = (uval & FUTEX_OWNER_DIED) | FUTEX_WAITERS | ((u32)current->pid & FUTEX_TID_MASK);
        if (futex_cmpxchg_value(&cur, uaddr, uval, newval))
            return -EFAULT;
        if (cur == uval)
            break;
        uval = cur;
    }
    pi_state_set_owner(ps, current);
    return 1;
}

// ---- exit ----------------------------------------------------------------

namespace {

// Reads an entry pointer: bit 0 tells a PI futex.
int fetch_robust_entry(robust_list __user **entry, robust_list __user *__user *head, unsigned int *pi)
{
    unsigned long v;
    if (get_user(v, (unsigned long __user *)head))
        return -EFAULT;
    *entry = (robust_list __user *)(v & ~1ul);
    *pi = v & 1;
    return 0;
}

// User addresses are numbers here: any value may come from the list.
robust_list __user *__user *entry_next(robust_list __user *entry)
{
    return (robust_list __user *__user *)((unsigned long)entry + offsetof(robust_list, next));
}
u32 __user *entry_word(robust_list __user *entry, long futex_offset)
{
    return (u32 __user *)((unsigned long)entry + (unsigned long)futex_offset);
}

// The owner died holding the word at uaddr: mark it and wake a waiter.
int handle_futex_death(u32 __user *uaddr, task_struct *tsk, bool pi, bool pending_op)
{
    if ((unsigned long)uaddr % sizeof(u32))
        return -1;
    u32 uval, cur;
    if (futex_get_value(&uval, uaddr))
        return -1;
    for (;;) {
        // A lock that was being taken and is still free: a waiter may
        // have missed the wake of the previous owner.
        if (pending_op && !pi && !uval) {
            futex_wake(uaddr, true, 1, FUTEX_BITSET_MATCH_ANY);
            return 0;
        }
        if ((uval & FUTEX_TID_MASK) != ((u32)tsk->pid & FUTEX_TID_MASK))
            return 0;
        u32 mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
        if (futex_cmpxchg_value(&cur, uaddr, uval, mval))
            return -1;
        if (cur == uval)
            break;
        uval = cur;
    }
    // PI waiters are handed the rt-mutex by the state clean-up.
    if (!pi && (uval & FUTEX_WAITERS))
        futex_wake(uaddr, true, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

void futex_cleanup(task_struct *tsk)
{
    if (tsk->robust_list) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    exit_pi_state_list(tsk);
}

void futex_cleanup_begin(task_struct *tsk)
{
    if (!tsk->futex_exit_mutex.wait_list.next)
        mutex_init(&tsk->futex_exit_mutex);
    mutex_lock(&tsk->futex_exit_mutex);
    unsigned long flags;
    spin_lock_irqsave(&tsk->pi_lock, flags);
    __atomic_store_n(&tsk->futex_state, (unsigned)FUTEX_STATE_EXITING, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&tsk->pi_lock, flags);
}

void futex_cleanup_end(task_struct *tsk, unsigned int state)
{
    __atomic_store_n(&tsk->futex_state, state, __ATOMIC_RELEASE);
    mutex_unlock(&tsk->futex_exit_mutex);
}

} // namespace

extern "C" {

void exit_robust_list(task_struct *tsk)
{
    robust_list_head __user *head = tsk->robust_list;
    if (!head)
        return;
    robust_list __user *entry, *next_entry, *pending;
    unsigned int pi, next_pi, pip;
    long futex_offset;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;
    unsigned int limit = ROBUST_LIST_LIMIT;
    while (entry != &head->list) {
        // The next pointer is read first: the word's owner (this task)
        // is not holding the lock any more once the word is marked.
        int rc = fetch_robust_entry(&next_entry, entry_next(entry), &next_pi);
        if (entry != pending)
            if (handle_futex_death(entry_word(entry, futex_offset), tsk, pi, false))
                return;
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        // A longer list, or one that loops, is abandoned here.
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        handle_futex_death(entry_word(pending, futex_offset), tsk, pip, true);
}

void exit_pi_state_list(task_struct *tsk)
{
    unsigned long flags;
    spin_lock_irqsave(&tsk->pi_lock, flags);
    task_futex_lazy_init(tsk);
    while (!list_empty(&tsk->pi_state_list)) {
        futex_pi_state *ps = list_first_entry(&tsk->pi_state_list, futex_pi_state, list);
        get_pi_state(ps);
        futex_key key = ps->key;
        spin_unlock_irqrestore(&tsk->pi_lock, flags);
        futex_hash_bucket *hb = futex_hash(&key);
        spin_lock(&hb->lock);
        spin_lock_irqsave(&tsk->pi_lock, flags);
        if (ps->owner != tsk) {
            // Handed on meanwhile.
            spin_unlock_irqrestore(&tsk->pi_lock, flags);
            spin_unlock(&hb->lock);
            put_pi_state(ps);
            spin_lock_irqsave(&tsk->pi_lock, flags);
            continue;
        }
        list_del_init(&ps->list);
        ps->owner = nullptr;
        spin_unlock_irqrestore(&tsk->pi_lock, flags);
        rt_mutex_futex_unlock(&ps->pi_mutex);
        spin_unlock(&hb->lock);
        put_pi_state(ps);
        spin_lock_irqsave(&tsk->pi_lock, flags);
    }
    spin_unlock_irqrestore(&tsk->pi_lock, flags);
}

void futex_exit_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
}

void futex_exec_release(task_struct *tsk)
{
    futex_cleanup_begin(tsk);
    futex_cleanup(tsk);
    futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_init_task(task_struct *tsk)
{
    tsk->robust_list = nullptr;
    INIT_LIST_HEAD(&tsk->pi_state_list);
    tsk->futex_state = FUTEX_STATE_OK;
    mutex_init(&tsk->futex_exit_mutex);
    INIT_LIST_HEAD(&tsk->pi_waiters);
    tsk->pi_blocked_on = nullptr;
    tsk->futex_wake_next = nullptr;
}

void futex_wake_tid(u32 __user *addr) { futex_wake(addr, true, 1, FUTEX_BITSET_MATCH_ANY); }

} // extern "C"
