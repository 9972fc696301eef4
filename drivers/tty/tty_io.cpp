// The terminal core: drivers and their lines, opening and releasing
// terminals, reads and writes through the line discipline, the core
// ioctls, hang-up, and the devices /dev/tty (the caller's controlling
// terminal) and /dev/console (the terminal of the preferred console).
#include <kavro/capability.h>
#include <kavro/cdev.h>
#include <kavro/console.h>
#include <kavro/cred.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/page.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>

#include "tty_internal.h"

#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif

namespace {

// Where this code needs both, tty_mutex is taken before a terminal's legacy_mutex; the other order
// could deadlock with an open.
DEFINE_MUTEX(tty_mutex); // the driver list and the lookup of lines
LIST_HEAD(tty_drivers);
// Guards the tty_files list of every terminal: __tty_hangup walks one to swap file tables while
// opens and releases change it.
DEFINE_SPINLOCK(tty_files_lock);
// Null when the class could not be created; the users test for that and go on without class
// devices.
class_type_record *tty_class;

// The most that one read returns, and the size of the pieces a write is cut into.
constexpr size_t TTY_CHUNK = 2048;

// b is a bit number, not a mask: 3 tests 0x8. The relaxed load gives no order with other fields of
// the tty.
bool bit(tty_struct *tty, int b) { return (__atomic_load_n(&tty->flags, __ATOMIC_RELAXED) >> b) & 1; }
// An atomic OR, so two CPUs that set different bits of the word do not lose each other's change;
// clear_flag does the same with AND.
void set_flag(tty_struct *tty, int b) { __atomic_fetch_or(&tty->flags, 1ul << b, __ATOMIC_RELAXED); }
void clear_flag(tty_struct *tty, int b) { __atomic_fetch_and(&tty->flags, ~(1ul << b), __ATOMIC_RELAXED); }

// With name "ttyS", name_base 0 and index 3 the result is "ttyS3". An unnumbered driver gives its
// bare name, which stays unique because __tty_alloc_driver refuses that flag for more than one
// line.
void tty_line_name(tty_driver *driver, int index, char *p, size_t size)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        snprintf(p, size, "%s", driver->name);
    else
        snprintf(p, size, "%s%d", driver->name, index + driver->name_base);
}

// ---- files after a hang-up: every operation fails ----

ssize_t_k hung_up_read(kiocb *, iov_iter *) { return -EIO; }
ssize_t_k hung_up_write(kiocb *, iov_iter *) { return -EIO; }
// Everything is reported ready, so a poller wakes at once and meets the error in its next read or
// write instead of sleeping on.
unsigned int hung_up_poll(file *, poll_table_struct *) { return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM; }
long hung_up_ioctl(file *, unsigned int cmd, unsigned long) { return cmd == TIOCSPGRP ? -ENOTTY : -EIO; }

// Put on open files by __tty_hangup. Release is still tty_release, because a hung-up file keeps
// its open count and its place in tty_files. The table's address is also the mark that
// tty_hung_up_p looks for.
const file_ops_table hung_up_tty_fops = {
    .llseek = no_llseek,
    .read_iter = hung_up_read,
    .write_iter = hung_up_write,
    .poll = hung_up_poll,
    .unlocked_ioctl = hung_up_ioctl,
    .compat_ioctl = hung_up_ioctl,
    .release = tty_release,
};

// ---- the console device without a terminal behind it ----

ssize_t_k text_console_read(kiocb *, iov_iter *) { return 0; }

// Passes the text on in pieces of at most 256 bytes: 600 bytes go out as 256, 256 and 88. A short
// copy means a bad user address; what was copied is still printed and counted, and -EFAULT is
// returned only when nothing was.
ssize_t_k text_console_write(kiocb *, iov_iter *from)
{
    char buf[256];
    size_t done = 0;
    while (iov_iter_count(from)) {
        size_t want = iov_iter_count(from) < sizeof buf ? iov_iter_count(from) : sizeof buf;
        size_t n = copy_from_iter(buf, want, from);
        if (n)
            console_write_text(buf, n);
        done += n;
        if (n < want)
            return done ? (ssize_t_k)done : -EFAULT;
    }
    return (ssize_t_k)done;
}

// Until a console with a terminal registers, /dev/console writes to the
// consoles as text and reads end of file.
const file_ops_table text_console_fops = {
    .llseek = no_llseek,
    .read_iter = text_console_read,
    .write_iter = text_console_write,
};

// Runs when the last reference goes. The driver pointer is read before the tty is freed, and the
// driver is let go last, since the tty's ops belong to it.
void release_tty_kref(kref *k)
{
    tty_struct *tty = container_of(k, tty_struct, kref_count);
    if (tty->ops && tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty_driver *driver = tty->driver;
    free_tty_struct(tty);
    if (driver)
        tty_driver_kref_put(driver);
}

// __tty_hangup takes a sleeping mutex, so tty_hangup leaves it to this work item and can itself be
// called where sleeping is not allowed.
void hangup_work_fn(work_struct *w)
{
    tty_struct *tty = container_of(w, tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

void sak_work_fn(work_struct *w)
{
    tty_struct *tty = container_of(w, tty_struct, SAK_work);
    do_SAK(tty);
}

// Takes no reference. The result is null for a line without a terminal, and a driver's own lookup
// may also return an error pointer, which tty_open_by_driver tests for.
tty_struct *tty_driver_lookup_tty(tty_driver *driver, file *f, int idx)
{
    if (driver->ops->lookup)
        return driver->ops->lookup(driver, f, idx);
    return driver->ttys ? driver->ttys[idx] : nullptr;
}

// Adds one open to an existing terminal; the caller holds legacy_mutex. A pty master gives -EIO
// here, and an exclusive terminal gives -EBUSY to callers without CAP_SYS_ADMIN.
int tty_reopen(tty_struct *tty)
{
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        return -EIO;
    // A pty slave waits unopened beside its master; any other terminal
    // without opens is on its way out.
    if (!tty->count && !(tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_SLAVE))
        return -EAGAIN;
    if (bit(tty, TTY_EXCLUSIVE) && !capable(CAP_SYS_ADMIN))
        return -EBUSY;
    tty->count++;
    // A terminal that has lost its discipline gets a fresh one before the new file can reach read
    // or write. If that fails, the count is taken back.
    if (!tty->ldisc) {
        int r = tty_ldisc_init(tty);
        if (!r)
            r = tty_ldisc_setup(tty, nullptr);
        if (r) {
            tty->count--;
            return r;
        }
    }
    return 0;
}

// Copies through a kernel chunk: the discipline works on kernel memory.
ssize_t_k tty_read_iter(kiocb *iocb, iov_iter *to)
{
    file *f = iocb->ki_filp;
    tty_struct *tty = file_tty(f);
    if (!tty || bit(tty, TTY_IO_ERROR))
        return -EIO;
    // The reference keeps the discipline in place while its read sleeps, so each path below has to
    // drop it. Null means there is no discipline any more, and the read ends as on a hung-up file.
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_read(iocb, to);
    ssize_t_k ret = -EIO;
    u8 *kbuf = (u8 *)kmalloc(TTY_CHUNK, GFP_KERNEL);
    if (!kbuf) {
        tty_ldisc_deref(ld);
        return -ENOMEM;
    }
    if (ld->ops->read) {
        // One call makes one discipline read: a request for 5000 bytes gets at most 2048, and the
        // caller reads again for the rest.
        size_t want = iov_iter_count(to) < TTY_CHUNK ? iov_iter_count(to) : TTY_CHUNK;
        ret = ld->ops->read(tty, f, kbuf, want);
        if (ret > 0 && copy_to_iter(kbuf, (size_t)ret, to) != (size_t)ret)
            ret = -EFAULT;
    }
    kfree(kbuf);
    tty_ldisc_deref(ld);
    return ret;
}

// Hands the user's data to the discipline chunk by chunk under atomic_write_lock, so two writers
// do not mix inside one write. A signal while waiting for the lock gives -ERESTARTSYS with nothing
// written.
ssize_t_k tty_write_iter(kiocb *iocb, iov_iter *from)
{
    file *f = iocb->ki_filp;
    tty_struct *tty = file_tty(f);
    if (!tty || !tty->ops->write || bit(tty, TTY_IO_ERROR))
        return -EIO;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_write(iocb, from);
    if (!ld->ops->write) {
        tty_ldisc_deref(ld);
        return -EIO;
    }
    if (mutex_lock_interruptible(&tty->atomic_write_lock)) {
        tty_ldisc_deref(ld);
        return -ERESTARTSYS;
    }
    u8 *kbuf = (u8 *)kmalloc(TTY_CHUNK, GFP_KERNEL);
    ssize_t_k ret = kbuf ? 0 : -ENOMEM;
    size_t written = 0;
    // 5000 bytes pass as 2048, 2048 and 904. The loop ends early when the discipline takes less
    // than it was given, when the user copy falls short, or when a signal is pending after a
    // chunk.
    while (kbuf && iov_iter_count(from)) {
        size_t want = iov_iter_count(from) < TTY_CHUNK ? iov_iter_count(from) : TTY_CHUNK;
        size_t got = copy_from_iter(kbuf, want, from);
        if (!got) {
            ret = -EFAULT;
            break;
        }
        ssize_t_k n = ld->ops->write(tty, f, kbuf, got);
        if (n < 0) {
            ret = n;
            break;
        }
        written += (size_t)n;
        if ((size_t)n < got)
            break;
        if (got < want) {
            ret = -EFAULT;
            break;
        }
        if (signal_pending(current))
            break;
    }
    kfree(kbuf);
    mutex_unlock(&tty->atomic_write_lock);
    tty_ldisc_deref(ld);
    // Progress wins over an error: if the first chunk of 2048 went out and the second failed, the
    // caller sees 2048.
    return written ? (ssize_t_k)written : ret;
}

// A file without a tty reports POLLERR alone, a terminal without a discipline the full hang-up
// mask. A discipline without a poll method reports nothing ready.
unsigned int tty_poll(file *f, poll_table_struct *wait)
{
    tty_struct *tty = file_tty(f);
    if (!tty)
        return POLLERR;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_poll(f, wait);
    unsigned int mask = ld->ops->poll ? ld->ops->poll(tty, f, wait) : 0;
    tty_ldisc_deref(ld);
    return mask;
}

int tiocsti(tty_struct *tty, const char *p)
{
    // Faking input is for the administrator only.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    char ch;
    if (get_user(ch, p))
        return -EFAULT;
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return -EIO;
    u8 flag = TTY_NORMAL;
    if (ld->ops->receive_buf)
        ld->ops->receive_buf(tty, (const u8 *)&ch, &flag, 1);
    tty_ldisc_deref(ld);
    return 0;
}

// The copy under winsize_mutex keeps the fields from one setting together; user memory is touched
// after the unlock, so a page fault does not hold up a resize.
int tiocgwinsz(tty_struct *tty, winsize *arg)
{
    mutex_lock(&tty->winsize_mutex);
    winsize w = tty->winsize_of;
    mutex_unlock(&tty->winsize_mutex);
    return copy_to_user(arg, &w, sizeof w) ? -EFAULT : 0;
}

// A driver's resize method replaces tty_do_resize entirely, so storing the size and signalling the
// change are then its job.
int tiocswinsz(tty_struct *tty, const winsize *arg)
{
    winsize w;
    if (copy_from_user(&w, arg, sizeof w))
        return -EFAULT;
    if (tty->ops->resize)
        return tty->ops->resize(tty, &w);
    return tty_do_resize(tty, &w);
}

int tty_tiocmget(tty_struct *tty, int *p)
{
    if (!tty->ops->tiocmget)
        return -ENOTTY;
    int r = tty->ops->tiocmget(tty);
    if (r < 0)
        return r;
    return put_user(r, p) ? -EFAULT : 0;
}

// Turns three commands into one pair of masks for the driver. With val 0x6, TIOCMBIS gives set 0x6
// and clear 0, TIOCMBIC the reverse, and TIOCMSET sets 0x6 and clears every other bit.
int tty_tiocmset(tty_struct *tty, unsigned int cmd, const unsigned int *p)
{
    if (!tty->ops->tiocmset)
        return -ENOTTY;
    unsigned int val;
    if (get_user(val, p))
        return -EFAULT;
    unsigned int set = 0, clear = 0;
    switch (cmd) {
    case TIOCMBIS:
        set = val;
        break;
    case TIOCMBIC:
        clear = val;
        break;
    case TIOCMSET:
        set = val;
        clear = ~val;
        break;
    }
    return tty->ops->tiocmset(tty, set, clear);
}

// duration is in milliseconds. A driver with hardware breaks gets it directly; otherwise the break
// is switched on, slept through and switched off under atomic_write_lock, which keeps other
// writers out meanwhile. Without break_ctl the call succeeds and does nothing.
int send_break(tty_struct *tty, unsigned int duration)
{
    if (!tty->ops->break_ctl)
        return 0;
    if (!(tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)) {
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -EINTR;
        int r = tty->ops->break_ctl(tty, -1);
        if (!r) {
            // At least one tick, since a short time can round down to zero: with HZ at 100, 250 ms
            // is 25 ticks and 5 ms would be 0. A signal ends the sleep early, but the break is
            // still switched off next.
            schedule_timeout_interruptible((long)duration * HZ / 1000 ? (long)duration * HZ / 1000 : 1);
            r = tty->ops->break_ctl(tty, 0);
        }
        mutex_unlock(&tty->atomic_write_lock);
        return signal_pending(current) ? -EINTR : r;
    }
    return tty->ops->break_ctl(tty, (int)duration);
}

long tty_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
    tty_struct *tty = file_tty(f);
    if (!tty)
        return -EINVAL;
    // For a pty master real_tty is the slave, so both sides read and set one window size. For any
    // other terminal the two pointers are equal.
    tty_struct *real_tty = tty;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER && tty->link)
        real_tty = tty->link;
    void *p = (void *)arg;
    // Changes that a background process may not make without a stop.
    switch (cmd) {
    case TIOCSETD:
    case TIOCSBRK:
    case TIOCCBRK:
    case TCSBRK:
    case TCSBRKP: {
        // A nonzero result, such as the one after a stop signal went to the caller's group, ends
        // the ioctl before it changes anything.
        int r = tty_check_change(tty);
        if (r)
            return r;
        // Pending output leaves before the change; only TIOCCBRK skips the wait. For TCSBRK with a
        // nonzero argument this wait is the whole job.
        if (cmd != TIOCCBRK && tty->ops->wait_until_sent)
            tty->ops->wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -EINTR;
        break;
    }
    }
    switch (cmd) {
    case TIOCSTI:
        return tiocsti(tty, (const char *)p);
    case TIOCGWINSZ:
        return tiocgwinsz(real_tty, (winsize *)p);
    case TIOCSWINSZ:
        return tiocswinsz(real_tty, (const winsize *)p);
    case TIOCCONS:
        return capable(CAP_SYS_ADMIN) ? -EINVAL : -EPERM; // redirecting the console is not built
    case TIOCEXCL:
        set_flag(tty, TTY_EXCLUSIVE);
        return 0;
    case TIOCNXCL:
        clear_flag(tty, TTY_EXCLUSIVE);
        return 0;
    case TIOCGEXCL: {
        int excl = bit(tty, TTY_EXCLUSIVE);
        return put_user(excl, (int *)p) ? -EFAULT : 0;
    }
    case TIOCGETD: {
        tty_ldisc *ld = tty_ldisc_ref_wait(tty);
        if (!ld)
            return -EIO;
        // Read while the reference holds the discipline; the user copy then runs without it.
        int num = ld->ops->num;
        tty_ldisc_deref(ld);
        return put_user(num, (int *)p) ? -EFAULT : 0;
    }
    case TIOCSETD: {
        int disc;
        if (get_user(disc, (int *)p))
            return -EFAULT;
        return tty_set_ldisc(tty, disc);
    }
    case TIOCVHANGUP:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        tty_vhangup(tty);
        return 0;
    case TIOCGDEV: {
        // Major 4, minor_start 64 and index 1 give (4 << 8) | 65, that is 0x441.
        unsigned int ret = (unsigned int)(((tty->driver->major) << 8) | (tty->driver->minor_start + tty->index));
        return put_user(ret, (unsigned int *)p) ? -EFAULT : 0;
    }
    case TIOCSBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, -1) : 0;
    case TIOCCBRK:
        return tty->ops->break_ctl ? tty->ops->break_ctl(tty, 0) : 0;
    case TCSBRK:
        return arg ? 0 : send_break(tty, 250);
    case TCSBRKP:
        // arg counts tenths of a second: 3 gives 300 ms, and 0 the default of 250 ms.
        return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
    case TIOCMGET:
        return tty_tiocmget(tty, (int *)p);
    case TIOCMSET:
    case TIOCMBIC:
    case TIOCMBIS:
        return tty_tiocmset(tty, cmd, (const unsigned int *)p);
    case TIOCOUTQ: {
        int n = (int)tty_chars_in_buffer(tty);
        return put_user(n, (int *)p) ? -EFAULT : 0;
    }
    case TIOCGPTPEER:
        if (tty->driver->type != TTY_DRIVER_TYPE_PTY || tty->driver->subtype != PTY_TYPE_MASTER)
            return -ENOTTY;
        return ptmx_peer_ioctl(f, tty, arg);
    // This is only the core's share: control leaves the switch and the command still goes on to
    // the handlers below.
    case TCFLSH:
        switch (arg) {
        case TCIFLUSH:
        case TCIOFLUSH:
            // The flip buffer goes too.
            tty_buffer_flush(tty, nullptr);
            break;
        }
        break;
    }
    // From here job control, the driver and the discipline are asked in that order. -ENOIOCTLCMD
    // means "not mine" and passes the command on; any other result is final.
    long r = tty_jobctrl_ioctl(tty, real_tty, f, cmd, arg);
    if (r != -ENOIOCTLCMD)
        return r;
    if (tty->ops->ioctl) {
        r = tty->ops->ioctl(tty, cmd, arg);
        if (r != -ENOIOCTLCMD)
            return r;
    }
    tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    if (!ld)
        return hung_up_ioctl(f, cmd, arg);
    // Stands when the discipline has no ioctl method; one that has the method but does not know
    // the command gives -ENOTTY.
    r = -EINVAL;
    if (ld->ops->ioctl) {
        r = ld->ops->ioctl(tty, cmd, arg);
        if (r == -ENOIOCTLCMD)
            r = -ENOTTY;
    }
    tty_ldisc_deref(ld);
    return r;
}

int tty_fasync(int, file *, int) { return 0; }

void tty_show_fdinfo(seq_file *m, file *f)
{
    tty_struct *tty = file_tty(f);
    if (tty && tty->ops->show_fdinfo)
        tty->ops->show_fdinfo(tty, m);
}

int tty_open(inode *ino, file *f);

} // namespace

extern "C" {

// Shared by the drivers' nodes, /dev/tty and /dev/console; tty_open tells them apart by device
// number.
const file_ops_table tty_fops = {
    .llseek = no_llseek,
    .read_iter = tty_read_iter,
    .write_iter = tty_write_iter,
    .poll = tty_poll,
    .unlocked_ioctl = tty_ioctl,
    .compat_ioctl = tty_ioctl,
    .open = tty_open,
    .release = tty_release,
    .fasync = tty_fasync,
    .show_fdinfo = tty_show_fdinfo,
};

// ---- small services for drivers and disciplines ----

const char *tty_name(const tty_struct *tty) { return tty ? tty->name : "NULL tty"; }

tty_struct *tty_kref_get(tty_struct *tty)
{
    if (tty)
        kref_get(&tty->kref_count);
    return tty;
}

// May free the tty and drop its driver, so the pointer must not be used afterwards unless another
// reference covers it.
void tty_kref_put(tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref_count, release_tty_kref);
}

// A driver that cannot tell its room is taken to have 2048 bytes.
unsigned int tty_write_room(tty_struct *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

unsigned int tty_chars_in_buffer(tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

void tty_driver_flush_buffer(tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

// Without a put_char method this is a one-byte write, where 1 means taken and 0 refused or failed.
int tty_put_char(tty_struct *tty, unsigned char c)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, c);
    return tty->ops->write(tty, &c, 1) == 1;
}

// Sends a flow-control character past a stop. Without a send_xchar method, a stopped terminal is
// started for this one byte and stopped again, with atomic_write_lock keeping other writers out.
int tty_send_xchar(tty_struct *tty, char ch)
{
    if (tty->ops->send_xchar) {
        tty->ops->send_xchar(tty, ch);
        return 0;
    }
    if (mutex_lock_interruptible(&tty->atomic_write_lock))
        return -ERESTARTSYS;
    bool was_stopped = tty->stopped;
    if (was_stopped)
        start_tty(tty);
    tty->ops->write(tty, (const u8 *)&ch, 1);
    if (was_stopped)
        stop_tty(tty);
    mutex_unlock(&tty->atomic_write_lock);
    return 0;
}

// With TTY_DO_WRITE_WAKEUP set, whichever discipline is attached is told; without it only N_TTY
// is. Sleepers on write_wait are woken in either case, even when there is no discipline to
// reference.
void tty_wakeup(tty_struct *tty)
{
    if (bit(tty, TTY_DO_WRITE_WAKEUP)) {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    } else {
        tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            // The echoes wait for room too.
            if (ld->ops == &n_tty_ops && ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_all(&tty->write_wait);
}

// The flag makes repeated calls reach the driver once. Its stop method runs under a spin lock with
// interrupts off and so must not sleep.
void stop_tty(tty_struct *tty)
{
    unsigned long irq;
    spin_lock_irqsave(&tty->flow_lock, irq);
    if (!tty->stopped) {
        tty->stopped = true;
        if (tty->ops->stop)
            tty->ops->stop(tty);
    }
    spin_unlock_irqrestore(&tty->flow_lock, irq);
}

void start_tty(tty_struct *tty)
{
    unsigned long irq;
    spin_lock_irqsave(&tty->flow_lock, irq);
    // flow_stopped outranks this call: while it is set the terminal stays stopped and nobody is
    // woken.
    bool was = tty->stopped && !tty->flow_stopped;
    if (was) {
        tty->stopped = false;
        if (tty->ops->start)
            tty->ops->start(tty);
    }
    spin_unlock_irqrestore(&tty->flow_lock, irq);
    // Left until flow_lock is dropped, because the wakeup runs discipline code that should not run
    // with interrupts off.
    if (was)
        tty_wakeup(tty);
}

// Records an event for a master in packet mode, and does nothing without one. clear applies before
// set: status 0x3 with clear 0x1 and set 0x4 becomes 0x6. The status is kept in this side's tty,
// but the reader to wake is the master's.
void tty_packet_status(tty_struct *tty, u8 clear, u8 set)
{
    tty_struct *master = tty->link;
    if (!master || !master->packet)
        return;
    unsigned long irq;
    spin_lock_irqsave(&tty->ctrl_lock, irq);
    tty->pktstatus = (u8)((tty->pktstatus & ~clear) | set);
    spin_unlock_irqrestore(&tty->ctrl_lock, irq);
    wake_up_interruptible_all(&master->read_wait);
}

// Setting the same size again succeeds without a signal, so a program that sets the size on
// SIGWINCH does not loop. The signal goes out after the unlock.
int tty_do_resize(tty_struct *tty, winsize *ws)
{
    mutex_lock(&tty->winsize_mutex);
    bool changed = memcmp(ws, &tty->winsize_of, sizeof *ws) != 0;
    if (changed)
        tty->winsize_of = *ws;
    mutex_unlock(&tty->winsize_mutex);
    if (changed)
        tty_signal_pgrp(tty, 28 /* SIGWINCH */);
    return 0;
}

int tty_hung_up_p(file *f) { return f && f->f_op == &hung_up_tty_fops; }

// ---- tty records ----

tty_struct *alloc_tty_struct(tty_driver *driver, int idx)
{
    // The zeroing matters: count, link, port and flags are not set below and must start at 0 or
    // null.
    tty_struct *tty = (tty_struct *)kzalloc(sizeof *tty, GFP_KERNEL);
    if (!tty)
        return nullptr;
    kref_init(&tty->kref_count);
    __init_rwsem(&tty->termios_rwsem, "&tty->termios_rwsem", nullptr);
    __init_rwsem(&tty->ldisc_sem, "&tty->ldisc_sem", nullptr);
    mutex_init(&tty->winsize_mutex);
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->atomic_write_lock);
    mutex_init(&tty->throttle_mutex);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    INIT_WORK(&tty->hangup_work, hangup_work_fn);
    INIT_WORK(&tty->SAK_work, sak_work_fn);
    INIT_LIST_HEAD(&tty->tty_files);
    // No driver reference is taken here; install does that. A tty whose install failed is
    // therefore freed with free_tty_struct and not through tty_kref_put.
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    tty_line_name(driver, idx, tty->name, sizeof tty->name);
    if (tty_ldisc_init(tty)) {
        kfree(tty);
        return nullptr;
    }
    return tty;
}

void free_tty_struct(tty_struct *tty)
{
    tty_ldisc_deinit(tty);
    kfree(tty->write_buf);
    kfree(tty);
}

// Takes the line's record from the driver's termios array if there is one, else the driver's
// initial settings. TTY_DRIVER_RESET_TERMIOS forces the initial ones, and a devpts driver has no
// array to look in.
void tty_init_termios(tty_struct *tty)
{
    unsigned int idx = (unsigned int)tty->index;
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS || !tty->driver->termios) {
        tty->termios = tty->driver->init_termios;
    } else {
        ktermios *tp = tty->driver->termios[idx];
        tty->termios = tp ? *tp : tty->driver->init_termios;
    }
    // The speed fields are worked out again so that they agree with the settings just copied.
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

// Counts the first open and takes the driver reference that release_tty_kref drops. tty_init_dev
// does neither, so a driver with its own install method has to.
int tty_standard_install(tty_driver *driver, tty_struct *tty)
{
    tty_init_termios(tty);
    tty_driver_kref_get(driver);
    tty->count++;
    if (driver->ttys)
        driver->ttys[tty->index] = tty;
    return 0;
}

// private_data must already hold the record; tty_open allocates it beforehand, so linking cannot
// fail.
void tty_add_file(tty_struct *tty, file *f)
{
    tty_file_private *priv = (tty_file_private *)f->private_data;
    priv->tty = tty;
    priv->f = f;
    spin_lock(&tty_files_lock);
    list_add(&priv->list, &tty->tty_files);
    spin_unlock(&tty_files_lock);
}

// Clearing private_data makes file_tty return null, so a second release of the same file does
// nothing.
void tty_del_file(file *f)
{
    tty_file_private *priv = (tty_file_private *)f->private_data;
    if (!priv)
        return;
    spin_lock(&tty_files_lock);
    list_del(&priv->list);
    spin_unlock(&tty_files_lock);
    f->private_data = nullptr;
    kfree(priv);
}

tty_struct *file_tty(file *f)
{
    tty_file_private *priv = (tty_file_private *)f->private_data;
    return priv ? priv->tty : nullptr;
}

// A new terminal for line idx: installed, its discipline open.
tty_struct *tty_init_dev(tty_driver *driver, int idx)
{
    tty_struct *tty = alloc_tty_struct(driver, idx);
    if (!tty)
        return (tty_struct *)ERR_PTR(-ENOMEM);
    mutex_lock(&tty->legacy_mutex);
    int r = driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
    if (r < 0) {
        mutex_unlock(&tty->legacy_mutex);
        free_tty_struct(tty);
        return (tty_struct *)ERR_PTR(r);
    }
    // The install method may have chosen a port already. Drivers with TTY_DRIVER_DYNAMIC_ALLOC or
    // TTY_DRIVER_DEVPTS_MEM have no ports array and must have done so.
    if (!tty->port && driver->ports)
        tty->port = driver->ports[idx];
    if (!tty->port) {
        printk(KERN_ERR "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
               __func__, driver->name);
        mutex_unlock(&tty->legacy_mutex);
        tty_release_struct(tty, idx);
        return (tty_struct *)ERR_PTR(-EINVAL);
    }
    // From here the flip-buffer worker can find the terminal; it gives up on a port whose itty is
    // null.
    tty->port->itty = tty;
    r = tty_ldisc_setup(tty, tty->link);
    if (r) {
        printk(KERN_WARNING "%s %s: ldisc open failed (%d), clearing slot %d\n", driver->driver_name, tty->name,
               r, idx);
        // Unlocked first, because tty_release_struct waits for hangup_work, and that work takes
        // the same mutex.
        mutex_unlock(&tty->legacy_mutex);
        tty_release_struct(tty, idx);
        return (tty_struct *)ERR_PTR(r);
    }
    // Left locked for the caller's open.
    return tty;
}

// Frees a terminal that nobody has open any more.
void tty_release_struct(tty_struct *tty, int idx)
{
    // The discipline goes first, so it no longer uses the line when the driver shuts it down.
    tty_ldisc_release(tty);
    tty_struct *pair[2] = {tty, tty->link};
    // Both sides of a pty are torn down together; for any other terminal the second entry is null.
    for (tty_struct *t : pair) {
        if (!t)
            continue;
        if (t->port)
            tty_buffer_cancel_work(t->port);
        // Waits for a running work item too, since the tty may be freed below while the item still
        // uses it.
        cancel_work_sync(&t->hangup_work);
        cancel_work_sync(&t->SAK_work);
        // Without a shutdown method the core empties the line's slot, so the next open builds a
        // new terminal. The comparison spares a slot that holds another one.
        if (t->ops->shutdown)
            t->ops->shutdown(t);
        else if (t->driver->ttys && t->driver->ttys[t == tty ? idx : t->index] == t)
            t->driver->ttys[t == tty ? idx : t->index] = nullptr;
        if (t->ops->remove)
            t->ops->remove(t->driver, t);
        if (t->port)
            t->port->itty = nullptr;
    }
    tty_struct *o = tty->link;
    tty_jobctrl_release(tty);
    if (o)
        tty_jobctrl_release(o);
    // These puts drop the references from kref_init; the memory stays until other holders have
    // dropped theirs.
    if (o)
        tty_kref_put(o);
    tty_kref_put(tty);
}

namespace {

// One line of /proc/tty/drivers: name, node prefix, major, the minor or
// the minor range, and the kind.
void show_tty_range(seq_file *m, const tty_driver *p, kdev_t from, unsigned int num)
{
    seq_printf(m, "%-20s /dev/%-8s ", p->driver_name ? p->driver_name : "unknown", p->name);
    // The last minor is inclusive: 4 lines from minor 64 print as 64-67.
    if (p->num > 1)
        seq_printf(m, "%3u %u-%u ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3u %7u ", MAJOR(from), MINOR(from));
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == SYSTEM_TYPE_TTY)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == SYSTEM_TYPE_SYSCONS)
            seq_puts(m, ":console");
        else if (p->subtype == SYSTEM_TYPE_CONSOLE)
            seq_puts(m, ":vtmaster");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        seq_puts(m, p->subtype == PTY_TYPE_MASTER ? "pty:master" : p->subtype == PTY_TYPE_SLAVE ? "pty:slave" : "pty");
        break;
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

} // namespace

// Refuses a line outside the driver's range and a driver without a ttys array. The caller drops
// the reference with tty_kref_put.
tty_struct *tty_console_tty(void)
{
    int index = 0;
    tty_driver *d = console_device(&index);
    if (!d || index < 0 || (unsigned int)index >= d->num || !d->ttys)
        return nullptr;
    mutex_lock(&tty_mutex);
    tty_struct *tty = d->ttys[index] ? tty_kref_get(d->ttys[index]) : nullptr;
    mutex_unlock(&tty_mutex);
    return tty;
}

void tty_drivers_show(seq_file *m)
{
    seq_printf(m, "%-20s /dev/%-8s %3d %7d system:/dev/tty\n", "/dev/tty", "tty", TTYAUX_MAJOR, 0);
    seq_printf(m, "%-20s /dev/%-8s %3d %7d system:console\n", "/dev/console", "console", TTYAUX_MAJOR, 1);
    seq_printf(m, "%-20s /dev/%-8s %3d %7d system\n", "/dev/ptmx", "ptmx", TTYAUX_MAJOR, 2);
    mutex_lock(&tty_mutex);
    const tty_driver *p;
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
        kdev_t from = MKDEV((unsigned)p->major, (unsigned)p->minor_start);
        kdev_t to = from + p->num;
        // A driver's range may run past the end of a major number; it is cut there so that each
        // row carries one major. A range within one major takes a single turn.
        while (from < to) {
            kdev_t next = MKDEV(MAJOR(from) + 1, 0);
            if (next > to)
                next = to;
            show_tty_range(m, p, from, (unsigned int)(next - from));
            from = next;
        }
    }
    mutex_unlock(&tty_mutex);
}

// With minor_start 64 and num 4 the minors 64 to 67 match, and minor 66 gives index 2. The driver
// comes with a reference that the caller must put; index is left alone when nothing matches.
tty_driver *tty_lookup_driver_by_dev(kdev_t device, int *index)
{
    mutex_lock(&tty_mutex);
    tty_driver *p;
    list_for_each_entry(p, &tty_drivers, tty_drivers) {
        kdev_t base = MKDEV((unsigned)p->major, (unsigned)p->minor_start);
        if (device < base || device >= base + p->num)
            continue;
        *index = (int)(device - base);
        tty_driver_kref_get(p);
        mutex_unlock(&tty_mutex);
        return p;
    }
    mutex_unlock(&tty_mutex);
    return nullptr;
}

// Opens (or reopens) the terminal of a driver line.
int tty_open_by_driver(kdev_t device, file *f, tty_struct **out)
{
    int index = -1;
    tty_driver *driver = nullptr;
    // /dev/console has no driver of its own: console_device names the driver and line behind it.
    // The -ENODEV given when there is none sends tty_open to the text console.
    if (device == MKDEV(TTYAUX_MAJOR, 1)) {
        driver = console_device(&index);
        if (driver)
            tty_driver_kref_get(driver);
        else {
            *out = nullptr;
            return -ENODEV;
        }
    } else {
        driver = tty_lookup_driver_by_dev(device, &index);
        if (!driver)
            return -ENODEV;
    }
    // Held from lookup to creation, so two first opens of a line make one terminal. On success
    // both branches leave the tty's legacy_mutex locked; on failure it is unlocked.
    mutex_lock(&tty_mutex);
    tty_struct *tty = tty_driver_lookup_tty(driver, f, index);
    int r = 0;
    if (IS_ERR(tty)) {
        r = (int)PTR_ERR(tty);
    } else if (tty) {
        mutex_lock(&tty->legacy_mutex);
        r = tty_reopen(tty);
        if (r)
            mutex_unlock(&tty->legacy_mutex);
        else
            tty_kref_get(tty);
    } else {
        tty = tty_init_dev(driver, index);
        if (IS_ERR(tty))
            r = (int)PTR_ERR(tty);
        else
            tty_kref_get(tty);
    }
    mutex_unlock(&tty_mutex);
    // An installed terminal holds its own driver reference, so the lookup's can go.
    tty_driver_kref_put(driver);
    if (r)
        return r;
    // The caller's reference replaces the lookup's.
    tty_kref_put(tty);
    *out = tty;
    return 0;
}

// Undoes one open, also for hung-up files and for an open whose driver method failed.
int tty_release(inode *, file *f)
{
    tty_struct *tty = file_tty(f);
    if (!tty)
        return 0;
    mutex_lock(&tty->legacy_mutex);
    // The driver's close runs before the count drops, so a count of 1 there means the last file.
    if (tty->ops->close)
        tty->ops->close(tty, f);
    tty_struct *o_tty = tty->link;
    // Set to 1 so that the decrement below ends at 0 and the terminal can still be freed.
    if (tty->count <= 0) {
        printk(KERN_WARNING "%s %s: bad tty->count (%d)\n", tty->driver->driver_name, tty->name, tty->count);
        tty->count = 1;
    }
    if (o_tty && o_tty->count < 0) {
        printk(KERN_WARNING "%s %s: bad slave count (%d)\n", tty->driver->driver_name, tty->name, o_tty->count);
        o_tty->count = 0;
    }
    tty->count--;
    // The pair of a pty goes when neither side is open any more.
    bool final = tty->count == 0 && (!o_tty || o_tty->count == 0);
    tty_del_file(f);
    // On a pty the pair may live on while the other side is open; sleepers on this side are woken
    // to see closing.
    if (tty->count == 0) {
        tty->closing = 1;
        wake_up_interruptible_all(&tty->read_wait);
        wake_up_interruptible_all(&tty->write_wait);
    }
    // Dropped before the teardown for the same reason as in tty_init_dev.
    mutex_unlock(&tty->legacy_mutex);
    if (!final)
        return 0;
    tty_release_struct(tty, tty->index);
    return 0;
}

// Waits for atomic_write_lock so the message does not land inside another write, and skips a
// terminal that is not open or has hung up.
void tty_write_message(tty_struct *tty, const char *msg)
{
    if (!tty || !tty->ops->write)
        return;
    mutex_lock(&tty->atomic_write_lock);
    if (tty->count && !bit(tty, TTY_HUPPED))
        tty->ops->write(tty, (const u8 *)msg, strlen(msg));
    mutex_unlock(&tty->atomic_write_lock);
}

// ---- hang-up ----

void __tty_hangup(tty_struct *tty, int exit_session)
{
    if (!tty)
        return;
    mutex_lock(&tty->legacy_mutex);
    // Tested and set under one mutex, so a second request returns without signalling the session
    // again.
    if (bit(tty, TTY_HUPPED)) {
        mutex_unlock(&tty->legacy_mutex);
        return;
    }
    set_flag(tty, TTY_HUPPING);
    // Every file open on the terminal now fails its I/O.
    tty_file_private *priv;
    // The tables are swapped before the discipline is taken down, so new calls fail at once; those
    // already running are left to tty_ldisc_hangup.
    spin_lock(&tty_files_lock);
    list_for_each_entry(priv, &tty->tty_files, list)
        if (priv->f->f_op != &hung_up_tty_fops)
            priv->f->f_op = &hung_up_tty_fops;
    spin_unlock(&tty_files_lock);
    tty_ldisc_hangup(tty, false);
    tty_signal_session_leader(tty, exit_session);
    // A later open must not inherit a stop from before the hang-up.
    tty->flow_stopped = false;
    tty->stopped = false;
    if (tty->ops->hangup)
        tty->ops->hangup(tty);
    // Set before TTY_HUPPING is cleared, so there is no moment with neither flag set.
    set_flag(tty, TTY_HUPPED);
    clear_flag(tty, TTY_HUPPING);
    mutex_unlock(&tty->legacy_mutex);
}

// Only queues the work and returns before the hang-up has happened; tty_vhangup does it before
// returning.
void tty_hangup(tty_struct *tty) { schedule_work(&tty->hangup_work); }

void tty_vhangup(tty_struct *tty) { __tty_hangup(tty, 0); }

// The driver is asked once; further calls find the flag set until tty_unthrottle clears it. The
// mutex keeps flag and hardware in step when both run at once, so callers must be able to sleep.
void tty_throttle(tty_struct *tty)
{
    mutex_lock(&tty->throttle_mutex);
    if (!bit(tty, TTY_THROTTLED) && tty->ops->throttle)
        tty->ops->throttle(tty);
    set_flag(tty, TTY_THROTTLED);
    mutex_unlock(&tty->throttle_mutex);
}

void tty_unthrottle(tty_struct *tty)
{
    mutex_lock(&tty->throttle_mutex);
    if (bit(tty, TTY_THROTTLED) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    clear_flag(tty, TTY_THROTTLED);
    mutex_unlock(&tty->throttle_mutex);
}

// ---- drivers ----

tty_driver *__tty_alloc_driver(unsigned int lines, module *owner, unsigned long flags)
{
    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return (tty_driver *)ERR_PTR(-EINVAL);
    tty_driver *d = (tty_driver *)kzalloc(sizeof *d, GFP_KERNEL);
    if (!d)
        return (tty_driver *)ERR_PTR(-ENOMEM);
    (void)owner;
    kref_init(&d->kref_count);
    d->num = lines;
    d->flags = flags;
    INIT_LIST_HEAD(&d->tty_drivers);
    // The lines of a pty driver are found through devpts.
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        d->ttys = (tty_struct **)kcalloc(lines, sizeof *d->ttys, GFP_KERNEL);
        d->termios = (ktermios **)kcalloc(lines, sizeof *d->termios, GFP_KERNEL);
        if (!d->ttys || !d->termios)
            goto fail;
    }
    if (!(flags & (TTY_DRIVER_DYNAMIC_ALLOC | TTY_DRIVER_DEVPTS_MEM))) {
        d->ports = (tty_port **)kcalloc(lines, sizeof *d->ports, GFP_KERNEL);
        if (!d->ports)
            goto fail;
    }
    // One cdev covers the whole range, but a TTY_DRIVER_DYNAMIC_ALLOC driver gets one for each
    // line, so lines can come and go singly.
    d->cdevs = (cdev *)kcalloc((flags & TTY_DRIVER_DYNAMIC_ALLOC) ? lines : 1, sizeof(cdev), GFP_KERNEL);
    if (!d->cdevs)
        goto fail;
    return d;
// The record was zeroed, so arrays not yet allocated are null, which kfree ignores.
fail:
    kfree(d->ports);
    kfree(d->ttys);
    kfree(d->termios);
    kfree(d->cdevs);
    kfree(d);
    return (tty_driver *)ERR_PTR(-ENOMEM);
}

void tty_driver_kref_get(tty_driver *driver) { kref_get(&driver->kref_count); }

// The line records go before the array that points at them, so num must still be the count the
// array was allocated with.
static void destruct_tty_driver(kref *k)
{
    tty_driver *d = container_of(k, tty_driver, kref_count);
    if (d->termios)
        for (unsigned int i = 0; i < d->num; i++)
            kfree(d->termios[i]);
    kfree(d->ports);
    kfree(d->ttys);
    kfree(d->termios);
    kfree(d->cdevs);
    kfree(d);
}

void tty_driver_kref_put(tty_driver *driver) { kref_put(&driver->kref_count, destruct_tty_driver); }

// Reserves the numbers, adds the cdev, enters the driver in the list and announces the lines last,
// so an open through a new node finds the driver. A major of 0 asks for a free range, which is
// written back into the driver.
int tty_register_driver(tty_driver *driver)
{
    kdev_t dev;
    int err;
    if (!driver->major) {
        err = alloc_chrdev_region(&dev, (unsigned)driver->minor_start, driver->num, driver->name);
        if (!err) {
            driver->major = (int)MAJOR(dev);
            driver->minor_start = (int)MINOR(dev);
        }
    } else {
        dev = MKDEV((unsigned)driver->major, (unsigned)driver->minor_start);
        err = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (err < 0)
        return err;
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        cdev_init(&driver->cdevs[0], &tty_fops);
        err = cdev_add(&driver->cdevs[0], dev, driver->num);
        if (err) {
            unregister_chrdev_region(dev, driver->num);
            return err;
        }
    }
    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);
    // A TTY_DRIVER_DYNAMIC_DEV driver registers its lines itself, as they appear.
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
        for (unsigned int i = 0; i < driver->num; i++)
            tty_register_device(driver, i, nullptr);
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;
}

// Lines and cdev go before the numbers are given back, so nothing here still answers for a number
// that may be handed out again. The memory stays until the last tty_driver_kref_put.
void tty_unregister_driver(tty_driver *driver)
{
    kdev_t dev = MKDEV((unsigned)driver->major, (unsigned)driver->minor_start);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
        for (unsigned int i = 0; i < driver->num; i++)
            tty_unregister_device(driver, i);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC))
        cdev_del(&driver->cdevs[0]);
    unregister_chrdev_region(dev, driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
}

// A bad index or a failed cdev gives an error pointer. Null only means that there is no class, so
// callers must not take it for a failure.
device *tty_register_device(tty_driver *driver, unsigned int index, device *parent)
{
    if (index >= driver->num) {
        printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return (device *)ERR_PTR(-EINVAL);
    }
    char name[64];
    tty_line_name(driver, (int)index, name, sizeof name);
    kdev_t devt = MKDEV((unsigned)driver->major, (unsigned)driver->minor_start) + index;
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        cdev *c = &driver->cdevs[index];
        cdev_init(c, &tty_fops);
        int err = cdev_add(c, devt, 1);
        if (err)
            return (device *)ERR_PTR(err);
    }
    if (!tty_class)
        return nullptr;
    return device_create(tty_class, parent, devt, nullptr, "%s", name);
}

// The class "tty" device of an auxiliary node (the pty multiplexer).
device *tty_class_device(kdev_t devt, const char *name)
{
    if (!tty_class)
        return nullptr;
    return device_create(tty_class, nullptr, devt, nullptr, "%s", name);
}

// Unless the line has its own cdev, only the class device goes; the shared cdev covers the number
// until the driver is unregistered.
void tty_unregister_device(tty_driver *driver, unsigned int index)
{
    if (tty_class)
        device_destroy(tty_class, MKDEV((unsigned)driver->major, (unsigned)driver->minor_start) + index);
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)
        cdev_del(&driver->cdevs[index]);
}

// ---- the auxiliary devices of major 5 ----

// The console device's "active": the terminals behind /dev/console.
ssize_t_k console_active_show(device *, device_attribute *, char *buf)
{
    return console_active_names(buf, (int)PAGE_SIZE);
}
const device_attribute console_active_attr = {{"active", 0444}, console_active_show, nullptr};

// The class comes before the drivers: serial consoles register their
// lines at the architecture's start-up level.
int tty_class_init(void)
{
    tty_class = class_create("tty");
    // Turned into null so that the users of tty_class have one form of "missing" to test.
    if (IS_ERR(tty_class))
        tty_class = nullptr;
    return 0;
}

// N_TTY is set up before the nodes exist, since an open needs a discipline. Failure to register
// either node is a panic, while a missing class device is tolerated. The cdevs are static because
// they stay registered after the function returns.
int tty_init(void)
{
    n_tty_init();
    static cdev tty_cdev, console_cdev;
    cdev_init(&tty_cdev, &tty_fops);
    if (cdev_add(&tty_cdev, MKDEV(TTYAUX_MAJOR, 0), 1) || register_chrdev_region(MKDEV(TTYAUX_MAJOR, 0), 1, "/dev/tty") < 0)
        panic("Couldn't register /dev/tty driver\n");
    if (tty_class)
        device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 0), nullptr, "tty");
    cdev_init(&console_cdev, &tty_fops);
    if (cdev_add(&console_cdev, MKDEV(TTYAUX_MAJOR, 1), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 1), 1, "/dev/console") < 0)
        panic("Couldn't register /dev/console driver\n");
    if (tty_class) {
        device *d = device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 1), nullptr, "console");
        if (d && !IS_ERR(d))
            device_create_file(d, &console_active_attr);
    }
    return 0;
}

} // extern "C"

namespace {

int tty_open(inode *ino, file *f)
{
    kdev_t device = ino->i_rdev;
    // A stream: no positions.
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_ATOMIC_POS);
    f->f_mode |= FMODE_STREAM;
    // Leaves before the file record is allocated; ptmx_open takes over the rest of the open.
    if (device == MKDEV(TTYAUX_MAJOR, 2))
        return ptmx_open(ino, f);
    tty_file_private *priv = (tty_file_private *)kzalloc(sizeof *priv, GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    f->private_data = priv;
    tty_struct *tty = nullptr;
    int r;
    bool noctty = (f->f_flags & O_NOCTTY) != 0;
    if (device == MKDEV(TTYAUX_MAJOR, 0)) {
        // The caller's controlling terminal.
        tty = get_current_tty();
        if (!tty) {
            kfree(priv);
            f->private_data = nullptr;
            return -ENXIO;
        }
        mutex_lock(&tty->legacy_mutex);
        r = tty_reopen(tty);
        tty_kref_put(tty);
        if (r) {
            mutex_unlock(&tty->legacy_mutex);
            kfree(priv);
            f->private_data = nullptr;
            return r;
        }
        // It already is the caller's controlling terminal.
        noctty = true;
    } else {
        r = tty_open_by_driver(device, f, &tty);
        // The file moves to a table without a release method, so the record has to be freed here;
        // nothing would do it later.
        if (r == -ENODEV && device == MKDEV(TTYAUX_MAJOR, 1)) {
            // No console has a terminal: the text console.
            kfree(priv);
            f->private_data = nullptr;
            f->f_op = &text_console_fops;
            return 0;
        }
        if (r) {
            kfree(priv);
            f->private_data = nullptr;
            return r;
        }
        // The console does not become a controlling terminal by being opened, whatever O_NOCTTY
        // says.
        if (device == MKDEV(TTYAUX_MAJOR, 1))
            noctty = true;
    }
    // Linked before the driver's open runs, because on failure tty_release finds the terminal
    // through this link.
    tty_add_file(tty, f);
    int retval = tty->ops->open ? tty->ops->open(tty, f) : -ENODEV;
    if (retval) {
        // tty_release locks this mutex itself; it also takes back the count of the failed open.
        mutex_unlock(&tty->legacy_mutex);
        tty_release(ino, f);
        return retval;
    }
    // Takes back the mark that an earlier last release may have left.
    tty->closing = 0;
    if (tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER)
        noctty = true;
    mutex_unlock(&tty->legacy_mutex);
    if (!noctty)
        tty_open_proc_set_tty(f, tty);
    return 0;
}

} // namespace

// This level runs before fs_initcall, so the class exists when tty_init creates its devices.
postcore_initcall(tty_class_init);
fs_initcall(tty_init);
