// The driver core in the kernel: its start at the core level, the
// deferred-probe work on the system workqueue, the late start of deferred
// probing with its timeout, and the "deferred_probe_timeout=" option.
#include <kavro/debugfs.h>
#include <kavro/init.h>
#include <kavro/page.h>
#include <kavro/seq_file.h>
#include <kavro/jiffies.h>
#include <kavro/kobject.h>
#include <kavro/platform_device.h>
#include <kavro/slab.h>
#include <kavro/umh.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

#include "base.h"
#include "dd.h"

// 2 once the first program runs (init/main.cpp).
extern "C" int system_state;

namespace {

int devices_deferred_show(seq_file *m, void *)
{
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    deferred_devs_show(buf, PAGE_SIZE);
    seq_puts(m, buf);
    kfree(buf);
    return 0;
}
const debugfs_file_ops devices_deferred_ops = {devices_deferred_show, nullptr};

void debugfs_create_devices_deferred()
{
    debugfs_create_file("devices_deferred", 0444, nullptr, nullptr, &devices_deferred_ops);
}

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

// The uevent helper: started without waiting; the environment is freed
// once the helper's thread has run its exec (the exec copied it). When
// the start fails before that thread exists, the caller keeps it.
struct helper_start {
    kobj_uevent_env *env;
    bool in_thread;
};

int helper_init(subprocess_info *info, cred *)
{
    ((helper_start *)info->data)->in_thread = true;
    return 0;
}

void helper_cleanup(subprocess_info *info)
{
    helper_start *hs = (helper_start *)info->data;
    if (hs->in_thread)
        kobject_uevent_env_free(hs->env);
    kfree(hs);
}

int start_uevent_helper(kobj_uevent_env *env)
{
    // Helpers run once the first program runs (and not while the system
    // goes down): the events of the start-up reach user space through
    // the "uevent" files, which a coldplug pass reads.
    if (__atomic_load_n(&system_state, __ATOMIC_ACQUIRE) != 2) {
        kobject_uevent_env_free(env);
        return 0;
    }
    helper_start *hs = (helper_start *)kzalloc(sizeof *hs, GFP_KERNEL);
    if (!hs)
        return -ENOMEM;
    hs->env = env;
    subprocess_info *info =
        call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, helper_init, helper_cleanup, hs);
    if (!info) {
        kfree(hs);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, UMH_NO_WAIT);
}

// Asynchronous probes: one work item each on the unbound workqueue,
// counted so that the start-up can wait for them before the first program.
struct async_probe {
    work_struct work;
    void (*fn)(void *);
    void *arg;
};
int async_pending;
DECLARE_WAIT_QUEUE_HEAD(async_done);

void async_probe_work(work_struct *w)
{
    async_probe *a = container_of(w, async_probe, work);
    a->fn(a->arg);
    kfree(a);
    if (__atomic_sub_fetch(&async_pending, 1, __ATOMIC_ACQ_REL) == 0)
        wake_up_all(&async_done);
}

void queue_async_probe(void (*fn)(void *), void *arg)
{
    async_probe *a = (async_probe *)kzalloc(sizeof *a, GFP_KERNEL);
    if (!a) {
        fn(arg); // no memory for the work item: probe here
        return;
    }
    a->fn = fn;
    a->arg = arg;
    INIT_WORK(&a->work, async_probe_work);
    __atomic_add_fetch(&async_pending, 1, __ATOMIC_ACQ_REL);
    queue_work(system_unbound_wq, &a->work);
}

void wait_async_probes() { wait_event(async_done, __atomic_load_n(&async_pending, __ATOMIC_ACQUIRE) == 0); }

int driver_core_start(void)
{
    driver_deferred_probe_set_queue(queue_deferred);
    driver_async_set_runner(queue_async_probe, wait_async_probes);
    kobject_uevent_set_helper_starter(start_uevent_helper);
    int err = driver_init();
    if (!err)
        err = debugfs_init();
    return err;
}
core_initcall(driver_core_start);

int of_platform_start(void)
{
    of_platform_default_populate();
    return 0;
}
arch_initcall(of_platform_start);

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

int driver_async_probe_param(char *arg) { return arg ? driver_async_probe_setup(arg) : 0; }
__setup("driver_async_probe=", driver_async_probe_param);

} // namespace
