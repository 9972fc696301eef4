// The safe LZO1X decompressor: every read is checked against the end of
// the input, every write against the end of the output, and every match
// against the start of the output. Plain streams and version-1 streams
// with zero runs (which begin with the bytes 17, 1) are both accepted.
#include <kavro/lzo.h>
#include <kavro/string.h>

namespace {

constexpr size_t MIN_ZERO_RUN = 4;
// Lengths are sums of 255s over runs of zero bytes; this bound keeps them
// far from overflowing any size_t on the way.
constexpr size_t MAX_LENGTH_ZEROS = ((size_t)-1 / 255) - 2;

struct lzo_in {
    const u8 *ip;
    const u8 *end;
    size_t left() const { return end - ip; }
};

// The extended length after an instruction whose length field was zero:
// zero bytes count 255 each, the first non-zero byte ends it.
bool long_length(lzo_in *in, size_t base, size_t *out)
{
    size_t zeros = 0;
    for (;;) {
        if (!in->left())
            return false;
        u8 b = *in->ip++;
        if (b) {
            *out = base + zeros * 255 + b;
            return true;
        }
        if (++zeros > MAX_LENGTH_ZEROS)
            return false;
    }
}

} // namespace

int lzo1x_decompress_safe(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len)
{
    lzo_in in{src, src + src_len};
    u8 *op = dst;
    u8 *const op_end = dst + *dst_len;
    size_t state = 0; // literals after the last match (0..3), 4 after a literal run
    unsigned version = 0;
    int ret = LZO_E_OK;
    size_t t;

#define NEED_IP(n)                      \
    do {                                \
        if (in.left() < (size_t)(n)) {  \
            ret = LZO_E_INPUT_OVERRUN;  \
            goto out;                   \
        }                               \
    } while (0)
#define NEED_OP(n)                                 \
    do {                                           \
        if ((size_t)(op_end - op) < (size_t)(n)) { \
            ret = LZO_E_OUTPUT_OVERRUN;            \
            goto out;                              \
        }                                          \
    } while (0)

    // A stream shorter than the end code, or the start of a versioned
    // stream's header with nothing after it (a plain stream cannot begin
    // with 17 and a non-zero byte: that is a match before any output).
    if (src_len < 3 || (src_len < 5 && src[0] == 17 && src[1] != 0)) {
        ret = LZO_E_INPUT_OVERRUN;
        goto out;
    }
    if (src_len >= 5 && src[0] == 17) {
        version = src[1];
        in.ip += 2;
        if (version > 1) {
            ret = LZO_E_ERROR;
            goto out;
        }
    }

    // A first byte above 17 is a literal run of byte - 17 bytes.
    if (*in.ip > 17) {
        t = *in.ip++ - 17;
        NEED_IP(t + 3);
        NEED_OP(t);
        memcpy(op, in.ip, t);
        op += t;
        in.ip += t;
        state = t < 4 ? t : 4;
    }

    for (;;) {
        NEED_IP(1);
        t = *in.ip++;
        size_t len;
        const u8 *m_pos;
        size_t next;

        if (t < 16) {
            if (state == 0) {
                // Literal run of 3.. bytes.
                if (t == 0) {
                    if (!long_length(&in, 15, &t)) {
                        ret = LZO_E_INPUT_OVERRUN;
                        goto out;
                    }
                }
                t += 3;
                NEED_IP(t + 3);
                NEED_OP(t);
                memcpy(op, in.ip, t);
                op += t;
                in.ip += t;
                state = 4;
                continue;
            }
            NEED_IP(1);
            next = t & 3;
            if (state != 4) {
                // Two bytes from up to 1 KiB back.
                size_t dist = 1 + (t >> 2) + ((size_t)*in.ip++ << 2);
                len = 2;
                if ((size_t)(op - dst) < dist) {
                    ret = LZO_E_LOOKBEHIND_OVERRUN;
                    goto out;
                }
                m_pos = op - dist;
            } else {
                // Three bytes from 2..3 KiB back, right after a literal run.
                size_t dist = 1 + 0x0800 + (t >> 2) + ((size_t)*in.ip++ << 2);
                len = 3;
                if ((size_t)(op - dst) < dist) {
                    ret = LZO_E_LOOKBEHIND_OVERRUN;
                    goto out;
                }
                m_pos = op - dist;
            }
        } else if (t >= 64) {
            // Short match: 3..8 bytes from up to 2 KiB back.
            NEED_IP(1);
            size_t dist = 1 + ((t >> 2) & 7) + ((size_t)*in.ip++ << 3);
            len = (t >> 5) + 1;
            next = t & 3;
            if ((size_t)(op - dst) < dist) {
                ret = LZO_E_LOOKBEHIND_OVERRUN;
                goto out;
            }
            m_pos = op - dist;
        } else if (t >= 32) {
            // Match from up to 16 KiB back.
            len = t & 31;
            if (len == 0 && !long_length(&in, 31, &len)) {
                ret = LZO_E_INPUT_OVERRUN;
                goto out;
            }
            len += 2;
            NEED_IP(2);
            size_t v = in.ip[0] | (size_t)in.ip[1] << 8;
            in.ip += 2;
            next = v & 3;
            size_t dist = 1 + (v >> 2);
            if ((size_t)(op - dst) < dist) {
                ret = LZO_E_LOOKBEHIND_OVERRUN;
                goto out;
            }
            m_pos = op - dist;
        } else {
            // Far match (16..48 KiB back), a zero run, or the end.
            len = t & 7;
            NEED_IP(2);
            size_t v = in.ip[0] | (size_t)in.ip[1] << 8;
            if (version && (t & 0xf8) == 0x18 && (v & 0xfffc) == 0xfffc ) {
                // Zero run: three bits of length here, eight in the next byte.
                NEED_IP(3);
                size_t run = (t & 7) | ((size_t)in.ip[2] << 3);
                run += MIN_ZERO_RUN;
                in.ip += 3;
                NEED_OP(run);
                memset(op, 0, run);
                op += run;
                next = v & 3;
                state = next;
                if (next) {
                    NEED_IP(next + 3);
                    NEED_OP(next);
                    memcpy(op, in.ip, next);
                    op += next;
                    in.ip += next;
                }
                continue;
            }
            if (len == 0) {
                if (!long_length(&in, 7, &len)) {
                    ret = LZO_E_INPUT_OVERRUN;
                    goto out;
                }
                NEED_IP(2);
                v = in.ip[0] | (size_t)in.ip[1] << 8;
            }
            len += 2;
            in.ip += 2;
            next = v & 3;
            size_t dist = ((size_t)(t & 8) << 11) + (v >> 2);
            if (dist == 0) {
                // End of stream: exactly the three bytes 17, 0, 0.
                if (len != 3) {
                    ret = LZO_E_ERROR;
                    goto out;
                }
                ret = in.ip == in.end ? LZO_E_OK : LZO_E_INPUT_NOT_CONSUMED;
                goto out;
            }
            dist += 0x4000;
            if ((size_t)(op - dst) < dist) {
                ret = LZO_E_LOOKBEHIND_OVERRUN;
                goto out;
            }
            m_pos = op - dist;
        }

        NEED_OP(len);
        // Byte by byte: the source may overlap what is being written.
        for (size_t i = 0; i < len; i++)
            op[i] = m_pos[i];
        op += len;

        state = next;
        if (next) {
            NEED_IP(next + 3);
            NEED_OP(next);
            memcpy(op, in.ip, next);
            op += next;
            in.ip += next;
        }
    }

out:
    *dst_len = op - dst;
    return ret;
#undef NEED_IP
#undef NEED_OP
}
