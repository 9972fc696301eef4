// CRC-32C through the crypto layer: one "crc32c" digest transform,
// allocated at start, whose descriptor holds the raw register so that the
// caller's value goes in and the updated register comes out.
#include <kavro/crc32c.h>
#include <kavro/crypto/hash.h>

namespace {

crypto_shash *tfm;

} // namespace

u32 crc32c(u32 crc, const void *address, unsigned int length)
{
    SHASH_DESC_ON_STACK(shash, tfm);
    shash->tfm = tfm;
    u32 *ctx = (u32 *)shash_desc_ctx(shash);
    *ctx = crc;
    int err = crypto_shash_update(shash, (const u8 *)address, length);
    (void)err; // the digest cannot fail on a buffer
    return *ctx;
}

const char *crc32c_impl() { return tfm ? crypto_shash_driver_name(tfm) : nullptr; }

int libcrc32c_mod_init()
{
    crypto_shash *t = crypto_alloc_shash("crc32c", 0, 0);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    tfm = t;
    return 0;
}

void libcrc32c_mod_fini()
{
    crypto_free_shash(tfm);
    tfm = nullptr;
}
