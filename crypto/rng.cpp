// Random-number generators and the shared "stdrng" instance.
#include "internal.h"

#include <kavro/slab.h>

crypto_rng *crypto_default_rng;

namespace {

DEFINE_SPINLOCK(crypto_default_rng_lock);
int crypto_default_rng_refcnt;

rng_alg *__crypto_rng_alg(crypto_alg *alg) { return container_of(alg, rng_alg, base); }

int crypto_rng_init_tfm(crypto_tfm *) { return 0; }

void crypto_rng_show(crypto_text *t, crypto_alg *alg)
{
    crypto_text_printf(t, "type         : rng\n");
    crypto_text_printf(t, "seedsize     : %u\n", __crypto_rng_alg(alg)->seedsize);
}

} // namespace

const crypto_type crypto_rng_type = {
    .ctxsize = nullptr,
    .extsize = crypto_alg_extsize,
    .init_tfm = crypto_rng_init_tfm,
    .show = crypto_rng_show,
    .free = nullptr,
    .type = CRYPTO_ALG_TYPE_RNG,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_rng, base),
};

crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
    return (crypto_rng *)crypto_alloc_tfm(alg_name, &crypto_rng_type, type, mask);
}

int crypto_rng_generate(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen)
{
    return crypto_rng_alg(tfm)->generate(tfm, src, slen, dst, dlen);
}

int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
    // Generators that need a seed and get none have nothing to work with;
    // the cryptographic source of the kernel is not wired in here.
    if (!seed && crypto_rng_seedsize(tfm))
        return -EINVAL;
    return crypto_rng_alg(tfm)->seed(tfm, seed, slen);
}

int crypto_register_rng(rng_alg *alg)
{
    if (alg->seedsize > 4096 || !alg->generate || !alg->seed)
        return -EINVAL;
    alg->base.cra_type = &crypto_rng_type;
    alg->base.cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    alg->base.cra_flags |= CRYPTO_ALG_TYPE_RNG;
    return crypto_register_alg(&alg->base);
}

int crypto_unregister_rng(rng_alg *alg) { return crypto_unregister_alg(&alg->base); }

int crypto_get_default_rng()
{
    // The lookup may build instances, so it runs without the lock; a racing
    // caller's transform wins and the other is freed.
    spin_lock(&crypto_default_rng_lock);
    if (crypto_default_rng) {
        crypto_default_rng_refcnt++;
        spin_unlock(&crypto_default_rng_lock);
        return 0;
    }
    spin_unlock(&crypto_default_rng_lock);

    crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    // A generator is used only once it is seeded.
    int err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
    if (err) {
        crypto_destroy_tfm(rng, &rng->base);
        return err;
    }

    spin_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        crypto_default_rng = rng;
        rng = nullptr;
    }
    crypto_default_rng_refcnt++;
    spin_unlock(&crypto_default_rng_lock);
    if (rng)
        crypto_destroy_tfm(rng, &rng->base);
    return 0;
}

void crypto_put_default_rng()
{
    spin_lock(&crypto_default_rng_lock);
    crypto_default_rng_refcnt--;
    spin_unlock(&crypto_default_rng_lock);
}
