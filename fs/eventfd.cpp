// The event counter descriptor. The count lives under the wait queue's
// lock, so that a wake-up and the change it announces are one step for
// every poller, the multiplexer included.
#include <kavro/anon_inodes.h>
#include <kavro/err.h>
#include <kavro/eventfd.h>
#include <kavro/fdtable.h>
#include <kavro/idr.h>
#include <kavro/poll.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>

namespace {

// Keeps a 64-bit counter behind a file descriptor: a write adds to it, a read takes from it, and
// either sleeps when it cannot go on, unless the file is non-blocking. do_eventfd ties a
// reference-counted eventfd_ctx to an anonymous file; kernel code can take its own reference and
// add with eventfd_signal, which does not wait for room. Read, write and signal change the count
// under wqh.lock and wake the queue before releasing it. The last eventfd_ctx_put frees the
// context, which may be after the file has closed.
DEFINE_IDA(eventfd_ida);

void eventfd_free_ctx(eventfd_ctx *ctx)
{
    // The id is negative when ida_alloc failed; do_eventfd carries on without one, and there is
    // nothing to give back.
    if (ctx->id >= 0)
        ida_free(&eventfd_ida, (unsigned int)ctx->id);
    kfree(ctx);
}

int eventfd_release(inode *, file *f)
{
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    // Whoever still waits sees the end.
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_to_key(POLLHUP));
    // Drops only the file's reference; holders from eventfd_ctx_fileget keep the context alive.
    eventfd_ctx_put(ctx);
    return 0;
}

unsigned int eventfd_poll(file *f, poll_table *wait)
{
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    poll_wait(f, &ctx->wqh, wait);
    // A plain read is enough: a waker changes the count before it wakes,
    // under the queue's lock that poll_wait took and released.
    u64 count = __atomic_load_n(&ctx->count, __ATOMIC_ACQUIRE);
    unsigned int events = 0;
    if (count > 0)
        events |= POLLIN | POLLRDNORM;
    if (count == ~0ull)
        events |= POLLERR;
    // Writable means that at least 1 can still be added. A count of 0 is writable only, and ~0 -
    // 1, the highest that eventfd_signal reaches, is readable only.
    if (~0ull - 1 > count)
        events |= POLLOUT | POLLWRNORM;
    return events;
}

// Waits, with the queue's lock held on entry and exit, until `ready` holds;
// 0, -EAGAIN for a non-blocking file, -ERESTARTSYS on a signal.
template <typename Ready> int eventfd_wait_locked(eventfd_ctx *ctx, file *f, Ready ready)
{
    if (ready())
        return 0;
    if (f->f_flags & O_NONBLOCK)
        return -EAGAIN;
    wait_queue_entry wait;
    init_waitqueue_entry(&wait, current);
    // Linked by hand because the caller already holds the queue's lock. The entry is on this
    // stack, so it must be unlinked before returning.
    list_add_tail(&wait.entry, &ctx->wqh.head);
    int ret = 0;
    for (;;) {
        // The state is set before the test, so a wake-up that comes after the unlock makes
        // schedule() return instead of being lost. Several sleepers may wake for one change; each
        // tests again under the lock, and those that find nothing sleep on.
        set_current_state(TASK_INTERRUPTIBLE);
        if (ready())
            break;
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&ctx->wqh.lock);
        schedule();
        spin_lock_irq(&ctx->wqh.lock);
    }
    list_del(&wait.entry);
    __set_current_state(TASK_RUNNING);
    return ret;
}

ssize_t_k eventfd_read(file *f, char __user *buf, size_t count, loff_t_k *)
{
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    int err = eventfd_wait_locked(ctx, f, [ctx] { return ctx->count > 0; });
    if (err) {
        spin_unlock_irq(&ctx->wqh.lock);
        return err;
    }
    // With a count of 5, a plain read returns 5 and leaves 0, while a semaphore read returns 1 and
    // leaves 4.
    u64 ucnt = (ctx->flags & EFD_SEMAPHORE) ? 1 : ctx->count;
    __atomic_store_n(&ctx->count, ctx->count - ucnt, __ATOMIC_RELEASE);
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLOUT));
    spin_unlock_irq(&ctx->wqh.lock);
    // Copied after the unlock because touching user memory can fault and sleep.
    if (copy_to_user(buf, &ucnt, sizeof ucnt)) {
        // The value is gone from the count; a reader that cannot take it
        // gets the fault, as with any lost transfer.
        return -EFAULT;
    }
    return sizeof ucnt;
}

ssize_t_k eventfd_write(file *f, const char __user *buf, size_t count, loff_t_k *)
{
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof ucnt))
        return -EFAULT;
    // This value could never fit under the ceiling of ~0 - 1, so waiting for room would not end.
    if (ucnt == ~0ull)
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    int err = eventfd_wait_locked(ctx, f, [ctx, ucnt] { return eventfd_write_fits(ctx->count, ucnt); });
    if (err) {
        spin_unlock_irq(&ctx->wqh.lock);
        return err;
    }
    __atomic_store_n(&ctx->count, ctx->count + ucnt, __ATOMIC_RELEASE);
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN));
    spin_unlock_irq(&ctx->wqh.lock);
    return sizeof ucnt;
}

void eventfd_show_fdinfo(seq_file *m, file *f)
{
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    // Under the lock the 64-bit count is read whole even where the machine loads it in two halves;
    // the printing can then be done outside.
    spin_lock_irq(&ctx->wqh.lock);
    unsigned long long count = ctx->count;
    spin_unlock_irq(&ctx->wqh.lock);
    seq_printf(m, "eventfd-count: %16llx\n", count);
    seq_printf(m, "eventfd-id: %d\n", ctx->id);
}

long do_eventfd(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return -EINVAL;
    eventfd_ctx *ctx = (eventfd_ctx *)kmalloc(sizeof *ctx, GFP_KERNEL);
    if (!ctx)
        return -ENOMEM;
    ctx->refs = 1;
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = (unsigned int)flags;
    ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);
    // The descriptor is only reserved here. fd_install comes last, since from then on other
    // threads can use or close it.
    int fd = get_unused_fd_flags((unsigned int)(flags & O_CLOEXEC));
    if (fd < 0) {
        eventfd_free_ctx(ctx);
        return fd;
    }
    file *f = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & O_NONBLOCK));
    if (IS_ERR(f)) {
        put_unused_fd((unsigned int)fd);
        // No file exists to release the context, so it is freed directly.
        eventfd_free_ctx(ctx);
        return PTR_ERR(f);
    }
    f->f_mode |= FMODE_NOWAIT;
    fd_install((unsigned int)fd, f);
    return fd;
}

} // namespace

extern "C" {

// The table's address also marks a file as an eventfd: eventfd_ctx_fileget compares against it.
const file_ops_table eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

eventfd_ctx *eventfd_ctx_fileget(file *f)
{
    if (!f || f->f_op != &eventfd_fops)
        return (eventfd_ctx *)ERR_PTR(-EINVAL);
    eventfd_ctx *ctx = (eventfd_ctx *)f->private_data;
    // Relaxed order is enough, as the caller's hold on the file already keeps the context alive.
    __atomic_add_fetch(&ctx->refs, 1, __ATOMIC_RELAXED);
    return ctx;
}

eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    file *f = fd >= 0 ? fget((unsigned int)fd) : nullptr;
    if (!f)
        return (eventfd_ctx *)ERR_PTR(-EBADF);
    // The context's reference must be taken before fput, which may drop the last hold on the file
    // and with it the file's own reference.
    eventfd_ctx *ctx = eventfd_ctx_fileget(f);
    fput(f);
    return ctx;
}

void eventfd_ctx_put(eventfd_ctx *ctx)
{
    // The ordering makes every other holder's use of the context finish before the free.
    if (__atomic_sub_fetch(&ctx->refs, 1, __ATOMIC_ACQ_REL) == 0)
        eventfd_free_ctx(ctx);
}

u64 eventfd_signal(eventfd_ctx *ctx, u64 n)
{
    unsigned long flags;
    spin_lock_irqsave(&ctx->wqh.lock, flags);
    // Adds what fits and returns that amount instead of waiting. With the count at ~0 - 3 and n =
    // 5, room is 2, so 2 is added and returned.
    u64 room = ~0ull - 1 - ctx->count;
    if (n > room)
        n = room;
    __atomic_store_n(&ctx->count, ctx->count + n, __ATOMIC_RELEASE);
    if (n && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_NORMAL, poll_to_key(POLLIN));
    spin_unlock_irqrestore(&ctx->wqh.lock, flags);
    return n;
}

long sys_eventfd2(long count, long flags, long, long, long, long) { return do_eventfd((unsigned int)count, (int)flags); }
long sys_eventfd(long count, long, long, long, long, long) { return do_eventfd((unsigned int)count, 0); }

} // extern "C"
