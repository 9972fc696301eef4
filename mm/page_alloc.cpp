// The buddy page allocator: per-zone free lists by order and migrate type,
// per-CPU lists of single pages, watermarks with boosting and the
// high-atomic reserve, and the start-up that takes memory over from
// memblock.
#include <kavro/mm.h>

#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/string.h>

#include "internal.h"

// ---------------------------------------------------------------------------
// Globals.

page *mem_map;
unsigned long mem_map_first_pfn;
unsigned long mem_map_nr;
unsigned long max_pfn, min_low_pfn, max_low_pfn;
phys_addr_t mm_direct_phys_base;
uintptr_t mm_direct_virt_base;
// All ones means no limit: until start-up code lowers it, free_area_init() does not cut the memory
// range and virt_addr_valid() turns no address away for being too high.
phys_addr_t mm_lowmem_end = ~(phys_addr_t)0;

zone mm_zones[MAX_NR_ZONES];
const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable", "HighAtomic"};
static const char migratetype_letters[MIGRATE_TYPES] = {'U', 'M', 'E', 'H'};

// The types tried, in order, when a type's own lists are empty.
static const int fallbacks[MIGRATE_TYPES][MIGRATE_PCPTYPES] = {
    [MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    [MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_TYPES},
    [MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_TYPES},
    [MIGRATE_HIGHATOMIC] = {MIGRATE_TYPES, MIGRATE_TYPES, MIGRATE_TYPES},
};

int min_free_kbytes = 1024;
// A negative value means that nobody has set a minimum by hand. calculate_min_free_kbytes() may
// then choose freely; otherwise it replaces the setting only with a larger number.
int user_min_free_kbytes = -1;
// In units of 1/10000 of the high watermark, so 15000 lets the boost grow to 150% of it. Zero
// turns boosting off.
int watermark_boost_factor = 15000;
// In units of 1/10000 of a zone's managed pages: 10 puts the low and high watermarks at least 0.1%
// of the zone apart from the one below.
int watermark_scale_factor = 10;
// Zero sizes the per-CPU lists from the low watermark. A value n instead gives all CPUs together
// 1/n of the zone's managed pages, see zone_highsize().
int percpu_pagelist_high_fraction;
// A ratio of 32 makes the Normal zone hold back 1/32 of the Movable zone's managed pages from
// requests that could have used the Movable zone. Zero means no reserve, and also keeps the ratio
// out of the division.
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES] = {32, 0};
bool page_group_by_mobility_disabled;
unsigned long totalram_pages_count;
unsigned long totalreserve_pages;
static unsigned long required_movablecore, required_kernelcore;
static unsigned long nr_bad_page_reports;

// While this clock is installed time stands still, so a rate-limit window never expires: each
// limit lets its first burst through and then only counts what it suppresses.
static unsigned long default_clock_ms() { return 0; }
unsigned long (*mm_clock_ms)(void) = default_clock_ms;

// Serialises watermark and per-CPU parameter updates. Without a scheduler
// a spinlock stands in for the sleeping mutex.
static DEFINE_SPINLOCK(pcp_batch_lock);

// Internal allocation-attempt flags.
enum : unsigned int {
    // The watermark index lives in the two low bits, where ALLOC_WMARK_MASK cuts it out for
    // wmark_pages(). The flags after the mask start at 0x4, so they can be combined with an index
    // without changing it.
    ALLOC_WMARK_MIN = WMARK_MIN,
    ALLOC_WMARK_LOW = WMARK_LOW,
    ALLOC_WMARK_HIGH = WMARK_HIGH,
    ALLOC_WMARK_MASK = 0x3,
    ALLOC_NO_WATERMARKS = 0x4,
    ALLOC_OOM = 0x8,
    ALLOC_NON_BLOCK = 0x10,
    ALLOC_MIN_RESERVE = 0x20,
    ALLOC_CPUSET = 0x40,
    ALLOC_NOFRAGMENT = 0x80,
    ALLOC_HIGHATOMIC = 0x200,
    ALLOC_KSWAPD = 0x800,
};
// A request with any of these flags may count the high-atomic reserve as free memory. For all
// others __zone_watermark_ok() subtracts the reserve first.
#define ALLOC_RESERVES (ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC | ALLOC_OOM)

// Free pages are marked in page_type; every other page has -1 there.
#define PAGE_TYPE_BASE 0xf0000000u
#define PG_buddy 0x00000080u

// The marker works by clearing a bit: a page with -1 in page_type has PG_buddy set and is not
// free. A free page has that bit clear while the top four bits are still set, so a page whose
// count underflowed or overflowed into other values is unlikely to match.
static inline bool PageBuddy(const page *p) { return (p->page_type & (PAGE_TYPE_BASE | PG_buddy)) == PAGE_TYPE_BASE; }
// The order is stored in private_ and only means something while the page is marked free. Only the
// first page of a free block carries the mark, so the rest of the block does not look free when
// examined singly.
static inline void set_buddy(page *p, unsigned int order)
{
    p->page_type &= ~PG_buddy;
    p->private_ = order;
}
static inline void clear_buddy(page *p)
{
    p->page_type |= PG_buddy;
    p->private_ = 0;
}
static inline unsigned int buddy_order(const page *p) { return (unsigned int)p->private_; }

unsigned long global_free_pages()
{
    // The zone counters are signed and read without a lock while other CPUs change them, so the
    // sum is kept signed and a negative result is reported as zero instead of wrapping to a huge
    // number.
    long n = 0;
    for (auto &z : mm_zones)
        n += zone_page_state(&z, NR_FREE_PAGES);
    return n > 0 ? (unsigned long)n : 0;
}

void mod_zone_page_state(zone *z, zone_stat_item i, long delta)
{
    // Relaxed order is enough because the counter is pure statistics: the add must not lose
    // updates, but nothing else is published through it. The free lists themselves are guarded by
    // the zone lock.
    __atomic_add_fetch(&z->vm_stat[i], delta, __ATOMIC_RELAXED);
}

bool virt_addr_valid(const void *va)
{
    uintptr_t v = (uintptr_t)va;
    // Must come before virt_to_phys(): an address below the start of the direct map has no
    // physical address in it, and the subtraction would wrap.
    if (v < mm_direct_virt_base)
        return false;
    phys_addr_t pa = virt_to_phys(va);
    return pa < mm_lowmem_end && pfn_valid(PHYS_PFN(pa));
}

// ---------------------------------------------------------------------------
// Messages with rate limits, and the warning report.

bool mm_ratelimit_ok(mm_ratelimit *rs, unsigned long *missed_out)
{
    // Counts messages in windows of interval_ms. With a burst of 2, the first two calls return
    // true and a third returns false and raises missed to 1. The first call after the window has
    // passed reports that 1 through missed_out, clears both counts and opens a new window, so the
    // caller can print how many messages were dropped.
    unsigned long now = mm_clock_ms();
    *missed_out = 0;
    if (!rs->started) {
        rs->started = true;
        rs->begin = now;
    }
    if (now - rs->begin >= rs->interval_ms) {
        *missed_out = rs->missed;
        rs->missed = 0;
        rs->printed = 0;
        rs->begin = now;
    }
    if (rs->printed < rs->burst) {
        rs->printed++;
        return true;
    }
    rs->missed++;
    return false;
}

static const char *default_comm() { return "swapper/0"; }
const char *(*mm_current_comm)() = default_comm;
// The kernel's stack dump, for the reports that show the caller's stack.
void (*mm_dump_stack)() = nullptr;

void mm_warn_report(const char *file, int line, void *site)
{
    pr_warn("------------[ cut here ]------------\n");
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", (int)smp_processor_id(), 0, file, line, site);
    pr_warn("---[ end trace %016llx ]---\n", 0ull);
}
#define MM_WARN() mm_warn_report(__FILE__, __LINE__, __builtin_return_address(0))

// ---------------------------------------------------------------------------
// Pageblock flags: 4 bits per pageblock, 8 pageblocks per 32-bit word; the
// low 3 bits hold the migrate type.

static inline unsigned long pageblock_index(const zone *z, unsigned long pfn)
{
    // The zone start is rounded down to a pageblock boundary, so a zone that begins inside a block
    // still gets index 0 for it. With 512-page blocks, a zone start of 1000 and pfn 1100 give
    // (1100 - 512) >> 9 = 1. The size of the flag array in free_area_init() uses the same rounding
    // and must stay in step.
    return (pfn - (z->zone_start_pfn & ~(pageblock_nr_pages - 1))) >> pageblock_order;
}

static int get_pfnblock_migratetype(const zone *z, unsigned long pfn)
{
    unsigned long idx = pageblock_index(z, pfn);
    uint32_t *words = (uint32_t *)z->pageblock_flags;
    // Block 10, for example, sits in word 1 at bit 8. The read takes no lock, so a caller that
    // does not hold the zone lock may see a type that changes right afterwards.
    uint32_t w = __atomic_load_n(&words[idx / 8], __ATOMIC_RELAXED);
    return (int)((w >> ((idx % 8) * 4)) & 0x7);
}

static void set_pageblock_migratetype(zone *z, unsigned long pfn, int mt)
{
    unsigned long idx = pageblock_index(z, pfn);
    uint32_t *word = &((uint32_t *)z->pageblock_flags)[idx / 8];
    unsigned int shift = (idx % 8) * 4;
    uint32_t old = __atomic_load_n(word, __ATOMIC_RELAXED), nw;
    // Eight pageblocks share one word, so a plain store could undo a neighbour's update. When the
    // exchange fails it reloads old with the current word and the new value is built again from
    // that; only the three type bits of this block change.
    do {
        nw = (old & ~(0x7u << shift)) | ((uint32_t)mt << shift);
    } while (!__atomic_compare_exchange_n(word, &old, nw, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

int get_pageblock_migratetype(const page *p) { return get_pfnblock_migratetype(page_zone(p), page_to_pfn(p)); }

// ---------------------------------------------------------------------------
// Buddy lists.

static inline void add_to_free_list(page *p, zone *z, unsigned int order, int mt, bool tail)
{
    // nr_free counts the blocks of one order over all migrate types together. That is why moving a
    // block between types leaves it alone, while adding and removing must adjust it. The caller
    // marks the page with set_buddy() itself and holds the zone lock.
    free_area *area = &z->free_area[order];
    if (tail)
        list_add_tail(&p->lru, &area->free_list[mt]);
    else
        list_add(&p->lru, &area->free_list[mt]);
    area->nr_free++;
}

static inline void move_to_free_list(page *p, zone *z, unsigned int order, int mt)
{
    list_move_tail(&p->lru, &z->free_area[order].free_list[mt]);
}

static inline void del_from_free_list(page *p, zone *z, unsigned int order)
{
    // Removing a block also clears its free mark and order. A mark left behind would let a
    // neighbour being freed merge with memory that is in use. NR_FREE_PAGES is not touched here;
    // the callers account for it.
    list_del(&p->lru);
    clear_buddy(p);
    z->free_area[order].nr_free--;
}

static inline page *get_page_from_free_area(free_area *area, int mt)
{
    return list_first_entry_or_null(&area->free_list[mt], page, lru);
}

// Merges the block with free buddies upward and puts it at the head of its
// list. The zone lock is held.
static void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned int order, int mt)
{
    // Only the pages being freed are added. The buddies merged below were counted when they were
    // freed, and taking them off their lists does not lower the counter.
    mod_zone_page_state(z, NR_FREE_PAGES, 1l << order);
    while (order < MAX_ORDER) {
        // Two buddies differ only in the bit of their order. Freeing pfn 12 at order 2 looks at 12
        // ^ 4 = 8; if that block is free at order 2, the merged block starts at 12 & 8 = 8 with
        // order 3, and the next buddy tried is 0.
        unsigned long buddy_pfn = pfn ^ (1ul << order);
        if (!pfn_valid(buddy_pfn))
            break;
        page *buddy = p + ((long)buddy_pfn - (long)pfn);
        // Each zone has its own lists and lock, so a buddy in another zone must not be touched
        // while holding this one's lock.
        if (buddy_pfn < z->zone_start_pfn || buddy_pfn >= zone_end_pfn(z))
            break;
        // The order must match exactly: a free buddy that has been split, or is the start of a
        // smaller free block, covers only part of the range needed for the merge.
        if (!PageBuddy(buddy) || buddy_order(buddy) != order)
            break;
        del_from_free_list(buddy, z, order);
        unsigned long combined = buddy_pfn & pfn;
        p = p + ((long)combined - (long)pfn);
        pfn = combined;
        order++;
    }
    // The merged block goes to the list of the type passed in, even if a buddy came from another
    // type's list. The head position makes recently freed memory the first to be handed out again
    // by __rmqueue_smallest().
    set_buddy(p, order);
    add_to_free_list(p, z, order, mt, false);
}

// Splits a block of order `high` down to `low`, putting the upper halves
// back on the free lists.
static void expand(zone *z, page *p, unsigned int low, unsigned int high, int mt)
{
    // Splitting order 3 down to 0 puts p[4] back at order 2, p[2] at order 1 and p[1] at order 0,
    // and leaves p[0] to the caller. The free-page counter is not changed here, since the caller
    // subtracts just the part it keeps.
    unsigned long size = 1ul << high;
    while (high > low) {
        high--;
        size >>= 1;
        set_buddy(&p[size], high);
        add_to_free_list(&p[size], z, high, mt, false);
    }
}

static page *__rmqueue_smallest(zone *z, unsigned int order, int mt)
{
    // The search goes from the wanted order upward, so the smallest block that fits is split and
    // larger ones stay whole. Only the lists of this one type are searched; the zone lock is held.
    for (unsigned int cur = order; cur < NR_PAGE_ORDERS; cur++) {
        free_area *area = &z->free_area[cur];
        page *p = get_page_from_free_area(area, mt);
        if (!p)
            continue;
        del_from_free_list(p, z, cur);
        expand(z, p, order, cur, mt);
        // Subtracts 1 << order and not the size of the block found, because expand() has already
        // put the rest back on the lists.
        mod_zone_page_state(z, NR_FREE_PAGES, -(1l << order));
        return p;
    }
    return nullptr;
}

// Moves the free pages of [start, end) of one pageblock to another type's
// lists; returns how many pages moved. *movable counts the pages in use
// that look movable (we cannot tell, so none do).
static int move_freepages(zone *z, unsigned long start_pfn, unsigned long end_pfn, int mt)
{
    int moved = 0;
    for (unsigned long pfn = start_pfn; pfn < end_pfn;) {
        page *p = pfn_to_page(pfn);
        // A page that is not the start of a free block is in use, on a per-CPU list, or inside a
        // block that starts earlier, so the walk goes on one page at a time. At a free block it
        // jumps over the whole block.
        if (!PageBuddy(p)) {
            pfn++;
            continue;
        }
        unsigned int order = buddy_order(p);
        move_to_free_list(p, z, order, mt);
        pfn += 1ul << order;
        moved += 1 << order;
    }
    return moved;
}

static int move_freepages_block(zone *z, page *p, int mt)
{
    unsigned long pfn = page_to_pfn(p);
    unsigned long start = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end = start + pageblock_nr_pages;
    // The first and last pageblock of a zone may reach past its borders. Without the cuts the walk
    // could move pages of a neighbouring zone onto this zone's lists.
    if (start < z->zone_start_pfn)
        start = z->zone_start_pfn;
    if (end > zone_end_pfn(z))
        end = zone_end_pfn(z);
    return move_freepages(z, start, end, mt);
}

// Raises the zone's watermark after a fragmenting fallback so that kswapd
// reclaims a little more and future fallbacks are less likely.
static bool boost_watermark(zone *z)
{
    if (!watermark_boost_factor)
        return false;
    // In a zone of fewer than four pageblocks, a boost of even one block would set aside too large
    // a part of the memory.
    if (z->managed_pages < pageblock_nr_pages * 4)
        return false;
    // With a high watermark of 2000 and a factor of 15000 the limit is 3000 pages. Each call adds
    // one pageblock, so with 512-page blocks the boost grows 512, 1024 and so on to 2560, then
    // stops at 3000. The limit is zero before the watermarks are set up, and then there is no
    // boost. Recomputing the watermarks resets the boost to zero.
    unsigned long max_boost = (unsigned long)((u64)z->_watermark[WMARK_HIGH] * watermark_boost_factor / 10000);
    if (!max_boost)
        return false;
    if (max_boost < pageblock_nr_pages)
        max_boost = pageblock_nr_pages;
    unsigned long b = z->watermark_boost + pageblock_nr_pages;
    z->watermark_boost = b < max_boost ? b : max_boost;
    return true;
}

static bool can_steal_fallback(unsigned int order, int start_mt)
{
    // Unmovable and reclaimable requests may claim a block at any order, because scattering such
    // pages over many movable blocks would fragment them for good. A movable request does so only
    // for a large order, at least half of pageblock_order, since its pages do less lasting harm.
    if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE || start_mt == MIGRATE_UNMOVABLE ||
        page_group_by_mobility_disabled)
        return true;
    return false;
}

static void steal_suitable_fallback(zone *z, page *p, unsigned int alloc_flags, int start_type, bool whole_block)
{
    // Hands no page out. It only moves free memory to start_type's lists, from which the retry in
    // __rmqueue() then takes it. The block must be on a free list and the zone lock held.
    unsigned int current_order = buddy_order(p);
    int old_block_type = get_pageblock_migratetype(p);
    if (current_order >= pageblock_order) {
        // A whole pageblock or more: change every block's type.
        unsigned long pfn = page_to_pfn(p);
        for (unsigned long i = 0; i < (1ul << current_order); i += pageblock_nr_pages)
            set_pageblock_migratetype(z, pfn + i, start_type);
        move_to_free_list(p, z, current_order, start_type);
        return;
    }
    if (boost_watermark(z) && (alloc_flags & ALLOC_KSWAPD))
        z->boosted = true;
    // Borrows just this one free block. The pageblock keeps its type, so when the pages are freed
    // later they return to the original type's lists.
    if (!whole_block) {
        move_to_free_list(p, z, current_order, start_type);
        return;
    }
    int free_pages = move_freepages_block(z, p, start_type);
    // Pages in use of a compatible type: movable pages count for a
    // reclaimable request and the other way round; we do not track the
    // types of pages in use, so only free pages count.
    int alike = 0;
    if (old_block_type == MIGRATE_MOVABLE && start_type != MIGRATE_MOVABLE)
        alike = 0;
    // The pageblock changes type only when at least half of it is free, for example 256 of 512
    // pages. Below that the moved pages still serve this type now, but the block keeps its old
    // tag, and pages freed later are sorted by that tag.
    if (free_pages + alike >= (int)(pageblock_nr_pages >> 1) || page_group_by_mobility_disabled)
        set_pageblock_migratetype(z, page_to_pfn(p), start_type);
}

static int find_suitable_fallback(free_area *area, unsigned int order, int mt, bool only_stealable, bool *can_steal)
{
    *can_steal = false;
    // A quick way out only: nr_free also counts blocks of the requested type and of the
    // high-atomic reserve, so a nonzero value does not yet mean that a usable fallback exists.
    if (area->nr_free == 0)
        return -1;
    for (int i = 0; i < MIGRATE_PCPTYPES; i++) {
        int fb = fallbacks[mt][i];
        if (fb == MIGRATE_TYPES)
            break;
        if (list_empty(&area->free_list[fb]))
            continue;
        // The answer depends on the order and the requesting type, not on the fallback type found.
        // It tells the caller whether the whole pageblock may be claimed or just the single free
        // block.
        if (can_steal_fallback(order, mt))
            *can_steal = true;
        if (!only_stealable)
            return fb;
        if (*can_steal)
            return fb;
    }
    return -1;
}

// Takes a block from another type's lists: the largest first, so that the
// fallback breaks up as few pageblocks as possible.
static bool __rmqueue_fallback(zone *z, int order, int start_mt, unsigned int alloc_flags)
{
    // High-atomic requests never take from other types. Their reserve grows through
    // reserve_highatomic_pageblock() instead.
    if (start_mt == MIGRATE_HIGHATOMIC)
        return false;
    int current_order, fb = -1;
    bool can_steal = false;
    int min_order = order;
    for (current_order = MAX_ORDER; current_order >= min_order; current_order--) {
        fb = find_suitable_fallback(&z->free_area[current_order], current_order, start_mt, false, &can_steal);
        if (fb == -1)
            continue;
        // A movable request that may not claim the pageblock gains nothing from breaking up the
        // largest block, so it searches again from the smallest order that fits. At current_order
        // == order the block is already the smallest, and no second search is needed.
        if (!can_steal && start_mt == MIGRATE_MOVABLE && current_order > order)
            goto find_smallest;
        goto do_steal;
    }
    return false;
find_smallest:
    for (current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
        fb = find_suitable_fallback(&z->free_area[current_order], current_order, start_mt, false, &can_steal);
        if (fb != -1)
            break;
    }
    if (current_order >= NR_PAGE_ORDERS)
        return false;
do_steal:
    // The list cannot be empty: find_suitable_fallback() saw an entry in it and the zone lock has
    // been held since.
    page *p = get_page_from_free_area(&z->free_area[current_order], fb);
    steal_suitable_fallback(z, p, alloc_flags, start_mt, can_steal);
    return true;
}

static page *__rmqueue(zone *z, unsigned int order, int mt, unsigned int alloc_flags)
{
    page *p;
retry:
    p = __rmqueue_smallest(z, order, mt);
    if (!p) {
        // A successful fallback leaves a block of at least the wanted order on this type's list,
        // and the lock is held throughout, so the next round finds it. The loop therefore ends
        // after one retry.
        if (__rmqueue_fallback(z, (int)order, mt, alloc_flags))
            goto retry;
    }
    return p;
}

// ---------------------------------------------------------------------------
// Page preparation and checks.

static mm_ratelimit bad_page_rs = {60000, 60, 0, 0, 0, false};

static void dump_page(page *p, const char *reason)
{
    pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", (void *)p,
            page_ref_count(p), p->_mapcount + 1, p->mapping, p->index, page_to_pfn(p));
    pr_warn("flags: %#lx\n", p->flags);
    pr_warn("page dumped because: %s\n", reason);
}

static void bad_page(page *p, const char *reason)
{
    unsigned long missed;
    // Only the text is rate limited. nr_bad_page_reports counts each bad page, printed or not.
    if (mm_ratelimit_ok(&bad_page_rs, &missed)) {
        if (missed)
            pr_alert("BUG: Bad page state: %lu messages suppressed\n", missed);
        pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", mm_current_comm(), page_to_pfn(p));
        dump_page(p, reason);
        pr_warn("Modules linked in:\n");
    }
    nr_bad_page_reports++;
    // Leave the page alone: it is not freed and not reused.
    p->_mapcount = -1;
}

static const char *page_bad_reason(const page *p, unsigned long flags)
{
    // A page that is free or about to be freed must have no mappings, no owner, no references and
    // none of the given flags. The first broken rule is reported and a null result means that the
    // page passed. The flags argument also picks the wording, since the same test serves freeing
    // and allocating.
    if (p->_mapcount != -1)
        return "nonzero mapcount";
    if (p->mapping)
        return "non-NULL mapping";
    if (page_ref_count(p))
        return "nonzero _refcount";
    if (p->flags & flags)
        return flags == PAGE_FLAGS_CHECK_AT_FREE ? "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"
                                                 : "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
    if (p->memcg_data)
        return "page still charged to cgroup";
    return nullptr;
}

static bool free_page_is_bad(page *p)
{
    const char *r = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE);
    if (!r)
        return false;
    bad_page(p, r);
    return true;
}

// Checks every page of the block; a bad one keeps the whole block out of
// the free lists.
static bool free_pages_prepare(page *p, unsigned int order)
{
    bool bad = false;
    if (order) {
        // Must be read before PG_head is cleared below, because the loop needs to know whether the
        // tails carry head links that have to be taken down.
        bool compound = PageHead(p);
        if (compound)
            p->flags &= ~PG_head;
        for (unsigned long i = 1; i < (1ul << order); i++) {
            page *t = p + i;
            if (compound) {
                // The tail's head link overlays its list words.
                t->compound_head = 0;
                if (i == 1)
                    t->compound_order = 0;
            }
            // The scan goes on after a bad page so that each one is reported. With a single bad
            // page the function returns false, and the caller then puts none of the block back on
            // the free lists.
            if (free_page_is_bad(t)) {
                bad = true;
                continue;
            }
            t->flags &= ZONES_MASK;
        }
    }
    if (free_page_is_bad(p))
        bad = true;
    if (bad)
        return false;
    // Keeps only the zone number, which must survive because page_zone() is still needed to find
    // the right lists for the page. All other flags start clean for the next owner.
    p->flags &= ZONES_MASK;
    return true;
}

static void prep_compound_page(page *p, unsigned int order)
{
    p->flags |= PG_head;
    for (unsigned long i = 1; i < (1ul << order); i++) {
        page *t = p + i;
        // Bit 0 marks the word as a link to the head page; page records are aligned, so the bit is
        // free in the pointer. Tails have a count of zero because references are taken on the
        // head.
        t->compound_head = (unsigned long)p | 1;
        set_page_count(t, 0);
    }
    (p + 1)->compound_head = (unsigned long)p | 1;
    (p + 1)->compound_order = (unsigned char)order;
}

static bool check_new_page(page *p)
{
    const char *r = page_bad_reason(p, PAGE_FLAGS_CHECK_AT_PREP);
    if (!r)
        return false;
    bad_page(p, r);
    return true;
}

static void prep_new_page(page *p, unsigned int order, gfp_t gfp)
{
    // Only the first page gets a reference; the others of a higher-order block stay at zero. That
    // is why split_page() has to set their counts before they can be freed one by one.
    set_page_count(p, 1);
    p->private_ = 0;
    if (gfp & __GFP_ZERO)
        for (unsigned long i = 0; i < (1ul << order); i++)
            memset(page_address(p + i), 0, PAGE_SIZE);
    // The order of a compound page is stored in its second page, so a single page cannot be one
    // and __GFP_COMP is ignored for it.
    if (order && (gfp & __GFP_COMP))
        prep_compound_page(p, order);
}

// ---------------------------------------------------------------------------
// Per-CPU lists.

static void free_one_page(zone *z, page *p, unsigned long pfn, unsigned int order, int mt)
{
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    __free_one_page(p, pfn, z, order, mt);
    spin_unlock_irqrestore(&z->lock, flags);
}

// Returns `count` pages of the CPU's lists to the buddy lists, taking from
// each type's list in turn.
static void free_pcppages_bulk(zone *z, int count, per_cpu_pages *pcp)
{
    int mt = 0;
    unsigned long flags;
    // pcp->count is the total over all the lists. Asking for more than that would leave the inner
    // loop below searching empty lists forever with the zone lock held.
    if (count > pcp->count)
        count = pcp->count;
    spin_lock_irqsave(&z->lock, flags);
    while (count > 0) {
        list_head *list;
        // Moves to the next type before looking, so that the types take turns and no single list
        // is emptied first. It ends because count is still above zero, which means that some list
        // has a page.
        do {
            mt = (mt + 1) % MIGRATE_PCPTYPES;
            list = &pcp->lists[mt];
        } while (list_empty(list));
        // free_unref_page() adds at the head, so the tail holds the pages that have been idle
        // longest; the recently used ones, more likely still in the cache, stay with the CPU.
        page *p = list_last_entry(list, page, lru);
        list_del(&p->lru);
        pcp->count--;
        count--;
        // index carries the migrate type of the list while a page sits on a per-CPU list. It has
        // to be read before it is cleared, and the page is freed to that type without looking at
        // its pageblock again.
        int pmt = (int)p->index;
        p->index = 0;
        __free_one_page(p, page_to_pfn(p), z, 0, pmt);
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

static int rmqueue_bulk(zone *z, unsigned int order, int count, list_head *list, int mt, unsigned int alloc_flags)
{
    unsigned long flags;
    int i, got = 0;
    // One lock hold serves the whole batch, which is the point of the per-CPU lists. Fewer pages
    // than asked for may come back, or none; the caller adds the result to pcp->count. The pages
    // have already left NR_FREE_PAGES at this point.
    spin_lock_irqsave(&z->lock, flags);
    for (i = 0; i < count; i++) {
        page *p = __rmqueue(z, order, mt, alloc_flags);
        if (!p)
            break;
        // Remember the list the page came for; freeing returns it there.
        p->index = (unsigned long)mt;
        list_add_tail(&p->lru, list);
        got++;
    }
    spin_unlock_irqrestore(&z->lock, flags);
    return got;
}

static void free_unref_page(page *p)
{
    unsigned long pfn = page_to_pfn(p);
    zone *z = page_zone(p);
    int mt = get_pfnblock_migratetype(z, pfn);
    // Only the first MIGRATE_PCPTYPES types have per-CPU lists. A page from a high-atomic
    // pageblock goes straight back to the buddy lists, where the reserve can use it at once.
    if (mt >= MIGRATE_PCPTYPES) {
        free_one_page(z, p, pfn, 0, mt);
        return;
    }
    unsigned long flags;
    // With interrupts off, neither an interrupt handler nor a move to another CPU can get between
    // choosing the list and updating it. The lists have no lock of their own.
    local_irq_save(flags);
    per_cpu_pages *pcp = &z->pcp[smp_processor_id()];
    p->index = (unsigned long)mt;
    list_add(&p->lru, &pcp->lists[mt]);
    pcp->count++;
    // With high 252 and batch 63, the free that brings the list to 252 pages returns 63 and leaves
    // 189. If high has dropped to 100 meanwhile, the second call returns 89 more. Before the
    // limits are set up high is 0 and batch 1, so each page passes straight through to the buddy
    // lists.
    if (pcp->count >= pcp->high) {
        int batch = pcp->batch;
        free_pcppages_bulk(z, batch > pcp->count ? pcp->count : batch, pcp);
        // Still above high (a lowered limit): trim to it.
        if (pcp->count > pcp->high)
            free_pcppages_bulk(z, pcp->count - pcp->high, pcp);
    }
    local_irq_restore(flags);
}

static void __free_pages_ok(page *p, unsigned int order)
{
    unsigned long pfn = page_to_pfn(p);
    zone *z = page_zone(p);
    free_one_page(z, p, pfn, order, get_pfnblock_migratetype(z, pfn));
}

static void free_the_page(page *p, unsigned int order)
{
    // When the check fails the block is dropped for good: it is on no list and will not be
    // allocated again. Losing the memory is better than handing out a page that something may
    // still use.
    if (!free_pages_prepare(p, order))
        return;
    if (order == 0)
        free_unref_page(p);
    else
        __free_pages_ok(p, order);
}

// Returns a CPU's pages of one zone (or of all) to the buddy lists. Only the
// CPU itself touches its lists, with interrupts off; the one exception is a
// dead CPU, whose lists the control CPU drains.
static void drain_pages_zone(unsigned int cpu, zone *only)
{
    for (auto &z : mm_zones) {
        if ((only && only != &z) || !populated_zone(&z))
            continue;
        per_cpu_pages *pcp = &z.pcp[cpu];
        if (pcp->count)
            free_pcppages_bulk(&z, pcp->count, pcp);
    }
}

void drain_pages(unsigned int cpu)
{
    unsigned long flags;
    local_irq_save(flags);
    drain_pages_zone(cpu, nullptr);
    local_irq_restore(flags);
}

void drain_local_pages(zone *only)
{
    unsigned long flags;
    local_irq_save(flags);
    drain_pages_zone(smp_processor_id(), only);
    local_irq_restore(flags);
}

bool pcp_has_pages(unsigned int cpu, zone *only)
{
    // A glance without a lock: the count may change right after it is read, so the result is a
    // hint whether draining is worthwhile and no guarantee.
    for (auto &z : mm_zones)
        if ((!only || only == &z) && READ_ONCE(z.pcp[cpu].count))
            return true;
    return false;
}

const mm_percpu_work_ops *mm_percpu_work;

void drain_all_pages(zone *only)
{
    // The acquire load makes sure that whatever was written to the operations table before its
    // pointer was published is visible before it is called through.
    const mm_percpu_work_ops *ops = __atomic_load_n(&mm_percpu_work, __ATOMIC_ACQUIRE);
    if (ops) {
        ops->drain_all_pages(only);
        return;
    }
    // Before the per-CPU workqueue exists only the boot CPU runs (and on
    // the host, one test thread standing for each CPU in turn): nobody
    // else touches the lists, so they are all drained from here.
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        unsigned long flags;
        local_irq_save(flags);
        drain_pages_zone(cpu, only);
        local_irq_restore(flags);
    }
}

// ---------------------------------------------------------------------------
// Watermarks and the allocation path.

static inline unsigned int gfp_zone(gfp_t gfp)
{
    // Both bits are needed to reach the movable zone. __GFP_MOVABLE alone still means the Normal
    // zone, and __get_free_pages() relies on this when it clears __GFP_HIGHMEM.
    return (gfp & (__GFP_HIGHMEM | __GFP_MOVABLE)) == (__GFP_HIGHMEM | __GFP_MOVABLE) ? ZONE_MOVABLE : ZONE_NORMAL;
}

static bool __zone_watermark_ok(const zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                                unsigned int alloc_flags, long free_pages)
{
    long min = (long)mark;
    // Asks whether the zone would stay above the mark after the allocation. For order 3 with 1100
    // free pages, 1100 - 7 = 1093 is compared; the comparison below refuses equality, which covers
    // the eighth page.
    free_pages -= (1l << order) - 1;
    if (!(alloc_flags & ALLOC_RESERVES))
        free_pages -= (long)z->nr_reserved_highatomic;
    // The right to use reserves lowers the mark. From 1000, ALLOC_MIN_RESERVE gives 500 and
    // together with ALLOC_NON_BLOCK 375; ALLOC_OOM halves what is left. ALLOC_NON_BLOCK alone
    // changes nothing here.
    if (alloc_flags & ALLOC_MIN_RESERVE) {
        min -= min / 2;
        if (alloc_flags & ALLOC_NON_BLOCK)
            min -= min / 4;
    }
    if (alloc_flags & ALLOC_OOM)
        min -= min / 2;
    // The reserve is indexed by the highest zone the request could have used, not by this zone. A
    // request that could have gone to the movable zone must therefore leave more of the Normal
    // zone free than one that has no other choice.
    if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
        return false;
    if (!order)
        return true;
    // Enough free pages in total do not help a higher order if they are scattered, so one block of
    // at least that order must exist. High-atomic blocks count only for requests with
    // ALLOC_HIGHATOMIC or ALLOC_OOM.
    for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
        const free_area *area = &z->free_area[o];
        if (!area->nr_free)
            continue;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
            if (!list_empty(&area->free_list[mt]))
                return true;
        if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) && !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
            return true;
    }
    return false;
}

bool zone_watermark_ok(const zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
                       unsigned int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, zone_page_state(z, NR_FREE_PAGES));
}

// Reserves the pageblock of a high-order atomic success for such requests.
static void reserve_highatomic_pageblock(page *p, zone *z)
{
    // The limit is about 1% of the zone plus one block. With 100000 managed pages and 512-page
    // blocks it is 1512, so the reserve grows 512, 1024, 1536 and then stops. The test before the
    // lock is only a shortcut; it is repeated under the lock because another CPU may have added a
    // block in between.
    unsigned long max_managed = z->managed_pages / 100 + pageblock_nr_pages;
    if (z->nr_reserved_highatomic >= max_managed)
        return;
    unsigned long flags;
    spin_lock_irqsave(&z->lock, flags);
    if (z->nr_reserved_highatomic < max_managed) {
        int mt = get_pageblock_migratetype(p);
        if (mt != MIGRATE_HIGHATOMIC) {
            z->nr_reserved_highatomic += pageblock_nr_pages;
            set_pageblock_migratetype(z, page_to_pfn(p), MIGRATE_HIGHATOMIC);
            move_freepages_block(z, p, MIGRATE_HIGHATOMIC);
        }
    }
    spin_unlock_irqrestore(&z->lock, flags);
}

// Gives reserved high-atomic pageblocks back before an allocation fails.
static bool unreserve_highatomic_pageblock(unsigned int highest_zoneidx, int request_mt, bool force)
{
    for (int zi = (int)highest_zoneidx; zi >= 0; zi--) {
        zone *z = &mm_zones[zi];
        if (!populated_zone(z))
            continue;
        // Without force the last reserved pageblock is kept, so that atomic requests do not lose
        // their reserve to ordinary pressure. The forced call in the slow path gives up that one
        // as well.
        if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&z->lock, flags);
        for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
            // A reserved pageblock can only be found through one of its free pages; if all of them
            // are in use it stays reserved. One block is released per call, and the search stops
            // there.
            page *p = get_page_from_free_area(&z->free_area[order], MIGRATE_HIGHATOMIC);
            if (!p)
                continue;
            unsigned long sub = pageblock_nr_pages;
            // Stops at zero because the counter is unsigned: wrapping would make the reserve look
            // enormous, and the watermark check subtracts it from the free pages.
            z->nr_reserved_highatomic = z->nr_reserved_highatomic > sub ? z->nr_reserved_highatomic - sub : 0;
            int mt = request_mt;
            if (page_group_by_mobility_disabled && mt >= MIGRATE_PCPTYPES)
                mt = MIGRATE_UNMOVABLE;
            // The block must leave the high-atomic type, since it has just been taken out of the
            // reserve count. A request type without per-CPU lists is therefore replaced by
            // unmovable.
            if (mt >= MIGRATE_PCPTYPES)
                mt = MIGRATE_UNMOVABLE;
            set_pageblock_migratetype(z, page_to_pfn(p), mt);
            move_freepages_block(z, p, mt);
            spin_unlock_irqrestore(&z->lock, flags);
            return true;
        }
        spin_unlock_irqrestore(&z->lock, flags);
    }
    return false;
}

static page *rmqueue_pcplist(zone *z, int mt, unsigned int alloc_flags)
{
    unsigned long flags;
    local_irq_save(flags);
    per_cpu_pages *pcp = &z->pcp[smp_processor_id()];
    list_head *list = &pcp->lists[mt];
    page *p = nullptr;
    for (;;) {
        // An empty list is refilled with a whole batch under one hold of the zone lock, so that
        // the following allocations need no lock. Getting nothing ends the loop with p still null.
        if (list_empty(list)) {
            int got = rmqueue_bulk(z, 0, pcp->batch, list, mt, alloc_flags);
            pcp->count += got;
            if (!got)
                break;
        }
        p = list_first_entry(list, page, lru);
        list_del(&p->lru);
        pcp->count--;
        p->index = 0;
        // A page that fails the check is on no list any more and is simply left out of use; the
        // loop tries the next one. p is reset so that a failed refill afterwards returns null and
        // not the bad page.
        if (!check_new_page(p))
            break;
        p = nullptr;
    }
    local_irq_restore(flags);
    return p;
}

static page *rmqueue_buddy(zone *z, unsigned int order, unsigned int alloc_flags, int mt)
{
    page *p;
    unsigned long flags;
    for (;;) {
        spin_lock_irqsave(&z->lock, flags);
        p = nullptr;
        // Requests with this flag try the reserve first. Others with some right to reserves come
        // to it below only after the normal lists and the fallbacks have failed.
        if (alloc_flags & ALLOC_HIGHATOMIC)
            p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
        if (!p) {
            p = __rmqueue(z, order, mt, alloc_flags);
            // The last chance for requests that may use reserves.
            if (!p && (alloc_flags & (ALLOC_OOM | ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC)))
                p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
        }
        spin_unlock_irqrestore(&z->lock, flags);
        if (!p)
            return nullptr;
        bool bad = false;
        // Checks each page without stopping at the first bad one, so that all of them are
        // reported. The lock is already released, since nobody else can reach the block. A block
        // with a bad page is abandoned as a whole and another is taken.
        for (unsigned long i = 0; i < (1ul << order); i++)
            bad |= check_new_page(p + i);
        if (!bad)
            return p;
    }
}

static page *rmqueue(zone *z, unsigned int order, gfp_t gfp, unsigned int alloc_flags, int mt)
{
    page *p;
    if (order == 0 && mt < MIGRATE_PCPTYPES)
        p = rmqueue_pcplist(z, mt, alloc_flags);
    else
        p = rmqueue_buddy(z, order, alloc_flags, mt);
    // Boosted reclaim would be woken here; kswapd is not part of this build.
    if (z->boosted)
        z->boosted = false;
    return p;
}

struct alloc_context {
    unsigned int highest_zoneidx;
    int migratetype;
};

static page *get_page_from_freelist(gfp_t gfp, unsigned int order, unsigned int alloc_flags, const alloc_context *ac)
{
    // Goes from the highest allowed zone downward, so movable requests use up the Movable zone
    // first and the Normal zone, which kernel allocations depend on, comes last.
    for (int zi = (int)ac->highest_zoneidx; zi >= 0; zi--) {
        zone *z = &mm_zones[zi];
        if (!populated_zone(z))
            continue;
        if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
            unsigned long mark = wmark_pages(z, alloc_flags & ALLOC_WMARK_MASK);
            if (!zone_watermark_ok(z, order, mark, (int)ac->highest_zoneidx, alloc_flags))
                continue;
        }
        page *p = rmqueue(z, order, gfp, alloc_flags, ac->migratetype);
        if (p) {
            prep_new_page(p, order, gfp);
            // The success of a high-order atomic request is the moment to reserve its pageblock,
            // so that the next such request finds memory that ordinary requests have not broken
            // up.
            if (order && (alloc_flags & ALLOC_HIGHATOMIC))
                reserve_highatomic_pageblock(p, z);
            return p;
        }
    }
    return nullptr;
}

static mm_ratelimit nopage_rs = {5000, 10, 0, 0, 0, false};

static void warn_alloc(gfp_t gfp, unsigned int order)
{
    unsigned long missed;
    // The __GFP_NOWARN test comes first, so that silent failures do not use up the burst and hide
    // the reports of others.
    if ((gfp & __GFP_NOWARN) || !mm_ratelimit_ok(&nopage_rs, &missed))
        return;
    pr_warn("%s: page allocation failure: order:%u, mode:%#x(%pGg), nodemask=(null)\n", mm_current_comm(),
            order, gfp, &gfp);
    if (mm_dump_stack)
        mm_dump_stack();
    // The free-area report is left out when the request could not have
    // used the reserves anyway.
    if (!(gfp & __GFP_NOMEMALLOC) || (gfp & __GFP_DIRECT_RECLAIM))
        show_free_areas(0);
}

static unsigned int gfp_to_alloc_flags(gfp_t gfp)
{
    // The slow path starts from the min watermark, lower than the low one of the first attempt. A
    // request with __GFP_HIGH and neither direct reclaim nor __GFP_NOMEMALLOC collects
    // ALLOC_MIN_RESERVE, ALLOC_NON_BLOCK and ALLOC_HIGHATOMIC, and so passes at 3/8 of the min
    // mark.
    unsigned int f = ALLOC_WMARK_MIN | ALLOC_CPUSET;
    if (gfp & __GFP_HIGH)
        f |= ALLOC_MIN_RESERVE;
    if (!(gfp & __GFP_DIRECT_RECLAIM) && !(gfp & __GFP_NOMEMALLOC)) {
        f |= ALLOC_NON_BLOCK;
        if (gfp & __GFP_HIGH) {
            // Atomic high-order requests may dip into the high-atomic
            // reserve (and create it).
            f |= ALLOC_HIGHATOMIC;
        }
    }
    if (gfp & __GFP_KSWAPD_RECLAIM)
        f |= ALLOC_KSWAPD;
    if (mm_rt_task_outside_irq())
        f |= ALLOC_MIN_RESERVE;
    return f;
}

// The slow path. Reclaim, compaction and the out-of-memory killer are not
// part of this build, so the steps that would call them find no progress;
// what remains is: the min watermark with reserves, draining the per-CPU
// lists, releasing the high-atomic reserve and, for __GFP_NOFAIL, the
// watermark-free attempt.
static page *__alloc_pages_slowpath(gfp_t gfp, unsigned int order, alloc_context *ac)
{
    unsigned int alloc_flags = gfp_to_alloc_flags(gfp);
    page *p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    if (!(gfp & __GFP_DIRECT_RECLAIM)) {
        // Without direct reclaim: give the reserve back once and retry.
        if (unreserve_highatomic_pageblock(ac->highest_zoneidx, ac->migratetype, false)) {
            p = get_page_from_freelist(gfp, order, alloc_flags, ac);
            if (p)
                return p;
        }
        goto fail;
    }
    // Direct reclaim found nothing (none exists); pages sitting on per-CPU
    // lists are the last memory that can be had without it.
    unreserve_highatomic_pageblock(ac->highest_zoneidx, ac->migratetype, false);
    // Pages on per-CPU lists are not counted as free and cannot merge. Draining them raises the
    // free count for the watermark check and may form the larger block that is needed.
    drain_all_pages(nullptr);
    p = get_page_from_freelist(gfp, order, alloc_flags, ac);
    if (p)
        return p;
    if (gfp & __GFP_NORETRY)
        goto fail;
    if (order > PAGE_ALLOC_COSTLY_ORDER && !(gfp & __GFP_RETRY_MAYFAIL))
        goto fail;
    unreserve_highatomic_pageblock(ac->highest_zoneidx, ac->migratetype, true);
    p = get_page_from_freelist(gfp, order, (alloc_flags & ~ALLOC_WMARK_MASK) | ALLOC_WMARK_HIGH, ac);
    if (p)
        return p;
    // Reached only by requests that passed the two tests above, so __GFP_NORETRY still ends in
    // failure even together with __GFP_NOFAIL. From here on null is not returned: the loop drains
    // and tries again without watermarks until a page turns up, and holds the CPU meanwhile.
    if (gfp & __GFP_NOFAIL) {
        p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
        if (!p)
            p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS, ac);
        if (p)
            return p;
        if (order > PAGE_ALLOC_COSTLY_ORDER || !(gfp & __GFP_DIRECT_RECLAIM))
            MM_WARN();
        // Loop until another CPU frees memory.
        for (;;) {
            cpu_relax();
            drain_all_pages(nullptr);
            p = get_page_from_freelist(gfp, order, ALLOC_NO_WATERMARKS, ac);
            if (p)
                return p;
        }
    }
fail:
    warn_alloc(gfp, order);
    return nullptr;
}

extern "C" page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, const unsigned long *nodemask)
{
    // Free lists exist only up to MAX_ORDER. A larger order would index past the end of free_area,
    // so it is refused before anything else looks at it.
    if (order > MAX_ORDER) {
        if (!(gfp & __GFP_NOWARN))
            MM_WARN();
        return nullptr;
    }
    alloc_context ac = {gfp_zone(gfp), (int)gfp_migratetype(gfp)};
    // With too little memory to keep the types apart, all requests share one type, and the
    // pageblocks are no longer divided among them.
    if (page_group_by_mobility_disabled && ac.migratetype != MIGRATE_UNMOVABLE)
        ac.migratetype = MIGRATE_UNMOVABLE;
    unsigned int alloc_flags = ALLOC_WMARK_LOW | ALLOC_CPUSET;
    if (gfp & __GFP_KSWAPD_RECLAIM)
        alloc_flags |= ALLOC_KSWAPD;
    page *p = get_page_from_freelist(gfp, order, alloc_flags, &ac);
    if (likely(p))
        return p;
    return __alloc_pages_slowpath(gfp, order, &ac);
}

extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
    // The result is an address in the direct map, so __GFP_HIGHMEM is removed, which makes
    // gfp_zone() choose the Normal zone. Zero is the failure value, not a valid address.
    page *p = alloc_pages(gfp & ~__GFP_HIGHMEM, order);
    return p ? (unsigned long)page_address(p) : 0;
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | __GFP_ZERO, 0); }

extern "C" void __free_pages(page *p, unsigned int order)
{
    if (!p)
        return;
    // Has to be read before the reference is dropped. If another holder drops the last one right
    // after, the page may already be free or reused, and its flags would describe something else.
    bool head = PageHead(p);
    // If someone still holds the first page of a non-compound order 3 block, the loop frees p + 4
    // at order 2, p + 2 at order 1 and p + 1 at order 0. The holder later frees just the first
    // page. A compound page is left whole for the last holder.
    if (put_page_testzero(p)) {
        free_the_page(p, order);
    } else if (!head) {
        // Someone holds the first page; the rest of a non-compound block
        // goes back now.
        while (order-- > 0)
            free_the_page(p + (1ul << order), order);
    }
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
    if (addr)
        __free_pages(virt_to_page((void *)addr), order);
}

void put_page(page *p)
{
    p = compound_head(p);
    // compound_order() is read as an argument, before free_the_page() starts; the preparation for
    // freeing clears the stored order, so it could not be read later.
    if (put_page_testzero(p))
        free_the_page(p, compound_order(p));
}

extern "C" void split_page(page *p, unsigned int order)
{
    // Gives each page after the first its own reference, so that the block can be freed page by
    // page. The block must not be compound: its tails would still point to the head, and
    // references would go there.
    for (unsigned long i = 1; i < (1ul << order); i++)
        set_page_count(p + i, 1);
}

static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (!addr)
        return nullptr;
    // Five pages need an order 3 block: the first five are kept and the last three are freed
    // singly. The caller must return the rest with free_pages_exact() and the same size, because
    // the block no longer exists as one unit.
    unsigned long alloc_end = addr + (PAGE_SIZE << order);
    unsigned long used = addr + PAGE_ALIGN(size);
    split_page(virt_to_page((void *)addr), order);
    while (used < alloc_end) {
        free_page(used);
        used += PAGE_SIZE;
    }
    return (void *)addr;
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp)
{
    unsigned int order = get_order(size);
    // The block is going to be split, which a compound page does not allow, so the flag is
    // reported and dropped instead of failing the request.
    if (gfp & __GFP_COMP) {
        MM_WARN();
        gfp &= ~__GFP_COMP;
    }
    return make_alloc_exact(__get_free_pages(gfp, order), order, size);
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt, end = addr + PAGE_ALIGN(size);
    for (; addr < end; addr += PAGE_SIZE)
        free_page(addr);
}

extern "C" unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, const unsigned long *nodemask,
                                            int nr_pages, list_head *page_list, page **page_array)
{
    int nr_populated = 0;
    if (nr_pages <= 0)
        return 0;
    // Skip the entries of the array that are already filled.
    while (page_array && nr_populated < nr_pages && page_array[nr_populated])
        nr_populated++;
    // The return value counts the entries filled from the start of the array, including those that
    // were there before the call, and not just the new pages.
    if (nr_populated == nr_pages)
        return (unsigned long)nr_populated;
    alloc_context ac = {gfp_zone(gfp), (int)gfp_migratetype(gfp)};
    if (page_group_by_mobility_disabled)
        ac.migratetype = MIGRATE_UNMOVABLE;
    zone *z = nullptr;
    for (int zi = (int)ac.highest_zoneidx; zi >= 0; zi--) {
        zone *c = &mm_zones[zi];
        if (!populated_zone(c))
            continue;
        // The one check covers the whole request by adding nr_pages to the low mark, so that the
        // loop below can take pages without looking at the watermark for each one.
        if (zone_watermark_ok(c, 0, low_wmark_pages(c) + (unsigned long)nr_pages, (int)ac.highest_zoneidx, 0)) {
            z = c;
            break;
        }
    }
    if (!z || ac.migratetype >= MIGRATE_PCPTYPES)
        goto failed;
    while (nr_populated < nr_pages) {
        if (page_array && page_array[nr_populated]) {
            nr_populated++;
            continue;
        }
        page *p = rmqueue_pcplist(z, ac.migratetype, ALLOC_WMARK_LOW);
        if (!p) {
            // With nothing to show yet, the single-page path is worth trying. Once some entries
            // are filled a partial result is returned, and the caller has to compare the count.
            if (!nr_populated)
                goto failed;
            break;
        }
        prep_new_page(p, 0, gfp);
        if (page_list)
            list_add(&p->lru, page_list);
        else
            page_array[nr_populated] = p;
        nr_populated++;
    }
    return (unsigned long)nr_populated;
// Falls back to one ordinary allocation, which may enter the slow path, so that the caller makes
// progress even under pressure. nr_populated is the index of the first empty entry here.
failed: {
    page *p = __alloc_pages(gfp, 0, preferred_nid, nodemask);
    if (p) {
        if (page_list)
            list_add(&p->lru, page_list);
        else
            page_array[nr_populated] = p;
        nr_populated++;
    }
    return (unsigned long)nr_populated;
}
}

extern "C" void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
    unsigned long count = 0;
    for (; nr_pages--; pfn++) {
        page *p = pfn_to_page(pfn);
        // Looks at the count before dropping this reference: anything but 1 means that another
        // user exists and the page will not become free here. Such pages are reported, and the
        // loop still goes on with the rest.
        count += page_ref_count(p) != 1;
        __free_page(p);
    }
    if (count)
        pr_warn("%lu pages are still in use!\n", count);
}

// ---------------------------------------------------------------------------
// Fragment cache.

#define PAGE_FRAG_CACHE_MAX_SIZE (32 * 1024)
#define PAGE_FRAG_CACHE_MAX_ORDER 3

static page *page_frag_refill(page_frag_cache *nc, gfp_t gfp)
{
    // The large block is only an optimisation, so it is tried without retries, warnings or
    // emergency reserves. If it fails, a single page is requested with the caller's own flags, and
    // nc->size records which of the two the cache got.
    gfp_t g = gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
    page *p = alloc_pages(g, PAGE_FRAG_CACHE_MAX_ORDER);
    nc->size = p ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
    if (!p)
        p = alloc_pages(gfp, 0);
    nc->va = p ? page_address(p) : nullptr;
    return p;
}

extern "C" void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask)
{
    page *p;
    int offset;
    if (!nc->va) {
    refill:
        p = page_frag_refill(nc, gfp);
        if (!p)
            return nullptr;
        // One reference per possible fragment plus the cache's own.
        page_ref_add_return(p, PAGE_FRAG_CACHE_MAX_SIZE);
        nc->pfmemalloc = false;
        // The bias is the number of references the cache still holds. They are all taken at once,
        // so handing out a fragment only lowers this plain number and needs no atomic operation,
        // while page_frag_free() drops a real reference.
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        nc->offset = nc->size;
    }
    // Fragments are cut from the end of the page toward its start, so one comparison with zero
    // shows when the page is used up.
    offset = (int)nc->offset - (int)fragsz;
    if (offset < 0) {
        p = virt_to_page(nc->va);
        // Gives back all the unused references. With three fragments handed out and two freed, the
        // count is 32767 and the bias 32766, which leaves 1: the page is still in use, the cache
        // moves on to a new one, and the last page_frag_free() frees the old. Zero means that all
        // fragments are back.
        if (!page_ref_sub_and_test(p, (int)nc->pagecnt_bias))
            goto refill;
        if (nc->pfmemalloc) {
            // A page from the emergency reserves is never recycled.
            free_the_page(p, compound_order(p));
            goto refill;
        }
        // Every fragment is back: reuse the page as it is.
        set_page_count(p, PAGE_FRAG_CACHE_MAX_SIZE + 1);
        nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
        offset = (int)nc->size - (int)fragsz;
        if (offset < 0)
            return nullptr; // larger than the cache page
    }
    nc->pagecnt_bias--;
    // Rounds the offset down, which keeps the fragment inside its free space and may leave a gap
    // behind it. For a 64-byte mask, 32768 - 1000 = 31768 becomes 31744.
    offset &= (int)align_mask;
    nc->offset = (unsigned int)offset;
    return (char *)nc->va + offset;
}

extern "C" void page_frag_free(void *addr)
{
    // A fragment may lie in any page of a compound block, but the references are counted on the
    // head, so the head has to be found first.
    page *p = compound_head(virt_to_page(addr));
    if (put_page_testzero(p))
        free_the_page(p, compound_order(p));
}

extern "C" void __page_frag_cache_drain(page *p, unsigned int count)
{
    if (page_ref_sub_and_test(p, (int)count))
        free_the_page(p, compound_order(p));
}

// ---------------------------------------------------------------------------
// Memory information.

extern "C" void si_meminfo(sysinfo_k *val)
{
    val->totalram = totalram_pages();
    val->sharedram = 0;
    val->freeram = global_free_pages();
    // Memory of block-device buffers: none is kept apart from the page
    // cache (the free low pages are not buffers).
    val->bufferram = 0;
    val->totalhigh = 0;
    val->freehigh = 0;
    val->mem_unit = PAGE_SIZE;
}

extern "C" long si_mem_available(void)
{
    unsigned long wmark_low = 0;
    for (auto &z : mm_zones)
        wmark_low += low_wmark_pages(&z);
    // Starts with the free pages that lie above the reserves, then adds memory that could be
    // reclaimed. The result can drop below zero when the reserves exceed what is free, hence the
    // signed arithmetic and the final clamp.
    long available = (long)global_free_pages() - (long)totalreserve_pages;
    long pagecache = 0, reclaimable = 0;
    for (auto &z : mm_zones) {
        pagecache += zone_page_state(&z, NR_ZONE_ACTIVE_FILE) + zone_page_state(&z, NR_ZONE_INACTIVE_FILE);
        reclaimable += zone_page_state(&z, NR_KERNEL_MISC_RECLAIMABLE);
    }
    reclaimable += (long)mm_slab_reclaimable_pages();
    // Not all of the page cache can go without hurting, so half of it or the low watermark,
    // whichever is smaller, is left out. With a mark of 1000, a cache of 10000 pages adds 9000 and
    // one of 600 adds 300. Reclaimable memory is treated alike below.
    long half = pagecache / 2 < (long)wmark_low ? pagecache / 2 : (long)wmark_low;
    available += pagecache - half;
    half = reclaimable / 2 < (long)wmark_low ? reclaimable / 2 : (long)wmark_low;
    available += reclaimable - half;
    return available < 0 ? 0 : available;
}

extern "C" unsigned long nr_free_buffer_pages(void)
{
    // Pages above the high watermark in the zones a kernel allocation can
    // use.
    unsigned long sum = 0;
    zone *z = &mm_zones[ZONE_NORMAL];
    unsigned long size = z->managed_pages, high = high_wmark_pages(z);
    if (size > high)
        sum += size - high;
    return sum;
}

extern "C" void adjust_managed_page_count(page *p, long count)
{
    // count may be negative to take pages away. The zone and the global total have to change
    // together, or the watermarks and the reported memory would drift apart.
    __atomic_add_fetch(&page_zone(p)->managed_pages, count, __ATOMIC_RELAXED);
    __atomic_add_fetch(&totalram_pages_count, count, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------------------
// Watermarks, reserves and per-CPU parameters.

static void calculate_totalreserve_pages()
{
    unsigned long reserve_pages = 0;
    for (auto &z : mm_zones) {
        long max = 0;
        for (int j = 0; j < MAX_NR_ZONES; j++)
            if (z.lowmem_reserve[j] > max)
                max = z.lowmem_reserve[j];
        // A zone withholds at most its largest lowmem reserve plus its high watermark, and never
        // more than it has. The sum must be recomputed whenever either input changes, which is why
        // both setup functions end with this call.
        unsigned long m = (unsigned long)max + high_wmark_pages(&z);
        if (m > z.managed_pages)
            m = z.managed_pages;
        reserve_pages += m;
    }
    totalreserve_pages = reserve_pages;
}

static void setup_per_zone_lowmem_reserve()
{
    for (auto &z : mm_zones)
        for (auto &r : z.lowmem_reserve)
            r = 0;
    zone *n = &mm_zones[ZONE_NORMAL];
    if (sysctl_lowmem_reserve_ratio[ZONE_NORMAL])
        n->lowmem_reserve[ZONE_MOVABLE] = (long)(mm_zones[ZONE_MOVABLE].managed_pages /
                                                 (unsigned long)sysctl_lowmem_reserve_ratio[ZONE_NORMAL]);
    calculate_totalreserve_pages();
}

static int zone_batchsize(const zone *z)
{
    if (z->managed_pages < 4096)
        return 1;
    unsigned long b = z->managed_pages / 1024;
    if (b > 256)
        b = 256;
    b /= 4;
    // Rounds 1.5 times the value down to a power of two and subtracts one. For 262144 managed
    // pages: 256, divided by 4 is 64, times 1.5 is 96, down to 64, so the batch is 63. Because of
    // the cap above this is also the largest batch; at 4096 pages the result would be 0 and is
    // raised to 1.
    unsigned long v = b + b / 2;
    unsigned long pow = 1;
    while (pow * 2 <= v)
        pow *= 2;
    long batch = (long)pow - 1;
    return batch < 1 ? 1 : (int)batch;
}

static int zone_highsize(const zone *z, int batch, int cpu_online)
{
    unsigned long total;
    if (!percpu_pagelist_high_fraction)
        total = low_wmark_pages(z);
    else
        total = z->managed_pages / (unsigned long)percpu_pagelist_high_fraction;
    unsigned long nr = mm_num_online_cpus() + (unsigned long)cpu_online;
    if (!nr)
        nr = mm_num_online_cpus();
    if (!nr)
        nr = 1;
    // Divides the zone's allowance among the online CPUs: a low watermark of 4000 pages and four
    // CPUs give 1000 each. At least four batches are allowed, so that a CPU does not go to the
    // zone lock with nearly each batch.
    unsigned long high = total / nr;
    if (high < (unsigned long)batch * 4)
        high = (unsigned long)batch * 4;
    return (int)high;
}

static void zone_set_pageset_high_and_batch(zone *z, int cpu_online)
{
    int batch = zone_batchsize(z);
    int high = zone_highsize(z, batch, cpu_online);
    // Skips the update when nothing has changed. setup_per_cpu_pageset() stores -1 in both fields
    // first to get past this test. Callers hold pcp_batch_lock.
    if (z->pageset_high == high && z->pageset_batch == batch)
        return;
    z->pageset_high = high;
    z->pageset_batch = batch;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        // Each CPU reads these limits for its own lists without taking pcp_batch_lock, so they are
        // written as single whole stores. A CPU may briefly see the new batch with the old high.
        WRITE_ONCE(z->pcp[cpu].batch, batch);
        WRITE_ONCE(z->pcp[cpu].high, high);
    }
}

static void __setup_per_zone_wmarks()
{
    // Converts KiB to pages: 1024 KiB are 256 pages of 4 KiB. The total is then split among the
    // zones in proportion to their managed pages.
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    for (auto &z : mm_zones)
        lowmem_pages += z.managed_pages;
    for (auto &z : mm_zones) {
        unsigned long flags;
        spin_lock_irqsave(&z.lock, flags);
        // Raised once before and once after the change, so the counter's parity differs while the
        // three marks do not yet belong together.
        z.span_seq++;
        u64 tmp = (u64)pages_min * z.managed_pages;
        z._watermark[WMARK_MIN] = lowmem_pages ? (unsigned long)(tmp / lowmem_pages) : 0;
        unsigned long t = z._watermark[WMARK_MIN] / 4;
        // The remainder is handled apart from the whole ten-thousands, so the product stays small
        // and little precision is lost. For a single zone of 1000000 pages with a min of 256 and a
        // factor of 10, a quarter of min is 64 and the scaled gap 1000, giving low 1256 and high
        // 2256.
        unsigned long scaled = (z.managed_pages / 10000) * (unsigned long)watermark_scale_factor +
                               (z.managed_pages % 10000) * (unsigned long)watermark_scale_factor / 10000;
        if (scaled > t)
            t = scaled;
        z.watermark_boost = 0;
        z._watermark[WMARK_LOW] = z._watermark[WMARK_MIN] + t;
        z._watermark[WMARK_HIGH] = z._watermark[WMARK_MIN] + t * 2;
        z.span_seq++;
        spin_unlock_irqrestore(&z.lock, flags);
    }
    calculate_totalreserve_pages();
}

void setup_per_zone_wmarks()
{
    spin_lock(&pcp_batch_lock);
    __setup_per_zone_wmarks();
    for (auto &z : mm_zones)
        zone_set_pageset_high_and_batch(&z, 0);
    spin_unlock(&pcp_batch_lock);
}

static unsigned long int_sqrt(unsigned long x)
{
    // Works out the root bit by bit without division, from the highest power of four that is not
    // above x, and rounds down. For 10 it starts with bit 4, leaving x = 6 and r = 4; then bit 1
    // leaves x = 1 and r = 3.
    unsigned long r = 0, bit = 1ul << (sizeof(long) * 8 - 2);
    while (bit > x)
        bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

static void calculate_min_free_kbytes()
{
    unsigned long pages = 0;
    for (auto &z : mm_zones) {
        unsigned long hw = high_wmark_pages(&z);
        if (z.managed_pages > hw)
            pages += z.managed_pages - hw;
    }
    unsigned long lowmem_kbytes = pages * (PAGE_SIZE >> 10);
    // The reserve grows with the square root of memory, so large machines give up a smaller share:
    // 1 GiB is 1048576 KiB, times 16 is 16777216, whose root is 4096 KiB. The result is kept
    // between 128 KiB and 256 MiB.
    long new_min = (long)int_sqrt(lowmem_kbytes * 16);
    if (user_min_free_kbytes < 0 || new_min > user_min_free_kbytes) {
        if (new_min < 128)
            new_min = 128;
        if (new_min > 262144)
            new_min = 262144;
        min_free_kbytes = (int)new_min;
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                (int)new_min, user_min_free_kbytes);
    }
}

int init_per_zone_wmark_min()
{
    // The order matters: the watermarks are computed from min_free_kbytes, and the total reserve,
    // worked out again at the end of the lowmem step, needs both the new high watermarks and the
    // new reserves.
    calculate_min_free_kbytes();
    setup_per_zone_wmarks();
    setup_per_zone_lowmem_reserve();
    return 0;
}

void setup_per_cpu_pageset()
{
    spin_lock(&pcp_batch_lock);
    for (auto &z : mm_zones) {
        z.pageset_high = z.pageset_batch = -1;
        zone_set_pageset_high_and_batch(&z, 0);
    }
    spin_unlock(&pcp_batch_lock);
}

int sysctl_min_free_kbytes_write(int value)
{
    if (value < 0)
        return -EINVAL;
    min_free_kbytes = value;
    // Recording the value as the user's choice keeps a later automatic calculation from lowering
    // it.
    user_min_free_kbytes = value;
    setup_per_zone_wmarks();
    return 0;
}

int sysctl_watermark_boost_factor_write(int value)
{
    if (value < 0)
        return -EINVAL;
    watermark_boost_factor = value;
    return 0;
}

int sysctl_watermark_scale_factor_write(int value)
{
    // The range corresponds to 0.01% up to 30% of a zone between neighbouring watermarks.
    if (value < 1 || value > 3000)
        return -EINVAL;
    watermark_scale_factor = value;
    setup_per_zone_wmarks();
    return 0;
}

int sysctl_percpu_pagelist_high_fraction_write(int value)
{
    // Values from 1 to 7 are refused, so the per-CPU lists of a zone are aimed at no more than 1/8
    // of its pages. Zero is allowed and returns to sizing by the low watermark.
    if (value < 0 || (value > 0 && value < 8))
        return -EINVAL;
    if (value == percpu_pagelist_high_fraction)
        return 0;
    spin_lock(&pcp_batch_lock);
    percpu_pagelist_high_fraction = value;
    for (auto &z : mm_zones)
        zone_set_pageset_high_and_batch(&z, 0);
    spin_unlock(&pcp_batch_lock);
    return 0;
}

int sysctl_lowmem_reserve_ratio_write(const int *values, int n)
{
    // Entries beyond n keep their old ratio. Anything below 1 is stored as zero, which
    // setup_per_zone_lowmem_reserve() takes as no reserve instead of dividing by it.
    for (int i = 0; i < n && i < MAX_NR_ZONES; i++)
        sysctl_lowmem_reserve_ratio[i] = values[i] < 1 ? 0 : values[i];
    setup_per_zone_lowmem_reserve();
    return 0;
}

// ---------------------------------------------------------------------------
// Start-up.

static unsigned long parse_memsize(const char *s, bool *ok)
{
    char *end;
    unsigned long v = strtoul(s, &end, 0);
    *ok = end != s;
    switch (*end) {
    // The cases fall through, each multiplying by 1024, so G shifts by 30 bits in all, M by 20 and
    // K by 10. Only the last case steps over the suffix, and since all three end there, anything
    // left after it makes the parse fail.
    case 'G': case 'g': v <<= 10; [[fallthrough]];
    case 'M': case 'm': v <<= 10; [[fallthrough]];
    case 'K': case 'k': v <<= 10; end++; break;
    default: break;
    }
    if (*end)
        *ok = false;
    return v;
}

// A size in bytes, with its suffix, as a count of pages; 1 when it parsed.
static int parse_core_pages(const char *arg, unsigned long *pages)
{
    bool ok;
    if (!arg)
        return 0;
    unsigned long v = parse_memsize(arg, &ok);
    if (!ok)
        return 0;
    *pages = v >> PAGE_SHIFT;
    return 1;
}

int cmdline_parse_movablecore(const char *arg) { return parse_core_pages(arg, &required_movablecore); }
int cmdline_parse_kernelcore(const char *arg) { return parse_core_pages(arg, &required_kernelcore); }

static void print_range(const char *name, unsigned long spfn, unsigned long epfn)
{
    if (spfn >= epfn) {
        pr_info("  %-8s empty\n", name);
        return;
    }
    unsigned long long s = PFN_PHYS(spfn), e = PFN_PHYS(epfn) - 1;
    pr_info("  %-8s [mem %#018llx-%#018llx]\n", name, s, e);
}

static void init_zone_lists(zone *z, unsigned int idx)
{
    z->name = zone_names[idx];
    spin_lock_init(&z->lock);
    for (auto &a : z->free_area) {
        for (auto &l : a.free_list)
            INIT_LIST_HEAD(&l);
        a.nr_free = 0;
    }
    for (auto &p : z->pcp) {
        p.count = 0;
        p.high = 0;
        p.batch = 1;
        for (auto &l : p.lists)
            INIT_LIST_HEAD(&l);
    }
}

void free_area_init(const unsigned long *max_zone_pfn)
{
    phys_addr_t start = memblock_start_of_DRAM(), end = memblock_end_of_DRAM();
    if (end > mm_lowmem_end)
        end = mm_lowmem_end;
    // The start is rounded up and the end down, so that a page only partly backed by memory is
    // never used.
    unsigned long start_pfn = PFN_UP(start), end_pfn = PFN_DOWN(end);
    unsigned long top = max_zone_pfn[ZONE_NORMAL];
    if (top && top < end_pfn)
        end_pfn = top;

    // The movable zone takes the top "movablecore" pages, or what is left
    // above "kernelcore".
    unsigned long movable_start = end_pfn;
    unsigned long span = end_pfn > start_pfn ? end_pfn - start_pfn : 0;
    if (required_movablecore && required_movablecore < span)
        movable_start = end_pfn - required_movablecore;
    else if (required_kernelcore && required_kernelcore < span)
        movable_start = start_pfn + required_kernelcore;
    // The border is rounded up to a block of the largest order, so that no buddy pair crosses it.
    // With 1024-page blocks, an end of 262144 and 65000 movable pages give 197144, which becomes
    // 197632; the zone ends up slightly smaller than asked. If the rounding passes the end, there
    // is no movable zone.
    movable_start = (movable_start + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
    if (movable_start > end_pfn)
        movable_start = end_pfn;

    pr_info("Zone ranges:\n");
    print_range(zone_names[ZONE_NORMAL], start_pfn, end_pfn);
    pr_info("Movable zone start for each node\n");
    if (movable_start < end_pfn) {
        unsigned long long ms = PFN_PHYS(movable_start);
        pr_info("  Node %d: %#018llx\n", 0, ms);
    }
    pr_info("Early memory node ranges\n");
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        if (!r->size)
            continue;
        unsigned long long s = r->base, e = r->base + r->size - 1;
        pr_info("  node %3d: [mem %#018llx-%#018llx]\n", 0, s, e);
    }
    {
        unsigned long long s = PFN_PHYS(start_pfn), e = PFN_PHYS(end_pfn) - 1;
        pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", 0, s, e);
    }

    // The page records cover the node span, aligned to MAX_ORDER blocks so
    // that a buddy's record always exists.
    unsigned long map_start = start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
    unsigned long map_end = (end_pfn + MAX_ORDER_NR_PAGES - 1) & ~(MAX_ORDER_NR_PAGES - 1);
    size_t map_size = (map_end - map_start) * sizeof(page);
    // Stays null until all the records are filled in. The code below works through the local
    // pointer, and the global one is set only afterwards.
    mem_map = nullptr;
    page *map = (page *)memblock_alloc_try_nid_raw(map_size, SMP_CACHE_BYTES, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
    if (!map) {
        pr_err("Failed to allocate %ld bytes for node %d memory map\n", (long)map_size, 0);
        return;
    }
    mem_map_first_pfn = map_start;
    mem_map_nr = map_end - map_start;
    min_low_pfn = start_pfn;
    max_low_pfn = max_pfn = end_pfn;

    unsigned long zone_start[MAX_NR_ZONES] = {start_pfn, movable_start};
    unsigned long zone_end[MAX_NR_ZONES] = {movable_start, end_pfn};
    for (unsigned int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = &mm_zones[zi];
        // Also sets the watermarks to zero, so the code that subtracts the high watermark before
        // the first real setup sees the full managed count.
        memset((void *)z, 0, sizeof *z);
        init_zone_lists(z, zi);
        z->zone_start_pfn = zone_start[zi];
        z->spanned_pages = zone_end[zi] > zone_start[zi] ? zone_end[zi] - zone_start[zi] : 0;
        // Present pages: those of the span that memblock knows as memory.
        unsigned long present = 0;
        for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
            const memblock_region *r = &memblock.memory.regions[i];
            // Partial pages at the edges of a region are not counted, and the region is cut to the
            // zone. A region that lies wholly outside ends with re <= rs and adds nothing.
            unsigned long rs = PFN_UP(r->base), re = PFN_DOWN(r->base + r->size);
            if (rs < zone_start[zi])
                rs = zone_start[zi];
            if (re > zone_end[zi])
                re = zone_end[zi];
            if (re > rs)
                present += re - rs;
        }
        z->present_pages = present;
        // Until memblock hands memory over, the managed count is the
        // present pages less their share of the page records.
        unsigned long memmap_pages = PAGE_ALIGN(present * sizeof(page)) >> PAGE_SHIFT;
        // At 64 bytes a record, 262144 present pages need 4096 pages of records and leave 258048.
        // The estimate is what the start-up calculations work with until mem_init() sets it to
        // zero and counts the pages really freed.
        z->managed_pages = present > memmap_pages ? present - memmap_pages : 0;
        if (z->spanned_pages > present)
            pr_info("On node %d, zone %s: %lld pages in unavailable ranges", 0, z->name,
                    (long long)(z->spanned_pages - present));
        if (z->spanned_pages) {
            unsigned long first = z->zone_start_pfn & ~(pageblock_nr_pages - 1);
            // Counts blocks from the rounded-down start, as pageblock_index() does, and rounds up
            // at the end so that a partial last block has its own bits. 100 blocks need 13 words,
            // or 52 bytes.
            unsigned long nblocks = (zone_end_pfn(z) - first + pageblock_nr_pages - 1) >> pageblock_order;
            size_t bytes = ((nblocks + 7) / 8) * sizeof(uint32_t);
            z->pageblock_flags = (unsigned long *)memblock_alloc(bytes, SMP_CACHE_BYTES);
            if (!z->pageblock_flags) {
                pr_err("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)bytes,
                       z->name, 0);
                // Without its flags no page of the zone can be sorted by type, so the zone is made
                // to look empty and the later loops pass over it.
                z->spanned_pages = z->present_pages = 0;
            }
        }
    }
    // Every record starts reserved and in use; freeing releases it.
    for (unsigned long i = 0; i < mem_map_nr; i++) {
        page *p = &map[i];
        memset((void *)p, 0, sizeof *p);
        p->_mapcount = -1;
        set_page_count(p, 1);
        // Holes in memory keep this state for good: reserved pages with a reference are not marked
        // free, so a neighbour being freed does not merge with them.
        p->flags = PG_reserved;
        unsigned long pfn = map_start + i;
        if (pfn >= movable_start && pfn < end_pfn)
            p->flags |= (unsigned long)ZONE_MOVABLE << ZONES_SHIFT;
        INIT_LIST_HEAD(&p->lru);
    }
    mem_map = map;
    // Pageblocks start out movable: the normal state of free memory.
    for (unsigned int zi = 0; zi < MAX_NR_ZONES; zi++) {
        zone *z = &mm_zones[zi];
        if (!z->spanned_pages)
            continue;
        for (unsigned long pfn = z->zone_start_pfn; pfn < zone_end_pfn(z); pfn += pageblock_nr_pages)
            set_pageblock_migratetype(z, pfn, MIGRATE_MOVABLE);
    }
}

extern "C" void build_all_zonelists()
{
    unsigned long total = 0;
    for (auto &z : mm_zones) {
        unsigned long hw = high_wmark_pages(&z);
        unsigned long managed = z.managed_pages;
        if (managed > hw)
            total += managed - hw;
    }
    // With fewer than four pageblocks' worth of usable pages there is not even one block for each
    // type, and separating them would only make allocations fail sooner.
    page_group_by_mobility_disabled = total < pageblock_nr_pages * 4;
    pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
            page_group_by_mobility_disabled ? "off" : "on", (long)total);
}

void mm_free_boot_page(page *p)
{
    // This path goes round free_pages_prepare(), so the flag and the reference are cleared by
    // hand. A reference left behind would make check_new_page() reject the page when it is next
    // allocated.
    p->flags &= ~PG_reserved;
    set_page_count(p, 0);
    zone *z = page_zone(p);
    z->managed_pages++;
    totalram_pages_count++;
    __free_pages_ok(p, 0);
}

unsigned long mm_free_boot_range(unsigned long spfn, unsigned long epfn)
{
    unsigned long count = 0;
    while (spfn < epfn) {
        // The largest aligned block that fits and stays inside one zone.
        unsigned int order = MAX_ORDER;
        // A block must start at a multiple of its size and end within the range. Pages 5 to 15 go
        // back as 5 at order 0, 6 at order 1 and 8 at order 3, which is 1 + 2 + 8 = 11 pages.
        // Large blocks save most of the merging work.
        while (order && ((spfn & ((1ul << order) - 1)) || spfn + (1ul << order) > epfn))
            order--;
        page *p = pfn_to_page(spfn);
        zone *z = page_zone(p);
        // A smaller order keeps the alignment found above, so only the zone end has to be tested
        // here. A block across two zones would be put on the lists of the first one alone.
        while (order && spfn + (1ul << order) > zone_end_pfn(z))
            order--;
        for (unsigned long i = 0; i < (1ul << order); i++) {
            p[i].flags &= ~PG_reserved;
            set_page_count(&p[i], 0);
        }
        z->managed_pages += 1ul << order;
        totalram_pages_count += 1ul << order;
        __free_pages_ok(p, order);
        count += 1ul << order;
        spfn += 1ul << order;
    }
    return count;
}

void mem_init(const mm_kernel_sections *sec)
{
    totalram_pages_count = 0;
    // From here on the managed counts are what is really freed.
    for (auto &z : mm_zones)
        z.managed_pages = 0;
    memblock_free_all();
    unsigned long physpages = 0;
    for (auto &z : mm_zones)
        physpages += z.present_pages;
    mm_kernel_sections none = {};
    if (!sec)
        sec = &none;
    unsigned long avail = totalram_pages() << (PAGE_SHIFT - 10);
    unsigned long total = physpages << (PAGE_SHIFT - 10);
    pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
            "%luK reserved, %luK cma-reserved)\n",
            avail, total, sec->code >> 10, sec->rwdata >> 10, sec->rodata >> 10, sec->init >> 10,
            sec->bss >> 10, total > avail ? total - avail : 0, 0ul);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    // Only pages lying wholly inside the range are given back: the start is rounded up and the end
    // down, so data sharing the edge pages is kept.
    uintptr_t pos = PAGE_ALIGN((uintptr_t)start), stop = (uintptr_t)end & PAGE_MASK;
    unsigned long pages = 0;
    for (; pos < stop; pos += PAGE_SIZE) {
        page *p = virt_to_page((void *)pos);
        if (!PageReserved(p))
            continue; // not a reserved page: nothing to return
        // The fill has to happen before the page is freed, since afterwards it may already belong
        // to someone else. A value outside one byte, such as -1, means no fill.
        if (poison >= 0 && poison <= 0xff)
            memset((void *)pos, poison, PAGE_SIZE);
        mm_free_boot_page(p);
        pages++;
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
    return pages;
}

// ---------------------------------------------------------------------------
// Reports.

void show_free_areas(unsigned int filter)
{
    unsigned long free = global_free_pages();
    pr_info("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
            " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
            " unevictable:%lu dirty:%lu writeback:%lu\n"
            " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
            " mapped:%lu shmem:%lu pagetables:%lu\n"
            " free:%lu free_pcp:%lu free_cma:%lu\n",
            0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, mm_slab_reclaimable_pages(),
            mm_slab_unreclaimable_pages(), 0ul, 0ul, 0ul, free, 0ul, 0ul);
    pr_info("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB inactive_file:%lukB "
            "unevictable:%lukB mapped:%lukB dirty:%lukB writeback:%lukB\n",
            0, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul, 0ul);
    const unsigned long k = PAGE_SIZE >> 10;
    for (auto &z : mm_zones) {
        if (!populated_zone(&z))
            continue;
        unsigned long free_pcp = 0;
        for (auto &p : z.pcp)
            free_pcp += (unsigned long)p.count;
        printk(KERN_INFO "%s free:%lukB min:%lukB low:%lukB high:%lukB reserved_highatomic:%luKB "
                         "present:%lukB managed:%lukB free_pcp:%lukB\n",
               z.name, (unsigned long)zone_page_state(&z, NR_FREE_PAGES) * k, min_wmark_pages(&z) * k,
               low_wmark_pages(&z) * k, high_wmark_pages(&z) * k, z.nr_reserved_highatomic * k,
               z.present_pages * k, z.managed_pages * k, free_pcp * k);
        printk(KERN_INFO "lowmem_reserve[]:");
        for (int i = 0; i < MAX_NR_ZONES; i++)
            printk(KERN_CONT " %ld", z.lowmem_reserve[i]);
        printk(KERN_CONT "\n");
    }
    for (auto &z : mm_zones) {
        if (!populated_zone(&z))
            continue;
        unsigned long nr[NR_PAGE_ORDERS], total = 0;
        unsigned char types[NR_PAGE_ORDERS];
        unsigned long flags;
        // The counts are copied under the lock and printed after it is released, so that slow
        // console output does not hold up allocations. Each zone's line is consistent in itself,
        // but the zones are not read at the same moment.
        spin_lock_irqsave(&z.lock, flags);
        for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
            nr[o] = z.free_area[o].nr_free;
            total += nr[o] << o;
            types[o] = 0;
            for (int t = 0; t < MIGRATE_TYPES; t++)
                if (!list_empty(&z.free_area[o].free_list[t]))
                    types[o] |= (unsigned char)(1 << t);
        }
        spin_unlock_irqrestore(&z.lock, flags);
        printk(KERN_INFO "%s: ", z.name);
        for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++) {
            printk(KERN_CONT "%lu*%lukB ", nr[o], k << o);
            if (nr[o]) {
                char tmp[MIGRATE_TYPES + 1];
                int n = 0;
                // Turns the bit mask into letters: bits 0 and 1 set print as (UM). They name the
                // types that have at least one free block of this order, not how many.
                for (int t = 0; t < MIGRATE_TYPES; t++)
                    if (types[o] & (1 << t))
                        tmp[n++] = migratetype_letters[t];
                tmp[n] = '\0';
                printk(KERN_CONT "(%s) ", tmp);
            }
        }
        printk(KERN_CONT "= %lukB\n", k * total);
    }
    printk(KERN_INFO "%ld total pagecache pages\n", 0l);
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
                              unsigned long low_limit, unsigned long high_limit)
{
    unsigned long long max = high_limit;
    unsigned long log2qty, size;
    void *table = nullptr;
    bool virt = false;
    if (!numentries) {
        // Scale by the kernel's low pages, rounded up to 256 pages.
        numentries = totalram_pages() ? totalram_pages() : (unsigned long)(memblock_phys_mem_size() >> PAGE_SHIFT);
        numentries = (numentries + 255) & ~255ul;
        // The result is one bucket for each 2^scale bytes of memory. With 4 KiB pages, 262144
        // pages and a scale of 14, the count is shifted right by 2 and becomes 65536.
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (numentries * bucketsize < PAGE_SIZE)
            numentries = (PAGE_SIZE + bucketsize - 1) / bucketsize;
    }
    // The count becomes a power of two, so that a hash can be reduced with the mask returned at
    // the end instead of a division.
    unsigned long pow = 1;
    while (pow < numentries)
        pow <<= 1;
    numentries = pow;
    // Without a limit from the caller, the table may take up to 1/16 of memory. The 64-bit type is
    // needed because the size in bytes is formed before it is divided.
    if (!max) {
        max = ((unsigned long long)(totalram_pages() ? totalram_pages()
                                                     : (unsigned long)(memblock_phys_mem_size() >> PAGE_SHIFT))
               << PAGE_SHIFT) >> 4;
        max /= bucketsize;
    }
    if (max > (1ull << 31))
        max = 1ull << 31;
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;
    log2qty = 0;
    while ((1ul << log2qty) < numentries)
        log2qty++;
    // Halves the number of buckets after each failure until an allocation succeeds or a table of
    // one page or less has failed too. Callers must therefore use the returned shift or mask and
    // not the size they asked for.
    do {
        size = bucketsize << log2qty;
        virt = false;
        if (flags & HASH_EARLY) {
            // This memory comes back with whatever it held before, so it is cleared here only when
            // the caller asks for zeros.
            table = memblock_alloc_try_nid_raw(size, SMP_CACHE_BYTES, 0, MEMBLOCK_ALLOC_ACCESSIBLE, -1);
            if (table && (flags & HASH_ZERO))
                memset(table, 0, size);
        } else if (get_order(size) <= MAX_ORDER) {
            table = alloc_pages_exact(size, GFP_ATOMIC | ((flags & HASH_ZERO) ? __GFP_ZERO : 0));
        } else {
            table = nullptr; // the virtual fallback needs vmalloc: see vmalloc.cpp
            extern void *mm_hash_vmalloc(unsigned long size, bool zero);
            table = mm_hash_vmalloc(size, flags & HASH_ZERO);
            virt = table != nullptr;
        }
    } while (!table && size > PAGE_SIZE && --log2qty);
    if (!table) {
        pr_emerg("Failed to allocate %s hash table\n", tablename);
        return nullptr;
    }
    pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename, 1l << log2qty,
            (int)get_order(size), size, virt ? "vmalloc" : "linear");
    if (_hash_shift)
        *_hash_shift = (unsigned int)log2qty;
    if (_hash_mask)
        *_hash_mask = (1u << log2qty) - 1;
    return table;
}
