// Cache maintenance around DMA for devices that do not snoop the CPU
// caches. Handing a buffer to the device: data the CPU wrote is cleaned to
// memory, and lines of a buffer the device will write are invalidated so
// that no dirty line is evicted over the device's data later. Taking it
// back: lines fetched meanwhile (speculatively) are stale and invalidated.
#include <asm/cacheflush.h>

#include <kavro/dma-mapping.h>
#include <kavro/mm.h>

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, dma_data_direction dir)
{
    void *va = phys_to_virt(paddr);
    switch (dir) {
    case DMA_TO_DEVICE:
        v7_clean_dcache_area(va, size);
        break;
    case DMA_FROM_DEVICE:
        v7_inv_dcache_area(va, size);
        break;
    case DMA_BIDIRECTIONAL:
        v7_flush_kern_dcache_area(va, size);
        break;
    case DMA_NONE:
        break;
    }
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, dma_data_direction dir)
{
    if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
        v7_inv_dcache_area(phys_to_virt(paddr), size);
}
