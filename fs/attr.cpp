// Owners, modes and times of an inode by name, for kernel callers.
#include <kavro/errno.h>
#include <kavro/fs.h>

static int attr_lookup(int dfd, const char *name, bool follow, path *p)
{
    filename *f = getname_kernel(name);
    int err = filename_lookup(dfd, f, follow ? LOOKUP_FOLLOW : 0, p, nullptr);
    putname(f);
    return err;
}

extern "C" {

int do_fchmodat(int dfd, const char *name, umode_t mode)
{
    path p;
    int err = attr_lookup(dfd, name, true, &p);
    if (err)
        return err;
    inode *i = p.dentry->d_inode;
    if (!inode_owner_or_capable(i)) {
        err = -EPERM;
    } else {
        inode_lock(i);
        i->i_mode = (umode_t)((i->i_mode & S_IFMT) | (mode & 07777));
        i->i_ctime = current_time(i);
        inode_unlock(i);
    }
    path_put(&p);
    return err;
}

int do_fchownat(int dfd, const char *name, kuid_t user, kgid_t group, int flag)
{
    path p;
    int err = attr_lookup(dfd, name, !(flag & AT_SYMLINK_NOFOLLOW), &p);
    if (err)
        return err;
    inode *i = p.dentry->d_inode;
    if (!capable(CAP_CHOWN)) {
        err = -EPERM;
    } else {
        inode_lock(i);
        if (user != INVALID_UID)
            i->i_uid = user;
        if (group != INVALID_GID)
            i->i_gid = group;
        i->i_ctime = current_time(i);
        inode_unlock(i);
    }
    path_put(&p);
    return err;
}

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

} // extern "C"
