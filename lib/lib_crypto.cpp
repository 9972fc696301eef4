// SHA-1 (FIPS 180), BLAKE2s (RFC 7693), ChaCha and HChaCha (RFC 8439 and
// the XChaCha construction) and ARC4. The AES single-block routines are the
// crypto layer's generic AES (kavro/crypto/aes.h).
#include <kavro/errno.h>
#include <kavro/lib_crypto.h>
#include <kavro/string.h>

namespace {

// s must be 1 to 31 in both rotates: 0 or 32 would shift a 32-bit value by its full width, which
// is undefined.
inline u32 rol32(u32 v, int s) { return (v << s) | (v >> (32 - s)); }
inline u32 ror32(u32 v, int s) { return (v >> s) | (v << (32 - s)); }
inline u32 get_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline u32 get_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | (u32)p[3]; }
inline void put_le32(u8 *p, u32 v)
{
    p[0] = (u8)v;
    p[1] = (u8)(v >> 8);
    p[2] = (u8)(v >> 16);
    p[3] = (u8)(v >> 24);
}

// ---------------------------------------------------------------------------
// BLAKE2s

constexpr u32 blake2s_iv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                               0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
// One row per round. Each row is a permutation of 0 to 15, so a round uses every message word
// once; mixing step i takes entries 2i and 2i+1.
constexpr u8 blake2s_sigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Mixes one 64-byte block into s->h. inc is the number of input bytes the block stands for: the
// full block size from blake2s_update, and possibly less from blake2s_final, whose zero padding is
// not counted.
void blake2s_compress(blake2s_state *s, const u8 *block, u32 inc)
{
    s->t[0] += inc;
    // Carries into the high counter word. If t[0] was 0xffffffc0 and inc is 64, the sum wraps to
    // 0, which is below 64, so t[1] goes up by one.
    s->t[1] += (s->t[0] < inc);
    u32 m[16], v[16];
    for (int i = 0; i < 16; i++)
        m[i] = get_le32(block + 4 * i);
    for (int i = 0; i < 8; i++)
        v[i] = s->h[i];
    for (int i = 0; i < 8; i++)
        v[8 + i] = blake2s_iv[i];
    // Folding in the byte count and the final flag makes equal blocks compress differently by
    // position, and the last block differently from the others.
    v[12] ^= s->t[0];
    v[13] ^= s->t[1];
    v[14] ^= s->f[0];
    v[15] ^= s->f[1];
    auto g = [&](int r, int i, int a, int b, int c, int d) {
        v[a] += v[b] + m[blake2s_sigma[r][2 * i]];
        v[d] = ror32(v[d] ^ v[a], 16);
        v[c] += v[d];
        v[b] = ror32(v[b] ^ v[c], 12);
        v[a] += v[b] + m[blake2s_sigma[r][2 * i + 1]];
        v[d] = ror32(v[d] ^ v[a], 8);
        v[c] += v[d];
        v[b] = ror32(v[b] ^ v[c], 7);
    };
    for (int r = 0; r < 10; r++) {
        // The first four calls work on the columns of the 4x4 word matrix and the next four on its
        // diagonals. The diagonals depend on the column results, so the two groups cannot be
        // swapped.
        g(r, 0, 0, 4, 8, 12);
        g(r, 1, 1, 5, 9, 13);
        g(r, 2, 2, 6, 10, 14);
        g(r, 3, 3, 7, 11, 15);
        g(r, 4, 0, 5, 10, 15);
        g(r, 5, 1, 6, 11, 12);
        g(r, 6, 2, 7, 8, 13);
        g(r, 7, 3, 4, 9, 14);
    }
    for (int i = 0; i < 8; i++)
        s->h[i] ^= v[i] ^ v[i + 8];
}

// ---------------------------------------------------------------------------
// ChaCha

void chacha_permute(u32 *x, int nrounds)
{
    auto qr = [&](int a, int b, int c, int d) {
        x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 16);
        x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 12);
        x[a] += x[b]; x[d] = rol32(x[d] ^ x[a], 8);
        x[c] += x[d]; x[b] = rol32(x[b] ^ x[c], 7);
    };
    // One pass is a column round and a diagonal round, so nrounds has to be even; 20 gives ten
    // passes.
    for (int i = 0; i < nrounds; i += 2) {
        qr(0, 4, 8, 12);
        qr(1, 5, 9, 13);
        qr(2, 6, 10, 14);
        qr(3, 7, 11, 15);
        qr(0, 5, 10, 15);
        qr(1, 6, 11, 12);
        qr(2, 7, 8, 13);
        qr(3, 4, 9, 14);
    }
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// SHA-1

void sha1_init(u32 *digest)
{
    digest[0] = 0x67452301u;
    digest[1] = 0xefcdab89u;
    digest[2] = 0x98badcfeu;
    digest[3] = 0x10325476u;
    digest[4] = 0xc3d2e1f0u;
}

// Handles exactly one 64-byte block. Padding and the message length are up to the caller, and w
// needs room for 16 words, whose old contents do not matter.
void sha1_transform(u32 *digest, const u8 *data, u32 *w)
{
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int i = 0; i < 80; i++) {
        u32 wi;
        if (i < 16) {
            wi = get_be32(data + 4 * i);
        } else {
            // w is a ring of the last 16 schedule words: modulo 16, i+13, i+8, i+2 and i are the
            // words 3, 8, 14 and 16 steps back. At i = 16 these are w[13], w[8], w[2] and w[0],
            // and the result then replaces w[0].
            wi = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        }
        w[i & 15] = wi;
        u32 f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdcu;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6u;
        }
        u32 t = rol32(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }
    // Adding the old digest back in chains the blocks, so digest must carry over unchanged from
    // one call to the next.
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

// ---------------------------------------------------------------------------
// BLAKE2s

void blake2s_init(blake2s_state *state, size_t outlen) { blake2s_init_key(state, outlen, nullptr, 0); }

// Nothing is range-checked here: keylen and outlen must each be at most 32. With keylen 0 the key
// pointer is not read.
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen)
{
    memset(state, 0, sizeof(*state));
    for (int i = 0; i < 8; i++)
        state->h[i] = blake2s_iv[i];
    // Binds both lengths into the hash, so a shorter digest is not a prefix of a longer one. An
    // unkeyed 32-byte digest gives 0x01010020; a 32-byte key with a 16-byte digest gives
    // 0x01012010.
    state->h[0] ^= 0x01010000u | (u32)keylen << 8 | (u32)outlen;
    state->outlen = (unsigned)outlen;
    if (keylen) {
        // The key takes a whole block, zero-padded by the memset above. Marking the buffer full
        // makes the first input byte flush it; with no input, blake2s_final compresses it as the
        // last block.
        memcpy(state->buf, key, keylen);
        state->buflen = BLAKE2S_BLOCK_SIZE;
    }
}

void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen)
{
    while (inlen) {
        if (state->buflen == BLAKE2S_BLOCK_SIZE) {
            // Only compressed once more input follows: the last block is
            // compressed by blake2s_final with the final flag.
            blake2s_compress(state, state->buf, BLAKE2S_BLOCK_SIZE);
            state->buflen = 0;
        }
        size_t n = BLAKE2S_BLOCK_SIZE - state->buflen;
        if (n > inlen)
            n = inlen;
        memcpy(state->buf + state->buflen, in, n);
        state->buflen += (unsigned)n;
        in += n;
        inlen -= n;
    }
}

void blake2s_final(blake2s_state *state, u8 *out)
{
    state->f[0] = 0xffffffffu;
    // The buffer may still hold bytes of an earlier block past buflen, so they must be cleared
    // before compressing.
    memset(state->buf + state->buflen, 0, BLAKE2S_BLOCK_SIZE - state->buflen);
    blake2s_compress(state, state->buf, state->buflen);
    u8 full[BLAKE2S_HASH_SIZE];
    for (int i = 0; i < 8; i++)
        put_le32(full + 4 * i, state->h[i]);
    memcpy(out, full, state->outlen);
    // This clears outlen and the chaining words too, so the state needs a new init before it can
    // hash again.
    memset(state, 0, sizeof(*state));
}

// ---------------------------------------------------------------------------
// ChaCha

void chacha_init_consts(u32 *state)
{
    state[0] = 0x61707865u; // "expand 32-byte k"
    state[1] = 0x3320646eu;
    state[2] = 0x79622d32u;
    state[3] = 0x6b206574u;
}

void chacha_block_generic(u32 *state, u8 *stream, int nrounds)
{
    u32 x[16];
    memcpy(x, state, sizeof(x));
    chacha_permute(x, nrounds);
    // Adding the input state keeps the block from being undone by running the rounds backwards.
    for (int i = 0; i < 16; i++)
        put_le32(stream + 4 * i, x[i] + state[i]);
    // Moves on to the next block. The counter is this one word: it wraps from 0xffffffff to 0 with
    // no carry into state[13].
    state[12]++;
}

// Unlike chacha_block_generic, this adds no input state and leaves state unchanged. The eight
// output words are the first and last rows of the permuted matrix.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds)
{
    u32 x[16];
    memcpy(x, state, sizeof(x));
    chacha_permute(x, nrounds);
    memcpy(out, &x[0], 16);
    memcpy(out + 4, &x[12], 16);
}

// ---------------------------------------------------------------------------
// ARC4

int arc4_setkey(arc4_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
    if (key_len < ARC4_MIN_KEY_SIZE || key_len > ARC4_MAX_KEY_SIZE)
        return -EINVAL;
    // Starts at 1 because arc4_crypt advances x after using it, not before.
    ctx->x = 1;
    ctx->y = 0;
    for (int i = 0; i < 256; i++)
        ctx->S[i] = (u32)i;
    u32 j = 0, k = 0;
    for (int i = 0; i < 256; i++) {
        u32 a = ctx->S[i];
        j = (j + in_key[k] + a) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        // Repeats the key over the 256 steps; a 3-byte key is read as 0, 1, 2, 0, 1 and so on.
        if (++k >= key_len)
            k = 0;
    }
    return 0;
}

// XORs the keystream into the data, so the same call encrypts and decrypts, given a context
// freshly keyed for each direction. in[i] is read before out[i] is written, so both may be the
// same buffer.
void arc4_crypt(arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len)
{
    u32 *S = ctx->S;
    u32 x = ctx->x, y = ctx->y;
    for (unsigned i = 0; i < len; i++) {
        u32 a = S[x];
        y = (y + a) & 0xff;
        u32 b = S[y];
        S[x] = b;
        S[y] = a;
        x = (x + 1) & 0xff;
        // a + b is the sum of the two entries just swapped, but the lookup has to follow the swap,
        // since it may land on one of them.
        out[i] = in[i] ^ (u8)S[(a + b) & 0xff];
    }
    // Storing the indices lets the next call continue the keystream where this one stopped.
    ctx->x = x;
    ctx->y = y;
}

} // extern "C"
