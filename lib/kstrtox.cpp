// Number conversions: the simple_strto* family (stops where the text stops
// matching) and the strict kstrto* family (the whole text, an optional
// trailing newline, overflow refused).
#include <kavro/errno.h>
#include <kavro/kernel.h>

namespace {

bool is_xdigit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Valid only for characters that is_xdigit accepts. OR-ing in 0x20 folds case, so 'F' and 'f' both
// give 15.
unsigned digit_value(char c) { return c <= '9' ? (unsigned)(c - '0') : (unsigned)((c | 0x20) - 'a' + 10); }

// Works out the base (0: from the prefix) and skips a "0x" prefix.
const char *parse_base(const char *s, unsigned *base)
{
    if (*base == 0) {
        if (s[0] == '0') {
            // A hex digit must follow the "0x": "0x1f" gives base 16, while "0xg" falls to base 8,
            // where the parse reads the "0" and stops at the 'x'.
            if ((s[1] | 0x20) == 'x' && is_xdigit(s[2]))
                *base = 16;
            else
                *base = 8;
        } else {
            *base = 10;
        }
    }
    if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x')
        s += 2;
    return s;
}

// Reads digits of `base`; sets *overflow when the value passes 64 bits.
const char *parse_digits(const char *s, unsigned base, unsigned long long *res, bool *overflow)
{
    unsigned long long v = 0;
    *overflow = false;
    // is_xdigit has to come first, as digit_value means nothing for other characters. "128" in
    // base 8 gives 10 and leaves the pointer at the '8'.
    while (is_xdigit(*s) && digit_value(*s) < base) {
        unsigned d = digit_value(*s);
        // Tested before the multiplication, so the check itself cannot wrap. In base 10 with v =
        // 1844674407370955161, a next digit of 5 still fits and 6 does not. The loop goes on after
        // an overflow, so the returned pointer still passes the whole number.
        if (v > (~0ull - d) / base)
            *overflow = true;
        v = v * base + d;
        s++;
    }
    *res = v;
    return s;
}

int kstrto_ull(const char *s, unsigned base, unsigned long long *res)
{
    if (base == 1 || base > 16)
        return -EINVAL;
    if (*s == '+')
        s++;
    const char *p = parse_base(s, &base);
    unsigned long long v;
    bool overflow;
    const char *e = parse_digits(p, base, &v, &overflow);
    // No digit was read, as with empty text or a lone sign.
    if (e == p)
        return -EINVAL;
    // Checked ahead of the trailing text, so an oversized number followed by junk gives -ERANGE.
    if (overflow)
        return -ERANGE;
    if (*e == '\n')
        e++;
    // *res is written only past this point; a failed call leaves the caller's value alone.
    if (*e)
        return -EINVAL;
    *res = v;
    return 0;
}

} // namespace

extern "C" {

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    const char *p = parse_base(cp, &base);
    unsigned long long v;
    bool overflow;
    // The overflow flag is dropped here: a value past 64 bits comes back modulo 2^64.
    const char *e = parse_digits(p, base, &v, &overflow);
    if (endp)
        *endp = (char *)e;
    return v;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (unsigned long)simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -(long long)simple_strtoull(cp + 1, endp, base);
    return (long long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base) { return (long)simple_strtoll(cp, endp, base); }

int kstrtoull(const char *s, unsigned int base, unsigned long long *res) { return kstrto_ull(s, base, res); }

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
    unsigned long long v;
    int r = kstrto_ull(s, base, &v);
    if (r)
        return r;
    if (v > 0xffffffffull)
        return -ERANGE;
    *res = (unsigned)v;
    return 0;
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
    unsigned long long v;
    bool neg = *s == '-';
    int r = kstrto_ull(neg ? s + 1 : s, base, &v);
    if (r)
        return r;
    // The negative range reaches one further: 2147483648 is accepted after a '-' and refused
    // without it.
    if (neg ? v > 0x80000000ull : v > 0x7fffffffull)
        return -ERANGE;
    *res = neg ? (int)-(long long)v : (int)v;
    return 0;
}

int kstrtobool(const char *s, bool *res)
{
    if (!s)
        return -EINVAL;
    switch (s[0]) {
    case 'y': case 'Y': case 't': case 'T': case '1':
        *res = true;
        return 0;
    case 'n': case 'N': case 'f': case 'F': case '0':
        *res = false;
        return 0;
    case 'o': case 'O':
        // 'o' alone does not decide between "on" and "off". For a bare "o" this reads the
        // terminator, which matches neither.
        if ((s[1] | 0x20) == 'n') {
            *res = true;
            return 0;
        }
        if ((s[1] | 0x20) == 'f') {
            *res = false;
            return 0;
        }
        break;
    }
    return -EINVAL;
}

} // extern "C"
