// Compression through requests over scatter lists (acomp), and synchronous
// compressors on linear buffers (scomp) served through the same interface.
//
// A request on a synchronous compressor copies its source list into a
// linear scratch buffer, runs the algorithm into a second one and copies
// the result out to the destination list. The scratch pair is shared by
// all such transforms under a lock (the kernel has one CPU worth of them
// until per-CPU data exists) and lives while any scomp transform does.
#include "internal.h"

#include <kavro/slab.h>

namespace {

// Gives callers one request interface over two kinds of compressor. When a transform is set up,
// its compress and decompress pointers are aimed either at the algorithm's own request functions
// or at a bridge that owns an inner scomp transform and works through the shared scratch pair. One
// lock guards the scratch user count and the buffers' lifetime, another guards their contents
// during a run. A request is sized from its transform and looks it up again when run and freed, so
// it must be freed before the transform is.
struct scomp_scratch {
    spinlock_t lock;
    u8 *src;
    u8 *dst;
    int users;
};

scomp_scratch scratch = { __SPIN_LOCK_UNLOCKED(scratch.lock), nullptr, nullptr, 0 };
DEFINE_SPINLOCK(scratch_users_lock);

// Only the step from 0 to 1 users allocates; later users find the buffers in place. Each success
// must be matched by one scomp_scratch_put.
int scomp_scratch_get()
{
    spin_guard g(&scratch_users_lock);
    if (scratch.users++)
        return 0;
    scratch.src = (u8 *)kmalloc(SCOMP_SCRATCH_SIZE, GFP_KERNEL);
    scratch.dst = (u8 *)kmalloc(SCOMP_SCRATCH_SIZE, GFP_KERNEL);
    if (!scratch.src || !scratch.dst) {
        // One of the two may have been allocated, so both are released. Dropping the count back to
        // 0 makes the next caller try the allocation again.
        kfree(scratch.src);
        kfree(scratch.dst);
        scratch.src = scratch.dst = nullptr;
        scratch.users--;
        return -ENOMEM;
    }
    return 0;
}

// The last user frees the pair and clears the pointers. The caller must be done with its own runs
// by then.
void scomp_scratch_put()
{
    spin_guard g(&scratch_users_lock);
    if (--scratch.users)
        return;
    kfree(scratch.src);
    kfree(scratch.dst);
    scratch.src = scratch.dst = nullptr;
}

acomp_alg *__crypto_acomp_alg(crypto_alg *alg) { return container_of(alg, acomp_alg, base); }
scomp_alg *__crypto_scomp_alg(crypto_alg *alg) { return container_of(alg, scomp_alg, base); }
crypto_acomp *acomp_of(crypto_tfm *tfm) { return container_of(tfm, crypto_acomp, base); }

// The request context of an acomp transform over a synchronous compressor
// holds the algorithm's context (its work memory).
struct scomp_req_ctx {
    void *ctx;
};

// Returns 0 or a negative error. On entry dlen is the room at the destination; on success it
// becomes the number of bytes produced.
int scomp_acomp_run(acomp_req *req, bool compress)
{
    crypto_acomp *tfm = crypto_acomp_reqtfm(req);
    crypto_scomp *scomp = tfm->scomp;
    scomp_alg *alg = __crypto_scomp_alg(scomp->base.__crt_alg);
    void *ctx = ((scomp_req_ctx *)acomp_request_ctx(req))->ctx;

    // Input has to fit the scratch buffer in one piece, so a larger source is refused, not split.
    if (!req->src || !req->slen || req->slen > SCOMP_SCRATCH_SIZE)
        return -EINVAL;
    if (req->dst && !req->dlen)
        return -EINVAL;
    // The algorithm writes into scratch.dst, so the room it is told about must not exceed that
    // buffer. The lowered value stays in the request even if the run then fails.
    if (!req->dlen || req->dlen > SCOMP_SCRATCH_SIZE)
        req->dlen = SCOMP_SCRATCH_SIZE;

    // Held from the first copy to the last, because another request would otherwise overwrite the
    // source or the result between steps.
    spin_lock(&scratch.lock);
    // A short count means the source list holds fewer bytes than slen promises.
    if (sg_pcopy_to_buffer(req->src, scratch.src, req->slen, 0) != req->slen) {
        spin_unlock(&scratch.lock);
        return -EINVAL;
    }
    unsigned int dlen = req->dlen;
    int ret = compress ? alg->compress(scomp, scratch.src, req->slen, scratch.dst, &dlen, ctx)
                       : alg->decompress(scomp, scratch.src, req->slen, scratch.dst, &dlen, ctx);
    if (!ret) {
        // A destination list too short for the result gives a short count here. dlen is then left
        // as it was, though part of the result may already be in the list.
        if (!req->dst || sg_pcopy_from_buffer(req->dst, scratch.dst, dlen, 0) != dlen)
            ret = -ENOSPC;
        else
            req->dlen = dlen;
    }
    spin_unlock(&scratch.lock);
    return ret;
}

int scomp_acomp_compress(acomp_req *req) { return scomp_acomp_run(req, true); }
int scomp_acomp_decompress(acomp_req *req) { return scomp_acomp_run(req, false); }

void crypto_acomp_exit_tfm(crypto_tfm *tfm)
{
    // A non-null scomp marks a transform over a synchronous compressor. The inner transform goes
    // first and the scratch reference last, the reverse of the order in crypto_acomp_init_tfm.
    crypto_acomp *acomp = acomp_of(tfm);
    if (acomp->scomp) {
        crypto_destroy_tfm(acomp->scomp, &acomp->scomp->base);
        acomp->scomp = nullptr;
        scomp_scratch_put();
        return;
    }
    acomp_alg *alg = __crypto_acomp_alg(tfm->__crt_alg);
    if (alg->exit)
        alg->exit(acomp);
}

int crypto_acomp_init_tfm(crypto_tfm *tfm)
{
    crypto_acomp *acomp = acomp_of(tfm);
    crypto_alg *calg = tfm->__crt_alg;
    tfm->exit = crypto_acomp_exit_tfm;

    // The bridge case: scratch reference, algorithm reference, inner transform. A failure undoes
    // the steps already taken, in reverse, and acomp->scomp is set only once nothing more can
    // fail.
    if (calg->cra_type == &crypto_scomp_type) {
        int err = scomp_scratch_get();
        if (err)
            return err;
        crypto_mod_get(calg);
        void *mem = crypto_create_tfm_node(calg, &crypto_scomp_type, tfm->node);
        if (IS_ERR(mem)) {
            crypto_mod_put(calg);
            scomp_scratch_put();
            return PTR_ERR(mem);
        }
        acomp->scomp = (crypto_scomp *)mem;
        acomp->compress = scomp_acomp_compress;
        acomp->decompress = scomp_acomp_decompress;
        // Room in each request for the work memory pointer that acomp_request_alloc fills in.
        acomp->reqsize = sizeof(scomp_req_ctx);
        return 0;
    }

    // The algorithm takes requests directly, so its functions are used as they are and its own
    // init, if it has one, decides the result.
    acomp_alg *alg = __crypto_acomp_alg(calg);
    acomp->compress = alg->compress;
    acomp->decompress = alg->decompress;
    acomp->reqsize = alg->reqsize;
    return alg->init ? alg->init(acomp) : 0;
}

unsigned int crypto_acomp_extsize(crypto_alg *alg)
{
    // Over a synchronous compressor the outer transform needs no algorithm context, since that
    // belongs to the inner one, which crypto_scomp_type sizes.
    return alg->cra_type == &crypto_scomp_type ? 0 : crypto_alg_extsize(alg);
}

void crypto_acomp_show(crypto_text *t, crypto_alg *) { crypto_text_printf(t, "type         : acomp\n"); }
void crypto_scomp_show(crypto_text *t, crypto_alg *) { crypto_text_printf(t, "type         : scomp\n"); }
int crypto_scomp_init_tfm(crypto_tfm *) { return 0; }

} // namespace

// Algorithms of both kinds are opened through this type, hence the cra_type tests in its size and
// init callbacks. tfmsize is the offset of base inside crypto_acomp, the same distance acomp_of
// steps back.
const crypto_type crypto_acomp_type = {
    .ctxsize = nullptr,
    .extsize = crypto_acomp_extsize,
    .init_tfm = crypto_acomp_init_tfm,
    .show = crypto_acomp_show,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_ACOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_ACOMPRESS_MASK,
    .tfmsize = offsetof(crypto_acomp, base),
};

const crypto_type crypto_scomp_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_scomp_init_tfm,
    .show = crypto_scomp_show,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_SCOMPRESS,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_scomp, base),
};

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask)
{
    return crypto_alloc_acomp_node(alg_name, type, mask, -1);
}

crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node)
{
    return (crypto_acomp *)crypto_alloc_tfm_node(alg_name, &crypto_acomp_type, type, mask, node);
}

void crypto_free_acomp(crypto_acomp *tfm)
{
    // Error pointers and null are accepted, so the result of a failed allocation can be passed in.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_acomp_tfm(tfm));
}

acomp_req *acomp_request_alloc(crypto_acomp *tfm)
{
    // The context area directly depends on this transform's reqsize, so a request cannot be moved
    // to another transform.
    acomp_req *req = (acomp_req *)kzalloc(sizeof(*req) + tfm->reqsize, GFP_KERNEL);
    if (!req)
        return nullptr;
    req->base.tfm = crypto_acomp_tfm(tfm);
    if (tfm->scomp) {
        scomp_alg *alg = __crypto_scomp_alg(tfm->scomp->base.__crt_alg);
        // Without alloc_ctx the context is null, which IS_ERR does not treat as a failure; only an
        // error pointer makes the allocation fail.
        void *ctx = alg->alloc_ctx ? alg->alloc_ctx(tfm->scomp) : nullptr;
        if (IS_ERR(ctx)) {
            kfree(req);
            return nullptr;
        }
        ((scomp_req_ctx *)acomp_request_ctx(req))->ctx = ctx;
    }
    return req;
}

void acomp_request_free(acomp_req *req)
{
    if (!req)
        return;
    crypto_acomp *tfm = crypto_acomp_reqtfm(req);
    if (tfm->scomp) {
        scomp_alg *alg = __crypto_scomp_alg(tfm->scomp->base.__crt_alg);
        // The context pointer is stored inside the request, so it must be read and released before
        // the request's memory goes.
        void *ctx = ((scomp_req_ctx *)acomp_request_ctx(req))->ctx;
        if (alg->free_ctx)
            alg->free_ctx(tfm->scomp, ctx);
    }
    kfree(req);
}

int crypto_acomp_compress(acomp_req *req) { return crypto_acomp_reqtfm(req)->compress(req); }
int crypto_acomp_decompress(acomp_req *req) { return crypto_acomp_reqtfm(req)->decompress(req); }

int crypto_register_acomp(acomp_alg *alg)
{
    if (!alg->compress || !alg->decompress)
        return -EINVAL;
    alg->base.cra_type = &crypto_acomp_type;
    // Type bits set by the caller are replaced, while the other flags are kept.
    alg->base.cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    alg->base.cra_flags |= CRYPTO_ALG_TYPE_ACOMPRESS;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_acomp(acomp_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_acomps(acomp_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_acomp(&algs[i]);
        if (err) {
            // The failed entry was never registered, so the rollback starts just before it: if
            // entry 2 fails, entries 1 and 0 are removed, in that order.
            while (--i >= 0)
                crypto_unregister_acomp(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_acomps(acomp_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_acomp(&algs[i]);
}

int crypto_register_scomp(scomp_alg *alg)
{
    if (!alg->compress || !alg->decompress)
        return -EINVAL;
    // This type pointer is what crypto_acomp_init_tfm later tests to choose the bridge.
    alg->base.cra_type = &crypto_scomp_type;
    alg->base.cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    alg->base.cra_flags |= CRYPTO_ALG_TYPE_SCOMPRESS;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_scomp(scomp_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_scomps(scomp_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_scomp(&algs[i]);
        if (err) {
            // All or nothing, as for the acomp arrays: on error none of the entries from this call
            // stays registered.
            while (--i >= 0)
                crypto_unregister_scomp(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_scomps(scomp_alg *algs, int count)
{
    // Last registered, first removed.
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_scomp(&algs[i]);
}
