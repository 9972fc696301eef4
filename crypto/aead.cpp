// Authenticated encryption with associated data, and the IV-generator
// instances that wrap an inner AEAD.
#include "internal.h"

#include <kavro/slab.h>

namespace {

// Implements the AEAD front end: allocating transforms and requests, gating their use on a key,
// and registering algorithms and template instances. A caller allocates a transform, sets a key
// and then submits requests; encrypt and decrypt answer -ENOKEY while CRYPTO_TFM_NEED_KEY is set,
// and otherwise hand over to the algorithm's callbacks. Templates build an instance in three
// steps: allocate it and grab the inner algorithm, fill in its properties, register it. The
// instance context holds the spawns for the inner algorithms, and each new transform turns those
// spawns into child transforms kept in its own context.
aead_alg *__crypto_aead_alg(crypto_alg *alg) { return container_of(alg, aead_alg, base); }

void crypto_aead_exit_tfm(crypto_tfm *tfm)
{
    crypto_aead *aead = container_of(tfm, crypto_aead, base);
    crypto_aead_alg(aead)->exit(aead);
}

// A new transform starts locked and with the longest tag the algorithm allows, so a caller wanting
// a shorter one has to call crypto_aead_setauthsize. Both defaults are set before alg->init runs,
// which lets that callback change them.
int crypto_aead_init_tfm(crypto_tfm *tfm)
{
    crypto_aead *aead = container_of(tfm, crypto_aead, base);
    aead_alg *alg = crypto_aead_alg(aead);
    crypto_tfm_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    aead->authsize = alg->maxauthsize;
    // The hook is installed only when the algorithm has an exit callback, because
    // crypto_aead_exit_tfm calls it without a null check.
    if (alg->exit)
        tfm->exit = crypto_aead_exit_tfm;
    return alg->init ? alg->init(aead) : 0;
}

void crypto_aead_show(crypto_text *t, crypto_alg *alg)
{
    aead_alg *a = __crypto_aead_alg(alg);
    crypto_text_printf(t, "type         : aead\n");
    crypto_text_printf(t, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    crypto_text_printf(t, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_text_printf(t, "ivsize       : %u\n", a->ivsize);
    crypto_text_printf(t, "maxauthsize  : %u\n", a->maxauthsize);
    crypto_text_printf(t, "geniv        : <none>\n");
}

// The call needs no null check because aead_register_instance refuses an instance without a free
// callback.
void crypto_aead_free_instance(crypto_instance *inst)
{
    aead_instance *a = container_of(inst, aead_instance, s.base);
    a->free(a);
}

} // namespace

// tfmsize is the number of bytes in front of the embedded crypto_tfm. The callbacks receive only
// that embedded part and use container_of to get back to the crypto_aead.
const crypto_type crypto_aead_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_aead_init_tfm,
    .show = crypto_aead_show,
    .free = crypto_aead_free_instance,
    .type = CRYPTO_ALG_TYPE_AEAD,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_aead, base),
};

crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
    return (crypto_aead *)crypto_alloc_tfm(alg_name, &crypto_aead_type, type, mask);
}

// Null and error pointers are ignored, so a cleanup path may pass on whatever crypto_alloc_aead
// returned.
void crypto_free_aead(crypto_aead *tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_aead_tfm(tfm));
}

int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    int err = crypto_aead_alg(tfm)->setkey(tfm, key, keylen);
    if (err) {
        // A rejected key locks the transform again even if an earlier key had been accepted, since
        // the old key can't be assumed intact after a failed attempt.
        crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

// The algorithm's callback can veto a length before tfm->authsize changes, so a failure keeps the
// previous length. Without a callback, any length from 0 to maxauthsize is accepted.
int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize)
{
    aead_alg *alg = crypto_aead_alg(tfm);
    if (authsize > alg->maxauthsize)
        return -EINVAL;
    if (alg->setauthsize) {
        int err = alg->setauthsize(tfm, authsize);
        if (err)
            return err;
    }
    tfm->authsize = authsize;
    return 0;
}

int crypto_aead_encrypt(aead_request *req)
{
    crypto_aead *tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_aead_alg(tfm)->encrypt(req);
}

int crypto_aead_decrypt(aead_request *req)
{
    crypto_aead *tfm = crypto_aead_reqtfm(req);
    if (crypto_aead_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    // For decryption cryptlen counts the tag as well as the text. With a 16-byte tag, a cryptlen
    // of 20 means 4 bytes of text, 16 means an empty text, and 15 is refused here, before a
    // callback could subtract the tag length and wrap around.
    if (req->cryptlen < crypto_aead_authsize(tfm))
        return -EINVAL;
    return crypto_aead_alg(tfm)->decrypt(req);
}

// One zeroed block holds the request and, behind it, the algorithm's per-request context. Its size
// is read from the transform now, so the request must only be used with a transform whose request
// size is no larger.
aead_request *aead_request_alloc(crypto_aead *tfm, gfp_t gfp)
{
    aead_request *req = (aead_request *)kzalloc(sizeof(*req) + crypto_aead_reqsize(tfm), gfp);
    if (req)
        aead_request_set_tfm(req, tfm);
    return req;
}

void aead_request_free(aead_request *req)
{
    if (!req)
        return;
    // The size to wipe comes from the transform, so a request has to be freed before its transform
    // is.
    crypto_memzero(req, sizeof(*req) + crypto_aead_reqsize(crypto_aead_reqtfm(req)));
    kfree(req);
}

static int aead_prepare_alg(aead_alg *alg)
{
    crypto_alg *base = &alg->base;
    if (alg->ivsize > 512 || alg->maxauthsize > 512 || !alg->setkey || !alg->encrypt || !alg->decrypt)
        return -EINVAL;
    // An algorithm that names no chunk size gets its block size instead.
    if (!alg->chunksize)
        alg->chunksize = base->cra_blocksize;
    base->cra_type = &crypto_aead_type;
    // Only the type bits are replaced; the other flags the algorithm set are kept.
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AEAD;
    return 0;
}

int crypto_register_aead(aead_alg *alg)
{
    int err = aead_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_aead(aead_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_aeads(aead_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_aead(&algs[i]);
        if (err) {
            // Entry i itself failed, so the rollback starts one below it. If entry 2 fails,
            // entries 1 and 0 are unregistered, in that order, and the call leaves nothing
            // registered.
            while (--i >= 0)
                crypto_unregister_aead(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_aeads(aead_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_aead(&algs[i]);
}

// On failure the instance still belongs to the caller, who has to free it, as
// aead_wrapper_register and crypto_ctr_hash_create do.
int aead_register_instance(crypto_template *tmpl, aead_instance *inst)
{
    if (!inst->free)
        return -EINVAL;
    int err = aead_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, aead_crypto_instance(inst));
}

int crypto_grab_aead(crypto_aead_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    // The frontend must be set before the grab, so that the name is looked up as an AEAD.
    spawn->base.frontend = &crypto_aead_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

crypto_aead *crypto_spawn_aead(crypto_aead_spawn *spawn)
{
    return (crypto_aead *)crypto_spawn_tfm2(&spawn->base);
}

// Returns an instance whose context is a single spawn already bound to the algorithm named in
// tb[1], or an error pointer, never null. The caller then owns the instance and releases it with
// aead_wrapper_free until registration succeeds.
aead_instance *aead_wrapper_alloc(rtattr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return (aead_instance *)ERR_PTR(err);

    aead_instance *inst = (aead_instance *)crypto_alloc_instance_mem(sizeof(*inst), sizeof(crypto_aead_spawn));
    if (!inst)
        return (aead_instance *)ERR_PTR(-ENOMEM);
    inst->free = aead_wrapper_free;
    const char *name = crypto_attr_alg_name(tb[1]);
    err = IS_ERR(name) ? (int)PTR_ERR(name)
                       : crypto_grab_aead((crypto_aead_spawn *)aead_instance_ctx(inst), aead_crypto_instance(inst),
                                          name, 0, mask);
    if (err) {
        // This also runs when the name itself was bad and no grab took place, so the drop meets a
        // spawn that was never bound.
        aead_wrapper_free(inst);
        return (aead_instance *)ERR_PTR(err);
    }
    return inst;
}

void aead_wrapper_free(aead_instance *inst)
{
    crypto_drop_spawn((crypto_spawn *)aead_instance_ctx(inst));
    kfree(inst);
}

// The wrapper's request context becomes its own reqsize bytes plus what the child needs: 100 bytes
// over a child needing 60 gives 160. The child is returned but not stored, so the caller must keep
// it and free it on exit.
crypto_aead *aead_wrapper_init_child(crypto_aead *tfm, unsigned int reqsize)
{
    crypto_aead *child = crypto_spawn_aead((crypto_aead_spawn *)aead_instance_ctx(aead_alg_instance(tfm)));
    if (!IS_ERR(child))
        crypto_aead_set_reqsize(tfm, reqsize + crypto_aead_reqsize(child));
    return child;
}

namespace {

// One list: the copied associated data, then the text of `from` after skip.
void esp_list(scatterlist list[3], scatterlist *from, u8 *assoc, unsigned int alen, unsigned int skip)
{
    sg_init_table(list, 3);
    sg_set_buf(list, assoc, alen);
    // The two spare entries are room for the fast-forwarded list. If the result lies elsewhere, it
    // is an entry of another list, and slot 1 is turned into a link to it.
    scatterlist *rest = scatterwalk_ffwd(list + 1, from, skip);
    if (rest != list + 1)
        sg_chain(list, 2, rest);
}

} // namespace

// Both lists start with the same copied buffer, so assoc must stay valid as long as either is in
// use. Note that alen bytes are copied but req->assoclen bytes are skipped: with alen 8 and
// assoclen 16, bytes 0 to 7 are copied, the text starts at byte 16, and bytes 8 to 15 appear in
// neither list.
scatterlist *crypto_esp_lists(aead_request *req, scatterlist src[3], scatterlist dst[3], u8 *assoc,
                              unsigned int alen)
{
    scatterwalk_map_and_copy(assoc, req->src, 0, alen, 0);
    esp_list(src, req->src, assoc, alen, req->assoclen);
    // For an in-place request the same list is returned for both directions and dst is left
    // unwritten, so callers can still detect the in-place case by comparing pointers.
    if (req->src == req->dst)
        return src;
    esp_list(dst, req->dst, assoc, alen, req->assoclen);
    return dst;
}

namespace {

struct ctr_hash_spawns {
    crypto_skcipher_spawn ctr;
    crypto_shash_spawn hash;
    // Points at the caller's descriptor rather than a copy, so that descriptor must outlive the
    // instance.
    const ctr_hash_kind *kind;
};

// The context is written only once both children exist. If the second spawn fails, the first child
// is freed here, so a failed init leaves nothing to clean up.
int ctr_hash_init_tfm(crypto_aead *tfm)
{
    ctr_hash_spawns *spawns = (ctr_hash_spawns *)aead_instance_ctx(aead_alg_instance(tfm));
    ctr_hash_ctx *ctx = (ctr_hash_ctx *)crypto_aead_ctx(tfm);
    crypto_shash *hash = crypto_spawn_shash(&spawns->hash);
    if (IS_ERR(hash))
        return PTR_ERR(hash);
    crypto_skcipher *ctr = crypto_spawn_skcipher(&spawns->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_shash(hash);
        return PTR_ERR(ctr);
    }
    ctx->ctr = ctr;
    ctx->hash = hash;
    // The hash adds nothing to this sum; only the family's own bytes and the counter mode's
    // request context are counted.
    crypto_aead_set_reqsize(tfm, spawns->kind->reqsize + crypto_skcipher_reqsize(ctr));
    return 0;
}

void ctr_hash_exit_tfm(crypto_aead *tfm)
{
    ctr_hash_ctx *ctx = (ctr_hash_ctx *)crypto_aead_ctx(tfm);
    crypto_free_shash(ctx->hash);
    crypto_free_skcipher(ctx->ctr);
}

void ctr_hash_free(aead_instance *inst)
{
    ctr_hash_spawns *spawns = (ctr_hash_spawns *)aead_instance_ctx(inst);
    crypto_drop_spawn(&spawns->ctr.base);
    crypto_drop_spawn(&spawns->hash.base);
    kfree(inst);
}

int ctr_hash_fill(aead_instance *inst, const ctr_hash_kind &kind, shash_alg *hash, skcipher_alg *ctr)
{
    // Counter mode over a 16-byte block cipher, and a hash the family takes.
    if (strncmp(ctr->base.cra_name, "ctr(", 4) || ctr->ivsize != 16 || ctr->base.cra_blocksize != 1 ||
        !kind.fits(hash, ctr))
        return -EINVAL;
    // The counter mode's name without "ctr(" still ends in the closing
    // parenthesis: "ctr(aes)" gives "gcm(aes)".
    if (crypto_snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s", kind.family,
                        ctr->base.cra_name + 4) >= CRYPTO_MAX_ALG_NAME ||
        crypto_snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s_base(%s,%s)", kind.family,
                        ctr->base.cra_driver_name, hash->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    // The priority is the average of the two parts: 200 for the hash and 100 for the counter mode
    // give 150.
    inst->alg.base.cra_priority = (hash->base.cra_priority + ctr->base.cra_priority) / 2;
    inst->alg.base.cra_blocksize = 1;
    inst->alg.base.cra_alignmask = ctr->base.cra_alignmask;
    inst->alg.base.cra_ctxsize = sizeof(ctr_hash_ctx);
    inst->alg.ivsize = kind.own.ivsize;
    inst->alg.chunksize = ctr->chunksize;
    inst->alg.maxauthsize = kind.own.maxauthsize;
    inst->alg.init = ctr_hash_init_tfm;
    inst->alg.exit = ctr_hash_exit_tfm;
    inst->alg.setkey = kind.own.setkey;
    inst->alg.setauthsize = kind.own.setauthsize;
    inst->alg.encrypt = kind.own.encrypt;
    inst->alg.decrypt = kind.own.decrypt;
    return 0;
}

} // namespace

// Grabs both algorithms, checks and describes the combination, then registers it. Each step runs
// only if the previous ones succeeded, and a single exit path frees the instance on any error.
int crypto_ctr_hash_create(crypto_template *tmpl, rtattr **tb, const ctr_hash_kind &kind, const char *ctr_name,
                           const char *hash_name)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask);
    if (err)
        return err;
    aead_instance *inst = (aead_instance *)crypto_alloc_instance_mem(sizeof(*inst), sizeof(ctr_hash_spawns));
    if (!inst)
        return -ENOMEM;
    inst->free = ctr_hash_free;
    ctr_hash_spawns *spawns = (ctr_hash_spawns *)aead_instance_ctx(inst);
    spawns->kind = &kind;
    err = crypto_grab_shash(&spawns->hash, aead_crypto_instance(inst), hash_name, 0, mask);
    if (!err)
        err = crypto_grab_skcipher(&spawns->ctr, aead_crypto_instance(inst), ctr_name, 0, mask);
    if (!err)
        err = ctr_hash_fill(inst, kind, crypto_spawn_shash_alg(&spawns->hash),
                            crypto_spawn_skcipher_alg(&spawns->ctr));
    if (!err)
        err = aead_register_instance(tmpl, inst);
    // ctr_hash_free drops both spawns, including one that was never grabbed because an earlier
    // step failed. After a successful registration the instance must not be freed here.
    if (err)
        ctr_hash_free(inst);
    return err;
}

// Reads the start of the transform context as the child pointer, so a wrapper using this callback
// must keep its child as the first member.
void aead_wrapper_exit_tfm(crypto_aead *tfm) { crypto_free_aead(*(crypto_aead **)crypto_aead_ctx(tfm)); }

// Does not free the instance on failure; that is left to the caller.
int aead_wrapper_fill(crypto_template *tmpl, aead_instance *inst, const aead_alg &own)
{
    aead_alg *alg = aead_wrapper_inner(inst);
    int err = crypto_inst_setname(aead_crypto_instance(inst), tmpl->name, &alg->base);
    if (err)
        return err;
    inst->alg.base.cra_priority = alg->base.cra_priority + own.base.cra_priority;
    inst->alg.base.cra_blocksize = alg->base.cra_blocksize;
    inst->alg.base.cra_alignmask = alg->base.cra_alignmask;
    inst->alg.base.cra_ctxsize = own.base.cra_ctxsize;
    // Zero in own means "inherit": a wrapper with ivsize 8 over an inner ivsize of 12 exposes 8,
    // while one with ivsize 0 exposes 12. maxauthsize follows the same rule.
    inst->alg.ivsize = own.ivsize ? own.ivsize : alg->ivsize;
    inst->alg.chunksize = alg->chunksize;
    inst->alg.maxauthsize = own.maxauthsize ? own.maxauthsize : alg->maxauthsize;
    inst->alg.init = own.init;
    inst->alg.exit = own.exit;
    inst->alg.setkey = own.setkey;
    inst->alg.setauthsize = own.setauthsize;
    inst->alg.encrypt = own.encrypt;
    inst->alg.decrypt = own.decrypt;
    return 0;
}

// Takes over the instance: on an error it has already been freed and the caller must not touch it.
int aead_wrapper_register(crypto_template *tmpl, aead_instance *inst, const aead_alg &own)
{
    int err = aead_wrapper_fill(tmpl, inst, own);
    if (!err)
        err = aead_register_instance(tmpl, inst);
    if (err)
        aead_wrapper_free(inst);
    return err;
}

// IV generators: an instance over the inner AEAD; the transform context an
// aead_geniv_ctx with the inner transform, the shared null cipher used to
// copy data, and a salt of ivsize bytes.

namespace {

int aead_geniv_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    aead_geniv_ctx *ctx = (aead_geniv_ctx *)crypto_aead_ctx(tfm);
    return crypto_aead_setkey(ctx->child, key, keylen);
}

// Only the child is updated here; crypto_aead_setauthsize records the length on the outer
// transform once this returns 0, which keeps the two in step.
int aead_geniv_setauthsize(crypto_aead *tfm, unsigned int authsize)
{
    aead_geniv_ctx *ctx = (aead_geniv_ctx *)crypto_aead_ctx(tfm);
    return crypto_aead_setauthsize(ctx->child, authsize);
}

} // namespace

// The instance comes back filled but not registered, and without init, exit, encrypt or decrypt.
// The calling template has to supply its callbacks first, since registration refuses an instance
// lacking encrypt or decrypt.
aead_instance *aead_geniv_alloc(crypto_template *tmpl, rtattr **tb)
{
    aead_instance *inst = aead_wrapper_alloc(tb);
    if (IS_ERR(inst))
        return inst;
    aead_alg *alg = aead_wrapper_inner(inst);
    // The salt follows the context structure, so the context grows with the inner IV: a 12-byte IV
    // adds 12 bytes.
    const aead_alg own = {
        .setkey = aead_geniv_setkey,
        .setauthsize = aead_geniv_setauthsize,
        .base = { .cra_ctxsize = (unsigned int)sizeof(aead_geniv_ctx) + alg->ivsize },
    };
    // An IV generator needs an IV to generate.
    int err = alg->ivsize < sizeof(u64) ? -EINVAL : aead_wrapper_fill(tmpl, inst, own);
    if (err) {
        aead_wrapper_free(inst);
        return (aead_instance *)ERR_PTR(err);
    }
    return inst;
}

// A transform's init callback calls this to take the null cipher and the child. The request
// context reserves a whole aead_request for the inner call, followed by the child's own request
// context.
int aead_init_geniv(crypto_aead *tfm)
{
    aead_geniv_ctx *ctx = (aead_geniv_ctx *)crypto_aead_ctx(tfm);
    crypto_sync_skcipher *null = crypto_get_default_null_skcipher();
    if (IS_ERR(null))
        return PTR_ERR(null);
    crypto_aead *child = aead_wrapper_init_child(tfm, sizeof(aead_request));
    if (IS_ERR(child)) {
        // The null cipher is a counted shared object, so the reference taken above has to be given
        // back when the child can't be created.
        crypto_put_default_null_skcipher();
        return PTR_ERR(child);
    }
    ctx->sknull = null;
    ctx->child = child;
    return 0;
}

void aead_exit_geniv(crypto_aead *tfm)
{
    aead_geniv_ctx *ctx = (aead_geniv_ctx *)crypto_aead_ctx(tfm);
    crypto_free_aead(ctx->child);
    crypto_put_default_null_skcipher();
}
