// Mapping of device registers before the kernel's page tables exist.
#pragma once

#include <kavro/types.h>

// Maps [phys, phys + size) as device memory; null when the range does not
// fit the early slot (one 2 MiB block).
extern "C" void *early_io_map(phys_addr_t phys, size_t size);
