// The .xz container: stream header, blocks (header, filter chain, LZMA2
// data, padding, check), index and stream footer, decoded in one call.
//
// Every size read from the input is checked against what remains of the
// input and of the output before it is used.
#include "xz_private.h"

#include <kavro/slab.h>

namespace {

using xz::lzma2_dec;

constexpr uint8_t HEADER_MAGIC[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr uint8_t FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr size_t STREAM_HEADER_SIZE = 12;
constexpr uint64_t VLI_MAX = (1ull << 63) - 1;

constexpr uint32_t CHECK_NONE = 0;
constexpr uint32_t CHECK_CRC32 = 1;
constexpr uint32_t CHECK_CRC64 = 4;

constexpr uint64_t FILTER_ARM = 0x07;
constexpr uint64_t FILTER_LZMA2 = 0x21;

inline uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline uint64_t get_le64(const uint8_t *p)
{
    return (uint64_t)get_le32(p) | ((uint64_t)get_le32(p + 4) << 32);
}

// A multibyte integer of the format: 7 bits per byte, least significant
// first, at most 9 bytes, no superfluous trailing zero byte.
bool get_vli(const uint8_t *in, size_t *pos, size_t end, uint64_t *out)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < 9; i++) {
        if (*pos >= end)
            return false;
        uint8_t b = in[(*pos)++];
        v |= (uint64_t)(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) {
            if (i > 0 && b == 0)
                return false;
            if (v > VLI_MAX)
                return false;
            *out = v;
            return true;
        }
    }
    return false;
}

// Running digest of the blocks seen, compared with the index at the end.
struct block_digest {
    uint64_t count;
    uint64_t unpadded_sum;
    uint64_t uncompressed_sum;
    uint32_t crc;

    void add(uint64_t unpadded, uint64_t uncompressed)
    {
        uint8_t rec[16];
        for (int i = 0; i < 8; i++) {
            rec[i] = (uint8_t)(unpadded >> (8 * i));
            rec[8 + i] = (uint8_t)(uncompressed >> (8 * i));
        }
        count++;
        unpadded_sum += unpadded;
        uncompressed_sum += uncompressed;
        crc = xz_crc32(rec, sizeof(rec), crc);
    }

    bool operator==(const block_digest &o) const
    {
        return count == o.count && unpadded_sum == o.unpadded_sum &&
               uncompressed_sum == o.uncompressed_sum && crc == o.crc;
    }
};

size_t check_size(uint32_t check)
{
    return check == CHECK_NONE ? 0 : check == CHECK_CRC32 ? 4 : 8;
}

struct block_filters {
    bool arm;
    uint32_t arm_start;
};

// Parses the filter flags of a block header whose CRC already matched.
xz_ret parse_block_header(const uint8_t *h, size_t size, uint64_t *csize, uint64_t *usize,
                          block_filters *f)
{
    uint8_t flags = h[1];
    if (flags & 0x3C)
        return XZ_OPTIONS_ERROR;
    size_t pos = 2;
    size_t end = size - 4;
    *csize = *usize = ~0ull;
    if ((flags & 0x40) && (!get_vli(h, &pos, end, csize) || *csize == 0))
        return XZ_DATA_ERROR;
    if ((flags & 0x80) && !get_vli(h, &pos, end, usize))
        return XZ_DATA_ERROR;

    unsigned nfilters = (flags & 3) + 1;
    f->arm = false;
    f->arm_start = 0;
    for (unsigned i = 0; i < nfilters; i++) {
        uint64_t id, psize;
        if (!get_vli(h, &pos, end, &id) || !get_vli(h, &pos, end, &psize) || psize > end - pos)
            return XZ_DATA_ERROR;
        bool last = i + 1 == nfilters;
        if (last) {
            // LZMA2 ends every supported chain; its one property byte is the
            // dictionary size, which single-call mode does not need beyond
            // its validity.
            if (id != FILTER_LZMA2 || psize != 1 || h[pos] > 40)
                return XZ_OPTIONS_ERROR;
        } else {
            if (id != FILTER_ARM || f->arm || (psize != 0 && psize != 4))
                return XZ_OPTIONS_ERROR;
            f->arm = true;
            if (psize == 4) {
                f->arm_start = get_le32(h + pos);
                if (f->arm_start & 3)
                    return XZ_OPTIONS_ERROR;
            }
        }
        pos += psize;
    }
    for (; pos < end; pos++)
        if (h[pos] != 0)
            return XZ_OPTIONS_ERROR;
    return XZ_OK;
}

xz_ret decode_block(lzma2_dec *lz, const uint8_t *in, size_t *in_pos, size_t in_end,
                    uint8_t *out, size_t *out_pos, size_t out_end, uint32_t check,
                    block_digest *digest)
{
    size_t pos = *in_pos;
    size_t hsize = ((size_t)in[pos] + 1) * 4;
    if (hsize > in_end - pos)
        return XZ_BUF_ERROR;
    const uint8_t *h = in + pos;
    if (xz_crc32(h, hsize - 4, 0) != get_le32(h + hsize - 4))
        return XZ_DATA_ERROR;
    uint64_t csize_field, usize_field;
    block_filters filters;
    xz_ret r = parse_block_header(h, hsize, &csize_field, &usize_field, &filters);
    if (r != XZ_OK)
        return r;
    pos += hsize;

    size_t data_start = pos;
    size_t out_start = *out_pos;
    size_t opos = out_start;
    r = xz::lzma2_decode(lz, in, &pos, in_end, out, &opos, out_end);
    if (r != XZ_STREAM_END)
        return r;
    uint64_t csize = pos - data_start;
    uint64_t usize = opos - out_start;
    if ((csize_field != ~0ull && csize_field != csize) ||
        (usize_field != ~0ull && usize_field != usize))
        return XZ_DATA_ERROR;

    // Block padding: zeros up to a multiple of four bytes.
    while ((hsize + (pos - data_start)) & 3) {
        if (pos >= in_end)
            return XZ_BUF_ERROR;
        if (in[pos++] != 0)
            return XZ_DATA_ERROR;
    }

    if (filters.arm)
        xz::bcj_arm_decode(out + out_start, opos - out_start, filters.arm_start);

    size_t csz = check_size(check);
    if (csz > in_end - pos)
        return XZ_BUF_ERROR;
    if (check == CHECK_CRC32) {
        if (xz_crc32(out + out_start, opos - out_start, 0) != get_le32(in + pos))
            return XZ_DATA_ERROR;
    } else if (check == CHECK_CRC64) {
        if (xz::crc64(out + out_start, opos - out_start, 0) != get_le64(in + pos))
            return XZ_DATA_ERROR;
    }
    pos += csz;

    digest->add(hsize + csize + csz, usize);
    *in_pos = pos;
    *out_pos = opos;
    return XZ_OK;
}

xz_ret decode_index(const uint8_t *in, size_t *in_pos, size_t in_end, const block_digest &blocks,
                    size_t *index_size)
{
    size_t start = *in_pos;
    size_t pos = start + 1; // the indicator byte 0x00 was seen by the caller
    uint64_t count;
    if (!get_vli(in, &pos, in_end, &count))
        return pos >= in_end ? XZ_BUF_ERROR : XZ_DATA_ERROR;
    if (count != blocks.count)
        return XZ_DATA_ERROR;
    block_digest listed = {};
    for (uint64_t i = 0; i < count; i++) {
        uint64_t unpadded, uncompressed;
        if (!get_vli(in, &pos, in_end, &unpadded) || !get_vli(in, &pos, in_end, &uncompressed))
            return pos >= in_end ? XZ_BUF_ERROR : XZ_DATA_ERROR;
        listed.add(unpadded, uncompressed);
    }
    if (!(listed == blocks))
        return XZ_DATA_ERROR;
    while ((pos - start) & 3) {
        if (pos >= in_end)
            return XZ_BUF_ERROR;
        if (in[pos++] != 0)
            return XZ_DATA_ERROR;
    }
    if (in_end - pos < 4)
        return XZ_BUF_ERROR;
    if (xz_crc32(in + start, pos - start, 0) != get_le32(in + pos))
        return XZ_DATA_ERROR;
    pos += 4;
    *index_size = pos - start;
    *in_pos = pos;
    return XZ_OK;
}

xz_ret decode_stream(lzma2_dec *lz, xz_buf *b)
{
    const uint8_t *in = b->in;
    size_t pos = b->in_pos;
    size_t end = b->in_size;
    size_t opos = b->out_pos;

    if (pos > end || opos > b->out_size)
        return XZ_BUF_ERROR;
    size_t avail = end - pos;
    for (size_t i = 0; i < sizeof(HEADER_MAGIC) && i < avail; i++)
        if (in[pos + i] != HEADER_MAGIC[i])
            return XZ_FORMAT_ERROR;
    if (avail < STREAM_HEADER_SIZE)
        return XZ_BUF_ERROR;
    const uint8_t *flags = in + pos + 6;
    if (xz_crc32(flags, 2, 0) != get_le32(in + pos + 8))
        return XZ_DATA_ERROR;
    uint32_t check = flags[1];
    if (flags[0] != 0 || check > 0x0F)
        return XZ_OPTIONS_ERROR;
    if (check != CHECK_NONE && check != CHECK_CRC32 && check != CHECK_CRC64)
        return XZ_OPTIONS_ERROR;
    pos += STREAM_HEADER_SIZE;

    block_digest blocks = {};
    for (;;) {
        if (pos >= end)
            return XZ_BUF_ERROR;
        if (in[pos] == 0x00)
            break;
        xz_ret r = decode_block(lz, in, &pos, end, b->out, &opos, b->out_size, check, &blocks);
        if (r != XZ_OK)
            return r;
    }
    size_t index_size;
    xz_ret r = decode_index(in, &pos, end, blocks, &index_size);
    if (r != XZ_OK)
        return r;

    if (end - pos < 12)
        return XZ_BUF_ERROR;
    const uint8_t *f = in + pos;
    if (xz_crc32(f + 4, 6, 0) != get_le32(f) || f[10] != FOOTER_MAGIC[0] ||
        f[11] != FOOTER_MAGIC[1] || f[8] != flags[0] || f[9] != flags[1] ||
        ((uint64_t)get_le32(f + 4) + 1) * 4 != index_size)
        return XZ_DATA_ERROR;
    pos += 12;

    b->in_pos = pos;
    b->out_pos = opos;
    return XZ_STREAM_END;
}

} // namespace

struct xz_dec {
    xz_mode mode;
    lzma2_dec lzma2;
};

extern "C" struct xz_dec *xz_dec_init(enum xz_mode mode, uint32_t dict_max)
{
    (void)dict_max;
    if (mode != XZ_SINGLE)
        return nullptr;
    xz_dec *s = (xz_dec *)kmalloc(sizeof(*s), GFP_KERNEL);
    if (!s)
        return nullptr;
    s->mode = mode;
    return s;
}

extern "C" void xz_dec_reset(struct xz_dec *s)
{
    (void)s; // single-call keeps no state between calls
}

extern "C" enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
    if (!s || !b || !b->in || (!b->out && b->out_size))
        return XZ_BUF_ERROR;
    return decode_stream(&s->lzma2, b);
}

extern "C" void xz_dec_end(struct xz_dec *s)
{
    if (s)
        kfree(s);
}
