// The memory devices of major 1 (null 1:3, zero 1:5, full 1:7, random 1:8,
// urandom 1:9, kmsg 1:11). Reads and writes go through the iterator
// slots, so kernel and user buffers take the same road.
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/mm_types.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#define MEM_MAJOR 1

namespace {

const char zero_block[256] = {};

// ---- null, zero, full ----

ssize_t_k read_null(kiocb *, iov_iter *) { return 0; }

ssize_t_k write_null(kiocb *, iov_iter *from)
{
    size_t n = iov_iter_count(from);
    from->count = 0; // consumed without a look
    return (ssize_t_k)n;
}

ssize_t_k read_zero(kiocb *, iov_iter *to)
{
    size_t done = 0;
    while (iov_iter_count(to)) {
        size_t want = iov_iter_count(to) < sizeof zero_block ? iov_iter_count(to) : sizeof zero_block;
        size_t n = copy_to_iter(zero_block, want, to);
        done += n;
        if (n < want)
            return done ? (ssize_t_k)done : -EFAULT;
        if (signal_pending(current))
            return done ? (ssize_t_k)done : -ERESTARTSYS;
    }
    return (ssize_t_k)done;
}

ssize_t_k write_full(kiocb *, iov_iter *) { return -ENOSPC; }

// The position of these devices means nothing: every seek gives 0.
loff_t_k null_lseek(file *f, loff_t_k, int)
{
    f->f_pos = 0;
    return 0;
}

int mmap_zero(file *, vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    vma->vm_ops = nullptr; // a private mapping is plain anonymous memory
    return 0;
}

const file_ops_table null_fops = {
    .llseek = null_lseek,
    .read_iter = read_null,
    .write_iter = write_null,
};

const file_ops_table zero_fops = {
    .llseek = null_lseek,
    .read_iter = read_zero,
    .write_iter = write_null,
    .mmap = mmap_zero,
};

const file_ops_table full_fops = {
    .llseek = null_lseek,
    .read_iter = read_zero,
    .write_iter = write_full,
};

// ---- kmsg ----

struct kmsg_file {
    devkmsg_user user;
    u64 seq; // the next record this reader gets
    mutex lock;
};

int devkmsg_open(inode *, file *f)
{
    // Writers only need no reader state, but one record serves both.
    kmsg_file *k = (kmsg_file *)kzalloc(sizeof *k, GFP_KERNEL);
    if (!k)
        return -ENOMEM;
    devkmsg_user_init(&k->user);
    k->seq = printk_first_seq();
    mutex_init(&k->lock);
    f->private_data = k;
    return 0;
}

int devkmsg_release(inode *, file *f)
{
    kmsg_file *k = (kmsg_file *)f->private_data;
    if (k) {
        devkmsg_user_release(&k->user, current->comm);
        kfree(k);
    }
    return 0;
}

// One record per read, in the device's text form; EPIPE once when records
// were lost in between; EINVAL when the record does not fit the buffer.
ssize_t_k devkmsg_read(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    kmsg_file *k = (kmsg_file *)f->private_data;
    char *text = (char *)kmalloc(LOG_LINE_MAX + 32, GFP_KERNEL);
    char *line = (char *)kmalloc(2 * LOG_LINE_MAX + 64, GFP_KERNEL);
    ssize_t_k ret;
    if (!text || !line) {
        ret = -ENOMEM;
        goto out;
    }
    mutex_lock(&k->lock);
    for (;;) {
        log_record_info info;
        u64 found;
        if (printk_read_record(k->seq, &found, &info, text, LOG_LINE_MAX + 32)) {
            if (found != k->seq) {
                k->seq = found;
                ret = -EPIPE;
                break;
            }
            size_t len = kmsg_format_record(&info, text, line, 2 * LOG_LINE_MAX + 64);
            if (len > iov_iter_count(to)) {
                ret = -EINVAL;
                break;
            }
            size_t n = copy_to_iter(line, len, to);
            if (n < len) {
                ret = -EFAULT;
                break;
            }
            k->seq++;
            ret = (ssize_t_k)len;
            break;
        }
        if (k->seq < printk_first_seq()) {
            k->seq = printk_first_seq();
            ret = -EPIPE;
            break;
        }
        if ((f->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
            ret = -EAGAIN;
            break;
        }
        // The log store has no wait queue: look again every tick.
        mutex_unlock(&k->lock);
        schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            goto out;
        }
        mutex_lock(&k->lock);
    }
    mutex_unlock(&k->lock);
out:
    kfree(text);
    kfree(line);
    return ret;
}

// One write is one record (a leading "<N>" sets level and facility).
ssize_t_k devkmsg_write(kiocb *iocb, iov_iter *from)
{
    kmsg_file *k = (kmsg_file *)iocb->ki_filp->private_data;
    size_t len = iov_iter_count(from);
    if (len > LOG_LINE_MAX)
        return -EINVAL;
    char *buf = (char *)kmalloc(len + 1, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ssize_t_k ret;
    if (copy_from_iter(buf, len, from) != len)
        ret = -EFAULT;
    else
        ret = (ssize_t_k)devkmsg_store_write(&k->user, buf, len);
    kfree(buf);
    return ret;
}

// Only whole positions: the start, the end, or (SEEK_DATA) the first
// record still to be cleared, which is the start here.
loff_t_k devkmsg_llseek(file *f, loff_t_k offset, int whence)
{
    if (offset)
        return -ESPIPE;
    kmsg_file *k = (kmsg_file *)f->private_data;
    mutex_lock(&k->lock);
    loff_t_k ret = 0;
    switch (whence) {
    case SEEK_SET:
    case SEEK_DATA:
        k->seq = printk_first_seq();
        break;
    case SEEK_END:
        k->seq = printk_next_seq();
        break;
    default:
        ret = -EINVAL;
    }
    mutex_unlock(&k->lock);
    return ret;
}

unsigned int devkmsg_poll(file *f, poll_table *)
{
    kmsg_file *k = (kmsg_file *)f->private_data;
    unsigned int mask = 0;
    mutex_lock(&k->lock);
    if (k->seq < printk_next_seq()) {
        mask = POLLIN | POLLRDNORM;
        if (k->seq < printk_first_seq())
            mask |= POLLERR | POLLPRI;
    }
    mutex_unlock(&k->lock);
    return mask;
}

const file_ops_table kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read_iter = devkmsg_read,
    .write_iter = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

// ---- the major's open: the minor picks the device ----

int memory_open(inode *ino, file *f)
{
    const file_ops_table *ops;
    switch (MINOR(ino->i_rdev)) {
    case 3:
        ops = &null_fops;
        break;
    case 5:
        ops = &zero_fops;
        break;
    case 7:
        ops = &full_fops;
        break;
    case 8:
        ops = &random_fops;
        break;
    case 9:
        ops = &urandom_fops;
        break;
    case 11:
        ops = &kmsg_fops;
        break;
    default:
        return -ENXIO;
    }
    f->f_op = ops;
    // Every offset is valid for these devices.
    f->f_mode |= FMODE_UNSIGNED_OFFSET;
    if (ops->open)
        return ops->open(ino, f);
    return 0;
}

const file_ops_table memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

} // namespace

extern "C" {

class_type_record *mem_class;

int chr_dev_init(void)
{
    int err = register_chrdev(MEM_MAJOR, "mem", &memory_fops);
    if (err) {
        printk(KERN_ERR "unable to get major %d for memory devs\n", MEM_MAJOR);
        return err;
    }
    // The memory devices' class: their "dev" files and uevents let user
    // space make the nodes.
    mem_class = class_create("mem");
    if (!IS_ERR(mem_class)) {
        static const struct {
            unsigned int minor;
            const char *name;
        } mem_devs[] = {{3, "null"}, {5, "zero"}, {7, "full"}, {8, "random"}, {9, "urandom"}, {11, "kmsg"}};
        for (const auto &d : mem_devs)
            device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, d.minor), nullptr, "%s", d.name);
    }
    return 0;
}

} // extern "C"

fs_initcall(chr_dev_init);
