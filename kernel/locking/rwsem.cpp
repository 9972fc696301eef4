// Reader-writer semaphores: readers add 256 to the count, a writer sets
// bit 0. Readers fall to the slow path whenever a writer holds the lock or
// waiters are queued (bit 1), so a waiting writer is not starved by a
// stream of new readers. A release wakes the first waiter: a writer alone,
// or all leading readers at once with their read locks granted.
#include <kavro/errno.h>
#include <kavro/rwsem.h>

namespace {

enum class waiter_type { reader, writer };

struct rwsem_waiter {
    list_head list;
    task_struct *task; // cleared when a reader's lock is granted
    waiter_type type;
};

constexpr int RWSEM_SPIN_LIMIT = 4096;

inline long count_add(rw_semaphore *s, long v) { return __atomic_add_fetch(&s->count, v, __ATOMIC_ACQUIRE); }
inline void set_owner_writer(rw_semaphore *s) { __atomic_store_n(&s->owner, (unsigned long)current, __ATOMIC_RELAXED); }
inline void set_owner_reader(rw_semaphore *s)
{
    __atomic_store_n(&s->owner, (unsigned long)current | RWSEM_READER_OWNED, __ATOMIC_RELAXED);
}

rwsem_waiter *first_waiter(rw_semaphore *s) { return container_of(s->wait_list.next, rwsem_waiter, list); }

// Under the wait lock: a writer at the head is woken to try for the lock;
// leading readers get it granted, unless a writer holds it.
void rwsem_mark_wake(rw_semaphore *sem)
{
    if (list_empty(&sem->wait_list))
        return;
    rwsem_waiter *w = first_waiter(sem);
    if (w->type == waiter_type::writer) {
        wake_up_process(w->task);
        return;
    }
    if (__atomic_load_n(&sem->count, __ATOMIC_RELAXED) & RWSEM_WRITER_LOCKED)
        return;
    while (!list_empty(&sem->wait_list)) {
        w = first_waiter(sem);
        if (w->type != waiter_type::reader)
            break;
        count_add(sem, RWSEM_READER_BIAS);
        task_struct *t = w->task;
        get_task_struct(t);
        list_del(&w->list);
        __atomic_store_n(&w->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
        wake_up_process(t);
        put_task_struct(t);
        set_owner_reader(sem);
    }
    if (list_empty(&sem->wait_list))
        __atomic_and_fetch(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_RELAXED);
}

void rwsem_wake(rw_semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->wait_lock, flags);
    rwsem_mark_wake(sem);
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int rwsem_down_read_slowpath(rw_semaphore *sem, unsigned int state)
{
    // Give back the bias the fast path took.
    count_add(sem, -RWSEM_READER_BIAS);
    rwsem_waiter waiter;
    waiter.task = current;
    waiter.type = waiter_type::reader;
    spin_lock_irq(&sem->wait_lock);
    if (list_empty(&sem->wait_list)) {
        // The writer may have left meanwhile and nobody queues: take it now.
        // The bias goes on before the writer bit is tested, so that a
        // writer's fast path (which needs a zero count) cannot slip in
        // between; with a writer still there it comes off again.
        if (!(count_add(sem, RWSEM_READER_BIAS) & RWSEM_WRITER_LOCKED)) {
            set_owner_reader(sem);
            spin_unlock_irq(&sem->wait_lock);
            return 0;
        }
        count_add(sem, -RWSEM_READER_BIAS);
    }
    list_add_tail(&waiter.list, &sem->wait_list);
    long c = __atomic_or_fetch(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_RELAXED);
    // Nobody holds it any more: the release already happened, wake now.
    if (!(c & RWSEM_LOCK_MASK))
        rwsem_mark_wake(sem);
    spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_current_state(state);
        if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
            break;
        if (signal_pending_state(state, current)) {
            spin_lock_irq(&sem->wait_lock);
            if (waiter.task) {
                list_del(&waiter.list);
                if (list_empty(&sem->wait_list))
                    __atomic_and_fetch(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_RELAXED);
                spin_unlock_irq(&sem->wait_lock);
                __set_current_state(TASK_RUNNING);
                return -EINTR;
            }
            spin_unlock_irq(&sem->wait_lock);
            break;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

bool rwsem_try_write_lock(rw_semaphore *sem, bool last_waiter)
{
    long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    do {
        if (c & RWSEM_LOCK_MASK)
            return false;
        long want = c | RWSEM_WRITER_LOCKED;
        if (last_waiter)
            want &= ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF);
        if (__atomic_compare_exchange_n(&sem->count, &c, want, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            set_owner_writer(sem);
            return true;
        }
    } while (true);
}

// A short spin while a writer owner runs elsewhere (never on readers).
bool rwsem_optimistic_spin(rw_semaphore *sem)
{
    int expected = 0;
    if (!__atomic_compare_exchange_n(&sem->osq.tail, &expected, (int)smp_processor_id() + 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED))
        return false;
    bool got = false;
    // The owner's record is looked at only while our slot names it and it
    // still owns the semaphore: then it is not freed under us.
    int slot = owner_spin_begin();
    if (slot < 0) {
        __atomic_store_n(&sem->osq.tail, 0, __ATOMIC_RELEASE);
        return false;
    }
    for (int i = 0; i < RWSEM_SPIN_LIMIT; i++) {
        long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
        if (!(c & (RWSEM_LOCK_MASK | RWSEM_FLAG_WAITERS))) {
            long want = c | RWSEM_WRITER_LOCKED;
            if (__atomic_compare_exchange_n(&sem->count, &c, want, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                set_owner_writer(sem);
                got = true;
                break;
            }
            continue;
        }
        unsigned long o = __atomic_load_n(&sem->owner, __ATOMIC_RELAXED);
        task_struct *t = (task_struct *)(o & ~(RWSEM_READER_OWNED | RWSEM_NONSPINNABLE));
        if ((o & (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)) || !t)
            break;
        owner_spin_watch(slot, t);
        if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) != o)
            continue;
        if (!__atomic_load_n(&t->on_cpu, __ATOMIC_RELAXED) || need_resched())
            break;
        cpu_relax();
    }
    owner_spin_end(slot);
    __atomic_store_n(&sem->osq.tail, 0, __ATOMIC_RELEASE);
    return got;
}

int rwsem_down_write_slowpath(rw_semaphore *sem, unsigned int state)
{
    if (rwsem_optimistic_spin(sem))
        return 0;
    rwsem_waiter waiter;
    waiter.task = current;
    waiter.type = waiter_type::writer;
    spin_lock_irq(&sem->wait_lock);
    list_add_tail(&waiter.list, &sem->wait_list);
    __atomic_or_fetch(&sem->count, RWSEM_FLAG_WAITERS, __ATOMIC_RELAXED);
    set_current_state(state);
    int ret = 0;
    for (;;) {
        if (first_waiter(sem) == &waiter && rwsem_try_write_lock(sem, waiter.list.next == &sem->wait_list))
            break;
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        spin_unlock_irq(&sem->wait_lock);
        schedule();
        set_current_state(state);
        spin_lock_irq(&sem->wait_lock);
    }
    __set_current_state(TASK_RUNNING);
    list_del(&waiter.list);
    if (list_empty(&sem->wait_list))
        __atomic_and_fetch(&sem->count, ~(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF), __ATOMIC_RELAXED);
    else if (ret || !(__atomic_load_n(&sem->count, __ATOMIC_RELAXED) & RWSEM_WRITER_LOCKED))
        rwsem_mark_wake(sem); // readers behind a departing writer may go
    spin_unlock_irq(&sem->wait_lock);
    return ret;
}

int __down_read_common(rw_semaphore *sem, unsigned int state)
{
    long c = count_add(sem, RWSEM_READER_BIAS);
    if (!(c & RWSEM_READ_FAILED_MASK)) {
        set_owner_reader(sem);
        return 0;
    }
    return rwsem_down_read_slowpath(sem, state);
}

int __down_write_common(rw_semaphore *sem, unsigned int state)
{
    long zero = 0;
    if (__atomic_compare_exchange_n(&sem->count, &zero, RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        set_owner_writer(sem);
        return 0;
    }
    return rwsem_down_write_slowpath(sem, state);
}

} // namespace

extern "C" {

void __init_rwsem(rw_semaphore *sem, const char *, void *)
{
    sem->count = 0;
    sem->owner = 0;
    sem->osq.tail = 0;
    spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
}

void down_read(rw_semaphore *sem) { __down_read_common(sem, TASK_UNINTERRUPTIBLE); }
int down_read_interruptible(rw_semaphore *sem) { return __down_read_common(sem, TASK_INTERRUPTIBLE); }
int down_read_killable(rw_semaphore *sem) { return __down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(rw_semaphore *sem)
{
    long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (!(c & RWSEM_READ_FAILED_MASK)) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c + RWSEM_READER_BIAS, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            set_owner_reader(sem);
            return 1;
        }
    }
    return 0;
}

void up_read(rw_semaphore *sem)
{
    long c = __atomic_sub_fetch(&sem->count, RWSEM_READER_BIAS, __ATOMIC_RELEASE);
    if ((c & (RWSEM_READER_MASK | RWSEM_FLAG_WAITERS)) == RWSEM_FLAG_WAITERS)
        rwsem_wake(sem);
}

void down_write(rw_semaphore *sem) { __down_write_common(sem, TASK_UNINTERRUPTIBLE); }
int down_write_killable(rw_semaphore *sem) { return __down_write_common(sem, TASK_KILLABLE); }

int down_write_trylock(rw_semaphore *sem)
{
    long c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (!(c & RWSEM_LOCK_MASK)) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c | RWSEM_WRITER_LOCKED, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            set_owner_writer(sem);
            return 1;
        }
    }
    return 0;
}

void up_write(rw_semaphore *sem)
{
    __atomic_store_n(&sem->owner, 0ul, __ATOMIC_RELAXED);
    long c = __atomic_fetch_and(&sem->count, ~RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
    if (c & RWSEM_FLAG_WAITERS)
        rwsem_wake(sem);
}

void downgrade_write(rw_semaphore *sem)
{
    set_owner_reader(sem);
    long c = __atomic_add_fetch(&sem->count, RWSEM_READER_BIAS - RWSEM_WRITER_LOCKED, __ATOMIC_RELEASE);
    if (c & RWSEM_FLAG_WAITERS)
        rwsem_wake(sem); // grants the leading readers; a writer at the head only retries
}

} // extern "C"
