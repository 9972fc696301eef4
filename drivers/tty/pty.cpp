// Unix98 pseudo-terminals: /dev/ptmx opens a master, whose slave appears
// as a node of devpts. What one side writes is received by the other
// through its flip buffer, so the flip limit is the pty's flow control.
#include <kavro/cdev.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/signal_defs.h>
#include <kavro/slab.h>
#include <kavro/tty_flip.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/ioctls.h>

#include "tty_internal.h"

// Joins two tty structs through their link pointers, so that a write on either side lands in the
// flip buffer of the other side's port. ptmx_open builds a pair: it takes a number from devpts,
// has the master tty made under that number, and then publishes the slave as a devpts node. Master
// and slave share most operations, which tell the sides apart by driver subtype. State sits on a
// fixed side: the lock flag and packet on the master, pktstatus on the slave, TTY_OTHER_CLOSED on
// the side whose peer has gone. The number and the devpts instance stay taken until the master's
// shutdown gives them back.
#define NR_UNIX98_PTY_MAX (1 << 20)

namespace {

tty_driver *ptm_driver;
tty_driver *pts_driver;

// What a master keeps of its devpts instance and slave node.
struct pty_master_state {
    // Needed at shutdown to give the index back to the instance it came from.
    pts_fs_info *fsi;
    path devpts;
    // Null until the node exists and again once pty_close has killed it, so the node is not killed
    // twice.
    dentry *slave;
};

// Here b is a bit number, not a mask. Each side changes flags of the other, hence the atomic
// access; relaxed order means a flag promises nothing about other data.
bool bit(tty_struct *tty, int b) { return (__atomic_load_n(&tty->flags, __ATOMIC_RELAXED) >> b) & 1; }
void set_flag(tty_struct *tty, int b) { __atomic_fetch_or(&tty->flags, 1ul << b, __ATOMIC_RELAXED); }
void clear_flag(tty_struct *tty, int b) { __atomic_fetch_and(&tty->flags, ~(1ul << b), __ATOMIC_RELAXED); }
bool is_master(tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

// Returns how many bytes the peer's flip buffer took, which may be fewer than count when its limit
// is near. A stopped tty or a missing peer takes 0 and leaves the data with the caller.
ssize_t_k pty_write(tty_struct *tty, const u8 *buf, size_t count)
{
    tty_struct *to = tty->link;
    if (!to || tty->stopped || !count)
        return 0;
    int n = tty_insert_flip_string(to->port, buf, count);
    if (n)
        tty_flip_buffer_push(to->port);
    return n;
}

// Tests the same stop and link conditions as pty_write, so no room is reported when a write would
// take nothing.
unsigned int pty_write_room(tty_struct *tty)
{
    if (tty->stopped || !tty->link)
        return 0;
    return (unsigned int)tty_buffer_space_avail(tty->link->port);
}

int pty_open(tty_struct *tty, file *)
{
    if (!tty->link)
        return -ENODEV;
    // Set on this side when the peer closed for the last time: a slave whose master has gone can't
    // be opened again.
    if (bit(tty, TTY_OTHER_CLOSED))
        return -EIO;
    // The lock is kept on the master, so this stops a slave's open. For a master's open it looks
    // at the slave's flags, where install sets no lock.
    if (bit(tty->link, TTY_PTY_LOCK))
        return -EIO;
    // A slave may be opened while its master is held by exactly one open.
    if (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)
        return -EIO;
    // A slave that closed left this flag on the master; opening the slave again takes it away, so
    // the master sees a live peer once more.
    clear_flag(tty->link, TTY_OTHER_CLOSED);
    set_flag(tty, TTY_THROTTLED);
    return 0;
}

void pty_close(tty_struct *tty, file *)
{
    // The close in progress is still counted, so 1 means this is the last one.
    if (tty->count > 1)
        return; // not the last close of this side
    tty_struct *other = tty->link;
    if (!other)
        return;
    wake_up_interruptible_all(&tty->read_wait);
    wake_up_interruptible_all(&tty->write_wait);
    // Set before the peer's sleepers are woken, so that they find the reason when they look again.
    set_flag(other, TTY_OTHER_CLOSED);
    wake_up_interruptible_all(&other->read_wait);
    wake_up_interruptible_all(&other->write_wait);
    if (is_master(tty)) {
        // With the master gone both sides carry the flag, and pty_open refuses either of them.
        set_flag(tty, TTY_OTHER_CLOSED);
        pty_master_state *st = (pty_master_state *)tty->driver_data;
        if (st && st->slave) {
            devpts_pty_kill(st->slave);
            // From here ptm_open_peer answers -EIO, and shutdown skips the kill.
            st->slave = nullptr;
        }
        // The slave's users see the hang-up.
        tty_vhangup(other);
    }
}

// This side has room again after reading, so the writers to be woken are the peer's.
void pty_unthrottle(tty_struct *tty)
{
    if (tty->link)
        tty_wakeup(tty->link);
}

void pty_flush_buffer(tty_struct *tty)
{
    // Output not yet taken by the other side is in its flip buffer.
    if (tty->link) {
        wake_up_interruptible_all(&tty->write_wait);
        tty_packet_status(tty, 0, TIOCPKT_FLUSHWRITE);
    }
}

// Whether the slave's settings give the usual software flow control
// (IXON with ^S and ^Q), which a packet-mode master hears about.
bool pty_usual_flow(const ktermios *t)
{
    // The octal characters are 19 (^S) and 17 (^Q). With IXON set but VSTOP moved to another key
    // the result is false, since the master could not then do the flow control itself.
    return (t->c_iflag & IXON) && t->c_cc[VSTOP] == '\023' && t->c_cc[VSTART] == '\021';
}

// A pty has no hardware: every setting is kept as it is given; only a
// change of the slave's flow control is told to a packet-mode master.
void pty_set_termios(tty_struct *tty, const ktermios *old)
{
    // The packet flag is set on masters, through TIOCPKT, so a change of the master's own settings
    // stops here.
    if (!old || !tty->link || !tty->link->packet)
        return;
    bool was = pty_usual_flow(old), now = pty_usual_flow(&tty->termios);
    // Both bits are cleared before one is set, so the master can't find the two contradicting each
    // other. Switching off echo alone leaves was equal to now and sends nothing.
    if (was != now)
        tty_packet_status(tty, TIOCPKT_DOSTOP | TIOCPKT_NOSTOP, now ? TIOCPKT_DOSTOP : TIOCPKT_NOSTOP);
}

int pty_resize(tty_struct *tty, winsize *ws)
{
    // Both sides share the window size; the slave's group hears of it.
    tty_struct *slave = is_master(tty) ? tty->link : tty;
    tty_struct *master = slave->link;
    // The resize is done on the slave whichever side asked; the master then gets a copy under its
    // own mutex.
    tty_do_resize(slave, ws);
    if (master) {
        mutex_lock(&master->winsize_mutex);
        master->winsize_of = *ws;
        mutex_unlock(&master->winsize_mutex);
    }
    return 0;
}

void pty_start(tty_struct *tty)
{
    if (tty->link) {
        // START replaces a pending STOP, and pty_stop does the reverse, so the master reads the
        // latest state. The wake-up lets a sleeping packet-mode reader fetch it.
        tty_packet_status(tty, TIOCPKT_STOP, TIOCPKT_START);
        wake_up_interruptible_all(&tty->link->read_wait);
    }
}

void pty_stop(tty_struct *tty) { tty_packet_status(tty, TIOCPKT_START, TIOCPKT_STOP); }

// Each side has a port of its own from install, so each cleanup drops one.
void pty_cleanup(tty_struct *tty)
{
    tty_port_put(tty->port);
    tty->port = nullptr;
}

// Runs for the master and makes both halves. Everything that can fail comes first, so the error
// path has just memory to free; kfree accepts the null pointers among it.
int pty_unix98_install(tty_driver *driver, tty_struct *tty)
{
    int idx = tty->index;
    tty_struct *o_tty = alloc_tty_struct(pts_driver, idx);
    tty_port *ports[2] = {(tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL),
                          (tty_port *)kmalloc(sizeof(tty_port), GFP_KERNEL)};
    if (!o_tty || !ports[0] || !ports[1]) {
        kfree(ports[0]);
        kfree(ports[1]);
        if (o_tty)
            free_tty_struct(o_tty);
        return -ENOMEM;
    }
    // One driver reference for each half of the pair.
    tty_driver_kref_get(pts_driver);
    tty_driver_kref_get(driver);
    // kmalloc leaves the memory unset, so the ports must be initialised before the limit and itty
    // are stored in them.
    tty_port_init(ports[0]);
    tty_port_init(ports[1]);
    // Bounds each direction separately: ports[0] holds what the slave wrote for the master,
    // ports[1] what the master wrote for the slave. When the reader falls behind, pty_write comes
    // back short.
    tty_buffer_set_limit(ports[0], 32768);
    tty_buffer_set_limit(ports[1], 32768);
    tty->port = ports[0];
    o_tty->port = ports[1];
    ports[0]->itty = tty;
    ports[1]->itty = o_tty;
    tty->link = o_tty;
    o_tty->link = tty;
    tty_init_termios(tty);
    tty_init_termios(o_tty);
    // The slave stays locked until the master unlocks it (TIOCSPTLCK 0).
    set_flag(tty, TTY_PTY_LOCK);
    // Counts the master's opener, as ptmx_open adds nothing itself; a slave's open later checks
    // for exactly 1.
    tty->count++;
    return 0;
}

// Nothing to take out: slaves are found through their devpts dentry, not through a table of the
// driver.
void pty_unix98_remove(tty_driver *, tty_struct *) {}

// The master's last release: its number and instance go back.
void pty_unix98_shutdown(tty_struct *tty)
{
    // A slave's driver_data is a dentry, so the cast below holds for masters alone.
    if (!is_master(tty))
        return;
    pty_master_state *st = (pty_master_state *)tty->driver_data;
    // Still null if ptmx_open failed before storing it; ptmx_open then gives the number back
    // itself.
    if (!st)
        return;
    if (st->slave)
        devpts_pty_kill(st->slave);
    // The number goes back while the path still holds the instance that fsi belongs to.
    devpts_kill_index(st->fsi, tty->index);
    devpts_release(&st->devpts);
    kfree(st);
    tty->driver_data = nullptr;
}

// A master comes from ptmx_open alone, so finding an existing one by number is refused.
tty_struct *ptm_unix98_lookup(tty_driver *, file *, int) { return (tty_struct *)ERR_PTR(-EIO); }

// The number is ignored: the tty is the one ptmx_open handed to devpts_pty_new for this node.
tty_struct *pts_unix98_lookup(tty_driver *, file *f, int)
{
    tty_struct *tty = (tty_struct *)devpts_get_priv(file_dentry(f));
    return tty ? tty : (tty_struct *)ERR_PTR(-EIO);
}

int ptm_open_peer(file *master, tty_struct *tty, int flags)
{
    pty_master_state *st = (pty_master_state *)tty->driver_data;
    if (!st || !st->slave)
        return -EIO;
    if (flags & ~(O_ACCMODE | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
        return -EINVAL;
    // The descriptor is reserved before the open, so a full table fails with nothing to undo. It
    // is installed last, because other threads can use the file from that moment.
    int fd = get_unused_fd_flags((unsigned)flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    (void)master;
    // O_NOCTTY is forced, so the slave does not become the caller's controlling terminal this way.
    file *f = devpts_open_peer(&st->devpts, st->slave, flags | O_NOCTTY);
    if (IS_ERR(f)) {
        put_unused_fd((unsigned)fd);
        return (int)PTR_ERR(f);
    }
    fd_install((unsigned)fd, f);
    return fd;
}

// Listed in the master's table alone, so tty is the master and tty->link its slave.
int pty_unix98_ioctl(tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    void *p = (void *)arg;
    switch (cmd) {
    case TIOCSPTLCK: {
        int val;
        if (get_user(val, (int *)p))
            return -EFAULT;
        if (val)
            set_flag(tty, TTY_PTY_LOCK);
        else
            clear_flag(tty, TTY_PTY_LOCK);
        return 0;
    }
    case TIOCGPTLCK: {
        int locked = bit(tty, TTY_PTY_LOCK);
        return put_user(locked, (int *)p) ? -EFAULT : 0;
    }
    case TIOCGPTN: {
        unsigned int idx = (unsigned int)tty->index;
        return put_user(idx, (unsigned int *)p) ? -EFAULT : 0;
    }
    case TIOCSIG: {
        int sig = (int)arg;
        // The argument is the signal number itself, not a pointer; 1 to 64 are accepted.
        if (sig <= 0 || sig >= 65)
            return -EINVAL;
        if (tty->link)
            tty_signal_pgrp(tty->link, sig);
        return 0;
    }
    case TIOCPKT: {
        int on;
        if (get_user(on, (int *)p))
            return -EFAULT;
        tty_struct *slave = tty->link;
        unsigned long irq;
        // The slave's lock covers its pktstatus and the master's packet flag, so both change
        // together. Enabling a mode that is already on keeps the pending status.
        spin_lock_irqsave(&slave->ctrl_lock, irq);
        // Turning it on starts with no status pending.
        if (on && !tty->packet)
            slave->pktstatus = 0;
        tty->packet = on != 0;
        spin_unlock_irqrestore(&slave->ctrl_lock, irq);
        return 0;
    }
    case TIOCGPKT: {
        int on = tty->packet;
        return put_user(on, (int *)p) ? -EFAULT : 0;
    }
    }
    // Tells the caller that the command isn't one of these, so it may be handled elsewhere.
    return -ENOIOCTLCMD;
}

void pty_show_fdinfo(tty_struct *tty, seq_file *m) { seq_printf(m, "tty-index:\t%d\n", tty->index); }

const tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .ioctl = pty_unix98_ioctl,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
    .show_fdinfo = pty_show_fdinfo,
};

// Without an ioctl entry, the lock, number and packet commands can't be given through a slave.
const tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};


} // namespace

extern "C" {

int ptmx_open(inode *, file *f)
{
    path devpts;
    pts_fs_info *fsi = devpts_acquire(f, &devpts);
    if (IS_ERR(fsi))
        return (int)PTR_ERR(fsi);
    int index = devpts_new_index(fsi);
    if (index < 0) {
        devpts_release(&devpts);
        return index;
    }
    // Both records are allocated before the tty exists, while a failure can still be undone by
    // hand.
    pty_master_state *st = (pty_master_state *)kzalloc(sizeof *st, GFP_KERNEL);
    tty_file_private *priv = (tty_file_private *)kzalloc(sizeof *priv, GFP_KERNEL);
    if (!st || !priv) {
        kfree(st);
        kfree(priv);
        devpts_kill_index(fsi, index);
        devpts_release(&devpts);
        return -ENOMEM;
    }
    st->fsi = fsi;
    st->devpts = devpts;
    tty_struct *tty = tty_init_dev(ptm_driver, index);
    if (IS_ERR(tty)) {
        kfree(st);
        kfree(priv);
        devpts_kill_index(fsi, index);
        devpts_release(&devpts);
        return (int)PTR_ERR(tty);
    }
    // From here the master's release gives the number and instance back.
    tty->driver_data = st;
    // Set before tty_add_file, which links the file to the tty through this record.
    f->private_data = priv;
    tty_add_file(tty, f);
    // The node is made once the pair is complete, as a slave can be looked up as soon as it
    // appears.
    dentry *d = devpts_pty_new(fsi, index, tty->link);
    int r = 0;
    if (IS_ERR(d))
        r = (int)PTR_ERR(d);
    else {
        st->slave = d;
        tty->link->driver_data = d;
        r = ptm_driver->ops->open(tty, f);
    }
    // tty_init_dev returned with this mutex held. It is dropped before tty_release, which does its
    // own locking.
    mutex_unlock(&tty->legacy_mutex);
    if (r) {
        // The release ends in pty_unix98_shutdown, which frees st, the number and the path;
        // freeing them here as well would do it twice.
        tty_release(file_inode(f), f);
        return r;
    }
    return 0;
}

// TIOCGPTPEER needs the file table: the core's ioctl sends it here.
long ptmx_peer_ioctl(file *f, tty_struct *tty, unsigned long arg) { return ptm_open_peer(f, tty, (int)arg); }

void pty_init(void)
{
    // 1 << 20 gives 1048576 numbers. With dynamic devices, registering the driver does not create
    // a node for each of them.
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");
    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    ptm_driver->init_termios = tty_std_termios;
    // The master starts raw, with no echo, translation or line editing, so bytes pass unchanged;
    // that processing belongs to the slave, which keeps the standard settings.
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = tty_std_termios;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    // Registered after both drivers are filled in and point to each other.
    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");
    // The multiplexer of major 5 (its open is the core's, which sends the
    // minor to ptmx_open).
    static cdev ptmx_cdev;
    // The cdev is static because the kernel keeps using it after this function returns.
    cdev_init(&ptmx_cdev, &tty_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    tty_class_device(MKDEV(TTYAUX_MAJOR, 2), "ptmx");
}

} // extern "C"

namespace {
// An initcall must return a status; failures in pty_init panic, so reaching the return means
// success.
int pty_initcall(void)
{
    pty_init();
    return 0;
}
} // namespace

device_initcall(pty_initcall);
