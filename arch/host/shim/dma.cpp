// Host shim: the architecture's DMA cache maintenance. Host memory is
// coherent, so nothing is cleaned or invalidated; the calls are recorded for
// the tests of the mapping code.
#include <host_shim.h>
#include <kavro/dma-mapping.h>

#include <mutex>

namespace {
std::mutex g_lock;
std::vector<host_dma_sync> g_syncs;

void record(phys_addr_t paddr, size_t size, dma_data_direction dir, bool for_device)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_syncs.push_back({(unsigned long long)paddr, size, (int)dir, for_device});
}
} // namespace

std::vector<host_dma_sync> host_dma_syncs()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_syncs;
}

void host_dma_syncs_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_syncs.clear();
}

void arch_sync_dma_for_device(phys_addr_t paddr, size_t size, dma_data_direction dir)
{
    record(paddr, size, dir, true);
}

void arch_sync_dma_for_cpu(phys_addr_t paddr, size_t size, dma_data_direction dir)
{
    record(paddr, size, dir, false);
}
