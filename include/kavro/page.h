// The page frame record and its flag bits.
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/types.h>

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(x) (((x) + PAGE_SIZE - 1) & PAGE_MASK)

// Free-list orders 0..MAX_ORDER; the largest block is 1024 pages (4 MiB).
#define MAX_ORDER 10
#define NR_PAGE_ORDERS (MAX_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1ul << MAX_ORDER)
// The unit of mobility grouping, boosting and the high-atomic reserve.
#define pageblock_order MAX_ORDER
#define pageblock_nr_pages (1ul << pageblock_order)
// Orders above this are "costly": reclaim gives up on them sooner.
#define PAGE_ALLOC_COSTLY_ORDER 3

#define PFN_PHYS(pfn) ((phys_addr_t)(pfn) << PAGE_SHIFT)
#define PHYS_PFN(pa) ((unsigned long)((pa) >> PAGE_SHIFT))
#define PFN_UP(x) ((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_DOWN(x) ((unsigned long)((x) >> PAGE_SHIFT))

// Page flag bits, as the page-flag printer names them.
enum pageflags : unsigned long {
    PG_locked = 0x1ul,
    PG_referenced = 0x2ul,
    PG_uptodate = 0x4ul,
    PG_dirty = 0x8ul,
    PG_lru = 0x10ul,
    PG_active = 0x20ul,
    PG_workingset = 0x40ul,
    PG_waiters = 0x80ul,
    PG_error = 0x100ul,
    PG_slab = 0x200ul,
    PG_owner_priv_1 = 0x400ul,
    PG_arch_1 = 0x800ul,
    PG_reserved = 0x1000ul,
    PG_private = 0x2000ul,
    PG_private_2 = 0x4000ul,
    PG_writeback = 0x8000ul,
    PG_head = 0x10000ul,
    PG_mappedtodisk = 0x20000ul,
    PG_reclaim = 0x40000ul,
    PG_swapbacked = 0x80000ul,
    PG_unevictable = 0x100000ul,
    PG_mlocked = 0x200000ul,
};

// Bits 28..30: the multi-generation LRU generation; bit 31: the zone.
#define LRU_GEN_SHIFT 28
#define LRU_GEN_MASK (0x7ul << LRU_GEN_SHIFT)
#define ZONES_SHIFT 31
#define ZONES_MASK (0x1ul << ZONES_SHIFT)

// Flags that make a freed page a bad page.
#define PAGE_FLAGS_CHECK_AT_FREE                                                          \
    (PG_locked | PG_lru | PG_active | PG_slab | PG_reserved | PG_private | PG_private_2 | \
     PG_writeback | PG_unevictable | PG_mlocked | LRU_GEN_MASK)
// Flags that must be clear when a page is handed out.
// Flags that must be clear when a page is handed out: all of the named ones
// (a free page keeps only its zone and LRU-generation bits, and the
// generation is checked at free).
#define PAGE_FLAGS_CHECK_AT_PREP 0x3ffffful

struct kmem_cache;

// One record per page frame. The slab fields overlay the page-cache ones:
// a page is one or the other, told apart by PG_slab.
struct page {
    unsigned long flags;
    int _refcount;
    union {
        int _mapcount;        // -1 when not mapped
        unsigned int page_type;
    };
    union {
        struct {
            void *mapping;
            unsigned long index;
            unsigned long private_;
        };
        struct {                // a slab
            kmem_cache *slab_cache;
            void *freelist;
            union {
                unsigned long counters;
                struct {
                    unsigned inuse : 16;
                    unsigned objects : 15;
                    unsigned frozen : 1;
                };
            };
        };
    };
    union {
        list_head lru;          // buddy lists, per-CPU lists, LRU
        list_head slab_list;    // node partial list
        struct {                // per-CPU partial chain
            page *next;
            int slabs;
        };
        // A tail page of a compound block. It overlays the list words (a
        // tail is on no list, and list pointers have bit 0 clear), not
        // `mapping`, whose bit 0 marks anonymous pages.
        struct {
            unsigned long compound_head; // head address | 1
            unsigned char compound_order;
        };
    };
    unsigned long memcg_data;
};

extern page *mem_map;

static inline bool PageSlab(const page *p) { return p->flags & PG_slab; }
static inline bool PageHead(const page *p) { return p->flags & PG_head; }
static inline bool PageTail(const page *p) { return READ_ONCE(p->compound_head) & 1; }
static inline bool PageReserved(const page *p) { return p->flags & PG_reserved; }

static inline page *compound_head(page *p)
{
    unsigned long h = READ_ONCE(p->compound_head);
    if (h & 1)
        return (page *)(h - 1);
    return p;
}

static inline unsigned int compound_order(const page *p)
{
    if (!PageHead(p))
        return 0;
    return (p + 1)->compound_order;
}

static inline int page_ref_count(const page *p) { return __atomic_load_n(&p->_refcount, __ATOMIC_RELAXED); }
static inline void set_page_count(page *p, int v) { __atomic_store_n(&p->_refcount, v, __ATOMIC_RELAXED); }
static inline void get_page(page *p) { __atomic_add_fetch(&compound_head(p)->_refcount, 1, __ATOMIC_RELAXED); }
static inline int page_ref_add_return(page *p, int v) { return __atomic_add_fetch(&p->_refcount, v, __ATOMIC_ACQ_REL); }
static inline bool put_page_testzero(page *p) { return __atomic_sub_fetch(&p->_refcount, 1, __ATOMIC_ACQ_REL) == 0; }
static inline bool page_ref_sub_and_test(page *p, int v) { return __atomic_sub_fetch(&p->_refcount, v, __ATOMIC_ACQ_REL) == 0; }
static inline int page_zonenum(const page *p) { return (int)((p->flags & ZONES_MASK) >> ZONES_SHIFT); }
