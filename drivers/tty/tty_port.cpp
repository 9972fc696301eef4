// tty_port: what a line keeps between opens (flip buffers, open counts,
// carrier), and the open/close/hang-up steps shared by the drivers.
#include <kavro/errno.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/jiffies.h>

#include "tty_internal.h"

namespace {

// Shared life cycle of a serial line's port. An open counts itself, stores the tty, activates the
// hardware once and may then sleep for the carrier; the last close or a hang-up undoes this
// through port_shutdown. The port's spinlock guards the count and the tty pointer, while mutex_of
// serialises activation against shutdown. The port holds its own reference on the stored tty, and
// its own memory goes when its last reference is put.
void tty_port_destructor(kref *k)
{
    tty_port *port = container_of(k, tty_port, kref_count);
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
    // A driver with a destruct hook takes over freeing the memory; without one the port must have
    // come from kmalloc, because kfree gets it.
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

void port_shutdown(tty_port *port, tty_struct *tty)
{
    // The INITIALIZED test under the mutex makes shutdown run once per activation, so a close
    // after a hang-up does not stop the hardware twice. DTR drops first, while the hardware still
    // runs.
    mutex_lock(&port->mutex_of);
    if (port->iflags & (1ul << TTY_PORT_INITIALIZED)) {
        port->iflags &= ~(1ul << TTY_PORT_INITIALIZED);
        if (tty && (tty->termios.c_cflag & HUPCL) && port->ops && port->ops->dtr_rts)
            port->ops->dtr_rts(port, false);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
    mutex_unlock(&port->mutex_of);
}

} // namespace

extern "C" {

void tty_port_init(tty_port *port)
{
    // Wipes the whole port, so ops and other driver fields must be set after this call.
    memset(port, 0, sizeof *port);
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex_of);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    // Half a second and thirty seconds in ticks; multiplying first keeps precision, so HZ 250
    // gives 125 and 7500.
    port->close_delay = (50 * HZ) / 100;
    port->closing_wait = (3000 * HZ) / 100;
    kref_init(&port->kref_count);
}

// Releases the buffers only: the port's memory and reference count stay as they are.
void tty_port_destroy(tty_port *port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

void tty_port_put(tty_port *port)
{
    if (port)
        kref_put(&port->kref_count, tty_port_destructor);
}

void tty_port_link_device(tty_port *port, tty_driver *driver, unsigned int index)
{
    if (index < driver->num && driver->ports)
        driver->ports[index] = port;
}

device *tty_port_register_device(tty_port *port, tty_driver *driver, unsigned int index, device *dev)
{
    // Linked first, since the device can be opened as soon as it is registered.
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, dev);
}

void tty_port_tty_set(tty_port *port, tty_struct *tty)
{
    unsigned long irq;
    spin_lock_irqsave(&port->lock, irq);
    tty_struct *old = port->tty;
    // The new reference is taken before the old one is dropped, so storing the same tty again
    // cannot free it. The old one is put outside the lock because a last put may do more work.
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, irq);
    tty_kref_put(old);
}

tty_struct *tty_port_tty_get(tty_port *port)
{
    unsigned long irq;
    spin_lock_irqsave(&port->lock, irq);
    // Under the lock the pointer cannot be replaced, and its reference dropped, before ours is
    // taken. The caller must put the result.
    tty_struct *tty = tty_kref_get(port->tty);
    spin_unlock_irqrestore(&port->lock, irq);
    return tty;
}

void tty_port_tty_hangup(tty_port *port, bool check_clocal)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !(tty->termios.c_cflag & CLOCAL)))
        tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(tty_port *port)
{
    tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

bool tty_port_carrier_raised(tty_port *port)
{
    if (!port->ops || !port->ops->carrier_raised)
        return true;
    return port->ops->carrier_raised(port);
}

int tty_port_install(tty_port *port, tty_driver *driver, tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

// Waits for the carrier unless the line is local or opened without
// blocking.
int tty_port_block_til_ready(tty_port *port, tty_struct *tty, file *f)
{
    if (tty->flags & (1ul << TTY_IO_ERROR)) {
        port->iflags |= 1ul << TTY_PORT_ACTIVE;
        return 0;
    }
    // Past this test ops is known to be set, which the loop below relies on. A zero CBAUD field is
    // B0, the hang-up speed, so DTR is not raised for it.
    if ((f && (f->f_flags & O_NONBLOCK)) || (tty->termios.c_cflag & CLOCAL) || !port->ops ||
        !port->ops->carrier_raised) {
        if (port->ops && port->ops->dtr_rts && (tty->termios.c_cflag & CBAUD))
            port->ops->dtr_rts(port, true);
        port->iflags |= 1ul << TTY_PORT_ACTIVE;
        return 0;
    }
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&port->open_wait, &wait);
    int retval = 0;
    port->blocked_open++;
    for (;;) {
        if ((tty->termios.c_cflag & CBAUD) && port->ops->dtr_rts)
            port->ops->dtr_rts(port, true);
        if (tty_hung_up_p(f) || !(port->iflags & (1ul << TTY_PORT_INITIALIZED))) {
            retval = -ERESTARTSYS;
            break;
        }
        if (tty_port_carrier_raised(port))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        // The caller holds legacy_mutex. It is released for the sleep so that others can work on
        // the tty meanwhile, and retaken before the conditions are checked again.
        mutex_unlock(&tty->legacy_mutex);
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
        mutex_lock(&tty->legacy_mutex);
    }
    remove_wait_queue(&port->open_wait, &wait);
    port->blocked_open--;
    if (!retval)
        port->iflags |= 1ul << TTY_PORT_ACTIVE;
    return retval;
}

int tty_port_open(tty_port *port, tty_struct *tty, file *f)
{
    spin_lock_irq(&port->lock);
    // The count stays raised even when activation or the wait fails; a close or hang-up brings it
    // down.
    port->count++;
    spin_unlock_irq(&port->lock);
    tty_port_tty_set(port, tty);
    mutex_lock(&port->mutex_of);
    if (!(port->iflags & (1ul << TTY_PORT_INITIALIZED))) {
        if (port->ops && port->ops->activate) {
            int r = port->ops->activate(port, tty);
            if (r) {
                mutex_unlock(&port->mutex_of);
                return r;
            }
        }
        port->iflags |= 1ul << TTY_PORT_INITIALIZED;
    }
    mutex_unlock(&port->mutex_of);
    return tty_port_block_til_ready(port, tty, f);
}

void tty_port_close(tty_port *port, tty_struct *tty, file *f)
{
    (void)f;
    unsigned long irq;
    spin_lock_irqsave(&port->lock, irq);
    // The tty's last file is closing, so the port must end at zero too: a stray count of 3 is set
    // to 1 and then drops to 0.
    if (tty->count == 1 && port->count != 1) {
        printk(KERN_WARNING "%s %s: %s: tty->count = 1 port count = %d\n", tty->driver->driver_name, tty->name,
               __func__, port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        printk(KERN_WARNING "%s %s: %s: bad port count (%d)\n", tty->driver->driver_name, tty->name, __func__,
               port->count);
        port->count = 0;
    }
    bool last = port->count == 0;
    spin_unlock_irqrestore(&port->lock, irq);
    if (!last)
        return;
    // Output drains before port_shutdown stops the hardware, and the tty stays stored until
    // shutdown is over.
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, 0);
    tty_ldisc_flush(tty);
    port_shutdown(port, tty);
    port->iflags &= ~(1ul << TTY_PORT_ACTIVE);
    tty_port_tty_set(port, nullptr);
}

void tty_port_hangup(tty_port *port)
{
    unsigned long irq;
    spin_lock_irqsave(&port->lock, irq);
    port->count = 0;
    // Takes over the port's own reference without a new get; it is put once shutdown has finished
    // with the termios.
    tty_struct *tty = port->tty;
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, irq);
    port_shutdown(port, tty);
    port->iflags &= ~(1ul << TTY_PORT_ACTIVE);
    tty_kref_put(tty);
    // Sleeping opens wake after INITIALIZED was cleared, so they see the change and give up with
    // -ERESTARTSYS.
    wake_up_interruptible_all(&port->open_wait);
    wake_up_interruptible_all(&port->delta_msr_wait);
}

} // extern "C"
