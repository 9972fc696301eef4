// File handles from user space: name_to_handle_at gives the handle of a
// path (and the id of the mount it was reached through), open_by_handle_at
// opens the file a handle names again, relative to any file of the same
// file system. Finding a file by its handle bypasses the directories'
// search permissions, hence CAP_DAC_READ_SEARCH for the second.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/exportfs.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>

#include "internal.h"

namespace {

// The user's struct file_handle: the size of what follows, the type, the
// bytes.
struct file_handle_hdr {
    u32 handle_bytes;
    s32 handle_type;
};

} // namespace

extern "C" {

inode *inode_from_fid(super_block *sb, const inode_fid &fid)
{
    inode *found = nullptr, *i;
    spin_lock(&sb->s_inode_list_lock);
    list_for_each_entry(i, &sb->s_inodes, i_sb_list) {
        if ((u32)i->i_ino != fid.ino || i->i_generation != fid.gen || (i->i_state & (I_FREEING | I_NEW)))
            continue;
        ihold(i);
        found = i;
        break;
    }
    spin_unlock(&sb->s_inode_list_lock);
    return found;
}

long sys_name_to_handle_at(long dfd, long upath, long uhandle, long umnt_id, long flags, long)
{
    if (flags & ~(long)(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned int lookup = (flags & AT_SYMLINK_FOLLOW) ? LOOKUP_FOLLOW : 0;
    if (flags & AT_EMPTY_PATH)
        lookup |= LOOKUP_EMPTY;
    path p;
    int err = user_path_at((int)dfd, (const char __user *)upath, lookup, &p);
    if (err)
        return err;
    file_handle_hdr __user *uh = (file_handle_hdr __user *)uhandle;
    u32 room;
    long ret = 0;
    if (get_user(room, &uh->handle_bytes)) {
        ret = -EFAULT;
    } else if (room > MAX_HANDLE_SZ) {
        ret = -EINVAL;
    } else {
        inode_fid fid = inode_encode_fid(p.dentry->d_inode);
        file_handle_hdr h = {FID_HANDLE_BYTES, FILEID_INO32_GEN};
        // Too small a buffer learns the size it needs, with no handle.
        if (room < FID_HANDLE_BYTES)
            ret = put_user(FID_HANDLE_BYTES, &uh->handle_bytes) ? -EFAULT : -EOVERFLOW;
        else if (copy_to_user(uh, &h, sizeof h) || copy_to_user(uh + 1, &fid, sizeof fid))
            ret = -EFAULT;
        int id = real_mount(p.mnt)->mnt_id;
        if (ret != -EFAULT && put_user(id, (int __user *)umnt_id))
            ret = -EFAULT;
    }
    path_put(&p);
    return ret;
}

long sys_open_by_handle_at(long mount_fd, long uhandle, long flags, long, long, long)
{
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    file_handle_hdr h;
    inode_fid fid;
    const file_handle_hdr __user *uh = (const file_handle_hdr __user *)uhandle;
    if (copy_from_user(&h, uh, sizeof h))
        return -EFAULT;
    if (!h.handle_bytes || h.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    // Only the one form exists: anything else names nothing here.
    if (h.handle_type != FILEID_INO32_GEN || h.handle_bytes != FID_HANDLE_BYTES)
        return -ESTALE;
    if (copy_from_user(&fid, uh + 1, sizeof fid))
        return -EFAULT;
    // The flags as open(2) takes them: with O_PATH the others are dropped.
    int oflags = (int)flags;
    umode_t mode = 0;
    open_filter_old_flags(&oflags, &mode);
    open_flags op;
    int err = build_open_flags((u64)(unsigned int)oflags, 0, 0, &op);
    if (err)
        return err;
    if (op.open_flag & (O_CREAT | __O_TMPFILE))
        return -EINVAL;
    path mnt;
    if (mount_fd == AT_FDCWD) {
        get_fs_pwd(current_fs(), &mnt);
    } else {
        file *mf = fget_raw((unsigned int)mount_fd);
        if (!mf)
            return -EBADF;
        mnt = mf->f_path;
        path_get(&mnt);
        fput(mf);
    }
    long ret;
    inode *ino = inode_from_fid(mnt.mnt->mnt_sb, fid);
    dentry *d = ino ? d_find_alias(ino) : nullptr;
    if (ino)
        iput(ino);
    if (!d) {
        ret = -ESTALE;
    } else {
        int fd = get_unused_fd_flags((unsigned int)oflags & O_CLOEXEC);
        if (fd < 0) {
            ret = fd;
        } else {
            path target = {mnt.mnt, d};
            file *f = open_path(&target, &op);
            if (IS_ERR(f)) {
                put_unused_fd((unsigned int)fd);
                ret = PTR_ERR(f);
            } else {
                fd_install((unsigned int)fd, f);
                ret = fd;
            }
        }
        dput(d);
    }
    path_put(&mnt);
    return ret;
}

} // extern "C"
