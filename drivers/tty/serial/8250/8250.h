// The 8250/16550 family: registers, the port-type table and the port
// record shared by the driver's files.
#pragma once

#include <kavro/serial_core.h>

// Registers, in units of the port's register shift.
#define UART_RX 0  // receive buffer (read)
#define UART_TX 0  // transmit holding (write)
#define UART_DLL 0 // divisor latch, low (with LCR_DLAB)
#define UART_DLM 1 // divisor latch, high (with LCR_DLAB)
#define UART_IER 1
#define UART_IIR 2 // read
#define UART_FCR 2 // write
#define UART_EFR 2 // with LCR 0xBF
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7

#define UART_IER_MSI 0x08
#define UART_IER_RLSI 0x04
#define UART_IER_THRI 0x02
#define UART_IER_RDI 0x01

#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x0e
#define UART_IIR_MSI 0x00
#define UART_IIR_THRI 0x02
#define UART_IIR_RDI 0x04
#define UART_IIR_RLSI 0x06
#define UART_IIR_RX_TIMEOUT 0x0c
#define UART_IIR_64BYTE_FIFO 0x20
#define UART_IIR_FIFO_ENABLED 0xc0

#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR7_64BYTE 0x20

#define UART_LCR_DLAB 0x80
#define UART_LCR_SBC 0x40
#define UART_LCR_SPAR 0x20
#define UART_LCR_EPAR 0x10
#define UART_LCR_PARITY 0x08
#define UART_LCR_STOP 0x04
#define UART_LCR_WLEN5 0x00
#define UART_LCR_WLEN6 0x01
#define UART_LCR_WLEN7 0x02
#define UART_LCR_WLEN8 0x03
#define UART_LCR_CONF_MODE_B 0xbf

#define UART_MCR_LOOP 0x10
#define UART_MCR_OUT2 0x08
#define UART_MCR_OUT1 0x04
#define UART_MCR_RTS 0x02
#define UART_MCR_DTR 0x01

#define UART_LSR_FIFOE 0x80
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_LSR_BI 0x10
#define UART_LSR_FE 0x08
#define UART_LSR_PE 0x04
#define UART_LSR_OE 0x02
#define UART_LSR_DR 0x01
#define UART_LSR_BRK_ERROR_BITS (UART_LSR_BI | UART_LSR_FE | UART_LSR_PE | UART_LSR_OE)
// Set on every character so that !CREAD can ignore them all.
#define UART_LSR_DUMMY_RX 0x100

#define UART_MSR_DCD 0x80
#define UART_MSR_RI 0x40
#define UART_MSR_DSR 0x20
#define UART_MSR_CTS 0x10
#define UART_MSR_DDCD 0x08
#define UART_MSR_TERI 0x04
#define UART_MSR_DDSR 0x02
#define UART_MSR_DCTS 0x01
#define UART_MSR_ANY_DELTA 0x0f

// Port types (numbers of the table).
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_BRCM_TRUMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_RT2880 29
#define PORT_16550A_FSL64 30
#define PORT_NPCM 40
#define PORT_ASPEED_VUART 42
#define PORT_DA830 95
#define PORT_MTK_BTIF 117
#define PORT_SUNIX 121
#define PORT_8250_NR_TYPES 122

// Capabilities of a port type (the table's flags word).
#define UART_CAP_FIFO (1u << 8)   // a working FIFO
#define UART_CAP_EFR (1u << 9)    // the enhanced feature register
#define UART_CAP_SLEEP (1u << 10) // sleep mode
#define UART_CAP_AFE (1u << 11)   // automatic flow control
#define UART_CAP_UUE (1u << 12)   // the unit-enable bit in IER
#define UART_CAP_RTOIE (1u << 13) // receive time-out interrupt enable in IER
#define UART_CAP_HFIFO (1u << 14) // a transmit FIFO that refills in one go
// Work-arounds.
#define UART_BUG_NOMSR (1u << 3) // no usable modem status
#define UART_BUG_TXEN (1u << 1)  // no THRE interrupt after enabling it

// One record of the port-type table.
struct serial8250_config {
    const char *name;
    unsigned short fifo_size;
    unsigned short tx_loadsz;
    unsigned char fcr;
    unsigned char rxtrig_bytes[4];
    unsigned int flags;
};

struct uart_8250_port {
    uart_port port;
    unsigned int capabilities;
    unsigned int bugs;
    unsigned int tx_loadsz;
    unsigned char acr;
    unsigned char fcr;
    unsigned char ier;
    unsigned char lcr;
    unsigned char mcr;
    unsigned char lsr_saved_flags;
    unsigned char msr_saved_flags;
};

static inline uart_8250_port *up_to_u8250p(uart_port *port) { return container_of(port, uart_8250_port, port); }

extern "C" {
// The table, indexed by port type; empty slots have no name.
extern const serial8250_config uart_config[PORT_8250_NR_TYPES];
extern unsigned int skip_txen_test;

static inline unsigned int serial_in(uart_8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
static inline void serial_out(uart_8250_port *up, int offset, int value) { up->port.serial_out(&up->port, offset, value); }

// Register access by iotype (the port's serial_in/serial_out).
void serial8250_set_io_accessors(uart_port *port);
// Tells the port's type by probing its registers (PORT_UNKNOWN when
// nothing answers) and takes the type's FIFO settings.
void serial8250_autoconfig(uart_8250_port *up);
void serial8250_clear_fifos(uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(uart_8250_port *up);
// Speed, frame and FIFO from termios; the divisor for the port's clock.
void serial8250_do_set_termios(uart_port *port, ktermios *termios, const ktermios *old);
unsigned int serial8250_get_divisor(uart_port *port, unsigned int baud);
// The interrupt work: received characters (returns the LSR seen last),
// the transmit FIFO, the modem status.
unsigned int serial8250_rx_chars(uart_8250_port *up, unsigned int lsr);
void serial8250_tx_chars(uart_8250_port *up);
unsigned int serial8250_modem_status(uart_8250_port *up);
int serial8250_handle_irq(uart_port *port, unsigned int iir);
unsigned int serial8250_do_get_mctrl(uart_port *port);
void serial8250_do_set_mctrl(uart_port *port, unsigned int mctrl);
const char *serial8250_type(uart_port *port);
void serial8250_console_putchar(uart_port *port, unsigned char ch);

// The driver's port slots, for bus drivers (PCI and others).
uart_8250_port *serial8250_get_port(int line);
int serial8250_register_8250_port(const uart_8250_port *up);
void serial8250_unregister_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, uart_port *up, u32 *capabilities));
void serial8250_rpm_get(uart_8250_port *up);
}
