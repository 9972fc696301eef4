// The page allocator and boot memory blocks on a host arena standing in for
// RAM: start-up messages, buddy invariants under random workloads, watermarks,
// per-CPU lists, sysctls and bad-page detection.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "test_arena.h"

using mmtest::Arena;
using mmtest::kRamBase;

namespace {

// Every test boots its own arena through the fixture, but the sysctl variables and the printk
// buffer are globals that outlive a test. SetUp therefore puts them back to fixed values before
// the boot, because the boot computes watermarks and per-CPU list sizes from them.
class PageAlloc : public ::testing::Test {
protected:
    Arena arena;
    void SetUp() override
    {
        host_printk_clear();
        // Drops a user value left by an earlier test, which would otherwise be preferred over the
        // figure computed at boot.
        user_min_free_kbytes = -1;
        percpu_pagelist_high_fraction = 0;
        watermark_scale_factor = 10;
        watermark_boost_factor = 15000;
        // MovableZoneAndLowmemReserve writes zeros to both ratios and also relies on the 32 set
        // here.
        sysctl_lowmem_reserve_ratio[0] = 32;
        sysctl_lowmem_reserve_ratio[1] = 0;
    }
    void TearDown() override { arena.shutdown(); }

    // Counts pages, not blocks: nr_free holds the number of free blocks of an order, and a block
    // of order o has 2^o pages, so three blocks of order 2 add 12. Pages parked on per-CPU lists
    // are not in free_area, so callers drain those lists first if they have allocated anything.
    static unsigned long free_in_buddy(const zone *z)
    {
        unsigned long n = 0;
        for (unsigned int o = 0; o < NR_PAGE_ORDERS; o++)
            n += z->free_area[o].nr_free << o;
        return n;
    }
    static unsigned long pcp_total(const zone *z)
    {
        unsigned long n = 0;
        for (auto &p : z->pcp)
            n += (unsigned long)p.count;
        return n;
    }
};

TEST_F(PageAlloc, StartUpReportsZonesAndMemory)
{
    arena.boot(64 << 20);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("Zone ranges:\n"), std::string::npos);
    // The printed end is inclusive: 0x40000000 plus 64 MiB (0x4000000) minus one.
    EXPECT_NE(log.find("  Normal   [mem 0x0000000040000000-0x0000000043ffffff]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Early memory node ranges\n"), std::string::npos);
    EXPECT_NE(log.find("  node   0: [mem 0x0000000040000000-0x0000000043ffffff]\n"), std::string::npos);
    EXPECT_NE(log.find("Initmem setup node 0 [mem 0x0000000040000000-0x0000000043ffffff]\n"), std::string::npos);
    EXPECT_NE(log.find("mobility grouping on.  Total pages: "), std::string::npos);
    EXPECT_NE(log.find("Memory: "), std::string::npos);
    EXPECT_NE(log.find("K/65536K available ("), std::string::npos) << log;

    // Every page not reserved (the first MiB and the page records) is free
    // and accounted.
    zone *z = &mm_zones[ZONE_NORMAL];
    // 64 MiB in 4 KiB pages is 16384, and present_pages includes the reserved ones.
    EXPECT_EQ(z->present_pages, 16384u);
    EXPECT_EQ(z->managed_pages, totalram_pages());
    // The first MiB is 256 pages. The comparison is strict because the page records take further
    // pages on top of it.
    EXPECT_LT(z->managed_pages, 16384u - 256u);
    // Nothing has been allocated yet, so the zone counter, the sum over the free lists and the
    // managed count must all agree.
    EXPECT_EQ((unsigned long)zone_page_state(z, NR_FREE_PAGES), z->managed_pages);
    EXPECT_EQ(free_in_buddy(z), z->managed_pages);
}

TEST_F(PageAlloc, WatermarksFollowTheFormula)
{
    // 256 MiB: min_free_kbytes = sqrt(free kB * 16), then min/low/high.
    arena.boot(256 << 20);
    zone *z = &mm_zones[ZONE_NORMAL];
    unsigned long managed = z->managed_pages;
    // The initial minimum comes from (managed - high) computed with the
    // static 1024 kB watermarks of before the init call.
    ASSERT_GE(min_free_kbytes, 128);
    ASSERT_LE(min_free_kbytes, 262144);
    // Converts kB to 4 KiB pages.
    unsigned long pages_min = (unsigned long)min_free_kbytes / 4;
    // The gap between watermarks is the larger of a quarter of the minimum and managed * factor /
    // 10000. Splitting managed into quotient and remainder gives the same result with smaller
    // products: 65000 pages at factor 10 give 6 * 10 + 5000 * 10 / 10000 = 65. At this size the
    // minimum is near 500 pages, so its quarter, about 125, wins.
    unsigned long step = std::max(pages_min / 4, (managed / 10000) * 10 + (managed % 10000) * 10 / 10000);
    EXPECT_EQ(z->_watermark[WMARK_MIN], pages_min);
    EXPECT_EQ(z->_watermark[WMARK_LOW], pages_min + step);
    EXPECT_EQ(z->_watermark[WMARK_HIGH], pages_min + 2 * step);
    EXPECT_EQ(z->watermark_boost, 0u);
    // Only the Normal zone has pages here, so its high watermark makes up the whole reserve.
    EXPECT_EQ(totalreserve_pages, z->_watermark[WMARK_HIGH]);

    // A larger scale factor widens the gaps; out-of-range values are refused.
    EXPECT_EQ(sysctl_watermark_scale_factor_write(0), -EINVAL);
    EXPECT_EQ(sysctl_watermark_scale_factor_write(3001), -EINVAL);
    // A refused write must leave the old factor in place.
    EXPECT_EQ(watermark_scale_factor, 10);
    // An accepted write has to recompute the watermarks at once. At factor 1000 the gap is a tenth
    // of the managed pages, which now exceeds a quarter of the minimum.
    ASSERT_EQ(sysctl_watermark_scale_factor_write(1000), 0);
    step = std::max(pages_min / 4, (managed / 10000) * 1000 + (managed % 10000) * 1000 / 10000);
    EXPECT_EQ(z->_watermark[WMARK_LOW], pages_min + step);
}

TEST_F(PageAlloc, UserMinFreeKbytesIsKept)
{
    arena.boot(64 << 20);
    int computed = min_free_kbytes;
    // Four times the computed value keeps the user's figure well apart from whatever the
    // recomputation yields, so the two can't be confused below.
    ASSERT_EQ(sysctl_min_free_kbytes_write(computed * 4), 0);
    host_printk_clear();
    // Runs the start-up computation again. It must log its own figure but leave the user's value
    // in min_free_kbytes.
    init_per_zone_wmark_min();
    EXPECT_EQ(min_free_kbytes, computed * 4);
    char want[160];
    snprintf(want, sizeof want, "min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
             computed, computed * 4);
    // The recomputation sees the higher watermarks of the user's value, so
    // its own figure can be a little lower than the first one.
    std::string log = host_printk_output();
    EXPECT_NE(log.find("min_free_kbytes is not updated to "), std::string::npos) << log;
    EXPECT_NE(log.find(" because user defined value " + std::to_string(computed * 4) + " is preferred\n"),
              std::string::npos);
    EXPECT_EQ(sysctl_min_free_kbytes_write(-1), -EINVAL);
}

TEST_F(PageAlloc, RandomWorkloadKeepsBuddyInvariants)
{
    arena.boot(64 << 20, 1 << 20, 2);
    zone *z = &mm_zones[ZONE_NORMAL];
    // Baselines from the untouched zone. The end of the test must get back to both the page count
    // and the number of largest blocks; the second fails if blocks were freed but not merged.
    const unsigned long free0 = (unsigned long)zone_page_state(z, NR_FREE_PAGES);
    const unsigned long top0 = z->free_area[MAX_ORDER].nr_free;

    // The fixed seed makes a failing sequence repeatable.
    std::mt19937 rng(12345);
    // What is needed to give a block back and check it: the order must match the allocation, and
    // tag is the byte that fills the block.
    struct Block {
        page *p;
        unsigned int order;
        uint8_t tag;
    };
    // Ordering by pfn lets the overlap check look at just the two neighbours of a new block.
    std::map<unsigned long, Block> live; // by first pfn
    const gfp_t types[] = {GFP_KERNEL, GFP_KERNEL | __GFP_MOVABLE, GFP_KERNEL | __GFP_RECLAIMABLE, GFP_ATOMIC};
    for (int step = 0; step < 20000; step++) {
        // Switching CPUs at random means a block is often freed on a different CPU from the one
        // that allocated it.
        host_set_cpu(rng() % 2);
        // With 55 allocations to 45 frees the live set grows by about one block in ten steps, to
        // roughly 2000 blocks. At under four pages each on average, they fit well within 64 MiB.
        bool do_alloc = live.empty() || rng() % 100 < 55;
        if (do_alloc) {
            // About three quarters of the requests are single pages, the size that the per-CPU
            // lists are tested with below; the rest spread up to order 5.
            unsigned int order = rng() % 100 < 70 ? 0 : rng() % 6;
            gfp_t gfp = types[rng() % 4] | __GFP_NOWARN;
            page *p = alloc_pages(gfp, order);
            if (!p)
                continue;
            unsigned long pfn = page_to_pfn(p);
            // A block is aligned to its own size: an order-3 block must start at a pfn that is a
            // multiple of 8. Finding a buddy depends on this.
            ASSERT_EQ(pfn & ((1ul << order) - 1), 0u) << "misaligned order " << order;
            ASSERT_GE(pfn, z->zone_start_pfn);
            ASSERT_LE(pfn + (1ul << order), zone_end_pfn(z));
            // No overlap with any live block.
            auto next = live.lower_bound(pfn);
            // lower_bound also returns a block that starts at the very same pfn, and the assertion
            // rejects it too. For pfn 100 and order 2, the next live block may start at 104 at the
            // earliest.
            if (next != live.end()) {
                ASSERT_GE(next->first, pfn + (1ul << order));
            }
            // Live blocks are disjoint among themselves, so if the nearest lower one ends at or
            // before pfn, all lower ones do.
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + (1ul << prev->second.order), pfn);
            }
            uint8_t tag = (uint8_t)rng();
            // Fills the whole block, so a block handed out twice would have its tag overwritten by
            // the second owner.
            memset(page_address(p), tag, PAGE_SIZE << order);
            live[pfn] = {p, order, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const uint8_t *m = (const uint8_t *)page_address(it->second.p);
            size_t n = PAGE_SIZE << it->second.order;
            // Checks the first and last byte only, which keeps 20000 steps quick and still catches
            // a neighbour running over either end.
            ASSERT_TRUE(m[0] == it->second.tag && m[n - 1] == it->second.tag) << "block contents changed";
            __free_pages(it->second.p, it->second.order);
            live.erase(it);
        }
    }
    for (auto &kv : live)
        __free_pages(kv.second.p, kv.second.order);
    // Pages on per-CPU lists can't merge with their buddies, so without this drain the largest
    // blocks would not all form again.
    drain_all_pages(nullptr);
    EXPECT_EQ(pcp_total(z), 0u);
    EXPECT_EQ((unsigned long)zone_page_state(z, NR_FREE_PAGES), free0);
    EXPECT_EQ(free_in_buddy(z), free0);
    // Everything merged back into the same number of largest blocks.
    EXPECT_EQ(z->free_area[MAX_ORDER].nr_free, top0);
}

TEST_F(PageAlloc, PerCpuListsStayWithinHigh)
{
    arena.boot(128 << 20, 1 << 20, 2);
    zone *z = &mm_zones[ZONE_NORMAL];
    unsigned long managed = z->managed_pages;
    // Repeats the batch computation. With 32000 managed pages: 32000 / 1024 = 31, a quarter is 7,
    // one and a half times that is 10, rounded down to a power of two is 8, less one gives a batch
    // of 7.
    unsigned long b = std::min(managed / 1024, 256ul) / 4;
    unsigned long v = b + b / 2, pow = 1;
    while (pow * 2 <= v)
        pow *= 2;
    int batch = std::max(1, (int)pow - 1);
    // Half the low watermark, as two CPUs share it, but no less than four batches.
    int high = std::max((int)(low_wmark_pages(z) / 2), 4 * batch);
    EXPECT_EQ(z->pcp[0].batch, batch);
    EXPECT_EQ(z->pcp[0].high, high);

    std::vector<page *> pages;
    // Four times high, so the frees below would overflow the list unless it hands pages back to
    // the buddy lists.
    for (int i = 0; i < 4 * high; i++)
        pages.push_back(alloc_page(GFP_KERNEL));
    for (page *p : pages) {
        ASSERT_NE(p, nullptr);
        __free_page(p);
        // Checked after each free, because a passing excess would not show at the end.
        ASSERT_LE(z->pcp[0].count, z->pcp[0].high);
    }
    EXPECT_GT(z->pcp[0].count, 0);
    // An order-0 allocation after that is served from the CPU's list.
    int before = z->pcp[0].count;
    page *p = alloc_page(GFP_KERNEL);
    // Exactly one fewer shows that the page came off the list and no refill took place.
    EXPECT_EQ(z->pcp[0].count, before - 1);
    __free_page(p);

    // The high fraction: 1..7 refused and the old value kept; 8 sizes high
    // from managed pages; 0 goes back to watermark-based sizing.
    for (int bad : {1, 5, 7, -1}) {
        EXPECT_EQ(sysctl_percpu_pagelist_high_fraction_write(bad), -EINVAL) << bad;
        EXPECT_EQ(percpu_pagelist_high_fraction, 0);
    }
    ASSERT_EQ(sysctl_percpu_pagelist_high_fraction_write(8), 0);
    // Managed pages divided by 8 and then by two CPUs: 32000 pages give 2000. Looking at CPU 1
    // shows that the new size reaches lists other than CPU 0's.
    EXPECT_EQ(z->pcp[1].high, std::max((int)(managed / 8 / 2), 4 * batch));
    EXPECT_EQ(sysctl_percpu_pagelist_high_fraction_write(5), -EINVAL);
    // After a valid write, a refused one must keep 8 and not fall back to 0.
    EXPECT_EQ(percpu_pagelist_high_fraction, 8);
    ASSERT_EQ(sysctl_percpu_pagelist_high_fraction_write(0), 0);
    EXPECT_EQ(z->pcp[1].high, high);
}

TEST_F(PageAlloc, SmallZoneGetsBatchOneAndIsNeverBoosted)
{
    arena.boot(12 << 20); // under 4096 pages
    zone *z = &mm_zones[ZONE_NORMAL];
    ASSERT_LT(z->managed_pages, 4096u);
    // Under 3072 pages, managed / 1024 is at most 2 and a quarter of that is 0, so the power of
    // two less one is 0 and the batch is raised to its floor of 1.
    EXPECT_EQ(z->pcp[0].batch, 1);
    // The floor of four batches.
    EXPECT_GE(z->pcp[0].high, 4);
    // So small a zone starts with mobility grouping switched off.
    EXPECT_NE(host_printk_output().find("mobility grouping off"), std::string::npos);
    // Unmovable allocations that steal from movable blocks never boost here.
    std::vector<page *> v;
    // 400 pages in all, few enough for the zone to serve, yet many separate chances for a boost.
    for (int i = 0; i < 200; i++)
        v.push_back(alloc_pages(GFP_KERNEL, 1));
    EXPECT_EQ(z->watermark_boost, 0u);
    for (page *p : v)
        __free_pages(p, 1);
}

TEST_F(PageAlloc, AllocationStopsAtTheWatermarks)
{
    arena.boot(32 << 20);
    zone *z = &mm_zones[ZONE_NORMAL];
    std::vector<page *> got;
    // Takes pages until the allocator gives up, which leaves the zone at the limit for this kind
    // of request.
    while (page *p = alloc_page(GFP_KERNEL | __GFP_NOWARN))
        got.push_back(p);
    // Returns pages cached on per-CPU lists, so that the zone counter covers them as well.
    drain_all_pages(nullptr);
    long free_normal = zone_page_state(z, NR_FREE_PAGES);
    unsigned long min = min_wmark_pages(z);
    // A blocking request stops at the min watermark.
    EXPECT_LE(free_normal, (long)min + 1);
    EXPECT_GE(free_normal, (long)min - 1);
    // An atomic request may go below it: min - min/2 - (min - min/2)/4.
    std::vector<page *> atomic;
    while (page *p = alloc_page(GFP_ATOMIC | __GFP_NOWARN))
        atomic.push_back(p);
    drain_all_pages(nullptr);
    // The atomic limit in integer steps: with min = 180, taking off half leaves 90, and taking off
    // a quarter of that (22) leaves 68.
    long m = (long)min;
    m -= m / 2;
    m -= m / 4;
    long after = zone_page_state(z, NR_FREE_PAGES);
    EXPECT_GT(atomic.size(), 0u);
    EXPECT_LE(after, m + 1);
    // A failure without __GFP_NOWARN is reported.
    host_printk_clear();
    // The zone is now below the ordinary limit, so this request is bound to fail; it omits
    // __GFP_NOWARN to get the report.
    EXPECT_EQ(alloc_page(GFP_KERNEL), nullptr);
    EXPECT_NE(host_printk_output().find("page allocation failure: order:0, mode:0xcc0"), std::string::npos);
    for (page *p : got)
        __free_page(p);
    for (page *p : atomic)
        __free_page(p);
}

TEST_F(PageAlloc, OversizedOrderFailsAtOnce)
{
    arena.boot(64 << 20);
    unsigned long free0 = global_free_pages();
    // MAX_ORDER is itself a valid order, as the second half of the test shows, so the first
    // invalid one is MAX_ORDER + 1.
    EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER + 1), nullptr);
    EXPECT_EQ(global_free_pages(), free0);
    page *p = alloc_pages(GFP_KERNEL, MAX_ORDER);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_to_pfn(p) & (MAX_ORDER_NR_PAGES - 1), 0u);
    __free_pages(p, MAX_ORDER);
}

TEST_F(PageAlloc, BadPagesAreReportedAndNotFreed)
{
    arena.boot(64 << 20);
    // Pairs one kind of damage to a page with the text the report must give for it.
    struct Case {
        const char *reason;
        void (*spoil)(page *);
    };
    // Each entry spoils a single field, so only one reason applies. A _mapcount of 0 is reported
    // as nonzero: the stored value of an unmapped page is not 0.
    const Case cases[] = {
        {"non-NULL mapping", [](page *p) { p->mapping = (void *)0x1000; }},
        {"nonzero mapcount", [](page *p) { p->_mapcount = 0; }},
        {"PAGE_FLAGS_CHECK_AT_FREE flag(s) set", [](page *p) { p->flags |= PG_lru; }},
        {"page still charged to cgroup", [](page *p) { p->memcg_data = 8; }},
    };
    for (const Case &c : cases) {
        page *p = alloc_page(GFP_KERNEL);
        ASSERT_NE(p, nullptr);
        // The allocation may have left spare pages on the per-CPU list; draining them first keeps
        // them out of the comparison.
        drain_all_pages(nullptr);
        // Taken anew for each case, because every rejected page stays out of the allocator for
        // good.
        unsigned long free0 = global_free_pages();
        c.spoil(p);
        host_printk_clear();
        __free_page(p);
        drain_all_pages(nullptr);
        std::string log = host_printk_output();
        EXPECT_NE(log.find("BUG: Bad page state in process swapper/0  pfn:"), std::string::npos) << c.reason;
        EXPECT_NE(log.find(std::string("page dumped because: ") + c.reason), std::string::npos) << log;
        // If the bad page had been accepted, the count would be one higher.
        EXPECT_EQ(global_free_pages(), free0) << c.reason;
    }
}

TEST_F(PageAlloc, ExactAllocationsReturnTheTail)
{
    arena.boot(64 << 20);
    drain_all_pages(nullptr);
    unsigned long free0 = global_free_pages();
    // Five pages need an order-3 block of eight. The three pages of the tail go back, so only five
    // may be missing below.
    void *v = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL | __GFP_ZERO);
    ASSERT_NE(v, nullptr);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_free_pages(), free0 - 5);
    const uint8_t *b = (const uint8_t *)v;
    EXPECT_TRUE(std::all_of(b, b + 5 * PAGE_SIZE, [](uint8_t x) { return x == 0; }));
    free_pages_exact(v, 5 * PAGE_SIZE);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_free_pages(), free0);
}

TEST_F(PageAlloc, FallbackStealsAWholePageblock)
{
    arena.boot(64 << 20);
    zone *z = &mm_zones[ZONE_NORMAL];
    // All free memory starts movable; an unmovable order-5 request takes a
    // movable block and converts its pageblock.
    page *p = alloc_pages(GFP_KERNEL, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(get_pageblock_migratetype(p), MIGRATE_UNMOVABLE);
    // Splitting a largest block down to order 5 leaves one free half at each order from MAX_ORDER
    // - 1 down to 5.
    EXPECT_GT(z->free_area[MAX_ORDER - 1].nr_free + z->free_area[5].nr_free, 0u);
    // The rest of that block now serves unmovable requests.
    page *q = alloc_pages(GFP_KERNEL, 5);
    ASSERT_NE(q, nullptr);
    // Shifting a pfn by pageblock_order gives its pageblock number, so equal values mean the same
    // block.
    EXPECT_EQ(page_to_pfn(q) >> pageblock_order, page_to_pfn(p) >> pageblock_order);
    __free_pages(q, 5);
    __free_pages(p, 5);
}

TEST_F(PageAlloc, CompoundBlocksAndFragments)
{
    arena.boot(64 << 20);
    drain_all_pages(nullptr);
    unsigned long free0 = global_free_pages();
    page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PageHead(p));
    EXPECT_EQ(compound_order(p), 3u);
    EXPECT_EQ(compound_head(p + 5), p);
    // References taken or dropped through a tail page act on the head: the count goes from 1 to 2
    // and back to 1, although two different tails are used.
    get_page(p + 2);
    put_page(p + 4);
    EXPECT_EQ(page_ref_count(p), 1);
    // The last reference frees the whole order-3 block, not a single page.
    put_page(p);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_free_pages(), free0);

    page_frag_cache nc = {};
    std::vector<void *> frags;
    for (int i = 0; i < 100; i++) {
        // The mask clears the low six bits, giving 64-byte alignment. Carving down from offset
        // 4096, 4096 - 1000 = 3096 is rounded down to 3072, so a fragment takes up 1024 bytes.
        void *f = page_frag_alloc_align(&nc, 1000, GFP_KERNEL, ~0u << 6);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ((uintptr_t)f & 63, 0u);
        frags.push_back(f);
    }
    // Only neighbours in the same page are compared, since a fresh block for the cache may lie
    // anywhere.
    for (size_t i = 1; i < frags.size(); i++)
        if (virt_to_page(frags[i]) == virt_to_page(frags[i - 1])) {
            EXPECT_LT(frags[i], frags[i - 1]); // carved downward
        }
    for (void *f : frags)
        page_frag_free(f);
    // The cache still holds references it took in advance on its current block. Unless the
    // remaining pagecnt_bias is given back, that block is never freed and the final count falls
    // short.
    __page_frag_cache_drain(virt_to_page(nc.va), nc.pagecnt_bias);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_free_pages(), free0);
}

TEST_F(PageAlloc, MovableZoneAndLowmemReserve)
{
    // The last argument sets aside 16 MiB, or 4096 pages, for the Movable zone.
    arena.boot(64 << 20, 1 << 20, 1, 16 << 20);
    zone *n = &mm_zones[ZONE_NORMAL], *m = &mm_zones[ZONE_MOVABLE];
    EXPECT_TRUE(populated_zone(m));
    EXPECT_EQ(m->present_pages, 4096u);
    // Normal holds back 1/32 of Movable's managed pages from requests that could have used
    // Movable: at most 4096 / 32 = 128.
    EXPECT_EQ(n->lowmem_reserve[ZONE_MOVABLE], (long)(m->managed_pages / 32));
    EXPECT_EQ(n->lowmem_reserve[ZONE_NORMAL], 0);
    page *p = alloc_page(GFP_HIGHUSER_MOVABLE);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_zonenum(p), ZONE_MOVABLE);
    page *k = alloc_page(GFP_KERNEL);
    // A kernel request must stay out of Movable even though that zone has free pages.
    EXPECT_EQ(page_zonenum(k), ZONE_NORMAL);
    __free_page(p);
    __free_page(k);
    // A ratio of 0 switches the reserve off; it is not used as a divisor.
    int ratios[2] = {0, 0};
    sysctl_lowmem_reserve_ratio_write(ratios, 2);
    EXPECT_EQ(n->lowmem_reserve[ZONE_MOVABLE], 0);
}

TEST_F(PageAlloc, ReservedAreasAreGivenBack)
{
    arena.boot(64 << 20); // the first MiB is reserved
    drain_all_pages(nullptr);
    unsigned long free0 = global_free_pages(), total0 = totalram_pages();
    // 256 KiB into the reserved first MiB, so the whole range is still reserved.
    char *start = (char *)arena.mem + 0x40000;
    host_printk_clear();
    // 0x40000 bytes are 64 pages. The extra 100 bytes cover only part of a page, which must not be
    // freed.
    EXPECT_EQ(free_reserved_area(start, start + 0x40000 + 100, 0xcc, "test"), 64u);
    EXPECT_NE(host_printk_output().find("Freeing test memory: 256K\n"), std::string::npos) << host_printk_output();
    EXPECT_EQ((uint8_t)start[0], 0xcc);
    drain_all_pages(nullptr);
    EXPECT_EQ(global_free_pages(), free0 + 64);
    // Pages given back also join the managed total, not just the free count.
    EXPECT_EQ(totalram_pages(), total0 + 64);
    // A second call finds nothing reserved there any more.
    EXPECT_EQ(free_reserved_area(start, start + 0x40000, -1, "test"), 0u);
}

// ---------------------------------------------------------------------------
// Boot memory blocks.

class Memblock : public ::testing::Test {
protected:
    // No arena is booted here, so the fixture sets up the direct map by hand: kRamBase corresponds
    // to the start of mem, and the 16 MiB buffer is all the memory that addresses may refer to.
    void SetUp() override
    {
        memblock_reset();
        host_printk_clear();
        mem = aligned_alloc(1 << 20, 16 << 20);
        mm_direct_phys_base = kRamBase;
        mm_direct_virt_base = (uintptr_t)mem;
        mm_lowmem_end = kRamBase + (16 << 20);
    }
    void TearDown() override
    {
        // The flag is global, and two of the tests turn it on.
        memblock_debug = false;
        free(mem);
    }
    void *mem;
};

TEST_F(Memblock, AddMergesAndReserveSplitsFreeRanges)
{
    memblock_add(kRamBase, 8 << 20);
    memblock_add(kRamBase + (8 << 20), 8 << 20);
    // The two 8 MiB ranges touch, so they must become one region.
    EXPECT_EQ(memblock.memory.cnt, 1u);
    EXPECT_EQ(memblock.memory.total_size, (phys_addr_t)16 << 20);
    memblock_reserve(kRamBase + 0x1000, 0x1000);
    memblock_reserve(kRamBase + 0x2000, 0x1000);
    EXPECT_EQ(memblock.reserved.cnt, 1u);
    // The two reservations form [0x1000, 0x3000). The end is exclusive, so 0x3000 itself is not
    // reserved.
    EXPECT_TRUE(memblock_is_region_reserved(kRamBase + 0x1800, 16));
    EXPECT_FALSE(memblock_is_region_reserved(kRamBase + 0x3000, 16));

    std::vector<std::pair<phys_addr_t, phys_addr_t>> ranges;
    // The cursor starts at 0 and is advanced by the iterator itself.
    unsigned long idx = 0;
    phys_addr_t s, e;
    while (memblock_next_free_range(&idx, &s, &e))
        ranges.push_back({s, e});
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], std::make_pair(kRamBase, kRamBase + 0x1000));
    EXPECT_EQ(ranges[1], std::make_pair(kRamBase + 0x3000, kRamBase + (16 << 20)));

    memblock_remove(kRamBase + (4 << 20), 4 << 20);
    // Removing 4 to 8 MiB from the middle leaves two regions, 0 to 4 and 8 to 16 MiB.
    EXPECT_EQ(memblock.memory.cnt, 2u);
    EXPECT_FALSE(memblock_is_memory(kRamBase + (5 << 20)));
    EXPECT_TRUE(memblock_is_memory(kRamBase + (9 << 20)));
}

TEST_F(Memblock, AllocationsRespectDirectionLimitAndAlignment)
{
    memblock_add(kRamBase, 16 << 20);
    phys_addr_t top = memblock_phys_alloc(0x1000, 0x1000);
    // By default the search runs from the top, so the last page is taken first.
    EXPECT_EQ(top, kRamBase + (16 << 20) - 0x1000);
    memblock_set_current_limit(kRamBase + (8 << 20));
    phys_addr_t lim = memblock_phys_alloc(0x3000, 0x10000);
    // 8 MiB is 0x800000; less 0x3000 that is 0x7fd000, and rounding down to 0x10000 gives
    // 0x7f0000.
    EXPECT_EQ(lim, kRamBase + (8 << 20) - 0x10000);
    memblock_set_bottom_up(true);
    phys_addr_t low = memblock_phys_alloc(100, 64);
    EXPECT_EQ(low, kRamBase);
    phys_addr_t next = memblock_phys_alloc(100, 64);
    // The first 100 bytes reach past offset 64, so the next multiple of 64 that is free is 128.
    EXPECT_EQ(next, kRamBase + 128);
    memblock_set_bottom_up(false);
    // Zeroed kernel-address form.
    memset((char *)mem + (6 << 20), 0x55, 1 << 20);
    char *z = (char *)memblock_alloc(4096, 4096);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(std::all_of(z, z + 4096, [](char c) { return c == 0; }));
    // Too large for what is left below the limit.
    EXPECT_EQ(memblock_phys_alloc(9 << 20, 0x1000), 0u);
}

TEST_F(Memblock, TablesDoubleWhenFull)
{
    memblock_debug = true; // the doubling line is a debug line
    memblock_add(kRamBase, 16 << 20);
    // 200 separate reservations (a gap between each) overflow 128 entries.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(memblock_reserve(kRamBase + (phys_addr_t)i * 0x2000, 0x1000), 0);
    EXPECT_GE(memblock.reserved.max, 256u);
    EXPECT_NE(host_printk_output().find("memblock: reserved is doubled to 256 at ["), std::string::npos)
        << host_printk_output();
    // The entries made before the table moved must have survived the copy.
    for (int i = 0; i < 200; i++)
        EXPECT_TRUE(memblock_is_region_reserved(kRamBase + (phys_addr_t)i * 0x2000, 0x1000));
}

TEST_F(Memblock, DebugLinesAndDump)
{
    ASSERT_NE(early_memblock("debug"), 0);
    // Lines are printed as each call runs, so debugging has to be on before the first one.
    memblock_add(kRamBase, 16 << 20);
    memblock_reserve(kRamBase, 0x1000);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("memblock_add: ["), std::string::npos) << log;
    EXPECT_NE(log.find("memblock_reserve: ["), std::string::npos) << log;
    // Leaves only the dump's own lines to search.
    host_printk_clear();
    memblock_dump_all();
    log = host_printk_output();
    EXPECT_NE(log.find(" memory.cnt  = 0x1\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" reserved.cnt  = 0x1\n"), std::string::npos) << log;
}

} // namespace
