// The page allocator: zones, buddy free lists, per-CPU page lists,
// watermarks, and the direct map between physical and kernel addresses.
#pragma once

#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/mm_cpu.h>
#include <kavro/page.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

// ---------------------------------------------------------------------------
// Direct map. Low memory is mapped linearly: virtual = physical - base +
// virtual base. The ARM kernel maps RAM start at 0xC0000000; the host shim
// maps an arena of its own.
extern phys_addr_t mm_direct_phys_base;
extern uintptr_t mm_direct_virt_base;

static inline void *phys_to_virt(phys_addr_t pa)
{
    return (void *)(uintptr_t)(pa - mm_direct_phys_base + mm_direct_virt_base);
}
static inline phys_addr_t virt_to_phys(const void *va)
{
    return (phys_addr_t)((uintptr_t)va - mm_direct_virt_base) + mm_direct_phys_base;
}
#define __va(pa) phys_to_virt(pa)
#define __pa(va) virt_to_phys((const void *)(va))

// The page records cover [mem_map_first_pfn, mem_map_first_pfn + mem_map_nr).
extern unsigned long mem_map_first_pfn;
extern unsigned long mem_map_nr;
extern unsigned long max_pfn, min_low_pfn, max_low_pfn;

static inline bool pfn_valid(unsigned long pfn)
{
    return mem_map && pfn >= mem_map_first_pfn && pfn - mem_map_first_pfn < mem_map_nr;
}
static inline page *pfn_to_page(unsigned long pfn) { return mem_map + (pfn - mem_map_first_pfn); }
static inline unsigned long page_to_pfn(const page *p) { return (unsigned long)(p - mem_map) + mem_map_first_pfn; }
static inline phys_addr_t page_to_phys(const page *p) { return PFN_PHYS(page_to_pfn(p)); }
static inline void *page_address(const page *p) { return phys_to_virt(page_to_phys(p)); }
static inline page *virt_to_page(const void *va) { return pfn_to_page(PHYS_PFN(virt_to_phys(va))); }
// True when `va` lies in the direct map of a page that has a record.
bool virt_addr_valid(const void *va);

// ---------------------------------------------------------------------------
// Zones and migrate types.
enum zone_type { ZONE_NORMAL = 0, ZONE_MOVABLE = 1, MAX_NR_ZONES = 2 };

enum migratetype {
    MIGRATE_UNMOVABLE = 0,
    MIGRATE_MOVABLE = 1,
    MIGRATE_RECLAIMABLE = 2,
    MIGRATE_PCPTYPES = 3,
    MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
    MIGRATE_TYPES = 4,
};

extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];

enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, NR_WMARK };

// Zone statistics that the allocator itself keeps.
enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_INACTIVE_FILE,
    NR_SLAB_RECLAIMABLE_B,
    NR_SLAB_UNRECLAIMABLE_B,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_VM_ZONE_STAT_ITEMS
};

struct free_area {
    list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free;
};

// Each CPU's single-page lists for one zone.
struct per_cpu_pages {
    int count;
    int high;
    int batch;
    list_head lists[MIGRATE_PCPTYPES];
};

struct zone {
    unsigned long _watermark[NR_WMARK];
    unsigned long watermark_boost;
    unsigned long nr_reserved_highatomic;
    long lowmem_reserve[MAX_NR_ZONES];
    unsigned long zone_start_pfn;
    unsigned long managed_pages;
    unsigned long spanned_pages;
    unsigned long present_pages;
    const char *name;
    unsigned long *pageblock_flags;
    spinlock_t lock;
    unsigned int span_seq;
    struct free_area free_area[NR_PAGE_ORDERS];
    int pageset_high;
    int pageset_batch;
    bool boosted;          // woken for boosted reclaim
    per_cpu_pages pcp[NR_CPUS];
    long vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

extern zone mm_zones[MAX_NR_ZONES];

static inline unsigned long wmark_pages(const zone *z, int w) { return z->_watermark[w] + z->watermark_boost; }
static inline unsigned long min_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_HIGH); }
static inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
static inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
static inline long zone_page_state(const zone *z, zone_stat_item i) { return __atomic_load_n(&z->vm_stat[i], __ATOMIC_RELAXED); }
void mod_zone_page_state(zone *z, zone_stat_item i, long delta);
static inline zone *page_zone(const page *p) { return &mm_zones[page_zonenum(p)]; }

// ---------------------------------------------------------------------------
// Page allocation.
#define NUMA_NO_NODE (-1)

extern "C" {
page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, const unsigned long *nodemask);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void *alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
void __free_pages(page *p, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void split_page(page *p, unsigned int order);
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, const unsigned long *nodemask,
                                 int nr_pages, list_head *page_list, page **page_array);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
unsigned long nr_free_buffer_pages(void);
long si_mem_available(void);
void adjust_managed_page_count(page *p, long count);
}

static inline page *alloc_pages(gfp_t gfp, unsigned int order) { return __alloc_pages(gfp, order, 0, nullptr); }
static inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void __free_page(page *p) { __free_pages(p, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
// Drops a reference; the last one frees the (possibly compound) block.
void put_page(page *p);

// The smallest order whose block holds `size` bytes.
static inline unsigned int get_order(unsigned long size)
{
    if (size <= PAGE_SIZE)
        return 0;
    return (unsigned int)(8 * sizeof(unsigned long) - __builtin_clzl((size - 1) >> PAGE_SHIFT));
}

struct sysinfo_k {
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
};
extern "C" void si_meminfo(sysinfo_k *val);

// Fragment cache (for network buffers and the like).
struct page_frag_cache {
    void *va;
    unsigned int offset;
    unsigned int pagecnt_bias;
    unsigned int size;
    bool pfmemalloc;
};
extern "C" {
void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *p, unsigned int count);
}

// Counters of the allocator as a whole.
extern unsigned long totalram_pages_count;
extern unsigned long totalreserve_pages;
static inline unsigned long totalram_pages() { return totalram_pages_count; }
unsigned long global_free_pages();

// ---------------------------------------------------------------------------
// Start-up and tuning.

// Sets up the zones and the page records from memblock's memory table.
// max_zone_pfn[i] is the first PFN above zone i. Prints the zone ranges.
void free_area_init(const unsigned long *max_zone_pfn);
// Builds the zone lists; prints "Built %u zonelists, ...".
extern "C" void build_all_zonelists();
// Releases every free memblock range to the buddy lists and prints the
// "Memory:" line. Kernel section sizes come from the architecture.
struct mm_kernel_sections {
    unsigned long code, rwdata, rodata, init, bss;
};
void mem_init(const mm_kernel_sections *sections);
// The initcall that computes min_free_kbytes and the watermarks.
int init_per_zone_wmark_min();
// The per-CPU page lists of every zone (start-up step "per-CPU page sets").
void setup_per_cpu_pageset();
// Moves a CPU's per-CPU pages back to the buddy lists (CPU going down).
void drain_pages(unsigned int cpu);
void drain_all_pages(zone *z);
// Boot parameters "movablecore" and "kernelcore" (byte sizes); non-zero
// when accepted.
int cmdline_parse_movablecore(const char *arg);
int cmdline_parse_kernelcore(const char *arg);

// Sysctls of vm: each handler takes the written value and returns 0 or a
// negative error; reads use the variables.
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_boost_factor;
extern int watermark_scale_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
int sysctl_min_free_kbytes_write(int value);
int sysctl_watermark_boost_factor_write(int value);
int sysctl_watermark_scale_factor_write(int value);
int sysctl_percpu_pagelist_high_fraction_write(int value);
int sysctl_lowmem_reserve_ratio_write(const int *values, int n);

// Whether mobility grouping is on (decided by build_all_zonelists).
extern bool page_group_by_mobility_disabled;
// Migrate type of the pageblock holding pfn.
int get_pageblock_migratetype(const page *p);

// Returns the reserved pages of [start, end) to the allocator (filled with
// `poison` when it is 0..255) and prints "Freeing <s> memory: <n>K".
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);

// Prints the free-area report (allocation failures, out of memory).
void show_free_areas(unsigned int filter);

// Allocates a large hash table at start-up; see mm/page_alloc.cpp.
#define HASH_EARLY 0x1
#define HASH_ZERO 0x2
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
                              unsigned long numentries, int scale, int flags,
                              unsigned int *hash_shift, unsigned int *hash_mask,
                              unsigned long low_limit, unsigned long high_limit);

// The bad-page and allocation-failure reports use a clock for their rate
// limits: milliseconds since boot, supplied by the time-keeping code.
extern unsigned long (*mm_clock_ms)(void);
