// Descriptor operations: dup, dup2, dup3 and fcntl (descriptor flags, file
// status flags, the owner for signal-driven I/O and record locks).
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/uaccess.h>

#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14
#define F_OFD_GETLK 36
#define F_OFD_SETLK 37
#define F_OFD_SETLKW 38
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030
// The pipe code's size commands, installed at its start-up.
extern "C" long (*pipe_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);
// The seal commands of memory files, installed by tmpfs at its start-up.
extern "C" long (*memfd_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);
// Both hook pointers start out null. Until one is set, do_fcntl answers the commands it serves
// with -EINVAL.
long (*memfd_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
long (*pipe_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#define FD_CLOEXEC 1

// The status flags F_SETFL may change.
#define SETFL_MASK (O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME | FASYNC)

namespace {

// Returns the lowest free number at or above `from`: with 10 and 11 in use, a `from` of 10 gives
// 12. The table gets a reference of its own through get_file, because fcntl_common drops the one
// it holds when the command ends.
int f_dupfd(unsigned int from, file *f, unsigned int flags)
{
    unsigned long nofile = current_nofile_limit();
    // A start outside the limit is a bad argument, not a full table. With a limit of 1024, a
    // `from` of 1024 gives -EINVAL here, while 1023 with that number taken gives -EMFILE from
    // alloc_fd.
    if (from >= nofile)
        return -EINVAL;
    // The limit is an unsigned long and may be huge, but descriptors come back as int with
    // negative values meaning errors, so the search end is capped at 0x7fffffff.
    int fd = alloc_fd(current_files(), from, nofile > 0x7fffffffu ? 0x7fffffffu : (unsigned int)nofile, flags);
    if (fd >= 0)
        fd_install((unsigned int)fd, get_file(f));
    return fd;
}

// Tests that can refuse the change run first and f_flags is written last, so a refusal by the
// permission check, check_flags or fasync leaves the stored flags as they were.
int setfl(int fd, file *f, unsigned long arg)
{
    inode *i = file_inode(f);
    // Permission is needed just for turning O_NOATIME on. Passing it again when it is already set,
    // or clearing it, skips the owner check.
    if ((arg & O_NOATIME) && !(f->f_flags & O_NOATIME) && !inode_owner_or_capable(i))
        return -EPERM;
    if (f->f_op && f->f_op->check_flags) {
        int err = f->f_op->check_flags((int)arg);
        if (err)
            return err;
    }
    // Signal-driven I/O is switched through the file's fasync slot.
    if (((arg ^ f->f_flags) & FASYNC) && f->f_op && f->f_op->fasync) {
        // The XOR above is nonzero for FASYNC only when the request flips that bit, so repeating
        // the current setting does not call the handler. A negative result aborts before f_flags
        // changes; a positive one counts as success.
        int err = f->f_op->fasync(fd, f, (arg & FASYNC) != 0);
        if (err < 0)
            return err;
        if (err > 0)
            err = 0;
    }
    spin_lock(&f->f_lock);
    // Bits inside the mask come from arg, the rest from the file. A file with O_RDWR | O_APPEND
    // given O_NONBLOCK ends as O_RDWR | O_NONBLOCK: the access mode survives, append is dropped
    // since arg lacks it. Other bits in arg are ignored without an error. The lock keeps two such
    // read-modify-writes from losing each other's result.
    f->f_flags = (unsigned int)((arg & SETFL_MASK) | (f->f_flags & ~(unsigned int)SETFL_MASK));
    spin_unlock(&f->f_lock);
    return 0;
}

// The flags F_GETFL shows: the open-time-only bits are gone after open.
unsigned int getfl(const file *f) { return f->f_flags & ~(unsigned int)(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC); }

// The caller must hold a reference on f for the whole call. Both fd and f are needed:
// close-on-exec belongs to the descriptor number, while status flags and owner belong to the file
// and are shared by its duplicates.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file *f, bool fcntl64)
{
    switch (cmd) {
    case F_DUPFD:
        return f_dupfd((unsigned int)arg, f, 0);
    case F_DUPFD_CLOEXEC:
        return f_dupfd((unsigned int)arg, f, O_CLOEXEC);
    case F_GETFD:
        return fd_is_cloexec((unsigned int)fd) ? FD_CLOEXEC : 0;
    case F_SETFD:
        set_close_on_exec((unsigned int)fd, arg & FD_CLOEXEC);
        return 0;
    case F_GETFL:
        return (long)getfl(f);
    case F_SETFL:
        return setfl(fd, f, arg);
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case F_GETLK64:
    case F_SETLK64:
    case F_SETLKW64:
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        return posix_lock_fcntl(fd, f, cmd, (void *)arg, fcntl64);
    case F_GETOWN:
        return f->f_owner_pid;
    case F_SETOWN:
        f->f_owner_pid = (int)arg;
        return 0;
    case F_GETSIG:
        return f->f_owner_signum;
    case F_SETSIG:
        // arg is unsigned, so a negative signal number turns into a huge value and fails this test
        // too. Zero is accepted.
        if (arg > 64)
            return -EINVAL;
        f->f_owner_signum = (int)arg;
        return 0;
    case F_GETLEASE:
        return 2; // F_UNLCK: no leases are taken
    case F_NOTIFY:
        return fcntl_dirnotify(fd, f, arg);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
        // The pipe code answers these (it installs its handler when it
        // starts); nothing else has a pipe size.
        return pipe_fcntl_hook ? pipe_fcntl_hook(f, cmd, arg) : -EINVAL;
    case F_ADD_SEALS:
    case F_GET_SEALS:
        return memfd_fcntl_hook ? memfd_fcntl_hook(f, cmd, arg) : -EINVAL;
    default:
        return -EINVAL;
    }
}

// Commands that work on path-only descriptors too.
bool check_fcntl_cmd(unsigned int cmd)
{
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL;
}

// Looks the file up with fget_raw so that path-only descriptors are found as well, then limits
// those to the commands check_fcntl_cmd accepts; any other command on them gives -EBADF. The
// reference is held across do_fcntl, so a close on another thread cannot free the file midway.
long fcntl_common(long fd, long cmd, long arg, bool fcntl64)
{
    file *f = fget_raw((unsigned int)fd);
    if (!f)
        return -EBADF;
    long err = -EBADF;
    if (!(f->f_mode & FMODE_PATH) || check_fcntl_cmd((unsigned int)cmd))
        err = do_fcntl((int)fd, (unsigned int)cmd, (unsigned long)arg, f, fcntl64);
    fput(f);
    return err;
}

} // namespace

extern "C" {

long sys_dup3(long oldfd, long newfd, long flags)
{
    if (flags & ~(long)O_CLOEXEC)
        return -EINVAL;
    if (oldfd == newfd)
        return -EINVAL;
    // Narrowing to unsigned int first turns a newfd of -1 into 0xffffffff, which fails against a
    // limit such as 1024 with -EBADF.
    if ((unsigned long)(unsigned int)newfd >= current_nofile_limit())
        return -EBADF;
    file *f = fget_raw((unsigned int)oldfd);
    if (!f)
        return -EBADF;
    // replace_fd_flags takes its own reference for the table, so the lookup reference is dropped
    // below on success and on failure alike.
    int ret = replace_fd_flags((unsigned int)newfd, f, (unsigned int)flags);
    fput(f);
    return ret;
}

long sys_dup2(long oldfd, long newfd)
{
    // Equal numbers succeed here if the descriptor is open, and its close-on-exec flag stays as it
    // is. This must be settled before calling sys_dup3, which rejects equal numbers with -EINVAL.
    if (oldfd == newfd) {
        file *f = fget_raw((unsigned int)oldfd);
        if (!f)
            return -EBADF;
        fput(f);
        return newfd;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(long fildes)
{
    file *f = fget_raw((unsigned int)fildes);
    if (!f)
        return -EBADF;
    // The reference from fget_raw passes to the table through fd_install, so fput runs only when
    // no number could be reserved.
    int fd = get_unused_fd_flags(0);
    if (fd >= 0)
        fd_install((unsigned int)fd, f);
    else
        fput(f);
    return fd;
}

long sys_fcntl(long fd, long cmd, long arg) { return fcntl_common(fd, cmd, arg, false); }
long sys_fcntl64(long fd, long cmd, long arg) { return fcntl_common(fd, cmd, arg, true); }

} // extern "C"
