// The ARM PL011 UART ("ttyAMA"): an AMBA driver for the PrimeCell and a
// platform driver for the SBSA generic UART, its fixed-speed subset.
// Receive and transmit are interrupt driven; the port's console prints
// the kernel log by polling the transmit FIFO.
#include <kavro/amba/bus.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/platform_device.h>
#include <kavro/printk.h>
#include <kavro/serial_core.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty_flip.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// Registers (byte offsets).
constexpr unsigned UART01x_DR = 0x00;
constexpr unsigned UART01x_RSR = 0x04;
constexpr unsigned UART01x_FR = 0x18;
constexpr unsigned UART011_IBRD = 0x24;
constexpr unsigned UART011_FBRD = 0x28;
constexpr unsigned UART011_LCRH = 0x2c;
constexpr unsigned UART011_CR = 0x30;
constexpr unsigned UART011_IFLS = 0x34;
constexpr unsigned UART011_IMSC = 0x38;
// MIS is the raw interrupt state ANDed with IMSC, so a source that is masked there never shows up
// in pl011_int.
constexpr unsigned UART011_MIS = 0x40;
// Writing a one clears that interrupt; a zero leaves it as it is.
constexpr unsigned UART011_ICR = 0x44;

// Data register: the character and its error bits.
constexpr unsigned UART011_DR_OE = 1u << 11;
constexpr unsigned UART011_DR_BE = 1u << 10;
constexpr unsigned UART011_DR_PE = 1u << 9;
constexpr unsigned UART011_DR_FE = 1u << 8;
// These bits sit just above the eight data bits and come with the same read as the character, so
// an error can be tied to its character without an error interrupt.
constexpr unsigned UART011_DR_ERROR = UART011_DR_OE | UART011_DR_BE | UART011_DR_PE | UART011_DR_FE;
// Set on every received character so that !CREAD can ignore them all.
constexpr unsigned UART_DUMMY_DR_RX = 1u << 16;

// Flag register.
constexpr unsigned UART011_FR_RI = 0x100;
constexpr unsigned UART011_FR_TXFE = 0x080;
constexpr unsigned UART01x_FR_TXFF = 0x020;
constexpr unsigned UART01x_FR_RXFE = 0x010;
constexpr unsigned UART01x_FR_BUSY = 0x008;
constexpr unsigned UART01x_FR_DCD = 0x004;
constexpr unsigned UART01x_FR_DSR = 0x002;
constexpr unsigned UART01x_FR_CTS = 0x001;

// Control register.
constexpr unsigned UART011_CR_CTSEN = 0x8000;
constexpr unsigned UART011_CR_RTSEN = 0x4000;
constexpr unsigned UART011_CR_OUT2 = 0x2000;
constexpr unsigned UART011_CR_OUT1 = 0x1000;
constexpr unsigned UART011_CR_RTS = 0x0800;
constexpr unsigned UART011_CR_DTR = 0x0400;
constexpr unsigned UART011_CR_RXE = 0x0200;
constexpr unsigned UART011_CR_TXE = 0x0100;
constexpr unsigned UART011_CR_LBE = 0x0080;
constexpr unsigned UART01x_CR_UARTEN = 0x0001;

// Line control.
constexpr unsigned UART01x_LCRH_SPS = 0x80;
constexpr unsigned UART01x_LCRH_WLEN_8 = 0x60;
constexpr unsigned UART01x_LCRH_WLEN_7 = 0x40;
constexpr unsigned UART01x_LCRH_WLEN_6 = 0x20;
constexpr unsigned UART01x_LCRH_WLEN_5 = 0x00;
constexpr unsigned UART01x_LCRH_FEN = 0x10;
constexpr unsigned UART01x_LCRH_STP2 = 0x08;
constexpr unsigned UART01x_LCRH_EPS = 0x04;
constexpr unsigned UART01x_LCRH_PEN = 0x02;
constexpr unsigned UART01x_LCRH_BRK = 0x01;

// Interrupt bits (IMSC, MIS, ICR).
constexpr unsigned UART011_OEIS = 1u << 10;
constexpr unsigned UART011_BEIS = 1u << 9;
constexpr unsigned UART011_PEIS = 1u << 8;
constexpr unsigned UART011_FEIS = 1u << 7;
// Receive timeout: raised when characters sit in the FIFO below its trigger level and no more
// arrive. Without it a single typed key would wait there unseen.
constexpr unsigned UART011_RTIS = 1u << 6;
constexpr unsigned UART011_TXIS = 1u << 5;
constexpr unsigned UART011_RXIS = 1u << 4;
constexpr unsigned UART011_DSRMIS = 1u << 3;
constexpr unsigned UART011_DCDMIS = 1u << 2;
constexpr unsigned UART011_CTSMIS = 1u << 1;
constexpr unsigned UART011_RIMIS = 1u << 0;
constexpr unsigned UART011_ALL_IS = 0x7ff;
constexpr unsigned UART011_MODEM_IS = UART011_DSRMIS | UART011_DCDMIS | UART011_CTSMIS | UART011_RIMIS;

// FIFO levels: interrupts at half full (receive) and half empty (transmit).
constexpr unsigned UART011_IFLS_RX4_8 = 2u << 3;
constexpr unsigned UART011_IFLS_TX4_8 = 2u;

// Bounded work per interrupt: a flooded line cannot hold the CPU.
constexpr int AMBA_ISR_PASS_LIMIT = 256;
// Limits one call of pl011_fifo_to_tty; what is left over stays in the FIFO for the next call.
constexpr int RX_BURST = 256;

// Sizes amba_ports and, through amba_reg.nr, the range of lines offered. With the first minor at
// 64, the 14 lines use minors 64 to 77.
constexpr int UART_NR = 14;
constexpr int SERIAL_AMBA_MAJOR = 204;
constexpr int SERIAL_AMBA_MINOR = 64;
// The PrimeCell's clock when the device tree names none.
constexpr unsigned PL011_DEFAULT_CLOCK = 24000000;

// State of one UART, allocated zeroed by the probe functions, so im and old_cr start at 0. The
// uart_port is embedded and not pointed to: to_uap relies on that to get from the port the serial
// core passes in back to this structure.
struct uart_amba_port {
    uart_port port;
    // Software copy of IMSC. A change is made here first and then written out whole, so a bit set
    // in the register alone would vanish with the next write.
    unsigned int im;     // interrupt mask
    // pl011_startup takes only RTS and DTR from it.
    unsigned int old_cr; // control register kept over shutdown
    unsigned int fixed_baud; // SBSA: the speed is set by firmware
    bool sbsa;
    // Just holds "PL011 rev15" and its terminator, 12 bytes.
    char type[12];
};

// Indexed by line; null marks a free line. pl011_setup_port fills a slot, and removal or a failed
// registration empties it. The console finds its port through this table.
uart_amba_port *amba_ports[UART_NR];

uart_amba_port *to_uap(uart_port *port) { return container_of(port, uart_amba_port, port); }

unsigned int pl011_read(const uart_amba_port *uap, unsigned reg)
{
    // The volatile access makes each call one real 32-bit read. That matters most for the data
    // register, where a read takes a character out of the FIFO.
    return *(volatile u32 *)(uap->port.membase + reg);
}

// The value comes first and the register offset last. Both are unsigned integers, so the compiler
// will not notice if they are swapped.
void pl011_write(unsigned int val, const uart_amba_port *uap, unsigned reg)
{
    *(volatile u32 *)(uap->port.membase + reg) = val;
}

// ---- receive ----

// Empties the receive FIFO into the flip buffer (at most RX_BURST
// characters); returns how many were read.
int pl011_fifo_to_tty(uart_amba_port *uap)
{
    int count = 0;
    while (count < RX_BURST) {
        // Tested before each read, because the data register holds no new character once the FIFO
        // is empty.
        if (pl011_read(uap, UART01x_FR) & UART01x_FR_RXFE)
            break;
        unsigned int ch = pl011_read(uap, UART01x_DR) | UART_DUMMY_DR_RX;
        unsigned int flag = TTY_NORMAL;
        uap->port.icount.rx++;
        count++;
        if (ch & UART011_DR_ERROR) {
            if (ch & UART011_DR_BE) {
                // A break looks like a zero character without a stop bit, so a framing error can
                // come with it. Dropping those bits has it reported once, as a break.
                ch &= ~(UART011_DR_FE | UART011_DR_PE);
                uap->port.icount.brk++;
                // True means the break was used up as the start of a SysRq sequence, so nothing
                // goes to the tty.
                if (uart_handle_break(&uap->port))
                    continue;
            } else if (ch & UART011_DR_PE) {
                uap->port.icount.parity++;
            } else if (ch & UART011_DR_FE) {
                uap->port.icount.frame++;
            }
            // Not part of the chain above: an overrun tells of other characters that were lost and
            // can come together with any of the errors there.
            if (ch & UART011_DR_OE)
                uap->port.icount.overrun++;
            // Errors that the input flags do not ask for drop out here, and the character passes
            // as a normal one. With INPCK and the break flags off the mask is 0x8ff: an 'A' with a
            // parity error, 0x241, becomes 0x41 and keeps TTY_NORMAL.
            ch &= uap->port.read_status_mask;
            if (ch & UART011_DR_BE)
                flag = TTY_BREAK;
            else if (ch & UART011_DR_PE)
                flag = TTY_PARITY;
            else if (ch & UART011_DR_FE)
                flag = TTY_FRAME;
        }
        // The key after a SysRq break is only stored at this point, as the port lock is held;
        // pl011_int has it handled when it releases the lock.
        if (uart_prepare_sysrq_char(&uap->port, ch & 255))
            continue;
        // ignore_status_mask is applied inside this call. An overrun gets an entry of its own in
        // the buffer, next to the character.
        uart_insert_char(&uap->port, ch, UART011_DR_OE, ch & 255, flag);
    }
    return count;
}

// ---- transmit ----

void pl011_stop_tx(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // Characters already in the FIFO still go out; only the refilling stops.
    uap->im &= ~UART011_TXIS;
    pl011_write(uap->im, uap, UART011_IMSC);
}

// Fills the transmit FIFO from the ring; returns false when there is
// nothing left to send (the transmit interrupt is then masked).
bool pl011_tx_chars(uart_amba_port *uap)
{
    uart_port *port = &uap->port;
    circ_buf *xmit = &port->state->xmit;
    // The flow-control character goes ahead of the ring and is sent even while output is stopped.
    // Otherwise two ends that have stopped each other could not get going again.
    if (port->x_char) {
        // Returning true keeps the transmit interrupt wanted, so x_char is tried again once there
        // is room.
        if (pl011_read(uap, UART01x_FR) & UART01x_FR_TXFF)
            return true;
        pl011_write(port->x_char, uap, UART01x_DR);
        port->icount.tx++;
        port->x_char = 0;
    }
    // With nothing to send the interrupt has to be masked, or it would have no work to do and stay
    // pending. pl011_start_tx unmasks it when there is output again.
    if (!xmit->buf || uart_circ_empty(xmit) || uart_tx_stopped(port)) {
        pl011_stop_tx(port);
        return false;
    }
    while (!uart_circ_empty(xmit)) {
        if (pl011_read(uap, UART01x_FR) & UART01x_FR_TXFF)
            break;
        pl011_write((unsigned char)xmit->buf[xmit->tail], uap, UART01x_DR);
        // The mask wraps the index only if UART_XMIT_SIZE is a power of two: with a size of 4096,
        // tail 4095 is followed by 0.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
    }
    // Writers are woken while some characters are still queued, so that they can refill the ring
    // before the line falls idle.
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    // The last characters are in the FIFO now and need no further interrupt.
    if (uart_circ_empty(xmit)) {
        pl011_stop_tx(port);
        return false;
    }
    return true;
}

void pl011_start_tx(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // The interrupt comes when the FIFO drains below its level; fill it
    // now so that one is due.
    if (pl011_tx_chars(uap)) {
        // The false case needs nothing here, since pl011_tx_chars has then masked the interrupt
        // itself.
        uap->im |= UART011_TXIS;
        pl011_write(uap->im, uap, UART011_IMSC);
    }
}

void pl011_stop_rx(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // Only the interrupts are masked. The receiver stays on, and characters keep collecting in the
    // FIFO until it is full.
    uap->im &= ~(UART011_RXIS | UART011_RTIS | UART011_FEIS | UART011_PEIS | UART011_BEIS | UART011_OEIS);
    pl011_write(uap->im, uap, UART011_IMSC);
}

// With nobody emptying the FIFO it fills up; if RTSEN is set, the UART then drops RTS by itself
// and the sender pauses.
void pl011_throttle(uart_port *port) { pl011_stop_rx(port); }

void pl011_unthrottle(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // The error sources that pl011_stop_rx also clears are not set again, because nothing here
    // ever turns them on: errors are read with the characters.
    uap->im |= UART011_RTIS | UART011_RXIS;
    pl011_write(uap->im, uap, UART011_IMSC);
}

void pl011_enable_ms(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // The bits stay on until shutdown resets im. pl011_set_termios calls this with the port lock
    // held, so it must not take that lock itself.
    uap->im |= UART011_MODEM_IS;
    pl011_write(uap->im, uap, UART011_IMSC);
}

// ---- modem lines ----

unsigned int pl011_get_mctrl(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // A single read, so the four lines are reported as they stood at one moment.
    unsigned int fr = pl011_read(uap, UART01x_FR);
    unsigned int result = 0;
    if (fr & UART01x_FR_DCD)
        result |= TIOCM_CAR;
    if (fr & UART01x_FR_DSR)
        result |= TIOCM_DSR;
    if (fr & UART01x_FR_CTS)
        result |= TIOCM_CTS;
    if (fr & UART011_FR_RI)
        result |= TIOCM_RNG;
    return result;
}

// Changes CR by reading and writing it back without taking a lock, so the caller has to hold the
// port lock: pl011_set_termios and the console rewrite the same register under it. The enable and
// flow-control bits keep their values.
void pl011_set_mctrl(uart_port *port, unsigned int mctrl)
{
    uart_amba_port *uap = to_uap(port);
    unsigned int cr = pl011_read(uap, UART011_CR);
    // A line missing from mctrl is switched off, not left alone, so callers must pass the complete
    // wanted state.
    auto tiocm_to_cr = [&](unsigned tiocm, unsigned bit) {
        if (mctrl & tiocm)
            cr |= bit;
        else
            cr &= ~bit;
    };
    tiocm_to_cr(TIOCM_RTS, UART011_CR_RTS);
    tiocm_to_cr(TIOCM_DTR, UART011_CR_DTR);
    tiocm_to_cr(TIOCM_OUT1, UART011_CR_OUT1);
    tiocm_to_cr(TIOCM_OUT2, UART011_CR_OUT2);
    tiocm_to_cr(TIOCM_LOOP, UART011_CR_LBE);
    pl011_write(cr, uap, UART011_CR);
}

// Called from pl011_int with the port lock held. A line is looked at only if its interrupt is
// enabled in im.
void pl011_modem_status(uart_amba_port *uap)
{
    unsigned int fr = pl011_read(uap, UART01x_FR);
    // The status lines' change is not latched: count what the register
    // shows now.
    if (uap->im & UART011_DCDMIS)
        uart_handle_dcd_change(&uap->port, fr & UART01x_FR_DCD);
    if (uap->im & UART011_CTSMIS)
        uart_handle_cts_change(&uap->port, fr & UART01x_FR_CTS);
    // Wakes tasks that wait for a modem line to change.
    wake_up_interruptible(&uap->port.state->port.delta_msr_wait);
}

unsigned int pl011_tx_empty(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    unsigned int fr = pl011_read(uap, UART01x_FR);
    // An empty FIFO is not enough, as BUSY stays set until the last stop bit has left the shift
    // register. TIOCSER_TEMT needs TXFE set and both BUSY and TXFF clear.
    return (fr & (UART01x_FR_BUSY | UART01x_FR_TXFF)) || !(fr & UART011_FR_TXFE) ? 0 : TIOCSER_TEMT;
}

void pl011_break_ctl(uart_port *port, int break_state)
{
    uart_amba_port *uap = to_uap(port);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    // The lock covers the read as well as the write, so a new line format set by pl011_set_termios
    // in between cannot be overwritten with the old one.
    unsigned int lcr_h = pl011_read(uap, UART011_LCRH);
    // The tty layer passes -1 to start a break and 0 to end it.
    if (break_state == -1)
        lcr_h |= UART01x_LCRH_BRK;
    else
        lcr_h &= ~UART01x_LCRH_BRK;
    pl011_write(lcr_h, uap, UART011_LCRH);
    uart_port_unlock_irqrestore(port, flags);
}

// ---- interrupt ----

irqreturn_t pl011_int(int, void *dev_id)
{
    uart_amba_port *uap = (uart_amba_port *)dev_id;
    unsigned long flags;
    int handled = 0;
    int received = 0;
    uart_port_lock_irqsave(&uap->port, &flags);
    // Zero means that this UART has nothing to report; on the shared line another device may have
    // raised the interrupt, so the answer is then IRQ_NONE.
    unsigned int status = pl011_read(uap, UART011_MIS);
    if (status) {
        int pass_counter = AMBA_ISR_PASS_LIMIT;
        do {
            // Receive and transmit clear themselves as the FIFOs move;
            // clearing receive by hand could lose a character that came in
            // meanwhile.
            pl011_write(status & ~(UART011_TXIS | UART011_RTIS | UART011_RXIS), uap, UART011_ICR);
            if (status & (UART011_RTIS | UART011_RXIS))
                received += pl011_fifo_to_tty(uap);
            // The modem interrupts were cleared before FR is read in here, so a change that comes
            // after the read raises a new one and is not lost.
            if (status & UART011_MODEM_IS)
                pl011_modem_status(uap);
            if (status & UART011_TXIS)
                pl011_tx_chars(uap);
            // The counter is compared before it is decremented, so the loop ends in pass 257 at
            // the latest. A source still pending then raises the interrupt again.
            if (pass_counter-- == 0)
                break;
            status = pl011_read(uap, UART011_MIS);
        } while (status != 0);
        handled = 1;
    }
    // A stored SysRq key is handled only after the lock is released, because its output can go
    // through pl011_console_write, which takes the same lock.
    uart_unlock_and_check_sysrq_irqrestore(&uap->port, flags);
    // One push covers the characters of all passes and is made outside the port lock.
    if (received)
        tty_flip_buffer_push(&uap->port.state->port);
    return handled ? IRQ_HANDLED : IRQ_NONE;
}

// ---- start-up, shutdown, settings ----

int pl011_startup(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    pl011_write(UART011_IFLS_RX4_8 | UART011_IFLS_TX4_8, uap, UART011_IFLS);
    // Clear what is pending, then take the line's interrupt.
    pl011_write(UART011_ALL_IS, uap, UART011_ICR);
    // IMSC is 0 at this point, from registration or the last shutdown, so this UART raises nothing
    // until im is set below. The call may sleep and so stays outside the lock. uap also identifies
    // this handler on the shared line when free_irq removes it.
    int err = request_irq(port->irq, pl011_int, IRQF_SHARED, "uart-pl011", uap);
    if (err)
        return err;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    if (!uap->sbsa) {
        // RTS and DTR return to what the last shutdown found; at the first start old_cr is 0 and
        // both are off. The line format and the FIFO enable are not set here but in
        // pl011_set_termios.
        unsigned int cr = uap->old_cr & (UART011_CR_RTS | UART011_CR_DTR);
        cr |= UART01x_CR_UARTEN | UART011_CR_RXE | UART011_CR_TXE;
        pl011_write(cr, uap, UART011_CR);
    }
    uap->im = UART011_RTIS | UART011_RXIS;
    pl011_write(uap->im, uap, UART011_IMSC);
    // What was typed before the line opened raised no interrupt that is
    // still pending: take it now.
    int received = pl011_fifo_to_tty(uap);
    uart_port_unlock_irqrestore(port, flags);
    if (received)
        tty_flip_buffer_push(&port->state->port);
    return 0;
}

// Works in two locked steps with free_irq between them: first the interrupts are silenced, then
// the receiver is switched off.
void pl011_shutdown(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    uap->im = 0;
    pl011_write(uap->im, uap, UART011_IMSC);
    pl011_write(UART011_ALL_IS, uap, UART011_ICR);
    uart_port_unlock_irqrestore(port, flags);
    // Has to be called without the lock: it waits for a running pl011_int, which may itself be
    // waiting for that lock.
    free_irq(port->irq, uap);
    if (uap->sbsa)
        return;
    // The console keeps printing on its port: leave the UART on for it.
    uart_port_lock_irqsave(port, &flags);
    unsigned int cr = pl011_read(uap, UART011_CR);
    // Saved before the bits are cut down below, for the next pl011_startup.
    uap->old_cr = cr;
    if (!uart_console(port)) {
        // RTS and DTR keep their level. The receiver, loopback, OUT1, OUT2 and hardware flow
        // control all go off.
        cr &= UART011_CR_RTS | UART011_CR_DTR;
        cr |= UART01x_CR_UARTEN | UART011_CR_TXE;
        pl011_write(cr, uap, UART011_CR);
        unsigned int lcr_h = pl011_read(uap, UART011_LCRH);
        // Ends a break that was left on and turns the FIFOs off; pl011_set_termios sets the FIFO
        // bit again.
        pl011_write(lcr_h & ~(UART01x_LCRH_BRK | UART01x_LCRH_FEN), uap, UART011_LCRH);
    }
    uart_port_unlock_irqrestore(port, flags);
}

// The status masks of received characters, from the input flags.
void pl011_setup_status_masks(uart_port *port, const ktermios *termios)
{
    // Overruns and the eight data bits always pass. The two masks differ in effect: a bit missing
    // from read_status_mask makes the error invisible but keeps the character, while a bit set in
    // ignore_status_mask drops the character.
    port->read_status_mask = UART011_DR_OE | 255;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART011_DR_FE | UART011_DR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART011_DR_BE;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART011_DR_FE | UART011_DR_PE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART011_DR_BE;
        // With parity errors ignored too, overruns are ignored as well.
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART011_DR_OE;
    }
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= UART_DUMMY_DR_RX;
}

void pl011_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    uart_amba_port *uap = to_uap(port);
    unsigned long flags;
    if (uap->sbsa) {
        // Eight data bits, no parity, one stop bit at the firmware's speed.
        termios->c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
        termios->c_cflag |= CS8 | CLOCAL;
        // Written back into termios, so that a program reading the settings sees the speed in
        // force and not the one it asked for.
        tty_termios_encode_baud_rate(termios, uap->fixed_baud, uap->fixed_baud);
        uart_port_lock_irqsave(port, &flags);
        uart_update_timeout(port, termios->c_cflag, uap->fixed_baud);
        pl011_setup_status_masks(port, termios);
        uart_port_unlock_irqrestore(port, flags);
        return;
    }
    // The UART takes 16 clocks per bit at its smallest divisor, 1, so uartclk / 16 is the highest
    // speed: 1500000 baud at 24 MHz.
    unsigned int baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
    // A zero would be a division by zero in the next step.
    if (!baud)
        baud = 9600;
    // The divisor in 64ths: integer part and six fraction bits.
    unsigned int quot = (unsigned int)(((u64)port->uartclk * 4 + baud / 2) / baud);
    unsigned int lcr_h;
    switch (termios->c_cflag & CSIZE) {
    case CS5:
        lcr_h = UART01x_LCRH_WLEN_5;
        break;
    case CS6:
        lcr_h = UART01x_LCRH_WLEN_6;
        break;
    case CS7:
        lcr_h = UART01x_LCRH_WLEN_7;
        break;
    default:
        lcr_h = UART01x_LCRH_WLEN_8;
        break;
    }
    if (termios->c_cflag & CSTOPB)
        lcr_h |= UART01x_LCRH_STP2;
    if (termios->c_cflag & PARENB) {
        lcr_h |= UART01x_LCRH_PEN;
        // EPS selects even parity, so it stays clear for PARODD.
        if (!(termios->c_cflag & PARODD))
            lcr_h |= UART01x_LCRH_EPS;
        // Stick parity sends a fixed parity bit instead of a computed one: 1 with PARODD, 0
        // without.
        if (termios->c_cflag & CMSPAR)
            lcr_h |= UART01x_LCRH_SPS;
    }
    // One bit switches both FIFOs on. Without it each direction holds a single character.
    if (port->fifosize > 1)
        lcr_h |= UART01x_LCRH_FEN;

    // From here on CR, LCRH and the masks change together, so neither the interrupt handler nor
    // the console may run in the middle.
    uart_port_lock_irqsave(port, &flags);
    uart_update_timeout(port, termios->c_cflag, baud);
    pl011_setup_status_masks(port, termios);
    // CTS changes have to raise an interrupt so that the serial core can follow them.
    if (termios->c_cflag & CRTSCTS)
        pl011_enable_ms(port);
    // CR is read before it is set to 0 below, so that RTS, DTR and the enable bits come back
    // unchanged afterwards.
    unsigned int old_cr = pl011_read(uap, UART011_CR);
    if (termios->c_cflag & CRTSCTS)
        old_cr |= UART011_CR_CTSEN | UART011_CR_RTSEN;
    else
        old_cr &= ~(UART011_CR_CTSEN | UART011_CR_RTSEN);
    // The speed registers take effect with the line-control write, which
    // comes last; the UART is off meanwhile.
    pl011_write(0, uap, UART011_CR);
    // quot is the clock * 64 / (16 * baud), which shortens to clock * 4 / baud, rounded to
    // nearest. At 24 MHz and 115200 baud it is 833: the fraction is 833 & 63 = 1 and the integer
    // part 833 >> 6 = 13, a divisor of 13 1/64.
    pl011_write(quot & 0x3f, uap, UART011_FBRD);
    pl011_write(quot >> 6, uap, UART011_IBRD);
    pl011_write(lcr_h, uap, UART011_LCRH);
    pl011_write(old_cr, uap, UART011_CR);
    uart_port_unlock_irqrestore(port, flags);
}

const char *pl011_type(uart_port *port)
{
    uart_amba_port *uap = to_uap(port);
    // Null until pl011_config_port has set the port type.
    return port->type == PORT_AMBA ? uap->type : nullptr;
}

// Nothing to claim or give back here, because the probe functions map the registers with devm
// calls.
void pl011_release_port(uart_port *) {}
int pl011_request_port(uart_port *) { return 0; }

void pl011_config_port(uart_port *port, int flags)
{
    // The UPF_BOOT_AUTOCONF flag from pl011_setup_port makes the serial core ask for this when the
    // port is added.
    if (flags & UART_CONFIG_TYPE)
        port->type = PORT_AMBA;
}

// As send_xchar is null, the serial core puts a flow-control character into x_char and calls
// start_tx, and pl011_tx_chars sends it.
const uart_ops amba_pl011_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = pl011_set_mctrl,
    .get_mctrl = pl011_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .throttle = pl011_throttle,
    .unthrottle = pl011_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = pl011_stop_rx,
    .enable_ms = pl011_enable_ms,
    .break_ctl = pl011_break_ctl,
    .startup = pl011_startup,
    .shutdown = pl011_shutdown,
    .flush_buffer = nullptr,
    .set_termios = pl011_set_termios,
    .type = pl011_type,
    .release_port = pl011_release_port,
    .request_port = pl011_request_port,
    .config_port = pl011_config_port,
    .verify_port = nullptr,
};

// The SBSA UART has no modem lines, break or speed control.
unsigned int sbsa_uart_get_mctrl(uart_port *) { return TIOCM_CAR | TIOCM_CTS | TIOCM_DSR; }
void sbsa_uart_set_mctrl(uart_port *, unsigned int) {}

// pl011_startup, pl011_shutdown and pl011_set_termios are shared with the PL011; they test
// uap->sbsa and leave CR and LCRH alone for these ports.
const uart_ops sbsa_uart_pops = {
    .tx_empty = pl011_tx_empty,
    .set_mctrl = sbsa_uart_set_mctrl,
    .get_mctrl = sbsa_uart_get_mctrl,
    .stop_tx = pl011_stop_tx,
    .start_tx = pl011_start_tx,
    .throttle = pl011_throttle,
    .unthrottle = pl011_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = pl011_stop_rx,
    .enable_ms = nullptr,
    .break_ctl = nullptr,
    .startup = pl011_startup,
    .shutdown = pl011_shutdown,
    .flush_buffer = nullptr,
    .set_termios = pl011_set_termios,
    .type = pl011_type,
    .release_port = pl011_release_port,
    .request_port = pl011_request_port,
    .config_port = pl011_config_port,
    .verify_port = nullptr,
};

// ---- console ----

void pl011_console_putchar(uart_port *port, unsigned char ch)
{
    uart_amba_port *uap = to_uap(port);
    // Spins without a time limit, so the transmitter must be running, or a full FIFO would hold
    // the CPU here.
    while (pl011_read(uap, UART01x_FR) & UART01x_FR_TXFF) {
    }
    pl011_write(ch, uap, UART01x_DR);
}

void pl011_console_write(console *co, const char *s, unsigned int count)
{
    if (co->index < 0 || co->index >= UART_NR)
        return;
    // The slot is null when no UART was probed for this line, and the message is then dropped.
    uart_amba_port *uap = amba_ports[co->index];
    if (!uap)
        return;
    unsigned long flags;
    uart_port_lock_irqsave(&uap->port, &flags);
    // The transmitter on (and flow control off) for the message.
    unsigned int old_cr = 0;
    // CTSEN has to be off: a far end that holds CTS back would keep the FIFO from draining, and
    // the polling loops would not end. An SBSA port is used as the firmware set it up.
    if (!uap->sbsa) {
        old_cr = pl011_read(uap, UART011_CR);
        unsigned int new_cr = (old_cr & ~UART011_CR_CTSEN) | UART01x_CR_UARTEN | UART011_CR_TXE;
        pl011_write(new_cr, uap, UART011_CR);
    }
    uart_console_write(&uap->port, s, count, pl011_console_putchar);
    // Waits for the last bit before CR is restored. old_cr may have the transmitter off, and
    // writing it back early would cut the message short.
    while (pl011_read(uap, UART01x_FR) & UART01x_FR_BUSY) {
    }
    if (!uap->sbsa)
        pl011_write(old_cr, uap, UART011_CR);
    uart_port_unlock_irqrestore(&uap->port, flags);
}

// The settings the boot firmware left, when the UART is on.
void pl011_console_get_options(uart_amba_port *uap, int *baud, int *parity, int *bits)
{
    // With the UART off the caller's defaults stay as they are.
    if (!(pl011_read(uap, UART011_CR) & UART01x_CR_UARTEN))
        return;
    unsigned int lcr_h = pl011_read(uap, UART011_LCRH);
    *parity = 'n';
    if (lcr_h & UART01x_LCRH_PEN)
        *parity = (lcr_h & UART01x_LCRH_EPS) ? 'e' : 'o';
    *bits = (lcr_h & 0x60) == UART01x_LCRH_WLEN_7 ? 7 : 8;
    unsigned int ibrd = pl011_read(uap, UART011_IBRD);
    unsigned int fbrd = pl011_read(uap, UART011_FBRD);
    unsigned int div = 64 * ibrd + fbrd;
    // Reverses the sum in pl011_set_termios, rounding down. At 24 MHz, IBRD 13 and FBRD 1 give
    // 833, and 96000000 / 833 is 115246, near 115200 but not equal to it. A divisor of 0 leaves
    // the speed alone.
    if (div)
        *baud = (int)((u64)uap->port.uartclk * 4 / div);
}

int pl011_console_setup(console *co, char *options)
{
    if (co->index < 0 || co->index >= UART_NR)
        co->index = 0;
    uart_amba_port *uap = amba_ports[co->index];
    if (!uap)
        return -ENODEV;
    int baud = 38400, bits = 8, parity = 'n', flow = 'n';
    if (uap->sbsa)
        baud = (int)uap->fixed_baud;
    // Options on the command line win over what the registers say.
    if (options)
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    else
        pl011_console_get_options(uap, &baud, &parity, &bits);
    return uart_set_options(&uap->port, co, baud, parity, bits, flow);
}

// Declared ahead because amba_console and amba_reg point at each other.
extern uart_driver amba_reg;

// CON_PRINTBUFFER has the log collected so far printed when the console is registered. The data
// pointer leads uart_console_device to the tty driver.
console amba_console = {
    .name = "ttyAMA",
    .write = pl011_console_write,
    .setup = pl011_console_setup,
    .device = uart_console_device,
    .flags = CON_PRINTBUFFER,
    .index = -1,
    .data = &amba_reg,
    .seq = 0,
    .next = nullptr,
};

// Serves PL011 and SBSA ports alike, so both kinds draw their ttyAMA numbers from one range.
// pl011_register_port takes a null state to mean that the driver is not registered yet.
uart_driver amba_reg = {
    .driver_name = "ttyAMA",
    .dev_name = "ttyAMA",
    .major = SERIAL_AMBA_MAJOR,
    .minor = SERIAL_AMBA_MINOR,
    .nr = UART_NR,
    .cons = &amba_console,
    .state = nullptr,
    .tty_drv = nullptr,
};

// ---- probing ----

int pl011_find_free_port()
{
    // The slot is only found, not claimed; pl011_setup_port does that, so a probe failing before
    // then has nothing to give back.
    for (int i = 0; i < UART_NR; i++)
        if (!amba_ports[i])
            return i;
    return -EBUSY;
}

// The UART clock: the first clock the node names, when that is a fixed
// clock with a frequency; the PrimeCell's usual 24 MHz otherwise.
unsigned int pl011_clock_rate(int node)
{
    const void *fdt = initial_boot_params;
    // Each path returns a non-zero rate, so the speed sums can rely on the clock.
    if (!fdt || node < 0)
        return PL011_DEFAULT_CLOCK;
    int len;
    const fdt32_t *clocks = (const fdt32_t *)fdt_getprop(fdt, node, "clocks", &len);
    // One cell is enough for the phandle; cells after it are not looked at.
    if (!clocks || len < 4)
        return PL011_DEFAULT_CLOCK;
    int clk = fdt_node_offset_by_phandle(fdt, fdt32_ld(clocks));
    if (clk < 0)
        return PL011_DEFAULT_CLOCK;
    // A clock without this property, or with a zero in it, also ends in the default. fdt32_ld
    // turns the big-endian cell into a CPU value.
    const fdt32_t *freq = (const fdt32_t *)fdt_getprop(fdt, clk, "clock-frequency", &len);
    if (!freq || len != 4 || !fdt32_ld(freq))
        return PL011_DEFAULT_CLOCK;
    return fdt32_ld(freq);
}

int pl011_register_port(uart_amba_port *uap)
{
    // Quiet until opened.
    pl011_write(0, uap, UART011_IMSC);
    pl011_write(UART011_ALL_IS, uap, UART011_ICR);
    // The first port of either kind registers the shared driver; later ones find state set and
    // only add themselves.
    if (!amba_reg.state) {
        int err = uart_register_driver(&amba_reg);
        if (err < 0) {
            dev_err(uap->port.dev, "Failed to register AMBA-PL011 driver\n");
            // Frees the line again. uap itself is devm memory, released when the probe fails.
            for (int i = 0; i < UART_NR; i++)
                if (amba_ports[i] == uap)
                    amba_ports[i] = nullptr;
            return err;
        }
    }
    // The table entry already exists at this point because console set-up looks the port up there;
    // a failure takes it out again.
    int err = uart_add_one_port(&amba_reg, &uap->port);
    if (err)
        amba_ports[uap->port.line] = nullptr;
    return err;
}

void pl011_setup_port(uart_amba_port *uap, device *dev, void *base, phys_addr_t mapbase, unsigned int irq,
                      int line)
{
    // The callers set ops and, for a PL011, uartclk before this. The fifosize of 32 below is what
    // an SBSA port keeps; pl011_probe overwrites it afterwards, so its own assignment must stay
    // behind the call.
    uart_port *port = &uap->port;
    port->dev = dev;
    port->membase = (u8 *)base;
    port->mapbase = mapbase;
    port->iotype = UPIO_MEM32;
    port->irq = irq;
    port->line = (unsigned)line;
    port->fifosize = 32;
    port->flags = UPF_BOOT_AUTOCONF;
    port->has_sysrq = true;
    spin_lock_init(&port->lock);
    amba_ports[line] = uap;
}

int pl011_probe(amba_device *dev, const amba_id *)
{
    int line = pl011_find_free_port();
    if (line < 0)
        return line;
    uart_amba_port *uap = (uart_amba_port *)devm_kzalloc(&dev->dev, sizeof(*uap), GFP_KERNEL);
    if (!uap)
        return -ENOMEM;
    // end is the last byte of the range, not one past it: 0x9000000 to 0x9000fff gives 0x1000.
    size_t size = (size_t)(dev->res.end - dev->res.start + 1);
    void *base = devm_ioremap(&dev->dev, dev->res.start, size);
    if (!base)
        return -ENOMEM;
    uap->port.uartclk = pl011_clock_rate(dev->dev.of_node);
    uap->port.ops = &amba_pl011_pops;
    KAVRO_PRINTFN(snprintf)(uap->type, sizeof(uap->type), "PL011 rev%u", amba_rev(dev));
    pl011_setup_port(uap, &dev->dev, base, dev->res.start, (unsigned)dev->irq[0], line);
    // A revision 3 or later has 32-byte FIFOs, earlier ones 16.
    uap->port.fifosize = amba_rev(dev) < 3 ? 16 : 32;
    amba_set_drvdata(dev, uap);
    return pl011_register_port(uap);
}

void pl011_remove(amba_device *dev)
{
    uart_amba_port *uap = (uart_amba_port *)amba_get_drvdata(dev);
    if (!uap)
        return;
    // The serial core lets go of the port before its slot is cleared. The memory behind uap is
    // freed by devm only after this function returns.
    uart_remove_one_port(&amba_reg, &uap->port);
    amba_ports[uap->port.line] = nullptr;
}

int sbsa_uart_probe(platform_device *pdev)
{
    int node = pdev->dev.of_node;
    u32 baud = 0;
    int len;
    const fdt32_t *speed = initial_boot_params && node >= 0
                               ? (const fdt32_t *)fdt_getprop(initial_boot_params, node, "current-speed", &len)
                               : nullptr;
    if (speed && len == 4)
        baud = fdt32_ld(speed);
    // This driver neither reads nor sets the speed of an SBSA UART, so the device tree has to name
    // it. A missing, wrongly sized or zero property fails the probe before anything is allocated.
    if (!baud) {
        dev_err(&pdev->dev, "no current-speed property set\n");
        return -EINVAL;
    }
    int line = pl011_find_free_port();
    if (line < 0)
        return line;
    int irq = platform_get_irq(pdev, 0);
    if (irq < 0)
        return irq;
    resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!r)
        return -ENODEV;
    uart_amba_port *uap = (uart_amba_port *)devm_kzalloc(&pdev->dev, sizeof(*uap), GFP_KERNEL);
    if (!uap)
        return -ENOMEM;
    void *base = devm_platform_ioremap_resource(pdev, 0);
    if (!base)
        return -ENOMEM;
    uap->sbsa = true;
    uap->fixed_baud = baud;
    uap->port.ops = &sbsa_uart_pops;
    // Four letters and the terminator.
    memcpy(uap->type, "SBSA", 5);
    pl011_setup_port(uap, &pdev->dev, base, r->start, (unsigned)irq, line);
    platform_set_drvdata(pdev, uap);
    return pl011_register_port(uap);
}

int sbsa_uart_remove(platform_device *pdev)
{
    uart_amba_port *uap = (uart_amba_port *)platform_get_drvdata(pdev);
    if (!uap)
        return 0;
    uart_remove_one_port(&amba_reg, &uap->port);
    amba_ports[uap->port.line] = nullptr;
    return 0;
}

const of_device_id sbsa_uart_of_match[] = {
    {"", "", "arm,sbsa-uart", nullptr},
    {"", "", "", nullptr},
};

platform_driver arm_sbsa_uart_platform_driver = {
    .probe = sbsa_uart_probe,
    .remove = sbsa_uart_remove,
    .shutdown = nullptr,
    .driver = {.name = "sbsa-uart", .of_match_table = sbsa_uart_of_match},
    .id_table = nullptr,
};

// The ARM PL011 (part 0x011, designer 0x41), any revision.
const amba_id pl011_ids[] = {
    {0x00041011, 0x000fffff, nullptr},
    {0, 0, nullptr},
};

amba_driver pl011_driver = {
    .drv = {.name = "uart-pl011"},
    .probe = pl011_probe,
    .remove = pl011_remove,
    .shutdown = nullptr,
    .id_table = pl011_ids,
};

int pl011_init(void)
{
    printk(KERN_INFO "Serial: AMBA PL011 UART driver\n");
    // A failure here is only logged, so that PL011 ports still work; the result of the AMBA
    // registration is what counts.
    if (platform_driver_register(&arm_sbsa_uart_platform_driver))
        printk(KERN_WARNING "could not register SBSA UART platform driver\n");
    return amba_driver_register(&pl011_driver);
}

} // namespace

arch_initcall(pl011_init);
