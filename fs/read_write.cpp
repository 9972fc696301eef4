// Reading, writing and seeking: the area checks every transfer passes, the
// dispatch to the file's slots, and the seek helpers.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/string.h>

#include "internal.h"

#define S64_MAX 0x7fffffffffffffffll

void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs, size_t count)
{
    i->data_source = direction;
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

static size_t iter_copy(void *addr, size_t bytes, iov_iter *i, bool to_iter)
{
    size_t done = 0;
    if (bytes > i->count)
        bytes = i->count;
    while (done < bytes && i->nr_segs) {
        const kvec *v = i->kvec;
        size_t room = v->iov_len - i->iov_offset;
        size_t n = bytes - done < room ? bytes - done : room;
        char *seg = (char *)v->iov_base + i->iov_offset;
        if (to_iter)
            memcpy(seg, (char *)addr + done, n);
        else
            memcpy((char *)addr + done, seg, n);
        done += n;
        i->iov_offset += n;
        if (i->iov_offset == v->iov_len) {
            i->kvec++;
            i->nr_segs--;
            i->iov_offset = 0;
        }
    }
    i->count -= done;
    return done;
}

size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i) { return iter_copy((void *)addr, bytes, i, true); }
size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i) { return iter_copy(addr, bytes, i, false); }

namespace {

int iocb_flags(const file *f)
{
    int res = 0;
    if (f->f_flags & O_APPEND)
        res |= IOCB_APPEND;
    if (f->f_flags & O_DIRECT)
        res |= IOCB_DIRECT;
    if (f->f_flags & O_DSYNC)
        res |= IOCB_DSYNC;
    if (f->f_flags & __O_SYNC)
        res |= IOCB_SYNC;
    return res;
}

ssize_t_k new_sync_io(file *f, void *buf, size_t len, loff_t_k *ppos, bool write)
{
    kvec v = {buf, len};
    iov_iter iter;
    iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &v, 1, len);
    kiocb kiocb = {f, ppos ? *ppos : 0, iocb_flags(f), 0};
    ssize_t_k ret = write ? f->f_op->write_iter(&kiocb, &iter) : f->f_op->read_iter(&kiocb, &iter);
    if (ret == -EIOCBQUEUED)
        ret = -EINVAL; // a synchronous call never stays queued
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t_k do_rw(file *f, void *buf, size_t count, loff_t_k *pos, bool write)
{
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (!(f->f_mode & (write ? FMODE_CAN_WRITE : FMODE_CAN_READ)))
        return -EINVAL;
    int ret = rw_verify_area(write, f, pos, count);
    if (ret)
        return ret;
    if (count > (size_t)MAX_RW_COUNT)
        count = (size_t)MAX_RW_COUNT;
    if (write && f->f_op->write)
        return f->f_op->write(f, (const char *)buf, count, pos);
    if (!write && f->f_op->read)
        return f->f_op->read(f, (char *)buf, count, pos);
    if (write ? f->f_op->write_iter != nullptr : f->f_op->read_iter != nullptr)
        return new_sync_io(f, buf, count, pos, write);
    return -EINVAL;
}

bool pos_locked(file *f)
{
    if (!(f->f_mode & FMODE_ATOMIC_POS))
        return false;
    if (__atomic_load_n(&f->f_count, __ATOMIC_RELAXED) > 1 || S_ISDIR(f->f_inode->i_mode)) {
        mutex_lock(&f->f_pos_lock);
        return true;
    }
    return false;
}

ssize_t_k ksys_rw(unsigned int fd, void *buf, size_t count, bool write)
{
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    bool locked = pos_locked(f);
    loff_t_k pos = f->f_pos;
    loff_t_k *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : &pos;
    ssize_t_k ret = do_rw(f, buf, count, ppos, write);
    if (ret >= 0 && ppos)
        f->f_pos = pos;
    if (locked)
        mutex_unlock(&f->f_pos_lock);
    fput(f);
    return ret;
}

ssize_t_k ksys_prw(unsigned int fd, void *buf, size_t count, loff_t_k pos, bool write)
{
    if (pos < 0)
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    ssize_t_k ret = -ESPIPE;
    if (f->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD))
        ret = do_rw(f, buf, count, &pos, write);
    fput(f);
    return ret;
}

} // namespace

extern "C" {

int rw_verify_area(int read_write, file *f, const loff_t_k *ppos, size_t count)
{
    if ((ssize_t_k)count < 0)
        return -EINVAL;
    if (ppos) {
        loff_t_k pos = *ppos;
        if (pos < 0) {
            if (!(f->f_mode & FMODE_UNSIGNED_OFFSET))
                return -EINVAL;
            if (count >= (size_t)-pos)
                return -EOVERFLOW;
        } else if ((u64)pos + count > (u64)S64_MAX) {
            if (!(f->f_mode & FMODE_UNSIGNED_OFFSET))
                return -EINVAL;
        }
    }
    return 0;
}

ssize_t_k kernel_read(file *f, void *buf, size_t count, loff_t_k *pos) { return do_rw(f, buf, count, pos, false); }
ssize_t_k kernel_write(file *f, const void *buf, size_t count, loff_t_k *pos)
{
    return do_rw(f, (void *)buf, count, pos, true);
}
ssize_t_k __kernel_write(file *f, const void *buf, size_t count, loff_t_k *pos) { return kernel_write(f, buf, count, pos); }

ssize_t_k ksys_read(unsigned int fd, void *buf, size_t count) { return ksys_rw(fd, buf, count, false); }
ssize_t_k ksys_write(unsigned int fd, const void *buf, size_t count) { return ksys_rw(fd, (void *)buf, count, true); }
ssize_t_k ksys_pread64(unsigned int fd, void *buf, size_t count, loff_t_k pos) { return ksys_prw(fd, buf, count, pos, false); }
ssize_t_k ksys_pwrite64(unsigned int fd, const void *buf, size_t count, loff_t_k pos)
{
    return ksys_prw(fd, (void *)buf, count, pos, true);
}

loff_t_k vfs_setpos(file *f, loff_t_k offset, loff_t_k maxsize)
{
    if (offset < 0 && !(f->f_mode & FMODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != f->f_pos) {
        f->f_pos = offset;
        f->f_version = 0;
    }
    return offset;
}

loff_t_k generic_file_llseek_size(file *f, loff_t_k offset, int whence, loff_t_k maxsize, loff_t_k eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        if (offset == 0)
            return f->f_pos;
        {
            spin_lock(&f->f_lock);
            loff_t_k r = vfs_setpos(f, f->f_pos + offset, maxsize);
            spin_unlock(&f->f_lock);
            return r;
        }
    case SEEK_DATA:
        if ((unsigned long long)offset >= (unsigned long long)eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if ((unsigned long long)offset >= (unsigned long long)eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(f, offset, maxsize);
}

loff_t_k generic_file_llseek(file *f, loff_t_k offset, int whence)
{
    inode *inode = f->f_mapping ? f->f_mapping->host : f->f_inode;
    return generic_file_llseek_size(f, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t_k fixed_size_llseek(file *f, loff_t_k offset, int whence, loff_t_k size)
{
    if (whence > SEEK_END)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, size, size);
}

loff_t_k no_seek_end_llseek(file *f, loff_t_k offset, int whence)
{
    if (whence != SEEK_SET && whence != SEEK_CUR)
        return -EINVAL;
    return generic_file_llseek_size(f, offset, whence, 0x7fffffffffffffffll, 0);
}

loff_t_k noop_llseek(file *f, loff_t_k, int) { return f->f_pos; }
loff_t_k no_llseek(file *, loff_t_k, int) { return -ESPIPE; }

loff_t_k default_llseek(file *f, loff_t_k offset, int whence)
{
    inode *inode = f->f_inode;
    inode_lock(inode);
    loff_t_k r = generic_file_llseek_size(f, offset, whence, MAX_LFS_FILESIZE, i_size_read(inode));
    inode_unlock(inode);
    return r;
}

loff_t_k vfs_llseek(file *f, loff_t_k offset, int whence)
{
    if (!(f->f_mode & FMODE_LSEEK) || !f->f_op || !f->f_op->llseek)
        return -ESPIPE;
    return f->f_op->llseek(f, offset, whence);
}

long ksys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret = -EINVAL;
    if (whence <= SEEK_MAX) {
        bool locked = pos_locked(f);
        loff_t_k res = vfs_llseek(f, offset, (int)whence);
        if (locked)
            mutex_unlock(&f->f_pos_lock);
        ret = (long)res;
        if (res != (loff_t_k)ret)
            ret = -EOVERFLOW; // the result does not fit in 32 bits
    }
    fput(f);
    return ret;
}

int ksys_llseek(unsigned int fd, unsigned long high, unsigned long low, loff_t_k *result, unsigned int whence)
{
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int ret = -EINVAL;
    if (whence <= SEEK_MAX) {
        bool locked = pos_locked(f);
        loff_t_k off = vfs_llseek(f, (loff_t_k)((u64)high << 32 | (u32)low), (int)whence);
        if (locked)
            mutex_unlock(&f->f_pos_lock);
        ret = (int)off;
        if (off >= 0) {
            if (result)
                *result = off;
            ret = 0;
        }
    }
    fput(f);
    return ret;
}

int iterate_dir(file *f, dir_context *ctx)
{
    if (!f->f_op || (!f->f_op->iterate_shared && !f->f_op->iterate))
        return -ENOTDIR;
    inode *inode = f->f_inode;
    bool shared = f->f_op->iterate_shared != nullptr;
    if (shared)
        inode_lock_shared(inode);
    else
        inode_lock(inode);
    int res = -ENOENT;
    if (inode->i_nlink || !S_ISDIR(inode->i_mode)) {
        ctx->pos = f->f_pos;
        res = shared ? f->f_op->iterate_shared(f, ctx) : f->f_op->iterate(f, ctx);
        f->f_pos = ctx->pos;
    }
    if (shared)
        inode_unlock_shared(inode);
    else
        inode_unlock(inode);
    return res;
}

} // extern "C"
