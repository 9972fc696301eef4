// The kernel's printf family. Besides the usual conversions it prints
// kernel objects through %p followed by a letter, and never shows a real
// kernel address for a plain %p unless the operator asked for it.
//
// One formatting engine serves both the va_list forms and the binary-
// argument forms: it pulls each argument from an arg_source.
#include <kavro/err.h>
#include <kavro/errname.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/siphash.h>
#include <kavro/string.h>
#include <kavro/vsprintf_ext.h>

#include <limits.h>

extern "C" {
// Selects how %pK prints: 0 hashes like a plain %p, 1 shows the value if the hooks approve the
// caller, and any other setting prints zeros.
int kptr_restrict;
// Makes ptr_to_id print the value itself. It is tested before debug_boot_weak_hash, so it wins
// when both are set.
bool no_hash_pointers;
bool debug_boot_weak_hash;
}

namespace {

const vsprintf_hooks *installed_hooks;

// The installed table, or an empty one.
const vsprintf_hooks &hooks()
{
    static const vsprintf_hooks none;
    // The acquire load pairs with the release store in vsprintf_set_hooks: whoever sees the new
    // pointer also sees the table contents written before it was installed. Members may still be
    // null, so callers test each one before calling it.
    const vsprintf_hooks *h = __atomic_load_n(&installed_hooks, __ATOMIC_ACQUIRE);
    return h ? *h : none;
}

} // namespace

// Stores the pointer and not a copy, so the table must stay valid for as long as anything may
// format. Passing null goes back to the empty table.
void vsprintf_set_hooks(const vsprintf_hooks *h) { __atomic_store_n(&installed_hooks, h, __ATOMIC_RELEASE); }

namespace {

// ---------------------------------------------------------------------------
// The conversion specification, packed in two words and passed by value.

enum format_type : u8 {
    // NONE stands for literal text. WIDTH and PRECISION are pauses: format_decode returns one of
    // them after a '*', the caller fetches the integer, and the next call sees the type still in
    // the spec and resumes behind the star.
    FORMAT_TYPE_NONE,
    FORMAT_TYPE_WIDTH,
    FORMAT_TYPE_PRECISION,
    FORMAT_TYPE_CHAR,
    FORMAT_TYPE_STR,
    FORMAT_TYPE_PTR,
    FORMAT_TYPE_PERCENT_CHAR,
    FORMAT_TYPE_INVALID,
    FORMAT_TYPE_LONG_LONG,
    FORMAT_TYPE_ULONG,
    FORMAT_TYPE_LONG,
    FORMAT_TYPE_UBYTE,
    FORMAT_TYPE_BYTE,
    FORMAT_TYPE_USHORT,
    FORMAT_TYPE_SHORT,
    FORMAT_TYPE_UINT,
    FORMAT_TYPE_INT,
    FORMAT_TYPE_SIZE_T,
    FORMAT_TYPE_PTRDIFF,
};

constexpr u8 SIGN = 0x01;
constexpr u8 LEFT = 0x02;
constexpr u8 PLUS = 0x04;
constexpr u8 SPACE = 0x08;
constexpr u8 ZEROPAD = 0x10;
// The value matters: it is the ASCII case bit, which number() ORs into 'X' to get 'x' (0x58 | 0x20
// = 0x78). Giving SMALL another bit would break the hexadecimal prefix.
constexpr u8 SMALL = 0x20;
constexpr u8 SPECIAL = 0x40;

// These are the largest values that the signed bit fields of printf_spec hold: 8388607 in 24 bits
// and 32767 in 16 bits.
constexpr int FIELD_WIDTH_MAX = (1 << 23) - 1;
constexpr int PRECISION_MAX = (1 << 15) - 1;

// A field_width or precision of -1 means that the format gave none. The fields fill two 32-bit
// words exactly, 8 + 24 and 8 + 8 + 16, so widening one breaks the size assertion below.
struct printf_spec {
    unsigned int type : 8;
    signed int field_width : 24;
    unsigned int flags : 8;
    unsigned int base : 8;
    signed int precision : 16;
};
static_assert(sizeof(printf_spec) == 8, "the conversion specification is two words");

// Two hexadecimal digits per byte: 8 columns with 32-bit pointers, 16 with 64-bit ones.
constexpr int PTR_WIDTH = 2 * (int)sizeof(void *);

bool warned_width, warned_precision;

void set_field_width(printf_spec &spec, int width)
{
    if (width > FIELD_WIDTH_MAX || width < -FIELD_WIDTH_MAX) {
        if (!warned_width) {
            // Set before printk is called, so that a call back into this function from there would
            // not warn again.
            warned_width = true;
            printk(KERN_WARNING "field width %d too large", width);
        }
        // The clamp is symmetric because format_decode negates a negative width to get left
        // justification, and -8388608 would have no positive counterpart in 24 bits.
        width = width > 0 ? FIELD_WIDTH_MAX : -FIELD_WIDTH_MAX;
    }
    spec.field_width = width;
}

void set_precision(printf_spec &spec, int prec)
{
    if (prec > PRECISION_MAX) {
        if (!warned_precision) {
            warned_precision = true;
            printk(KERN_WARNING "precision %d too large", prec);
        }
        prec = PRECISION_MAX;
    }
    spec.precision = prec;
}

// ---------------------------------------------------------------------------
// Output into [buf, end): characters past the end are counted, not stored.

struct out {
    // buf is the logical position and keeps moving after it passes end, so its distance from the
    // start is the full length of the text even when the buffer was too small. Code that stores
    // through buf directly has to compare it with end first.
    char *buf;
    char *end;

    void put(char c)
    {
        if (buf < end)
            *buf = c;
        buf++;
    }
    void put_n(char c, int n)
    {
        // A zero or negative count writes nothing. number() and the %c case rely on this and pass
        // widths that have dropped below zero.
        while (n-- > 0)
            put(c);
    }
    void puts(const char *s)
    {
        while (*s)
            put(*s++);
    }
};

const char hex_lower[] = "0123456789abcdef";
const char hex_upper[] = "0123456789ABCDEF";

// Collects the digits in reverse, then emits blanks, sign, prefix, zeros up to the width, zeros up
// to the precision, digits and trailing blanks. For "%#06x" with 0x1f the width 6 loses 2 for the
// prefix and 2 for the digits, which leaves two zeros: 0x001f.
void number(out &o, unsigned long long num, printf_spec spec)
{
    // Three characters per byte give 24 places, and the longest case, a 64-bit value in octal,
    // needs 22.
    char tmp[3 * sizeof(num)];
    const char *digits = (spec.flags & SMALL) ? hex_lower : hex_upper;
    char sign = 0;
    bool is_zero = num == 0;
    int field_width = spec.field_width;
    int precision = spec.precision;
    unsigned flags = spec.flags;

    // Left justification overrides zero padding, since zeros behind the digits would change the
    // number.
    if (flags & LEFT)
        flags &= ~ZEROPAD;
    if (flags & SIGN) {
        if ((long long)num < 0) {
            sign = '-';
            // The subtraction is unsigned, so it is also right for the most negative value, whose
            // signed negation would overflow.
            num = 0 - num;
            field_width--;
        } else if (flags & PLUS) {
            sign = '+';
            field_width--;
        } else if (flags & SPACE) {
            sign = ' ';
            field_width--;
        }
    }
    bool need_pfx = (flags & SPECIAL) && spec.base != 10;
    if (need_pfx)
        field_width -= spec.base == 16 ? 2 : 1;

    int i = 0;
    // Zero takes this path as well and yields one digit.
    if (num < spec.base) {
        tmp[i++] = digits[num];
    } else if (spec.base != 10) {
        // Any base other than 10 and 16 is shifted as octal. The mask works because 8 and 16 are
        // powers of two.
        int shift = spec.base == 16 ? 4 : 3;
        unsigned mask = spec.base - 1;
        do {
            tmp[i++] = digits[num & mask];
            num >>= shift;
        } while (num);
    } else {
        do {
            tmp[i++] = (char)('0' + num % 10);
            num /= 10;
        } while (num);
    }

    // From here on precision is the number of digits to print, leading zeros included. For "%.5d"
    // with 42, i is 2 and precision stays 5, so three zeros come first. A precision of -1 simply
    // becomes the digit count.
    if (i > precision)
        precision = i;
    field_width -= precision;
    // Blanks go before the sign and the prefix. Clearing the width afterwards keeps the two later
    // padding steps from adding anything.
    if (!(flags & (ZEROPAD | LEFT)))
        o.put_n(' ', field_width), field_width = 0;
    if (sign)
        o.put(sign);
    if (need_pfx) {
        // A zero in octal is its own prefix; in hex it still gets "0x".
        if (spec.base == 16 || !is_zero)
            o.put('0');
        if (spec.base == 16)
            o.put((char)('X' | (flags & SMALL)));
    }
    // Zero padding has to follow the sign and the prefix, so that -42 in "%05d" becomes -0042 and
    // not 00-42.
    if (!(flags & LEFT)) {
        o.put_n((flags & ZEROPAD) ? '0' : ' ', field_width);
        field_width = 0;
    }
    o.put_n('0', precision - i);
    while (--i >= 0)
        o.put(tmp[i]);
    o.put_n(' ', field_width);
}

// The width covers the whole number, including the "0x" if the caller adds SPECIAL. A width of -1
// means no padding.
printf_spec hex_spec(int width, bool small = true)
{
    printf_spec s{};
    s.type = FORMAT_TYPE_ULONG;
    s.base = 16;
    s.flags = (small ? SMALL : 0) | ZEROPAD;
    s.field_width = width;
    s.precision = -1;
    return s;
}

printf_spec dec_spec()
{
    // The type stays 0, which is fine because number() does not read it.
    printf_spec s{};
    s.base = 10;
    s.field_width = -1;
    s.precision = -1;
    return s;
}

// Pads a text that was already written at `start` (its length `len`) to the
// field width, moving it right unless left-justified.
void widen_string(out &o, char *start, int len, printf_spec spec)
{
    // An absent width of -1 gives a negative result and returns on the next line.
    int spaces = spec.field_width - len;
    if (spaces <= 0)
        return;
    if (!(spec.flags & LEFT)) {
        // Move the text right by `spaces`, inside the buffer only.
        if (start < o.end) {
            // Example: width 8, a text of 3 and 6 bytes left give 5 spaces. 3 + 5 exceeds 6, so
            // only 1 character is moved, to the last byte, and the 5 places before it are blanked.
            // The two characters that would land past the end are dropped.
            size_t avail = (size_t)(o.end - start);
            size_t move = (size_t)len;
            if (move + spaces > avail)
                move = avail > (size_t)spaces ? avail - spaces : 0;
            if (move)
                memmove(start + spaces, start, move);
            size_t fill = (size_t)spaces < avail ? (size_t)spaces : avail;
            memset(start, ' ', fill);
        }
        // The position advances by the full padding even if none of it was stored, which keeps the
        // returned length right.
        o.buf += spaces;
        return;
    }
    o.put_n(' ', spaces);
}

void string_nocheck(out &o, const char *s, printf_spec spec)
{
    // A precision of -1 never counts down to zero in practice, so the terminator ends the loop.
    // With a precision of n at most n characters are read, so the text needs no terminator within
    // them.
    int lim = spec.precision;
    int len = 0;
    char *start = o.buf;
    while (lim--) {
        char c = *s++;
        if (!c)
            break;
        o.put(c);
        len++;
    }
    widen_string(o, start, len, spec);
}

void error_string(out &o, const char *s, printf_spec spec)
{
    // A hard limit on the length of the texts printed instead of objects.
    if (spec.precision == -1)
        spec.precision = PTR_WIDTH;
    string_nocheck(o, s, spec);
}

// The test every dereferencing printer makes first.
const char *check_pointer_msg(const void *ptr)
{
    if (!ptr)
        return "(null)";
    // The first 4096 addresses are what a member access through a null structure pointer typically
    // gives, and the top of the range holds error codes cast to pointers. Neither is dereferenced.
    if ((uintptr_t)ptr < 4096 || IS_ERR_VALUE((uintptr_t)ptr))
        return "(efault)";
    return nullptr;
}

// On false the replacement text has already been printed, so a caller just returns. It still has
// to report the format letters it consumed.
bool check_pointer(out &o, const void *ptr, printf_spec spec)
{
    const char *err = check_pointer_msg(ptr);
    if (err) {
        error_string(o, err, spec);
        return false;
    }
    return true;
}

void string(out &o, const char *s, printf_spec spec)
{
    if (check_pointer(o, s, spec))
        string_nocheck(o, s, spec);
}

void special_hex_number(out &o, unsigned long long num, int size)
{
    // size is in bytes. Two digits per byte plus two columns for "0x": size 4 with the value 0x1f
    // prints 0x0000001f.
    printf_spec s = hex_spec(2 + 2 * size);
    s.flags |= SPECIAL;
    number(o, num, s);
}

// ---------------------------------------------------------------------------
// Pointer hashing.

siphash_key_t ptr_key;
// Goes up once ptr_hash_set_key has stored the key. Until then ptr_to_id prints a placeholder.
bool ptr_key_ready;

void pointer_string(out &o, const void *ptr, printf_spec spec)
{
    spec.base = 16;
    spec.flags |= SMALL;
    // Without a width the number is zero-filled to full pointer size, so that addresses line up. A
    // width from the format is kept and padded as its own flags say.
    if (spec.field_width == -1) {
        spec.field_width = PTR_WIDTH;
        spec.flags |= ZEROPAD;
    }
    number(o, (unsigned long)ptr, spec);
}

void ptr_to_id(out &o, const void *ptr, printf_spec spec)
{
    uintptr_t v = (uintptr_t)ptr;
    // Null and error codes are not addresses of anything, so they are printed as they are and stay
    // recognisable in a log.
    if (no_hash_pointers || !v || IS_ERR_VALUE(v)) {
        pointer_string(o, ptr, spec);
        return;
    }
    if (debug_boot_weak_hash) {
        pointer_string(o, (const void *)(uintptr_t)((u32)v * 0x61c88647u), spec);
        return;
    }
    if (!__atomic_load_n(&ptr_key_ready, __ATOMIC_ACQUIRE)) {
        // Gives the placeholder the same number of columns as the pointer it replaces.
        if (spec.field_width == -1)
            spec.field_width = PTR_WIDTH;
        error_string(o, "(ptrval)", spec);
        return;
    }
    // Only the low 32 bits of the pointer go in and 32 bits come out, so with 64-bit pointers the
    // upper half prints as zeros. Equal pointers print alike for as long as the key stays the
    // same, which lets a reader match log lines.
    u32 hash = (u32)siphash_1u32((u32)v, &ptr_key);
    pointer_string(o, (const void *)(uintptr_t)hash, spec);
}

void restricted_pointer(out &o, const void *ptr, printf_spec spec)
{
    switch (kptr_restrict) {
    case 0:
        ptr_to_id(o, ptr, spec);
        return;
    case 1:
        // In interrupt context the permission hook is not consulted, and a fixed text is printed
        // instead.
        if (hooks().in_irq_context && hooks().in_irq_context()) {
            if (spec.field_width == -1)
                spec.field_width = PTR_WIDTH;
            error_string(o, "pK-error", spec);
            return;
        }
        // A missing permission hook counts as a refusal. The refused pointer becomes null and
        // prints as zeros.
        if (!hooks().caller_may_see_addresses || !hooks().caller_may_see_addresses())
            ptr = nullptr;
        break;
    default:
        ptr = nullptr;
        break;
    }
    pointer_string(o, ptr, spec);
}

// ---------------------------------------------------------------------------
// Printers of the %p extensions. `fmt` points at the letter after 'p';
// each returns how many further format characters it consumed.

void symbol_string(out &o, const void *ptr, printf_spec spec)
{
    unsigned long addr = (unsigned long)ptr;
    o.puts("0x");
    printf_spec s = dec_spec();
    s.base = 16;
    s.flags = SMALL;
    number(o, addr, s);
    vsprintf_module_info info;
    if (hooks().module_lookup && hooks().module_lookup(addr, &info)) {
        o.puts(" [");
        o.puts(info.name);
        o.put('@');
        // hex_spec(-1) leaves the width open, so pointer_string pads the module base to full
        // pointer size, while the address and the module size are printed without padding.
        pointer_string(o, (const void *)info.base, hex_spec(-1));
        o.puts("+0x");
        number(o, info.size, s);
        o.put(']');
    }
}

void err_ptr(out &o, const void *ptr, printf_spec spec)
{
    long err = PTR_ERR(ptr);
    // Anything outside the error range is treated as an ordinary pointer and hashed, so its value
    // does not appear just because the caller used %pe.
    if (!IS_ERR(ptr)) {
        ptr_to_id(o, ptr, spec);
        return;
    }
    const char *sym = errname((int)err);
    if (sym) {
        string_nocheck(o, sym, spec);
        return;
    }
    // An error number without a name is printed in decimal with its minus sign.
    spec.flags |= SIGN;
    spec.base = 10;
    number(o, (unsigned long long)(long long)err, spec);
}

void mac_address(out &o, const u8 *addr, printf_spec spec, const char *fmt, int *used)
{
    char tmp[sizeof("xx:xx:xx:xx:xx:xx")];
    char *p = tmp;
    bool sep = fmt[0] == 'M';
    bool reversed = false;
    char separator = ':';
    int n = 0;
    // Reads up to two modifiers in either order: "%pMFR" sets the separator to '-', reverses the
    // bytes and ends with n = 2. 'F' counts only after 'M', because the 'm' form has no separators
    // to change.
    for (;;) {
        char c = fmt[1 + n];
        if (c == 'F' && sep) {
            separator = '-';
            n++;
        } else if (c == 'R') {
            reversed = true;
            n++;
        } else {
            break;
        }
        if (n == 2)
            break;
    }
    *used = n;
    for (int i = 0; i < 6; i++) {
        u8 b = reversed ? addr[5 - i] : addr[i];
        *p++ = hex_lower[b >> 4];
        *p++ = hex_lower[b & 15];
        if (sep && i != 5)
            *p++ = separator;
    }
    *p = 0;
    string_nocheck(o, tmp, spec);
}

char *ip4_string(char *p, const u8 *addr, bool leading_zeros)
{
    for (int i = 0; i < 4; i++) {
        unsigned v = addr[i];
        if (leading_zeros) {
            *p++ = (char)('0' + v / 100);
            *p++ = (char)('0' + v / 10 % 10);
            *p++ = (char)('0' + v % 10);
        } else {
            if (v >= 100)
                *p++ = (char)('0' + v / 100);
            // Tests v and not the tens digit, so 105 keeps its middle zero.
            if (v >= 10)
                *p++ = (char)('0' + v / 10 % 10);
            *p++ = (char)('0' + v % 10);
        }
        if (i != 3)
            *p++ = '.';
    }
    *p = 0;
    return p;
}

// The compressed IPv6 form: the longest run of two or more zero words
// becomes "::"; an IPv4-mapped address ends in dotted form.
char *ip6_compressed_string(char *p, const u8 *addr)
{
    u16 w[8];
    // The address is in network order, high byte first, whatever the byte order of the machine.
    for (int i = 0; i < 8; i++)
        w[i] = (u16)(addr[2 * i] << 8 | addr[2 * i + 1]);
    // Only the first six words of a mapped address are handled as hexadecimal; the last four bytes
    // are left for ip4_string. The result looks like ::ffff:1.2.3.4.
    bool v4 = (w[0] | w[1] | w[2] | w[3] | w[4]) == 0 && w[5] == 0xffff;
    int words = v4 ? 6 : 8;
    int best = -1, best_len = 0;
    for (int i = 0; i < words;) {
        if (w[i]) {
            i++;
            continue;
        }
        int j = i;
        while (j < words && !w[j])
            j++;
        // The strict comparison keeps the first of two equally long runs, and a single zero word
        // is never shortened: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
        if (j - i > best_len && j - i > 1)
            best = i, best_len = j - i;
        i = j;
    }
    bool need_colon = false;
    for (int i = 0; i < words; i++) {
        if (i == best) {
            *p++ = ':';
            *p++ = ':';
            // The "::" already separates the words on both sides, so the next word must not add a
            // third colon.
            need_colon = false;
            // Skips the rest of the run; the loop's own increment takes the last step.
            i += best_len - 1;
            continue;
        }
        if (need_colon)
            *p++ = ':';
        need_colon = true;
        u16 v = w[i];
        bool started = false;
        for (int s = 12; s >= 0; s -= 4) {
            unsigned d = (v >> s) & 15;
            // Leading zero digits are left out, but the last digit is printed in any case, so
            // 0x0db8 gives db8 and 0 gives 0.
            if (d || started || s == 0) {
                *p++ = hex_lower[d];
                started = true;
            }
        }
    }
    if (v4) {
        if (need_colon)
            *p++ = ':';
        p = ip4_string(p, addr + 12, false);
    }
    *p = 0;
    return p;
}

char *ip6_string(char *p, const u8 *addr, bool colons)
{
    for (int i = 0; i < 16; i++) {
        *p++ = hex_lower[addr[i] >> 4];
        *p++ = hex_lower[addr[i] & 15];
        if (colons && (i & 1) && i != 15)
            *p++ = ':';
    }
    *p = 0;
    return p;
}

void ip_address(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    char tmp[sizeof("[xxxx:xxxx:xxxx:xxxx:xxxx:xxxx:255.255.255.255]:65535%4294967295")];
    // The lower-case form drops the colons from a plain IPv6 address, while for IPv4 it means
    // three digits per byte.
    bool compact = fmt[0] == 'i';
    *used = 1;
    switch (fmt[1]) {
    case '4': {
        if (!check_pointer(o, ptr, spec))
            return;
        ip4_string(tmp, (const u8 *)ptr, compact);
        string_nocheck(o, tmp, spec);
        return;
    }
    case '6': {
        if (!check_pointer(o, ptr, spec))
            return;
        // The further 'c' asks for the compressed form, which is the same for 'I' and 'i'.
        bool c = fmt[2] == 'c';
        if (c)
            *used = 2;
        if (c)
            ip6_compressed_string(tmp, (const u8 *)ptr);
        else
            ip6_string(tmp, (const u8 *)ptr, !compact);
        string_nocheck(o, tmp, spec);
        return;
    }
    case 'S': {
        if (!check_pointer(o, ptr, spec))
            return;
        const u8 *sa = (const u8 *)ptr;
        u16 family = (u16)(sa[0] | sa[1] << 8);
        char *p = tmp;
        u16 port = (u16)(sa[2] << 8 | sa[3]);
        if (family == 2) {
            p = ip4_string(p, sa + 4, false);
            (void)port;
        } else if (family == 10) {
            if (compact)
                p = ip6_string(p, sa + 8, false);
            else
                p = ip6_compressed_string(p, sa + 8);
        } else {
            error_string(o, "(einval)", spec);
            return;
        }
        string_nocheck(o, tmp, spec);
        return;
    }
    default:
        *used = 0;
        error_string(o, compact ? "(%pi?)" : "(%pI?)", spec);
        return;
    }
}

void resource_string(out &o, const resource *res, printf_spec spec, bool decode)
{
    char tmp[96];
    // The text is built in a local buffer first so that width and precision apply to it as a
    // whole. The end is set one short to leave a byte for the terminator.
    out t{tmp, tmp + sizeof(tmp) - 1};
    t.put('[');
    unsigned long type = res->flags & IORESOURCE_TYPE_BITS;
    printf_spec hs = hex_spec(2 + 2 * (int)sizeof(u32));
    hs.flags |= SPECIAL;
    if (type == IORESOURCE_IO) {
        t.puts("io  ");
        // Port numbers get "0x" and four digits; the default above is "0x" and eight.
        hs.field_width = 6;
    } else if (type == IORESOURCE_MEM) {
        t.puts("mem ");
    } else if (type == IORESOURCE_DMA) {
        t.puts("dma ");
        hs = dec_spec();
    } else if (type == IORESOURCE_BUS) {
        t.puts("bus ");
        hs = hex_spec(2);
    } else {
        t.puts("??? ");
        // For an unknown type the flag bits cannot be put into words, so the raw value is printed
        // as in the 'r' form.
        decode = false;
    }
    // A resource that has no address yet shows its size. end is inclusive, hence the + 1: 0 to
    // 0xff gives 0x00000100.
    if (decode && (res->flags & IORESOURCE_UNSET)) {
        t.puts("size ");
        number(t, res->end - res->start + 1, hs);
    } else {
        number(t, res->start, hs);
        // A range of a single address is printed as one number.
        if (res->start != res->end) {
            t.put('-');
            number(t, res->end, hs);
        }
    }
    if (decode) {
        if (res->flags & IORESOURCE_MEM_64)
            t.puts(" 64bit");
        if (res->flags & IORESOURCE_PREFETCH)
            t.puts(" pref");
        if (res->flags & IORESOURCE_WINDOW)
            t.puts(" window");
        if (res->flags & IORESOURCE_DISABLED)
            t.puts(" disabled");
    } else {
        t.puts(" flags ");
        printf_spec fs = hex_spec(-1);
        fs.flags = SMALL | SPECIAL;
        number(t, res->flags, fs);
    }
    t.put(']');
    *(t.buf < t.end ? t.buf : t.end) = 0;
    string_nocheck(o, tmp, spec);
}

void hex_string(out &o, const u8 *addr, printf_spec spec, const char *fmt, int *used)
{
    char separator = ' ';
    *used = 0;
    switch (fmt[1]) {
    case 'C':
        separator = ':';
        *used = 1;
        break;
    case 'D':
        separator = '-';
        *used = 1;
        break;
    case 'N':
        separator = 0;
        *used = 1;
        break;
    }
    // For this conversion the width is the number of bytes to dump and not a padding. Zero prints
    // nothing, and the pointer is then not even checked.
    if (spec.field_width == 0)
        return;
    if (!check_pointer(o, addr, spec))
        return;
    // Without a width one byte is printed, and a dump stops at 64 bytes however large the width
    // is.
    int len = spec.field_width < 0 ? 1 : spec.field_width;
    if (len > 64)
        len = 64;
    for (int i = 0; i < len; i++) {
        o.put(hex_lower[addr[i] >> 4]);
        o.put(hex_lower[addr[i] & 15]);
        if (separator && i != len - 1)
            o.put(separator);
    }
}

void bitmap_string(out &o, const unsigned long *bitmap, printf_spec spec, bool list, int *used)
{
    *used = list ? 1 : 0;
    // The width is the number of bits in the map. Without one there are no bits to look at and
    // nothing is printed.
    int nr_bits = spec.field_width < 0 ? 0 : spec.field_width;
    auto test = [&](int bit) {
        return (bitmap[bit / (8 * sizeof(long))] >> (bit % (8 * sizeof(long)))) & 1;
    };
    if (list) {
        bool first = true;
        for (int b = 0; b < nr_bits;) {
            if (!test(b)) {
                b++;
                continue;
            }
            // Extends the run to its last set bit. Bits 0 to 3 and 5 in a map of 8 print as 0-3,5,
            // and a run of one bit prints as a single number.
            int e = b;
            while (e + 1 < nr_bits && test(e + 1))
                e++;
            if (!first)
                o.put(',');
            first = false;
            number(o, b, dec_spec());
            if (e > b) {
                o.put('-');
                number(o, e, dec_spec());
            }
            b = e + 1;
        }
        return;
    }
    // Comma-separated 32-bit words, most significant first; the first word
    // shows only as many digits as its bits need.
    int words = (nr_bits + 31) / 32;
    for (int w = words - 1; w >= 0; w--) {
        u32 val = 0;
        // Collects the word bit by bit, so the output is the same for 32-bit and 64-bit longs and
        // no bit beyond nr_bits is taken in.
        for (int k = 0; k < 32 && w * 32 + k < nr_bits; k++)
            val |= (u32)test(w * 32 + k) << k;
        // With 36 bits there are two words and the first covers 36 % 32 = 4 bits, so it gets one
        // digit: f,ffffffff when all are set.
        int chunk = (w == words - 1 && nr_bits % 32) ? nr_bits % 32 : 32;
        printf_spec s = hex_spec((chunk + 3) / 4);
        number(o, val, s);
        if (w)
            o.put(',');
    }
}

void escaped_string(out &o, const u8 *addr, printf_spec spec, const char *fmt, int *used)
{
    // Sub-letters: a any, c special (\n, \t ...), h hex, n non-printable,
    // o octal, p non-printable, s space.  The default escapes every
    // non-printable character as an octal escape.
    const char *classes = "achnops";
    int n = 0;
    unsigned mask = 0;
    // The test for the end of the format has to come first, because strchr also finds the
    // terminator of classes and the loop would run past the end of the format.
    while (fmt[1 + n] && strchr(classes, fmt[1 + n])) {
        // A letter's bit is its index in classes: a is bit 0, c is 1, h is 2, n is 3, o is 4, p is
        // 5 and s is 6. The tests below use these numbers, so the string must not be reordered.
        mask |= 1u << (strchr(classes, fmt[1 + n]) - classes);
        n++;
    }
    *used = n;
    if (spec.field_width == 0)
        return;
    if (!check_pointer(o, addr, spec))
        return;
    // The width is the number of bytes to print. Zero bytes inside the buffer do not end it.
    int len = spec.field_width < 0 ? 1 : spec.field_width;
    bool hex = mask & (1u << 2);
    // Without a class: every non-printable character, spaces excluded, and
    // the backslash; 'h' alone only picks hexadecimal escapes for them.
    if (!(mask & ~(1u << 2)))
        mask |= (1u << 3) | (1u << 5) | (1u << 1) | (1u << 4); // n, p, c, o
    for (int i = 0; i < len; i++) {
        u8 c = addr[i];
        bool printable = c >= 0x20 && c < 0x7f;
        bool esc = (mask & 1u) || (!printable && (mask & ((1u << 3) | (1u << 5)))) ||
                   (c == ' ' && (mask & (1u << 6))) || (c == '\\' && (mask & (1u << 1)));
        if (!esc) {
            o.put((char)c);
            continue;
        }
        const char *special = nullptr;
        // Hexadecimal output takes precedence over the symbolic escapes: a newline prints as \n by
        // default and as \x0a with 'h'.
        if ((mask & (1u << 1)) && !hex) {
            switch (c) {
            case '\n': special = "\\n"; break;
            case '\r': special = "\\r"; break;
            case '\t': special = "\\t"; break;
            case '\v': special = "\\v"; break;
            case '\f': special = "\\f"; break;
            case '\a': special = "\\a"; break;
            case '\033': special = "\\e"; break;
            case '\\': special = "\\\\"; break;
            case '"': special = "\\\""; break;
            }
        }
        if (special) {
            o.puts(special);
        } else if (hex) {
            o.put('\\');
            o.put('x');
            o.put(hex_lower[c >> 4]);
            o.put(hex_lower[c & 15]);
        } else {
            o.put('\\');
            // Three octal digits hold 2 + 3 + 3 bits: 0x80 prints as \200.
            o.put((char)('0' + (c >> 6)));
            o.put((char)('0' + ((c >> 3) & 7)));
            o.put((char)('0' + (c & 7)));
        }
    }
}

void uuid_string(out &o, const u8 *addr, printf_spec spec, const char *fmt, int *used)
{
    static const u8 be[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Reverses the bytes within the first three fields only. The bytes 00 01 02 up to 0f print as
    // 03020100-0504-0706-0809-0a0b0c0d0e0f.
    static const u8 le[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    const u8 *index = be;
    bool upper = false;
    *used = 0;
    switch (fmt[1]) {
    case 'L':
        upper = true;
        [[fallthrough]];
    case 'l':
        index = le;
        *used = 1;
        break;
    case 'B':
        upper = true;
        [[fallthrough]];
    case 'b':
        *used = 1;
        break;
    }
    // 32 digits, 4 hyphens and the terminator.
    char tmp[37];
    char *p = tmp;
    const char *digits = upper ? hex_upper : hex_lower;
    for (int i = 0; i < 16; i++) {
        u8 b = addr[index[i]];
        *p++ = digits[b >> 4];
        *p++ = digits[b & 15];
        if (i == 3 || i == 5 || i == 7 || i == 9)
            *p++ = '-';
    }
    *p = 0;
    string_nocheck(o, tmp, spec);
}

void fourcc_string(out &o, const u32 *fourcc, printf_spec spec, const char *fmt, int *used)
{
    if (fmt[1] != 'c' || fmt[2] != 'c') {
        *used = 0;
        error_string(o, "(%p4?)", spec);
        return;
    }
    *used = 2;
    if (!check_pointer(o, fourcc, spec))
        return;
    char tmp[sizeof("0123 little-endian (0x01234567)")];
    char *p = tmp;
    u32 orig = *fourcc;
    // Bit 31 is the byte-order mark and not part of the fourth character, so it is cleared before
    // the characters are taken. The number in parentheses still shows the original value.
    u32 val = orig & ~(1u << 31);
    for (int i = 0; i < 4; i++) {
        // The lowest byte is the first character: 0x34325241 prints as AR24, with a dot in place
        // of any byte that is not printable.
        unsigned char c = (unsigned char)(val >> (i * 8));
        *p++ = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
    }
    const char *endian = (orig & (1u << 31)) ? " big-endian (" : " little-endian (";
    while (*endian)
        *p++ = *endian++;
    // Formats into the rest of tmp. The number takes exactly 10 characters, which leaves room for
    // the closing parenthesis and the terminator.
    out t{p, tmp + sizeof(tmp) - 1};
    special_hex_number(t, orig, 4);
    p = t.buf < t.end ? t.buf : t.end;
    *p++ = ')';
    *p = 0;
    string_nocheck(o, tmp, spec);
}

// Days since 1970-01-01 to a civil date.
void civil_from_days(long long z, int *y, int *m, int *d)
{
    // Moves day 0 to 1 March of year 0. With years starting in March the leap day is the last day
    // of a year and does not shift the months before it. Day 0 becomes era 4, year 369 of that era
    // and day 306, which is 1 January 1970.
    z += 719468;
    // Rounds down for dates before the shifted origin as well, where plain division would round
    // towards zero. 146097 is the number of days in 400 years.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Counts months from March = 0, so 10 and 11 are January and February. Those two belong to the
    // next calendar year, which is why the year is raised when the month is at most 2.
    unsigned mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = (int)(yy + (*m <= 2));
}

void two_digits(out &o, int v)
{
    printf_spec s = dec_spec();
    s.field_width = 2;
    s.flags = ZEROPAD;
    number(o, (unsigned)v, s);
}

void time_fields(out &o, int year, int mon, int mday, int hour, int min, int sec, const char *fmt,
                 int *used)
{
    bool date = true, time = true, raw = false;
    int n = 0;
    // The letters start at fmt[2], behind the 't' and the 'R' or 'T', and may come in any order.
    // used counts that second letter too, hence the 1 + n.
    for (;; n++) {
        char c = fmt[2 + n];
        if (c == 'd')
            time = false;
        else if (c == 't')
            date = false;
        else if (c == 'r')
            raw = true;
        else
            break;
    }
    *used = 1 + n;
    // Asking for both 'd' and 't' switches off both parts, which is taken as a request for both.
    if (!date && !time)
        date = time = true;
    if (date) {
        printf_spec s = dec_spec();
        s.field_width = 4;
        s.flags = ZEROPAD;
        // Raw output goes back to the numbering of rtc_time, with years from 1900 and months from
        // 0: January 2024 prints as 0124-00.
        number(o, (unsigned)(raw ? year - 1900 : year), s);
        o.put('-');
        two_digits(o, raw ? mon - 1 : mon);
        o.put('-');
        two_digits(o, mday);
    }
    if (date && time)
        o.put('T');
    if (time) {
        two_digits(o, hour);
        o.put(':');
        two_digits(o, min);
        o.put(':');
        two_digits(o, sec);
    }
}

void time_string(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    if (fmt[1] != 'R' && fmt[1] != 'T') {
        *used = 0;
        error_string(o, "(%pt?)", spec);
        return;
    }
    if (!check_pointer(o, ptr, spec)) {
        *used = 1;
        return;
    }
    if (fmt[1] == 'R') {
        const rtc_time *tm = (const rtc_time *)ptr;
        time_fields(o, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min,
                    tm->tm_sec, fmt, used);
        return;
    }
    long long t = *(const long long *)ptr;
    // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1
    // the correction gives day -1 and second 86399, which is 1969-12-31 23:59:59.
    long long days = t / 86400, rem = t % 86400;
    if (rem < 0)
        rem += 86400, days--;
    int y, m, d;
    civil_from_days(days, &y, &m, &d);
    time_fields(o, y, m, d, (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60), fmt, used);
}

void flags_string(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    if (fmt[1] != 'p' && fmt[1] != 'g' && fmt[1] != 'v') {
        *used = 0;
        error_string(o, "(%pG?)", spec);
        return;
    }
    *used = 1;
    if (!check_pointer(o, ptr, spec))
        return;
    unsigned long value = *(const unsigned long *)ptr;
    // The letter picks the table of names. Without a hook or a table the value is printed as a
    // plain hexadecimal number.
    const vsprintf_flag_name *names = hooks().flag_names ? hooks().flag_names(fmt[1]) : nullptr;
    bool first = true;
    if (names) {
        for (const vsprintf_flag_name *n = names; n->name; n++) {
            // Every bit of a mask must be set for its name to be printed. An empty mask would
            // match any value, so it is skipped.
            if ((value & n->mask) == n->mask && n->mask) {
                if (!first)
                    o.put('|');
                o.puts(n->name);
                first = false;
                // Removes the bits already named. A name that covers several bits must therefore
                // stand in the table before names for parts of it.
                value &= ~n->mask;
            }
        }
    }
    // Bits without a name follow in hexadecimal after the last '|'. If no name was printed the
    // number appears even for zero, as 0x0.
    if (value || first) {
        if (!first)
            o.put('|');
        special_hex_number(o, value, 0);
    }
}

void netdev_bits(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    if (fmt[1] != 'F') {
        *used = 0;
        error_string(o, "(%pN?)", spec);
        return;
    }
    *used = 1;
    if (!check_pointer(o, ptr, spec))
        return;
    special_hex_number(o, *(const u64 *)ptr, sizeof(u64));
}

void address_val(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    *used = 0;
    if (!check_pointer(o, ptr, spec))
        return;
    unsigned long long num;
    int size;
    if (fmt[1] == 'd') {
        num = *(const dma_addr_t *)ptr;
        size = sizeof(dma_addr_t);
        *used = 1;
    } else {
        if (fmt[1] == 'p')
            *used = 1;
        num = *(const phys_addr_t *)ptr;
        size = sizeof(phys_addr_t);
    }
    special_hex_number(o, num, size);
}

void kernel_or_user_string(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    // The unknown letter is consumed along with the message, unless the format ends here.
    if (fmt[1] != 's') {
        *used = fmt[1] ? 1 : 0;
        error_string(o, "(einval)", spec);
        return;
    }
    *used = 1;
    if (fmt[0] == 'u') {
        // User memory is read through the user-copy service; without it
        // nothing can be read safely.
        char tmp[256];
        long n = hooks().user_string ? hooks().user_string(tmp, ptr, sizeof(tmp)) : -EFAULT;
        if (n < 0) {
            error_string(o, "(efault)", spec);
            return;
        }
        // The text is read up to its terminator, so the hook has to leave one in tmp.
        string_nocheck(o, tmp, spec);
        return;
    }
    if (hooks().kernel_readable && !hooks().kernel_readable(ptr)) {
        error_string(o, "(efault)", spec);
        return;
    }
    string(o, (const char *)ptr, spec);
}

// The printers whose objects belong to other subsystems (directory entries,
// files, block devices, clocks, device-tree and firmware nodes) go through
// the hook that subsystem registers; without it the pointer prints hashed.
void object_string(out &o, const void *ptr, printf_spec spec, const char *fmt, int *used)
{
    *used = 0;
    char c = fmt[0];
    // Accepts "OF" for 'O' and "fwf" or "fwP" for 'f'. The other letters handled here are passed
    // to the hook as they are.
    if ((c == 'O' && fmt[1] != 'F') || (c == 'f' && (fmt[1] != 'w' || (fmt[2] != 'f' && fmt[2] != 'P')))) {
        error_string(o, c == 'O' ? "(%pO?)" : "(%pf?)", spec);
        return;
    }
    if (!check_pointer(o, ptr, spec))
        return;
    char tmp[256];
    tmp[0] = 0;
    // The hook returns how many further format letters it used, and a negative result means that
    // it cannot print the object. A missing hook is treated the same way.
    int n = hooks().object_printer ? hooks().object_printer(tmp, sizeof(tmp), ptr, fmt) : -1;
    if (n < 0) {
        ptr_to_id(o, ptr, spec);
        return;
    }
    *used = n;
    string_nocheck(o, tmp, spec);
}

// ---------------------------------------------------------------------------
// Arguments: from a va_list or from a binary array.

struct arg_source {
    // Each call consumes one argument, so calls must follow the order of the directives, with a
    // '*' width or precision before the value. The type is needed because it decides how many
    // bytes are taken.
    virtual unsigned long long get_int(format_type type) = 0;
    virtual const void *get_ptr() = 0;
    // The string of a %s: a real pointer, or the copy in a binary array.
    virtual const char *get_str() = 0;
    virtual va_list *nested() { return nullptr; }
};

struct va_source final : arg_source {
    // A pointer to the caller's list, so reading here advances that list. vbin_printf depends on
    // this when it mixes a va_source with its own va_arg calls.
    va_list *ap;
    explicit va_source(va_list *a) : ap(a) {}
    unsigned long long get_int(format_type type) override
    {
        switch (type) {
        case FORMAT_TYPE_LONG_LONG:
            return va_arg(*ap, long long);
        case FORMAT_TYPE_ULONG:
            return va_arg(*ap, unsigned long);
        case FORMAT_TYPE_LONG:
            return (unsigned long long)va_arg(*ap, long);
        case FORMAT_TYPE_SIZE_T:
            return va_arg(*ap, size_t);
        case FORMAT_TYPE_PTRDIFF:
            return (unsigned long long)va_arg(*ap, ptrdiff_t);
        case FORMAT_TYPE_UBYTE:
            // Types smaller than int arrive promoted to int and are cut back here: 300 printed
            // with %hhu gives 44.
            return (unsigned char)va_arg(*ap, int);
        case FORMAT_TYPE_BYTE:
            return (unsigned long long)(signed char)va_arg(*ap, int);
        case FORMAT_TYPE_USHORT:
            return (unsigned short)va_arg(*ap, int);
        case FORMAT_TYPE_SHORT:
            return (unsigned long long)(short)va_arg(*ap, int);
        case FORMAT_TYPE_INT:
            // The conversion extends the sign to 64 bits, which number() needs to recognise a
            // negative value.
            return (unsigned long long)va_arg(*ap, int);
        default:
            return va_arg(*ap, unsigned int);
        }
    }
    const void *get_ptr() override { return va_arg(*ap, const void *); }
    const char *get_str() override { return va_arg(*ap, const char *); }
    va_list *nested() override { return ap; }
};

// The binary array: each argument in 32-bit words, 64-bit values aligned
// to 8 bytes, strings copied inline with their zero and padded to a word.
struct bin_source final : arg_source {
    const u8 *p;
    explicit bin_source(const u32 *bin) : p((const u8 *)bin) {}
    // Rounds the address up to a multiple of a, which must be a power of two: an address ending in
    // 4 moves on to 8 for a = 8 and stays for a = 4.
    void align(size_t a) { p = (const u8 *)(((uintptr_t)p + a - 1) & ~(uintptr_t)(a - 1)); }
    unsigned long long get_int(format_type type) override
    {
        unsigned long long v;
        bool wide = type == FORMAT_TYPE_LONG_LONG ||
                    (sizeof(long) == 8 && (type == FORMAT_TYPE_LONG || type == FORMAT_TYPE_ULONG ||
                                           type == FORMAT_TYPE_SIZE_T || type == FORMAT_TYPE_PTRDIFF));
        if (wide) {
            align(8);
            u64 x;
            memcpy(&x, p, 8);
            p += 8;
            v = x;
            if (type != FORMAT_TYPE_LONG_LONG && type != FORMAT_TYPE_LONG && type != FORMAT_TYPE_PTRDIFF)
                return v;
            return v;
        }
        align(4);
        u32 x;
        memcpy(&x, p, 4);
        p += 4;
        switch (type) {
        // Applies the same narrowing and sign extension as va_source, so both ways of printing
        // give the same text. The long types get here only when long has 32 bits.
        case FORMAT_TYPE_UBYTE: return (u8)x;
        case FORMAT_TYPE_BYTE: return (unsigned long long)(s8)x;
        case FORMAT_TYPE_USHORT: return (u16)x;
        case FORMAT_TYPE_SHORT: return (unsigned long long)(s16)x;
        case FORMAT_TYPE_INT:
        case FORMAT_TYPE_LONG:
        case FORMAT_TYPE_PTRDIFF:
            return (unsigned long long)(s32)x;
        default: return x;
        }
    }
    const void *get_ptr() override
    {
        align(sizeof(void *));
        const void *v;
        memcpy(&v, p, sizeof(v));
        p += sizeof(v);
        return v;
    }
    const char *get_str() override
    {
        // Returns a pointer into the array and makes no copy. The position is already on a word
        // boundary, since every item takes whole words.
        const char *s = (const char *)p;
        size_t len = strlen(s) + 1;
        // Skips the string with its terminator, rounded up to a word: "abcd" has 5 bytes and takes
        // 8.
        p += (len + 3) & ~(size_t)3;
        return s;
    }
};

// ---------------------------------------------------------------------------
// Format decoding.

bool warned_unsupported[128];

void warn_unsupported(char c)
{
    unsigned char u = (unsigned char)c;
    // Each ASCII character is reported once. Bytes from 128 up have no slot in the table and are
    // reported each time.
    if (u < 128 && warned_unsupported[u])
        return;
    if (u < 128)
        warned_unsupported[u] = true;
    printk(KERN_WARNING "Please remove unsupported %%%c in format string\n", c);
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

int skip_atoi(const char **s)
{
    int i = 0;
    while (**s >= '0' && **s <= '9') {
        // Below this bound i * 10 + 9 still fits in an int. Beyond it the remaining digits are
        // skipped but not added, and the setters then clamp the large result.
        if (i < INT_MAX / 10)
            i = i * 10 + (*((*s)++) - '0');
        else
            (*s)++;
    }
    return i;
}

// Reads one directive starting at fmt; returns how many characters it
// consumed. Literal text is returned as FORMAT_TYPE_NONE.
int format_decode(const char *fmt, printf_spec &spec, int &qualifier)
{
    const char *start = fmt;
    // The previous call stopped after a '*' width, and the caller has stored the value meanwhile.
    // A negative width means left justification with its absolute value.
    if (spec.type == FORMAT_TYPE_WIDTH) {
        if (spec.field_width < 0) {
            spec.field_width = -spec.field_width;
            spec.flags |= LEFT;
        }
        spec.type = FORMAT_TYPE_NONE;
        goto precision;
    }
    if (spec.type == FORMAT_TYPE_PRECISION) {
        // A negative precision from an argument counts as 0, so %.*s then prints nothing.
        if (spec.precision < 0)
            spec.precision = 0;
        spec.type = FORMAT_TYPE_NONE;
        goto qualifier;
    }
    spec.type = FORMAT_TYPE_NONE;
    for (; *fmt; ++fmt)
        if (*fmt == '%')
            break;
    // Text before a '%' is returned on its own, and the '%' stays for the next call.
    if (fmt != start || !*fmt)
        return (int)(fmt - start);

    spec.flags = 0;
    for (;;) {
        // The first step passes the '%' and later ones pass the flag just read, so fmt ends on the
        // first character that is not a flag.
        ++fmt;
        bool found = true;
        switch (*fmt) {
        case '-': spec.flags |= LEFT; break;
        case '+': spec.flags |= PLUS; break;
        case ' ': spec.flags |= SPACE; break;
        case '#': spec.flags |= SPECIAL; break;
        case '0': spec.flags |= ZEROPAD; break;
        default: found = false;
        }
        if (!found)
            break;
    }
    spec.field_width = -1;
    // A leading zero was already taken as a flag, so "%05d" arrives here with ZEROPAD set and only
    // the 5 left.
    if (*fmt >= '0' && *fmt <= '9') {
        set_field_width(spec, skip_atoi(&fmt));
    } else if (*fmt == '*') {
        spec.type = FORMAT_TYPE_WIDTH;
        return (int)(++fmt - start);
    }
precision:
    spec.precision = -1;
    if (*fmt == '.') {
        ++fmt;
        if (*fmt >= '0' && *fmt <= '9') {
            set_precision(spec, skip_atoi(&fmt));
        } else if (*fmt == '*') {
            spec.type = FORMAT_TYPE_PRECISION;
            return (int)(++fmt - start);
        } else {
            // A dot without digits means a precision of 0.
            spec.precision = 0;
        }
    }
qualifier:
    qualifier = 0;
    if (*fmt == 'h' || (*fmt | 0x20) == 'l' || *fmt == 'z' || *fmt == 't' || *fmt == 'j') {
        qualifier = *fmt++;
        // A doubled letter is folded into one code, "ll" into 'L' and "hh" into 'H', so that the
        // type selection below compares a single character.
        if (qualifier == *fmt) {
            if (qualifier == 'l') {
                qualifier = 'L';
                ++fmt;
            } else if (qualifier == 'h') {
                qualifier = 'H';
                ++fmt;
            }
        }
    }
    spec.base = 10;
    switch (*fmt) {
    case 'c':
        spec.type = FORMAT_TYPE_CHAR;
        return (int)(++fmt - start);
    case 's':
        spec.type = FORMAT_TYPE_STR;
        return (int)(++fmt - start);
    case 'p':
        spec.type = FORMAT_TYPE_PTR;
        return (int)(++fmt - start);
    case '%':
        spec.type = FORMAT_TYPE_PERCENT_CHAR;
        return (int)(++fmt - start);
    case 'o':
        spec.base = 8;
        break;
    case 'x':
        spec.flags |= SMALL;
        [[fallthrough]];
    case 'X':
        spec.base = 16;
        break;
    case 'd':
    case 'i':
        spec.flags |= SIGN;
        break;
    case 'u':
        break;
    default:
        // %n and anything else unknown: warned about, not performed.
        spec.type = FORMAT_TYPE_INVALID;
        if (*fmt)
            warn_unsupported(*fmt);
        // The unknown character is consumed, but the end of the string is not, so after a lone '%'
        // at the end the caller's loop still finds the terminator and stops.
        return *fmt ? (int)(fmt - start + 1) : (int)(fmt - start);
    }
    if (qualifier == 'L' || qualifier == 'j')
        spec.type = FORMAT_TYPE_LONG_LONG;
    else if (qualifier == 'l')
        spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_LONG : FORMAT_TYPE_ULONG;
    else if (qualifier == 'z')
        spec.type = FORMAT_TYPE_SIZE_T;
    else if (qualifier == 't')
        spec.type = FORMAT_TYPE_PTRDIFF;
    else if (qualifier == 'H')
        spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_BYTE : FORMAT_TYPE_UBYTE;
    else if (qualifier == 'h')
        spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_SHORT : FORMAT_TYPE_USHORT;
    else
        spec.type = (spec.flags & SIGN) ? FORMAT_TYPE_INT : FORMAT_TYPE_UINT;
    return (int)(++fmt - start);
}

int format_engine(char *buf, size_t size, const char *fmt, arg_source &args);

// %p and its extensions; returns the number of format letters after the 'p'
// that the printer consumed.
int pointer(out &o, const char *fmt, const void *ptr, printf_spec spec, arg_source &args)
{
    int used = 0;
    switch (fmt[0]) {
    case 'S':
    case 's':
    case 'B':
        symbol_string(o, ptr, spec);
        // An 'R' directly after 'S' belongs to the conversion.
        return 1 + (fmt[0] == 'S' && fmt[1] == 'R');
    case 'x':
        pointer_string(o, ptr, spec);
        return 1;
    case 'K':
        restricted_pointer(o, ptr, spec);
        return 1;
    case 'e':
        err_ptr(o, ptr, spec);
        return 1;
    case 'M':
    case 'm':
        // The pointer is checked before mac_address gets to read the modifiers, so the failure
        // path has to account for one itself.
        if (!check_pointer(o, ptr, spec))
            return 1 + (fmt[1] == 'F' || fmt[1] == 'R');
        mac_address(o, (const u8 *)ptr, spec, fmt, &used);
        return 1 + used;
    case 'I':
    case 'i':
        ip_address(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'R':
    case 'r':
        if (check_pointer(o, ptr, spec))
            resource_string(o, (const resource *)ptr, spec, fmt[0] == 'R');
        return 1;
    case 'a':
        address_val(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'b':
        if (spec.field_width == 0)
            return 1 + (fmt[1] == 'l');
        if (!check_pointer(o, ptr, spec))
            return 1 + (fmt[1] == 'l');
        bitmap_string(o, (const unsigned long *)ptr, spec, fmt[1] == 'l', &used);
        return 1 + used;
    case 'E':
        escaped_string(o, (const u8 *)ptr, spec, fmt, &used);
        return 1 + used;
    case 'h':
        hex_string(o, (const u8 *)ptr, spec, fmt, &used);
        return 1 + used;
    case 'U':
        if (!check_pointer(o, ptr, spec))
            return 1 + (fmt[1] == 'b' || fmt[1] == 'B' || fmt[1] == 'l' || fmt[1] == 'L');
        uuid_string(o, (const u8 *)ptr, spec, fmt, &used);
        return 1 + used;
    case '4':
        fourcc_string(o, (const u32 *)ptr, spec, fmt, &used);
        return 1 + used;
    case 'V': {
        if (!check_pointer(o, ptr, spec))
            return 1;
        const va_format *vf = (const va_format *)ptr;
        va_list va;
        // Works on a copy, so the list in the va_format is not used up and the same object can be
        // printed again.
        va_copy(va, *vf->va);
        va_source nested(&va);
        // Once the output is past the end the nested call gets no room and only counts.
        size_t room = o.buf < o.end ? (size_t)(o.end - o.buf) : 0;
        int n = format_engine(o.buf, room, vf->fmt, nested);
        va_end(va);
        // format_engine terminates inside its room; the outer output goes
        // on over that terminator.
        o.buf += n;
        return 1;
    }
    case 't':
        time_string(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'G':
        flags_string(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'N':
        netdev_bits(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'k':
    case 'u':
        kernel_or_user_string(o, ptr, spec, fmt, &used);
        return 1 + used;
    case 'd':
    case 'D':
    case 'g':
    case 'C':
    case 'O':
    case 'f':
        object_string(o, ptr, spec, fmt, &used);
        return 1 + used;
    default:
        ptr_to_id(o, ptr, spec);
        return 0;
    }
}

// Alternates between format_decode and the printer for the type it found, with spec kept across
// the turns so that '*' can pause and resume a directive. Arguments are taken strictly in format
// order. The result is the length of the complete text without the terminator, also when the
// buffer was too small.
int format_engine(char *buf, size_t size, const char *fmt, arg_source &args)
{
    out o{buf, buf + size};
    // A size that would wrap the end pointer means "up to the top".
    if ((uintptr_t)buf + size < (uintptr_t)buf)
        o.end = (char *)UINTPTR_MAX;
    printf_spec spec{};
    spec.field_width = -1;
    spec.precision = -1;
    while (*fmt) {
        const char *old = fmt;
        int qualifier = 0;
        int read = format_decode(fmt, spec, qualifier);
        fmt += read;
        switch (spec.type) {
        case FORMAT_TYPE_NONE:
            for (int i = 0; i < read; i++)
                o.put(old[i]);
            break;
        case FORMAT_TYPE_WIDTH:
            set_field_width(spec, (int)args.get_int(FORMAT_TYPE_INT));
            break;
        case FORMAT_TYPE_PRECISION:
            set_precision(spec, (int)args.get_int(FORMAT_TYPE_INT));
            break;
        case FORMAT_TYPE_CHAR: {
            if (!(spec.flags & LEFT))
                o.put_n(' ', spec.field_width - 1);
            o.put((char)args.get_int(FORMAT_TYPE_UINT));
            if (spec.flags & LEFT)
                o.put_n(' ', spec.field_width - 1);
            break;
        }
        case FORMAT_TYPE_STR:
            string(o, args.get_str(), spec);
            break;
        case FORMAT_TYPE_PTR:
            fmt += pointer(o, fmt, args.get_ptr(), spec, args);
            // Letters and digits after an extension belong to it.
            while (is_alnum(*fmt))
                fmt++;
            break;
        case FORMAT_TYPE_PERCENT_CHAR:
            o.put('%');
            break;
        case FORMAT_TYPE_INVALID:
            break;
        default:
            number(o, args.get_int((format_type)spec.type), spec);
        }
    }
    // The terminator goes right after the text or, if that was cut, over the last byte of the
    // buffer. With size 0 nothing is stored, so buf may then be null.
    if (size > 0) {
        if (o.buf < o.end)
            *o.buf = 0;
        else
            o.end[-1] = 0;
    }
    return (int)(o.buf - buf);
}

// Walks a format as the engine does and packs each argument for bstr_printf.
struct bin_writer {
    // pos is a byte offset that keeps growing after the array is full, so vbin_printf can report
    // the room it would have needed.
    u32 *bin;
    size_t size_bytes;
    size_t pos = 0;
    void align(size_t a) { pos = (pos + a - 1) & ~(a - 1); }
    void put(const void *src, size_t len)
    {
        // An item is stored whole or not at all. Since pos still advances, no later item is stored
        // behind one that did not fit.
        if (pos + len <= size_bytes)
            memcpy((u8 *)bin + pos, src, len);
        pos += len;
    }
};

} // namespace

extern "C" {

void ptr_hash_set_key(const u8 key[16])
{
    memcpy(&ptr_key, key, sizeof(ptr_key));
    // The release store comes after the key is copied and pairs with the acquire load in
    // ptr_to_id, so a reader that sees the flag never hashes with a half-written key.
    __atomic_store_n(&ptr_key_ready, true, __ATOMIC_RELEASE);
}

int KAVRO_PRINTFN(vsnprintf)(char *buf, size_t size, const char *fmt, va_list args)
{
    if (size > (size_t)INT_MAX) {
        // An absurd size is a caller's bug; refuse it rather than overrun.
        return 0;
    }
    va_list ap;
    // Reads from a copy so that the caller's list is left where it was.
    va_copy(ap, args);
    va_source src(&ap);
    int n = format_engine(buf, size, fmt, src);
    va_end(ap);
    return n;
}

int KAVRO_PRINTFN(snprintf)(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = KAVRO_PRINTFN(vsnprintf)(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int KAVRO_PRINTFN(vscnprintf)(char *buf, size_t size, const char *fmt, va_list args)
{
    // With no room there is nothing to count, and the subtraction at the end would give -1.
    if (size == 0)
        return 0;
    int n = KAVRO_PRINTFN(vsnprintf)(buf, size, fmt, args);
    // vsnprintf returns the full length, while this returns what was stored: a text of 11 in a
    // buffer of 8 gives 7.
    if ((size_t)n < size)
        return n;
    return (int)size - 1;
}

int KAVRO_PRINTFN(scnprintf)(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = KAVRO_PRINTFN(vscnprintf)(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int KAVRO_PRINTFN(vsprintf)(char *buf, const char *fmt, va_list args)
{
    // The size sets no useful limit, so the caller must know that the text fits.
    return KAVRO_PRINTFN(vsnprintf)(buf, INT_MAX, fmt, args);
}

int KAVRO_PRINTFN(sprintf)(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = KAVRO_PRINTFN(vsnprintf)(buf, INT_MAX, fmt, ap);
    va_end(ap);
    return n;
}

int vbin_printf(u32 *bin, size_t size, const char *fmt, va_list args)
{
    // size counts 32-bit words, and the writer works in bytes.
    bin_writer w{bin, size * 4};
    va_list ap;
    va_copy(ap, args);
    printf_spec spec{};
    spec.field_width = -1;
    spec.precision = -1;
    while (*fmt) {
        int qualifier = 0;
        int read = format_decode(fmt, spec, qualifier);
        fmt += read;
        switch (spec.type) {
        case FORMAT_TYPE_NONE:
        case FORMAT_TYPE_PERCENT_CHAR:
        case FORMAT_TYPE_INVALID:
            break;
        // These take one int each. The value is only recorded, and spec.type stays as it is so
        // that the next format_decode call resumes behind the star.
        case FORMAT_TYPE_WIDTH:
        case FORMAT_TYPE_PRECISION:
        case FORMAT_TYPE_CHAR: {
            w.align(4);
            u32 v = (u32)va_arg(ap, int);
            w.put(&v, 4);
            break;
        }
        case FORMAT_TYPE_STR: {
            const char *s = va_arg(ap, const char *);
            // A bad pointer is replaced by its message here, because the string is copied now and
            // bstr_printf will see only the copy.
            const char *err = check_pointer_msg(s);
            if (err)
                s = err;
            w.align(4);
            size_t len = strlen(s) + 1;
            w.put(s, len);
            w.align(4);
            break;
        }
        case FORMAT_TYPE_PTR: {
            const void *p = va_arg(ap, const void *);
            w.align(sizeof(void *));
            // Only the pointer value is stored. An object behind a %p extension is read when
            // bstr_printf runs, so it has to exist until then.
            w.put(&p, sizeof(p));
            // The letters of an extension are read again by bstr_printf.
            while (is_alnum(*fmt))
                fmt++;
            break;
        }
        default: {
            va_source one(&ap);
            unsigned long long v = one.get_int((format_type)spec.type);
            // The same condition as in bin_source::get_int. The two must agree, or the reader
            // loses its place in the array.
            bool wide = spec.type == FORMAT_TYPE_LONG_LONG ||
                        (sizeof(long) == 8 && (spec.type == FORMAT_TYPE_LONG || spec.type == FORMAT_TYPE_ULONG ||
                                               spec.type == FORMAT_TYPE_SIZE_T ||
                                               spec.type == FORMAT_TYPE_PTRDIFF));
            if (wide) {
                w.align(8);
                u64 x = v;
                w.put(&x, 8);
            } else {
                w.align(4);
                u32 x = (u32)v;
                w.put(&x, 4);
            }
        }
        }
    }
    va_end(ap);
    // Words used, or the words that would have been needed.
    return (int)((w.pos + 3) / 4);
}

int bprintf(u32 *bin, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vbin_printf(bin, size, fmt, ap);
    va_end(ap);
    return n;
}

int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin)
{
    // fmt must be the format that filled the array, since the array holds no types and the
    // directives alone say how to read it.
    bin_source src(bin);
    return format_engine(buf, size, fmt, src);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Boot options of pointer printing.

#include <kavro/init.h>

namespace {

int no_hash_pointers_enable(char *str)
{
    // Giving the option twice prints the banner once.
    if (no_hash_pointers)
        return 0;
    no_hash_pointers = true;
    static const char *const banner[] = {
        "**********************************************************",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**                                                      **",
        "** This system shows unhashed kernel memory addresses   **",
        "** in its logs and files, which weakens its defences.   **",
        "** Unless the kernel is being debugged, remove the      **",
        "** no_hash_pointers option and tell the administrator.  **",
        "**                                                      **",
        "**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **",
        "**********************************************************",
    };
    for (const char *line : banner)
        printk(KERN_WARNING "%s\n", line);
    return 0;
}

int debug_boot_weak_hash_enable(char *str)
{
    debug_boot_weak_hash = true;
    printk(KERN_INFO "debug_boot_weak_hash enabled\n");
    return 0;
}

} // namespace

early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);
