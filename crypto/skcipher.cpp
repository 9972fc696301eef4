// Symmetric ciphers over scatter lists, and the simple instances that wrap
// a single-block cipher in a mode of operation.
#include "internal.h"

#include <kavro/slab.h>

namespace {

skcipher_alg *__crypto_skcipher_alg(crypto_alg *alg) { return container_of(alg, skcipher_alg, base); }

void crypto_skcipher_exit_tfm(crypto_tfm *tfm)
{
    crypto_skcipher *sk = container_of(tfm, crypto_skcipher, base);
    crypto_skcipher_alg(sk)->exit(sk);
}

int crypto_skcipher_init_tfm(crypto_tfm *tfm)
{
    crypto_skcipher *sk = container_of(tfm, crypto_skcipher, base);
    skcipher_alg *alg = crypto_skcipher_alg(sk);
    // A minimum key size of 0 marks a cipher that works without a key, so only the others start
    // out locked until setkey succeeds.
    if (alg->min_keysize)
        crypto_tfm_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    if (alg->exit)
        tfm->exit = crypto_skcipher_exit_tfm;
    return alg->init ? alg->init(sk) : 0;
}

void crypto_skcipher_show(crypto_text *t, crypto_alg *alg)
{
    // Runs after crypto_show_alg has printed the lines common to all types. The chunk and walk
    // sizes shown are the values after skcipher_prepare_alg has filled in defaults.
    skcipher_alg *s = __crypto_skcipher_alg(alg);
    crypto_text_printf(t, "type         : skcipher\n");
    crypto_text_printf(t, "async        : %s\n", (alg->cra_flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
    crypto_text_printf(t, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_text_printf(t, "min keysize  : %u\n", s->min_keysize);
    crypto_text_printf(t, "max keysize  : %u\n", s->max_keysize);
    crypto_text_printf(t, "ivsize       : %u\n", s->ivsize);
    crypto_text_printf(t, "chunksize    : %u\n", s->chunksize);
    crypto_text_printf(t, "walksize     : %u\n", s->walksize);
}

void crypto_skcipher_free_instance(crypto_instance *inst)
{
    // The hook is called untested; skcipher_register_instance makes sure it is set.
    skcipher_instance *s = container_of(inst, skcipher_instance, s.base);
    s->free(s);
}

} // namespace

// As with the other types, tfmsize must stay the offset of base in crypto_skcipher, since the init
// and exit hooks recover the outer object from that member.
const crypto_type crypto_skcipher_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_skcipher_init_tfm,
    .show = crypto_skcipher_show,
    .free = crypto_skcipher_free_instance,
    .type = CRYPTO_ALG_TYPE_SKCIPHER,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_skcipher, base),
};

unsigned int crypto_sg_len(scatterlist *sg)
{
    unsigned int n = 0;
    for (; sg; sg = sg_next(sg))
        n += sg->length;
    return n;
}

// Copies len bytes between lists whose entries may be cut at different places. The same list on
// both sides means the data is already in position.
int crypto_sg_move(scatterlist *dst, scatterlist *src, unsigned int len)
{
    if (dst == src || !len)
        return 0;
    return crypto_sg_walk_pair(dst, src, len, [](u8 *d, const u8 *s, unsigned int n) {
        // memmove keeps one piece correct when its source and destination overlap. It does not
        // help when a piece overwrites source bytes that a later piece still has to read.
        memmove(d, s, n);
        return 0;
    });
}

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
    return (crypto_skcipher *)crypto_alloc_tfm(alg_name, &crypto_skcipher_type, type, mask);
}

crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask)
{
    // Only synchronous algorithms whose requests fit on the stack.
    if ((type | mask) & CRYPTO_ALG_ASYNC)
        return (crypto_sync_skcipher *)ERR_PTR(-EINVAL);
    // The bit is set in mask but clear in type, which asks the lookup for algorithms that have the
    // asynchronous flag off.
    mask |= CRYPTO_ALG_ASYNC;
    crypto_skcipher *tfm = crypto_alloc_skcipher(alg_name, type, mask);
    // The request size belongs to the transform and can be read only once that exists, so an
    // oversized one is found here and freed again.
    if (!IS_ERR(tfm) && crypto_skcipher_reqsize(tfm) > MAX_SYNC_SKCIPHER_REQSIZE) {
        crypto_free_skcipher(tfm);
        return (crypto_sync_skcipher *)ERR_PTR(-EINVAL);
    }
    return (crypto_sync_skcipher *)tfm;
}

void crypto_free_skcipher(crypto_skcipher *tfm)
{
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_skcipher_tfm(tfm));
}

int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
    skcipher_alg *alg = crypto_skcipher_alg(tfm);
    // Checked before the hook runs, so a bad length leaves the current key and flag as they were.
    // With limits 16 and 32, lengths 15 and 33 stop here, while 24 goes on and the hook may still
    // refuse it.
    if (keylen < alg->min_keysize || keylen > alg->max_keysize)
        return -EINVAL;
    int err = alg->setkey ? alg->setkey(tfm, key, keylen) : 0;
    if (err) {
        // The hook may have damaged the old key, so encryption and decryption are blocked until a
        // good key is set. Ciphers with no minimum key size stay usable.
        if (alg->min_keysize)
            crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_skcipher_encrypt(skcipher_request *req)
{
    crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
    // Encrypt and decrypt both refuse a transform that is still waiting for its key, so the
    // algorithm hooks need not test for it.
    if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->encrypt(req);
}

int crypto_skcipher_decrypt(skcipher_request *req)
{
    crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
    if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_skcipher_alg(tfm)->decrypt(req);
}

skcipher_request *skcipher_request_alloc(crypto_skcipher *tfm, gfp_t gfp)
{
    // The request and the algorithm's per-request context share one block. The transform is stored
    // straight away because skcipher_request_free reads the context size through it.
    skcipher_request *req = (skcipher_request *)kzalloc(sizeof(*req) + crypto_skcipher_reqsize(tfm), gfp);
    if (req)
        skcipher_request_set_tfm(req, tfm);
    return req;
}

void skcipher_request_free(skcipher_request *req)
{
    if (!req)
        return;
    // The size is worked out before the wipe clears the transform pointer it comes from. The
    // request must still point to a transform with the same request size as at allocation, and
    // that transform must still be alive.
    crypto_memzero(req, sizeof(*req) + crypto_skcipher_reqsize(crypto_skcipher_reqtfm(req)));
    kfree(req);
}

static int skcipher_prepare_alg(skcipher_alg *alg)
{
    crypto_alg *base = &alg->base;
    if (alg->ivsize > 512 || alg->min_keysize > alg->max_keysize || !alg->encrypt || !alg->decrypt)
        return -EINVAL;
    // The order matters, as each default feeds the next. A block size of 16 with both fields 0
    // gives chunk and walk sizes of 16; a block size of 1 with a chunk size of 16 gives a walk
    // size of 16. An explicit walk size of 8 with a chunk size of 16 is refused.
    if (!alg->chunksize)
        alg->chunksize = base->cra_blocksize;
    if (!alg->walksize)
        alg->walksize = alg->chunksize;
    if (alg->walksize < alg->chunksize)
        return -EINVAL;
    base->cra_type = &crypto_skcipher_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SKCIPHER;
    return 0;
}

int crypto_register_skcipher(skcipher_alg *alg)
{
    int err = skcipher_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_skcipher(skcipher_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_skciphers(skcipher_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_skcipher(&algs[i]);
        if (err) {
            // Undoes the earlier entries in reverse, so the array is registered as a whole or not
            // at all.
            while (--i >= 0)
                crypto_unregister_skcipher(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_skciphers(skcipher_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_skcipher(&algs[i]);
}

int skcipher_register_instance(crypto_template *tmpl, skcipher_instance *inst)
{
    // Needed by crypto_skcipher_free_instance. On this or a later error the instance is not freed
    // here.
    if (!inst->free)
        return -EINVAL;
    int err = skcipher_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}

int crypto_grab_skcipher(crypto_skcipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type,
                         u32 mask)
{
    // Selects the type that crypto_spawn_skcipher relies on for its cast.
    spawn->base.frontend = &crypto_skcipher_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

crypto_skcipher *crypto_spawn_skcipher(crypto_skcipher_spawn *spawn)
{
    return (crypto_skcipher *)crypto_spawn_tfm2(&spawn->base);
}

// Single-block ciphers as spawns.

int crypto_grab_cipher(crypto_cipher_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    // Forces the type field to the single-block cipher type and makes the mask compare all of it,
    // whatever type the caller passed. There is no frontend, so crypto_spawn_cipher has to give
    // the type and mask itself.
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    spawn->base.frontend = nullptr;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

crypto_cipher *crypto_spawn_cipher(crypto_cipher_spawn *spawn)
{
    return __crypto_cipher_cast(crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK));
}

// The simple instance: one cipher spawn in the instance context, the
// cipher transform in the transform context.

namespace {

int skcipher_setkey_simple(crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
    // The length was already checked by crypto_skcipher_setkey against limits copied from this
    // same cipher.
    crypto_cipher *cipher = skcipher_cipher_simple(tfm);
    return crypto_cipher_setkey(cipher, key, keylen);
}

// Gives each mode transform a cipher transform of its own, so two users of one instance can hold
// different keys. The pointer is stored only on success; skcipher_exit_tfm_simple frees it.
int skcipher_init_tfm_simple(crypto_skcipher *tfm)
{
    skcipher_instance *inst = skcipher_alg_instance(tfm);
    crypto_cipher_spawn *spawn = (crypto_cipher_spawn *)skcipher_instance_ctx(inst);
    crypto_cipher *cipher = crypto_spawn_cipher(spawn);
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    *(crypto_cipher **)crypto_skcipher_ctx(tfm) = cipher;
    return 0;
}

void skcipher_exit_tfm_simple(crypto_skcipher *tfm) { crypto_free_cipher(skcipher_cipher_simple(tfm)); }

void skcipher_free_instance_simple(skcipher_instance *inst)
{
    // The spawn lies inside the instance's memory, so it must be dropped before that memory goes.
    crypto_drop_spawn((crypto_spawn *)skcipher_instance_ctx(inst));
    kfree(inst);
}

} // namespace

// Builds an instance around the cipher named in tb but does not register it. The caller adds the
// encrypt and decrypt hooks, without which skcipher_prepare_alg refuses it, and then calls
// skcipher_register_instance. Failures come back as error pointers, not null.
skcipher_instance *skcipher_alloc_instance_simple(crypto_template *tmpl, rtattr **tb)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);
    if (err)
        return (skcipher_instance *)ERR_PTR(err);

    // The instance context holds just the spawn; the cipher transform is kept per transform, not
    // per instance.
    skcipher_instance *inst =
        (skcipher_instance *)crypto_alloc_instance_mem(sizeof(skcipher_instance), sizeof(crypto_cipher_spawn));
    if (!inst)
        return (skcipher_instance *)ERR_PTR(-ENOMEM);
    crypto_cipher_spawn *spawn = (crypto_cipher_spawn *)skcipher_instance_ctx(inst);
    inst->free = skcipher_free_instance_simple;

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name)) {
        err = PTR_ERR(name);
        goto err_free;
    }
    err = crypto_grab_cipher(spawn, skcipher_crypto_instance(inst), name, 0, mask);
    if (err)
        goto err_free;
    {
        // The inner block ends the scope of cipher_alg before err_free, because C++ does not allow
        // the earlier gotos to jump past its initialisation into a place where it is still
        // visible.
        crypto_alg *cipher_alg = crypto_spawn_cipher_alg(spawn);
        err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher_alg);
        if (err)
            goto err_free;
        // Defaults taken from the cipher: one with 16-byte blocks gives a block size and an IV
        // size of 16. A mode with other needs has to change them before registering.
        inst->alg.base.cra_blocksize = cipher_alg->cra_blocksize;
        inst->alg.base.cra_alignmask = cipher_alg->cra_alignmask;
        inst->alg.base.cra_priority = cipher_alg->cra_priority;
        inst->alg.min_keysize = cipher_alg->cra_cipher.cia_min_keysize;
        inst->alg.max_keysize = cipher_alg->cra_cipher.cia_max_keysize;
        inst->alg.ivsize = cipher_alg->cra_blocksize;
        // Room for the single pointer that skcipher_init_tfm_simple stores.
        inst->alg.base.cra_ctxsize = sizeof(crypto_cipher *);
        inst->alg.setkey = skcipher_setkey_simple;
        inst->alg.init = skcipher_init_tfm_simple;
        inst->alg.exit = skcipher_exit_tfm_simple;
    }
    return inst;

err_free:
    skcipher_free_instance_simple(inst);
    return (skcipher_instance *)ERR_PTR(err);
}
