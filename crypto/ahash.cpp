// Request-based message digests over scatter lists. A synchronous hash is
// served through this interface too: the transform then drives an inner
// shash transform with the descriptor in the request context.
#include "internal.h"

#include <kavro/slab.h>

namespace {

// Offers one request-based digest interface over two kinds of algorithm: native ahash algorithms,
// called through their callbacks, and synchronous shash ones, driven through an inner transform.
// Which kind a transform has is settled when it is set up, and from then on a non-null shash
// member selects the path in every operation. Running state lives in the request's context, so one
// request has to carry a message from init through update to final. init and digest refuse to
// start while a key is missing.
bool ahash_is_shash(crypto_alg *alg) { return alg->cra_type == &crypto_shash_type; }

crypto_ahash *ahash_of(crypto_tfm *tfm) { return container_of(tfm, crypto_ahash, base); }

ahash_alg *__crypto_ahash_alg(crypto_alg *alg) { return container_of(alg, ahash_alg, base); }

// The descriptor occupies the start of the request context, and the hash state in it persists
// between calls. Only the tfm pointer is written again, so calling this in mid-message doesn't
// disturb the state.
shash_desc *ahash_shash_desc(ahash_request *req)
{
    shash_desc *desc = (shash_desc *)ahash_request_ctx(req);
    desc->tfm = crypto_ahash_reqtfm(req)->shash;
    return desc;
}

void crypto_ahash_exit_tfm(crypto_tfm *tfm)
{
    crypto_ahash *hash = ahash_of(tfm);
    // The shash case must return before the lookup below: its algorithm is embedded in a shash
    // algorithm, so container_of for an ahash_alg would give a wrong pointer.
    if (hash->shash) {
        crypto_free_shash(hash->shash);
        hash->shash = nullptr;
        return;
    }
    ahash_alg *alg = __crypto_ahash_alg(tfm->__crt_alg);
    if (alg->exit_tfm)
        alg->exit_tfm(hash);
}

int crypto_ahash_init_tfm(crypto_tfm *tfm)
{
    crypto_ahash *hash = ahash_of(tfm);
    crypto_alg *calg = tfm->__crt_alg;
    tfm->exit = crypto_ahash_exit_tfm;

    if (ahash_is_shash(calg)) {
        // The inner transform takes its own reference to the algorithm.
        crypto_mod_get(calg);
        void *mem = crypto_create_tfm_node(calg, &crypto_shash_type, tfm->node);
        if (IS_ERR(mem)) {
            // No inner transform exists to hold the extra reference, so it is given back here.
            crypto_mod_put(calg);
            return PTR_ERR(mem);
        }
        crypto_shash *shash = (crypto_shash *)mem;
        hash->shash = shash;
        hash->digestsize = crypto_shash_digestsize(shash);
        // Makes room in each request for the descriptor that ahash_shash_desc places there,
        // together with its hash state.
        hash->reqsize = sizeof(shash_desc) + crypto_shash_descsize(shash);
        // Copies just the key flag from the inner transform, because ahash_needs_key looks only at
        // the outer one.
        tfm->crt_flags |= crypto_shash_get_flags(shash) & CRYPTO_TFM_NEED_KEY;
        return 0;
    }

    ahash_alg *alg = __crypto_ahash_alg(calg);
    hash->digestsize = alg->digestsize;
    if (alg->setkey && !(calg->cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
        tfm->crt_flags |= CRYPTO_TFM_NEED_KEY;
    return alg->init_tfm ? alg->init_tfm(hash) : 0;
}

// A wrapped shash keeps its context in the inner transform, so the outer one needs no extra space.
unsigned int crypto_ahash_extsize(crypto_alg *alg)
{
    return ahash_is_shash(alg) ? 0 : crypto_alg_extsize(alg);
}

void crypto_ahash_show(crypto_text *t, crypto_alg *alg)
{
    crypto_text_printf(t, "type         : ahash\n");
    crypto_text_printf(t, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    crypto_text_printf(t, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_text_printf(t, "digestsize   : %u\n", __crypto_ahash_alg(alg)->digestsize);
}

void crypto_ahash_free_instance(crypto_instance *inst)
{
    ahash_instance *a = container_of(inst, ahash_instance, s.base);
    a->free(a);
}

bool ahash_needs_key(ahash_request *req)
{
    return crypto_ahash_reqtfm(req)->base.crt_flags & CRYPTO_TFM_NEED_KEY;
}

} // namespace

// The lookup mask is CRYPTO_ALG_TYPE_AHASH_MASK rather than the full type mask, so a synchronous
// hash can match as well and reach crypto_ahash_init_tfm.
const crypto_type crypto_ahash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .free = crypto_ahash_free_instance,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
};

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return (crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}

void crypto_free_ahash(crypto_ahash *tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}

int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    int err;
    if (tfm->shash) {
        err = crypto_shash_setkey(tfm->shash, key, keylen);
    } else {
        ahash_alg *alg = __crypto_ahash_alg(tfm->base.__crt_alg);
        err = alg->setkey ? alg->setkey(tfm, key, keylen) : -ENOSYS;
    }
    if (err) {
        if (!(tfm->base.__crt_alg->cra_flags & CRYPTO_ALG_OPTIONAL_KEY))
            crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    // The outer flag has to be cleared even when the inner transform took the key, since init and
    // digest test the outer copy.
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_ahash_init(ahash_request *req)
{
    if (ahash_needs_key(req))
        return -ENOKEY;
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->shash)
        return crypto_shash_init(ahash_shash_desc(req));
    return __crypto_ahash_alg(tfm->base.__crt_alg)->init(req);
}

// There is no key check here or in final; init has already made it, and both rely on init having
// run on this request.
int crypto_ahash_update(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->shash)
        return crypto_shash_update_sg(ahash_shash_desc(req), req->src, 0, req->nbytes);
    return __crypto_ahash_alg(tfm->base.__crt_alg)->update(req);
}

int crypto_ahash_final(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->shash)
        return crypto_shash_final(ahash_shash_desc(req), req->result);
    return __crypto_ahash_alg(tfm->base.__crt_alg)->final(req);
}

// Hashes the request's data and finishes in one call. finup is optional for an algorithm; without
// it, update and final run in turn, and final is skipped if update fails.
int crypto_ahash_finup(ahash_request *req)
{
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->shash) {
        int err = crypto_ahash_update(req);
        return err ? err : crypto_ahash_final(req);
    }
    ahash_alg *alg = __crypto_ahash_alg(tfm->base.__crt_alg);
    if (alg->finup)
        return alg->finup(req);
    int err = alg->update(req);
    return err ? err : alg->final(req);
}

// Does a whole message in one call, using the algorithm's digest callback if there is one.
// Otherwise it runs init and then crypto_ahash_finup, which has its own fallback, so init, update
// and final are all an algorithm must provide.
int crypto_ahash_digest(ahash_request *req)
{
    if (ahash_needs_key(req))
        return -ENOKEY;
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if (tfm->shash) {
        int err = crypto_ahash_init(req);
        return err ? err : crypto_ahash_finup(req);
    }
    ahash_alg *alg = __crypto_ahash_alg(tfm->base.__crt_alg);
    if (alg->digest)
        return alg->digest(req);
    int err = alg->init(req);
    return err ? err : crypto_ahash_finup(req);
}

// The context size is taken from the transform at this moment, and the request is bound to that
// transform.
ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp)
{
    ahash_request *req = (ahash_request *)kzalloc(sizeof(*req) + crypto_ahash_reqsize(tfm), gfp);
    if (req)
        req->base.tfm = crypto_ahash_tfm(tfm);
    return req;
}

void ahash_request_free(ahash_request *req)
{
    if (!req)
        return;
    // The context can hold hash state, so it is wiped before release. The size comes from the
    // transform, which therefore has to outlive the request.
    crypto_memzero(req, sizeof(*req) + crypto_ahash_reqsize(crypto_ahash_reqtfm(req)));
    kfree(req);
}

static int ahash_prepare_alg(ahash_alg *alg)
{
    crypto_alg *base = &alg->base;
    if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->statesize > HASH_MAX_STATESIZE)
        return -EINVAL;
    // These three are called without null checks, while setkey, finup, digest, init_tfm and
    // exit_tfm are tested before use.
    if (!alg->init || !alg->update || !alg->final)
        return -EINVAL;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

int crypto_register_ahash(ahash_alg *alg)
{
    int err = ahash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_ahash(ahash_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_ahashes(ahash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_ahash(&algs[i]);
        if (err) {
            // Undoes the entries already registered, newest first, so a failure leaves none of the
            // array registered.
            while (--i >= 0)
                crypto_unregister_ahash(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_ahashes(ahash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_ahash(&algs[i]);
}

int ahash_register_instance(crypto_template *tmpl, ahash_instance *inst)
{
    // crypto_ahash_free_instance calls this callback unchecked, so an instance without one is
    // refused. On any error the instance stays with the caller.
    if (!inst->free)
        return -EINVAL;
    int err = ahash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
