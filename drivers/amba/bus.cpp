// The AMBA bus: PrimeCell peripherals. Each device's peripheral id is read
// from the last four registers of its block (0xFE0..0xFEC, the low byte of
// each) when it is added, with the cell id (0xFF0..0xFFC) checked; drivers
// match on (id & mask).
#include <kavro/amba/bus.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/platform_device.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "amba_internal.h"

namespace {

// This steps back from the embedded drv member to the structure around it, so it is valid only for
// drivers that sit inside an amba_driver.
amba_driver *to_amba_driver(device_driver *drv) { return container_of(drv, amba_driver, drv); }

// The table ends at the first entry with a zero mask, a null table matches nothing, and the first
// hit wins. Both sides are masked: with mask 0x000fffff, entry 0x00041011 matches device
// 0x00241011, as the higher bits are ignored.
const amba_id *amba_lookup(const amba_id *table, const amba_device *dev)
{
    for (; table && table->mask; table++)
        if ((table->id & table->mask) == (dev->periphid & table->mask))
            return table;
    return nullptr;
}

// Returns 1 for a match, 0 for none, or a negative error. A periphid of 0 means no id is known,
// and that test comes first, so even an override does not bind such a device.
int amba_match(device *dev, device_driver *drv)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *pcdrv = to_amba_driver(drv);
    // An id that could not be read yet: try again later.
    if (!pcdev->periphid)
        return -EPROBE_DEFER;
    // An override replaces the id table completely: only the driver with exactly this name
    // matches.
    if (pcdev->driver_override)
        return strcmp(pcdev->driver_override, drv->name) == 0;
    return amba_lookup(pcdrv->id_table, pcdev) != nullptr;
}

int amba_uevent(const device *dev, kobj_uevent_env *env)
{
    const amba_device *pcdev = container_of(dev, amba_device, dev);
    return add_uevent_var(env, "AMBA_ID=%08x", pcdev->periphid);
}

// The match step reports only yes or no, so the table entry is looked up again here. A device
// bound through driver_override may have no entry, in which case the driver's probe gets a null
// id.
int amba_probe(device *dev)
{
    amba_device *pcdev = to_amba_device(dev);
    amba_driver *pcdrv = to_amba_driver(dev->driver);
    const amba_id *id = amba_lookup(pcdrv->id_table, pcdev);
    return pcdrv->probe ? pcdrv->probe(pcdev, id) : 0;
}

void amba_remove(device *dev)
{
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->remove)
        drv->remove(to_amba_device(dev));
}

void amba_shutdown(device *dev)
{
    // Shutdown can reach a device that no driver is bound to, and to_amba_driver needs a real
    // pointer.
    if (!dev->driver)
        return;
    amba_driver *drv = to_amba_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_amba_device(dev));
}

ssize_t_k id_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%08x\n", to_amba_device(dev)->periphid);
}

ssize_t_k resource_show(device *dev, device_attribute *, char *buf)
{
    amba_device *a = to_amba_device(dev);
    return sysfs_emit(buf, "\t%016llx\t%016llx\t%016lx\n", (unsigned long long)a->res.start,
                      (unsigned long long)a->res.end, a->res.flags);
}

ssize_t_k override_show(device *dev, device_attribute *, char *buf)
{
    // The lock is held from reading the pointer until the string is formatted, so a writer that
    // takes the same lock cannot replace it halfway.
    device_lock(dev);
    const char *o = to_amba_device(dev)->driver_override;
    ssize_t_k len = sysfs_emit(buf, "%s\n", o ? o : "(null)");
    device_unlock(dev);
    return len;
}

ssize_t_k override_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int ret = driver_set_override(dev, &to_amba_device(dev)->driver_override, buf, count);
    // Success reports the full count, which tells the writer that all its input was consumed.
    return ret ? ret : (ssize_t_k)count;
}

device_attribute dev_attr_id = {{"id", 0444}, id_show, nullptr};
device_attribute dev_attr_resource = {{"resource", 0444}, resource_show, nullptr};
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, override_show, override_store};
// The attribute and group lists end with nullptr, so new entries go before it.
attribute *amba_dev_attrs[] = {&dev_attr_id.attr, &dev_attr_resource.attr, &dev_attr_driver_override.attr, nullptr};
const attribute_group amba_dev_group = {nullptr, nullptr, nullptr, amba_dev_attrs, nullptr};
const attribute_group *amba_dev_groups[] = {&amba_dev_group, nullptr};

// Runs when the last reference is dropped. The override string is freed first because it is
// reached through d.
void amba_device_release(device *dev)
{
    amba_device *d = to_amba_device(dev);
    kfree((void *)d->driver_override);
    kfree(d);
}

// The peripheral id, or 0 when the cell id is not the PrimeCell one.
u32 (*read_ids)(amba_device *dev, u32 *cid);

} // namespace

bus_type amba_bustype = {
    .name = "amba",
    .dev_groups = amba_dev_groups,
    .match = amba_match,
    .uevent = amba_uevent,
    .probe = amba_probe,
    .remove = amba_remove,
    .shutdown = amba_shutdown,
};

// The reader has to be in place before devices are added, since amba_device_add consults it once
// and skips the read while it is null.
void amba_set_id_reader(u32 (*reader)(amba_device *dev, u32 *cid)) { read_ids = reader; }

// A non-null p marks the bus as already registered, so a repeated call returns 0 and does nothing.
int amba_bus_init(void) { return amba_bustype.p ? 0 : bus_register(&amba_bustype); }

extern "C" {

int amba_driver_register(amba_driver *drv)
{
    if (!drv->probe)
        return -EINVAL;
    drv->drv.bus = &amba_bustype;
    return driver_register(&drv->drv);
}

void amba_driver_unregister(amba_driver *drv) { driver_unregister(&drv->drv); }

// From device_initialize on the device is reference counted, so a caller gives it up with
// amba_device_put and not with kfree. The zeroed memory leaves periphid at 0, which makes
// amba_device_add read the id.
amba_device *amba_device_alloc(const char *name, phys_addr_t base, size_t size)
{
    amba_device *dev = (amba_device *)kzalloc(sizeof *dev, GFP_KERNEL);
    if (!dev)
        return nullptr;
    device_initialize(&dev->dev);
    if (name)
        dev_set_name(&dev->dev, "%s", name);
    dev->dev.release = amba_device_release;
    dev->dev.bus = &amba_bustype;
    dev->dma_mask = 0xffffffffull;
    dev->res.start = base;
    // The end address is inclusive: base 0x1000 with size 0x1000 ends at 0x1fff.
    dev->res.end = base + size - 1;
    dev->res.flags = IORESOURCE_MEM;
    return dev;
}

int amba_device_add(amba_device *dev, resource *)
{
    if (!dev->dev.parent)
        dev->dev.parent = &platform_bus;
    if (!dev->res.name)
        dev->res.name = dev_name(&dev->dev);
    // The id comes from the hardware unless the device tree gave one.
    if (!dev->periphid && read_ids) {
        // Starting cid at 0 means that a reader which leaves it alone fails the check below.
        u32 cid = 0;
        u32 pid = read_ids(dev, &cid);
        if (cid == AMBA_CID)
            dev->periphid = pid;
    }
    // The id is settled before this call because matching depends on it. A device whose id stayed
    // 0 is still added, and amba_match then defers it.
    return device_add(&dev->dev);
}

// Drops one reference, which suits a device that was allocated but never added; an added one goes
// through amba_device_unregister.
void amba_device_put(amba_device *dev) { put_device(&dev->dev); }

void amba_device_unregister(amba_device *dev) { device_unregister(&dev->dev); }

} // extern "C"
