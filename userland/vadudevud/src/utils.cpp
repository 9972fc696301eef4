// MD5 (RFC 1321), Base64 (RFC 4648), mkdir_p, path resolution and the
// double-mapped ring.
#include <vadudevud/utils.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- MD5 -------------------------------------------------------------------

namespace {

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row for each round of 16 steps. The counts lie between 4 and 23, so rol never shifts by 0 or
// 32, the latter being undefined for a 32-bit value.
constexpr int md5_r[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// Mixes one 64-byte block into the running state; p needs no alignment.
void md5_block(md5_ctx *ctx, const unsigned char *p)
{
    uint32_t m[16];
    // Words are put together byte by byte as little-endian, so the host's byte order does not
    // matter.
    for (int i = 0; i < 16; i++)
        m[i] = uint32_t(p[i * 4]) | uint32_t(p[i * 4 + 1]) << 8 | uint32_t(p[i * 4 + 2]) << 16 |
               uint32_t(p[i * 4 + 3]) << 24;
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            // From here on each round visits the 16 words in another order: step 16 takes word 81
            // & 15 = 1, step 17 word 86 & 15 = 6.
            f = (d & b) | (~d & c);
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + md5_k[i] + m[g], md5_r[i]);
        a = t;
    }
    // The old state is added in, which chains each block to the ones before it.
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
}

} // namespace

void md5_begin(md5_ctx *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->lo = ctx->hi = 0;
}

// Can be called repeatedly with pieces of any length. The byte count in hi:lo also tells how full
// the buffer is: after 50 bytes, a call with 20 finds used = 50, completes the block with 14 and
// leaves 6 waiting in the buffer.
void md5_hash(const void *data, size_t len, md5_ctx *ctx)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t count = uint64_t(ctx->hi) << 32 | ctx->lo;
    uint32_t used = uint32_t(count & 0x3f);
    count += len;
    ctx->lo = uint32_t(count);
    ctx->hi = uint32_t(count >> 32);
    if (used) {
        size_t avail = 64 - used;
        // Not enough to fill the block: the bytes only wait for the next call or for md5_end.
        if (len < avail) {
            memcpy(ctx->buffer + used, p, len);
            return;
        }
        memcpy(ctx->buffer + used, p, avail);
        md5_block(ctx, ctx->buffer);
        p += avail;
        len -= avail;
    }
    while (len >= 64) {
        md5_block(ctx, p);
        p += 64;
        len -= 64;
    }
    // Fewer than 64 bytes are left here, so the buffer is never full between calls; md5_end relies
    // on that.
    memcpy(ctx->buffer, p, len);
}

void md5_end(void *resbuf, md5_ctx *ctx)
{
    uint32_t used = ctx->lo & 0x3f;
    // At most 63 bytes are waiting, so the marker byte fits.
    ctx->buffer[used++] = 0x80;
    uint32_t avail = 64 - used;
    // The last 8 bytes of the final block hold the length. With 55 bytes waiting, 8 remain after
    // the marker and one block is enough; with 60 only 3 remain, so this block is zero-filled and
    // hashed and the length goes into another.
    if (avail < 8) {
        memset(ctx->buffer + used, 0, avail);
        md5_block(ctx, ctx->buffer);
        used = 0;
        avail = 64;
    }
    memset(ctx->buffer + used, 0, avail - 8);
    // The length is in bits, hence the shift by 3. Padding bypasses md5_hash, so it is not in the
    // count.
    uint64_t bits = (uint64_t(ctx->hi) << 32 | ctx->lo) << 3;
    for (int i = 0; i < 8; i++)
        ctx->buffer[56 + i] = uint8_t(bits >> (8 * i));
    md5_block(ctx, ctx->buffer);
    unsigned char *out = static_cast<unsigned char *>(resbuf);
    uint32_t words[4] = {ctx->a, ctx->b, ctx->c, ctx->d};
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 4; i++)
            out[w * 4 + i] = uint8_t(words[w] >> (8 * i));
    // The state is wiped, so the context needs md5_begin before it is used again.
    memset(ctx, 0, sizeof(*ctx));
}

// Returns the number of bytes hashed, so an empty file gives 0 together with a digest. On -1 the
// file could not be opened and md5_buf is untouched.
int md5sum(const char *file, void *md5_buf)
{
    FILE *f = fopen(file, "r");
    if (!f)
        return -1;
    md5_ctx ctx;
    md5_begin(&ctx);
    char buf[256];
    int total = 0;
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        md5_hash(buf, n, &ctx);
        total += int(n);
    }
    fclose(f);
    md5_end(md5_buf, &ctx);
    return total;
}

// ---- Base64 ----------------------------------------------------------------

namespace {

const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A null or zero-sized destination is treated as a caller's bug and ends the process, unlike bad
// data or a short buffer, which give -1.
[[noreturn]] void b64_assert_failed(const char *func)
{
    fprintf(stderr, "%s: Assertion `dest && targsize > 0' failed.\n", func);
    abort();
}

int b64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return; unlike isspace,
// this does not depend on the locale.
bool b64_space(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

} // namespace

// Returns the text length without the terminator, or -1 when the text and its terminator do not
// fit.
int b64_encode(const void *_src, size_t srclength, void *dest, size_t targsize)
{
    if (!dest || targsize == 0)
        b64_assert_failed(__func__);
    const unsigned char *src = static_cast<const unsigned char *>(_src);
    char *target = static_cast<char *>(dest);
    size_t need = ((srclength + 2) / 3) * 4;
    // Five bytes make two groups, 8 characters, and need a targsize of 9. The second test keeps
    // the length within the int returned.
    if (need + 1 > targsize || need > size_t(INT32_MAX))
        return -1;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= srclength; i += 3) {
        uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        target[o++] = b64_alphabet[v >> 18];
        target[o++] = b64_alphabet[(v >> 12) & 63];
        target[o++] = b64_alphabet[(v >> 6) & 63];
        target[o++] = b64_alphabet[v & 63];
    }
    // One byte left over gives two characters and "==", two bytes give three and "=". For "M" v is
    // 0x4D0000, whose top sextets are 19 and 16: "TQ==".
    if (i < srclength) {
        uint32_t v = uint32_t(src[i]) << 16;
        if (i + 1 < srclength)
            v |= uint32_t(src[i + 1]) << 8;
        target[o++] = b64_alphabet[v >> 18];
        target[o++] = b64_alphabet[(v >> 12) & 63];
        target[o++] = i + 1 < srclength ? b64_alphabet[(v >> 6) & 63] : '=';
        target[o++] = '=';
    }
    target[o] = 0;
    return int(o);
}

// Reads NUL-terminated text, skipping white space, and returns the byte count or -1. After -1 the
// target may already hold part of the output.
int b64_decode(const void *_src, void *dest, size_t targsize)
{
    if (!dest || targsize == 0)
        b64_assert_failed(__func__);
    const unsigned char *src = static_cast<const unsigned char *>(_src);
    unsigned char *target = static_cast<unsigned char *>(dest);
    size_t o = 0;
    int state = 0;  // position inside the current 4-character quantum
    uint32_t acc = 0;
    const unsigned char *p = src;
    for (; *p; p++) {
        if (b64_space(*p))
            continue;
        if (*p == '=')
            break;
        int v = b64_value(*p);
        if (v < 0)
            return -1;
        // Each character adds 6 bits; four of them make the 24 bits written out as three bytes.
        acc = (acc << 6) | uint32_t(v);
        if (++state == 4) {
            if (o + 3 > targsize)
                return -1;
            target[o++] = uint8_t(acc >> 16);
            target[o++] = uint8_t(acc >> 8);
            target[o++] = uint8_t(acc);
            acc = 0;
            state = 0;
        }
    }
    if (*p == '=') {
        // Padding: "xx==" or "xxx=", unused bits zero, then only space.
        int pads;
        // Two characters carry 12 bits, one byte and 4 spare bits; three carry 18, two bytes and 2
        // spare. Any other position cannot be padded.
        if (state == 2)
            pads = 2;
        else if (state == 3)
            pads = 1;
        else
            return -1;
        int seen = 0;
        // The scan starts on the first '=' itself, so seen counts it too; "TQ=" ends with 1 of 2
        // and is refused.
        for (; *p; p++) {
            if (b64_space(*p))
                continue;
            if (*p != '=' || ++seen > pads)
                return -1;
        }
        if (seen != pads)
            return -1;
        // "TQ==" leaves acc = 0x4D0: the low 4 bits are zero and the shift gives 0x4D, "M". "TR=="
        // leaves 0x4D1 and is refused, so one byte has only one accepted spelling.
        if (state == 2) {
            if (acc & 0xf)
                return -1;
            if (o + 1 > targsize)
                return -1;
            target[o++] = uint8_t(acc >> 4);
        } else {
            if (acc & 0x3)
                return -1;
            if (o + 2 > targsize)
                return -1;
            target[o++] = uint8_t(acc >> 10);
            target[o++] = uint8_t(acc >> 2);
        }
    } else if (state != 0) {
        // The text stopped inside a group without padding, as "TQ" does.
        return -1;
    }
    // The terminator is added only where there is room: "TWFu" into 3 bytes succeeds without one.
    // Callers should go by the returned length.
    if (o < targsize)
        target[o] = 0;
    return int(o);
}

// ---- mkdir_p ---------------------------------------------------------------

int mkdir_p(char *path, mode_t mode)
{
    // The full path is tried first, so an existing parent costs a single call. Parents are made by
    // cutting the string at its last slash and recursing, which is why path must be writable; each
    // cut is undone before returning.
    if (mkdir(path, mode) == 0)
        return 0;
    if (errno == EEXIST) {
        // Something of that name exists: only a directory is success.
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
        return -1;
    }
    // Only a missing parent can be cured by creating directories.
    if (errno != ENOENT)
        return -1;
    char *slash = strrchr(path, '/');
    // No parent is left to create, and recursing from "/x" would pass an empty path.
    if (!slash || slash == path)
        return -1;
    *slash = 0;
    int ret = mkdir_p(path, mode);
    *slash = '/';
    if (ret)
        return -1;
    if (mkdir(path, mode) == 0)
        return 0;
    // The directory may have appeared meanwhile, made by another process or by the recursion
    // itself: for "a/b/" the cut path "a/b" is already the whole directory.
    if (errno == EEXIST) {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            return 0;
        errno = ENOTDIR;
    }
    return -1;
}

// ---- double-mapped ring ----------------------------------------------------

size_t vadudevud_page_size(void)
{
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : 4096;
}

// Maps the same file twice in a row, so byte i and byte i + size are the same memory. With a size
// of 4096, ten bytes written at 4090 run on past the end and appear at 0 to 3, so a wrapped record
// can be read in one piece. The size must be a multiple of the page size for the second mapping to
// be accepted.
void *cbuf_alloc(unsigned int order)
{
    char path[] = "/tmp/cbuf-XXXXXX";
    size_t size = cbuf_size(int(order));
    int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void *ret = nullptr;
    // The name goes at once; the file itself lives on through the descriptor and then the
    // mappings.
    if (unlink(path) == 0 && ftruncate(fd, off_t(size)) == 0) {
        // Reserves both halves as one range first. MAP_FIXED replaces whatever is at its address,
        // so it may only aim at memory set aside here.
        void *region = mmap(nullptr, size * 2, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region != MAP_FAILED) {
            char *base = static_cast<char *>(region);
            void *a = mmap(base, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, fd, 0);
            void *b = a == MAP_FAILED ? MAP_FAILED
                                      : mmap(base + size, size, PROT_READ | PROT_WRITE, MAP_FIXED | MAP_SHARED, fd, 0);
            if (a != MAP_FAILED && b != MAP_FAILED)
                ret = base;
            else
                munmap(base, size * 2);
        }
    } else {
        unlink(path);
    }
    // The mappings keep the file's memory; the descriptor is no longer needed.
    close(fd);
    return ret;
}

// The order must be the one given to cbuf_alloc, as the length to unmap is worked out from it.
void cbuf_free(void *ptr, unsigned int order)
{
    if (!ptr)
        return;
    munmap(ptr, cbuf_size(int(order)) * 2);
}

// ---- paths below a root --------------------------------------------------

namespace {

// The path inside the tree of a resolved real path, or false outside it.
bool inside_root(const std::string &root, const char *real, std::string *out)
{
    size_t n = root.size();
    // An empty root stands for the whole file system, and the path is passed on unchanged.
    if (!n) {
        *out = real;
        return true;
    }
    // The prefix must end at a path boundary: the root "/srv/www" takes in "/srv/www/a" but not
    // "/srv/www2".
    if (strncmp(real, root.c_str(), n) || (real[n] && real[n] != '/'))
        return false;
    *out = real[n] ? real + n : "/";
    return true;
}

} // namespace

// On success out is the path as seen from the root, with symbolic links resolved in its
// directories. The last component may be missing, the directory holding it may not.
bool path_resolve_below(const std::string &root_in, const std::string &path, std::string *out)
{
    if (path.empty() || path[0] != '/')
        return false;
    char buf[PATH_MAX];
    std::string root = root_in;
    // The root is resolved as well, since it is compared with resolved paths. A root of "/"
    // becomes empty, which keeps inside_root's prefix test working for it.
    if (!root.empty()) {
        if (!realpath(root.c_str(), buf))
            return false;
        root = strcmp(buf, "/") ? buf : "";
    }
    std::string full = root + path;
    // Containment is judged on the resolved path, so a ".." or a link that leads out of the root
    // gives false.
    if (realpath(full.c_str(), buf))
        return inside_root(root, buf, out);
    if (errno != ENOENT)
        return false;
    size_t slash = full.find_last_of('/');
    std::string name = full.substr(slash + 1);
    std::string dir;
    // Only the directory can be resolved here, so the name must be a plain one: "." or ".." would
    // name some other directory. For root "/srv" and "/a/new", "/srv/a/" resolves to dir "/a" and
    // the result is "/a/new"; a dir of "/" is dropped to avoid "//new".
    if (name.empty() || name == "." || name == ".." || !realpath(full.substr(0, slash + 1).c_str(), buf) ||
        !inside_root(root, buf, &dir))
        return false;
    *out = (dir == "/" ? "" : dir) + "/" + name;
    return true;
}
