// File attributes: the kernel record the getattr operations fill, and the
// user layouts of this processor's stat family (32-bit words, 64-bit
// fields aligned to 8 as its procedure-call standard places them).
#pragma once

#include <kavro/fs.h>
#include <kavro/ktime.h>
#include <kavro/types.h>

#include <stddef.h>

// The host C library's headers carry the same values: host tests may have
// included them first.
#ifndef STATX_TYPE
#define STATX_TYPE 0x0001u
#define STATX_MODE 0x0002u
#define STATX_NLINK 0x0004u
#define STATX_UID 0x0008u
#define STATX_GID 0x0010u
#define STATX_ATIME 0x0020u
#define STATX_MTIME 0x0040u
#define STATX_CTIME 0x0080u
#define STATX_INO 0x0100u
#define STATX_SIZE 0x0200u
#define STATX_BLOCKS 0x0400u
#define STATX_BASIC_STATS 0x07ffu
#define STATX_BTIME 0x0800u
#define STATX_MNT_ID 0x1000u
#define STATX__RESERVED 0x80000000u
#define STATX_ATTR_MOUNT_ROOT 0x2000u
#endif

struct kstat {
    u32 result_mask;
    umode_t mode;
    unsigned int nlink;
    u32 blksize;
    u64 attributes;
    u64 attributes_mask;
    u64 ino;
    kdev_t dev;
    kdev_t rdev;
    kuid_t uid;
    kgid_t gid;
    loff_t_k size;
    timespec64 atime, mtime, ctime, btime;
    u64 blocks;
    u64 mnt_id;
};

// stat64, fstat64, lstat64, fstatat64: 104 bytes.
struct stat64_user {
    u64 st_dev;
    u8 __pad0[4];
    u32 __st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u64 st_rdev;
    u8 __pad3[4];
    s64 st_size __attribute__((aligned(8)));
    u32 st_blksize;
    u64 st_blocks __attribute__((aligned(8)));
    u32 st_atime_;
    u32 st_atime_nsec;
    u32 st_mtime_;
    u32 st_mtime_nsec;
    u32 st_ctime_;
    u32 st_ctime_nsec;
    u64 st_ino;
} __attribute__((aligned(8)));
static_assert(sizeof(stat64_user) == 104, "stat64 is 104 bytes");
static_assert(offsetof(stat64_user, __st_ino) == 12 && offsetof(stat64_user, st_mode) == 16 &&
                  offsetof(stat64_user, st_rdev) == 32 && offsetof(stat64_user, st_size) == 48 &&
                  offsetof(stat64_user, st_blksize) == 56 && offsetof(stat64_user, st_blocks) == 64 &&
                  offsetof(stat64_user, st_atime_) == 72 && offsetof(stat64_user, st_ino) == 96,
              "stat64 layout");

// The old stat, fstat, lstat: 64 bytes.
struct stat_user {
    u32 st_dev;
    u32 st_ino;
    u16 st_mode;
    u16 st_nlink;
    u16 st_uid;
    u16 st_gid;
    u32 st_rdev;
    u32 st_size;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_atime_;
    u32 st_atime_nsec;
    u32 st_mtime_;
    u32 st_mtime_nsec;
    u32 st_ctime_;
    u32 st_ctime_nsec;
    u32 __unused4;
    u32 __unused5;
};
static_assert(sizeof(stat_user) == 64, "stat is 64 bytes");

struct statx_timestamp_user {
    s64 tv_sec;
    u32 tv_nsec;
    s32 __reserved;
};

// statx: 256 bytes.
struct statx_user {
    u32 stx_mask;
    u32 stx_blksize;
    u64 stx_attributes;
    u32 stx_nlink;
    u32 stx_uid;
    u32 stx_gid;
    u16 stx_mode;
    u16 __spare0;
    u64 stx_ino;
    u64 stx_size;
    u64 stx_blocks;
    u64 stx_attributes_mask;
    statx_timestamp_user stx_atime, stx_btime, stx_ctime, stx_mtime;
    u32 stx_rdev_major;
    u32 stx_rdev_minor;
    u32 stx_dev_major;
    u32 stx_dev_minor;
    u64 stx_mnt_id;
    u32 stx_dio_mem_align;
    u32 stx_dio_offset_align;
    u64 __spare3[12];
};
static_assert(sizeof(statx_user) == 256, "statx is 256 bytes");
static_assert(offsetof(statx_user, stx_atime) == 64 && offsetof(statx_user, stx_rdev_major) == 128 &&
                  offsetof(statx_user, stx_mnt_id) == 144,
              "statx layout");

// statfs64, fstatfs64: 84 bytes, 64-bit counts on 4-byte alignment.
struct statfs64_user {
    u32 f_type;
    u32 f_bsize;
    u64 f_blocks;
    u64 f_bfree;
    u64 f_bavail;
    u64 f_files;
    u64 f_ffree;
    s32 f_fsid[2];
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
} __attribute__((packed, aligned(4)));
static_assert(sizeof(statfs64_user) == 84, "statfs64 is 84 bytes");

// statfs, fstatfs: 64 bytes.
struct statfs_user {
    u32 f_type;
    u32 f_bsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_bavail;
    u32 f_files;
    u32 f_ffree;
    s32 f_fsid[2];
    u32 f_namelen;
    u32 f_frsize;
    u32 f_flags;
    u32 f_spare[4];
};
static_assert(sizeof(statfs_user) == 64, "statfs is 64 bytes");

extern "C" {
void generic_fillattr(inode *i, kstat *stat);
int vfs_getattr(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr_nosec(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags);
int vfs_fstat(int fd, kstat *stat);
// Looks the name up (consumed) from dfd with the AT_* flags and fills stat.
int vfs_statx(int dfd, filename *name, int flags, kstat *stat, u32 request_mask);
int vfs_statfs(const path *p, kstatfs *buf);
// Device numbers in the user encodings: 64-bit (stat64) and 32-bit.
u64 huge_encode_dev(kdev_t dev);
u32 new_encode_dev(kdev_t dev);
int cp_new_stat64(const kstat *st, stat64_user *out);
int cp_new_stat(const kstat *st, stat_user *out);
int cp_statx(const kstat *st, statx_user *out);
}
