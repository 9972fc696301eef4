// The serial core: turns the ports of UART drivers into terminal lines and
// consoles. A driver describes each port (registers, clock, interrupt) and
// its operations; the core keeps the transmit ring, the termios-to-hardware
// step, the receive accounting and the system-request key after a break.
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/serial_core.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysrq.h>
#include <kavro/tty.h>
#include <kavro/tty_driver.h>
#include <kavro/tty_flip.h>
#include <kavro/tty_port.h>

namespace {

// Serialises adding and removing ports.
DEFINE_MUTEX(port_mutex);

// How long the key after a break counts as a system request.
constexpr unsigned long SYSRQ_TIMEOUT = 5 * HZ;

// Atomic bits of the tty's and the terminal port's flag words.
void flag_set(unsigned long *word, int bit) { __atomic_fetch_or(word, 1ul << bit, __ATOMIC_RELAXED); }
// Like flag_set, an atomic read-modify-write, so that a change to another bit of the word at the
// same time is not lost. Relaxed order suffices for the bit itself but orders no other data.
void flag_clear(unsigned long *word, int bit) { __atomic_fetch_and(word, ~(1ul << bit), __ATOMIC_RELAXED); }
bool flag_test(const unsigned long *word, int bit) { return __atomic_load_n(word, __ATOMIC_RELAXED) & (1ul << bit); }

// uart_install stores the state here; before that the pointer must not be relied on.
uart_state *state_of(tty_struct *tty) { return (uart_state *)tty->driver_data; }

// Null means the line has no port, for example after uart_remove_one_port. Callers must handle
// that, since a tty can outlive its port.
uart_port *port_of(tty_struct *tty)
{
    uart_state *state = state_of(tty);
    return state ? state->uport : nullptr;
}

// Restarts output after uart_stop, and is also how uart_flush_chars sends what uart_put_char
// stored.
void uart_start(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The ring is gone after uart_port_shutdown, so the test has to be made under the lock that
    // guards its removal.
    if (!uart_tx_stopped(port) && port->state->xmit.buf)
        port->ops->start_tx(port);
    uart_port_unlock_irqrestore(port, flags);
}

// Changes the modem outputs as one step under the port lock. Bits in both masks end up set,
// because clear is applied first: with DTR on, set = RTS and clear = DTR leave RTS alone.
void uart_update_mctrl(uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    // The driver is called for a real change only, so repeated requests do not touch the hardware.
    if (old != port->mctrl && port->ops->set_mctrl)
        port->ops->set_mctrl(port, port->mctrl);
    uart_port_unlock_irqrestore(port, flags);
}

// The tty's settings to the hardware.
void uart_change_line_settings(tty_struct *tty, uart_state *state, const ktermios *old)
{
    uart_port *port = state->uport;
    if (!port || !port->ops->set_termios)
        return;
    // Runs without the port lock, which is taken afterwards for the carrier flag. The driver gets
    // the tty's own termios and may correct it, as uart_get_baud_rate does with the speed.
    port->ops->set_termios(port, &tty->termios, old);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // CLOCAL means the modem's carrier is to be ignored. uart_handle_dcd_change reads this flag to
    // decide whether a lost carrier hangs the line up.
    if (tty->termios.c_cflag & CLOCAL)
        flag_clear(&state->port.iflags, TTY_PORT_CHECK_CD);
    else
        flag_set(&state->port.iflags, TTY_PORT_CHECK_CD);
    uart_port_unlock_irqrestore(port, flags);
}

// First open of the line: the transmit ring, the driver's start-up and the
// line settings (a console port takes its console's).
int uart_port_startup(tty_struct *tty, uart_state *state)
{
    uart_port *port = state->uport;
    if (!port || port->type == PORT_UNKNOWN)
        return 1;
    if (!state->xmit.buf) {
        // Allocated before the lock is taken, because GFP_KERNEL may sleep and a spinlock holder
        // must not.
        char *page = (char *)kzalloc(UART_XMIT_SIZE, GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        state->xmit.buf = page;
        state->xmit.head = state->xmit.tail = 0;
        uart_port_unlock_irqrestore(port, flags);
    }
    // The ring exists before the driver starts, as its interrupt may look at it at once. If
    // startup fails the page stays in the state, and the next open reuses it.
    int err = port->ops->startup ? port->ops->startup(port) : 0;
    if (err)
        return err;
    if (uart_console(port) && port->cons_cflag) {
        tty->termios.c_cflag = port->cons_cflag;
        tty->termios.c_ispeed = port->cons_ispeed;
        tty->termios.c_ospeed = port->cons_ospeed;
        // uart_set_options left these settings for one use. Clearing them lets later opens keep
        // whatever the user has set since.
        port->cons_cflag = 0;
    }
    uart_change_line_settings(tty, state, nullptr);
    // With speed 0 the line counts as hung up, so DTR and RTS stay as they are.
    if (tty->termios.c_cflag & CBAUD)
        uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    return 0;
}

int uart_port_activate(tty_port *tport, tty_struct *tty)
{
    uart_state *state = container_of(tport, uart_state, port);
    // port_mutex keeps uart_remove_one_port from detaching the port while it is being started.
    mutex_lock(&port_mutex);
    int err = state->uport ? uart_port_startup(tty, state) : -ENXIO;
    mutex_unlock(&port_mutex);
    if (err > 0)
        err = 0;
    if (err == 0)
        flag_clear(&tty->flags, TTY_IO_ERROR);
    return err;
}

// Undoes uart_port_startup: reception stops, the driver shuts down, and last the ring goes. A
// repeated call finds a null ring, which kfree accepts.
void uart_port_shutdown(tty_port *tport)
{
    uart_state *state = container_of(tport, uart_state, port);
    mutex_lock(&port_mutex);
    uart_port *port = state->uport;
    if (port) {
        if (port->ops->stop_rx) {
            unsigned long flags;
            uart_port_lock_irqsave(port, &flags);
            port->ops->stop_rx(port);
            uart_port_unlock_irqrestore(port, flags);
        }
        if (port->ops->shutdown)
            port->ops->shutdown(port);
    }
    char *page = nullptr;
    if (port) {
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        // Writers test xmit.buf under the port lock, so detaching it under that lock guarantees
        // that none is still copying into the page when it is freed below.
        page = state->xmit.buf;
        state->xmit.buf = nullptr;
        uart_port_unlock_irqrestore(port, flags);
    } else {
        // With no port there is no port lock to take; the state is guarded by port_mutex alone.
        page = state->xmit.buf;
        state->xmit.buf = nullptr;
    }
    kfree(page);
    mutex_unlock(&port_mutex);
}

// A port that cannot report its modem lines counts as having carrier, so an open does not wait for
// a signal that will never be seen.
bool uart_carrier_raised(tty_port *tport)
{
    uart_state *state = container_of(tport, uart_state, port);
    uart_port *port = state->uport;
    if (!port || !port->ops->get_mctrl)
        return true;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    unsigned int mctrl = port->ops->get_mctrl(port);
    uart_port_unlock_irqrestore(port, flags);
    return mctrl & TIOCM_CAR;
}

void uart_dtr_rts(tty_port *tport, bool active)
{
    uart_state *state = container_of(tport, uart_state, port);
    uart_port *port = state->uport;
    if (!port)
        return;
    if (active)
        uart_update_mctrl(port, TIOCM_DTR | TIOCM_RTS, 0);
    else
        uart_update_mctrl(port, 0, TIOCM_DTR | TIOCM_RTS);
}

void uart_tx_wakeup_work(work_struct *work)
{
    uart_state *state = container_of(work, uart_state, tx_wakeup);
    // Takes a reference, so the tty stays valid until the tty_kref_put at the end, even if the
    // line is closed meanwhile.
    tty_struct *tty = tty_port_tty_get(&state->port);
    if (!tty)
        return;
    // A discipline that asked for it hears of the room; otherwise only the
    // writers are woken (the discipline's own output may be waiting on
    // locks that this worker must not wait for).
    if (flag_test(&tty->flags, TTY_DO_WRITE_WAKEUP))
        tty_wakeup(tty);
    else
        wake_up_interruptible_all(&tty->write_wait);
    tty_kref_put(tty);
}

const tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_port_shutdown,
    .activate = uart_port_activate,
    .destruct = nullptr,
};

// ---- terminal operations ----

int uart_install(tty_driver *driver, tty_struct *tty)
{
    uart_driver *drv = (uart_driver *)driver->driver_state;
    // tty->index and port->line number the same array, which is how a tty finds the port that
    // uart_add_one_port put there.
    uart_state *state = drv->state + tty->index;
    tty->driver_data = state;
    return tty_port_install(&state->port, driver, tty);
}

int uart_open(tty_struct *tty, file *f)
{
    uart_state *state = state_of(tty);
    return tty_port_open(&state->port, tty, f);
}

void uart_close(tty_struct *tty, file *f)
{
    uart_state *state = state_of(tty);
    tty_port_close(&state->port, tty, f);
}

// Copies as much as fits and returns that count, which may be less than asked or 0; waiting for
// more room is the caller's job. No port gives -EIO, a line without a ring gives 0.
ssize_t_k uart_write(tty_struct *tty, const u8 *buf, size_t count)
{
    uart_port *port = port_of(tty);
    if (!port)
        return -EIO;
    circ_buf *circ = &port->state->xmit;
    size_t done = 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    if (!circ->buf) {
        uart_port_unlock_irqrestore(port, flags);
        return 0;
    }
    while (done < count) {
        // Recomputed in each round, as one copy cannot cross the end of the ring. With a 4096-byte
        // ring, head 4090 and tail 100, writing 20 bytes copies 6 up to the end, then 14 from the
        // start, and head ends at 14.
        int room = CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE);
        // The contiguous part up to the end of the ring.
        int to_end = UART_XMIT_SIZE - circ->head;
        int n = room < to_end ? room : to_end;
        if ((size_t)n > count - done)
            n = (int)(count - done);
        // A full ring ends the loop. CIRC_SPACE keeps one slot empty, because head equal to tail
        // means empty.
        if (n <= 0)
            break;
        memcpy(circ->buf + circ->head, buf + done, n);
        // The mask wraps the index and works only while UART_XMIT_SIZE is a power of two.
        circ->head = (circ->head + n) & (UART_XMIT_SIZE - 1);
        done += n;
    }
    // Called under the port lock, after head has moved, so the driver sees the new characters.
    if (!uart_tx_stopped(port))
        port->ops->start_tx(port);
    uart_port_unlock_irqrestore(port, flags);
    return (ssize_t_k)done;
}

// Stores without starting transmission, so that a run of characters costs one start;
// uart_flush_chars has to follow. Returns 0 if there is no port, no ring or no room.
int uart_put_char(tty_struct *tty, u8 ch)
{
    uart_port *port = port_of(tty);
    if (!port)
        return 0;
    circ_buf *circ = &port->state->xmit;
    int stored = 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    if (circ->buf && CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE) > 0) {
        circ->buf[circ->head] = (char)ch;
        circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
        stored = 1;
    }
    uart_port_unlock_irqrestore(port, flags);
    return stored;
}

void uart_flush_chars(tty_struct *tty) { uart_start(tty); }

unsigned int uart_write_room(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    circ_buf *circ = &port->state->xmit;
    // Without a ring the room is 0, in agreement with uart_write, which would store nothing. The
    // figure can be out of date once the lock is dropped.
    unsigned int room = circ->buf ? CIRC_SPACE(circ->head, circ->tail, UART_XMIT_SIZE) : 0;
    uart_port_unlock_irqrestore(port, flags);
    return room;
}

unsigned int uart_chars_in_buffer(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Counts what waits in the ring; characters the driver has already taken out are not included.
    unsigned int n = uart_circ_chars_pending(&port->state->xmit);
    uart_port_unlock_irqrestore(port, flags);
    return n;
}

void uart_flush_buffer(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Empties the ring by resetting both indexes. The driver's hook runs under the same lock, so
    // it can drop any position it holds in the ring before new data arrives.
    port->state->xmit.head = port->state->xmit.tail = 0;
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    uart_port_unlock_irqrestore(port, flags);
    // The whole ring is free now, so writers that were waiting for room must be told.
    uart_write_wakeup(port);
}

void uart_set_termios(tty_struct *tty, const ktermios *old)
{
    uart_state *state = state_of(tty);
    uart_port *port = state->uport;
    if (!port)
        return;
    mutex_lock(&port_mutex);
    // The hardware gets the new settings first; the modem lines follow below, on a change to or
    // from speed 0 only. With old null they are left alone.
    uart_change_line_settings(tty, state, old);
    unsigned int cflag = tty->termios.c_cflag;
    // Speed 0 drops the modem lines, a speed again raises them.
    if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD))
        uart_update_mctrl(port, 0, TIOCM_RTS | TIOCM_DTR);
    else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD))
        uart_update_mctrl(port, TIOCM_DTR | ((cflag & CRTSCTS) ? 0 : TIOCM_RTS), 0);
    // When the speed returns, DTR is raised, but RTS only without CRTSCTS: under hardware flow
    // control RTS is left as it is.
    mutex_unlock(&port_mutex);
}

void uart_throttle(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    // Throttling is optional; a driver without the hook gets no request to hold back its input.
    if (port && port->ops->throttle) {
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        port->ops->throttle(port);
        uart_port_unlock_irqrestore(port, flags);
    }
}

void uart_unthrottle(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (port && port->ops->unthrottle) {
        unsigned long flags;
        uart_port_lock_irqsave(port, &flags);
        port->ops->unthrottle(port);
        uart_port_unlock_irqrestore(port, flags);
    }
}

void uart_stop(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Stops transmission but leaves the ring as it is, so uart_start carries on where it stopped.
    // stop_tx is called without a null test, so a driver must supply it.
    port->ops->stop_tx(port);
    uart_port_unlock_irqrestore(port, flags);
}

void uart_hangup(tty_struct *tty)
{
    uart_state *state = state_of(tty);
    // Unsent output is dropped first, so that the hang-up does not have to wait for it to drain.
    uart_flush_buffer(tty);
    tty_port_hangup(&state->port);
}

int uart_break_ctl(tty_struct *tty, int ctl)
{
    uart_port *port = port_of(tty);
    if (!port)
        return -EIO;
    // A port of unknown type has no hardware to drive; the request is accepted and does nothing.
    // The driver is called without the port lock.
    if (port->type != PORT_UNKNOWN && port->ops->break_ctl)
        port->ops->break_ctl(port, ctl);
    return 0;
}

void uart_send_xchar(tty_struct *tty, char ch)
{
    uart_port *port = port_of(tty);
    if (!port)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    if (port->ops->send_xchar) {
        // A driver with its own hook takes over completely, and x_char is then not used.
        port->ops->send_xchar(port, ch);
    } else {
        // Otherwise the character is left beside the ring, not in it, so it need not queue behind
        // pending output. A zero clears a waiting character and starts nothing.
        port->x_char = (unsigned char)ch;
        if (ch)
            port->ops->start_tx(port);
    }
    uart_port_unlock_irqrestore(port, flags);
}

int uart_tiocmget(tty_struct *tty)
{
    uart_port *port = port_of(tty);
    if (!port)
        return -EIO;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Outputs come from the remembered mctrl, inputs such as carrier from the hardware; a driver
    // without get_mctrl reports the outputs alone.
    int result = (int)port->mctrl;
    if (port->ops->get_mctrl)
        result |= (int)port->ops->get_mctrl(port);
    uart_port_unlock_irqrestore(port, flags);
    return result;
}

int uart_tiocmset(tty_struct *tty, unsigned int set, unsigned int clear)
{
    uart_port *port = port_of(tty);
    if (!port)
        return -EIO;
    uart_update_mctrl(port, set, clear);
    return 0;
}

const tty_operations uart_tty_ops = {
    .install = uart_install,
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
};

void uart_report_port(uart_driver *drv, uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        KAVRO_PRINTFN(snprintf)(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    default:
        KAVRO_PRINTFN(snprintf)(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    }
    const char *type = port->ops->type ? port->ops->type(port) : nullptr;
    // The base speed is the clock over 16, the fastest a 16-times sampling UART can do: 1843200 Hz
    // gives 115200. A port without a device is printed without the name prefix.
    printk(KERN_INFO "%s%s%s%d at %s (irq = %u, base_baud = %u) is a %s\n", port->dev ? dev_name(port->dev) : "",
           port->dev ? ": " : "", drv->dev_name, port->line, address, port->irq, port->uartclk / 16,
           type ? type : "unknown");
}

void uart_configure_port(uart_driver *drv, uart_port *port)
{
    // No address of any kind means a placeholder port: it is not probed, announced or offered as a
    // console.
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    int flags = 0;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        // Forget the type so that config_port has to find it. If it finds nothing the type stays
        // PORT_UNKNOWN and the function stops below.
        if (!(port->flags & UPF_FIXED_TYPE))
            port->type = PORT_UNKNOWN;
        flags |= UART_CONFIG_TYPE;
    }
    if (flags && port->ops->config_port)
        port->ops->config_port(port, flags);
    if (port->type == PORT_UNKNOWN)
        return;
    uart_report_port(drv, port);
    // Only DTR until the line is opened.
    unsigned long irqflags;
    uart_port_lock_irqsave(port, &irqflags);
    if (port->ops->set_mctrl)
        port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
    // Released before the console is registered, since registering may print through this very
    // port.
    uart_port_unlock_irqrestore(port, irqflags);
    // The console of this driver starts on the first port that can take it
    // (register_console decides which, by "console=").
    if (port->cons && !(port->cons->flags & CON_ENABLED))
        register_console(port->cons);
}

} // namespace

extern "C" {

// A non-null state marks a driver as registered, so a second call gets -EBUSY until
// uart_unregister_driver clears it. A failure also puts the pointer back to null, and the driver
// can be registered again later.
int uart_register_driver(uart_driver *drv)
{
    if (drv->state)
        return -EBUSY;
    if (drv->nr <= 0)
        return -EINVAL;
    drv->state = (uart_state *)kcalloc(drv->nr, sizeof(uart_state), GFP_KERNEL);
    if (!drv->state)
        return -ENOMEM;
    tty_driver *normal = tty_alloc_driver(drv->nr, TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV);
    // Allocation can fail with a null or an error pointer; null has no code of its own and becomes
    // -ENOMEM.
    if (!normal || IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return normal ? (int)PTR_ERR(normal) : -ENOMEM;
    }
    drv->tty_drv = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    // The way back from the tty layer: uart_install finds the uart_driver, and so the states,
    // through this pointer.
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_tty_ops);
    // All lines are prepared before tty_register_driver, as a line may be opened as soon as the
    // driver is known.
    for (int i = 0; i < drv->nr; i++) {
        uart_state *state = drv->state + i;
        tty_port_init(&state->port);
        state->port.ops = &uart_port_ops;
        INIT_WORK(&state->tx_wakeup, uart_tx_wakeup_work);
    }
    int err = tty_register_driver(normal);
    if (err < 0) {
        for (int i = 0; i < drv->nr; i++)
            tty_port_destroy(&drv->state[i].port);
        tty_driver_kref_put(normal);
        kfree(drv->state);
        drv->state = nullptr;
        drv->tty_drv = nullptr;
    }
    return err;
}

void uart_unregister_driver(uart_driver *drv)
{
    if (!drv->tty_drv)
        return;
    // The tty side goes first, so that no new open can reach the states freed below.
    tty_unregister_driver(drv->tty_drv);
    tty_driver_kref_put(drv->tty_drv);
    for (int i = 0; i < drv->nr; i++) {
        // The work item lives inside the state, so it must have finished before that memory is
        // freed.
        cancel_work_sync(&drv->state[i].tx_wakeup);
        tty_port_destroy(&drv->state[i].port);
    }
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_drv = nullptr;
}

bool uart_console(const uart_port *port)
{
    // All ports of a driver share one console, so the index decides which of them is the console.
    // It counts only once enabled.
    return port->cons && (port->cons->flags & CON_ENABLED) && port->cons->index == (short)port->line;
}

int uart_add_one_port(uart_driver *drv, uart_port *port)
{
    if (!drv->state || port->line >= (unsigned)drv->nr)
        return -EINVAL;
    mutex_lock(&port_mutex);
    uart_state *state = drv->state + port->line;
    if (state->uport) {
        mutex_unlock(&port_mutex);
        return -EINVAL;
    }
    // The links are made before the port is configured, because uart_console and
    // uart_configure_port read port->cons and the console may start in there.
    state->uport = port;
    state->pm_state = 0;
    port->state = state;
    port->cons = drv->cons;
    // A console port may already be printing with its lock.
    if (!uart_console(port))
        spin_lock_init(&port->lock);
    uart_configure_port(drv, port);
    port->console_reinit = false;
    // A failure here is only logged: the port stays added and the call still returns 0, so a
    // console on it keeps working.
    device *tty_dev = tty_port_register_device(&state->port, drv->tty_drv, port->line, port->dev);
    if (IS_ERR(tty_dev))
        printk(KERN_ERR "Cannot register tty device on line %u\n", port->line);
    mutex_unlock(&port_mutex);
    return 0;
}

int uart_remove_one_port(uart_driver *drv, uart_port *port)
{
    if (!drv->state || port->line >= (unsigned)drv->nr)
        return -EINVAL;
    mutex_lock(&port_mutex);
    uart_state *state = drv->state + port->line;
    // The caller must name the port that really occupies the line, otherwise another driver's or
    // an already removed port could be torn down.
    if (state->uport != port) {
        mutex_unlock(&port_mutex);
        return -EINVAL;
    }
    // The mutex is dropped for the hang-up because that can end in uart_port_shutdown, which takes
    // port_mutex itself; holding it here would deadlock.
    mutex_unlock(&port_mutex);
    // Hang the line up so that its users see the port go, then drop it.
    tty_port_tty_hangup(&state->port, false);
    if (uart_console(port))
        unregister_console(port->cons);
    tty_unregister_device(drv->tty_drv, port->line);
    mutex_lock(&port_mutex);
    if (port->type != PORT_UNKNOWN && port->ops->release_port)
        port->ops->release_port(port);
    port->type = PORT_UNKNOWN;
    // From here on port_of returns null for ttys still open on the line, and their operations fail
    // or do nothing.
    state->uport = nullptr;
    port->state = nullptr;
    mutex_unlock(&port_mutex);
    // port->state is null by now, so uart_write_wakeup queues nothing more, and waiting once is
    // enough.
    cancel_work_sync(&state->tx_wakeup);
    return 0;
}

void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    tty_port *tport = &port->state->port;
    // The character is dropped if one of its errors other than overrun is ignored. An overrun does
    // not spoil this character, as it concerns one lost after it. Example: with overrun the only
    // status bit and not ignored, the character goes in with its own flag, followed by a 0 marked
    // TTY_OVERRUN. Each insertion the buffer refuses counts in buf_overrun.
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, (u8)ch, (u8)flag) == 0)
            ++port->icount.buf_overrun;
    // The hardware's overrun is an extra, empty character after this one.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

// Returns 1 when the break was taken as the start of a system request and the caller should not
// pass it on, 0 when it is an ordinary break.
int uart_handle_break(uart_port *port)
{
    if (port->has_sysrq && uart_console(port)) {
        if (!port->sysrq) {
            port->sysrq = jiffies + SYSRQ_TIMEOUT;
            // Zero means "not waiting for a key", so a deadline that wraps to exactly 0 is moved
            // to 1.
            if (!port->sysrq)
                port->sysrq = 1;
            return 1;
        }
        // A second break while waiting cancels the request and is handled as a normal break.
        port->sysrq = 0;
    }
    if (port->flags & UPF_SAK) {
        tty_struct *tty = port->state ? tty_port_tty_get(&port->state->port) : nullptr;
        if (tty) {
            do_SAK(tty);
            tty_kref_put(tty);
        }
    }
    return 0;
}

// Takes the key at once, in the caller's context and under whatever locks it holds;
// uart_prepare_sysrq_char is the variant that puts it off. Returns 1 if the character was used up.
int uart_handle_sysrq_char(uart_port *port, unsigned int ch)
{
    if (!port->has_sysrq || !port->sysrq)
        return 0;
    // time_before stays right when jiffies wraps. A zero character or one past the deadline ends
    // the wait and is received as normal input.
    if (ch && time_before(jiffies, port->sysrq)) {
        port->sysrq = 0;
        handle_sysrq((u8)ch);
        return 1;
    }
    port->sysrq = 0;
    return 0;
}

int uart_prepare_sysrq_char(uart_port *port, unsigned int ch)
{
    if (!port->has_sysrq || !port->sysrq)
        return 0;
    if (ch && time_before(jiffies, port->sysrq)) {
        // Only remembered here. One of the unlock functions below has to follow, or the key is
        // never acted on.
        port->sysrq_ch = ch;
        port->sysrq = 0;
        return 1;
    }
    port->sysrq = 0;
    return 0;
}

void uart_unlock_and_check_sysrq_irqrestore(uart_port *port, unsigned long flags)
{
    // Fetched and cleared under the lock, so one key is handled once. The handler runs after the
    // unlock because it may print, and a console on this port needs the same lock.
    unsigned int ch = port->sysrq_ch;
    port->sysrq_ch = 0;
    uart_port_unlock_irqrestore(port, flags);
    if (ch)
        handle_sysrq((u8)ch);
}

void uart_unlock_and_check_sysrq(uart_port *port)
{
    // For callers that took the lock without saving the interrupt state: interrupts stay as they
    // were.
    unsigned int ch = port->sysrq_ch;
    port->sysrq_ch = 0;
    spin_unlock(&port->lock);
    if (ch)
        handle_sysrq((u8)ch);
}

// Just queues uart_tx_wakeup_work. The look at the tty is a hint without a lock; the worker takes
// a proper reference before using it.
void uart_write_wakeup(uart_port *port)
{
    // The terminal core's wake-up may write (echoes) and sleep: never from
    // under the port lock or in the interrupt handler.
    // Without a terminal on the line nobody waits.
    if (port->state && __atomic_load_n(&port->state->port.tty, __ATOMIC_RELAXED))
        schedule_work(&port->state->tx_wakeup);
}

void uart_handle_dcd_change(uart_port *port, bool active)
{
    // Counted for both directions and even without a state, so the statistics do not depend on a
    // line being open.
    port->icount.dcd++;
    if (!port->state)
        return;
    tty_port *tport = &port->state->port;
    if (flag_test(&tport->iflags, TTY_PORT_CHECK_CD)) {
        // A rising carrier wakes opens waiting for it, a falling one hangs the line up. With
        // CLOCAL set neither happens.
        if (active)
            wake_up_interruptible(&tport->open_wait);
        else
            tty_port_tty_hangup(tport, false);
    }
}

// Takes no lock itself but calls start_tx and stop_tx, which the rest of the core calls under the
// port lock, so the caller should hold it.
void uart_handle_cts_change(uart_port *port, bool active)
{
    port->icount.cts++;
    if (!port->state)
        return;
    tty_struct *tty = port->state->port.tty;
    if (!tty || !(tty->termios.c_cflag & CRTSCTS))
        return;
    // Acts on a change only: CTS dropping twice stops transmission once, and CTS rising on a
    // running line does nothing. The wake-up follows a restart because writers may have been
    // waiting all along.
    if (port->hw_stopped && active) {
        port->hw_stopped = false;
        port->ops->start_tx(port);
        uart_write_wakeup(port);
    } else if (!port->hw_stopped && !active) {
        port->hw_stopped = true;
        port->ops->stop_tx(port);
    }
}

void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *port, unsigned char ch))
{
    // Each newline goes out as "\r\n", so "a\n" makes three calls of putchar. No lock is taken
    // here; that is left to the console's own write routine.
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, (unsigned char)*s);
    }
}

unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old, unsigned int min,
                                unsigned int max)
{
    // 38400 stands for another speed when the port's flags say so.
    unsigned int altbaud = 38400;
    switch (port->flags & UPF_SPD_MASK) {
    case UPF_SPD_HI:
        altbaud = 57600;
        break;
    case UPF_SPD_VHI:
        altbaud = 115200;
        break;
    case UPF_SPD_SHI:
        altbaud = 230400;
        break;
    case UPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        break;
    }
    bool hung_up = false;
    // Two passes: the requested speed, then a replacement. For 300 to 115200 with 230400 asked and
    // an old speed of 9600, the first pass writes 9600 into termios and the second returns it.
    // Without an old speed max - 1 is written instead. The 38400 substitution applies in the first
    // pass only, so an old 38400 is taken literally.
    for (int attempt = 0; attempt < 2; attempt++) {
        unsigned int baud = tty_termios_baud_rate(termios);
        if (attempt == 0 && baud == 38400)
            baud = altbaud;
        // B0: the line is being hung up; any speed will do meanwhile.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;
        // Out of range: the old speed, else the nearest limit; the caller's
        // termios shows the speed actually used.
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            // During a hang-up the termios is not given a replacement speed, so B0 is not turned
            // into a live one.
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    // Neither pass found a speed in range, for instance because the old one is outside it too.
    // Callers must be ready for 0; uart_get_divisor passes it through.
    return 0;
}

unsigned int uart_get_divisor(uart_port *port, unsigned int baud)
{
    // UPF_SPD_CUST has no substitute speed in uart_get_baud_rate, so 38400 arrives here unchanged
    // and selects the port's own divisor.
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    if (baud == 0)
        return 0;
    // Adding half the denominator rounds to the nearest divisor: 3000000 Hz at 115200 is 1.63 and
    // gives 2. The sum is done in 64 bits, since clock plus 8 times the speed can exceed 32.
    return (unsigned int)(((u64)port->uartclk + 8ull * baud) / (16ull * baud));
}

unsigned int tty_get_frame_size(unsigned int cflag)
{
    unsigned int bits = 1 + 1; // start and stop
    // Eight data bits without parity and with one stop bit make 10 bits; adding parity and a
    // second stop bit makes 12.
    switch (cflag & CSIZE) {
    case CS5:
        bits += 5;
        break;
    case CS6:
        bits += 6;
        break;
    case CS7:
        bits += 7;
        break;
    default:
        bits += 8;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    if (cflag & CMSPAR)
        bits++;
    return bits;
}

void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud)
{
    // Speed 0 would divide by zero, so it is reckoned as 9600.
    if (!baud)
        baud = 9600;
    // A FIFO's worth of frames, in jiffies, plus a 20 ms margin.
    u64 bits = (u64)tty_get_frame_size(cflag) * (port->fifosize ? port->fifosize : 1);
    // Rounded up. With 10-bit frames, a FIFO of 16, 9600 baud and HZ at 100, 160 bits take 1.67
    // ticks, which becomes 2, and the margin adds 2 more.
    u64 ticks = (bits * HZ + baud - 1) / baud;
    port->timeout = (unsigned int)(ticks + HZ / 50);
}

void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    // "115200n8r" gives 115200, 'n', 8 and 'r'. A missing field leaves the caller's variable
    // alone, so defaults must be set beforehand. The fields go by position: a digit straight after
    // the speed would be read as part of it.
    const char *s = options;
    int b = 0;
    while (*s >= '0' && *s <= '9')
        b = b * 10 + (*s++ - '0');
    if (b > 0)
        *baud = b;
    if (*s)
        *parity = *s++;
    if (*s >= '5' && *s <= '8')
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow)
{
    ktermios termios;
    memset(&termios, 0, sizeof(termios));
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);
    // Any width but 7 becomes 8 bits, and below, any parity other than odd or even means none.
    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    if (parity == 'o' || parity == 'O')
        termios.c_cflag |= PARODD | PARENB;
    else if (parity == 'e' || parity == 'E')
        termios.c_cflag |= PARENB;
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;
    // The console may print before the port is set up.
    if (!port->console_reinit)
        spin_lock_init(&port->lock);
    // Remembered, not sent: uart_configure_port later passes this bit to set_mctrl, so the
    // console's DTR is not dropped when the port is added.
    port->mctrl |= TIOCM_DTR;
    // A zeroed termios stands for "no earlier settings", so a driver that reads the old ones has
    // something valid to read.
    ktermios dummy;
    memset(&dummy, 0, sizeof(dummy));
    port->ops->set_termios(port, &termios, &dummy);
    // The line opens with the console's settings.
    if (co) {
        // Picked up once by uart_port_startup, on the first open of the console's line.
        port->cons_cflag = termios.c_cflag;
        port->cons_ispeed = termios.c_ispeed;
        port->cons_ospeed = termios.c_ospeed;
    }
    return 0;
}

tty_driver *uart_console_device(console *co, int *index)
{
    // The console's data pointer has to be its uart_driver. The index is filled in even when null
    // is returned.
    uart_driver *drv = (uart_driver *)co->data;
    *index = co->index;
    return drv ? drv->tty_drv : nullptr;
}

} // extern "C"
