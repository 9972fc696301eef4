// "lzo" and "lzo-rle" as crypto algorithms: each is registered twice,
// through the legacy whole-buffer compression interface and as a
// synchronous compressor (scomp) for the request interface. The work
// memory of the compressor is the transform's (or the request's) context.
#include "internal.h"
#include "lzo.h"

#include <kavro/lzo.h>
#include <kavro/slab.h>

namespace {

// Adapts the LZO library to two crypto interfaces that share the same compress and decompress
// helpers. The legacy interface keeps one block of work memory per transform, allocated at init
// and freed at exit, while the scomp interface is handed its block with each call. The plain and
// run-length variants differ only in the compressor chosen by a template flag. Each variant has
// the same index in both algorithm tables, and registration relies on that.
struct lzo_ctx {
    void *lzo_comp_mem;
};

// Failure is reported as an error pointer, not null, so callers test with IS_ERR. The transform
// argument is ignored, which lets lzo_init pass nullptr.
void *lzo_alloc_ctx(crypto_scomp *)
{
    void *ctx = kmalloc(LZO1X_MEM_COMPRESS, GFP_KERNEL);
    return ctx ? ctx : ERR_PTR(-ENOMEM);
}

void lzo_free_ctx(crypto_scomp *, void *ctx) { kfree(ctx); }

int lzo_init(crypto_tfm *tfm)
{
    lzo_ctx *ctx = (lzo_ctx *)crypto_tfm_ctx(tfm);
    ctx->lzo_comp_mem = lzo_alloc_ctx(nullptr);
    if (IS_ERR(ctx->lzo_comp_mem))
        return -ENOMEM;
    return 0;
}

void lzo_exit(crypto_tfm *tfm) { lzo_free_ctx(nullptr, ((lzo_ctx *)crypto_tfm_ctx(tfm))->lzo_comp_mem); }

// The output room is the caller's: the safe compressor never writes past it.
template <bool RLE>
int __lzo_compress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    // On entry *dlen is the room in dst, on success the compressed size. The library works on a
    // size_t, hence the local copy; on failure *dlen keeps its old value.
    size_t tmp_len = *dlen;
    int err = RLE ? lzorle1x_1_compress_safe(src, slen, dst, &tmp_len, ctx)
                  : lzo1x_1_compress_safe(src, slen, dst, &tmp_len, ctx);
    if (err != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

// Needs no work memory and no variant flag: both "lzo" and "lzo-rle" entries use this one
// function.
int __lzo_decompress(const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    size_t tmp_len = *dlen;
    int err = lzo1x_decompress_safe(src, slen, dst, &tmp_len);
    if (err != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

template <bool RLE>
int lzo_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    // The work memory belongs to the transform, so two compressions on one transform must not run
    // at the same time.
    return __lzo_compress<RLE>(src, slen, dst, dlen, ((lzo_ctx *)crypto_tfm_ctx(tfm))->lzo_comp_mem);
}

int lzo_decompress(crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

template <bool RLE>
int lzo_scompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
    return __lzo_compress<RLE>(src, slen, dst, dlen, ctx);
}

int lzo_sdecompress(crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *)
{
    return __lzo_decompress(src, slen, dst, dlen);
}

// Index 0 is "lzo" and 1 is "lzo-rle"; lzo_scomps must keep the same order. The two tables share
// algorithm names but have distinct driver names.
constinit crypto_alg lzo_algs[] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
        .cra_blocksize = 1,
        .cra_ctxsize = sizeof(lzo_ctx),
        .cra_priority = 0,
        .cra_name = "lzo",
        .cra_driver_name = "lzo-generic",
        .cra_u = { .compress = { lzo_compress<false>, lzo_decompress } },
        .cra_init = lzo_init,
        .cra_exit = lzo_exit,
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
        .cra_blocksize = 1,
        .cra_ctxsize = sizeof(lzo_ctx),
        .cra_priority = 0,
        .cra_name = "lzo-rle",
        .cra_driver_name = "lzo-rle-generic",
        .cra_u = { .compress = { lzo_compress<true>, lzo_decompress } },
        .cra_init = lzo_init,
        .cra_exit = lzo_exit,
    },
};

constinit scomp_alg lzo_scomps[] = {
    {
        .alloc_ctx = lzo_alloc_ctx,
        .free_ctx = lzo_free_ctx,
        .compress = lzo_scompress<false>,
        .decompress = lzo_sdecompress,
        .base = { .cra_priority = 0, .cra_name = "lzo", .cra_driver_name = "lzo-scomp" },
    },
    {
        .alloc_ctx = lzo_alloc_ctx,
        .free_ctx = lzo_free_ctx,
        .compress = lzo_scompress<true>,
        .decompress = lzo_sdecompress,
        .base = { .cra_priority = 0, .cra_name = "lzo-rle", .cra_driver_name = "lzo-rle-scomp" },
    },
};

// Registers both forms or neither: if the scomp fails, the legacy entry is taken back and the
// scomp's error is returned.
int lzo_register(int i)
{
    int err = crypto_register_alg(&lzo_algs[i]);
    if (err)
        return err;
    err = crypto_register_scomp(&lzo_scomps[i]);
    if (err)
        crypto_unregister_alg(&lzo_algs[i]);
    return err;
}

// Undoes lzo_register in reverse order.
void lzo_unregister(int i)
{
    crypto_unregister_scomp(&lzo_scomps[i]);
    crypto_unregister_alg(&lzo_algs[i]);
}

} // namespace

int lzo_mod_init() { return lzo_register(0); }
void lzo_mod_fini() { lzo_unregister(0); }
int lzorle_mod_init() { return lzo_register(1); }
void lzorle_mod_fini() { lzo_unregister(1); }
