// Writing back: the in-memory file systems have nothing to write, so sync
// and syncfs only check their arguments; fsync and fdatasync call the
// file's slot, which the in-memory files answer at once.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>

#define SYNC_FILE_RANGE_WAIT_BEFORE 1
#define SYNC_FILE_RANGE_WRITE 2
#define SYNC_FILE_RANGE_WAIT_AFTER 4
#define SYNC_FILE_RANGE_VALID 7

namespace {

long do_fsync(long fd, int datasync)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    int err = vfs_fsync(f, datasync);
    fput(f);
    return err;
}

} // namespace

extern "C" {

int vfs_fsync_range(file *f, loff_t_k start, loff_t_k end, int datasync)
{
    if (!f->f_op || !f->f_op->fsync) {
        // Regular files and directories of the in-memory file systems have
        // no slot and nothing to write back; other objects cannot sync.
        umode_t mode = file_inode(f)->i_mode;
        return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode) ? 0 : -EINVAL;
    }
    return f->f_op->fsync(f, start, end, datasync);
}

int vfs_fsync(file *f, int datasync) { return vfs_fsync_range(f, 0, 0x7fffffffffffffffll, datasync); }

int noop_fsync(file *, loff_t_k, loff_t_k, int) { return 0; }

long sys_sync() { return 0; }

long sys_syncfs(long fd)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    fput(f);
    return 0;
}

long sys_fsync(long fd) { return do_fsync(fd, 0); }
long sys_fdatasync(long fd) { return do_fsync(fd, 1); }

// arm_sync_file_range(fd, flags, offset, nbytes): the flags come second so
// that the two 64-bit values sit in register pairs.
long sys_arm_sync_file_range(long fd, long flags, long off_lo, long off_hi, long n_lo, long n_hi)
{
    loff_t_k offset = (loff_t_k)((u64)(u32)off_hi << 32 | (u32)off_lo);
    loff_t_k nbytes = (loff_t_k)((u64)(u32)n_hi << 32 | (u32)n_lo);
    if ((unsigned long)flags & ~(unsigned long)SYNC_FILE_RANGE_VALID)
        return -EINVAL;
    if (offset < 0 || nbytes < 0 || offset + nbytes < 0)
        return -EINVAL;
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    umode_t mode = file_inode(f)->i_mode;
    long err = (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode) || S_ISBLK(mode)) ? 0 : -ESPIPE;
    fput(f);
    return err;
}

} // extern "C"
