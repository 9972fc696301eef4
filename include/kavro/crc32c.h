// CRC-32C (Castagnoli) for kernel users, through the crypto layer's
// "crc32c" digest. The register is neither preset nor inverted here:
// callers pass ~0 to start and complement the result as their format asks.
#pragma once

#include <kavro/types.h>

u32 crc32c(u32 crc, const void *address, unsigned int length);
// The driver name of the digest in use.
const char *crc32c_impl();

// Module start and stop: allocates (frees) the digest transform. crc32c()
// needs a successful start.
int libcrc32c_mod_init();
void libcrc32c_mod_fini();
