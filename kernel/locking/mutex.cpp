// Mutexes: compare-and-exchange on the owner word, optimistic spinning while
// the owner runs on another CPU, then a FIFO wait list with hand-off to the
// first waiter so that a waiter cannot be overtaken for ever.
#include <kavro/errno.h>
#include <kavro/mutex.h>

namespace {

struct mutex_waiter {
    list_head list;
    task_struct *task;
};

// Spins before going to sleep; bounded so that a spinner on a CPU whose
// owner never leaves still sleeps eventually.
constexpr int MUTEX_SPIN_LIMIT = 4096;

inline unsigned long owner_word(mutex *lock) { return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED); }

// Takes the lock when free, or when it was handed to us. `first` says
// whether the caller is the first waiter (only it may take a lock whose
// hand-off was requested).
bool __mutex_trylock_common(mutex *lock, bool first)
{
    task_struct *curr = current;
    unsigned long owner = owner_word(lock);
    for (;;) {
        task_struct *task = (task_struct *)(owner & ~MUTEX_FLAGS);
        unsigned long flags = owner & MUTEX_FLAGS;
        if (task) {
            if (!(flags & MUTEX_FLAG_PICKUP) || task != curr)
                return false;
            flags &= ~MUTEX_FLAG_PICKUP;
        } else if (flags & MUTEX_FLAG_HANDOFF) {
            if (!first)
                return false;
        }
        if (first)
            flags &= ~MUTEX_FLAG_HANDOFF;
        unsigned long want = (unsigned long)curr | flags;
        if (__atomic_compare_exchange_n(&lock->owner, &owner, want, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return true;
    }
}

void set_flag(mutex *lock, unsigned long f) { __atomic_or_fetch(&lock->owner, f, __ATOMIC_RELAXED); }
void clear_flag(mutex *lock, unsigned long f) { __atomic_and_fetch(&lock->owner, ~f, __ATOMIC_RELAXED); }

// One spinner at a time holds the queue word (1 + its CPU); the others
// sleep at once rather than spin behind it.
bool osq_lock(optimistic_spin_queue *q)
{
    int expected = 0;
    return __atomic_compare_exchange_n(&q->tail, &expected, (int)smp_processor_id() + 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
void osq_unlock(optimistic_spin_queue *q) { __atomic_store_n(&q->tail, 0, __ATOMIC_RELEASE); }

bool mutex_optimistic_spin(mutex *lock)
{
    if (!osq_lock(&lock->osq))
        return false;
    bool got = false;
    // The owner's record is looked at only while our slot names it and it
    // still owns the lock: then it is not freed under us.
    int slot = owner_spin_begin();
    if (slot < 0) {
        osq_unlock(&lock->osq);
        return false;
    }
    for (int i = 0; i < MUTEX_SPIN_LIMIT; i++) {
        task_struct *owner = __mutex_owner(lock);
        if (!owner) {
            if (owner_word(lock) & MUTEX_FLAG_HANDOFF)
                break; // reserved for the first waiter
            if (__mutex_trylock_common(lock, false)) {
                got = true;
                break;
            }
            continue;
        }
        owner_spin_watch(slot, owner);
        if (__mutex_owner(lock) != owner)
            continue;
        if (!__atomic_load_n(&owner->on_cpu, __ATOMIC_RELAXED) || need_resched())
            break;
        cpu_relax();
    }
    owner_spin_end(slot);
    osq_unlock(&lock->osq);
    return got;
}

// The wait-list lock masks interrupts: a softirq may try and release a
// mutex (the sockets' receive path does), and one that came while its own
// CPU held the lock would spin on it for ever.
int __mutex_lock_common(mutex *lock, unsigned int state, bool io)
{
    if (__mutex_trylock_common(lock, false) || mutex_optimistic_spin(lock))
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    if (__mutex_trylock_common(lock, false)) {
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        return 0;
    }
    mutex_waiter waiter;
    waiter.task = current;
    list_add_tail(&waiter.list, &lock->wait_list);
    bool first = lock->wait_list.next == &waiter.list;
    set_flag(lock, MUTEX_FLAG_WAITERS);
    set_current_state(state);
    int ret = 0;
    for (;;) {
        if (__mutex_trylock_common(lock, first))
            break;
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        if (io)
            io_schedule();
        else
            schedule();
        spin_lock_irqsave(&lock->wait_lock, flags);
        first = lock->wait_list.next == &waiter.list;
        // Woken first and still without the lock: ask the next unlock to
        // hand it over.
        if (first)
            set_flag(lock, MUTEX_FLAG_HANDOFF);
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    list_del(&waiter.list);
    if (list_empty(&lock->wait_list))
        clear_flag(lock, MUTEX_FLAG_WAITERS | MUTEX_FLAG_HANDOFF);
    else if (ret) {
        // Leaving with an error: whoever is first now must not miss a
        // hand-off meant for us.
        if (first)
            clear_flag(lock, MUTEX_FLAG_HANDOFF);
        mutex_waiter *next = container_of(lock->wait_list.next, mutex_waiter, list);
        wake_up_process(next->task);
    }
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

void __mutex_unlock_slowpath(mutex *lock)
{
    unsigned long owner = owner_word(lock);
    for (;;) {
        if (owner & MUTEX_FLAG_HANDOFF)
            break;
        if (__atomic_compare_exchange_n(&lock->owner, &owner, owner & MUTEX_FLAG_WAITERS, false, __ATOMIC_RELEASE,
                                        __ATOMIC_RELAXED)) {
            if (owner & MUTEX_FLAG_WAITERS)
                break;
            return;
        }
    }
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    task_struct *next = nullptr;
    if (!list_empty(&lock->wait_list))
        next = container_of(lock->wait_list.next, mutex_waiter, list)->task;
    if (owner & MUTEX_FLAG_HANDOFF) {
        // The owner word still names us: pass it to the first waiter.
        unsigned long old = owner_word(lock);
        for (;;) {
            unsigned long want = (old & MUTEX_FLAG_WAITERS) | (unsigned long)next;
            if (next)
                want |= MUTEX_FLAG_PICKUP;
            if (__atomic_compare_exchange_n(&lock->owner, &old, want, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
                break;
        }
    }
    if (next)
        wake_up_process(next);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
}

} // namespace

extern "C" {

void __mutex_init(mutex *lock, const char *, void *)
{
    lock->owner = 0;
    spin_lock_init(&lock->wait_lock);
    lock->osq.tail = 0;
    INIT_LIST_HEAD(&lock->wait_list);
}

bool mutex_is_locked(mutex *lock) { return __mutex_owner(lock) != nullptr; }

void mutex_lock(mutex *lock)
{
    unsigned long zero = 0;
    if (__atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, false);
}

int mutex_lock_interruptible(mutex *lock)
{
    unsigned long zero = 0;
    if (__atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, false);
}

int mutex_lock_killable(mutex *lock)
{
    unsigned long zero = 0;
    if (__atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return 0;
    return __mutex_lock_common(lock, TASK_KILLABLE, false);
}

void mutex_lock_io(mutex *lock)
{
    unsigned long zero = 0;
    if (__atomic_compare_exchange_n(&lock->owner, &zero, (unsigned long)current, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, true);
}

int mutex_trylock(mutex *lock) { return __mutex_trylock_common(lock, false); }

void mutex_unlock(mutex *lock)
{
    unsigned long me = (unsigned long)current;
    if (__atomic_compare_exchange_n(&lock->owner, &me, 0ul, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
        return;
    __mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(int *cnt, mutex *lock)
{
    // Not the last reference: just drop it.
    int old = __atomic_load_n(cnt, __ATOMIC_RELAXED);
    while (old != 1) {
        if (__atomic_compare_exchange_n(cnt, &old, old - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return 0;
    }
    mutex_lock(lock);
    if (__atomic_sub_fetch(cnt, 1, __ATOMIC_ACQ_REL) != 0) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

} // extern "C"
