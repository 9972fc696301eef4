// The early output routines of the 8250/16550 and PL011 UARTs: polled
// transmission, one character at a time.
#include <kavro/errno.h>
#include <kavro/serial_core.h>

namespace {

// 16550 registers (in units of the register shift).
constexpr unsigned UART_TX = 0;
constexpr unsigned UART_LSR = 5;
constexpr u32 UART_LSR_THRE = 0x20;
constexpr u32 UART_LSR_TEMT = 0x40;

// PL011 registers (byte offsets) and flag bits.
constexpr unsigned UART01x_DR = 0x00;
constexpr unsigned UART01x_FR = 0x18;
constexpr u32 UART01x_FR_TXFF = 0x20;
constexpr u32 UART01x_FR_BUSY = 0x08;
constexpr u32 UART011_FR_TXFE = 0x80;

uart_port *port_of(console *con) { return &((earlycon_device *)con->data)->port; }

template <typename Putc>
void write_lines(const char *s, unsigned n, Putc putc)
{
    for (unsigned i = 0; i < n; i++) {
        if (s[i] == '\n')
            putc('\r');
        putc(s[i]);
    }
}

void serial8250_early_write(console *con, const char *s, unsigned n)
{
    uart_port *port = port_of(con);
    write_lines(s, n, [&](char c) {
        while (!(serial_early_read(port, UART_LSR) & UART_LSR_THRE)) {
        }
        serial_early_write(port, UART_TX, (u8)c);
    });
    while ((serial_early_read(port, UART_LSR) & (UART_LSR_TEMT | UART_LSR_THRE)) !=
           (UART_LSR_TEMT | UART_LSR_THRE)) {
    }
}

// The PL011's registers are 32 bits apart from its own layout: offsets are
// byte offsets, accessed with the port's width.
u32 pl011_read(const uart_port *port, unsigned off)
{
    volatile u8 *a = port->membase + off;
    if (port->iotype == UPIO_MEM32)
        return *(volatile u32 *)a;
    if (port->iotype == UPIO_MEM32BE)
        return __builtin_bswap32(*(volatile u32 *)a);
    return *(volatile u16 *)a;
}

void pl011_write(const uart_port *port, unsigned off, u32 v)
{
    volatile u8 *a = port->membase + off;
    if (port->iotype == UPIO_MEM32)
        *(volatile u32 *)a = v;
    else if (port->iotype == UPIO_MEM32BE)
        *(volatile u32 *)a = __builtin_bswap32(v);
    else
        *a = (u8)v;
}

void pl011_early_write(console *con, const char *s, unsigned n)
{
    uart_port *port = port_of(con);
    write_lines(s, n, [&](char c) {
        while (pl011_read(port, UART01x_FR) & UART01x_FR_TXFF) {
        }
        pl011_write(port, UART01x_DR, (u8)c);
    });
    while (pl011_read(port, UART01x_FR) & UART01x_FR_BUSY) {
    }
}

// This variant's busy flag cannot be trusted: wait for an empty FIFO.
void qdf2400_e44_early_write(console *con, const char *s, unsigned n)
{
    uart_port *port = port_of(con);
    write_lines(s, n, [&](char c) {
        while (pl011_read(port, UART01x_FR) & UART01x_FR_TXFF) {
        }
        pl011_write(port, UART01x_DR, (u8)c);
        while (!(pl011_read(port, UART01x_FR) & UART011_FR_TXFE)) {
        }
    });
}

} // namespace

extern "C" {

int early_serial8250_setup(earlycon_device *dev, const char *options)
{
    if (!dev->port.membase)
        return -ENODEV;
    dev->con->write = serial8250_early_write;
    return 0;
}

int pl011_early_console_setup(earlycon_device *dev, const char *options)
{
    if (!dev->port.membase)
        return -ENODEV;
    dev->con->write = pl011_early_write;
    return 0;
}

int qdf2400_e44_early_console_setup(earlycon_device *dev, const char *options)
{
    if (!dev->port.membase)
        return -ENODEV;
    dev->con->write = qdf2400_e44_early_write;
    return 0;
}

} // extern "C"
