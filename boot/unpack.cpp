// Unpacking the kernel: the call the boot paths make and its glue to the XZ
// decoder.
#include "runtime.h"

#include <kavro/xz.h>

namespace {
// The run time's own record of the call, kept for the decoder's allocator
// and for inspection with a debugger after a halt.
uintptr_t output_addr;
uintptr_t heap_start_saved;
uintptr_t heap_end_saved;
uint32_t machine_number;

uint32_t read_le32_bytewise(const uint8_t *p)
{
    // The size word sits at an unaligned address and may be read before the
    // MMU is on: byte loads only.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
} // namespace

extern "C" {

#ifndef KAVRO_HOST
const uint8_t *wrapper_payload(size_t *len)
{
    *len = (size_t)(input_data_end - input_data);
    return input_data;
}
#endif

const char *wrapper_decompress(const uint8_t *in, size_t in_size, uint8_t *out,
                               size_t out_limit, size_t *out_len)
{
    static const char corrupt[] = "XZ-compressed data is corrupt";
    *out_len = 0;
    xz_crc32_init();
    if (in_size < 4)
        return "Input is not in the XZ format (wrong magic bytes)";
    // The decoder writes no further than the size the image records after
    // the stream, nor past the room the caller has; a stream that claims
    // more, or produces a different amount, is corrupt.
    size_t stored = read_le32_bytewise(in + in_size - 4);
    if (stored > out_limit)
        return corrupt;
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (!s)
        return "XZ decompressor ran out of memory";
    xz_buf b{in, 0, in_size, out, 0, stored};
    xz_ret ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    switch (ret) {
    case XZ_STREAM_END:
        if (b.out_pos != stored)
            return corrupt;
        *out_len = b.out_pos;
        return nullptr;
    case XZ_MEM_ERROR:
        return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
        return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
        return corrupt;
    default:
        return "Bug in the XZ decompressor";
    }
}

void unpack_kernel(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end,
                   uint32_t machine, size_t output_limit)
{
    output_addr = output;
    heap_start_saved = heap_start;
    heap_end_saved = heap_end;
    machine_number = machine;
    heap_init(heap_start, heap_end);

    wrapper_puts("Uncompressing Kavro...");
    size_t in_len, len;
    const uint8_t *in = wrapper_payload(&in_len);
    const char *err = wrapper_decompress(in, in_len, (uint8_t *)output, output_limit, &len);
    if (err) {
        wrapper_halt(err);
    }
    wrapper_puts(" done, booting the kernel.\n");
}

} // extern "C"
