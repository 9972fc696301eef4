// Handing memory to devices: direct mappings through a device's DMA ranges,
// and the bounce pool for memory a device cannot reach.
#pragma once

#include <kavro/gfp.h>
#include <kavro/page.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

#define DMA_ATTR_WEAK_ORDERING (1ul << 1)
#define DMA_ATTR_WRITE_COMBINE (1ul << 2)
#define DMA_ATTR_NO_KERNEL_MAPPING (1ul << 4)
#define DMA_ATTR_SKIP_CPU_SYNC (1ul << 5)
#define DMA_ATTR_FORCE_CONTIGUOUS (1ul << 6)
#define DMA_ATTR_ALLOC_SINGLE_PAGES (1ul << 7)
#define DMA_ATTR_NO_WARN (1ul << 8)
#define DMA_ATTR_PRIVILEGED (1ul << 9)

#define DMA_MAPPING_ERROR (~(dma_addr_t)0)
#define DMA_BIT_MASK(n) (((n) == 64) ? ~0ull : ((1ull << (n)) - 1))

// One DMA range of a device; a table of them ends with size 0.
struct bus_dma_region {
    phys_addr_t cpu_start;
    dma_addr_t dma_start;
    u64 size;
    u64 offset;   // cpu_start - dma_start
};

// Slots of the bounce pool.
#define IO_TLB_SHIFT 11
#define IO_TLB_SIZE (1u << IO_TLB_SHIFT)
#define IO_TLB_SEGSIZE 128
#define IO_TLB_DEFAULT_SIZE (64ul << 20)

struct io_tlb_slot {
    phys_addr_t orig_addr;
    u32 alloc_size;
    u32 list;      // free slots from here to the end of the run; 0 in use
};
static_assert(sizeof(io_tlb_slot) == 16, "slot record is 16 bytes");

struct bounce_pool {
    phys_addr_t start;
    phys_addr_t end;
    void *vaddr;
    unsigned long nslabs;
    unsigned long used;
    unsigned int index;
    spinlock_t lock;
    io_tlb_slot *slots;
    bool force_bounce;
};

// The DMA side of a device: what the device model keeps per device for
// this layer. Names are for the messages ("%s %s: " = driver, device).
struct device_dma {
    const char *driver_name;
    const char *dev_name;
    u64 dma_mask;               // 0: not set (32 bits assumed)
    u64 coherent_dma_mask;
    u64 bus_dma_limit;          // 0: none
    const bus_dma_region *dma_range_map;
    bounce_pool *pool;
    u64 min_align_mask;
    unsigned long seg_boundary_mask; // all ones when the device has none
    bool coherent;
};

extern bounce_pool io_tlb_default_mem;

// Translation and reach.
dma_addr_t phys_to_dma(const device_dma *dev, phys_addr_t paddr);
phys_addr_t dma_to_phys(const device_dma *dev, dma_addr_t dma);
bool dma_capable(const device_dma *dev, dma_addr_t addr, size_t size);
// Adds a DMA range table to a device that has none; -EINVAL otherwise.
int dma_set_range_map(device_dma *dev, const bus_dma_region *map);

// The bounce pool.
int swiotlb_init_pool(bounce_pool *mem, phys_addr_t start, unsigned long nslabs);
void swiotlb_init(bool addressing_limit);
void swiotlb_exit();
unsigned long swiotlb_adjust_size(unsigned long size);
int setup_io_tlb_npages(const char *arg);   // boot parameter "swiotlb"
bool is_swiotlb_buffer(const device_dma *dev, phys_addr_t paddr);
phys_addr_t swiotlb_tbl_map_single(device_dma *dev, phys_addr_t orig_addr, size_t mapping_size, size_t alloc_size,
                                   unsigned int alloc_align_mask, dma_data_direction dir, unsigned long attrs);
void swiotlb_tbl_unmap_single(device_dma *dev, phys_addr_t tlb_addr, size_t mapping_size,
                              dma_data_direction dir, unsigned long attrs);
void swiotlb_sync_single_for_device(device_dma *dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
void swiotlb_sync_single_for_cpu(device_dma *dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir);
dma_addr_t swiotlb_map(device_dma *dev, phys_addr_t phys, size_t size, dma_data_direction dir, unsigned long attrs);

// The mapping interface.
dma_addr_t dma_map_page_attrs(device_dma *dev, page *pg, size_t offset, size_t size, dma_data_direction dir,
                              unsigned long attrs);
void dma_unmap_page_attrs(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                          unsigned long attrs);
dma_addr_t dma_map_single_attrs(device_dma *dev, void *ptr, size_t size, dma_data_direction dir,
                                unsigned long attrs);
void dma_unmap_single_attrs(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                            unsigned long attrs);
dma_addr_t dma_map_resource(device_dma *dev, phys_addr_t phys_addr, size_t size, dma_data_direction dir,
                            unsigned long attrs);
void dma_unmap_resource(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
                        unsigned long attrs);
void dma_sync_single_for_cpu(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_single_for_device(device_dma *dev, dma_addr_t addr, size_t size, dma_data_direction dir);
bool dma_need_sync(device_dma *dev, dma_addr_t dma_addr);
void *dma_alloc_attrs(device_dma *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device_dma *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs);
static inline int dma_mapping_error(device_dma *, dma_addr_t a) { return a == DMA_MAPPING_ERROR ? -12 : 0; }
static inline void *dma_alloc_coherent(device_dma *d, size_t size, dma_addr_t *h, gfp_t gfp)
{
    return dma_alloc_attrs(d, size, h, gfp, 0);
}
static inline void dma_free_coherent(device_dma *d, size_t size, void *v, dma_addr_t h) { dma_free_attrs(d, size, v, h, 0); }

// Cache maintenance for devices that do not snoop the CPU caches; each
// architecture defines them (arch/arm/mm, and the host shim).
void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, dma_data_direction dir);
void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, dma_data_direction dir);
