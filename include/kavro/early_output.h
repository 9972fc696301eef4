// Early character output: the boot console used before any driver model
// exists. The UART is found through the device tree handed over in r2.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Finds the PL011 named by /chosen "stdout-path" (or else the first node
// compatible with "arm,pl011") and makes it the early output.
// Returns 0, or -ENODEV when the tree names no usable PL011.
int early_pl011_setup(const void *fdt);

// The register base chosen by early_pl011_setup, 0 when none.
uintptr_t early_pl011_base();

void early_putc(char c);
void early_write(const char *s, size_t len);
void early_puts(const char *s);
// Prints "0x" and eight hexadecimal digits.
void early_puthex(uint32_t v);
