// The virtio bus: device registration with its device-tree link, driver
// matching by id table, the status handshake and feature negotiation of a
// probe, and configuration-change events held back until the driver is
// ready for them.
#include <kavro/virtio_config.h>

#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// Brings virtio devices and drivers together on one bus. Registering a device numbers it, links
// its device-tree child, resets it and adds it; the driver core then calls back through virtio_bus
// to match and probe. The probe settles the features, runs the driver's own probe and raises the
// status bits step by step, with hardware access going through dev->config. Under config_lock,
// config_enabled and config_change_pending decide whether a configuration event reaches the driver
// now or waits until probing ends.
DEFINE_IDA(virtio_index_ida);

ssize_t_k modalias_show(device *dev, device_attribute *, char *buf)
{
    // The text takes 8 + 8 + 1 + 8 = 25 characters and a terminator, so 32 bytes are enough.
    char alias[32];
    virtio_modalias(dev_to_virtio(dev), alias, sizeof alias);
    return sysfs_emit(buf, "%s\n", alias);
}

device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
attribute *virtio_dev_attrs[] = {&dev_attr_modalias.attr, nullptr};
const attribute_group virtio_dev_group = {nullptr, nullptr, nullptr, virtio_dev_attrs, nullptr};
const attribute_group *virtio_dev_groups[] = {&virtio_dev_group, nullptr};

bool virtio_id_match(const virtio_device *dev, const virtio_device_id *id)
{
    if (id->device != dev->id.device && id->device != VIRTIO_DEV_ANY_ID)
        return false;
    return id->vendor == VIRTIO_DEV_ANY_ID || id->vendor == dev->id.vendor;
}

int virtio_dev_match(device *dv, device_driver *dr)
{
    virtio_device *dev = dev_to_virtio(dv);
    const virtio_device_id *ids = drv_to_virtio(dr)->id_table;
    // An entry with device 0 ends the table; a driver without a table matches nothing.
    for (unsigned int i = 0; ids && ids[i].device; i++)
        if (virtio_id_match(dev, &ids[i]))
            return 1;
    return 0;
}

int virtio_uevent(const device *dv, kobj_uevent_env *env)
{
    const virtio_device *dev = container_of(dv, virtio_device, dev);
    // Must give the same text as virtio_modalias, so that the event and the sysfs attribute agree.
    return add_uevent_var(env, "MODALIAS=virtio:d%08Xv%08X", dev->id.device, dev->id.vendor);
}

// Later events are only marked pending. Taking the lock also waits for a config_changed call
// already running under it.
void virtio_config_disable(virtio_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->config_lock, flags);
    dev->config_enabled = false;
    spin_unlock_irqrestore(&dev->config_lock, flags);
}

// Lets configuration events through; one that arrived while they were
// held back is delivered now.
void virtio_config_enable(virtio_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->config_lock, flags);
    dev->config_enabled = true;
    // The callback runs with the spinlock held and interrupts off, so it must not sleep. One flag
    // stands for any number of held-back events, which therefore lead to a single call.
    if (dev->config_change_pending && dev->dev.driver) {
        virtio_driver *drv = drv_to_virtio(dev->dev.driver);
        if (drv->config_changed)
            drv->config_changed(dev);
    }
    dev->config_change_pending = false;
    spin_unlock_irqrestore(&dev->config_lock, flags);
}

// The driver's wish from one of its tables; a bit number above 63 is a
// broken driver.
u64 driver_feature_word(const unsigned int *table, unsigned int n)
{
    u64 word = 0;
    for (unsigned int i = 0; i < n; i++) {
        if (table[i] >= 64)
            panic("virtio: driver feature bit %u out of range", table[i]);
        // A table of bits 1 and 5 gives 0x22.
        word |= 1ull << table[i];
    }
    return word;
}

// A modern device must keep FEATURES_OK once the driver wrote it.
int virtio_features_ok(virtio_device *dev)
{
    // Legacy devices have no FEATURES_OK step, so there is nothing to confirm.
    if (!__virtio_test_bit(dev, VIRTIO_F_VERSION_1))
        return 0;
    virtio_add_status(dev, VIRTIO_CONFIG_S_FEATURES_OK);
    // Read back because a device refuses the feature set by leaving the bit clear.
    unsigned int status = dev->config->get_status(dev);
    if (!(status & VIRTIO_CONFIG_S_FEATURES_OK)) {
        dev_err(&dev->dev, "virtio: device refuses features: %x\n", status);
        return -ENODEV;
    }
    return 0;
}

int virtio_dev_probe(device *d)
{
    virtio_device *dev = dev_to_virtio(d);
    virtio_driver *drv = drv_to_virtio(d->driver);

    virtio_add_status(dev, VIRTIO_CONFIG_S_DRIVER);
    u64 device_features = dev->config->get_features(dev);
    u64 driver_features = driver_feature_word(drv->feature_table, drv->feature_table_size);
    u64 legacy_features = driver_features;
    if (drv->feature_table_legacy)
        legacy_features = driver_feature_word(drv->feature_table_legacy, drv->feature_table_size_legacy);

    // Only bits known to both sides stay: if the device offers 0, 1 and 5 and the driver lists 1
    // and 9, bit 1 remains.
    if (device_features & (1ull << VIRTIO_F_VERSION_1))
        dev->features = driver_features & device_features;
    else
        dev->features = legacy_features & device_features;
    // The rings' and transports' bits are offered whatever the driver
    // listed; finalize keeps those they support.
    for (unsigned int i = VIRTIO_TRANSPORT_F_START; i < VIRTIO_TRANSPORT_F_END; i++)
        if (device_features & (1ull << i))
            __virtio_set_bit(dev, i);

    int err = dev->config->finalize_features(dev);
    if (err)
        goto fail;
    if (drv->validate) {
        u64 before = dev->features;
        err = drv->validate(dev);
        if (err)
            goto fail;
        // validate may have changed the features, and the transport must learn the final set
        // before FEATURES_OK is written.
        if (before != dev->features) {
            err = dev->config->finalize_features(dev);
            if (err)
                goto fail;
        }
    }
    err = virtio_features_ok(dev);
    if (err)
        goto fail;
    err = drv->probe(dev);
    if (err)
        goto fail;
    // A driver may already have made the device ready inside its probe, as the balloon does; then
    // this step is skipped.
    if (!(dev->config->get_status(dev) & VIRTIO_CONFIG_S_DRIVER_OK))
        virtio_device_ready(dev);
    if (drv->scan)
        drv->scan(dev);
    // Last, so config_changed does not run on a half-probed driver. An event that came during the
    // probe is delivered here.
    virtio_config_enable(dev);
    return 0;
fail:
    // Configuration events stay held back, as config_enabled is still false on this path.
    virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    return err;
}

void virtio_dev_remove(device *d)
{
    virtio_device *dev = dev_to_virtio(d);
    virtio_driver *drv = drv_to_virtio(d->driver);
    // Comes before remove, which may free the private data that config_changed uses.
    virtio_config_disable(dev);
    if (drv->remove)
        drv->remove(dev);
    // A driver leaves its device reset; make sure of it before offering
    // the device to the next driver.
    if (dev->config->get_status(dev))
        virtio_reset_device(dev);
    // Back to the status that registration leaves, so the next probe starts from the same point.
    virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
}

bool node_available(const void *fdt, int node)
{
    // A node without a status property counts as available.
    const char *status = (const char *)fdt_getprop(fdt, node, "status", nullptr);
    return !status || strcmp(status, "okay") == 0 || strcmp(status, "ok") == 0;
}

// A transport node may describe its device in one child node, compatible
// with "virtio,device<id>"; that child becomes the device's node.
int virtio_device_of_init(virtio_device *dev)
{
    const void *fdt = initial_boot_params;
    device *parent = dev->dev.parent;
    // A negative of_node means no node. Having nothing to link is no error.
    if (!fdt || !parent || parent->of_node < 0)
        return 0;
    int child = -1, count = 0, node;
    fdt_for_each_subnode(node, fdt, parent->of_node) {
        if (!node_available(fdt, node))
            continue;
        // Only available children count: one disabled and one okay child give 1, two okay children
        // give 2 and are refused below.
        if (count++ == 0)
            child = node;
    }
    if (count == 0)
        return 0;
    if (count > 1) {
        dev_warn(parent, "virtio: more than one child node under the transport\n");
        return -EINVAL;
    }
    // Exactly the longest case: 13 characters of prefix, 8 hex digits and the terminator. The id
    // is in hex, so device 26 reads "virtio,device1a".
    char compat[22];
    KAVRO_PRINTFN(snprintf)(compat, sizeof compat, "virtio,device%x", dev->id.device);
    if (fdt_node_check_compatible(fdt, child, compat) != 0) {
        dev_warn(parent, "virtio: child node is not compatible with %s\n", compat);
        return -ENODEV;
    }
    dev->dev.of_node = child;
    return 0;
}

} // namespace

bus_type virtio_bus = {
    .name = "virtio",
    .dev_groups = virtio_dev_groups,
    .match = virtio_dev_match,
    .uevent = virtio_uevent,
    .probe = virtio_dev_probe,
    .remove = virtio_dev_remove,
};

// Device 5 of vendor 0x1af4 gives "virtio:d00000005v00001AF4". The result is snprintf's length,
// which can exceed size when the text was cut.
int virtio_modalias(const virtio_device *dev, char *buf, size_t size)
{
    return KAVRO_PRINTFN(snprintf)(buf, size, "virtio:d%08Xv%08X", dev->id.device, dev->id.vendor);
}

void virtio_add_status(virtio_device *dev, unsigned int status)
{
    // Reads first so that earlier bits stay: ACKNOWLEDGE (1) plus DRIVER (2) gives 3.
    dev->config->set_status(dev, (u8)(dev->config->get_status(dev) | status));
}

void virtio_reset_device(virtio_device *dev)
{
    dev->config->reset(dev);
}

// Catches a driver that tests a bit missing from both its tables. It only warns, and does nothing
// while no driver is bound.
void virtio_check_driver_offered_feature(const virtio_device *vdev, unsigned int fbit)
{
    if (!vdev->dev.driver)
        return;
    const virtio_driver *drv = container_of(vdev->dev.driver, virtio_driver, driver);
    for (unsigned int i = 0; i < drv->feature_table_size; i++)
        if (drv->feature_table[i] == fbit)
            return;
    for (unsigned int i = 0; drv->feature_table_legacy && i < drv->feature_table_size_legacy; i++)
        if (drv->feature_table_legacy[i] == fbit)
            return;
    WARN(true, "virtio: driver tests feature %u it did not offer\n", fbit);
}

void virtio_config_changed(virtio_device *dev)
{
    unsigned long flags;
    // Same lock as enable and disable, so an event is either delivered or marked pending and
    // cannot fall between the two.
    spin_lock_irqsave(&dev->config_lock, flags);
    if (dev->config_enabled && dev->dev.driver) {
        virtio_driver *drv = drv_to_virtio(dev->dev.driver);
        if (drv->config_changed)
            drv->config_changed(dev);
    } else {
        dev->config_change_pending = true;
    }
    spin_unlock_irqrestore(&dev->config_lock, flags);
}

int register_virtio_driver(virtio_driver *drv)
{
    // Drivers list at least one id, and the table ends with device 0.
    if (!drv->id_table || !drv->id_table[0].device)
        return -EINVAL;
    // Set before registering, which may match and probe waiting devices before it returns.
    drv->driver.bus = &virtio_bus;
    return driver_register(&drv->driver);
}

void unregister_virtio_driver(virtio_driver *drv)
{
    driver_unregister(&drv->driver);
}

int register_virtio_device(virtio_device *dev)
{
    dev->dev.bus = &virtio_bus;
    device_initialize(&dev->dev);
    // Offset 0 is the tree's root node, so "none" has to be negative.
    dev->dev.of_node = -1;
    int err = ida_alloc(&virtio_index_ida, GFP_KERNEL);
    if (err < 0)
        goto out;
    dev->index = err;
    err = dev_set_name(&dev->dev, "virtio%u", dev->index);
    if (err)
        goto out_ida;
    err = virtio_device_of_init(dev);
    if (err)
        goto out_ida;

    // Locks, flags, features and the queue list must all be ready before device_add, which can
    // probe a driver at once.
    spin_lock_init(&dev->config_lock);
    spin_lock_init(&dev->vqs_list_lock);
    dev->config_enabled = false;
    dev->config_change_pending = false;
    // Whatever state the device was left in, it starts over: reset, then
    // acknowledged as seen.
    virtio_reset_device(dev);
    virtio_add_status(dev, VIRTIO_CONFIG_S_ACKNOWLEDGE);
    dev->features = 0;
    INIT_LIST_HEAD(&dev->vqs);

    err = device_add(&dev->dev);
    if (err)
        goto out_ida;
    return 0;
out_ida:
    ida_free(&virtio_index_ida, (unsigned int)dev->index);
out:
    virtio_add_status(dev, VIRTIO_CONFIG_S_FAILED);
    return err;
}

bool is_virtio_device(device *dev)
{
    return dev->bus == &virtio_bus;
}

void unregister_virtio_device(virtio_device *dev)
{
    // Saved first, because unregistering may drop the last reference and free the device.
    int index = dev->index;
    device_unregister(&dev->dev);
    ida_free(&virtio_index_ida, (unsigned int)index);
}

void virtio_break_device(virtio_device *dev)
{
    spin_lock(&dev->vqs_list_lock);
    virtqueue *vq;
    list_for_each_entry(vq, &dev->vqs, list)
        __virtqueue_break(vq);
    spin_unlock(&dev->vqs_list_lock);
}

size_t virtio_max_dma_size(const virtio_device *vdev)
{
    // Through the bounce pool a mapping holds at most one segment of
    // slots; direct physical addresses have no limit.
    if (__virtio_test_bit(vdev, VIRTIO_F_ACCESS_PLATFORM) && vdev->dma && vdev->dma->pool &&
        vdev->dma->pool->nslabs)
        return (size_t)IO_TLB_SIZE * IO_TLB_SEGSIZE;
    return ~(size_t)0;
}

// Must run before virtio drivers or devices register; the start-up code calls it at the postcore
// stage and the drivers at the device stage.
int virtio_init(void)
{
    return bus_register(&virtio_bus);
}
