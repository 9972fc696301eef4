// Small cipher and hash primitives called directly by other subsystems
// (the random generator, file systems): SHA-1 blocks, BLAKE2s, ChaCha and
// ARC4, by their published definitions; AES comes from the crypto layer.
#pragma once

#include <kavro/types.h>
// aes_expandkey, aes_encrypt and aes_decrypt.
#include <kavro/crypto/aes.h>

#define SHA1_DIGEST_WORDS 5
#define SHA1_BLOCK_SIZE 64
#define SHA1_WORKSPACE_WORDS 16

#define BLAKE2S_BLOCK_SIZE 64
#define BLAKE2S_HASH_SIZE 32
#define BLAKE2S_KEY_SIZE 32

#define CHACHA_BLOCK_SIZE 64
#define CHACHA_STATE_WORDS 16

#define ARC4_MIN_KEY_SIZE 1
#define ARC4_MAX_KEY_SIZE 256

struct blake2s_state {
    u32 h[8];
    u32 t[2];
    u32 f[2];
    u8 buf[BLAKE2S_BLOCK_SIZE];
    unsigned int buflen;
    unsigned int outlen;
};

struct arc4_ctx {
    u32 S[256];
    u32 x, y;
};

extern "C" {
void sha1_init(u32 *digest);
// One 64-byte block into the digest; `workspace` is SHA1_WORKSPACE_WORDS
// words of scratch, cleared by the caller when it holds secrets.
void sha1_transform(u32 *digest, const u8 *data, u32 *workspace);

void blake2s_init(blake2s_state *state, size_t outlen);
void blake2s_init_key(blake2s_state *state, size_t outlen, const void *key, size_t keylen);
void blake2s_update(blake2s_state *state, const u8 *in, size_t inlen);
void blake2s_final(blake2s_state *state, u8 *out);

// state: 16 words (constants, key, counter, nonce); writes one block and
// advances the counter in state[12].
void chacha_block_generic(u32 *state, u8 *stream, int nrounds);
// The HChaCha core: 8 words of output from 16 words of input.
void hchacha_block_generic(const u32 *state, u32 *out, int nrounds);
void chacha_init_consts(u32 *state);

int arc4_setkey(arc4_ctx *ctx, const u8 *in_key, unsigned int key_len);
void arc4_crypt(arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len);
}
