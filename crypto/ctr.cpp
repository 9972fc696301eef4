// Counter mode over a block cipher ("ctr"), and the IPsec form with a
// nonce in the key and an 8-byte IV ("rfc3686", RFC 3686).
#include "internal.h"

#include <kavro/slab.h>
#include <kavro/string.h>

// These sizes make up the counter block: 4 bytes of nonce and 8 of IV leave 4 of the 16 for the
// block counter.
#define CTR_RFC3686_NONCE_SIZE 4
#define CTR_RFC3686_IV_SIZE 8
#define CTR_RFC3686_BLOCK_SIZE 16
// Bounds the key-stream buffer on the stack; crypto_ctr_create turns away ciphers with larger
// blocks.
#define CTR_MAX_BLOCK 32

namespace {

// The counter is the whole IV, incremented as a big-endian number after
// each block; the IV returned holds the next counter value. A trailing
// partial block uses only the start of its key stream.
int crypto_ctr_crypt(skcipher_request *req)
{
    crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
    crypto_cipher *cipher = skcipher_cipher_simple(tfm);
    unsigned int bsize = crypto_cipher_blocksize(cipher);
    u8 ks[CTR_MAX_BLOCK];
    // Starting at bsize means no key stream is left, which forces a fresh block on the first byte.
    unsigned int used = bsize; // key-stream bytes consumed

    // ks and used are captured by reference so that key stream left over from one chunk carries
    // into the next. With 16-byte blocks and two 10-byte chunks, the second takes the remaining 6
    // bytes, then 4 from a new block.
    int err = crypto_sg_walk_pair(req->dst, req->src, req->cryptlen, [&](u8 *d, const u8 *s, unsigned int n) {
        while (n) {
            if (used == bsize) {
                // Taken only when no key stream is pending. used stays at bsize throughout, so
                // after the loop a tail under 16 bytes goes back to the general path and gets its
                // own block.
                if (n >= bsize && bsize == 16) {
                    // Whole blocks straight through.
                    while (n >= 16) {
                        crypto_cipher_encrypt_one(cipher, ks, req->iv);
                        crypto_inc(req->iv, 16);
                        crypto_xor_cpy(d, s, ks, 16);
                        d += 16;
                        s += 16;
                        n -= 16;
                    }
                    continue;
                }
                crypto_cipher_encrypt_one(cipher, ks, req->iv);
                // The counter moves on as soon as its block is made, so even a 5-byte message uses
                // up a whole counter value.
                crypto_inc(req->iv, bsize);
                used = 0;
            }
            unsigned int k = bsize - used;
            if (k > n)
                k = n;
            crypto_xor_cpy(d, s, ks + used, k);
            used += k;
            d += k;
            s += k;
            n -= k;
        }
        return 0;
    });
    // Key stream XORed with the ciphertext gives the plaintext, so it is not left on the stack.
    crypto_memzero(ks, sizeof(ks));
    return err;
}

int crypto_ctr_create(crypto_template *tmpl, rtattr **tb)
{
    skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb);
    if (IS_ERR(inst))
        return PTR_ERR(inst);
    crypto_alg *alg = skcipher_ialg_simple(inst);

    int err = -EINVAL;
    // The counter must be at least 4 bytes and fit the key-stream buffer.
    if (alg->cra_blocksize < 4 || alg->cra_blocksize > CTR_MAX_BLOCK)
        goto err_free;
    // A stream mode has no alignment needs of its own on the data.
    inst->alg.base.cra_blocksize = 1;
    // Keeps the real block size visible now that cra_blocksize is 1; rfc3686 passes it on in turn.
    inst->alg.chunksize = alg->cra_blocksize;
    inst->alg.encrypt = crypto_ctr_crypt;
    // XOR with the same key stream undoes itself, so one function serves both directions.
    inst->alg.decrypt = crypto_ctr_crypt;
    err = skcipher_register_instance(tmpl, inst);
    if (err)
        goto err_free;
    return 0;

err_free:
    inst->free(inst);
    return err;
}

// rfc3686: the inner counter-mode transform and the nonce from the key.
struct rfc3686_ctx {
    crypto_skcipher *child;
    u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

// The counter block lives in the request rather than on the stack because the inner request points
// at it and may complete after rfc3686_crypt has returned.
struct rfc3686_req_ctx {
    u8 iv[CTR_RFC3686_BLOCK_SIZE];
    skcipher_request subreq; // followed by the inner request's context
};

// The nonce is the last four bytes of the key. A 20-byte key gives 16 bytes to the inner transform
// and bytes 16 to 19 to the nonce; whether the shortened length is acceptable is left to the inner
// setkey.
int rfc3686_setkey(crypto_skcipher *parent, const u8 *key, unsigned int keylen)
{
    rfc3686_ctx *ctx = (rfc3686_ctx *)crypto_skcipher_ctx(parent);
    if (keylen < CTR_RFC3686_NONCE_SIZE)
        return -EINVAL;
    keylen -= CTR_RFC3686_NONCE_SIZE;
    memcpy(ctx->nonce, key + keylen, CTR_RFC3686_NONCE_SIZE);
    return crypto_skcipher_setkey(ctx->child, key, keylen);
}

int rfc3686_crypt(skcipher_request *req)
{
    crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
    rfc3686_ctx *ctx = (rfc3686_ctx *)crypto_skcipher_ctx(tfm);
    rfc3686_req_ctx *rctx = (rfc3686_req_ctx *)skcipher_request_ctx(req);
    skcipher_request *subreq = &rctx->subreq;

    // Counter block: nonce, IV, then a 32-bit block counter starting at 1.
    memcpy(rctx->iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
    // The IV fills bytes 4 to 11. The caller's req->iv is only read, since the inner mode
    // increments the copy in rctx.
    memcpy(rctx->iv + CTR_RFC3686_NONCE_SIZE, req->iv, CTR_RFC3686_IV_SIZE);
    rctx->iv[12] = rctx->iv[13] = rctx->iv[14] = 0;
    rctx->iv[15] = 1;

    skcipher_request_set_tfm(subreq, ctx->child);
    // The caller's own completion callback and data go straight to the inner request, so nothing
    // here runs once it finishes.
    skcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    skcipher_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, rctx->iv);
    // Encrypt is right for decryption too, because the inner counter mode produces the same key
    // stream either way.
    return crypto_skcipher_encrypt(subreq);
}

int rfc3686_init_tfm(crypto_skcipher *tfm)
{
    skcipher_instance *inst = skcipher_alg_instance(tfm);
    crypto_skcipher *cipher = crypto_spawn_skcipher((crypto_skcipher_spawn *)skcipher_instance_ctx(inst));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    ((rfc3686_ctx *)crypto_skcipher_ctx(tfm))->child = cipher;
    // Room for the inner request's context must be included, as it sits directly behind subreq.
    crypto_skcipher_set_reqsize(tfm, sizeof(rfc3686_req_ctx) + crypto_skcipher_reqsize(cipher));
    return 0;
}

void rfc3686_exit_tfm(crypto_skcipher *tfm)
{
    crypto_free_skcipher(((rfc3686_ctx *)crypto_skcipher_ctx(tfm))->child);
}

void rfc3686_free(skcipher_instance *inst)
{
    // The spawn is stored inside the instance's memory, so it has to be dropped before kfree.
    crypto_drop_spawn((crypto_spawn *)skcipher_instance_ctx(inst));
    kfree(inst);
}

// Builds an instance around an existing counter-mode skcipher, as in rfc3686(ctr(aes)). Once inst
// is allocated, every failure leaves through err_free.
int crypto_rfc3686_create(crypto_template *tmpl, rtattr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
    if (err)
        return err;

    skcipher_instance *inst =
        (skcipher_instance *)crypto_alloc_instance_mem(sizeof(*inst), sizeof(crypto_skcipher_spawn));
    if (!inst)
        return -ENOMEM;
    inst->free = rfc3686_free;
    crypto_skcipher_spawn *spawn = (crypto_skcipher_spawn *)skcipher_instance_ctx(inst);

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name)) {
        err = PTR_ERR(name);
        goto err_free;
    }
    err = crypto_grab_skcipher(spawn, skcipher_crypto_instance(inst), name, 0, mask);
    if (err)
        goto err_free;
    {
        // The braces keep alg out of scope at err_free; C++ does not allow a goto to jump past an
        // initialised variable into its scope.
        skcipher_alg *alg = crypto_spawn_skcipher_alg(spawn);
        // Only a stream cipher with a 16-byte counter block will do.
        err = -EINVAL;
        if (alg->ivsize != CTR_RFC3686_BLOCK_SIZE || alg->base.cra_blocksize != 1)
            goto err_free;
        err = crypto_inst_setname(skcipher_crypto_instance(inst), "rfc3686", &alg->base);
        if (err)
            goto err_free;
        inst->alg.base.cra_priority = alg->base.cra_priority;
        inst->alg.base.cra_blocksize = 1;
        inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
        inst->alg.base.cra_ctxsize = sizeof(rfc3686_ctx);
        inst->alg.ivsize = CTR_RFC3686_IV_SIZE;
        inst->alg.chunksize = alg->chunksize;
        // Both limits grow by the nonce that rfc3686_setkey strips off, so an inner range of 16 to
        // 32 becomes 20 to 36.
        inst->alg.min_keysize = alg->min_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.max_keysize = alg->max_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.setkey = rfc3686_setkey;
        inst->alg.encrypt = rfc3686_crypt;
        inst->alg.decrypt = rfc3686_crypt;
        inst->alg.init = rfc3686_init_tfm;
        inst->alg.exit = rfc3686_exit_tfm;
    }
    err = skcipher_register_instance(tmpl, inst);
    if (err)
        goto err_free;
    return 0;

err_free:
    rfc3686_free(inst);
    return err;
}

constinit crypto_template crypto_ctr_tmpls[] = {
    { .create = crypto_ctr_create, .name = "ctr" },
    { .create = crypto_rfc3686_create, .name = "rfc3686" },
};

} // namespace

int crypto_ctr_module_init() { return crypto_register_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
void crypto_ctr_module_exit() { crypto_unregister_templates(crypto_ctr_tmpls, ARRAY_SIZE(crypto_ctr_tmpls)); }
