// The kernel's XZ decoder: .xz streams with LZMA2, optionally behind the ARM
// branch converter, checked with CRC32, CRC64 or nothing.
//
// Only single-call mode is built: the whole input and an output buffer large
// enough for the whole result are handed over in one xz_dec_run() call, and
// the output buffer itself serves as the LZMA2 dictionary. Memory comes from
// kmalloc()/kfree() (the boot wrapper maps them onto its bump heap).
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

enum xz_mode {
    XZ_SINGLE,   // whole input and output in one call
    XZ_PREALLOC, // multi-call with a preallocated dictionary (not built)
    XZ_DYNALLOC, // multi-call with a growing dictionary (not built)
};

enum xz_ret {
    XZ_OK,                // progress, more to come (multi-call only)
    XZ_STREAM_END,        // the stream ended and every check matched
    XZ_UNSUPPORTED_CHECK, // never returned: unknown checks are refused as options
    XZ_MEM_ERROR,         // allocation failed
    XZ_MEMLIMIT_ERROR,    // dictionary larger than allowed (multi-call only)
    XZ_FORMAT_ERROR,      // not an .xz stream (wrong magic bytes)
    XZ_OPTIONS_ERROR,     // valid header, but settings this decoder lacks
    XZ_DATA_ERROR,        // corrupt data, a check or size mismatch
    XZ_BUF_ERROR,         // input ended early, or the output does not fit
};

struct xz_buf {
    const uint8_t *in;
    size_t in_pos;
    size_t in_size;
    uint8_t *out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// Builds the CRC32 table; must run once before any decoding.
void xz_crc32_init(void);
// Reflected CRC32 (polynomial 0xEDB88320) of buf, continuing from crc
// (0 to start), with the usual pre- and post-inversion.
uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc);

// Returns null for an unsupported mode or when memory is short.
struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max);
// Single-call: decodes one stream from b->in + b->in_pos into
// b->out + b->out_pos. Returns XZ_STREAM_END on success with in_pos just past
// the stream footer (bytes after it are not looked at) and out_pos past the
// last byte written. On any error the positions are left unchanged; the
// output buffer may have been written.
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_reset(struct xz_dec *s);
void xz_dec_end(struct xz_dec *s);

} // extern "C"
