// Fuzz body for the LZO1X decompressor: the input is decompressed into an
// output buffer of exactly the size the first two bytes ask for, allocated
// on its own so that the sanitizers see any access outside it; whatever
// decompresses is compressed again with both variants and must round-trip.
// Built into the unit test, which feeds it mutated streams, and usable as
// a libFuzzer entry point.
#include <kavro/lzo.h>

#include <stdlib.h>
#include <string.h>

int lzo_fuzz_one(const u8 *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t room = (size_t)data[0] << 8 | data[1];
    data += 2;
    size -= 2;
    // The stream is copied so that reading past its end is caught too.
    u8 *in = (u8 *)malloc(size ? size : 1);
    if (size)
        memcpy(in, data, size);
    u8 *out = (u8 *)malloc(room ? room : 1);
    size_t out_len = room;
    int ret = lzo1x_decompress_safe(in, size, out, &out_len);
    if (out_len > room)
        abort();
    if (ret == LZO_E_OK) {
        void *wrk = malloc(LZO1X_MEM_COMPRESS);
        size_t clen = lzo1x_worst_compress(out_len);
        u8 *c = (u8 *)malloc(clen);
        u8 *back = (u8 *)malloc(out_len ? out_len : 1);
        for (int rle = 0; rle < 2; rle++) {
            size_t n = clen, m = out_len;
            int r = rle ? lzorle1x_1_compress(out, out_len, c, &n, wrk) : lzo1x_1_compress(out, out_len, c, &n, wrk);
            if (r != LZO_E_OK || n > clen)
                abort();
            if (lzo1x_decompress_safe(c, n, back, &m) != LZO_E_OK || m != out_len || memcmp(back, out, m))
                abort();
        }
        free(back);
        free(c);
        free(wrk);
    }
    free(out);
    free(in);
    return 0;
}

#ifdef LZO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return lzo_fuzz_one(data, size); }
#endif
