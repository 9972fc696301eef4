// Opening files: the open request built from the user's flags, the checks
// of openat2, and the open and close of a file.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

#define VALID_OPEN_FLAGS 0x7fffc3u
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)
#define VALID_RESOLVE_FLAGS 0x3fu
// The no-notification bit of the internal flags (never valid from users).
#define FMODE_NONOTIFY_FLAG 0x4000000u

namespace {

const u8 acc_mode_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};

} // namespace

extern "C" {

void open_filter_old_flags(int *flags, umode_t *mode)
{
    unsigned int f = (unsigned int)*flags & VALID_OPEN_FLAGS;
    if (f & O_PATH)
        f &= O_PATH_FLAGS;
    *flags = (int)f;
    if (f & (O_CREAT | __O_TMPFILE))
        *mode &= 07777;
    else
        *mode = 0;
}

int copy_open_how(const void *how, size_t size, open_how *out)
{
    if (size < OPEN_HOW_SIZE_VER0)
        return -EINVAL;
    if (size > PATH_MAX)
        return -E2BIG;
    const u8 *p = (const u8 *)how;
    for (size_t i = sizeof(open_how); i < size; i++)
        if (p[i])
            return -E2BIG;
    memcpy(out, how, sizeof *out);
    return 0;
}

int build_open_flags(u64 how_flags, u64 how_mode, u64 resolve, open_flags *op)
{
    if (how_flags & ~(u64)(VALID_OPEN_FLAGS | O_CLOEXEC | FMODE_NONOTIFY_FLAG))
        return -EINVAL;
    unsigned int flags = (unsigned int)how_flags & ~(O_CLOEXEC | FMODE_NONOTIFY_FLAG);
    if (flags & ~VALID_OPEN_FLAGS)
        return -EINVAL;
    if (resolve & ~(u64)VALID_RESOLVE_FLAGS)
        return -EINVAL;
    if ((resolve & RESOLVE_BENEATH) && (resolve & RESOLVE_IN_ROOT))
        return -EINVAL;
    if (flags & (O_CREAT | __O_TMPFILE)) {
        if (how_mode & ~(u64)07777)
            return -EINVAL;
        op->mode = (umode_t)(how_mode | S_IFREG);
    } else {
        if (how_mode)
            return -EINVAL;
        op->mode = 0;
    }
    int acc_mode = acc_mode_table[flags & O_ACCMODE];
    if (flags & __O_TMPFILE) {
        if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != (__O_TMPFILE | O_DIRECTORY))
            return -EINVAL;
        if (!(acc_mode & MAY_WRITE))
            return -EINVAL;
    }
    if (flags & O_PATH) {
        if (flags & ~O_PATH_FLAGS)
            return -EINVAL;
        acc_mode = 0;
    }
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    op->open_flag = (int)flags;
    if (flags & O_TRUNC)
        acc_mode |= MAY_WRITE;
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    op->acc_mode = acc_mode;
    op->intent = (flags & O_PATH) ? 0 : LOOKUP_OPEN;
    int lookup_flags = 0;
    if (flags & O_CREAT) {
        op->intent |= LOOKUP_CREATE;
        if (flags & O_EXCL) {
            op->intent |= LOOKUP_EXCL;
            flags |= O_NOFOLLOW;
        }
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= LOOKUP_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= LOOKUP_FOLLOW;
    if (resolve & RESOLVE_NO_XDEV)
        lookup_flags |= LOOKUP_NO_XDEV;
    if (resolve & RESOLVE_NO_MAGICLINKS)
        lookup_flags |= LOOKUP_NO_MAGICLINKS;
    if (resolve & RESOLVE_NO_SYMLINKS)
        lookup_flags |= LOOKUP_NO_SYMLINKS;
    if (resolve & RESOLVE_BENEATH)
        lookup_flags |= LOOKUP_BENEATH;
    if (resolve & RESOLVE_IN_ROOT)
        lookup_flags |= LOOKUP_IN_ROOT;
    if (resolve & RESOLVE_CACHED) {
        if (flags & (O_TRUNC | O_CREAT | __O_TMPFILE))
            return -EAGAIN;
        lookup_flags |= LOOKUP_CACHED;
    }
    op->lookup_flags = lookup_flags;
    return 0;
}

file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    if (op->open_flag & __O_TMPFILE)
        return (file *)ERR_PTR(-EOPNOTSUPP); // no file system offers tmpfile yet
    return path_openat_ex(dfd, pathname, op, nullptr);
}

static long do_sys_openat2_how(int dfd, const char *name, const open_how *how)
{
    open_flags op;
    int err = build_open_flags(how->flags, how->mode, how->resolve, &op);
    if (err)
        return err;
    filename *tmp = getname_kernel(name);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    int fd = get_unused_fd_flags((unsigned int)how->flags & O_CLOEXEC);
    if (fd >= 0) {
        file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            fd = (int)PTR_ERR(f);
        } else {
            fd_install((unsigned int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long do_sys_open(int dfd, const char *filename, int flags, umode_t mode)
{
    open_filter_old_flags(&flags, &mode);
    open_how how = {(u64)(unsigned int)flags, mode, 0};
    return do_sys_openat2_how(dfd, filename, &how);
}

long do_sys_openat2(int dfd, const char *filename, const open_how *uhow, size_t size)
{
    open_how how;
    int err = copy_open_how(uhow, size, &how);
    if (err)
        return err;
    // O_PATH with other bits (the older calls drop them silently).
    if (how.flags >> 32)
        return -EINVAL;
    return do_sys_openat2_how(dfd, filename, &how);
}

int vfs_open_file(file *f)
{
    inode *inode = f->f_inode;
    path_get(&f->f_path);
    if (f->f_flags & O_PATH) {
        f->f_mode = FMODE_PATH | FMODE_OPENED;
        f->f_op = nullptr;
        return 0;
    }
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    if (S_ISREG(inode->i_mode) || S_ISDIR(inode->i_mode))
        f->f_mode |= FMODE_ATOMIC_POS;
    const file_ops_table *fop = inode->i_fop;
    if (!fop) {
        path_put(&f->f_path);
        return -ENXIO; // the driver of a device or special node is absent
    }
    f->f_op = fop;
    if (fop->open) {
        int err = fop->open(inode, f);
        if (err) {
            f->f_op = nullptr;
            path_put(&f->f_path);
            return err;
        }
    }
    f->f_mode |= FMODE_OPENED;
    file_ra_state_init(&f->f_ra, f->f_mapping ? f->f_mapping : inode->i_mapping);
    if ((f->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        __atomic_add_fetch(&inode->i_readcount, 1, __ATOMIC_RELAXED);
    if (!fop->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    return 0;
}

file *filp_open(const char *name, int flags, umode_t mode)
{
    open_filter_old_flags(&flags, &mode);
    open_flags op;
    int err = build_open_flags((u64)(unsigned int)flags, mode, 0, &op);
    if (err)
        return (file *)ERR_PTR(err);
    filename *f = getname_kernel(name);
    if (IS_ERR(f))
        return (file *)f;
    file *r = do_filp_open(AT_FDCWD, f, &op);
    putname(f);
    return r;
}

file *file_open_root(const path *root, const char *name, int flags, umode_t mode)
{
    open_filter_old_flags(&flags, &mode);
    open_flags op;
    int err = build_open_flags((u64)(unsigned int)flags, mode, 0, &op);
    if (err)
        return (file *)ERR_PTR(err);
    filename *f = getname_kernel(name);
    if (IS_ERR(f))
        return (file *)f;
    file *r = path_openat_ex(AT_FDCWD, f, &op, root);
    putname(f);
    return r;
}

file *dentry_open(const path *p, int flags, const cred *c)
{
    file *f = alloc_empty_file(flags, c);
    if (IS_ERR(f))
        return f;
    f->f_path = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_mapping = f->f_inode->i_mapping;
    int err = vfs_open_file(f);
    if (err) {
        f->f_path = {};
        fput(f);
        return (file *)ERR_PTR(err);
    }
    return f;
}

int filp_close(file *filp, void *id)
{
    if (!__atomic_load_n(&filp->f_count, __ATOMIC_RELAXED)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    fput(filp);
    return retval;
}

int generic_file_open(inode *inode, file *filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > (loff_t_k)MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(inode *, file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

int stream_open(inode *, file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
    return 0;
}

int vfs_truncate(const path *p, loff_t_k length)
{
    inode *inode = p->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    if (length < 0)
        return -EINVAL;
    if (p->mnt->mnt_flags & MNT_READONLY)
        return -EROFS;
    int err = inode_permission(inode, MAY_WRITE);
    if (err)
        return err;
    inode_lock(inode);
    err = simple_setattr_size(inode, length);
    inode_unlock(inode);
    return err;
}

} // extern "C"
