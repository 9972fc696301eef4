// devpts: the slave nodes of the pseudo-terminals and the file system's
// own "ptmx" node. Every mount is an instance of its own with its own
// numbers (newinstance is accepted and changes nothing).
#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mount.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "../../drivers/tty/tty_internal.h"

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define NR_UNIX98_PTY_MAX (1 << 20)
#define PTMX_MINOR 2

struct pts_mount_opts {
    bool setuid;
    bool setgid;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int max;
};

struct pts_fs_info {
    ida allocated_ptys;
    pts_mount_opts mount_opts;
    super_block *sb;
    dentry *ptmx_dentry;
    int pty_count;
};

namespace {

DEFINE_SPINLOCK(pty_count_lock);

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max };

const fs_parameter_spec devpts_param_specs[] = {
    fsparam_u32("gid", Opt_gid),
    fsparam_s32("max", Opt_max),
    fsparam_u32oct("mode", Opt_mode),
    fsparam_flag("newinstance", Opt_newinstance),
    fsparam_u32oct("ptmxmode", Opt_ptmxmode),
    fsparam_u32("uid", Opt_uid),
    {},
};

pts_fs_info *DEVPTS_SB(super_block *sb) { return (pts_fs_info *)sb->s_fs_info; }

int devpts_parse_param(fs_context *fc, fs_parameter *param)
{
    pts_fs_info *fsi = (pts_fs_info *)fc->s_fs_info;
    pts_mount_opts *opts = &fsi->mount_opts;
    fs_parse_result result;
    int opt = fs_parse(fc, devpts_param_specs, param, &result);
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        if (opt != -ENOPARAM)
            return opt;
        printk(KERN_ERR "devpts: called with bogus options\n");
        return -EINVAL;
    }
    if (opt < 0)
        return opt;
    switch (opt) {
    case Opt_uid: {
        kuid_t uid = (kuid_t)result.uint_32;
        if (!uid_valid(uid))
            return -EINVAL;
        opts->uid = uid;
        opts->setuid = true;
        break;
    }
    case Opt_gid: {
        kgid_t gid = (kgid_t)result.uint_32;
        if (!gid_valid(gid))
            return -EINVAL;
        opts->gid = gid;
        opts->setgid = true;
        break;
    }
    case Opt_mode:
        opts->mode = (umode_t)(result.uint_32 & 07777);
        break;
    case Opt_ptmxmode:
        opts->ptmxmode = (umode_t)(result.uint_32 & 07777);
        break;
    case Opt_newinstance:
        break;
    case Opt_max:
        if (result.int_32 < 0 || result.int_32 > NR_UNIX98_PTY_MAX)
            return -EINVAL;
        opts->max = result.int_32;
        break;
    }
    return 0;
}

int devpts_show_options(seq_file *m, dentry *root)
{
    pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
    pts_mount_opts *opts = &fsi->mount_opts;
    if (opts->setuid)
        seq_printf(m, ",uid=%u", (unsigned)opts->uid);
    if (opts->setgid)
        seq_printf(m, ",gid=%u", (unsigned)opts->gid);
    seq_printf(m, ",mode=%03o", opts->mode);
    seq_printf(m, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX)
        seq_printf(m, ",max=%d", opts->max);
    return 0;
}

const super_ops_table devpts_sops = {
    .statfs = simple_statfs,
    .show_options = devpts_show_options,
};

int mknod_ptmx(super_block *sb)
{
    pts_fs_info *fsi = DEVPTS_SB(sb);
    dentry *root = sb->s_root;
    inode_lock(root->d_inode);
    dentry *d = d_alloc_name(root, "ptmx");
    int r = 0;
    if (!d) {
        printk(KERN_NOTICE "devpts: Unable to alloc dentry for ptmx node\n");
        r = -ENOMEM;
        goto out;
    }
    {
        inode *ino = new_inode(sb);
        if (!ino) {
            printk(KERN_NOTICE "devpts: Unable to alloc inode for ptmx node\n");
            dput(d);
            r = -ENOMEM;
            goto out;
        }
        ino->i_ino = 2;
        ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
        umode_t mode = S_IFCHR | fsi->mount_opts.ptmxmode;
        init_special_inode(ino, mode, MKDEV(TTYAUX_MAJOR, PTMX_MINOR));
        ino->i_uid = fsi->mount_opts.setuid ? fsi->mount_opts.uid : GLOBAL_ROOT_UID;
        ino->i_gid = fsi->mount_opts.setgid ? fsi->mount_opts.gid : (kgid_t)0;
        d_add(d, ino);
        fsi->ptmx_dentry = d;
    }
out:
    inode_unlock(root->d_inode);
    return r;
}

int devpts_fill_super(super_block *sb, fs_context *fc)
{
    pts_fs_info *fsi = (pts_fs_info *)sb->s_fs_info;
    (void)fc;
    sb->s_blocksize = 1024;
    sb->s_magic = DEVPTS_SUPER_MAGIC;
    sb->s_op = &devpts_sops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;
    fsi->sb = sb;
    inode *ino = new_inode(sb);
    if (!ino)
        goto fail;
    ino->i_ino = 1;
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
    ino->i_mode = S_IFDIR | 0755;
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    set_nlink(ino, 2);
    sb->s_root = d_make_root(ino);
    if (!sb->s_root)
        goto fail;
    return mknod_ptmx(sb);
fail:
    printk(KERN_ERR "devpts: get root dentry failed\n");
    return -ENOMEM;
}

int devpts_get_tree(fs_context *fc) { return get_tree_nodev(fc, devpts_fill_super); }

void devpts_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

const fs_context_operations devpts_context_ops = {
    .free = devpts_free_fc,
    .parse_param = devpts_parse_param,
    .get_tree = devpts_get_tree,
};

int devpts_init_fs_context(fs_context *fc)
{
    pts_fs_info *fsi = (pts_fs_info *)kzalloc(sizeof *fsi, GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
    fc->s_fs_info = fsi;
    fc->ops = &devpts_context_ops;
    return 0;
}

void devpts_kill_sb(super_block *sb)
{
    pts_fs_info *fsi = DEVPTS_SB(sb);
    if (fsi && fsi->ptmx_dentry) {
        // The ptmx node's pin goes with the tree.
        d_drop(fsi->ptmx_dentry);
        dput(fsi->ptmx_dentry);
        fsi->ptmx_dentry = nullptr;
    }
    kill_anon_super(sb);
    if (fsi) {
        ida_destroy(&fsi->allocated_ptys);
        kfree(fsi);
    }
}

fs_type_record devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = devpts_init_fs_context,
    .parameters = devpts_param_specs,
    .kill_sb = devpts_kill_sb,
};

int pty_count;
int pty_limit = NR_UNIX98_PTY_MAX;

} // namespace

extern "C" {

// The instance for a ptmx open: the node's own file system when it is the
// "ptmx" of a devpts, else the devpts mounted at "pts" beside the node.
// The path keeps the instance mounted while the pty lives.
pts_fs_info *devpts_acquire(file *f, path *out)
{
    super_block *sb = file_inode(f)->i_sb;
    if (sb->s_magic == DEVPTS_SUPER_MAGIC) {
        out->mnt = mntget(f->f_path.mnt);
        out->dentry = dget(sb->s_root);
        return DEVPTS_SB(sb);
    }
    dentry *parent = dget_parent(f->f_path.dentry);
    int r = vfs_path_lookup(parent, f->f_path.mnt, "pts", LOOKUP_FOLLOW, out);
    dput(parent);
    if (r)
        return (pts_fs_info *)ERR_PTR(-ENODEV);
    if (out->dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC || out->dentry != out->dentry->d_sb->s_root) {
        path_put(out);
        return (pts_fs_info *)ERR_PTR(-ENODEV);
    }
    return DEVPTS_SB(out->dentry->d_sb);
}

void devpts_release(path *p) { path_put(p); }

int devpts_new_index(pts_fs_info *fsi)
{
    spin_lock(&pty_count_lock);
    if (pty_count >= pty_limit || fsi->pty_count >= fsi->mount_opts.max) {
        spin_unlock(&pty_count_lock);
        return -ENOSPC;
    }
    pty_count++;
    fsi->pty_count++;
    spin_unlock(&pty_count_lock);
    int index = ida_alloc_range(&fsi->allocated_ptys, 0, (unsigned)fsi->mount_opts.max - 1, GFP_KERNEL);
    if (index < 0) {
        spin_lock(&pty_count_lock);
        pty_count--;
        fsi->pty_count--;
        spin_unlock(&pty_count_lock);
    }
    return index;
}

void devpts_kill_index(pts_fs_info *fsi, int idx)
{
    ida_free(&fsi->allocated_ptys, (unsigned)idx);
    spin_lock(&pty_count_lock);
    pty_count--;
    fsi->pty_count--;
    spin_unlock(&pty_count_lock);
}

dentry *devpts_pty_new(pts_fs_info *fsi, int index, void *priv)
{
    super_block *sb = fsi->sb;
    dentry *root = sb->s_root;
    pts_mount_opts *opts = &fsi->mount_opts;
    char s[12];
    snprintf(s, sizeof s, "%d", index);
    inode *ino = new_inode(sb);
    if (!ino)
        return (dentry *)ERR_PTR(-ENOMEM);
    ino->i_ino = (unsigned long)index + 3;
    ino->i_uid = opts->setuid ? opts->uid : current_fsuid();
    ino->i_gid = opts->setgid ? opts->gid : current_fsgid();
    ino->i_mtime = ino->i_atime = ino->i_ctime = current_time(ino);
    init_special_inode(ino, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (unsigned)index));
    ino->i_private = priv;
    inode_lock(root->d_inode);
    dentry *d = d_alloc_name(root, s);
    if (d)
        d_add(d, ino);
    else {
        iput(ino);
        d = (dentry *)ERR_PTR(-ENOMEM);
    }
    inode_unlock(root->d_inode);
    return d;
}

void *devpts_get_priv(dentry *d)
{
    if (!d || !d->d_inode || d->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    return d->d_inode->i_private;
}

void devpts_pty_kill(dentry *d)
{
    dentry *root = d->d_sb->s_root;
    inode_lock(root->d_inode);
    d->d_inode->i_private = nullptr;
    drop_nlink(d->d_inode);
    d_drop(d);
    dput(d);
    inode_unlock(root->d_inode);
}

file *devpts_open_peer(path *devpts, dentry *d, int flags)
{
    path p = {devpts->mnt, d};
    return dentry_open(&p, flags, current_cred());
}

int devpts_init(void) { return register_filesystem(&devpts_fs_type); }

} // extern "C"

fs_initcall(devpts_init);
