// The UEFI stub: the PE/COFF entry's C++ half. It prepares what the kernel
// needs while boot services still run (its memory, the device tree with
// /chosen, the initial RAM disk, a random seed, the memory map), leaves
// boot services and joins the plain boot path.
#include "efi.h"
#include "runtime.h"

#include <kavro/string.h>
#include <stdarg.h>

extern "C" {
#include <libfdt.h>
}

namespace {

// UEFI counts memory in 4 KiB pages whatever the processor's own page size. The descriptors'
// num_pages and the page calls below both use this unit.
constexpr uintptr_t EFI_PAGE = 4096;
constexpr size_t COMMAND_LINE_SIZE = 1024;
constexpr uint64_t KERNEL_ALLOC = 0x2200000;   // 34 MiB
constexpr uint64_t KERNEL_RESERVE = 0x2000000; // 32 MiB
constexpr uint64_t KERNEL_ROOM_BELOW = 0x3000; // 0x8000 less 0x5000 of initial tables
// Room in which the tree can grow: the copied tree, the command line and the properties added to
// /chosen must fit in these 2 MiB, or libfdt returns an error and the stub fails.
constexpr uint64_t FDT_ALLOC = 2 << 20;
constexpr uint64_t UNPACK_HEAP = 0x10000;
constexpr uint64_t RT_VIRT_BASE = 0x20000000;
constexpr size_t RNG_SEED_SIZE = 32;

// The levels are digit characters because efi_printk() reads them out of the message text. A lower
// digit is more severe, and level_shown() relies on that order.
enum level : char { LVL_ERR = '3', LVL_WARN = '4', LVL_INFO = '6', LVL_DEBUG = '7' };

// Zeroed at the start of efi_stub_main() and filled by parse_options(). runtime_virtual_base() can
// also set novamap later, when the firmware reports that it lacks the call.
struct stub_options {
    bool nokaslr, quiet, noinitrd, novamap, nochunk, debug;
    bool disable_early_pci_dma;
    const char *video; // the value after "efifb:", or null
};

// Everything the stub keeps; globals, since the stub runs once.
efi_system_table_t *st;
// Usable until exit_boot_services() succeeds. After that no call may go through it, while
// st->runtime stays valid.
efi_boot_services_t *bs;
stub_options opts;
// Holds at most 1023 characters and the terminator. convert_cmdline() fills it, parse_options()
// reads it and update_fdt() copies it to bootargs.
char cmdline[COMMAND_LINE_SIZE];
// An empty string means that no dtb= option was given.
char dtb_path[256];

// Rounds up: 1 and 4096 bytes give 1 page, 4097 gives 2, and 0 gives 0, which is why load_file()
// passes at least 1.
uintptr_t pages_for(uint64_t bytes) { return (uintptr_t)((bytes + EFI_PAGE - 1) / EFI_PAGE); }

// ---------------------------------------------------------------------------
// Formatted output to the firmware console.

struct out_buf {
    char *p;
    // len counts the characters offered, stored or not, so it can pass room. With room 4, "hello"
    // stores "hel" and leaves len at 5; the last place is held back for the terminator.
    size_t room, len;
    bool truncated;
    void put(char c)
    {
        // The sum is on the left because room may be 0, where room - 1 would wrap round to a huge
        // value.
        if (len + 1 < room)
            p[len] = c;
        else
            truncated = true;
        len++;
    }
};

// Takes the magnitude in v and the sign in neg, collects the digits backwards in tmp and then
// writes padding, sign and digits in order. Spaces go before the sign and zeros after it: 42 with
// neg, width 6 and zero gives "-00042". With left set, zero has no effect and the spaces follow
// the digits.
void put_num(out_buf &o, uint64_t v, unsigned base, bool neg, int width, int prec, bool zero,
             bool upper, bool left)
{
    // The largest 64-bit value has 20 decimal digits, so 24 is enough; zeros added for the
    // precision stop at this size as well.
    char tmp[24];
    int n = 0;
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // As in C, the value 0 with precision 0 prints no digit at all. list_modes() uses this to
    // leave out the depth.
    if (!(v == 0 && prec == 0)) {
        do {
            tmp[n++] = digits[v % base];
            v /= base;
        } while (v);
    }
    while (n < prec && n < (int)sizeof tmp)
        tmp[n++] = '0';
    int len = n + (neg ? 1 : 0);
    if (!left && !zero)
        for (; len < width; len++)
            o.put(' ');
    if (neg)
        o.put('-');
    if (!left && zero)
        for (; len < width; len++)
            o.put('0');
    while (n)
        o.put(tmp[--n]);
    for (; len < width; len++)
        o.put(' ');
}

} // namespace

// A small formatter: flags "-0", width, precision, the lengths hh h l ll z,
// and %d %i %u %x %X %p %c %s %ls %%. Returns the length it wanted.
extern "C" size_t efi_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    out_buf o{buf, size, 0, false};
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            o.put(*fmt);
            continue;
        }
        fmt++;
        bool left = false, zero = false;
        for (;; fmt++) {
            if (*fmt == '-')
                left = true;
            else if (*fmt == '0')
                zero = true;
            else
                break;
        }
        // A precision of -1 means none was given, which differs from 0: "%.0u" prints nothing for
        // the value 0, "%u" prints "0".
        int width = 0, prec = -1;
        while (*fmt >= '0' && *fmt <= '9')
            width = width * 10 + (*fmt++ - '0');
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            while (*fmt >= '0' && *fmt <= '9')
                prec = prec * 10 + (*fmt++ - '0');
        }
        // Each h counts down and each l counts up, so "ll" ends at 2 and "hh" at -2. A z sets 1,
        // since size_t is as wide as unsigned long on this platform.
        int lng = 0; // -2 hh, -1 h, 1 l, 2 ll
        for (;; fmt++) {
            if (*fmt == 'h')
                lng--;
            else if (*fmt == 'l')
                lng++;
            else if (*fmt == 'z')
                lng = 1;
            else
                break;
        }
        char c = *fmt;
        // The format ended inside a conversion. This test stands outside the switch so that the
        // break leaves the loop; otherwise the loop's fmt++ would step over the terminator.
        if (!c)
            break;
        switch (c) {
        case 'd':
        case 'i': {
            int64_t v = lng >= 2 ? va_arg(ap, long long) : lng == 1 ? va_arg(ap, long) : va_arg(ap, int);
            // char and short arguments are promoted to int when passed, so they are fetched as int
            // and cut to their own width here: 300 under %hhd becomes 44.
            if (lng == -1)
                v = (short)v;
            else if (lng <= -2)
                v = (signed char)v;
            // Negating as unsigned keeps the most negative value right, where -v would overflow. A
            // given precision cancels the zero flag, as in C.
            put_num(o, v < 0 ? 0 - (uint64_t)v : (uint64_t)v, 10, v < 0, width, prec, zero && prec < 0,
                    false, left);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            uint64_t v = lng >= 2 ? va_arg(ap, unsigned long long)
                         : lng == 1 ? va_arg(ap, unsigned long) : va_arg(ap, unsigned);
            if (lng == -1)
                v = (unsigned short)v;
            else if (lng <= -2)
                v = (unsigned char)v;
            put_num(o, v, c == 'u' ? 10 : 16, false, width, prec, zero && prec < 0, c == 'X', left);
            break;
        }
        case 'p':
            o.put('0');
            o.put('x');
            put_num(o, (uintptr_t)va_arg(ap, void *), 16, false, 0, -1, false, false, false);
            break;
        case 'c': {
            int len = 1;
            if (!left)
                for (; len < width; len++)
                    o.put(' ');
            o.put((char)va_arg(ap, int));
            for (; len < width; len++)
                o.put(' ');
            break;
        }
        case 's': {
            int n = 0;
            if (lng >= 1) {
                const efi_char16_t *s = va_arg(ap, const efi_char16_t *);
                if (!s) {
                    for (const char *q = "(null)"; *q && (prec < 0 || n < prec); q++, n++)
                        o.put(*q);
                } else {
                    // The console text is UTF-16 but the buffer is 8-bit, so units from 0x80 up
                    // are replaced by '?'.
                    for (; *s && (prec < 0 || n < prec); s++, n++)
                        o.put(*s < 0x80 ? (char)*s : '?');
                }
            } else {
                const char *s = va_arg(ap, const char *);
                if (!s)
                    s = "(null)";
                // The length is needed first, because right-aligned text gets its spaces before
                // the string.
                int len = 0;
                while (s[len] && (prec < 0 || len < prec))
                    len++;
                if (!left)
                    for (int k = len; k < width; k++)
                        o.put(' ');
                for (; n < len; n++)
                    o.put(s[n]);
                if (left)
                    for (int k = len; k < width; k++)
                        o.put(' ');
            }
            break;
        }
        case '%':
            o.put('%');
            break;
        default:
            o.put('%');
            o.put(c);
            break;
        }
    }
    // Terminates inside the buffer even when the text was cut: at len if everything fitted, else
    // in the last byte. With size 0 nothing is written.
    if (size)
        o.p[o.len < size ? o.len : size - 1] = '\0';
    return o.len;
}

namespace {

// Widens the text to UTF-16 in pieces, as the firmware's output call takes a terminated string of
// 16-bit units. It returns quietly when there is no console.
void con_write(const char *s)
{
    if (!st || !st->con_out)
        return;
    // A piece is flushed once n reaches 127, so a character starts at n = 126 at most. If that is
    // a newline it adds two units, n becomes 128 and the terminator goes to out[128], which still
    // fits.
    efi_char16_t out[130];
    size_t n = 0;
    auto flush = [&]() {
        out[n] = 0;
        st->con_out->output_string(st->con_out, out);
        n = 0;
    };
    for (; *s; s++) {
        // The firmware console moves down on '\n' without returning to the first column, so a
        // carriage return goes first.
        if (*s == '\n')
            out[n++] = '\r';
        out[n++] = (uint8_t)*s;
        if (n >= 127)
            flush();
    }
    if (n)
        flush();
}

bool level_shown(char lvl)
{
    // quiet comes first and wins over efi=debug: errors still appear, while warnings, information
    // and debug messages are dropped.
    if (opts.quiet)
        return lvl <= LVL_ERR;
    if (lvl == LVL_DEBUG)
        return opts.debug;
    return true;
}

// Each message starts with its level, as "\001" followed by a digit.
void efi_printk(const char *fmt, ...)
{
    char buf[256];
    char lvl = LVL_INFO;
    // The second test keeps a lone "\001" from moving fmt past its terminator. Without a level
    // prefix the message counts as information.
    if (fmt[0] == '\001' && fmt[1]) {
        lvl = fmt[1];
        fmt += 2;
    }
    if (!level_shown(lvl))
        return;
    va_list ap;
    va_start(ap, fmt);
    static const char trunc[] = "[Message truncated]\n";
    size_t len = efi_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // A length of 256 or more means the text was cut. The note, with its own terminator, then
    // overwrites the last 21 bytes, so the line still ends with a newline.
    if (len >= sizeof buf)
        memcpy(buf + sizeof buf - sizeof trunc, trunc, sizeof trunc);
    con_write("EFI stub: ");
    if (lvl == LVL_ERR)
        con_write("ERROR: ");
    else if (lvl == LVL_WARN)
        con_write("WARNING: ");
    con_write(buf);
}

// An octal escape takes at most three digits, so "\0013" is the byte 1 followed by the character
// '3', just what efi_printk() looks for.
#define efi_err(fmt, ...) efi_printk("\0013" fmt, ##__VA_ARGS__)
#define efi_warn(fmt, ...) efi_printk("\0014" fmt, ##__VA_ARGS__)
#define efi_info(fmt, ...) efi_printk("\0016" fmt, ##__VA_ARGS__)
#define efi_debug(fmt, ...) efi_printk("\0017" fmt, ##__VA_ARGS__)

// ---------------------------------------------------------------------------
// Command line and options.

bool word_is(const char *p, size_t len, const char *w)
{
    // Comparing the lengths as well stops a prefix from matching: "efi" does not match a word such
    // as "efifb".
    size_t n = strlen(w);
    return len == n && memcmp(p, w, n) == 0;
}

// Splits the line into words at spaces and each word at its first '='. A switch such as quiet
// counts when it has no value, so "quiet=1" is ignored, and efi= needs one. Unknown words are
// skipped, since the same line also carries options for the kernel. When an option is repeated,
// the later one takes effect.
efi_status_t parse_options(const char *line)
{
    const char *p = line;
    while (*p) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        const char *start = p;
        bool quoted = false;
        // A double quote toggles quoted, so spaces between a pair of quotes do not end the word.
        while (*p && (quoted || *p != ' ')) {
            if (*p == '"')
                quoted = !quoted;
            p++;
        }
        size_t len = (size_t)(p - start);
        const char *eq = (const char *)memchr(start, '=', len);
        size_t klen = eq ? (size_t)(eq - start) : len;
        const char *val = eq ? eq + 1 : nullptr;
        size_t vlen = eq ? len - klen - 1 : 0;
        if (word_is(start, klen, "nokaslr") && !val) {
            opts.nokaslr = true;
        } else if (word_is(start, klen, "quiet") && !val) {
            opts.quiet = true;
        } else if (word_is(start, klen, "noinitrd") && !val) {
            opts.noinitrd = true;
        } else if (word_is(start, klen, "efi") && val) {
            const char *q = val, *end = val + vlen;
            // Walks the comma-separated list: for "debug,novamap", wl is 5 and then 7. After the
            // last word q ends one past end, hence the test with < and not !=.
            while (q < end) {
                const char *comma = (const char *)memchr(q, ',', (size_t)(end - q));
                size_t wl = comma ? (size_t)(comma - q) : (size_t)(end - q);
                if (word_is(q, wl, "nochunk"))
                    opts.nochunk = true;
                else if (word_is(q, wl, "novamap"))
                    opts.novamap = true;
                else if (word_is(q, wl, "disable_early_pci_dma"))
                    opts.disable_early_pci_dma = true;
                else if (word_is(q, wl, "no_disable_early_pci_dma"))
                    opts.disable_early_pci_dma = false;
                else if (word_is(q, wl, "debug"))
                    opts.debug = true;
                q += wl + 1;
            }
        } else if (word_is(start, klen, "video") && val && vlen >= 6 &&
                   memcmp(val, "efifb:", 6) == 0) {
            opts.video = val + 6;
        } else if (word_is(start, klen, "dtb") && val) {
            // A path of 256 characters or more is refused instead of cut, since a shortened path
            // could name another file. The longest accepted path, 255 characters, leaves the last
            // byte for the terminator.
            if (vlen >= sizeof dtb_path)
                return EFI_INVALID_PARAMETER;
            wrapper_memcpy_chk(dtb_path, val, vlen, sizeof dtb_path - 1);
            dtb_path[vlen] = 0;
        }
    }
    return EFI_SUCCESS;
}

// UTF-16 load options to an 8-bit line: characters beyond one byte become
// '?', the line ends at the first zero, and is cut to the buffer.
efi_status_t convert_cmdline(const efi_loaded_image_t *img)
{
    const efi_char16_t *s = (const efi_char16_t *)img->load_options;
    // load_options_size is in bytes, two for each UTF-16 unit. Null options count as an empty
    // line.
    size_t n = s ? img->load_options_size / 2 : 0;
    size_t len = 0;
    size_t i = 0;
    while (i < n && s[i]) {
        if (len + 1 >= sizeof cmdline) {
            // This runs before parse_options(), so the warning appears even if the line itself
            // contains quiet.
            efi_warn("Command line is too long: truncated to %d bytes\n", (int)len);
            break;
        }
        cmdline[len++] = s[i] < 0x100 ? (char)s[i] : '?';
        i++;
    }
    cmdline[len] = 0;
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Graphics output: the mode the "video=efifb:" option asks for, and the
// screen record for the kernel.

int bits_of(uint32_t mask)
{
    // mask & (mask - 1) clears the lowest set bit, so the loop runs once for each set bit: 0xF800
    // takes five rounds.
    int n = 0;
    for (; mask; mask &= mask - 1)
        n++;
    return n;
}

uint32_t depth_of(const efi_gop_mode_info_t *m)
{
    // The masks are joined before counting, so the result is the number of bits a pixel uses.
    // Masks of 5, 6 and 5 bits give 16. The named formats are fixed at 32.
    if (m->pixel_format == PIXEL_BIT_MASK)
        return (uint32_t)bits_of(m->mask.red | m->mask.green | m->mask.blue | m->mask.reserved);
    return 32;
}

const char *format_name(const efi_gop_mode_info_t *m)
{
    switch (m->pixel_format) {
    case PIXEL_RGB_RESERVED_8BIT_PER_COLOR:
        return "rgb";
    case PIXEL_BGR_RESERVED_8BIT_PER_COLOR:
        return "bgr";
    case PIXEL_BIT_MASK:
        // Empty because list_modes() prints the depth here instead, giving "-16" where a named
        // format gives "-rgb".
        return "";
    default:
        return "blt";
    }
}

bool parse_uint(const char *&p, const char *end, uint32_t *v)
{
    // p is the caller's own pointer and moves past the digits, so the caller can check what
    // follows them. Without a digit the result is false, and *v is still set, to 0.
    const char *start = p;
    uint32_t n = 0;
    while (p < end && *p >= '0' && *p <= '9')
        n = n * 10 + (uint32_t)(*p++ - '0');
    *v = n;
    return p > start;
}

void wait_for_key()
{
    efi_printk("\nPress any key to continue (or wait 10 seconds)\n");
    if (!st->con_in)
        return;
    // 1000 polls with a pause of 10000 microseconds after each make the 10 seconds announced
    // above.
    for (int i = 0; i < 1000; i++) {
        efi_input_key_t key;
        if (st->con_in->read_key_stroke(st->con_in, &key) == EFI_SUCCESS)
            return;
        bs->stall(10000);
    }
}

void list_modes(efi_gop_t *gop)
{
    efi_printk("Available graphics modes are 0-%u\n", gop->mode->max_mode - 1);
    efi_printk("  * = current mode\n  - = unusable mode\n");
    for (uint32_t i = 0; i < gop->mode->max_mode; i++) {
        efi_gop_mode_info_t *m;
        uintptr_t size;
        if (gop->query_mode(gop, i, &size, &m) != EFI_SUCCESS)
            continue;
        // Such a mode has no frame buffer that the kernel could draw in, so it is marked with '-'
        // here and choose_mode() does not pick it.
        bool unusable = m->pixel_format == PIXEL_BLT_ONLY;
        efi_printk("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i,
                   i == gop->mode->mode ? '*' : ' ', unusable ? '-' : ' ', m->hres, m->vres,
                   format_name(m), m->pixel_format == PIXEL_BIT_MASK ? depth_of(m) : 0);
    }
    wait_for_key();
}

// The mode to switch to, or the current one when nothing (valid) is asked.
uint32_t choose_mode(efi_gop_t *gop)
{
    uint32_t cur = gop->mode->mode, max = gop->mode->max_mode;
    const char *p = opts.video;
    if (!p)
        return cur;
    const char *end = p + strlen(p);
    bool want_res = false, auto_mode = false, list = false;
    // The value ~0u means that no pixel format was asked for. fmt narrows the search by resolution
    // or auto and has no effect on mode=.
    uint32_t want_mode = cur, w = 0, h = 0, fmt = ~0u;
    while (p < end) {
        const char *q = (const char *)memchr(p, ',', (size_t)(end - p));
        const char *tend = q ? q : end;
        // The length must exceed 5, so that at least one character follows "mode=".
        if (tend - p > 5 && memcmp(p, "mode=", 5) == 0) {
            const char *n = p + 5;
            uint32_t v;
            // The number must fill the whole word: "mode=3" is taken, "mode=3a" is ignored without
            // a message.
            if (parse_uint(n, tend, &v) && n == tend) {
                if (v >= max)
                    efi_err("Requested mode is invalid\n");
                else
                    want_mode = v;
            }
        } else if (word_is(p, (size_t)(tend - p), "auto")) {
            auto_mode = true;
        } else if (word_is(p, (size_t)(tend - p), "list")) {
            list = true;
        } else if (word_is(p, (size_t)(tend - p), "rgb")) {
            fmt = PIXEL_RGB_RESERVED_8BIT_PER_COLOR;
        } else if (word_is(p, (size_t)(tend - p), "bgr")) {
            fmt = PIXEL_BGR_RESERVED_8BIT_PER_COLOR;
        } else {
            const char *n = p;
            if (parse_uint(n, tend, &w) && n < tend && *n == 'x' && (++n, parse_uint(n, tend, &h)) &&
                n == tend)
                want_res = true;
        }
        p = tend + 1;
    }
    // Listing comes before any choice, so a request that also contains list changes no mode.
    if (list) {
        list_modes(gop);
        return cur;
    }
    // A search by resolution or auto takes precedence over mode=. With both a resolution and auto,
    // the resolution decides.
    if (want_res || auto_mode) {
        uint32_t best = ~0u;
        uint64_t best_area = 0;
        uint32_t best_depth = 0;
        for (uint32_t i = 0; i < max; i++) {
            efi_gop_mode_info_t *m;
            uintptr_t size;
            if (gop->query_mode(gop, i, &size, &m) != EFI_SUCCESS)
                continue;
            if (m->pixel_format == PIXEL_BLT_ONLY || (fmt != ~0u && m->pixel_format != fmt))
                continue;
            if (want_res) {
                // The first mode of the exact size wins, and there is no fallback to a near one.
                if (m->hres == w && m->vres == h) {
                    best = i;
                    break;
                }
                continue;
            }
            uint64_t area = (uint64_t)m->hres * m->vres;
            // For auto the largest area wins and depth settles a tie: of two 1024x768 modes with
            // 16 and 32 bits, the 32-bit one is taken in either order.
            if (area > best_area || (area == best_area && depth_of(m) > best_depth)) {
                best = i;
                best_area = area;
                best_depth = depth_of(m);
            }
        }
        if (best == ~0u) {
            efi_err("Couldn't find requested mode\n");
            return cur;
        }
        return best;
    }
    if (want_mode != cur) {
        efi_gop_mode_info_t *m;
        uintptr_t size;
        if (gop->query_mode(gop, want_mode, &size, &m) != EFI_SUCCESS) {
            efi_err("Couldn't get mode information\n");
            return cur;
        }
        // The current mode is kept if the requested one has no linear frame buffer.
        if (m->pixel_format == PIXEL_BLT_ONLY) {
            efi_err("Invalid PixelFormat\n");
            return cur;
        }
    }
    return want_mode;
}

// Optional work: each failure just returns or leaves the mode as it is, and the boot goes on. The
// record is handed to the kernel through a configuration table, so once it is installed it must
// not be freed here.
void setup_graphics()
{
    efi_gop_t *gop = nullptr;
    if (bs->locate_protocol(&EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, (void **)&gop) != EFI_SUCCESS ||
        !gop || !gop->mode)
        return;
    kavro_efi_screen_info *si;
    if (bs->allocate_pool(EfiLoaderData, sizeof *si, (void **)&si) != EFI_SUCCESS)
        return;
    memset(si, 0, sizeof *si);
    uint32_t mode = choose_mode(gop);
    // The firmware is asked to switch only when the mode differs, which avoids a needless switch.
    // If it refuses, the record below describes the mode that is still active.
    if (mode != gop->mode->mode && gop->set_mode(gop, mode) != EFI_SUCCESS)
        efi_err("Failed to set requested mode\n");
    // Read after set_mode(), as the firmware updates gop->mode there; values taken earlier would
    // describe the old mode.
    const efi_gop_mode_info_t *m = gop->mode->info;
    if (!m || m->pixel_format == PIXEL_BLT_ONLY) {
        bs->free_pool(si);
        return;
    }
    si->fb_base = gop->mode->frame_buffer_base;
    si->fb_size = (uint32_t)gop->mode->frame_buffer_size;
    si->width = m->hres;
    si->height = m->vres;
    si->depth = depth_of(m);
    // The stride is in bytes and uses pixels_per_scan_line, which can be larger than the width:
    // 1056 pixels at 32 bits give 4224 bytes, even if 1024 are visible.
    si->stride = m->pixels_per_scan_line * (si->depth / 8);
    si->pixel_format = m->pixel_format;
    si->mask = m->mask;
    if (bs->install_configuration_table(&KAVRO_EFI_SCREEN_INFO_TABLE_GUID, si) != EFI_SUCCESS)
        bs->free_pool(si);
}

// ---------------------------------------------------------------------------
// Memory.

efi_status_t get_memory_map(efi_memory_desc_t **map, uintptr_t *size, uintptr_t *key,
                            uintptr_t *desc_size, uint32_t *desc_ver, uintptr_t *room)
{
    // A first call with size 0 has to fail with EFI_BUFFER_TOO_SMALL, and it reports the space
    // needed and the descriptor size. A plain success here makes no sense and becomes
    // EFI_LOAD_ERROR.
    uintptr_t sz = 0;
    efi_status_t s = bs->get_memory_map(&sz, nullptr, key, desc_size, desc_ver);
    if (s != EFI_BUFFER_TOO_SMALL)
        return s == EFI_SUCCESS ? EFI_LOAD_ERROR : s;
    // Room for the entries that our own allocation and later ones add.
    uintptr_t alloc = sz + 32 * (*desc_size ? *desc_size : sizeof(efi_memory_desc_t));
    void *buf;
    s = bs->allocate_pool(EfiLoaderData, alloc, &buf);
    if (s != EFI_SUCCESS)
        return s;
    // Offers the whole buffer; the firmware then sets sz to the bytes it used. The caller owns the
    // buffer and frees it with free_pool().
    sz = alloc;
    s = bs->get_memory_map(&sz, (efi_memory_desc_t *)buf, key, desc_size, desc_ver);
    if (s != EFI_SUCCESS) {
        bs->free_pool(buf);
        return s;
    }
    *map = (efi_memory_desc_t *)buf;
    *size = sz;
    // The full buffer size, not the used part, so exit_boot_services() can read a longer map into
    // the same buffer.
    if (room)
        *room = alloc;
    return EFI_SUCCESS;
}

// The step is the firmware's desc_size, which may be larger than the structure known here. Plain
// array indexing would then land in the middle of an entry.
inline efi_memory_desc_t *desc_at(efi_memory_desc_t *map, uintptr_t desc_size, uintptr_t i)
{
    return (efi_memory_desc_t *)((uint8_t *)map + i * desc_size);
}

// The lowest free 4 KiB-aligned range of `size` bytes: walk the map's free
// regions from the lowest up and take the first one that allocates.
efi_status_t allocate_lowest(uint64_t size, efi_physical_addr_t *out)
{
    efi_memory_desc_t *map;
    uintptr_t map_size, key, desc_size;
    uint32_t ver;
    efi_status_t s = get_memory_map(&map, &map_size, &key, &desc_size, &ver, nullptr);
    if (s != EFI_SUCCESS)
        return s;
    // Each round picks the lowest suitable region that starts at or above floor. If the firmware
    // refuses that address, floor moves just past it, so the same region is not tried again and
    // the loop ends when none is left.
    uint64_t floor = 0;
    s = EFI_OUT_OF_RESOURCES;
    for (;;) {
        // The lowest candidate at or above `floor`.
        uint64_t best = ~0ull;
        for (uintptr_t i = 0; i < map_size / desc_size; i++) {
            efi_memory_desc_t *d = desc_at(map, desc_size, i);
            // The whole size must fit in one region, as neighbouring regions are not joined.
            if (d->type != EfiConventionalMemory || d->num_pages * EFI_PAGE < size)
                continue;
            // Only memory the processor can address without the MMU.
            uint64_t last = d->phys_addr + size - 1;
            // A last byte of 0x100000000 or more does not survive the cast to 32 bits, so a region
            // whose range would end above 4 GiB is skipped.
            if ((uint64_t)(uintptr_t)last != last)
                continue;
            if (d->phys_addr >= floor && d->phys_addr < best)
                best = d->phys_addr;
        }
        if (best == ~0ull)
            break;
        efi_physical_addr_t a = best;
        // The map is a snapshot and may be out of date, so this call has the final say on whether
        // the range is free.
        if (bs->allocate_pages(AllocateAddress, EfiLoaderData, pages_for(size), &a) == EFI_SUCCESS) {
            *out = a;
            s = EFI_SUCCESS;
            break;
        }
        floor = best + 1;
    }
    bs->free_pool(map);
    return s;
}

// Places the kernel: 34 MiB as low as possible, keeping 32 MiB from
// base + 0x3000 where base is 2 MiB aligned. Returns the kernel address.
efi_status_t place_kernel(uint64_t *kernel_base, uint64_t *reserve_addr)
{
    efi_physical_addr_t alloc;
    if (allocate_lowest(KERNEL_ALLOC, &alloc) != EFI_SUCCESS) {
        efi_err("Unable to allocate memory for uncompressed kernel.\n");
        return EFI_OUT_OF_RESOURCES;
    }
    uint64_t base;
    // A start up to 0x3000 past a 2 MiB boundary can still use that boundary, since the reserve
    // begins at base + 0x3000. From 0x40003000 the base is 0x40000000; from 0x40004000 it moves up
    // to 0x40200000.
    if ((alloc & 0x1FFFFF) > KERNEL_ROOM_BELOW) {
        base = (alloc + 0x1FFFFF) & ~0x1FFFFFull;
        efi_info("Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                 (unsigned long)alloc, (unsigned long)base);
    } else {
        base = alloc & ~0x1FFFFFull;
    }
    // The 34 MiB cover the worst case. From alloc 0x40004000 the reserve is 0x40203000 to
    // 0x42203000 and the allocation ends at 0x42204000, one page later.
    uint64_t reserve = base + KERNEL_ROOM_BELOW;
    uint64_t reserve_end = reserve + KERNEL_RESERVE;
    uint64_t alloc_end = alloc + KERNEL_ALLOC;
    // Gives back the unused ends, so that exactly KERNEL_RESERVE bytes from reserve stay
    // allocated. With alloc 0x40000000, three pages go below and 509 above. The caller later frees
    // the reserve by that same size.
    if (reserve > alloc)
        bs->free_pages(alloc, pages_for(reserve - alloc));
    if (alloc_end > reserve_end)
        bs->free_pages(reserve_end, pages_for(alloc_end - reserve_end));
    *kernel_base = base;
    *reserve_addr = reserve;
    efi_debug("DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
              (unsigned long)(base + 0x8000), (unsigned long)reserve);
    return EFI_SUCCESS;
}

// Returns the firmware's own pointer, not a copy, or null if no table has this GUID. The first
// match wins.
void *find_config_table(const efi_guid_t &guid)
{
    for (uintptr_t i = 0; i < st->nr_tables; i++)
        if (efi_guid_eq(st->tables[i].guid, guid))
            return st->tables[i].table;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Secure boot.

enum class sb_state { off, on, unknown };

// Reads a variable of which the first byte matters and turns the 8-bit name into UTF-16, up to 31
// characters. *val and *attr are written on success alone, so callers must check the status first.
efi_status_t get_var(const char *name, const efi_guid_t &guid, uint32_t *attr, uint8_t *val)
{
    efi_char16_t wname[32];
    size_t i = 0;
    for (; name[i] && i + 1 < 32; i++)
        wname[i] = (uint8_t)name[i];
    wname[i] = 0;
    uintptr_t size = 1;
    uint8_t buf[8];
    uint32_t a = 0;
    efi_status_t s = st->runtime->get_variable(wname, &guid, &a, &size, buf);
    // The first call offers one byte, and on this status the firmware has set size to what it
    // needs. The second call passes that size as long as it fits the 8-byte buffer.
    if (s == EFI_BUFFER_TOO_SMALL) {
        uintptr_t need = size;
        if (need > sizeof buf)
            return EFI_INVALID_PARAMETER;
        s = st->runtime->get_variable(wname, &guid, &a, &size, buf);
    }
    if (s == EFI_SUCCESS) {
        *val = buf[0];
        if (attr)
            *attr = a;
    }
    return s;
}

// Enabled needs proof, disabled needs a clear sign, and a read error gives unknown.
// efi_stub_main() treats unknown like on when it decides about dtb=, so a failed read does not
// open that path.
sb_state secure_boot_state()
{
    uint8_t v;
    efi_status_t s = get_var("SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &v);
    // Firmware without the variable has no Secure Boot, so this is an ordinary answer and not an
    // error.
    if (s == EFI_NOT_FOUND)
        return sb_state::off;
    if (s != EFI_SUCCESS) {
        efi_err("Could not determine UEFI Secure Boot status.\n");
        return sb_state::unknown;
    }
    if (v == 0)
        return sb_state::off;
    uint8_t setup;
    // In setup mode no platform key is enrolled, so signatures are not enforced even if SecureBoot
    // is set.
    if (get_var("SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &setup) == EFI_SUCCESS && setup == 1)
        return sb_state::off;
    uint32_t attr;
    uint8_t mok;
    // A value of 1 switches the state to off if the variable is volatile; one stored persistently
    // under this name is ignored.
    if (get_var("MokSBStateRT", EFI_SHIM_LOCK_GUID, &attr, &mok) == EFI_SUCCESS && mok == 1 &&
        !(attr & EFI_VARIABLE_NON_VOLATILE))
        return sb_state::off;
    efi_info("UEFI Secure Boot is enabled.\n");
    return sb_state::on;
}

// ---------------------------------------------------------------------------
// The TPM's event log, kept for the kernel, and the request to clear memory
// after an unclean reset.

inline uint32_t le32_at(const uint8_t *p)
{
    // Put together byte by byte because log fields follow each other without padding and may be
    // unaligned.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Size of the crypto-agile event at `ev`, using the digest sizes of the
// log's "Spec ID Event03" header event at `first`; 0 when malformed.
size_t tcg2_event_size(const uint8_t *first, const uint8_t *ev)
{
    // Header event (old format): PCR, type, SHA-1 digest, size, data.
    uint32_t hsize = le32_at(first + 28);
    const uint8_t *spec = first + 32;
    static const char sig[] = "Spec ID Event03";
    // The data must hold 24 fixed bytes and the 4-byte algorithm count. sizeof sig is 16, so the
    // signature's terminating zero is compared too.
    if (hsize < 24 + 4 || memcmp(spec, sig, sizeof sig) != 0)
        return 0;
    uint32_t nalg = le32_at(spec + 24);
    // The limit of 16 is checked before the multiplication, so 4 * nalg cannot overflow. The
    // header must also be long enough for its table of algorithm sizes.
    if (nalg == 0 || nalg > 16 || 28 + 4 * nalg > hsize)
        return 0;
    // The header event has the old format with a fixed 20-byte digest, so its length is the 32
    // bytes before the data plus the data.
    if (ev == first)
        return 32 + hsize;
    uint32_t count = le32_at(ev + 8);
    if (count > nalg)
        return 0;
    // The event's PCR, type and digest count take 12 bytes. Two digests of 20 and 32 bytes then
    // add 22 and 34, which makes 68; the 4-byte size field and 16 bytes of data give 88.
    size_t off = 12;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t alg = (uint16_t)(ev[off] | ev[off + 1] << 8);
        uint16_t dsize = 0;
        for (uint32_t k = 0; k < nalg; k++) {
            const uint8_t *a = spec + 28 + 4 * k;
            if ((uint16_t)(a[0] | a[1] << 8) == alg)
                dsize = (uint16_t)(a[2] | a[3] << 8);
        }
        // An algorithm the header does not list has no known size, so the position of what follows
        // cannot be found.
        if (!dsize)
            return 0;
        off += 2 + dsize;
    }
    return off + 4 + le32_at(ev + off);
}

// The log lies in firmware memory, so it is copied for the kernel. The firmware gives the start of
// the first and of the last event; the total is their distance plus the last event's size, which
// must be worked out from its contents. A missing protocol or an unusable log ends the work
// without stopping the boot.
void save_tpm_event_log()
{
    efi_tcg2_protocol_t *tcg2 = nullptr;
    if (bs->locate_protocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2) != EFI_SUCCESS || !tcg2)
        return;
    uint32_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    efi_physical_addr_t loc = 0, last = 0;
    uint8_t truncated = 0;
    if (tcg2->get_event_log(tcg2, version, &loc, &last, &truncated) != EFI_SUCCESS) {
        // Older firmware may have just the earlier log format. version remembers which one was
        // obtained, for the size calculation and for the kernel.
        version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        if (tcg2->get_event_log(tcg2, version, &loc, &last, &truncated) != EFI_SUCCESS)
            return;
    }
    // An empty log has no last entry, so last is 0 and fails this test. If both are equal, the log
    // holds a single event.
    if (!loc || last < loc)
        return;
    const uint8_t *first = (const uint8_t *)(uintptr_t)loc, *ev = (const uint8_t *)(uintptr_t)last;
    size_t last_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? tcg2_event_size(first, ev)
                                                                   : 32 + le32_at(ev + 28);
    if (!last_size)
        return;
    size_t size = (size_t)(last - loc) + last_size;
    kavro_efi_tpm_log *log;
    // This memory type survives the exit from boot services and stays out of the kernel's free
    // memory until the kernel releases it.
    if (bs->allocate_pool(EfiACPIReclaimMemory, sizeof *log + size, (void **)&log) != EFI_SUCCESS) {
        efi_err("Unable to allocate memory for event log\n");
        return;
    }
    log->size = (uint32_t)size;
    log->version = version;
    memcpy(log->log, first, size);
    if (bs->install_configuration_table(&KAVRO_EFI_TPM_EVENT_LOG_GUID, log) != EFI_SUCCESS)
        bs->free_pool(log);
}

// Asks the firmware to clear memory after an unclean reset, where it
// offers the control variable.
void request_memory_clear()
{
    // The read is a test for the variable's existence; its value is not used. Without it the
    // firmware does not offer the feature, and writing would create a variable that nobody asked
    // for.
    uint8_t v;
    if (get_var("MemoryOverwriteRequestControl", EFI_MEMORY_ONLY_RESET_CONTROL_GUID, nullptr, &v) !=
        EFI_SUCCESS || !st->runtime->set_variable)
        return;
    efi_char16_t name[32];
    const char *n = "MemoryOverwriteRequestControl";
    size_t i = 0;
    for (; n[i]; i++)
        name[i] = (uint8_t)n[i];
    name[i] = 0;
    uint8_t one = 1;
    st->runtime->set_variable(name, &EFI_MEMORY_ONLY_RESET_CONTROL_GUID,
                              EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                  EFI_VARIABLE_RUNTIME_ACCESS,
                              1, &one);
}

// ---------------------------------------------------------------------------
// Files of the image's own volume.

efi_status_t load_file(efi_loaded_image_t *img, const char *path, void **out, uint64_t *out_size)
{
    // Opens the file on the volume the image came from, reads it whole into fresh pages and passes
    // those pages to the caller. *out and *out_size are set on success alone. The pages are freed
    // again if the read fails.
    efi_simple_file_system_t *fs;
    if (bs->handle_protocol(img->device_handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                            (void **)&fs) != EFI_SUCCESS) {
        efi_err("Failed to handle fs_proto\n");
        return EFI_LOAD_ERROR;
    }
    efi_file_t *root, *file;
    if (fs->open_volume(fs, &root) != EFI_SUCCESS) {
        efi_err("Failed to open volume\n");
        return EFI_LOAD_ERROR;
    }
    efi_char16_t wpath[256];
    size_t i = 0;
    // UEFI paths use backslashes, so "/dtb/board.dtb" becomes "\dtb\board.dtb".
    for (; path[i] && i + 1 < 256; i++)
        wpath[i] = path[i] == '/' ? '\\' : (uint8_t)path[i];
    wpath[i] = 0;
    efi_status_t s = root->open(root, &file, wpath, 1 /* read */, 0);
    // The opened file has a handle of its own, so the root can be closed at once, whether or not
    // the open succeeded.
    root->close(root);
    if (s != EFI_SUCCESS) {
        efi_err("Failed to open file: %ls\n", wpath);
        return s;
    }
    // The file's name follows the fixed part of the record, hence the extra 512 bytes. The
    // alignment is for the 64-bit fields read through the cast.
    alignas(8) uint8_t info_buf[sizeof(efi_file_info_t) + 512];
    uintptr_t info_size = sizeof info_buf;
    s = file->get_info(file, &EFI_FILE_INFO_ID, &info_size, info_buf);
    if (s != EFI_SUCCESS) {
        efi_err("Failed to get file info\n");
        file->close(file);
        return s;
    }
    uint64_t size = ((efi_file_info_t *)info_buf)->file_size;
    // As a maximum address this keeps the file below 4 GiB, where a 32-bit pointer can reach it.
    efi_physical_addr_t addr = 0xFFFFFFFF;
    s = bs->allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(size ? size : 1), &addr);
    if (s != EFI_SUCCESS) {
        efi_err("Failed to allocate memory for files\n");
        file->close(file);
        return s;
    }
    // got goes in as the space offered and comes back as the bytes read. A short read counts as a
    // failure, since a partial file is of no use.
    uintptr_t got = (uintptr_t)size;
    s = file->read(file, &got, (void *)(uintptr_t)addr);
    file->close(file);
    if (s != EFI_SUCCESS || got != size) {
        efi_err("Failed to read file\n");
        bs->free_pages(addr, pages_for(size ? size : 1));
        return s != EFI_SUCCESS ? s : EFI_LOAD_ERROR;
    }
    *out = (void *)(uintptr_t)addr;
    *out_size = size;
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Initial RAM disk through the LoadFile2 protocol on its media device path.

struct initrd_path {
    efi_device_path_t vendor;
    efi_guid_t guid;
    efi_device_path_t end;
};
static_assert(sizeof(initrd_path) == 24, "device path nodes are laid out back to back");

efi_status_t load_initrd(uint64_t kernel_base, uint64_t *start, uint64_t *size)
{
    // A vendor media node (type 4, subtype 3) of 20 bytes and an end node of 4 bytes. The firmware
    // walks them by these lengths, so no padding may come between them.
    initrd_path dp = {{4, 3, sizeof(efi_device_path_t) + sizeof(efi_guid_t)},
                      KAVRO_EFI_INITRD_MEDIA_GUID,
                      {0x7f, 0xff, sizeof(efi_device_path_t)}};
    // The lookup moves this pointer past the part of the path it matched. A separate variable
    // leaves dp.vendor as the start of the path for load_file() below.
    efi_device_path_t *p = &dp.vendor;
    efi_handle_t h;
    efi_status_t s = bs->locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &h);
    // Any failure of the lookup means that no RAM disk is offered, which the caller passes over
    // without a message.
    if (s != EFI_SUCCESS)
        return EFI_NOT_FOUND;
    efi_load_file2_t *lf;
    s = bs->handle_protocol(h, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&lf);
    if (s != EFI_SUCCESS)
        return s;
    uintptr_t sz = 0;
    // With no buffer, the call reports the size through sz and must answer EFI_BUFFER_TOO_SMALL.
    s = lf->load_file(lf, &dp.vendor, false, &sz, nullptr);
    if (s != EFI_BUFFER_TOO_SMALL)
        return s == EFI_SUCCESS ? EFI_LOAD_ERROR : s;
    // The disk should lie within 512 MiB of the kernel's base rounded down to 64 MiB: for
    // 0x40000000 the highest address is 0x5FFFFFFF. The sum is made in 64 bits, so a result beyond
    // 4 GiB can be seen and capped.
    efi_physical_addr_t addr = (kernel_base & ~0x3FFFFFull) + 0x20000000ull - 1;
    if (addr > 0xFFFFFFFFull)
        addr = 0xFFFFFFFFull;
    s = bs->allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(sz), &addr);
    if (s != EFI_SUCCESS)
        return s;
    uintptr_t got = sz;
    s = lf->load_file(lf, &dp.vendor, false, &got, (void *)(uintptr_t)addr);
    if (s != EFI_SUCCESS) {
        bs->free_pages(addr, pages_for(sz));
        return s;
    }
    *start = addr;
    *size = got;
    efi_info("Loaded initrd from KAVRO_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Random seed and the run-time services' virtual base.

efi_rng_protocol_t *rng()
{
    efi_rng_protocol_t *r = nullptr;
    if (bs->locate_protocol(&EFI_RNG_PROTOCOL_GUID, nullptr, (void **)&r) != EFI_SUCCESS)
        return nullptr;
    return r;
}

// Puts 32 fresh random bytes first and then up to 512 bytes of a seed that an earlier loader left
// in the configuration table. Installing under the same GUID replaces the earlier entry. If the
// firmware gives no random bytes, that entry stays as it was.
void install_random_seed()
{
    efi_rng_protocol_t *r = rng();
    if (!r)
        return;
    auto *prev = (kavro_efi_random_seed *)find_config_table(KAVRO_EFI_RANDOM_SEED_TABLE_GUID);
    uint32_t prev_size = prev ? prev->size : 0;
    // The size comes from a table made elsewhere, so it is bounded before it is used for the
    // allocation and the copy.
    if (prev_size > 512)
        prev_size = 512;
    kavro_efi_random_seed *seed;
    if (bs->allocate_pool(EfiRuntimeServicesData, sizeof(*seed) + RNG_SEED_SIZE + prev_size,
                          (void **)&seed) != EFI_SUCCESS) {
        efi_warn("Failed to allocate memory for RNG seed.\n");
        return;
    }
    if (r->get_rng(r, nullptr, RNG_SEED_SIZE, seed->bits) != EFI_SUCCESS) {
        efi_warn("Failed to obtain seed from EFI_RNG_PROTOCOL\n");
        bs->free_pool(seed);
        if (prev)
            efi_warn("Retaining bootloader-supplied seed only");
        return;
    }
    // Set to what was really stored: 32 with no earlier seed, and 544 at most.
    seed->size = RNG_SEED_SIZE + prev_size;
    if (prev_size)
        wrapper_memcpy_chk(seed->bits + RNG_SEED_SIZE, prev->bits, prev_size, prev_size);
    if (bs->install_configuration_table(&KAVRO_EFI_RANDOM_SEED_TABLE_GUID, seed) != EFI_SUCCESS)
        bs->free_pool(seed);
}

// Whether run-time data is mapped non-executable by the firmware's memory
// attributes: then the kernel keeps the run-time regions 1:1.
bool runtime_needs_flat_map()
{
    auto *t = (efi_memory_attributes_table_t *)find_config_table(EFI_MEMORY_ATTRIBUTES_TABLE_GUID);
    // Entries smaller than the structure could not be read through it, so such a table is treated
    // like a missing one.
    if (!t || t->desc_size < sizeof(efi_memory_desc_t))
        return false;
    uint8_t *p = (uint8_t *)(t + 1);
    // The entries start right after the header and are desc_size bytes apart, which may be more
    // than the structure's own size.
    for (uint32_t i = 0; i < t->num_entries; i++, p += t->desc_size) {
        auto *d = (efi_memory_desc_t *)p;
        if (d->type == EfiRuntimeServicesData && (d->attribute & EFI_MEMORY_XP))
            return true;
    }
    return false;
}

// Chooses where the run-time regions will start in virtual memory, and switches novamap on if the
// firmware says it cannot change the mapping. It must therefore run before build_fdt_and_exit(),
// which tests that option.
uint64_t runtime_virtual_base(bool flat)
{
    auto *rt = (efi_rt_properties_table_t *)find_config_table(EFI_RT_PROPERTIES_TABLE_GUID);
    if (rt && !(rt->runtime_services_supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opts.novamap = true;
    uint64_t base = RT_VIRT_BASE;
    // With a flat map assign_virtual() ignores the base, so no random number is spent on it. The
    // default base also serves when the firmware has no generator or it fails.
    if (opts.nokaslr || flat)
        return base;
    efi_rng_protocol_t *r = rng();
    uint32_t bits;
    if (r && r->get_rng(r, nullptr, sizeof bits, (uint8_t *)&bits) == EFI_SUCCESS) {
        // One of 0x3F8 slots of 2 MiB above the default base: the regions
        // need page-aligned virtual addresses.
        base += ((0x3F8ull * bits) >> 11) & ~0x1FFFFFull;
    }
    return base;
}

// ---------------------------------------------------------------------------
// The new device tree and the exit from boot services.

constexpr uint64_t ALL_ONES = ~0ull;

// Device tree values are big-endian, hence the conversion. Like libfdt, these helpers return 0 on
// success, so callers can chain them with || and stop at the first error.
int fdt_set_u64(void *fdt, int node, const char *name, uint64_t v)
{
    fdt64_t be = cpu_to_fdt64(v);
    return fdt_setprop(fdt, node, name, &be, sizeof be);
}

int fdt_set_u32(void *fdt, int node, const char *name, uint32_t v)
{
    fdt32_t be = cpu_to_fdt32(v);
    return fdt_setprop(fdt, node, name, &be, sizeof be);
}

// Overwrites a value of the same length that is already there, so nothing in the tree moves.
// update_fdt() must have created the property first.
int fdt_inplace_u64(void *fdt, int node, const char *name, uint64_t v)
{
    fdt64_t be = cpu_to_fdt64(v);
    return fdt_setprop_inplace(fdt, node, name, &be, sizeof be);
}

int fdt_inplace_u32(void *fdt, int node, const char *name, uint32_t v)
{
    fdt32_t be = cpu_to_fdt32(v);
    return fdt_setprop_inplace(fdt, node, name, &be, sizeof be);
}

// Builds the new tree in fdt from a copy of orig or from nothing, and leaves orig unchanged. It
// also creates the memory map properties with placeholder values, which exit_boot_services() fills
// in once the real map is known.
efi_status_t update_fdt(const void *orig, uint64_t orig_size, void *fdt, uint64_t initrd_start,
                        uint64_t initrd_size)
{
    if (orig) {
        if (fdt_check_header(orig) != 0) {
            efi_err("Device Tree header not valid!\n");
            return EFI_LOAD_ERROR;
        }
        // The header states the tree's full length. If that is more than the bytes loaded, the
        // copy would read past the end of the file.
        if (fdt_totalsize(orig) > orig_size) {
            efi_err("Truncated device tree! foo!\n");
            return EFI_LOAD_ERROR;
        }
        if (fdt_open_into(orig, fdt, (int)FDT_ALLOC) != 0)
            return EFI_LOAD_ERROR;
    } else {
        if (fdt_create_empty_tree(fdt, (int)FDT_ALLOC) != 0)
            return EFI_LOAD_ERROR;
        // Two cells each make addresses and sizes 64 bits wide in a tree built from nothing.
        if (fdt_set_u32(fdt, 0, "#address-cells", 2) || fdt_set_u32(fdt, 0, "#size-cells", 2))
            return EFI_LOAD_ERROR;
    }
    // Entry 0 is deleted until none is left, because the later entries move down after each
    // deletion. The kernel learns about reserved memory from the UEFI map instead.
    while (fdt_num_mem_rsv(fdt) > 0)
        if (fdt_del_mem_rsv(fdt, 0) != 0)
            return EFI_LOAD_ERROR;
    int node = fdt_subnode_offset(fdt, 0, "chosen");
    if (node < 0)
        node = fdt_add_subnode(fdt, 0, "chosen");
    if (node < 0)
        return EFI_LOAD_ERROR;
    // With an empty command line, the bootargs that the original tree may hold are kept.
    if (cmdline[0] && fdt_setprop_string(fdt, node, "bootargs", cmdline))
        return EFI_LOAD_ERROR;
    // The end is the first address after the disk: a start of 0x48000000 and a size of 0x1000 give
    // 0x48001000. With size 0 neither property is written.
    if (initrd_size && (fdt_set_u64(fdt, node, "kavro,initrd-start", initrd_start) ||
                        fdt_set_u64(fdt, node, "kavro,initrd-end", initrd_start + initrd_size)))
        return EFI_LOAD_ERROR;
    // The widths must match the in-place writes done later: 64 bits for the start of the map, 32
    // bits for the other three.
    if (fdt_set_u64(fdt, node, "kavro,uefi-system-table", (uintptr_t)st) ||
        fdt_set_u64(fdt, node, "kavro,uefi-mmap-start", ALL_ONES) ||
        fdt_set_u32(fdt, node, "kavro,uefi-mmap-size", ~0u) ||
        fdt_set_u32(fdt, node, "kavro,uefi-mmap-desc-size", ~0u) ||
        fdt_set_u32(fdt, node, "kavro,uefi-mmap-desc-ver", ~0u))
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

// Gives each run-time region its virtual address: 1:1 with a flat map,
// else packed upward from `base`, keeping each region's offset within a
// 64 KiB block.
void assign_virtual(efi_memory_desc_t *map, uintptr_t map_size, uintptr_t desc_size, bool flat,
                    uint64_t base)
{
    uint64_t va = base;
    for (uintptr_t i = 0; i < map_size / desc_size; i++) {
        efi_memory_desc_t *d = desc_at(map, desc_size, i);
        if (!(d->attribute & EFI_MEMORY_RUNTIME))
            continue;
        if (flat) {
            d->virt_addr = d->phys_addr;
            continue;
        }
        // Rounds up to 64 KiB and then adds the region's own offset. From base 0x20000000, a
        // two-page region at physical 0x7F123000 gets 0x20003000, and the next region starts from
        // 0x20010000. Physical and virtual address thus agree in their low 16 bits.
        va = (va + 0xFFFF) & ~0xFFFFull;
        va += d->phys_addr & 0xFFFF;
        d->virt_addr = va;
        va += d->num_pages * EFI_PAGE;
    }
}

// Stops DMA of devices behind bridges before the kernel takes over: bus
// mastering off on every PCI-to-PCI bridge.
efi_status_t disable_pci_bus_mastering()
{
    auto locate = (efi_locate_handle_t)bs->locate_handle;
    uintptr_t size = 0;
    efi_handle_t *handles = nullptr;
    // A call with size 0 asks how much space the handle list needs.
    efi_status_t s = locate(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, nullptr);
    if (s == EFI_NOT_FOUND)
        return EFI_SUCCESS; // no PCI devices
    if (s != EFI_BUFFER_TOO_SMALL) {
        efi_err("Failed to locate PCI I/O handles'\n");
        return s;
    }
    if (bs->allocate_pool(EfiLoaderData, size, (void **)&handles) != EFI_SUCCESS) {
        efi_err("Failed to allocate memory for 'pci_handle'\n");
        return EFI_OUT_OF_RESOURCES;
    }
    s = locate(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size, handles);
    if (s != EFI_SUCCESS) {
        efi_err("Failed to locate PCI I/O handles'\n");
        bs->free_pool(handles);
        return s;
    }
    uintptr_t n = size / sizeof(efi_handle_t);
    efi_status_t result = EFI_SUCCESS;
    for (uintptr_t i = 0; i < n; i++) {
        efi_pci_io_t *pci;
        if (bs->handle_protocol(handles[i], &EFI_PCI_IO_PROTOCOL_GUID, (void **)&pci) != EFI_SUCCESS)
            continue;
        uint32_t class_rev;
        // The register at 0x08 holds the revision in its low byte and the class code above it, so
        // the upper half is class and subclass. 0x0604 is a PCI-to-PCI bridge; other devices are
        // left alone.
        if (pci->pci.read(pci, EfiPciIoWidthUint32, 0x08, 1, &class_rev) != EFI_SUCCESS ||
            (class_rev >> 16) != 0x0604)
            continue;
        uint16_t command;
        if (pci->pci.read(pci, EfiPciIoWidthUint16, 0x04, 1, &command) != EFI_SUCCESS)
            continue;
        // Bit 2 of the command register is the bus master enable. The register is read first so
        // that its other bits keep their values.
        command &= (uint16_t)~0x0004;
        if (pci->pci.write(pci, EfiPciIoWidthUint16, 0x04, 1, &command) != EFI_SUCCESS) {
            efi_err("Failed to disable PCI busmastering\n");
            // The loop goes on after a failed write, so the remaining bridges are still switched
            // off, but the error is returned and stops the exit from boot services.
            result = EFI_LOAD_ERROR;
        }
    }
    bs->free_pool(handles);
    return result;
}

// What set_virtual_address_map() needs after the exit. The map stays in its buffer, as the kernel
// finds it there through /chosen.
struct exit_result {
    efi_memory_desc_t *map;
    uintptr_t map_size, desc_size;
    uint32_t desc_ver;
};

efi_status_t exit_boot_services(efi_handle_t image, void *fdt, bool flat, uint64_t va_base,
                                exit_result *res)
{
    efi_memory_desc_t *map;
    uintptr_t map_size, key, desc_size, room;
    uint32_t ver;
    efi_status_t s;
    // Has to come before the map is taken: it allocates and frees pool memory, which can change
    // the map and make the key out of date.
    if (opts.disable_early_pci_dma) {
        s = disable_pci_bus_mastering();
        if (s != EFI_SUCCESS)
            return s;
    }
    s = get_memory_map(&map, &map_size, &key, &desc_size, &ver, &room);
    if (s != EFI_SUCCESS)
        return s;
    // The key proves that the caller has seen the current map. The firmware refuses with
    // EFI_INVALID_PARAMETER if the map has changed since.
    s = bs->exit_boot_services(image, key);
    if (s == EFI_INVALID_PARAMETER) {
        // The map changed after it was taken: take it again into the same
        // buffer (allocating is no longer allowed) and retry once.
        map_size = room;
        s = bs->get_memory_map(&map_size, map, &key, &desc_size, &ver);
        if (s == EFI_SUCCESS)
            s = bs->exit_boot_services(image, key);
    }
    if (s != EFI_SUCCESS)
        return s;
    // After the last memory map: the run-time regions' virtual addresses and
    // the map's properties in /chosen, which do not change the tree's size.
    assign_virtual(map, map_size, desc_size, flat, va_base);
    // The placeholders from update_fdt() are replaced with the map's address and properties, after
    // any retry, so they describe the map that was accepted.
    int node = fdt_subnode_offset(fdt, 0, "chosen");
    fdt_inplace_u64(fdt, node, "kavro,uefi-mmap-start", (uintptr_t)map);
    fdt_inplace_u32(fdt, node, "kavro,uefi-mmap-size", (uint32_t)map_size);
    fdt_inplace_u32(fdt, node, "kavro,uefi-mmap-desc-size", (uint32_t)desc_size);
    fdt_inplace_u32(fdt, node, "kavro,uefi-mmap-desc-ver", ver);
    res->map = map;
    res->map_size = map_size;
    res->desc_size = desc_size;
    res->desc_ver = ver;
    return EFI_SUCCESS;
}

// Takes the memory map, builds the new device tree, leaves boot services and
// installs the run-time services' virtual map. On success *fdt_out is the
// new tree; on failure the tree is freed again.
efi_status_t build_fdt_and_exit(efi_handle_t image, const void *fdt_orig, uint64_t fdt_orig_size,
                                uint64_t initrd_start, uint64_t initrd_size, bool flat,
                                uint64_t va_base, efi_physical_addr_t *fdt_out)
{
    efi_memory_desc_t *map;
    uintptr_t map_size, key, desc_size;
    uint32_t ver;
    // A trial run: the map is freed at once, and a firmware that cannot supply one is found out
    // before the tree is built. The map that counts is taken in exit_boot_services().
    efi_status_t status = get_memory_map(&map, &map_size, &key, &desc_size, &ver, nullptr);
    if (status != EFI_SUCCESS) {
        efi_err("Unable to retrieve UEFI memory map.\n");
        return status;
    }
    bs->free_pool(map);
    // Printed now because the console belongs to boot services and cannot be used after the exit.
    efi_info("Exiting boot services...\n");
    // Keeps the tree below 4 GiB, where the kernel's 32-bit entry argument can hold its address.
    efi_physical_addr_t fdt_addr = 0xFFFFFFFF;
    status = bs->allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(FDT_ALLOC), &fdt_addr);
    if (status != EFI_SUCCESS) {
        efi_err("Unable to allocate memory for new device tree.\n");
        return status;
    }
    void *fdt = (void *)(uintptr_t)fdt_addr;
    status = update_fdt(fdt_orig, fdt_orig_size, fdt, initrd_start, initrd_size);
    if (status != EFI_SUCCESS) {
        efi_err("Unable to construct new device tree.\n");
        bs->free_pages(fdt_addr, pages_for(FDT_ALLOC));
        return status;
    }
    exit_result r;
    status = exit_boot_services(image, fdt, flat, va_base, &r);
    if (status != EFI_SUCCESS) {
        efi_err("Exit boot services failed.\n");
        bs->free_pages(fdt_addr, pages_for(FDT_ALLOC));
        return status;
    }
    // No way back from here. A failed virtual map is told to the kernel
    // through the map itself: every run-time region's virtual address 0.
    if (!opts.novamap &&
        st->runtime->set_virtual_address_map(r.map_size, r.desc_size, r.desc_ver, r.map) != EFI_SUCCESS) {
        for (uintptr_t i = 0; i < r.map_size / r.desc_size; i++) {
            efi_memory_desc_t *d = desc_at(r.map, r.desc_size, i);
            if (d->attribute & EFI_MEMORY_RUNTIME)
                d->virt_addr = 0;
        }
    }
    // Shrinks the tree's stated size from the 2 MiB working room to what it uses. This works on
    // memory alone, so it needs no boot services, and efi_stub_main() then passes on the smaller
    // size.
    fdt_pack(fdt);
    *fdt_out = fdt_addr;
    return EFI_SUCCESS;
}

} // namespace

// The stub proper; returns only on failure.
extern "C" efi_status_t efi_stub_main(efi_handle_t image, efi_system_table_t *systab)
{
    // The signature is checked before anything is taken from the table, since each later call goes
    // through its pointers.
    if (!systab || systab->hdr.signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;
    st = systab;
    bs = systab->boottime;
    // Must come before the first message, because level_shown() looks at opts.
    opts = stub_options{};
    dtb_path[0] = 0;

    uint32_t cpsr = efi_arch_cpsr();
    bool hyp = (cpsr & 0x1f) == 0x1a;
    uint32_t sctlr = efi_arch_sctlr();
    efi_info("Entering in %s mode with MMU %sabled\n", hyp ? "HYP" : "SVC", sctlr & 1 ? "en" : "dis");
    kavro_efi_cpu_state *cpu;
    if (bs->allocate_pool(EfiLoaderData, sizeof *cpu, (void **)&cpu) != EFI_SUCCESS) {
        efi_err("allocate_pool() failed\n");
        return EFI_OUT_OF_RESOURCES;
    }
    cpu->cpsr = cpsr;
    // One of the two fields stays 0, depending on the mode at entry, as just the register of that
    // mode was read.
    cpu->sctlr = hyp ? 0 : sctlr;
    cpu->hsctlr = hyp ? sctlr : 0;
    if (bs->install_configuration_table(&KAVRO_EFI_CPU_STATE_TABLE_GUID, cpu) != EFI_SUCCESS) {
        efi_err("install_configuration_table() failed\n");
        bs->free_pool(cpu);
        return EFI_OUT_OF_RESOURCES;
    }
    // The low four bits describe the memory system, and 5 or more means that the long-descriptor
    // table format is supported, which this kernel depends on.
    if ((efi_arch_id_mmfr0() & 0xf) < 5) {
        efi_err("This LPAE kernel is not supported by your CPU\n");
        return EFI_UNSUPPORTED;
    }

    efi_loaded_image_t *img;
    if (bs->handle_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&img) != EFI_SUCCESS) {
        efi_err("Failed to get loaded image protocol\n");
        return EFI_LOAD_ERROR;
    }
    if (convert_cmdline(img) != EFI_SUCCESS) {
        efi_err("getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    if (parse_options(cmdline) != EFI_SUCCESS) {
        efi_err("Failed to parse options\n");
        return EFI_INVALID_PARAMETER;
    }
    efi_info("Booting Kavro Kernel...\n");

    // Runs after the options are parsed, since choose_mode() needs the value of video=.
    setup_graphics();

    uint64_t kernel_base, reserve;
    if (place_kernel(&kernel_base, &reserve) != EFI_SUCCESS) {
        efi_err("Failed to relocate kernel\n");
        return EFI_OUT_OF_RESOURCES;
    }
    // place_kernel() has already given back the ends of its allocation, so the reserve is all that
    // is left to free.
    auto free_kernel = [&]() { bs->free_pages(reserve, pages_for(KERNEL_RESERVE)); };

    // The unpacking heap: the image's declared size ends at its stack, so
    // the heap is memory of our own rather than whatever lies above it.
    efi_physical_addr_t heap = 0xFFFFFFFF;
    if (bs->allocate_pages(AllocateMaxAddress, EfiLoaderData, pages_for(UNPACK_HEAP), &heap) !=
        EFI_SUCCESS) {
        efi_err("Failed to allocate the unpacking heap\n");
        free_kernel();
        return EFI_OUT_OF_RESOURCES;
    }

    save_tpm_event_log();
    request_memory_clear();

    sb_state sb = secure_boot_state();

    const void *fdt_orig = nullptr;
    uint64_t fdt_orig_size = 0;
    bool from_file = false;
    if (dtb_path[0]) {
        // A tree named on the command line is not covered by Secure Boot's signature check, so it
        // is used only if Secure Boot is surely off. The boot then goes on with the firmware's
        // tree.
        if (sb != sb_state::off) {
            efi_info("Ignoring DTB from command line.\n");
        } else {
            void *f;
            // A tree that was asked for but cannot be loaded stops the boot, as going on with
            // another one could describe different hardware.
            if (load_file(img, dtb_path, &f, &fdt_orig_size) != EFI_SUCCESS) {
                efi_err("Failed to load device tree!\n");
                free_kernel();
                return EFI_LOAD_ERROR;
            }
            fdt_orig = f;
            from_file = true;
        }
    }
    if (from_file) {
        efi_info("Using DTB from command line\n");
    } else {
        // The firmware's tree comes second. If it is missing or its header is bad, fdt_orig stays
        // null and update_fdt() starts from an empty tree.
        const void *t = find_config_table(EFI_DEVICE_TREE_GUID);
        if (t && fdt_check_header(t) != 0) {
            efi_err("Invalid header detected on UEFI supplied FDT, ignoring ...\n");
            t = nullptr;
        }
        if (t) {
            efi_info("Using DTB from configuration table\n");
            fdt_orig = t;
            // A table entry has no length of its own, so the size is taken from the tree's header.
            fdt_orig_size = fdt_totalsize(t);
        } else {
            efi_info("Generating empty DTB\n");
        }
    }

    uint64_t initrd_start = 0, initrd_size = 0;
    if (!opts.noinitrd) {
        efi_status_t s = load_initrd(kernel_base, &initrd_start, &initrd_size);
        // A RAM disk that is not offered is normal and gives no message. Other failures are
        // reported, but the boot continues with initrd_size 0, which keeps the properties out of
        // /chosen.
        if (s != EFI_SUCCESS && s != EFI_NOT_FOUND)
            efi_err("Failed to load initrd!\n");
    }

    // This and the steps below allocate memory or install tables, so they belong before the final
    // memory map is taken.
    install_random_seed();

    bool flat = runtime_needs_flat_map();
    uint64_t va_base = runtime_virtual_base(flat);

    void *rsv;
    // Sixteen zero bytes form an empty list entry that the kernel can extend. Reserved memory
    // keeps it from being reused after the exit. A failure here is reported and the boot goes on.
    if (bs->allocate_pool(EfiReservedMemoryType, 16, &rsv) != EFI_SUCCESS) {
        efi_err("Failed to allocate memreserve entry!\n");
    } else {
        memset(rsv, 0, 16);
        if (bs->install_configuration_table(&KAVRO_EFI_MEMRESERVE_TABLE_GUID, rsv) != EFI_SUCCESS) {
            efi_err("Failed to install memreserve config table!\n");
            bs->free_pool(rsv);
        }
    }

    efi_physical_addr_t fdt_addr = 0;
    efi_status_t status = build_fdt_and_exit(image, fdt_orig, fdt_orig_size, initrd_start,
                                             initrd_size, flat, va_base, &fdt_addr);
    if (status == EFI_SUCCESS) {
        void *fdt = (void *)(uintptr_t)fdt_addr;
        // The kernel's entry lies 0x8000 above its base, behind the initial tables. The size is
        // read after fdt_pack(), so it is the packed one. This call does not return, so the lines
        // below belong to the failure path.
        enter_from_uefi((uintptr_t)(kernel_base + 0x8000), (uintptr_t)fdt, fdt_totalsize(fdt),
                        (uintptr_t)heap);
    }

    efi_err("Failed to update FDT and exit boot services\n");
    // With no RAM disk the start is 0 as well, and there are no pages to give back.
    if (initrd_size)
        bs->free_pages(initrd_start, pages_for(initrd_size));
    bs->free_pages(heap, pages_for(UNPACK_HEAP));
    free_kernel();
    return status;
}
