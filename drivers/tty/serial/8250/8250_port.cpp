// The 8250/16550 port code: the port-type table, the probe that tells the
// types apart, speed and frame settings and the receive and transmit work
// of the interrupt handler.
#include "8250.h"

#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/tty_flip.h>

extern "C" {

// Drives a UART through the serial_in and serial_out hooks of its port, so the same code works for
// each register width. A probe picks a port type, and the matching uart_config row supplies FIFO
// size, transmit burst, FCR value and capability flags. The settings code then programs the
// divisor, the frame format and the FIFOs, which the probe leaves off on types with the FIFO
// capability. After that the interrupt handler moves characters under the port lock. The ier, lcr,
// mcr and fcr fields of uart_8250_port hold the values the driver writes to those registers, and
// several functions share them.
unsigned int skip_txen_test;

// Receive trigger levels in characters, indexed by the top two bits of FCR. For the 16550A, 0x81
// >> 6 is 2, which selects 8 from {1, 4, 8, 14}.
#define FIFO_TRIG(a, b, c, d) {a, b, c, d}
#define NO_TRIG {0, 0, 0, 0}

// Indexed by port type; each row gives name, FIFO size, characters loaded per transmit interrupt,
// FCR value, trigger levels and capability flags. The designators run in index order without a
// gap, so unassigned numbers need explicit empty entries. Their null name is what
// serial8250_type() tests for.
constinit const serial8250_config uart_config[PORT_8250_NR_TYPES] = {
    [PORT_UNKNOWN] = {"unknown", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_8250] = {"8250", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_16450] = {"16450", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_16550] = {"16550", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_16550A] = {"16550A", 16, 16, 0x81, FIFO_TRIG(1, 4, 8, 14), 0x100},
    [PORT_CIRRUS] = {"Cirrus", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_16650] = {"ST16650", 1, 1, 0x00, NO_TRIG, 0x700},
    [PORT_16650V2] = {"ST16650V2", 32, 16, 0x41, FIFO_TRIG(8, 16, 24, 28), 0x700},
    [PORT_16750] = {"TI16750", 64, 64, 0xa1, FIFO_TRIG(1, 16, 32, 56), 0xd00},
    [PORT_STARTECH] = {"Startech", 1, 1, 0x00, NO_TRIG, 0x0},
    [PORT_16C950] = {"16C950/954", 128, 128, 0x41, FIFO_TRIG(16, 32, 112, 120), 0x500},
    [PORT_16654] = {"ST16654", 64, 32, 0x61, FIFO_TRIG(8, 16, 56, 60), 0x700},
    [PORT_16850] = {"XR16850", 128, 128, 0x81, NO_TRIG, 0x700},
    [PORT_RSA] = {"RSA", 2048, 2048, 0xc1, NO_TRIG, 0x100},
    [PORT_NS16550A] = {"NS16550A", 16, 16, 0x81, NO_TRIG, 0x108},
    [PORT_XSCALE] = {"XScale", 32, 32, 0x81, NO_TRIG, 0x3100},
    [16] = {},
    [PORT_OCTEON] = {"OCTEON", 64, 64, 0x81, NO_TRIG, 0x100},
    [PORT_AR7] = {"AR7", 16, 16, 0x01, NO_TRIG, 0x100},
    [PORT_U6_16550A] = {"U6_16550A", 64, 64, 0x81, NO_TRIG, 0x900},
    [PORT_TEGRA] = {"Tegra", 32, 8, 0x51, FIFO_TRIG(1, 4, 8, 14), 0x2100},
    [PORT_XR17D15X] = {"XR17D15X", 64, 64, 0x81, NO_TRIG, 0xf00},
    [PORT_LPC3220] = {"LPC3220", 64, 32, 0x09, NO_TRIG, 0x100},
    [PORT_8250_CIR] = {"CIR port", 0, 0, 0x00, NO_TRIG, 0x0},
    [PORT_XR17V35X] = {"XR17V35X", 256, 256, 0xf1, NO_TRIG, 0xf00},
    [PORT_BRCM_TRUMANAGE] = {"TruManage", 1, 1024, 0x00, NO_TRIG, 0x4000},
    [PORT_ALTR_16550_F32] = {"Altera 16550 FIFO32", 32, 32, 0x81, FIFO_TRIG(1, 8, 16, 30), 0x900},
    [PORT_ALTR_16550_F64] = {"Altera 16550 FIFO64", 64, 64, 0x81, FIFO_TRIG(1, 16, 32, 62), 0x900},
    [PORT_ALTR_16550_F128] = {"Altera 16550 FIFO128", 128, 128, 0x81, FIFO_TRIG(1, 32, 64, 126), 0x900},
    [PORT_RT2880] = {"Palmchip BK-3103", 16, 16, 0x81, FIFO_TRIG(1, 4, 8, 14), 0x100},
    [PORT_16550A_FSL64] = {"16550A_FSL64", 64, 63, 0xa1, NO_TRIG, 0x100},
    [31] = {}, [32] = {}, [33] = {}, [34] = {}, [35] = {}, [36] = {}, [37] = {}, [38] = {}, [39] = {},
    [PORT_NPCM] = {"Nuvoton 16550", 16, 16, 0x87, FIFO_TRIG(1, 4, 8, 14), 0x100},
    [41] = {},
    [PORT_ASPEED_VUART] = {"ASPEED VUART", 16, 16, 0x01, FIFO_TRIG(1, 4, 8, 14), 0x100},
    [43] = {}, [44] = {}, [45] = {}, [46] = {}, [47] = {}, [48] = {}, [49] = {}, [50] = {}, [51] = {},
    [52] = {}, [53] = {}, [54] = {}, [55] = {}, [56] = {}, [57] = {}, [58] = {}, [59] = {}, [60] = {},
    [61] = {}, [62] = {}, [63] = {}, [64] = {}, [65] = {}, [66] = {}, [67] = {}, [68] = {}, [69] = {},
    [70] = {}, [71] = {}, [72] = {}, [73] = {}, [74] = {}, [75] = {}, [76] = {}, [77] = {}, [78] = {},
    [79] = {}, [80] = {}, [81] = {}, [82] = {}, [83] = {}, [84] = {}, [85] = {}, [86] = {}, [87] = {},
    [88] = {}, [89] = {}, [90] = {}, [91] = {}, [92] = {}, [93] = {}, [94] = {},
    [PORT_DA830] = {"TI DA8xx/66AK2x", 16, 16, 0x89, FIFO_TRIG(1, 4, 8, 14), 0x900},
    [96] = {}, [97] = {}, [98] = {}, [99] = {}, [100] = {}, [101] = {}, [102] = {}, [103] = {},
    [104] = {}, [105] = {}, [106] = {}, [107] = {}, [108] = {}, [109] = {}, [110] = {}, [111] = {},
    [112] = {}, [113] = {}, [114] = {}, [115] = {}, [116] = {},
    [PORT_MTK_BTIF] = {"MediaTek BTIF", 16, 16, 0x07, NO_TRIG, 0x100},
    [118] = {}, [119] = {}, [120] = {},
    [PORT_SUNIX] = {"Sunix", 128, 128, 0x81, FIFO_TRIG(1, 32, 64, 112), 0x500},
};

} // extern "C"

namespace {

// Registers lie 1 << regshift bytes apart: with regshift 2, register 5 is at byte offset 20. The
// volatile access keeps the compiler from merging or dropping reads that have side effects, such
// as those of RX, LSR and MSR.
unsigned int mem_serial_in(uart_port *p, int offset) { return *(volatile u8 *)(p->membase + (offset << p->regshift)); }
void mem_serial_out(uart_port *p, int offset, int value)
{
    *(volatile u8 *)(p->membase + (offset << p->regshift)) = (u8)value;
}
unsigned int mem16_serial_in(uart_port *p, int offset)
{
    // The access width has to match the bus, since some devices do not answer narrower or wider
    // cycles; the offset is still counted in bytes.
    return *(volatile u16 *)(p->membase + (offset << p->regshift));
}
void mem16_serial_out(uart_port *p, int offset, int value)
{
    *(volatile u16 *)(p->membase + (offset << p->regshift)) = (u16)value;
}
unsigned int mem32_serial_in(uart_port *p, int offset)
{
    return *(volatile u32 *)(p->membase + (offset << p->regshift));
}
void mem32_serial_out(uart_port *p, int offset, int value)
{
    *(volatile u32 *)(p->membase + (offset << p->regshift)) = (u32)value;
}
unsigned int mem32be_serial_in(uart_port *p, int offset)
{
    // The swap gives big-endian register contents to a little-endian CPU; the write accessor swaps
    // the same way, so callers see plain values in both directions.
    return __builtin_bswap32(*(volatile u32 *)(p->membase + (offset << p->regshift)));
}
void mem32be_serial_out(uart_port *p, int offset, int value)
{
    *(volatile u32 *)(p->membase + (offset << p->regshift)) = __builtin_bswap32((u32)value);
}
// No I/O port space on this platform.
unsigned int no_serial_in(uart_port *, int) { return 0xff; }
// Reads that give all ones make the probe fail at its first test, because the IER bits do not go
// to zero. They also show THRE as set, so a polled console write does not spin.
void no_serial_out(uart_port *, int, int) {}

// A 16450 has the scratch register, an 8250 does not.
void autoconfig_8250(uart_8250_port *up)
{
    // Assume the lesser chip, and upgrade it only when the scratch register proves itself.
    up->port.type = PORT_8250;
    unsigned int scratch = serial_in(up, UART_SCR);
    // 0xa5 and 0x5a are complements, so each bit must hold both a 1 and a 0. A bus that returns
    // one fixed value can match at most one of the two.
    serial_out(up, UART_SCR, 0xa5);
    unsigned int status1 = serial_in(up, UART_SCR);
    serial_out(up, UART_SCR, 0x5a);
    unsigned int status2 = serial_in(up, UART_SCR);
    // Put the old contents back whatever the result was.
    serial_out(up, UART_SCR, (int)scratch);
    if (status1 == 0xa5 && status2 == 0x5a)
        up->port.type = PORT_16450;
}

// A working FIFO: a 16550A, or a TI16750 when the 64-byte mode (which
// only takes with the divisor latch open) sticks.
void autoconfig_16550a(uart_8250_port *up)
{
    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;
    // First round, with the latch open: a 16750 accepts the 64-byte bit here and shows it in IIR.
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned int status1 = serial_in(up, UART_IIR) & (UART_IIR_64BYTE_FIFO | UART_IIR_FIFO_ENABLED);
    // Drop the 64-byte mode while the latch is still open; otherwise it could survive into the
    // second round and spoil the comparison.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    // Second round, with the latch closed: a 16750 ignores the 64-byte bit now.
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    unsigned int status2 = serial_in(up, UART_IIR) & (UART_IIR_64BYTE_FIFO | UART_IIR_FIFO_ENABLED);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // Both answers are needed. A plain 16550A lacks the 64-byte bit in status1, and a chip that
    // takes the bit with the latch closed fails on status2; both stay PORT_16550A.
    if (status1 == (UART_IIR_FIFO_ENABLED | UART_IIR_64BYTE_FIFO) && status2 == UART_IIR_FIFO_ENABLED) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
    }
}

// Builds the LCR value for a frame format without touching the hardware. CS7 | PARENB | CSTOPB
// gives 0x02 | 0x04 | 0x08 | 0x10 = 0x1e. The divisor latch bit is left clear, so the caller can
// add it while it loads the divisor.
unsigned char lcr_for(const ktermios *termios)
{
    unsigned char cval;
    switch (termios->c_cflag & CSIZE) {
    case CS5:
        cval = UART_LCR_WLEN5;
        break;
    case CS6:
        cval = UART_LCR_WLEN6;
        break;
    case CS7:
        cval = UART_LCR_WLEN7;
        break;
    // CS8 has no case of its own and lands here.
    default:
        cval = UART_LCR_WLEN8;
        break;
    }
    if (termios->c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB)
        cval |= UART_LCR_PARITY;
    // The even-parity bit follows PARODD alone, so it is set even without PARENB; the UART ignores
    // it while parity is off. CS8 with no parity therefore gives 0x13, not 0x03.
    if (!(termios->c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    // With stick parity the even bit selects the constant: set sends a space, clear (PARODD) sends
    // a mark.
    if (termios->c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;
    return cval;
}

} // namespace

extern "C" {

// Chooses the read and write hooks as a pair from iotype. The probe calls this only when serial_in
// is still null, so a driver that installs its own accessors beforehand keeps them.
void serial8250_set_io_accessors(uart_port *port)
{
    switch (port->iotype) {
    case UPIO_MEM:
        port->serial_in = mem_serial_in;
        port->serial_out = mem_serial_out;
        break;
    case UPIO_MEM16:
        port->serial_in = mem16_serial_in;
        port->serial_out = mem16_serial_out;
        break;
    case UPIO_MEM32:
        port->serial_in = mem32_serial_in;
        port->serial_out = mem32_serial_out;
        break;
    case UPIO_MEM32BE:
        port->serial_in = mem32be_serial_in;
        port->serial_out = mem32be_serial_out;
        break;
    // Any other iotype, port I/O included, gets the dummy pair and will probe as PORT_UNKNOWN.
    default:
        port->serial_in = no_serial_in;
        port->serial_out = no_serial_out;
        break;
    }
}

// Empties both FIFOs and leaves them disabled, so a caller that wants to go on using them must
// write FCR again. Ports without the FIFO capability are not touched.
void serial8250_clear_fifos(uart_8250_port *up)
{
    if (up->capabilities & UART_CAP_FIFO) {
        // The UART honours the other FCR bits only together with the enable bit, so the FIFOs are
        // enabled before and during the reset.
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(up, UART_FCR, 0);
    }
}

// Restores the enable bit and trigger level from up->fcr, since the clearing step ends with FCR at
// zero.
void serial8250_clear_and_reinit_fifos(uart_8250_port *up)
{
    serial8250_clear_fifos(up);
    serial_out(up, UART_FCR, up->fcr);
}

// Finds out which chip answers and fills in the port from its table row. A failed presence or
// loopback test returns early with PORT_UNKNOWN and no capabilities; the table row is then not
// read, so fifosize, tx_loadsz and fcr keep their earlier values.
void serial8250_autoconfig(uart_8250_port *up)
{
    uart_port *port = &up->port;
    if (!port->serial_in)
        serial8250_set_io_accessors(port);
    // Start from a clean result, so a repeated probe does not inherit the type or flags of the one
    // before.
    up->capabilities = 0;
    up->bugs = 0;
    port->type = PORT_UNKNOWN;

    // Something must hold what is written to the interrupt enable
    // register's low bits, else nothing is there.
    if (!(port->flags & UPF_BUGGY_UART)) {
        unsigned int scratch = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        // Only the low four bits are compared, because the upper ones differ between chips. An
        // empty bus that reads 0xff gives 0x0f here instead of 0 and is rejected.
        unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, 0x0f);
        unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
        // Restored before the verdict, so the early return also leaves the register as it was
        // found.
        serial_out(up, UART_IER, (int)scratch);
        if (scratch2 != 0 || scratch3 != 0x0f)
            return;
    }
    unsigned int save_mcr = serial_in(up, UART_MCR);
    unsigned int save_lcr = serial_in(up, UART_LCR);

    // In loopback the modem outputs come back as inputs: OUT2 and RTS
    // appear as DCD and CTS.
    if (!(port->flags & UPF_SKIP_TEST)) {
        serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
        // The mask keeps the four line levels and drops the change bits below them. DTR and OUT1
        // are off, so DSR and RI must read zero: exactly DCD | CTS passes.
        unsigned int status1 = serial_in(up, UART_MSR) & 0xf0;
        // Leave loopback before judging the result, or a failed test would keep the port cut off
        // from its line.
        serial_out(up, UART_MCR, (int)save_mcr);
        if (status1 != (UART_MSR_DCD | UART_MSR_CTS))
            return;
    }

    // Close the divisor latch, so the type tests start with the normal registers visible.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    // With the FIFO just enabled, the top two IIR bits tell the families apart: 0 means no FIFO, 2
    // a 16550, 3 a working FIFO.
    switch (serial_in(up, UART_IIR) >> 6) {
    case 0:
        autoconfig_8250(up);
        break;
    case 1:
        port->type = PORT_UNKNOWN;
        break;
    case 2:
        // The 16550 reports a FIFO, yet its table row has size 1 and no FIFO flag, so the driver
        // treats it as a one-character UART.
        port->type = PORT_16550;
        break;
    case 3:
        autoconfig_16550a(up);
        break;
    }
    serial_out(up, UART_LCR, (int)save_lcr);

    // The type is one of the constants assigned above, so the index stays inside the table. The
    // row decides the final capabilities.
    const serial8250_config *conf = &uart_config[port->type];
    port->fifosize = conf->fifo_size;
    up->capabilities = conf->flags;
    up->tx_loadsz = conf->tx_loadsz;
    up->fcr = conf->fcr;
    if (port->type == PORT_UNKNOWN)
        up->capabilities = 0;

    // Leave it quiet: modem lines as they were, FIFOs empty, no interrupts.
    serial_out(up, UART_MCR, (int)save_mcr);
    // Must come after the capabilities are set, because the function does nothing without
    // UART_CAP_FIFO.
    serial8250_clear_fifos(up);
    // The value is thrown away; the read removes a stale character and its data-ready state.
    serial_in(up, UART_RX);
    serial_out(up, UART_IER, 0);
}

unsigned int serial8250_get_divisor(uart_port *port, unsigned int baud) { return uart_get_divisor(port, baud); }

// Turns termios settings into register values, then programs them under the port lock. With a
// 1.8432 MHz clock the top rate is 1843200 / 16 = 115200, so 9600 baud gives divisor 12 and 300
// baud gives 384.
void serial8250_do_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned char cval = lcr_for(termios);
    unsigned int baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    // A zero rate is replaced, so the divisor calculation has a usable rate to work from.
    if (!baud)
        baud = 9600;
    unsigned int quot = serial8250_get_divisor(port, baud);
    // The divisor must fit the two 8-bit latch registers and must not be zero, hence the limits of
    // 1 and 0xffff.
    if (quot == 0)
        quot = 1;
    if (quot > 0xffff)
        quot = 0xffff;
    // The receive trigger of the table's FCR value once the FIFO is on.
    if ((up->capabilities & UART_CAP_FIFO) && up->fcr == 0)
        up->fcr = uart_config[port->type].fcr;

    unsigned long flags;
    // The interrupt handler takes the same lock. It must not run while the latch is open, because
    // offset 0 would then be the low divisor byte instead of the data register.
    uart_port_lock_irqsave(port, &flags);
    uart_update_timeout(port, termios->c_cflag, baud);
    // Selects which conditions may mark a character. Without INPCK a parity or framing error is
    // still counted by serial8250_rx_chars(), but the character goes on as TTY_NORMAL.
    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        // Overruns are ignored only when both breaks and parity errors are.
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }
    // With the receiver off, characters are still read out of the UART; the DR bit in this mask
    // marks them as unwanted.
    if (!(termios->c_cflag & CREAD))
        port->ignore_status_mask |= UART_LSR_DR;

    // Modem-status interrupts are needed for CTS flow control or when carrier matters (CLOCAL
    // clear). Clearing the bit first lets a new setting switch them off again.
    up->ier &= ~UART_IER_MSI;
    if (!(up->bugs & UART_BUG_NOMSR) && (termios->c_cflag & CRTSCTS || !(termios->c_cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    // Written before the latch opens, since offset 1 is the high divisor byte after that.
    serial_out(up, UART_IER, up->ier);

    // DLAB maps the divisor over offsets 0 and 1. Divisor 384 is 0x180, so DLL gets 0x80 and DLM
    // gets 1; the second LCR write closes the latch and sets the frame format.
    serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
    serial_out(up, UART_DLL, (int)(quot & 0xff));
    serial_out(up, UART_DLM, (int)(quot >> 8));
    serial_out(up, UART_LCR, cval);
    up->lcr = cval;
    if (up->capabilities & UART_CAP_FIFO)
        serial_out(up, UART_FCR, up->fcr);
    uart_port_unlock_irqrestore(port, flags);
}

// Reads characters until the line is dry or 256 passes are done, and hands each to the tty layer
// with an error flag. The caller passes an LSR value it has already read, because that read clears
// the error bits in the chip. The return value is the last LSR read, which serial8250_handle_irq()
// uses to decide about transmitting.
unsigned int serial8250_rx_chars(uart_8250_port *up, unsigned int lsr)
{
    uart_port *port = &up->port;
    // Bounded: a line that never runs dry cannot hold the CPU.
    int max_count = 256;
    do {
        unsigned int ch = 0;
        unsigned int flag = TTY_NORMAL;
        // A break can be signalled without data; ch then stays 0 and the receive register is not
        // read.
        if (lsr & UART_LSR_DR)
            ch = serial_in(up, UART_RX);
        port->icount.rx++;
        // Bits kept from an earlier LSR read are merged in once and then cleared, so they are
        // charged to a single character.
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;
        if (lsr & UART_LSR_BRK_ERROR_BITS) {
            if (lsr & UART_LSR_BI) {
                // A break also looks like a framing error, so those bits are dropped to count the
                // event once, as a break.
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (uart_handle_break(port))
                    goto next;
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            // Tested apart from the chain above: an overrun tells of a lost character and can
            // accompany any other error.
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            // Masking comes after the counting, so the statistics include errors the settings hide
            // from the reader.
            lsr &= port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        if (uart_prepare_sysrq_char(port, ch))
            goto next;
        uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
    next:
        // Characters that were swallowed arrive here too, so each pass fetches a fresh status and
        // uses up one of the 256.
        lsr = serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && --max_count > 0);
    return lsr;
}

// Loads at most one transmit burst. The caller must have seen THRE, because the loop does not look
// at the line status between characters.
void serial8250_tx_chars(uart_8250_port *up)
{
    uart_port *port = &up->port;
    circ_buf *xmit = &port->state->xmit;
    // The flow-control character goes out ahead of the buffer and even while output is stopped. It
    // is sent alone; the transmit interrupt stays as it is, so buffered data can follow.
    if (port->x_char) {
        serial_out(up, UART_TX, (int)port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    // With nothing to send, the transmit interrupt is masked; whoever queues data later must set
    // UART_IER_THRI again.
    if (!xmit->buf || uart_tx_stopped(port) || uart_circ_empty(xmit)) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
        return;
    }
    // Some table rows have a load size of 0, and so does a port that was not probed; one character
    // is then sent per call.
    int count = up->tx_loadsz ? (int)up->tx_loadsz : 1;
    do {
        serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
        // The mask wraps the index and works only while the buffer size is a power of two: the
        // step after the last slot gives 0.
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
    } while (--count > 0);
    // Writers are woken once the backlog is below WAKEUP_CHARS, not after each character.
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    if (uart_circ_empty(xmit)) {
        up->ier &= ~UART_IER_THRI;
        serial_out(up, UART_IER, up->ier);
    }
}

// Reading MSR clears its change bits, so whoever reads it must also act on them. Both the
// interrupt handler and serial8250_do_get_mctrl() go through here for that reason.
unsigned int serial8250_modem_status(uart_8250_port *up)
{
    uart_port *port = &up->port;
    unsigned int status = serial_in(up, UART_MSR);
    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    // Changes are acted on only when modem interrupts are wanted and the port has a state;
    // otherwise they are dropped, but the levels are still returned.
    if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}

// Serves whatever LSR and MSR show, and uses the passed IIR value only to tell whether an
// interrupt is pending. Returns 0 when it is not, else 1.
int serial8250_handle_irq(uart_port *port, unsigned int iir)
{
    uart_8250_port *up = up_to_u8250p(port);
    if (iir & UART_IIR_NO_INT)
        return 0;
    unsigned long flags;
    uart_port_lock_irqsave(port, &flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    bool received = false;
    if (lsr & (UART_LSR_DR | UART_LSR_BI)) {
        // The status is replaced by the last one read, so the THRE test below does not rely on a
        // value from before the receive loop.
        lsr = serial8250_rx_chars(up, lsr);
        received = true;
    }
    serial8250_modem_status(up);
    if ((lsr & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
        serial8250_tx_chars(up);
    uart_unlock_and_check_sysrq_irqrestore(port, flags);
    // The push waits until the port lock is released, and is skipped when no receive work was
    // done.
    if (received)
        tty_flip_buffer_push(&port->state->port);
    return 1;
}

// Translates the line levels to TIOCM bits: an MSR level of 0x90 (DCD and CTS) gives TIOCM_CAR |
// TIOCM_CTS.
unsigned int serial8250_do_get_mctrl(uart_port *port)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned int status = serial8250_modem_status(up);
    unsigned int ret = 0;
    if (status & UART_MSR_DCD)
        ret |= TIOCM_CAR;
    if (status & UART_MSR_RI)
        ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR)
        ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS)
        ret |= TIOCM_CTS;
    return ret;
}

// Builds MCR from nothing, so an output missing from mctrl is switched off; RTS and DTR alone give
// 0x03.
void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl)
{
    uart_8250_port *up = up_to_u8250p(port);
    unsigned char mcr = 0;
    if (mctrl & TIOCM_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= UART_MCR_LOOP;
    up->mcr = mcr;
    serial_out(up, UART_MCR, mcr);
}

const char *serial8250_type(uart_port *port)
{
    unsigned int type = port->type;
    // The range test must come first, as it guards the table access. Type 500 fails it, and type
    // 16 falls in an empty slot; both give "unknown".
    if (type >= PORT_8250_NR_TYPES || !uart_config[type].name)
        type = PORT_UNKNOWN;
    return uart_config[type].name;
}

// Polls and writes without using interrupts or taking the port lock. When the tries run out, the
// character is written anyway.
void serial8250_console_putchar(uart_port *port, unsigned char ch)
{
    uart_8250_port *up = up_to_u8250p(port);
    // Bounded wait: a dead UART must not hang the log.
    for (int tries = 0; tries < 100000; tries++)
        if (serial_in(up, UART_LSR) & UART_LSR_THRE)
            break;
    serial_out(up, UART_TX, ch);
}

} // extern "C"
