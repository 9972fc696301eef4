// GCM (SP 800-38D) built from a counter-mode cipher and GHASH
// ("gcm_base(ctr,ghash)", and "gcm(cipher)" over "ctr(cipher)" and
// "ghash"), GCM for ESP ("rfc4106", RFC 4106) and GMAC for ESP
// ("rfc4543", RFC 4543).
#include "internal.h"

#include <kavro/slab.h>
#include <kavro/string.h>

// Encrypts in counter mode and authenticates with a keyed hash whose result is masked by one block
// of key stream. Setting the key also derives the hash key from the cipher. A request first makes
// the mask, which loads the IV too, then either encrypts and hashes the result, or checks the tag
// and decrypts. Per-request working data sits in the request context. The ESP forms wrap such an
// AEAD as a child, build its 12-byte IV from a stored salt and 8 request bytes, and rearrange what
// it sees as associated data and text.
#define GCM_AES_IV_SIZE 12
#define GCM_RFC4106_IV_SIZE 8
#define GCM_RFC4543_IV_SIZE 8
#define GCM_BLOCK 16

namespace {

using crypto_gcm_ctx = ctr_hash_ctx; // the hash is GHASH

// Scratch for one request. `tag` receives the computed tag and `want` the one read from the input;
// `src` and `dst` hold the list heads that skip the associated data, so they must live as long as
// the cipher run that uses them.
struct crypto_gcm_req_ctx {
    u8 iv[16];
    u8 tagmask[16];
    u8 tag[16];
    u8 want[16];
    scatterlist src[2], dst[2], one[1];
    // Must stay the last member, because the memory right behind it belongs to the counter mode.
    skcipher_request subreq; // followed by the counter-mode request context
};

const u8 gcm_zeroes[GCM_BLOCK] = {};

// Runs the key stream over `len` bytes, starting at block number `counter`. Only bytes 12 to 15 of
// the counter block are written here, big-endian, so gcm_tagmask must have put the IV into bytes 0
// to 11 before.
int gcm_ctr_run(crypto_gcm_ctx *ctx, crypto_gcm_req_ctx *rctx, scatterlist *src, scatterlist *dst,
                unsigned int len, u32 counter)
{
    rctx->iv[12] = (u8)(counter >> 24);
    rctx->iv[13] = (u8)(counter >> 16);
    rctx->iv[14] = (u8)(counter >> 8);
    rctx->iv[15] = (u8)counter;
    skcipher_request *sub = &rctx->subreq;
    skcipher_request_set_tfm(sub, ctx->ctr);
    // No completion callback is set: the return value is taken as the final result, and
    // crypto_gcm_encrypt hashes the output straight after.
    skcipher_request_set_callback(sub, 0, nullptr, nullptr);
    skcipher_request_set_crypt(sub, src, dst, len, rctx->iv);
    return crypto_skcipher_encrypt(sub);
}

// The cipher key has to be set first, since the hash key is computed with it. Encrypting zeros in
// counter mode yields the bare key stream, here the cipher of the all-zero counter block.
int crypto_gcm_setkey(crypto_aead *aead, const u8 *key, unsigned int keylen)
{
    crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(aead);
    int err = crypto_skcipher_setkey(ctx->ctr, key, keylen);
    if (err)
        return err;

    // The hash key H is the cipher applied to the zero block: counter mode
    // from a zero counter over one zero block.
    alignas(8) u8 h[GCM_BLOCK] = {};
    u8 iv[16] = {};
    scatterlist sg[1];
    sg_init_one(sg, h, sizeof(h));
    SYNC_SKCIPHER_REQUEST_ON_STACK(sub, (crypto_sync_skcipher *)ctx->ctr);
    skcipher_request_set_callback(sub, 0, nullptr, nullptr);
    skcipher_request_set_crypt(sub, sg, sg, sizeof(h), iv);
    err = crypto_skcipher_encrypt(sub);
    if (!err)
        err = crypto_shash_setkey(ctx->hash, h, sizeof(h));
    // H is key material, so the stack copy is wiped whether or not the hash accepted it.
    crypto_memzero(h, sizeof(h));
    return err;
}

// Tags of 4, 8 and 12 to 16 bytes are accepted. Shorter tags are the leading bytes of the full
// 16-byte one, so the size matters only when the tag is stored or compared.
int crypto_gcm_setauthsize(crypto_aead *, unsigned int authsize)
{
    switch (authsize) {
    case 4:
    case 8:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
        return 0;
    }
    return -EINVAL;
}

int gcm_hash_pad(shash_desc *desc, unsigned int len)
{
    // The outer modulo turns a full block of padding into none: 20 bytes need 12 zeros, while 32
    // or 0 bytes need nothing.
    unsigned int pad = (GCM_BLOCK - len % GCM_BLOCK) % GCM_BLOCK;
    return pad ? crypto_shash_update(desc, gcm_zeroes, pad) : 0;
}

// GHASH over the associated data and the cipher text, each padded to a
// block, then their bit lengths; the result XOR the masked counter block.
int gcm_compute_tag(crypto_gcm_ctx *ctx, crypto_gcm_req_ctx *rctx, scatterlist *assoc_sg, unsigned int assoclen,
                    scatterlist *text_sg, unsigned int textlen)
{
    SHASH_DESC_ON_STACK(desc, ctx->hash);
    desc->tfm = ctx->hash;
    int err = crypto_shash_init(desc);
    if (!err)
        err = crypto_shash_update_sg(desc, assoc_sg, 0, assoclen);
    if (!err)
        err = gcm_hash_pad(desc, assoclen);
    if (!err)
        err = crypto_shash_update_sg(desc, text_sg, 0, textlen);
    if (!err)
        err = gcm_hash_pad(desc, textlen);
    if (!err) {
        u8 lens[16];
        // Widened before multiplying, since a length of 512 MiB or more would overflow 32 bits
        // once counted in bits.
        u64 a = (u64)assoclen * 8, c = (u64)textlen * 8;
        for (int i = 0; i < 8; i++) {
            // Both lengths are stored big-endian, associated data first. 20 bytes are 160 bits, so
            // lens[7] is 0xa0; 64 bytes of text are 512 bits, so lens[14] is 2 and lens[15] is 0.
            lens[7 - i] = (u8)(a >> (8 * i));
            lens[15 - i] = (u8)(c >> (8 * i));
        }
        err = crypto_shash_finup(desc, lens, sizeof(lens), rctx->tag);
    }
    // The descriptor holds the running hash on the stack, so it is cleared on the error paths too.
    crypto_memzero(shash_desc_ctx(desc), crypto_shash_descsize(ctx->hash));
    if (!err)
        crypto_xor(rctx->tag, rctx->tagmask, GCM_BLOCK);
    return err;
}

// E(J0), the mask of the tag, from counter 1.
int gcm_tagmask(crypto_gcm_ctx *ctx, crypto_gcm_req_ctx *rctx, const u8 *iv)
{
    memcpy(rctx->iv, iv, GCM_AES_IV_SIZE);
    // The buffer is encrypted in place, so it must start as zeros for the result to be the key
    // stream itself; bytes left from an earlier request would end up in the mask.
    memset(rctx->tagmask, 0, sizeof(rctx->tagmask));
    sg_init_one(rctx->one, rctx->tagmask, sizeof(rctx->tagmask));
    return gcm_ctr_run(ctx, rctx, rctx->one, rctx->one, GCM_BLOCK, 1);
}

// Brings the associated data into a separate destination list. With a shared list or no associated
// data there is nothing to do; a list shorter than assoclen gives -EINVAL.
int gcm_copy_assoc(aead_request *req)
{
    if (req->src == req->dst || !req->assoclen)
        return 0;
    return crypto_sg_walk_pair(req->dst, req->src, req->assoclen, [](u8 *d, const u8 *s, unsigned int n) {
        memmove(d, s, n);
        return 0;
    });
}

// With 20 bytes of associated data, 64 of text and a 16-byte tag, the destination holds the data
// at 0 to 19, the cipher text at 20 to 83 and the tag at 84 to 99.
int crypto_gcm_encrypt(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(aead);
    crypto_gcm_req_ctx *rctx = (crypto_gcm_req_ctx *)aead_request_ctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);

    int err = gcm_tagmask(ctx, rctx, req->iv);
    if (!err)
        err = gcm_copy_assoc(req);
    if (err)
        return err;
    scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen);
    scatterlist *dst = req->src == req->dst ? src : scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
    // Counter 1 is spent on the tag mask, so the text starts at 2; reusing 1 would expose the mask
    // through the key stream.
    err = gcm_ctr_run(ctx, rctx, src, dst, req->cryptlen, 2);
    // Hashes the destination list, which is why the associated data was copied and the text
    // encrypted beforehand.
    if (!err)
        err = gcm_compute_tag(ctx, rctx, req->dst, req->assoclen, dst, req->cryptlen);
    // A short copy means the destination has no room for the whole tag.
    if (!err && sg_pcopy_from_buffer(req->dst, rctx->tag, authsize, req->assoclen + req->cryptlen) != authsize)
        err = -EINVAL;
    return err;
}

int crypto_gcm_decrypt(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_gcm_ctx *ctx = (crypto_gcm_ctx *)crypto_aead_ctx(aead);
    crypto_gcm_req_ctx *rctx = (crypto_gcm_req_ctx *)aead_request_ctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);
    // On decryption cryptlen counts the tag as well: 80 with a 16-byte tag leaves 64 bytes of
    // text.
    unsigned int textlen = req->cryptlen - authsize;

    // The tag is checked before anything is decrypted.
    int err = gcm_tagmask(ctx, rctx, req->iv);
    if (err)
        return err;
    scatterlist *src = scatterwalk_ffwd(rctx->src, req->src, req->assoclen);
    err = gcm_compute_tag(ctx, rctx, req->src, req->assoclen, src, textlen);
    if (err)
        return err;
    if (sg_pcopy_to_buffer(req->src, rctx->want, authsize, req->assoclen + textlen) != authsize)
        return -EINVAL;
    // crypto_memneq takes the same time wherever the tags differ, so timing does not tell how many
    // leading bytes matched. On a mismatch the destination has not been written yet.
    if (crypto_memneq(rctx->tag, rctx->want, authsize))
        return -EBADMSG;

    err = gcm_copy_assoc(req);
    if (err)
        return err;
    scatterlist *dst = req->src == req->dst ? src : scatterwalk_ffwd(rctx->dst, req->dst, req->assoclen);
    return gcm_ctr_run(ctx, rctx, src, dst, textlen, 2);
}

// The tag, its mask and the hash key are all handled as 16-byte blocks, so a hash with another
// digest size is refused. The counter mode plays no part in this check.
bool gcm_hash_fits(const shash_alg *ghash, const skcipher_alg *) { return ghash->digestsize == GCM_BLOCK; }

constexpr ctr_hash_kind gcm_kind = {
    .family = "gcm",
    .fits = gcm_hash_fits,
    .reqsize = sizeof(crypto_gcm_req_ctx),
    .own = {
        .setkey = crypto_gcm_setkey,
        .setauthsize = crypto_gcm_setauthsize,
        .encrypt = crypto_gcm_encrypt,
        .decrypt = crypto_gcm_decrypt,
        .ivsize = GCM_AES_IV_SIZE,
        .maxauthsize = 16,
    },
};

int crypto_gcm_create_common(crypto_template *tmpl, rtattr **tb, const char *ctr_name, const char *ghash_name)
{
    return crypto_ctr_hash_create(tmpl, tb, gcm_kind, ctr_name, ghash_name);
}

// The short form fills in the parts itself: "gcm(aes)" becomes "ctr(aes)" with "ghash".
int crypto_gcm_create(crypto_template *tmpl, rtattr **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return PTR_ERR(cipher_name);
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    // crypto_snprintf returns the length the full text needs, so this catches a cut-off name
    // before it is looked up.
    if (crypto_snprintf(ctr_name, sizeof(ctr_name), "ctr(%s)", cipher_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return crypto_gcm_create_common(tmpl, tb, ctr_name, "ghash");
}

// Names both parts explicitly, as in "gcm_base(ctr(aes),ghash)". tb[0] carries the type, so the
// arguments start at tb[1].
int crypto_gcm_base_create(crypto_template *tmpl, rtattr **tb)
{
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return PTR_ERR(ctr_name);
    const char *ghash_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(ghash_name))
        return PTR_ERR(ghash_name);
    return crypto_gcm_create_common(tmpl, tb, ctr_name, ghash_name);
}

// The ESP forms share their shape: an inner AEAD, a salt from the key, an
// 8-byte IV in the request after the SPI and sequence number.

struct crypto_esp_ctx {
    crypto_aead *child;
    // The salt: the first 4 bytes of each inner IV, set together with the key.
    u8 nonce[4];
};

struct crypto_esp_req_ctx {
    scatterlist src[3];
    scatterlist dst[3];
    u8 iv[16];
    u8 assoc[16];
    aead_request subreq; // followed by the inner request context
};

// The last 4 key bytes are the salt and the rest is the child's key: of 20 bytes, 0 to 15 go to
// the child and 16 to 19 are kept here.
int esp_setkey_salt4(crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    crypto_esp_ctx *ctx = (crypto_esp_ctx *)crypto_aead_ctx(parent);
    if (keylen < 4)
        return -EINVAL;
    keylen -= 4;
    memcpy(ctx->nonce, key + keylen, 4);
    return crypto_aead_setkey(ctx->child, key, keylen);
}

int rfc4106_setauthsize(crypto_aead *parent, unsigned int authsize)
{
    if (authsize != 8 && authsize != 12 && authsize != 16)
        return -EINVAL;
    // The child writes and checks the tag, so it has to use the same size as the parent.
    return crypto_aead_setauthsize(((crypto_esp_ctx *)crypto_aead_ctx(parent))->child, authsize);
}

// rfc4106: the 8-byte IV at the end of the associated data is not
// authenticated; the inner GCM sees the SPI and sequence number only.
aead_request *rfc4106_prepare(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_esp_ctx *ctx = (crypto_esp_ctx *)crypto_aead_ctx(aead);
    crypto_esp_req_ctx *rctx = (crypto_esp_req_ctx *)aead_request_ctx(req);
    aead_request *sub = &rctx->subreq;
    // Unsigned, so assoclen must be checked before this call, as both callers do. 16 bytes leave 8
    // for the child, and 20 leave 12.
    unsigned int alen = req->assoclen - GCM_RFC4106_IV_SIZE;

    memcpy(rctx->iv, ctx->nonce, 4);
    memcpy(rctx->iv + 4, req->iv, GCM_RFC4106_IV_SIZE);
    scatterlist *dst = crypto_esp_lists(req, rctx->src, rctx->dst, rctx->assoc, alen);

    aead_request_set_tfm(sub, ctx->child);
    aead_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    // cryptlen passes through unchanged; on decryption it still includes the tag, which the child
    // subtracts.
    aead_request_set_crypt(sub, rctx->src, dst, req->cryptlen, rctx->iv);
    aead_request_set_ad(sub, alen);
    return sub;
}

// The child's lists begin with a scratch copy of the shortened associated data, so the real header
// and IV reach a separate destination only through this move.
int crypto_rfc4106_encrypt(aead_request *req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    if (!err)
        err = crypto_sg_move(req->dst, req->src, req->assoclen);
    return err ? err : crypto_aead_encrypt(rfc4106_prepare(req));
}

int crypto_rfc4106_decrypt(aead_request *req)
{
    int err = crypto_ipsec_check_assoclen(req->assoclen);
    if (err)
        return err;
    // The header is moved only after the child has accepted the tag.
    err = crypto_aead_decrypt(rfc4106_prepare(req));
    if (!err)
        err = crypto_sg_move(req->dst, req->src, req->assoclen);
    return err;
}

// rfc4543: everything is authenticated and nothing encrypted: the inner
// GCM gets the associated data, the IV and the text as its associated
// data, and an empty text.
int rfc4543_setauthsize(crypto_aead *parent, unsigned int authsize)
{
    if (authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(((crypto_esp_ctx *)crypto_aead_ctx(parent))->child, authsize);
}

// Serves both directions. They differ in whether cryptlen includes the tag and in whether the data
// is copied before or after the child runs.
int crypto_rfc4543_crypt(aead_request *req, bool enc)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    crypto_esp_ctx *ctx = (crypto_esp_ctx *)crypto_aead_ctx(aead);
    crypto_esp_req_ctx *rctx = (crypto_esp_req_ctx *)aead_request_ctx(req);
    aead_request *sub = &rctx->subreq;
    unsigned int authsize = crypto_aead_authsize(aead);

    int err = crypto_ipsec_check_assoclen(req->assoclen);
    if (err)
        return err;
    unsigned int textlen = req->cryptlen - (enc ? 0 : authsize);

    memcpy(rctx->iv, ctx->nonce, 4);
    memcpy(rctx->iv + 4, req->iv, GCM_RFC4543_IV_SIZE);

    aead_request_set_tfm(sub, ctx->child);
    aead_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    // The child subtracts the tag size on decryption, so passing authsize leaves it an empty text.
    // With assoclen 16 and 64 bytes of text, its associated data is 80 bytes long and the tag
    // follows at offset 80.
    aead_request_set_crypt(sub, req->src, req->dst, enc ? 0 : authsize, rctx->iv);
    aead_request_set_ad(sub, req->assoclen + textlen);
    if (enc) {
        // The text travels as it is; the tag goes after it.
        err = crypto_sg_move(req->dst, req->src, req->assoclen + textlen);
        return err ? err : crypto_aead_encrypt(sub);
    }
    // Here the copy waits for the child's verdict, so data with a wrong tag is not passed on to
    // the destination.
    err = crypto_aead_decrypt(sub);
    return err ? err : crypto_sg_move(req->dst, req->src, req->assoclen + textlen);
}

int crypto_rfc4543_encrypt(aead_request *req) { return crypto_rfc4543_crypt(req, true); }
int crypto_rfc4543_decrypt(aead_request *req) { return crypto_rfc4543_crypt(req, false); }

// Builds either ESP form around the inner AEAD named in the arguments; `gmac` picks the rfc4543
// operations.
int crypto_esp_create(crypto_template *tmpl, rtattr **tb, bool gmac)
{
    aead_instance *inst = aead_wrapper_alloc(tb);
    if (IS_ERR(inst))
        return PTR_ERR(inst);
    // Only GCM-shaped inner algorithms: a 12-byte IV and a stream mode.
    aead_alg *alg = aead_wrapper_inner(inst);
    // The IV must be 12 bytes because the requests build it from 4 salt and 8 IV bytes. A rejected
    // instance is freed here, as it was never registered.
    if (alg->ivsize != GCM_AES_IV_SIZE || alg->base.cra_blocksize != 1) {
        aead_wrapper_free(inst);
        return -EINVAL;
    }
    const aead_alg own = {
        .setkey = esp_setkey_salt4,
        .setauthsize = gmac ? rfc4543_setauthsize : rfc4106_setauthsize,
        .encrypt = gmac ? crypto_rfc4543_encrypt : crypto_rfc4106_encrypt,
        .decrypt = gmac ? crypto_rfc4543_decrypt : crypto_rfc4106_decrypt,
        .init = aead_wrapper_init_tfm<sizeof(crypto_esp_req_ctx)>,
        .exit = aead_wrapper_exit_tfm,
        .ivsize = GCM_RFC4106_IV_SIZE,
        .base = { .cra_ctxsize = sizeof(crypto_esp_ctx) },
    };
    return aead_wrapper_register(tmpl, inst, own);
}

int crypto_rfc4106_create(crypto_template *tmpl, rtattr **tb) { return crypto_esp_create(tmpl, tb, false); }
int crypto_rfc4543_create(crypto_template *tmpl, rtattr **tb) { return crypto_esp_create(tmpl, tb, true); }

// The manager finds an entry by the name before the parenthesis and calls its create function with
// the parsed arguments.
constinit crypto_template crypto_gcm_tmpls[] = {
    { .create = crypto_gcm_base_create, .name = "gcm_base" },
    { .create = crypto_gcm_create, .name = "gcm" },
    { .create = crypto_rfc4106_create, .name = "rfc4106" },
    { .create = crypto_rfc4543_create, .name = "rfc4543" },
};

} // namespace

int crypto_gcm_module_init() { return crypto_register_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls)); }
void crypto_gcm_module_exit() { crypto_unregister_templates(crypto_gcm_tmpls, ARRAY_SIZE(crypto_gcm_tmpls)); }
