// Wait queues, simple wait queues and the bit and variable waits.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/wait.h>

namespace {

// A waiter tests its entry without the queue's lock and may then reuse or
// free it (it lives on the waiter's stack), while the waker takes it off
// the queue: the waker writes the entry's own pointers last, next with
// release order, and the waiter reads next with acquire order. Once the
// waiter sees the entry empty, the waker no longer touches it.
inline void entry_del_init_careful(list_head *e)
{
    __list_del(e->prev, e->next);
    e->prev = e;
    __atomic_store_n(&e->next, e, __ATOMIC_RELEASE);
}

inline bool entry_empty_careful(const list_head *e)
{
    const list_head *next = __atomic_load_n(&e->next, __ATOMIC_ACQUIRE);
    // A false answer is only a hint and costs the caller a trip through the lock; a true one is
    // final. Reading next first, with acquire, makes the waker's earlier store to prev visible to
    // the second test.
    return next == e && next == e->prev;
}

} // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head *wq_head, const char *, void *)
{
    spin_lock_init(&wq_head->lock);
    INIT_LIST_HEAD(&wq_head->head);
}

// Puts a non-exclusive entry ahead of ordinary exclusive ones, so a walk reaches it before its
// exclusive budget runs out. With priority entries P1 and P2 followed by N1, a new entry lands
// between P2 and N1.
void add_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    // Behind the leading run of priority entries.
    list_head *pos = &wq_head->head;
    for (list_head *it = wq_head->head.next; it != &wq_head->head; it = it->next) {
        wait_queue_entry *e = container_of(it, wait_queue_entry, entry);
        if (!(e->flags & WQ_FLAG_PRIORITY))
            break;
        // Ends on the last priority entry, or stays on the head itself when there is none, which
        // makes list_add insert at the very front.
        pos = it;
    }
    list_add(&wq_entry->entry, pos);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Exclusive entries go to the tail, so they are woken in order of arrival and after the
// non-exclusive entries put in front of them.
void add_wait_queue_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_add_tail(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// Goes to the very front, so a later priority entry precedes an earlier one. Being exclusive too,
// it can use up a budget of 1 when its wake function returns a positive value, and the entries
// behind it then do not see that wake-up.
void add_wait_queue_priority(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_add(&wq_entry->entry, &wq_head->head);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// The entry must still be queued. It is removed with list_del, not list_del_init, so set it up
// again before passing it to code that tests list_empty on the entry.
void remove_wait_queue(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    spin_lock_irqsave(&wq_head->lock, flags);
    list_del(&wq_entry->entry);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

} // extern "C"

namespace {

// The walk under the head's lock. Returns the exclusive budget left.
int __wake_up_common(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void *key,
                     wait_queue_entry *bookmark)
{
    list_head *it = wq_head->head.next;
    if (bookmark && (bookmark->flags & WQ_FLAG_BOOKMARK)) {
        // Resume behind the bookmark and take it out of the queue.
        it = bookmark->entry.next;
        list_del_init(&bookmark->entry);
        bookmark->flags = 0;
    }
    int cnt = 0;
    while (it != &wq_head->head) {
        list_head *next = it->next; // the wake function may remove the entry
        wait_queue_entry *curr = container_of(it, wait_queue_entry, entry);
        // Read before the wake function runs, because a woken waiter may return at once and its
        // stack entry be gone.
        unsigned int flags = curr->flags;
        // Another waker's bookmark is only a place marker with no wake function to call, so it is
        // stepped over and not counted.
        if (flags & WQ_FLAG_BOOKMARK) {
            it = next;
            continue;
        }
        int ret = curr->func(curr, mode, wake_flags, key);
        // A negative result ends the walk at once and leaves the budget as it was.
        if (ret < 0)
            break;
        // Only an exclusive entry that was really woken uses up budget; one whose function returns
        // 0 is passed over and the next gets its chance. With a budget of 1 and results 0 then 1
        // from two exclusive entries, the walk ends at the second.
        if (ret && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
            break;
        it = next;
        // The bookmark goes in just before the next entry to visit, so the later call resumes
        // exactly there even if entries around it come or go while the lock is dropped. No
        // bookmark is placed at the end of the queue, which tells the caller that the walk is
        // finished.
        if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && it != &wq_head->head) {
            bookmark->flags = WQ_FLAG_BOOKMARK;
            list_add_tail(&bookmark->entry, it);
            break;
        }
    }
    return nr_exclusive;
}

// A set-up head never has a null link: a zeroed one was never set up, or
// was freed and its memory handed out again zeroed. Its wake-up is
// reported with the caller instead of following the null pointer.
bool wq_head_unset(wait_queue_head *wq_head, void *caller)
{
    if (__builtin_expect(__atomic_load_n(&wq_head->head.next, __ATOMIC_RELAXED) != nullptr, 1))
        return false;
    printk(KERN_ERR "BUG: wait queue %p woken from %pS: never set up, or already freed\n", (void *)wq_head, caller);
    return true;
}

// Wakes in batches, dropping the lock and restoring interrupts between them so that a long queue
// does not hold either for the whole walk. The budget carries over from batch to batch. Returns
// how many exclusive waiters were woken: for a budget of 3 with 1 left over, 2.
int __wake_up_common_lock(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, int wake_flags, void *key)
{
    unsigned long flags;
    wait_queue_entry bookmark;
    bookmark.flags = 0;
    bookmark.private_ = nullptr;
    bookmark.func = nullptr;
    INIT_LIST_HEAD(&bookmark.entry);
    int remaining = nr_exclusive;
    do {
        spin_lock_irqsave(&wq_head->lock, flags);
        remaining = __wake_up_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
        spin_unlock_irqrestore(&wq_head->lock, flags);
    } while (bookmark.flags & WQ_FLAG_BOOKMARK);
    return nr_exclusive - remaining;
}

} // namespace

extern "C" {

int __wake_up(wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
    if (wq_head_unset(wq_head, __builtin_return_address(0)))
        return 0;
    return __wake_up_common_lock(wq_head, mode, nr_exclusive, 0, key);
}

// The locked variants need the caller to hold wq_head->lock and, having no bookmark, visit the
// queue without a break.
void __wake_up_locked(wait_queue_head *wq_head, unsigned int mode, int nr)
{
    __wake_up_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, 0, key, nullptr);
}

// The caller owns the bookmark and must call again while its flags hold WQ_FLAG_BOOKMARK; stopping
// earlier would leave the bookmark linked in the queue. The lock may be dropped between calls.
void __wake_up_locked_key_bookmark(wait_queue_head *wq_head, unsigned int mode, void *key, wait_queue_entry *bookmark)
{
    __wake_up_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_locked_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    __wake_up_common(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void __wake_up_sync_key(wait_queue_head *wq_head, unsigned int mode, void *key)
{
    // A null head is accepted here and ignored, which __wake_up does not do.
    if (!wq_head || wq_head_unset(wq_head, __builtin_return_address(0)))
        return;
    __wake_up_common_lock(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

// Relies on private_ holding the sleeping task. The result is 0 when the task was not in one of
// the states in mode, and the walk then does not charge the entry to the exclusive budget.
int default_wake_function(wait_queue_entry *wq_entry, unsigned mode, int wake_flags, void *)
{
    return try_to_wake_up((task_struct *)wq_entry->private_, mode, wake_flags);
}

int autoremove_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wq_entry, mode, sync, key);
    // The woken task may find its entry off the queue without the lock
    // and return, ending the entry's stack frame: nothing touches the
    // entry after this.
    if (ret)
        entry_del_init_careful(&wq_entry->entry);
    return ret;
}

// Must run in the task that will sleep, since it records current. The self-linked entry is what
// lets the prepare functions tell by list_empty whether it still has to be queued.
void init_wait_entry(wait_queue_entry *wq_entry, int flags)
{
    wq_entry->flags = (unsigned int)flags;
    wq_entry->private_ = current;
    wq_entry->func = autoremove_wake_function;
    INIT_LIST_HEAD(&wq_entry->entry);
}

void prepare_to_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    wq_entry->flags &= ~WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    // Callers loop through here: an entry still queued from the last round stays in place, while
    // one taken off by autoremove_wake_function is queued again.
    if (list_empty(&wq_entry->entry))
        list_add(&wq_entry->entry, &wq_head->head);
    // The state is set after queueing and before the caller tests its condition. A waker that
    // changes the condition and then looks at the queue either finds the entry or has its change
    // seen by the waiter; testing the condition first could lose the wake-up.
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
}

// True when the entry is the first on the queue.
bool prepare_to_wait_exclusive(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    bool was_empty = false;
    wq_entry->flags |= WQ_FLAG_EXCLUSIVE;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (list_empty(&wq_entry->entry)) {
        // Sampled before the entry is added. An entry that was already queued reports false, even
        // if it stands first.
        was_empty = list_empty(&wq_head->head);
        list_add_tail(&wq_entry->entry, &wq_head->head);
    }
    set_current_state(state);
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return was_empty;
}

// Returns 0 once the task is queued and its state set, or -ERESTARTSYS with the entry off the
// queue and the state untouched. Whether the entry goes to the tail or the head follows the
// exclusive flag given at set-up; it is not changed here.
long prepare_to_wait_event(wait_queue_head *wq_head, wait_queue_entry *wq_entry, int state)
{
    unsigned long flags;
    long ret = 0;
    spin_lock_irqsave(&wq_head->lock, flags);
    if (signal_pending_state((unsigned int)state, current)) {
        // A wake-up that chose us must not be lost: removing the entry
        // here means the next waiter is woken by the caller's retry.
        list_del_init(&wq_entry->entry);
        ret = -ERESTARTSYS;
    } else {
        if (list_empty(&wq_entry->entry)) {
            if (wq_entry->flags & WQ_FLAG_EXCLUSIVE)
                list_add_tail(&wq_entry->entry, &wq_head->head);
            else
                list_add(&wq_entry->entry, &wq_head->head);
        }
        set_current_state(state);
    }
    spin_unlock_irqrestore(&wq_head->lock, flags);
    return ret;
}

void finish_wait(wait_queue_head *wq_head, wait_queue_entry *wq_entry)
{
    unsigned long flags;
    // Must come first: a task that stayed in a sleeping state after its condition came true could
    // be scheduled away with nobody left to wake it.
    __set_current_state(TASK_RUNNING);
    // The entry may have been removed by the waker already; look at it
    // under the lock only when it still seems queued. The careful test
    // sees it empty only once the waker's removal is complete.
    if (!entry_empty_careful(&wq_entry->entry)) {
        spin_lock_irqsave(&wq_head->lock, flags);
        list_del_init(&wq_entry->entry);
        spin_unlock_irqrestore(&wq_head->lock, flags);
    }
}

// For waiters that stay queued and test their condition outside the sleeping state. The flag
// records the wake-up before the task is woken, so wait_woken notices it even if the task was
// still running and the wake-up itself did nothing.
int woken_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *key)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_or_fetch(&wq_entry->flags, WQ_FLAG_WOKEN, __ATOMIC_RELAXED);
    return default_wake_function(wq_entry, mode, sync, key);
}

// Returns the time left. If the flag is already set or a signal is pending, it does not sleep and
// timeout comes back unchanged.
long wait_woken(wait_queue_entry *wq_entry, unsigned mode, long timeout)
{
    set_current_state(mode);
    if (!(__atomic_load_n(&wq_entry->flags, __ATOMIC_RELAXED) & WQ_FLAG_WOKEN) && !signal_pending_state(mode, current))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    // Clearing the flag with full ordering comes before the caller tests its condition again: a
    // wake-up after this point sets the flag anew and makes the next call return without sleeping.
    __atomic_and_fetch(&wq_entry->flags, ~WQ_FLAG_WOKEN, __ATOMIC_SEQ_CST);
    return timeout;
}

// For waits whose caller holds the head's lock: 0 after a sleep, or
// -ERESTARTSYS on a pending signal.
int do_wait_intr(wait_queue_head *wq, wait_queue_entry *wait)
{
    if (list_empty(&wait->entry))
        list_add_tail(&wait->entry, &wq->head);
    set_current_state(TASK_INTERRUPTIBLE);
    // On a signal the entry stays queued, the state stays TASK_INTERRUPTIBLE and the lock stays
    // held; the caller has to undo all of that. On the other path the lock is dropped only around
    // the sleep.
    if (signal_pending(current))
        return -ERESTARTSYS;
    spin_unlock(&wq->lock);
    schedule();
    spin_lock(&wq->lock);
    return 0;
}

int do_wait_intr_irq(wait_queue_head *wq, wait_queue_entry *wait)
{
    if (list_empty(&wait->entry))
        list_add_tail(&wait->entry, &wq->head);
    set_current_state(TASK_INTERRUPTIBLE);
    if (signal_pending(current))
        return -ERESTARTSYS;
    spin_unlock_irq(&wq->lock);
    schedule();
    spin_lock_irq(&wq->lock);
    return 0;
}

// ---------------------------------------------------------------------------
// Simple wait queues.

void __init_swait_queue_head(swait_queue_head *q, const char *, void *)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

// Needs q->lock held. Wakes the longest-waiting entry and unlinks it, so repeated calls work
// through the queue in order.
void swake_up_locked(swait_queue_head *q)
{
    if (list_empty(&q->task_list))
        return;
    swait_queue *curr = container_of(q->task_list.next, swait_queue, task_list);
    wake_up_process(curr->task);
    // The last touch of the waiter's entry (see finish_swait).
    entry_del_init_careful(&curr->task_list);
}

void swake_up_all_locked(swait_queue_head *q)
{
    // Ends because each call unlinks the first entry, and no new one can be added while the lock
    // is held.
    while (!list_empty(&q->task_list))
        swake_up_locked(q);
}

void swake_up_one(swait_queue_head *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    swake_up_locked(q);
    spin_unlock_irqrestore(&q->lock, flags);
}

void swake_up_all(swait_queue_head *q)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    swake_up_all_locked(q);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_swait_exclusive(swait_queue_head *q, swait_queue *wait, int state)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    // Set before the entry becomes visible on the queue, as swake_up_locked wakes whatever task it
    // finds there.
    wait->task = current;
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(swait_queue_head *q, swait_queue *wait, int state)
{
    unsigned long flags;
    long ret = 0;
    spin_lock_irqsave(&q->lock, flags);
    if (signal_pending_state((unsigned int)state, current)) {
        // Harmless if a waker has already unlinked the entry, because it is then linked to itself.
        list_del_init(&wait->task_list);
        ret = -ERESTARTSYS;
    } else {
        wait->task = current;
        if (list_empty(&wait->task_list))
            list_add_tail(&wait->task_list, &q->task_list);
        set_current_state(state);
    }
    spin_unlock_irqrestore(&q->lock, flags);
    return ret;
}

// For callers that already hold the queue's lock: it unlinks without taking it, unlike
// finish_swait.
void __finish_swait(swait_queue_head *, swait_queue *wait)
{
    __set_current_state(TASK_RUNNING);
    if (!entry_empty_careful(&wait->task_list))
        list_del_init(&wait->task_list);
}

void finish_swait(swait_queue_head *q, swait_queue *wait)
{
    unsigned long flags;
    __set_current_state(TASK_RUNNING);
    if (!entry_empty_careful(&wait->task_list)) {
        spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
    }
}

} // extern "C"

// ---------------------------------------------------------------------------
// Bit and variable waits: 256 hashed heads shared by all of them.

namespace {

constexpr unsigned WAIT_TABLE_BITS = 8;
constexpr unsigned WAIT_TABLE_SIZE = 1u << WAIT_TABLE_BITS;
// Unrelated words can hash to the same head, so a waker passes a key and the wake functions
// compare it. A head with waiters does not mean that anyone waits for this particular word.
wait_queue_head bit_wait_table[WAIT_TABLE_SIZE];
bool bit_wait_table_ready;

unsigned hash_key(uintptr_t v)
{
    // Multiplicative hash on the word.
    u32 x = (u32)(v ^ (v >> 16) ^ ((u64)v >> 32));
    // The multiplication pushes the differences into the high bits, so the top 8 are the index,
    // always 0 to 255. A folded value of 1 gives 0x61C88647 >> 24 = 97, and 2 gives 195.
    return (x * 0x61C88647u) >> (32 - WAIT_TABLE_BITS);
}

wait_queue_head *table_head(uintptr_t key)
{
    // The acquire load pairs with the release store in wait_bit_init: whoever reads true also sees
    // every head set up, and the usual path takes no lock.
    if (!__atomic_load_n(&bit_wait_table_ready, __ATOMIC_ACQUIRE))
        wait_bit_init();
    return &bit_wait_table[hash_key(key)];
}

int var_wake_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    wait_bit_key *key = (wait_bit_key *)arg;
    wait_bit_queue_entry *wbq = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    // Returning 0 on a mismatch leaves a waiter for another variable queued and does not spend the
    // exclusive budget. The variable's value is not looked at, so the woken task must test its
    // condition again.
    if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr)
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

} // namespace

extern "C" {

void wait_bit_init(void)
{
    static spinlock_t init_lock = __SPIN_LOCK_UNLOCKED(init_lock);
    spin_lock(&init_lock);
    // Tested again under the lock: a second caller that waited here must not set up heads on which
    // tasks may already be queued.
    if (!bit_wait_table_ready) {
        for (auto &h : bit_wait_table)
            init_waitqueue_head(&h);
        __atomic_store_n(&bit_wait_table_ready, true, __ATOMIC_RELEASE);
    }
    spin_unlock(&init_lock);
}

wait_queue_head *bit_waitqueue(void *word, int bit)
{
    // Makes room for the bit number below the address, so bits of one word usually spread over
    // different heads. On 64 bits, a word at 0x1000 with bit 3 gives the key 0x40003.
    const int shift = sizeof(long) == 8 ? 6 : 5;
    return table_head(((uintptr_t)word << shift) | (unsigned)bit);
}

wait_queue_head *__var_waitqueue(void *p) { return table_head((uintptr_t)p); }

int wake_bit_function(wait_queue_entry *wq_entry, unsigned mode, int sync, void *arg)
{
    wait_bit_key *key = (wait_bit_key *)arg;
    wait_bit_queue_entry *wbq = container_of(wq_entry, wait_bit_queue_entry, wq_entry);
    // The bit may have been taken again since the waker cleared it. The waiter then sleeps on
    // instead of waking in vain, and the exclusive budget is kept for an entry that can use it.
    if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr || test_bit_acquire(key->bit_nr, key->flags))
        return 0;
    return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(wait_bit_queue_entry *wbq_entry, void *var, int flags)
{
    wbq_entry->key.flags = var;
    // A bit number of -1 keeps variable waits apart from bit waits on the same address, as both
    // share the table; wake_up_var passes the same value.
    wbq_entry->key.bit_nr = -1;
    wbq_entry->key.timeout = 0;
    wbq_entry->wq_entry.flags = (unsigned int)flags;
    wbq_entry->wq_entry.private_ = current;
    wbq_entry->wq_entry.func = var_wake_function;
    INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void __wake_up_bit(wait_queue_head *wq_head, void *word, int bit)
{
    wait_bit_key key = {word, bit, 0};
    // This looks at the queue without its lock. A waker that has just changed the word needs a
    // full barrier before it, as in wake_up_bit, or it could miss a waiter that queued itself and
    // still saw the old value.
    if (waitqueue_active(wq_head))
        __wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit)
{
    // Orders the caller's clearing of the bit before the look at the queue. It pairs with the
    // waiter, which queues itself and sets its state before testing the bit.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_var(void *var)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_bit_key key = {var, -1, 0};
    wait_queue_head *h = __var_waitqueue(var);
    if (waitqueue_active(h))
        __wake_up(h, TASK_NORMAL, 1, &key);
}

// Waits until the bit is clear, without taking it. Each round queues the entry again if needed,
// then sleeps through action while the bit is set. A non-zero result from action ends the wait and
// is returned even if the bit has cleared by then.
int __wait_on_bit(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode)
{
    int ret = 0;
    do {
        prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
        if (test_bit_acquire(wbq_entry->key.bit_nr, wbq_entry->key.flags))
            ret = (*action)(&wbq_entry->key, (int)mode);
    } while (test_bit_acquire(wbq_entry->key.bit_nr, wbq_entry->key.flags) && !ret);
    finish_wait(wq_head, &wbq_entry->wq_entry);
    return ret;
}

static void init_bit_entry(wait_bit_queue_entry *w, void *word, int bit)
{
    w->key.flags = word;
    w->key.bit_nr = bit;
    w->key.timeout = 0;
    w->wq_entry.flags = 0;
    w->wq_entry.private_ = current;
    w->wq_entry.func = wake_bit_function;
    INIT_LIST_HEAD(&w->wq_entry.entry);
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    wait_bit_queue_entry w;
    init_bit_entry(&w, word, bit);
    return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}


int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned mode, unsigned long timeout)
{
    wait_bit_queue_entry w;
    init_bit_entry(&w, word, bit);
    // An absolute deadline, so rounds repeated after early wake-ups do not lengthen the wait. It
    // takes effect only through an action that reads key.timeout, such as bit_wait_timeout.
    w.key.timeout = jiffies_now() + timeout;
    return __wait_on_bit(bit_waitqueue(word, bit), &w, action, mode);
}

int __wait_on_bit_lock(wait_queue_head *wq_head, wait_bit_queue_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode)
{
    // Finds the long that holds the bit and the mask within it: with 64-bit longs, bit 70 is bit 6
    // of the second long.
    unsigned long *p = (unsigned long *)wbq_entry->key.flags + wbq_entry->key.bit_nr / (8 * sizeof(long));
    unsigned long m = 1ul << (wbq_entry->key.bit_nr % (8 * sizeof(long)));
    for (;;) {
        // Queued as exclusive, so that one release wakes one contender for the bit rather than all
        // of them.
        prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
        if (test_bit_acquire(wbq_entry->key.bit_nr, wbq_entry->key.flags)) {
            int ret = action(&wbq_entry->key, (int)mode);
            if (ret) {
                // Leaving the wait: a wake-up meant for us goes on to the
                // next exclusive waiter.
                finish_wait(wq_head, &wbq_entry->wq_entry);
                __wake_up_bit(wq_head, wbq_entry->key.flags, wbq_entry->key.bit_nr);
                return ret;
            }
            continue;
        }
        // The old value decides: if the bit was already set, another task got in between the test
        // and here, and the loop waits again. Otherwise the bit is now ours, with acquire order.
        if (!(__atomic_fetch_or(p, m, __ATOMIC_ACQUIRE) & m))
            break;
    }
    finish_wait(wq_head, &wbq_entry->wq_entry);
    return 0;
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
    wait_bit_queue_entry w;
    init_bit_entry(&w, word, bit);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &w, action, mode);
}

int bit_wait(wait_bit_key *, int mode)
{
    schedule();
    // The signal is looked at after the sleep, and only counts if the mode admits it; a plain
    // uninterruptible wait gets 0 and tests the bit again.
    if (signal_pending_state((unsigned int)mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_io(wait_bit_key *, int mode)
{
    io_schedule();
    if (signal_pending_state((unsigned int)mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_timeout(wait_bit_key *word, int mode)
{
    unsigned long now = jiffies_now();
    // The signed difference stays right when the tick counter wraps. With now 2 below the wrap and
    // a deadline of 3, it is -5, so 5 ticks remain. A deadline equal to now has already passed and
    // gives -EAGAIN without a sleep.
    if ((long)(now - word->timeout) >= 0)
        return -EAGAIN;
    schedule_timeout((long)(word->timeout - now));
    if (signal_pending_state((unsigned int)mode, current))
        return -EINTR;
    return 0;
}

int bit_wait_io_timeout(wait_bit_key *word, int mode)
{
    unsigned long now = jiffies_now();
    if ((long)(now - word->timeout) >= 0)
        return -EAGAIN;
    // The time left is positive here, since a deadline reached or passed has returned above.
    io_schedule_timeout((long)(word->timeout - now));
    if (signal_pending_state((unsigned int)mode, current))
        return -EINTR;
    return 0;
}

} // extern "C"
