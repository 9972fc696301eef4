// LZO1X: the LZO1X-1 compressor, its run-length variant for zero runs
// (LZO-RLE, bitstream version 1), and the safe decompressor of both.
#pragma once

#include <kavro/types.h>

// Work memory of the compressor: the match dictionary.
#define LZO1X_1_MEM_COMPRESS (4096 * sizeof(u32))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

// The most a compressed block can grow to: callers of the compressors
// without _safe provide at least this much room.
#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

// Compress `in_len` bytes into `out`; *out_len receives the length. The
// _safe forms take *out_len as the room in `out` and fail with
// LZO_E_OUTPUT_OVERRUN instead of writing past it; the others assume
// lzo1x_worst_compress(in_len) bytes of room.
int lzo1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);
int lzo1x_1_compress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);

// Decompress a plain or a version-1 RLE stream; *dst_len is the room in
// `dst` on entry and the decompressed length on return (also on errors:
// what was written). Never reads or writes outside the given buffers.
int lzo1x_decompress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len);
