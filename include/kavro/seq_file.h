// Sequential text output into a buffer: what the show routines of proc
// files and of the mount tables write into.
#pragma once

#include <kavro/types.h>
#include <stdarg.h>

struct seq_file {
    char *buf;
    size_t size;  // bytes of buf
    size_t count; // bytes written (may pass size: the output overflowed)
    void *private_data;
};

extern "C" {
void seq_init_buffer(seq_file *m, char *buf, size_t size);
void seq_printf(seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
void seq_write(seq_file *m, const void *data, size_t len);
// Writes s with the characters of esc (and backslashes) as octal escapes.
void seq_escape(seq_file *m, const char *s, const char *esc);
}

static inline bool seq_has_overflowed(const seq_file *m) { return m->count > m->size; }
