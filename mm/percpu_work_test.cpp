// The allocators' per-CPU work with real threads: four CPUs' workers run
// page and object loads while another thread drains every CPU's page lists
// and flushes every CPU's slabs; a CPU taken down gives its pages and slabs
// back through its hot-plug steps.
#include <gtest/gtest.h>

#include <kavro/cpuhotplug.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/slub_def.h>
#include <kavro/workqueue.h>

#include <atomic>
#include <memory>
#include <vector>

#include "../kernel/kthread_test_env.h"
#include "test_arena.h"

using mmtest::Arena;

namespace {

constexpr unsigned int kCpus = 4;

// One machine for the whole program: the workers of the four CPUs outlive
// any one test.
Arena machine;
struct MachineUp : ::testing::Environment {
    void SetUp() override
    {
        machine.boot(64 << 20, 1 << 20, kCpus);
        kmem_cache_init();
        start_workqueues();
        ASSERT_EQ(mm_percpu_work_init(), 0);
    }
};
[[maybe_unused]] ::testing::Environment *const machine_up = ::testing::AddGlobalTestEnvironment(new MachineUp);

// A load that runs as work items on each CPU in turn (so that on every CPU
// one thing runs at a time, as on the machine), while the test thread keeps
// asking for the cross-CPU operation.
struct load_item {
    work_struct work;
    unsigned int cpu;
    void (*body)(load_item *);
    std::atomic<int> *wrong_cpu;
    std::atomic<int> *done;
};

void run_load(work_struct *w)
{
    load_item *it = container_of(w, load_item, work);
    if (smp_processor_id() != it->cpu)
        it->wrong_cpu->fetch_add(1);
    it->body(it);
    it->done->fetch_add(1);
}

template <typename Repeat>
int run_loads(void (*body)(load_item *), int items_per_cpu, Repeat repeat)
{
    std::atomic<int> wrong_cpu{0}, done{0};
    std::vector<std::unique_ptr<load_item>> items;
    for (int i = 0; i < items_per_cpu; i++)
        for (unsigned int cpu = 0; cpu < kCpus; cpu++) {
            items.emplace_back(new load_item{{}, cpu, body, &wrong_cpu, &done});
            INIT_WORK(&items.back()->work, run_load);
            queue_work_on((int)cpu, system_wq, &items.back()->work);
        }
    int total = items_per_cpu * (int)kCpus;
    while (done.load() < total)
        repeat();
    for (auto &it : items)
        flush_work(&it->work);
    return wrong_cpu.load();
}

// Pages handed out twice show as a second claim on the same frame.
std::vector<std::atomic<unsigned char>> *claimed;
std::atomic<int> double_claims;

void page_load(load_item *)
{
    for (int round = 0; round < 60; round++) {
        page *held[12];
        for (page *&p : held) {
            p = alloc_page(GFP_KERNEL);
            if (p && (*claimed)[(size_t)(p - mem_map)].exchange(1))
                double_claims.fetch_add(1);
        }
        for (page *p : held) {
            if (!p)
                continue;
            (*claimed)[(size_t)(p - mem_map)].store(0);
            __free_page(p);
        }
    }
}

unsigned long free_pages_everywhere()
{
    unsigned long n = global_free_pages();
    for (auto &z : mm_zones)
        for (auto &p : z.pcp)
            n += (unsigned long)p.count;
    return n;
}

TEST(PercpuWork, DrainAllPagesDrainsEachCpuOnItsOwnCpu)
{
    std::vector<std::atomic<unsigned char>> frames(mem_map_nr);
    claimed = &frames;
    double_claims = 0;
    drain_all_pages(nullptr);
    unsigned long before = free_pages_everywhere();
    int drains = 0;
    int wrong = run_loads(page_load, 40, [&] {
        drain_all_pages(nullptr);
        drains++;
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(drains, 0);
    EXPECT_EQ(double_claims.load(), 0);
    drain_all_pages(nullptr);
    for (auto &z : mm_zones)
        for (unsigned int cpu = 0; cpu < kCpus; cpu++)
            EXPECT_EQ(z.pcp[cpu].count, 0) << "zone " << (&z - mm_zones) << " cpu " << cpu;
    EXPECT_EQ(free_pages_everywhere(), before);
    claimed = nullptr;
}

// Objects carry a mark while allocated: a second allocation of a live
// object finds it.
constexpr unsigned long kLive = 0x5eed1e55ul;
constexpr unsigned long kFreed = 0xdead0bbeul;
kmem_cache *load_cache;
std::atomic<int> double_objects;

void object_load(load_item *)
{
    for (int round = 0; round < 60; round++) {
        void *held[24];
        for (void *&o : held) {
            o = kmem_cache_alloc(load_cache, GFP_KERNEL);
            if (o && __atomic_exchange_n((unsigned long *)o, kLive, __ATOMIC_RELAXED) == kLive)
                double_objects.fetch_add(1);
        }
        for (void *o : held) {
            if (!o)
                continue;
            __atomic_store_n((unsigned long *)o, kFreed, __ATOMIC_RELAXED);
            kmem_cache_free(load_cache, o);
        }
    }
}

TEST(PercpuWork, ShrinkFlushesEachCpuOnItsOwnCpu)
{
    load_cache = kmem_cache_create("percpu_work_load", 64, 0, 0, nullptr);
    ASSERT_NE(load_cache, nullptr);
    double_objects = 0;
    int shrinks = 0;
    int wrong = run_loads(object_load, 40, [&] {
        kmem_cache_shrink(load_cache);
        shrinks++;
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(shrinks, 0);
    EXPECT_EQ(double_objects.load(), 0);
    kmem_cache_shrink(load_cache);
    for (unsigned int cpu = 0; cpu < kCpus; cpu++)
        EXPECT_FALSE(slub_cpu_has_slabs(load_cache, cpu)) << cpu;
    host_printk_clear();
    kmem_cache_destroy(load_cache);
    EXPECT_EQ(host_printk_output().find("Slab cache still has objects"), std::string::npos) << host_printk_output();
    load_cache = nullptr;
}

TEST(PercpuWork, DeadCpuGivesItsPagesAndSlabsBack)
{
    EXPECT_STREQ(cpuhp_state_name(CPUHP_SLUB_DEAD), "slub:dead");
    EXPECT_STREQ(cpuhp_state_name(CPUHP_PAGE_ALLOC_DEAD), "mm/page_alloc:pcp");
    kmem_cache *s = kmem_cache_create("percpu_work_dead", 128, 0, 0, nullptr);
    ASSERT_NE(s, nullptr);
    const unsigned int cpu = 3;
    ASSERT_EQ(cpuhp_drive(cpu, CPUHP_BRINGUP_CPU - 1), 0);
    // What CPU 3 leaves behind: pages on its lists, its current slab.
    host_set_cpu(cpu);
    page *pages[8];
    for (page *&p : pages)
        ASSERT_NE(p = alloc_page(GFP_KERNEL), nullptr);
    for (page *p : pages)
        __free_page(p);
    void *obj = kmem_cache_alloc(s, GFP_KERNEL);
    ASSERT_NE(obj, nullptr);
    kmem_cache_free(s, obj);
    host_set_cpu(0);
    ASSERT_TRUE(pcp_has_pages(cpu, nullptr));
    ASSERT_TRUE(slub_cpu_has_slabs(s, cpu));

    ASSERT_EQ(cpuhp_drive(cpu, CPUHP_OFFLINE), 0);
    EXPECT_FALSE(pcp_has_pages(cpu, nullptr));
    EXPECT_FALSE(slub_cpu_has_slabs(s, cpu));
    host_printk_clear();
    kmem_cache_destroy(s);
    EXPECT_EQ(host_printk_output().find("Slab cache still has objects"), std::string::npos) << host_printk_output();
}

} // namespace
