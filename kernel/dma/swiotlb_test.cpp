// DMA mapping on the host arena: direct mappings through DMA ranges, reach
// checks, and the bounce pool's slot search, copies and release.
#include <gtest/gtest.h>

#include <kavro/dma-mapping.h>
#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <vector>

#include "test_arena.h"

using mmtest::Arena;
using mmtest::kRamBase;

namespace {

constexpr unsigned long kSlots = 1024; // 2 MiB pool, 8 segments

// Each test runs on a new fixture object, so mappings, slot counts and device limits never carry
// over. dev.pool stays null here: a test that wants bouncing sets it itself, and the others get
// direct mappings.
class Dma : public ::testing::Test {
protected:
    Arena arena;
    bounce_pool pool{};
    device_dma dev{};
    void *pool_mem = nullptr;

    void SetUp() override
    {
        host_printk_clear();
        // The arena must be up before the slab and page allocators are used, and the pool's memory
        // must exist before swiotlb_init_pool() gets its physical address.
        arena.boot(256 << 20);
        kmem_cache_init();
        pool_mem = alloc_pages_exact(kSlots << IO_TLB_SHIFT, GFP_KERNEL);
        ASSERT_NE(pool_mem, nullptr);
        ASSERT_EQ(swiotlb_init_pool(&pool, virt_to_phys(pool_mem), kSlots), 0);
        // The two names form the "virtio_blk virtio0: " prefix that the log checks below search
        // for.
        dev.driver_name = "virtio_blk";
        dev.dev_name = "virtio0";
        dev.dma_mask = DMA_BIT_MASK(32);
        dev.coherent_dma_mask = DMA_BIT_MASK(32);
        // All ones means no segment boundary; RunsNeverStraddleSegmentsOrDeviceBoundaries narrows
        // it.
        dev.seg_boundary_mask = ~0ul;
        dev.coherent = true;
    }
    void TearDown() override { arena.shutdown(); }

    // Rounds down to the containing 2 KiB slot: pool.start + 0x1800 gives 3. Callers pass a DMA
    // address as if it were physical, which holds only while the device has no range map.
    unsigned long slot_of(phys_addr_t tlb) const { return (unsigned long)((tlb - pool.start) >> IO_TLB_SHIFT); }
    // A buffer in RAM with a recognisable pattern.
    uint8_t *buffer(size_t size, uint8_t seed)
    {
        // The extra page lets a test see writes past the mapping. Whoever frees the buffer must
        // add PAGE_SIZE to the size again.
        uint8_t *b = (uint8_t *)alloc_pages_exact(size + PAGE_SIZE, GFP_KERNEL);
        for (size_t i = 0; i < size + PAGE_SIZE; i++)
            b[i] = (uint8_t)(seed + i);
        return b;
    }
};

// A device that does not snoop the caches gets the architecture's cache
// maintenance on every hand-over, in the direction of the transfer; a
// coherent one, and a mapping that skips the CPU sync, get none.
TEST_F(Dma, NonCoherentDeviceGetsCacheMaintenance)
{
    uint8_t *b = buffer(300, 3);
    // The 8-byte offset makes the address unaligned, so the records must carry the exact start and
    // length, not rounded ones.
    phys_addr_t phys = virt_to_phys(b) + 8;
    dev.coherent = false;
    host_dma_syncs_clear();
    for (dma_data_direction dir : {DMA_TO_DEVICE, DMA_FROM_DEVICE, DMA_BIDIRECTIONAL}) {
        dma_addr_t a = dma_map_single_attrs(&dev, b + 8, 300, dir, 0);
        ASSERT_EQ(a, (dma_addr_t)phys);
        EXPECT_TRUE(dma_need_sync(&dev, a));
        dma_sync_single_for_cpu(&dev, a, 300, dir);
        dma_sync_single_for_device(&dev, a, 300, dir);
        dma_unmap_single_attrs(&dev, a, 300, dir, 0);
        // This pair must leave no record; if it did, the total below would be 18 instead of 12.
        dma_unmap_single_attrs(&dev, dma_map_single_attrs(&dev, b + 8, 300, dir, DMA_ATTR_SKIP_CPU_SYNC), 300,
                               dir, DMA_ATTR_SKIP_CPU_SYNC);
    }
    const std::vector<host_dma_sync> syncs = host_dma_syncs();
    ASSERT_EQ(syncs.size(), 12u);
    for (size_t i = 0; i < syncs.size(); i++) {
        // Records come in groups of four per direction: i / 4 picks the direction and i % 4 the
        // step. Record 6 is thus DMA_FROM_DEVICE, sync for the device.
        const int dir = (int)(i / 4 == 0 ? DMA_TO_DEVICE : i / 4 == 1 ? DMA_FROM_DEVICE : DMA_BIDIRECTIONAL);
        // map, sync for the CPU, sync for the device, unmap.
        const bool for_device[4] = {true, false, true, false};
        EXPECT_EQ(syncs[i].paddr, (unsigned long long)phys) << i;
        EXPECT_EQ(syncs[i].size, 300u) << i;
        EXPECT_EQ(syncs[i].dir, dir) << i;
        EXPECT_EQ(syncs[i].for_device, for_device[i % 4]) << i;
    }

    dev.coherent = true;
    host_dma_syncs_clear();
    dma_addr_t a = dma_map_single_attrs(&dev, b, 300, DMA_BIDIRECTIONAL, 0);
    dma_sync_single_for_cpu(&dev, a, 300, DMA_BIDIRECTIONAL);
    dma_unmap_single_attrs(&dev, a, 300, DMA_BIDIRECTIONAL, 0);
    EXPECT_TRUE(host_dma_syncs().empty());
    free_pages_exact(b, 300 + PAGE_SIZE);
}

TEST_F(Dma, DirectMappingTranslatesThroughRanges)
{
    uint8_t *b = buffer(100, 1);
    phys_addr_t phys = virt_to_phys(b);
    dma_addr_t a = dma_map_single_attrs(&dev, b, 100, DMA_TO_DEVICE, 0);
    EXPECT_EQ(a, (dma_addr_t)phys);
    // A coherent device with a direct mapping needs no sync. The answer turns true for a
    // non-coherent device, or when the address lies in the bounce pool.
    EXPECT_FALSE(dma_need_sync(&dev, a));

    // Each entry holds CPU start, bus start, size and the difference CPU minus bus; the all-zero
    // entry ends the table. The difference is subtracted in unsigned arithmetic, so it may wrap
    // when the bus address is the higher one.
    static const bus_dma_region ranges[] = {
        {kRamBase + (128u << 20), 0x10000000, 128u << 20, kRamBase + (128u << 20) - 0x10000000},
        {kRamBase, 0x80000000, 128u << 20, kRamBase - 0x80000000ull},
        {0, 0, 0, 0},
    };
    ASSERT_EQ(dma_set_range_map(&dev, ranges), 0);
    // The first range that contains the address decides.
    phys_addr_t lo = kRamBase + 0x1000, hi = kRamBase + (130u << 20);
    EXPECT_EQ(phys_to_dma(&dev, lo), 0x80001000u);
    EXPECT_EQ(phys_to_dma(&dev, hi), 0x10000000u + (2u << 20));
    EXPECT_EQ(phys_to_dma(&dev, 0x1000), 0x1000u) << "outside every range: no offset";
    EXPECT_EQ(dma_to_phys(&dev, 0x80001000u), lo);
    host_printk_clear();
    // A second map is refused even though it is the same table; the first one stays in force.
    EXPECT_EQ(dma_set_range_map(&dev, ranges), -EINVAL);
    EXPECT_EQ(host_printk_output(), KERN_WARNING "attempt to add DMA range to existing map\n");
}

TEST_F(Dma, OutOfReachWithoutPoolFails)
{
    // The bus limit narrows the reach although the 32-bit mask would allow the address, and with
    // no pool there is no fallback. The message must show both values.
    dev.bus_dma_limit = 0x3fffffff; // below all of RAM
    uint8_t *b = buffer(64, 2);
    host_printk_clear();
    EXPECT_EQ(dma_map_single_attrs(&dev, b, 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("virtio_blk virtio0: DMA addr "), std::string::npos) << log;
    EXPECT_NE(log.find("+64 overflow (mask ffffffff, bus limit 3fffffff).\n"), std::string::npos) << log;
}

TEST_F(Dma, BounceCopiesBothWays)
{
    // Without this flag the buffer, which the device can reach, would be mapped directly and the
    // pool left unused.
    pool.force_bounce = true;
    dev.pool = &pool;
    // Dirty the pool: the device must never see old contents.
    memset(pool.vaddr, 0xee, kSlots << IO_TLB_SHIFT);
    uint8_t *b = buffer(PAGE_SIZE, 3);
    dma_addr_t a = dma_map_single_attrs(&dev, b, PAGE_SIZE, DMA_FROM_DEVICE, 0);
    ASSERT_NE(a, DMA_MAPPING_ERROR);
    ASSERT_TRUE(is_swiotlb_buffer(&dev, a));
    EXPECT_TRUE(dma_need_sync(&dev, a));
    uint8_t *bounce = (uint8_t *)phys_to_virt(a);
    // Unmapping copies the full length back, so if a device wrote only part of it, an unfilled
    // slot would put the 0xee bytes into the caller's buffer.
    EXPECT_EQ(memcmp(bounce, b, PAGE_SIZE), 0) << "filled at map time even for FROM_DEVICE";
    // A 4 KiB page-aligned mapping takes two slots from an even index.
    EXPECT_EQ(slot_of(a) % 2, 0u);
    EXPECT_EQ(pool.used, 2u);
    // The "device" writes; unmapping copies back.
    memset(bounce, 0x42, PAGE_SIZE);
    dma_unmap_single_attrs(&dev, a, PAGE_SIZE, DMA_FROM_DEVICE, 0);
    EXPECT_EQ(b[0], 0x42);
    EXPECT_EQ(b[PAGE_SIZE - 1], 0x42);
    // The first byte of the extra page still holds its pattern value, 3 + 4096 cut to 8 bits,
    // which is 3.
    EXPECT_EQ(b[PAGE_SIZE], (uint8_t)(3 + PAGE_SIZE)) << "nothing beyond the mapping";
    EXPECT_EQ(pool.used, 0u);
    // All free counts restored: each segment reads 128..1 again.
    for (unsigned long i = 0; i < kSlots; i++)
        ASSERT_EQ(pool.slots[i].list, IO_TLB_SEGSIZE - i % IO_TLB_SEGSIZE) << i;
}

TEST_F(Dma, MinimumAlignmentKeepsLowBits)
{
    dev.pool = &pool;
    pool.force_bounce = true;
    // The bounce address must now agree with the original in its low 12 bits.
    dev.min_align_mask = 0xfff;
    uint8_t *b = buffer(3000, 4);
    // 0x234 starts in the first slot of a page and 0x9a8 in the second. 0xffc leaves 4 bytes
    // before the slot ends, so its 200 bytes run into the next slot; they also lie in the buffer's
    // extra page.
    for (unsigned int off : {0x234u, 0x9a8u, 0xffcu}) {
        dma_addr_t a = dma_map_single_attrs(&dev, b + off, 200, DMA_TO_DEVICE, 0);
        ASSERT_NE(a, DMA_MAPPING_ERROR);
        EXPECT_EQ(a & 0xfff, (virt_to_phys(b) + off) & 0xfff) << off;
        EXPECT_EQ(memcmp(phys_to_virt(a), b + off, 200), 0);
        dma_unmap_single_attrs(&dev, a, 200, DMA_TO_DEVICE, 0);
    }
    EXPECT_EQ(pool.used, 0u);
}

TEST_F(Dma, RunsNeverStraddleSegmentsOrDeviceBoundaries)
{
    dev.pool = &pool;
    pool.force_bounce = true;
    uint8_t *b = buffer(16384, 5);
    // Fill slots 0..125 with one-slot mappings: the next search starts at 126.
    std::vector<dma_addr_t> small;
    for (int i = 0; i < 126; i++)
        small.push_back(swiotlb_map(&dev, virt_to_phys(b) + 8, 100, DMA_TO_DEVICE, 0));
    // The following checks rely on the search resuming here, two slots before the first 128-slot
    // segment ends.
    ASSERT_EQ(pool.index, 126u);
    // Four slots (8 KiB): 126 has only two left in its segment.
    dma_addr_t a = swiotlb_map(&dev, virt_to_phys(b), 8192, DMA_TO_DEVICE, 0);
    ASSERT_NE(a, DMA_MAPPING_ERROR);
    // Slots 128 to 131 are now taken, so the next search begins at 132.
    EXPECT_EQ(slot_of(a), 128u);
    // A device whose segments are 16 KiB (8 slots): 6 slots cannot start at
    // 132 (that crosses 136); the next stride-aligned start that fits is 136.
    dev.seg_boundary_mask = 0x3fff;
    dma_addr_t c = swiotlb_map(&dev, virt_to_phys(b), 6 * 2048, DMA_TO_DEVICE, 0);
    ASSERT_NE(c, DMA_MAPPING_ERROR);
    unsigned long s = slot_of(c);
    // Device boundaries are counted in physical addresses, not from the pool's start, so the
    // pool's own position within a 16 KiB window has to be added.
    unsigned long base = (unsigned long)((pool.start >> IO_TLB_SHIFT) & 7);
    // With base 0, slot 132 would give 4 + 6 = 10 and cross the boundary, while 136 gives 0 + 6
    // and fits.
    EXPECT_LE((base + s) % 8 + 6, 8u) << s;
    EXPECT_GT(s, 132u);
    swiotlb_tbl_unmap_single(&dev, c, 6 * 2048, DMA_TO_DEVICE, 0);
    swiotlb_tbl_unmap_single(&dev, a, 8192, DMA_TO_DEVICE, 0);
    for (dma_addr_t x : small)
        swiotlb_tbl_unmap_single(&dev, x, 100, DMA_TO_DEVICE, 0);
    EXPECT_EQ(pool.used, 0u);
}

TEST_F(Dma, FragmentedPoolReportsFull)
{
    dev.pool = &pool;
    pool.force_bounce = true;
    uint8_t *b = buffer(4096, 6);
    std::vector<dma_addr_t> m;
    for (unsigned long i = 0; i < kSlots; i++)
        m.push_back(swiotlb_map(&dev, virt_to_phys(b), 64, DMA_TO_DEVICE, 0));
    // Even a 64-byte mapping occupies a whole slot, so 1024 of them exhaust the pool.
    ASSERT_EQ(pool.used, kSlots);
    // Slots are handed out in sequence, so releasing every other mapping leaves 512 free slots
    // with no two adjacent.
    for (unsigned long i = 0; i < kSlots; i += 2)
        swiotlb_tbl_unmap_single(&dev, m[i], 64, DMA_TO_DEVICE, 0);
    ASSERT_EQ(pool.used, kSlots / 2);
    host_printk_clear();
    // 3000 bytes need two adjacent 2 KiB slots, so this fails with half the pool free.
    EXPECT_EQ(swiotlb_map(&dev, virt_to_phys(b), 3000, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
    EXPECT_NE(host_printk_output().find("swiotlb buffer is full (sz: 3000 bytes), total 1024 (slots), used 512 (slots)\n"),
              std::string::npos)
        << host_printk_output();
    // The no-warning attribute keeps it quiet.
    host_printk_clear();
    EXPECT_EQ(swiotlb_map(&dev, virt_to_phys(b), 3000, DMA_TO_DEVICE, DMA_ATTR_NO_WARN), DMA_MAPPING_ERROR);
    EXPECT_EQ(host_printk_output(), "");
    // Single slots still map.
    EXPECT_NE(swiotlb_map(&dev, virt_to_phys(b), 64, DMA_TO_DEVICE, 0), DMA_MAPPING_ERROR);
}

TEST_F(Dma, SizeAndOffsetChecks)
{
    dev.pool = &pool;
    uint8_t *b = buffer(4096, 7);
    host_printk_clear();
    // The table-level call returns a physical address, so failure is all ones in that type. It is
    // called directly, hence force_bounce is not needed here.
    EXPECT_EQ(swiotlb_tbl_map_single(&dev, virt_to_phys(b), 200, 100, 0, DMA_TO_DEVICE, 0), ~(phys_addr_t)0);
    EXPECT_NE(host_printk_output().find("Invalid sizes (mapping: 200 bytes, alloc: 100 bytes)"), std::string::npos);
    phys_addr_t t = swiotlb_tbl_map_single(&dev, virt_to_phys(b), 100, 100, 0, DMA_TO_DEVICE, 0);
    ASSERT_NE(t, ~(phys_addr_t)0);
    host_printk_clear();
    // 500 bytes would fit in the 2 KiB slot; the check is against the 100 bytes recorded at map
    // time.
    swiotlb_sync_single_for_device(&dev, t, 500, DMA_TO_DEVICE);
    EXPECT_NE(host_printk_output().find("virtio_blk virtio0: Buffer overflow detected. Allocation size: 100."),
              std::string::npos)
        << host_printk_output();
    swiotlb_tbl_unmap_single(&dev, t, 100, DMA_TO_DEVICE, 0);
}

TEST_F(Dma, CoherentAllocations)
{
    dma_addr_t h = 0;
    void *v = dma_alloc_coherent(&dev, 10000, &h, GFP_KERNEL);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(h, (dma_addr_t)virt_to_phys(v));
    // The last requested byte must be zeroed too; 10000 bytes reach into a third page.
    EXPECT_EQ(((uint8_t *)v)[9999], 0);
    host_printk_clear();
    // A pointer that is not page-aligned is rejected with a message, and the proper free follows
    // with the original pointer.
    dma_free_attrs(&dev, 10000, (char *)v + 8, h, 0);
    EXPECT_NE(host_printk_output().find("trying to free invalid coherent area: "), std::string::npos);
    dma_free_coherent(&dev, 10000, v, h);
    // A device that reaches less than RAM gets nothing it cannot use.
    dev.coherent_dma_mask = 0x3fffffff;
    EXPECT_EQ(dma_alloc_coherent(&dev, 4096, &h, GFP_KERNEL), nullptr);
}

} // namespace
