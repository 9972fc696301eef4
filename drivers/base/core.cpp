// Devices: their kernel objects under /sys/devices, names, attributes
// ("uevent", "dev", the "subsystem" and "driver" links), the uevent
// variables, the class directories, device numbers under /sys/dev, and
// shutdown.
#include <kavro/err.h>
#include <kavro/errname.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/kernfs.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "base.h"

#include <stdarg.h>

// Keeps a device as a reference-counted kobject whose life runs from device_initialize through
// device_add and device_del to the last put_device, which ends in device_release. device_add
// builds the sysfs entry step by step, announces it and hands the device to the bus for probing;
// device_del takes the same pieces away again. devices_init has to run before the first
// device_initialize, because that is where a device picks up devices_kset. The children lists, the
// class directories and the "virtual" directory share gdp_mutex, while the class's device list has
// a mutex of its own. The printing helpers and the device_create family sit on top of these parts.
kset *devices_kset;
kobject *dev_kobj;
kobject *sysfs_dev_char_kobj;
kobject *sysfs_dev_block_kobj;

namespace {

// Guards virtual_dir, glue_dirs and the klist_children lists. glue_release takes it too, so a put
// that may be the last one on a glue directory has to happen with the mutex free, or the thread
// would wait for itself.
DEFINE_MUTEX(gdp_mutex);
kobject *virtual_dir;

// Managed resources go first, while the device is still whole. Then a single release hook runs:
// the device's own if set, else its type's, else its class's. That hook may free the device
// itself.
void device_release(kobject *kobj)
{
    device *dev = kobj_to_dev(kobj);
    // Read out now because the release hook may free dev, as device_create_release does, and
    // dev->p would then be gone. It is null if device_private_init never succeeded.
    device_private *p = dev->p;
    devres_release_all(dev);
    kfree((void *)dev->driver_override);
    dev->driver_override = nullptr;
    if (dev->release)
        dev->release(dev);
    else if (dev->type && dev->type->release)
        dev->type->release(dev);
    else if (dev->class_of && dev->class_of->dev_release)
        dev->class_of->dev_release(dev);
    else
        printk(KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
               dev_name(dev));
    if (p) {
        kfree(p->deferred_probe_reason);
        kfree(p);
    }
}

ssize_t_k dev_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    // attr is embedded in a device_attribute, so container_of leads back to the record with the
    // hooks. An attribute without a show hook gives the reader -EIO; dev_attr_store does the same
    // for writers.
    device_attribute *da = container_of(attr, device_attribute, attr);
    return da->show ? da->show(kobj_to_dev(kobj), da, buf) : -EIO;
}

ssize_t_k dev_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    device_attribute *da = container_of(attr, device_attribute, attr);
    return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

const sysfs_ops dev_sysfs_ops = {dev_attr_show, dev_attr_store};

void device_get_ownership(const kobject *, u32 *uid, u32 *gid)
{
    *uid = 0;
    *gid = 0;
}

// The address of this record also marks a kobject as a device: dev_uevent_filter and
// device_shutdown compare ktype with it before they treat a kobject as part of a device.
const kobject_type_record device_ktype = {device_release, &dev_sysfs_ops, nullptr, nullptr, nullptr,
                                          device_get_ownership};

// A device with neither bus nor class sends no events. The ktype test comes first because
// container_of on another kind of kobject would yield a pointer to something that is no device.
int dev_uevent_filter(const kobject *kobj)
{
    if (kobj->ktype != &device_ktype)
        return 0;
    const device *dev = container_of(kobj, device, kobj);
    return dev->bus || dev->class_of;
}

// A device with both a bus and a class reports the bus name.
const char *dev_uevent_name(const kobject *kobj)
{
    const device *dev = container_of(kobj, device, kobj);
    if (dev->bus)
        return dev->bus->name;
    if (dev->class_of)
        return dev->class_of->name;
    return nullptr;
}

// The general variables come first, then the hooks of the bus, the class and the type in that
// order. The first hook to fail ends the run, and its code is returned.
int dev_uevent(const kobject *kobj, kobj_uevent_env *env)
{
    const device *dev = container_of(kobj, device, kobj);
    int retval = 0;
    // Major 0 counts as having no device number, so such a device gets none of these variables.
    // device_add makes the same test before it creates the "dev" file.
    if (MAJOR(dev->devt)) {
        add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
        add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
        umode_t mode = 0;
        kuid_t uid = 0;
        kgid_t gid = 0;
        char *tmp = nullptr;
        const char *name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
        if (name) {
            add_uevent_var(env, "DEVNAME=%s", name);
            // A zero mode, uid or gid means that no hook chose one, and the variable is left out.
            // A mode of 0100644 is cut to its permission bits and printed as 0644.
            if (mode)
                add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
            if (uid)
                add_uevent_var(env, "DEVUID=%u", uid);
            if (gid)
                add_uevent_var(env, "DEVGID=%u", gid);
            // name may point at this very string, so the free waits until DEVNAME has been added.
            // tmp is null when name is the device's own.
            kfree(tmp);
        }
    }
    if (dev->type && dev->type->name)
        add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
    if (dev->driver)
        add_uevent_var(env, "DRIVER=%s", dev->driver->name);
    of_uevent_vars(dev, env);
    if (dev->bus && dev->bus->uevent) {
        retval = dev->bus->uevent(dev, env);
        if (retval)
            return retval;
    }
    if (dev->class_of && dev->class_of->dev_uevent) {
        retval = dev->class_of->dev_uevent(dev, env);
        if (retval)
            return retval;
    }
    if (dev->type && dev->type->uevent)
        retval = dev->type->uevent(dev, env);
    return retval;
}

const uevent_filter_table device_uevent_ops = {dev_uevent_filter, dev_uevent_name, dev_uevent};

// "uevent": the variables the device's own hooks add, one a line; a
// write asks for a synthetic event.
ssize_t_k uevent_show(device *dev, device_attribute *, char *buf)
{
    // Climbs to the nearest kobject with a kset, whose uevent_ops supply the filter and the hook.
    // A device that has a kset stops at once; if there is none up to the root, the file reads as
    // empty.
    kobject *top = &dev->kobj;
    while (!top->kset && top->parent)
        top = top->parent;
    if (!top->kset)
        return 0;
    const uevent_filter_table *ops = top->kset->uevent_ops;
    if (ops && ops->filter && !ops->filter(&dev->kobj))
        return 0;
    kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof *env, GFP_KERNEL);
    if (!env)
        return -ENOMEM;
    int len = 0;
    int r = ops && ops->uevent ? ops->uevent(&dev->kobj, env) : 0;
    if (!r)
        for (int i = 0; i < env->envp_idx; i++)
            len += sysfs_emit_at(buf, len, "%s\n", env->envp[i]);
    kfree(env);
    return r ? r : len;
}

ssize_t_k uevent_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    int rc = kobject_uevent_synthesize(&dev->kobj, buf, count);
    // Success reports the full count as consumed, since a smaller number would make the writer
    // send the rest again.
    return rc ? rc : (ssize_t_k)count;
}

device_attribute dev_attr_uevent = {{"uevent", 0644}, uevent_show, uevent_store};

ssize_t_k dev_show(device *dev, device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}
device_attribute dev_attr_dev = {{"dev", 0444}, dev_show, nullptr};

// The directory of a class device: under its parent, a directory named
// after the class (one per parent and class); without a parent,
// devices/virtual/<class>.
struct glue_dir {
    kobject kobj;
    // Entry in glue_dirs, changed under gdp_mutex.
    list_head node;
    // Compared by address; together with parent it is the key by which get_device_parent finds the
    // directory.
    const class_type_record *cls;
    // Holds a reference taken in get_device_parent and given back in glue_release.
    kobject *parent;
};

// Between the count reaching zero and the list_del here, the entry can still be met in glue_dirs.
// That is why get_device_parent takes its reference with kobject_get_unless_zero.
void glue_release(kobject *kobj)
{
    glue_dir *g = container_of(kobj, glue_dir, kobj);
    mutex_lock(&gdp_mutex);
    list_del(&g->node);
    mutex_unlock(&gdp_mutex);
    kobject_put(g->parent);
    kfree(g);
}
const kobject_type_record glue_ktype = {glue_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};
LIST_HEAD(glue_dirs);

// The caller holds gdp_mutex, so two first users cannot both create the directory. A failed
// creation leaves virtual_dir null, and the next call tries again.
kobject *virtual_device_parent()
{
    if (!virtual_dir && devices_kset)
        virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
    return virtual_dir;
}

// Returns the directory with a reference that device_add drops, an ERR_PTR on failure, or null
// when there is nothing to sit under. For eth0 of class "net", a parent P without a class gives
// P/net/eth0, a parent P with a class gives P/eth0, and no parent gives virtual/net/eth0.
kobject *get_device_parent(device *dev, device *parent)
{
    if (dev->class_of) {
        kobject *parent_kobj;
        mutex_lock(&gdp_mutex);
        if (!parent) {
            parent_kobj = virtual_device_parent();
            if (!parent_kobj) {
                // Before the driver core started: no directory to join.
                mutex_unlock(&gdp_mutex);
                return nullptr;
            }
        } else if (parent->class_of)
            parent_kobj = nullptr; // a class device's child sits in it directly
        else
            parent_kobj = &parent->kobj;
        // parent_kobj is null here only when the parent has a class, so parent itself is known to
        // be set.
        if (!parent_kobj) {
            mutex_unlock(&gdp_mutex);
            return kobject_get(&parent->kobj);
        }
        glue_dir *g;
        list_for_each_entry(g, &glue_dirs, node) {
            // An entry whose count has already fallen to zero is on its way through glue_release
            // and cannot be revived. The walk passes over it and a new directory is made instead.
            if (g->parent == parent_kobj && g->cls == dev->class_of && kobject_get_unless_zero(&g->kobj)) {
                mutex_unlock(&gdp_mutex);
                return &g->kobj;
            }
        }
        g = (glue_dir *)kzalloc(sizeof *g, GFP_KERNEL);
        if (!g) {
            mutex_unlock(&gdp_mutex);
            return (kobject *)ERR_PTR(-ENOMEM);
        }
        g->cls = dev->class_of;
        g->parent = kobject_get(parent_kobj);
        kobject_init(&g->kobj, &glue_ktype);
        list_add(&g->node, &glue_dirs);
        mutex_unlock(&gdp_mutex);
        int err = kobject_add(&g->kobj, parent_kobj, "%s", dev->class_of->name);
        if (err) {
            // The entry is already on glue_dirs, so the failure is undone by dropping the first
            // reference: glue_release unlinks it, puts the parent and frees it. A plain kfree
            // would leave a dangling list entry.
            kobject_put(&g->kobj);
            return (kobject *)ERR_PTR(err);
        }
        return &g->kobj;
    }
    if (parent)
        return kobject_get(&parent->kobj);
    return nullptr;
}

void cleanup_glue_dir(kobject *glue)
{
    if (glue && glue->ktype == &glue_ktype) {
        glue_dir *g = container_of(glue, glue_dir, kobj);
        (void)g;
    }
    kobject_put(glue);
}

// Major 4 and minor 64 give "4:64", the name of the link under /sys/dev. Adding and removing the
// link both build the name from dev->devt, so the number must not change while the device is
// registered.
const char *format_devt(const device *dev, char *buf, size_t size)
{
    snprintf(buf, size, "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
    return buf;
}

kobject *device_to_dev_kobj(device *)
{
    // Block devices come with the block layer; everything else is char.
    return sysfs_dev_char_kobj;
}

int device_create_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return 0;
    char devt_str[16];
    return sysfs_create_link(kobj, &dev->kobj, format_devt(dev, devt_str, sizeof devt_str));
}

void device_remove_sys_dev_entry(device *dev)
{
    kobject *kobj = device_to_dev_kobj(dev);
    if (!kobj)
        return;
    char devt_str[16];
    sysfs_remove_link(kobj, format_devt(dev, devt_str, sizeof devt_str));
}

// device_remove_class_symlinks tests the same conditions again to know which links to remove, so
// the class and the parent must stay the same while the device is registered. The "device" link is
// left out when the parent belongs to the same class.
int device_add_class_symlinks(device *dev)
{
    if (dev->of_node >= 0) {
        // The node's directory comes with the device tree's sysfs side.
    }
    const class_type_record *cls = dev->class_of;
    if (!cls || !cls->p)
        return 0;
    subsys_private *sp = cls->p;
    int error = sysfs_create_link(&dev->kobj, &sp->subsys.kobj, "subsystem");
    if (error)
        return error;
    if (dev->parent && dev->parent->class_of != cls) {
        error = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
        if (error)
            goto out_subsys;
    }
    error = sysfs_create_link(&sp->subsys.kobj, &dev->kobj, dev_name(dev));
    if (error)
        goto out_device;
    return 0;
out_device:
    sysfs_remove_link(&dev->kobj, "device");
out_subsys:
    sysfs_remove_link(&dev->kobj, "subsystem");
    return error;
}

void device_remove_class_symlinks(device *dev)
{
    const class_type_record *cls = dev->class_of;
    if (!cls || !cls->p)
        return;
    if (dev->parent && dev->parent->class_of != cls)
        sysfs_remove_link(&dev->kobj, "device");
    sysfs_remove_link(&dev->kobj, "subsystem");
    sysfs_remove_link(&cls->p->subsys.kobj, dev_name(dev));
}

// The labels remove the sets that were complete before the failing step: a failure in the type's
// groups leaves just the class's to undo, one in the device's own groups leaves both. The failing
// set itself is left to device_add_groups.
int device_add_attrs(device *dev)
{
    const class_type_record *cls = dev->class_of;
    const device_type *type = dev->type;
    int error;
    if (cls) {
        error = device_add_groups(dev, cls->dev_groups);
        if (error)
            return error;
    }
    if (type) {
        error = device_add_groups(dev, type->groups);
        if (error)
            goto err_class;
    }
    error = device_add_groups(dev, dev->groups);
    if (error)
        goto err_type;
    return 0;
err_type:
    if (type)
        device_remove_groups(dev, type->groups);
err_class:
    if (cls)
        device_remove_groups(dev, cls->dev_groups);
    return error;
}

void device_remove_attrs(device *dev)
{
    device_remove_groups(dev, dev->groups);
    if (dev->type)
        device_remove_groups(dev, dev->type->groups);
    if (dev->class_of)
        device_remove_groups(dev, dev->class_of->dev_groups);
}

void klist_children_add(device *parent, device *dev)
{
    if (!parent || !parent->p)
        return;
    mutex_lock(&gdp_mutex);
    list_add_tail(&dev->p->knode_parent, &parent->p->klist_children);
    mutex_unlock(&gdp_mutex);
}

// device_private_init made the node point at itself, so list_del_init also works for a device that
// never reached its parent's list.
void klist_children_del(device *dev)
{
    mutex_lock(&gdp_mutex);
    list_del_init(&dev->p->knode_parent);
    mutex_unlock(&gdp_mutex);
}

} // namespace

// Formats twice: the first pass measures, the second writes. "%s:%d" with "a" and 12 measures 4,
// so 5 bytes are allocated for the text and its NUL. The caller frees the result, which is null
// when formatting or allocation fails.
char *dm_kvasprintf(gfp_t gfp, const char *fmt, va_list args)
{
    va_list aq;
    // The measuring pass uses up its argument list, so it gets a copy and args stays fresh for the
    // second pass.
    va_copy(aq, args);
    int len = KAVRO_PRINTFN(vsnprintf)(nullptr, 0, fmt, aq);
    va_end(aq);
    if (len < 0)
        return nullptr;
    char *s = (char *)kmalloc((size_t)len + 1, gfp);
    if (s)
        KAVRO_PRINTFN(vsnprintf)(s, (size_t)len + 1, fmt, args);
    return s;
}

// A device that already has its private part is left alone, so device_add can call this again
// after device_initialize. The nodes must start out pointing at themselves: list_empty on a node
// is how other code asks whether the device is bound or deferred.
int device_private_init(device *dev)
{
    if (dev->p)
        return 0;
    device_private *p = (device_private *)kzalloc(sizeof *p, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->dev = dev;
    INIT_LIST_HEAD(&p->knode_parent);
    INIT_LIST_HEAD(&p->klist_children);
    INIT_LIST_HEAD(&p->knode_driver);
    INIT_LIST_HEAD(&p->knode_bus);
    INIT_LIST_HEAD(&p->knode_class);
    INIT_LIST_HEAD(&p->deferred_probe);
    INIT_LIST_HEAD(&p->suppliers);
    INIT_LIST_HEAD(&p->consumers);
    dev->p = p;
    return 0;
}

int device_add_groups(device *dev, const attribute_group **groups) { return sysfs_create_groups(&dev->kobj, groups); }
void device_remove_groups(device *dev, const attribute_group **groups) { sysfs_remove_groups(&dev->kobj, groups); }

int devices_init(void)
{
    if (devices_kset)
        return 0;
    devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
    if (!devices_kset)
        return -ENOMEM;
    dev_kobj = kobject_create_and_add("dev", nullptr);
    if (!dev_kobj)
        return -ENOMEM;
    // Both go inside dev_kobj, which therefore has to exist first: a null parent would place them
    // at the top of sysfs.
    sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
    sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
    if (!sysfs_dev_block_kobj || !sysfs_dev_char_kobj)
        return -ENOMEM;
    return 0;
}

extern "C" {

// init_name answers until device_add has copied it into the kobject and cleared it, so the device
// has a name before it is added.
const char *dev_name(const device *dev)
{
    if (dev->init_name)
        return dev->init_name;
    return kobject_name(&dev->kobj);
}

int dev_set_name(device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int err = kobject_set_name_vargs(&dev->kobj, fmt, args);
    va_end(args);
    return err;
}

// tmp receives the string the caller must free, or null when the result is the device's own name.
// A type or class hook that returns null passes the question on. Only the type's hook is handed
// uid and gid, so a class hook cannot choose an owner.
const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, char **tmp)
{
    *tmp = nullptr;
    if (dev->type && dev->type->devnode) {
        *tmp = dev->type->devnode(dev, mode, uid, gid);
        if (*tmp)
            return *tmp;
    }
    if (dev->class_of && dev->class_of->devnode) {
        *tmp = dev->class_of->devnode(dev, mode);
        if (*tmp)
            return *tmp;
    }
    const char *name = dev_name(dev);
    if (!strchr(name, '!'))
        return name;
    // A sysfs name cannot contain a slash, so '!' stands for it: "input!event0" becomes
    // "input/event0". The change is made in a copy because the original is still the device's
    // name.
    char *s = kstrdup(name, GFP_KERNEL);
    if (!s)
        return nullptr;
    for (char *c = s; *c; c++)
        if (*c == '!')
            *c = '/';
    *tmp = s;
    return s;
}

// From here on the device is reference-counted and must be given up with put_device. A failed
// device_private_init is not reported here: dev->p stays null, and device_add tries again and
// returns the error.
void device_initialize(device *dev)
{
    dev->kobj.kset = devices_kset;
    kobject_init(&dev->kobj, &device_ktype);
    mutex_init(&dev->mutex_lock);
    spin_lock_init(&dev->devres_lock);
    INIT_LIST_HEAD(&dev->devres_head);
    // Node numbers from 0 up count as present, so "no node" has to be negative.
    dev->of_node = -1;
    device_private_init(dev);
}

device *get_device(device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}

// The labels at the end undo the finished steps in reverse, so a new step needs its own label at
// the matching place. After a failure the caller still owns its reference and drops it with
// put_device, as device_create_vargs does.
int device_add(device *dev)
{
    // Keeps the device alive for the length of this function; the success path and name_error both
    // give it back.
    dev = get_device(dev);
    if (!dev)
        return -EINVAL;
    int error = device_private_init(dev);
    if (error) {
        put_device(dev);
        return error;
    }
    device *parent = nullptr;
    kobject *kobj;

    // The init name becomes the object's name; unnamed bus devices take
    // the bus's prefix and their id.
    if (dev->init_name) {
        error = dev_set_name(dev, "%s", dev->init_name);
        dev->init_name = nullptr;
    } else if (dev->bus && dev->bus->dev_name) {
        // A prefix of "cpu" and an id of 3 give the name "cpu3".
        error = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
    }
    if (error)
        goto name_error;
    if (!dev_name(dev) || !dev_name(dev)[0]) {
        error = -EINVAL;
        goto name_error;
    }

    // On success this reference stays until device_del drops it, so a parent outlives its
    // registered children. A null parent passes through as null.
    parent = get_device(dev->parent);
    kobj = get_device_parent(dev, parent);
    if (IS_ERR(kobj)) {
        error = (int)PTR_ERR(kobj);
        goto parent_error;
    }
    if (kobj)
        dev->kobj.parent = kobj;

    // A null format keeps the name already set (resources point at it).
    error = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
    if (error) {
        cleanup_glue_dir(kobj);
        goto parent_error;
    }
    // The glue (or parent) reference is now the kobject's own.
    kobject_put(kobj);

    error = device_create_file(dev, &dev_attr_uevent);
    if (error)
        goto attr_error;
    error = device_add_class_symlinks(dev);
    if (error)
        goto symlink_error;
    error = device_add_attrs(dev);
    if (error)
        goto attrs_error;
    error = bus_add_device(dev);
    if (error)
        goto bus_error;

    if (MAJOR(dev->devt)) {
        error = device_create_file(dev, &dev_attr_dev);
        if (error)
            goto dev_attr_error;
        error = device_create_sys_dev_entry(dev);
        if (error)
            goto sys_dev_error;
    }
    // really_probe turns away a device without this flag with -ENODEV, so it must be set before
    // bus_probe_device.
    dev->p->registered = true;
    // Sent after the attributes and links exist, so a listener finds them in sysfs, and before
    // probing, so that the add event precedes the bind event from driver_bound.
    kobject_uevent(&dev->kobj, KOBJ_ADD);
    bus_probe_device(dev);

    if (parent)
        klist_children_add(parent, dev);
    if (dev->class_of && dev->class_of->p) {
        subsys_private *sp = dev->class_of->p;
        mutex_lock(&sp->mutex_of);
        list_add_tail(&dev->p->knode_class, &sp->klist_devices);
        mutex_unlock(&sp->mutex_of);
    }
    put_device(dev);
    return 0;

sys_dev_error:
    device_remove_file(dev, &dev_attr_dev);
dev_attr_error:
    bus_remove_device(dev);
bus_error:
    device_remove_attrs(dev);
attrs_error:
    device_remove_class_symlinks(dev);
symlink_error:
    device_remove_file(dev, &dev_attr_uevent);
attr_error:
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    kobject_del(&dev->kobj);
parent_error:
    put_device(parent);
name_error:
    put_device(dev);
    return error;
}

int device_register(device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}

// The device leaves sysfs and its lists, but its memory stays until the last put. The caller must
// hold a reference of its own, since dev->p is still written in the last line.
void device_del(device *dev)
{
    if (!dev->p)
        return;
    // Taking the device lock waits for a probe in progress to finish. Any later one sees dead in
    // attach_device or really_probe and gives up.
    device_lock(dev);
    dev->p->dead = true;
    device_unlock(dev);

    device *parent = dev->parent;
    if (parent)
        klist_children_del(dev);
    if (MAJOR(dev->devt)) {
        device_remove_sys_dev_entry(dev);
        device_remove_file(dev, &dev_attr_dev);
    }
    if (dev->class_of && dev->class_of->p) {
        subsys_private *sp = dev->class_of->p;
        mutex_lock(&sp->mutex_of);
        list_del_init(&dev->p->knode_class);
        mutex_unlock(&sp->mutex_of);
    }
    device_remove_file(dev, &dev_attr_uevent);
    device_remove_attrs(dev);
    device_remove_class_symlinks(dev);
    bus_remove_device(dev);
    device_links_remove_all(dev);
    driver_deferred_probe_del(dev);
    // Sent before kobject_del, while the device still has its place in the tree that the event's
    // path names.
    kobject_uevent(&dev->kobj, KOBJ_REMOVE);
    // The extra reference keeps the glue directory valid across kobject_del, which detaches the
    // device from it. If this was the last device inside, the put below ends in glue_release,
    // which is fine here because gdp_mutex is not held.
    kobject *glue = dev->kobj.parent;
    bool is_glue = glue && glue->ktype == &glue_ktype;
    if (is_glue)
        kobject_get(glue);
    kobject_del(&dev->kobj);
    if (is_glue)
        kobject_put(glue);
    put_device(parent);
    dev->p->registered = false;
}

// The put gives back the first reference from device_initialize, so the device may be freed before
// this returns.
void device_unregister(device *dev)
{
    device_del(dev);
    put_device(dev);
}

int device_create_file(device *dev, const device_attribute *attr)
{
    if (!dev)
        return -EINVAL;
    // A mismatch is logged, but the file is created all the same. Mode 0644 without a store hook
    // warns because 0644 & 0222 is 0200; access then ends in -EIO.
    if ((attr->attr.mode & 0222) && !attr->store)
        printk(KERN_WARNING "Attribute %s: write permission without 'store'\n", attr->attr.name);
    if ((attr->attr.mode & 0444) && !attr->show)
        printk(KERN_WARNING "Attribute %s: read permission without 'show'\n", attr->attr.name);
    return sysfs_create_file(&dev->kobj, &attr->attr);
}

void device_remove_file(device *dev, const device_attribute *attr)
{
    if (dev)
        sysfs_remove_file(&dev->kobj, &attr->attr);
}

// Takes a reference on the children under gdp_mutex and calls fn with the mutex free. The first
// nonzero result ends the calls and is returned.
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data))
{
    if (!parent || !parent->p)
        return 0;
    // Snapshot: the callback may add or remove children.
    mutex_lock(&gdp_mutex);
    size_t n = 0;
    device_private *p;
    list_for_each_entry(p, &parent->p->klist_children, knode_parent)
        n++;
    // Asking for at least one element keeps a childless parent from requesting zero bytes, so null
    // means out of memory.
    device **devs = (device **)kcalloc(n ? n : 1, sizeof *devs, GFP_KERNEL);
    size_t i = 0;
    if (devs)
        list_for_each_entry(p, &parent->p->klist_children, knode_parent)
            devs[i++] = get_device(p->dev);
    mutex_unlock(&gdp_mutex);
    if (!devs)
        return -ENOMEM;
    int error = 0;
    for (size_t k = 0; k < i; k++) {
        // After a nonzero result fn is no longer called, but the loop goes on so that the
        // remaining references are dropped.
        if (!error)
            error = fn(devs[k], data);
        put_device(devs[k]);
    }
    kfree(devs);
    return error;
}

// The match comes back with its own reference, which the caller must put; null means that none was
// found. The reference from the walk is dropped separately, so without this one the result could
// vanish.
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data))
{
    struct ctx {
        void *data;
        int (*match)(device *, void *);
        device *found;
    } c = {data, match, nullptr};
    device_for_each_child(parent, &c, [](device *dev, void *d) {
        ctx *cc = (ctx *)d;
        if (!cc->found && cc->match(dev, cc->data)) {
            cc->found = get_device(dev);
            return 1;
        }
        return 0;
    });
    return c.found;
}

device *device_find_child_by_name(device *parent, const char *name)
{
    return device_find_child(parent, (void *)name,
                             [](device *dev, void *n) { return strcmp(dev_name(dev), (const char *)n) == 0 ? 1 : 0; });
}

// "initcall_debug" lives with the start-up code; builds without it (the
// host tests) never log.
extern bool initcall_debug __attribute__((weak));

void device_shutdown(void)
{
    if (!devices_kset)
        return;
    // Children were added after their parents: walk the kset backwards.
    for (;;) {
        spin_lock(&devices_kset->list_lock);
        if (list_empty(&devices_kset->list)) {
            spin_unlock(&devices_kset->list_lock);
            break;
        }
        device *dev = nullptr;
        for (list_head *pos = devices_kset->list.prev; pos != &devices_kset->list; pos = pos->prev) {
            kobject *k = container_of(pos, kobject, entry);
            if (k->ktype == &device_ktype) {
                dev = kobj_to_dev(k);
                break;
            }
        }
        if (!dev) {
            spin_unlock(&devices_kset->list_lock);
            break;
        }
        get_device(dev);
        // Each round starts at the tail again, so taking the entry off the list is what moves the
        // loop forward. The reference above keeps the device alive once the spinlock is released.
        list_del_init(&dev->kobj.entry);
        spin_unlock(&devices_kset->list_lock);
        // The hooks run with the spinlock released, because the device lock and the hooks may
        // sleep.
        device_lock(dev);
        // An undefined weak symbol has a null address, so the address is tested before the value
        // is read.
        bool debug = &initcall_debug && initcall_debug;
        if (dev->class_of && dev->class_of->shutdown_pre) {
            if (debug)
                dev_info(dev, "shutdown_pre\n");
            dev->class_of->shutdown_pre(dev);
        }
        // The bus hook replaces the driver's: when both are set, only the bus's is called here,
        // and reaching the driver is up to the bus.
        if (dev->bus && dev->bus->shutdown) {
            if (debug)
                dev_info(dev, "shutdown\n");
            dev->bus->shutdown(dev);
        } else if (dev->driver && dev->driver->shutdown) {
            if (debug)
                dev_info(dev, "shutdown\n");
            dev->driver->shutdown(dev);
        }
        device_unlock(dev);
        put_device(dev);
    }
}

void dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *msg = dm_kvasprintf(GFP_KERNEL, fmt, args);
    va_end(args);
    // The line is labelled with the driver's name if the device has a driver, else the bus's, else
    // the class's. If the message could not be allocated, the raw format is printed as plain text,
    // without its values.
    const char *drv = dev && dev->driver ? dev->driver->name : (dev && dev->bus ? dev->bus->name : nullptr);
    if (!drv && dev && dev->class_of)
        drv = dev->class_of->name;
    if (dev)
        printk("%s%s %s: %s", level, drv ? drv : "", dev_name(dev), msg ? msg : fmt);
    else
        printk("%s(NULL device *): %s", level, msg ? msg : fmt);
    kfree(msg);
}

// Returns err unchanged, so a probe can log and return in one statement. For -EPROBE_DEFER nothing
// is printed: the text is kept as the reason that deferred_devs_show lists, and replaces an
// earlier one.
int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char *msg = dm_kvasprintf(GFP_KERNEL, fmt, args);
    va_end(args);
    if (err == -EPROBE_DEFER) {
        device *d = (device *)dev;
        if (d->p) {
            kfree(d->p->deferred_probe_reason);
            d->p->deferred_probe_reason = msg;
            // The device's private part owns the text now, so the kfree below must not see it.
            // driver_deferred_probe_del or device_release frees it later.
            msg = nullptr;
        }
    } else {
        dev_printk(KERN_ERR, dev, "error %s: %s", errname(err) ? errname(err) : "?", msg ? msg : "");
    }
    kfree(msg);
    return err;
}

// ---- device numbers and classes ----

namespace {

void device_create_release(device *dev) { kfree(dev); }

device *device_create_vargs(const class_type_record *cls, device *parent, kdev_t devt, void *drvdata,
                            const attribute_group **groups, const char *fmt, va_list args)
{
    if (!cls)
        return (device *)ERR_PTR(-ENODEV);
    device *dev = (device *)kzalloc(sizeof *dev, GFP_KERNEL);
    if (!dev)
        return (device *)ERR_PTR(-ENOMEM);
    device_initialize(dev);
    dev->devt = devt;
    dev->class_of = cls;
    dev->parent = parent;
    dev->groups = groups;
    // Set before anything can fail, because the put_device in the error path relies on it to free
    // dev.
    dev->release = device_create_release;
    dev_set_drvdata(dev, drvdata);
    int retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
    if (!retval)
        retval = device_add(dev);
    if (retval) {
        // Drops the reference from device_initialize, which runs device_release and so frees the
        // private part along with the device.
        put_device(dev);
        return (device *)ERR_PTR(retval);
    }
    return dev;
}

} // namespace

device *device_create(const class_type_record *cls, device *parent, kdev_t devt, void *drvdata, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    device *dev = device_create_vargs(cls, parent, devt, drvdata, nullptr, fmt, args);
    va_end(args);
    return dev;
}

device *device_create_with_groups(const class_type_record *cls, device *parent, kdev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    device *dev = device_create_vargs(cls, parent, devt, drvdata, groups, fmt, args);
    va_end(args);
    return dev;
}

void device_destroy(const class_type_record *cls, kdev_t devt)
{
    device *dev = class_find_device_by_devt(cls, devt);
    if (dev) {
        // The reference from the lookup can go first, since the registration still holds one until
        // device_unregister drops it.
        put_device(dev);
        device_unregister(dev);
    }
}

} // extern "C"
