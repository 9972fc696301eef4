// LZMA2 chunks and the LZMA decoder behind them, in single-call form: the
// output buffer is the dictionary, so a match copies from bytes already
// written. Every distance is checked against the bytes decoded since the
// last dictionary reset and every length against the chunk's declared size,
// so corrupt input can never reach outside the output buffer.
#include "xz_private.h"

namespace xz {
namespace {

constexpr uint32_t PROB_INIT = 1024;
constexpr uint32_t TOP = 1u << 24;
constexpr uint32_t LITERAL_STATES = 7;

// The range decoder of one LZMA chunk. Reading past the chunk sets overrun
// and feeds zeros; the caller treats that as corrupt data.
struct rc_dec {
    const uint8_t *in;
    size_t pos;
    size_t end;
    uint32_t range;
    uint32_t code;
    bool overrun;

    inline void normalize()
    {
        if (range < TOP) {
            range <<= 8;
            uint32_t byte = 0;
            if (pos < end)
                byte = in[pos++];
            else
                overrun = true;
            code = (code << 8) | byte;
        }
    }

    inline uint32_t bit(uint16_t *p)
    {
        normalize();
        uint32_t bound = (range >> 11) * *p;
        if (code < bound) {
            range = bound;
            *p = (uint16_t)(*p + ((2048 - *p) >> 5));
            return 0;
        }
        range -= bound;
        code -= bound;
        *p = (uint16_t)(*p - (*p >> 5));
        return 1;
    }

    inline uint32_t tree(uint16_t *probs, uint32_t bits)
    {
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; i++)
            m = (m << 1) | bit(&probs[m]);
        return m - (1u << bits);
    }

    inline uint32_t reverse_tree(uint16_t *probs, uint32_t bits)
    {
        uint32_t m = 1, sym = 0;
        for (uint32_t i = 0; i < bits; i++) {
            uint32_t b = bit(&probs[m]);
            m = (m << 1) | b;
            sym |= b << i;
        }
        return sym;
    }

    inline uint32_t direct(uint32_t bits)
    {
        uint32_t r = 0;
        while (bits--) {
            normalize();
            range >>= 1;
            code -= range;
            uint32_t t = 0u - (code >> 31);
            code += range & t;
            r = (r << 1) + (t + 1);
        }
        return r;
    }
};

void lzma_reset(lzma2_dec *s)
{
    uint16_t *p = (uint16_t *)&s->probs;
    size_t n = sizeof(s->probs) / sizeof(uint16_t);
    for (size_t i = 0; i < n; i++)
        p[i] = PROB_INIT;
    s->state = 0;
    s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
}

inline uint32_t decode_len(rc_dec &rc, len_probs *l, uint32_t pos_state)
{
    if (!rc.bit(&l->choice))
        return rc.tree(l->low[pos_state], 3);
    if (!rc.bit(&l->choice2))
        return 8 + rc.tree(l->mid[pos_state], 3);
    return 16 + rc.tree(l->high, 8);
}

inline uint32_t decode_dist(rc_dec &rc, lzma_probs *p, uint32_t len)
{
    uint32_t len_state = len < 3 ? len : 3;
    uint32_t slot = rc.tree(p->dist_slot[len_state], 6);
    if (slot < 4)
        return slot;
    uint32_t bits = (slot >> 1) - 1;
    uint32_t dist = (2 | (slot & 1)) << bits;
    if (slot < 14)
        return dist + rc.reverse_tree(p->dist_special + dist - slot, bits);
    dist += rc.direct(bits - 4) << 4;
    return dist + rc.reverse_tree(p->dist_align, 4);
}

// Decodes one LZMA chunk: exactly `usize` bytes from exactly the chunk's
// compressed bytes in[in_pos, in_end).
xz_ret lzma_chunk(lzma2_dec *s, const uint8_t *in, size_t in_pos, size_t in_end, uint8_t *out,
                  size_t dict_start, size_t out_pos, size_t usize)
{
    if (in_end - in_pos < 5 || in[in_pos] != 0)
        return XZ_DATA_ERROR;
    rc_dec rc;
    rc.in = in;
    rc.end = in_end;
    rc.range = 0xFFFFFFFFu;
    rc.code = ((uint32_t)in[in_pos + 1] << 24) | ((uint32_t)in[in_pos + 2] << 16) |
              ((uint32_t)in[in_pos + 3] << 8) | in[in_pos + 4];
    rc.pos = in_pos + 5;
    rc.overrun = false;

    lzma_probs *p = &s->probs;
    uint32_t state = s->state;
    uint32_t rep0 = s->rep0, rep1 = s->rep1, rep2 = s->rep2, rep3 = s->rep3;
    const uint32_t lc = s->lc;
    const uint32_t lp_mask = (1u << s->lp) - 1;
    const uint32_t pb_mask = (1u << s->pb) - 1;
    const size_t end = out_pos + usize;

    while (out_pos < end) {
        if (rc.overrun)
            return XZ_DATA_ERROR;
        // Positions count from the last dictionary reset.
        size_t pos = out_pos - dict_start;
        uint32_t pos_state = (uint32_t)pos & pb_mask;

        if (!rc.bit(&p->is_match[state][pos_state])) {
            uint32_t prev = pos ? out[out_pos - 1] : 0;
            uint32_t lit_state = (((uint32_t)pos & lp_mask) << lc) + (prev >> (8 - lc));
            uint16_t *probs = p->literal[lit_state];
            uint32_t sym = 1;
            if (state >= LITERAL_STATES) {
                // After a match the byte at rep0 predicts the literal's bits
                // until the first bit that differs.
                if (rep0 >= pos)
                    return XZ_DATA_ERROR;
                uint32_t match_byte = out[out_pos - rep0 - 1];
                do {
                    uint32_t match_bit = (match_byte >> 7) & 1;
                    match_byte <<= 1;
                    uint32_t b = rc.bit(&probs[((1 + match_bit) << 8) + sym]);
                    sym = (sym << 1) | b;
                    if (b != match_bit)
                        break;
                } while (sym < 0x100);
            }
            while (sym < 0x100)
                sym = (sym << 1) | rc.bit(&probs[sym]);
            out[out_pos++] = (uint8_t)sym;
            state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
            continue;
        }

        uint32_t len;
        if (rc.bit(&p->is_rep[state])) {
            if (!rc.bit(&p->is_rep0[state])) {
                if (!rc.bit(&p->is_rep0_long[state][pos_state])) {
                    // One byte from rep0.
                    if (rep0 >= pos)
                        return XZ_DATA_ERROR;
                    state = state < LITERAL_STATES ? 9 : 11;
                    out[out_pos] = out[out_pos - rep0 - 1];
                    out_pos++;
                    continue;
                }
            } else {
                uint32_t dist;
                if (!rc.bit(&p->is_rep1[state])) {
                    dist = rep1;
                } else {
                    if (!rc.bit(&p->is_rep2[state])) {
                        dist = rep2;
                    } else {
                        dist = rep3;
                        rep3 = rep2;
                    }
                    rep2 = rep1;
                }
                rep1 = rep0;
                rep0 = dist;
            }
            len = decode_len(rc, &p->rep_len, pos_state);
            state = state < LITERAL_STATES ? 8 : 11;
        } else {
            rep3 = rep2;
            rep2 = rep1;
            rep1 = rep0;
            len = decode_len(rc, &p->match_len, pos_state);
            state = state < LITERAL_STATES ? 7 : 10;
            rep0 = decode_dist(rc, p, len);
            // The end-of-payload marker (distance 0xFFFFFFFF) has no place
            // in LZMA2, where the chunk header gives the size; it fails
            // here as a distance beyond the dictionary.
        }
        len += 2;
        if (rep0 >= pos || len > end - out_pos)
            return XZ_DATA_ERROR;
        const uint8_t *src = out + out_pos - rep0 - 1;
        uint8_t *dst = out + out_pos;
        for (uint32_t i = 0; i < len; i++)
            dst[i] = src[i];
        out_pos += len;
    }
    rc.normalize();
    if (rc.overrun || rc.pos != in_end || rc.code != 0)
        return XZ_DATA_ERROR;
    s->state = state;
    s->rep0 = rep0;
    s->rep1 = rep1;
    s->rep2 = rep2;
    s->rep3 = rep3;
    return XZ_STREAM_END;
}

} // namespace

xz_ret lzma2_decode(lzma2_dec *s, const uint8_t *in, size_t *in_pos_p, size_t in_end,
                    uint8_t *out, size_t *out_pos_p, size_t out_end)
{
    size_t in_pos = *in_pos_p;
    size_t out_pos = *out_pos_p;
    size_t dict_start = out_pos;
    bool need_dict_reset = true;
    bool need_props = true;

    for (;;) {
        if (in_pos >= in_end)
            return XZ_BUF_ERROR;
        uint32_t control = in[in_pos++];
        if (control == 0x00)
            break;
        if (control >= 0xE0 || control == 0x01) {
            need_props = true;
            need_dict_reset = false;
            dict_start = out_pos;
        } else if (need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control >= 0x80) {
            if (in_end - in_pos < 4)
                return XZ_BUF_ERROR;
            size_t usize = ((size_t)(control & 0x1F) << 16) + ((size_t)in[in_pos] << 8) +
                           in[in_pos + 1] + 1;
            size_t csize = ((size_t)in[in_pos + 2] << 8) + in[in_pos + 3] + 1;
            in_pos += 4;
            if (control >= 0xC0) {
                if (in_pos >= in_end)
                    return XZ_BUF_ERROR;
                uint32_t props = in[in_pos++];
                if (props > (4 * 5 + 4) * 9 + 8)
                    return XZ_DATA_ERROR;
                s->pb = props / 45;
                props -= s->pb * 45;
                s->lp = props / 9;
                s->lc = props - s->lp * 9;
                if (s->lc + s->lp > 4)
                    return XZ_DATA_ERROR;
                need_props = false;
            } else if (need_props) {
                return XZ_DATA_ERROR;
            }
            if (control >= 0xA0)
                lzma_reset(s);
            if (usize > out_end - out_pos)
                return XZ_BUF_ERROR;
            if (csize > in_end - in_pos)
                return XZ_BUF_ERROR;
            xz_ret r = lzma_chunk(s, in, in_pos, in_pos + csize, out, dict_start, out_pos, usize);
            if (r != XZ_STREAM_END)
                return r;
            in_pos += csize;
            out_pos += usize;
        } else {
            if (control > 0x02)
                return XZ_DATA_ERROR;
            if (in_end - in_pos < 2)
                return XZ_BUF_ERROR;
            size_t size = ((size_t)in[in_pos] << 8) + in[in_pos + 1] + 1;
            in_pos += 2;
            if (size > in_end - in_pos || size > out_end - out_pos)
                return XZ_BUF_ERROR;
            for (size_t i = 0; i < size; i++)
                out[out_pos + i] = in[in_pos + i];
            in_pos += size;
            out_pos += size;
        }
    }
    *in_pos_p = in_pos;
    *out_pos_p = out_pos;
    return XZ_STREAM_END;
}

} // namespace xz
