// Deferred probing: what the start-up glue and the tests drive.
#pragma once

#include <kavro/device.h>

struct work_struct;

// How the deferred-probe work is queued (the system workqueue in the
// kernel); without one the work waits for driver_deferred_probe_run.
void driver_deferred_probe_set_queue(void (*queue)(work_struct *work));
// Runs the deferred-probe work here and now.
void driver_deferred_probe_run(void);
bool driver_deferred_probe_work_pending(void);
// The "devices_deferred" text: one "%s\t%s" line per pending device.
int deferred_devs_show(char *buf, size_t size);
// The late start: enables deferred probing, triggers and flushes, marks
// the init calls done, triggers and flushes again.
void deferred_probe_initcall_steps(void (*flush)(void));
void deferred_probe_timeout_work(void);
const char *driver_deferred_probe_reason(device *dev);
void driver_deferred_probe_reset_for_test(bool enable);
void device_block_probing(void);
void device_unblock_probing(void);
// How asynchronous probes run (a work item in the kernel) and how to wait
// until every queued one has run (wait_for_device_probe); without a
// runner they run at once.
void driver_async_set_runner(void (*runner)(void (*fn)(void *), void *arg), void (*waiter)(void));
// "driver_async_probe=": a comma-separated list of driver names, "*" for
// every driver (cut to 255 characters, with a warning); answers 1.
int driver_async_probe_setup(const char *list);
// Seconds; from "deferred_probe_timeout=".
extern int driver_deferred_probe_timeout;
