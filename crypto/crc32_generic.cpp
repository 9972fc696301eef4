// The "crc32" (IEEE 802.3) and "crc32c" (Castagnoli) digests: reflected
// CRC-32 over the data, eight bytes at a time through sliced tables. The
// key, when set, is the 32-bit little-endian starting value; without one
// the register starts at all ones. The digest is the inverted register,
// little-endian, and the descriptor holds the raw register so that callers
// may preset it (libcrc32c does).
#include "internal.h"

namespace {

struct crc_tables {
    u32 t[8][256];
};

// Table 0 holds the register after one byte is shifted through; table s holds the same byte
// followed by s zero bytes.
constexpr crc_tables make_crc_tables(u32 poly)
{
    crc_tables c{};
    for (u32 i = 0; i < 256; i++) {
        u32 r = i;
        // One round per bit, low bit first. For i = 128, seven shifts bring r to 1 and the eighth
        // leaves poly itself, so t[0][128] == poly.
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ ((r & 1) ? poly : 0);
        c.t[0][i] = r;
    }
    // Each entry builds on the one for s - 1, so s must ascend, and table 0 must already be
    // complete because any of its entries may be looked up.
    for (u32 i = 0; i < 256; i++)
        for (int s = 1; s < 8; s++)
            c.t[s][i] = (c.t[s - 1][i] >> 8) ^ c.t[0][c.t[s - 1][i] & 0xff];
    return c;
}

// The polynomials are in bit-reversed form to match the right shifts. Both tables are computed at
// compile time.
constexpr crc_tables crc32_tab = make_crc_tables(0xedb88320u);
constexpr crc_tables crc32c_tab = make_crc_tables(0x82f63b78u);

// Takes and returns the raw register, with no inversion, so a message may be split across calls at
// any point with the same result. With len 13, one eight-byte step runs and five bytes go through
// the tail loop.
u32 crc_update(const crc_tables &c, u32 crc, const u8 *p, size_t len)
{
    const auto &t = c.t;
    while (len >= 8) {
        // The register only overlaps the first four bytes, so hi is taken from the data alone. The
        // u32 casts keep a high byte from being shifted into the sign bit of an int.
        u32 lo = crc ^ (p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24);
        u32 hi = p[4] | (u32)p[5] << 8 | (u32)p[6] << 16 | (u32)p[7] << 24;
        // The table index is the number of bytes that still follow in the group: p[0] has seven
        // after it and uses t[7], p[7] has none and uses t[0].
        crc = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
              t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

struct crc_key {
    u32 seed;
};

struct crc_desc {
    u32 crc;
};

int crc_cra_init(crypto_tfm *tfm)
{
    ((crc_key *)crypto_tfm_ctx(tfm))->seed = ~0u;
    return 0;
}

// Exactly four bytes are accepted, and any other length leaves the old seed in place. Key bytes 01
// 00 00 00 give a seed of 1.
int crc_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    if (keylen != sizeof(u32))
        return -EINVAL;
    ((crc_key *)crypto_shash_ctx(tfm))->seed = key[0] | (u32)key[1] << 8 | (u32)key[2] << 16 | (u32)key[3] << 24;
    return 0;
}

// The seed is copied into the descriptor, so a later setkey affects only digests started after it.
int crc_init(shash_desc *desc)
{
    ((crc_desc *)shash_desc_ctx(desc))->crc = ((crc_key *)crypto_shash_ctx(desc->tfm))->seed;
    return 0;
}

void put_le32(u32 v, u8 *out)
{
    out[0] = (u8)v;
    out[1] = (u8)(v >> 8);
    out[2] = (u8)(v >> 16);
    out[3] = (u8)(v >> 24);
}

// The register itself is not changed, so the descriptor can still be updated afterwards. An
// unkeyed empty message inverts all ones and gives four zero bytes.
int crc_final(shash_desc *desc, u8 *out)
{
    put_le32(~((crc_desc *)shash_desc_ctx(desc))->crc, out);
    return 0;
}

int crc32_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    crc_desc *d = (crc_desc *)shash_desc_ctx(desc);
    d->crc = crc_update(crc32_tab, d->crc, data, len);
    return 0;
}

int crc32c_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    crc_desc *d = (crc_desc *)shash_desc_ctx(desc);
    d->crc = crc_update(crc32c_tab, d->crc, data, len);
    return 0;
}

// The key is optional because crc_cra_init has already stored a usable seed.
constinit shash_alg crc32_alg = {
    .init = crc_init,
    .update = crc32_update,
    .final = crc_final,
    .setkey = crc_setkey,
    .descsize = sizeof(crc_desc),
    .digestsize = 4,
    .base = {
        .cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
        .cra_blocksize = 1,
        .cra_ctxsize = sizeof(crc_key),
        .cra_priority = 100,
        .cra_name = "crc32",
        .cra_driver_name = "crc32-generic",
        .cra_init = crc_cra_init,
    },
};

// Differs from crc32_alg only in its names and the update hook, which selects the other table.
constinit shash_alg crc32c_alg = {
    .init = crc_init,
    .update = crc32c_update,
    .final = crc_final,
    .setkey = crc_setkey,
    .descsize = sizeof(crc_desc),
    .digestsize = 4,
    .base = {
        .cra_flags = CRYPTO_ALG_OPTIONAL_KEY,
        .cra_blocksize = 1,
        .cra_ctxsize = sizeof(crc_key),
        .cra_priority = 100,
        .cra_name = "crc32c",
        .cra_driver_name = "crc32c-generic",
        .cra_init = crc_cra_init,
    },
};

} // namespace

int crc32_generic_init() { return crypto_register_shash(&crc32_alg); }
int crc32c_generic_init() { return crypto_register_shash(&crc32c_alg); }
