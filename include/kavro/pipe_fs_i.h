// Pipes and FIFOs: a ring of page-sized buffers behind two file ends.
#pragma once

#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/wait.h>

#define PIPE_DEF_BUFFERS 16
#define PIPE_BUF_FLAG_PACKET 0x08
#define PIPE_BUF_FLAG_CAN_MERGE 0x10
#define PIPEFS_MAGIC 0x50495045
// pipe2's notification-queue bit (notification queues are not provided).
#define O_NOTIFICATION_PIPE 0x80

#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032

struct pipe_inode_info;
struct pipe_buffer;

struct pipe_buf_ops_table {
    int (*confirm)(pipe_inode_info *, pipe_buffer *);
    void (*release)(pipe_inode_info *, pipe_buffer *);
    bool (*try_steal)(pipe_inode_info *, pipe_buffer *);
    bool (*get)(pipe_inode_info *, pipe_buffer *);
};

struct pipe_buffer {
    void *page;            // the buffer's page, by its kernel address
    unsigned int offset, len;
    const pipe_buf_ops_table *ops;
    unsigned int flags;
    unsigned long private_;
};

struct pipe_user;

struct pipe_inode_info {
    struct mutex mutex;
    wait_queue_head rd_wait, wr_wait;
    unsigned int head, tail;
    unsigned int max_usage;
    unsigned int ring_size;
    unsigned int nr_accounted;
    unsigned int readers, writers;
    unsigned int files;
    unsigned int r_counter, w_counter;
    bool poll_usage;
    void *tmp_page;
    void *fasync_readers, *fasync_writers;
    pipe_buffer *bufs;
    pipe_user *user;
    inode *fifo_inode;     // the inode its opens find it by (a FIFO, a pipe)
};

extern "C" {
// The tunables (fs directory of the sysctl tree, kept by the sysctl tables).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;

extern const file_ops_table pipefifo_fops;

void pipe_lock(pipe_inode_info *pipe);
void pipe_unlock(pipe_inode_info *pipe);
bool generic_pipe_buf_get(pipe_inode_info *pipe, pipe_buffer *buf);
void generic_pipe_buf_release(pipe_inode_info *pipe, pipe_buffer *buf);
bool generic_pipe_buf_try_steal(pipe_inode_info *pipe, pipe_buffer *buf);

// The slot count F_SETPIPE_SZ's size rounds to (0: refused).
unsigned int round_pipe_size(unsigned long size);
// F_SETPIPE_SZ and F_GETPIPE_SZ: the new size, the size, or an error.
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg);
// The pipe behind a pipe or FIFO file, or null.
pipe_inode_info *get_pipe_info(file *f);
// Two new files on one new pipe: res[0] reads, res[1] writes.
int create_pipe_files(file **res, int flags);
// pipe2 with kernel descriptors out: 0 or an error.
int do_pipe2_kernel(int fds[2], int flags);

// The ring as splice uses it, with the pipe's mutex held (the waits drop
// it while they sleep).
// Waits for data: 1 when there is some, 0 when no writer is left,
// -EAGAIN or -ERESTARTSYS.
int pipe_wait_data(pipe_inode_info *pipe, bool nonblock);
// Waits for a free slot: 1, -EPIPE (with SIGPIPE) when no reader is left,
// -EAGAIN or -ERESTARTSYS.
int pipe_wait_room(pipe_inode_info *pipe, bool nonblock);
bool pipe_has_room(pipe_inode_info *pipe);
// The n-th buffer from the oldest, or null.
pipe_buffer *pipe_buf_peek(pipe_inode_info *pipe, unsigned int n);
// Drops n bytes of the oldest buffer (a packet whole), releasing it when
// it is empty.
void pipe_buf_consume(pipe_inode_info *pipe, size_t n);
// Takes the oldest buffer out of the ring, its page with it, into *out.
pipe_buffer *pipe_buf_take(pipe_inode_info *pipe, pipe_buffer *out);
// A page for a new buffer, and its release when it is not used.
void *pipe_buf_page_alloc(pipe_inode_info *pipe);
void pipe_buf_page_free(void *page);
// Appends a buffer of the page's bytes [offset, offset + len); a slot must
// be free.
void pipe_buf_push(pipe_inode_info *pipe, void *page, unsigned int offset, unsigned int len, unsigned int flags);
void pipe_wake_readers(pipe_inode_info *pipe);
void pipe_wake_writers(pipe_inode_info *pipe);
}
