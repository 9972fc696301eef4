// The /proc/crypto text and the small formatter behind it and behind
// instance names.
#include "internal.h"

#include <kavro/string.h>
#include <stdarg.h>

namespace {

// Output cursor that stops storing at the end of the buffer but keeps counting, so count ends as
// the length the full text needs. The last byte is held back for the terminator: with size 4,
// "hello" stores "hel" while count reaches 5. With size 0 nothing is stored, so buf may be null.
struct fmt_out {
    char *buf;
    size_t size;
    size_t count;
    void put(char c)
    {
        if (count + 1 < size)
            buf[count] = c;
        count++;
    }
};

void put_unsigned(fmt_out *o, unsigned long long v, unsigned base)
{
    // Digits come out lowest first and are then printed backwards: 305 in base 10 fills tmp with
    // 5, 0, 3. The do loop makes zero print as one digit. A 64-bit value has at most 20 decimal
    // digits, so 24 places are enough for bases 10 and 16; base 2 would not fit.
    char tmp[24];
    int n = 0;
    do {
        unsigned d = v % base;
        tmp[n++] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v);
    while (n)
        o->put(tmp[--n]);
}

void format(fmt_out *o, const char *fmt, va_list ap)
{
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o->put(*fmt);
            continue;
        }
        switch (*++fmt) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            while (*s)
                o->put(*s++);
            break;
        }
        case 'd': {
            int v = va_arg(ap, int);
            if (v < 0) {
                o->put('-');
                // Widened before negating because the lowest int has no positive int counterpart:
                // -2147483648 prints the sign and then 2147483648.
                put_unsigned(o, -(long long)v, 10);
            } else {
                put_unsigned(o, v, 10);
            }
            break;
        }
        case 'u':
            put_unsigned(o, va_arg(ap, unsigned int), 10);
            break;
        case 'x':
            put_unsigned(o, va_arg(ap, unsigned int), 16);
            break;
        case 'c':
            o->put((char)va_arg(ap, int));
            break;
        case '%':
            o->put('%');
            break;
        // A lone % at the end must stop here, since the loop's own step would move past the
        // terminator.
        case '\0':
            return;
        // Widths and length modifiers are not parsed: "%5d" comes out as written and takes no
        // argument.
        default:
            o->put('%');
            o->put(*fmt);
            break;
        }
    }
}

void fmt_finish(fmt_out *o)
{
    if (o->size)
        o->buf[o->count < o->size ? o->count : o->size - 1] = '\0';
}

} // namespace

int crypto_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    fmt_out o{buf, size, 0};
    va_list ap;
    va_start(ap, fmt);
    format(&o, fmt, ap);
    va_end(ap);
    fmt_finish(&o);
    // The untruncated length, so a result of size or more tells the caller that text was cut.
    return (int)o.count;
}

void crypto_text_printf(crypto_text *t, const char *fmt, ...)
{
    // Resumes at t->count, where the previous call left its terminator, so the pieces join up.
    // Once count has passed size, further calls only add to the count.
    fmt_out o{t->buf, t->size, t->count};
    va_list ap;
    va_start(ap, fmt);
    format(&o, fmt, ap);
    va_end(ap);
    t->count = o.count;
    fmt_finish(&o);
}

void crypto_show_alg(crypto_text *t, crypto_alg *alg)
{
    crypto_text_printf(t, "name         : %s\n", alg->cra_name);
    crypto_text_printf(t, "driver       : %s\n", alg->cra_driver_name);
    crypto_text_printf(t, "module       : %s\n", alg->cra_module ? "module" : "kernel");
    crypto_text_printf(t, "priority     : %d\n", alg->cra_priority);
    crypto_text_printf(t, "refcnt       : %u\n", (unsigned)__atomic_load_n(&alg->cra_refcnt, __ATOMIC_RELAXED));
    crypto_text_printf(t, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
    crypto_text_printf(t, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");

    // Larvals are picked out by flag first, so the show hook of a type is not called for them.
    if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
        crypto_text_printf(t, "type         : larval\n");
        crypto_text_printf(t, "flags        : 0x%x\n", alg->cra_flags);
    } else if (alg->cra_type && alg->cra_type->show) {
        alg->cra_type->show(t, alg);
    } else {
        switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
        case CRYPTO_ALG_TYPE_CIPHER:
            crypto_text_printf(t, "type         : cipher\n");
            crypto_text_printf(t, "blocksize    : %u\n", alg->cra_blocksize);
            crypto_text_printf(t, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
            crypto_text_printf(t, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
            break;
        case CRYPTO_ALG_TYPE_COMPRESS:
            crypto_text_printf(t, "type         : compression\n");
            break;
        default:
            crypto_text_printf(t, "type         : unknown\n");
            break;
        }
    }
    crypto_text_printf(t, "\n");
}

size_t crypto_proc_show(char *buf, size_t size)
{
    crypto_text t{buf, size, 0};
    if (size)
        buf[0] = '\0';
    // Held over the whole walk so that no entry leaves the list while it is printed. It is dropped
    // on return, so a length measured by one call can be out of date by the next.
    spin_lock(&crypto_alg_lock);
    crypto_alg *alg;
    list_for_each_entry(alg, &crypto_alg_list, cra_list)
        crypto_show_alg(&t, alg);
    spin_unlock(&crypto_alg_lock);
    return t.count;
}
