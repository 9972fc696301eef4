// Reading, writing and seeking: the area checks every transfer passes, the
// dispatch to the file's slots, and the seek helpers.
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <uapi/kavro/fanotify.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include "internal.h"

// Moves data between files and memory for the read, write, sendfile and copy_file_range calls, and
// moves file positions. User memory goes through user_rw to do_rw_user, kernel buffers through
// do_rw; both pass rw_checks, call the file's slot and report through notify_rw. The descriptor
// calls work on a copy of the position and store it in f_pos only after success, holding
// f_pos_lock when pos_locked took it. Seeks go through vfs_llseek to the file's own slot, for
// which the generic helpers here can serve. References from fget are dropped before return.
#define S64_MAX 0x7fffffffffffffffll

// The iterator borrows the segment array, which must outlive it. The reset leaves user false, so
// iter_copy uses plain memcpy.
void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs, size_t count)
{
    *i = {};
    i->data_source = direction;
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->count = count;
}

// As the kernel form, but user is set, so iter_copy goes through the copy routines that can fault.
// The array itself is already in kernel memory; only the bases point to user space.
void iov_iter_init(iov_iter *i, int direction, const user_iovec *iov, unsigned long nr_segs, size_t count)
{
    *i = {};
    i->data_source = direction;
    i->user = true;
    i->uiov = iov;
    i->nr_segs = nr_segs;
    i->count = count;
}

// Copies up to bytes between addr and the segments, advancing the iterator by what was moved, so
// the next call continues there. With segments of 3 and 5 bytes and a request for 6, it copies 3,
// steps to the second segment, copies 3 more and leaves iov_offset 3 and count 2. The result is
// short at a fault or when the segments run out.
static size_t iter_copy(void *addr, size_t bytes, iov_iter *i, bool to_iter)
{
    size_t done = 0;
    if (bytes > i->count)
        bytes = i->count;
    while (done < bytes && i->nr_segs) {
        void *base = i->user ? i->uiov->iov_base : i->kvec->iov_base;
        size_t len = i->user ? i->uiov->iov_len : i->kvec->iov_len;
        // Zero for an empty segment: nothing is copied, the offset equals the length, and the loop
        // steps on to the next one.
        size_t room = len - i->iov_offset;
        size_t n = bytes - done < room ? bytes - done : room;
        char *seg = (char *)base + i->iov_offset;
        size_t copied = n;
        if (i->user) {
            // The copy routines return the bytes not copied, hence the subtraction for the
            // progress made.
            unsigned long left = to_iter ? copy_to_user(seg, (char *)addr + done, n)
                                         : copy_from_user((char *)addr + done, seg, n);
            copied = n - left;
        } else if (to_iter) {
            memcpy(seg, (char *)addr + done, n);
        } else {
            memcpy((char *)addr + done, seg, n);
        }
        done += copied;
        i->iov_offset += copied;
        if (copied < n)
            break; // a fault in user memory: the copy stops short
        if (i->iov_offset == len) {
            if (i->user)
                i->uiov++;
            else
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

// Translates the open flags into control-block flags for one transfer; iter_io adds the per-call
// ones.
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

// Runs an iterator slot synchronously. ppos may be null for a stream, which then starts at 0 and
// reports no new position. The position is written back only when bytes moved, so an error or end
// of file leaves it as it was.
ssize_t_k iter_io(file *f, iov_iter *iter, loff_t_k *ppos, bool write, int extra_flags)
{
    kiocb kiocb = {f, ppos ? *ppos : 0, iocb_flags(f) | extra_flags, 0};
    ssize_t_k ret = write ? f->f_op->write_iter(&kiocb, iter) : f->f_op->read_iter(&kiocb, iter);
    if (ret == -EIOCBQUEUED)
        ret = -EINVAL; // a synchronous call never stays queued
    if (ret > 0 && ppos)
        *ppos = kiocb.ki_pos;
    return ret;
}

// The checks every transfer passes; the count after the clamp, or an error.
ssize_t_k rw_checks(file *f, const loff_t_k *pos, size_t count, bool write)
{
    // The open mode answers EBADF, a file without a usable slot EINVAL, in that order.
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (!(f->f_mode & (write ? FMODE_CAN_WRITE : FMODE_CAN_READ)))
        return -EINVAL;
    // Sees the full count, before the clamp, so a negative length is refused instead of being cut
    // to a valid one.
    int ret = rw_verify_area(write, f, pos, count);
    if (ret)
        return ret;
    // A listener on the file may refuse the read.
    if (!write && (ret = fsnotify_perm(f, FAN_ACCESS_PERM)) != 0)
        return ret;
    if (count > (size_t)MAX_RW_COUNT)
        count = (size_t)MAX_RW_COUNT;
    return (ssize_t_k)count;
}

// A transfer of kernel memory: only the iterator slots take kernel
// buffers (the plain slots expect user memory).
// Readers and writers of a file are told of each transfer that moved data.
ssize_t_k notify_rw(file *f, ssize_t_k ret, bool write)
{
    // Zero bytes or an error raises no event.
    if (ret > 0) {
        if (write)
            fsnotify_modify(f);
        else
            fsnotify_access(f);
    }
    // A read of a regular file, even one at its end, is an access.
    if (!write && ret >= 0 && S_ISREG(f->f_inode->i_mode))
        file_accessed(f);
    return ret;
}

// Transfers kernel memory as a single segment. The slot must be the iterator one, since a plain
// slot would take buf for a user address; a file without it gets EINVAL.
ssize_t_k do_rw(file *f, void *buf, size_t count, loff_t_k *pos, bool write)
{
    ssize_t_k n = rw_checks(f, pos, count, write);
    if (n < 0)
        return n;
    if (write ? f->f_op->write_iter == nullptr : f->f_op->read_iter == nullptr)
        return -EINVAL;
    kvec v = {buf, (size_t)n};
    iov_iter iter;
    iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &v, 1, (size_t)n);
    return notify_rw(f, iter_io(f, &iter, pos, write, 0), write);
}

// A transfer of user memory in segments: the iterator slot in one call, or
// the plain slot segment by segment until one comes back short.
ssize_t_k do_rw_user(file *f, const user_iovec *iov, unsigned long nr, size_t count, loff_t_k *pos, bool write,
                     int extra_flags)
{
    // The descriptor's mode, the object's slots, then the user memory as
    // given, and only then the count and position.
    if (!(f->f_mode & (write ? FMODE_WRITE : FMODE_READ)))
        return -EBADF;
    if (!(f->f_mode & (write ? FMODE_CAN_WRITE : FMODE_CAN_READ)))
        return -EINVAL;
    // Checks just the part of the segments that count covers, so a bad base beyond it is not
    // noticed. Empty segments are skipped: their base may be anything.
    size_t left = count;
    for (unsigned long k = 0; k < nr && left; k++) {
        size_t len = iov[k].iov_len < left ? iov[k].iov_len : left;
        if (len && !access_ok(iov[k].iov_base, len))
            return -EFAULT;
        left -= len;
    }
    ssize_t_k n = rw_checks(f, pos, count, write);
    if (n < 0)
        return n;
    count = (size_t)n;
    bool plain = write ? f->f_op->write != nullptr : f->f_op->read != nullptr;
    bool iter_slot = write ? f->f_op->write_iter != nullptr : f->f_op->read_iter != nullptr;
    if (!plain && !iter_slot)
        return -EINVAL;
    // The plain slot is preferred for a single segment; several go to the iterator when there is
    // one, so that the file sees the transfer as one call.
    if (!plain || (iter_slot && nr > 1)) {
        iov_iter iter;
        iov_iter_init(&iter, write ? ITER_SOURCE : ITER_DEST, iov, nr, count);
        return notify_rw(f, iter_io(f, &iter, pos, write, extra_flags), write);
    }
    ssize_t_k done = 0;
    for (unsigned long k = 0; k < nr && count; k++) {
        size_t len = iov[k].iov_len < count ? iov[k].iov_len : count;
        if (!len)
            continue;
        ssize_t_k r = write ? f->f_op->write(f, (const char *)iov[k].iov_base, len, pos)
                            : f->f_op->read(f, (char *)iov[k].iov_base, len, pos);
        // An error after some progress is hidden and the bytes so far are returned; it is reported
        // only if the first segment that was tried failed.
        if (r < 0) {
            if (!done)
                done = r;
            break;
        }
        done += r;
        count -= (size_t)r;
        // A short segment ends the transfer. Going on would leave a gap in the user's buffers.
        if ((size_t)r < len)
            break;
    }
    return notify_rw(f, done, write);
}

// Returns whether the lock was taken, and the caller must unlock exactly then. A regular file with
// one reference skips it, as no other holder can move the position; a directory is locked
// regardless of the count.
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

// The kernel-buffer form of read and write. The lock spans loading f_pos, the transfer and storing
// it, so two callers sharing the file do not work from the same position.
ssize_t_k ksys_rw(unsigned int fd, void *buf, size_t count, bool write)
{
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    bool locked = pos_locked(f);
    loff_t_k pos = f->f_pos;
    // A stream has no position: null tells the checks and the slot wrapper to leave it out.
    loff_t_k *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : &pos;
    ssize_t_k ret = do_rw(f, buf, count, ppos, write);
    if (ret >= 0 && ppos)
        f->f_pos = pos;
    if (locked)
        mutex_unlock(&f->f_pos_lock);
    fput(f);
    return ret;
}

// Works on its own copy of pos, so f_pos stays untouched and no position lock is needed.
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

// The user's iovec array, copied in and checked: EINVAL for more than
// UIO_MAXIOV segments or a negative length; the total is cut to the
// largest transfer. *out is the array (freed by the caller unless it is
// `fast`).
ssize_t_k import_iovec(const void __user *uvec, unsigned long nr, user_iovec *fast, unsigned long nfast,
                       user_iovec **out)
{
    *out = fast;
    // nr arrives as unsigned, so a negative count from user space is huge here and is refused
    // before the multiplication below.
    if (nr > UIO_MAXIOV)
        return -EINVAL;
    if (!nr)
        return 0;
    user_iovec *iov = fast;
    if (nr > nfast) {
        iov = (user_iovec *)kmalloc(nr * sizeof *iov, GFP_KERNEL);
        if (!iov)
            return -ENOMEM;
    }
    *out = iov;
    // *out is already set, so on this and later errors the caller can still free the array. After
    // a failed kmalloc it is still fast.
    if (copy_from_user(iov, uvec, nr * sizeof *iov))
        return -EFAULT;
    size_t total = 0;
    for (unsigned long k = 0; k < nr; k++) {
        if ((ssize_t_k)iov[k].iov_len < 0)
            return -EINVAL;
        // Shortens segments so that the total stays within MAX_RW_COUNT. If two of them are each
        // MAX_RW_COUNT - 10 long, the first stays whole and the second is cut to 10; later ones
        // become 0.
        if (iov[k].iov_len > (size_t)MAX_RW_COUNT - total)
            iov[k].iov_len = (size_t)MAX_RW_COUNT - total;
        total += iov[k].iov_len;
    }
    return (ssize_t_k)total;
}

namespace {

// Per-call flag bits of the v2 system calls; RWF_SUPPORTED is the union of the five.
#define RWF_HIPRI 0x1
#define RWF_DSYNC 0x2
#define RWF_SYNC 0x4
#define RWF_NOWAIT 0x8
#define RWF_APPEND 0x10
#define RWF_SUPPORTED 0x1f

// The control-block flags of preadv2/pwritev2's per-call flags.
int rwf_to_iocb(file *f, unsigned long flags, int *out)
{
    *out = 0;
    // An unknown bit fails the call instead of being ignored, so a program can tell that a flag
    // has no support.
    if (flags & ~(unsigned long)RWF_SUPPORTED)
        return -EOPNOTSUPP;
    if (flags & RWF_NOWAIT) {
        if (!(f->f_mode & FMODE_NOWAIT))
            return -EOPNOTSUPP;
        *out |= IOCB_NOWAIT;
    }
    if (flags & RWF_HIPRI)
        *out |= IOCB_HIPRI;
    if (flags & RWF_DSYNC)
        *out |= IOCB_DSYNC;
    // Full sync includes data sync, so both bits are set.
    if (flags & RWF_SYNC)
        *out |= IOCB_DSYNC | IOCB_SYNC;
    if (flags & RWF_APPEND)
        *out |= IOCB_APPEND;
    return 0;
}

// read, write, readv, writev, the positioned forms and their v2 variants:
// pos < 0 means the file position (pos_given false for the plain calls).
long user_rw(unsigned int fd, const user_iovec *iov, unsigned long nr, size_t total, loff_t_k pos, bool positioned,
             bool write, unsigned long rwf)
{
    if (positioned && pos < 0)
        return -EINVAL;
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    long ret;
    int extra = 0;
    // Flags are checked against the opened file, because RWF_NOWAIT depends on its mode; a refusal
    // leaves through out to drop the reference.
    ret = rwf_to_iocb(f, rwf, &extra);
    if (ret)
        goto out;
    if (positioned) {
        ret = -ESPIPE;
        // The mode bit is tested before the transfer, so a pipe or other file without positions
        // answers ESPIPE.
        if (f->f_mode & (write ? FMODE_PWRITE : FMODE_PREAD))
            ret = (long)do_rw_user(f, iov, nr, total, &pos, write, extra);
    } else {
        bool locked = pos_locked(f);
        loff_t_k p = f->f_pos;
        loff_t_k *ppos = (f->f_mode & FMODE_STREAM) ? nullptr : &p;
        ret = (long)do_rw_user(f, iov, nr, total, ppos, write, extra);
        // Stored while the lock is still held, and not after an error.
        if (ret >= 0 && ppos)
            f->f_pos = p;
        if (locked)
            mutex_unlock(&f->f_pos_lock);
    }
out:
    fput(f);
    return ret;
}

// Wraps a single buffer as a one-segment array on the stack, so the plain calls share the vector
// path.
long user_rw_one(long fd, long buf, long count, loff_t_k pos, bool positioned, bool write)
{
    user_iovec v = {(void *)buf, (size_t)count};
    return user_rw((unsigned int)fd, &v, 1, (size_t)count, pos, positioned, write, 0);
}

long user_rwv(long fd, long uvec, long nr, loff_t_k pos, bool positioned, bool write, unsigned long rwf)
{
    // Up to 8 segments stay on the stack. import_iovec allocates for more, and the pointer
    // comparison below tells which case it was, on failure too.
    user_iovec fast[8];
    user_iovec *iov;
    ssize_t_k total = import_iovec((const void *)uvec, (unsigned long)nr, fast, 8, &iov);
    long ret = total;
    if (total >= 0)
        ret = user_rw((unsigned int)fd, iov, (unsigned long)nr, (size_t)total, pos, positioned, write, rwf);
    if (iov != fast)
        kfree(iov);
    return ret;
}

// The casts to u32 stop sign extension of the low word: lo 5 and hi 1 give 0x100000005, and two
// words of -1 give -1, which the v2 calls treat specially.
inline loff_t_k pos_from(long lo, long hi) { return (loff_t_k)((u64)(u32)hi << 32 | (u32)lo); }

} // namespace

extern "C" {

// Refuses counts that are negative as signed values and ranges that leave the file's position
// space. A null ppos, as for a stream, skips the range checks.
int rw_verify_area(int read_write, file *f, const loff_t_k *ppos, size_t count)
{
    if ((ssize_t_k)count < 0)
        return -EINVAL;
    if (ppos) {
        loff_t_k pos = *ppos;
        if (pos < 0) {
            if (!(f->f_mode & FMODE_UNSIGNED_OFFSET))
                return -EINVAL;
            // Negative positions stand for the upper half of an unsigned range, which must not
            // wrap past its end: at -16 a count of 15 passes and 16 gives EOVERFLOW.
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

// Stores a position after the range check; maxsize itself is allowed. f_version is reset only on a
// real move, so a seek to the present place does not invalidate what a file remembers by it.
// Returns the position or EINVAL.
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

// Turns whence into an absolute offset and hands it to vfs_setpos. SEEK_SET needs no case, as its
// offset is already absolute.
loff_t_k generic_file_llseek_size(file *f, loff_t_k offset, int whence, loff_t_k maxsize, loff_t_k eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // A pure query of the position returns early, without the lock or the range check.
        if (offset == 0)
            return f->f_pos;
        {
            // Adding to f_pos is a read and a write; the lock keeps two relative seeks from losing
            // one of the moves.
            spin_lock(&f->f_lock);
            loff_t_k r = vfs_setpos(f, f->f_pos + offset, maxsize);
            spin_unlock(&f->f_lock);
            return r;
        }
    case SEEK_DATA:
        // Treats the whole file as data, so the next data is at the offset itself. The unsigned
        // comparison makes a negative offset huge, so it also yields ENXIO.
        if ((unsigned long long)offset >= (unsigned long long)eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if ((unsigned long long)offset >= (unsigned long long)eof)
            return -ENXIO;
        // The single hole is the one at the end: in a 100-byte file, SEEK_HOLE from 30 gives 100,
        // while from 100 it gives ENXIO.
        offset = eof;
        break;
    }
    return vfs_setpos(f, offset, maxsize);
}

loff_t_k generic_file_llseek(file *f, loff_t_k offset, int whence)
{
    // The mapping's host holds the size; for a device node it can be another inode than the one
    // opened.
    inode *inode = f->f_mapping ? f->f_mapping->host : f->f_inode;
    return generic_file_llseek_size(f, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

// For objects whose size is fixed, which then serves both as end and as upper limit. SEEK_DATA and
// SEEK_HOLE are refused.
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
    // The end of 0 is a filler: the whence values that would use it were refused above.
    return generic_file_llseek_size(f, offset, whence, 0x7fffffffffffffffll, 0);
}

loff_t_k noop_llseek(file *f, loff_t_k, int) { return f->f_pos; }
loff_t_k no_llseek(file *, loff_t_k, int) { return -ESPIPE; }

loff_t_k default_llseek(file *f, loff_t_k offset, int whence)
{
    inode *inode = f->f_inode;
    // Holds the inode lock so that the size and the position change belong together.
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

// whence is unsigned, so a negative value fails the range test. Errors from the seek pass through
// as the result.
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
        // The low word goes through u32 so that its top bit cannot spread over the high word.
        loff_t_k off = vfs_llseek(f, (loff_t_k)((u64)high << 32 | (u32)low), (int)whence);
        if (locked)
            mutex_unlock(&f->f_pos_lock);
        ret = (int)off;
        if (off >= 0) {
            // *result is written only on success; the caller must not use it after an error.
            if (result)
                *result = off;
            ret = 0;
        }
    }
    fput(f);
    return ret;
}

// Prefers the shared slot, which lets several readers list one directory at once; a file with just
// iterate gets the inode lock exclusively.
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
    // A removed directory that is still open has no links left and answers ENOENT without calling
    // the slot.
    if (inode->i_nlink || !S_ISDIR(inode->i_mode)) {
        ctx->pos = f->f_pos;
        res = shared ? f->f_op->iterate_shared(f, ctx) : f->f_op->iterate(f, ctx);
        // Stored whatever the slot returned, so the next call continues after the entries already
        // delivered.
        f->f_pos = ctx->pos;
        file_accessed(f);
    }
    if (shared)
        inode_unlock_shared(inode);
    else
        inode_unlock(inode);
    return res;
}


// ---- the system calls (64-bit positions come as two words, low first) ----

long sys_read(long fd, long buf, long count) { return user_rw_one(fd, buf, count, 0, false, false); }
long sys_write(long fd, long buf, long count) { return user_rw_one(fd, buf, count, 0, false, true); }
// pread64(fd, buf, count, pad, pos_lo, pos_hi): the position sits in an
// aligned register pair.
long sys_pread64(long fd, long buf, long count, long, long lo, long hi)
{
    return user_rw_one(fd, buf, count, pos_from(lo, hi), true, false);
}
long sys_pwrite64(long fd, long buf, long count, long, long lo, long hi)
{
    return user_rw_one(fd, buf, count, pos_from(lo, hi), true, true);
}
long sys_readv(long fd, long vec, long n) { return user_rwv(fd, vec, n, 0, false, false, 0); }
long sys_writev(long fd, long vec, long n) { return user_rwv(fd, vec, n, 0, false, true, 0); }
long sys_preadv(long fd, long vec, long n, long lo, long hi)
{
    return user_rwv(fd, vec, n, pos_from(lo, hi), true, false, 0);
}
long sys_pwritev(long fd, long vec, long n, long lo, long hi)
{
    return user_rwv(fd, vec, n, pos_from(lo, hi), true, true, 0);
}
// The v2 forms: a position of -1 uses (and moves) the file position.
long sys_preadv2(long fd, long vec, long n, long lo, long hi, long flags)
{
    // Only exactly -1 selects the file position; -2, for example, stays a given position and fails
    // with EINVAL in user_rw.
    loff_t_k pos = pos_from(lo, hi);
    return user_rwv(fd, vec, n, pos, pos != -1, false, (unsigned long)flags);
}
long sys_pwritev2(long fd, long vec, long n, long lo, long hi, long flags)
{
    loff_t_k pos = pos_from(lo, hi);
    return user_rwv(fd, vec, n, pos, pos != -1, true, (unsigned long)flags);
}

long sys_lseek(long fd, long offset, long whence)
{
    // The offset is narrowed to a signed 32-bit value first, so a backward seek keeps its sign
    // where long is wider.
    return ksys_lseek((unsigned int)fd, (long)(s32)offset, (unsigned int)whence);
}

long sys__llseek(long fd, long high, long low, long result, long whence)
{
    loff_t_k off;
    int ret = ksys_llseek((unsigned int)fd, (unsigned long)(u32)high, (unsigned long)(u32)low, &off,
                          (unsigned int)whence);
    if (ret)
        return ret;
    if (copy_to_user((void *)result, &off, sizeof off))
        return -EFAULT;
    return 0;
}

} // extern "C"

namespace {

// Moves up to count bytes from in to out through a kernel page: from the
// input position (or *ppos) to the output's position. The shared routine of
// sendfile and copy_file_range.
long transfer(file *in, loff_t_k *ppos, file *out, loff_t_k *out_pos, size_t count, loff_t_k max)
{
    if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE))
        return -EBADF;
    loff_t_k pos = ppos ? *ppos : in->f_pos;
    if (!(in->f_mode & FMODE_PREAD) && ppos)
        return -ESPIPE;
    // Checks the input range once for the full count; do_rw checks both files again for each
    // chunk.
    int err = rw_verify_area(0, in, &pos, count);
    if (err)
        return err;
    if (count > (size_t)MAX_RW_COUNT)
        count = (size_t)MAX_RW_COUNT;
    // Cuts the count at the limit: 100 bytes below max, a request for 4096 becomes 100. Starting
    // at or beyond max is an error, not an end of file.
    if (pos + (loff_t_k)count > max) {
        if (pos >= max)
            return -EOVERFLOW;
        count = (size_t)(max - pos);
    }
    if (!count)
        return 0;
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    long done = 0;
    while ((size_t)done < count) {
        // Chunks are at most the buffer's size: 10000 bytes go as 4096, 4096 and 1808.
        size_t want = count - (size_t)done < 4096 ? count - (size_t)done : 4096;
        loff_t_k rpos = pos;
        ssize_t_k n = do_rw(in, buf, want, (in->f_mode & FMODE_STREAM) ? nullptr : &rpos, false);
        if (n <= 0) {
            // An error counts only when nothing has moved yet; otherwise the caller gets the bytes
            // done so far.
            if (!done && n < 0)
                done = n;
            break;
        }
        loff_t_k wpos = out_pos ? *out_pos : out->f_pos;
        ssize_t_k w = do_rw(out, buf, (size_t)n, (out->f_mode & FMODE_STREAM) ? nullptr : &wpos, true);
        if (w <= 0) {
            if (!done && w < 0)
                done = w;
            break;
        }
        if (out_pos)
            *out_pos = wpos;
        else
            out->f_pos = wpos;
        // Advances by the bytes written, not those read. If 4096 were read and 1000 written, a
        // seekable input continues 1000 further on, at the first byte not delivered.
        pos += w;
        done += w;
        // A short read is all the input has for now (a terminal's line, a
        // pipe's contents, a file's end): the caller gets it rather than
        // waiting here for more, which would also swallow a terminal's
        // end of file.
        if (w < n || (size_t)n < want)
            break;
    }
    kfree(buf);
    // The input position moves only after progress, so on an error *ppos still holds the caller's
    // value.
    if (done > 0) {
        if (ppos)
            *ppos = pos;
        else
            in->f_pos = pos;
    }
    return done;
}

long do_sendfile(long out_fd, long in_fd, loff_t_k *ppos, size_t count, loff_t_k max)
{
    file *in = fget((unsigned int)in_fd);
    if (!in)
        return -EBADF;
    file *out = fget((unsigned int)out_fd);
    if (!out) {
        fput(in);
        return -EBADF;
    }
    // Zero stands for no limit from the caller, and the input's own file size limit applies.
    if (!max)
        max = in->f_inode->i_sb->s_maxbytes;
    long ret = transfer(in, ppos, out, nullptr, count, max);
    fput(out);
    fput(in);
    return ret;
}

} // namespace

extern "C" {

long sys_sendfile(long out_fd, long in_fd, long offset, long count)
{
    if (offset) {
        s32 off;
        if (copy_from_user(&off, (void *)offset, sizeof off))
            return -EFAULT;
        loff_t_k pos = off;
        // MAX_NON_LFS keeps the position within 31 bits, so narrowing it to s32 for the copy back
        // loses nothing.
        long ret = do_sendfile(out_fd, in_fd, &pos, (size_t)count, MAX_NON_LFS);
        s32 back = (s32)pos;
        if (copy_to_user((void *)offset, &back, sizeof back))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, (size_t)count, MAX_NON_LFS);
}

long sys_sendfile64(long out_fd, long in_fd, long offset, long count)
{
    if (offset) {
        loff_t_k pos;
        if (copy_from_user(&pos, (void *)offset, sizeof pos))
            return -EFAULT;
        long ret = do_sendfile(out_fd, in_fd, &pos, (size_t)count, 0);
        // Written back after an error as well, with the value unchanged. If this copy faults, the
        // result is EFAULT even though data may have moved.
        if (copy_to_user((void *)offset, &pos, sizeof pos))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, (size_t)count, 0);
}

long sys_copy_file_range(long fd_in, long off_in, long fd_out, long off_out, long len, long flags)
{
    // No flags are defined, so a nonzero value is refused before a file is looked up.
    if (flags)
        return -EINVAL;
    file *in = fget((unsigned int)fd_in);
    if (!in)
        return -EBADF;
    file *out = fget((unsigned int)fd_out);
    long ret = -EBADF;
    loff_t_k pin = 0, pout = 0;
    if (!out)
        goto put_in;
    ret = -EINVAL;
    // Both ends must be regular files; pipes, devices and directories are turned away here.
    if (!S_ISREG(in->f_inode->i_mode) || !S_ISREG(out->f_inode->i_mode))
        goto put;
    ret = -EFAULT;
    if (off_in && copy_from_user(&pin, (void *)off_in, sizeof pin))
        goto put;
    if (off_out && copy_from_user(&pout, (void *)off_out, sizeof pout))
        goto put;
    ret = -EBADF;
    // An appending output would ignore the position asked for, so it is refused.
    if (out->f_flags & O_APPEND)
        goto put;
    // A null user pointer means that side uses, and moves, its file position; otherwise the local
    // copy is used and f_pos stays.
    ret = transfer(in, off_in ? &pin : nullptr, out, off_out ? &pout : nullptr, (size_t)len,
                   in->f_inode->i_sb->s_maxbytes);
    // The offsets are copied back only after bytes moved; on zero or an error the user's values
    // remain as they were.
    if (ret > 0 && ((off_in && copy_to_user((void *)off_in, &pin, sizeof pin)) ||
                    (off_out && copy_to_user((void *)off_out, &pout, sizeof pout))))
        ret = -EFAULT;
// Falls through, so both references are dropped; put_in is the entry for when the output was not
// found.
put:
    fput(out);
put_in:
    fput(in);
    return ret;
}

} // extern "C"
