// File-system types and super blocks: registration, lookup by name, and
// the life of a mounted instance from sget_fc to the last deactivation.
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/fs_context.h>
#include <kavro/kernel.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

// Keeps a singly linked list of file-system types and the counts that govern each super block's
// life. A mount goes through vfs_get_tree to the type's get_tree, which calls sget_fc for a new or
// matching super block and fill_super for a new one. s_active counts the users of the mounted
// instance, and its last drop runs kill_sb; s_count keeps only the memory, and its last drop frees
// it. s_umount is taken in sget_fc and stays held until vfs_get_tree or the shutdown path releases
// it.
fs_type_record *file_systems;
DEFINE_SPINLOCK(file_systems_lock); // the type list
DEFINE_SPINLOCK(sb_lock);           // the super-block list and counts
LIST_HEAD(super_blocks);
unsigned int anon_dev_next = 1;

// Returns the link, not the record: either the link that points at the match or the null link at
// the tail, so register_filesystem can append through the same pointer. The caller holds
// file_systems_lock. The test of name[len] makes the match exact: "ext" with length 3 does not
// match "ext4", whose fourth character is '4'.
fs_type_record **find_filesystem(const char *name, size_t len)
{
    fs_type_record **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int (*module_loader)(const char *name);
bool module_warned;

fs_type_record *find_type(const char *name, size_t len)
{
    spin_lock(&file_systems_lock);
    fs_type_record *fs = *find_filesystem(name, len);
    spin_unlock(&file_systems_lock);
    return fs;
}

super_block *alloc_super(fs_type_record *type, int flags)
{
    super_block *s = (super_block *)kzalloc(sizeof *s, GFP_KERNEL);
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_mounts);
    INIT_HLIST_NODE(&s->s_instances);
    spin_lock_init(&s->s_inode_list_lock);
    init_rwsem(&s->s_umount);
    mutex_init(&s->s_vfs_rename_mutex);
    // All active users together own this single s_count; deactivate_locked_super gives it up after
    // the last s_active is gone.
    s->s_count = 1;
    s->s_active = 1;
    s->s_flags = (unsigned long)flags;
    s->s_type = type;
    s->s_maxbytes = MAX_NON_LFS;
    s->s_time_gran = 1000000000;
    s->s_time_min = (s64)-0x8000000000000000ll;
    s->s_time_max = 0x7fffffffffffffffll;
    s->s_blocksize = 1024;
    return s;
}

void put_super(super_block *s)
{
    spin_lock(&sb_lock);
    // The count and the unlinking change under one hold of sb_lock, so nobody walking super_blocks
    // can meet an entry whose count is already zero.
    bool last = --s->s_count == 0;
    if (last)
        list_del_init(&s->s_list);
    spin_unlock(&sb_lock);
    if (last)
        kfree(s);
}

} // namespace

extern "C" {

int register_filesystem(fs_type_record *fs)
{
    // get_fs_type cuts a name at its first dot, so a type registered with a dot could not be found
    // by its full name.
    if (strchr(fs->name, '.'))
        panic("register_filesystem: type name \"%s\" contains a '.'\n", fs->name);
    // A set next pointer means the record is already linked. The record at the tail has a null
    // next and passes here, but the lookup by name below then finds it and gives the same -EBUSY.
    if (fs->next)
        return -EBUSY;
    spin_lock(&file_systems_lock);
    fs_type_record **p = find_filesystem(fs->name, strlen(fs->name));
    int res = 0;
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    spin_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(fs_type_record *fs)
{
    spin_lock(&file_systems_lock);
    for (fs_type_record **p = &file_systems; *p; p = &(*p)->next) {
        if (*p == fs) {
            *p = fs->next;
            // Without this reset a later register_filesystem of the same record would fail with
            // -EBUSY.
            fs->next = nullptr;
            spin_unlock(&file_systems_lock);
            return 0;
        }
    }
    spin_unlock(&file_systems_lock);
    return -EINVAL;
}

void fs_set_module_loader(int (*load)(const char *name)) { __atomic_store_n(&module_loader, load, __ATOMIC_RELEASE); }

fs_type_record *get_fs_type(const char *name)
{
    // "type.subtype": the type is the part before the dot.
    const char *dot = strchr(name, '.');
    // For "fuse.sshfs" the length is 4, so only "fuse" is looked up.
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    fs_type_record *fs = find_type(name, len);
    if (!fs) {
        // The module of the main type, then the list again.
        int (*load)(const char *) = __atomic_load_n(&module_loader, __ATOMIC_ACQUIRE);
        char module[64];
        // The cap is 60 in a 64-byte buffer, which leaves room for the three characters of "fs-"
        // and the terminator.
        int n = (int)(len < sizeof module - 4 ? len : sizeof module - 4);
        KAVRO_PRINTFN(snprintf)(module, sizeof module, "fs-%.*s", n, name);
        if (load && load(module) == 0) {
            fs = find_type(name, len);
            if (!fs && !__atomic_exchange_n(&module_warned, true, __ATOMIC_ACQ_REL))
                printk(KERN_WARNING "request_module fs-%.*s succeeded, but still no fs?\n", n, name);
        }
    }
    // A dotted name is refused unless the type declares that it takes subtypes, even though the
    // main type was found.
    if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE))
        fs = nullptr;
    return fs;
}

void put_filesystem(fs_type_record *) {}

// A type that needs no device gets "nodev" before the tab, others start with the tab alone. The
// result is the number of bytes put into the buffer.
size_t filesystems_show(char *buf, size_t size)
{
    seq_file m;
    seq_init_buffer(&m, buf, size);
    spin_lock(&file_systems_lock);
    for (fs_type_record *p = file_systems; p; p = p->next)
        seq_printf(&m, "%s\t%s\n", (p->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", p->name);
    spin_unlock(&file_systems_lock);
    return m.count;
}

int set_anon_super(super_block *s, void *)
{
    // The anonymous devices have major 0.
    unsigned int minor = __atomic_fetch_add(&anon_dev_next, 1, __ATOMIC_RELAXED);
    // A minor above MINORMASK would spill into the major bits of the device number, so it is
    // refused before MKDEV.
    if (minor > MINORMASK)
        return -EMFILE;
    s->s_dev = MKDEV(0u, minor);
    return 0;
}

int set_anon_super_fc(super_block *s, fs_context *) { return set_anon_super(s, nullptr); }

// Returns a super block with s_umount held for write and one active reference for the caller, or
// an ERR_PTR. The caller tells a new one from a reused one by s_root, which is null until it is
// filled. A null test always makes a new one.
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *))
{
    fs_type_record *type = fc->fs_type;
    if (test) {
        spin_lock(&sb_lock);
        super_block *old;
        hlist_for_each_entry(old, &type->fs_supers, s_instances) {
            if (old->s_root && test(old, fc)) {
                if (fc->exclusive) {
                    // FSCONFIG_CMD_CREATE_EXCL wants a new super block.
                    spin_unlock(&sb_lock);
                    errorf(fc, "reusing an existing super block is not allowed");
                    return (super_block *)ERR_PTR(-EBUSY);
                }
                old->s_active++;
                // down_write can sleep, so sb_lock must be dropped first; the extra s_count keeps
                // the memory alive during the wait. With one user before, s_active goes from 1 to
                // 2 and s_count from 1 to 2, then back to 1 in put_super.
                old->s_count++;
                spin_unlock(&sb_lock);
                down_write(&old->s_umount);
                put_super(old);
                return old;
            }
        }
        spin_unlock(&sb_lock);
    }
    super_block *s = alloc_super(type, (int)fc->sb_flags);
    if (!s)
        return (super_block *)ERR_PTR(-ENOMEM);
    s->s_fs_info = fc->s_fs_info;
    int err = set ? set(s, fc) : 0;
    if (err) {
        // On failure the private data still belongs to fc. The block is on no list yet, so a plain
        // kfree is enough.
        s->s_fs_info = nullptr;
        kfree(s);
        return (super_block *)ERR_PTR(err);
    }
    // From here the super block owns the private data; clearing the pointer keeps fc from
    // releasing it as well.
    fc->s_fs_info = nullptr;
    s->s_iflags |= fc->s_iflags;
    fs_strscpy(s->s_id, type->name, sizeof s->s_id);
    // Locked before it is put on the lists, so whoever finds it there and takes s_umount waits
    // until it is set up.
    down_write(&s->s_umount);
    spin_lock(&sb_lock);
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    return s;
}

static int get_tree_common(fs_context *fc, int (*fill_super)(super_block *, fs_context *),
                           int (*test)(super_block *, fs_context *))
{
    super_block *sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    if (!sb->s_root) {
        int err = fill_super(sb, fc);
        if (err) {
            // Drops the only active reference, which runs kill_sb, releases s_umount and frees the
            // block.
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    fc->root = dget(sb->s_root);
    return 0;
}

int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *, fs_context *))
{
    return get_tree_common(fc, fill_super, nullptr);
}

// Matches the first filled super block of the type, so later mounts share it and skip fill_super.
static int test_single(super_block *, fs_context *) { return 1; }

int get_tree_single(fs_context *fc, int (*fill_super)(super_block *, fs_context *))
{
    return get_tree_common(fc, fill_super, test_single);
}

int vfs_get_tree(fs_context *fc)
{
    if (fc->root)
        return -EBUSY;
    int err = fc->ops->get_tree(fc);
    if (err < 0)
        return err;
    if (!fc->root) {
        printk(KERN_ERR "Filesystem %s get_tree() didn't set fc->root\n", fc->fs_type->name);
        return -EINVAL;
    }
    super_block *sb = fc->root->d_sb;
    sb->s_flags |= SB_BORN;
    if (sb->s_maxbytes < 0)
        printk(KERN_WARNING "%s set sb->s_maxbytes to negative value (%lld)\n", fc->fs_type->name,
               (long long)sb->s_maxbytes);
    // The caller gets the super block unlocked.
    up_write(&sb->s_umount);
    return 0;
}

// Called with s_umount held for write and returns with it released. If filling failed before
// s_root was set, the first part is skipped, the file system's own put_super included.
void generic_shutdown_super(super_block *sb)
{
    if (sb->s_root) {
        shrink_dcache_parent(sb->s_root);
        dentry *root = sb->s_root;
        // Cleared before the dput so that sget_fc, which passes over blocks without a root, no
        // longer offers this one for reuse.
        sb->s_root = nullptr;
        dput(root);
        sb->s_flags &= ~SB_ACTIVE;
        fsnotify_unmount_inodes(sb);
        // Inodes go after the dentries that hold them and before put_super, which may tear down
        // the private data they depend on.
        vfs_evict_inodes(sb);
        if (sb->s_op && sb->s_op->put_super)
            sb->s_op->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            printk(KERN_ERR "VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    spin_lock(&sb_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

void kill_anon_super(super_block *sb) { generic_shutdown_super(sb); }

void kill_litter_super(super_block *sb)
{
    // Has to run before the shutdown, which clears s_root.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

void deactivate_locked_super(super_block *s)
{
    spin_lock(&sb_lock);
    bool last = --s->s_active == 0;
    spin_unlock(&sb_lock);
    if (last) {
        // kill_sb releases s_umount itself, so only the other branch unlocks. After put_super the
        // block may be freed and must not be touched.
        s->s_type->kill_sb(s);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(super_block *s)
{
    spin_lock(&sb_lock);
    // Dropping any reference but the last needs no s_umount: 2 becomes 1 and the call is done. At
    // 1 the count is left alone until s_umount is held, and deactivate_locked_super decides again,
    // since another mount may have taken a reference during the wait.
    if (s->s_active > 1) {
        s->s_active--;
        spin_unlock(&sb_lock);
        return;
    }
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    deactivate_locked_super(s);
}

} // extern "C"
