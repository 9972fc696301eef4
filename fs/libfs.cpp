// Helpers of the in-memory file systems: lookups that only ever find the
// dentry cache and directory reading over the cached children. Their file
// data is in the page cache (ram_aops, mm/filemap.cpp).
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/pagemap.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

// The file type is in the top four bits of the mode: S_IFDIR, 0040000, gives 4, which is DT_DIR,
// and S_IFREG, 0100000, gives 8, which is DT_REG.
unsigned char dt_type(const inode *i) { return (unsigned char)((i->i_mode >> 12) & 15); }

} // namespace

extern "C" {

int always_delete_dentry(const dentry *) { return 1; }

const dentry_ops_table simple_dentry_operations = {
    .delete_ = always_delete_dentry,
};

// Existing names are pinned in the dentry cache, so a lookup that gets this far has missed: the
// name does not exist and the dentry becomes negative.
dentry *simple_lookup(inode *dir, dentry *d, unsigned int flags)
{
    if (d->d_name.len > NAME_MAX)
        return (dentry *)ERR_PTR(-ENAMETOOLONG);
    // Without these operations, unused negative dentries would stay cached.
    if (!d->d_sb->s_d_op)
        d_set_d_op(d, &simple_dentry_operations);
    d_add(d, nullptr);
    return nullptr;
}

int dcache_dir_open(inode *, file *) { return 0; }
int dcache_dir_close(inode *, file *) { return 0; }

loff_t_k dcache_dir_lseek(file *f, loff_t_k offset, int whence)
{
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        // The sum gets the same sign check as an absolute offset: -5 from position 3 is -2, which
        // falls on to -EINVAL. SEEK_END goes there directly.
        [[fallthrough]];
    case SEEK_SET:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    f->f_pos = offset;
    return offset;
}

// Positions 0 and 1 of a directory listing: "." and "..". False when the
// caller's buffer is full.
bool dir_emit_dots(file *f, dir_context *ctx)
{
    dentry *dir = f->f_path.dentry;
    if (ctx->pos == 0) {
        if (!ctx->actor(ctx, ".", 1, 0, dir->d_inode->i_ino, DT_DIR))
            return false;
        // Moved on only after actor took the entry, so a call that ran out of room at ".." resumes
        // there without repeating ".".
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!ctx->actor(ctx, "..", 2, 1, dir->d_parent->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// Positions: 0 ".", 1 "..", 2 + n the n-th positive child. A call finds
// its first child by position, then goes on from the child it emitted
// last (held, so it stays on the list) unless a rename may have moved it.
int dcache_readdir(file *f, dir_context *ctx)
{
    dentry *dir = f->f_path.dentry;
    if (!dir_emit_dots(f, ctx))
        return 0;
    dentry *prev = nullptr;
    u64 seq = 0;
    for (;;) {
        dentry *found = nullptr, *c;
        dcache_tree_lock();
        // The shortcut holds only while prev is still a child of dir and no rename has happened
        // since seq was read; otherwise the entry is counted out again from ctx->pos.
        if (prev && prev->d_parent == dir && !list_empty(&prev->d_child) &&
            seq == __atomic_load_n(&vfs_rename_seq, __ATOMIC_ACQUIRE)) {
            for (list_head *it = prev->d_child.next; it != &dir->d_subdirs; it = it->next) {
                c = list_entry(it, dentry, d_child);
                if (d_unhashed(c) || !c->d_inode)
                    continue;
                found = c;
                // Taken under the tree lock, so that the child cannot go away while actor runs
                // without the lock.
                c->d_count++;
                break;
            }
        } else {
            seq = __atomic_load_n(&vfs_rename_seq, __ATOMIC_ACQUIRE);
            loff_t_k n = 2;
            list_for_each_entry(c, &dir->d_subdirs, d_child) {
                if (d_unhashed(c) || !c->d_inode)
                    continue;
                if (n++ == ctx->pos) {
                    found = c;
                    c->d_count++;
                    break;
                }
            }
        }
        dcache_tree_unlock();
        // Put only now, because the search above started from its place in the list.
        if (prev)
            dput(prev);
        prev = nullptr;
        if (!found)
            return 0;
        bool go = ctx->actor(ctx, (const char *)found->d_name.name, (int)found->d_name.len, ctx->pos,
                             found->d_inode->i_ino, dt_type(found->d_inode));
        // The position stays on the refused entry, which the next call then emits first.
        if (!go) {
            dput(found);
            return 0;
        }
        ctx->pos++;
        prev = found;
    }
}

// Directories are read with getdents, not read.
ssize_t_k generic_read_dir(file *, char *, size_t, loff_t_k *) { return -EISDIR; }

const file_ops_table simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

// Negative and unhashed children do not count. A dentry without children, such as a regular
// file's, is empty too, which simple_rename relies on.
int simple_empty(dentry *d)
{
    int ret = 1;
    dentry *c;
    dcache_tree_lock();
    list_for_each_entry(c, &d->d_subdirs, d_child)
        if (!d_unhashed(c) && c->d_inode) {
            ret = 0;
            break;
        }
    dcache_tree_unlock();
    return ret;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *d)
{
    inode *inode = old_dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    inc_nlink(inode);
    // The new name needs its own inode reference, which d_instantiate hands to d.
    ihold(inode);
    dget(d); // pinned while the name exists
    d_instantiate(d, inode);
    return 0;
}

int simple_unlink(inode *dir, dentry *d)
{
    inode *inode = d->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    drop_nlink(inode);
    // The caller must hold a reference of its own on d: simple_rename still reads
    // new_dentry->d_inode after this call.
    dput(d); // the pin
    return 0;
}

int simple_rmdir(inode *dir, dentry *d)
{
    if (!simple_empty(d))
        return -ENOTEMPTY;
    // An empty directory has 2 links, "." and its name: this takes it to 1 and simple_unlink to 0.
    // The parent then loses the link that ".." stood for.
    drop_nlink(d->d_inode);
    simple_unlink(dir, d);
    drop_nlink(dir);
    return 0;
}

int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    bool they_are_dirs = d_is_dir(old_dentry);
    // Flags other than bit 0 are refused before anything changes.
    if (flags & ~1u)
        return -EINVAL;
    // Also true for a negative target or a plain file, so only a populated directory stops the
    // rename.
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (d_really_is_negative(new_dentry) == false) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            // The replaced directory loses its "." link here, after its name in simple_unlink.
            // old_dir loses one ".." link, while new_dir loses one and gains one and so keeps its
            // count.
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        // The moved directory's ".." now counts for new_dir; if both parents are the same the two
        // steps cancel out.
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
        old_dentry->d_inode->i_ctime = current_time(old_dir);
    return 0;
}

int simple_statfs(dentry *d, kstatfs *buf)
{
    // The block and file counts stay 0, as there is no device behind these file systems.
    memset(buf, 0, sizeof *buf);
    buf->f_type = (long)d->d_sb->s_magic;
    buf->f_bsize = 4096;
    buf->f_namelen = NAME_MAX;
    return 0;
}

// ---- pseudo file systems ----
// The internal mounts behind pipes, sockets and anonymous inodes: no
// options, one root directory nobody can reach, names made by d_dname.

// statfs on a pipe, socket or anonymous inode names its file system.
static const super_ops_table pseudo_fs_super_ops = {
    .statfs = simple_statfs,
};

static int pseudo_fs_fill_super(super_block *sb, fs_context *fc)
{
    const pseudo_fs_context *ctx = (const pseudo_fs_context *)fc->fs_private;
    sb->s_magic = ctx->magic;
    sb->s_op = &pseudo_fs_super_ops;
    sb->s_d_op = ctx->dops;
    sb->s_blocksize = PAGE_SIZE;
    inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0600;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

static int pseudo_fs_get_tree(fs_context *fc) { return get_tree_nodev(fc, pseudo_fs_fill_super); }

// Frees the context that init_pseudo allocated; the fs_context owns it from then on.
static void pseudo_fs_free(fs_context *fc) { kfree(fc->fs_private); }

static const fs_context_operations pseudo_fs_context_ops = {
    .free = pseudo_fs_free,
    .dup = nullptr,
    .parse_param = nullptr,
    .parse_monolithic = nullptr,
    .get_tree = pseudo_fs_get_tree,
    .reconfigure = nullptr,
};

// Returns null when out of memory. On success the caller may still set fields such as dops, which
// pseudo_fs_fill_super reads when the tree is made.
pseudo_fs_context *init_pseudo(fs_context *fc, unsigned long magic)
{
    pseudo_fs_context *ctx = (pseudo_fs_context *)kzalloc(sizeof *ctx, GFP_KERNEL);
    if (ctx) {
        ctx->magic = magic;
        fc->fs_private = ctx;
        fc->ops = &pseudo_fs_context_ops;
    }
    return ctx;
}

// Optional check on size changes, null while none is installed. A nonzero result stops the change
// and is returned as the error.
int (*seal_size_hook)(inode *ino, loff_t_k size);

int simple_setattr_size(inode *i, loff_t_k size)
{
    if (size < 0)
        return -EINVAL;
    if (size > i->i_sb->s_maxbytes)
        return -EFBIG;
    // Loaded once, so the pointer tested is the one called, and before the size is touched, so a
    // refusal leaves the inode unchanged.
    if (auto check = __atomic_load_n(&seal_size_hook, __ATOMIC_ACQUIRE)) {
        int err = check(i, size);
        if (err)
            return err;
    }
    // Regular files have cached pages that must follow the new size; for other types only the
    // number changes.
    if (S_ISREG(i->i_mode))
        truncate_setsize(i, size);
    else
        i_size_write(i, size);
    i->i_mtime = i->i_ctime = current_time(i);
    return 0;
}

const char *simple_get_link(dentry *, inode *inode, delayed_call *) { return inode->i_link; }

const inode_ops_table simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

const inode_ops_table simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

} // extern "C"
