// The interruptible millisecond sleep. Apart from the rest of the time code,
// which also runs without the scheduler: this one needs its signal state.
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/timer.h>

// As msleep, but a pending signal ends the sleep: the milliseconds left are
// returned (0 when it ran its full time).
unsigned long msleep_interruptible(unsigned int msecs)
{
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs((unsigned long)timeout);
}
