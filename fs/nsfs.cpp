// The name-space file system: an internal mount on which every name-space
// file has an inode of its own, numbered with the name space's inode
// number and holding a reference to it until the inode goes (the last
// close, or the unmount of a bind onto the file).
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/nsfs.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <uapi/kavro/fcntl.h>

#include "internal.h"

#ifndef CLONE_NEWNS
#define CLONE_NEWNS 0x00020000
#endif

namespace {

// What a name-space inode holds.
struct ns_ref {
    const proc_ns_operations *ops;
    void *ns;
};

vfsmount *nsfs_mnt;
DEFINE_MUTEX(nsfs_init_lock);
// Inode numbers of name spaces: high, clear of the small numbers that the
// other pseudo file systems hand out.
unsigned int next_ns_inum = 0xF0000000u;

const ns_ref *ref_of(const inode *i)
{
    return i && i->i_sb && i->i_sb->s_magic == NSFS_MAGIC ? (const ns_ref *)i->i_private : nullptr;
}

char *nsfs_dname(dentry *d, char *buf, int buflen)
{
    const ns_ref *r = ref_of(d->d_inode);
    if (!r)
        return dynamic_dname(buf, buflen, "nsfs");
    return dynamic_dname(buf, buflen, "%s:[%u]", r->ops->name, r->ops->inum(r->ns));
}

const dentry_ops_table nsfs_dentry_operations = {
    .dname = nsfs_dname,
};

void nsfs_evict(inode *i)
{
    ns_ref *r = (ns_ref *)i->i_private;
    i->i_private = nullptr;
    if (r) {
        r->ops->put(r->ns);
        kfree(r);
    }
}

const super_ops_table nsfs_sops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
};

int nsfs_fill_super(super_block *sb, fs_context *)
{
    sb->s_magic = NSFS_MAGIC;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_op = &nsfs_sops;
    sb->s_d_op = &nsfs_dentry_operations;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0555;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int nsfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, nsfs_fill_super); }

const fs_context_operations nsfs_context_ops = {
    .get_tree = nsfs_get_tree,
};

int nsfs_init_fs_context(fs_context *fc)
{
    fc->ops = &nsfs_context_ops;
    return 0;
}

fs_type_record nsfs_type = {
    .name = "nsfs",
    .init_fs_context = nsfs_init_fs_context,
    .kill_sb = kill_anon_super,
};

int nsfs_ensure()
{
    if (__atomic_load_n(&nsfs_mnt, __ATOMIC_ACQUIRE))
        return 0;
    mutex_lock(&nsfs_init_lock);
    int err = 0;
    if (!nsfs_mnt) {
        err = register_filesystem(&nsfs_type);
        if (!err || err == -EBUSY) {
            vfsmount *m = kern_mount(&nsfs_type);
            err = IS_ERR(m) ? (int)PTR_ERR(m) : 0;
            if (!err)
                __atomic_store_n(&nsfs_mnt, m, __ATOMIC_RELEASE);
        }
    }
    mutex_unlock(&nsfs_init_lock);
    return err;
}

long ns_ioctl(file *f, unsigned int cmd, unsigned long)
{
    const ns_ref *r = ref_of(f->f_inode);
    if (!r)
        return -ENOTTY;
    switch (cmd) {
    case NS_GET_NSTYPE:
        return r->ops->type;
    case NS_GET_USERNS:
        // The owner is the initial user name space, which has no file to
        // hand out: as for an owner outside the caller's reach.
        return -EPERM;
    case NS_GET_PARENT:
    case NS_GET_OWNER_UID:
        // The mount and network name spaces have no parent and are no
        // user name space.
        return -EINVAL;
    }
    return -ENOTTY;
}

const file_ops_table ns_file_operations = {
    .unlocked_ioctl = ns_ioctl,
};

} // namespace

extern "C" {

int nsfs_init(void)
{
    int err = nsfs_ensure();
    if (err)
        printk(KERN_ERR "nsfs: could not make the internal mount (%d)\n", err);
    return err;
}
fs_initcall(nsfs_init);

unsigned int ns_alloc_inum(void) { return __atomic_fetch_add(&next_ns_inum, 1, __ATOMIC_RELAXED); }

int ns_get_name(char *buf, size_t size, const proc_ns_operations *ops, void *ns)
{
    return KAVRO_PRINTFN(snprintf)(buf, size, "%s:[%u]", ops->name, ops->inum(ns));
}

int ns_get_path(path *out, const proc_ns_operations *ops, void *ns)
{
    int err = nsfs_ensure();
    ns_ref *r = err ? nullptr : (ns_ref *)kmalloc(sizeof *r, GFP_KERNEL);
    inode *i = r ? new_inode(nsfs_mnt->mnt_sb) : nullptr;
    if (!i) {
        kfree(r);
        ops->put(ns);
        return err ? err : -ENOMEM;
    }
    r->ops = ops;
    r->ns = ns;
    i->i_ino = ops->inum(ns);
    i->i_mode = S_IFREG | 0444;
    i->i_fop = &ns_file_operations;
    i->i_private = r;
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    char name[32];
    ns_get_name(name, sizeof name, ops, ns);
    dentry *d = d_alloc_name(nsfs_mnt->mnt_root, name);
    if (!d) {
        iput(i); // the eviction drops the name space
        return -ENOMEM;
    }
    d_instantiate(d, i);
    out->mnt = mntget(nsfs_mnt);
    out->dentry = d;
    return 0;
}

const proc_ns_operations *ns_file_ops(const file *f, void **ns)
{
    const ns_ref *r = f ? ref_of(f->f_inode) : nullptr;
    if (!r)
        return nullptr;
    *ns = r->ns;
    return r->ops;
}

bool nsfs_bind_ok(dentry *d)
{
    const ns_ref *r = ref_of(d->d_inode);
    if (r && r->ops->type == CLONE_NEWNS)
        return mnt_ns_bind_ok((const mnt_namespace *)r->ns);
    return r != nullptr;
}

} // extern "C"
