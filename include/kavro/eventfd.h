// The event counter descriptor: a 64-bit count that writes add to and
// reads take (all of it, or one in semaphore mode), readable while it is
// not zero and writable while one more can be added.
#pragma once

#include <kavro/fs.h>
#include <kavro/types.h>
#include <kavro/wait.h>

#define EFD_SEMAPHORE 0x1
#define EFD_CLOEXEC O_CLOEXEC
#define EFD_NONBLOCK O_NONBLOCK
#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)

struct eventfd_ctx {
    int refs;
    wait_queue_head wqh;
    u64 count; // under wqh.lock
    unsigned int flags;
    int id;
};

extern "C" {
extern const file_ops_table eventfd_fops;
// The counter behind a descriptor, with a reference; an error pointer
// (-EBADF, -EINVAL) otherwise.
eventfd_ctx *eventfd_ctx_fdget(int fd);
eventfd_ctx *eventfd_ctx_fileget(file *f);
void eventfd_ctx_put(eventfd_ctx *ctx);
// Adds n from kernel code (never blocks: stops short of the maximum); the
// amount added.
u64 eventfd_signal(eventfd_ctx *ctx, u64 n);
// The rules of a write of `value` to a count: whether it fits now.
static inline bool eventfd_write_fits(u64 count, u64 value) { return ~0ull - 1 - count >= value; }
long sys_eventfd(long count, long, long, long, long, long);
long sys_eventfd2(long count, long flags, long, long, long, long);
}
