// Buses and drivers: /sys/bus/<bus> with its "devices" and "drivers"
// sets, driver registration and its checks, the bus and driver
// attributes ("uevent", "bind", "unbind", "drivers_autoprobe",
// "drivers_probe").
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "base.h"

namespace {

kset *bus_kset;

int bus_uevent_filter(const kobject *kobj) { return kobj->ktype != nullptr && kobj->kset == bus_kset; }
const uevent_filter_table bus_uevent_ops = {bus_uevent_filter, nullptr, nullptr};

void driver_release(kobject *kobj) { kfree(to_driver(kobj)); }
const kobject_type_record driver_ktype = {driver_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

void bus_release(kobject *kobj)
{
    subsys_private *sp = to_subsys_private(kobj);
    if (sp->bus)
        sp->bus->p = nullptr;
    kfree(sp);
}
const kobject_type_record bus_ktype = {bus_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

bus_type *kobj_bus(kobject *kobj) { return to_subsys_private(kobj)->bus; }
device_driver *kobj_driver(kobject *kobj) { return to_driver(kobj)->driver; }

// A device name as written to a bind file: one trailing newline; nothing
// but printable characters other than '/'.
int parse_device_name(const char *buf, size_t count, char *out, size_t size)
{
    if (count && buf[count - 1] == '\n')
        count--;
    if (!count || count >= size)
        return -EINVAL;
    for (size_t i = 0; i < count; i++) {
        unsigned char c = (unsigned char)buf[i];
        if (c <= ' ' || c >= 0x7f || c == '/')
            return -EINVAL;
    }
    memcpy(out, buf, count);
    out[count] = '\0';
    return 0;
}

ssize_t_k bind_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    device_driver *drv = kobj_driver(kobj);
    char name[NAME_MAX + 1];
    int err = parse_device_name(buf, count, name, sizeof name);
    if (err)
        return err;
    device *dev = bus_find_device_by_name(drv->bus, nullptr, name);
    if (!dev)
        return -ENODEV;
    err = -ENODEV;
    if (!dev->driver && driver_match_device(drv, dev) > 0) {
        err = device_driver_attach(drv, dev);
        if (!err)
            err = (int)count;
        else if (err > 0)
            err = -err;
    }
    put_device(dev);
    return err;
}

ssize_t_k unbind_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    device_driver *drv = kobj_driver(kobj);
    char name[NAME_MAX + 1];
    int err = parse_device_name(buf, count, name, sizeof name);
    if (err)
        return err;
    device *dev = bus_find_device_by_name(drv->bus, nullptr, name);
    if (!dev)
        return -ENODEV;
    err = -ENODEV;
    if (dev->driver == drv) {
        device_driver_detach(dev);
        err = (int)count;
    }
    put_device(dev);
    return err;
}

ssize_t_k drv_uevent_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    int rc = kobject_uevent_synthesize(kobj, buf, count);
    return rc ? rc : (ssize_t_k)count;
}

ssize_t_k bus_uevent_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    int rc = kobject_uevent_synthesize(kobj, buf, count);
    return rc ? rc : (ssize_t_k)count;
}

ssize_t_k autoprobe_show(kobject *kobj, kobj_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", to_subsys_private(kobj)->drivers_autoprobe);
}

ssize_t_k autoprobe_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    bool v;
    if (kstrtobool(buf, &v))
        return -EINVAL;
    to_subsys_private(kobj)->drivers_autoprobe = v;
    return (ssize_t_k)count;
}

ssize_t_k drivers_probe_store(kobject *kobj, kobj_attribute *, const char *buf, size_t count)
{
    char name[NAME_MAX + 1];
    int err = parse_device_name(buf, count, name, sizeof name);
    if (err)
        return err;
    device *dev = bus_find_device_by_name(kobj_bus(kobj), nullptr, name);
    if (!dev)
        return -ENODEV;
    err = device_attach(dev) > 0 ? (int)count : -EINVAL;
    put_device(dev);
    return err;
}

// Binding and unbinding by hand is for root alone.
kobj_attribute driver_attr_bind = {{"bind", 0200}, nullptr, bind_store};
kobj_attribute driver_attr_unbind = {{"unbind", 0200}, nullptr, unbind_store};
kobj_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};
kobj_attribute bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
kobj_attribute bus_attr_drivers_autoprobe = {{"drivers_autoprobe", 0644}, autoprobe_show, autoprobe_store};
kobj_attribute bus_attr_drivers_probe = {{"drivers_probe", 0200}, nullptr, drivers_probe_store};

int add_bind_files(device_driver *drv)
{
    int ret = sysfs_create_file(&drv->p->kobj, &driver_attr_unbind.attr);
    if (!ret) {
        ret = sysfs_create_file(&drv->p->kobj, &driver_attr_bind.attr);
        if (ret)
            sysfs_remove_file(&drv->p->kobj, &driver_attr_unbind.attr);
    }
    return ret;
}

void remove_bind_files(device_driver *drv)
{
    sysfs_remove_file(&drv->p->kobj, &driver_attr_bind.attr);
    sysfs_remove_file(&drv->p->kobj, &driver_attr_unbind.attr);
}

} // namespace

int snapshot_bus_devices(subsys_private *sp, device_snapshot *out)
{
    out->devs = nullptr;
    out->n = 0;
    mutex_lock(&sp->mutex_of);
    size_t n = 0;
    device_private *p;
    list_for_each_entry(p, &sp->klist_devices, knode_bus)
        n++;
    out->devs = (device **)kcalloc(n ? n : 1, sizeof(device *), GFP_KERNEL);
    if (out->devs)
        list_for_each_entry(p, &sp->klist_devices, knode_bus)
            out->devs[out->n++] = get_device(p->dev);
    mutex_unlock(&sp->mutex_of);
    return out->devs ? 0 : -ENOMEM;
}

void snapshot_release(device_snapshot *s)
{
    for (size_t i = 0; i < s->n; i++)
        put_device(s->devs[i]);
    kfree(s->devs);
    s->devs = nullptr;
    s->n = 0;
}

int buses_init(void)
{
    if (bus_kset)
        return 0;
    bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
    return bus_kset ? 0 : -ENOMEM;
}

int bus_add_device(device *dev)
{
    bus_type *bus = dev->bus;
    if (!bus || !bus->p)
        return 0;
    subsys_private *sp = bus->p;
    int error = device_add_groups(dev, bus->dev_groups);
    if (error)
        return error;
    error = sysfs_create_link(&sp->devices_kset->kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_groups;
    error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        goto out_subsys;
    mutex_lock(&sp->mutex_of);
    list_add_tail(&dev->p->knode_bus, &sp->klist_devices);
    mutex_unlock(&sp->mutex_of);
    return 0;
out_subsys:
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
out_groups:
    device_remove_groups(dev, bus->dev_groups);
    return error;
}

void bus_probe_device(device *dev)
{
    bus_type *bus = dev->bus;
    if (!bus || !bus->p)
        return;
    if (bus->p->drivers_autoprobe)
        device_initial_probe(dev);
}

void bus_remove_device(device *dev)
{
    bus_type *bus = dev->bus;
    if (!bus || !bus->p)
        return;
    subsys_private *sp = bus->p;
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&sp->devices_kset->kobj, dev_name(dev));
    device_remove_groups(dev, bus->dev_groups);
    mutex_lock(&sp->mutex_of);
    list_del_init(&dev->p->knode_bus);
    mutex_unlock(&sp->mutex_of);
    device_release_driver(dev);
}

int bus_add_driver(device_driver *drv)
{
    bus_type *bus = drv->bus;
    subsys_private *sp = bus->p;
    driver_private *priv = (driver_private *)kzalloc(sizeof *priv, GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    INIT_LIST_HEAD(&priv->klist_devices);
    INIT_LIST_HEAD(&priv->knode_bus);
    priv->driver = drv;
    drv->p = priv;
    priv->kobj.kset = sp->drivers_kset;
    int error = kobject_init_and_add(&priv->kobj, &driver_ktype, nullptr, "%s", drv->name);
    if (error) {
        kobject_put(&priv->kobj);
        drv->p = nullptr;
        return error;
    }
    mutex_lock(&sp->mutex_of);
    list_add_tail(&priv->knode_bus, &sp->klist_drivers);
    mutex_unlock(&sp->mutex_of);
    if (sp->drivers_autoprobe) {
        if (driver_allows_async_probing(drv))
            driver_attach_async(drv);
        else
            driver_attach(drv);
    }
    if (sysfs_create_file(&priv->kobj, &driver_attr_uevent.attr))
        printk(KERN_ERR "%s: uevent attr (%s) failed\n", "bus_add_driver", drv->name);
    if (sysfs_create_groups(&priv->kobj, bus->drv_groups))
        printk(KERN_ERR "%s: driver_add_groups(%s) failed\n", "bus_add_driver", drv->name);
    if (!drv->suppress_bind_attrs && add_bind_files(drv))
        printk(KERN_ERR "%s: add_bind_files(%s) failed\n", "bus_add_driver", drv->name);
    return 0;
}

void bus_remove_driver(device_driver *drv)
{
    if (!drv->bus || !drv->p)
        return;
    subsys_private *sp = drv->bus->p;
    if (!drv->suppress_bind_attrs)
        remove_bind_files(drv);
    sysfs_remove_groups(&drv->p->kobj, drv->bus->drv_groups);
    sysfs_remove_file(&drv->p->kobj, &driver_attr_uevent.attr);
    mutex_lock(&sp->mutex_of);
    list_del_init(&drv->p->knode_bus);
    mutex_unlock(&sp->mutex_of);
    driver_detach(drv);
    kobject_put(&drv->p->kobj);
    drv->p = nullptr;
}

extern "C" {

int bus_register(bus_type *bus)
{
    int retval = buses_init();
    if (retval)
        return retval;
    subsys_private *sp = (subsys_private *)kzalloc(sizeof *sp, GFP_KERNEL);
    if (!sp)
        return -ENOMEM;
    sp->bus = bus;
    bus->p = sp;
    INIT_LIST_HEAD(&sp->klist_devices);
    INIT_LIST_HEAD(&sp->klist_drivers);
    INIT_LIST_HEAD(&sp->glue_dirs);
    mutex_init(&sp->mutex_of);
    sp->drivers_autoprobe = true;
    retval = kobject_set_name(&sp->subsys.kobj, "%s", bus->name);
    if (retval)
        goto out_free;
    sp->subsys.kobj.kset = bus_kset;
    sp->subsys.kobj.ktype = &bus_ktype;
    retval = kset_register(&sp->subsys);
    if (retval)
        goto out_free;
    retval = sysfs_create_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
    if (retval)
        goto bus_uevent_fail;
    sp->devices_kset = kset_create_and_add("devices", nullptr, &sp->subsys.kobj);
    if (!sp->devices_kset) {
        retval = -ENOMEM;
        goto bus_devices_fail;
    }
    sp->drivers_kset = kset_create_and_add("drivers", nullptr, &sp->subsys.kobj);
    if (!sp->drivers_kset) {
        retval = -ENOMEM;
        goto bus_drivers_fail;
    }
    retval = sysfs_create_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
    if (!retval)
        retval = sysfs_create_file(&sp->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
    if (retval)
        goto bus_probe_files_fail;
    retval = sysfs_create_groups(&sp->subsys.kobj, bus->bus_groups);
    if (retval)
        goto bus_probe_files_fail;
    return 0;

bus_probe_files_fail:
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
    kset_unregister(sp->drivers_kset);
bus_drivers_fail:
    kset_unregister(sp->devices_kset);
bus_devices_fail:
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
bus_uevent_fail:
    kset_unregister(&sp->subsys);
    return retval;
out_free:
    kfree(sp);
    bus->p = nullptr;
    return retval;
}

void bus_unregister(bus_type *bus)
{
    subsys_private *sp = bus->p;
    if (!sp)
        return;
    sysfs_remove_groups(&sp->subsys.kobj, bus->bus_groups);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_autoprobe.attr);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_drivers_probe.attr);
    kset_unregister(sp->drivers_kset);
    kset_unregister(sp->devices_kset);
    sysfs_remove_file(&sp->subsys.kobj, &bus_attr_uevent.attr);
    kset_unregister(&sp->subsys);
}

int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    device_snapshot s;
    if (snapshot_bus_devices(bus->p, &s))
        return -ENOMEM;
    size_t i = 0;
    if (start) {
        while (i < s.n && s.devs[i] != start)
            i++;
        i = i < s.n ? i + 1 : s.n;
    }
    int error = 0;
    for (; i < s.n && !error; i++)
        error = fn(s.devs[i], data);
    snapshot_release(&s);
    return error;
}

int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data))
{
    if (!bus || !bus->p)
        return -EINVAL;
    subsys_private *sp = bus->p;
    mutex_lock(&sp->mutex_of);
    size_t n = 0;
    driver_private *p;
    list_for_each_entry(p, &sp->klist_drivers, knode_bus)
        n++;
    driver_private **drvs = (driver_private **)kcalloc(n ? n : 1, sizeof *drvs, GFP_KERNEL);
    size_t k = 0;
    if (drvs)
        list_for_each_entry(p, &sp->klist_drivers, knode_bus) {
            kobject_get(&p->kobj);
            drvs[k++] = p;
        }
    mutex_unlock(&sp->mutex_of);
    if (!drvs)
        return -ENOMEM;
    size_t i = 0;
    if (start) {
        while (i < k && drvs[i]->driver != start)
            i++;
        i = i < k ? i + 1 : k;
    }
    int error = 0;
    for (; i < k && !error; i++)
        error = fn(drvs[i]->driver, data);
    for (size_t j = 0; j < k; j++)
        kobject_put(&drvs[j]->kobj);
    kfree(drvs);
    return error;
}

device *bus_find_device(bus_type *bus, device *start, const void *data, int (*match)(device *dev, const void *data))
{
    if (!bus || !bus->p)
        return nullptr;
    device_snapshot s;
    if (snapshot_bus_devices(bus->p, &s))
        return nullptr;
    size_t i = 0;
    if (start) {
        while (i < s.n && s.devs[i] != start)
            i++;
        i = i < s.n ? i + 1 : s.n;
    }
    device *found = nullptr;
    for (; i < s.n && !found; i++)
        if (match(s.devs[i], data))
            found = get_device(s.devs[i]);
    snapshot_release(&s);
    return found;
}

device *bus_find_device_by_name(bus_type *bus, device *start, const char *name)
{
    return bus_find_device(bus, start, name,
                           [](device *dev, const void *n) { return strcmp(dev_name(dev), (const char *)n) == 0 ? 1 : 0; });
}

device_driver *driver_find(const char *name, bus_type *bus)
{
    if (!bus || !bus->p)
        return nullptr;
    subsys_private *sp = bus->p;
    device_driver *found = nullptr;
    mutex_lock(&sp->mutex_of);
    driver_private *p;
    list_for_each_entry(p, &sp->klist_drivers, knode_bus) {
        if (strcmp(p->driver->name, name) == 0) {
            found = p->driver;
            break;
        }
    }
    mutex_unlock(&sp->mutex_of);
    return found;
}

int driver_register(device_driver *drv)
{
    if (!drv->bus || !drv->bus->p) {
        printk(KERN_ERR "Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
               drv->name, drv->bus ? drv->bus->name : "(null)");
        return -EINVAL;
    }
    if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
        (drv->bus->shutdown && drv->shutdown))
        printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
    if (driver_find(drv->name, drv->bus)) {
        printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
        return -EBUSY;
    }
    int ret = bus_add_driver(drv);
    if (ret)
        return ret;
    ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
    if (ret) {
        bus_remove_driver(drv);
        return ret;
    }
    kobject_uevent(&drv->p->kobj, KOBJ_ADD);
    return 0;
}

void driver_unregister(device_driver *drv)
{
    if (!drv || !drv->p) {
        printk(KERN_WARNING "Unexpected driver unregister!\n");
        return;
    }
    sysfs_remove_groups(&drv->p->kobj, drv->groups);
    bus_remove_driver(drv);
}

} // extern "C"
