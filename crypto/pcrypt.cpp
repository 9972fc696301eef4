// The parallel wrapper "pcrypt(aead)". Its contract is that requests are
// completed in the order they were submitted. Every AEAD built in here
// finishes a request before returning, and until the kernel has work
// queues that spread jobs over CPUs the wrapper runs each request on the
// submitting CPU, which keeps that order trivially.
#include "internal.h"

#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct pcrypt_aead_ctx {
    crypto_aead *child;
};

struct pcrypt_request {
    aead_request subreq; // followed by the inner request context
};

int pcrypt_aead_setkey(crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    return crypto_aead_setkey(((pcrypt_aead_ctx *)crypto_aead_ctx(parent))->child, key, keylen);
}

int pcrypt_aead_setauthsize(crypto_aead *parent, unsigned int authsize)
{
    return crypto_aead_setauthsize(((pcrypt_aead_ctx *)crypto_aead_ctx(parent))->child, authsize);
}

aead_request *pcrypt_prepare(aead_request *req)
{
    crypto_aead *aead = crypto_aead_reqtfm(req);
    pcrypt_aead_ctx *ctx = (pcrypt_aead_ctx *)crypto_aead_ctx(aead);
    aead_request *sub = &((pcrypt_request *)aead_request_ctx(req))->subreq;
    aead_request_set_tfm(sub, ctx->child);
    aead_request_set_callback(sub, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
    aead_request_set_ad(sub, req->assoclen);
    return sub;
}

int pcrypt_aead_encrypt(aead_request *req) { return crypto_aead_encrypt(pcrypt_prepare(req)); }
int pcrypt_aead_decrypt(aead_request *req) { return crypto_aead_decrypt(pcrypt_prepare(req)); }

int pcrypt_create(crypto_template *tmpl, rtattr **tb)
{
    aead_instance *inst = aead_wrapper_alloc(tb);
    if (IS_ERR(inst))
        return PTR_ERR(inst);
    static constexpr aead_alg own = {
        .setkey = pcrypt_aead_setkey,
        .setauthsize = pcrypt_aead_setauthsize,
        .encrypt = pcrypt_aead_encrypt,
        .decrypt = pcrypt_aead_decrypt,
        .init = aead_wrapper_init_tfm<sizeof(pcrypt_request)>,
        .exit = aead_wrapper_exit_tfm,
        .base = { .cra_ctxsize = sizeof(pcrypt_aead_ctx), .cra_priority = 100 },
    };
    return aead_wrapper_register(tmpl, inst, own);
}

constinit crypto_template pcrypt_tmpl = { .create = pcrypt_create, .name = "pcrypt" };

} // namespace

int pcrypt_init() { return crypto_register_template(&pcrypt_tmpl); }
void pcrypt_exit() { crypto_unregister_template(&pcrypt_tmpl); }
