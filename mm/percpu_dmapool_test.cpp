// Per-CPU areas and DMA pools over the host arena.
#include <gtest/gtest.h>

#include <kavro/dmapool.h>
#include <kavro/percpu.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>

#include <map>
#include <random>
#include <set>

#include "test_arena.h"

using mmtest::Arena;

namespace {

// Fixture that builds a fresh simulated machine for each test and takes it down afterwards, so
// areas and pools set up by one test don't carry over to the next.
class Env : public ::testing::Test {
protected:
    Arena arena;
    void SetUp() override
    {
        host_printk_clear();
        // The last argument is the CPU count; the loops below that stop at 4 depend on it.
        arena.boot(128 << 20, 1 << 20, 4);
        kmem_cache_init();
        // The address window has to exist before vmalloc_init runs.
        mmtest::vmalloc_window(64 << 20);
        vmalloc_init();
    }
    void TearDown() override
    {
        // Teardown runs in reverse: lazily freed mappings go first, while their window and the
        // arena behind it still exist.
        vm_purge_lazy();
        mmtest::vmalloc_window_release();
        arena.shutdown();
    }
};

// A stand-in for the linked per-CPU section.
struct StaticSection {
    int counter = 41;
    char name[12] = "boot-value";
};
StaticSection static_section;

// The address of the static object serves as the handle; per_cpu_ptr turns it into one CPU's copy.
TEST_F(Env, StaticSectionIsCopiedToEveryCpu)
{
    ASSERT_EQ(pcpu_setup_areas(&static_section, sizeof static_section), 0);
    for (unsigned int cpu = 0; cpu < 4; cpu++) {
        StaticSection *p = per_cpu_ptr(&static_section, cpu);
        EXPECT_NE(p, &static_section);
        EXPECT_EQ(p->counter, 41);
        EXPECT_STREQ(p->name, "boot-value");
        // Each copy gets a different value and is read back only after all four writes. Shared
        // storage would show 3 for every CPU.
        p->counter = (int)cpu;
    }
    for (unsigned int cpu = 0; cpu < 4; cpu++)
        EXPECT_EQ(per_cpu_ptr(&static_section, cpu)->counter, (int)cpu) << "copies are separate";
    host_set_cpu(2);
    EXPECT_EQ(this_cpu_ptr(&static_section)->counter, 2);
    host_set_cpu(0);
}

TEST_F(Env, DynamicAllocationsAreZeroedAlignedAndSeparate)
{
    ASSERT_EQ(pcpu_setup_areas(&static_section, sizeof static_section), 0);
    // The fixed seed makes a failing sequence repeatable.
    std::mt19937 rng(5);
    struct Live {
        size_t size;
        uint8_t tag;
    };
    // Keyed by address and kept sorted, so a new block needs checking against its two neighbours
    // only.
    std::map<uintptr_t, Live> live;
    for (int step = 0; step < 3000; step++) {
        // An empty map forces an allocation. Otherwise about 60 of 100 steps allocate, so the live
        // set tends to grow.
        if (live.empty() || rng() % 100 < 60) {
            // Nine draws in ten give 1 to 200 bytes, the rest 1 to 6000; alignments run from 1 to
            // 64.
            size_t size = 1 + rng() % (rng() % 10 ? 200 : 6000);
            size_t align = 1ul << (rng() % 7);
            uint8_t *p = (uint8_t *)__alloc_percpu(size, align);
            ASSERT_NE(p, nullptr) << size;
            ASSERT_EQ((uintptr_t)per_cpu_ptr(p, 1) % align, 0u) << "each copy is aligned";
            uint8_t tag = (uint8_t)rng();
            for (unsigned int cpu = 0; cpu < 4; cpu++) {
                uint8_t *c = per_cpu_ptr(p, cpu);
                // Zeroes must be seen before the fill below. Freed blocks stay filled with tags,
                // so reused memory that wasn't cleared can show up here.
                ASSERT_EQ(c[0], 0);
                ASSERT_EQ(c[size - 1], 0);
                memset(c, tag + cpu, size);
            }
            uintptr_t a = (uintptr_t)p;
            // The new block isn't in the map yet, so this finds the nearest live block at or above
            // it. With a at 0x100 and size 0x20, that block must start at 0x120 or later.
            auto next = live.lower_bound(a);
            if (next != live.end()) {
                ASSERT_GE(next->first, a + size);
            }
            if (next != live.begin()) {
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second.size, a);
            }
            live[a] = {size, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            for (unsigned int cpu = 0; cpu < 4; cpu++) {
                uint8_t *c = per_cpu_ptr((uint8_t *)it->first, cpu);
                // The sum is cut to a byte, as memset did: tag 254 on CPU 2 gives 0. A changed
                // byte at either end means another block or copy wrote here.
                ASSERT_EQ(c[0], (uint8_t)(it->second.tag + cpu));
                ASSERT_EQ(c[it->second.size - 1], (uint8_t)(it->second.tag + cpu));
            }
            free_percpu((void *)it->first);
            live.erase(it);
        }
    }
    for (auto &kv : live)
        free_percpu((void *)kv.first);
}

TEST_F(Env, IllegalRequestsAndReservedPart)
{
    ASSERT_EQ(pcpu_setup_areas(nullptr, 0), 0);
    struct Case {
        size_t size, align;
    };
    // In order: zero size, a size above the unit minimum, an alignment that is no power of two,
    // and one of two pages.
    for (Case c : {Case{0, 4}, Case{PCPU_MIN_UNIT_SIZE + 2, 4}, Case{16, 3}, Case{16, 2 * PAGE_SIZE}}) {
        host_printk_clear();
        EXPECT_EQ(__alloc_percpu(c.size, c.align), nullptr);
        EXPECT_NE(host_printk_output().find("or align (" + std::to_string(c.align) + ") for percpu allocation\n"),
                  std::string::npos)
            << host_printk_output();
    }
    // The reserved part holds 8 KiB, then refuses.
    void *a = __alloc_reserved_percpu(6000, 8);
    ASSERT_NE(a, nullptr);
    host_printk_clear();
    // 6000 + 4000 is more than 8192, so this fails until the first block is freed; then the same
    // request succeeds.
    EXPECT_EQ(__alloc_reserved_percpu(4000, 8), nullptr);
    EXPECT_NE(host_printk_output().find("alloc from reserved chunk failed"), std::string::npos);
    free_percpu(a);
    EXPECT_NE(__alloc_reserved_percpu(4000, 8), nullptr);
    host_printk_clear();
    percpu_alloc_setup("bogus");
    EXPECT_NE(host_printk_output().find("percpu: unknown allocator bogus specified\n"), std::string::npos);
}

TEST_F(Env, DmaPoolBlocksRespectBoundaries)
{
    device_dma dev{};
    dev.driver_name = "nvme";
    dev.dev_name = "nvme0";
    dev.dma_mask = dev.coherent_dma_mask = DMA_BIT_MASK(32);
    dev.seg_boundary_mask = ~0ul;
    dev.coherent = true;
    EXPECT_EQ(dma_pool_create("bad", &dev, 100, 3, 0), nullptr) << "alignment not a power of two";
    EXPECT_EQ(dma_pool_create("bad", &dev, 600, 8, 512), nullptr) << "boundary below the size";
    // 200 rounds up to 208 for the alignment of 16. Four such blocks take 832 bytes of each 1024,
    // and the remaining 192 can't hold a fifth.
    dma_pool *pool = dma_pool_create("prp", &dev, 200, 16, 1024);
    ASSERT_NE(pool, nullptr);
    std::set<dma_addr_t> seen;
    std::vector<std::pair<void *, dma_addr_t>> blocks;
    for (int i = 0; i < 100; i++) {
        dma_addr_t h;
        void *v = dma_pool_zalloc(pool, GFP_KERNEL, &h);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(h % 16, 0u);
        // Compares the segments of the first and last byte. A block at offset 832 would end at
        // 1031 and fail.
        EXPECT_EQ(h / 1024, (h + 200 - 1) / 1024) << "block crosses the boundary";
        EXPECT_EQ(phys_to_virt(h), v);
        EXPECT_TRUE(seen.insert(h).second);
        blocks.push_back({v, h});
    }
    dma_pool_stats st;
    dma_pool_get_stats(pool, &st);
    EXPECT_EQ(st.in_use, 100u);
    EXPECT_EQ(st.size, 208u);
    EXPECT_EQ(st.total, st.pages * 16u); // 4 blocks per KiB segment
    char info[512];
    dma_pools_show(&dev, info, sizeof info);
    char want[128];
    snprintf(want, sizeof want, "poolinfo - 0.1\n%-16s %4u %4zu %4zu %2u\n", "prp", 100u, st.total, (size_t)208,
             st.pages);
    EXPECT_STREQ(info, want);
    // Freeing into the wrong pool is refused with a report.
    dma_pool *other = dma_pool_create("other", &dev, 64, 0, 0);
    host_printk_clear();
    // The block belongs to the first pool, so the refused call leaves it in use there.
    dma_pool_free(other, blocks[0].first, blocks[0].second);
    EXPECT_NE(host_printk_output().find("nvme nvme0: "), std::string::npos);
    EXPECT_NE(host_printk_output().find("dma_pool_free other, "), std::string::npos);
    EXPECT_NE(host_printk_output().find(" (bad dma)\n"), std::string::npos) << host_printk_output();
    // Double free is refused too.
    dma_pool_free(pool, blocks[5].first, blocks[5].second);
    host_printk_clear();
    // The free before the log was cleared was valid; this repeat must be the one reported.
    dma_pool_free(pool, blocks[5].first, blocks[5].second);
    EXPECT_NE(host_printk_output().find("already free"), std::string::npos);
    // Destroying with blocks in use reports each busy page.
    host_printk_clear();
    // One of the 100 blocks was properly freed, so 99 are still out here.
    dma_pool_destroy(pool);
    EXPECT_NE(host_printk_output().find("dma_pool_destroy prp, "), std::string::npos);
    EXPECT_NE(host_printk_output().find(" busy\n"), std::string::npos);
    dma_pool_destroy(other);
}

} // namespace
