// GHASH (SP 800-38D): the universal hash of GCM over GF(2^128). The key
// is the hash subkey H; the digest is the running value after the last
// block, a trailing partial block being padded with zeros.
//
// Multiplication by H uses a 256-entry table of byte multiples of H built
// at setkey, and a reduction table for the byte shifted out at each step.
#include "internal.h"

#include <kavro/string.h>

#define GHASH_BLOCK_SIZE 16
#define GHASH_DIGEST_SIZE 16

namespace {

// Field elements in the bit order of the standard: bit 0 of the element is
// the most significant bit of byte 0. hi holds bytes 0..7, lo bytes 8..15,
// each as a big-endian integer.
struct be128 {
    u64 hi, lo;
};

inline be128 load(const u8 *p)
{
    be128 r{0, 0};
    for (int i = 0; i < 8; i++) {
        r.hi = r.hi << 8 | p[i];
        r.lo = r.lo << 8 | p[8 + i];
    }
    return r;
}

inline void store(be128 v, u8 *p)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (u8)v.hi;
        p[8 + i] = (u8)v.lo;
        v.hi >>= 8;
        v.lo >>= 8;
    }
}

// Multiplication by x in the standard's bit order: a right shift, with the
// reduction polynomial folded into the top byte.
inline be128 mul_x(be128 v)
{
    u64 carry = v.lo & 1;
    v.lo = v.lo >> 1 | v.hi << 63;
    v.hi = (v.hi >> 1) ^ (carry ? 0xe100000000000000ull : 0);
    return v;
}

// rem[b]: what the 8 bits b shifted out of the low end contribute when the
// element is multiplied by x^8.
struct ghash_rem {
    u16 r[256];
};

constexpr ghash_rem make_rem()
{
    ghash_rem t{};
    for (unsigned b = 0; b < 256; b++) {
        // Reduce b * x^-8 ... computed by shifting the byte out bit by bit.
        u64 hi = 0, lo = b;
        for (int k = 0; k < 8; k++) {
            u64 carry = lo & 1;
            lo = lo >> 1 | hi << 63;
            hi = (hi >> 1) ^ (carry ? 0xe100000000000000ull : 0);
        }
        t.r[b] = (u16)(hi >> 48);
    }
    return t;
}

constexpr ghash_rem REM = make_rem();

struct ghash_ctx {
    be128 tab[256]; // tab[b] = b * H, b read as the 8 top bits of an element
};

struct ghash_desc_ctx {
    u8 buffer[GHASH_BLOCK_SIZE];
    u8 acc[GHASH_BLOCK_SIZE];
    u32 bytes; // bytes buffered in the partial block
};

void ghash_mul(u8 *x, const ghash_ctx *ctx)
{
    // Horner over the bytes from the last to the first: z = (z * x^8) ^ tab[byte].
    be128 z{0, 0};
    for (int i = 15; i >= 0; i--) {
        u8 out = (u8)z.lo;
        z.lo = z.lo >> 8 | z.hi << 56;
        z.hi = (z.hi >> 8) ^ ((u64)REM.r[out] << 48);
        z.hi ^= ctx->tab[x[i]].hi;
        z.lo ^= ctx->tab[x[i]].lo;
    }
    store(z, x);
}

int ghash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    if (keylen != GHASH_BLOCK_SIZE)
        return -EINVAL;
    ghash_ctx *ctx = (ghash_ctx *)crypto_shash_ctx(tfm);
    // tab[0x80] = H; halving the byte value multiplies by x.
    be128 h = load(key);
    ctx->tab[0] = {0, 0};
    for (unsigned bit = 0x80; bit; bit >>= 1) {
        ctx->tab[bit] = h;
        h = mul_x(h);
    }
    for (unsigned i = 2; i < 256; i <<= 1)
        for (unsigned j = 1; j < i; j++) {
            ctx->tab[i + j].hi = ctx->tab[i].hi ^ ctx->tab[j].hi;
            ctx->tab[i + j].lo = ctx->tab[i].lo ^ ctx->tab[j].lo;
        }
    return 0;
}

int ghash_init(shash_desc *desc)
{
    memset(shash_desc_ctx(desc), 0, sizeof(ghash_desc_ctx));
    return 0;
}

int ghash_update(shash_desc *desc, const u8 *src, unsigned int len)
{
    ghash_desc_ctx *d = (ghash_desc_ctx *)shash_desc_ctx(desc);
    const ghash_ctx *ctx = (const ghash_ctx *)crypto_shash_ctx(desc->tfm);

    if (d->bytes) {
        unsigned int n = GHASH_BLOCK_SIZE - d->bytes;
        if (n > len)
            n = len;
        memcpy(d->buffer + d->bytes, src, n);
        d->bytes += n;
        src += n;
        len -= n;
        if (d->bytes < GHASH_BLOCK_SIZE)
            return 0;
        crypto_xor(d->acc, d->buffer, GHASH_BLOCK_SIZE);
        ghash_mul(d->acc, ctx);
        d->bytes = 0;
    }
    while (len >= GHASH_BLOCK_SIZE) {
        crypto_xor(d->acc, src, GHASH_BLOCK_SIZE);
        ghash_mul(d->acc, ctx);
        src += GHASH_BLOCK_SIZE;
        len -= GHASH_BLOCK_SIZE;
    }
    if (len) {
        memcpy(d->buffer, src, len);
        d->bytes = len;
    }
    return 0;
}

int ghash_final(shash_desc *desc, u8 *dst)
{
    ghash_desc_ctx *d = (ghash_desc_ctx *)shash_desc_ctx(desc);
    const ghash_ctx *ctx = (const ghash_ctx *)crypto_shash_ctx(desc->tfm);
    if (d->bytes) {
        crypto_xor(d->acc, d->buffer, d->bytes);
        ghash_mul(d->acc, ctx);
        d->bytes = 0;
    }
    memcpy(dst, d->acc, GHASH_DIGEST_SIZE);
    return 0;
}

constinit shash_alg ghash_alg = {
    .init = ghash_init,
    .update = ghash_update,
    .final = ghash_final,
    .setkey = ghash_setkey,
    .descsize = sizeof(ghash_desc_ctx),
    .digestsize = GHASH_DIGEST_SIZE,
    .base = {
        .cra_blocksize = GHASH_BLOCK_SIZE,
        .cra_ctxsize = sizeof(ghash_ctx),
        .cra_priority = 100,
        .cra_name = "ghash",
        .cra_driver_name = "ghash-generic",
    },
};

} // namespace

int ghash_generic_init() { return crypto_register_shash(&ghash_alg); }
