// UART ports as the serial layer sees them, and the early consoles that
// print before the driver model runs.
#pragma once

#include <kavro/console.h>
#include <kavro/types.h>

// How the registers are reached.
#define UPIO_PORT 0    // I/O ports
#define UPIO_MEM 2     // 8-bit memory accesses
#define UPIO_MEM32 3   // 32-bit little-endian
#define UPIO_MEM32BE 6 // 32-bit big-endian
#define UPIO_MEM16 7   // 16-bit

struct uart_port {
    unsigned long iobase;
    u8 *membase;
    phys_addr_t mapbase;
    unsigned int iotype;
    unsigned int regshift;
    unsigned int uartclk;
    unsigned int flags;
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
