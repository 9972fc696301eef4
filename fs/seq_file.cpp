// Sequential text output. Into a fixed buffer (seq_init_buffer) a show
// routine that passes its end marks the output as overflowed, so that the
// caller can retry with a larger one; the iterator form (seq_open) does that
// retry itself.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/page.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

extern "C" {

void seq_init_buffer(seq_file *m, char *buf, size_t size)
{
    m->buf = buf;
    m->size = size;
    m->count = 0;
    m->pad_until = 0;
}

void seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count < m->size) {
        size_t room = m->size - m->count;
        memcpy(m->buf + m->count, data, len < room ? len : room);
    }
    m->count += len;
}

void seq_putc(seq_file *m, char c) { seq_write(m, &c, 1); }

void seq_puts(seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    size_t room = m->count < m->size ? m->size - m->count : 0;
    // A full buffer still counts what did not fit.
    char probe[1];
    int n = room ? KAVRO_PRINTFN(vsnprintf)(m->buf + m->count, room, fmt, args)
                 : KAVRO_PRINTFN(vsnprintf)(probe, sizeof probe, fmt, args);
    if (n > 0)
        m->count += (size_t)n;
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf(m, fmt, ap);
    va_end(ap);
}

void seq_escape(seq_file *m, const char *s, const char *esc)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\\' || strchr(esc, c)) {
            char o[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
            seq_write(m, o, 4);
        } else {
            seq_putc(m, (char)c);
        }
    }
}

} // extern "C"

// ---- the iterator form ----
//
// A read produces records one show at a time into m->buf and copies them
// out; a record that does not fit doubles the buffer and is shown again, so
// one record never straddles two buffers. The file position counts bytes of
// output: a read at another position than where the last one ended replays
// the records from the start up to it.

namespace {

// The largest buffer one record may need; a show that passes it fails the
// read with ENOMEM instead of growing without bound.
constexpr size_t SEQ_BUF_MAX = 4ul << 20;

// Up to 32 KiB from kmalloc, larger buffers from vmalloc.
constexpr size_t SEQ_KMALLOC_MAX = 32ul << 10;

char *seq_buf_alloc(size_t size)
{
    return (char *)(size > SEQ_KMALLOC_MAX ? vmalloc(size) : kmalloc(size, GFP_KERNEL));
}

void seq_buf_free(char *buf, size_t size)
{
    if (size > SEQ_KMALLOC_MAX)
        vfree(buf);
    else
        kfree(buf);
}

// Replaces the buffer with one twice as large (empty); false when memory
// is short or the limit is reached.
bool seq_grow(seq_file *m)
{
    size_t size = m->size ? m->size * 2 : PAGE_SIZE;
    if (m->buf)
        seq_buf_free(m->buf, m->size);
    m->buf = nullptr;
    m->size = 0;
    m->count = 0;
    if (size > SEQ_BUF_MAX)
        return false;
    m->buf = seq_buf_alloc(size);
    if (!m->buf)
        return false;
    m->size = size;
    return true;
}

// Positions m at byte `offset` of the output: m->index at the record that
// holds it, its rest in the buffer from m->from.
int seq_traverse(seq_file *m, loff_t_k offset)
{
    loff_t_k pos = 0;
    int err = 0;
    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf && !seq_grow(m))
        return -ENOMEM;
    void *p = m->op->start(m, &m->index);
    while (p) {
        if (IS_ERR(p)) {
            err = (int)PTR_ERR(p);
            break;
        }
        int ret = m->op->show(m, p);
        if (ret < 0) {
            err = ret;
            break;
        }
        if (ret > 0)
            m->count = 0;
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            if (!seq_grow(m))
                return -ENOMEM;
            p = m->op->start(m, &m->index);
            continue;
        }
        loff_t_k start_index = m->index;
        p = m->op->next(m, p, &m->index);
        if (m->index == start_index) // a next that forgot to advance
            m->index++;
        if (pos + (loff_t_k)m->count > offset) {
            m->from = (size_t)(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += (loff_t_k)m->count;
        m->count = 0;
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    return err;
}

void *single_start(seq_file *, loff_t_k *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
void *single_next(seq_file *, void *, loff_t_k *pos)
{
    ++*pos;
    return nullptr;
}
void single_stop(seq_file *, void *) {}

} // namespace

extern "C" {

void seq_pad(seq_file *m, char c)
{
    size_t size = m->pad_until > m->count ? m->pad_until - m->count : 0;
    while (size--)
        seq_putc(m, ' ');
    if (c)
        seq_putc(m, c);
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
    if (delimiter && *delimiter)
        seq_puts(m, delimiter);
    seq_printf(m, "%llu", num);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
    if (delimiter && *delimiter)
        seq_puts(m, delimiter);
    seq_printf(m, "%lld", num);
}

int seq_open(file *f, const seq_operations *op)
{
    seq_file *m = (seq_file *)kzalloc(sizeof *m, GFP_KERNEL);
    if (!m)
        return -ENOMEM;
    mutex_init(&m->lock);
    m->op = op;
    m->file_of = f;
    f->private_data = m;
    // The output is produced on reading: writes through pwrite make no sense.
    f->f_mode &= ~FMODE_PWRITE;
    return 0;
}

void *__seq_open_private(file *f, const seq_operations *op, int psize)
{
    void *priv = kzalloc(psize > 0 ? (size_t)psize : 1, GFP_KERNEL);
    if (!priv)
        return nullptr;
    if (seq_open(f, op)) {
        kfree(priv);
        return nullptr;
    }
    ((seq_file *)f->private_data)->private_data = priv;
    return priv;
}

int seq_open_private(file *f, const seq_operations *op, int psize)
{
    return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

ssize_t_k seq_read_iter(kiocb *iocb, iov_iter *iter)
{
    seq_file *m = (seq_file *)iocb->ki_filp->private_data;
    size_t copied = 0;
    ssize_t_k err = 0;
    void *p;
    if (!iov_iter_count(iter))
        return 0;
    mutex_lock(&m->lock);
    if (iocb->ki_pos == 0) { // a read from the start begins afresh
        m->index = 0;
        m->count = 0;
        m->from = 0;
        m->read_pos = 0;
    }
    if (iocb->ki_pos != m->read_pos) {
        err = seq_traverse(m, iocb->ki_pos);
        if (err) {
            // Start over from the beginning next time.
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }
    if (!m->buf && !seq_grow(m)) {
        err = -ENOMEM;
        goto done;
    }
    // What is left of the last record first.
    if (m->count) {
        size_t n = copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= n;
        m->from += n;
        copied += n;
        if (m->count) { // the caller's buffer is full, or a fault
            if (!n)
                err = -EFAULT;
            goto done;
        }
    }
    // One complete record into the empty buffer, growing it as needed.
    m->from = 0;
    p = m->op->start(m, &m->index);
    for (;;) {
        if (!p || IS_ERR(p)) {
            err = p ? PTR_ERR(p) : 0;
            break;
        }
        int ret = m->op->show(m, p);
        if (ret < 0) {
            err = ret;
            break;
        }
        if (ret > 0)
            m->count = 0;
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            if (!seq_grow(m)) {
                err = -ENOMEM;
                goto done;
            }
            p = m->op->start(m, &m->index);
            continue;
        }
        loff_t_k start_index = m->index;
        p = m->op->next(m, p, &m->index);
        if (m->index == start_index)
            m->index++;
        if (m->count)
            break;
    }
    // More records while they fit in the buffer and the caller wants them.
    while (!err && p && !IS_ERR(p) && m->count < iov_iter_count(iter)) {
        size_t offs = m->count;
        int ret = m->op->show(m, p);
        if (ret > 0) {
            m->count = offs;
        } else if (ret < 0 || seq_has_overflowed(m)) {
            m->count = offs; // shown again by the next read
            break;
        }
        loff_t_k start_index = m->index;
        p = m->op->next(m, p, &m->index);
        if (m->index == start_index)
            m->index++;
    }
    m->op->stop(m, p);
    if (m->count) {
        size_t n = copy_to_iter(m->buf, m->count, iter);
        m->count -= n;
        m->from = n;
        copied += n;
        if (!n && !copied)
            err = -EFAULT;
    }
done:
    if (copied) {
        iocb->ki_pos += (loff_t_k)copied;
        m->read_pos += (loff_t_k)copied;
    }
    mutex_unlock(&m->lock);
    return copied ? (ssize_t_k)copied : err;
}

ssize_t_k seq_read(file *f, char *ubuf, size_t size, loff_t_k *ppos)
{
    user_iovec iov = {ubuf, size};
    iov_iter iter;
    kiocb kio = {};
    kio.ki_filp = f;
    kio.ki_pos = *ppos;
    iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
    ssize_t_k ret = seq_read_iter(&kio, &iter);
    *ppos = kio.ki_pos;
    return ret;
}

loff_t_k seq_lseek(file *f, loff_t_k offset, int whence)
{
    seq_file *m = (seq_file *)f->private_data;
    loff_t_k ret = -EINVAL;
    mutex_lock(&m->lock);
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        ret = offset;
        if (offset != m->read_pos) {
            int err = seq_traverse(m, offset);
            if (err) {
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
                ret = err;
                break;
            }
            m->read_pos = offset;
        }
        f->f_pos = offset;
        break;
    default:
        break;
    }
    mutex_unlock(&m->lock);
    return ret;
}

int seq_release(inode *, file *f)
{
    seq_file *m = (seq_file *)f->private_data;
    if (m->buf)
        seq_buf_free(m->buf, m->size);
    kfree(m);
    f->private_data = nullptr;
    return 0;
}

int seq_release_private(inode *ino, file *f)
{
    seq_file *m = (seq_file *)f->private_data;
    kfree(m->private_data);
    m->private_data = nullptr;
    return seq_release(ino, f);
}

int single_open(file *f, int (*show)(seq_file *m, void *v), void *data)
{
    seq_operations *op = (seq_operations *)kmalloc(sizeof *op, GFP_KERNEL);
    if (!op)
        return -ENOMEM;
    op->start = single_start;
    op->next = single_next;
    op->stop = single_stop;
    op->show = show;
    int err = seq_open(f, op);
    if (err) {
        kfree(op);
        return err;
    }
    ((seq_file *)f->private_data)->private_data = data;
    return 0;
}

int single_open_size(file *f, int (*show)(seq_file *m, void *v), void *data, size_t size)
{
    int err = single_open(f, show, data);
    if (err)
        return err;
    seq_file *m = (seq_file *)f->private_data;
    size_t want = PAGE_SIZE;
    while (want < size && want < SEQ_BUF_MAX)
        want *= 2;
    m->buf = seq_buf_alloc(want);
    if (!m->buf) {
        single_release(file_inode(f), f);
        return -ENOMEM;
    }
    m->size = want;
    return 0;
}

int single_release(inode *ino, file *f)
{
    const seq_operations *op = ((seq_file *)f->private_data)->op;
    int err = seq_release(ino, f);
    kfree((void *)op);
    return err;
}

} // extern "C"
