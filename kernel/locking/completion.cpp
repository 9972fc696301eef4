// Completions.
#include <kavro/completion.h>
#include <kavro/errno.h>

namespace {

// A completion is a counter, done, with a queue of sleepers, both guarded by the queue's lock.
// complete() adds one unit and wakes a waiter, which takes the unit off again; complete_all() sets
// the counter to all ones, a value that is not counted down, so later waits pass at once. The
// blocking variants share one wait loop and differ in task state, time limit and sleep function.
constexpr unsigned int UINT_ALL = ~0u;

// Entered and left with the queue lock held, which is dropped only around the sleep. Returns at
// least 1 when a unit was taken, 0 on time-out and -ERESTARTSYS on a signal.
long do_wait_for_common(completion *x, long (*action)(long), long timeout, int state)
{
    if (!x->done) {
        swait_queue wait;
        wait.task = current;
        INIT_LIST_HEAD(&wait.task_list);
        do {
            if (signal_pending_state((unsigned int)state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            // Exclusive waiter at the tail.
            wait.task = current;
            if (list_empty(&wait.task_list))
                list_add_tail(&wait.task_list, &x->wait.task_list);
            __set_current_state(state);
            // The entry is queued and the state set before the lock is dropped, so a complete()
            // that gets the lock next finds this waiter and its wake-up is not lost.
            spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        __finish_swait(&x->wait, &wait);
        if (!x->done)
            return timeout;
    }
    // Two complete() calls let two waits through, 2 to 1 to 0; after complete_all() the value
    // stays as it is.
    if (x->done != UINT_ALL)
        x->done--;
    // If the unit arrives just as the time runs out, 0 is left; returning 1 keeps that success
    // apart from a time-out.
    return timeout ? timeout : 1;
}

long wait_for_common(completion *x, long timeout, int state, long (*action)(long))
{
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

long sleep_timeout(long t) { return schedule_timeout(t); }
long sleep_timeout_io(long t) { return io_schedule_timeout(t); }

} // namespace

extern "C" {

void complete(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    // Stops short of wrapping to 0, which would turn a completion that is done for good into an
    // empty one.
    if (x->done != UINT_ALL)
        x->done++;
    swake_up_locked(&x->wait);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done = UINT_ALL;
    swake_up_all_locked(&x->wait);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

void wait_for_completion(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_timeout); }
void wait_for_completion_io(completion *x) { wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, sleep_timeout_io); }

unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, sleep_timeout);
}

unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, sleep_timeout_io);
}

// The time left, a positive number, becomes 0 for success; only the signal error is passed on.
int wait_for_completion_interruptible(completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, sleep_timeout);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, sleep_timeout);
}

int wait_for_completion_killable(completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, sleep_timeout);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_KILLABLE, sleep_timeout);
}

bool try_wait_for_completion(completion *x)
{
    unsigned long flags;
    bool ret = true;
    // Cheap test first: nothing to take.
    if (!__atomic_load_n(&x->done, __ATOMIC_ACQUIRE))
        return false;
    spin_lock_irqsave(&x->wait.lock, flags);
    // Tested again under the lock, since another waiter may have taken the last unit after the
    // first look.
    if (!x->done)
        ret = false;
    else if (x->done != UINT_ALL)
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(completion *x)
{
    unsigned long flags;
    if (!__atomic_load_n(&x->done, __ATOMIC_ACQUIRE))
        return false;
    // Wait for a complete() in flight to drop the lock, so that the caller
    // may free the completion afterwards.
    spin_lock_irqsave(&x->wait.lock, flags);
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return true;
}

} // extern "C"
