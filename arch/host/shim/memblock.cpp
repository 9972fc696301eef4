// The host shim's boot memory, which has nothing to give (the log keeps its
// default store). An object of its own in the shim library, so that a test
// that links the allocators gets theirs instead.
#include <kavro/memblock.h>

void *memblock_alloc_try_nid(phys_addr_t, phys_addr_t, phys_addr_t, phys_addr_t, int) { return nullptr; }
