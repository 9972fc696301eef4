// Opening files: the open request built from the user's flags, the checks
// of openat2, and the open and close of a file.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fanotify.h>

#include "internal.h"

// Turns user and kernel open requests into files, and holds the neighbouring calls that close,
// resize, reserve space or change the working and root directories. The older open calls filter
// their flags first and openat2 does not; both then meet in build_open_flags, which validates the
// request and splits it into open flags, access mode and lookup flags. The lookup is done by
// path_openat_ex or path_open_tmpfile, and vfs_open_file brings a file to its opened state. Size
// changes made here are done under the inode's lock.
#define VALID_OPEN_FLAGS 0x7fffc3u
#define O_PATH_FLAGS (O_DIRECTORY | O_NOFOLLOW | O_PATH | O_CLOEXEC)
#define VALID_RESOLVE_FLAGS 0x3fu
#ifndef CAP_SYS_TTY_CONFIG
#define CAP_SYS_TTY_CONFIG 26
#endif
// The no-notification bit of the internal flags (never valid from users).
#define FMODE_NONOTIFY_FLAG 0x4000000u

namespace {

// Indexed by the access bits of the flags: O_RDONLY, O_WRONLY, O_RDWR, and the remaining fourth
// value, which asks for both permissions. O_ACCMODE limits the index to these four entries.
const u8 acc_mode_table[4] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE, MAY_READ | MAY_WRITE};

} // namespace

extern "C" {

// Makes old-style arguments acceptable to build_open_flags, which rejects what this drops: unknown
// bits, extra bits next to O_PATH, and a mode when nothing is created. An open with O_RDONLY and
// mode 0644 therefore goes on with mode 0.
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

// Accepts a structure longer than the one known here as long as the extra bytes are zero, meaning
// that the caller uses none of the newer fields. If open_how has 24 bytes and size is 32, bytes 24
// to 31 must be 0, or the result is -E2BIG.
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

// Fills op, which is meaningful only when 0 is returned. For O_CREAT | O_WRONLY | O_TRUNC with
// mode 0644 it gives mode S_IFREG | 0644, access MAY_WRITE, intent LOOKUP_OPEN | LOOKUP_CREATE and
// lookup flag LOOKUP_FOLLOW.
int build_open_flags(u64 how_flags, u64 how_mode, u64 resolve, open_flags *op)
{
    // Tested on all 64 bits, before the cast below would cut off the upper half unseen.
    if (how_flags & ~(u64)(VALID_OPEN_FLAGS | O_CLOEXEC | FMODE_NONOTIFY_FLAG))
        return -EINVAL;
    // O_CLOEXEC belongs to the descriptor, not the file; the caller takes it from the original
    // flags when it reserves the number.
    unsigned int flags = (unsigned int)how_flags & ~(O_CLOEXEC | FMODE_NONOTIFY_FLAG);
    if (flags & ~VALID_OPEN_FLAGS)
        return -EINVAL;
    if (resolve & ~(u64)VALID_RESOLVE_FLAGS)
        return -EINVAL;
    // One refuses to leave the starting directory, the other treats it as the root; a lookup
    // cannot do both.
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
    // A lookup from the cache alone can neither create nor truncate; this
    // is decided before the rules of the flags themselves.
    if ((resolve & RESOLVE_CACHED) && (flags & (O_TRUNC | O_CREAT | __O_TMPFILE)))
        return -EAGAIN;
    int acc_mode = acc_mode_table[flags & O_ACCMODE];
    if (flags & __O_TMPFILE) {
        // An unnamed temporary file is requested by naming its directory, so O_DIRECTORY must
        // accompany the bit, and O_CREAT, which would create a name, must not.
        if ((flags & (__O_TMPFILE | O_DIRECTORY | O_CREAT)) != (__O_TMPFILE | O_DIRECTORY))
            return -EINVAL;
        // Without a name the file can be filled only through this descriptor, so read-only access
        // is refused.
        if (!(acc_mode & MAY_WRITE))
            return -EINVAL;
    }
    if (flags & O_PATH) {
        if (flags & ~O_PATH_FLAGS)
            return -EINVAL;
        // An O_PATH open only locates the object, so it asks for no read or write permission on
        // it.
        acc_mode = 0;
    }
    // Full sync includes data sync, so code that tests O_DSYNC alone also catches this case.
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    // Stored before O_EXCL adds O_NOFOLLOW below, so that addition shapes the lookup but does not
    // show up in the file's flags.
    op->open_flag = (int)flags;
    // Truncating changes the file, so even O_RDONLY | O_TRUNC needs write permission: the access
    // becomes MAY_READ | MAY_WRITE.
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
            // An exclusive create must fail if the name exists, even as a symbolic link, so the
            // last component is not followed. O_EXCL without O_CREAT has no effect here.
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
    if (resolve & RESOLVE_CACHED)
        lookup_flags |= LOOKUP_CACHED;
    op->lookup_flags = lookup_flags;
    return 0;
}

// Returns a file or an error pointer. The name stays with the caller, who must put it.
file *do_filp_open(int dfd, filename *pathname, const open_flags *op)
{
    if (op->open_flag & __O_TMPFILE)
        return path_open_tmpfile(dfd, pathname, op);
    return path_openat_ex(dfd, pathname, op, nullptr);
}

// The open behind every open call, with the name already copied in (the
// name is consumed).
static long do_sys_openat2_name(int dfd, filename *tmp, const open_how *how)
{
    open_flags op;
    // The flags are judged before the name's own error, so a request wrong in both ways reports
    // the flags.
    int err = build_open_flags(how->flags, how->mode, how->resolve, &op);
    if (err) {
        putname(tmp);
        return err;
    }
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    // The number is reserved before the open, so a full descriptor table fails the call before a
    // file is created or truncated. A failed open gives the number back.
    int fd = get_unused_fd_flags((unsigned int)how->flags & O_CLOEXEC);
    if (fd >= 0) {
        file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            fd = (int)PTR_ERR(f);
        } else {
            // From here the descriptor is visible to other threads, which may close it at once, so
            // f is not touched again.
            fd_install((unsigned int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

static long do_sys_openat2_how(int dfd, const char *name, const open_how *how)
{
    return do_sys_openat2_name(dfd, getname_kernel(name), how);
}

// Takes a name in kernel memory; the system calls use user_open, which copies the name from user
// space.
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

// Expects f_path, f_inode and f_flags to be set. Takes a reference on the path, and each failure
// drops it and leaves f_op null, so a file that failed to open has no operations to call.
int vfs_open_file(file *f)
{
    inode *inode = f->f_inode;
    path_get(&f->f_path);
    if (f->f_flags & O_PATH) {
        // An O_PATH file gets no operations, no open routine runs, and the notification calls
        // below are skipped.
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
    // A listener on the file may refuse the open.
    int perm = fsnotify_perm(f, FAN_OPEN_PERM);
    if (perm) {
        f->f_op = nullptr;
        path_put(&f->f_path);
        return perm;
    }
    if (fop->open) {
        int err = fop->open(inode, f);
        if (err) {
            f->f_op = nullptr;
            path_put(&f->f_path);
            return err;
        }
    }
    // A device's open may have put its driver's operations in place.
    fop = f->f_op;
    // Set only once the open routine has succeeded. The read and write capabilities that follow
    // need both the requested mode and a matching operation: a file opened for writing whose table
    // has neither write nor write_iter does not get FMODE_CAN_WRITE.
    f->f_mode |= FMODE_OPENED;
    file_ra_state_init(&f->f_ra, f->f_mapping ? f->f_mapping : inode->i_mapping);
    if ((f->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    // Counts files opened for reading only; one opened for reading and writing is left out.
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        __atomic_add_fetch(&inode->i_readcount, 1, __ATOMIC_RELAXED);
    if (!fop->llseek)
        f->f_mode &= ~FMODE_LSEEK;
    fsnotify_open(f);
    return 0;
}

// Opens by a kernel string, without allocating a descriptor. Failures come back as error pointers,
// not null.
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

// Like filp_open, but hands the given root to the lookup.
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

// Opens an object that has already been looked up, so no name is resolved and no permission is
// checked here; that is left to the caller.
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
        // The failed open has already dropped its path reference. Clearing the copy keeps fput
        // from finding a path that this file no longer holds.
        f->f_path = {};
        fput(f);
        return (file *)ERR_PTR(err);
    }
    return f;
}

// The caller's reference is dropped even when flush reports an error; the result only passes that
// error on, and the file must not be used afterwards.
int filp_close(file *filp, void *id)
{
    if (!__atomic_load_n(&filp->f_count, __ATOMIC_RELAXED)) {
        printk(KERN_ERR "VFS: Close: file count is 0\n");
        return 0;
    }
    int retval = 0;
    if (filp->f_op && filp->f_op->flush)
        retval = filp->f_op->flush(filp, id);
    // An O_PATH file skips the directory-notification and lock cleanup.
    if (!(filp->f_mode & FMODE_PATH)) {
        dnotify_flush(filp, id);
        locks_remove_posix(filp, id);
    }
    fput(filp);
    return retval;
}

// Refuses a file too large for a caller that did not announce 64-bit offsets with O_LARGEFILE; a
// size of exactly MAX_NON_LFS still opens.
int generic_file_open(inode *inode, file *filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > (loff_t_k)MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

// For use as, or from, an open routine. It runs after vfs_open_file has set these bits, so
// clearing them here lasts.
int nonseekable_open(inode *, file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

// Goes further than nonseekable_open: FMODE_ATOMIC_POS is cleared too, as a stream has no file
// position to protect.
int stream_open(inode *, file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    filp->f_mode |= FMODE_STREAM;
    return 0;
}

// Works on a path, so write permission is checked on the inode now; do_ftruncate relies on the
// mode the file was opened with instead.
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
    // Sent after the lock is released, and only if the size was really set.
    if (!err)
        fsnotify_change(p->dentry, true);
    return err;
}

// ---- the system calls ----

static long user_open(int dfd, const char __user *name, int flags, umode_t mode)
{
    open_filter_old_flags(&flags, &mode);
    open_how how = {(u64)(unsigned int)flags, mode, 0};
    return do_sys_openat2_name(dfd, getname(name), &how);
}

long sys_open(long name, long flags, long mode) { return user_open(AT_FDCWD, (const char *)name, (int)flags, (umode_t)mode); }
long sys_openat(long dfd, long name, long flags, long mode)
{
    return user_open((int)dfd, (const char *)name, (int)flags, (umode_t)mode);
}
long sys_creat(long name, long mode)
{
    return user_open(AT_FDCWD, (const char *)name, O_CREAT | O_WRONLY | O_TRUNC, (umode_t)mode);
}

long sys_openat2(long dfd, long name, long uhow, long usize)
{
    size_t size = (size_t)usize;
    // The size comes from the user, so it is bounded before it is used for the allocation.
    if (size < OPEN_HOW_SIZE_VER0)
        return -EINVAL;
    if (size > PATH_MAX)
        return -E2BIG;
    u8 *buf = (u8 *)kmalloc(size, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    open_how how;
    // The whole structure is copied into kernel memory first, so the bytes checked for zero and
    // the values used later come from one snapshot that user space cannot change in between.
    int err = copy_from_user(buf, (const void *)uhow, size) ? -EFAULT : copy_open_how(buf, size, &how);
    kfree(buf);
    if (err)
        return err;
    if (how.flags >> 32)
        return -EINVAL;
    return do_sys_openat2_name((int)dfd, getname((const char *)name), &how);
}

long sys_close(long fd) { return close_fd((unsigned int)fd); }

long sys_close_range(long fd, long max_fd, long flags)
{
    return ksys_close_range((unsigned int)fd, (unsigned int)max_fd, (unsigned int)flags);
}

static long do_truncate_user(const char __user *name, loff_t_k length)
{
    if (length < 0)
        return -EINVAL;
    filename *f = getname(name);
    path p;
    int err = filename_lookup(AT_FDCWD, f, LOOKUP_FOLLOW, &p, nullptr);
    putname(f);
    if (err)
        return err;
    err = vfs_truncate(&p, length);
    path_put(&p);
    return err;
}

// small marks the call with a 32-bit length, which needs O_LARGEFILE to go beyond MAX_NON_LFS; the
// 64-bit call passes false and skips that test.
static long do_ftruncate(long fd, loff_t_k length, bool small)
{
    if (length < 0)
        return -EINVAL;
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = -EINVAL;
    inode *i = f->f_inode;
    if (!(f->f_mode & FMODE_WRITE) || !S_ISREG(i->i_mode))
        err = S_ISDIR(i->i_mode) ? -EISDIR : -EINVAL;
    else if (small && length > (loff_t_k)MAX_NON_LFS && !(f->f_flags & O_LARGEFILE))
        err = -EINVAL;
    else if (f->f_flags & O_APPEND)
        err = -EPERM;
    else {
        inode_lock(i);
        err = simple_setattr_size(i, length);
        inode_unlock(i);
    }
    fput(f);
    return err;
}

// The cast keeps the sign, so a 32-bit length with its top bit set becomes negative and is refused
// with -EINVAL.
long sys_truncate(long name, long length) { return do_truncate_user((const char *)name, (s32)length); }
long sys_ftruncate(long fd, long length) { return do_ftruncate(fd, (s32)length, true); }
// The 64-bit lengths sit in an aligned register pair after a pad word.
long sys_truncate64(long name, long, long lo, long hi)
{
    // With hi = 1 and lo = 0 the length is 4294967296. The u32 casts matter: a low word with its
    // top bit set would otherwise be sign-extended and overwrite the high half.
    return do_truncate_user((const char *)name, (loff_t_k)((u64)(u32)hi << 32 | (u32)lo));
}
long sys_ftruncate64(long fd, long, long lo, long hi)
{
    return do_ftruncate(fd, (loff_t_k)((u64)(u32)hi << 32 | (u32)lo), false);
}

// Reserving space in an in-memory file is growing its size (unless asked
// to keep it).
int simple_fallocate(inode *i, int mode, loff_t_k offset, loff_t_k len)
{
    int err = 0;
    inode_lock(i);
    // Only grows: at size 100, offset 50 and length 30 end at 80 and change nothing, while length
    // 100 sets the size to 150. The comparison is made under the lock, so a size that has just
    // grown is not cut back.
    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > i_size_read(i))
        err = simple_setattr_size(i, offset + len);
    inode_unlock(i);
    return err;
}

// The checks run from arguments to file type, and the first that fails decides the error. A file
// with its own fallocate handles the accepted modes itself; others fall back to growing the size.
int vfs_fallocate(file *f, int mode, loff_t_k offset, loff_t_k len)
{
    inode *i = f->f_inode;
    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    // Punching a hole leaves the size alone, so callers must say so with FALLOC_FL_KEEP_SIZE.
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if (!(f->f_mode & FMODE_WRITE))
        return -EBADF;
    if (S_ISFIFO(i->i_mode))
        return -ESPIPE;
    if (S_ISDIR(i->i_mode))
        return -EISDIR;
    if (!S_ISREG(i->i_mode))
        return -ENODEV;
    if (offset + len > i->i_sb->s_maxbytes || offset + len < 0)
        return -EFBIG;
    if (f->f_op && f->f_op->fallocate)
        return (int)f->f_op->fallocate(f, mode, offset, len);
    // Without a routine of their own, files have no holes to punch.
    if (mode & FALLOC_FL_PUNCH_HOLE)
        return -EOPNOTSUPP;
    return simple_fallocate(i, mode, offset, len);
}

// fallocate(fd, mode, offset, len): both 64-bit values in register pairs.
long sys_fallocate(long fd, long mode, long off_lo, long off_hi, long len_lo, long len_hi)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = vfs_fallocate(f, (int)mode, (loff_t_k)((u64)(u32)off_hi << 32 | (u32)off_lo),
                             (loff_t_k)((u64)(u32)len_hi << 32 | (u32)len_lo));
    fput(f);
    return err;
}

static long user_path_dir(const char __user *name, path *p)
{
    filename *f = getname(name);
    int err = filename_lookup(AT_FDCWD, f, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, p, nullptr);
    putname(f);
    return err;
}

long sys_chdir(long name)
{
    path p;
    long err = user_path_dir((const char *)name, &p);
    if (err)
        return err;
    // Entering a directory needs search permission, the execute bit; being able to look it up is
    // not enough.
    err = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    if (!err)
        set_fs_pwd(current_fs(), &p);
    path_put(&p);
    return err;
}

long sys_fchdir(long fd)
{
    file *f = fget_raw((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = -ENOTDIR;
    if (d_is_dir(f->f_path.dentry)) {
        // Permission is checked at the time of the call, so a descriptor opened earlier does not
        // help if search permission has since been taken away.
        err = inode_permission(f->f_inode, MAY_EXEC | MAY_CHDIR);
        if (!err)
            set_fs_pwd(current_fs(), &f->f_path);
    }
    fput(f);
    return err;
}

long sys_chroot(long name)
{
    path p;
    long err = user_path_dir((const char *)name, &p);
    if (err)
        return err;
    err = inode_permission(p.dentry->d_inode, MAY_EXEC | MAY_CHDIR);
    // Checked after the directory's own permission, whose error therefore wins when both fail.
    if (!err && !capable(CAP_SYS_CHROOT))
        err = -EPERM;
    // Only the root is replaced. The working directory stays where it was, so a caller that wants
    // it inside the new root must change it separately.
    if (!err)
        set_fs_root(current_fs(), &p);
    path_put(&p);
    return err;
}

// No terminal is a controlling terminal yet: there is nothing to hang up.
long sys_vhangup()
{
    return capable(CAP_SYS_TTY_CONFIG) ? 0 : -EPERM;
}

} // extern "C"
