// Open flags, the directory-descriptor conventions and the openat2 request
// as this processor's programs pass them.
#pragma once

#include <stdint.h>

#define O_ACCMODE 0x3
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_RDWR 0x2
#define O_CREAT 0x40
#define O_EXCL 0x80
#define O_NOCTTY 0x100
#define O_TRUNC 0x200
#define O_APPEND 0x400
#define O_NONBLOCK 0x800
#define O_DSYNC 0x1000
#define FASYNC 0x2000
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_DIRECT 0x10000
#define O_LARGEFILE 0x20000
#define O_NOATIME 0x40000
#define O_CLOEXEC 0x80000
#define __O_SYNC 0x100000
#define O_SYNC (__O_SYNC | O_DSYNC)
#define O_PATH 0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE (__O_TMPFILE | O_DIRECTORY)
#define O_NDELAY O_NONBLOCK

#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000

// openat2's resolve bits.
#define RESOLVE_NO_XDEV 0x01
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#define RESOLVE_IN_ROOT 0x10
#define RESOLVE_CACHED 0x20

// The openat2 request: 24 bytes, later versions may be longer.
struct open_how {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
#define OPEN_HOW_SIZE_VER0 24

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#define SEEK_DATA 3
#define SEEK_HOLE 4
#define SEEK_MAX SEEK_HOLE

// close_range flags (the host C library's headers carry the same).
#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE 0x2
#define CLOSE_RANGE_CLOEXEC 0x4
#endif
