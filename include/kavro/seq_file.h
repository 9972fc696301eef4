// Sequential text output into a buffer: what the show routines of proc
// files and of the mount tables write into.
#pragma once

#include <kavro/mutex.h>
#include <kavro/types.h>
#include <stdarg.h>

struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct seq_operations;

struct seq_file {
    char *buf;
    size_t size;  // bytes of buf
    size_t count; // bytes written (may pass size: the output overflowed)
    void *private_data;
    // The iterator form (seq_open): the records are produced by op, one
    // show at a time, into buf; from is the first byte not yet copied out.
    size_t from;
    loff_t_k index;
    loff_t_k read_pos;
    mutex lock;
    const seq_operations *op;
    int poll_event;
    const file *file_of;
    size_t pad_until; // seq_setwidth: where seq_pad pads to
};

// start returns the record at *pos (or SEQ_START_TOKEN, or null at the
// end), next advances *pos and returns the following one, show formats one.
struct seq_operations {
    void *(*start)(seq_file *m, loff_t_k *pos);
    void (*stop)(seq_file *m, void *v);
    void *(*next)(seq_file *m, void *v, loff_t_k *pos);
    int (*show)(seq_file *m, void *v);
};
#define SEQ_START_TOKEN ((void *)1)
#define SEQ_SKIP 1

extern "C" {
void seq_init_buffer(seq_file *m, char *buf, size_t size);
void seq_printf(seq_file *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
void seq_write(seq_file *m, const void *data, size_t len);
// Writes s with the characters of esc (and backslashes) as octal escapes.
void seq_escape(seq_file *m, const char *s, const char *esc);
void seq_pad(seq_file *m, char c);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);

// The file side: open, read, seek and release of a seq_file-backed file.
int seq_open(file *f, const seq_operations *op);
int seq_open_private(file *f, const seq_operations *op, int psize);
void *__seq_open_private(file *f, const seq_operations *op, int psize);
ssize_t_k seq_read(file *f, char *ubuf, size_t size, loff_t_k *ppos);
ssize_t_k seq_read_iter(kiocb *iocb, iov_iter *iter);
loff_t_k seq_lseek(file *f, loff_t_k offset, int whence);
int seq_release(inode *ino, file *f);
int seq_release_private(inode *ino, file *f);
int single_open(file *f, int (*show)(seq_file *m, void *v), void *data);
int single_open_size(file *f, int (*show)(seq_file *m, void *v), void *data, size_t size);
int single_release(inode *ino, file *f);
}

static inline bool seq_has_overflowed(const seq_file *m) { return m->count > m->size; }
// Marks the output `width` bytes on from here for seq_pad.
static inline void seq_setwidth(seq_file *m, size_t width) { m->pad_until = m->count + width; }
