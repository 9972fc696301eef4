// The bounce pool: fixed 2 KiB slots in segments of 128. Each slot records
// how many free slots follow it in its run, so a search only has to look at
// the first slot of a candidate run.
#include <kavro/dma-mapping.h>

#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>

// The signed type of the size, for %zd.
using ssize_type = ptrdiff_t;

// Stands for no address in two places: in the orig_addr of a free slot, and as the failure result
// of swiotlb_tbl_map_single.
#define INVALID_PHYS_ADDR (~(phys_addr_t)0)

bounce_pool io_tlb_default_mem;
static unsigned long default_nslabs = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;
static bool swiotlb_force_bounce, swiotlb_force_disable;

[[noreturn]] void mm_panic(const char *msg);

// Rounds up: 2048 bytes need 1 slot, 2049 need 2, and 0 gives 0.
static inline unsigned long nr_slots(u64 val) { return (unsigned long)((val + IO_TLB_SIZE - 1) >> IO_TLB_SHIFT); }
// Position within the segment. An index of -1 gives 127, which is what stops the backward walks
// before they step below slot 0 or into the previous segment.
static inline unsigned int io_tlb_offset(long val) { return (unsigned int)(val & (IO_TLB_SEGSIZE - 1)); }
static inline unsigned int wrap_index(const bounce_pool *mem, unsigned long index)
{
    // Goes back to 0 and not to the remainder, so a search that runs off the end restarts at the
    // first slot.
    return index >= mem->nslabs ? 0 : (unsigned int)index;
}
static inline u64 slot_addr(u64 start, unsigned long idx) { return start + ((u64)idx << IO_TLB_SHIFT); }
static inline unsigned int align_offset(const device_dma *dev, u64 addr)
{
    // The low address bits that a bounced buffer must keep, limited to one slot. With
    // min_align_mask 0xfff, address 0x1a34 gives 0x234; the remaining bit, 0x800, is handled by
    // the choice of slot in swiotlb_find_slots.
    return (unsigned int)(addr & dev->min_align_mask & (IO_TLB_SIZE - 1));
}

// The slot count must be a nonzero multiple of 128 so that every segment is whole. The pool fields
// are written only after the slot records are allocated, so a failure leaves mem untouched.
int swiotlb_init_pool(bounce_pool *mem, phys_addr_t start, unsigned long nslabs)
{
    if (!nslabs || (nslabs % IO_TLB_SEGSIZE))
        return -EINVAL;
    // At start-up the slot records come from memblock; a pool made later
    // (a device's own) takes pages.
    size_t bytes = nslabs * sizeof(io_tlb_slot);
    io_tlb_slot *slots = memblock_released ? (io_tlb_slot *)alloc_pages_exact(bytes, GFP_KERNEL)
                                           : (io_tlb_slot *)memblock_alloc(bytes, SMP_CACHE_BYTES);
    if (!slots)
        return -ENOMEM;
    mem->start = start;
    // Exclusive: the first address after the pool.
    mem->end = start + ((phys_addr_t)nslabs << IO_TLB_SHIFT);
    mem->vaddr = phys_to_virt(start);
    mem->nslabs = nslabs;
    mem->used = 0;
    mem->index = 0;
    spin_lock_init(&mem->lock);
    mem->slots = slots;
    mem->force_bounce = swiotlb_force_bounce;
    for (unsigned long i = 0; i < nslabs; i++) {
        // Everything starts free, and runs stop at segment ends: slot 0 gets 128, slot 127 gets 1
        // and slot 128 gets 128 again.
        slots[i].list = IO_TLB_SEGSIZE - io_tlb_offset((long)i);
        slots[i].orig_addr = INVALID_PHYS_ADDR;
        slots[i].alloc_size = 0;
    }
    memset(mem->vaddr, 0, (size_t)(nslabs << IO_TLB_SHIFT));
    return 0;
}

// Returns the size in bytes that is in effect, which may differ from the one asked for.
unsigned long swiotlb_adjust_size(unsigned long size)
{
    // Only before the default pool exists, and only when not set by the
    // boot parameter.
    if (io_tlb_default_mem.nslabs || default_nslabs != (IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT))
        return default_nslabs << IO_TLB_SHIFT;
    // Rounds up to whole segments of 256 KiB: 300 KiB becomes 512 KiB, or 256 slots.
    size = (size + (IO_TLB_SIZE * IO_TLB_SEGSIZE) - 1) & ~(unsigned long)(IO_TLB_SIZE * IO_TLB_SEGSIZE - 1);
    default_nslabs = size >> IO_TLB_SHIFT;
    pr_info("software IO TLB: SWIOTLB bounce buffer size adjusted to %luMB", size >> 20);
    return size;
}

// "swiotlb=<slots>[,force|noforce]" or "swiotlb=force|noforce".
int setup_io_tlb_npages(const char *arg)
{
    // Returns 0 for a missing argument and 1 otherwise, including for words it does not know.
    if (!arg)
        return 0;
    if (*arg >= '0' && *arg <= '9') {
        char *end;
        unsigned long n = strtoul(arg, &end, 0);
        // Rounds up to a whole segment, so 1000 becomes 1024. A count of 0 leaves the default in
        // place.
        n = (n + IO_TLB_SEGSIZE - 1) & ~(unsigned long)(IO_TLB_SEGSIZE - 1);
        if (n)
            default_nslabs = n;
        arg = end;
    }
    // After a number, arg points at what follows it, so for 512,force this steps over the comma
    // and leaves the keyword.
    if (*arg == ',')
        arg++;
    if (!strcmp(arg, "force"))
        swiotlb_force_bounce = true;
    else if (!strcmp(arg, "noforce"))
        swiotlb_force_disable = true;
    return 1;
}

void swiotlb_init(bool addressing_limit)
{
    // The pool is made when memory lies beyond some device's reach or when bouncing is forced. If
    // both keywords were given, noforce wins.
    if ((!addressing_limit && !swiotlb_force_bounce) || swiotlb_force_disable)
        return;
    size_t bytes = default_nslabs << IO_TLB_SHIFT;
    // The pool must be reachable by every device: low memory, bottom-up.
    phys_addr_t pa = memblock_phys_alloc_range(bytes, PAGE_SIZE, 0, mm_direct_phys_base + (1ull << 32));
    while (!pa && default_nslabs > IO_TLB_SEGSIZE) {
        default_nslabs /= 2;
        bytes = default_nslabs << IO_TLB_SHIFT;
        pa = memblock_phys_alloc_range(bytes, PAGE_SIZE, 0, mm_direct_phys_base + (1ull << 32));
    }
    if (!pa || swiotlb_init_pool(&io_tlb_default_mem, pa, default_nslabs)) {
        pr_warn("Cannot allocate buffer");
        return;
    }
    pr_info("software IO TLB: mapped [mem %#010llx-%#010llx] (%luMB)\n", (unsigned long long)pa,
            (unsigned long long)(pa + bytes), (unsigned long)(bytes >> 20));
}

// Expects slot records that came from memblock, as they do for a pool made at start-up.
void swiotlb_exit()
{
    bounce_pool *mem = &io_tlb_default_mem;
    if (!mem->nslabs)
        return;
    pr_info("software IO TLB: tearing down default memory pool\n");
    memblock_free(mem->slots, mem->nslabs * sizeof(io_tlb_slot));
    memblock_phys_free(mem->start, mem->end - mem->start);
    // A zero nslabs is how the other functions recognise a missing pool, so clearing the struct
    // also turns off is_swiotlb_buffer and bouncing for devices that point here.
    memset((void *)mem, 0, sizeof *mem);
}

bool is_swiotlb_buffer(const device_dma *dev, phys_addr_t paddr)
{
    const bounce_pool *mem = dev->pool;
    return mem && mem->nslabs && paddr >= mem->start && paddr < mem->end;
}

// Copies between the original buffer and its bounce slots.
static void swiotlb_bounce(device_dma *dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    bounce_pool *mem = dev->pool;
    // tlb_addr may lie inside a mapping, because partial syncs are allowed. Each slot therefore
    // records its own original address and the bytes left from there on. For 5000 bytes at offset
    // 0, the three slots record 5000, 2952 and 904.
    unsigned long index = (unsigned long)((tlb_addr - mem->start) >> IO_TLB_SHIFT);
    phys_addr_t orig_addr = mem->slots[index].orig_addr;
    size_t alloc_size = mem->slots[index].alloc_size;
    unsigned char *vaddr = (unsigned char *)mem->vaddr + (tlb_addr - mem->start);
    // The slot is not mapped, so there is no buffer to copy to or from.
    if (orig_addr == INVALID_PHYS_ADDR)
        return;
    unsigned int tlb_offset = (unsigned int)(tlb_addr & (IO_TLB_SIZE - 1));
    unsigned int orig_addr_offset = align_offset(dev, orig_addr);
    // The mapping's data starts at this offset within the slot, so a lower address lies in the
    // padding before it.
    if (tlb_offset < orig_addr_offset) {
        pr_warn("%s %s: Access before mapping start detected. orig offset %u, requested offset %u.\n",
                dev->driver_name, dev->dev_name, orig_addr_offset, tlb_offset);
        return;
    }
    tlb_offset -= orig_addr_offset;
    if (tlb_offset > alloc_size) {
        pr_warn("%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu+%u.\n",
                dev->driver_name, dev->dev_name, alloc_size, size, tlb_offset);
        return;
    }
    // Continuing the 5000-byte example, a sync starting 4100 bytes in falls in the third slot with
    // tlb_offset 4. It copies from original byte 4096 + 4 and has 904 - 4 = 900 bytes left.
    orig_addr += tlb_offset;
    alloc_size -= tlb_offset;
    if (size > alloc_size) {
        pr_warn("%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu+%u.\n",
                dev->driver_name, dev->dev_name, alloc_size, size, 0u);
        // An overlong request is cut down and still copied: 1000 bytes asked with 900 left copies
        // 900.
        size = alloc_size;
    }
    unsigned char *orig = (unsigned char *)phys_to_virt(orig_addr);
    if (dir == DMA_TO_DEVICE)
        memcpy(vaddr, orig, size);
    else
        memcpy(orig, vaddr, size);
}

// Finds and claims a run of free slots and returns the index of the first, or -1 if none fits. The
// run must stay within one segment, keep the buffer's alignment bits and not cross the device's
// segment boundary.
static int swiotlb_find_slots(device_dma *dev, phys_addr_t orig_addr, size_t alloc_size,
                              unsigned int alloc_align_mask)
{
    bounce_pool *mem = dev->pool;
    unsigned long boundary_mask = dev->seg_boundary_mask;
    dma_addr_t tbl_dma_addr = phys_to_dma(dev, mem->start) & boundary_mask;
    // Slots per boundary window: a mask of 0xffff gives 32. The all-ones mask is treated
    // separately because adding 1 to it would wrap to 0.
    unsigned long max_slots = (boundary_mask == ~0ul) ? (1ul << 21) : nr_slots((u64)boundary_mask + 1);
    // The alignment bits that are too large to be kept by an offset inside a slot, and so must be
    // met by the slot's own address. For min_align_mask 0xfff this is 0x800.
    u64 iotlb_align_mask = dev->min_align_mask & ~(u64)(alloc_align_mask | (IO_TLB_SIZE - 1));
    unsigned int offset = align_offset(dev, orig_addr);
    // The leading offset takes up room too: 2000 bytes at offset 0x234, which is 564, need 2
    // slots.
    unsigned long nslots = nr_slots(alloc_size + offset);
    // Happens only for an empty mapping without an offset. Callers must pass a nonzero size.
    if (!nslots)
        mm_panic("swiotlb: zero-slot mapping\n");
    // Skips slots that cannot match the alignment: a mask of 0x800 gives a stride of 2, since only
    // every second slot has the right value in that bit.
    unsigned long stride = (unsigned long)(iotlb_align_mask >> IO_TLB_SHIFT) + 1;
    if (offset + alloc_size >= PAGE_SIZE)
        stride *= 2;
    // An explicit alignment request can widen the stride further: 0xfff asks for at least 2 slots.
    if (stride < (alloc_align_mask >> IO_TLB_SHIFT) + 1u)
        stride = (alloc_align_mask >> IO_TLB_SHIFT) + 1u;

    unsigned long flags;
    spin_lock_irqsave(&mem->lock, flags);
    // A cheap refusal before searching. Passing it does not promise success, as the free slots may
    // be scattered.
    if (nslots > mem->nslabs - mem->used) {
        spin_unlock_irqrestore(&mem->lock, flags);
        return -1;
    }
    // Rounds the starting point up to a multiple of the stride: index 5 with stride 4 starts at 8.
    unsigned long aligned = (mem->index + stride - 1) / stride * stride;
    unsigned int index = wrap_index(mem, aligned), wrap = index;
    do {
        // The slot's DMA address must agree with the original address in the high alignment bits.
        // Moving on by one slot, not by a stride, lets the search reach the matching position
        // between two multiples.
        if (orig_addr && (slot_addr(tbl_dma_addr, index) & iotlb_align_mask) != (orig_addr & iotlb_align_mask)) {
            index = wrap_index(mem, (unsigned long)index + 1);
            continue;
        }
        // Does the run cross a boundary of the device's segment mask?
        unsigned long shift = (nr_slots(tbl_dma_addr) + index) & (max_slots - 1);
        // With 32-slot windows, a run of 4 at position 30 would cross the boundary and is passed
        // over. As list never exceeds 128, a mapping that needs more slots than a segment holds
        // cannot succeed.
        if (shift + nslots <= max_slots && mem->slots[index].list >= nslots)
            goto found;
        index = wrap_index(mem, index + stride);
    } while (index != wrap);
    spin_unlock_irqrestore(&mem->lock, flags);
    return -1;

found: {
    for (unsigned long i = index; i < index + nslots; i++) {
        // Zero marks the slot as taken, both for later searches and for the walks that recount
        // free runs.
        mem->slots[i].list = 0;
        mem->slots[i].alloc_size = (u32)(alloc_size - ((i - index) << IO_TLB_SHIFT));
    }
    unsigned int count = 0;
    // Free slots just before the claimed run now have a shorter run ahead of them. Claiming 4 to 7
    // in an empty segment changes slots 3, 2, 1, 0 to 1, 2, 3, 4. Slots after the run keep their
    // counts, since a count only looks forward.
    for (long i = (long)index - 1; io_tlb_offset(i) != IO_TLB_SEGSIZE - 1 && mem->slots[i].list; i--)
        mem->slots[i].list = ++count;
    mem->used += nslots;
    // The next search starts behind this run instead of going over recently claimed slots again.
    mem->index = wrap_index(mem, index + nslots);
    spin_unlock_irqrestore(&mem->lock, flags);
    return (int)index;
}
}

// Start of the current five-second window for the pool-full warning. The window is shared by all
// devices and pools.
static unsigned long full_begin;
static int full_printed;

// Claims slots, records where their data belongs and fills them from the original buffer. Returns
// the bounce address or INVALID_PHYS_ADDR, but having no pool at all is fatal, so callers check
// for one first.
phys_addr_t swiotlb_tbl_map_single(device_dma *dev, phys_addr_t orig_addr, size_t mapping_size, size_t alloc_size,
                                   unsigned int alloc_align_mask, dma_data_direction dir, unsigned long attrs)
{
    bounce_pool *mem = dev->pool;
    if (!mem || !mem->nslabs) {
        pr_emerg("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");
        mm_panic("swiotlb\n");
    }
    // The mapped bytes have to fit in what is reserved. A violation is reported once for the whole
    // system, yet refused every time.
    if (mapping_size > alloc_size) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)", (ssize_type)mapping_size,
                    (ssize_type)alloc_size);
        }
        return INVALID_PHYS_ADDR;
    }
    int index = swiotlb_find_slots(dev, orig_addr, alloc_size, alloc_align_mask);
    if (index == -1) {
        if (!(attrs & DMA_ATTR_NO_WARN)) {
            // At most ten reports every five seconds.
            unsigned long now = mm_clock_ms();
            if (now - full_begin >= 5000) {
                full_begin = now;
                full_printed = 0;
            }
            if (full_printed++ < 10)
                pr_warn("swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
                        (ssize_type)alloc_size, mem->nslabs, mem->used);
        }
        return INVALID_PHYS_ADDR;
    }
    unsigned int offset = align_offset(dev, orig_addr);
    // Must be set before the copy below, since swiotlb_bounce finds the original buffer through
    // these records and does nothing for a slot without one.
    for (unsigned long i = 0; i < nr_slots(alloc_size + offset); i++)
        mem->slots[index + i].orig_addr = slot_addr(orig_addr, i);
    // The address keeps the original's low alignment bits, so it need not be the start of a slot.
    phys_addr_t tlb_addr = slot_addr(mem->start, (unsigned long)index) + offset;
    // Always fill the bounce buffer, whatever the direction: the device must
    // never see what an earlier user left in the pool.
    swiotlb_bounce(dev, tlb_addr, mapping_size, DMA_TO_DEVICE);
    (void)dir;
    return tlb_addr;
}

// tlb_addr must be the address that the mapping returned: the run's length is worked out from the
// first slot's alloc_size plus the offset, and an address in a later slot would give a different
// run.
static void swiotlb_release_slots(device_dma *dev, phys_addr_t tlb_addr)
{
    bounce_pool *mem = dev->pool;
    unsigned int offset = align_offset(dev, tlb_addr);
    long index = (long)((tlb_addr - offset - mem->start) >> IO_TLB_SHIFT);
    unsigned long nslots = nr_slots(mem->slots[index].alloc_size + offset);
    unsigned long flags;
    spin_lock_irqsave(&mem->lock, flags);
    unsigned int count;
    // First slot of the next segment: for index 130 this is (130 + 128) rounded down to a multiple
    // of 128, which is 256.
    long seg_end = (index + IO_TLB_SEGSIZE) & ~(long)(IO_TLB_SEGSIZE - 1);
    // Joins the free run that follows, but never across the segment end, where the slot belongs to
    // another segment or lies past the array.
    if (index + (long)nslots < seg_end)
        count = mem->slots[index + nslots].list;
    else
        count = 0;
    // Goes backwards so each slot counts itself plus what follows. Freeing 4 to 7 with slot 8 at
    // 120 gives 121 for slot 7 up to 124 for slot 4.
    for (long i = index + (long)nslots - 1; i >= index; i--) {
        mem->slots[i].list = ++count;
        mem->slots[i].orig_addr = INVALID_PHYS_ADDR;
        mem->slots[i].alloc_size = 0;
    }
    // Extends the count into free slots before the run; in the same example slots 3 to 0 become
    // 125 to 128, a whole free segment again.
    for (long i = index - 1; io_tlb_offset(i) != IO_TLB_SEGSIZE - 1 && mem->slots[i].list; i--)
        mem->slots[i].list = ++count;
    mem->used -= nslots;
    spin_unlock_irqrestore(&mem->lock, flags);
}

// The copy back must precede the release, which erases the original addresses and lets another
// mapping take the slots.
void swiotlb_tbl_unmap_single(device_dma *dev, phys_addr_t tlb_addr, size_t mapping_size,
                              dma_data_direction dir, unsigned long attrs)
{
    if (!(attrs & DMA_ATTR_SKIP_CPU_SYNC) && (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL))
        swiotlb_bounce(dev, tlb_addr, mapping_size, DMA_FROM_DEVICE);
    swiotlb_release_slots(dev, tlb_addr);
}

// Refreshes the slots from the original buffer and keeps them claimed. Nothing is copied for a
// mapping the device only writes to.
void swiotlb_sync_single_for_device(device_dma *dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
        swiotlb_bounce(dev, tlb_addr, size, DMA_TO_DEVICE);
}

// Brings the device's data into the original buffer without ending the mapping. Nothing is copied
// for a mapping the device only reads.
void swiotlb_sync_single_for_cpu(device_dma *dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
        swiotlb_bounce(dev, tlb_addr, size, DMA_FROM_DEVICE);
}

// Bounces a whole buffer for the direct mapping code and returns an address the device can use, or
// DMA_MAPPING_ERROR.
dma_addr_t swiotlb_map(device_dma *dev, phys_addr_t paddr, size_t size, dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t swiotlb_addr = swiotlb_tbl_map_single(dev, paddr, size, size, 0, dir, attrs);
    if (swiotlb_addr == INVALID_PHYS_ADDR)
        return DMA_MAPPING_ERROR;
    dma_addr_t dma_addr = phys_to_dma(dev, swiotlb_addr);
    // The pool itself may lie outside a device's reach, for example with a mask narrower than 32
    // bits.
    if (!dma_capable(dev, dma_addr, size)) {
        // The device never ran, so skipping the sync releases the slots without copying anything
        // back over the caller's buffer.
        swiotlb_tbl_unmap_single(dev, swiotlb_addr, size, dir, attrs | DMA_ATTR_SKIP_CPU_SYNC);
        u64 mask = dev->dma_mask ? dev->dma_mask : DMA_BIT_MASK(32);
        pr_warn("%s %s: swiotlb addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev->driver_name,
                dev->dev_name, &dma_addr, size, (unsigned long long)mask, (unsigned long long)dev->bus_dma_limit);
        return DMA_MAPPING_ERROR;
    }
    // Applies to the slots, not to the original buffer, and comes after they were filled so that
    // the copied data reaches the device.
    if (!dev->coherent && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        arch_sync_dma_for_device(swiotlb_addr, size, dir);
    return dma_addr;
}
