// CCM (SP 800-38C, RFC 3610) built from a counter-mode cipher and CBC-MAC
// ("ccm_base(ctr,cbcmac)", and "ccm(cipher)" over "ctr(cipher)" and
// "cbcmac(cipher)"), the CBC-MAC itself ("cbcmac"), and CCM for ESP
// ("rfc4309", RFC 4309).
#include "internal.h"

#include <kavro/slab.h>
#include <kavro/string.h>

// Encrypts and authenticates with one block cipher key: CBC-MAC over a header block, the
// associated data and the plain text gives the tag, and counter mode hides both text and tag. The
// CBC-MAC is registered as a hash template, and the CCM templates pair such a hash with a
// counter-mode cipher. Working state for a request lives in its request context, whose buffers are
// reused between steps, so the order of steps matters. The rfc4309 wrapper builds the full counter
// block from a salt and a short IV and passes the work to an inner CCM transform.
#define CCM_BLOCK 16

namespace {

// CBC-MAC over a single-block cipher; a trailing partial block is padded
// with zeros.

struct cbcmac_tfm_ctx {
    // Created by cbcmac_init_tfm and freed by cbcmac_exit_tfm, so every transform has a cipher
    // with its own key.
    crypto_cipher *child;
};

struct cbcmac_desc_ctx {
    // Bytes of the current block already mixed into dg; less than the block size between calls.
    unsigned int len;
    // The chaining value. cbcmac_create refuses ciphers whose block would not fit.
    u8 dg[32];
};

int crypto_cbcmac_setkey(crypto_shash *parent, const u8 *key, unsigned int keylen)
{
    return crypto_cipher_setkey(((cbcmac_tfm_ctx *)crypto_shash_ctx(parent))->child, key, keylen);
}

int crypto_cbcmac_init(shash_desc *desc)
{
    // CBC-MAC starts from an all-zero chaining value and an empty block.
    memset(shash_desc_ctx(desc), 0, sizeof(cbcmac_desc_ctx));
    return 0;
}

int crypto_cbcmac_update(shash_desc *desc, const u8 *p, unsigned int len)
{
    crypto_cipher *tfm = ((cbcmac_tfm_ctx *)crypto_shash_ctx(desc->tfm))->child;
    cbcmac_desc_ctx *ctx = (cbcmac_desc_ctx *)shash_desc_ctx(desc);
    unsigned int bs = crypto_cipher_blocksize(tfm);
    // Input is mixed straight into dg, so no separate buffer is needed. With 16-byte blocks and
    // two updates of 10 bytes, the second adds 6, encrypts the full block, then leaves 4 bytes
    // pending.
    while (len) {
        unsigned int l = bs - ctx->len;
        if (l > len)
            l = len;
        crypto_xor(ctx->dg + ctx->len, p, l);
        ctx->len += l;
        len -= l;
        p += l;
        if (ctx->len == bs) {
            crypto_cipher_encrypt_one(tfm, ctx->dg, ctx->dg);
            ctx->len = 0;
        }
    }
    return 0;
}

int crypto_cbcmac_final(shash_desc *desc, u8 *out)
{
    crypto_cipher *tfm = ((cbcmac_tfm_ctx *)crypto_shash_ctx(desc->tfm))->child;
    cbcmac_desc_ctx *ctx = (cbcmac_desc_ctx *)shash_desc_ctx(desc);
    // The untouched rest of dg equals a block padded with zeros, as XOR with zero changes nothing.
    // When len is 0 the last full block has already been encrypted.
    if (ctx->len)
        crypto_cipher_encrypt_one(tfm, ctx->dg, ctx->dg);
    memcpy(out, ctx->dg, crypto_cipher_blocksize(tfm));
    return 0;
}

int cbcmac_init_tfm(crypto_shash *tfm)
{
    shash_instance *inst = shash_alg_instance(tfm);
    crypto_cipher *cipher = crypto_spawn_cipher((crypto_cipher_spawn *)shash_instance_ctx(inst));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    ((cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child = cipher;
    return 0;
}

void cbcmac_exit_tfm(crypto_shash *tfm) { crypto_free_cipher(((cbcmac_tfm_ctx *)crypto_shash_ctx(tfm))->child); }

void cbcmac_free(shash_instance *inst)
{
    // Serves the error path of cbcmac_create as well as the end of a registered instance. A spawn
    // that was not grabbed has a null alg and is skipped.
    crypto_drop_spawn((crypto_spawn *)shash_instance_ctx(inst));
    kfree(inst);
}

int cbcmac_create(crypto_template *tmpl, rtattr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH, &mask);
    if (err)
        return err;
    shash_instance *inst = (shash_instance *)crypto_alloc_instance_mem(sizeof(*inst), sizeof(crypto_cipher_spawn));
    if (!inst)
        return -ENOMEM;
    inst->free = cbcmac_free;
    // The spawn lives in the instance's own block, so freeing the instance frees it too; it must
    // be dropped first.
    crypto_cipher_spawn *spawn = (crypto_cipher_spawn *)shash_instance_ctx(inst);

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name)) {
        err = PTR_ERR(name);
        goto err_free;
    }
    err = crypto_grab_cipher(spawn, shash_crypto_instance(inst), name, 0, mask);
    if (err)
        goto err_free;
    {
        // The enclosing braces let the gotos above jump to err_free without crossing this
        // initialisation, which C++ forbids.
        crypto_alg *alg = crypto_spawn_cipher_alg(spawn);
        err = -EINVAL;
        // dg holds 32 bytes, so a cipher with a larger block would overrun it; err is already
        // -EINVAL for this exit.
        if (alg->cra_blocksize > sizeof(((cbcmac_desc_ctx *)nullptr)->dg))
            goto err_free;
        err = crypto_inst_setname(shash_crypto_instance(inst), tmpl->name, alg);
        if (err)
            goto err_free;
        inst->alg.base.cra_priority = alg->cra_priority;
        // The hash takes input of any length, hence block size 1, while the digest is one cipher
        // block, the amount crypto_cbcmac_final copies out.
        inst->alg.base.cra_blocksize = 1;
        inst->alg.base.cra_ctxsize = sizeof(cbcmac_tfm_ctx);
        inst->alg.digestsize = alg->cra_blocksize;
        inst->alg.descsize = sizeof(cbcmac_desc_ctx);
        inst->alg.init_tfm = cbcmac_init_tfm;
        inst->alg.exit_tfm = cbcmac_exit_tfm;
        inst->alg.init = crypto_cbcmac_init;
        inst->alg.update = crypto_cbcmac_update;
        inst->alg.final = crypto_cbcmac_final;
        inst->alg.setkey = crypto_cbcmac_setkey;
    }
    // On success the algorithm list owns the instance; on failure it is still ours to free.
    err = shash_register_instance(tmpl, inst);
    if (err)
        goto err_free;
    return 0;

err_free:
    cbcmac_free(inst);
    return err;
}

// CCM.

using crypto_ccm_ctx = ctr_hash_ctx; // the hash is CBC-MAC

struct crypto_ccm_req_ctx {
    // The checked counter block A0, its counter field zeroed.
    u8 iv[16];
    // Working copy for each counter-mode run, so that iv stays intact for the next one.
    u8 ctr_iv[16];
    u8 odata[16]; // the MAC, then the masked tag
    // Holds B0 while the MAC is computed, and the received tag at the start of decryption.
    u8 idata[16];
    // The key stream block made from A0, which masks the tag.
    u8 s0[16];
    scatterlist src[2], dst[2], one[1];
    skcipher_request subreq; // followed by the counter-mode request context
};

// Source of the zero padding after the associated data.
const u8 ccm_zeroes[CCM_BLOCK] = {};

int crypto_ccm_setkey(crypto_aead *aead, const u8 *key, unsigned int keylen)
{
    crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(aead);
    // CCM uses one key for both the counter mode and the MAC.
    int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
    return err ? err : crypto_shash_setkey(ctx->hash, key, keylen);
}

int crypto_ccm_setauthsize(crypto_aead *, unsigned int authsize)
{
    // The flags byte stores (M - 2) / 2 in three bits, so even sizes up to 16 can be expressed: 16
    // gives 7.
    switch (authsize) {
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
        return 0;
    }
    return -EINVAL;
}

// The IV is the counter block A0 as the caller gives it: byte 0 holds
// L - 1 (the size of the length field less one, 1..7), then the nonce.
int ccm_check_iv(const u8 *iv) { return (iv[0] < 1 || iv[0] > 7) ? -EINVAL : 0; }

// CBC-MAC of B0, the encoded associated data and the plain text.
int ccm_compute_mac(crypto_ccm_ctx *ctx, crypto_ccm_req_ctx *rctx, aead_request *req, unsigned int authsize,
                    scatterlist *plain, unsigned int textlen)
{
    // B0 is built in idata and overwrites what was there, which is why decryption saves the
    // received tag elsewhere.
    u8 *b0 = rctx->idata;
    unsigned int L = rctx->iv[0] + 1;
    // Brings the nonce and L - 1 along. With a 4-byte length field, an 8-byte tag and associated
    // data, byte 0 goes from 0x03 to 0x1b and then to 0x5b.
    memcpy(b0, rctx->iv, 16);
    // Flags: associated data present, (M - 2) / 2, L - 1.
    b0[0] |= (u8)(((authsize - 2) / 2) << 3);
    if (req->assoclen)
        b0[0] |= 0x40;
    // The message length in the last L bytes; it must fit.
    u64 m = textlen;
    // Written from the last byte backwards, big-endian. With L = 2, length 0x1234 puts 0x34 in
    // byte 15 and 0x12 in byte 14.
    for (unsigned int i = 0; i < L; i++) {
        b0[15 - i] = (u8)m;
        m >>= 8;
    }
    // Anything left over did not fit: with L = 2 a text of 70000 bytes leaves 1 here. The nonce
    // before the field is untouched.
    if (m)
        return -EOVERFLOW;

    SHASH_DESC_ON_STACK(desc, ctx->hash);
    desc->tfm = ctx->hash;
    int err = crypto_shash_init(desc);
    if (!err)
        err = crypto_shash_update(desc, b0, 16);
    if (!err && req->assoclen) {
        u8 alen[6];
        unsigned int n;
        // Short lengths take two bytes, longer ones the marker ff fe and four bytes. 20 becomes 00
        // 14, and 0xff00 becomes ff fe 00 00 ff 00, so the two forms cannot be confused.
        if (req->assoclen < 0xff00) {
            alen[0] = (u8)(req->assoclen >> 8);
            alen[1] = (u8)req->assoclen;
            n = 2;
        } else {
            alen[0] = 0xff;
            alen[1] = 0xfe;
            alen[2] = (u8)(req->assoclen >> 24);
            alen[3] = (u8)(req->assoclen >> 16);
            alen[4] = (u8)(req->assoclen >> 8);
            alen[5] = (u8)req->assoclen;
            n = 6;
        }
        err = crypto_shash_update(desc, alen, n);
        if (!err)
            err = crypto_shash_update_sg(desc, req->src, 0, req->assoclen);
        // The length prefix counts towards the block. 20 bytes with a 2-byte prefix make 22, so 10
        // zeros follow; the outer remainder turns a pad of 16 into 0.
        unsigned int pad = (CCM_BLOCK - (n + req->assoclen) % CCM_BLOCK) % CCM_BLOCK;
        if (!err && pad)
            err = crypto_shash_update(desc, ccm_zeroes, pad);
    }
    // Starts on a block boundary thanks to the padding above. A partial last block is completed by
    // crypto_cbcmac_final.
    if (!err)
        err = crypto_shash_update_sg(desc, plain, 0, textlen);
    if (!err)
        err = crypto_shash_final(desc, rctx->odata);
    // Wiped on success and failure alike, since the chaining value on the stack derives from the
    // key and the text.
    crypto_memzero(shash_desc_ctx(desc), crypto_shash_descsize(ctx->hash));
    return err;
}

int ccm_ctr_run(crypto_ccm_ctx *ctx, crypto_ccm_req_ctx *rctx, scatterlist *src, scatterlist *dst,
                unsigned int len, bool first_counter)
{
    // A0 for the tag mask, A1 onwards for the text.
    memcpy(rctx->ctr_iv, rctx->iv, 16);
    // ccm_prepare_iv zeroed the counter field, so setting its last byte makes it exactly 1.
    // Starting the text at 0 would reuse the key stream block that masks the tag.
    if (!first_counter)
        rctx->ctr_iv[15] = 1;
    skcipher_request *sub = &rctx->subreq;
    skcipher_request_set_tfm(sub, ctx->ctr);
    // No callback is set: callers use the return value as the finished result and go straight on
    // to the next step.
    skcipher_request_set_callback(sub, 0, nullptr, nullptr);
    skcipher_request_set_crypt(sub, src, dst, len, rctx->ctr_iv);
    return crypto_skcipher_encrypt(sub);
}

int ccm_s0(crypto_ccm_ctx *ctx, crypto_ccm_req_ctx *rctx)
{
    // Encrypting zeros in counter mode yields the bare key stream, here the single block for
    // counter 0.
    memset(rctx->s0, 0, sizeof(rctx->s0));
    sg_init_one(rctx->one, rctx->s0, sizeof(rctx->s0));
    return ccm_ctr_run(ctx, rctx, rctx->one, rctx->one, sizeof(rctx->s0), true);
}

int ccm_prepare_iv(crypto_ccm_req_ctx *rctx, const u8 *iv)
{
    // The check must come first, because the clearing below takes its start and size from iv[0].
    int err = ccm_check_iv(iv);
    if (err)
        return err;
    // For iv[0] = 3 the field has four bytes, and bytes 12 to 15 are cleared.
    memcpy(rctx->iv, iv, 16);
    // The counter field starts at zero whatever the caller left in it.
    memset(rctx->iv + 15 - iv[0], 0, iv[0] + 1);
    return 0;
}

int crypto_ccm_encrypt(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(aead);
    crypto_ccm_req_ctx *rctx = (crypto_ccm_req_ctx *)aead_request_ctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);

    int err = ccm_prepare_iv(rctx, req->iv);
    if (err)
        return err;
    scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen);
    // The MAC needs the plain text, so it is computed before the counter mode runs; in place, that
    // run overwrites the text.
    err = ccm_compute_mac(ctx, rctx, req, authsize, src, req->cryptlen);
    if (!err)
        err = ccm_s0(ctx, rctx);
    // The associated data goes to the destination unencrypted, ahead of the cipher text.
    if (!err)
        err = crypto_sg_move(req->dst, req->src, req->assoclen);
    if (err)
        return err;
    // For an in-place request both sides are the same list, so the view past the associated data
    // is shared.
    scatterlist *dst = req->src == req->dst ? src : scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
    err = ccm_ctr_run(ctx, rctx, src, dst, req->cryptlen, false);
    if (err)
        return err;
    crypto_xor(rctx->odata, rctx->s0, CCM_BLOCK);
    // The tag follows the cipher text, cut to authsize. A short count means the destination has no
    // room for it.
    if (sg_pcopy_from_buffer(req->dst, rctx->odata, authsize, req->assoclen + req->cryptlen) != authsize)
        return -EINVAL;
    return 0;
}

int crypto_ccm_decrypt(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_ccm_ctx *ctx = (crypto_ccm_ctx *)crypto_aead_ctx(aead);
    crypto_ccm_req_ctx *rctx = (crypto_ccm_req_ctx *)aead_request_ctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);
    // On decryption cryptlen includes the tag, unlike on encryption.
    unsigned int textlen = req->cryptlen - authsize;

    int err = ccm_prepare_iv(rctx, req->iv);
    if (err)
        return err;
    // The received tag, read before an in-place decryption can move it.
    if (sg_pcopy_to_buffer(req->src, rctx->idata, authsize, req->assoclen + textlen) != authsize)
        return -EINVAL;
    // ccm_compute_mac reuses idata for B0, so the received tag is kept here until the comparison.
    u8 want[16];
    memcpy(want, rctx->idata, authsize);

    err = ccm_s0(ctx, rctx);
    if (!err)
        err = crypto_sg_move(req->dst, req->src, req->assoclen);
    if (err)
        return err;
    scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen);
    scatterlist *dst = req->src == req->dst ? src : scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
    // Counter mode is its own inverse, so the encrypt call also decrypts.
    err = ccm_ctr_run(ctx, rctx, src, dst, textlen, false);
    if (err)
        return err;
    // The MAC covers the plain text, now in the destination; the
    // associated data is read from the source.
    err = ccm_compute_mac(ctx, rctx, req, authsize, dst, textlen);
    if (err)
        return err;
    crypto_xor(rctx->odata, rctx->s0, CCM_BLOCK);
    // crypto_memneq goes through all the bytes before it answers, so its timing does not tell
    // where the first difference is.
    if (crypto_memneq(rctx->odata, want, authsize)) {
        // Unauthenticated plain text is not handed out.
        crypto_sg_walk_pair(dst, dst, textlen, [](u8 *d, const u8 *, unsigned int n) {
            memset(d, 0, n);
            return 0;
        });
        return -EBADMSG;
    }
    return 0;
}

// CBC-MAC over the counter mode's cipher.
bool ccm_mac_fits(const shash_alg *mac, const skcipher_alg *ctr)
{
    // Both halves must use the same cipher. For ctr(aes) and cbcmac(aes) the text after the
    // prefixes is aes) in each, so they match; a 16-byte digest is needed as odata and the padding
    // assume it.
    return !strncmp(mac->base.cra_name, "cbcmac(", 7) && mac->digestsize == 16 &&
           !strcmp(ctr->base.cra_name + 4, mac->base.cra_name + 7);
}

// What sets CCM apart, for use by crypto_ctr_hash_create. The IV size is 16 because the caller
// passes a whole counter block rather than a bare nonce.
constexpr ctr_hash_kind ccm_kind = {
    .family = "ccm",
    .fits = ccm_mac_fits,
    .reqsize = sizeof(crypto_ccm_req_ctx),
    .own = {
        .setkey = crypto_ccm_setkey,
        .setauthsize = crypto_ccm_setauthsize,
        .encrypt = crypto_ccm_encrypt,
        .decrypt = crypto_ccm_decrypt,
        .ivsize = 16,
        .maxauthsize = 16,
    },
};

int crypto_ccm_create_common(crypto_template *tmpl, rtattr **tb, const char *ctr_name, const char *mac_name)
{
    return crypto_ctr_hash_create(tmpl, tb, ccm_kind, ctr_name, mac_name);
}

int crypto_ccm_create(crypto_template *tmpl, rtattr **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return PTR_ERR(cipher_name);
    char ctr_name[CRYPTO_MAX_ALG_NAME], mac_name[CRYPTO_MAX_ALG_NAME];
    // Turns the one cipher name into the two inner names: aes gives cbcmac(aes) and ctr(aes). A
    // name that does not fit is refused instead of being looked up truncated.
    if (crypto_snprintf(mac_name, sizeof(mac_name), "cbcmac(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (crypto_snprintf(ctr_name, sizeof(ctr_name), "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

int crypto_ccm_base_create(crypto_template *tmpl, rtattr **tb)
{
    // The ccm_base form names both inner algorithms itself, counter mode first and MAC second.
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return PTR_ERR(ctr_name);
    const char *mac_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(mac_name))
        return PTR_ERR(mac_name);
    return crypto_ccm_create_common(tmpl, tb, ctr_name, mac_name);
}

// rfc4309: a 3-byte salt from the key, an 8-byte IV, a 4-byte length
// field; the IV at the end of the associated data is not authenticated.

struct crypto_rfc4309_ctx {
    crypto_aead *child;
    // The salt, taken from the end of the key; it fills bytes 1 to 3 of every IV.
    u8 nonce[3];
};

struct crypto_rfc4309_req_ctx {
    scatterlist src[3];
    scatterlist dst[3];
    u8 iv[16];
    u8 assoc[16];
    // Must stay last, as the inner transform's context lies directly behind it.
    aead_request subreq; // followed by the inner request context
};

int rfc4309_setkey(crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    crypto_rfc4309_ctx *ctx = (crypto_rfc4309_ctx *)crypto_aead_ctx(parent);
    // A 19-byte key splits into 16 bytes for the cipher and 3 of salt. The check keeps the
    // subtraction from wrapping.
    if (keylen < 3)
        return -EINVAL;
    keylen -= 3;
    memcpy(ctx->nonce, key + keylen, 3);
    return crypto_aead_setkey(ctx->child, key, keylen);
}

int rfc4309_setauthsize(crypto_aead *parent, unsigned int authsize)
{
    // Narrower than plain CCM, which also takes 4, 6, 10 and 14.
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(((crypto_rfc4309_ctx *)crypto_aead_ctx(parent))->child, authsize);
}

aead_request *rfc4309_prepare(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_rfc4309_ctx *ctx = (crypto_rfc4309_ctx *)crypto_aead_ctx(aead);
    crypto_rfc4309_req_ctx *rctx = (crypto_rfc4309_req_ctx *)aead_request_ctx(req);
    aead_request *sub = &rctx->subreq;
    // Leaves out the 8-byte IV that ends the associated data: 16 bytes become 8. Both callers
    // check assoclen first.
    unsigned int alen = req->assoclen - 8;

    memset(rctx->iv, 0, sizeof(rctx->iv));
    // Byte 0 is followed by the salt in bytes 1 to 3 and the IV in 4 to 11; bytes 12 to 15 stay
    // zero as the counter field.
    rctx->iv[0] = 3; // L = 4
    memcpy(rctx->iv + 1, ctx->nonce, 3);
    memcpy(rctx->iv + 4, req->iv, 8);
    scatterlist *dst = crypto_esp_lists(req, rctx->src, rctx->dst, rctx->assoc, alen);
    aead_request_set_tfm(sub, ctx->child);
    // The caller's own callback is handed on, so a completion of the inner request goes directly
    // to the caller.
    aead_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(sub, rctx->src, dst, req->cryptlen, rctx->iv);
    aead_request_set_ad(sub, alen);
    return sub;
}

int crypto_rfc4309_encrypt(aead_request *req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    if (!err)
        err = crypto_sg_move(req->dst, req->src, req->assoclen);
    return err ? err : crypto_aead_encrypt(rfc4309_prepare(req));
}

int crypto_rfc4309_decrypt(aead_request *req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    if (err)
        return err;
    // The associated data is copied after the inner call has returned 0, so a failed check copies
    // nothing here; encryption copies it beforehand.
    err = crypto_aead_decrypt(rfc4309_prepare(req));
    return err ? err : crypto_sg_move(req->dst, req->src, req->assoclen);
}

int crypto_rfc4309_create(crypto_template *tmpl, rtattr **tb)
{
    aead_instance *inst = aead_wrapper_alloc(tb);
    if (IS_ERR(inst))
        return PTR_ERR(inst);
    // Only CCM-shaped inner algorithms: a 16-byte counter-block IV.
    aead_alg *alg = aead_wrapper_inner(inst);
    // rfc4309_prepare hands down a full 16-byte counter block, so an inner algorithm with another
    // IV size would misread it.
    if (alg->ivsize != 16 || alg->base.cra_blocksize != 1) {
        // Not registered yet, so the instance has to be freed here.
        aead_wrapper_free(inst);
        return -EINVAL;
    }
    // The wrapper's own operations and limits. The init function is instantiated with the size of
    // this wrapper's request context, and ivsize is 8 since the salt supplies the other nonce
    // bytes.
    static constexpr aead_alg own = {
        .setkey = rfc4309_setkey,
        .setauthsize = rfc4309_setauthsize,
        .encrypt = crypto_rfc4309_encrypt,
        .decrypt = crypto_rfc4309_decrypt,
        .init = aead_wrapper_init_tfm<sizeof(crypto_rfc4309_req_ctx)>,
        .exit = aead_wrapper_exit_tfm,
        .ivsize = 8,
        .maxauthsize = 16,
        .base = { .cra_ctxsize = sizeof(crypto_rfc4309_ctx) },
    };
    return aead_wrapper_register(tmpl, inst, own);
}

// Writable because registration links the entries into the template list through their own fields.
constinit crypto_template crypto_ccm_tmpls[] = {
    { .create = cbcmac_create, .name = "cbcmac" },
    { .create = crypto_ccm_base_create, .name = "ccm_base" },
    { .create = crypto_ccm_create, .name = "ccm" },
    { .create = crypto_rfc4309_create, .name = "rfc4309" },
};

} // namespace

// If one template is refused, those registered before it are taken back and the error is returned.
int crypto_ccm_module_init() { return crypto_register_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
// Goes from the last entry to the first and removes the instances made from each template as well.
void crypto_ccm_module_exit() { crypto_unregister_templates(crypto_ccm_tmpls, ARRAY_SIZE(crypto_ccm_tmpls)); }
