// Character output, halting and the checks that end in a halt: division by
// zero, the stack protector and the buffer-checked copies.
#include "runtime.h"

#include <kavro/string.h>

#ifdef KAVRO_HOST
#include <stdio.h>
#include <stdlib.h>
#endif

extern "C" {

#if defined(KAVRO_HOST)
// Host build of the run time: the board output is the standard error, and a
// halt ends the process, so tests can read the message and the halt.
void wrapper_putc(char c) { fputc(c, stderr); }
#elif defined(WRAPPER_DEBUG_UART)
// Test-only wrappers route the output to the PL011 of QEMU's virt machine.
// The shipped wrapper never has this.
void wrapper_putc(char c)
{
    volatile uint32_t *uart = (volatile uint32_t *)WRAPPER_DEBUG_UART;
    while (uart[0x18 / 4] & (1u << 5)) { // transmit FIFO full
    }
    uart[0] = (uint8_t)c;
}
#else
// This board has no output the wrapper may use: each character is formed
// and handed over, and goes nowhere.
void wrapper_putc(char c)
{
    asm volatile("" : : "r"(c));
}
#endif

void wrapper_puts(const char *s)
{
    while (*s)
        wrapper_putc(*s++);
}

[[noreturn]] void wrapper_halt(const char *message)
{
    wrapper_puts("\n\n");
    wrapper_puts(message);
    wrapper_puts("\n\n -- System halted");
#ifdef KAVRO_HOST
    fflush(stderr);
    _Exit(70);
#else
    for (;;)
        asm volatile("");
#endif
}

size_t wrapper_strnlen_chk(const char *s, size_t max, size_t buf_size)
{
    size_t n = strnlen(s, max < buf_size ? max : buf_size);
    // A string that runs to the end of its buffer without a terminator, while
    // the caller allowed more, would be read past the buffer.
    if (max > buf_size && n == buf_size)
        wrapper_halt("detected buffer overflow");
    return n;
}

void *wrapper_memcpy_chk(void *dst, const void *src, size_t n, size_t dst_size)
{
    if (n > dst_size)
        wrapper_halt("detected buffer overflow");
    return memcpy(dst, src, n);
}

char *wrapper_strcpy_chk(char *dst, const char *src, size_t dst_size)
{
    size_t n = strnlen(src, dst_size);
    if (n == dst_size)
        wrapper_halt("detected buffer overflow");
    return (char *)memcpy(dst, src, n + 1);
}

#ifndef KAVRO_HOST
// The stack protector's guard is a fixed word of the read-only data: the
// wrapper has no source of randomness before it runs.
extern const uintptr_t __stack_chk_guard;
const uintptr_t __stack_chk_guard = 0x2e8b6c19u;

[[noreturn]] void __stack_chk_fail()
{
    wrapper_halt("stack-protector: Kernel stack is corrupted\n");
}

int __aeabi_idiv0(int) { wrapper_halt("Attempting division by 0!"); }
long long __aeabi_ldiv0(long long) { wrapper_halt("Attempting division by 0!"); }
#endif

} // extern "C"
