// Buffered streams: a read chain and a write chain of buffers in front of a
// transport (write, free, read-blocking and poll callbacks), driven by the
// event loop. flumo_fd is the stock transport over a file descriptor.
#pragma once

#include <vadudevud/uloop.h>

#include <cstdarg>

struct flumo;

struct flumo_buf {
    flumo_buf *next;
    char *data;  // first unread (unsent) byte
    char *tail;  // first free byte
    char *end;   // end of storage
    char head[];
};

struct flumo_buf_list {
    flumo_buf *head;
    flumo_buf *data_tail;  // receives the next bytes
    flumo_buf *tail;
    int (*alloc)(flumo *s, flumo_buf_list *l);
    int data_bytes;
    int min_buffers;
    int max_buffers;  // <= 0: no limit
    int buffer_len;
    int buffers;
};

// read_blocked bits
#define FLUMO_READ_BLOCKED_USER (1 << 0)
#define FLUMO_READ_BLOCKED_FULL (1 << 1)

struct flumo {
    flumo_buf_list r, w;
    uloop_timeout state_change;
    flumo *next;

    void (*notify_read)(flumo *s, int bytes_new);
    void (*notify_write)(flumo *s, int bytes);
    void (*notify_state)(flumo *s);

    int (*write)(flumo *s, const char *buf, int len, bool more);
    void (*free)(flumo *s);
    void (*set_read_blocked)(flumo *s);
    bool (*poll)(flumo *s);

    bool string_data;
    bool write_error;
    bool eof;
    bool eof_write_done;
    int read_blocked;
};

struct flumo_fd {
    flumo stream;
    uloop_fd fd;
};

void flumo_init_defaults(flumo *s);
void flumo_free(flumo *s);

char *flumo_reserve(flumo *s, int min, int *maxlen);
void flumo_fill_read(flumo *s, int len);
char *flumo_get_read_buf(flumo *s, int *len);
void flumo_consume(flumo *s, int len);
int flumo_read(flumo *s, char *buf, int buflen);
void flumo_set_read_blocked(flumo *s, bool set);

int flumo_write(flumo *s, const char *buf, int len, bool more);
bool flumo_write_pending(flumo *s);
int flumo_vprintf(flumo *s, const char *format, va_list arg) __attribute__((format(printf, 2, 0)));
int flumo_printf(flumo *s, const char *format, ...) __attribute__((format(printf, 2, 3)));

static inline int flumo_pending_write(flumo *s) { return s->w.data_bytes; }
static inline bool flumo_poll(flumo *s) { return s->poll ? s->poll(s) : false; }

void flumo_fd_init(flumo_fd *sf, int fd);
