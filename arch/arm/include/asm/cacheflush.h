// Cache and TLB maintenance of the v7 processors.
#pragma once

#include <kavro/types.h>

extern "C" {
void v7_flush_kern_cache_all();
void v7_flush_user_cache_all();
void v7_flush_user_cache_range(unsigned long start, unsigned long end, unsigned int flags);
void v7_coherent_kern_range(unsigned long start, unsigned long end);
void v7_flush_kern_dcache_area(void *addr, size_t size);
void v7_clean_dcache_area(const void *addr, size_t size);
void v7_inv_dcache_area(const void *addr, size_t size);
void arm_heavy_mb();
void local_flush_tlb_all();
void flush_tlb_kernel_page(unsigned long va);
// Every CPU's TLB entries of [start, end).
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}
