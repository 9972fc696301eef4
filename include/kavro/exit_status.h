// The status words wait reports and the option bits of wait4 and waitid.
#pragma once

#include <kavro/errno.h>

#define WNOHANG 0x00000001u
#define WUNTRACED 0x00000002u
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004u
#define WCONTINUED 0x00000008u
#define WNOWAIT 0x01000000u
#define __WNOTHREAD 0x20000000u
#define __WALL 0x40000000u
#define __WCLONE 0x80000000u

#ifndef KAVRO_HOST
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3
#endif

// A normal exit with `code` (the low byte counts).
static inline int status_exited(long code) { return (int)((code & 0xff) << 8); }
// Ended by `sig`; bit 7 when a core was written.
static inline int status_signaled(int sig, bool core) { return (sig & 0x7f) | (core ? 0x80 : 0); }
// Stopped by `sig`.
static inline int status_stopped(int sig) { return 0x7f | ((sig & 0xff) << 8); }
// Continued.
static inline int status_continued() { return 0xffff; }

// wait4 accepts only these bits; the exited-children bit is added.
static inline long wait4_options(unsigned int options)
{
    if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    return (long)(options | WEXITED);
}

// waitid's bits, of which one of the three states must be asked for.
static inline long waitid_options(unsigned int options)
{
    if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
        return -EINVAL;
    if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
        return -EINVAL;
    return (long)options;
}
