// Kernel virtual and physical addresses. The translation instructions are
// patched at entry with the physical-to-virtual offset, so that one image
// runs wherever RAM starts.
#pragma once

#include <asm/early_mmu.h>
#include <kavro/types.h>

extern "C" u64 __pv_offset;

#ifdef KAVRO_ARM
static inline phys_addr_t virt_to_phys(const volatile void *p)
{
    u32 va = (u32)(uintptr_t)p, t;
    __asm__("1:\tmovw\t%0, #0\n\t"
            ".pushsection \".pv_table\", \"a\"\n\t.long\t1b\n\t.popsection\n\t"
            "add\t%0, %1, %0, lsl #16"
            : "=&r"(t)
            : "r"(va));
    // The upper word follows the stored offset and the carry of the add.
    u32 hi = (u32)(__pv_offset >> 32) + (t < va ? 1u : 0u);
    return ((phys_addr_t)hi << 32) | t;
}

static inline void *phys_to_virt(phys_addr_t pa)
{
    u32 t;
    __asm__("1:\tmovw\t%0, #0\n\t"
            ".pushsection \".pv_table\", \"a\"\n\t.long\t1b\n\t.popsection\n\t"
            "sub\t%0, %1, %0, lsl #16"
            : "=&r"(t)
            : "r"((u32)pa));
    return (void *)(uintptr_t)t;
}
#endif
