// The LZO1X-1 compressor and its zero-run variant.
//
// Input is taken in blocks of at most 49152 bytes (49151 for the variant,
// whose zero-run code takes the largest far distance); matches are found
// through a 4096-entry dictionary of positions hashed from the four bytes
// at each position. Literals that are left at the end of a block are
// carried into the next one.
#include <kavro/lzo.h>
#include <kavro/string.h>

namespace {

constexpr size_t M2_MAX_LEN = 8;
constexpr size_t M2_MAX_OFFSET = 0x0800;
constexpr size_t M3_MAX_OFFSET = 0x4000;
constexpr size_t M4_MAX_OFFSET_V0 = 0xbfff;
constexpr size_t M4_MAX_OFFSET_V1 = 0xbffe;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;
constexpr size_t MIN_ZERO_RUN = 4;
constexpr size_t MAX_ZERO_RUN = 2047 + MIN_ZERO_RUN;
constexpr unsigned D_BITS = 12;
constexpr u32 D_MASK = (1u << D_BITS) - 1;
constexpr size_t BLOCK_V0 = 49152;
constexpr size_t BLOCK_V1 = 49151;

inline u32 get_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

struct lzo_out {
    u8 *start; // first byte after any header
    u8 *op;
    u8 *end;
    int state_offset; // where the last instruction keeps its literal count
    bool overrun;

    bool room(size_t n)
    {
        if ((size_t)(end - op) < n) {
            overrun = true;
            return false;
        }
        return true;
    }

    // Literal run of t bytes from lit, coded as the format asks for the
    // position: the first instruction, a count in the previous match, a
    // short run, or a long run with a zero-counted length.
    bool literals(const u8 *lit, size_t t)
    {
        if (!t)
            return true;
        if (!room(t + 3 + t / 255))
            return false;
        if (op == start && t <= 238) {
            *op++ = (u8)(17 + t);
        } else if (t <= 3) {
            op[state_offset] |= (u8)t;
        } else if (t <= 18) {
            *op++ = (u8)(t - 3);
        } else {
            size_t tt = t - 18;
            *op++ = 0;
            while (tt > 255) {
                tt -= 255;
                *op++ = 0;
            }
            *op++ = (u8)tt;
        }
        memcpy(op, lit, t);
        op += t;
        return true;
    }

    bool length_tail(size_t len)
    {
        while (len > 255) {
            len -= 255;
            *op++ = 0;
        }
        *op++ = (u8)len;
        return true;
    }

    bool match(size_t m_len, size_t m_off)
    {
        if (!room(8 + m_len / 255))
            return false;
        if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
            m_off -= 1;
            *op++ = (u8)(((m_len - 1) << 5) | ((m_off & 7) << 2));
            *op++ = (u8)(m_off >> 3);
        } else if (m_off <= M3_MAX_OFFSET) {
            m_off -= 1;
            if (m_len <= 33) {
                *op++ = (u8)(M3_MARKER | (m_len - 2));
            } else {
                *op++ = M3_MARKER;
                length_tail(m_len - 33);
            }
            *op++ = (u8)(m_off << 2);
            *op++ = (u8)(m_off >> 6);
        } else {
            m_off -= 0x4000;
            u8 h = (u8)((m_off & 0x4000) >> 11);
            if (m_len <= 9) {
                *op++ = (u8)(M4_MARKER | h | (m_len - 2));
            } else {
                *op++ = (u8)(M4_MARKER | h);
                length_tail(m_len - 9);
            }
            *op++ = (u8)(m_off << 2);
            *op++ = (u8)(m_off >> 6);
        }
        state_offset = -2;
        return true;
    }

    // A zero run of 4..2051 bytes: the far-distance code with distance
    // 0xbfff, which plain streams never use.
    bool zero_run(size_t run)
    {
        if (!room(4))
            return false;
        run -= MIN_ZERO_RUN;
        *op++ = (u8)(M4_MARKER | 8 | (run & 7));
        *op++ = 0xfc;
        *op++ = 0xff;
        *op++ = (u8)(run >> 3);
        state_offset = -3;
        return true;
    }
};

// One block; ti literals of the previous block precede `in` and are still
// to be emitted. Returns the literals left at the end of the block.
size_t lzo1x_1_do_compress(const u8 *in, size_t in_len, lzo_out *o, size_t ti, u32 *dict, bool rle)
{
    const u8 *const in_end = in + in_len;
    const u8 *const ip_end = in + in_len - 20;
    const u8 *ip = in;
    const u8 *ii = ip;
    const size_t max_off = rle ? M4_MAX_OFFSET_V1 : M4_MAX_OFFSET_V0;

    ip += ti < 4 ? 4 - ti : 0;
    for (;;) {
        const u8 *m_pos;
        size_t m_len, m_off;
        // Step faster over data that does not compress.
        ip += 1 + ((ip - ii) >> 5);
    next:
        if (ip >= ip_end)
            break;
        u32 dv = get_le32(ip);

        if (rle && dv == 0) {
            const u8 *ir = ip + 4;
            const u8 *limit = in_end - ip > (ptrdiff_t)MAX_ZERO_RUN ? ip + MAX_ZERO_RUN : in_end;
            while (ir < limit && *ir == 0)
                ir++;
            ii -= ti;
            ti = 0;
            if (!o->literals(ii, ip - ii) || !o->zero_run(ir - ip))
                return 0;
            ip = ir;
            ii = ip;
            goto next;
        }

        {
            u32 t = ((dv * 0x1824429du) >> (32 - D_BITS)) & D_MASK;
            m_pos = in + dict[t];
            dict[t] = (u32)(ip - in);
            if (dv != get_le32(m_pos) || m_pos >= ip)
                continue;
        }
        m_off = ip - m_pos;
        if (m_off > max_off)
            continue;

        ii -= ti;
        ti = 0;
        if (!o->literals(ii, ip - ii))
            return 0;

        m_len = 4;
        while (ip + m_len < ip_end && ip[m_len] == m_pos[m_len])
            m_len++;
        // In the zero-run variant a far match 32 KiB or more back is kept to
        // the short form: the long form's length bytes could read as the
        // zero-run code.
        if (rle && m_off >= 0x8000 && m_len > 9)
            m_len = 9;
        ip += m_len;
        ii = ip;
        if (!o->match(m_len, m_off))
            return 0;
        goto next;
    }
    return in_end - (ii - ti);
}

int lzogeneric1x_1_compress(const u8 *in, size_t in_len, u8 *out, size_t *out_len, void *wrkmem, bool rle,
                            size_t room)
{
    u32 *dict = (u32 *)wrkmem;
    lzo_out o{out, out, out + room, -2, false};
    const u8 *ip = in;
    size_t l = in_len;
    size_t t = 0;

    if (rle) {
        if (!o.room(2))
            return LZO_E_OUTPUT_OVERRUN;
        // Marker and bitstream version; the first instruction follows.
        *o.op++ = 17;
        *o.op++ = 1;
        o.start = o.op;
    }

    const size_t block = rle ? BLOCK_V1 : BLOCK_V0;
    while (l > 20) {
        size_t ll = l <= block ? l : block;
        memset(dict, 0, LZO1X_1_MEM_COMPRESS);
        t = lzo1x_1_do_compress(ip, ll, &o, t, dict, rle);
        if (o.overrun)
            return LZO_E_OUTPUT_OVERRUN;
        ip += ll;
        l -= ll;
    }
    t += l;
    if (!o.literals(in + in_len - t, t) || !o.room(3))
        return LZO_E_OUTPUT_OVERRUN;
    // End of stream: the far-distance code with distance zero.
    *o.op++ = M4_MARKER | 1;
    *o.op++ = 0;
    *o.op++ = 0;
    *out_len = o.op - out;
    return LZO_E_OK;
}

} // namespace

int lzo1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, false, lzo1x_worst_compress(src_len));
}

int lzo1x_1_compress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, false, *dst_len);
}

int lzorle1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, true, lzo1x_worst_compress(src_len));
}

int lzorle1x_1_compress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem)
{
    return lzogeneric1x_1_compress(src, src_len, dst, dst_len, wrkmem, true, *dst_len);
}
