// The object allocator and vmalloc over the host arena: size classes,
// merging, layout, per-CPU and node lists, hardened free lists, destruction
// with live objects, and randomized workloads checked against a model.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <atomic>
#include <kavro/slub_def.h>
#include <kavro/vmalloc.h>

#include <algorithm>
#include <map>
#include <random>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "test_arena.h"

using mmtest::Arena;

namespace {

class Slub : public ::testing::Test {
protected:
    Arena arena;
    void SetUp() override
    {
        // The log is cleared before boot so that the line printed by kmem_cache_init is still
        // there when a test reads it. The merge switch and the order limits are globals that tests
        // change, so each run resets them, and does so before the allocator starts with them.
        host_printk_clear();
        slab_nomerge = false;
        slub_min_order = 0;
        slub_max_order = 3;
        slub_min_objects = 0;
        arena.boot(128 << 20, 1 << 20, 2);
        kmem_cache_init();
    }
    void TearDown() override { arena.shutdown(); }
};

kmem_cache *cache_of(const void *obj)
{
    // An object may lie in a tail page of a multi-page slab, while the flag and the cache pointer
    // are read from the head page. Memory taken straight from the page allocator gives nullptr.
    page *p = compound_head(virt_to_page(obj));
    return PageSlab(p) ? p->slab_cache : nullptr;
}

TEST_F(Slub, StartUpLineAndSizeClasses)
{
    EXPECT_NE(host_printk_output().find("SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=2, Nodes=1\n"),
              std::string::npos)
        << host_printk_output();
    struct Case {
        size_t size;
        gfp_t gfp;
        const char *cache; // nullptr: from the page allocator
    };
    // The sizes sit on both sides of the class limits: 64 and 65, 128 and 129, 192 and 193. One
    // byte still lands in kmalloc-64, the smallest class seen here, and 8193 is the first size
    // past the largest cache.
    const Case cases[] = {
        {1, GFP_KERNEL, "kmalloc-64"},
        {64, GFP_KERNEL, "kmalloc-64"},
        {65, GFP_KERNEL, "kmalloc-128"},
        {128, GFP_KERNEL, "kmalloc-128"},
        {129, GFP_KERNEL, "kmalloc-192"},
        {192, GFP_KERNEL, "kmalloc-192"},
        {193, GFP_KERNEL, "kmalloc-256"},
        {1000, GFP_KERNEL, "kmalloc-1k"},
        {2049, GFP_KERNEL, "kmalloc-4k"},
        {8192, GFP_KERNEL, "kmalloc-8k"},
        {100, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-128"},
        {100, GFP_KERNEL | __GFP_RECLAIMABLE | __GFP_ACCOUNT, "kmalloc-rcl-128"},
        {100, GFP_KERNEL_ACCOUNT, "kmalloc-128"}, // accounting is off: normal family
        {8193, GFP_KERNEL, nullptr},
    };
    for (const Case &c : cases) {
        void *p = __kmalloc(c.size, c.gfp);
        ASSERT_NE(p, nullptr) << c.size;
        // Fills every requested byte, so the whole size must be writable, not just the start of
        // the object.
        memset(p, 0x5a, c.size);
        if (c.cache) {
            ASSERT_NE(cache_of(p), nullptr) << c.size;
            EXPECT_STREQ(cache_of(p)->name, c.cache) << c.size;
            EXPECT_EQ((uintptr_t)p % 64, 0u) << "kmalloc objects are cache-line aligned";
        } else {
            page *pg = virt_to_page(p);
            EXPECT_FALSE(PageSlab(pg));
            // 8193 bytes need three 4096-byte pages, and a block is a power of two of pages, so
            // four are taken: order 2, or 16384 bytes.
            EXPECT_EQ(compound_order(pg), 2u); // 8193 bytes: order 2
            EXPECT_EQ(__ksize(p), 16384u);
        }
        kfree(p);
    }
    // Zero bytes: the special address, which kfree ignores.
    void *z = __kmalloc(0, GFP_KERNEL);
    EXPECT_EQ(z, ZERO_SIZE_PTR);
    kfree(z);
    EXPECT_EQ(kmalloc_size_roundup(0), 0u);
    EXPECT_EQ(kmalloc_size_roundup(65), 128u);
    EXPECT_EQ(kmalloc_size_roundup(129), 192u);
    EXPECT_EQ(kmalloc_size_roundup(8193), 16384u);
    // The largest size_t has no larger size to round to. It comes back unchanged instead of
    // wrapping round to a small number.
    EXPECT_EQ(kmalloc_size_roundup(~(size_t)0), ~(size_t)0);
}

TEST_F(Slub, UnexpectedGfpIsFixedUp)
{
    host_printk_clear();
    void *p = __kmalloc(20000, GFP_KERNEL | __GFP_HIGHMEM);
    ASSERT_NE(p, nullptr);
    // The first message names only the offending bit, 0x2 for __GFP_HIGHMEM. The second shows the
    // mask left without it, 0xcc0, which is plain GFP_KERNEL, and the allocation goes on with
    // that.
    EXPECT_NE(host_printk_output().find("Unexpected gfp: 0x2 ("), std::string::npos) << host_printk_output();
    EXPECT_NE(host_printk_output().find("Fixing up to gfp: 0xcc0 ("), std::string::npos);
    kfree(p);
}

TEST_F(Slub, MergingFollowsSizeAndFlags)
{
    // A plain 64-byte cache is an alias of kmalloc-64.
    kmem_cache *k64 = kmalloc_caches[KMALLOC_NORMAL][6];
    // Read before any alias exists, because other users may already hold references to kmalloc-64.
    // Only the difference is checked later: two merged creations give ref0 + 2.
    int ref0 = k64->refcount;
    kmem_cache *a = kmem_cache_create("test_64", 64, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, k64);
    // 60 bytes, no constructor, no flags: merges too.
    kmem_cache *b = kmem_cache_create("test_60", 60, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, a);
    EXPECT_EQ(a->refcount, ref0 + 2);
    // 70 bytes does not fit a 64-byte cache.
    kmem_cache *c = kmem_cache_create("test_70", 70, 0, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    // 70 bytes rounded up to whole 8-byte words make 72, the least the stride can be.
    EXPECT_GE(c->size, 72u);
    // Reclaimable must match: no merge with the plain cache.
    kmem_cache *r = kmem_cache_create("test_rcl", 64, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    EXPECT_NE(r, a);
    // A constructor or a never-merge flag keeps a cache apart.
    kmem_cache *k = kmem_cache_create("test_ctor", 64, 0, 0, [](void *p) { memset(p, 7, 64); });
    EXPECT_NE(k, a);
    kmem_cache *t = kmem_cache_create("test_rcu", 64, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
    EXPECT_NE(t, a);
    // Merging off by the boot parameter.
    setup_slab_nomerge(nullptr);
    kmem_cache *n = kmem_cache_create("test_nomerge", 64, 0, 0, nullptr);
    EXPECT_NE(n, a);
    setup_slab_merge(nullptr);

    // A constructor runs on every object of a new slab.
    unsigned char *o = (unsigned char *)kmem_cache_alloc(k, GFP_KERNEL);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o[0], 7);
    EXPECT_EQ(o[63], 7);
    // Constructor and RCU caches keep the free pointer after the object.
    EXPECT_EQ(k->offset, 64u);
    EXPECT_EQ(t->offset, 64u);
    EXPECT_LT(a->offset, 64u);
    kmem_cache_free(k, o);

    // One destroy call per create call: a and b are the same cache, so each call drops one of the
    // two references added above and kmalloc-64 itself lives on. The object from k had to be freed
    // first, since a cache with live objects is not destroyed.
    for (kmem_cache *s : {n, t, k, r, c, b, a})
        kmem_cache_destroy(s);
}

TEST_F(Slub, BadCreationRequests)
{
    host_printk_clear();
    EXPECT_EQ(kmem_cache_create("bad_flags", 32, 0, 0x40000000u, nullptr), nullptr);
    // -22 is -EINVAL; the caller itself only sees nullptr.
    EXPECT_NE(host_printk_output().find("kmem_cache_create_usercopy(bad_flags) failed with error -22\n"),
              std::string::npos)
        << host_printk_output();
    EXPECT_EQ(kmem_cache_create("zero", 0, 0, 0, nullptr), nullptr);
    // A user-copy window outside the object is dropped, the cache made.
    kmem_cache *u = kmem_cache_create_usercopy("uc", 32, 0, 0, 16, 64, nullptr);
    ASSERT_NE(u, nullptr);
    // The window starts at byte 16 and is 64 long, so it would end at byte 80 of a 32-byte object.
    // A usersize of zero shows that it was dropped.
    EXPECT_EQ(u->usersize, 0u);
    kmem_cache_destroy(u);
}

TEST_F(Slub, LayoutOrderAndLimits)
{
    struct Case {
        unsigned int size;
        slab_flags_t flags;
        unsigned int align;
        unsigned int cpu_partial;
    };
    // With SLAB_HWCACHE_ALIGN a small object gets the smallest fraction of the 64-byte line that
    // holds it: 24 fits in 32, but 40 needs the full 64. Without the flag the alignment is one
    // 8-byte word. The cpu_partial limit falls as objects grow, from 30 down to 2.
    const Case cases[] = {
        {24, SLAB_HWCACHE_ALIGN, 32, 30},
        {40, SLAB_HWCACHE_ALIGN, 64, 30},
        {300, 0, 8, 13},
        {1500, 0, 8, 6},
        {5000, 0, 8, 2},
    };
    for (const Case &c : cases) {
        kmem_cache *s = kmem_cache_create("layout", c.size, 0, c.flags, nullptr);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->align, c.align) << c.size;
        EXPECT_EQ(s->size % s->align, 0u);
        EXPECT_GE(s->size, c.size);
        EXPECT_EQ(s->cpu_partial, c.cpu_partial) << c.size;
        EXPECT_GE(s->min_partial, 5u);
        EXPECT_LE(s->min_partial, 10u);
        // One word, s->oo, packs both the page order and the object count of a slab, so the two
        // are read from the same value.
        unsigned int order = oo_order(s->oo), objs = oo_objects(s->oo);
        EXPECT_LE(order, slub_max_order);
        EXPECT_EQ(objs, (PAGE_SIZE << order) / s->size);
        // Waste within a quarter of the slab, at least one object.
        EXPECT_GE(objs, 1u);
        // For example, with a stride of 5000 an order-3 slab of 32768 bytes holds 6 objects and
        // leaves 2768 bytes, below the limit of 8192.
        EXPECT_LE((PAGE_SIZE << order) % s->size, (PAGE_SIZE << order) / 4) << c.size;
        void *o = kmem_cache_alloc(s, GFP_KERNEL);
        page *slab = compound_head(virt_to_page(o));
        // The figures in s->oo are only a plan; the head page of a real slab must show the same
        // order and count.
        EXPECT_EQ(compound_order(slab), order);
        EXPECT_EQ(slab->objects, objs);
        kmem_cache_free(s, o);
        kmem_cache_destroy(s);
    }
}

TEST_F(Slub, FreeListIsHardenedAndRandomised)
{
    kmem_cache *s = kmem_cache_create("hard", 136, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(s, kmalloc_caches[KMALLOC_NORMAL][2]) << "must not be merged for this test";
    ASSERT_NE(s->random_seq, nullptr);
    std::vector<char *> objs;
    // One slab's worth of objects from a cache of its own: the order in which they are handed out
    // is then the order of that slab's free list. This is why the cache must not be merged.
    unsigned int n = oo_objects(s->oo);
    for (unsigned int i = 0; i < n; i++)
        objs.push_back((char *)kmem_cache_alloc(s, GFP_KERNEL));
    // Allocation order is not the address order of the slab.
    bool sorted = true;
    // Stays true only if each address is above the one before it, as an unshuffled list would
    // give.
    for (size_t i = 1; i < objs.size(); i++)
        sorted &= objs[i] > objs[i - 1];
    EXPECT_FALSE(sorted);
    // The list is last in, first out. Freeing objs[1] and then objs[0] leaves objs[0] at the head
    // with objs[1] as its successor.
    kmem_cache_free(s, objs[1]);
    kmem_cache_free(s, objs[0]);
    // objs[0] is the head of the CPU's list and links to objs[1], but the
    // stored word is not the plain pointer.
    unsigned long stored = *(unsigned long *)(objs[0] + s->offset);
    EXPECT_NE(stored, (unsigned long)objs[1]);
    // XOR undoes itself, so applying the cache's random value and the byte-swapped address of the
    // slot once more gives the plain successor. The address is that of the stored word, object
    // plus s->offset, not that of the object, so the same successor is encoded differently in each
    // slot.
    EXPECT_EQ(stored ^ s->random ^ __builtin_bswap64((unsigned long)(objs[0] + s->offset)), (unsigned long)objs[1]);
    // Taking both objects back in list order proves that the encoded link decodes correctly. It
    // also makes all n objects live again, so the loop below frees each exactly once.
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), objs[0]);
    EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), objs[1]);
    for (char *o : objs)
        kmem_cache_free(s, o);
    kmem_cache_destroy(s);
}

TEST_F(Slub, DestroyWithLiveObjectsKeepsTheCache)
{
    kmem_cache *s = kmem_cache_create("busy", 100, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    void *o = kmem_cache_alloc(s, GFP_KERNEL);
    host_printk_clear();
    // With o still allocated the call must report the problem and leave the cache standing; the
    // allocation after it relies on that.
    kmem_cache_destroy(s);
    EXPECT_NE(host_printk_output().find("kmem_cache_destroy busy: Slab cache still has objects\n"),
              std::string::npos);
    // Still usable, and destroyable once empty.
    void *o2 = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(o2, nullptr);
    kmem_cache_free(s, o2);
    kmem_cache_free(s, o);
    // The first destroy already logged the message searched for below, so the log must be emptied
    // for its absence to mean anything.
    host_printk_clear();
    kmem_cache_destroy(s);
    EXPECT_EQ(host_printk_output().find("still has objects"), std::string::npos);
}

TEST_F(Slub, WrongCacheAndNonSlabFrees)
{
    // Size and alignment are equal, so the differing debug flags are what keeps the two caches
    // apart. If they merged, cb and ca would be one cache and no mismatch could be seen.
    kmem_cache *a = kmem_cache_create("ca", 200, 0, SLAB_HWCACHE_ALIGN | SLAB_POISON, nullptr);
    kmem_cache *b = kmem_cache_create("cb", 200, 0, SLAB_HWCACHE_ALIGN | SLAB_RED_ZONE, nullptr);
    void *o = kmem_cache_alloc(a, GFP_KERNEL);
    host_printk_clear();
    kmem_cache_free(b, o);
    EXPECT_NE(host_printk_output().find("cache_from_obj: Wrong slab cache. cb but object is from ca\n"),
              std::string::npos);
    // The object went back to its own cache: nothing is in use there.
    kmem_cache_shrink(a);
    // A slab with an object in use survives a shrink, so zero slabs proves that the object was
    // really freed into ca, not lost or put on a list of cb.
    EXPECT_EQ(a->node[0]->nr_slabs, 0);
    page *pg = alloc_page(GFP_KERNEL);
    host_printk_clear();
    kmem_cache_free(a, page_address(pg));
    EXPECT_NE(host_printk_output().find("virt_to_cache: Object is not a Slab page!\n"), std::string::npos);
    // The refused free left the page with the test, which still has to give it back itself.
    __free_page(pg);
    kmem_cache_destroy(a);
    kmem_cache_destroy(b);
}

TEST_F(Slub, EmptySlabsAreReleasedBeyondMinPartial)
{
    kmem_cache *s = kmem_cache_create("release", 512, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    unsigned int per = oo_objects(s->oo);
    std::vector<void *> objs;
    // Enough objects to fill 40 slabs completely, so none of them is on a partial list when the
    // frees begin.
    for (unsigned int i = 0; i < per * 40; i++)
        objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
    EXPECT_GE(s->node[0]->nr_slabs, 40);
    // Free everything from the other CPU: full slabs go to that CPU's
    // partial chain, which unloads past cpu_partial; empties beyond
    // min_partial are given back.
    host_set_cpu(1);
    for (void *o : objs)
        kmem_cache_free(s, o);
    int objects = 0, slabs = 0;
    kmem_cache_cpu_partial_stats(s, 1, &objects, &slabs);
    EXPECT_LE((unsigned int)slabs, s->cpu_partial);
    host_set_cpu(0);
    // This runs on CPU 0 although CPU 1 holds the cached slabs. The count can only reach zero if
    // shrinking flushes the lists of the other CPU too.
    kmem_cache_shrink(s);
    EXPECT_EQ(s->node[0]->nr_slabs, 0);
    EXPECT_EQ(kmem_cache_count_partial(s), 0u);
    kmem_cache_destroy(s);
}

TEST_F(Slub, RandomWorkloadAgainstModel)
{
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(777);
    setup_slab_nomerge(nullptr); // the model's caches start empty
    std::vector<kmem_cache *> caches;
    for (unsigned int sz : {8u, 24u, 96u, 200u, 700u, 3000u})
        caches.push_back(kmem_cache_create("rnd", sz, 0, sz > 100 ? SLAB_HWCACHE_ALIGN : 0, nullptr));
    struct Obj {
        size_t size;
        kmem_cache *cache; // nullptr: kmalloc
        uint8_t tag;
    };
    // Ordered by address, so a new object needs checking only against its two neighbours to rule
    // out an overlap with any live one.
    std::map<uintptr_t, Obj> live;
    // Pages parked on per-CPU lists are not in the global free count. Draining here and again at
    // the end makes the two counts comparable.
    drain_all_pages(nullptr);
    const unsigned long free0 = global_free_pages();
    for (int step = 0; step < 40000; step++) {
        // The CPU changes at random between steps, so objects are often freed on another CPU than
        // the one that allocated them.
        host_set_cpu(rng() % 2);
        // An empty model forces an allocation, which also keeps the free branch from taking a
        // remainder by zero. At 52 in 100 the live set grows slowly, by roughly 1600 objects over
        // the run.
        if (live.empty() || rng() % 100 < 52) {
            Obj o;
            void *p;
            if (rng() % 2) {
                o.cache = caches[rng() % caches.size()];
                o.size = o.cache->object_size;
                p = kmem_cache_alloc(o.cache, GFP_KERNEL);
            } else {
                o.cache = nullptr;
                // Nine in ten sizes are from 1 to 600 bytes, the rest from 1 to 20000, so some
                // requests pass 8192 bytes and go to the page allocator.
                o.size = 1 + rng() % (rng() % 10 ? 600 : 20000);
                p = __kmalloc(o.size, GFP_KERNEL);
            }
            ASSERT_NE(p, nullptr);
            uintptr_t a = (uintptr_t)p;
            // The first live object at or above the new address. An address handed out twice is
            // found here as well: next->first equals a, which is less than a + o.size.
            auto next = live.lower_bound(a);
            if (next != live.end()) {
                ASSERT_GE(next->first, a + o.size) << "overlap";
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.size, a) << "overlap";
            }
            if (o.cache) {
                ASSERT_EQ(a % o.cache->align, 0u);
            }
            ASSERT_GE(__ksize(p), o.size);
            o.tag = (uint8_t)rng();
            memset(p, o.tag, o.size);
            live[a] = o;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const uint8_t *m = (const uint8_t *)it->first;
            // Every seventh byte is enough to sample the object. As 7 shares no factor with 8, the
            // probes move through all positions within a word instead of hitting the same one.
            for (size_t i = 0; i < it->second.size; i += 7)
                ASSERT_EQ(m[i], it->second.tag) << "object changed while live";
            if (it->second.cache)
                kmem_cache_free(it->second.cache, (void *)it->first);
            else
                kfree((void *)it->first);
            live.erase(it);
        }
    }
    for (auto &kv : live) {
        if (kv.second.cache)
            kmem_cache_free(kv.second.cache, (void *)kv.first);
        else
            kfree((void *)kv.first);
    }
    for (kmem_cache *s : caches) {
        // Empty slabs may be kept for reuse, so the count says something about leaks only after a
        // shrink.
        kmem_cache_shrink(s);
        EXPECT_EQ(s->node[0]->nr_slabs, 0);
        kmem_cache_destroy(s);
    }
    // Only the kmalloc caches' retained slabs remain outside the free pool.
    long kept = 0;
    // Adds up the pages still held by the caches: a slab of order 3 counts as 1 << 3 = 8 pages.
    // The test's own caches are already destroyed and no longer add to it.
    list_for_each(l, &slab_caches) {
        kmem_cache *s = list_entry(l, kmem_cache, list);
        kmem_cache_shrink(s);
        kept += s->node[0]->nr_slabs << oo_order(s->oo);
    }
    drain_all_pages(nullptr);
    // Large kmalloc blocks belong to no cache, so a leaked one would show up only here. The
    // difference is signed because shrinking can also release slabs that existed before free0 was
    // read, which makes it negative. 64 pages are allowed as slack.
    EXPECT_LE((long)free0 - (long)global_free_pages(), kept + 64);
    setup_slab_merge(nullptr);
}

TEST_F(Slub, TwoCpusExchangingObjects)
{
    // Two threads stand for two CPUs running at once; half of what each
    // allocates is freed by the other, so remote frees race with the
    // owner's allocations.
    kmem_cache *s = kmem_cache_create("xchg", 72, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    std::mutex qlock;
    std::vector<void *> queue;
    // Workers record failures in this flag, and the main thread checks it once both are joined.
    std::atomic<bool> failed{false};
    auto worker = [&](unsigned int cpu) {
        host_set_cpu(cpu);
        std::vector<void *> mine;
        for (int round = 0; round < 400; round++) {
            for (int i = 0; i < 64; i++) {
                uint32_t *p = (uint32_t *)kmem_cache_alloc(s, GFP_KERNEL);
                if (!p) {
                    failed = true;
                    return;
                }
                *p = 0x5a5a0000u | (uint32_t)i;
                // Odd rounds of the loop, 32 of the 64 objects, go to the shared queue; the even
                // ones stay with this worker.
                if (i % 2) {
                    std::lock_guard<std::mutex> g(qlock);
                    queue.push_back(p);
                } else {
                    mine.push_back(p);
                }
            }
            std::vector<void *> theirs;
            {
                std::lock_guard<std::mutex> g(qlock);
                // The whole queue is taken in one swap and freed outside the lock. Freeing under
                // qlock would hold the other worker back and hide the races this test is after.
                // The batch can include objects this worker queued itself.
                theirs.swap(queue);
            }
            for (void *p : theirs) {
                // Only the upper half is compared, since the lower half holds the loop index and
                // differs from object to object. An object handed out twice or overwritten by a
                // free pointer while queued can show up here.
                if ((*(uint32_t *)p & 0xffff0000u) != 0x5a5a0000u)
                    failed = true;
                kmem_cache_free(s, p);
            }
            for (void *p : mine)
                kmem_cache_free(s, p);
            mine.clear();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_FALSE(failed.load());
    // Each worker empties the queue after its last push, so objects are left here only if one
    // returned early on a failed allocation. Both threads are joined, so no lock is needed.
    for (void *p : queue)
        kmem_cache_free(s, p);
    kmem_cache_shrink(s);
    EXPECT_EQ(s->node[0]->nr_slabs, 0);
    kmem_cache_destroy(s);
}

// A new slab (its pages, its constructors) is made with interrupts on when
// the request may block and the caller had them on; otherwise with them
// masked. Either way the caller gets its own mask state back.
TEST_F(Slub, NewSlabsAreMadeWithInterruptsOnWhenTheRequestMayBlock)
{
    // Static because the constructor is passed as a plain function pointer, so the lambda cannot
    // capture; static locals are usable without that.
    static unsigned int masked, unmasked;
    kmem_cache *k = kmem_cache_create("test_irqs", 256, 0, 0, [](void *) { (irqs_disabled() ? masked : unmasked)++; });
    ASSERT_NE(k, nullptr);
    const unsigned int per_slab = oo_objects(k->oo);
    const struct {
        gfp_t gfp;
        bool caller_masked;
        bool ctor_masked;
    } cases[] = {
        {GFP_KERNEL, false, false},
        {GFP_KERNEL | __GFP_NOFAIL, false, false},
        {GFP_NOFS, false, false},
        {GFP_ATOMIC, false, true},
        {GFP_NOWAIT, false, true},
        {GFP_KERNEL, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.gfp << (c.caller_masked ? " masked" : ""));
        // The counters start at zero for each case, so they count the constructor calls of one new
        // slab.
        masked = unmasked = 0;
        unsigned long fl = 0;
        if (c.caller_masked)
            local_irq_save(fl);
        void *o = kmem_cache_alloc(k, c.gfp);
        // Read before the restore below, which would otherwise hide a mask state changed by the
        // allocation.
        bool after = irqs_disabled();
        if (c.caller_masked)
            local_irq_restore(fl);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(after, c.caller_masked);
        // All objects of the slab must be counted on one side and none on the other, so the mask
        // state may not change halfway through the constructors.
        EXPECT_EQ(c.ctor_masked ? masked : unmasked, per_slab);
        EXPECT_EQ(c.ctor_masked ? unmasked : masked, 0u);
        kmem_cache_free(k, o);
        // No slab is left, so that the next case makes a new one.
        kmem_cache_shrink(k);
        EXPECT_EQ(kmem_cache_count_partial(k), 0u);
    }
    EXPECT_FALSE(irqs_disabled());
    kmem_cache_destroy(k);
}

TEST_F(Slub, KreallocAndHelpers)
{
    char *p = (char *)kmalloc(10, GFP_KERNEL);
    strcpy(p, "abcdefghi");
    char *q = (char *)krealloc(p, 50, GFP_KERNEL);
    EXPECT_EQ(q, p) << "fits in the same 64-byte object";
    // 500 bytes no longer fit in 64, so the contents move to a larger object and the old one is
    // freed; p and q must not be used after this.
    char *r = (char *)krealloc(q, 500, GFP_KERNEL);
    EXPECT_STREQ(r, "abcdefghi");
    // Resizing to zero frees r, so there is no separate kfree for it.
    EXPECT_EQ(krealloc(r, 0, GFP_KERNEL), ZERO_SIZE_PTR);
    char *d = kstrdup("hello", GFP_KERNEL);
    EXPECT_STREQ(d, "hello");
    EXPECT_TRUE(kmem_valid_obj(d));
    kfree_sensitive(d);
    void *bulk[16];
    kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][7];
    // Index 7 is the 128-byte cache, 1 << 7. The call returns how many objects it delivered, and
    // the set below would shrink under 16 if one came twice.
    ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 16, bulk), 16);
    std::set<void *> uniq(bulk, bulk + 16);
    EXPECT_EQ(uniq.size(), 16u);
    kmem_cache_free_bulk(s, 16, bulk);
}

// ---------------------------------------------------------------------------
// vmalloc.

class Vmalloc : public Slub {
protected:
    void SetUp() override
    {
        // The slab allocator must be running first, because vmalloc keeps its bookkeeping in
        // allocated objects. The window must exist before vmalloc_init sets up the space in it.
        Slub::SetUp();
        mmtest::vmalloc_window(64 << 20);
        vmalloc_init();
    }
    void TearDown() override
    {
        // The reverse of SetUp: areas freed but not yet purged still belong to the window, so they
        // are cleared before it is released, and the arena beneath goes last.
        vm_purge_lazy();
        mmtest::vmalloc_window_release();
        Slub::TearDown();
    }
};

TEST_F(Vmalloc, MapsPagesContiguously)
{
    drain_all_pages(nullptr);
    unsigned long free0 = global_free_pages();
    char *v = (char *)vzalloc(10 * PAGE_SIZE + 5);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(is_vmalloc_addr(v));
    EXPECT_EQ((uintptr_t)v % PAGE_SIZE, 0u);
    // The request of 10 pages and 5 bytes takes 11 pages. The loop runs to the end of the
    // eleventh, so the part beyond the requested size must be zero as well.
    for (size_t i = 0; i < 11 * PAGE_SIZE; i += 512)
        ASSERT_EQ(v[i], 0);
    memset(v, 0x3c, 11 * PAGE_SIZE);
    // Each page of the range is the page the allocator handed out.
    for (int i = 0; i < 11; i++) {
        // Any address within a page finds it, hence the offset of 100. Reading the byte through
        // page_address shows that both mappings lead to the same memory.
        page *p = vmalloc_to_page(v + i * PAGE_SIZE + 100);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(((char *)page_address(p))[100], 0x3c);
    }
    vm_struct *vm = find_vm_area(v);
    ASSERT_NE(vm, nullptr);
    EXPECT_EQ(vm->nr_pages, 11u);
    EXPECT_EQ(vm->size, 12 * PAGE_SIZE); // guard page
    vfree(v);
    drain_all_pages(nullptr);
    EXPECT_LE((long)free0 - (long)global_free_pages(), 8); // bookkeeping objects only
}

// Whether the page at `va` of the window is mapped to RAM now.
bool window_page_mapped(const void *va)
{
    unsigned char resident = 0;
    // mincore wants a page-aligned address and fails if nothing is mapped there, which counts as
    // not mapped. A mapped page must also be resident, so the tests write to each page before
    // asking.
    if (mincore((void *)((uintptr_t)va & ~(PAGE_SIZE - 1)), PAGE_SIZE, &resident))
        return false;
    // Only the lowest bit of the result byte is defined.
    return resident & 1;
}

// vfree and vunmap take the range's entries away at once, before the pages
// go back; the TLB flush alone waits for the purge, which covers the range.
TEST_F(Vmalloc, FreeUnmapsAtOnceAndDefersOnlyTheTlbFlush)
{
    // Clears whatever earlier frees left waiting, so that the single flush expected below belongs
    // to the two areas of this test.
    vm_purge_lazy();
    const unsigned long flushes = mmtest::tlb_flushes.count;
    char *v = (char *)vmalloc(3 * PAGE_SIZE);
    ASSERT_NE(v, nullptr);
    memset(v, 0x5a, 3 * PAGE_SIZE);
    page *pages[2];
    // The loop variable is a reference, so the assignment inside the macro fills the array itself.
    for (page *&p : pages)
        ASSERT_NE(p = alloc_page(GFP_KERNEL), nullptr);
    char *m = (char *)vmap(pages, 2, 0, 0);
    ASSERT_NE(m, nullptr);
    m[0] = m[PAGE_SIZE] = 1;
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(window_page_mapped(v + i * PAGE_SIZE)) << i;
    ASSERT_TRUE(window_page_mapped(m) && window_page_mapped(m + PAGE_SIZE));

    vfree(v);
    vunmap(m);
    for (int i = 0; i < 3; i++)
        EXPECT_FALSE(window_page_mapped(v + i * PAGE_SIZE)) << i;
    EXPECT_FALSE(window_page_mapped(m));
    EXPECT_FALSE(window_page_mapped(m + PAGE_SIZE));
    EXPECT_EQ(mmtest::tlb_flushes.count, flushes);
    // vmap only borrows its pages: vunmap removes the mapping and the caller still has to free
    // them, unlike vfree, which returns its own.
    for (page *p : pages)
        __free_page(p);

    vm_purge_lazy();
    EXPECT_EQ(mmtest::tlb_flushes.count, flushes + 1);
    // Either area may lie lower in the window, so the range is taken from the minimum and maximum.
    // One flush has to span both.
    uintptr_t lo = std::min((uintptr_t)v, (uintptr_t)m);
    uintptr_t hi = std::max((uintptr_t)v + 3 * PAGE_SIZE, (uintptr_t)m + 2 * PAGE_SIZE);
    EXPECT_LE(mmtest::tlb_flushes.start, lo);
    EXPECT_GE(mmtest::tlb_flushes.end, hi);
    // Nothing waits: nothing to flush.
    vm_purge_lazy();
    EXPECT_EQ(mmtest::tlb_flushes.count, flushes + 1);
}

TEST_F(Vmalloc, RefusalsAndBadFrees)
{
    host_printk_clear();
    EXPECT_EQ(vmalloc((totalram_pages() + 1) * PAGE_SIZE), nullptr);
    EXPECT_NE(host_printk_output().find("vmalloc error: size "), std::string::npos);
    EXPECT_NE(host_printk_output().find(", exceeds total pages"), std::string::npos);

    char *v = (char *)vmalloc(PAGE_SIZE);
    ASSERT_NE(v, nullptr);
    host_printk_clear();
    // 16 bytes into the page is not page-aligned, so the address is rejected before any area is
    // looked up.
    vfree(v + 16);
    EXPECT_NE(host_printk_output().find("Trying to vfree() bad address ("), std::string::npos);
    EXPECT_NE(find_vm_area(v), nullptr) << "nothing freed";
    host_printk_clear();
    // This one is aligned, but the area covers just one page and its guard page, so four pages on
    // is outside it and the lookup finds nothing.
    vfree(v + PAGE_SIZE * 4);
    EXPECT_NE(host_printk_output().find("Trying to vfree() nonexistent vm area ("), std::string::npos);
    vfree(v);
    // The area is gone from the lookup at once, even though its address range may still wait for a
    // purge.
    EXPECT_EQ(find_vm_area(v), nullptr);
}

TEST_F(Vmalloc, WindowExhaustionPurgesLazyAreas)
{
    // 64 MiB window: 7 MiB areas (plus guard) fit 9 at a time. Freed ones
    // stay unpurged until space runs out, then are reused.
    std::set<uintptr_t> seen;
    for (int round = 0; round < 30; round++) {
        // Thirty rounds ask for 210 MiB of address space in total, far more than the window has,
        // so without a purge the tenth round would already fail.
        void *v = vmalloc(7 << 20);
        ASSERT_NE(v, nullptr) << round;
        seen.insert((uintptr_t)v);
        vfree(v);
    }
    EXPECT_LE(seen.size(), 9u);
    // With everything busy, a request fails with the vmap message.
    std::vector<void *> busy;
    // Nine areas take 63 MiB of the 128 MiB arena, so the loop ends for want of address space, not
    // memory, and the vmap message is the one to expect.
    while (void *v = vmalloc(7 << 20))
        busy.push_back(v);
    EXPECT_EQ(busy.size(), 9u);
    EXPECT_NE(host_printk_output().find("vmap allocation for size "), std::string::npos);
    for (void *v : busy)
        vfree(v);
}

TEST_F(Vmalloc, InfoListsEveryArea)
{
    void *a = vmalloc(3 * PAGE_SIZE);
    // 3000 page pointers of 8 bytes are 24000 bytes, more than one page, which is why the array
    // gets an area of its own and the line ends in vpages.
    void *b = vmalloc(PAGE_SIZE * 3000); // page array itself vmalloc'ed
    page *pg[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
    void *m = vm_map_ram(pg, 2, -1);
    void *c = vmalloc(PAGE_SIZE);
    vfree(c); // left unpurged
    char buf[4096];
    size_t n = vmallocinfo_show(buf, sizeof buf);
    std::string info(buf, n);
    // 3 pages plus the guard page are 4 * 4096 = 16384. Two lines below show 8192 for different
    // reasons: vm_map_ram has two mapped pages, the unpurged area one page and its guard.
    EXPECT_NE(info.find("   16384 "), std::string::npos) << info; // 3 pages + guard
    EXPECT_NE(info.find(" pages=3 vmalloc\n"), std::string::npos) << info;
    EXPECT_NE(info.find(" pages=3000 vmalloc vpages\n"), std::string::npos) << info;
    EXPECT_NE(info.find("    8192 vm_map_ram\n"), std::string::npos) << info;
    EXPECT_NE(info.find("    8192 unpurged vm_area\n"), std::string::npos) << info;
    // The count must match the one given to vm_map_ram, and the mapping goes before the pages
    // under it are freed.
    vm_unmap_ram(m, 2);
    __free_page(pg[0]);
    __free_page(pg[1]);
    vfree(a);
    vfree(b);
}

TEST_F(Vmalloc, FixedReservationsAreSkipped)
{
    // Reserve the second MiB of the window; allocations go around it.
    ASSERT_EQ(vmap_reserve_fixed(vmalloc_start + (1 << 20), 1 << 20, nullptr), 0);
    // The range lies one page inside the reservation just made, so the overlap is refused.
    EXPECT_EQ(vmap_reserve_fixed(vmalloc_start + (1 << 20) + PAGE_SIZE, PAGE_SIZE, nullptr), -EBUSY);
    std::vector<void *> v;
    // With its guard page each area takes 204 KiB, so at most five fit below the reservation.
    // Eight force the allocator to step over it.
    for (int i = 0; i < 8; i++) {
        void *p = vmalloc(200 << 10);
        ASSERT_NE(p, nullptr);
        uintptr_t a = (uintptr_t)p;
        // An area must end at or before the start of the reserved MiB or begin at or after its
        // end; anything else would overlap it.
        EXPECT_TRUE(a + (200 << 10) <= vmalloc_start + (1 << 20) || a >= vmalloc_start + (2 << 20)) << std::hex << a;
        v.push_back(p);
    }
    for (void *p : v)
        vfree(p);
}

TEST_F(Vmalloc, RandomWorkloadNoOverlap)
{
    std::mt19937 rng(99);
    std::map<uintptr_t, std::pair<size_t, uint8_t>> live;
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 100 < 55) {
            size_t sz = 1 + rng() % (rng() % 8 ? 20000 : 300000);
            char *v = (char *)vmalloc(sz);
            // A request may fail when the window has no gap large enough. That is no error here,
            // and the step is skipped.
            if (!v)
                continue;
            uintptr_t a = (uintptr_t)v;
            auto next = live.lower_bound(a);
            if (next != live.end()) {
                // The comparison uses the requested size, without rounding or guard page, so it
                // demands only that the usable bytes do not overlap.
                ASSERT_GE(next->first, a + sz);
            }
            if (next != live.begin()) {
                auto prev = std::prev(next);
                ASSERT_LE(prev->first + prev->second.first, a);
            }
            uint8_t tag = (uint8_t)rng();
            memset(v, tag, sz);
            live[a] = {sz, tag};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            const uint8_t *m = (const uint8_t *)it->first;
            ASSERT_EQ(m[0], it->second.second);
            // First and last byte are checked, so for an area of several pages both end pages must
            // still be mapped to the right memory. The size is at least 1, so the index cannot go
            // below zero.
            ASSERT_EQ(m[it->second.first - 1], it->second.second);
            vfree((void *)it->first);
            live.erase(it);
        }
    }
    for (auto &kv : live)
        vfree((void *)kv.first);
}

} // namespace
