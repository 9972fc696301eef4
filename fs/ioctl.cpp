// ioctl: the requests every descriptor answers (close-on-exec, blocking
// mode, signal-driven I/O, bytes readable) and the dispatch of the others
// to the file's ioctl slot.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/uaccess.h>

#define FIONREAD 0x541B
#define FIONBIO 0x5421
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460

namespace {

// The read-modify-write of f_flags runs under f_lock, so two threads changing different flags
// cannot undo each other's bit.
int set_status_flag(file *f, unsigned int flag, bool on)
{
    spin_lock(&f->f_lock);
    if (on)
        f->f_flags |= flag;
    else
        f->f_flags &= ~flag;
    spin_unlock(&f->f_lock);
    return 0;
}

long ioctl_fioasync(unsigned int fd, file *f, const int __user *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    bool want = on != 0;
    // A request for the state the file is already in succeeds here, so the fasync slot is called
    // only for a change.
    if (want == ((f->f_flags & FASYNC) != 0))
        return 0;
    if (f->f_op && f->f_op->fasync) {
        int err = f->f_op->fasync((int)fd, f, want);
        if (err < 0)
            return err;
    } else if (want) {
        return -ENOTTY; // the file cannot signal readiness
    }
    // Reached only after the slot, if there is one, accepted the change; a failed call leaves
    // FASYNC as it was.
    return set_status_flag(f, FASYNC, want);
}

long vfs_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    if (!f->f_op || !f->f_op->unlocked_ioctl)
        return -ENOTTY;
    long err = f->f_op->unlocked_ioctl(f, cmd, arg);
    // User space sees the same -ENOTTY for a request the slot does not know as for a file without
    // a slot.
    return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

long do_vfs_ioctl(file *f, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    void __user *argp = (void *)arg;
    inode *i = file_inode(f);
    switch (cmd) {
    case FIOCLEX:
        // Close-on-exec belongs to the descriptor and not to the open file, hence fd is passed and
        // f is not.
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO: {
        int on;
        if (get_user(on, (const int *)argp))
            return -EFAULT;
        return set_status_flag(f, O_NONBLOCK, on != 0);
    }
    case FIOASYNC:
        return ioctl_fioasync(fd, f, (const int *)argp);
    case FIOQSIZE:
        if (S_ISDIR(i->i_mode) || S_ISREG(i->i_mode) || S_ISLNK(i->i_mode)) {
            loff_t_k size = i_size_read(i);
            return copy_to_user(argp, &size, sizeof size) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIONREAD:
        // Regular files answer from their size; everything else (pipes,
        // terminals, sockets) from its own slot.
        if (S_ISREG(i->i_mode)) {
            loff_t_k left = i_size_read(i) - f->f_pos;
            // Clamped to what an int holds: size 100 at position 40 gives 60, position 150 gives
            // 0, and 3 GiB left gives 0x7fffffff.
            int n = left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : (int)left;
            return put_user(n, (int *)argp);
        }
        return vfs_ioctl(f, cmd, arg);
    default:
        return vfs_ioctl(f, cmd, arg);
    }
}

} // namespace

extern "C" {

long sys_ioctl(long fd, long cmd, long arg)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    // The reference from fget keeps the file alive during the request, even if another thread
    // closes fd.
    long err = do_vfs_ioctl(f, (unsigned int)fd, (unsigned int)cmd, (unsigned long)arg);
    fput(f);
    return err;
}

} // extern "C"
