// The two plain classes without a class record: single-block ciphers and
// the legacy whole-buffer compression interface.
#include "internal.h"

// The caller's type bits are replaced and the whole type mask is set, so the lookup is tied to
// single-block ciphers; the other bits in type and mask pass through as given.
crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_cipher_cast(crypto_alloc_base(alg_name, type, mask));
}

// The length is checked against the algorithm's own range first, and a bad length returns before
// the key or CRYPTO_TFM_NEED_KEY is touched. Without a cia_setkey hook, a length in range is
// enough.
int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
    crypto_tfm *t = crypto_cipher_tfm(tfm);
    cipher_alg *cia = &crypto_tfm_alg(t)->cra_cipher;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize)
        return -EINVAL;
    int err = cia->cia_setkey ? cia->cia_setkey(t, key, keylen) : 0;
    // A failed cia_setkey marks the transform as needing a key even if an earlier key had been
    // accepted.
    if (err)
        crypto_tfm_set_flags(t, CRYPTO_TFM_NEED_KEY);
    else
        crypto_tfm_clear_flags(t, CRYPTO_TFM_NEED_KEY);
    return err;
}

// No length is passed, so src and dst must each cover one full block of the algorithm.
void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_tfm *t = crypto_cipher_tfm(tfm);
    crypto_tfm_alg(t)->cra_cipher.cia_encrypt(t, dst, src);
}

void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    crypto_tfm *t = crypto_cipher_tfm(tfm);
    crypto_tfm_alg(t)->cra_cipher.cia_decrypt(t, dst, src);
}

crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (crypto_comp *)crypto_alloc_base(alg_name, type, mask);
}

// On entry *dlen is the room in dst; on success the algorithm replaces it with the bytes written,
// as null_compress does.
int crypto_comp_compress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    crypto_tfm *t = &tfm->base;
    return crypto_tfm_alg(t)->cra_compress.coa_compress(t, src, slen, dst, dlen);
}

int crypto_comp_decompress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    crypto_tfm *t = &tfm->base;
    return crypto_tfm_alg(t)->cra_compress.coa_decompress(t, src, slen, dst, dlen);
}
