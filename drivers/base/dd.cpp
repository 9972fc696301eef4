// Binding devices to drivers: matching, the probe sequence and its
// unwinding, deferred probing (the pending and active lists, the trigger
// counter, the late start and the timeout), unbinding, and the driver
// override.
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/errname.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/wait.h>
#include <kavro/workqueue.h>

#include "base.h"
#include "dd.h"

namespace {

// Pairs devices with drivers from either side: attach_device walks the drivers of a bus for one
// device, driver_attach walks the devices for one driver, and both end in probe_with_deferral and
// really_probe. A probe that has to wait puts its device on the pending list;
// driver_deferred_probe_trigger moves that list to the active one, and deferred_probe_work_func
// probes those devices again. Each successful bind pulls the trigger, since it may supply what
// others wait for. deferred_probe_mutex guards both lists, while the device lock is held around
// probing and unbinding. Triggers do nothing until deferred_probe_initcall_steps enables them.
DEFINE_MUTEX(deferred_probe_mutex);
LIST_HEAD(deferred_probe_pending_list);
LIST_HEAD(deferred_probe_active_list);
// Raised by each effective trigger. probe_with_deferral compares it before and after a probe to
// notice a trigger that came in between.
int deferred_trigger_count;
bool driver_deferred_probe_enable;
bool initcalls_done;
bool defer_all_probes;
// Probes now running; wait_for_device_probe sleeps until it is zero.
int probe_count;
// Set up at build time: a head set up at its first use could be set up
// again by a second CPU after a waiter was queued on it.
DECLARE_WAIT_QUEUE_HEAD(probe_waitqueue);

void (*deferred_queue)(work_struct *work);

void deferred_probe_work_func(work_struct *);
DECLARE_WORK(deferred_probe_work, deferred_probe_work_func);

wait_queue_head *probe_wq() { return &probe_waitqueue; }

// The mutex is released around the probe because a device that defers again takes it in
// driver_deferred_probe_add. Such a device lands on the pending list, not on this one, and waits
// for the next trigger.
void deferred_probe_work_func(work_struct *)
{
    mutex_lock(&deferred_probe_mutex);
    while (!list_empty(&deferred_probe_active_list)) {
        device_private *p = list_first_entry(&deferred_probe_active_list, device_private, deferred_probe);
        device *dev = get_device(p->dev);
        list_del_init(&p->deferred_probe);
        mutex_unlock(&deferred_probe_mutex);
        bus_probe_device(dev);
        put_device(dev);
        mutex_lock(&deferred_probe_mutex);
    }
    mutex_unlock(&deferred_probe_mutex);
}

void driver_sysfs_remove(device *dev)
{
    device_driver *drv = dev->driver;
    if (drv && drv->p) {
        sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
        sysfs_remove_link(&dev->kobj, "driver");
    }
}

int driver_sysfs_add(device *dev)
{
    int ret = sysfs_create_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
    if (ret)
        return ret;
    ret = sysfs_create_link(&dev->kobj, &dev->driver->p->kobj, "driver");
    if (ret)
        sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
    return ret;
}

ssize_t_k state_synced_show(device *dev, device_attribute *, char *buf)
{
    (void)dev;
    return sysfs_emit(buf, "%u\n", 0u);
}
device_attribute dev_attr_state_synced = {{"state_synced", 0444}, state_synced_show, nullptr};

bool dev_has_sync_state(device *dev)
{
    return (dev->driver && dev->driver->sync_state) || (dev->bus && dev->bus->sync_state);
}

// Being on the driver's list is what device_is_bound tests. The device leaves the deferred lists
// before the trigger, so it is not probed again itself. The event comes last, with dev->driver
// set, so it carries the DRIVER variable.
void driver_bound(device *dev)
{
    device_private *p = dev->p;
    mutex_lock(&dev->driver->bus->p->mutex_of);
    bool already = !list_empty(&p->knode_driver);
    if (!already)
        list_add_tail(&p->knode_driver, &dev->driver->p->klist_devices);
    mutex_unlock(&dev->driver->bus->p->mutex_of);
    if (already) {
        printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", kobject_name(&dev->kobj));
        return;
    }
    device_links_driver_bound(dev);
    driver_deferred_probe_del(dev);
    driver_deferred_probe_trigger();
    kobject_uevent(&dev->kobj, KOBJ_BIND);
}

// The managed resources are released while dev->driver and the driver data are still set, so their
// release functions can still use both.
void device_unbind_cleanup(device *dev)
{
    devres_release_all(dev);
    dev->driver = nullptr;
    dev_set_drvdata(dev, nullptr);
}

// The probe of one device with one driver (the device lock held). A
// failure of the driver's probe comes back as a positive number.
int really_probe(device *dev, device_driver *drv)
{
    if (dev->p->dead || !dev->p->registered)
        return -ENODEV;
    if (dev->driver)
        return -EBUSY;
    // driver_deferred_probe_add ignores devices without this flag, so it must be set before the
    // first return of -EPROBE_DEFER, or the deferral would be lost.
    dev->p->can_match = true;
    if (defer_all_probes)
        return -EPROBE_DEFER;
    int ret = device_links_check_suppliers(dev);
    if (ret)
        return ret;
    // Unbinding releases everything on devres_head. Resources that were there before the probe
    // would be released along with the driver's, so the probe is refused.
    if (!list_empty(&dev->devres_head)) {
        dev_printk(KERN_CRIT, dev, "Resources present before probing\n");
        return -EBUSY;
    }

    dev->driver = drv;
    ret = driver_sysfs_add(dev);
    if (ret) {
        printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(dev));
        goto sysfs_failed;
    }
    // A bus probe replaces the driver's own, and the remove calls below choose the same way. With
    // neither hook, ret is still 0 from driver_sysfs_add and the device binds.
    if (dev->bus->probe)
        ret = dev->bus->probe(dev);
    else if (drv->probe)
        ret = drv->probe(dev);
    if (ret)
        goto probe_failed;

    // The driver's attributes appear after its probe has succeeded and go away before its remove
    // runs, so their handlers find the driver set up.
    ret = device_add_groups(dev, drv->dev_groups);
    if (ret) {
        dev_printk(KERN_ERR, dev, "device_add_groups() failed\n");
        goto dev_groups_failed;
    }
    if (dev_has_sync_state(dev)) {
        ret = device_create_file(dev, &dev_attr_state_synced);
        if (ret) {
            dev_printk(KERN_ERR, dev, "state_synced sysfs add failed\n");
            goto dev_sysfs_state_synced_failed;
        }
    }
    driver_bound(dev);
    return 0;

dev_sysfs_state_synced_failed:
    device_remove_groups(dev, drv->dev_groups);
// The probe has succeeded by this point, so remove has to undo it. A failed probe enters one label
// further down and gets no remove call.
dev_groups_failed:
    if (dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
probe_failed:
    driver_sysfs_remove(dev);
sysfs_failed:
    device_links_no_driver(dev);
    device_unbind_cleanup(dev);
    switch (ret) {
    // Deferral and "no such device" are ordinary outcomes of a probe and stay out of the log.
    case -EPROBE_DEFER:
        break;
    case -ENODEV:
    case -ENXIO:
        break;
    default:
        printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
        break;
    }
    // The sign tells the caller how far things got: a probe failing with -EIO (-5) comes back as
    // 5, while the refusals before the driver was set stay negative.
    return -ret;
}

int probe_with_deferral(device *dev, device_driver *drv)
{
    // Read before the probe. Suppose it is 4 and another driver binds meanwhile, making it 5: that
    // trigger moved the pending list before this device was on it. The difference is noticed below
    // and a new trigger fetches the device.
    int trigger_count = __atomic_load_n(&deferred_trigger_count, __ATOMIC_ACQUIRE);
    __atomic_add_fetch(&probe_count, 1, __ATOMIC_ACQ_REL);
    int ret = really_probe(dev, drv);
    // Both signs occur: negative when really_probe refused early, positive when the driver's probe
    // asked to wait.
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER) {
        driver_deferred_probe_add(dev);
        // A driver bound while this one probed: try again at once.
        if (trigger_count != __atomic_load_n(&deferred_trigger_count, __ATOMIC_ACQUIRE) && !defer_all_probes)
            driver_deferred_probe_trigger();
    }
    __atomic_sub_fetch(&probe_count, 1, __ATOMIC_ACQ_REL);
    wake_up_all(probe_wq());
    return ret;
}

// Asynchronous probing: the runner queues a call (the kernel's is a work
// item); without one the call runs at once.
void (*async_runner)(void (*fn)(void *), void *arg);
void (*async_waiter)(void);
char async_probe_names[256];
bool async_probe_all;

void run_async(void (*fn)(void *), void *arg)
{
    if (async_runner)
        async_runner(fn, arg);
    else
        fn(arg);
}

// Whether "driver_async_probe=" names the driver ("*": every one).
bool cmdline_requested_async_probing(const char *name)
{
    if (async_probe_all)
        return true;
    size_t n = strlen(name);
    // Entries are compared whole, so a prefix does not match: for "abc" in "ab,abc", the first
    // entry has length 2 instead of 3 and is skipped, and the second matches. Spaces count as part
    // of a name.
    for (const char *s = async_probe_names; *s;) {
        const char *e = strchr(s, ',');
        size_t len = e ? (size_t)(e - s) : strlen(s);
        if (len == n && !strncmp(s, name, n))
            return true;
        if (!e)
            break;
        s = e + 1;
    }
    return false;
}

struct attach_data {
    // attach_device fills in dev and check_only, device_attach_one reports back through
    // have_async, and the device lock is held throughout.
    device *dev;
    // The first pass of a new device tries the drivers that probe at once
    // and notes whether one wants an asynchronous probe.
    bool check_only;
    bool have_async;
};

// The result steers the walk: 0 goes on to the next driver, and any other value ends it. A match
// that must wait ends it with -EPROBE_DEFER, but a probe that fails or defers lets the other
// drivers have their turn.
int device_attach_one(device_driver *drv, void *data)
{
    attach_data *ad = (attach_data *)data;
    device *dev = ad->dev;
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev->p->can_match = true;
        driver_deferred_probe_add(dev);
        return ret;
    }
    if (ret < 0)
        return 0;
    if (driver_allows_async_probing(drv)) {
        ad->have_async = true;
        if (ad->check_only)
            return 0;
    }
    ret = probe_with_deferral(dev, drv);
    // Bound: stop the walk.
    return ret == 0 ? 1 : 0;
}

// Returns 0 in every case, so the walk covers the whole bus and one driver can bind many devices.
int driver_attach_one(device *dev, void *data)
{
    device_driver *drv = (device_driver *)data;
    int ret = driver_match_device(drv, dev);
    if (ret == 0)
        return 0;
    if (ret == -EPROBE_DEFER) {
        dev->p->can_match = true;
        driver_deferred_probe_add(dev);
        return 0;
    }
    if (ret < 0)
        return 0;
    device_lock(dev);
    // Tested under the device lock, since another thread may have bound the device after the
    // match.
    if (!dev->driver)
        probe_with_deferral(dev, drv);
    device_unlock(dev);
    return 0;
}

// The caller holds the device lock. Consumers are unbound first, while this driver still works;
// then the steps of really_probe are undone. dev->driver must stay set until
// device_unbind_cleanup, because driver_sysfs_remove and dev_has_sync_state read it.
void release_driver_locked(device *dev)
{
    device_driver *drv = dev->driver;
    if (!drv)
        return;
    dev->p->links_status = DL_DEV_UNBINDING;
    device_links_unbind_consumers(dev);
    driver_sysfs_remove(dev);
    if (dev_has_sync_state(dev))
        device_remove_file(dev, &dev_attr_state_synced);
    device_remove_groups(dev, drv->dev_groups);
    if (dev->bus && dev->bus->remove)
        dev->bus->remove(dev);
    else if (drv->remove)
        drv->remove(dev);
    device_links_no_driver(dev);
    mutex_lock(&drv->bus->p->mutex_of);
    list_del_init(&dev->p->knode_driver);
    mutex_unlock(&drv->bus->p->mutex_of);
    device_unbind_cleanup(dev);
    kobject_uevent(&dev->kobj, KOBJ_UNBIND);
}

} // namespace

void driver_deferred_probe_set_queue(void (*queue)(work_struct *work)) { deferred_queue = queue; }

void driver_deferred_probe_run(void) { deferred_probe_work_func(&deferred_probe_work); }

bool driver_deferred_probe_work_pending(void)
{
    mutex_lock(&deferred_probe_mutex);
    bool pending = !list_empty(&deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    return pending;
}

void driver_deferred_probe_add(device *dev)
{
    if (!dev->p || !dev->p->can_match)
        return;
    mutex_lock(&deferred_probe_mutex);
    // The same node serves the pending and the active list, so a device already on either one is
    // left where it is.
    if (list_empty(&dev->p->deferred_probe))
        list_add_tail(&dev->p->deferred_probe, &deferred_probe_pending_list);
    mutex_unlock(&deferred_probe_mutex);
}

// Works for a device on either list or on none. The stored reason goes too, since it described a
// wait that is over.
void driver_deferred_probe_del(device *dev)
{
    if (!dev->p)
        return;
    mutex_lock(&deferred_probe_mutex);
    list_del_init(&dev->p->deferred_probe);
    kfree(dev->p->deferred_probe_reason);
    dev->p->deferred_probe_reason = nullptr;
    mutex_unlock(&deferred_probe_mutex);
}

// dev->driver is not enough for this test, as it is already set while the probe runs.
bool device_is_bound(device *dev) { return dev->p && !list_empty(&dev->p->knode_driver); }

// Zero means no match, a positive value a match, and a negative one an error or -EPROBE_DEFER. A
// bus without a match hook accepts every pair.
int driver_match_device(device_driver *drv, device *dev)
{
    return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

int driver_probe_device(device_driver *drv, device *dev) { return probe_with_deferral(dev, drv); }

int device_driver_attach(device_driver *drv, device *dev)
{
    device_lock(dev);
    int ret = dev->driver ? -EBUSY : probe_with_deferral(dev, drv);
    device_unlock(dev);
    if (ret == -EPROBE_DEFER || ret == EPROBE_DEFER)
        return -EAGAIN;
    return ret;
}

void device_driver_detach(device *dev)
{
    device_lock(dev);
    release_driver_locked(dev);
    device_unlock(dev);
}

int driver_attach(device_driver *drv) { return bus_for_each_dev(drv->bus, nullptr, drv, driver_attach_one); }

bool driver_allows_async_probing(const device_driver *drv)
{
    switch (drv->probe_type_of) {
    case PROBE_PREFER_ASYNCHRONOUS:
        return true;
    case PROBE_FORCE_SYNCHRONOUS:
        return false;
    default:
        return cmdline_requested_async_probing(drv->name);
    }
}

void driver_async_set_runner(void (*runner)(void (*fn)(void *), void *arg), void (*waiter)(void))
{
    async_runner = runner;
    async_waiter = waiter;
}

// A list too long for the buffer is cut (with a warning), and "*" among
// the names means every driver.
int driver_async_probe_setup(const char *list)
{
    if (strlen(list) >= sizeof async_probe_names)
        printk(KERN_WARNING "Too long list of driver names for 'driver_async_probe'!\n");
    // At most 255 characters are kept, which leaves room for the NUL; the last name may be cut in
    // the middle and then no longer matches its driver.
    size_t n = strnlen(list, sizeof async_probe_names - 1);
    memcpy(async_probe_names, list, n);
    async_probe_names[n] = 0;
    // Cleared first because cmdline_requested_async_probing answers true while the flag is set, so
    // an earlier "*" would survive a new list. With "foo,*" the search finds the "*" entry and
    // sets it again.
    async_probe_all = false;
    async_probe_all = cmdline_requested_async_probing("*");
    return 1;
}

void driver_attach_async(device_driver *drv)
{
    run_async([](void *arg) { driver_attach((device_driver *)arg); }, drv);
}

void driver_detach(device_driver *drv)
{
    for (;;) {
        mutex_lock(&drv->bus->p->mutex_of);
        if (list_empty(&drv->p->klist_devices)) {
            mutex_unlock(&drv->bus->p->mutex_of);
            return;
        }
        // The device bound last is released first. The list is read afresh each round because the
        // mutex is dropped in between.
        device_private *p = list_last_entry(&drv->p->klist_devices, device_private, knode_driver);
        device *dev = get_device(p->dev);
        // The bus mutex is released before the device lock is taken, because release_driver_locked
        // takes that mutex while holding the device lock.
        mutex_unlock(&drv->bus->p->mutex_of);
        device_lock(dev);
        // The device may have been unbound or rebound before the lock was gained. In that case the
        // node is simply unlinked, so the loop still comes to an end.
        if (dev->driver == drv)
            release_driver_locked(dev);
        else
            list_del_init(&dev->p->knode_driver);
        device_unlock(dev);
        put_device(dev);
    }
}

const char *driver_deferred_probe_reason(device *dev) { return dev->p ? dev->p->deferred_probe_reason : nullptr; }

// Writes one line per pending device and returns the length without the NUL. size must be at least
// 1.
int deferred_devs_show(char *buf, size_t size)
{
    size_t len = 0;
    mutex_lock(&deferred_probe_mutex);
    device_private *p;
    list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe) {
        int n = KAVRO_PRINTFN(snprintf)(buf + len, size - len, "%s\t%s", dev_name(p->dev),
                                        p->deferred_probe_reason ? p->deferred_probe_reason : "");
        // snprintf returns the length it wanted. With size 10, "uart0" and "no clock" want 14, so
        // len becomes 9, the text ends after "no " and the walk stops.
        if (n < 0 || (size_t)n >= size - len) {
            len = size - 1;
            break;
        }
        len += (size_t)n;
        // A reason often brings its own newline from the driver's message, so one is added only
        // where it is missing.
        if (!p->deferred_probe_reason || !*p->deferred_probe_reason ||
            p->deferred_probe_reason[strlen(p->deferred_probe_reason) - 1] != '\n') {
            if (len + 1 < size)
                buf[len++] = '\n';
        }
    }
    mutex_unlock(&deferred_probe_mutex);
    buf[len] = '\0';
    return (int)len;
}

// While this is above zero, driver_deferred_probe_check_state keeps answering -EPROBE_DEFER even
// after the initcalls are done.
int driver_deferred_probe_timeout;

// The first round retries the waiting devices while missing suppliers still mean "wait". Setting
// initcalls_done lets driver_deferred_probe_check_state give up on them, and the second round
// probes again with that answer.
void deferred_probe_initcall_steps(void (*flush)(void))
{
    driver_deferred_probe_enable = true;
    driver_deferred_probe_trigger();
    if (flush)
        flush();
    initcalls_done = true;
    driver_deferred_probe_trigger();
    if (flush)
        flush();
}

void deferred_probe_timeout_work(void)
{
    // Cleared before the trigger, so the retried probes already get -ETIMEDOUT for a missing
    // dependency once the initcalls are done.
    driver_deferred_probe_timeout = 0;
    driver_deferred_probe_trigger();
    mutex_lock(&deferred_probe_mutex);
    device_private *p;
    list_for_each_entry(p, &deferred_probe_pending_list, deferred_probe)
        dev_printk(KERN_INFO, p->dev, "deferred probe pending\n");
    mutex_unlock(&deferred_probe_mutex);
}

void driver_deferred_probe_reset_for_test(bool enable)
{
    driver_deferred_probe_enable = enable;
    initcalls_done = false;
    driver_deferred_probe_timeout = 0;
}

// While this is set, really_probe defers whatever reaches it, and the devices gather on the
// pending list. device_unblock_probing must follow, as its trigger is what sends them off again.
void device_block_probing(void) { defer_all_probes = true; }
void device_unblock_probing(void)
{
    defer_all_probes = false;
    driver_deferred_probe_trigger();
}

extern "C" {

void driver_deferred_probe_trigger(void)
{
    if (!driver_deferred_probe_enable)
        return;
    mutex_lock(&deferred_probe_mutex);
    // Counted even when the pending list is empty, because a probe still running may be about to
    // defer and must notice this trigger.
    __atomic_add_fetch(&deferred_trigger_count, 1, __ATOMIC_ACQ_REL);
    list_splice_tail_init(&deferred_probe_pending_list, &deferred_probe_active_list);
    mutex_unlock(&deferred_probe_mutex);
    // Called with the mutex free: a hook that runs the work directly would otherwise block on it
    // in deferred_probe_work_func.
    if (deferred_queue)
        deferred_queue(&deferred_probe_work);
}

int driver_deferred_probe_check_state(device *dev)
{
    if (!initcalls_done || driver_deferred_probe_timeout > 0)
        return -EPROBE_DEFER;
    dev_printk(KERN_WARNING, dev, "deferred probe timeout, ignoring dependency\n");
    return -ETIMEDOUT;
}

// Devices on the deferred lists are not waited for, just the probes under way and whatever
// async_waiter covers.
void wait_for_device_probe(void)
{
    wait_event(*probe_wq(), __atomic_load_n(&probe_count, __ATOMIC_ACQUIRE) == 0);
    if (async_waiter)
        async_waiter();
}

namespace {

// Returns 1 if the device is bound and 0 otherwise, with errors from the walk folded into 0.
// allow_async serves as check_only for the first pass; the later call passes false and so probes
// asynchronous drivers too.
int attach_device(device *dev, bool allow_async)
{
    int ret = 0;
    bool schedule = false;
    device_lock(dev);
    // An asynchronous call may arrive after device_del, so the flag is checked again under the
    // lock.
    if (dev->p && dev->p->dead) {
        device_unlock(dev);
        return 0;
    }
    if (dev->driver) {
        ret = device_is_bound(dev) ? 1 : 0;
    } else if (dev->bus && dev->bus->p) {
        attach_data ad = {dev, allow_async, false};
        ret = bus_for_each_drv(dev->bus, nullptr, &ad, device_attach_one);
        if (ret < 0)
            ret = 0;
        // None of the drivers that probe at once took it, and one wants
        // to probe asynchronously: that probe runs later.
        schedule = !ret && allow_async && ad.have_async;
    }
    device_unlock(dev);
    // Done after the unlock because run_async calls the function at once when there is no runner,
    // and that call takes the device lock itself. The reference keeps the device alive until the
    // call has run.
    if (schedule) {
        get_device(dev);
        run_async(
            [](void *arg) {
                device *d = (device *)arg;
                attach_device(d, false);
                put_device(d);
            },
            dev);
    }
    return ret;
}

} // namespace

int device_attach(device *dev) { return attach_device(dev, false); }

void device_initial_probe(device *dev) { attach_device(dev, true); }

void device_release_driver(device *dev)
{
    device_lock(dev);
    release_driver_locked(dev);
    device_unlock(dev);
}

// s need not end in a NUL, as len bounds it. "foo\n" with length 4 stores "foo"; a length of 0 or
// a lone newline clears the override.
int driver_set_override(device *dev, const char **override, const char *s, size_t len)
{
    if (!override || !s)
        return -EINVAL;
    // 4095 bytes or more cannot come from a page-sized sysfs write with
    // its terminating NUL: refused like larger ones.
    if (len >= 4095)
        return -EINVAL;
    const char *old;
    if (!len) {
        device_lock(dev);
        old = *override;
        *override = nullptr;
        device_unlock(dev);
        kfree(old);
        return 0;
    }
    const char *nl = (const char *)memchr(s, '\n', len);
    size_t n = nl ? (size_t)(nl - s) : len;
    char *copy = nullptr;
    if (n) {
        copy = kstrndup(s, n, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    // The copy is made before the lock and the old string freed after it, so a reader holding the
    // device lock sees either the old or the new value, and never a freed one.
    device_lock(dev);
    old = *override;
    *override = copy;
    device_unlock(dev);
    kfree(old);
    return 0;
}

} // extern "C"
