// The 8250/16550 driver ("ttyS"): the port slots, the platform driver
// "serial8250" through which boards and bus drivers add ports, the
// interrupt handler and the console.
#include "8250.h"

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/platform_device.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

// Keeps a fixed array of port slots and connects it to the serial core. The core's requests become
// register writes, mostly through shadow copies such as ier and lcr, so that one bit can change
// without disturbing the rest. Init registers the uart driver and then the platform driver, whose
// probe passes each board entry to serial8250_register_8250_port. A slot counts as taken while its
// port.state is set, and serial_mutex guards adding and removing. Opening a port hooks the shared
// interrupt handler, which serves every live slot on that line; the console bypasses interrupts
// and polls.
constexpr unsigned int UART_NR = 16; // the slots; nr_uarts of them are used
constexpr int TTY_MAJOR = 4;
constexpr int SERIAL_MINOR_BASE = 64;

// A module parameter; init cuts it down to UART_NR.
unsigned int nr_uarts = 16;
unsigned int share_irqs = 1;

// The array index is also the port's line. An all-zero slot is a free one.
uart_8250_port serial8250_ports[UART_NR];
DEFINE_MUTEX(serial_mutex);

// ---- port operations ----

unsigned int serial8250_tx_empty(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    uart_port_unlock_irqrestore(port, flags);
    // Both bits are needed: an LSR of 0x20 means the FIFO is empty but the last character is still
    // being shifted out, and gives 0; 0x60 means the line is idle.
    return (lsr & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE) ? TIOCSER_TEMT : 0;
}

// Changes the shadow and then writes it whole, which leaves the receive and modem interrupts as
// they were. Like start_tx and stop_rx it takes no lock itself, so the caller must hold the port
// lock.
void serial8250_stop_tx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    up->ier &= ~UART_IER_THRI;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_start_tx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    // If the interrupt is on already, transmission is under way and the handler will fetch the new
    // characters.
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        // The interrupt comes on the change to empty: if it is empty
        // already, send now.
        if (serial_in(up, UART_LSR) & UART_LSR_THRE)
            serial8250_tx_chars(up);
    }
}

void serial8250_stop_rx(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    // Line-status interrupts report errors of received characters, so they go off together with
    // receive data; transmit and modem status go on.
    up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
    serial_out(up, UART_IER, up->ier);
}

void serial8250_throttle(uart_port *port) { serial8250_stop_rx(port); }

// Sets again the same two bits that throttling cleared.
void serial8250_unthrottle(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    up->ier |= UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    // With no usable modem status the interrupt would report nothing of worth, so it stays off.
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_break_ctl(uart_port *port, int break_state)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // -1 starts the break, and other values end it. With 8 data bits the LCR goes from 0x03 to
    // 0x43 and back, so the frame settings survive.
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
    uart_port_unlock_irqrestore(port, flags);
}

// dev_id is the slot given to request_irq and serves to tell the line. Slots that are free or on
// another interrupt are passed over, and IRQ_NONE tells the kernel that no port here had work.
irqreturn_t serial8250_interrupt(int, void *dev_id)
{
    // Ports sharing the line are all asked.
    int handled = 0;
    for (unsigned int i = 0; i < nr_uarts && i < UART_NR; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        if (!up->port.state || up->port.irq != ((uart_8250_port *)dev_id)->port.irq)
            continue;
        if (!up->port.ops)
            continue;
        handled |= serial8250_handle_irq(&up->port, serial_in(up, UART_IIR));
    }
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

// Brings the chip to a known state, hooks the interrupt and then enables reception. The interrupt
// sources are turned on last, when the handler and saved flags are ready.
int serial8250_startup(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    serial8250_clear_fifos(up);
    // These reads are for their side effects: they drop stale errors, an old character, a pending
    // interrupt and old modem changes.
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    // All ones is what an empty bus address usually reads as, so the port is taken to be missing.
    // UPF_BUGGY_UART skips the test for chips that really answer this way.
    if (!(port->flags & UPF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
        printk(KERN_INFO "ttyS%u: LSR safety check engaged!\n", port->line);
        return -ENODEV;
    }
    // Irq 0 means the port has no interrupt line. The request comes before the spinlock because
    // request_irq may sleep.
    if (port->irq) {
        unsigned long irqflags = share_irqs ? IRQF_SHARED : 0;
        int err = request_irq(port->irq, serial8250_interrupt, irqflags, "serial", up);
        if (err)
            return err;
    }
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Also clears DLAB, so that offsets 0 and 1 reach the data and IER registers and not the
    // divisor.
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    // On PC-style boards OUT2 gates the chip's interrupt output; without it no interrupt would
    // arrive.
    port->mctrl |= TIOCM_OUT2;
    serial8250_do_set_mctrl(port, port->mctrl);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;
    // Just the receive sources, 0x04 | 0x01 = 0x05; start_tx and enable_ms add theirs when needed.
    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);
    uart_port_unlock_irqrestore(port, flags);
    return 0;
}

void serial8250_shutdown(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // Sources are masked first, so the chip raises nothing new while the rest is taken down.
    up->ier = 0;
    serial_out(up, UART_IER, 0);
    port->mctrl &= ~TIOCM_OUT2;
    serial8250_do_set_mctrl(port, port->mctrl);
    // A break left on would hold the line after the close.
    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);
    uart_port_unlock_irqrestore(port, flags);
    // Called after the lock is dropped, since free_irq waits for running handlers and must not be
    // called under a spinlock. The same up as in startup identifies which sharer leaves.
    if (port->irq)
        free_irq(port->irq, up);
}

// Reached for ports that register_8250_port marked with UPF_BOOT_AUTOCONF; the registers are
// probed just when the core asks for the type.
void serial8250_config_port(uart_port *port, int flags)
{
    if (flags & UART_CONFIG_TYPE)
        serial8250_autoconfig(up_to_u8250p(port));
}

void serial8250_release_port(uart_port *) {}
int serial8250_request_port(uart_port *) { return 0; }

void serial8250_set_mctrl_op(uart_port *port, unsigned int mctrl) { serial8250_do_set_mctrl(port, mctrl); }
unsigned int serial8250_get_mctrl_op(uart_port *port) { return serial8250_do_get_mctrl(port); }

const uart_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl_op,
    .get_mctrl = serial8250_get_mctrl_op,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .flush_buffer = nullptr,
    .set_termios = serial8250_do_set_termios,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = nullptr,
};

// ---- console ----

void serial8250_console_write(console *co, const char *s, unsigned int count)
{
    if (co->index < 0 || (unsigned)co->index >= nr_uarts)
        return;
    uart_8250_port *up = &serial8250_ports[co->index];
    // A slot without accessors has no port registered yet, so there is nothing to write to.
    if (!up->port.serial_in)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(&up->port, &flags);
    // Interrupts off while the message goes out.
    unsigned int ier = serial_in(up, UART_IER);
    serial_out(up, UART_IER, 0);
    uart_console_write(&up->port, s, count, serial8250_console_putchar);
    // Waits until the last character has left before interrupts return. The count is bounded, so a
    // chip that never reports empty can't hang the kernel here.
    for (int tries = 0; tries < 100000; tries++)
        if ((serial_in(up, UART_LSR) & (UART_LSR_TEMT | UART_LSR_THRE)) == (UART_LSR_TEMT | UART_LSR_THRE))
            break;
    serial_out(up, UART_IER, (int)ier);
    uart_port_unlock_irqrestore(&up->port, flags);
}

int serial8250_console_setup(console *co, char *options)
{
    // An unset index, which is -1, or one past the slots falls back to the first port.
    if (co->index < 0 || (unsigned)co->index >= nr_uarts)
        co->index = 0;
    uart_port *port = &serial8250_ports[co->index].port;
    // No address means that no board has described this port yet.
    if (!port->iobase && !port->membase)
        return -ENODEV;
    // Defaults for missing options; a string such as 115200n8 replaces speed, parity and bits.
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    return uart_set_options(port, co, baud, parity, bits, flow);
}

// Declared early because the console and the driver point to each other.
extern uart_driver serial8250_reg;

console serial8250_console = {
    .name = "ttyS",
    .write = serial8250_console_write,
    .setup = serial8250_console_setup,
    .device = uart_console_device,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .data = &serial8250_reg,
    .seq = 0,
    .next = nullptr,
};

// Minors start at 64, so ttyS0 is 4:64 and ttyS3 is 4:67. The nr given here is replaced in
// serial8250_init.
uart_driver serial8250_reg = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = TTY_MAJOR,
    .minor = SERIAL_MINOR_BASE,
    .nr = (int)UART_NR,
    .cons = &serial8250_console,
    .state = nullptr,
    .tty_drv = nullptr,
};

// ---- platform driver ----

// A board's port description (platform data of a "serial8250" device,
// ended by an entry with no flags).
struct plat_serial8250_port {
    unsigned long iobase;
    // An address the CPU can already use, while mapbase is the physical one.
    void *membase;
    phys_addr_t mapbase;
    unsigned int irq;
    unsigned int uartclk;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int flags;
    // An index into uart_config when flags has UPF_FIXED_TYPE; otherwise the type comes from
    // probing.
    unsigned int type;
};

int serial8250_probe(platform_device *dev)
{
    plat_serial8250_port *p = (plat_serial8250_port *)dev->dev.platform_data;
    if (!p)
        return -ENODEV;
    for (int i = 0; p && p->flags != 0; p++, i++) {
        uart_8250_port up;
        // Fields the board doesn't give must be zero: a null serial_in, for one, makes
        // registration choose accessors by iotype.
        memset(&up, 0, sizeof(up));
        up.port.iobase = p->iobase;
        up.port.membase = (u8 *)p->membase;
        up.port.mapbase = p->mapbase;
        up.port.irq = p->irq;
        up.port.uartclk = p->uartclk;
        up.port.regshift = p->regshift;
        up.port.iotype = p->iotype;
        up.port.flags = p->flags;
        up.port.type = p->type;
        // serial8250_remove finds the device's ports by this pointer.
        up.port.dev = &dev->dev;
        if (share_irqs)
            up.port.flags |= UPF_SHARE_IRQ;
        int ret = serial8250_register_8250_port(&up);
        // A failed entry is logged and the next one is tried, so one bad port doesn't cost the
        // board the others.
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%u): %d\n", i, p->iobase,
                    (unsigned long long)p->mapbase, p->irq, ret);
    }
    return 0;
}

int serial8250_remove(platform_device *dev)
{
    for (unsigned int i = 0; i < nr_uarts && i < UART_NR; i++) {
        uart_8250_port *up = &serial8250_ports[i];
        if (up->port.dev == &dev->dev)
            serial8250_unregister_port((int)i);
    }
    return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .shutdown = nullptr,
    .driver = {.name = "serial8250"},
    .id_table = nullptr,
};

int serial8250_init(void)
{
    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");
    // Set before registration, which sizes the driver's tables by it.
    serial8250_reg.nr = (int)nr_uarts;
    int ret = uart_register_driver(&serial8250_reg);
    if (ret)
        return ret;
    // Comes second because a waiting device may be probed at once, and registering a port needs
    // serial8250_reg.state.
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret)
        uart_unregister_driver(&serial8250_reg);
    return ret;
}

} // namespace

extern "C" {

// Checks the line against the whole array, so the slot returned may be free; callers look at
// port.state before touching the hardware.
uart_8250_port *serial8250_get_port(int line)
{
    if (line < 0 || (unsigned)line >= UART_NR)
        return nullptr;
    return &serial8250_ports[line];
}

// A port described by a bus driver: the first free slot (or the one with
// the same address) gets it; returns its line or an error.
int serial8250_register_8250_port(const uart_8250_port *up)
{
    if (!serial8250_reg.state)
        return -ENODEV;
    mutex_lock(&serial_mutex);
    uart_8250_port *uart = nullptr;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        uart_8250_port *p = &serial8250_ports[i];
        // The same address gets its old line again, so a port described twice keeps its ttyS
        // number. Both addresses must match: ports in I/O space can all have mapbase 0 and differ
        // in iobase alone.
        if (p->port.state && p->port.mapbase == up->port.mapbase && p->port.iobase == up->port.iobase) {
            uart = p;
            break;
        }
    }
    if (!uart)
        for (unsigned int i = 0; i < nr_uarts; i++)
            if (!serial8250_ports[i].port.state) {
                uart = &serial8250_ports[i];
                uart->port.line = i;
                break;
            }
    if (!uart) {
        mutex_unlock(&serial_mutex);
        return -ENOSPC;
    }
    // Saved now, as the memset below wipes it.
    unsigned int line = uart->port.line;
    // The core must let go of the old port before its memory is cleared.
    if (uart->port.state)
        uart_remove_one_port(&serial8250_reg, &uart->port);
    memset(uart, 0, sizeof(*uart));
    // Copies the port part alone. It brings the caller's line and state along, so both are set
    // again right after.
    uart->port = up->port;
    uart->port.line = line;
    uart->port.state = nullptr;
    uart->port.ops = &serial8250_pops;
    uart->port.has_sysrq = true;
    // A bus driver that supplied its own register access keeps it.
    if (!up->port.serial_in)
        serial8250_set_io_accessors(&uart->port);
    // A port of unknown type is left for the core to have probed; a fixed type takes its FIFO
    // setting from the table.
    if (!(uart->port.flags & UPF_FIXED_TYPE))
        uart->port.flags |= UPF_BOOT_AUTOCONF;
    else
        uart->fcr = uart_config[uart->port.type].fcr;
    // After the copy, which overwrote the slot's lock with the caller's.
    spin_lock_init(&uart->port.lock);
    int ret = uart_add_one_port(&serial8250_reg, &uart->port);
    mutex_unlock(&serial_mutex);
    return ret == 0 ? (int)line : ret;
}

void serial8250_unregister_port(int line)
{
    uart_8250_port *uart = serial8250_get_port(line);
    if (!uart || !uart->port.state)
        return;
    mutex_lock(&serial_mutex);
    uart_remove_one_port(&serial8250_reg, &uart->port);
    // Clearing the slot makes its state null, which marks it free for the next registration.
    memset(uart, 0, sizeof(*uart));
    mutex_unlock(&serial_mutex);
}

void serial8250_suspend_port(int line)
{
    uart_8250_port *uart = serial8250_get_port(line);
    if (uart && uart->port.state) {
        unsigned long flags;
        uart_port_lock_irqsave(&uart->port, &flags);
        // Silences the chip but leaves the shadow ier alone, as resume needs it to know what was
        // enabled.
        serial_out(uart, UART_IER, 0);
        uart_port_unlock_irqrestore(&uart->port, flags);
    }
}

void serial8250_resume_port(int line)
{
    uart_8250_port *uart = serial8250_get_port(line);
    if (uart && uart->port.state) {
        unsigned long flags;
        uart_port_lock_irqsave(&uart->port, &flags);
        // Restores the sources from the shadow, including any change made to it while suspended.
        serial_out(uart, UART_IER, uart->ier);
        uart_port_unlock_irqrestore(&uart->port, flags);
    }
}

// A board hook that adjusts each legacy port before it is added.
void (*serial8250_isa_config)(int port, uart_port *up, u32 *capabilities);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities))
{
    serial8250_isa_config = v;
}

// No run-time power management of the ports.
void serial8250_rpm_get(uart_8250_port *) {}

} // extern "C"

module_param_cb("8250", nr_uarts, param_ops_uint, &nr_uarts, 0644);
// Read at each startup and probe, so a later change affects ports opened from then on.
module_param_cb("8250", share_irqs, param_ops_uint, &share_irqs, 0644);
module_param_cb("8250", skip_txen_test, param_ops_uint, &skip_txen_test, 0644);

device_initcall(serial8250_init);
