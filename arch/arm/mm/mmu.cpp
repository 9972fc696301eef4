// The kernel page tables. The entry code's tables already hold the kernel
// image in the top gigabyte's level-2 table; here the whole linear map of
// low memory is added to it as 2 MiB blocks, and the vmalloc window and the
// vector page get level-3 tables on demand.
#include <asm/cacheflush.h>
#include <asm/early_mmu.h>
#include <asm/mmu.h>

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

extern "C" {
phys_addr_t arm_lowmem_limit;
void *high_memory;
}

namespace {

// The level-2 table of the top gigabyte (0xC0000000..): the fifth page of
// the entry code's table area.
inline u64 *top_l2() { return (u64 *)(uintptr_t)(EARLY_TABLES_VIRT + 0x4000); }
inline unsigned int l2_index(unsigned long va) { return (unsigned int)((va - PAGE_OFFSET) >> 21); }
inline bool is_table(u64 d) { return (d & 3) == 3; }

spinlock_t pgtable_lock = {__ARCH_SPIN_LOCK_UNLOCKED};

// A zeroed page for a level-3 table: from memblock before the page
// allocator owns memory, from it afterwards.
u64 *alloc_table(phys_addr_t *pa)
{
    void *v;
    if (!memblock_released) {
        v = memblock_alloc(PAGE_SIZE, PAGE_SIZE);
    } else {
        unsigned long a = get_zeroed_page(GFP_ATOMIC);
        v = (void *)a;
    }
    if (!v)
        return nullptr;
    *pa = virt_to_phys(v);
    return (u64 *)v;
}

inline void sync_tables() { __asm__ volatile("dsb ishst\n\tisb" ::: "memory"); }

} // namespace

extern "C" int arm_map_page(unsigned long va, phys_addr_t pa, u64 attrs)
{
    if (va < PAGE_OFFSET)
        return -EINVAL;
    unsigned long fl;
    spin_lock_irqsave(&pgtable_lock, fl);
    u64 *l2 = top_l2();
    unsigned int i = l2_index(va);
    u64 *l3;
    if (!is_table(l2[i])) {
        if (l2[i] & 1) {
            // A block is already there (linear map): not for page maps.
            spin_unlock_irqrestore(&pgtable_lock, fl);
            return -EBUSY;
        }
        phys_addr_t tpa;
        l3 = alloc_table(&tpa);
        if (!l3) {
            spin_unlock_irqrestore(&pgtable_lock, fl);
            return -ENOMEM;
        }
        sync_tables();
        l2[i] = tpa | TABLE_DESC_KERNEL;
    } else {
        l3 = (u64 *)phys_to_virt(l2[i] & 0xfffffff000ull);
    }
    l3[(va >> 12) & 511] = (pa & 0xfffffff000ull) | attrs;
    sync_tables();
    spin_unlock_irqrestore(&pgtable_lock, fl);
    return 0;
}

// Clears the level-3 entries of [va, va + size); the TLB is left alone.
static void clear_range(unsigned long va, unsigned long size)
{
    unsigned long fl;
    spin_lock_irqsave(&pgtable_lock, fl);
    u64 *l2 = top_l2();
    for (unsigned long a = va; a < va + size; a += PAGE_SIZE) {
        u64 d = l2[l2_index(a)];
        if (!is_table(d))
            continue;
        u64 *l3 = (u64 *)phys_to_virt(d & 0xfffffff000ull);
        l3[(a >> 12) & 511] = 0;
    }
    sync_tables();
    spin_unlock_irqrestore(&pgtable_lock, fl);
}

extern "C" void arm_unmap_range(unsigned long va, unsigned long size)
{
    clear_range(va, size);
    flush_tlb_kernel_range(va, va + size);
}

extern "C" phys_addr_t arm_walk(unsigned long va)
{
    if (va < PAGE_OFFSET)
        return ~(phys_addr_t)0;
    u64 d = top_l2()[l2_index(va)];
    if ((d & 3) == 1)
        return (d & 0xffffe00000ull) | (va & 0x1fffff);
    if (!is_table(d))
        return ~(phys_addr_t)0;
    u64 e = ((u64 *)phys_to_virt(d & 0xfffffff000ull))[(va >> 12) & 511];
    if ((e & 3) != 3)
        return ~(phys_addr_t)0;
    return (e & 0xfffffff000ull) | (va & 0xfff);
}

// The mapping hooks of vmalloc.
int arch_vmap_page(unsigned long va, phys_addr_t pa, bool io)
{
    if (va < vmalloc_start || va >= vmalloc_end) {
        pr_err("BUG: mapping for 0x%08llx at 0x%08lx out of vmalloc space\n", (unsigned long long)pa, va);
        return -EINVAL;
    }
    return arm_map_page(va, pa, io ? (PTE_DEVICE | PTE_XN | PTE_PXN) : (PTE_NORMAL | PTE_XN));
}

void arch_vunmap_range(unsigned long va, unsigned long size) { clear_range(va, size); }
void arch_flush_tlb_kernel_range(unsigned long start, unsigned long end) { flush_tlb_kernel_range(start, end); }

// ---------------------------------------------------------------------------
// Start-up: the linear map of low memory.

namespace {
unsigned long vmalloc_size = 240ul << 20;

// The cache policies, in their fixed order; only write-allocate is
// supported by these processors with more than one CPU and LPAE.
struct cachepolicy {
    const char *name;
    u64 pte_bits;
};
const cachepolicy cache_policies[] = {
    {"uncached", 0x404},     // AttrIndx 1: normal non-cacheable
    {"buffered", 0x404},
    {"writethrough", 0x408}, // AttrIndx 2
    {"writeback", 0x40c},    // AttrIndx 3
    {"writealloc", 0x41c},   // AttrIndx 7
};
int cachepolicy_idx = 4; // what the entry code's mappings use

// The entry code mapped the kernel write-allocate; a second set of
// attributes for the same memory would be unpredictable, so on these
// processors no other policy can be chosen.
void select_policy(int selected)
{
    if (selected != cachepolicy_idx)
        pr_warn("Only cachepolicy=%s supported on ARMv6 and later\n", cache_policies[cachepolicy_idx].name);
}

int early_cachepolicy(char *p)
{
    for (unsigned int i = 0; i < sizeof cache_policies / sizeof cache_policies[0]; i++) {
        if (p && !strcmp(p, cache_policies[i].name)) {
            select_policy((int)i);
            return 0;
        }
    }
    pr_err("ERROR: unknown or unsupported cache policy\n");
    return 0;
}
early_param("cachepolicy", early_cachepolicy);

int early_nocache(char *)
{
    pr_warn("nocache is deprecated; use cachepolicy=%s\n", "uncached");
    select_policy(0);
    return 0;
}
early_param("nocache", early_nocache);

int early_nowrite(char *)
{
    pr_warn("nowb is deprecated; use cachepolicy=%s\n", "buffered");
    select_policy(1);
    return 0;
}
early_param("nowb", early_nowrite);

unsigned long long parse_size(const char *s)
{
    unsigned long long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned long long)(*s++ - '0');
    switch (*s) {
    case 'G': case 'g': v <<= 10; [[fallthrough]];
    case 'M': case 'm': v <<= 10; [[fallthrough]];
    case 'K': case 'k': v <<= 10; break;
    default: break;
    }
    return v;
}

int early_vmalloc(char *arg)
{
    if (!arg)
        return 0;
    unsigned long long v = parse_size(arg);
    if (v < (16ull << 20)) {
        v = 16ull << 20;
        pr_warn("vmalloc area is too small, limiting to %luMiB\n", (unsigned long)(v >> 20));
    }
    if (v > 0x3d000000ull) {
        v = 0x3d000000ull;
        pr_warn("vmalloc area is too big, limiting to %luMiB\n", (unsigned long)(v >> 20));
    }
    vmalloc_size = (unsigned long)v;
    return 0;
}
early_param("vmalloc", early_vmalloc);

} // namespace

extern "C" int arm_vmalloc_size_for(const char *arg)
{
    early_vmalloc(const_cast<char *>(arg));
    return (int)(vmalloc_size >> 20);
}

// Picks the cache policy and reports it.
void build_mem_type_table()
{
    if (nr_cpu_ids > 1 && cachepolicy_idx != 4) {
        pr_warn("Forcing write-allocate cache policy for SMP\n");
        cachepolicy_idx = 4;
    }
    if (cachepolicy_idx < 0 || cachepolicy_idx > 4) {
        pr_err("ERROR: could not find cache policy\n");
        cachepolicy_idx = 4;
    }
    pr_info("Memory policy: %sData cache %s\n", "", cache_policies[cachepolicy_idx].name);
}

// The first physical address the linear map cannot reach.
phys_addr_t arm_compute_lowmem_limit(phys_addr_t phys_base)
{
    unsigned long vmalloc_min = VMALLOC_END - (vmalloc_size + VMALLOC_OFFSET);
    return phys_base + (vmalloc_min - PAGE_OFFSET);
}

// Maps every memory range below the low-memory limit into the linear map.
void map_lowmem(phys_addr_t phys_base, phys_addr_t limit)
{
    u64 *l2 = top_l2();
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        phys_addr_t s = r->base, e = r->base + r->size;
        if (e > limit)
            e = limit;
        if (s < phys_base)
            s = phys_base;
        if (s >= e)
            continue;
        s &= ~(phys_addr_t)(SECTION_SIZE_2M - 1);
        for (phys_addr_t pa = s; pa < e; pa += SECTION_SIZE_2M) {
            unsigned long va = (unsigned long)(pa - phys_base) + PAGE_OFFSET;
            l2[l2_index(va)] = pa | PMD_SECT_NORMAL;
        }
    }
    sync_tables();
    local_flush_tlb_all();
}
