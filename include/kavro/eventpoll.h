// The readiness multiplexer: a set of watched files, each reporting its
// events through its poll slot; waiters take the ready ones.
#pragma once

#include <kavro/fs.h>
#include <kavro/types.h>

#define EPOLL_CLOEXEC O_CLOEXEC
#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

#define EPOLLIN 0x00000001u
#define EPOLLPRI 0x00000002u
#define EPOLLOUT 0x00000004u
#define EPOLLERR 0x00000008u
#define EPOLLHUP 0x00000010u
#define EPOLLNVAL 0x00000020u
#define EPOLLRDNORM 0x00000040u
#define EPOLLRDBAND 0x00000080u
#define EPOLLWRNORM 0x00000100u
#define EPOLLWRBAND 0x00000200u
#define EPOLLMSG 0x00000400u
#define EPOLLRDHUP 0x00002000u
#define EPOLLEXCLUSIVE 0x10000000u
#define EPOLLWAKEUP 0x20000000u
#define EPOLLONESHOT 0x40000000u
#define EPOLLET 0x80000000u

// The largest count of records a wait may ask for: their bytes fit in a
// signed 32-bit size.
#define EP_MAX_EVENTS 134217727
// Multiplexers inside multiplexers, at most this many levels below the top.
#define EP_MAX_NESTS 4

// The record exchanged with user space (16 bytes: the mask, 4 bytes of
// alignment, the datum).
struct epoll_event_user {
    u32 events;
    u32 pad;
    u64 data;
};
static_assert(sizeof(epoll_event_user) == 16, "epoll record");

// The wake-up key of a queue about to be freed: its watchers let go.
#define POLLFREE 0x4000u

struct epitems_head;
struct wait_queue_head;

extern "C" {
extern int max_user_watches;
// Start-up value of fs/epoll/max_user_watches for `low_pages` pages of low
// memory: 4 % of it in watches of 104 bytes.
long epoll_default_max_user_watches(unsigned long low_pages);
bool is_file_epoll(const file *f);
// Drops every watch of a file that is being released (the file code calls
// this before the file's own release).
void eventpoll_release(file *f);
// Tells the watches on `wq` that it is about to be freed.
void eventpoll_pollfree(wait_queue_head *wq);
int eventpoll_init(void);

long sys_epoll_create(long size, long, long, long, long, long);
long sys_epoll_create1(long flags, long, long, long, long, long);
long sys_epoll_ctl(long epfd, long op, long fd, long uevent, long, long);
long sys_epoll_wait(long epfd, long uevents, long maxevents, long timeout, long, long);
long sys_epoll_pwait(long epfd, long uevents, long maxevents, long timeout, long sigmask, long sigsetsize);
long sys_epoll_pwait2(long epfd, long uevents, long maxevents, long utimeout, long sigmask, long sigsetsize);
}
