// Device links: a consumer probes only once its suppliers are bound, and
// the links follow the drivers' binding.
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

#include "base.h"

DEFINE_MUTEX(device_links_lock);

namespace {

const char *bus_name_of(const device *dev)
{
    if (dev->bus)
        return dev->bus->name;
    return dev->class_of ? dev->class_of->name : "";
}

// "consumer:<bus>:<name>" on the supplier, "supplier:<bus>:<name>" on the
// consumer.
void link_name(char *buf, size_t size, const char *role, const device *dev)
{
    KAVRO_PRINTFN(snprintf)(buf, size, "%s:%s:%s", role, bus_name_of(dev), dev_name(dev));
}

void add_link_files(device_link *link)
{
    char name[128];
    if (!link->supplier->kobj.sd || !link->consumer->kobj.sd)
        return;
    link_name(name, sizeof name, "consumer", link->consumer);
    sysfs_create_link(&link->supplier->kobj, &link->consumer->kobj, name);
    link_name(name, sizeof name, "supplier", link->supplier);
    sysfs_create_link(&link->consumer->kobj, &link->supplier->kobj, name);
}

void remove_link_files(device_link *link)
{
    char name[128];
    link_name(name, sizeof name, "consumer", link->consumer);
    sysfs_remove_link(&link->supplier->kobj, name);
    link_name(name, sizeof name, "supplier", link->supplier);
    sysfs_remove_link(&link->consumer->kobj, name);
}

const char *const link_status_names[] = {
    "not tracked", "dormant", "available", "consumer probing", "active", "supplier unbinding",
};

class_type_record devlink_class = {.name = "devlink"};

device_link *dev_link(device *dev) { return (device_link *)dev_get_drvdata(dev); }

ssize_t_k status_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", device_link_status_name(__atomic_load_n(&dev_link(dev)->status, __ATOMIC_ACQUIRE)));
}

ssize_t_k auto_remove_on_show(device *dev, device_attribute *, char *buf)
{
    u32 flags = dev_link(dev)->flags;
    return sysfs_emit(buf, "%s\n", (flags & DL_FLAG_AUTOREMOVE_SUPPLIER) ? "supplier unbind" : "consumer unbind");
}

ssize_t_k runtime_pm_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(dev_link(dev)->flags & DL_FLAG_PM_RUNTIME));
}

ssize_t_k sync_state_only_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%d\n", !!(dev_link(dev)->flags & DL_FLAG_SYNC_STATE_ONLY));
}

device_attribute dev_attr_status = {{"status", 0444}, status_show, nullptr};
device_attribute dev_attr_auto_remove_on = {{"auto_remove_on", 0444}, auto_remove_on_show, nullptr};
device_attribute dev_attr_runtime_pm = {{"runtime_pm", 0444}, runtime_pm_show, nullptr};
device_attribute dev_attr_sync_state_only = {{"sync_state_only", 0444}, sync_state_only_show, nullptr};
attribute *devlink_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr, &dev_attr_runtime_pm.attr,
                              &dev_attr_sync_state_only.attr, nullptr};
const attribute_group devlink_group = {nullptr, nullptr, nullptr, devlink_attrs, nullptr};
const attribute_group *devlink_groups[] = {&devlink_group, nullptr};

void link_dev_release(device *dev) { kfree(dev); }

void add_link_device(device_link *link)
{
    if (!devlink_class.p || !link->supplier->kobj.sd || !link->consumer->kobj.sd)
        return;
    device *dev = (device *)kzalloc(sizeof *dev, GFP_KERNEL);
    if (!dev)
        return;
    device_initialize(dev);
    dev->class_of = &devlink_class;
    dev->groups = devlink_groups;
    dev->release = link_dev_release;
    dev_set_drvdata(dev, link);
    dev_set_name(dev, "%s:%s--%s:%s", bus_name_of(link->supplier), dev_name(link->supplier),
                 bus_name_of(link->consumer), dev_name(link->consumer));
    if (device_add(dev)) {
        put_device(dev);
        return;
    }
    sysfs_create_link(&dev->kobj, &link->supplier->kobj, "supplier");
    sysfs_create_link(&dev->kobj, &link->consumer->kobj, "consumer");
    link->link_dev = dev;
}

// What goes once the link is off both lists (not under the links lock:
// removing the link's device drains its attribute readers).
void link_finish_free(device_link *link)
{
    if (link->link_dev) {
        sysfs_remove_link(&link->link_dev->kobj, "supplier");
        sysfs_remove_link(&link->link_dev->kobj, "consumer");
        device_unregister(link->link_dev);
    }
    remove_link_files(link);
    put_device(link->supplier);
    put_device(link->consumer);
    kfree(link);
}

} // namespace

int devlink_class_init(void) { return devlink_class.p ? 0 : class_register(&devlink_class); }

const char *device_link_status_name(int status)
{
    if (status < DL_STATE_NONE || status > DL_STATE_SUPPLIER_UNBIND)
        return "not tracked";
    return link_status_names[status + 1];
}

extern "C" device_link *device_link_add(device *consumer, device *supplier, u32 flags)
{
    if (!consumer || !supplier || consumer == supplier || !consumer->p || !supplier->p)
        return nullptr;
    mutex_lock(&device_links_lock);
    device_link *link;
    list_for_each_entry(link, &supplier->p->consumers, s_node) {
        if (link->consumer == consumer) {
            mutex_unlock(&device_links_lock);
            return link;
        }
    }
    link = (device_link *)kzalloc(sizeof *link, GFP_KERNEL);
    if (!link) {
        mutex_unlock(&device_links_lock);
        return nullptr;
    }
    link->supplier = get_device(supplier);
    link->consumer = get_device(consumer);
    link->flags = flags | DL_FLAG_MANAGED;
    link->status = supplier->p->links_status == DL_DEV_DRIVER_BOUND ? DL_STATE_AVAILABLE : DL_STATE_DORMANT;
    if (link->status == DL_STATE_AVAILABLE && consumer->p->links_status == DL_DEV_DRIVER_BOUND)
        link->status = DL_STATE_ACTIVE;
    list_add_tail(&link->s_node, &supplier->p->consumers);
    list_add_tail(&link->c_node, &consumer->p->suppliers);
    mutex_unlock(&device_links_lock);
    add_link_files(link);
    add_link_device(link);
    return link;
}

namespace {

void link_unlink_locked(device_link *link)
{
    list_del(&link->s_node);
    list_del(&link->c_node);
}

} // namespace

extern "C" void device_link_del(device_link *link)
{
    mutex_lock(&device_links_lock);
    link_unlink_locked(link);
    mutex_unlock(&device_links_lock);
    link_finish_free(link);
}

int device_links_check_suppliers(device *dev)
{
    mutex_lock(&device_links_lock);
    device_link *link;
    int ret = 0;
    list_for_each_entry(link, &dev->p->suppliers, c_node) {
        if (!(link->flags & DL_FLAG_MANAGED))
            continue;
        if (link->status != DL_STATE_AVAILABLE && !(link->flags & DL_FLAG_SYNC_STATE_ONLY)) {
            // Put back what was moved already.
            device_link *back;
            list_for_each_entry(back, &dev->p->suppliers, c_node) {
                if (back == link)
                    break;
                if (back->status == DL_STATE_CONSUMER_PROBE)
                    back->status = back->supplier->p->links_status == DL_DEV_DRIVER_BOUND ? DL_STATE_AVAILABLE
                                                                                           : DL_STATE_DORMANT;
            }
            char *reason = nullptr;
            reason = (char *)kmalloc(128, GFP_KERNEL);
            if (reason)
                KAVRO_PRINTFN(snprintf)(reason, 128, "supplier %s not ready\n", dev_name(link->supplier));
            kfree(dev->p->deferred_probe_reason);
            dev->p->deferred_probe_reason = reason;
            ret = -EPROBE_DEFER;
            break;
        }
        if (link->status == DL_STATE_AVAILABLE)
            link->status = DL_STATE_CONSUMER_PROBE;
    }
    if (!ret)
        dev->p->links_status = DL_DEV_PROBING;
    mutex_unlock(&device_links_lock);
    return ret;
}

void device_links_driver_bound(device *dev)
{
    mutex_lock(&device_links_lock);
    device_link *link;
    list_for_each_entry(link, &dev->p->consumers, s_node)
        if (link->status == DL_STATE_DORMANT)
            link->status = DL_STATE_AVAILABLE;
    list_for_each_entry(link, &dev->p->suppliers, c_node)
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_AVAILABLE)
            link->status = DL_STATE_ACTIVE;
    dev->p->links_status = DL_DEV_DRIVER_BOUND;
    mutex_unlock(&device_links_lock);
}

void device_links_no_driver(device *dev)
{
    mutex_lock(&device_links_lock);
    device_link *link;
    list_for_each_entry(link, &dev->p->consumers, s_node)
        if (link->status == DL_STATE_AVAILABLE || link->status == DL_STATE_SUPPLIER_UNBIND)
            link->status = DL_STATE_DORMANT;
    list_for_each_entry(link, &dev->p->suppliers, c_node)
        if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
            link->status = link->supplier->p->links_status == DL_DEV_DRIVER_BOUND ? DL_STATE_AVAILABLE
                                                                                  : DL_STATE_DORMANT;
    dev->p->links_status = DL_DEV_NO_DRIVER;
    mutex_unlock(&device_links_lock);
}

// A supplier going: its bound consumers are unbound first.
void device_links_unbind_consumers(device *dev)
{
    for (;;) {
        device *consumer = nullptr;
        mutex_lock(&device_links_lock);
        device_link *link;
        list_for_each_entry(link, &dev->p->consumers, s_node) {
            if (link->status == DL_STATE_ACTIVE || link->status == DL_STATE_CONSUMER_PROBE) {
                link->status = DL_STATE_SUPPLIER_UNBIND;
                consumer = get_device(link->consumer);
                break;
            }
            if (link->status == DL_STATE_AVAILABLE)
                link->status = DL_STATE_SUPPLIER_UNBIND;
        }
        mutex_unlock(&device_links_lock);
        if (!consumer)
            return;
        device_release_driver(consumer);
        put_device(consumer);
    }
}

void device_links_remove_all(device *dev)
{
    if (!dev->p)
        return;
    for (;;) {
        mutex_lock(&device_links_lock);
        device_link *link = nullptr;
        if (!list_empty(&dev->p->suppliers))
            link = list_first_entry(&dev->p->suppliers, device_link, c_node);
        else if (!list_empty(&dev->p->consumers))
            link = list_first_entry(&dev->p->consumers, device_link, s_node);
        if (link)
            link_unlink_locked(link);
        mutex_unlock(&device_links_lock);
        if (!link)
            return;
        link_finish_free(link);
    }
}
