// File handles: an inode named by its file system's identity and a few
// words that find it again (name_to_handle_at, open_by_handle_at, and the
// records of fanotify and the fdinfo lines of the notification groups).
// Every file system here uses the one form, the 32-bit inode number and
// generation (type 1, 8 bytes).
#pragma once

#include <kavro/fs.h>
#include <kavro/types.h>

#define FILEID_INO32_GEN 1
#define FID_HANDLE_BYTES 8u
#define MAX_HANDLE_SZ 128u

struct inode_fid {
    u32 ino;
    u32 gen;
};
static_assert(sizeof(inode_fid) == FID_HANDLE_BYTES, "file handle");

static inline inode_fid inode_encode_fid(const inode *ino) { return {(u32)ino->i_ino, ino->i_generation}; }

// The identity statfs reports for a super block (f_fsid): the device
// number, in the first word.
static inline void sb_fsid(const super_block *sb, s32 fsid[2])
{
    fsid[0] = (s32)sb->s_dev;
    fsid[1] = 0;
}

extern "C" {
// The inode of `sb` that `fid` names, with a reference, or null when it is
// gone (or not in memory).
inode *inode_from_fid(super_block *sb, const inode_fid &fid);
long sys_name_to_handle_at(long dfd, long upath, long uhandle, long umnt_id, long flags, long);
long sys_open_by_handle_at(long mount_fd, long uhandle, long flags, long, long, long);
}
