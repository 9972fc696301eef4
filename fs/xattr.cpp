// Extended attributes: the system calls by name, link name or descriptor.
// Names are "prefix.rest"; the file system's handler for the prefix keeps
// the value. Who may touch which prefix is decided here: "trusted." needs
// the administration right, setting "security." too (its capability record
// the file-capability right), "user." follows the file's permission bits
// and exists only on regular files and directories.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/xattr.h>

#define CAP_SETFCAP 31
#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_CAPS_NAME "security.capability"

namespace {

// The length compared is that of the prefix with its dot, so "user.a" matches "user." while
// "username" does not. The bare prefix matches as well.
bool has_prefix(const char *name, const char *p) { return !strncmp(name, p, strlen(p)); }

// Returns 0 or a negative error, before a handler is looked up. A prefix with no branch here is
// refused even if the file system has a handler for it, so a new prefix needs a rule in this
// function first.
int xattr_permission(inode *ino, const char *name, int mask)
{
    // The mask is not looked at: without the right, reading fails with -EPERM just as writing
    // does.
    if (has_prefix(name, XATTR_TRUSTED_PREFIX))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    if (has_prefix(name, XATTR_SECURITY_PREFIX)) {
        if (!(mask & MAY_WRITE))
            return 0;
        // The exact name must be tested before the general rule below, which would otherwise ask
        // for CAP_SYS_ADMIN instead of CAP_SETFCAP.
        if (!strcmp(name, XATTR_CAPS_NAME))
            return capable(CAP_SETFCAP) ? 0 : -EPERM;
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    }
    if (has_prefix(name, XATTR_USER_PREFIX)) {
        // On a device node or symbolic link, a write gets -EPERM, while a read gets -ENODATA, as
        // if the attribute were simply absent.
        if (!S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        // The sticky directories of others keep their attributes.
        if (S_ISDIR(ino->i_mode) && (ino->i_mode & S_ISVTX) && (mask & MAY_WRITE) && !inode_owner_or_capable(ino))
            return -EPERM;
        // Passing the sticky test is not enough: the permission bits still have to grant the
        // requested mask.
        return inode_permission(ino, mask);
    }
    if (has_prefix(name, XATTR_SYSTEM_PREFIX))
        return -EOPNOTSUPP; // no ACLs are kept
    return -EOPNOTSUPP;
}

// Either level can forbid writing: the mount the path was reached through, or the inode's own
// side. The same inode may thus be writable through one mount and not through another.
bool path_rdonly(const path *p) { return (p->mnt->mnt_flags & MNT_READONLY) || IS_RDONLY(p->dentry->d_inode); }

// The attribute name from user memory: 1 to 255 bytes, else ERANGE.
int copy_xattr_name(const char __user *uname, char *kname)
{
    // The limit is one above the longest name, so an overlong name shows itself: 255 bytes and a
    // terminator return 255, while 256 bytes without a terminator return 256 and are refused
    // below. On success kname is therefore always terminated.
    long len = strncpy_from_user(kname, uname, XATTR_NAME_MAX + 1);
    if (len < 0)
        return (int)len;
    if (len == 0 || len > XATTR_NAME_MAX)
        return -ERANGE;
    return 0;
}

// Serves both setting and removal; a null value means remove. A read-only file system is reported
// before a missing right, and a missing right before a missing handler.
int vfs_setxattr(const path *p, const char *name, const void *value, size_t size, int flags)
{
    inode *ino = p->dentry->d_inode;
    if (path_rdonly(p))
        return -EROFS;
    int err = xattr_permission(ino, name, MAY_WRITE);
    if (err)
        return err;
    // The resolver gets the address of this copy, and the handler is then passed rest, while name
    // keeps the full string.
    const char *rest = name;
    const xattr_handler *h = xattr_resolve_name(ino->i_sb->s_xattr, &rest);
    if (IS_ERR(h))
        return (int)PTR_ERR(h);
    if (!h->set)
        return -EOPNOTSUPP;
    // The handler's change and the new ctime are made under one hold of the inode lock. A failed
    // call leaves ctime alone.
    inode_lock(ino);
    err = h->set(h, p->dentry, ino, rest, value, size, flags);
    if (!err)
        ino->i_ctime = current_time(ino);
    inode_unlock(ino);
    return err;
}

ssize_t_k vfs_getxattr(const path *p, const char *name, void *value, size_t size)
{
    inode *ino = p->dentry->d_inode;
    int err = xattr_permission(ino, name, MAY_READ);
    if (err)
        return err;
    const char *rest = name;
    const xattr_handler *h = xattr_resolve_name(ino->i_sb->s_xattr, &rest);
    if (IS_ERR(h))
        return PTR_ERR(h);
    if (!h->get)
        return -EOPNOTSUPP;
    return h->get(h, p->dentry, ino, rest, value, size);
}

long setxattr_common(const path *p, const char __user *uname, const void __user *uvalue, size_t size, int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[XATTR_NAME_MAX + 1];
    int err = copy_xattr_name(uname, kname);
    if (err)
        return err;
    // Checked before the allocation, so a caller cannot make the kernel allocate more than
    // XATTR_SIZE_MAX bytes.
    if (size > XATTR_SIZE_MAX)
        return -E2BIG;
    void *kvalue = nullptr;
    if (size) {
        kvalue = kmalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, uvalue, size)) {
            kfree(kvalue);
            return -EFAULT;
        }
    }
    // An empty value is a value: only removal passes null to the handler.
    static const char empty = 0;
    err = vfs_setxattr(p, kname, kvalue ? kvalue : &empty, size, flags);
    // Frees kvalue, not the pointer handed on: for size 0 that was the static byte, while kvalue
    // stayed null.
    kfree(kvalue);
    return err;
}

long getxattr_common(const path *p, const char __user *uname, void __user *uvalue, size_t size)
{
    char kname[XATTR_NAME_MAX + 1];
    int err = copy_xattr_name(uname, kname);
    if (err)
        return err;
    // A large buffer is no error when reading, unlike an oversized value when setting; the size is
    // just cut to the limit.
    if (size > XATTR_SIZE_MAX)
        size = XATTR_SIZE_MAX;
    void *kvalue = nullptr;
    if (size) {
        kvalue = kzalloc(size, GFP_KERNEL);
        if (!kvalue)
            return -ENOMEM;
    }
    // With size 0 the handler gets a null buffer, and its result goes back without any copy, which
    // lets a caller ask for the length first.
    ssize_t_k r = vfs_getxattr(p, kname, kvalue, size);
    if (r > 0 && size && copy_to_user(uvalue, kvalue, (unsigned long)r))
        r = -EFAULT;
    else if (r > XATTR_SIZE_MAX)
        r = -E2BIG; // more than any caller may ask for
    kfree(kvalue);
    return r;
}

long listxattr_common(const path *p, char __user *ulist, size_t size)
{
    dentry *d = p->dentry;
    inode *ino = d->d_inode;
    if (size > XATTR_LIST_MAX)
        size = XATTR_LIST_MAX;
    char *klist = nullptr;
    if (size) {
        klist = (char *)kmalloc(size, GFP_KERNEL);
        if (!klist)
            return -ENOMEM;
    }
    // A file system without attributes lists none.
    ssize_t_k r = ino->i_op && ino->i_op->listxattr ? ino->i_op->listxattr(d, klist, size) : 0;
    if (r > 0 && size && copy_to_user(ulist, klist, (unsigned long)r))
        r = -EFAULT;
    else if (r > XATTR_LIST_MAX)
        r = -E2BIG;
    kfree(klist);
    return r;
}

long removexattr_common(const path *p, const char __user *uname)
{
    char kname[XATTR_NAME_MAX + 1];
    int err = copy_xattr_name(uname, kname);
    if (err)
        return err;
    // Removal shares the read-only check, the permission rules and the locking of setting.
    // XATTR_REPLACE demands an existing attribute, so removing an absent one is meant to fail
    // rather than pass silently.
    return vfs_setxattr(p, kname, nullptr, 0, XATTR_REPLACE);
}

// On success p holds references that the caller must drop with path_put; with_path does so. The
// copied name is released whether or not the lookup succeeded.
int xattr_path(const char __user *name, bool follow, path *p)
{
    filename *f = getname(name);
    int err = filename_lookup(AT_FDCWD, f, follow ? LOOKUP_FOLLOW : 0, p, nullptr);
    putname(f);
    return err;
}

int xattr_fd(long fd, path *p)
{
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    *p = f->f_path;
    // The path's own references must be taken before fput, which may drop the last hold on the
    // file and with it the file's references.
    path_get(p);
    fput(f);
    return 0;
}

// Runs fn while the path is held and returns its result; on a failed lookup fn is not called. The
// path is a local released right afterwards, so fn must not keep the pointer.
template <typename Fn> long with_path(const char __user *name, bool follow, Fn fn)
{
    path p;
    int err = xattr_path(name, follow, &p);
    if (err)
        return err;
    long r = fn(&p);
    path_put(&p);
    return r;
}

// The descriptor twin of with_path, with the same contract for fn.
template <typename Fn> long with_fd(long fd, Fn fn)
{
    path p;
    int err = xattr_fd(fd, &p);
    if (err)
        return err;
    long r = fn(&p);
    path_put(&p);
    return r;
}

} // namespace

extern "C" {

long sys_setxattr(long pathname, long name, long value, long size, long flags)
{
    return with_path((const char *)pathname, true, [&](const path *p) {
        return setxattr_common(p, (const char *)name, (const void *)value, (size_t)size, (int)flags);
    });
}
// Without following, the link itself is the target. Setting a "user." name on a symbolic link thus
// ends in -EPERM from xattr_permission, if the mount is writable.
long sys_lsetxattr(long pathname, long name, long value, long size, long flags)
{
    return with_path((const char *)pathname, false, [&](const path *p) {
        return setxattr_common(p, (const char *)name, (const void *)value, (size_t)size, (int)flags);
    });
}
long sys_fsetxattr(long fd, long name, long value, long size, long flags)
{
    return with_fd(fd, [&](const path *p) {
        return setxattr_common(p, (const char *)name, (const void *)value, (size_t)size, (int)flags);
    });
}

long sys_getxattr(long pathname, long name, long value, long size)
{
    return with_path((const char *)pathname, true,
                     [&](const path *p) { return getxattr_common(p, (const char *)name, (void *)value, (size_t)size); });
}
// For a symbolic link, a "user." name gives -ENODATA here, whereas sys_getxattr would read from
// the link's target.
long sys_lgetxattr(long pathname, long name, long value, long size)
{
    return with_path((const char *)pathname, false,
                     [&](const path *p) { return getxattr_common(p, (const char *)name, (void *)value, (size_t)size); });
}
long sys_fgetxattr(long fd, long name, long value, long size)
{
    return with_fd(fd, [&](const path *p) { return getxattr_common(p, (const char *)name, (void *)value, (size_t)size); });
}

long sys_listxattr(long pathname, long list, long size)
{
    return with_path((const char *)pathname, true,
                     [&](const path *p) { return listxattr_common(p, (char *)list, (size_t)size); });
}
long sys_llistxattr(long pathname, long list, long size)
{
    return with_path((const char *)pathname, false,
                     [&](const path *p) { return listxattr_common(p, (char *)list, (size_t)size); });
}
long sys_flistxattr(long fd, long list, long size)
{
    return with_fd(fd, [&](const path *p) { return listxattr_common(p, (char *)list, (size_t)size); });
}

long sys_removexattr(long pathname, long name)
{
    return with_path((const char *)pathname, true,
                     [&](const path *p) { return removexattr_common(p, (const char *)name); });
}
long sys_lremovexattr(long pathname, long name)
{
    return with_path((const char *)pathname, false,
                     [&](const path *p) { return removexattr_common(p, (const char *)name); });
}
// The path copied from the open file includes its mount, so a read-only mount gives -EROFS here
// just as it does by name.
long sys_fremovexattr(long fd, long name)
{
    return with_fd(fd, [&](const path *p) { return removexattr_common(p, (const char *)name); });
}

} // extern "C"
