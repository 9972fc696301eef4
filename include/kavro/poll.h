// Readiness: the events a file's poll slot reports, and the table through
// which it names the wait queues a sleeping poll, select or ppoll waits on.
#pragma once

#include <kavro/fs.h>
#include <kavro/wait.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000
// What a file without a poll slot reports: always readable and writable.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

typedef void (*poll_queue_proc)(file *, wait_queue_head *, poll_table_struct *);

struct poll_table_struct {
    poll_queue_proc _qproc; // null once nothing more is to be queued
    unsigned int _key;      // the events the caller waits for
};
typedef poll_table_struct poll_table;

// Called by a poll slot for every queue whose wake-up may change its answer.
static inline void poll_wait(file *f, wait_queue_head *q, poll_table *p)
{
    if (p && p->_qproc && q)
        p->_qproc(f, q, p);
}

static inline unsigned int vfs_poll(file *f, poll_table *pt)
{
    if (!f->f_op || !f->f_op->poll)
        return DEFAULT_POLLMASK;
    return f->f_op->poll(f, pt);
}

// A wake-up key carrying events: the poll entries wake only for theirs.
static inline void *poll_to_key(unsigned int m) { return (void *)(unsigned long)m; }
static inline unsigned int key_to_poll(void *k) { return (unsigned int)(unsigned long)k; }
