// Counting semaphores: the count is taken under the lock; a sleeper gets
// its unit handed over by up() (its waiter's up flag).
#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/semaphore.h>

namespace {

// A task takes a unit from the count or, when there is none, queues a record from its own stack
// and sleeps until a unit is handed to it; sem->lock guards both count and queue. A release that
// finds sleepers leaves the count alone and marks the first record instead, so a newcomer cannot
// take that unit. A sleep also ends on a signal the task state admits, or on timeout.
struct semaphore_waiter {
    list_head list;
    task_struct *task;
    bool up;
};

int ___down_common(semaphore *sem, unsigned int state, long timeout)
{
    semaphore_waiter waiter;
    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = current;
    waiter.up = false;
    for (;;) {
        if (signal_pending_state(state, current))
            goto interrupted;
        if (timeout <= 0)
            goto timed_out;
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        // Tested before the loop returns to the signal and timeout tests: up() has already
        // unlinked the record, so a unit granted at the last moment wins and list_del does not run
        // a second time.
        if (waiter.up)
            return 0;
    }
timed_out:
    list_del(&waiter.list);
    return -ETIME;
interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

int down_common(semaphore *sem, unsigned int state, long timeout)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    int ret = 0;
    if (sem->count > 0)
        sem->count--;
    else
        ret = ___down_common(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

} // namespace

extern "C" {

void down(semaphore *sem) { down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_interruptible(semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }
int down_killable(semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }
int down_timeout(semaphore *sem, long timeout) { return down_common(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    int count = (int)sem->count - 1;
    if (count >= 0)
        sem->count = (unsigned int)count;
    spin_unlock_irqrestore(&sem->lock, flags);
    // Inverted against down_read_trylock: 0 means the unit was taken. With a count of 0, the local
    // count is -1 and the result is 1.
    return count < 0;
}

void up(semaphore *sem)
{
    unsigned long flags;
    spin_lock_irqsave(&sem->lock, flags);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
    } else {
        semaphore_waiter *w = container_of(sem->wait_list.next, semaphore_waiter, list);
        list_del(&w->list);
        w->up = true;
        wake_up_process(w->task);
    }
    spin_unlock_irqrestore(&sem->lock, flags);
}

} // extern "C"
