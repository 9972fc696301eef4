// A boot self-test of the allocators' per-CPU work, enabled by the test-only
// parameter "kavro.mm_percpu_selftest" together with a Movable zone
// ("movablecore="), which nothing else uses at that point of the start-up:
// every online CPU leaves pages on its lists of that zone and a slab of a
// test cache; the drain and the shrink empty them all. The last CPU then
// leaves some again and goes down: its hot-plug steps give them back. The
// test cache's constructors tell whether new slabs of requests that may
// block were made with interrupts on.
#include <kavro/cpuhotplug.h>
#include <kavro/init.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

#include "internal.h"

namespace {

bool percpu_selftest;

int percpu_selftest_setup(char *)
{
    percpu_selftest = true;
    return 1;
}
__setup("kavro.mm_percpu_selftest", percpu_selftest_setup);

kmem_cache *test_cache;
unsigned int ctor_masked, ctor_unmasked;

void test_ctor(void *)
{
    if (irqs_disabled())
        __atomic_add_fetch(&ctor_masked, 1, __ATOMIC_RELAXED);
    else
        __atomic_add_fetch(&ctor_unmasked, 1, __ATOMIC_RELAXED);
}

zone *movable() { return &mm_zones[ZONE_MOVABLE]; }

struct leave_item {
    work_struct work;
    unsigned int ran_on;
    bool ok;
};

// Allocates and frees a few movable pages and one object where it runs:
// the pages stay on that CPU's lists, the slab stays that CPU's.
void leave_work(work_struct *work)
{
    leave_item *it = container_of(work, leave_item, work);
    it->ran_on = smp_processor_id();
    it->ok = true;
    page *pages[16];
    for (page *&p : pages) {
        p = alloc_page(GFP_HIGHUSER_MOVABLE);
        if (!p || page_zonenum(p) != ZONE_MOVABLE)
            it->ok = false;
    }
    for (page *p : pages)
        if (p)
            __free_page(p);
    void *obj = kmem_cache_alloc(test_cache, GFP_KERNEL);
    if (!obj)
        it->ok = false;
    kmem_cache_free(test_cache, obj);
}

// Through work bound to `cpu`: true when it ran there and left its share.
bool leave_on(unsigned int cpu)
{
    leave_item it{};
    INIT_WORK(&it.work, leave_work);
    schedule_work_on((int)cpu, &it.work);
    flush_work(&it.work);
    return it.ok && it.ran_on == cpu;
}

unsigned long holding_pages()
{
    unsigned long mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu) && pcp_has_pages(cpu, movable()))
            mask |= 1ul << cpu;
    return mask;
}

unsigned long holding_slabs()
{
    unsigned long mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu) && slub_cpu_has_slabs(test_cache, cpu))
            mask |= 1ul << cpu;
    return mask;
}

void take_last_cpu_down()
{
    unsigned int last = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu))
            last = cpu;
    if (!last)
        return;
    bool left = leave_on(last) && pcp_has_pages(last, movable()) && slub_cpu_has_slabs(test_cache, last);
    int down = remove_cpu(last);
    bool pages_back = !pcp_has_pages(last, movable());
    bool slabs_back = !slub_cpu_has_slabs(test_cache, last);
    int up = add_cpu(last);
    pr_info("mm per-CPU self-test: CPU %u left pages and a slab: %s; down (%d): pages %s, slabs %s; up (%d)\n",
            last, left ? "yes" : "no", down, pages_back ? "given back" : "stranded",
            slabs_back ? "given back" : "stranded", up);
}

int mm_percpu_selftest()
{
    if (!percpu_selftest)
        return 0;
    if (!populated_zone(movable())) {
        pr_err("mm per-CPU self-test: no Movable zone FAILED\n");
        return 0;
    }
    test_cache = kmem_cache_create("mm_percpu_test", 192, 0, 0, test_ctor);
    if (!test_cache) {
        pr_err("mm per-CPU self-test: no test cache FAILED\n");
        return 0;
    }
    unsigned long online = 0, ran = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        online |= 1ul << cpu;
        if (leave_on(cpu))
            ran |= 1ul << cpu;
    }
    unsigned long pages = holding_pages(), slabs = holding_slabs();
    drain_all_pages(movable());
    kmem_cache_shrink(test_cache);
    pr_info("mm per-CPU self-test: work ran on CPUs %#lx of %#lx; pages on CPUs %#lx, after the drain on %#lx; "
            "slabs on CPUs %#lx, after the shrink on %#lx\n",
            ran, online, pages, holding_pages(), slabs, holding_slabs());
    take_last_cpu_down();
    pr_info("mm per-CPU self-test: constructors of blocking requests ran with interrupts %s\n",
            ctor_masked ? "masked" : ctor_unmasked ? "on" : "(none ran)");
    kmem_cache_destroy(test_cache);
    test_cache = nullptr;
    return 0;
}
late_initcall(mm_percpu_selftest);

} // namespace
