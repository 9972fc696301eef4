// Managed resources: records on a device's list, released in reverse
// order of addition when its probe fails or its driver goes.
#include <kavro/err.h>
#include <kavro/interrupt.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "base.h"

namespace {

struct devres {
    list_head entry;
    void (*release)(device *dev, void *res);
    const char *name;
    size_t size;
    alignas(8) unsigned char data[];
};

devres *alloc_dr(void (*release)(device *, void *), size_t size, gfp_t gfp, const char *name)
{
    devres *dr = (devres *)kmalloc(sizeof(devres) + size, gfp | __GFP_ZERO);
    if (!dr)
        return nullptr;
    INIT_LIST_HEAD(&dr->entry);
    dr->release = release;
    dr->name = name;
    dr->size = size;
    return dr;
}

void add_dr(device *dev, devres *dr)
{
    spin_lock(&dev->devres_lock);
    list_add_tail(&dr->entry, &dev->devres_head);
    spin_unlock(&dev->devres_lock);
}

void devm_kmalloc_release(device *, void *) {}

struct action_devres {
    void (*action)(void *);
    void *data;
};

void devm_action_release(device *, void *res)
{
    action_devres *a = (action_devres *)res;
    a->action(a->data);
}

struct irq_devres {
    unsigned int irq;
    void *dev_id;
};

void devm_irq_release(device *, void *res)
{
    irq_devres *r = (irq_devres *)res;
    free_irq(r->irq, r->dev_id);
}

} // namespace

int devres_release_all(device *dev)
{
    if (!dev->devres_head.next)
        return -ENODEV;
    int cnt = 0;
    for (;;) {
        spin_lock(&dev->devres_lock);
        if (list_empty(&dev->devres_head)) {
            spin_unlock(&dev->devres_lock);
            break;
        }
        devres *dr = list_last_entry(&dev->devres_head, devres, entry);
        list_del_init(&dr->entry);
        spin_unlock(&dev->devres_lock);
        dr->release(dev, dr->data);
        kfree(dr);
        cnt++;
    }
    return cnt;
}

// The release routine's name of each record, newest last: for tests and
// diagnostics.
int devres_for_each_name(device *dev, void (*fn)(const char *name, void *data), void *data)
{
    int n = 0;
    spin_lock(&dev->devres_lock);
    devres *dr;
    list_for_each_entry(dr, &dev->devres_head, entry) {
        fn(dr->name, data);
        n++;
    }
    spin_unlock(&dev->devres_lock);
    return n;
}

extern "C" {

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp)
{
    if (!size)
        return nullptr;
    devres *dr = alloc_dr(devm_kmalloc_release, size, gfp, "devm_kzalloc_release");
    if (!dr)
        return nullptr;
    add_dr(dev, dr);
    return dr->data;
}

void devm_kfree(device *dev, const void *p)
{
    if (!p)
        return;
    spin_lock(&dev->devres_lock);
    devres *dr;
    list_for_each_entry(dr, &dev->devres_head, entry) {
        if (dr->release == devm_kmalloc_release && dr->data == p) {
            list_del(&dr->entry);
            spin_unlock(&dev->devres_lock);
            kfree(dr);
            return;
        }
    }
    spin_unlock(&dev->devres_lock);
    dev_printk(KERN_WARNING, dev, "devm_kfree of a pointer it does not manage\n");
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    char *d = (char *)devm_kmalloc(dev, n, gfp);
    if (d)
        memcpy(d, s, n);
    return d;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *s = dm_kvasprintf(gfp, fmt, args);
    va_end(args);
    if (!s)
        return nullptr;
    char *d = devm_kstrdup(dev, s, gfp);
    kfree(s);
    return d;
}

int devm_add_action(device *dev, void (*action)(void *), void *data)
{
    devres *dr = alloc_dr(devm_action_release, sizeof(action_devres), GFP_KERNEL, "devm_action_release");
    if (!dr)
        return -ENOMEM;
    action_devres *a = (action_devres *)dr->data;
    a->action = action;
    a->data = data;
    add_dr(dev, dr);
    return 0;
}

int devm_add_action_or_reset(device *dev, void (*action)(void *), void *data)
{
    int ret = devm_add_action(dev, action, data);
    if (ret)
        action(data);
    return ret;
}

int devm_request_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                     void *dev_id)
{
    devres *dr = alloc_dr(devm_irq_release, sizeof(irq_devres), GFP_KERNEL, "devm_irq_release");
    if (!dr)
        return -ENOMEM;
    int rc = request_irq(irq, handler, flags, name, dev_id);
    if (rc) {
        kfree(dr);
        return rc;
    }
    irq_devres *r = (irq_devres *)dr->data;
    r->irq = irq;
    r->dev_id = dev_id;
    add_dr(dev, dr);
    return 0;
}

} // extern "C"
