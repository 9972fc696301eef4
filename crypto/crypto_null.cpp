// The null algorithms: a cipher, a compressor and a digest that do
// nothing, and the "ecb(cipher_null)" copy transform shared by users that
// need to move data between scatter lists.
#include "internal.h"

#include <kavro/string.h>

namespace {

// cipher_null declares a key range of 0 to 0, so crypto_cipher_setkey lets only an empty key reach
// this.
int null_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
// One byte is the whole block, matching cra_blocksize = 1; memmove permits dst and src to be the
// same.
void null_crypt(crypto_tfm *, u8 *dst, const u8 *src) { memmove(dst, src, 1); }

// Serves as both compress and decompress. With slen 10 and *dlen 16, ten bytes are copied and
// *dlen becomes 10; if slen exceeds *dlen, neither dst nor *dlen is changed.
int null_compress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memmove(dst, src, slen);
    *dlen = slen;
    return 0;
}

int null_init(shash_desc *) { return 0; }
int null_update(shash_desc *, const u8 *, unsigned int) { return 0; }
// The output is left untouched, which agrees with digestsize = 0.
int null_final(shash_desc *, u8 *) { return 0; }
int null_hash_setkey(crypto_shash *, const u8 *, unsigned int) { return 0; }

int null_skcipher_setkey(crypto_skcipher *, const u8 *, unsigned int) { return 0; }

int null_skcipher_crypt(skcipher_request *req)
{
    // The same scatter list on both sides means the data is already in place. Different lists may
    // still describe overlapping memory, hence memmove below.
    if (req->src == req->dst)
        return 0;
    return crypto_sg_walk_pair(req->dst, req->src, req->cryptlen, [](u8 *d, const u8 *s, unsigned int n) {
        memmove(d, s, n);
        return 0;
    });
}

constinit crypto_alg null_algs[] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = 1,
        .cra_priority = 0,
        .cra_name = "cipher_null",
        .cra_driver_name = "cipher_null-generic",
        .cra_u = { .cipher = { 0, 0, null_setkey, null_crypt, null_crypt } },
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
        .cra_blocksize = 1,
        .cra_priority = 0,
        .cra_name = "compress_null",
        .cra_driver_name = "compress_null-generic",
        .cra_u = { .compress = { null_compress, null_compress } },
    },
};

// No state is kept between calls, so descsize is 0 and the hooks never look at the descriptor.
constinit shash_alg digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .setkey = null_hash_setkey,
    .descsize = 0,
    .digestsize = 0,
    .base = {
        .cra_blocksize = 1,
        .cra_priority = 0,
        .cra_name = "digest_null",
        .cra_driver_name = "digest_null-generic",
    },
};

constinit skcipher_alg skcipher_null = {
    .setkey = null_skcipher_setkey,
    .encrypt = null_skcipher_crypt,
    .decrypt = null_skcipher_crypt,
    .min_keysize = 0,
    .max_keysize = 0,
    .ivsize = 0,
    .base = {
        .cra_blocksize = 1,
        .cra_priority = 100,
        .cra_name = "ecb(cipher_null)",
        .cra_driver_name = "ecb-cipher_null",
    },
};

// Guards the shared transform and its count. The two change within one locked section, so the
// pointer is set exactly while references are held.
DEFINE_SPINLOCK(crypto_default_null_skcipher_lock);
crypto_sync_skcipher *crypto_default_null_skcipher;
int crypto_default_null_skcipher_refcnt;

} // namespace

// Returns the shared transform with one reference taken, creating it on first use. An error
// pointer carries no reference, so only a successful call may be paired with
// crypto_put_default_null_skcipher.
crypto_sync_skcipher *crypto_get_default_null_skcipher()
{
    spin_lock(&crypto_default_null_skcipher_lock);
    if (crypto_default_null_skcipher) {
        crypto_default_null_skcipher_refcnt++;
        crypto_sync_skcipher *t = crypto_default_null_skcipher;
        spin_unlock(&crypto_default_null_skcipher_lock);
        return t;
    }
    spin_unlock(&crypto_default_null_skcipher_lock);

    // Allocated outside the lock; a racing caller's transform may win.
    crypto_sync_skcipher *tfm = crypto_alloc_sync_skcipher("ecb(cipher_null)", 0, 0);
    if (IS_ERR(tfm))
        return tfm;

    spin_lock(&crypto_default_null_skcipher_lock);
    // The pointer must be read again, since it may have changed while the lock was dropped. If two
    // callers both saw null, the first publishes its transform with count 1; the second adopts
    // that one, raises the count to 2 and frees its own.
    crypto_sync_skcipher *cur = crypto_default_null_skcipher;
    if (!cur) {
        crypto_default_null_skcipher = cur = tfm;
        // Clearing tfm hands ownership to the shared pointer; whatever is still in tfm after the
        // unlock is a surplus copy to free.
        tfm = nullptr;
    }
    crypto_default_null_skcipher_refcnt++;
    spin_unlock(&crypto_default_null_skcipher_lock);
    if (tfm)
        crypto_free_sync_skcipher(tfm);
    return cur;
}

void crypto_put_default_null_skcipher()
{
    crypto_sync_skcipher *tfm = nullptr;
    spin_lock(&crypto_default_null_skcipher_lock);
    // Only the last put detaches the transform, and it does so under the lock so that no new
    // caller can pick it up. The free itself waits until the lock is released, and a later get
    // allocates afresh.
    if (--crypto_default_null_skcipher_refcnt == 0) {
        tfm = crypto_default_null_skcipher;
        crypto_default_null_skcipher = nullptr;
    }
    spin_unlock(&crypto_default_null_skcipher_lock);
    if (tfm)
        crypto_free_sync_skcipher(tfm);
}

// Registers in three steps; when one fails, the labels below undo the earlier ones in reverse,
// with out_shash falling through into out_algs.
int crypto_null_mod_init()
{
    int err = crypto_register_algs(null_algs, ARRAY_SIZE(null_algs));
    if (err)
        return err;
    err = crypto_register_shash(&digest_null);
    if (err)
        goto out_algs;
    err = crypto_register_skcipher(&skcipher_null);
    if (err)
        goto out_shash;
    return 0;

out_shash:
    crypto_unregister_shash(&digest_null);
out_algs:
    crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
    return err;
}

void crypto_null_mod_fini()
{
    crypto_unregister_skcipher(&skcipher_null);
    crypto_unregister_shash(&digest_null);
    crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
}
