// Cache and TLB maintenance of the ARMv7 processors. The data cache is
// physically tagged and the instruction cache does not alias, so the "user"
// flushes have nothing to do; maintenance by address works on the line size
// read from the cache type register.
#include <kavro/types.h>

namespace {

inline u32 read_ctr()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 1" : "=r"(v));
    return v;
}
inline u32 dcache_line() { return 4u << ((read_ctr() >> 16) & 0xf); }
inline u32 icache_line() { return 4u << (read_ctr() & 0xf); }
inline void dsb() { __asm__ volatile("dsb" ::: "memory"); }
inline void isb() { __asm__ volatile("isb" ::: "memory"); }

// Clean and invalidate every line of every data/unified cache level up to
// the level of coherency, by set and way.
void flush_dcache_setway()
{
    u32 clidr;
    __asm__ volatile("mrc p15, 1, %0, c0, c0, 1" : "=r"(clidr));
    u32 loc = (clidr >> 24) & 7;
    for (u32 level = 0; level < loc; level++) {
        u32 ctype = (clidr >> (level * 3)) & 7;
        if (ctype < 2)
            continue; // no data cache at this level
        __asm__ volatile("mcr p15, 2, %0, c0, c0, 0" ::"r"(level << 1));
        isb();
        u32 ccsidr;
        __asm__ volatile("mrc p15, 1, %0, c0, c0, 0" : "=r"(ccsidr));
        u32 line_shift = (ccsidr & 7) + 4;
        u32 ways = ((ccsidr >> 3) & 0x3ff) + 1;
        u32 sets = ((ccsidr >> 13) & 0x7fff) + 1;
        u32 way_shift = ways > 1 ? (u32)__builtin_clz(ways - 1) : 0;
        for (u32 way = 0; way < ways; way++)
            for (u32 set = 0; set < sets; set++) {
                u32 v = (level << 1) | (set << line_shift) | (ways > 1 ? way << way_shift : 0);
                __asm__ volatile("mcr p15, 0, %0, c7, c14, 2" ::"r"(v)); // DCCISW
            }
    }
    __asm__ volatile("mcr p15, 2, %0, c0, c0, 0" ::"r"(0u));
    dsb();
    isb();
}

} // namespace

extern "C" {

void v7_flush_kern_cache_all()
{
    flush_dcache_setway();
    __asm__ volatile("mcr p15, 0, %0, c7, c1, 0" ::"r"(0u)); // ICIALLUIS
    dsb();
    isb();
}

void v7_flush_user_cache_all() {}
void v7_flush_user_cache_range(unsigned long, unsigned long, unsigned int) {}

// Makes instructions written in [start, end) visible to execution.
void v7_coherent_kern_range(unsigned long start, unsigned long end)
{
    u32 dl = dcache_line(), il = icache_line();
    for (unsigned long a = start & ~(unsigned long)(dl - 1); a < end; a += dl)
        __asm__ volatile("mcr p15, 0, %0, c7, c11, 1" ::"r"(a)); // DCCMVAU
    dsb();
    for (unsigned long a = start & ~(unsigned long)(il - 1); a < end; a += il)
        __asm__ volatile("mcr p15, 0, %0, c7, c5, 1" ::"r"(a)); // ICIMVAU
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 6" ::"r"(0u)); // BPIALL
    dsb();
    isb();
}

// Cleans and invalidates [addr, addr + size) to the point of coherency.
void v7_flush_kern_dcache_area(void *addr, size_t size)
{
    u32 dl = dcache_line();
    unsigned long a = (unsigned long)addr & ~(unsigned long)(dl - 1), end = (unsigned long)addr + size;
    for (; a < end; a += dl)
        __asm__ volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(a)); // DCCIMVAC
    dsb();
}

// Cleans [addr, addr + size) to the point of coherency (before a device or
// another CPU with its caches off reads it).
void v7_clean_dcache_area(const void *addr, size_t size)
{
    u32 dl = dcache_line();
    unsigned long a = (unsigned long)addr & ~(unsigned long)(dl - 1), end = (unsigned long)addr + size;
    for (; a < end; a += dl)
        __asm__ volatile("mcr p15, 0, %0, c7, c10, 1" ::"r"(a)); // DCCMVAC
    dsb();
}

// Invalidates [addr, addr + size) to the point of coherency. A line that
// the range shares with other data at either end is cleaned as well, so
// that those neighbours' writes are not lost.
void v7_inv_dcache_area(const void *addr, size_t size)
{
    u32 dl = dcache_line();
    unsigned long mask = dl - 1, start = (unsigned long)addr, end = start + size;
    if (!size)
        return;
    if (start & mask) {
        start &= ~mask;
        __asm__ volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(start)); // DCCIMVAC
        start += dl;
    }
    if (end & mask) {
        end &= ~mask;
        if (end >= start)
            __asm__ volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(end)); // DCCIMVAC
    }
    for (unsigned long a = start; a < end; a += dl)
        __asm__ volatile("mcr p15, 0, %0, c7, c6, 1" ::"r"(a)); // DCIMVAC
    dsb();
}

// A barrier that also drains the outer cache (none is driven here).
void arm_heavy_mb() { dsb(); }

// TLB maintenance, inner shareable.
void local_flush_tlb_all()
{
    dsb();
    __asm__ volatile("mcr p15, 0, %0, c8, c3, 0" ::"r"(0u)); // TLBIALLIS
    __asm__ volatile("mcr p15, 0, %0, c7, c5, 6" ::"r"(0u)); // BPIALL
    dsb();
    isb();
}

void flush_tlb_kernel_page(unsigned long va)
{
    dsb();
    __asm__ volatile("mcr p15, 0, %0, c8, c3, 3" ::"r"(va & ~0xfffu)); // TLBIMVAAIS
    dsb();
    isb();
}

// Flushes [start, end) page by page; a long range costs more that way than
// the whole TLB.
void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    if (end - start > 64ul * 4096) {
        local_flush_tlb_all();
        return;
    }
    dsb();
    for (unsigned long a = start & ~0xffful; a < end; a += 4096)
        __asm__ volatile("mcr p15, 0, %0, c8, c3, 3" ::"r"(a)); // TLBIMVAAIS
    dsb();
    isb();
}

} // extern "C"
