// Sequential text output. The buffer is fixed; a show routine that passes
// its end marks the output as overflowed, so that the caller can retry with
// a larger one.
#include <kavro/kernel.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

extern "C" {

void seq_init_buffer(seq_file *m, char *buf, size_t size)
{
    m->buf = buf;
    m->size = size;
    m->count = 0;
}

void seq_write(seq_file *m, const void *data, size_t len)
{
    if (m->count < m->size) {
        size_t room = m->size - m->count;
        memcpy(m->buf + m->count, data, len < room ? len : room);
    }
    m->count += len;
}

void seq_putc(seq_file *m, char c) { seq_write(m, &c, 1); }

void seq_puts(seq_file *m, const char *s) { seq_write(m, s, strlen(s)); }

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
    size_t room = m->count < m->size ? m->size - m->count : 0;
    // A full buffer still counts what did not fit.
    char probe[1];
    int n = room ? KAVRO_PRINTFN(vsnprintf)(m->buf + m->count, room, fmt, args)
                 : KAVRO_PRINTFN(vsnprintf)(probe, sizeof probe, fmt, args);
    if (n > 0)
        m->count += (size_t)n;
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    seq_vprintf(m, fmt, ap);
    va_end(ap);
}

void seq_escape(seq_file *m, const char *s, const char *esc)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '\\' || strchr(esc, c)) {
            char o[4] = {'\\', (char)('0' + (c >> 6)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7))};
            seq_write(m, o, 4);
        } else {
            seq_putc(m, (char)c);
        }
    }
}

} // extern "C"
