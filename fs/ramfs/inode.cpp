// ramfs: files that live only in the page cache, without a size limit;
// also the type of the first root ("rootfs").
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/pagemap.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "../internal.h"

// Builds a file system whose contents exist only in memory, as inodes with page cache pages and
// pinned dentries. A mount context allocates ramfs_fs_info with the default mode, parsing may
// change it, and ramfs_fill_super reads it back from the super block to create the root directory.
// New names go through ramfs_get_inode, which picks the operations by file type, and then take an
// extra dentry reference that keeps them alive. ramfs_kill_sb drops those references and frees the
// info. The ramfs and rootfs types share this path.
#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

namespace {

// Holds the root directory's permission bits; allocated with the context and later owned by the
// super block.
struct ramfs_fs_info {
    umode_t mode;
};


int ramfs_mknod(inode *dir, dentry *d, umode_t mode, kdev_t dev);
int ramfs_mkdir(inode *dir, dentry *d, umode_t mode) ;
int ramfs_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ramfs_symlink(inode *dir, dentry *d, const char *symname);

const inode_ops_table ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

// Deliberately empty: regular files supply no inode operations of their own, but i_op still points
// at a valid table.
const inode_ops_table ramfs_file_inode_operations = {};

// Reads and writes go through the page cache; the pages are the file.
const file_ops_table ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .open = generic_file_open,
};

// mode must carry the type bits, since the switch chooses the operations from them. dir is null
// for the root, which has no parent to inherit from. Returns null if no inode is available; the
// result is not yet attached to a name.
inode *ramfs_get_inode(super_block *sb, const inode *dir, umode_t mode, kdev_t dev)
{
    inode *i = new_inode(sb);
    if (!i)
        return nullptr;
    i->i_ino = get_next_ino();
    inode_init_owner(i, dir, mode);
    i->i_mapping->a_ops = &ram_aops;
    // Nothing can write these pages back: keep them out of reclaim.
    mapping_set_unevictable(i->i_mapping);
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    switch (mode & S_IFMT) {
    // Devices, pipes and sockets: the generic helper sets their operations, and dev matters only
    // here.
    default:
        init_special_inode(i, mode, dev);
        break;
    case S_IFREG:
        i->i_op = &ramfs_file_inode_operations;
        i->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        i->i_op = &ramfs_dir_inode_operations;
        i->i_fop = &simple_dir_operations;
        // One more link on top of the one a new inode starts with, so an empty directory counts
        // two.
        inc_nlink(i); // "."
        break;
    case S_IFLNK:
        i->i_op = &simple_symlink_inode_operations;
        break;
    }
    return i;
}

// The common step behind create and mkdir. No inode is reported as ENOSPC, and the directory's
// times change only once the name exists.
int ramfs_mknod(inode *dir, dentry *d, umode_t mode, kdev_t dev)
{
    inode *i = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!i)
        return -ENOSPC;
    d_instantiate(d, i);
    // Without this reference an unused dentry could be dropped, and the file with it, as no disk
    // copy exists to look it up again.
    dget(d); // pinned while the name exists
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int ramfs_mkdir(inode *dir, dentry *d, umode_t mode)
{
    int err = ramfs_mknod(dir, d, mode | S_IFDIR, 0);
    // The child's ".." is a link to the parent, so a directory with three subdirectories counts
    // five.
    if (!err)
        inc_nlink(dir);
    return err;
}

int ramfs_create(inode *dir, dentry *d, umode_t mode, bool) { return ramfs_mknod(dir, d, mode | S_IFREG, 0); }

// Keeps the target as a string on the inode instead of in the page cache. Until d_instantiate the
// inode belongs to this function, so the failures after its allocation release it with iput.
int ramfs_symlink(inode *dir, dentry *d, const char *symname)
{
    inode *i = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | 0777, 0);
    if (!i)
        return -ENOSPC;
    size_t len = strlen(symname);
    // Counts the terminating null: PATH_MAX - 1 characters is the longest target accepted.
    if (len + 1 > PATH_MAX) {
        iput(i);
        return -ENAMETOOLONG;
    }
    char *body = kstrdup(symname, GFP_KERNEL);
    if (!body) {
        iput(i);
        return -ENOMEM;
    }
    i->i_link = body;
    i_size_write(i, (loff_t_k)len);
    d_instantiate(d, i);
    dget(d);
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

// Pages go first, then the link body that ramfs_symlink allocated; for other inodes i_link is null
// and kfree does nothing. clear_inode comes last, when the mapping is empty.
void ramfs_evict_inode(inode *i)
{
    truncate_inode_pages_final(&i->i_data);
    kfree(i->i_link);
    i->i_link = nullptr;
    clear_inode(i);
}

int ramfs_show_options(seq_file *m, dentry *root)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)root->d_sb->s_fs_info;
    if (fsi->mode != RAMFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", fsi->mode);
    return 0;
}

const super_ops_table ramfs_ops = {
    .drop_inode = nullptr,
    .evict_inode = ramfs_evict_inode,
    .statfs = simple_statfs,
    .show_options = ramfs_show_options,
};

enum { Opt_mode };

const fs_parameter_spec ramfs_fs_parameters[] = {
    fsparam_u32oct("mode", Opt_mode),
    {},
};

int ramfs_parse_param(fs_context *fc, fs_parameter *param)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)fc->s_fs_info;
    fs_parse_result result;
    int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
    if (opt == -ENOPARAM) {
        opt = vfs_parse_fs_param_source(fc, param);
        if (opt != -ENOPARAM)
            return opt;
        // Unknown options are ignored: the root's command lines carry the
        // options of other file systems.
        return 0;
    }
    if (opt < 0)
        return opt;
    // Keeps the permission, set-id and sticky bits and drops type bits: mode=41777 becomes 1777,
    // so the S_IFDIR added for the root stays the sole type.
    if (opt == Opt_mode)
        fsi->mode = (umode_t)(result.uint_32 & 07777);
    return 0;
}

int ramfs_fill_super(super_block *sb, fs_context *fc)
{
    // The info is read from the super block, not from fc: by now it has been handed over along
    // with the context's other settings.
    ramfs_fs_info *fsi = (ramfs_fs_info *)sb->s_fs_info;
    sb->s_maxbytes = MAX_LFS_FILESIZE;
    sb->s_blocksize = 4096;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;
    inode *root = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mode, 0);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int ramfs_get_tree(fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

// Covers a context that still owns its info, such as one abandoned before a mount; kfree accepts
// null.
void ramfs_free_fc(fs_context *fc) { kfree(fc->s_fs_info); }

const fs_context_operations ramfs_context_ops = {
    .free = ramfs_free_fc,
    .parse_param = ramfs_parse_param,
    .get_tree = ramfs_get_tree,
};

int ramfs_init_fs_context(fs_context *fc)
{
    ramfs_fs_info *fsi = (ramfs_fs_info *)kzalloc(sizeof *fsi, GFP_KERNEL);
    if (!fsi)
        return -ENOMEM;
    // Set before parsing, so a mount without mode= gets the default and ramfs_show_options prints
    // nothing.
    fsi->mode = RAMFS_DEFAULT_MODE;
    fc->s_fs_info = fsi;
    fc->ops = &ramfs_context_ops;
    return 0;
}

void ramfs_kill_sb(super_block *sb)
{
    // Drops the extra reference that mknod and symlink left on each name; a plain teardown would
    // find those dentries still in use.
    kill_litter_super(sb);
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

fs_type_record ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ramfs_init_fs_context,
    .parameters = ramfs_fs_parameters,
    .kill_sb = ramfs_kill_sb,
};

// Uses the same context setup, so mode= is parsed here too, but lacks FS_USERNS_MOUNT and cannot
// be mounted from a user namespace.
fs_type_record rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = ramfs_init_fs_context,
    .kill_sb = ramfs_kill_sb,
};

} // namespace

// rootfs is registered only after ramfs succeeded; the first error is returned.
int ramfs_register()
{
    int err = register_filesystem(&ramfs_fs_type);
    if (!err)
        err = register_filesystem(&rootfs_fs_type);
    return err;
}
