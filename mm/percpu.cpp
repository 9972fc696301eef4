// The per-CPU allocator. A chunk is one unit per CPU, all units laid out
// alike, so one offset serves every CPU's copy. The first chunk holds the
// static per-CPU section, a reserved part for module data and a dynamic
// part; later chunks are virtual ranges populated page by page on use.
// Space is tracked in 4-byte granules with a bitmap per chunk.
#include <kavro/percpu.h>

#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

// Added to a per-CPU pointer to reach one CPU's copy. pcpu_setup_areas fills in the entries for
// the units it creates.
unsigned long __per_cpu_offset[NR_CPUS];

namespace {

constexpr size_t kGranule = PCPU_MIN_ALLOC_SIZE;

// A set bit marks a used granule, and free_bytes equals the clear granules between start_off and
// end_off. Bit 0 stands for offset 0 of the unit, even where the range starts later. The first
// chunk has two of these records, with the same base but separate ranges and bitmaps.
struct pcpu_chunk {
    list_head list;
    unsigned long base;        // address of unit 0
    size_t start_off, end_off; // the allocatable range of the unit
    unsigned long *bitmap;     // one bit per granule of the unit
    // Null for the first chunk, whose pages exist from the start.
    unsigned char *populated;  // one flag per page of the unit (later chunks)
    vm_struct *vm;
    size_t free_bytes;
    // Keeps free_percpu from releasing the chunk once it is empty.
    bool first;
};

// Guards the chunk list, the bitmaps, the free counts and the size table, which have to change
// together.
DEFINE_SPINLOCK(pcpu_lock);
LIST_HEAD(pcpu_chunks);
size_t unit_size;
unsigned long first_base;      // unit 0 of the first chunk
unsigned long static_base;     // where the static section was linked
pcpu_chunk *reserved_chunk;    // the first chunk's reserved part
pcpu_chunk *first_chunk;
unsigned int nr_units;

inline size_t bits_of(size_t bytes) { return bytes / kGranule; }
inline bool test_bit(const unsigned long *b, size_t i) { return (b[i / (8 * sizeof(long))] >> (i % (8 * sizeof(long)))) & 1; }
inline void set_bits(unsigned long *b, size_t i, size_t n, bool v)
{
    for (size_t k = i; k < i + n; k++) {
        unsigned long m = 1ul << (k % (8 * sizeof(long)));
        if (v)
            b[k / (8 * sizeof(long))] |= m;
        else
            b[k / (8 * sizeof(long))] &= ~m;
    }
}

// First fit of `bits` granules aligned to `align_bits`, in [lo, hi).
long find_area(const pcpu_chunk *c, size_t bits, size_t align_bits)
{
    size_t lo = bits_of(c->start_off), hi = bits_of(c->end_off);
    // Starts at the first aligned granule: lo = 5 with an alignment of 4 gives 8.
    for (size_t i = (lo + align_bits - 1) / align_bits * align_bits; i + bits <= hi;) {
        size_t j = 0;
        while (j < bits && !test_bit(c->bitmap, i + j))
            j++;
        if (j == bits)
            return (long)i;
        // Granule i + j is in use, so any start up to it would overlap. With i = 8, j = 2 and an
        // alignment of 4, the next try is at 12.
        i = (i + j + 1 + align_bits - 1) / align_bits * align_bits;
    }
    return -1;
}

// Records of the first chunk are made before the object allocator exists:
// they come from memblock and are never freed.
void *record_zalloc(size_t bytes)
{
    if (!memblock_released)
        return memblock_alloc(bytes, SMP_CACHE_BYTES);
    return kzalloc(bytes, GFP_KERNEL);
}

pcpu_chunk *new_record(size_t start_off, size_t end_off, bool lazy)
{
    pcpu_chunk *c = (pcpu_chunk *)record_zalloc(sizeof(pcpu_chunk));
    if (!c)
        return nullptr;
    // Rounds up to whole words, so a unit that doesn't fill the last word still has all its bits.
    size_t words = (bits_of(unit_size) + 8 * sizeof(long) - 1) / (8 * sizeof(long));
    c->bitmap = (unsigned long *)record_zalloc(words * sizeof(long));
    c->populated = lazy ? (unsigned char *)record_zalloc(unit_size / PAGE_SIZE) : nullptr;
    if (!c->bitmap || (lazy && !c->populated)) {
        // Memory from memblock did not come from the object allocator and must not go to kfree.
        // The kfree calls accept whichever pointer is null.
        if (memblock_released) {
            kfree(c->bitmap);
            kfree(c->populated);
            kfree(c);
        }
        return nullptr;
    }
    c->start_off = start_off;
    c->end_off = end_off;
    c->free_bytes = end_off - start_off;
    INIT_LIST_HEAD(&c->list);
    return c;
}

// Maps the pages of [off, off + size) in every unit of a later chunk.
bool populate(pcpu_chunk *c, size_t off, size_t size)
{
    if (!c->populated)
        return true;
    // Goes by the last byte, not the end: offset 4000 with size 200 touches pages 0 and 1.
    for (size_t pg = off / PAGE_SIZE; pg <= (off + size - 1) / PAGE_SIZE; pg++) {
        if (c->populated[pg])
            continue;
        for (unsigned int u = 0; u < nr_units; u++) {
            page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
            if (!p)
                return false;
            unsigned long va = c->base + u * unit_size + pg * PAGE_SIZE;
            if (arch_vmap_page(va, page_to_phys(p), false)) {
                __free_page(p);
                return false;
            }
            // vfree finds the pages to release through this array, laid out unit after unit.
            c->vm->pages[u * (unit_size / PAGE_SIZE) + pg] = p;
        }
        // Set only once all units have the page, as one flag speaks for every CPU.
        c->populated[pg] = 1;
    }
    return true;
}

pcpu_chunk *create_chunk()
{
    pcpu_chunk *c = new_record(0, unit_size, true);
    if (!c)
        return nullptr;
    // The units lie back to back in one range, so that u * unit_size leads to CPU u's copy just as
    // in the first chunk.
    vm_struct *vm = get_vm_area_caller(unit_size * nr_units, VM_ALLOC | VM_NO_GUARD, nullptr);
    size_t npages = unit_size * nr_units / PAGE_SIZE;
    page **pages = vm ? (page **)kzalloc(npages * sizeof(page *), GFP_KERNEL) : nullptr;
    if (!pages) {
        if (vm)
            vfree(vm->addr);
        kfree(c->bitmap);
        kfree(c->populated);
        kfree(c);
        return nullptr;
    }
    vm->pages = pages;
    vm->nr_pages = (unsigned int)npages;
    c->vm = vm;
    c->base = (unsigned long)vm->addr;
    return c;
}

void destroy_chunk(pcpu_chunk *c)
{
    // vfree returns the populated pages and the range.
    vfree(c->vm->addr);
    kfree(c->bitmap);
    kfree(c->populated);
    kfree(c);
}

inline void *to_pcpu_ptr(const pcpu_chunk *c, size_t off)
{
    // The result is not an address to access directly. With first_base 0x9000000 and static_base
    // 0x1000000, unit-0 address 0x9002000 becomes 0x1002000, and adding __per_cpu_offset[1] gives
    // 0x9002000 + unit_size. Chunks made later work with the same offsets.
    return (void *)(c->base + off - (first_base - static_base));
}
// The exact inverse of to_pcpu_ptr for offsets in unit 0; the size table and chunk_of work on this
// form.
inline unsigned long to_unit0(const void *ptr) { return (unsigned long)ptr + (first_base - static_base); }

// The size of every live allocation, so that free_percpu knows how much
// to release.

struct size_rec {
    unsigned long unit0;
    size_t bytes;
};
// Unsorted, with one record per live allocation, keyed by its unit-0 address.
size_rec *size_table;
size_t size_table_len, size_table_cap;

bool remember(unsigned long unit0, size_t bytes)
{
    if (size_table_len == size_table_cap) {
        size_t ncap = size_table_cap ? size_table_cap * 2 : 64;
        size_rec *n = (size_rec *)krealloc(size_table, ncap * sizeof(size_rec), GFP_KERNEL);
        if (!n)
            return false;
        size_table = n;
        size_table_cap = ncap;
    }
    size_table[size_table_len++] = {unit0, bytes};
    return true;
}

size_t forget(unsigned long unit0)
{
    for (size_t i = 0; i < size_table_len; i++) {
        if (size_table[i].unit0 == unit0) {
            size_t b = size_table[i].bytes;
            // The last record fills the gap, which is fine because order has no meaning here.
            size_table[i] = size_table[--size_table_len];
            return b;
        }
    }
    // Means that nothing is allocated at this address. No real record has this size, as the
    // smallest allocation is one granule.
    return 0;
}

void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    if (align < 2)
        align = 2;
    // Rounds up to an even size. The largest size_t wraps to 0, which the next test refuses along
    // with a plain zero.
    size = (size + 1) & ~(size_t)1;
    if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE || (align & (align - 1))) {
        pr_warn("illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    // Still zero until pcpu_setup_areas has run.
    if (!unit_size)
        return nullptr;
    // A size of 6 takes two 4-byte granules, and an alignment of 64 means every 16th granule.
    size_t bits = bits_of((size + kGranule - 1) & ~(kGranule - 1));
    size_t align_bits = align < kGranule ? 1 : align / kGranule;
    unsigned long fl;
    pcpu_chunk *c = nullptr;
    long bit = -1;
    spin_lock_irqsave(&pcpu_lock, fl);
    if (reserved) {
        if (reserved_chunk)
            bit = find_area(reserved_chunk, bits, align_bits);
        if (bit < 0) {
            spin_unlock_irqrestore(&pcpu_lock, fl);
            pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 0,
                    "alloc from reserved chunk failed");
            return nullptr;
        }
        c = reserved_chunk;
    } else {
        pcpu_chunk *it;
        list_for_each_entry(it, &pcpu_chunks, list) {
            // Just a quick way to skip full chunks: enough free bytes may still be scattered, so
            // find_area decides.
            if (it->free_bytes < size)
                continue;
            bit = find_area(it, bits, align_bits);
            if (bit >= 0) {
                c = it;
                break;
            }
        }
    }
    if (c) {
        // The size is recorded before any bit is set, so a failure here leaves the chunk as it
        // was.
        if (!remember(c->base + (size_t)bit * kGranule, bits * kGranule)) {
            spin_unlock_irqrestore(&pcpu_lock, fl);
            return nullptr;
        }
        set_bits(c->bitmap, (size_t)bit, bits, true);
        c->free_bytes -= bits * kGranule;
    }
    spin_unlock_irqrestore(&pcpu_lock, fl);

    if (!c) {
        // Making a chunk allocates memory that may have to be waited for, so callers that can't
        // wait get null instead.
        if ((gfp & __GFP_DIRECT_RECLAIM) == 0) {
            pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 1,
                    "failed to allocate new chunk");
            return nullptr;
        }
        pcpu_chunk *n = create_chunk();
        if (!n) {
            pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 0,
                    "failed to allocate new chunk");
            return nullptr;
        }
        spin_lock_irqsave(&pcpu_lock, fl);
        list_add_tail(&n->list, &pcpu_chunks);
        // Can't fail: the lock has been held since the chunk was listed, the unit is empty, and
        // size is at most PCPU_MIN_UNIT_SIZE, which unit_size never goes below.
        bit = find_area(n, bits, align_bits);
        bool ok = remember(n->base + (size_t)bit * kGranule, bits * kGranule);
        if (ok) {
            set_bits(n->bitmap, (size_t)bit, bits, true);
            n->free_bytes -= bits * kGranule;
        }
        spin_unlock_irqrestore(&pcpu_lock, fl);
        if (!ok)
            return nullptr;
        c = n;
    }
    size_t off = (size_t)bit * kGranule;
    if (!populate(c, off, size)) {
        // Undoes the bits, the free count and the size record in one go, and releases the chunk if
        // nothing else is in it.
        free_percpu(to_pcpu_ptr(c, off));
        pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 0, "failed to populate");
        return nullptr;
    }
    // Per-CPU memory is always handed out zeroed.
    for (unsigned int u = 0; u < nr_units; u++)
        memset((void *)(c->base + u * unit_size + off), 0, size);
    return to_pcpu_ptr(c, off);
}

pcpu_chunk *chunk_of(unsigned long unit0)
{
    // The reserved part is not on the list, so it is tested by itself. Its range does not overlap
    // the dynamic one, although both share a base.
    if (reserved_chunk && unit0 >= reserved_chunk->base + reserved_chunk->start_off &&
        unit0 < reserved_chunk->base + reserved_chunk->end_off)
        return reserved_chunk;
    pcpu_chunk *c;
    list_for_each_entry(c, &pcpu_chunks, list) {
        if (unit0 >= c->base + c->start_off && unit0 < c->base + c->end_off)
            return c;
    }
    return nullptr;
}

} // namespace

size_t pcpu_unit_size() { return unit_size; }

extern "C" void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }
extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }
void *__alloc_reserved_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, true, GFP_KERNEL); }

extern "C" void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    unsigned long unit0 = to_unit0(ptr);
    unsigned long fl;
    spin_lock_irqsave(&pcpu_lock, fl);
    pcpu_chunk *c = chunk_of(unit0);
    // Only the exact start of a live allocation has a record, so a pointer into the middle of one
    // or a second free ends in the error below.
    size_t bytes = c ? forget(unit0) : 0;
    if (!c || !bytes) {
        spin_unlock_irqrestore(&pcpu_lock, fl);
        pr_err("percpu: freeing unknown area %p\n", ptr);
        return;
    }
    size_t off = unit0 - c->base;
    set_bits(c->bitmap, bits_of(off), bits_of(bytes), false);
    c->free_bytes += bytes;
    // An empty later chunk is given back. It is taken off the list under the lock, so no
    // allocation can pick it, and destroyed after the lock is dropped.
    bool release = !c->first && c != reserved_chunk && c->free_bytes == c->end_off - c->start_off;
    if (release)
        list_del(&c->list);
    spin_unlock_irqrestore(&pcpu_lock, fl);
    if (release)
        destroy_chunk(c);
}

int percpu_alloc_setup(const char *arg)
{
    if (!arg)
        return -EINVAL;
    // Both names are accepted without changing the layout; even an unknown one only gets a
    // warning.
    if (!strcmp(arg, "embed") || !strcmp(arg, "page"))
        return 0;
    pr_warn("percpu: unknown allocator %s specified\n", arg);
    return 0;
}

int pcpu_setup_areas(const void *static_start, size_t static_size)
{
    nr_units = nr_cpu_ids ? nr_cpu_ids : 1;
    // Whole granules make the module part start on a bitmap boundary.
    static_size = (static_size + kGranule - 1) & ~(kGranule - 1);
    size_t needed = static_size + PERCPU_MODULE_RESERVE + PERCPU_DYNAMIC_RESERVE;
    // Page rounding and the minimum unit size add slack, which goes to the dynamic part because
    // that runs to the end of the unit.
    unit_size = PAGE_ALIGN(needed);
    if (unit_size < PCPU_MIN_UNIT_SIZE)
        unit_size = PCPU_MIN_UNIT_SIZE;
    size_t total = unit_size * nr_units;
    void *base = memblock_released ? alloc_pages_exact(total, GFP_KERNEL | __GFP_ZERO)
                                   : memblock_alloc(total, PAGE_SIZE);
    if (!base) {
        pr_warn("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", total);
        return -ENOMEM;
    }
    first_base = (unsigned long)base;
    // Without a static section the two bases are equal, so per-CPU pointers are plain unit-0
    // addresses and CPU 0's offset is 0.
    static_base = static_size ? (unsigned long)static_start : first_base;
    for (unsigned int u = 0; u < nr_units; u++) {
        // Every CPU starts with its own copy of the initial values.
        if (static_size)
            memcpy((char *)base + u * unit_size, static_start, static_size);
        __per_cpu_offset[u] = first_base + u * unit_size - static_base;
    }
    // The dynamic part goes on the chunk list; the reserved part is a chunk
    // of its own over the same units.
    INIT_LIST_HEAD(&pcpu_chunks);
    size_table_len = 0;
    // new_record sizes the bitmap from unit_size, so that must be final by now. Each unit holds
    // the static data, then the module reserve, then the dynamic part.
    pcpu_chunk *dyn = new_record(static_size + PERCPU_MODULE_RESERVE, unit_size, false);
    pcpu_chunk *res = new_record(static_size, static_size + PERCPU_MODULE_RESERVE, false);
    if (!dyn || !res) {
        pr_warn("%s: Failed to allocate %zu bytes\n", "pcpu_setup_first_chunk", sizeof(pcpu_chunk));
        pr_emerg("Failed to initialize percpu areas.");
        return -ENOMEM;
    }
    dyn->base = res->base = first_base;
    dyn->first = res->first = true;
    list_add_tail(&dyn->list, &pcpu_chunks);
    first_chunk = dyn;
    reserved_chunk = res;
    return 0;
}

