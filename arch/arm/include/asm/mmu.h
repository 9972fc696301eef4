// The kernel's memory layout and page tables (long descriptors).
#pragma once

#include <kavro/types.h>

#define VMALLOC_END 0xff800000ul
#define VMALLOC_OFFSET (8ul << 20)
#define VECTORS_BASE 0xffff0000ul
#define VECTORS_BLOCK 0xffe00000ul

// Block and page descriptor attributes: normal memory (write-back,
// write-allocate, inner shareable, accessed) and device memory.
#define PMD_SECT_NORMAL 0x71dull
#define PTE_NORMAL 0x71full
#define PTE_DEVICE 0x403ull
#define PTE_USER_RO (3ull << 6)
#define PTE_PXN (1ull << 53)
#define PTE_XN (1ull << 54)

extern "C" {
// The first physical address above the linear map, and its virtual end.
extern phys_addr_t arm_lowmem_limit;
extern void *high_memory;
// Maps one 4 KiB page of kernel virtual space; allocates the level-3 table.
int arm_map_page(unsigned long va, phys_addr_t pa, u64 attrs);
void arm_unmap_range(unsigned long va, unsigned long size);
// The physical address a kernel virtual address maps to, or ~0.
phys_addr_t arm_walk(unsigned long va);
}
