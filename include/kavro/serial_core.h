// UART ports as the serial layer sees them, and the early consoles that
// print before the driver model runs.
#pragma once

#include <kavro/console.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

// How the registers are reached.
#define UPIO_PORT 0    // I/O ports
#define UPIO_MEM 2     // 8-bit memory accesses
#define UPIO_MEM32 3   // 32-bit little-endian
#define UPIO_MEM32BE 6 // 32-bit big-endian
#define UPIO_MEM16 7   // 16-bit

struct uart_port;
struct uart_state;
struct uart_driver;
struct tty_driver;
struct ktermios;
struct device;

// Counters of one port (TIOCGICOUNT).
struct uart_icount {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk;
    u32 buf_overrun; // characters the flip buffer had no room for
};

// What a UART driver gives the serial core. Called with the port lock held
// unless noted.
struct uart_ops {
    unsigned int (*tx_empty)(uart_port *port); // TIOCSER_TEMT when the transmitter is idle
    void (*set_mctrl)(uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *port);
    void (*stop_tx)(uart_port *port);
    void (*start_tx)(uart_port *port);
    void (*throttle)(uart_port *port);
    void (*unthrottle)(uart_port *port);
    void (*send_xchar)(uart_port *port, char ch);
    void (*stop_rx)(uart_port *port);
    void (*enable_ms)(uart_port *port);
    void (*break_ctl)(uart_port *port, int ctl); // unlocked
    int (*startup)(uart_port *port);             // unlocked
    void (*shutdown)(uart_port *port);           // unlocked
    void (*flush_buffer)(uart_port *port);
    // Applies speed, frame and the status masks; unlocked.
    void (*set_termios)(uart_port *port, ktermios *termios, const ktermios *old);
    const char *(*type)(uart_port *port);
    void (*release_port)(uart_port *port);
    int (*request_port)(uart_port *port);
    void (*config_port)(uart_port *port, int flags);
    int (*verify_port)(uart_port *port, struct serial_struct *ser);
};

// Modem-control bits (TIOCM_*), unless the ioctl header gave them.
#ifndef TIOCM_LE
#define TIOCM_LE 0x001
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_ST 0x008
#define TIOCM_SR 0x010
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
#define TIOCM_CD TIOCM_CAR
#define TIOCM_RI TIOCM_RNG
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000
#endif
#ifndef TIOCSER_TEMT
#define TIOCSER_TEMT 0x01
#endif

// Port flags (uart_port::flags).
#define UPF_FOURPORT (1u << 1)
#define UPF_SAK (1u << 2)
#define UPF_SPD_HI (1u << 4)
#define UPF_SPD_VHI (1u << 5)
#define UPF_SPD_CUST (UPF_SPD_HI | UPF_SPD_VHI)
#define UPF_SPD_SHI (1u << 12)
#define UPF_SPD_WARP (UPF_SPD_HI | UPF_SPD_SHI)
#define UPF_SPD_MASK (UPF_SPD_HI | UPF_SPD_VHI | UPF_SPD_SHI)
#define UPF_SKIP_TEST (1u << 6)
#define UPF_LOW_LATENCY (1u << 13)
#define UPF_BUGGY_UART (1u << 14)
#define UPF_FIXED_PORT (1u << 29)
#define UPF_SHARE_IRQ (1u << 24)
#define UPF_BOOT_AUTOCONF (1u << 28)
#define UPF_FIXED_TYPE (1u << 27)
#define UPF_IOREMAP (1u << 31)

// config_port flags.
#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

// Port types the core itself knows (the 8250 table has the rest).
#define PORT_UNKNOWN 0
#define PORT_AMBA 32

// Characters waiting to be sent: a power-of-two ring.
#define UART_XMIT_SIZE 4096
struct circ_buf {
    char *buf;
    int head;
    int tail;
};
#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))

struct uart_port {
    unsigned long iobase;
    u8 *membase;
    phys_addr_t mapbase;
    unsigned int iotype;
    unsigned int regshift;
    unsigned int uartclk;
    unsigned int flags;
    // The rest is the serial core's.
    spinlock_t lock;
    // Register access of ports whose driver lets the core pick it.
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int fifosize;
    unsigned int type;
    unsigned int line;
    unsigned int mapsize;
    const uart_ops *ops;
    device *dev;
    uart_state *state;
    uart_icount icount;
    console *cons;
    // Status bits of received characters: read_status_mask selects the
    // ones reported, ignore_status_mask the ones whose characters are
    // dropped.
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    unsigned int timeout; // jiffies for a full FIFO at the current speed
    unsigned int custom_divisor;
    unsigned int mctrl;
    unsigned int x_char;
    bool hw_stopped;
    bool has_sysrq;
    bool console_reinit;
    // The system-request window after a break (jiffies; 0: closed), and a
    // key taken in the interrupt handler that runs once the lock is dropped.
    unsigned long sysrq;
    unsigned int sysrq_ch;
    // The console's settings, which the line takes at its first open.
    unsigned int cons_cflag;
    unsigned int cons_ispeed;
    unsigned int cons_ospeed;
    void *private_data;
};

// One line of a uart_driver: its terminal port, the port and the
// characters queued for sending.
struct uart_state {
    tty_port port;
    int pm_state;
    circ_buf xmit;
    uart_port *uport;
    // Writers are woken from here, in process context: the transmit
    // interrupt only schedules it.
    work_struct tx_wakeup;
};

struct uart_driver {
    const char *driver_name;
    const char *dev_name; // "ttyAMA", "ttyS"
    int major;
    int minor;
    int nr;
    console *cons;
    // Filled by uart_register_driver.
    uart_state *state;
    tty_driver *tty_drv;
};

struct earlycon_device {
    console *con;
    uart_port port;
    char options[32];
    unsigned int baud;
};

// One early console: name (up to 15 characters), device-tree compatible
// (empty: chosen by name only) and its set-up, which fills con->write.
struct earlycon_id {
    char name[16];
    char compatible[128];
    int (*setup)(earlycon_device *dev, const char *options);
};

#define EARLYCON_TABLE_SIZE 9

extern "C" {
// The early consoles, searched in order.
extern const earlycon_id earlycon_table[EARLYCON_TABLE_SIZE];
int early_serial8250_setup(earlycon_device *dev, const char *options);
int qdf2400_e44_early_console_setup(earlycon_device *dev, const char *options);
int pl011_early_console_setup(earlycon_device *dev, const char *options);
// The table the early console code searches; the linker's unless a test
// sets another.
extern const earlycon_id *earlycon_table_begin, *earlycon_table_end;

// "earlycon[=name,options]" and "console=" in the early pass.
int setup_earlycon(char *buf);
// The early console named by /chosen "stdout-path".
int early_init_dt_scan_chosen_stdout();
// Maps device registers before the kernel's page tables exist (arch).
void *early_io_map(phys_addr_t phys, size_t size);

// Register access by iotype.
u32 serial_early_read(const uart_port *port, unsigned offset);
void serial_early_write(const uart_port *port, unsigned offset, u32 value);
// Test hook: forgets the registered early console.
void earlycon_reset_for_test();
}

extern "C" {
int uart_register_driver(uart_driver *drv);
void uart_unregister_driver(uart_driver *drv);
// Adds port at line port->line: configures it, makes its terminal line and
// registers the driver's console when the port is the console's.
int uart_add_one_port(uart_driver *drv, uart_port *port);
int uart_remove_one_port(uart_driver *drv, uart_port *port);

// Received characters. status is the driver's error word for ch, overrun
// its overrun bit: an overrun adds a TTY_OVERRUN character after ch. A
// character the flip buffer has no room for is dropped and counted in
// icount.buf_overrun.
void uart_insert_char(uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
// A break on a console port opens the system-request window (5 s):
// returns 1 when the break is taken for that.
int uart_handle_break(uart_port *port);
// The key after a break runs handle_sysrq: returns 1 when ch was taken.
int uart_handle_sysrq_char(uart_port *port, unsigned int ch);
// The same, for a handler holding the port lock: the key is kept and runs
// in uart_unlock_and_check_sysrq once the lock is dropped.
int uart_prepare_sysrq_char(uart_port *port, unsigned int ch);
void uart_unlock_and_check_sysrq_irqrestore(uart_port *port, unsigned long flags);
void uart_unlock_and_check_sysrq(uart_port *port);

// Wakes writers when the ring has room again (called by the driver's
// transmit path, in any context: the wake-up itself runs from a worker).
void uart_write_wakeup(uart_port *port);
// Modem status changes.
void uart_handle_dcd_change(uart_port *port, bool active);
void uart_handle_cts_change(uart_port *port, bool active);

// Console output: every "\n" becomes "\r\n".
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *port, unsigned char ch));
// The speed of termios within [min, max]; falls back to old, then to the
// nearest limit, and writes the speed used back to termios. 0 if none fits.
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old,
                                unsigned int min, unsigned int max);
// The 16x divisor of baud for the port's clock (rounded).
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
// port->timeout from the frame size and speed.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
// Bits per character frame (start, data, parity, stop bits).
unsigned int tty_get_frame_size(unsigned int cflag);

// The serial console: "console=ttyAMA0,115200n8" options and the terminal
// behind the console.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
tty_driver *uart_console_device(console *co, int *index);
// Is port the one its driver's console prints on?
bool uart_console(const uart_port *port);
}

static inline void uart_port_lock_irqsave(uart_port *port, unsigned long *flags)
{
    spin_lock_irqsave(&port->lock, *flags);
}
static inline void uart_port_unlock_irqrestore(uart_port *port, unsigned long flags)
{
    spin_unlock_irqrestore(&port->lock, flags);
}
static inline bool uart_circ_empty(const circ_buf *c) { return c->head == c->tail; }
static inline int uart_circ_chars_pending(const circ_buf *c) { return CIRC_CNT(c->head, c->tail, UART_XMIT_SIZE); }
static inline bool uart_tx_stopped(const uart_port *port)
{
    const tty_struct *tty = port->state ? port->state->port.tty : nullptr;
    return (tty && tty->stopped) || port->hw_stopped;
}
#define WAKEUP_CHARS 256
