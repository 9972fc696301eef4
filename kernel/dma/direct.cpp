// Direct DMA mappings: the DMA address is the physical address translated
// through the device's DMA ranges; memory out of the device's reach, or any
// memory when bouncing is forced, goes through the bounce pool.
#include <kavro/dma-mapping.h>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/string.h>

// The range map is an array ended by an entry of size 0. With cpu_start and offset both
// 0x80000000, physical 0x80001000 becomes DMA address 0x1000. An address in no range, or a device
// without a map, is passed through unchanged.
dma_addr_t phys_to_dma(const device_dma *dev, phys_addr_t paddr)
{
    for (const bus_dma_region *m = dev->dma_range_map; m && m->size; m++) {
        // Comparing the distance from the start avoids computing start plus size, which could wrap
        // for a range at the top of the address space.
        if (paddr >= m->cpu_start && paddr - m->cpu_start < m->size)
            return (dma_addr_t)(paddr - m->offset);
    }
    return (dma_addr_t)paddr;
}

// The inverse of phys_to_dma: it matches on dma_start and adds the offset back. The unmap and sync
// paths depend on it to recover the physical address from the handle alone.
phys_addr_t dma_to_phys(const device_dma *dev, dma_addr_t dma)
{
    for (const bus_dma_region *m = dev->dma_range_map; m && m->size; m++) {
        if (dma >= m->dma_start && dma - m->dma_start < m->size)
            return (phys_addr_t)(dma + m->offset);
    }
    return (phys_addr_t)dma;
}

// The highest DMA address the device can use, inclusive. A zero mask means 32 bits, and a zero bus
// limit means the bus adds no restriction.
static u64 reach_limit(const device_dma *dev)
{
    u64 mask = dev->dma_mask ? dev->dma_mask : DMA_BIT_MASK(32);
    if (dev->bus_dma_limit && dev->bus_dma_limit < mask)
        mask = dev->bus_dma_limit;
    return mask;
}

// Checks the last byte, not the one after it. Under a 32-bit limit, address 0xfffff000 with size
// 0x1000 ends at 0xffffffff and passes; one byte more fails. An empty range always passes.
bool dma_capable(const device_dma *dev, dma_addr_t addr, size_t size)
{
    if (!size)
        return true;
    dma_addr_t end = addr + size - 1;
    // A range that wraps past the top would end at a small address and look reachable.
    if (end < addr)
        return false;
    return end <= reach_limit(dev);
}

// A map can be set once. Only the pointer is stored, so the array must live as long as the device
// uses it.
int dma_set_range_map(device_dma *dev, const bus_dma_region *map)
{
    if (dev->dma_range_map) {
        pr_warn("attempt to add DMA range to existing map\n");
        return -EINVAL;
    }
    dev->dma_range_map = map;
    return 0;
}

static bool want_bounce(const device_dma *dev)
{
    return dev->pool && dev->pool->nslabs && dev->pool->force_bounce;
}

static void report_overflow(const device_dma *dev, dma_addr_t dma_addr, size_t size)
{
    u64 mask = dev->dma_mask ? dev->dma_mask : DMA_BIT_MASK(32);
    pr_err("%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev->driver_name, dev->dev_name,
           &dma_addr, size, (unsigned long long)mask, (unsigned long long)dev->bus_dma_limit);
}

// Shared by the page and single mappings. Forced bouncing is decided first, even for memory the
// device could reach; otherwise the pool is used only when the range is out of reach. swiotlb_map
// does its own cache maintenance, so those paths return early.
static dma_addr_t map_phys(device_dma *dev, phys_addr_t phys, size_t size, dma_data_direction dir,
                           unsigned long attrs)
{
    dma_addr_t dma_addr = phys_to_dma(dev, phys);
    if (want_bounce(dev))
        return swiotlb_map(dev, phys, size, dir, attrs);
    if (!dma_capable(dev, dma_addr, size)) {
        if (dev->pool && dev->pool->nslabs)
            return swiotlb_map(dev, phys, size, dir, attrs);
        report_overflow(dev, dma_addr, size);
        return DMA_MAPPING_ERROR;
    }
    // Here the device works on the caller's own memory, so a non-coherent device needs the CPU
    // caches dealt with before it starts.
    if (!dev->coherent && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        arch_sync_dma_for_device(phys, size, dir);
    return dma_addr;
}

dma_addr_t dma_map_page_attrs(device_dma *dev, page *pg, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs)
{
    // A mapping needs a direction, since both the cache maintenance and the bounce copies are
    // chosen by it.
    if (dir == DMA_NONE)
        return DMA_MAPPING_ERROR;
    return map_phys(dev, page_to_phys(pg) + offset, size, dir, attrs);
}

// For a bounced mapping, phys is the slot in the pool and not the caller's buffer. The cache
// maintenance has to come before the unmap, so that the copy back to the caller reads what the
// device wrote and not stale cache lines.
void dma_unmap_page_attrs(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                          unsigned long attrs)
{
    phys_addr_t phys = dma_to_phys(dev, addr);
    if (!dev->coherent && !(attrs & DMA_ATTR_SKIP_CPU_SYNC))
        arch_sync_dma_for_cpu(phys, size, dir);
    if (is_swiotlb_buffer(dev, phys))
        swiotlb_tbl_unmap_single(dev, phys, size, dir, attrs);
}

dma_addr_t dma_map_single_attrs(device_dma *dev, void *ptr, size_t size, dma_data_direction dir,
                                unsigned long attrs)
{
    if (dir == DMA_NONE)
        return DMA_MAPPING_ERROR;
    return map_phys(dev, virt_to_phys(ptr), size, dir, attrs);
}

void dma_unmap_single_attrs(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                            unsigned long attrs)
{
    dma_unmap_page_attrs(dev, addr, size, dir, attrs);
}

dma_addr_t dma_map_resource(device_dma *dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                            unsigned long attrs)
{
    // Device memory is never bounced: it is either reachable or not.
    dma_addr_t dma_addr = phys_to_dma(dev, phys_addr);
    // There is no fallback to the pool here, so a range out of reach is reported and fails.
    if (!dma_capable(dev, dma_addr, size)) {
        report_overflow(dev, dma_addr, size);
        return DMA_MAPPING_ERROR;
    }
    return dma_addr;
}

// Nothing to undo: dma_map_resource only computes an address.
void dma_unmap_resource(device_dma *, dma_addr_t, size_t, dma_data_direction, unsigned long) {}

// Cache maintenance first, then the copy out of the slot, because the copy reads through the CPU
// cache. The mapping stays in place.
void dma_sync_single_for_cpu(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    phys_addr_t phys = dma_to_phys(dev, addr);
    if (!dev->coherent)
        arch_sync_dma_for_cpu(phys, size, dir);
    if (is_swiotlb_buffer(dev, phys))
        swiotlb_sync_single_for_cpu(dev, phys, size, dir);
}

// The reverse order of the CPU side: the copy writes the slot through the cache, and only then can
// the maintenance make that data visible to the device.
void dma_sync_single_for_device(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir)
{
    phys_addr_t phys = dma_to_phys(dev, addr);
    if (is_swiotlb_buffer(dev, phys))
        swiotlb_sync_single_for_device(dev, phys, size, dir);
    if (!dev->coherent)
        arch_sync_dma_for_device(phys, size, dir);
}

// A coherent device still needs syncs when its mapping is bounced, since the data then lives in
// two places.
bool dma_need_sync(device_dma *dev, dma_addr_t dma_addr)
{
    return !dev->coherent || is_swiotlb_buffer(dev, dma_to_phys(dev, dma_addr));
}

void *dma_alloc_attrs(device_dma *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
    if (!size)
        return nullptr;
    size = PAGE_ALIGN(size);
    // The result is used through its direct-map address, as virt_to_phys below needs, so high
    // memory is ruled out.
    gfp &= ~(__GFP_HIGHMEM | __GFP_COMP);
    void *v = alloc_pages_exact(size, gfp | __GFP_ZERO | ((attrs & DMA_ATTR_NO_WARN) ? __GFP_NOWARN : 0));
    if (!v)
        return nullptr;
    phys_addr_t phys = virt_to_phys(v);
    dma_addr_t dma = phys_to_dma(dev, phys);
    u64 coherent = dev->coherent_dma_mask ? dev->coherent_dma_mask : DMA_BIT_MASK(32);
    // The memory must satisfy the coherent mask as well as the ordinary reach. There is no bounce
    // fallback: the pages are given back, and dma_handle is left unwritten.
    if (dma + size - 1 > coherent || !dma_capable(dev, dma, size)) {
        free_pages_exact(v, size);
        return nullptr;
    }
    if (!dev->coherent)
        arch_sync_dma_for_device(phys, size, DMA_BIDIRECTIONAL);
    *dma_handle = dma;
    return v;
}

// The handle is recomputed from the CPU address and must match. On a mismatch the memory is
// deliberately kept and an error logged, because freeing pages that belong to something else would
// be worse.
void dma_free_attrs(device_dma *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
    if (!cpu_addr)
        return;
    // Order matters: virt_to_phys is only meaningful once the address is known to be valid.
    if (!virt_addr_valid(cpu_addr) || ((uintptr_t)cpu_addr & (PAGE_SIZE - 1)) ||
        phys_to_dma(dev, virt_to_phys(cpu_addr)) != dma_handle) {
        pr_err("trying to free invalid coherent area: %p\n", cpu_addr);
        return;
    }
    // Rounded just as in dma_alloc_attrs, so callers pass the size they originally asked for.
    free_pages_exact(cpu_addr, PAGE_ALIGN(size));
}
