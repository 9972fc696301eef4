// Pools of small coherent DMA blocks carved from pages of the DMA layer.
#pragma once

#include <kavro/dma-mapping.h>
#include <kavro/gfp.h>

struct dma_pool;

dma_pool *dma_pool_create(const char *name, device_dma *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);
static inline void *dma_pool_zalloc(dma_pool *pool, gfp_t f, dma_addr_t *h) { return dma_pool_alloc(pool, f | __GFP_ZERO, h); }

// Counters for the "pools" report: blocks in use, total blocks, block
// size and pages of one pool.
struct dma_pool_stats {
    const char *name;
    unsigned int in_use;
    size_t total;
    size_t size;
    unsigned int pages;
};
void dma_pool_get_stats(dma_pool *pool, dma_pool_stats *st);
// The device's "pools" attribute text.
size_t dma_pools_show(device_dma *dev, char *buf, size_t len);
