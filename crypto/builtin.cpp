// Start-up of the crypto layer: the manager, then the algorithms and
// templates that the kernel image carries.
#include "internal.h"

int crypto_builtin_init()
{
    static int (*const inits[])() = {
        cryptomgr_init,     crypto_null_mod_init,  aes_generic_init,       crc32c_generic_init,
        crc32_generic_init, ghash_generic_init,    crypto_ctr_module_init, crypto_gcm_module_init,
        crypto_ccm_module_init, pcrypt_init,
    };
    for (auto init : inits) {
        int err = init();
        if (err)
            return err;
    }
    return 0;
}
