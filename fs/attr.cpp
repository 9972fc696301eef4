// Owners, modes, times and access checks of an inode: the kernel routines
// by name and the system calls by name or descriptor.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/uaccess.h>

// Implements permission, ownership, timestamp and access-check operations on inodes. Entry points
// first turn a name or a descriptor into a path that holds a reference, pass it to a shared worker
// that checks permission and then works on the inode, and drop the reference with path_put on
// success and failure alike. The workers for mode, owner and times refuse a read-only path first,
// change the inode under its lock, and notify watchers after unlocking. System calls also convert
// raw register values and user structures to kernel form before that.
#define UTIME_NOW ((1l << 30) - 1l)
// Both markers lie above 999999999 (this one is 1073741822), so they can't collide with a real
// nanosecond count.
#define UTIME_OMIT ((1l << 30) - 2l)
#define AT_EACCESS 0x200

namespace {

// For names already in kernel memory. On success the caller owns a reference on *p and must
// release it with path_put; the filename is released here whatever the result.
int attr_lookup(int dfd, const char *name, bool follow, path *p)
{
    filename *f = getname_kernel(name);
    int err = filename_lookup(dfd, f, follow ? LOOKUP_FOLLOW : 0, p, nullptr);
    putname(f);
    return err;
}

// The user's name (AT_EMPTY_PATH allowing an empty one for the descriptor
// itself), looked up from dfd.
int user_attr_lookup(int dfd, const char __user *name, int at_flags, path *p)
{
    unsigned int lookup = (at_flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
    if (at_flags & AT_EMPTY_PATH)
        lookup |= LOOKUP_EMPTY;
    filename *f = getname_uflags(name, at_flags);
    int err = filename_lookup(dfd, f, lookup, p, nullptr);
    putname(f);
    return err;
}

// Resolves a descriptor to the same kind of referenced path a name lookup gives, so callers can
// treat both alike.
int fd_path(long fd, path *p)
{
    file *f = fget_raw((unsigned int)fd);
    if (!f)
        return -EBADF;
    *p = f->f_path;
    // The path's own reference must be taken before fput, because dropping the last reference to
    // the file could release the mount and dentry that *p points to.
    path_get(p);
    fput(f);
    return 0;
}

// Either level is enough to refuse a write: a mount may be read-only while its file system is
// writable elsewhere, and the reverse.
bool path_rdonly(const path *p) { return (p->mnt->mnt_flags & MNT_READONLY) || IS_RDONLY(p->dentry->d_inode); }

int chmod_common(const path *p, umode_t mode)
{
    inode *i = p->dentry->d_inode;
    if (path_rdonly(p))
        return -EROFS;
    if (!inode_owner_or_capable(i))
        return -EPERM;
    inode_lock(i);
    // Without the group (or the right to set it), set-group-id is cleared.
    if ((mode & S_ISGID) && !in_group_p(i->i_gid) && !capable(CAP_FSETID))
        mode &= (umode_t)~S_ISGID;
    // The file type bits come from the inode and can't be altered by the caller; only the low
    // twelve bits are replaced. For example, 0100644 with mode 04755 becomes 0104755.
    i->i_mode = (umode_t)((i->i_mode & S_IFMT) | (mode & 07777));
    i->i_ctime = current_time(i);
    inode_unlock(i);
    fsnotify_change(p->dentry, false);
    return 0;
}

// INVALID_UID or INVALID_GID leaves that id as it is. Both ids are judged before either is
// written, so a refused call changes nothing.
int chown_common(const path *p, kuid_t user, kgid_t group)
{
    inode *i = p->dentry->d_inode;
    if (path_rdonly(p))
        return -EROFS;
    // The owner may change the group to one of its own; everything else
    // needs the right to change owners.
    bool uid_ok = user == INVALID_UID || user == i->i_uid;
    // The owner's exception holds only while the uid stays the same. An owner with uid 1000 who
    // belongs to group 20 may pass (unchanged, 20), but (0, 20) makes uid_ok false and needs
    // CAP_CHOWN.
    bool gid_ok = group == INVALID_GID || group == i->i_gid ||
                  (current_fsuid() == i->i_uid && uid_ok && in_group_p(group));
    if ((!uid_ok || !gid_ok) && !capable(CAP_CHOWN))
        return -EPERM;
    inode_lock(i);
    if (user != INVALID_UID)
        i->i_uid = user;
    if (group != INVALID_GID)
        i->i_gid = group;
    // A change of owner clears set-user-id, and set-group-id of a group
    // executable file, of non-directories.
    if ((user != INVALID_UID || group != INVALID_GID) && !S_ISDIR(i->i_mode)) {
        umode_t m = i->i_mode;
        m &= (umode_t)~S_ISUID;
        // Both bits must be present. Mode 06755 ends as 0755, while 02644 keeps its set-group-id
        // bit because the group can't execute the file.
        if ((m & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
            m &= (umode_t)~S_ISGID;
        i->i_mode = m;
    }
    i->i_ctime = current_time(i);
    inode_unlock(i);
    fsnotify_change(p->dentry, false);
    return 0;
}

// times: null for now; otherwise two entries, each possibly UTIME_NOW or
// UTIME_OMIT.
int utimes_common(const path *p, const timespec64 *times)
{
    inode *i = p->dentry->d_inode;
    if (path_rdonly(p))
        return -EROFS;
    // One UTIME_NOW paired with UTIME_OMIT or an explicit time doesn't count as "now", so write
    // permission alone isn't enough for it and the caller must pass the owner check.
    bool both_now = !times || (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW);
    // With nothing to change, this succeeds before any ownership check and leaves the change time
    // alone, though a read-only path has already failed.
    if (times && times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return 0;
    if (both_now) {
        // Setting the current time: the owner or whoever may write.
        if (!inode_owner_or_capable(i)) {
            int err = inode_permission(i, MAY_WRITE);
            if (err)
                return err;
        }
    } else if (!inode_owner_or_capable(i)) {
        return -EPERM;
    }
    inode_lock(i);
    // Read once so that each field set to the current time gets an identical value.
    timespec64 now = current_time(i);
    // Entry 0 is the access time and entry 1 the modification time. An omitted entry matches
    // neither branch and keeps its old value; explicit times are cut to what the inode's file
    // system can store.
    for (int k = 0; k < 2; k++) {
        timespec64 *dst = k ? &i->i_mtime : &i->i_atime;
        if (!times || times[k].tv_nsec == UTIME_NOW)
            *dst = now;
        else if (times[k].tv_nsec != UTIME_OMIT)
            *dst = timestamp_truncate(times[k], i);
    }
    i->i_ctime = now;
    inode_unlock(i);
    fsnotify_change(p->dentry, false);
    return 0;
}

// Accepts 0 to 999999999 plus the two markers, so 1000000000 is rejected. Checking here lets
// utimes_common treat whatever isn't a marker as a real time.
bool valid_nsec(long nsec) { return (nsec >= 0 && nsec <= 999999999) || nsec == UTIME_NOW || nsec == UTIME_OMIT; }

// utimensat with the times in kernel form (null: now).
long do_utimensat(int dfd, const char __user *name, const timespec64 *times, int flags)
{
    if (times && (!valid_nsec(times[0].tv_nsec) || !valid_nsec(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    path p;
    int err;
    if (!name) {
        // futimens: the descriptor itself.
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        err = fd_path(dfd, &p);
    } else {
        err = user_attr_lookup(dfd, name, flags, &p);
    }
    if (err)
        return err;
    err = utimes_common(&p, times);
    path_put(&p);
    return err;
}

long do_faccessat(int dfd, const char __user *name, int mode, int flags)
{
    // Only the read, write and execute bits are accepted; mode 0 passes too and requests none of
    // them.
    if (mode & ~7)
        return -EINVAL;
    if (flags & ~(AT_EACCESS | AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    // The check uses the caller's file-system identity (the real ids equal
    // it unless a set-ID program runs).
    path p;
    int err = user_attr_lookup(dfd, name, flags, &p);
    if (err)
        return err;
    inode *i = p.dentry->d_inode;
    err = inode_permission(i, mode | MAY_ACCESS);
    // Runs only after the permission check succeeds, so a denial takes precedence over -EROFS.
    // Devices, pipes and sockets are left out, since writing to them doesn't modify the file
    // system they are named on.
    if (!err && (mode & MAY_WRITE) && (S_ISREG(i->i_mode) || S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)) &&
        path_rdonly(&p))
        err = -EROFS;
    path_put(&p);
    return err;
}

// Narrowing to 32 bits first makes -1 match whether the register value was sign-extended or
// zero-extended.
kuid_t uid_arg(long v) { return (u32)v == 0xffffffffu ? INVALID_UID : (kuid_t)(u32)v; }
kgid_t gid_arg(long v) { return (u32)v == 0xffffffffu ? INVALID_GID : (kgid_t)(u32)v; }

long user_fchownat(int dfd, const char __user *name, kuid_t user, kgid_t group, int flag)
{
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    path p;
    int err = user_attr_lookup(dfd, name, flag, &p);
    if (err)
        return err;
    err = chown_common(&p, user, group);
    path_put(&p);
    return err;
}

long do_fchown(long fd, kuid_t user, kgid_t group)
{
    path p;
    int err = fd_path(fd, &p);
    if (err)
        return err;
    err = chown_common(&p, user, group);
    path_put(&p);
    return err;
}

struct old_timespec32 {
    s32 tv_sec;
    s32 tv_nsec;
};
struct timespec64_user {
    s64 tv_sec;
    s64 tv_nsec;
};
struct old_timeval32 {
    s32 tv_sec;
    s32 tv_usec;
};

} // namespace

extern "C" {

int do_fchmodat(int dfd, const char *name, umode_t mode)
{
    path p;
    int err = attr_lookup(dfd, name, true, &p);
    if (err)
        return err;
    err = chmod_common(&p, mode);
    path_put(&p);
    return err;
}

int do_fchownat(int dfd, const char *name, kuid_t user, kgid_t group, int flag)
{
    path p;
    int err = attr_lookup(dfd, name, !(flag & AT_SYMLINK_NOFOLLOW), &p);
    if (err)
        return err;
    err = chown_common(&p, user, group);
    path_put(&p);
    return err;
}

// Both entries of times are read unconditionally, so the pointer must not be null, and UTIME_NOW
// and UTIME_OMIT have no special meaning here.
int do_utimes_kernel(int dfd, const char *name, const timespec64 *times, int flags)
{
    path p;
    int err = attr_lookup(dfd, name, !(flags & AT_SYMLINK_NOFOLLOW), &p);
    if (err)
        return err;
    inode *i = p.dentry->d_inode;
    if (!inode_owner_or_capable(i)) {
        err = -EPERM;
    } else {
        inode_lock(i);
        i->i_atime = timestamp_truncate(times[0], i);
        i->i_mtime = timestamp_truncate(times[1], i);
        i->i_ctime = current_time(i);
        inode_unlock(i);
    }
    path_put(&p);
    return err;
}

// ---- the system calls ----

long sys_fchmodat(long dfd, long name, long mode)
{
    path p;
    int err = user_attr_lookup((int)dfd, (const char *)name, 0, &p);
    if (err)
        return err;
    err = chmod_common(&p, (umode_t)mode);
    path_put(&p);
    return err;
}
long sys_chmod(long name, long mode) { return sys_fchmodat(AT_FDCWD, name, mode); }
long sys_fchmod(long fd, long mode)
{
    path p;
    int err = fd_path(fd, &p);
    if (err)
        return err;
    err = chmod_common(&p, (umode_t)mode);
    path_put(&p);
    return err;
}

long sys_fchownat(long dfd, long name, long user, long group, long flag)
{
    return user_fchownat((int)dfd, (const char *)name, uid_arg(user), gid_arg(group), (int)flag);
}
long sys_chown32(long name, long user, long group)
{
    return user_fchownat(AT_FDCWD, (const char *)name, uid_arg(user), gid_arg(group), 0);
}
long sys_lchown32(long name, long user, long group)
{
    return user_fchownat(AT_FDCWD, (const char *)name, uid_arg(user), gid_arg(group), AT_SYMLINK_NOFOLLOW);
}
long sys_fchown32(long fd, long user, long group) { return do_fchown(fd, uid_arg(user), gid_arg(group)); }
long sys_faccessat(long dfd, long name, long mode) { return do_faccessat((int)dfd, (const char *)name, (int)mode, 0); }
long sys_faccessat2(long dfd, long name, long mode, long flags)
{
    return do_faccessat((int)dfd, (const char *)name, (int)mode, (int)flags);
}
long sys_access(long name, long mode) { return do_faccessat(AT_FDCWD, (const char *)name, (int)mode, 0); }

long sys_utimensat(long dfd, long name, long utimes, long flags)
{
    timespec64 t[2];
    if (utimes) {
        old_timespec32 u[2];
        if (copy_from_user(u, (const void *)utimes, sizeof u))
            return -EFAULT;
        for (int k = 0; k < 2; k++)
            t[k] = {(s64)u[k].tv_sec, (long)u[k].tv_nsec};
    }
    // t is filled only when the caller gave times; otherwise null is passed, which means the
    // current time for both.
    return do_utimensat((int)dfd, (const char *)name, utimes ? t : nullptr, (int)flags);
}

long sys_utimensat_time64(long dfd, long name, long utimes, long flags)
{
    timespec64 t[2];
    if (utimes) {
        timespec64_user u[2];
        if (copy_from_user(u, (const void *)utimes, sizeof u))
            return -EFAULT;
        for (int k = 0; k < 2; k++) {
            // The upper word of the nanoseconds is ignored for 32-bit callers.
            t[k] = {u[k].tv_sec, (long)(s32)u[k].tv_nsec};
        }
    }
    return do_utimensat((int)dfd, (const char *)name, utimes ? t : nullptr, (int)flags);
}

long sys_futimesat(long dfd, long name, long utimes)
{
    timespec64 t[2];
    if (utimes) {
        old_timeval32 u[2];
        if (copy_from_user(u, (const void *)utimes, sizeof u))
            return -EFAULT;
        for (int k = 0; k < 2; k++) {
            // The range check keeps the product below one second: 999999 becomes 999999000
            // nanoseconds, so no microsecond value can turn into one of the markers.
            if (u[k].tv_usec < 0 || u[k].tv_usec >= 1000000)
                return -EINVAL;
            t[k] = {(s64)u[k].tv_sec, (long)u[k].tv_usec * 1000};
        }
    }
    // A null name must stop here, because do_utimensat would take it as a request to act on dfd
    // itself.
    if (!name)
        return -EFAULT;
    return do_utimensat((int)dfd, (const char *)name, utimes ? t : nullptr, 0);
}
long sys_utimes(long name, long utimes) { return sys_futimesat(AT_FDCWD, name, utimes); }

} // extern "C"
