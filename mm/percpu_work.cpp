// The allocators' work on each CPU in turn. A CPU's page lists and slabs
// are its own (changed only there, with interrupts off), so another CPU's
// are drained by work queued on that CPU: the page lists through the
// workqueue "mm_percpu_wq", the slabs through "slub_flushwq". A dead CPU
// runs nothing any more; its hot-plug steps "mm/page_alloc:pcp" and
// "slub:dead" give its pages and slabs back from the control CPU.
#include <kavro/cpuhotplug.h>
#include <kavro/init.h>
#include <kavro/mm_cpu.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/workqueue.h>

#include "internal.h"

[[noreturn]] void mm_panic(const char *msg);

workqueue_struct *mm_percpu_wq;
workqueue_struct *slub_flushwq;

namespace {

struct pcpu_drain {
    zone *only;
    work_struct work;
};
pcpu_drain pcpu_drains[NR_CPUS];
// One drain of all CPUs at a time: the items are reused.
DEFINE_MUTEX(pcpu_drain_mutex);

void drain_local_pages_wq(work_struct *work)
{
    // A worker of a CPU that went down meanwhile runs elsewhere: it drains
    // the CPU it runs on, and the dead CPU's step drains the rest.
    drain_local_pages(container_of(work, pcpu_drain, work)->only);
}

void drain_all_pages_wq(zone *only)
{
    mutex_lock(&pcpu_drain_mutex);
    unsigned long queued = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu) || !pcp_has_pages(cpu, only))
            continue;
        pcpu_drain &d = pcpu_drains[cpu];
        d.only = only;
        INIT_WORK(&d.work, drain_local_pages_wq);
        queue_work_on((int)cpu, mm_percpu_wq, &d.work);
        queued |= 1ul << cpu;
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (queued & (1ul << cpu))
            flush_work(&pcpu_drains[cpu].work);
    mutex_unlock(&pcpu_drain_mutex);
}

struct slub_flush {
    kmem_cache *s;
    work_struct work;
};
slub_flush slub_flushes[NR_CPUS];
DEFINE_MUTEX(slub_flush_mutex);

void flush_cpu_slab_wq(work_struct *work) { slub_flush_local(container_of(work, slub_flush, work)->s); }

// Under the hot-plug read lock: no CPU comes or goes while its item waits.
void flush_all_slabs_wq(kmem_cache *s)
{
    cpus_read_lock();
    mutex_lock(&slub_flush_mutex);
    unsigned long queued = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu) || !slub_cpu_has_slabs(s, cpu))
            continue;
        slub_flush &f = slub_flushes[cpu];
        f.s = s;
        INIT_WORK(&f.work, flush_cpu_slab_wq);
        queue_work_on((int)cpu, slub_flushwq, &f.work);
        queued |= 1ul << cpu;
    }
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (queued & (1ul << cpu))
            flush_work(&slub_flushes[cpu].work);
    mutex_unlock(&slub_flush_mutex);
    cpus_read_unlock();
}

int page_alloc_cpu_dead(unsigned int cpu)
{
    drain_pages(cpu);
    return 0;
}

int slub_cpu_dead(unsigned int cpu)
{
    slub_flush_dead_cpu(cpu);
    return 0;
}

constinit const mm_percpu_work_ops percpu_work_ops = {drain_all_pages_wq, flush_all_slabs_wq};

} // namespace

// Once the workqueues run, before the secondary CPUs come up.
int mm_percpu_work_init()
{
    if (mm_percpu_wq)
        return 0;
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
    slub_flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
    if (!mm_percpu_wq || !slub_flushwq)
        mm_panic("mm_percpu_work_init: out of memory for the per-CPU workqueues\n");
    int ret = cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);
    if (!ret)
        ret = cpuhp_setup_state_nocalls(CPUHP_PAGE_ALLOC_DEAD, "mm/page_alloc:pcp", nullptr, page_alloc_cpu_dead);
    if (ret)
        pr_err("mm_percpu_work_init: hot-plug state not registered (%d)\n", ret);
    __atomic_store_n(&mm_percpu_work, &percpu_work_ops, __ATOMIC_RELEASE);
    return 0;
}
early_initcall(mm_percpu_work_init);
