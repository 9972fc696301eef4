// The early consoles known to the kernel, in the order they are searched.
#include <kavro/serial_core.h>

extern "C" {
constinit const earlycon_id earlycon_table[EARLYCON_TABLE_SIZE] = {
    {"uart", "snps,dw-apb-uart", early_serial8250_setup},
    {"uart", "nvidia,tegra20-uart", early_serial8250_setup},
    {"ns16550a", "ns16550a", early_serial8250_setup},
    {"ns16550", "ns16550", early_serial8250_setup},
    {"uart", "", early_serial8250_setup},
    {"uart8250", "", early_serial8250_setup},
    {"qdf2400_e44", "", qdf2400_e44_early_console_setup},
    {"pl011", "arm,sbsa-uart", pl011_early_console_setup},
    {"pl011", "arm,pl011", pl011_early_console_setup},
};
}
