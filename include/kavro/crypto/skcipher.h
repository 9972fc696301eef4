// Symmetric ciphers over scatter lists (modes of operation such as counter
// mode), with per-request IVs.
#pragma once

#include <kavro/crypto.h>
#include <kavro/scatterlist.h>

// Defines the typed layer between users of symmetric ciphers and the algorithms that implement
// them. A transform holds the key and names its algorithm, while each request carries one
// operation's buffers, length, IV and completion callback. A caller sets the key, binds a request
// to the transform, fills in callback and data, then encrypts or decrypts. The algorithm gets back
// from request to transform through container_of.
struct crypto_skcipher;
struct skcipher_request;

struct skcipher_alg {
    int (*setkey)(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(skcipher_request *req);
    int (*decrypt)(skcipher_request *req);
    int (*init)(crypto_skcipher *tfm);
    void (*exit)(crypto_skcipher *tfm);
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
    unsigned int chunksize;
    unsigned int walksize;
    crypto_alg base;
};

struct crypto_skcipher {
    unsigned int reqsize;
    crypto_tfm base;
};

// A transform that is known to finish every request synchronously.
struct crypto_sync_skcipher {
    // The wrapper adds no data; its distinct type lets the compiler reject an ordinary transform
    // where a synchronous one is required.
    crypto_skcipher base;
};

struct skcipher_request {
    unsigned int cryptlen;
    u8 *iv;
    scatterlist *src;
    scatterlist *dst;
    crypto_async_request base;
    // The algorithm's per-request state follows the request in the same memory, so a request needs
    // sizeof(skcipher_request) plus the transform's reqsize bytes.
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

static inline crypto_tfm *crypto_skcipher_tfm(crypto_skcipher *t) { return &t->base; }
static inline skcipher_alg *crypto_skcipher_alg(crypto_skcipher *t)
{
    return container_of(t->base.__crt_alg, skcipher_alg, base);
}
static inline void *crypto_skcipher_ctx(crypto_skcipher *t) { return crypto_tfm_ctx(&t->base); }
static inline crypto_skcipher *crypto_skcipher_reqtfm(skcipher_request *req)
{
    // Undoes skcipher_request_set_tfm, which stored the address of the embedded base; the request
    // must be bound to a transform first.
    return container_of(req->base.tfm, crypto_skcipher, base);
}
static inline void *skcipher_request_ctx(skcipher_request *req) { return req->__ctx; }
static inline unsigned int crypto_skcipher_ivsize(crypto_skcipher *t) { return crypto_skcipher_alg(t)->ivsize; }
static inline unsigned int crypto_skcipher_blocksize(crypto_skcipher *t) { return t->base.__crt_alg->cra_blocksize; }
static inline unsigned int crypto_skcipher_chunksize(crypto_skcipher *t) { return crypto_skcipher_alg(t)->chunksize; }
static inline unsigned int crypto_skcipher_reqsize(crypto_skcipher *t) { return t->reqsize; }
// Must be settled before requests are allocated, because their trailing context is sized from it.
static inline void crypto_skcipher_set_reqsize(crypto_skcipher *t, unsigned int n) { t->reqsize = n; }
static inline const char *crypto_skcipher_driver_name(crypto_skcipher *t) { return t->base.__crt_alg->cra_driver_name; }
static inline u32 crypto_skcipher_get_flags(crypto_skcipher *t) { return t->base.crt_flags; }

crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask);
void crypto_free_skcipher(crypto_skcipher *tfm);
int crypto_skcipher_setkey(crypto_skcipher *tfm, const u8 *key, unsigned int keylen);
int crypto_skcipher_encrypt(skcipher_request *req);
int crypto_skcipher_decrypt(skcipher_request *req);

crypto_sync_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask);
static inline crypto_skcipher *crypto_sync_skcipher_tfm(crypto_sync_skcipher *t) { return &t->base; }
static inline void crypto_free_sync_skcipher(crypto_sync_skcipher *t) { crypto_free_skcipher(&t->base); }
static inline int crypto_sync_skcipher_setkey(crypto_sync_skcipher *t, const u8 *key, unsigned int keylen)
{
    return crypto_skcipher_setkey(&t->base, key, keylen);
}

// Upper limit on a synchronous transform's reqsize: a stack request reserves exactly this much
// context, so 384 fits and 385 would overrun it.
#define MAX_SYNC_SKCIPHER_REQSIZE 384
// Expands to several statements, so it needs a braced block. Only the transform is set and the
// buffer is not zeroed; callback, flags and crypt fields must be filled in before use. With name
// req the storage is __req_desc.
#define SYNC_SKCIPHER_REQUEST_ON_STACK(name, tfm)                                              \
    alignas(CRYPTO_MINALIGN) char __##name##_desc[sizeof(skcipher_request) + MAX_SYNC_SKCIPHER_REQSIZE]; \
    skcipher_request *name = (skcipher_request *)__##name##_desc;                              \
    skcipher_request_set_tfm(name, crypto_sync_skcipher_tfm(tfm))

skcipher_request *skcipher_request_alloc(crypto_skcipher *tfm, gfp_t gfp);
void skcipher_request_free(skcipher_request *req);
static inline void skcipher_request_set_tfm(skcipher_request *req, crypto_skcipher *tfm)
{
    req->base.tfm = crypto_skcipher_tfm(tfm);
}
static inline void skcipher_request_set_callback(skcipher_request *req, u32 flags,
                                                 crypto_completion_t done_fn, void *data)
{
    req->base.complete = done_fn;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void skcipher_request_set_crypt(skcipher_request *req, scatterlist *src,
                                              scatterlist *dst, unsigned int cryptlen, void *iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    // Only pointers are stored, so the IV and both scatter lists must stay valid until the request
    // completes.
    req->iv = (u8 *)iv;
}

int crypto_register_skcipher(skcipher_alg *alg);
int crypto_unregister_skcipher(skcipher_alg *alg);
int crypto_register_skciphers(skcipher_alg *algs, int count);
void crypto_unregister_skciphers(skcipher_alg *algs, int count);

// The shared "ecb(cipher_null)" transform: a reference per call.
crypto_sync_skcipher *crypto_get_default_null_skcipher();
// Gives back one reference taken by crypto_get_default_null_skcipher; the caller must not use the
// transform after its last put.
void crypto_put_default_null_skcipher();

extern const crypto_type crypto_skcipher_type;
