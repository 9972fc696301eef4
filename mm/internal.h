// Declarations shared by the files of mm/ and nobody else.
#pragma once

#include <kavro/mm.h>

// The first physical address above the direct map: memory beyond it cannot
// be reached through phys_to_virt.
extern phys_addr_t mm_lowmem_end;
static inline phys_addr_t mm_lowmem_limit() { return mm_lowmem_end; }

// Hands one boot page, or the pages [spfn, epfn), to the buddy lists;
// returns the number of pages released.
void mm_free_boot_page(page *p);
unsigned long mm_free_boot_range(unsigned long spfn, unsigned long epfn);

// A message rate limit: at most `burst` messages per `interval_ms`;
// suppressed ones are counted.
struct mm_ratelimit {
    unsigned long interval_ms;
    int burst;
    int printed;
    unsigned long missed;
    unsigned long begin;
    bool started;
};
// True when a message may be printed now; `missed_out` receives the number
// of messages suppressed in the window that just ended (0 if none).
bool mm_ratelimit_ok(mm_ratelimit *rs, unsigned long *missed_out);

// A small pseudo-random source for the hardening values of the object
// allocator (no entropy pool exists at the point caches are made).
unsigned long mm_random_ulong();

// Slab accounting hooks used by the page allocator's reports.
unsigned long mm_slab_reclaimable_pages();
unsigned long mm_slab_unreclaimable_pages();

// Whether the current task is real-time and not in interrupt context;
// the scheduler does not exist yet, so nothing is real-time.
static inline bool mm_rt_task_outside_irq() { return false; }

// Per-CPU lists of the page allocator: whether a CPU holds pages (of one
// zone, or of any), and the drain of the calling CPU's own lists.
bool pcp_has_pages(unsigned int cpu, zone *only);
void drain_local_pages(zone *only);

// Per-CPU slabs of the object allocator: whether a CPU holds slabs of a
// cache, the flush of the calling CPU's own, and the flush of every cache's
// slabs of a CPU that is dead.
struct kmem_cache;
bool slub_cpu_has_slabs(kmem_cache *s, unsigned int cpu);
void slub_flush_local(kmem_cache *s);
void slub_flush_dead_cpu(unsigned int cpu);

// The work that must run on each CPU in turn: every CPU's lists are its
// own, so another CPU's are drained by work queued on that CPU. Installed
// once the workqueues exist (mm/percpu_work.cpp); until then only the boot
// CPU runs and the callers do the work in place.
struct mm_percpu_work_ops {
    // Drains the page lists of every online CPU holding pages, on that CPU,
    // and waits for all.
    void (*drain_all_pages)(zone *only);
    // Flushes the CPU slabs of `s` on every online CPU holding some, on
    // that CPU, and waits for all.
    void (*flush_all_slabs)(kmem_cache *s);
};
extern const mm_percpu_work_ops *mm_percpu_work;
// Makes the two workqueues, registers the hot-plug steps and installs the
// work above (an early init call; the host tests call it themselves).
int mm_percpu_work_init();
