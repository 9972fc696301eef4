// splice, tee and vmsplice: data moved between a pipe and a file or socket
// (through the pipe's buffer pages and the file's read and write paths),
// between two pipes (buffers handed over whole), copied from one pipe to
// another without being consumed, or between a pipe and user memory.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/page.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>

#include "internal.h"

#define SPLICE_F_MOVE 0x01
#define SPLICE_F_NONBLOCK 0x02
#define SPLICE_F_MORE 0x04
#define SPLICE_F_GIFT 0x08
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

namespace {

struct fd_ref {
    file *f;
    explicit fd_ref(long fd) : f(fget((unsigned int)fd)) {}
    ~fd_ref()
    {
        if (f)
            fput(f);
    }
};

// Pipe to file or socket: each buffer is written at the output's position
// and consumed by what was written.
long splice_from_pipe(pipe_inode_info *pipe, file *out, loff_t_k *ppos, size_t len, bool nonblock)
{
    long done = 0;
    mutex_lock(&pipe->mutex);
    int r = pipe_wait_data(pipe, nonblock);
    if (r <= 0) {
        mutex_unlock(&pipe->mutex);
        return r;
    }
    while ((size_t)done < len) {
        pipe_buffer *buf = pipe_buf_peek(pipe, 0);
        if (!buf)
            break;
        size_t n = buf->len < len - (size_t)done ? buf->len : len - (size_t)done;
        ssize_t_k w = kernel_write(out, (char *)buf->page + buf->offset, n, ppos);
        if (w <= 0) {
            if (!done)
                done = w;
            break;
        }
        pipe_buf_consume(pipe, (size_t)w);
        done += w;
        if ((size_t)w < n)
            break;
    }
    mutex_unlock(&pipe->mutex);
    if (done > 0)
        pipe_wake_writers(pipe);
    return done;
}

// File or socket to pipe: pages read from the input become buffers, until
// the pipe is full, len is reached or a read comes back short.
long splice_to_pipe(file *in, loff_t_k *ppos, pipe_inode_info *pipe, size_t len, bool nonblock)
{
    long done = 0;
    mutex_lock(&pipe->mutex);
    int r = pipe_wait_room(pipe, nonblock);
    if (r < 0) {
        mutex_unlock(&pipe->mutex);
        return r;
    }
    while ((size_t)done < len && pipe_has_room(pipe)) {
        void *page = pipe_buf_page_alloc(pipe);
        if (!page) {
            if (!done)
                done = -ENOMEM;
            break;
        }
        size_t want = len - (size_t)done < PAGE_SIZE ? len - (size_t)done : PAGE_SIZE;
        ssize_t_k n = kernel_read(in, page, want, ppos);
        if (n <= 0) {
            pipe_buf_page_free(page);
            if (!done)
                done = n;
            break;
        }
        pipe_buf_push(pipe, page, 0, (unsigned int)n, PIPE_BUF_FLAG_CAN_MERGE);
        done += n;
        if ((size_t)n < want)
            break;
    }
    mutex_unlock(&pipe->mutex);
    if (done > 0)
        pipe_wake_readers(pipe);
    return done;
}

// Both pipes' mutexes, always in the same order.
void double_lock(pipe_inode_info *a, pipe_inode_info *b)
{
    if (a > b) {
        pipe_inode_info *t = a;
        a = b;
        b = t;
    }
    mutex_lock(&a->mutex);
    mutex_lock(&b->mutex);
}

void double_unlock(pipe_inode_info *a, pipe_inode_info *b)
{
    mutex_unlock(&a->mutex);
    mutex_unlock(&b->mutex);
}

// Waits, holding only each pipe's own mutex, for input data and output
// room: 1 to go on, or what pipe_wait_data/pipe_wait_room said.
int wait_both(pipe_inode_info *ipipe, pipe_inode_info *opipe, bool nonblock)
{
    mutex_lock(&ipipe->mutex);
    int r = pipe_wait_data(ipipe, nonblock);
    mutex_unlock(&ipipe->mutex);
    if (r <= 0)
        return r;
    mutex_lock(&opipe->mutex);
    r = pipe_wait_room(opipe, nonblock);
    mutex_unlock(&opipe->mutex);
    return r;
}

// Pipe to pipe: whole buffers change rings; a part of one is copied.
// With `keep` (tee) the input is copied and left in place.
long pipe_to_pipe(pipe_inode_info *ipipe, pipe_inode_info *opipe, size_t len, bool nonblock, bool keep)
{
    for (;;) {
        int r = wait_both(ipipe, opipe, nonblock);
        if (r <= 0)
            return r;
        long done = 0;
        double_lock(ipipe, opipe);
        if (!opipe->readers) {
            double_unlock(ipipe, opipe);
            return -EPIPE;
        }
        for (unsigned int i = 0; (size_t)done < len && pipe_has_room(opipe); i++) {
            pipe_buffer *buf = pipe_buf_peek(ipipe, keep ? i : 0);
            if (!buf)
                break;
            size_t n = buf->len < len - (size_t)done ? buf->len : len - (size_t)done;
            if (!keep && n == buf->len) {
                pipe_buffer whole;
                pipe_buf_take(ipipe, &whole);
                pipe_buf_push(opipe, whole.page, whole.offset, whole.len, whole.flags & ~PIPE_BUF_FLAG_CAN_MERGE);
            } else {
                void *page = pipe_buf_page_alloc(opipe);
                if (!page) {
                    if (!done)
                        done = -ENOMEM;
                    break;
                }
                memcpy(page, (char *)buf->page + buf->offset, n);
                pipe_buf_push(opipe, page, 0, (unsigned int)n, buf->flags & ~PIPE_BUF_FLAG_CAN_MERGE);
                if (!keep)
                    pipe_buf_consume(ipipe, n);
            }
            done += (long)n;
        }
        double_unlock(ipipe, opipe);
        if (done > 0) {
            pipe_wake_readers(opipe);
            if (!keep)
                pipe_wake_writers(ipipe);
        }
        // Another task may have taken what the waits saw: wait again.
        if (done)
            return done;
    }
}

// An offset argument: the position to use (user's or the file's), or an
// error; *user says where it came from.
int get_offset(file *f, const void __user *uoff, unsigned int need, loff_t_k *pos, loff_t_k **ppos)
{
    if (uoff) {
        if (!(f->f_mode & need))
            return -EINVAL;
        if (copy_from_user(pos, uoff, sizeof *pos))
            return -EFAULT;
        *ppos = pos;
        return 0;
    }
    *pos = f->f_pos;
    *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : pos;
    return 0;
}

long put_offset(file *f, void __user *uoff, loff_t_k pos, long ret)
{
    if (ret <= 0)
        return ret;
    if (uoff)
        return copy_to_user(uoff, &pos, sizeof pos) ? -EFAULT : ret;
    if (!(f->f_mode & FMODE_STREAM))
        f->f_pos = pos;
    return ret;
}

} // namespace

extern "C" {

long sys_splice(long fd_in, long off_in, long fd_out, long off_out, long len_, long flags_)
{
    size_t len = (size_t)(unsigned long)len_;
    unsigned int flags = (unsigned int)flags_;
    if (flags & ~SPLICE_F_ALL)
        return -EINVAL;
    if (!len)
        return 0;
    if (len > (size_t)MAX_RW_COUNT)
        len = (size_t)MAX_RW_COUNT;
    fd_ref in(fd_in), out(fd_out);
    if (!in.f || !out.f)
        return -EBADF;
    if (!(in.f->f_mode & FMODE_READ) || !(out.f->f_mode & FMODE_WRITE))
        return -EBADF;
    pipe_inode_info *ipipe = get_pipe_info(in.f), *opipe = get_pipe_info(out.f);
    bool nonblock = flags & SPLICE_F_NONBLOCK;
    void __user *uin = (void __user *)off_in, *uout = (void __user *)off_out;
    if (ipipe && opipe) {
        if (uin || uout)
            return -ESPIPE;
        if (ipipe == opipe)
            return -EINVAL;
        if ((in.f->f_flags | out.f->f_flags) & O_NONBLOCK)
            nonblock = true;
        return pipe_to_pipe(ipipe, opipe, len, nonblock, false);
    }
    if (ipipe) {
        if (uin)
            return -ESPIPE;
        if (out.f->f_flags & O_APPEND)
            return -EINVAL;
        loff_t_k pos, *ppos;
        int err = get_offset(out.f, uout, FMODE_PWRITE, &pos, &ppos);
        if (err)
            return err;
        if (in.f->f_flags & O_NONBLOCK)
            nonblock = true;
        long ret = splice_from_pipe(ipipe, out.f, ppos, len, nonblock);
        return put_offset(out.f, uout, pos, ret);
    }
    if (opipe) {
        if (uout)
            return -ESPIPE;
        loff_t_k pos, *ppos;
        int err = get_offset(in.f, uin, FMODE_PREAD, &pos, &ppos);
        if (err)
            return err;
        if (out.f->f_flags & O_NONBLOCK)
            nonblock = true;
        long ret = splice_to_pipe(in.f, ppos, opipe, len, nonblock);
        return put_offset(in.f, uin, pos, ret);
    }
    return -EINVAL;
}

long sys_tee(long fd_in, long fd_out, long len_, long flags_, long, long)
{
    size_t len = (size_t)(unsigned long)len_;
    unsigned int flags = (unsigned int)flags_;
    if (flags & ~SPLICE_F_ALL)
        return -EINVAL;
    if (!len)
        return 0;
    fd_ref in(fd_in), out(fd_out);
    if (!in.f || !out.f)
        return -EBADF;
    if (!(in.f->f_mode & FMODE_READ) || !(out.f->f_mode & FMODE_WRITE))
        return -EBADF;
    pipe_inode_info *ipipe = get_pipe_info(in.f), *opipe = get_pipe_info(out.f);
    if (!ipipe || !opipe || ipipe == opipe)
        return -EINVAL;
    bool nonblock = (flags & SPLICE_F_NONBLOCK) || ((in.f->f_flags | out.f->f_flags) & O_NONBLOCK);
    return pipe_to_pipe(ipipe, opipe, len, nonblock, true);
}

// vmsplice: user memory into a pipe open for writing, or out of one open
// for reading; the pages are copied (a gift is taken as a copy).
long sys_vmsplice(long fd, long uiov, long nr_segs, long flags_, long, long)
{
    unsigned int flags = (unsigned int)flags_;
    if (flags & ~SPLICE_F_ALL)
        return -EINVAL;
    fd_ref f(fd);
    if (!f.f)
        return -EBADF;
    pipe_inode_info *pipe = get_pipe_info(f.f);
    if (!pipe)
        return -EBADF;
    bool write;
    if (f.f->f_mode & FMODE_WRITE)
        write = true;
    else if (f.f->f_mode & FMODE_READ)
        write = false;
    else
        return -EBADF;
    user_iovec fast[8];
    user_iovec *iov;
    ssize_t_k total = import_iovec((const void *)uiov, (unsigned long)nr_segs, fast, 8, &iov);
    long ret = total < 0 ? total : 0;
    if (total > 0) {
        iov_iter iter;
        iov_iter_init(&iter, write ? ITER_SOURCE : ITER_DEST, iov, (unsigned long)nr_segs, (size_t)total);
        kiocb kio = {f.f, 0, (flags & SPLICE_F_NONBLOCK) ? IOCB_NOWAIT : 0, 0};
        ret = write ? f.f->f_op->write_iter(&kio, &iter) : f.f->f_op->read_iter(&kio, &iter);
    }
    if (iov != fast)
        kfree(iov);
    return ret;
}

} // extern "C"
