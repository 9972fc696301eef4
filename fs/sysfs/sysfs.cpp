// sysfs: kernel objects as kernfs directories, their attributes as small
// text (or binary) files, attribute groups, links, the page rules of the
// show routines, and the "sysfs" file system.
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/kernfs.h>
#include <kavro/kobject.h>
#include <kavro/mm.h>
#include <kavro/page.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>

#include <kavro/kernel.h>

#include <stdarg.h>

// Translates between kobjects and kernfs nodes. A directory node carries its kobject in priv and a
// file node carries its attribute, so a read or write finds the object through the parent and
// calls the show or store of its ktype; binary attributes bring their own routines. Text and group
// creation meet in add_file_mode_ns, and lookups take a node reference that is put before
// returning, except where a cookie keeps it. sysfs_init must run first: it makes the root,
// registers the file system and then hands the directory operations to the kobject code.
#define SYSFS_MAGIC 0x62656572

namespace {

kernfs_root *sysfs_root;
// Parent of kobjects that have no parent. Null until sysfs_init, and until then creating a
// top-level directory gives -ENOENT.
kernfs_node *sysfs_root_kn;

kuid_t owner_uid(const kobject *kobj)
{
    u32 uid = 0, gid = 0;
    kobject_get_ownership(kobj, &uid, &gid);
    return (kuid_t)uid;
}

kgid_t owner_gid(const kobject *kobj)
{
    u32 uid = 0, gid = 0;
    kobject_get_ownership(kobj, &uid, &gid);
    return (kgid_t)gid;
}

kobject *file_kobj(kernfs_node *kn)
{
    // Attributes of a group directory belong to the group's object too.
    return (kobject *)kn->parent->priv;
}

// Null when the directory has no kobject or the object no type; the read and write routines turn
// that into -EIO.
const sysfs_ops *file_ops(kernfs_node *kn)
{
    kobject *kobj = file_kobj(kn);
    return kobj && kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// Shows the attribute into a fresh page, then hands out the part asked
// for.
ssize_t_k sysfs_kf_read(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    const sysfs_ops *ops = file_ops(of->kn);
    kobject *kobj = file_kobj(of->kn);
    if (!ops || !ops->show)
        return -EIO;
    // A whole page, because sysfs_emit accepts only a page-aligned buffer and show is not told any
    // size. Show runs anew for each read, whatever the position.
    char *page = (char *)get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t_k len = ops->show(kobj, (attribute *)of->kn->priv, page);
    if (len < 0) {
        free_page((unsigned long)page);
        return len;
    }
    // A length of a full page or more cannot be right for text with its terminator, so it is
    // reported and cut to PAGE_SIZE - 1 before it is used for copying.
    if ((size_t)len >= PAGE_SIZE) {
        printk(KERN_WARNING "fill_read_buffer: %ps returned bad count\n", (void *)ops->show);
        len = PAGE_SIZE - 1;
    }
    ssize_t_k n = 0;
    // With len 6, pos 4 and count 100, n is first 2 and stays 2. At or past the end n remains 0,
    // which the reader sees as end of file.
    if (pos < len) {
        n = len - (ssize_t_k)pos;
        if ((size_t)n > count)
            n = (ssize_t_k)count;
        memcpy(buf, page + pos, (size_t)n);
    }
    free_page((unsigned long)page);
    return n;
}

// The position is ignored: each write goes to store as a complete value, not as a piece of a
// longer one.
ssize_t_k sysfs_kf_write(kernfs_open_file *of, char *buf, size_t count, loff_t_k)
{
    const sysfs_ops *ops = file_ops(of->kn);
    if (!ops || !ops->store)
        return -EIO;
    if (!count)
        return 0;
    return ops->store(file_kobj(of->kn), (attribute *)of->kn->priv, buf, count);
}

ssize_t_k sysfs_kf_bin_read(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    kobject *kobj = file_kobj(of->kn);
    loff_t_k size = (loff_t_k)battr->size;
    // Size 0 means that no limit is declared, so position and count go to the routine unchecked.
    // Otherwise the request is cut at the end: size 100, pos 90 and count 20 gives a count of 10.
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + (loff_t_k)count > size)
            count = (size_t)(size - pos);
    }
    if (!count || !battr->read)
        return battr->read ? 0 : -EIO;
    return battr->read(of->file_of, kobj, battr, buf, pos, count);
}

ssize_t_k sysfs_kf_bin_write(kernfs_open_file *of, char *buf, size_t count, loff_t_k pos)
{
    bin_attribute *battr = (bin_attribute *)of->kn->priv;
    kobject *kobj = file_kobj(of->kn);
    loff_t_k size = (loff_t_k)battr->size;
    if (size) {
        // Writing at or past the declared end is an error, whereas a read there just returns 0.
        if (size <= pos)
            return -EFBIG;
        if (pos + (loff_t_k)count > size)
            count = (size_t)(size - pos);
    }
    if (!count || !battr->write)
        return battr->write ? 0 : -EIO;
    return battr->write(of->file_of, kobj, battr, buf, pos, count);
}

const kernfs_ops sysfs_file_kfops_rw = {
    .read = sysfs_kf_read,
    .write = sysfs_kf_write,
};
const kernfs_ops sysfs_file_kfops_ro = {
    .read = sysfs_kf_read,
};
const kernfs_ops sysfs_file_kfops_wo = {
    .write = sysfs_kf_write,
};
// For a type whose table has neither routine: the file exists, but its mode loses all read and
// write bits below.
const kernfs_ops sysfs_file_kfops_empty = {};
const kernfs_ops sysfs_bin_kfops_rw = {
    .read = sysfs_kf_bin_read,
    .write = sysfs_kf_bin_write,
};

void warn_dup(kernfs_node *parent, const char *name)
{
    // A failed allocation only costs the directory part of the message; kfree accepts the null
    // pointer.
    char *path = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
    // The root's own path is empty here: "/<name>" for top-level names.
    if (path && parent->parent)
        kernfs_path_from_node(parent, path, PATH_MAX);
    printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "", name);
    kfree(path);
}

// Common end of all file creation. The attribute is stored by pointer as the node's priv, so it
// must live as long as the file. For text attributes the parent must be a directory whose priv is
// the kobject, since the routines are chosen from its type.
int add_file_mode_ns(kernfs_node *parent, const attribute *attr, bool is_bin, umode_t mode, kuid_t uid, kgid_t gid,
                     const void *ns)
{
    const kernfs_ops *ops;
    loff_t_k size;
    if (!is_bin) {
        kobject *kobj = (kobject *)parent->priv;
        const sysfs_ops *sops = kobj && kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (!sops) {
            printk(KERN_WARNING "missing sysfs attribute operations for kobject: %s\n",
                   kobj ? kobject_name(kobj) : "(null)");
            return -EINVAL;
        }
        if (sops->show && sops->store)
            ops = &sysfs_file_kfops_rw;
        else if (sops->show)
            ops = &sysfs_file_kfops_ro;
        else if (sops->store)
            ops = &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        // A read-only routine table never writes, whatever the mode says.
        if (!sops->store)
            mode = (umode_t)(mode & ~0222);
        // Together the two masks keep the mode in line with the routines: 0644 on a type with show
        // but no store becomes 0444.
        if (!sops->show)
            mode = (umode_t)(mode & ~0444);
        // The length of the text is unknown until show runs, so a page, its upper bound, is given
        // as the file size.
        size = PAGE_SIZE;
    } else {
        const bin_attribute *battr = (const bin_attribute *)attr;
        // One table serves all binary files; a missing read or write routine is answered with -EIO
        // in the handlers instead.
        ops = &sysfs_bin_kfops_rw;
        size = (loff_t_k)battr->size;
    }
    kernfs_node *kn = kernfs_create_file_ns(parent, attr->name, mode, uid, gid, size, ops, (void *)attr, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            warn_dup(parent, attr->name);
        return (int)PTR_ERR(kn);
    }
    // The tree keeps the node; only the reference from creation is dropped.
    kernfs_put(kn);
    return 0;
}

// Adds the attributes of a group to parent, which is either the group's directory or the object's
// own. The text list comes first, then the binary one, each ended by a null pointer and each with
// its own index from 0 for the visibility callback.
int create_files(kernfs_node *parent, kobject *kobj, kuid_t uid, kgid_t gid, const attribute_group *grp, bool update)
{
    int error = 0;
    if (grp->attrs) {
        for (int i = 0; grp->attrs[i]; i++) {
            attribute *attr = grp->attrs[i];
            umode_t mode = attr->mode;
            // An update removes the file before asking is_visible, so an attribute that has become
            // invisible stays away and one with a new mode is created afresh.
            if (update)
                kernfs_remove_by_name_ns(parent, attr->name, nullptr);
            if (grp->is_visible) {
                // The callback's result replaces attr->mode entirely, and 0 means no file at all.
                mode = grp->is_visible(kobj, attr, i);
                if (!mode)
                    continue;
            }
            error = add_file_mode_ns(parent, attr, false, (umode_t)(mode & 07777), uid, gid, nullptr);
            if (error)
                break;
        }
        if (error) {
            for (int i = 0; grp->attrs[i]; i++)
                kernfs_remove_by_name_ns(parent, grp->attrs[i]->name, nullptr);
            return error;
        }
    }
    if (grp->bin_attrs) {
        for (int i = 0; grp->bin_attrs[i]; i++) {
            bin_attribute *battr = grp->bin_attrs[i];
            umode_t mode = battr->attr.mode;
            if (update)
                kernfs_remove_by_name_ns(parent, battr->attr.name, nullptr);
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, battr, i);
                if (!mode)
                    continue;
            }
            error = add_file_mode_ns(parent, &battr->attr, true, (umode_t)(mode & 07777), uid, gid, nullptr);
            if (error)
                break;
        }
        if (error) {
            for (int i = 0; grp->bin_attrs[i]; i++)
                kernfs_remove_by_name_ns(parent, grp->bin_attrs[i]->attr.name, nullptr);
            // The text attributes were added before this list, so a failure here has to take them
            // away too.
            if (grp->attrs)
                for (int i = 0; grp->attrs[i]; i++)
                    kernfs_remove_by_name_ns(parent, grp->attrs[i]->name, nullptr);
        }
    }
    return error;
}

void remove_files(kernfs_node *parent, const attribute_group *grp)
{
    if (grp->attrs)
        for (int i = 0; grp->attrs[i]; i++)
            kernfs_remove_by_name_ns(parent, grp->attrs[i]->name, nullptr);
    if (grp->bin_attrs)
        for (int i = 0; grp->bin_attrs[i]; i++)
            kernfs_remove_by_name_ns(parent, grp->bin_attrs[i]->attr.name, nullptr);
}

// Shared by create and update. Without a group name the files go straight into the object's
// directory; with one, create makes a subdirectory and update requires that it exists.
int internal_create_group(kobject *kobj, bool update, const attribute_group *grp)
{
    if (!kobj || !grp)
        return -EINVAL;
    // Updates may come for an object that has no directory (yet).
    if (!kobj->sd)
        return update ? 0 : -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        printk(KERN_WARNING "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
               grp->name ? grp->name : "");
        return -EINVAL;
    }
    kuid_t uid = owner_uid(kobj);
    kgid_t gid = owner_gid(kobj);
    kernfs_node *kn = kobj->sd;
    if (grp->name) {
        if (update) {
            kn = kernfs_find_and_get_ns(kobj->sd, grp->name, nullptr);
            if (!kn) {
                printk(KERN_WARNING "attempt to update group %s for kobject '%s' that does not exist\n", grp->name,
                       kobject_name(kobj));
                return -EINVAL;
            }
        } else {
            // The group directory gets the same kobject as priv, which lets file_kobj work for its
            // files.
            kn = kernfs_create_dir_ns(kobj->sd, grp->name, 0755, uid, gid, kobj, nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    warn_dup(kobj->sd, grp->name);
                return (int)PTR_ERR(kn);
            }
        }
    } else {
        // The other two ways also leave kn with a reference, so the single kernfs_put at the end
        // fits all three.
        kernfs_get(kn);
    }
    int error = create_files(kn, kobj, uid, gid, grp, update);
    // Only a named group has a directory of its own to remove; for an unnamed one kn is the
    // object's directory and must stay.
    if (error && grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
    return error;
}

int internal_create_groups(kobject *kobj, bool update, const attribute_group **groups)
{
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            // The failing group has cleaned up after itself, so removal starts one below it: a
            // failure at index 2 removes groups 1 and 0.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            break;
        }
    }
    return error;
}

// ---- the directories of kobjects ----

int sysfs_create_dir_ns(kobject *kobj, const void *ns)
{
    if (!kobj)
        return -EINVAL;
    // A parent without a directory yields null and -ENOENT; the root is used only when there is no
    // parent at all.
    kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, owner_uid(kobj), owner_gid(kobj), kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            warn_dup(parent, kobject_name(kobj));
        return (int)PTR_ERR(kn);
    }
    // The reference from creation is kept here and belongs to the kobject until sysfs_remove_dir
    // puts it.
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
    kernfs_node *kn = kobj->sd;
    if (!kn)
        return;
    // The node leaves the tree first, then the object forgets it, and the reference goes last so
    // that kn stays valid throughout.
    kernfs_remove(kn);
    kobj->sd = nullptr;
    kernfs_put(kn);
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns)
{
    // An object without a directory has nothing to rename, which counts as success.
    if (!kobj->sd)
        return 0;
    kernfs_node *parent = kobj->sd->parent;
    int err = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    if (err == -EEXIST)
        warn_dup(parent, new_name);
    return err;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns)
{
    if (!kobj->sd)
        return 0;
    // Unlike creation, a new parent without a directory falls back to the root instead of failing.
    kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kobj->sd, new_parent, kobj->sd->name, new_ns);
}

const kobject_dir_ops sysfs_dir_ops = {
    sysfs_create_dir_ns, sysfs_remove_dir, sysfs_rename_dir_ns, sysfs_move_dir_ns,
    sysfs_create_groups, sysfs_remove_groups,
};

// ---- the file system ----

int sysfs_get_tree(fs_context *fc)
{
    // All mounts share one super block, so the lambda runs only when there is none yet to reuse.
    return get_tree_single(fc, [](super_block *sb, fs_context *) { return kernfs_fill_super(sb, sysfs_root, SYSFS_MAGIC); });
}

// Accepts every mount parameter and ignores it.
int sysfs_parse_param(fs_context *, fs_parameter *) { return 0; }

const fs_context_operations sysfs_context_ops = {
    .parse_param = sysfs_parse_param,
    .get_tree = sysfs_get_tree,
};

int sysfs_init_fs_context(fs_context *fc)
{
    fc->ops = &sysfs_context_ops;
    return 0;
}

fs_type_record sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

// vscnprintf returns the characters really stored, without the terminator, so offsets added up
// from it stay inside the page. With 4096-byte pages and at 4000, 96 bytes are left and at most 95
// is returned.
int vemit(char *buf, int at, const char *fmt, va_list args)
{
    return KAVRO_PRINTFN(vscnprintf)(buf + at, PAGE_SIZE - (size_t)at, fmt, args);
}

} // namespace

extern "C" {

int sysfs_emit(char *buf, const char *fmt, ...)
{
    // The space left is computed as if buf were the start of a page, so any other pointer could
    // lead to writing beyond it.
    if (!buf || ((unsigned long)buf & (PAGE_SIZE - 1))) {
        printk(KERN_WARNING "invalid sysfs_emit: buf:%p\n", (void *)buf);
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    int len = vemit(buf, 0, fmt, args);
    va_end(args);
    return len;
}

// Appends at offset at and returns only the length of the new piece, so callers add it to their
// running total. A bad offset returns 0 and leaves such a total unchanged.
int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    if (!buf || ((unsigned long)buf & (PAGE_SIZE - 1)) || at < 0 || at >= (int)PAGE_SIZE) {
        printk(KERN_WARNING "invalid sysfs_emit_at: buf:%p at:%d\n", (void *)buf, at);
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    int len = vemit(buf, at, fmt, args);
    va_end(args);
    return len;
}

int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    return add_file_mode_ns(kobj->sd, attr, false, attr->mode, owner_uid(kobj), owner_gid(kobj), ns);
}

int sysfs_create_file(kobject *kobj, const attribute *attr) { return sysfs_create_file_ns(kobj, attr, nullptr); }

void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns)
{
    if (kobj && kobj->sd && attr)
        kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

void sysfs_remove_file(kobject *kobj, const attribute *attr) { sysfs_remove_file_ns(kobj, attr, nullptr); }

// Removes the file through kernfs_remove_self instead of by name and passes on its result. The
// reference from the lookup keeps the node valid across the removal.
bool sysfs_remove_file_self(kobject *kobj, const attribute *attr)
{
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
    if (!kn)
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

int sysfs_create_files(kobject *kobj, const attribute *const *attrs)
{
    int err = 0;
    for (int i = 0; attrs[i] && !err; i++) {
        err = sysfs_create_file(kobj, attrs[i]);
        // If the entry at index 2 fails, entries 1 and 0 are removed and i ends at -1; the loop's
        // increment makes it 0 and the set err then stops it.
        if (err)
            while (--i >= 0)
                sysfs_remove_file(kobj, attrs[i]);
    }
    return err;
}

void sysfs_remove_files(kobject *kobj, const attribute *const *attrs)
{
    for (int i = 0; attrs[i]; i++)
        sysfs_remove_file(kobj, attrs[i]);
}

int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr)
{
    if (!kobj || !kobj->sd || !attr)
        return -EINVAL;
    return add_file_mode_ns(kobj->sd, &attr->attr, true, attr->attr.mode, owner_uid(kobj), owner_gid(kobj), nullptr);
}

void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr)
{
    if (kobj && kobj->sd && attr)
        kernfs_remove_by_name_ns(kobj->sd, attr->attr.name, nullptr);
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, false, grp); }
int sysfs_update_group(kobject *kobj, const attribute_group *grp) { return internal_create_group(kobj, true, grp); }
int sysfs_create_groups(kobject *kobj, const attribute_group **groups)
{
    return internal_create_groups(kobj, false, groups);
}
int sysfs_update_groups(kobject *kobj, const attribute_group **groups)
{
    return internal_create_groups(kobj, true, groups);
}

// Undoes sysfs_create_group. A named group that is not there gives a warning and nothing else.
void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
    if (!kobj || !grp)
        return;
    kernfs_node *parent = kobj->sd;
    kernfs_node *kn;
    if (grp->name) {
        kn = kernfs_find_and_get_ns(parent, grp->name, nullptr);
        if (!kn) {
            printk(KERN_WARNING "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobject_name(kobj));
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }
    if (!kn)
        return;
    remove_files(kn, grp);
    // Guards the object's own directory, which is what kn stands for when the group has no name.
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_add_file_to_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent = group ? kernfs_find_and_get_ns(kobj->sd, group, nullptr) : kobj->sd;
    if (!parent)
        return -ENOENT;
    // The lookup by name already returned a reference; taking one here lets the kernfs_put below
    // serve both cases.
    if (!group)
        kernfs_get(parent);
    int err = add_file_mode_ns(parent, attr, false, attr->mode, owner_uid(kobj), owner_gid(kobj), nullptr);
    kernfs_put(parent);
    return err;
}

void sysfs_remove_file_from_group(kobject *kobj, const attribute *attr, const char *group)
{
    kernfs_node *parent = group ? kernfs_find_and_get_ns(kobj->sd, group, nullptr) : kobj->sd;
    if (!parent)
        return;
    if (!group)
        kernfs_get(parent);
    // Only the file goes; the group's directory stays even if this was its last entry.
    kernfs_remove_by_name_ns(parent, attr->name, nullptr);
    kernfs_put(parent);
}

// A null parent, as before sysfs_init, or a target without a directory gives -ENOENT. With warn
// false a duplicate is not logged, but -EEXIST is still returned.
int sysfs_create_link_sd(kernfs_node *parent, kobject *target, const char *name, bool warn)
{
    if (!parent || !target || !target->sd)
        return -ENOENT;
    kernfs_node *kn = kernfs_create_link(parent, name, target->sd);
    if (IS_ERR(kn)) {
        if (warn && PTR_ERR(kn) == -EEXIST)
            warn_dup(parent, name);
        return (int)PTR_ERR(kn);
    }
    kernfs_put(kn);
    return 0;
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    // A null kobj places the link at the top of sysfs.
    return sysfs_create_link_sd(kobj ? kobj->sd : sysfs_root_kn, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_create_link_sd(kobj ? kobj->sd : sysfs_root_kn, target, name, false);
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (parent)
        kernfs_remove_by_name_ns(parent, name, nullptr);
}

void sysfs_notify(kobject *kobj, const char *dir, const char *attr)
{
    if (!kobj || !kobj->sd)
        return;
    kernfs_node *kn = kobj->sd;
    // Walks down holding one reference at a time: the child is looked up before its parent is put.
    // If a step finds nothing, kn becomes null and nobody is notified; without attr the directory
    // itself is notified.
    kernfs_get(kn);
    if (dir) {
        kernfs_node *d = kernfs_find_and_get_ns(kn, dir, nullptr);
        kernfs_put(kn);
        kn = d;
    }
    if (kn && attr) {
        kernfs_node *a = kernfs_find_and_get_ns(kn, attr, nullptr);
        kernfs_put(kn);
        kn = a;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

bool sysfs_break_active_protection_for(kobject *kobj, const attribute *attr, void **cookie)
{
    *cookie = nullptr;
    // Once the protection is broken the file may be removed while its routine still runs, so both
    // the object and the node are held until sysfs_unbreak_active_protection. If the file is not
    // found, the object reference is returned at once and the cookie stays null.
    kobject_get(kobj);
    kernfs_node *kn = kernfs_find_and_get_ns(kobj->sd, attr->name, nullptr);
    if (!kn) {
        kobject_put(kobj);
        return false;
    }
    kernfs_break_active_protection(kn);
    *cookie = kn;
    return true;
}

void sysfs_unbreak_active_protection(void *cookie)
{
    kernfs_node *kn = (kernfs_node *)cookie;
    // A null cookie is what a failed break leaves behind, so it can be passed here without a
    // check.
    if (!kn)
        return;
    kernfs_unbreak_active_protection(kn);
    // Read before kernfs_put, which may free the node. The parent's priv is the same object that
    // was taken when the protection was broken.
    kobject *kobj = (kobject *)kn->parent->priv;
    kernfs_put(kn);
    kobject_put(kobj);
}

kernfs_node *sysfs_root_node(void) { return sysfs_root_kn; }

int sysfs_init(void)
{
    if (sysfs_root)
        return 0;
    kernfs_root *root = kernfs_create_root(0, nullptr);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    // Set before registration, because a mount may call sysfs_get_tree as soon as the type is on
    // the list.
    sysfs_root = root;
    sysfs_root_kn = kernfs_root_to_node(root);
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(root);
        // Both pointers are cleared so that nothing uses the destroyed root and a later call can
        // try again.
        sysfs_root = nullptr;
        sysfs_root_kn = nullptr;
        return err;
    }
    // Comes last, so the kobject code gets these operations only when the root they need exists.
    kobject_set_dir_ops(&sysfs_dir_ops);
    return 0;
}

} // extern "C"
