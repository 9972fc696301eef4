// Message digests: the synchronous interface (shash: linear buffers, state
// in a caller-provided descriptor) and the request-based interface (ahash:
// scatter lists), which also serves every synchronous hash.
#pragma once

#include <kavro/crypto.h>
#include <kavro/scatterlist.h>

// Offers two ways to hash: shash runs on linear buffers with its state in a descriptor the caller
// provides, ahash on scatter lists with its state in the request. Either way a message goes
// through init, any number of updates and final; finup joins the last update with final, and
// digest does the whole sequence. Both transforms embed a crypto_tfm that leads to the algorithm
// record, and an ahash transform may instead drive a crypto_shash that it holds.
#define HASH_MAX_DIGESTSIZE 64
// SHASH_DESC_ON_STACK reserves this much whatever the transform, so a hash with a larger descsize
// would write past the array.
#define HASH_MAX_DESCSIZE 360
#define HASH_MAX_STATESIZE 512

struct crypto_shash;
struct shash_desc;
struct ahash_request;
struct crypto_ahash;

// As with aead_alg, base stays last so that shash_instance can overlay it with a crypto_instance.
struct shash_alg {
    int (*init)(shash_desc *desc);
    int (*update)(shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(shash_desc *desc, u8 *out);
    int (*finup)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_state)(shash_desc *desc, void *out);
    int (*import_state)(shash_desc *desc, const void *in);
    int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(crypto_shash *tfm);
    void (*exit_tfm)(crypto_shash *tfm);
    // descsize is the working state behind a shash_desc, while statesize is the buffer that
    // export_state fills and import_state reads; the two need not be equal.
    unsigned int descsize;
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};

struct crypto_shash {
    // Held per transform as well as in the record; crypto_shash_descsize reads this one, so a
    // buffer for a descriptor must be sized from the transform.
    unsigned int descsize;
    crypto_tfm base;
};

// The running state sits behind the struct in __ctx, so a plain struct assignment copies tfm but
// not the state.
struct shash_desc {
    crypto_shash *tfm;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// Leaves the memory uninitialised: the caller must set the descriptor's tfm before
// crypto_shash_init. With 8-byte pointers the array takes 8 + 360 = 368 bytes, and the alignment
// is the one __ctx requires.
#define SHASH_DESC_ON_STACK(shash, ctx)                                                 \
    alignas(CRYPTO_MINALIGN) char __##shash##_desc[sizeof(shash_desc) + HASH_MAX_DESCSIZE]; \
    shash_desc *shash = (shash_desc *)__##shash##_desc

static inline crypto_tfm *crypto_shash_tfm(crypto_shash *t) { return &t->base; }
// Valid only for a record embedded in a shash_alg. A lookup under CRYPTO_ALG_TYPE_HASH_MASK can
// also return an ahash record, since 0xf & 0xe equals 0xe, so check the class before casting.
static inline shash_alg *__crypto_shash_alg(crypto_alg *alg) { return container_of(alg, shash_alg, base); }
static inline shash_alg *crypto_shash_alg(crypto_shash *t) { return __crypto_shash_alg(t->base.__crt_alg); }
static inline void *crypto_shash_ctx(crypto_shash *t) { return crypto_tfm_ctx(&t->base); }
static inline void *shash_desc_ctx(shash_desc *d) { return d->__ctx; }
static inline unsigned int crypto_shash_digestsize(crypto_shash *t) { return crypto_shash_alg(t)->digestsize; }
static inline unsigned int crypto_shash_blocksize(crypto_shash *t) { return t->base.__crt_alg->cra_blocksize; }
static inline unsigned int crypto_shash_descsize(crypto_shash *t) { return t->descsize; }
static inline const char *crypto_shash_driver_name(crypto_shash *t) { return t->base.__crt_alg->cra_driver_name; }
static inline u32 crypto_shash_get_flags(crypto_shash *t) { return t->base.crt_flags; }

crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
void crypto_free_shash(crypto_shash *tfm);
int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_init(shash_desc *desc);
int crypto_shash_update(shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(shash_desc *desc, u8 *out);
int crypto_shash_finup(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_tfm_digest(crypto_shash *tfm, const u8 *data, unsigned int len, u8 *out);
// Feeds `len` bytes of a scatter list, starting `skip` bytes in.
int crypto_shash_update_sg(shash_desc *desc, scatterlist *sg, unsigned int skip, unsigned int len);

int crypto_register_shash(shash_alg *alg);
int crypto_unregister_shash(shash_alg *alg);
int crypto_register_shashes(shash_alg *algs, int count);
void crypto_unregister_shashes(shash_alg *algs, int count);

// Asynchronous (request-based) hashes.
struct ahash_alg {
    // The operations take no buffers of their own: input comes from the request's src and nbytes,
    // and the digest goes to its result.
    int (*init)(ahash_request *req);
    int (*update)(ahash_request *req);
    int (*final)(ahash_request *req);
    int (*finup)(ahash_request *req);
    int (*digest)(ahash_request *req);
    int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    int (*init_tfm)(crypto_ahash *tfm);
    void (*exit_tfm)(crypto_ahash *tfm);
    unsigned int digestsize;
    unsigned int statesize;
    crypto_alg base;
};

struct crypto_ahash {
    unsigned int reqsize;
    // Kept here because the record behind the transform may be a shash_alg, where a cast to
    // ahash_alg would read the wrong memory.
    unsigned int digestsize;
    // Set when the transform drives a synchronous hash.
    crypto_shash *shash;
    crypto_tfm base;
};

// One request carries the state of one message, so the same request must be used from init to
// final, and messages hashed in parallel need one each.
struct ahash_request {
    crypto_async_request base;
    unsigned int nbytes;
    scatterlist *src;
    u8 *result;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

static inline crypto_tfm *crypto_ahash_tfm(crypto_ahash *t) { return &t->base; }
static inline crypto_ahash *crypto_ahash_reqtfm(ahash_request *req)
{
    // base.tfm must point at the crypto_tfm inside a crypto_ahash; that of a crypto_shash sits at
    // another offset and would yield a wrong address.
    return container_of(req->base.tfm, crypto_ahash, base);
}
static inline void *ahash_request_ctx(ahash_request *req) { return req->__ctx; }
static inline void *crypto_ahash_ctx(crypto_ahash *t) { return crypto_tfm_ctx(&t->base); }
static inline unsigned int crypto_ahash_digestsize(crypto_ahash *t) { return t->digestsize; }
static inline unsigned int crypto_ahash_reqsize(crypto_ahash *t) { return t->reqsize; }
static inline const char *crypto_ahash_driver_name(crypto_ahash *t) { return t->base.__crt_alg->cra_driver_name; }

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
void crypto_free_ahash(crypto_ahash *tfm);
int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_init(ahash_request *req);
int crypto_ahash_update(ahash_request *req);
int crypto_ahash_final(ahash_request *req);
int crypto_ahash_finup(ahash_request *req);
int crypto_ahash_digest(ahash_request *req);

ahash_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(ahash_request *req);
static inline void ahash_request_set_callback(ahash_request *req, u32 flags, crypto_completion_t done_fn,
                                              void *data)
{
    req->base.complete = done_fn;
    req->base.data = data;
    req->base.flags = flags;
}
// Call it again before each update to describe the next piece. The list and the result buffer stay
// the caller's, and result needs room for crypto_ahash_digestsize bytes when the digest is
// written.
static inline void ahash_request_set_crypt(ahash_request *req, scatterlist *src, u8 *result,
                                           unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}

int crypto_register_ahash(ahash_alg *alg);
int crypto_unregister_ahash(ahash_alg *alg);
int crypto_register_ahashes(ahash_alg *algs, int count);
void crypto_unregister_ahashes(ahash_alg *algs, int count);

extern const crypto_type crypto_shash_type;
extern const crypto_type crypto_ahash_type;
