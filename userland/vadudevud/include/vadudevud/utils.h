// Small helpers: MD5, Base64, recursive mkdir, path resolution below a
// root, a ring buffer mapped twice, single-allocation records with trailing
// parts, and a descriptor owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>

// Owns one file descriptor (-1: none) and closes it when it goes out of
// scope; ownership moves, never copies. release() hands the descriptor on.
struct fd_guard {
    int fd = -1;
    fd_guard() = default;
    explicit fd_guard(int f) : fd(f) {}
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    fd_guard(fd_guard &&o) noexcept : fd(o.release()) {}
    fd_guard &operator=(fd_guard &&o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~fd_guard() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int release()
    {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct md5_ctx {
    uint32_t lo, hi;
    uint32_t a, b, c, d;
    unsigned char buffer[64];
};

void md5_begin(md5_ctx *ctx);
void md5_hash(const void *data, size_t length, md5_ctx *ctx);
void md5_end(void *resbuf, md5_ctx *ctx);
// Digest of a whole file; the number of bytes read, or -1.
int md5sum(const char *file, void *md5_buf);

// Text length (without NUL), or -1 when dest is too small.
int b64_encode(const void *src, size_t src_len, void *dest, size_t dest_len);
// Decoded byte count, or -1 for malformed input or a too small dest.
int b64_decode(const void *src, void *dest, size_t dest_len);
#define B64_ENCODE_LEN(_len) ((((_len) + 2) / 3) * 4 + 1)
#define B64_DECODE_LEN(_len) (((_len) / 4) * 3 + 1)

// Creates path and its missing parents; path is cut and restored while the
// parents are made, so it must be writable.
int mkdir_p(char *path, mode_t mode);

// Resolves the absolute `path` of the tree below `root` ("" = /) to what it
// really names, links followed: the file itself when it exists, else its
// directory (which must exist) plus the last name. `out` gets the path as
// seen in that tree. False when the path is relative, ends in "." or "..",
// cannot be resolved, or leads outside the tree.
bool path_resolve_below(const std::string &root, const std::string &path, std::string *out);

void *cbuf_alloc(unsigned int order);
void cbuf_free(void *ptr, unsigned int order);

size_t vadudevud_page_size(void);

static inline size_t cbuf_size(int order)
{
    size_t page = vadudevud_page_size();
    size_t want = size_t(1) << order;
    return want < page ? page : want;
}

// __calloc_a(len1, &ptr2, len2, ..., nullptr): one zeroed block holding every
// part, each rounded up to 4 bytes; every pointer gets the address of its
// part; returns the first part (the block to free) or null.
namespace vadudevud_detail {

constexpr size_t calloc_a_round(size_t len) { return (len + 3) & ~size_t(3); }

inline size_t calloc_a_total(std::nullptr_t) { return 0; }
template <typename T, typename L, typename... Rest>
size_t calloc_a_total(T **, L len, Rest... rest)
{
    static_assert(std::is_integral_v<L>, "calloc_a lengths are integers");
    return calloc_a_round(size_t(len)) + calloc_a_total(rest...);
}

inline void calloc_a_assign(char *, std::nullptr_t) {}
template <typename T, typename L, typename... Rest>
void calloc_a_assign(char *pos, T **ptr, L len, Rest... rest)
{
    *ptr = reinterpret_cast<T *>(pos);
    calloc_a_assign(pos + calloc_a_round(size_t(len)), rest...);
}

} // namespace vadudevud_detail

template <typename L, typename... Rest>
void *__calloc_a(L len, Rest... rest)
{
    static_assert(std::is_integral_v<L>, "calloc_a lengths are integers");
    size_t first = vadudevud_detail::calloc_a_round(size_t(len));
    char *block = static_cast<char *>(calloc(1, first + vadudevud_detail::calloc_a_total(rest...)));
    if (!block)
        return nullptr;
    vadudevud_detail::calloc_a_assign(block + first, rest...);
    return block;
}

#define calloc_a(len, ...) __calloc_a(len, ##__VA_ARGS__, nullptr)
