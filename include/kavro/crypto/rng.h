// Random-number generators. None is built in: "stdrng" exists only when a
// module provides it.
#pragma once

#include <kavro/crypto.h>

// Gives random-number generators a typed handle over the generic crypto_tfm, with an algorithm
// record that carries the generate and seed callbacks. Callers allocate a transform, pass seed
// material through reset, draw bytes and free it, or borrow the shared default between get and
// put.
struct crypto_rng;

struct rng_alg {
    int (*generate)(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
    int (*seed)(crypto_rng *tfm, const u8 *seed, unsigned int slen);
    unsigned int seedsize;
    crypto_alg base;
};

struct crypto_rng {
    crypto_tfm base;
};

// Steps back from the embedded base to the rng_alg around it, so the transform's algorithm must
// really be embedded in an rng_alg.
static inline rng_alg *crypto_rng_alg(crypto_rng *t) { return container_of(t->base.__crt_alg, rng_alg, base); }
static inline unsigned int crypto_rng_seedsize(crypto_rng *t) { return crypto_rng_alg(t)->seedsize; }
crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
static inline void crypto_free_rng(crypto_rng *t) { crypto_destroy_tfm(t, &t->base); }
int crypto_rng_generate(crypto_rng *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int dlen);
static inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *dst, unsigned int dlen)
{
    // A null src with length 0 means the caller supplies no additional input.
    return crypto_rng_generate(tfm, nullptr, 0, dst, dlen);
}
int crypto_rng_reset(crypto_rng *tfm, const u8 *seed, unsigned int slen);

int crypto_register_rng(rng_alg *alg);
int crypto_unregister_rng(rng_alg *alg);

// The shared "stdrng" transform; a reference per successful call.
int crypto_get_default_rng();
void crypto_put_default_rng();
extern crypto_rng *crypto_default_rng;

extern const crypto_type crypto_rng_type;
