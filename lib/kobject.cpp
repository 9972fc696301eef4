// Kernel objects and ksets: initialisation, naming, adding to the
// hierarchy (a reference on the parent for as long as the child is in it),
// removal, reference counting with the kind's release on the last put, and
// the registry of namespace types.
#include <kavro/kobject.h>
#include <kavro/slab.h>
#include <kavro/sysfs.h>

#include "klib_internal.h"
#include "kobject_internal.h"

#include <string.h>

// While this is null, objects can still be added, renamed, moved and deleted; only the directory
// calls are skipped.
const kobject_dir_ops *kobject_dirs;

void kobject_set_dir_ops(const kobject_dir_ops *ops) { kobject_dirs = ops; }

namespace {

ssize_t_k kobj_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    // The hooks live in the kobj_attribute around attr, so container_of steps back to it. A
    // missing hook gives -EIO.
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t_k kobj_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t count)
{
    kobj_attribute *kattr = container_of(attr, kobj_attribute, attr);
    return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

} // namespace

// The attribute routines of plain objects and ksets.
const sysfs_ops kobj_sysfs_ops = {kobj_attr_show, kobj_attr_store};

namespace {

const char *name_or_null(const kobject *kobj) { return kobj && kobj->name ? kobj->name : "(null)"; }

void kobject_init_internal(kobject *kobj)
{
    // The object starts with one reference, its creator's. Name, ktype, parent and kset are left
    // alone, which is why kset_register can take a kset with these already filled in.
    kref_init(&kobj->kref);
    INIT_LIST_HEAD(&kobj->entry);
    kobj->state_in_sysfs = 0;
    kobj->state_add_uevent_sent = 0;
    kobj->state_remove_uevent_sent = 0;
    kobj->state_initialized = 1;
}

// Membership holds a reference on the kset but none on the member, so an object whose count has
// reached zero stays visible in the list until it leaves.
void kobj_kset_join(kobject *kobj)
{
    if (!kobj->kset)
        return;
    kset_get(kobj->kset);
    spin_lock(&kobj->kset->list_lock);
    list_add_tail(&kobj->entry, &kobj->kset->list);
    spin_unlock(&kobj->kset->list_lock);
}

void kobj_kset_leave(kobject *kobj)
{
    if (!kobj->kset)
        return;
    spin_lock(&kobj->kset->list_lock);
    list_del_init(&kobj->entry);
    spin_unlock(&kobj->kset->list_lock);
    // Dropped after the unlock, because the last reference can free the kset together with its
    // list_lock.
    kset_put(kobj->kset);
}

int create_dir(kobject *kobj)
{
    const kobject_dir_ops *dirs = kobject_dirs;
    if (!dirs)
        return 0;
    // kobject_namespace looks through kobj->parent, so the parent has to be set by now.
    int error = dirs->create_dir_ns(kobj, kobject_namespace(kobj));
    if (error)
        return error;
    const kobject_type_record *t = get_ktype(kobj);
    if (t && t->default_groups) {
        error = dirs->create_groups(kobj, t->default_groups);
        if (error) {
            // Undone here, so a failed create_dir leaves the caller no directory to remove.
            dirs->remove_dir(kobj);
            return error;
        }
    }
    return 0;
}

int kobject_add_internal(kobject *kobj)
{
    if (!kobj)
        return -ENOENT;
    if (!kobj->name || !kobj->name[0]) {
        printk(KERN_WARNING "kobject: (%p): attempted to be registered with empty name!\n", (void *)kobj);
        klib::stack_dump();
        return -EINVAL;
    }
    // Held for as long as the object is added; kobject_del drops it.
    kobject *parent = kobject_get(kobj->parent);
    // A member of a kset without a parent sits under the kset.
    if (kobj->kset) {
        if (!parent)
            parent = kobject_get(&kobj->kset->kobj);
        kobj_kset_join(kobj);
        // The parent may now be the kset's own object, so it is written back: "vda" in the kset
        // "devices", added without a parent, gets the path /devices/vda.
        kobj->parent = parent;
    }
    int error = create_dir(kobj);
    if (error) {
        // The message names the parent, so it goes out before the
        // reference on the parent is dropped.
        if (error == -EEXIST)
            printk(KERN_ERR "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
                   "kobject_add_internal", kobject_name(kobj));
        else
            printk(KERN_ERR "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj),
                   error, parent ? name_or_null(parent) : "'none'");
        // This gives back both references. state_in_sysfs is still 0, so the final kobject_put
        // does not call kobject_del and drop them a second time.
        kobj_kset_leave(kobj);
        kobject_put(parent);
        kobj->parent = nullptr;
    } else {
        // Set even when no directory operations are installed: it tells kobject_cleanup that
        // kobject_del is still due.
        kobj->state_in_sysfs = 1;
    }
    return error;
}

int kobject_add_varg(kobject *kobj, kobject *parent, const char *fmt, va_list vargs)
{
    int retval = kobject_set_name_vargs(kobj, fmt, vargs);
    if (retval)
        return retval;
    kobj->parent = parent;
    return kobject_add_internal(kobj);
}

// Runs when the count reaches zero. The remove event goes out before kobject_del clears the parent
// that the path is built from, and the release comes last because it may free the object.
void kobject_cleanup(kobject *kobj)
{
    const kobject_type_record *t = get_ktype(kobj);
    const char *name = kobj->name;
    // Listeners that saw the add get the matching remove.
    if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
        kobject_uevent(kobj, KOBJ_REMOVE);
    if (kobj->state_in_sysfs)
        kobject_del(kobj);
    if (t && t->release)
        t->release(kobj);
    // The release may have freed the object; the saved name is ours.
    kfree(name);
}

void kobject_release(kref *kref) { kobject_cleanup(container_of(kref, kobject, kref)); }

void dynamic_kobj_release(kobject *kobj) { kfree(kobj); }
const kobject_type_record dynamic_kobj_ktype = {dynamic_kobj_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, nullptr};

// Fits only a kset allocated on its own, as in kset_create_and_add; one embedded in a larger
// structure needs a ktype of its own.
void kset_release(kobject *kobj) { kfree(container_of(kobj, kset, kobj)); }
void kset_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
    // The parent's hook may ask its own parent in turn. At the top, the 0/0 stored by
    // kobject_get_ownership stands.
    if (kobj->parent)
        kobject_get_ownership(kobj->parent, uid, gid);
}
const kobject_type_record kset_ktype = {kset_release, &kobj_sysfs_ops, nullptr, nullptr, nullptr, kset_get_ownership};

// Namespace types.
DEFINE_SPINLOCK(kobj_ns_type_lock);
const kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES];

// Has to be checked before type is used as an index into kobj_ns_ops_tbl.
bool valid_type(int type) { return type > KOBJ_NS_TYPE_NONE && type < KOBJ_NS_TYPES; }

} // namespace

void kobject_init(kobject *kobj, const kobject_type_record *ktype)
{
    if (!kobj) {
        printk(KERN_ERR "kobject (%p): %s\n", (void *)kobj, "invalid kobject pointer!");
        klib::stack_dump();
        return;
    }
    if (!ktype) {
        printk(KERN_ERR "must have a ktype to be initialized properly!\n");
        klib::stack_dump();
        return;
    }
    // A second init is reported but still carried out, which puts the count back to 1.
    if (kobj->state_initialized) {
        printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
               (void *)kobj);
        klib::stack_dump();
    }
    kobject_init_internal(kobj);
    kobj->ktype = ktype;
}

// After a failure the caller still owns its reference and gives it up with kobject_put, as
// kobject_create_and_add does, since the name may already be allocated.
int kobject_add(kobject *kobj, kobject *parent, const char *fmt, ...)
{
    if (!kobj)
        return -EINVAL;
    if (!kobj->state_initialized) {
        printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
               name_or_null(kobj), (void *)kobj);
        klib::stack_dump();
        return -EINVAL;
    }
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

int kobject_init_and_add(kobject *kobj, const kobject_type_record *ktype, kobject *parent, const char *fmt, ...)
{
    kobject_init(kobj, ktype);
    // kobject_init reports trouble only in the log, so the flag is how a refused ktype is noticed
    // here.
    if (!kobj || !kobj->state_initialized)
        return -EINVAL;
    va_list args;
    va_start(args, fmt);
    int retval = kobject_add_varg(kobj, parent, fmt, args);
    va_end(args);
    return retval;
}

kobject *kobject_create_and_add(const char *name, kobject *parent)
{
    kobject *kobj = (kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
    if (!kobj)
        return nullptr;
    kobject_init(kobj, &dynamic_kobj_ktype);
    // Passing the name through "%s" keeps a percent sign in it from being read as a format.
    if (kobject_add(kobj, parent, "%s", name)) {
        kobject_put(kobj);
        return nullptr;
    }
    return kobj;
}

int kobject_set_name_vargs(kobject *kobj, const char *fmt, va_list vargs)
{
    // A null format keeps the name already set; with no name either, it is an error.
    if (kobj->name && !fmt)
        return 0;
    if (!fmt)
        return -EINVAL;
    char *s = klib::kvasprintf(GFP_KERNEL, fmt, vargs);
    if (!s)
        return -ENOMEM;
    // A '/' would split the sysfs path.
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    // The old name goes only once the new one exists, so a failed allocation leaves the object as
    // it was.
    kfree(kobj->name);
    kobj->name = s;
    return 0;
}

int kobject_set_name(kobject *kobj, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int retval = kobject_set_name_vargs(kobj, fmt, args);
    va_end(args);
    return retval;
}

// The caller frees the result. Null means that memory ran out or that an object on the way up has
// no name.
char *kobject_get_path(const kobject *kobj, gfp_t gfp)
{
    size_t len = 1;
    for (const kobject *p = kobj; p; p = p->parent) {
        if (!p->name)
            return nullptr;
        // Each name needs one more byte for its '/'. For uart0 under platform under devices that
        // is 1 + 6 + 9 + 8 = 24, the NUL included.
        len += strlen(p->name) + 1;
    }
    // An object alone at the root still has a one-component path.
    char *path = (char *)kzalloc(len, gfp);
    if (!path)
        return nullptr;
    size_t at = len - 1;
    path[at] = '\0';
    for (const kobject *p = kobj; p; p = p->parent) {
        size_t n = strlen(p->name);
        // The walk goes from child to root, so the buffer fills from its end: of 24 bytes, uart0
        // starts at 18, platform at 9, devices at 1, and the first '/' lands at 0.
        at -= n;
        memcpy(path + at, p->name, n);
        path[--at] = '/';
    }
    return path;
}

int kobject_rename(kobject *kobj, const char *new_name)
{
    if (!kobj || !kobj->parent || !new_name)
        return -EINVAL;
    kobj = kobject_get(kobj);
    int error = 0;
    char *name = kstrdup(new_name, GFP_KERNEL);
    if (!name) {
        error = -ENOMEM;
        goto out;
    }
    for (char *p = name; *p; p++)
        if (*p == '/')
            *p = '!';
    // The directory changes first; if that fails, the object keeps its old name and the copy is
    // thrown away.
    if (kobject_dirs)
        error = kobject_dirs->rename_dir_ns(kobj, name, kobject_namespace(kobj));
    if (error) {
        kfree(name);
        goto out;
    }
    {
        const char *old = kobj->name;
        kobj->name = name;
        kfree(old);
    }
out:
    kobject_put(kobj);
    return error;
}

int kobject_move(kobject *kobj, kobject *new_parent)
{
    if (!kobj)
        return -EINVAL;
    kobj = kobject_get(kobj);
    if (!kobj->parent && !new_parent) {
        kobject_put(kobj);
        return -EINVAL;
    }
    // Without a new parent the object goes under its kset.
    if (!new_parent) {
        // Whichever parent is chosen carries a reference from here on. With neither a parent nor a
        // kset it stays null, and the object moves to the root.
        if (kobj->kset)
            new_parent = kobject_get(&kobj->kset->kobj);
    } else {
        new_parent = kobject_get(new_parent);
    }

    int error = 0;
    char *devpath_string = nullptr;
    char *envp[2] = {nullptr, nullptr};
    // Built before the move, while the parent pointers still lead to the old place.
    char *devpath = kobject_get_path(kobj, GFP_KERNEL);
    if (!devpath) {
        error = -ENOMEM;
        goto out;
    }
    // "DEVPATH_OLD=" takes 12 bytes and the NUL one, so 15 extra are enough: /devices/a/dev has 14
    // characters and uses 27 of 29.
    devpath_string = (char *)kmalloc(strlen(devpath) + 15, GFP_KERNEL);
    if (!devpath_string) {
        error = -ENOMEM;
        goto out;
    }
    snprintf(devpath_string, strlen(devpath) + 15, "DEVPATH_OLD=%s", devpath);
    envp[0] = devpath_string;
    if (kobject_dirs)
        error = kobject_dirs->move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
    if (error)
        goto out;
    {
        kobject *old_parent = kobj->parent;
        kobj->parent = new_parent;
        new_parent = old_parent; // dropped below
    }
    kobject_uevent_env(kobj, KOBJ_MOVE, envp);
out:
    // On success this is the old parent, swapped in above; on failure it is the new one, whose
    // reference was not used.
    kobject_put(new_parent);
    kobject_put(kobj);
    kfree(devpath_string);
    kfree(devpath);
    return error;
}

// Takes the object out of the hierarchy but leaves the caller's own reference, so the object stays
// valid until the matching kobject_put.
void kobject_del(kobject *kobj)
{
    if (!kobj)
        return;
    const kobject_type_record *t = get_ktype(kobj);
    if (kobj->state_in_sysfs && kobject_dirs) {
        if (t && t->default_groups)
            kobject_dirs->remove_groups(kobj, t->default_groups);
        kobject_dirs->remove_dir(kobj);
    }
    kobj->state_in_sysfs = 0;
    kobj_kset_leave(kobj);
    kobject *parent = kobj->parent;
    kobj->parent = nullptr;
    // Comes last, since it may be the parent's final reference and set off cleanup there and
    // further up.
    kobject_put(parent);
}

kobject *kobject_get(kobject *kobj)
{
    if (kobj) {
        if (!kobj->state_initialized) {
            printk(KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
                   name_or_null(kobj), (void *)kobj);
            klib::stack_dump();
        }
        kref_get(&kobj->kref);
    }
    return kobj;
}

// For callers that found the object without owning a reference to it. Null means its count had
// already run out.
kobject *kobject_get_unless_zero(kobject *kobj)
{
    if (!kobj)
        return nullptr;
    if (!kref_get_unless_zero(&kobj->kref))
        return nullptr;
    return kobj;
}

void kobject_put(kobject *kobj)
{
    if (!kobj)
        return;
    if (!kobj->state_initialized) {
        printk(KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
               name_or_null(kobj), (void *)kobj);
        klib::stack_dump();
    }
    kref_put(&kobj->kref, kobject_release);
}

const void *kobject_namespace(const kobject *kobj)
{
    // The parent decides whether its children are tagged, and the object's own ktype then supplies
    // the tag.
    const kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
    if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
        return nullptr;
    return kobj->ktype && kobj->ktype->namespace_of ? kobj->ktype->namespace_of(kobj) : nullptr;
}

void kobject_get_ownership(const kobject *kobj, u32 *uid, u32 *gid)
{
    *uid = 0;
    *gid = 0;
    if (kobj->ktype && kobj->ktype->get_ownership)
        kobj->ktype->get_ownership(kobj, uid, gid);
}

// ---------------------------------------------------------------------------
// ksets

void kset_init(kset *k)
{
    // Not for a kset in use: the count returns to 1 and the member list is emptied.
    kobject_init_internal(&k->kobj);
    INIT_LIST_HEAD(&k->list);
    spin_lock_init(&k->list_lock);
}

int kset_register(kset *k)
{
    if (!k)
        return -EINVAL;
    if (!k->kobj.ktype) {
        printk(KERN_ERR "must have a ktype to be initialized properly!\n");
        return -EINVAL;
    }
    kset_init(k);
    int err = kobject_add_internal(&k->kobj);
    if (err) {
        // The kset's memory stays with the caller, so only the name is freed and the release is
        // not run. The null prevents a second free.
        kfree(k->kobj.name);
        k->kobj.name = nullptr;
        return err;
    }
    kobject_uevent(&k->kobj, KOBJ_ADD);
    return 0;
}

void kset_unregister(kset *k)
{
    if (!k)
        return;
    // Removal comes first, then the creator's reference. Members still in the kset hold references
    // that keep its memory alive.
    kobject_del(&k->kobj);
    kobject_put(&k->kobj);
}

kobject *kset_find_obj(kset *kset, const char *name)
{
    kobject *ret = nullptr;
    spin_lock(&kset->list_lock);
    kobject *k;
    list_for_each_entry(k, &kset->list, entry) {
        if (kobject_name(k) && !strcmp(kobject_name(k), name)) {
            // The member cannot finish leaving, and so cannot be released, while list_lock is
            // held. A match that is already dying gives null; otherwise the caller must put the
            // result.
            ret = kobject_get_unless_zero(k);
            break;
        }
    }
    spin_unlock(&kset->list_lock);
    return ret;
}

kset *kset_create_and_add(const char *name, const uevent_filter_table *uevent_ops, kobject *parent_kobj)
{
    kset *k = (kset *)kzalloc(sizeof(*k), GFP_KERNEL);
    if (!k)
        return nullptr;
    if (kobject_set_name(&k->kobj, "%s", name)) {
        kfree(k);
        return nullptr;
    }
    k->uevent_ops = uevent_ops;
    k->kobj.parent = parent_kobj;
    k->kobj.ktype = &kset_ktype;
    k->kobj.kset = nullptr;
    if (kset_register(k)) {
        // kset_register has already freed the name, so a plain kfree of the block is enough.
        kfree(k);
        return nullptr;
    }
    return k;
}

// ---------------------------------------------------------------------------
// Namespace types

int kobj_ns_type_register(const kobj_ns_type_operations *ops)
{
    if (!ops || !valid_type(ops->type))
        return -EINVAL;
    spin_guard g(&kobj_ns_type_lock);
    // A slot is filled once; registering the same operations again also gets -EBUSY.
    if (kobj_ns_ops_tbl[ops->type])
        return -EBUSY;
    kobj_ns_ops_tbl[ops->type] = ops;
    return 0;
}

int kobj_ns_type_registered(kobj_ns_type type)
{
    if (!valid_type(type))
        return 0;
    spin_guard g(&kobj_ns_type_lock);
    return kobj_ns_ops_tbl[type] != nullptr;
}

const kobj_ns_type_operations *kobj_child_ns_ops(const kobject *parent)
{
    if (parent && parent->ktype && parent->ktype->child_ns_type)
        return parent->ktype->child_ns_type(parent);
    return nullptr;
}

const kobj_ns_type_operations *kobj_ns_ops(const kobject *kobj) { return kobj_child_ns_ops(kobj->parent); }

bool kobj_ns_current_may_mount(kobj_ns_type type)
{
    // The hooks here and below run with this spinlock held, so they must not sleep or call back
    // into the registry.
    spin_guard g(&kobj_ns_type_lock);
    if (valid_type(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->current_may_mount)
        return kobj_ns_ops_tbl[type]->current_may_mount();
    return true;
}

void *kobj_ns_grab_current(kobj_ns_type type)
{
    spin_guard g(&kobj_ns_type_lock);
    if (valid_type(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->grab_current_ns)
        return kobj_ns_ops_tbl[type]->grab_current_ns();
    return nullptr;
}

const void *kobj_ns_initial(kobj_ns_type type)
{
    spin_guard g(&kobj_ns_type_lock);
    if (valid_type(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->initial_ns)
        return kobj_ns_ops_tbl[type]->initial_ns();
    return nullptr;
}

void kobj_ns_drop(kobj_ns_type type, void *ns)
{
    spin_guard g(&kobj_ns_type_lock);
    if (valid_type(type) && kobj_ns_ops_tbl[type] && kobj_ns_ops_tbl[type]->drop_ns)
        kobj_ns_ops_tbl[type]->drop_ns(ns);
}
