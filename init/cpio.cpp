// The cpio "newc" parser: headers, names and data checked against the
// buffer, archives joined with zero padding, xz-compressed archives. It
// knows nothing of files: entries go to a sink.
#include <kavro/initramfs.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/xz.h>

namespace {

constexpr unsigned long HEADER = 110;
constexpr unsigned long SYMLINK_MAX = 4096;

struct parser {
    const cpio_sink *sink;
    const char *message;
};

unsigned long align4(unsigned long x) { return (x + 3) & ~3ul; }

// Eight hexadecimal digits; the number ends at the first other character.
unsigned long parse_hex8(const char *p)
{
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
        char c = p[i];
        unsigned int d;
        if (c >= '0' && c <= '9')
            d = (unsigned int)(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = (unsigned int)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = (unsigned int)(c - 'A' + 10);
        else
            break;
        v = v << 4 | d;
    }
    return v;
}

// One archive's entries from buf[*pos]; *pos ends past its trailer.
void parse_archive(parser *ps, const char *buf, unsigned long len, unsigned long *pos)
{
    for (;;) {
        unsigned long p = *pos;
        if (len - p < HEADER) {
            ps->message = "malformed archive";
            return;
        }
        const char *h = buf + p;
        if (!memcmp(h, "070707", 6)) {
            ps->message = "incorrect cpio method used: use -H newc option";
            return;
        }
        if (memcmp(h, "070701", 6)) {
            ps->message = "no cpio magic";
            return;
        }
        unsigned long f[13];
        for (int i = 0; i < 13; i++)
            f[i] = parse_hex8(h + 6 + 8 * i);
        unsigned long filesize = f[6], namesize = f[11];
        p += HEADER;
        if (namesize > len - p) {
            ps->message = "malformed archive";
            return;
        }
        const char *name = buf + p;
        if (!namesize || name[namesize - 1]) {
            printk(KERN_ERR "initramfs name without nulterm: %.*s\n", (int)(namesize < 256 ? namesize : 256),
                   name);
            ps->message = "malformed archive";
            return;
        }
        unsigned long data = align4(p + namesize);
        if (data > len || filesize > len - data) {
            ps->message = "malformed archive";
            return;
        }
        unsigned long next = align4(data + filesize);
        *pos = next < len ? next : len;
        if (!strcmp(name, "TRAILER!!!")) {
            if (ps->sink->trailer)
                ps->sink->trailer(ps->sink->arg);
            return;
        }
        cpio_entry e = {name, f[0], f[1], f[2], f[3], f[4], f[5], filesize, f[7], f[8], f[9], f[10], buf + data};
        if ((e.mode & 0170000) == 0120000) {
            // The target is the data as written; one final zero is dropped.
            if (e.filesize && !e.data[e.filesize - 1])
                e.filesize--;
            if (!e.filesize || e.filesize >= SYMLINK_MAX || memchr(e.data, 0, e.filesize)) {
                printk(KERN_ERR "initramfs symlink without nulterm: %.*s\n",
                       (int)(e.filesize < 256 ? e.filesize : 256), e.data);
                ps->message = "malformed archive";
                return;
            }
        }
        ps->message = ps->sink->entry(ps->sink->arg, &e);
        if (ps->message)
            return;
    }
}

void parse_buffer(parser *ps, const char *buf, unsigned long len, int depth);

// A variable-length number of the xz index; false past `end`.
bool xz_varint(const u8 **p, const u8 *end, u64 *out)
{
    u64 v = 0;
    for (int i = 0; i < 9; i++) {
        if (*p >= end)
            return false;
        u8 b = *(*p)++;
        v |= (u64)(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) {
            *out = v;
            return true;
        }
    }
    return false;
}

// The size of the data of an xz stream that ends the buffer (zero padding
// aside), from its index; false when the buffer does not end with one.
bool xz_stream_size(const u8 *buf, unsigned long n, u64 *size)
{
    while (n && !buf[n - 1])
        n--;
    if (n < 24)
        return false;
    const u8 *footer = buf + n - 12;
    if (footer[10] != 'Y' || footer[11] != 'Z')
        return false;
    u64 backward = ((u64)footer[4] | (u64)footer[5] << 8 | (u64)footer[6] << 16 | (u64)footer[7] << 24) + 1;
    backward *= 4;
    if (backward > n - 24)
        return false;
    const u8 *p = footer - backward, *end = footer;
    if (*p++ != 0)
        return false;
    u64 records, total = 0;
    if (!xz_varint(&p, end, &records))
        return false;
    for (u64 i = 0; i < records; i++) {
        u64 unpadded, uncompressed;
        if (!xz_varint(&p, end, &unpadded) || !xz_varint(&p, end, &uncompressed))
            return false;
        total += uncompressed;
        if (total > (1ull << 30))
            return false;
    }
    *size = total;
    return true;
}

// The decoder works in one call, so the output buffer must hold the whole
// stream: its size comes from the index, or, when more data follows the
// stream, the buffer grows until the stream fits (up to a bound).
void parse_xz(parser *ps, const char *buf, unsigned long len, unsigned long *pos, int depth)
{
    const u8 *in = (const u8 *)buf + *pos;
    unsigned long in_len = len - *pos;
    xz_crc32_init();
    u64 exact;
    unsigned long limit = in_len < (1ul << 24) ? in_len * 64 + 4096 : (1ul << 30);
    unsigned long out_size = in_len < limit / 8 ? in_len * 8 : limit;
    if (xz_stream_size(in, in_len, &exact)) {
        out_size = (unsigned long)exact + 1;
        if (out_size > limit)
            limit = out_size;
    }
    for (;;) {
        u8 *out = (u8 *)kmalloc(out_size, GFP_KERNEL);
        xz_dec *s = out ? xz_dec_init(XZ_SINGLE, 0) : nullptr;
        if (!s) {
            kfree(out);
            ps->message = "can't allocate buffers";
            return;
        }
        xz_buf b = {in, 0, in_len, out, 0, out_size};
        xz_ret r = xz_dec_run(s, &b);
        xz_dec_end(s);
        if (r == XZ_STREAM_END) {
            *pos += b.in_pos;
            parse_buffer(ps, (const char *)out, b.out_pos, depth + 1);
            kfree(out);
            return;
        }
        kfree(out);
        // XZ_BUF_ERROR: the output did not fit, or the input ended early.
        // The index of a later stream may have named the size: growing
        // the buffer decides.
        if (r != XZ_BUF_ERROR || out_size >= limit) {
            ps->message = r == XZ_FORMAT_ERROR ? "invalid magic at start of compressed archive" : "decompressor failed";
            return;
        }
        out_size = out_size > limit / 2 ? limit : out_size * 2;
    }
}

// The message for an archive in a compressed format that is not built.
const char *unconfigured_compression(const unsigned char *p, unsigned long n)
{
    if (n >= 2 && p[0] == 0x1f && (p[1] == 0x8b || p[1] == 0x9e))
        return "compression method gzip not configured";
    if (n >= 3 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h')
        return "compression method bzip2 not configured";
    if (n >= 3 && p[0] == 0x5d && p[1] == 0 && p[2] == 0)
        return "compression method lzma not configured";
    if (n >= 3 && p[0] == 0x89 && p[1] == 'L' && p[2] == 'Z')
        return "compression method lzo not configured";
    if (n >= 4 && p[0] == 0x02 && p[1] == 0x21 && p[2] == 0x4c && p[3] == 0x18)
        return "compression method lz4 not configured";
    if (n >= 4 && p[0] == 0x28 && p[1] == 0xb5 && p[2] == 0x2f && p[3] == 0xfd)
        return "compression method zstd not configured";
    return nullptr;
}

void parse_buffer(parser *ps, const char *buf, unsigned long len, int depth)
{
    unsigned long pos = 0;
    while (!ps->message && pos < len) {
        while (pos < len && !buf[pos])
            pos++;
        if (pos == len)
            break;
        if (pos & 3) {
            ps->message = "broken padding";
            break;
        }
        const unsigned char *p = (const unsigned char *)buf + pos;
        unsigned long n = len - pos;
        if (n >= 6 && p[0] == 0xfd && p[1] == '7' && p[2] == 'z' && p[3] == 'X' && p[4] == 'Z' && p[5] == 0) {
            if (depth) {
                ps->message = "junk within compressed archive";
                break;
            }
            parse_xz(ps, buf, len, &pos, depth);
            continue;
        }
        if (const char *msg = unconfigured_compression(p, n)) {
            ps->message = msg;
            break;
        }
        parse_archive(ps, buf, len, &pos);
    }
}

} // namespace

extern "C" const char *cpio_parse(const char *buf, unsigned long len, const cpio_sink *sink)
{
    parser ps = {sink, nullptr};
    parse_buffer(&ps, buf, len, 0);
    return ps.message;
}
