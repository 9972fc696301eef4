// Compression through requests over scatter lists (acomp). Synchronous
// compressors on linear buffers (scomp) are served through the same
// interface: the request's lists are copied into a linear scratch buffer,
// the algorithm runs, and the result is copied back.
#pragma once

#include <kavro/crypto.h>
#include <kavro/scatterlist.h>

struct crypto_acomp;
struct acomp_req;
struct crypto_scomp;

struct acomp_alg {
    int (*compress)(acomp_req *req);
    int (*decompress)(acomp_req *req);
    int (*init)(crypto_acomp *tfm);
    void (*exit)(crypto_acomp *tfm);
    unsigned int reqsize;
    crypto_alg base;
};

struct scomp_alg {
    void *(*alloc_ctx)(crypto_scomp *tfm);
    void (*free_ctx)(crypto_scomp *tfm, void *ctx);
    int (*compress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                    unsigned int *dlen, void *ctx);
    int (*decompress)(crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                      unsigned int *dlen, void *ctx);
    crypto_alg base;
};

struct crypto_scomp {
    crypto_tfm base;
};

struct crypto_acomp {
    int (*compress)(acomp_req *req);
    int (*decompress)(acomp_req *req);
    unsigned int reqsize;
    // Set when the transform drives a synchronous compressor.
    crypto_scomp *scomp;
    crypto_tfm base;
};

struct acomp_req {
    crypto_async_request base;
    scatterlist *src;
    scatterlist *dst;
    unsigned int slen;
    unsigned int dlen;
    u32 flags;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// The scratch buffers limit one request of a synchronous compressor.
#define SCOMP_SCRATCH_SIZE 131072

static inline crypto_tfm *crypto_acomp_tfm(crypto_acomp *t) { return &t->base; }
static inline crypto_acomp *crypto_acomp_reqtfm(acomp_req *req) { return container_of(req->base.tfm, crypto_acomp, base); }
static inline void *acomp_request_ctx(acomp_req *req) { return req->__ctx; }
static inline const char *crypto_acomp_driver_name(crypto_acomp *t) { return t->base.__crt_alg->cra_driver_name; }

crypto_acomp *crypto_alloc_acomp(const char *alg_name, u32 type, u32 mask);
crypto_acomp *crypto_alloc_acomp_node(const char *alg_name, u32 type, u32 mask, int node);
void crypto_free_acomp(crypto_acomp *tfm);
acomp_req *acomp_request_alloc(crypto_acomp *tfm);
void acomp_request_free(acomp_req *req);
static inline void acomp_request_set_callback(acomp_req *req, u32 flags, crypto_completion_t done_fn,
                                              void *data)
{
    req->base.complete = done_fn;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void acomp_request_set_params(acomp_req *req, scatterlist *src, scatterlist *dst,
                                            unsigned int slen, unsigned int dlen)
{
    req->src = src;
    req->dst = dst;
    req->slen = slen;
    req->dlen = dlen;
}
// On success req->dlen holds the length of the result.
int crypto_acomp_compress(acomp_req *req);
int crypto_acomp_decompress(acomp_req *req);

int crypto_register_acomp(acomp_alg *alg);
int crypto_unregister_acomp(acomp_alg *alg);
int crypto_register_acomps(acomp_alg *algs, int count);
void crypto_unregister_acomps(acomp_alg *algs, int count);
int crypto_register_scomp(scomp_alg *alg);
int crypto_unregister_scomp(scomp_alg *alg);
int crypto_register_scomps(scomp_alg *algs, int count);
void crypto_unregister_scomps(scomp_alg *algs, int count);

extern const crypto_type crypto_acomp_type;
extern const crypto_type crypto_scomp_type;
