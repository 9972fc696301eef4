// Reading directories into user memory: getdents64 (and the older
// getdents) records, packed one after the other, each offset naming where
// the next entry starts.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include <stddef.h>

namespace {

struct dirent64_user {
    u64 d_ino;
    s64 d_off;
    u16 d_reclen;
    u8 d_type;
    char d_name[];
};

// The older record: 32-bit numbers, the type in the last byte.
struct old_dirent_user {
    u32 d_ino;
    s32 d_off;
    u16 d_reclen;
    char d_name[];
};

struct getdents_callback {
    dir_context ctx;
    char __user *current_dir; // where the next record goes
    char __user *prev;        // the last record written, or null
    int count;                // room left
    int error;
    bool old;                 // the older record layout
};

bool filldir(dir_context *ctx, const char *name, int namlen, loff_t_k offset, u64 ino, unsigned int d_type)
{
    getdents_callback *buf = container_of(ctx, getdents_callback, ctx);
    if (namlen <= 0 || namlen > NAME_MAX) {
        buf->error = -EIO; // no file system stores such a name
        return false;
    }
    int reclen;
    if (buf->old) {
        // Name, its zero and the type byte, rounded to the word.
        reclen = ((int)offsetof(old_dirent_user, d_name) + namlen + 2 + 3) & ~3;
        if ((u64)(u32)ino != ino) {
            buf->error = -EOVERFLOW;
            return false;
        }
    } else {
        reclen = ((int)offsetof(dirent64_user, d_name) + namlen + 1 + 7) & ~7;
    }
    if (reclen > buf->count) {
        // Not even one record fits: the buffer is too small.
        if (!buf->prev)
            buf->error = -EINVAL;
        return false;
    }
    if (buf->prev) {
        // The previous record's offset is where this one starts.
        if (buf->old) {
            s32 off = (s32)offset;
            if (copy_to_user(buf->prev + offsetof(old_dirent_user, d_off), &off, sizeof off))
                goto efault;
        } else {
            s64 off = offset;
            if (copy_to_user(buf->prev + offsetof(dirent64_user, d_off), &off, sizeof off))
                goto efault;
        }
    }
    {
        char rec[offsetof(dirent64_user, d_name) + NAME_MAX + 8] = {};
        if (buf->old) {
            old_dirent_user *d = (old_dirent_user *)rec;
            d->d_ino = (u32)ino;
            d->d_off = 0;
            d->d_reclen = (u16)reclen;
            memcpy(d->d_name, name, (size_t)namlen);
            d->d_name[namlen] = 0;
            rec[reclen - 1] = (char)d_type;
        } else {
            dirent64_user *d = (dirent64_user *)rec;
            d->d_ino = ino;
            d->d_off = 0;
            d->d_reclen = (u16)reclen;
            d->d_type = (u8)d_type;
            memcpy(d->d_name, name, (size_t)namlen);
            d->d_name[namlen] = 0;
        }
        if (copy_to_user(buf->current_dir, rec, (unsigned long)reclen))
            goto efault;
    }
    buf->prev = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return true;
efault:
    buf->error = -EFAULT;
    return false;
}

long do_getdents(long fd, long dirent, long count, bool old)
{
    if (!access_ok((const void *)dirent, (unsigned long)(unsigned int)count))
        return -EFAULT;
    file *f = fget((unsigned int)fd);
    if (!f)
        return -EBADF;
    getdents_callback buf = {};
    buf.ctx.actor = filldir;
    buf.current_dir = (char *)dirent;
    buf.count = (int)count < 0 ? 0x7fffffff : (int)count;
    buf.old = old;
    bool locked = false;
    if (f->f_mode & FMODE_ATOMIC_POS) {
        mutex_lock(&f->f_pos_lock);
        locked = true;
    }
    long error = iterate_dir(f, &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.prev) {
        // The last record's offset is where reading goes on.
        if (old) {
            s32 off = (s32)buf.ctx.pos;
            if (copy_to_user(buf.prev + offsetof(old_dirent_user, d_off), &off, sizeof off))
                error = -EFAULT;
        } else {
            s64 off = buf.ctx.pos;
            if (copy_to_user(buf.prev + offsetof(dirent64_user, d_off), &off, sizeof off))
                error = -EFAULT;
        }
        if (error != -EFAULT)
            error = (long)(buf.current_dir - (char *)dirent);
    }
    if (locked)
        mutex_unlock(&f->f_pos_lock);
    fput(f);
    return error;
}

} // namespace

extern "C" {

long sys_getdents64(long fd, long dirent, long count) { return do_getdents(fd, dirent, count, false); }
long sys_getdents(long fd, long dirent, long count) { return do_getdents(fd, dirent, count, true); }

} // extern "C"
