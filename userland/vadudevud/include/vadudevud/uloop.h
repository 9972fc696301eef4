// Single-threaded event loop: descriptor watchers on epoll, one-shot timers
// on the monotonic clock, child watchers fed by SIGCHLD, and cancellation by
// SIGINT/SIGTERM. State is process-global; runs may nest.
#pragma once

#include <vadudevud/list.h>

#include <cstdint>
#include <sys/types.h>

struct uloop_fd;
struct uloop_timeout;
struct uloop_process;

typedef void (*uloop_fd_handler)(uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(uloop_timeout *t);
typedef void (*uloop_process_handler)(uloop_process *c, int ret);

#define ULOOP_READ (1 << 0)
#define ULOOP_WRITE (1 << 1)
#define ULOOP_EDGE_TRIGGER (1 << 2)
#define ULOOP_BLOCKING (1 << 3)
#define ULOOP_EVENT_MASK (ULOOP_READ | ULOOP_WRITE)
// Internal: an event buffered while the watcher's own callback ran.
#define ULOOP_EVENT_BUFFERED (1 << 4)
#define ULOOP_ERROR_CB (1 << 6)

struct uloop_fd {
    uloop_fd_handler cb;
    int fd;
    bool eof;
    bool error;
    bool registered;
    uint8_t flags;
};

struct uloop_time {
    int64_t tv_sec;
    int64_t tv_usec;
};

struct uloop_timeout {
    list_head list;
    bool pending;
    uloop_timeout_handler cb;
    uloop_time time;
};

struct uloop_process {
    list_head list;
    bool pending;
    uloop_process_handler cb;
    pid_t pid;
};

extern bool uloop_cancelled;
extern bool uloop_handle_sigchld;
extern void (*uloop_fd_set_cb)(uloop_fd *fd, unsigned int events);

int uloop_fd_add(uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(uloop_fd *sock);

int uloop_get_next_timeout(void);
int uloop_timeout_add(uloop_timeout *timeout);
int uloop_timeout_set(uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(uloop_timeout *timeout);
int uloop_timeout_remaining(uloop_timeout *timeout);
int64_t uloop_timeout_remaining64(uloop_timeout *timeout);

int uloop_process_add(uloop_process *p);
int uloop_process_delete(uloop_process *p);

bool uloop_cancelling(void);

static inline void uloop_end(void)
{
    uloop_cancelled = true;
}

int uloop_init(void);
int uloop_run_timeout(int timeout);
static inline int uloop_run(void)
{
    return uloop_run_timeout(-1);
}
void uloop_done(void);
