// Synchronous message digests over linear buffers.
#include "internal.h"

#include <kavro/slab.h>

namespace {

// Doubles as a marker: shash_needs_key compares against this address to tell unkeyed hashes apart.
// shash_prepare_alg puts it in place of a null setkey; a hook left null would make the hash count
// as keyed.
int shash_no_setkey(crypto_shash *, const u8 *, unsigned int) { return -ENOSYS; }

bool shash_needs_key(shash_alg *alg)
{
    return alg->setkey != shash_no_setkey && !(alg->base.cra_flags & CRYPTO_ALG_OPTIONAL_KEY);
}

int shash_default_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    shash_alg *alg = crypto_shash_alg(desc->tfm);
    int err = alg->update(desc, data, len);
    return err ? err : alg->final(desc, out);
}

// Goes through alg->finup rather than update and final, so an algorithm with its own combined last
// step gets to use it. The hook is filled in by shash_prepare_alg when the algorithm has none.
int shash_default_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    shash_alg *alg = crypto_shash_alg(desc->tfm);
    int err = alg->init(desc);
    return err ? err : alg->finup(desc, data, len, out);
}

// The exported state is a raw copy of the descriptor context, so it only makes sense to an
// importer with the same context layout.
int shash_default_export(shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

int shash_default_import(shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

// Installed only when the algorithm has an exit hook, which is why the pointer is not tested here.
void crypto_shash_exit_tfm(crypto_tfm *tfm)
{
    crypto_shash *hash = container_of(tfm, crypto_shash, base);
    crypto_shash_alg(hash)->exit_tfm(hash);
}

int crypto_shash_init_tfm(crypto_tfm *tfm)
{
    crypto_shash *hash = container_of(tfm, crypto_shash, base);
    shash_alg *alg = crypto_shash_alg(hash);
    // Set before the init hook runs, because a wrapper's hook may replace it with a larger size
    // that counts the hash inside it.
    hash->descsize = alg->descsize;
    if (shash_needs_key(alg))
        crypto_tfm_set_flags(tfm, CRYPTO_TFM_NEED_KEY);
    if (alg->exit_tfm)
        tfm->exit = crypto_shash_exit_tfm;
    if (!alg->init_tfm)
        return 0;
    int err = alg->init_tfm(hash);
    if (err)
        return err;
    // The init hook may have grown the descriptor (wrappers of other hashes).
    if (hash->descsize > HASH_MAX_DESCSIZE) {
        // The init hook has already succeeded at this point, so its work is undone before the
        // transform is refused.
        if (alg->exit_tfm)
            alg->exit_tfm(hash);
        return -EINVAL;
    }
    return 0;
}

void crypto_shash_show(crypto_text *t, crypto_alg *alg)
{
    shash_alg *salg = __crypto_shash_alg(alg);
    crypto_text_printf(t, "type         : shash\n");
    crypto_text_printf(t, "blocksize    : %u\n", alg->cra_blocksize);
    crypto_text_printf(t, "digestsize   : %u\n", salg->digestsize);
}

void crypto_shash_free_instance(crypto_instance *inst)
{
    // Steps from the generic instance back to the shash one around it. The free hook is called
    // untested because shash_register_instance turns away instances without one.
    shash_instance *s = container_of(inst, shash_instance, s.base);
    s->free(s);
}

} // namespace

// Ties the generic layer to this one. tfmsize is the offset of the embedded crypto_tfm inside
// crypto_shash, the same distance that container_of steps back in the hooks above.
const crypto_type crypto_shash_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .free = crypto_shash_free_instance,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_shash, base),
};

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return (crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}

void crypto_free_shash(crypto_shash *tfm)
{
    // Null and error pointers are accepted, so a caller can pass on the result of a failed
    // allocation.
    if (!IS_ERR_OR_NULL(tfm))
        crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}

int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    int err = crypto_shash_alg(tfm)->setkey(tfm, key, keylen);
    if (err) {
        // A failed setkey may leave the key half replaced, so a hash that needs one is locked
        // until a later call succeeds. Unkeyed and optional-key hashes stay usable after the
        // error.
        if (shash_needs_key(crypto_shash_alg(tfm)))
            crypto_tfm_set_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
        return err;
    }
    crypto_tfm_clear_flags(&tfm->base, CRYPTO_TFM_NEED_KEY);
    return 0;
}

int crypto_shash_init(shash_desc *desc)
{
    // The key is checked when a computation starts; update, final and finup do not repeat the test
    // and rely on this call having come first.
    if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->init(desc);
}

int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned int len)
{
    return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}

int crypto_shash_final(shash_desc *desc, u8 *out) { return crypto_shash_alg(desc->tfm)->final(desc, out); }

int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_alg(desc->tfm)->finup(desc, data, len, out);
}

int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    // Repeated here because the digest hook is entered without passing through crypto_shash_init.
    if (crypto_shash_get_flags(desc->tfm) & CRYPTO_TFM_NEED_KEY)
        return -ENOKEY;
    return crypto_shash_alg(desc->tfm)->digest(desc, data, len, out);
}

int crypto_shash_tfm_digest(crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out)
{
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    int err = crypto_shash_digest(desc, data, len, out);
    // Wiped on failure too, since the context may hold state derived from the key or message and
    // would otherwise stay on the stack.
    crypto_memzero(shash_desc_ctx(desc), crypto_shash_descsize(tfm));
    return err;
}

// Hashes len bytes of the list, starting skip bytes in. With entries of 10 and 20 bytes, skip 12
// and len 5, the first entry is passed over and leaves skip at 2, then bytes 2 to 6 of the second
// are hashed.
int crypto_shash_update_sg(shash_desc *desc, scatterlist *sg, unsigned int skip, unsigned int len)
{
    for (; sg && len; sg = sg_next(sg)) {
        if (skip >= sg->length) {
            skip -= sg->length;
            continue;
        }
        unsigned int n = sg->length - skip;
        if (n > len)
            n = len;
        int err = crypto_shash_update(desc, (const u8 *)sg->addr + skip, n);
        if (err)
            return err;
        len -= n;
        skip = 0;
    }
    // A list that ends early is an error, but the bytes it did hold have already gone into the
    // descriptor.
    return len ? -EINVAL : 0;
}

static int shash_prepare_alg(shash_alg *alg)
{
    crypto_alg *base = &alg->base;
    if (alg->digestsize > HASH_MAX_DIGESTSIZE || alg->descsize > HASH_MAX_DESCSIZE)
        return -EINVAL;
    if (!alg->init || !alg->update || !alg->final)
        return -EINVAL;
    // The default must be filled in before the limit below is tested, so that the limit covers
    // both cases.
    if (!alg->statesize)
        alg->statesize = alg->descsize;
    if (alg->statesize > HASH_MAX_STATESIZE)
        return -EINVAL;
    base->cra_type = &crypto_shash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;
    if (!alg->finup)
        alg->finup = shash_default_finup;
    if (!alg->digest)
        alg->digest = shash_default_digest;
    if (!alg->export_state)
        alg->export_state = shash_default_export;
    if (!alg->import_state)
        alg->import_state = shash_default_import;
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

int crypto_register_shash(shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    return err ? err : crypto_register_alg(&alg->base);
}

int crypto_unregister_shash(shash_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_register_shashes(shash_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_shash(&algs[i]);
        if (err) {
            // Takes back only what was registered: if index 2 fails, entries 1 and 0 are removed
            // and the failed one is left alone.
            while (--i >= 0)
                crypto_unregister_shash(&algs[i]);
            return err;
        }
    }
    return 0;
}

void crypto_unregister_shashes(shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; i--)
        crypto_unregister_shash(&algs[i]);
}

int shash_register_instance(crypto_template *tmpl, shash_instance *inst)
{
    // crypto_shash_free_instance calls this hook without a test, so it has to exist before the
    // instance is registered.
    if (!inst->free)
        return -EINVAL;
    int err = shash_prepare_alg(&inst->alg);
    return err ? err : crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

int crypto_grab_shash(crypto_shash_spawn *spawn, crypto_instance *inst, const char *name, u32 type, u32 mask)
{
    // Must name the shash type, because crypto_spawn_shash later casts whatever the spawn yields
    // to crypto_shash.
    spawn->base.frontend = &crypto_shash_type;
    return crypto_grab_spawn(&spawn->base, inst, name, type, mask);
}

crypto_shash *crypto_spawn_shash(crypto_shash_spawn *spawn)
{
    return (crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}
