// Boot memory blocks: the physical memory map and the early allocations
// made before the page allocator exists.
#pragma once

#include <kavro/types.h>

#define MEMBLOCK_NONE 0x0u
#define MEMBLOCK_HOTPLUG 0x1u
#define MEMBLOCK_MIRROR 0x2u
#define MEMBLOCK_NOMAP 0x4u

#define INIT_MEMBLOCK_REGIONS 128
// "anywhere": no limit on the physical address of an allocation.
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0
#define MEMBLOCK_LOW_LIMIT 0
#define SMP_CACHE_BYTES 64

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned int flags;
};

struct memblock_type {
    unsigned long cnt;
    unsigned long max;
    phys_addr_t total_size;
    memblock_region *regions;
    const char *name;
};

struct memblock_state {
    bool bottom_up;
    phys_addr_t current_limit;
    memblock_type memory;
    memblock_type reserved;
};

extern memblock_state memblock;
extern bool memblock_debug;

// Resets both tables to their empty boot state (start-up, and host tests).
void memblock_reset();

int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, unsigned int flags);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_phys_free(phys_addr_t base, phys_addr_t size);
// Frees an early allocation given by its kernel address.
void memblock_free(void *ptr, size_t size);
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);

phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                      phys_addr_t end);
static inline phys_addr_t memblock_phys_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
}
// Kernel-address allocations: zeroed, and the _raw forms not.
void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid);
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid);
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid);
static inline void *memblock_alloc(phys_addr_t size, phys_addr_t align)
{
    return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
}
// Frees a boot allocation after the page allocator has taken over.
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
// Drops all memory outside [base, base + size).
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size);
// Drops memory above `limit` (a physical address).
void memblock_enforce_memory_limit_above(phys_addr_t limit);

void memblock_set_current_limit(phys_addr_t limit);
static inline void memblock_set_bottom_up(bool enable) { memblock.bottom_up = enable; }

phys_addr_t memblock_phys_mem_size();
phys_addr_t memblock_reserved_size();
phys_addr_t memblock_start_of_DRAM();
phys_addr_t memblock_end_of_DRAM();
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);

// Prints both tables (memblock=debug).
void memblock_dump_all();

// Boot parameter "memblock": "debug" turns the trace on.
int early_memblock(const char *arg);

// Walks the free ranges (memory minus reserved), lowest first.
// Returns false when there are no more; *idx starts at 0.
bool memblock_next_free_range(unsigned long *idx, phys_addr_t *start, phys_addr_t *end);

// Hands every free range to the page allocator; returns the pages released.
unsigned long memblock_free_all();
// Set once the page allocator owns memory: later memblock allocations fail.
extern bool memblock_released;
