// The driver core in the kernel: its start at the core level, the
// deferred-probe work on the system workqueue, the late start of deferred
// probing with its timeout, and the "deferred_probe_timeout=" option.
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

#include "base.h"
#include "dd.h"

extern "C" int debugfs_create_devices_deferred(void);

namespace {

wheel_timer timeout_timer;
work_struct timeout_work;
work_struct *deferred_work;

void queue_deferred(work_struct *work)
{
    deferred_work = work;
    schedule_work(work);
}

void flush_deferred()
{
    if (deferred_work)
        flush_work(deferred_work);
}

void timeout_work_fn(work_struct *) { deferred_probe_timeout_work(); }
void timeout_timer_fn(wheel_timer *) { schedule_work(&timeout_work); }

int driver_core_start(void)
{
    driver_deferred_probe_set_queue(queue_deferred);
    return driver_init();
}
core_initcall(driver_core_start);

int deferred_probe_initcall(void)
{
    debugfs_create_devices_deferred();
    deferred_probe_initcall_steps(flush_deferred);
    if (driver_deferred_probe_timeout > 0) {
        INIT_WORK(&timeout_work, timeout_work_fn);
        timer_setup(&timeout_timer, timeout_timer_fn, 0);
        mod_timer(&timeout_timer, jiffies + (unsigned long)driver_deferred_probe_timeout * 100);
    }
    return 0;
}
late_initcall(deferred_probe_initcall);

int deferred_probe_timeout_setup(char *arg)
{
    if (!arg)
        return 0;
    int v = 0;
    for (const char *s = arg; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (*s - '0');
    driver_deferred_probe_timeout = v;
    return 1;
}
__setup("deferred_probe_timeout=", deferred_probe_timeout_setup);

} // namespace
