// Pipes and FIFOs. A pipe is a ring of page-sized buffers indexed by two
// free-running counters (head: the next slot to fill, tail: the next to
// read; the slot is the counter masked by the ring size, a power of two).
// In packet mode (O_DIRECT) every write is a buffer of its own and every
// read takes at most one buffer. Pipe memory is accounted per user.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs_context.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mount.h>
#include <kavro/page.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include "internal.h"

#ifndef CAP_SYS_RESOURCE
// Fallback for builds in which no included header defines the capability number.
#define CAP_SYS_RESOURCE 24
#endif
#define SIGPIPE_NR 13

// Signals are sent by the process code.
extern "C" int send_sig(int sig, task_struct *p, int priv);

// The pipe buffers a user holds, for the soft and hard limits.
struct pipe_user {
    list_head link;
    kuid_t uid;
    // Buffers charged, counted in ring slots rather than bytes, and charged for the whole ring
    // whether its slots are filled or not.
    unsigned long pages;
    // One reference for each pipe whose user field points here; the record is freed when it
    // reaches zero.
    int refs;
};

namespace {

DEFINE_SPINLOCK(pipe_users_lock);
LIST_HEAD(pipe_users);

// Finds the user's record and takes a reference, or adds a new record with one reference. The
// allocation comes before the lock because a GFP_KERNEL allocation may sleep, which is not allowed
// under a spinlock. If the uid is already listed, the spare goes back, and a failed allocation
// does no harm then, as kfree accepts null. Null comes back only when the uid is new and memory
// ran out.
pipe_user *pipe_user_get(kuid_t uid)
{
    pipe_user *fresh = (pipe_user *)kzalloc(sizeof *fresh, GFP_KERNEL);
    spin_lock(&pipe_users_lock);
    pipe_user *u;
    list_for_each_entry(u, &pipe_users, link)
        if (u->uid == uid) {
            u->refs++;
            spin_unlock(&pipe_users_lock);
            kfree(fresh);
            return u;
        }
    if (fresh) {
        fresh->uid = uid;
        fresh->refs = 1;
        list_add(&fresh->link, &pipe_users);
    }
    spin_unlock(&pipe_users_lock);
    return fresh;
}

// The count drops and the record leaves the list under one hold of the lock, so pipe_user_get
// can't find a record that is about to be freed. The caller must have taken its buffers off the
// account first, since the record may be gone afterwards.
void pipe_user_put(pipe_user *u)
{
    spin_lock(&pipe_users_lock);
    bool last = --u->refs == 0;
    if (last)
        list_del(&u->link);
    spin_unlock(&pipe_users_lock);
    if (last)
        kfree(u);
}

// Adds (or, negative, removes) buffers; the new total.
unsigned long account_pipe_buffers(pipe_user *u, long delta)
{
    spin_lock(&pipe_users_lock);
    // A negative delta becomes a large unsigned number and the sum wraps back: 16 plus (unsigned
    // long)-14 gives 2.
    u->pages += (unsigned long)delta;
    unsigned long total = u->pages;
    spin_unlock(&pipe_users_lock);
    return total;
}

// A limit of zero switches the check off, and a total equal to the limit still passes. The hard
// check below works alike.
bool too_many_pipe_buffers_soft(unsigned long total) { return pipe_user_pages_soft && total > pipe_user_pages_soft; }
bool too_many_pipe_buffers_hard(unsigned long total) { return pipe_user_pages_hard && total > pipe_user_pages_hard; }
bool pipe_is_unprivileged_user() { return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN); }

// Pages come from kmalloc and go back through kfree, so a page handed to pipe_buf_push must come
// from the same allocator: releasing its buffer ends in pipe_page_free.
void *pipe_page_alloc() { return kmalloc(PAGE_SIZE, GFP_KERNEL); }
void pipe_page_free(void *p) { kfree(p); }

// The buffer's page becomes the spare or is freed, and either way the buffer gives it up. tmp_page
// has no lock of its own, so the caller holds the pipe's mutex or is the last user of the pipe.
void anon_pipe_buf_release(pipe_inode_info *pipe, pipe_buffer *buf)
{
    // One spare page is kept for the next write.
    if (!pipe->tmp_page)
        pipe->tmp_page = buf->page;
    else
        pipe_page_free(buf->page);
    buf->page = nullptr;
}

// Always refuses, so a buffer's page can't be taken over through this operation; pipe_buf_take is
// the way to move a page out of the ring.
bool anon_pipe_buf_try_steal(pipe_inode_info *pipe, pipe_buffer *buf) { return false; }

const pipe_buf_ops_table anon_pipe_buf_ops = {
    .confirm = nullptr,
    .release = anon_pipe_buf_release,
    .try_steal = anon_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
// Unsigned subtraction stays right when the counters wrap: head 2 and tail 0xFFFFFFFE give 4
// occupied slots.
unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit) { return pipe_occupancy(head, tail) >= limit; }

// With 16 slots, counter 18 lands in slot 2. Only valid while ring_size is a power of two, as the
// mask would otherwise skip slots.
pipe_buffer *pipe_slot(pipe_inode_info *pipe, unsigned int n) { return &pipe->bufs[n & (pipe->ring_size - 1)]; }

// Builds an empty pipe charged to the current user. The charge is made first and checked
// afterwards, so two pipes created at once by one user each see the other's buffers in the total.
// readers, writers and files stay zero for the caller to set.
pipe_inode_info *alloc_pipe_info()
{
    pipe_inode_info *pipe = (pipe_inode_info *)kzalloc(sizeof *pipe, GFP_KERNEL);
    if (!pipe)
        return nullptr;
    unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
    if (pipe_bufs * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE))
        pipe_bufs = pipe_max_size >> PAGE_SHIFT;
    // A pipe_max_size below one page shifts down to zero slots, which would leave a ring that can
    // hold nothing.
    if (!pipe_bufs)
        pipe_bufs = 1;
    pipe->user = pipe_user_get(current_fsuid());
    if (!pipe->user) {
        kfree(pipe);
        return nullptr;
    }
    unsigned long total = account_pipe_buffers(pipe->user, (long)pipe_bufs);
    // Over the soft limit, an unprivileged user still gets a pipe, but one of two buffers. Say 16
    // buffers bring the total to 1030 with a limit of 1024: 14 are given back, and total becomes
    // 1030 - 16 + 2 = 1016, the figure the hard check then uses.
    if (too_many_pipe_buffers_soft(total) && pipe_is_unprivileged_user()) {
        account_pipe_buffers(pipe->user, 2 - (long)pipe_bufs);
        total = total - pipe_bufs + 2;
        pipe_bufs = 2;
    }
    if (too_many_pipe_buffers_hard(total) && pipe_is_unprivileged_user())
        goto fail;
    pipe->bufs = (pipe_buffer *)kzalloc(pipe_bufs * sizeof(pipe_buffer), GFP_KERNEL);
    if (!pipe->bufs)
        goto fail;
    init_waitqueue_head(&pipe->rd_wait);
    init_waitqueue_head(&pipe->wr_wait);
    pipe->r_counter = pipe->w_counter = 1;
    // nr_accounted records what was charged, so that free_pipe_info and a resize give back the
    // same number.
    pipe->max_usage = pipe->ring_size = pipe->nr_accounted = (unsigned int)pipe_bufs;
    mutex_init(&pipe->mutex);
    return pipe;
// pipe_bufs holds the number still charged, including the cut to two, so the account returns to
// where it was. The user reference goes after that, since dropping it may free the record.
fail:
    account_pipe_buffers(pipe->user, -(long)pipe_bufs);
    pipe_user_put(pipe->user);
    kfree(pipe);
    return nullptr;
}

// Frees the ring, its pages and the charge. No file may use the pipe any longer and it must be out
// of fifo_pipes, because no lock is taken here. It also serves a pipe that was never opened, whose
// zeroed slots have no ops and are skipped.
void free_pipe_info(pipe_inode_info *pipe)
{
    for (unsigned int i = 0; i < pipe->ring_size; i++) {
        pipe_buffer *buf = &pipe->bufs[i];
        if (buf->ops && buf->ops->release)
            buf->ops->release(pipe, buf);
        buf->ops = nullptr;
    }
    // Has to follow the loop: the first buffer released there may have put its page into tmp_page
    // instead of freeing it.
    if (pipe->tmp_page)
        pipe_page_free(pipe->tmp_page);
    account_pipe_buffers(pipe->user, -(long)pipe->nr_accounted);
    pipe_user_put(pipe->user);
    kfree(pipe->bufs);
    kfree(pipe);
}

// FIFOs share one pipe per inode while any end is open; the lock also
// orders the last release of a pipe against a new open of its FIFO.
DEFINE_MUTEX(fifo_lock);
// Ties an inode to its live pipe, so that another open of the same inode joins it. An entry lasts
// until the pipe's last file is released.
struct fifo_link {
    list_head link;
    inode *ino;
    pipe_inode_info *pipe;
};
LIST_HEAD(fifo_pipes);

// Call with fifo_lock held, and take a count in pipe->files before dropping it; otherwise the last
// pipe_release could free the pipe that was returned.
pipe_inode_info *fifo_find(inode *ino)
{
    fifo_link *l;
    list_for_each_entry(l, &fifo_pipes, link)
        if (l->ino == ino)
            return l->pipe;
    return nullptr;
}

// Call with fifo_lock held. The walk stops right after the entry is freed, as going on would read
// its link.
void fifo_forget(inode *ino)
{
    fifo_link *l;
    list_for_each_entry(l, &fifo_pipes, link)
        if (l->ino == ino) {
            list_del(&l->link);
            kfree(l);
            return;
        }
}

void wake_readers(pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }
void wake_writers(pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->wr_wait); }

// The wake-up condition for sleeping writers. It runs without the mutex, hence the atomic loads,
// and is only a hint: another writer may take the room first, so callers look again under the
// mutex. It is also true once the readers are gone, or a writer would sleep on with nobody to make
// room.
bool pipe_writable(pipe_inode_info *pipe)
{
    unsigned int head = __atomic_load_n(&pipe->head, __ATOMIC_ACQUIRE);
    unsigned int tail = __atomic_load_n(&pipe->tail, __ATOMIC_ACQUIRE);
    return !pipe_full(head, tail, pipe->max_usage) || !__atomic_load_n(&pipe->readers, __ATOMIC_ACQUIRE);
}

// The same for readers: true on data or when no writer is left, so that a sleeping reader wakes up
// to see end of file.
bool pipe_readable(pipe_inode_info *pipe)
{
    unsigned int head = __atomic_load_n(&pipe->head, __ATOMIC_ACQUIRE);
    unsigned int tail = __atomic_load_n(&pipe->tail, __ATOMIC_ACQUIRE);
    return !pipe_empty(head, tail) || !__atomic_load_n(&pipe->writers, __ATOMIC_ACQUIRE);
}

// Reads and writes go through iterators, so that the kernel's own buffers
// (sendfile, splice) move data as user memory does.
ssize_t_k pipe_write(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    pipe_inode_info *pipe = (pipe_inode_info *)filp->private_data;
    size_t total_len = iov_iter_count(from);
    bool nonblock = (filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
    if (!total_len)
        return 0;
    mutex_lock(&pipe->mutex);
    ssize_t_k ret = 0;
    size_t done = 0;
    bool was_empty = false, waited = false;
    if (!pipe->readers) {
        send_sig(SIGPIPE_NR, current, 0);
        ret = -EPIPE;
        goto out;
    }
    {
        // A short write joins the last buffer when it fits there.
        unsigned int head = pipe->head;
        was_empty = pipe_empty(head, pipe->tail);
        // Only the part beyond whole pages is merged, so the rest fills full pages. With 4096-byte
        // pages, a write of 4196 bytes puts 100 into the last buffer and 4096 into a new one.
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (chars && !was_empty) {
            pipe_buffer *buf = pipe_slot(pipe, head - 1);
            // First free byte of the last page. With offset 1000 and len 500 it is 1500, so up to
            // 2596 bytes fit into a 4096-byte page, and 2597 go to a new buffer.
            unsigned int offset = buf->offset + buf->len;
            if ((buf->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
                size_t copied = copy_from_iter((char *)buf->page + offset, chars, from);
                buf->len += (unsigned int)copied;
                done = copied;
                if (copied < chars) {
                    if (!done)
                        ret = -EFAULT;
                    goto out;
                }
                if (done == total_len)
                    goto out;
            }
        }
    }
    for (;;) {
        // Tested on each round because the mutex is dropped while sleeping and the last reader may
        // have left meanwhile.
        if (!pipe->readers) {
            send_sig(SIGPIPE_NR, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        unsigned int head = pipe->head;
        if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
            void *page = pipe->tmp_page;
            if (!page) {
                page = pipe_page_alloc();
                if (!page) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
                // The new page is parked as the spare at once, so a copy that fails below leaves
                // it with the pipe instead of leaking it.
                pipe->tmp_page = page;
            }
            size_t chunk = total_len - done;
            if (chunk > PAGE_SIZE)
                chunk = PAGE_SIZE;
            size_t copied = copy_from_iter(page, chunk, from);
            if (!copied) {
                if (!done)
                    ret = -EFAULT;
                break;
            }
            // A partly failed copy still queues the bytes that arrived and then ends the write
            // with a short count.
            bool fault = copied < chunk;
            chunk = copied;
            pipe_buffer *buf = pipe_slot(pipe, head);
            buf->page = page;
            buf->ops = &anon_pipe_buf_ops;
            buf->offset = 0;
            buf->len = (unsigned int)chunk;
            buf->flags = (filp->f_flags & O_DIRECT) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
            buf->private_ = 0;
            // The page now belongs to the slot. Left in tmp_page too, it would be filled again by
            // the next write and freed twice.
            pipe->tmp_page = nullptr;
            // Published only after the slot is filled in; the release store pairs with the acquire
            // loads of head.
            __atomic_store_n(&pipe->head, head + 1, __ATOMIC_RELEASE);
            done += chunk;
            ret = 0;
            if (done == total_len || fault)
                break;
            continue;
        }
        // Full.
        if (nonblock) {
            if (!done)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!done)
                ret = -ERESTARTSYS;
            break;
        }
        // Readers need the mutex to drain the ring, so it is dropped for the sleep. They are woken
        // first, since this call may have queued buffers without having told anyone yet.
        mutex_unlock(&pipe->mutex);
        wake_readers(pipe);
        int werr = wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
        mutex_lock(&pipe->mutex);
        waited = true;
        if (werr && !done) {
            ret = -ERESTARTSYS;
            break;
        }
    }
// The wake-ups below come after the unlock, so that woken tasks don't run straight into a held
// mutex. The pipe stays alive without it because the caller's open file counts in pipe->files.
out:
    mutex_unlock(&pipe->mutex);
    if (was_empty || waited || done)
        wake_readers(pipe);
    // This writer used up a wake-up and may have left room, so it passes the wake on to other
    // sleeping writers.
    if (waited)
        wake_writers(pipe);
    if (done) {
        inode *ino = filp->f_inode;
        if (ino)
            ino->i_mtime = ino->i_ctime = current_time(ino);
        return (ssize_t_k)done;
    }
    return ret;
}

// Takes data from the tail under the mutex until the request is met, the ring is empty or a packet
// ends. It sleeps only while it has nothing at all, so a short count is normal. Zero means that
// the ring is empty and no writer is left.
ssize_t_k pipe_read(kiocb *iocb, iov_iter *to)
{
    file *filp = iocb->ki_filp;
    pipe_inode_info *pipe = (pipe_inode_info *)filp->private_data;
    size_t total_len = iov_iter_count(to);
    bool nonblock = (filp->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT);
    if (!total_len)
        return 0;
    mutex_lock(&pipe->mutex);
    size_t done = 0;
    ssize_t_k ret = 0;
    bool was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
    for (;;) {
        unsigned int head = __atomic_load_n(&pipe->head, __ATOMIC_ACQUIRE);
        unsigned int tail = pipe->tail;
        if (!pipe_empty(head, tail)) {
            pipe_buffer *buf = pipe_slot(pipe, tail);
            size_t chars = buf->len;
            if (chars > total_len - done)
                chars = total_len - done;
            size_t copied = copy_to_iter((char *)buf->page + buf->offset, chars, to);
            // On a partial copy, a plain buffer advances only by the bytes that reached the reader
            // and keeps the rest for the next read. If nothing was copied, even a packet stays in
            // the ring.
            bool fault = copied < chars;
            if (fault && !(buf->flags & PIPE_BUF_FLAG_PACKET))
                chars = copied;
            if (!copied) {
                if (!done)
                    ret = -EFAULT;
                break;
            }
            done += copied;
            buf->offset += (unsigned int)chars;
            buf->len -= (unsigned int)chars;
            // A packet is read whole or its rest is dropped.
            if (buf->flags & PIPE_BUF_FLAG_PACKET)
                buf->len = 0;
            // A used-up buffer is released before tail moves, because the advanced tail offers the
            // slot to writers.
            if (!buf->len) {
                if (buf->ops && buf->ops->release)
                    buf->ops->release(pipe, buf);
                buf->ops = nullptr;
                __atomic_store_n(&pipe->tail, tail + 1, __ATOMIC_RELEASE);
            }
            if (done == total_len || (buf->flags & PIPE_BUF_FLAG_PACKET) || fault)
                break;
            continue;
        }
        // Reached with an empty ring: data already copied is returned rather than waiting for
        // more, and without writers none will come.
        if (!pipe->writers || done)
            break;
        if (nonblock) {
            ret = -EAGAIN;
            break;
        }
        mutex_unlock(&pipe->mutex);
        if (was_full)
            wake_writers(pipe);
        was_full = false;
        int werr = wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
        mutex_lock(&pipe->mutex);
        if (werr) {
            ret = -ERESTARTSYS;
            break;
        }
    }
    // Sampled while the mutex still holds the counters steady. The wake-up needs both room and
    // data taken by this call, as a read that took nothing made no room.
    bool now_room = !pipe_full(pipe->head, pipe->tail, pipe->max_usage);
    mutex_unlock(&pipe->mutex);
    if (done && now_room)
        wake_writers(pipe);
    if (done) {
        inode *ino = filp->f_inode;
        if (ino)
            ino->i_atime = current_time(ino);
        return (ssize_t_k)done;
    }
    return ret;
}

// Takes this file's ends off the pipe and frees it with the last file. Lock order is fifo_lock,
// then the pipe's mutex. The count drops and the inode's entry goes under one hold of fifo_lock,
// so fifo_open either finds the pipe with its count still up or doesn't find it at all.
int pipe_release(inode *ino, file *filp)
{
    pipe_inode_info *pipe = (pipe_inode_info *)filp->private_data;
    if (!pipe)
        return 0;
    mutex_lock(&fifo_lock);
    mutex_lock(&pipe->mutex);
    if (filp->f_mode & FMODE_READ)
        pipe->readers--;
    if (filp->f_mode & FMODE_WRITE)
        pipe->writers--;
    bool last = --pipe->files == 0;
    if (last && pipe->fifo_inode)
        fifo_forget(pipe->fifo_inode);
    // The other end may be closing too: its release frees the pipe as soon
    // as it gets the lock after ours, so the ends left are woken before the
    // lock goes, never from a pipe that may already be freed.
    if (!last) {
        wake_readers(pipe);
        wake_writers(pipe);
    }
    mutex_unlock(&pipe->mutex);
    mutex_unlock(&fifo_lock);
    // Freed only after both unlocks, because the mutex lies inside the pipe.
    if (last)
        free_pipe_info(pipe);
    return 0;
}

// Waits until *counter moves from `start` (the other end came).
int wait_for_partner(pipe_inode_info *pipe, unsigned int *counter)
{
    unsigned int cur = *counter;
    mutex_unlock(&pipe->mutex);
    int err = wait_event_interruptible(pipe->rd_wait, __atomic_load_n(counter, __ATOMIC_ACQUIRE) != cur);
    mutex_lock(&pipe->mutex);
    return err ? -ERESTARTSYS : 0;
}

// Openers of both kinds wait on rd_wait, so this one queue reaches waiting readers and writers
// alike.
void wake_up_partner(pipe_inode_info *pipe) { wake_up_interruptible_all(&pipe->rd_wait); }

// Joins the inode's pipe or creates one, then registers this file's ends. A blocking open of one
// end of a FIFO waits for the other end; opening for both never waits, being its own partner.
// Inodes of pipefs skip the wait, so reopening a pipe through /proc returns at once.
int fifo_open(inode *ino, file *filp)
{
    bool is_pipefs = ino->i_sb && ino->i_sb->s_magic == PIPEFS_MAGIC;
    mutex_lock(&fifo_lock);
    pipe_inode_info *pipe = fifo_find(ino);
    if (pipe) {
        // Counted before fifo_lock is dropped, which keeps a concurrent last release from freeing
        // the pipe.
        pipe->files++;
        mutex_unlock(&fifo_lock);
    } else {
        mutex_unlock(&fifo_lock);
        pipe_inode_info *fresh = alloc_pipe_info();
        if (!fresh)
            return -ENOMEM;
        fifo_link *l = (fifo_link *)kzalloc(sizeof *l, GFP_KERNEL);
        if (!l) {
            free_pipe_info(fresh);
            return -ENOMEM;
        }
        mutex_lock(&fifo_lock);
        // The lock was dropped for the allocations, so another open may have listed a pipe by now.
        // That one wins and the fresh one is thrown away, or the two ends would sit on different
        // pipes.
        pipe = fifo_find(ino);
        if (pipe) {
            pipe->files++;
            mutex_unlock(&fifo_lock);
            kfree(l);
            free_pipe_info(fresh);
        } else {
            pipe = fresh;
            pipe->files = 1;
            pipe->fifo_inode = ino;
            l->ino = ino;
            l->pipe = pipe;
            list_add(&l->link, &fifo_pipes);
            mutex_unlock(&fifo_lock);
        }
    }
    filp->private_data = pipe;
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    filp->f_mode |= FMODE_STREAM;
    mutex_lock(&pipe->mutex);
    int ret = 0;
    switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
    case FMODE_READ:
        pipe->r_counter++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        // A reader of a FIFO no writer has opened yet is not hung up.
        filp->f_version = pipe->w_counter;
        if (!is_pipefs && !pipe->writers && !(filp->f_flags & O_NONBLOCK)) {
            // Until a writer comes.
            ret = wait_for_partner(pipe, &pipe->w_counter);
            if (ret)
                goto err_rd;
        }
        break;
    case FMODE_WRITE:
        // Without a reader a non-blocking writer is refused instead of waiting. No end has been
        // counted yet, hence the jump past the decrement.
        if ((filp->f_flags & O_NONBLOCK) && !pipe->readers) {
            ret = -ENXIO;
            goto err;
        }
        pipe->w_counter++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipefs && !pipe->readers) {
            ret = wait_for_partner(pipe, &pipe->r_counter);
            if (ret)
                goto err_wr;
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        pipe->readers++;
        pipe->writers++;
        pipe->r_counter++;
        pipe->w_counter++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    mutex_unlock(&pipe->mutex);
    return 0;
// The labels take back the end counted above; r_counter and w_counter stay advanced, as they
// record openings and not who is present.
err_rd:
    pipe->readers--;
    goto err;
err_wr:
    pipe->writers--;
err:
    mutex_unlock(&pipe->mutex);
    {
        // Drop this file's share; the last one frees the pipe.
        filp->f_mode &= ~(FMODE_READ | FMODE_WRITE);
        // With the read and write bits cleared, pipe_release lowers only pipe->files, as the end
        // was already taken back. It takes fifo_lock and the mutex itself, so the mutex must be
        // free by now.
        pipe_release(ino, filp);
        // The pipe may be gone, and a null pointer makes another pipe_release return at once.
        filp->private_data = nullptr;
    }
    // An interrupted wait restarts the open.
    return ret;
}

// ---- pipefs ----

vfsmount *pipe_mnt;

// A pipe's link text under /proc/<pid>/fd.
char *pipefs_dname(dentry *d, char *buf, int buflen)
{
    return dynamic_dname(buf, buflen, "pipe:[%lu]", d->d_inode->i_ino);
}

const dentry_ops_table pipefs_dentry_operations = {
    .dname = pipefs_dname,
};

// Installs the dentry operations that give pipes their generated names.
int pipefs_init_fs_context(fs_context *fc)
{
    pseudo_fs_context *ctx = init_pseudo(fc, PIPEFS_MAGIC);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &pipefs_dentry_operations;
    return 0;
}

fs_type_record pipe_fs_type = {
    .name = "pipefs",
    .fs_flags = 0,
    .init_fs_context = pipefs_init_fs_context,
    .parameters = nullptr,
    .mount = nullptr,
    .kill_sb = kill_anon_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
    .lock_keys = nullptr,
};

// Mounts pipefs on the first call; later calls find pipe_mnt set and return early. pipe_mnt is set
// only after the mount succeeded.
int pipefs_mount()
{
    def_fifo_fops = &pipefifo_fops;
    if (pipe_mnt)
        return 0;
    int err = register_filesystem(&pipe_fs_type);
    if (err)
        return err;
    vfsmount *m = kern_mount(&pipe_fs_type);
    if (IS_ERR(m))
        return (int)PTR_ERR(m);
    pipe_mnt = m;
    return 0;
}

// Makes the inode shared by both ends of a new pipe, owned by the caller's filesystem ids. Needs
// pipe_mnt, so pipefs_mount must have succeeded before.
inode *get_pipe_inode()
{
    inode *ino = new_inode(pipe_mnt->mnt_sb);
    if (!ino)
        return nullptr;
    ino->i_ino = get_next_ino();
    ino->i_fop = &pipefifo_fops;
    // FIFO, 0600, never written back.
    ino->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    ino->i_uid = current_fsuid();
    ino->i_gid = current_fsgid();
    ino->i_atime = ino->i_mtime = ino->i_ctime = current_time(ino);
    return ino;
}

} // namespace

extern "C" {

// Readable while data wait or, once a writer has been there, when all
// writers are gone (hung up); writable while there is room, an error when
// no reader is left.
unsigned int pipe_poll(file *filp, poll_table *wait)
{
    pipe_inode_info *pipe = (pipe_inode_info *)filp->private_data;
    if (filp->f_mode & FMODE_READ)
        poll_wait(filp, &pipe->rd_wait, wait);
    if (filp->f_mode & FMODE_WRITE)
        poll_wait(filp, &pipe->wr_wait, wait);
    // Sampled without the mutex after joining the wait queues. In that order, a change made after
    // the sample still wakes the poller.
    unsigned int head = __atomic_load_n(&pipe->head, __ATOMIC_ACQUIRE);
    unsigned int tail = __atomic_load_n(&pipe->tail, __ATOMIC_ACQUIRE);
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        if (!pipe_empty(head, tail))
            mask |= POLLIN | POLLRDNORM;
        // f_version holds w_counter as it was when a reader opened the FIFO. While the two are
        // equal no writer has come since, and the lack of writers isn't reported as a hang-up.
        if (!__atomic_load_n(&pipe->writers, __ATOMIC_ACQUIRE) && filp->f_version != pipe->w_counter)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        if (!pipe_full(head, tail, pipe->max_usage))
            mask |= POLLOUT | POLLWRNORM;
        if (!__atomic_load_n(&pipe->readers, __ATOMIC_ACQUIRE))
            mask |= POLLERR;
    }
    return mask;
}

const file_ops_table pipefifo_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .open = fifo_open,
    .release = pipe_release,
};

// Returns 1 when a buffer is waiting, 0 at end of file, or a negative error. The pipe's mutex must
// be held on entry and is held again on every return, but it may be dropped in between, so buffer
// pointers fetched earlier must be looked up anew.
int pipe_wait_data(pipe_inode_info *pipe, bool nonblock)
{
    for (;;) {
        if (!pipe_empty(pipe->head, pipe->tail))
            return 1;
        if (!pipe->writers)
            return 0;
        if (nonblock)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        mutex_unlock(&pipe->mutex);
        int err = wait_event_interruptible(pipe->rd_wait, pipe_readable(pipe));
        mutex_lock(&pipe->mutex);
        if (err)
            return -ERESTARTSYS;
    }
}

// The counterpart for writers, under the same locking rule: 1 when a slot is free, otherwise a
// negative error. With no reader left the task also gets SIGPIPE, as in pipe_write.
int pipe_wait_room(pipe_inode_info *pipe, bool nonblock)
{
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE_NR, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
            return 1;
        if (nonblock)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        mutex_unlock(&pipe->mutex);
        // The caller may have pushed buffers without waking anyone; readers asleep on them would
        // never drain the ring this task waits for.
        wake_readers(pipe);
        int err = wait_event_interruptible(pipe->wr_wait, pipe_writable(pipe));
        mutex_lock(&pipe->mutex);
        if (err)
            return -ERESTARTSYS;
    }
}

// The n-th waiting buffer, counted from the oldest, without taking it. With tail 7 and head 9, n =
// 0 and 1 give slots and n = 2 gives null.
pipe_buffer *pipe_buf_peek(pipe_inode_info *pipe, unsigned int n)
{
    unsigned int head = pipe->head, tail = pipe->tail;
    return n < pipe_occupancy(head, tail) ? pipe_slot(pipe, tail + n) : nullptr;
}

// Drops n bytes from the oldest buffer, with the mutex held. The ring must not be empty and n must
// not exceed the buffer's len, or the unsigned len would wrap. From 100 bytes, n = 30 leaves 70 in
// a plain buffer, but uses up a packet. Waking writers is left to the caller.
void pipe_buf_consume(pipe_inode_info *pipe, size_t n)
{
    pipe_buffer *buf = pipe_slot(pipe, pipe->tail);
    buf->offset += (unsigned int)n;
    buf->len -= (unsigned int)n;
    // A packet goes whole.
    if (buf->flags & PIPE_BUF_FLAG_PACKET)
        buf->len = 0;
    if (!buf->len) {
        if (buf->ops && buf->ops->release)
            buf->ops->release(pipe, buf);
        buf->ops = nullptr;
        __atomic_store_n(&pipe->tail, pipe->tail + 1, __ATOMIC_RELEASE);
    }
}

// Moves the oldest buffer out whole: the page now belongs to *out, and whoever holds that must
// release it. The slot is cleared so that free_pipe_info won't release the page a second time. The
// ring must not be empty.
pipe_buffer *pipe_buf_take(pipe_inode_info *pipe, pipe_buffer *out)
{
    pipe_buffer *buf = pipe_slot(pipe, pipe->tail);
    *out = *buf;
    buf->ops = nullptr;
    buf->page = nullptr;
    __atomic_store_n(&pipe->tail, pipe->tail + 1, __ATOMIC_RELEASE);
    return out;
}

// Hands out the spare page or a new one, null if memory is short. The caller owns it until it is
// pushed or freed, unlike in pipe_write, where the page stays in tmp_page until it is queued.
void *pipe_buf_page_alloc(pipe_inode_info *pipe)
{
    void *page = pipe->tmp_page;
    if (page) {
        pipe->tmp_page = nullptr;
        return page;
    }
    return pipe_page_alloc();
}

void pipe_buf_page_free(void *page) { pipe_page_free(page); }

// Queues a page at the head and takes over its ownership. Room isn't checked: on a full ring, head
// falls on the slot of the oldest buffer and would overwrite it. So check with pipe_has_room or
// pipe_wait_room under the same hold of the mutex.
void pipe_buf_push(pipe_inode_info *pipe, void *page, unsigned int offset, unsigned int len, unsigned int flags)
{
    unsigned int head = pipe->head;
    pipe_buffer *buf = pipe_slot(pipe, head);
    buf->page = page;
    buf->ops = &anon_pipe_buf_ops;
    buf->offset = offset;
    buf->len = len;
    buf->flags = flags;
    buf->private_ = 0;
    __atomic_store_n(&pipe->head, head + 1, __ATOMIC_RELEASE);
}

bool pipe_has_room(pipe_inode_info *pipe) { return !pipe_full(pipe->head, pipe->tail, pipe->max_usage); }

void pipe_wake_readers(pipe_inode_info *pipe) { wake_readers(pipe); }
void pipe_wake_writers(pipe_inode_info *pipe) { wake_writers(pipe); }

void pipe_lock(pipe_inode_info *pipe) { mutex_lock(&pipe->mutex); }
void pipe_unlock(pipe_inode_info *pipe) { mutex_unlock(&pipe->mutex); }
bool generic_pipe_buf_get(pipe_inode_info *, pipe_buffer *) { return true; }
void generic_pipe_buf_release(pipe_inode_info *pipe, pipe_buffer *buf) { anon_pipe_buf_release(pipe, buf); }
bool generic_pipe_buf_try_steal(pipe_inode_info *, pipe_buffer *) { return false; }

// Rounds up to a power of two of at least one page, which keeps the slot count a power of two as
// pipe_slot needs. With 4096-byte pages, 5000 becomes 8192. Sizes above 2^31 give 0, since the
// next power would not fit the result; pipe_fcntl turns that into EINVAL.
unsigned int round_pipe_size(unsigned long size)
{
    if (size > (1ul << 31))
        return 0;
    if (size < PAGE_SIZE)
        return (unsigned int)PAGE_SIZE;
    unsigned long r = PAGE_SIZE;
    while (r < size)
        r <<= 1;
    return (unsigned int)r;
}

// The operations table tells whether private_data points to a pipe; for other files null comes
// back.
pipe_inode_info *get_pipe_info(file *f)
{
    if (!f || f->f_op != &pipefifo_fops)
        return nullptr;
    return (pipe_inode_info *)f->private_data;
}

extern "C" long (*pipe_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);

// Reads or changes the ring size in bytes. A resize runs wholly under the mutex, so readers and
// writers meet either the old ring or the new one.
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg)
{
    pipe_inode_info *pipe = get_pipe_info(f);
    if (!pipe)
        return -EBADF;
    mutex_lock(&pipe->mutex);
    long ret;
    if (cmd == F_GETPIPE_SZ) {
        ret = (long)(pipe->max_usage * PAGE_SIZE);
    } else if (cmd == F_SETPIPE_SZ) {
        unsigned int size = round_pipe_size(arg);
        unsigned int nr_slots = size / (unsigned int)PAGE_SIZE;
        ret = -EINVAL;
        if (!nr_slots)
            goto out;
        // Growing beyond pipe-max-size needs the resource capability.
        ret = -EPERM;
        if (nr_slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
            goto out;
        {
            // Only the difference is charged, so going from 16 to 64 slots adds 48. As in
            // alloc_pipe_info the charge precedes the check, and each failure below has to take it
            // back. Shrinking is allowed even to a user over the limits.
            unsigned long total = account_pipe_buffers(pipe->user, (long)nr_slots - (long)pipe->nr_accounted);
            if (nr_slots > pipe->nr_accounted &&
                (too_many_pipe_buffers_hard(total) || too_many_pipe_buffers_soft(total)) &&
                pipe_is_unprivileged_user()) {
                account_pipe_buffers(pipe->user, (long)pipe->nr_accounted - (long)nr_slots);
                goto out;
            }
            unsigned int head = pipe->head, tail = pipe->tail;
            unsigned int n = pipe_occupancy(head, tail);
            ret = -EBUSY;
            // Waiting buffers are never dropped, so the ring can't shrink below the number in use.
            if (nr_slots < n) {
                account_pipe_buffers(pipe->user, (long)pipe->nr_accounted - (long)nr_slots);
                goto out;
            }
            pipe_buffer *bufs = (pipe_buffer *)kzalloc(nr_slots * sizeof(pipe_buffer), GFP_KERNEL);
            ret = -ENOMEM;
            if (!bufs) {
                account_pipe_buffers(pipe->user, (long)pipe->nr_accounted - (long)nr_slots);
                goto out;
            }
            // The occupied buffers move to the start, in order.
            for (unsigned int i = 0; i < n; i++)
                bufs[i] = *pipe_slot(pipe, tail + i);
            // Frees only the old array; the pages live on through the copied entries.
            kfree(pipe->bufs);
            pipe->bufs = bufs;
            // The counters restart to match the new order: tail 18 and head 21 become 0 and 3.
            // Keeping the old values would point to other slots under the new mask.
            pipe->tail = 0;
            pipe->head = n;
            pipe->ring_size = pipe->max_usage = pipe->nr_accounted = nr_slots;
            ret = (long)(nr_slots * PAGE_SIZE);
        }
    } else {
        ret = -EINVAL;
    }
out:
    mutex_unlock(&pipe->mutex);
    // A larger ring may have made room for writers asleep on a full one.
    if (cmd == F_SETPIPE_SZ && ret > 0)
        wake_writers(pipe);
    return ret;
}

// Builds a pipe with its two open files, the read end in res[0] and the write end in res[1]. The
// ends are counted by hand here, as fifo_open isn't called for these files. On failure everything
// made so far is undone and res is left alone.
int create_pipe_files(file **res, int flags)
{
    int err = pipefs_mount();
    if (err)
        return err;
    inode *ino = get_pipe_inode();
    if (!ino)
        return -ENFILE;
    pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(ino);
        return -ENFILE;
    }
    pipe->readers = pipe->writers = 1;
    pipe->files = 2;
    fifo_link *l = (fifo_link *)kzalloc(sizeof *l, GFP_KERNEL);
    dentry *de = l ? d_alloc_anon(pipe_mnt->mnt_sb) : nullptr;
    if (!de) {
        kfree(l);
        free_pipe_info(pipe);
        iput(ino);
        return -ENOMEM;
    }
    // From here the dentry holds the inode, which is why the failure paths below put the path and
    // no longer call iput.
    d_instantiate(de, ino);
    path p = {};
    p.mnt = pipe_mnt;
    p.dentry = de;
    // Each file holds its own reference to the path; the allocation's
    // reference to the dentry goes once both are taken.
    path_get(&p);
    path_get(&p);
    dput(de);
    // Only the write end gets O_DIRECT, because pipe_write marks each buffer as a packet and
    // pipe_read goes by that mark.
    file *w = alloc_file_for(&p, O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)), &pipefifo_fops);
    if (IS_ERR(w)) {
        path_put(&p);
        path_put(&p);
        kfree(l);
        free_pipe_info(pipe);
        return (int)PTR_ERR(w);
    }
    w->private_data = pipe;
    w->f_mode |= FMODE_STREAM;
    file *r = alloc_file_for(&p, O_RDONLY | (flags & O_NONBLOCK), &pipefifo_fops);
    if (IS_ERR(r)) {
        // The write end's release frees the pipe; the read end's path
        // reference was never handed to a file.
        pipe->files = 1;
        pipe->readers = 0;
        path_put(&p);
        // The entry isn't listed yet and fifo_inode is still null, so the release run by fput
        // won't look for it.
        kfree(l);
        fput(w);
        return (int)PTR_ERR(r);
    }
    r->private_data = pipe;
    r->f_mode |= FMODE_STREAM;
    // An open of the pipe's inode (/proc/<pid>/fd/N, as in a shell's
    // process substitution) joins this pipe rather than making a new one.
    l->ino = ino;
    l->pipe = pipe;
    // Listed last, when nothing can fail any more, so no error path has to take the entry out
    // again.
    mutex_lock(&fifo_lock);
    pipe->fifo_inode = ino;
    list_add(&l->link, &fifo_pipes);
    mutex_unlock(&fifo_lock);
    res[0] = r;
    res[1] = w;
    return 0;
}

// Both descriptors are reserved before either file is installed. Reserving can fail and is easily
// undone, while an installed file is at once visible to other threads of the process.
int do_pipe2_kernel(int fd[2], int flags)
{
    // Unknown bits are refused before the notification-pipe bit, which
    // asks for a feature this kernel does not have.
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | O_NOTIFICATION_PIPE))
        return -EINVAL;
    if (flags & O_NOTIFICATION_PIPE)
        return -ENOPKG;
    file *files[2];
    int err = create_pipe_files(files, flags);
    if (err)
        return err;
    int fdr = get_unused_fd_flags((unsigned int)flags);
    if (fdr < 0) {
        err = fdr;
        goto out_files;
    }
    {
        int fdw = get_unused_fd_flags((unsigned int)flags);
        if (fdw < 0) {
            put_unused_fd((unsigned int)fdr);
            err = fdw;
            goto out_files;
        }
        fd_install((unsigned int)fdr, files[0]);
        fd_install((unsigned int)fdw, files[1]);
        fd[0] = fdr;
        fd[1] = fdw;
        return 0;
    }
// The files were not installed, so dropping these references releases both ends and with them the
// pipe.
out_files:
    fput(files[0]);
    fput(files[1]);
    return err;
}

long sys_pipe2(long fildes, long flags, long, long, long, long)
{
    int fd[2];
    int err = do_pipe2_kernel(fd, (int)flags);
    if (err)
        return err;
    // By now the descriptors are live and the table owns the files, so a failed copy closes them
    // by number; fput would drop references that are no longer held here.
    if (copy_to_user((void *)fildes, fd, sizeof fd)) {
        close_fd((unsigned int)fd[0]);
        close_fd((unsigned int)fd[1]);
        return -EFAULT;
    }
    return 0;
}

long sys_pipe(long fildes, long, long, long, long, long) { return sys_pipe2(fildes, 0, 0, 0, 0, 0); }

} // extern "C"

namespace {

// FIFO nodes open as pipes from here on, and fcntl asks the pipe code
// about pipe sizes; pipefs is mounted on first use.
int init_pipe_fs()
{
    def_fifo_fops = &pipefifo_fops;
    pipe_fcntl_hook = pipe_fcntl;
    return 0;
}

} // namespace

// Registers the hooks at boot, so a FIFO node can be opened even if no pipe call has mounted
// pipefs yet.
fs_initcall(init_pipe_fs);
