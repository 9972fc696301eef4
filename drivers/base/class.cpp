// Classes: /sys/class/<name> with a link to each member device.
#include <kavro/err.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "base.h"

namespace {

kset *class_kset;

void class_release(kobject *kobj)
{
    subsys_private *sp = to_subsys_private(kobj);
    class_type_record *cls = sp->cls;
    if (cls) {
        cls->p = nullptr;
        if (cls->class_release)
            cls->class_release(cls);
    }
    kfree(sp);
}
const kobject_type_record class_ktype = {class_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

void class_create_release(class_type_record *cls) { kfree(cls); }

} // namespace

int classes_init(void)
{
    if (class_kset)
        return 0;
    class_kset = kset_create_and_add("class", nullptr, nullptr);
    return class_kset ? 0 : -ENOMEM;
}

extern "C" {

int class_register(class_type_record *cls)
{
    int error = classes_init();
    if (error)
        return error;
    subsys_private *sp = (subsys_private *)kzalloc(sizeof *sp, GFP_KERNEL);
    if (!sp)
        return -ENOMEM;
    INIT_LIST_HEAD(&sp->klist_devices);
    INIT_LIST_HEAD(&sp->klist_drivers);
    INIT_LIST_HEAD(&sp->glue_dirs);
    mutex_init(&sp->mutex_of);
    sp->cls = cls;
    error = kobject_set_name(&sp->subsys.kobj, "%s", cls->name);
    if (error) {
        kfree(sp);
        return error;
    }
    sp->subsys.kobj.kset = class_kset;
    sp->subsys.kobj.ktype = &class_ktype;
    cls->p = sp;
    error = kset_register(&sp->subsys);
    if (error) {
        cls->p = nullptr;
        kfree(sp);
        return error;
    }
    error = sysfs_create_groups(&sp->subsys.kobj, cls->class_groups);
    if (error) {
        kset_unregister(&sp->subsys);
        return error;
    }
    return 0;
}

void class_unregister(class_type_record *cls)
{
    subsys_private *sp = cls->p;
    if (!sp)
        return;
    sysfs_remove_groups(&sp->subsys.kobj, cls->class_groups);
    kset_unregister(&sp->subsys);
}

class_type_record *class_create(const char *name)
{
    class_type_record *cls = (class_type_record *)kzalloc(sizeof *cls, GFP_KERNEL);
    if (!cls)
        return (class_type_record *)ERR_PTR(-ENOMEM);
    cls->name = name;
    cls->class_release = class_create_release;
    int error = class_register(cls);
    if (error) {
        kfree(cls);
        return (class_type_record *)ERR_PTR(error);
    }
    return cls;
}

void class_destroy(class_type_record *cls)
{
    if (IS_ERR_OR_NULL(cls))
        return;
    class_unregister(cls);
}

int class_for_each_device(const class_type_record *cls, device *start, void *data, int (*fn)(device *dev, void *data))
{
    if (!cls)
        return -EINVAL;
    subsys_private *sp = cls->p;
    if (!sp) {
        printk(KERN_WARNING "%s called for class '%s' before it was initialized\n", "class_for_each_device",
               cls->name);
        return -EINVAL;
    }
    mutex_lock(&sp->mutex_of);
    size_t n = 0;
    device_private *p;
    list_for_each_entry(p, &sp->klist_devices, knode_class)
        n++;
    device **devs = (device **)kcalloc(n ? n : 1, sizeof *devs, GFP_KERNEL);
    size_t k = 0;
    if (devs)
        list_for_each_entry(p, &sp->klist_devices, knode_class)
            devs[k++] = get_device(p->dev);
    mutex_unlock(&sp->mutex_of);
    if (!devs)
        return -ENOMEM;
    size_t i = 0;
    if (start) {
        while (i < k && devs[i] != start)
            i++;
        i = i < k ? i + 1 : k;
    }
    int error = 0;
    for (; i < k && !error; i++)
        error = fn(devs[i], data);
    for (size_t j = 0; j < k; j++)
        put_device(devs[j]);
    kfree(devs);
    return error;
}

device *class_find_device(const class_type_record *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data))
{
    if (!cls)
        return nullptr;
    if (!cls->p) {
        printk(KERN_WARNING "%s called for class '%s' before it was initialized\n", "class_find_device", cls->name);
        return nullptr;
    }
    struct ctx {
        const void *data;
        int (*match)(device *, const void *);
        device *found;
    } c = {data, match, nullptr};
    class_for_each_device(cls, start, &c, [](device *dev, void *d) {
        ctx *cc = (ctx *)d;
        if (cc->match(dev, cc->data)) {
            cc->found = get_device(dev);
            return 1;
        }
        return 0;
    });
    return c.found;
}

device *class_find_device_by_devt(const class_type_record *cls, kdev_t devt)
{
    return class_find_device(cls, nullptr, &devt,
                             [](device *dev, const void *d) { return dev->devt == *(const kdev_t *)d ? 1 : 0; });
}

} // extern "C"
