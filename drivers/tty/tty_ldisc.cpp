// The line-discipline table (30 slots by number) and the switching of a
// terminal's discipline. I/O paths hold the terminal's ldisc_sem for
// reading; a change, a hang-up and the last release hold it for writing.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "tty_internal.h"

namespace {

// Maps discipline numbers to operation records and gives a terminal its own small tty_ldisc object
// pointing at one of them. tty_ldisc_init attaches n_tty, tty_ldisc_setup opens it, tty_set_ldisc
// swaps it, and tty_ldisc_release closes and frees it. A user brackets its work with tty_ldisc_ref
// or tty_ldisc_ref_wait and tty_ldisc_deref, whose read hold on ldisc_sem keeps the object from
// being freed by a writer. The spinlock here guards only the table slots.
DEFINE_SPINLOCK(tty_ldiscs_lock);
tty_ldisc_ops_record *tty_ldiscs[NR_LDISCS];

// The index is not checked, so callers must pass 0 to NR_LDISCS - 1.
tty_ldisc_ops_record *get_ldops(int disc)
{
    spin_lock(&tty_ldiscs_lock);
    tty_ldisc_ops_record *ops = tty_ldiscs[disc];
    spin_unlock(&tty_ldiscs_lock);
    return ops;
}

// Returns a fresh object or an ERR_PTR, never null, so test it with IS_ERR. It may sleep in the
// module loader or in kmalloc, so it must not be called under a spinlock.
tty_ldisc *tty_ldisc_get(tty_struct *tty, int disc)
{
    if (disc < 0 || disc >= NR_LDISCS)
        return (tty_ldisc *)ERR_PTR(-EINVAL);
    tty_ldisc_ops_record *ops = get_ldops(disc);
    if (!ops) {
        if (!tty_ldisc_autoload)
            return (tty_ldisc *)ERR_PTR(-EINVAL);
        char name[16];
        snprintf(name, sizeof name, "tty-ldisc-%d", disc);
        if (tty_ldisc_module_loader)
            tty_ldisc_module_loader(name);
        // The loader's result is not used; what counts is whether the module has registered its
        // record by now.
        ops = get_ldops(disc);
        if (!ops)
            return (tty_ldisc *)ERR_PTR(-EINVAL);
    }
    tty_ldisc *ld = (tty_ldisc *)kmalloc(sizeof *ld, GFP_KERNEL);
    if (!ld)
        return (tty_ldisc *)ERR_PTR(-ENOMEM);
    ld->ops = ops;
    ld->tty = tty;
    return ld;
}

// Frees the terminal's object only; the operations belong to whoever registered them.
void tty_ldisc_put(tty_ldisc *ld) { kfree(ld); }

int tty_ldisc_open(tty_struct *tty, tty_ldisc *ld)
{
    // The flag is set before the callback, so open already sees it, and is taken back if open
    // fails.
    __atomic_fetch_or(&tty->flags, 1ul << TTY_LDISC_OPEN, __ATOMIC_RELAXED);
    if (ld->ops->open) {
        int ret = ld->ops->open(tty);
        if (ret) {
            __atomic_fetch_and(&tty->flags, ~(1ul << TTY_LDISC_OPEN), __ATOMIC_RELAXED);
            return ret;
        }
    }
    return 0;
}

void tty_ldisc_close(tty_struct *tty, tty_ldisc *ld)
{
    __atomic_fetch_and(&tty->flags, ~(1ul << TTY_LDISC_OPEN), __ATOMIC_RELAXED);
    if (ld->ops->close)
        ld->ops->close(tty);
}

// After a failed change: the old discipline, else n_tty, else n_null.
int tty_ldisc_failto(tty_struct *tty, int ld)
{
    tty_ldisc *disc = tty_ldisc_get(tty, ld);
    if (IS_ERR(disc))
        return (int)PTR_ERR(disc);
    tty->ldisc = disc;
    tty->termios.c_line = (cc_t)ld;
    int r = tty_ldisc_open(tty, disc);
    if (r < 0) {
        tty->ldisc = nullptr;
        tty_ldisc_put(disc);
    }
    return r;
}

// Builds a new object from the old one's number, so old itself stays the caller's to free. The
// terminal must end up with some discipline; if even n_null fails, the kernel panics.
void tty_ldisc_restore(tty_struct *tty, tty_ldisc *old)
{
    if (tty_ldisc_failto(tty, old->ops->num) < 0) {
        printk(KERN_WARNING "Falling back ldisc for %s.\n", tty_name(tty));
        if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
            panic("Couldn't open N_NULL ldisc for %s.", tty_name(tty));
    }
}

// ---- n_null: takes nothing, gives nothing ----

ssize_t_k n_null_read(tty_struct *, file *, u8 *, size_t) { return -EOPNOTSUPP; }
ssize_t_k n_null_write(tty_struct *, file *, const u8 *, size_t) { return -EOPNOTSUPP; }
void n_null_receive(tty_struct *, const u8 *, const u8 *, size_t) {}

} // namespace

extern "C" {

int tty_ldisc_autoload = 1;
// An optional hook, called with a name such as "tty-ldisc-5"; while it is null, an unregistered
// number simply fails.
int (*tty_ldisc_module_loader)(const char *name);

tty_ldisc_ops_record n_null_ops = {
    .name = "n_null",
    .num = N_NULL,
    .read = n_null_read,
    .write = n_null_write,
    .receive_buf = n_null_receive,
};

int tty_register_ldisc(tty_ldisc_ops_record *new_ldisc)
{
    if (new_ldisc->num < 0 || new_ldisc->num >= NR_LDISCS)
        return -EINVAL;
    spin_lock(&tty_ldiscs_lock);
    // Only the pointer is stored, so the record must stay valid until it is unregistered. A record
    // already in the slot is replaced.
    tty_ldiscs[new_ldisc->num] = new_ldisc;
    spin_unlock(&tty_ldiscs_lock);
    return 0;
}

void tty_unregister_ldisc(tty_ldisc_ops_record *ldisc)
{
    spin_lock(&tty_ldiscs_lock);
    // The slot is cleared only if it still holds this very record, so a later registration under
    // the same number survives.
    if (ldisc->num >= 0 && ldisc->num < NR_LDISCS && tty_ldiscs[ldisc->num] == ldisc)
        tty_ldiscs[ldisc->num] = nullptr;
    spin_unlock(&tty_ldiscs_lock);
}

// Returns the length of the full listing even if it doesn't fit, so a null buf can be used to
// measure it. With names of up to ten characters a line is 14 bytes: two lines return 28 and need
// a size of at least 29 for the closing zero.
size_t tty_ldiscs_show(char *buf, size_t size)
{
    size_t len = 0;
    for (int i = 0; i < NR_LDISCS; i++) {
        tty_ldisc_ops_record *ops = get_ldops(i);
        if (!ops)
            continue;
        char line[32];
        int n = snprintf(line, sizeof line, "%-10s %2d\n", ops->name, i);
        if (buf && len + (size_t)n < size)
            memcpy(buf + len, line, (size_t)n + 1);
        len += (size_t)n;
    }
    return len;
}

// Sleeps while a writer holds ldisc_sem. A non-null result comes with the read hold and must be
// given to tty_ldisc_deref; with null nothing is held.
tty_ldisc *tty_ldisc_ref_wait(tty_struct *tty)
{
    down_read(&tty->ldisc_sem);
    if (!tty->ldisc) {
        up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return tty->ldisc;
}

// The variant that doesn't wait: null also means a writer is busy or the discipline is halted, so
// callers skip their work in that case.
tty_ldisc *tty_ldisc_ref(tty_struct *tty)
{
    if (!down_read_trylock(&tty->ldisc_sem))
        return nullptr;
    if (!tty->ldisc || (tty->flags & (1ul << TTY_LDISC_HALTED))) {
        up_read(&tty->ldisc_sem);
        return nullptr;
    }
    return tty->ldisc;
}

// Finds the semaphore through ld->tty, which therefore has to name the terminal that was locked.
void tty_ldisc_deref(tty_ldisc *ld) { up_read(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    tty_buffer_flush(tty, ld);
    if (ld)
        tty_ldisc_deref(ld);
}

int tty_set_ldisc(tty_struct *tty, int disc)
{
    // Done before any lock is taken, as loading a module may take long. Each early exit below must
    // free this object.
    tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
    if (IS_ERR(new_ldisc))
        return (int)PTR_ERR(new_ldisc);
    mutex_lock(&tty->legacy_mutex);
    // Waits until the last reader has left, so no callback of the old discipline is running
    // through a reference when it is closed.
    down_write(&tty->ldisc_sem);
    int retval = 0;
    if (tty->ldisc && tty->ldisc->ops->num == disc) {
        tty_ldisc_put(new_ldisc);
        goto out;
    }
    if (tty->flags & (1ul << TTY_HUPPED)) {
        tty_ldisc_put(new_ldisc);
        retval = -EIO;
        goto out;
    }
    {
        tty_ldisc *old = tty->ldisc;
        // The old discipline is closed but not freed yet: if the new one fails to open, its number
        // is needed to restore it.
        if (old)
            tty_ldisc_close(tty, old);
        new_ldisc->tty = tty;
        tty->ldisc = new_ldisc;
        tty->termios.c_line = (cc_t)disc;
        retval = tty_ldisc_open(tty, new_ldisc);
        if (retval < 0) {
            printk(KERN_WARNING "%s %s: ldisc open failed (%d), clearing slot %d\n",
                   tty->driver->driver_name ? tty->driver->driver_name : "", tty_name(tty), retval, disc);
            tty_ldisc_put(new_ldisc);
            tty->ldisc = nullptr;
            // The open error is still returned after a successful restore, so the caller learns
            // that the change didn't happen.
            if (old)
                tty_ldisc_restore(tty, old);
            if (tty->ldisc)
                tty->ldisc->tty = tty;
        }
        if (old)
            tty_ldisc_put(old);
        if (tty->ldisc && tty->ops->set_ldisc)
            tty->ops->set_ldisc(tty);
    }
out:
    up_write(&tty->ldisc_sem);
    mutex_unlock(&tty->legacy_mutex);
    // Runs after the semaphore is released, so the buffer work can get its reference to the
    // discipline.
    if (tty->port)
        tty_buffer_restart_work(tty->port);
    return retval;
}

// Attaches n_tty without opening it; tty_ldisc_setup does that. tty_ldisc_deinit is the
// counterpart for a discipline that needs no close.
int tty_ldisc_init(tty_struct *tty)
{
    tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
    if (IS_ERR(ld))
        return (int)PTR_ERR(ld);
    ld->tty = tty;
    tty->ldisc = ld;
    return 0;
}

void tty_ldisc_deinit(tty_struct *tty)
{
    if (tty->ldisc)
        tty_ldisc_put(tty->ldisc);
    tty->ldisc = nullptr;
}

int tty_ldisc_setup(tty_struct *tty, tty_struct *o_tty)
{
    int r = tty_ldisc_open(tty, tty->ldisc);
    if (r)
        return r;
    if (o_tty) {
        r = tty_ldisc_open(o_tty, o_tty->ldisc);
        if (r) {
            // If the second end fails, the first is closed again, so neither stays open; both
            // objects remain attached.
            tty_ldisc_close(tty, tty->ldisc);
            return r;
        }
    }
    return 0;
}

// Handles both ends of a linked pair, one after the other, so the two semaphores are never held
// together.
void tty_ldisc_release(tty_struct *tty)
{
    tty_struct *o_tty = tty->link;
    tty_struct *pair[2] = {tty, o_tty};
    for (tty_struct *t : pair) {
        if (!t)
            continue;
        down_write(&t->ldisc_sem);
        if (t->ldisc) {
            tty_ldisc_close(t, t->ldisc);
            tty_ldisc_put(t->ldisc);
            t->ldisc = nullptr;
        }
        up_write(&t->ldisc_sem);
    }
}

// A hang-up: the discipline's hangup and flush, then (reinit) a fresh
// n_tty for the terminal's next user, else none.
void tty_ldisc_hangup(tty_struct *tty, bool reinit)
{
    tty_ldisc *ld = tty_ldisc_ref(tty);
    if (ld) {
        if (ld->ops->flush_buffer)
            ld->ops->flush_buffer(tty);
        tty_driver_flush_buffer(tty);
        if ((tty->flags & (1ul << TTY_DO_WRITE_WAKEUP)) && ld->ops->write_wakeup)
            ld->ops->write_wakeup(tty);
        if (ld->ops->hangup)
            ld->ops->hangup(tty);
        // This read hold must be gone before down_write below, or the function would wait for
        // itself.
        tty_ldisc_deref(ld);
    }
    // Sleeping readers and writers may hold ldisc_sem for reading; waking them lets them leave so
    // that down_write can proceed.
    wake_up_interruptible_all(&tty->write_wait);
    wake_up_interruptible_all(&tty->read_wait);
    down_write(&tty->ldisc_sem);
    if (tty->ldisc) {
        if (reinit) {
            if (tty->ldisc->ops->num != N_TTY) {
                tty_ldisc_close(tty, tty->ldisc);
                tty_ldisc_put(tty->ldisc);
                tty->ldisc = nullptr;
                // The slot was emptied first, as tty_ldisc_failto overwrites it. If n_null fails
                // too, the terminal is left without a discipline and tty_ldisc_ref returns null.
                if (tty_ldisc_failto(tty, N_TTY) < 0)
                    tty_ldisc_failto(tty, N_NULL);
                if (tty->ldisc)
                    tty->ldisc->tty = tty;
            }
        } else {
            tty_ldisc_close(tty, tty->ldisc);
            tty_ldisc_put(tty->ldisc);
            tty->ldisc = nullptr;
        }
    }
    up_write(&tty->ldisc_sem);
}

} // extern "C"
