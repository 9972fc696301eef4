// AES (FIPS 197) for 128, 192 and 256-bit keys, table driven: four
// round tables per direction, generated at compile time from the S-box.
#include "internal.h"

#include <kavro/crypto/aes.h>

namespace {

// Provides AES key expansion, single-block encryption and decryption, and their registration as
// the "aes" cipher. The compiler builds the tables from field arithmetic, so nothing has to be
// initialised at run time. aes_expandkey must succeed on a context first, because it writes both
// key schedules and the key length from which the block functions derive their round count. Both
// directions hold the state as four little-endian column words and do each inner round with
// sixteen table lookups and a round key; the last round uses a plain substitution table instead.
constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Multiplies in GF(2^8) by shift and add, where adding is XOR. For gmul(3, 7), a runs through 3, 6
// and 12, and r becomes 3, then 5, then 9.
constexpr u8 gmul(u8 a, u8 b)
{
    u8 r = 0;
    while (b) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

struct aes_tables {
    u8 sbox[256];
    u8 inv_sbox[256];
    // Each entry combines the byte substitution with that byte's share of the column mix. The four
    // tables hold the same words rotated by 0, 8, 16 and 24 bits, one table for each byte position
    // in a column.
    u32 enc[4][256];
    u32 dec[4][256];
};

// The test for zero avoids a shift by 32, which is undefined for a 32-bit value and would not
// compile in a constant expression.
constexpr u32 rol32(u32 x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }

constexpr aes_tables make_tables()
{
    aes_tables t{};
    // The S-box: multiplicative inverse in GF(2^8) followed by the affine map.
    for (int i = 0; i < 256; i++) {
        // Zero has no inverse and keeps 0 here, so its S-box entry is just the constant 0x63.
        u8 inv = 0;
        if (i)
            for (int j = 1; j < 256; j++)
                if (gmul((u8)i, (u8)j) == 1) {
                    inv = (u8)j;
                    break;
                }
        u8 s = inv;
        u8 x = inv;
        for (int k = 0; k < 4; k++) {
            // Rotates left by one bit each time, so s collects the inverse and its rotations by 1
            // to 4. For i = 1 that is 1 ^ 2 ^ 4 ^ 8 ^ 16 = 0x1f, and the constant makes it 0x7c.
            x = (u8)((x << 1) | (x >> 7));
            s ^= x;
        }
        s ^= 0x63;
        t.sbox[i] = s;
        t.inv_sbox[s] = (u8)i;
    }
    // Column words are little-endian: byte 0 of the column in bits 0..7.
    for (int i = 0; i < 256; i++) {
        u8 s = t.sbox[i];
        // For i = 0, s is 0x63, its double 0xc6 and its triple 0xa5, which gives 0xa56363c6; the
        // next table holds 0x6363c6a5.
        u32 e = (u32)gmul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)gmul(s, 3) << 24;
        // This needs the complete inverse table, which is why the tables are filled in a second
        // loop.
        u8 v = t.inv_sbox[i];
        u32 d = (u32)gmul(v, 14) | (u32)gmul(v, 9) << 8 | (u32)gmul(v, 13) << 16 | (u32)gmul(v, 11) << 24;
        for (int r = 0; r < 4; r++) {
            t.enc[r][i] = rol32(e, 8 * r);
            t.dec[r][i] = rol32(d, 8 * r);
        }
    }
    return t;
}

constexpr aes_tables T = make_tables();

inline u32 get_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline void put_le32(u32 v, u8 *p)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

inline u32 sub_word(u32 w)
{
    return T.sbox[w & 0xff] | (u32)T.sbox[(w >> 8) & 0xff] << 8 | (u32)T.sbox[(w >> 16) & 0xff] << 16 |
           (u32)T.sbox[w >> 24] << 24;
}

// InvMixColumns of one round-key word, for the equivalent inverse cipher.
inline u32 inv_mix(u32 w)
{
    // The dec tables apply the inverse S-box themselves. Looking up through sbox first cancels
    // that and leaves only the column mix.
    return T.dec[0][T.sbox[w & 0xff]] ^ T.dec[1][T.sbox[(w >> 8) & 0xff]] ^
           T.dec[2][T.sbox[(w >> 16) & 0xff]] ^ T.dec[3][T.sbox[w >> 24]];
}

} // namespace

// A bad length is refused before the context is touched, so an earlier schedule survives it.
int aes_expandkey(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;
    // Key sizes of 16, 24 and 32 bytes give 4, 6 and 8 key words, 10, 12 and 14 rounds, and 44, 52
    // and 60 schedule words.
    unsigned int nk = key_len / 4, rounds = 6 + nk, total = 4 * (rounds + 1);
    ctx->key_length = key_len;
    for (unsigned int i = 0; i < nk; i++)
        ctx->key_enc[i] = get_le32(in_key + 4 * i);
    u8 rcon = 1;
    for (unsigned int i = nk; i < total; i++) {
        u32 w = ctx->key_enc[i - 1];
        if (i % nk == 0) {
            // With little-endian words, rotating right by 8 moves each byte one place down, and
            // the round constant lands in the first byte.
            w = sub_word((w >> 8) | (w << 24)) ^ rcon;
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys get this extra substitution, halfway through each group of eight
            // words.
            w = sub_word(w);
        }
        ctx->key_enc[i] = ctx->key_enc[i - nk] ^ w;
    }
    // Decryption keys: the round keys in reverse order, the inner ones
    // passed through InvMixColumns.
    for (unsigned int r = 0; r <= rounds; r++)
        for (unsigned int c = 0; c < 4; c++) {
            // For a 128-bit key, r = 0 takes words 40 to 43 and r = 10 takes words 0 to 3. These
            // two outer keys stay unmixed because the first key addition and the last round
            // involve no column mix.
            u32 w = ctx->key_enc[4 * (rounds - r) + c];
            ctx->key_dec[4 * r + c] = (r == 0 || r == rounds) ? w : inv_mix(w);
        }
    return 0;
}

// The whole input is loaded before any output is written, so out and in may be the same buffer.
void aes_encrypt(const crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
    const u32 *rk = ctx->key_enc;
    unsigned int rounds = 6 + ctx->key_length / 4;
    u32 s0 = get_le32(in) ^ rk[0], s1 = get_le32(in + 4) ^ rk[1];
    u32 s2 = get_le32(in + 8) ^ rk[2], s3 = get_le32(in + 12) ^ rk[3];
    for (unsigned int r = 1; r < rounds; r++) {
        rk += 4;
        // Byte n of a new column comes from n columns further on, wrapping around, so the row
        // shift is done by the choice of s word. The t values are needed because each s word feeds
        // all four results.
        u32 t0 = T.enc[0][s0 & 0xff] ^ T.enc[1][(s1 >> 8) & 0xff] ^ T.enc[2][(s2 >> 16) & 0xff] ^ T.enc[3][s3 >> 24] ^ rk[0];
        u32 t1 = T.enc[0][s1 & 0xff] ^ T.enc[1][(s2 >> 8) & 0xff] ^ T.enc[2][(s3 >> 16) & 0xff] ^ T.enc[3][s0 >> 24] ^ rk[1];
        u32 t2 = T.enc[0][s2 & 0xff] ^ T.enc[1][(s3 >> 8) & 0xff] ^ T.enc[2][(s0 >> 16) & 0xff] ^ T.enc[3][s1 >> 24] ^ rk[2];
        u32 t3 = T.enc[0][s3 & 0xff] ^ T.enc[1][(s0 >> 8) & 0xff] ^ T.enc[2][(s1 >> 16) & 0xff] ^ T.enc[3][s2 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no column mix, so it takes bare S-box bytes and puts them in place by
    // shifting.
    const u8 *S = T.sbox;
    put_le32((S[s0 & 0xff] | (u32)S[(s1 >> 8) & 0xff] << 8 | (u32)S[(s2 >> 16) & 0xff] << 16 | (u32)S[s3 >> 24] << 24) ^ rk[0], out);
    put_le32((S[s1 & 0xff] | (u32)S[(s2 >> 8) & 0xff] << 8 | (u32)S[(s3 >> 16) & 0xff] << 16 | (u32)S[s0 >> 24] << 24) ^ rk[1], out + 4);
    put_le32((S[s2 & 0xff] | (u32)S[(s3 >> 8) & 0xff] << 8 | (u32)S[(s0 >> 16) & 0xff] << 16 | (u32)S[s1 >> 24] << 24) ^ rk[2], out + 8);
    put_le32((S[s3 & 0xff] | (u32)S[(s0 >> 8) & 0xff] << 8 | (u32)S[(s1 >> 16) & 0xff] << 16 | (u32)S[s2 >> 24] << 24) ^ rk[3], out + 12);
}

// Has the same shape as aes_encrypt, which works because key_dec is already reversed and mixed.
void aes_decrypt(const crypto_aes_ctx *ctx, u8 *out, const u8 *in)
{
    const u32 *rk = ctx->key_dec;
    unsigned int rounds = 6 + ctx->key_length / 4;
    u32 s0 = get_le32(in) ^ rk[0], s1 = get_le32(in + 4) ^ rk[1];
    u32 s2 = get_le32(in + 8) ^ rk[2], s3 = get_le32(in + 12) ^ rk[3];
    for (unsigned int r = 1; r < rounds; r++) {
        rk += 4;
        // The row shift runs the other way here: the bytes come from s0, s3, s2 and s1, where
        // encryption takes s0, s1, s2 and s3.
        u32 t0 = T.dec[0][s0 & 0xff] ^ T.dec[1][(s3 >> 8) & 0xff] ^ T.dec[2][(s2 >> 16) & 0xff] ^ T.dec[3][s1 >> 24] ^ rk[0];
        u32 t1 = T.dec[0][s1 & 0xff] ^ T.dec[1][(s0 >> 8) & 0xff] ^ T.dec[2][(s3 >> 16) & 0xff] ^ T.dec[3][s2 >> 24] ^ rk[1];
        u32 t2 = T.dec[0][s2 & 0xff] ^ T.dec[1][(s1 >> 8) & 0xff] ^ T.dec[2][(s0 >> 16) & 0xff] ^ T.dec[3][s3 >> 24] ^ rk[2];
        u32 t3 = T.dec[0][s3 & 0xff] ^ T.dec[1][(s2 >> 8) & 0xff] ^ T.dec[2][(s1 >> 16) & 0xff] ^ T.dec[3][s0 >> 24] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const u8 *S = T.inv_sbox;
    put_le32((S[s0 & 0xff] | (u32)S[(s3 >> 8) & 0xff] << 8 | (u32)S[(s2 >> 16) & 0xff] << 16 | (u32)S[s1 >> 24] << 24) ^ rk[0], out);
    put_le32((S[s1 & 0xff] | (u32)S[(s0 >> 8) & 0xff] << 8 | (u32)S[(s3 >> 16) & 0xff] << 16 | (u32)S[s2 >> 24] << 24) ^ rk[1], out + 4);
    put_le32((S[s2 & 0xff] | (u32)S[(s1 >> 8) & 0xff] << 8 | (u32)S[(s0 >> 16) & 0xff] << 16 | (u32)S[s3 >> 24] << 24) ^ rk[2], out + 8);
    put_le32((S[s3 & 0xff] | (u32)S[(s2 >> 8) & 0xff] << 8 | (u32)S[(s1 >> 16) & 0xff] << 16 | (u32)S[s0 >> 24] << 24) ^ rk[3], out + 12);
}

namespace {

int aes_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    return aes_expandkey((crypto_aes_ctx *)crypto_tfm_ctx(tfm), key, keylen);
}

void aes_enc(crypto_tfm *tfm, u8 *dst, const u8 *src) { aes_encrypt((crypto_aes_ctx *)crypto_tfm_ctx(tfm), dst, src); }
void aes_dec(crypto_tfm *tfm, u8 *dst, const u8 *src) { aes_decrypt((crypto_aes_ctx *)crypto_tfm_ctx(tfm), dst, src); }

constinit crypto_alg aes_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(crypto_aes_ctx),
    .cra_alignmask = 0,
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = { .cipher = { AES_MIN_KEY_SIZE, AES_MAX_KEY_SIZE, aes_setkey, aes_enc, aes_dec } },
};

} // namespace

int aes_generic_init() { return crypto_register_alg(&aes_alg); }
