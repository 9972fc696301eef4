// Boot memory blocks. Two sorted tables of non-overlapping regions:
// "memory" (what RAM exists) and "reserved" (what is taken). Early
// allocations search the gaps of memory minus reserved, top-down unless
// bottom-up was asked for, below the current limit.
#include <kavro/memblock.h>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

// Each table starts out on one of these static arrays, so regions can be recorded before any
// memory can be allocated. double_array compares against both names because neither array came
// from memblock and so neither may be given back to it.
memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS];
memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS];

// Returns the trimmed size, so callers can treat 0 as "nothing to do". With a 64-bit phys_addr_t,
// base 0xfffffffffffff000 and size 0x2000 are cut to size 0xfff: base + size then equals the
// highest address instead of wrapping to a small one, which the end comparisons in add_range and
// isolate_range depend on.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t *size)
{
    // Regions may not wrap around the top of the address space.
    if (*size > ~(phys_addr_t)0 - base)
        *size = ~(phys_addr_t)0 - base;
    return *size;
}

// Ranges are half-open, so ranges that only touch do not intersect: for [0x1000, 0x2000) and
// [0x2000, 0x3000) the second test is 0x2000 < 0x2000, which is false.
inline bool regions_intersect(phys_addr_t b1, phys_addr_t s1, phys_addr_t b2, phys_addr_t s2)
{
    return b1 < b2 + s2 && b2 < b1 + s1;
}

// There is no capacity check here: the caller must have made sure that cnt is below max, and must
// pick idx so that the table stays sorted by base. The size is added to total_size, so a caller
// that splits a region first subtracts the part it cuts off.
void insert_region(memblock_type *t, unsigned long idx, phys_addr_t base, phys_addr_t size,
                   unsigned int flags)
{
    memmove(&t->regions[idx + 1], &t->regions[idx], (t->cnt - idx) * sizeof(memblock_region));
    t->regions[idx].base = base;
    t->regions[idx].size = size;
    t->regions[idx].flags = flags;
    t->cnt++;
    t->total_size += size;
}

// Entries above idx move down by one, so indices beyond it are stale after the call.
void remove_region(memblock_type *t, unsigned long idx)
{
    t->total_size -= t->regions[idx].size;
    memmove(&t->regions[idx], &t->regions[idx + 1], (t->cnt - idx - 1) * sizeof(memblock_region));
    t->cnt--;
    if (t->cnt == 0) {
        // An empty table keeps one empty entry.
        t->cnt = 1;
        // cnt never drops to 0, so regions[0] and regions[cnt - 1] can be read without a check.
        // Size 0 in entry 0 is what marks the table as empty for add_range and the walkers.
        t->regions[0].base = 0;
        t->regions[0].size = 0;
        t->regions[0].flags = 0;
    }
}

// Joins neighbours that touch and carry equal flags. total_size stays as it is, since the bytes
// only move from one entry to another.
void merge_regions(memblock_type *t)
{
    unsigned long i = 0;
    while (i + 1 < t->cnt) {
        memblock_region *a = &t->regions[i], *b = &t->regions[i + 1];
        if (a->base + a->size != b->base || a->flags != b->flags) {
            i++;
            continue;
        }
        // i does not advance after a merge, so the grown region is compared with its next
        // neighbour too: [1,2) [2,3) [3,4) collapses into [1,4) in one pass.
        a->size += b->size;
        memmove(b, b + 1, (t->cnt - i - 2) * sizeof(*b));
        t->cnt--;
    }
}

// Once memblock_free_all has run, the free ranges belong to the buddy lists, so a table can no
// longer take its new array from them.
bool in_slab_or_late() { return memblock_released; }

phys_addr_t find_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);

// Doubles a full table. The new array comes from memblock itself, avoiding
// the range that is being added, and the old one is released unless it is
// the static boot array.
int double_array(memblock_type *t, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
    unsigned long old_size = t->max * sizeof(memblock_region);
    unsigned long new_size = old_size * 2;
    if (in_slab_or_late()) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", t->name,
               (long)t->max, (long)t->max * 2);
        return -ENOMEM;
    }
    // The area above the new range is tried first, then the area below it. The range being added
    // may not be in the reserved table yet, so the search would not avoid it by itself.
    phys_addr_t limit = memblock.current_limit;
    phys_addr_t addr = 0;
    // Keep the new array clear of the area being added or reserved.
    if (new_area_start + new_area_size < limit || new_area_start == 0)
        addr = find_in_range(new_size, sizeof(phys_addr_t), new_area_start + new_area_size, limit);
    if (!addr && new_area_start > 0)
        addr = find_in_range(new_size, sizeof(phys_addr_t), 0,
                             new_area_start < limit ? new_area_start : limit);
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", t->name,
               (long)t->max, (long)t->max * 2);
        return -ENOMEM;
    }
    phys_addr_t end = addr + new_size - 1;
    if (memblock_debug)
        pr_info("memblock: %s is doubled to %ld at [%pa-%pa]", t->name, (long)t->max * 2, &addr, &end);
    memblock_region *nr = (memblock_region *)phys_to_virt(addr);
    // The whole old array is copied and the new half is zeroed, so the unused entries start out
    // empty.
    memcpy(nr, t->regions, old_size);
    memset((char *)nr + old_size, 0, new_size - old_size);
    memblock_region *old = t->regions;
    // The table must point at the new array and have its doubled max before the free and the
    // reserve that follow. Both edit the reserved table, which may be the very table being grown,
    // and either could otherwise find it full and come back here.
    t->regions = nr;
    t->max *= 2;
    if (old != memory_init_regions && old != reserved_init_regions)
        memblock_phys_free(virt_to_phys(old), old_size);
    // Reserving the new array may split a region; there is room now.
    memblock_reserve(addr, new_size);
    return 0;
}

// Adds [base, base + size) to a table, merging with neighbours of the same
// flags. Overlaps with existing regions keep the existing ones.
int add_range(memblock_type *t, phys_addr_t base, phys_addr_t size, unsigned int flags)
{
    if (!cap_size(base, &size))
        return 0;
    // An empty table holds one entry of size 0, which is overwritten rather than kept beside the
    // new region.
    if (t->regions[0].size == 0) {
        t->regions[0].base = base;
        t->regions[0].size = size;
        t->regions[0].flags = flags;
        t->total_size = size;
        return 0;
    }
    // At most one new region per existing one plus one.
    while (t->cnt + t->cnt + 1 > t->max) {
        // Growing reserves the new array, which can itself add a region to this table, so the loop
        // tests the room again instead of assuming that one doubling is enough.
        if (double_array(t, base, size) < 0)
            return -ENOMEM;
    }
    phys_addr_t obase = base, end = base + size;
    unsigned long i = 0;
    // Walks the sorted regions and inserts only the gaps. With [0x3000, 0x4000) present, adding
    // [0x1000, 0x6000) inserts [0x1000, 0x3000), moves base to 0x4000, and leaves [0x4000, 0x6000)
    // for the insert after the loop. If the flags agree, merge_regions then makes one region
    // [0x1000, 0x6000).
    while (i < t->cnt && base < end) {
        memblock_region *r = &t->regions[i];
        phys_addr_t rbase = r->base, rend = r->base + r->size;
        if (rbase >= end)
            break;
        if (rend <= base) {
            i++;
            continue;
        }
        if (rbase > base) {
            insert_region(t, i, base, rbase - base, flags);
            // The insert pushed the existing region up one slot, so i steps to it here and past it
            // at the end of the loop body. r now points at the inserted gap, which is why rend was
            // read beforehand.
            i++;
        }
        base = rend < end ? rend : end;
        i++;
    }
    if (base < end)
        insert_region(t, i, base, end - base, flags);
    (void)obase;
    // Merging also makes repeated adds harmless: a range already covered inserts nothing, and
    // total_size does not count it twice.
    merge_regions(t);
    return 0;
}

// Splits regions at the edges of [base, base + size); returns the index
// range [*start, *end) of the regions inside it.
int isolate_range(memblock_type *t, phys_addr_t base, phys_addr_t size, unsigned long *start_rgn,
                  unsigned long *end_rgn)
{
    *start_rgn = *end_rgn = 0;
    if (!cap_size(base, &size))
        return 0;
    // A range has two edges, and each can split at most one region, so two spare entries suffice.
    while (t->cnt + 2 > t->max) {
        if (double_array(t, base, size) < 0)
            return -ENOMEM;
    }
    phys_addr_t end = base + size;
    // Take one region [0x1000, 0x9000) and the range [0x3000, 0x5000). The first pass cuts off
    // [0x1000, 0x3000) at index 0, the second cuts the rest into [0x3000, 0x5000) and [0x5000,
    // 0x9000), and the third finds index 1 wholly inside. The result is start 1, end 2.
    for (unsigned long i = 0; i < t->cnt; i++) {
        memblock_region *r = &t->regions[i];
        phys_addr_t rbase = r->base, rend = rbase + r->size;
        if (r->size == 0)
            continue;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Split off the part below.
            r->base = base;
            // The cut part leaves total_size here because insert_region adds it again, so a split
            // leaves the total unchanged.
            r->size -= base - rbase;
            t->total_size -= base - rbase;
            insert_region(t, i, rbase, base - rbase, r->flags);
        } else if (rend > end) {
            // Split off the part above; the lower part is inside.
            r->base = end;
            r->size -= end - rbase;
            t->total_size -= end - rbase;
            // i steps back so that the next pass visits the inserted lower part, which lies inside
            // the range and must be counted. At index 0 the unsigned i wraps, and the loop's
            // increment brings it back to 0.
            insert_region(t, i--, rbase, end - rbase, r->flags);
        } else {
            // *end_rgn is still 0 only before the first match, so the start index is set once
            // while the end moves on with every match.
            if (!*end_rgn)
                *start_rgn = i;
            *end_rgn = i + 1;
        }
    }
    return 0;
}

// Parts of the range that the table does not hold are ignored, and the call still returns 0. It
// can fail with -ENOMEM, because cutting a hole in the middle of a region needs one more entry.
int remove_range(memblock_type *t, phys_addr_t base, phys_addr_t size)
{
    unsigned long s, e;
    int ret = isolate_range(t, base, size, &s, &e);
    if (ret)
        return ret;
    // Going from the highest index down keeps the remaining indices valid, as each removal shifts
    // only the entries above it. No merge is needed, since the removed range separates what is
    // left on either side.
    for (unsigned long i = e; i-- > s;)
        remove_region(t, i);
    return 0;
}

// The edges are isolated first so that the flag lands on exactly the given range and not on the
// rest of a larger region. Only parts present in the memory table are affected.
int setclear_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned int flag)
{
    memblock_type *t = &memblock.memory;
    unsigned long s, e;
    int ret = isolate_range(t, base, size, &s, &e);
    if (ret)
        return ret;
    for (unsigned long i = s; i < e; i++) {
        if (set)
            t->regions[i].flags |= flag;
        else
            t->regions[i].flags &= ~flag;
    }
    // Isolation may have split regions whose flags turn out equal after all, for example when the
    // flag was already set; this joins them again.
    merge_regions(t);
    return 0;
}

// Calls fn(start, end) for each free range, lowest first; fn returns true
// to stop. Memory marked no-map is never free.
template <typename Fn> void for_each_free_range(Fn fn)
{
    memblock_type *mem = &memblock.memory, *res = &memblock.reserved;
    for (unsigned long i = 0; i < mem->cnt; i++) {
        const memblock_region *m = &mem->regions[i];
        if (!m->size || (m->flags & MEMBLOCK_NOMAP))
            continue;
        phys_addr_t s = m->base, mend = m->base + m->size;
        // Reserved regions are taken in ascending order and s moves past each one. Memory [0x1000,
        // 0x9000) with [0x3000, 0x4000) reserved yields [0x1000, 0x3000) and then [0x4000,
        // 0x9000). This works only while the reserved table is sorted and free of overlaps.
        for (unsigned long j = 0; j <= res->cnt && s < mend; j++) {
            phys_addr_t rs, re;
            if (j < res->cnt && res->regions[j].size) {
                rs = res->regions[j].base;
                re = rs + res->regions[j].size;
            } else if (j < res->cnt) {
                continue;
            } else {
                // The extra pass at j == cnt acts as a reservation at the very top, so the stretch
                // after the last real reservation is reported as well.
                rs = re = ~(phys_addr_t)0;
            }
            if (re <= s)
                continue;
            phys_addr_t gap_end = rs < mend ? rs : mend;
            // A reservation that begins at or below s leaves no gap, so fn is not called and s
            // just moves to its end.
            if (gap_end > s && fn(s, gap_end))
                return;
            if (re > s)
                s = re;
        }
    }
}

// Only searches; the caller has to reserve the result before the next search, or the same address
// is found again. A nonzero align must be a power of two for the masks to work.
phys_addr_t find_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end > memblock.current_limit)
        end = memblock.current_limit;
    // Never hand out page 0: 0 means failure.
    if (start < PAGE_SIZE)
        start = PAGE_SIZE;
    if (!align)
        align = SMP_CACHE_BYTES;
    phys_addr_t found = 0;
    for_each_free_range([&](phys_addr_t s, phys_addr_t e) {
        if (s < start)
            s = start;
        if (e > end)
            e = end;
        // This test comes before the subtraction in the top-down branch, so e - size cannot fall
        // below s or wrap.
        if (s >= e || e - s < size)
            return false;
        if (memblock.bottom_up) {
            // Rounding up can wrap near the top of the address space, which c >= s catches, or can
            // push the block past the end, which the second test catches. The first fit ends the
            // walk, as ranges come lowest first.
            phys_addr_t c = (s + align - 1) & ~(align - 1);
            if (c >= s && c + size <= e) {
                found = c;
                return true;
            }
        } else {
            // For [0x1000, 0x9000), size 0x1800 and align 0x1000, e - size is 0x7800, which rounds
            // down to 0x7000. The walk goes on after a fit, so a later and therefore higher range
            // replaces it and the highest fit wins.
            phys_addr_t c = (e - size) & ~(align - 1);
            if (c >= s)
                found = c;
        }
        return false;
    });
    return found;
}

// Search and reservation form one step here. 0 stands for every failure: memblock already
// released, size 0, an align that is not a power of two, no room, or a reserved table that could
// not grow.
phys_addr_t alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                            void *caller)
{
    if (memblock_released || !size)
        return 0;
    if (align && (align & (align - 1)))
        return 0;
    phys_addr_t found = find_in_range(size, align, start, end);
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

void *alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                     bool exact, void *caller)
{
    if (memblock_debug)
        pr_info("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", "memblock_alloc_try_nid",
                (unsigned long long)size, (unsigned long long)align, &min_addr, &max_addr, caller);
    // Early allocations must be reachable through the direct map.
    phys_addr_t limit = mm_lowmem_limit();
    if (max_addr == MEMBLOCK_ALLOC_ACCESSIBLE || max_addr > limit)
        max_addr = limit;
    phys_addr_t pa = alloc_range_nid(size, align, min_addr, max_addr, caller);
    // min_addr is a preference unless exact is set: if nothing fits above it, the search is
    // repeated from the bottom, still below max_addr.
    if (!pa && min_addr && !exact)
        pa = alloc_range_nid(size, align, 0, max_addr, caller);
    if (!pa)
        return nullptr;
    return phys_to_virt(pa);
}

} // namespace

bool memblock_debug;
bool memblock_released;
memblock_state memblock;

// Puts both tables back on their static arrays with a count of 1 and a zeroed entry, which is the
// form of an empty table. Any grown array is simply dropped, and memblock_debug keeps its value.
void memblock_reset()
{
    memblock.bottom_up = false;
    memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
    memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memory_init_regions, "memory"};
    memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, reserved_init_regions, "reserved"};
    memset(memory_init_regions, 0, sizeof memory_init_regions);
    memset(reserved_init_regions, 0, sizeof reserved_init_regions);
    memblock_released = false;
}

// Only the exact word "debug" is accepted and reported with 1; any other argument, or none,
// returns 0 and changes nothing.
int early_memblock(const char *arg)
{
    if (arg && !strcmp(arg, "debug")) {
        memblock_debug = true;
        return 1;
    }
    return 0;
}

// A macro rather than a function, so that __builtin_return_address(0) names the caller of the
// memblock function it is used in. It takes the address of base, which must therefore be a
// variable and not an expression.
#define memblock_dbg_range(fn, base, size)                                                \
    do {                                                                                  \
        if (memblock_debug) {                                                             \
            phys_addr_t _e = (base) + (size) - 1;                                         \
            pr_info("%s: [%pa-%pa] %pS\n", fn, &(base), &_e, __builtin_return_address(0)); \
        }                                                                                 \
    } while (0)

// nid appears only in the debug message; the table keeps no node.
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid, unsigned int flags)
{
    if (memblock_debug) {
        phys_addr_t e = base + size - 1;
        pr_info("%s: [%pa-%pa] nid=%d flags=%x %pS\n", "memblock_add_node", &base, &e, nid, flags,
                __builtin_return_address(0));
    }
    return add_range(&memblock.memory, base, size, flags);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg_range("memblock_add", base, size);
    return add_range(&memblock.memory, base, size, 0);
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg_range("memblock_remove", base, size);
    return remove_range(&memblock.memory, base, size);
}

// Reserving a range that is partly or wholly reserved already is not an error. Only the missing
// parts are added, so one later free of the range undoes any number of reservations.
int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg_range("memblock_reserve", base, size);
    return add_range(&memblock.reserved, base, size, 0);
}

int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg_range("memblock_phys_free", base, size);
    return remove_range(&memblock.reserved, base, size);
}

// Takes a direct-map address, as the memblock_alloc functions return, and only edits the reserved
// table. The pages reach the buddy lists later, when memblock_free_all walks the free ranges.
void memblock_free(void *ptr, size_t size)
{
    if (!ptr)
        return;
    phys_addr_t base = virt_to_phys(ptr), sz = size;
    memblock_dbg_range("memblock_free", base, sz);
    remove_range(&memblock.reserved, base, sz);
}

// No-map memory stays in the memory table, so memblock_is_memory still answers true for it, but
// for_each_free_range skips it and it is neither allocated nor released.
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, true, MEMBLOCK_NOMAP); }
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size) { return setclear_flag(base, size, true, MEMBLOCK_MIRROR); }

// Returns a physical address and does not clear the memory. Unlike the functions that return
// pointers, it is bounded only by end and the current limit, not by the end of the direct map.
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    if (memblock_debug)
        pr_info("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", "memblock_phys_alloc_range",
                (unsigned long long)size, (unsigned long long)align, &start, &end,
                __builtin_return_address(0));
    return alloc_range_nid(size, align, start, end, __builtin_return_address(0));
}

void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                             phys_addr_t max_addr, int nid)
{
    void *p = alloc_internal(size, align, min_addr, max_addr, false, __builtin_return_address(0));
    if (p)
        memset(p, 0, size);
    return p;
}

// The contents are left as they were, so the caller must initialise the block itself.
void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int nid)
{
    return alloc_internal(size, align, min_addr, max_addr, false, __builtin_return_address(0));
}

// Here min_addr is binding: the call returns null rather than falling back to lower memory.
void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    return alloc_internal(size, align, min_addr, max_addr, true, __builtin_return_address(0));
}

void __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    memblock_dbg_range("__memblock_free_late", base, size);
    // Rounds inwards so that only whole pages are released. With 4 KiB pages, base 0x1800 and size
    // 0x2800 give PFNs 2 and 3; the partial page 1 stays taken.
    unsigned long cursor = PFN_UP(base), end = PFN_DOWN(base + size);
    for (; cursor < end; cursor++) {
        if (!pfn_valid(cursor))
            continue;
        mm_free_boot_page(pfn_to_page(cursor));
    }
}

// Keeps only [base, base + size) of memory. A size of 0 means no cap, and an empty memory table is
// left alone.
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    if (memblock.memory.cnt <= 1 && !memblock.memory.regions[0].size)
        return;
    phys_addr_t end = base + size;
    // Read before anything is removed, because the first removal lowers the end of memory and the
    // reserved table must be trimmed up to the old one.
    phys_addr_t top = memblock_end_of_DRAM();
    if (end < top)
        remove_range(&memblock.memory, end, top - end);
    if (base > 0)
        remove_range(&memblock.memory, 0, base);
    // Reservations outside memory no longer matter.
    if (end < top)
        remove_range(&memblock.reserved, end, top - end);
    if (base > 0)
        remove_range(&memblock.reserved, 0, base);
}

// Trims the memory table only; reservations above the limit stay recorded.
void memblock_enforce_memory_limit_above(phys_addr_t limit)
{
    phys_addr_t top = memblock_end_of_DRAM();
    if (top > limit)
        remove_range(&memblock.memory, limit, top - limit);
}

// find_in_range applies this cap to every search, including the one for a grown table array.
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }

// The table is sorted, so the last entry ends highest. Holes below are not considered, and an
// empty table gives 0.
phys_addr_t memblock_end_of_DRAM()
{
    const memblock_region *r = &memblock.memory.regions[memblock.memory.cnt - 1];
    return r->base + r->size;
}

bool memblock_is_memory(phys_addr_t addr)
{
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        const memblock_region *r = &memblock.memory.regions[i];
        // Comparing the offset with the size avoids computing base + size, and the empty entry of
        // size 0 never matches.
        if (addr >= r->base && addr - r->base < r->size)
            return true;
    }
    return false;
}

// True on any overlap, even a single byte; it does not mean that the whole range is reserved.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region *r = &memblock.reserved.regions[i];
        if (r->size && regions_intersect(base, size, r->base, r->size))
            return true;
    }
    return false;
}

static void dump_type(const memblock_type *t)
{
    pr_info(" %s.cnt  = 0x%lx\n", t->name, t->cnt);
    for (unsigned long i = 0; i < t->cnt; i++) {
        const memblock_region *r = &t->regions[i];
        phys_addr_t base = r->base, size = r->size, end = base + size - 1;
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", t->name, (unsigned)i, &base, &end,
                &size, "", r->flags);
    }
}

void memblock_dump_all()
{
    if (!memblock_debug)
        return;
    phys_addr_t mem = memblock.memory.total_size, res = memblock.reserved.total_size;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &mem, &res);
    dump_type(&memblock.memory);
    dump_type(&memblock.reserved);
}

// *idx is the ordinal of the wanted range, starting at 0. Each call walks from the beginning again
// and skips that many ranges, so changing the tables between calls can skip or repeat some. When
// none is left it returns false and leaves *idx, *start and *end untouched.
bool memblock_next_free_range(unsigned long *idx, phys_addr_t *start, phys_addr_t *end)
{
    unsigned long k = 0;
    bool got = false;
    for_each_free_range([&](phys_addr_t s, phys_addr_t e) {
        if (k++ == *idx) {
            *start = s;
            *end = e;
            got = true;
            return true;
        }
        return false;
    });
    if (got)
        (*idx)++;
    return got;
}

unsigned long memblock_free_all()
{
    unsigned long count = 0;
    // Reserved memory keeps PG_reserved; everything else goes to the buddy
    // lists in the largest aligned blocks that fit.
    for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
        const memblock_region *r = &memblock.reserved.regions[i];
        if (!r->size)
            continue;
        // Reserved regions are rounded outwards while free ranges below are rounded inwards, so a
        // partly reserved page is never released. With 4 KiB pages, reserving [0x1800, 0x2800)
        // marks PFNs 1 and 2; the free range before it ends at PFN 1 and the next starts at PFN 3.
        for (unsigned long pfn = PFN_DOWN(r->base); pfn < PFN_UP(r->base + r->size); pfn++)
            if (pfn_valid(pfn))
                pfn_to_page(pfn)->flags |= PG_reserved;
    }
    phys_addr_t limit = mm_lowmem_limit();
    unsigned long idx = 0;
    phys_addr_t s, e;
    while (memblock_next_free_range(&idx, &s, &e)) {
        // Memory above the direct map is left out of both the release and the returned count; a
        // range that straddles the limit is cut there.
        if (s >= limit)
            continue;
        if (e > limit)
            e = limit;
        unsigned long spfn = PFN_UP(s), epfn = PFN_DOWN(e);
        count += mm_free_boot_range(spfn, epfn);
    }
    // Set only after the walk is complete. From here on alloc_range_nid returns 0 and the tables
    // can no longer grow, so memblock cannot hand out pages that the buddy lists now own.
    memblock_released = true;
    return count;
}
