// Authenticated encryption with associated data. A request's source holds
// the associated data followed by the text; the destination receives the
// associated data's room, the result and (on encryption) the tag. On
// decryption `cryptlen` counts the tag; a tag mismatch gives -EBADMSG.
#pragma once

#include <kavro/crypto.h>
#include <kavro/scatterlist.h>

// Ties three kinds of object together for authenticated encryption: an algorithm record, a
// transform made from it and a request run on that transform. A request leads to its transform
// through base.tfm, and the transform to its record through the embedded crypto_tfm; the accessors
// follow these links with container_of and check nothing. The request setters write separate
// fields, so they can run in any order, but all must be done before the request is submitted.
struct crypto_aead;
struct aead_request;

// base stays last: aead_instance overlays it with a longer crypto_instance, whose extra fields
// would otherwise land on members placed after it.
struct aead_alg {
    int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*setauthsize)(crypto_aead *tfm, unsigned int authsize);
    int (*encrypt)(aead_request *req);
    int (*decrypt)(aead_request *req);
    int (*init)(crypto_aead *tfm);
    void (*exit)(crypto_aead *tfm);
    unsigned int ivsize;
    unsigned int maxauthsize;
    unsigned int chunksize;
    crypto_alg base;
};

// base must end the struct, because the algorithm's context follows the crypto_tfm in its flexible
// array.
struct crypto_aead {
    unsigned int authsize;
    unsigned int reqsize;
    crypto_tfm base;
};

struct aead_request {
    crypto_async_request base;
    unsigned int assoclen;
    // For 100 bytes of text and a 16-byte tag this is 100 on encryption and 116 on decryption;
    // assoclen is never included.
    unsigned int cryptlen;
    u8 *iv;
    scatterlist *src;
    scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

static inline crypto_tfm *crypto_aead_tfm(crypto_aead *t) { return &t->base; }
static inline aead_alg *crypto_aead_alg(crypto_aead *t) { return container_of(t->base.__crt_alg, aead_alg, base); }
static inline void *crypto_aead_ctx(crypto_aead *t) { return crypto_tfm_ctx(&t->base); }
static inline crypto_aead *crypto_aead_reqtfm(aead_request *req) { return container_of(req->base.tfm, crypto_aead, base); }
static inline void *aead_request_ctx(aead_request *req) { return req->__ctx; }
static inline unsigned int crypto_aead_ivsize(crypto_aead *t) { return crypto_aead_alg(t)->ivsize; }
static inline unsigned int crypto_aead_authsize(crypto_aead *t) { return t->authsize; }
static inline unsigned int crypto_aead_maxauthsize(crypto_aead *t) { return crypto_aead_alg(t)->maxauthsize; }
static inline unsigned int crypto_aead_blocksize(crypto_aead *t) { return t->base.__crt_alg->cra_blocksize; }
static inline unsigned int crypto_aead_reqsize(crypto_aead *t) { return t->reqsize; }
static inline void crypto_aead_set_reqsize(crypto_aead *t, unsigned int n) { t->reqsize = n; }
static inline const char *crypto_aead_driver_name(crypto_aead *t) { return t->base.__crt_alg->cra_driver_name; }
static inline u32 crypto_aead_get_flags(crypto_aead *t) { return t->base.crt_flags; }

crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
void crypto_free_aead(crypto_aead *tfm);
int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen);
int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize);
int crypto_aead_encrypt(aead_request *req);
int crypto_aead_decrypt(aead_request *req);

aead_request *aead_request_alloc(crypto_aead *tfm, gfp_t gfp);
void aead_request_free(aead_request *req);
// Moving a request to another transform does not resize its context, which must already hold that
// transform's reqsize.
static inline void aead_request_set_tfm(aead_request *req, crypto_aead *tfm) { req->base.tfm = crypto_aead_tfm(tfm); }
// The flags replace the earlier ones rather than being ORed in.
static inline void aead_request_set_callback(aead_request *req, u32 flags, crypto_completion_t done_fn,
                                             void *data)
{
    req->base.complete = done_fn;
    req->base.data = data;
    req->base.flags = flags;
}
// Only pointers are stored, so the lists and the IV must outlive the request's processing.
static inline void aead_request_set_crypt(aead_request *req, scatterlist *src, scatterlist *dst,
                                          unsigned int cryptlen, u8 *iv)
{
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_ad(aead_request *req, unsigned int assoclen) { req->assoclen = assoclen; }

int crypto_register_aead(aead_alg *alg);
int crypto_unregister_aead(aead_alg *alg);
int crypto_register_aeads(aead_alg *algs, int count);
void crypto_unregister_aeads(aead_alg *algs, int count);

// IPsec's associated data is the SPI and the (extended) sequence number,
// followed by the 8-byte IV.
static inline int crypto_ipsec_check_assoclen(unsigned int assoclen)
{
    // 4 (SPI) + 4 (sequence number) + 8 (IV) = 16; an 8-byte extended sequence number makes it 20.
    return (assoclen == 16 || assoclen == 20) ? 0 : -EINVAL;
}

extern const crypto_type crypto_aead_type;
