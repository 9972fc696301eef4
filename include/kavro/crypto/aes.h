// AES (FIPS 197): the key schedule and single-block operations, for code
// that needs the cipher without a transform.
#pragma once

#include <kavro/types.h>

#define AES_BLOCK_SIZE 16
#define AES_KEYSIZE_128 16
#define AES_KEYSIZE_192 24
#define AES_KEYSIZE_256 32
#define AES_MIN_KEY_SIZE 16
#define AES_MAX_KEY_SIZE 32
#define AES_MAX_KEYLENGTH_U32 60

struct crypto_aes_ctx {
    u32 key_enc[AES_MAX_KEYLENGTH_U32];
    u32 key_dec[AES_MAX_KEYLENGTH_U32];
    u32 key_length;
};

// -EINVAL unless key_len is 16, 24 or 32.
int aes_expandkey(crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len);
void aes_encrypt(const crypto_aes_ctx *ctx, u8 *out, const u8 *in);
void aes_decrypt(const crypto_aes_ctx *ctx, u8 *out, const u8 *in);
