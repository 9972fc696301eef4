// sscanf: numbers (%d %i %u %x %o with h, hh, l, ll, z), strings (%s),
// characters (%c), the count so far (%n) and '*' to skip a field.
#include <kavro/kernel.h>

#include <limits.h>

namespace {
// Walks the format and the input side by side and returns how many fields were stored. A directive
// is read as optional '*', width, size qualifier and conversion letter; a mismatch, exhausted
// input or an unknown letter ends the scan with the count so far. Numbers are first copied into a
// small local buffer, converted there, and any characters not used are handed back to the input.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds upper case to lower. Anything that is not a hex digit yields 99, which
// fails a test against any base up to 16.
int digit_of(char c)
{
    if (is_digit(c))
        return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
        return (c | 0x20) - 'a' + 10;
    return 99;
}
} // namespace

extern "C" {

int KAVRO_PRINTFN(vsscanf)(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    int num = 0;
    while (*fmt) {
        // A run of white space in the format matches any amount in the input, including none.
        if (is_space(*fmt)) {
            while (is_space(*fmt))
                fmt++;
            while (is_space(*str))
                str++;
            continue;
        }
        if (*fmt != '%' || fmt[1] == '%') {
            if (*fmt == '%')
                fmt++;
            // At the end of the input the terminator differs from the format character, so the
            // loop breaks before reading further.
            if (*fmt++ != *str++)
                break;
            continue;
        }
        fmt++;
        bool skip = false;
        if (*fmt == '*') {
            skip = true;
            fmt++;
        }
        int width = -1;
        if (is_digit(*fmt)) {
            width = 0;
            while (is_digit(*fmt))
                width = width * 10 + (*fmt++ - '0');
            if (width <= 0)
                break;
        }
        int qualifier = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'z' || *fmt == 'L') {
            qualifier = *fmt++;
            // A doubled letter becomes one upper-case code: hh turns into 'H' and ll into 'L', the
            // code that stores a long long.
            if (qualifier == *fmt) {
                qualifier = qualifier == 'h' ? 'H' : 'L';
                fmt++;
            }
        }
        char conv = *fmt++;
        // fmt has already moved past the terminator here, so the loop must be left rather than
        // continued.
        if (!conv)
            break;
        // Handled before the end-of-input test so that a trailing %n still stores its offset. It
        // does not add to the returned count.
        if (conv == 'n') {
            if (!skip)
                *va_arg(args, int *) = (int)(str - buf);
            continue;
        }
        if (!*str)
            break;
        // Takes characters as they are: no white space is skipped first and no terminator is
        // written.
        if (conv == 'c') {
            int n = width < 0 ? 1 : width;
            char *out = skip ? nullptr : va_arg(args, char *);
            for (int i = 0; i < n && *str; i++) {
                if (out)
                    out[i] = *str;
                str++;
            }
            if (!skip)
                num++;
            continue;
        }
        while (is_space(*str))
            str++;
        if (conv == 's') {
            char *out = skip ? nullptr : va_arg(args, char *);
            // The width does not include the terminator, so %5s needs room for six bytes.
            int n = width < 0 ? INT_MAX : width;
            int i = 0;
            while (*str && !is_space(*str) && i < n) {
                if (out)
                    out[i] = *str;
                i++;
                str++;
            }
            if (out)
                out[i] = 0;
            if (!skip)
                num++;
            continue;
        }
        unsigned base;
        bool is_sign = false;
        switch (conv) {
        case 'o': base = 8; break;
        case 'x': case 'X': base = 16; break;
        case 'i': base = 0; is_sign = true; break;
        case 'd': base = 10; is_sign = true; break;
        case 'u': base = 10; break;
        default: return num;
        }
        // The field, cut to the width, then converted.
        char field[64];
        // Leaves one byte of the buffer for the terminator, so a numeric field has at most 63
        // characters.
        int n = width < 0 ? (int)sizeof(field) - 1 : (width < (int)sizeof(field) - 1 ? width : (int)sizeof(field) - 1);
        int len = 0;
        if ((*str == '-' || *str == '+') && is_sign && len < n)
            field[len++] = *str++;
        // Gathers hex digits and 'x' whatever the base and lets the conversion decide where the
        // number ends. For %d on "12abc" all five characters are copied, two are used, and the
        // input moves back three to 'a'.
        while (*str && len < n && (digit_of(*str) < 16 || (*str | 0x20) == 'x'))
            field[len++] = *str++;
        field[len] = 0;
        char *end;
        unsigned long long v;
        if (is_sign)
            v = (unsigned long long)simple_strtoll(field, &end, base);
        else
            v = simple_strtoull(field, &end, base);
        // No digits means no match; a lone minus counts as that even if the conversion stepped
        // over it.
        if (end == field || (*field == '-' && end == field + 1))
            break;
        // Characters the conversion did not take go back to the input.
        str -= (field + len) - end;
        // A skipped field has consumed its input but takes no argument and is not counted.
        if (skip)
            continue;
        // The qualifier sets how many bytes are written, so it must match the caller's pointer.
        // Signed values go through the unsigned type of the same size, and larger ones are cut:
        // 300 read with %hhu stores 44.
        switch (qualifier) {
        case 'H': *va_arg(args, unsigned char *) = (unsigned char)v; break;
        case 'h': *va_arg(args, unsigned short *) = (unsigned short)v; break;
        case 'l': *va_arg(args, unsigned long *) = (unsigned long)v; break;
        case 'L': *va_arg(args, unsigned long long *) = v; break;
        case 'z': *va_arg(args, size_t *) = (size_t)v; break;
        default: *va_arg(args, unsigned int *) = (unsigned int)v; break;
        }
        num++;
    }
    return num;
}

int KAVRO_PRINTFN(sscanf)(const char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = KAVRO_PRINTFN(vsscanf)(buf, fmt, ap);
    va_end(ap);
    return n;
}

} // extern "C"
