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
