// The platform bus: memory-mapped devices that no bus enumerates (the
// device tree's nodes), their resources, names, matching, interrupts and
// module aliases, and their drivers.
#include <kavro/err.h>
#include <kavro/idr.h>
#include <kavro/platform_device.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "base.h"

device platform_bus;

namespace {

DEFINE_MUTEX(platform_id_lock);
// Bits of the automatic ids in use.
constexpr int max_auto_ids = 1024;
unsigned long auto_ids[max_auto_ids / (8 * sizeof(unsigned long))];

int alloc_auto_id()
{
    mutex_lock(&platform_id_lock);
    for (int i = 0; i < max_auto_ids; i++) {
        unsigned long bit = 1ul << (i % (8 * sizeof(unsigned long)));
        unsigned long &word = auto_ids[i / (8 * sizeof(unsigned long))];
        if (!(word & bit)) {
            word |= bit;
            mutex_unlock(&platform_id_lock);
            return i;
        }
    }
    mutex_unlock(&platform_id_lock);
    return -ENOSPC;
}

void free_auto_id(int id)
{
    if (id < 0 || id >= max_auto_ids)
        return;
    mutex_lock(&platform_id_lock);
    auto_ids[id / (8 * sizeof(unsigned long))] &= ~(1ul << (id % (8 * sizeof(unsigned long))));
    mutex_unlock(&platform_id_lock);
}

// The memory and port ranges claimed by devices: a flat list per tree,
// enough to refuse overlapping claims.
resource iomem_root = {0, ~(phys_addr_t)0, "PCI mem", IORESOURCE_MEM, nullptr, nullptr, nullptr};
resource ioport_root = {0, 0xffff, "PCI IO", IORESOURCE_IO, nullptr, nullptr, nullptr};
DEFINE_SPINLOCK(resource_lock);

int claim_resource(resource *root, resource *r)
{
    if (r->end < r->start)
        return -EINVAL;
    spin_lock(&resource_lock);
    for (resource *c = root->child; c; c = c->sibling) {
        if (!(r->end < c->start || r->start > c->end)) {
            spin_unlock(&resource_lock);
            return -EBUSY;
        }
    }
    r->parent = root;
    r->sibling = root->child;
    root->child = r;
    spin_unlock(&resource_lock);
    return 0;
}

void release_claim(resource *r)
{
    resource *root = r->parent;
    if (!root)
        return;
    spin_lock(&resource_lock);
    for (resource **pp = &root->child; *pp; pp = &(*pp)->sibling) {
        if (*pp == r) {
            *pp = r->sibling;
            break;
        }
    }
    r->parent = nullptr;
    r->sibling = nullptr;
    spin_unlock(&resource_lock);
}

struct platform_object {
    platform_device pdev;
    char name[];
};

void platform_device_release(device *dev)
{
    platform_device *pdev = to_platform_device(dev);
    platform_object *pa = container_of(pdev, platform_object, pdev);
    kfree(pdev->resource_list);
    kfree((void *)pdev->driver_override);
    kfree(pa);
}

platform_driver *to_platform_driver(device_driver *drv) { return container_of(drv, platform_driver, driver); }

const platform_device_id *platform_match_id(const platform_device_id *id, platform_device *pdev)
{
    for (; id->name[0]; id++) {
        if (strcmp(pdev->name, id->name) == 0) {
            pdev->id_entry = id;
            return id;
        }
    }
    return nullptr;
}

int platform_match(device *dev, device_driver *drv)
{
    platform_device *pdev = to_platform_device(dev);
    platform_driver *pdrv = to_platform_driver(drv);
    // An override binds to exactly that driver, nothing else.
    if (pdev->driver_override)
        return strcmp(pdev->driver_override, drv->name) == 0;
    if (of_match_device(drv->of_match_table, dev))
        return 1;
    if (pdrv->id_table)
        return platform_match_id(pdrv->id_table, pdev) != nullptr;
    return strcmp(pdev->name, drv->name) == 0;
}

int platform_uevent(const device *dev, kobj_uevent_env *env)
{
    int rc = of_device_uevent_modalias(dev, env);
    if (rc != -ENODEV)
        return rc;
    const platform_device *pdev = container_of(dev, platform_device, dev);
    return add_uevent_var(env, "MODALIAS=%s%s", "platform:", pdev->name);
}

int platform_probe(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    platform_device *pdev = to_platform_device(dev);
    return drv->probe ? drv->probe(pdev) : 0;
}

void platform_remove(device *dev)
{
    platform_driver *drv = to_platform_driver(dev->driver);
    platform_device *pdev = to_platform_device(dev);
    if (drv->remove) {
        int ret = drv->remove(pdev);
        if (ret)
            dev_warn(dev, "remove callback returned a non-zero value. This will be ignored.\n");
    }
}

void platform_shutdown(device *dev)
{
    if (!dev->driver)
        return;
    platform_driver *drv = to_platform_driver(dev->driver);
    if (drv->shutdown)
        drv->shutdown(to_platform_device(dev));
}

ssize_t_k modalias_show(device *dev, device_attribute *, char *buf)
{
    char alias[512];
    int n = of_device_modalias_text(dev, alias, sizeof alias);
    if (n >= 0)
        return sysfs_emit(buf, "%s\n", alias);
    return sysfs_emit(buf, "platform:%s\n", to_platform_device(dev)->name);
}

ssize_t_k driver_override_show(device *dev, device_attribute *, char *buf)
{
    device_lock(dev);
    const char *o = to_platform_device(dev)->driver_override;
    ssize_t_k len = sysfs_emit(buf, "%s\n", o ? o : "(null)");
    device_unlock(dev);
    return len;
}

ssize_t_k driver_override_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int ret = driver_set_override(dev, &to_platform_device(dev)->driver_override, buf, count);
    return ret ? ret : (ssize_t_k)count;
}

ssize_t_k numa_node_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "%d\n", -1); }

device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
device_attribute dev_attr_driver_override = {{"driver_override", 0644}, driver_override_show, driver_override_store};
device_attribute dev_attr_numa_node = {{"numa_node", 0444}, numa_node_show, nullptr};
attribute *platform_dev_attrs[] = {&dev_attr_modalias.attr, &dev_attr_numa_node.attr, &dev_attr_driver_override.attr,
                                   nullptr};
const attribute_group platform_dev_group = {nullptr, nullptr, nullptr, platform_dev_attrs, nullptr};
const attribute_group *platform_dev_groups[] = {&platform_dev_group, nullptr};

void platform_bus_release(device *) {}

} // namespace

bus_type platform_bus_type = {
    .name = "platform",
    .dev_groups = platform_dev_groups,
    .match = platform_match,
    .uevent = platform_uevent,
    .probe = platform_probe,
    .remove = platform_remove,
    .shutdown = platform_shutdown,
};

int platform_bus_init(void)
{
    if (platform_bus_type.p)
        return 0;
    platform_bus.init_name = "platform";
    platform_bus.release = platform_bus_release;
    int error = device_register(&platform_bus);
    if (error) {
        put_device(&platform_bus);
        return error;
    }
    error = bus_register(&platform_bus_type);
    if (error)
        device_unregister(&platform_bus);
    return error;
}

extern "C" {

platform_device *platform_device_alloc(const char *name, int id)
{
    size_t n = strlen(name) + 1;
    platform_object *pa = (platform_object *)kzalloc(sizeof(*pa) + n, GFP_KERNEL);
    if (!pa)
        return nullptr;
    memcpy(pa->name, name, n);
    pa->pdev.name = pa->name;
    pa->pdev.id = id;
    device_initialize(&pa->pdev.dev);
    pa->pdev.dev.release = platform_device_release;
    return &pa->pdev;
}

int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num)
{
    resource *r = nullptr;
    if (res && num) {
        r = (resource *)kmemdup(res, sizeof(resource) * num, GFP_KERNEL);
        if (!r)
            return -ENOMEM;
    }
    kfree(pdev->resource_list);
    pdev->resource_list = r;
    pdev->num_resources = r ? num : 0;
    return 0;
}

int platform_device_add(platform_device *pdev)
{
    if (!pdev)
        return -EINVAL;
    device *dev = &pdev->dev;
    if (!dev->parent)
        dev->parent = &platform_bus;
    dev->bus = &platform_bus_type;
    int ret = 0;
    switch (pdev->id) {
    default:
        ret = dev_set_name(dev, "%s.%d", pdev->name, pdev->id);
        break;
    case PLATFORM_DEVID_NONE:
        ret = dev_set_name(dev, "%s", pdev->name);
        break;
    case PLATFORM_DEVID_AUTO: {
        int id = alloc_auto_id();
        if (id < 0)
            return id;
        pdev->id = id;
        pdev->id_auto = true;
        ret = dev_set_name(dev, "%s.%d.auto", pdev->name, pdev->id);
        break;
    }
    }
    if (ret)
        goto failed;

    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource_list[i];
        if (!r->name)
            r->name = dev_name(dev);
        resource *root = nullptr;
        if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_MEM)
            root = &iomem_root;
        else if ((r->flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IO)
            root = &ioport_root;
        if (root && !r->parent && claim_resource(root, r)) {
            dev_err(dev, "failed to claim resource %u: [mem %#llx-%#llx]\n", i, (unsigned long long)r->start,
                    (unsigned long long)r->end);
            while (i--)
                release_claim(&pdev->resource_list[i]);
            ret = -EBUSY;
            goto failed;
        }
    }
    ret = device_add(dev);
    if (ret) {
        for (u32 i = 0; i < pdev->num_resources; i++)
            release_claim(&pdev->resource_list[i]);
        goto failed;
    }
    return 0;
failed:
    if (pdev->id_auto) {
        free_auto_id(pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    return ret;
}

void platform_device_del(platform_device *pdev)
{
    if (!pdev)
        return;
    device_del(&pdev->dev);
    if (pdev->id_auto) {
        free_auto_id(pdev->id);
        pdev->id = PLATFORM_DEVID_AUTO;
        pdev->id_auto = false;
    }
    for (u32 i = 0; i < pdev->num_resources; i++)
        release_claim(&pdev->resource_list[i]);
}

void platform_device_put(platform_device *pdev)
{
    if (!IS_ERR_OR_NULL(pdev))
        put_device(&pdev->dev);
}

int platform_device_register(platform_device *pdev)
{
    device_initialize(&pdev->dev);
    return platform_device_add(pdev);
}

void platform_device_unregister(platform_device *pdev)
{
    platform_device_del(pdev);
    platform_device_put(pdev);
}

int platform_driver_register(platform_driver *drv)
{
    drv->driver.bus = &platform_bus_type;
    return driver_register(&drv->driver);
}

void platform_driver_unregister(platform_driver *drv) { driver_unregister(&drv->driver); }

resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource_list[i];
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && num-- == 0)
            return r;
    }
    return nullptr;
}

int platform_get_irq_optional(platform_device *pdev, unsigned int num)
{
    resource *r = platform_get_resource(pdev, IORESOURCE_IRQ, num);
    if (!r)
        return -ENXIO;
    if (r->flags & IORESOURCE_DISABLED)
        return -EPROBE_DEFER;
    int ret = (int)r->start;
    if (ret == 0) {
        printk(KERN_WARNING "0 is an invalid IRQ number\n");
        return -EINVAL;
    }
    return ret;
}

int platform_get_irq(platform_device *pdev, unsigned int num)
{
    int ret = platform_get_irq_optional(pdev, num);
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ index %u not found\n", num);
    return ret;
}

resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name)
{
    for (u32 i = 0; i < pdev->num_resources; i++) {
        resource *r = &pdev->resource_list[i];
        if (type == (r->flags & IORESOURCE_TYPE_BITS) && r->name && name && strcmp(r->name, name) == 0)
            return r;
    }
    return nullptr;
}

int platform_get_irq_byname_optional(platform_device *pdev, const char *name)
{
    resource *r = platform_get_resource_byname(pdev, IORESOURCE_IRQ, name);
    if (!r)
        return -ENXIO;
    if (r->flags & IORESOURCE_DISABLED)
        return -EPROBE_DEFER;
    if (!r->start) {
        printk(KERN_WARNING "0 is an invalid IRQ number\n");
        return -EINVAL;
    }
    return (int)r->start;
}

int platform_get_irq_byname(platform_device *pdev, const char *name)
{
    int ret = platform_get_irq_byname_optional(pdev, name);
    if (ret < 0 && ret != -EPROBE_DEFER)
        dev_err(&pdev->dev, "IRQ %s not found\n", name);
    return ret;
}

int platform_irq_count(platform_device *pdev)
{
    int nr = 0;
    while (platform_get_irq_optional(pdev, (unsigned int)nr) >= 0)
        nr++;
    return nr;
}

} // extern "C"
