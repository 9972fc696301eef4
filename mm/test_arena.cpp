// The architecture half of vmalloc for the host tests: the window is a
// reserved range of the test process, and mapping a page maps the page's
// part of the RAM file there.
#include "test_arena.h"

#include <kavro/errno.h>
#include <kavro/vmalloc.h>

namespace mmtest {
int ram_fd = -1;
tlb_flush_record tlb_flushes;
static void *window;
static size_t window_size;

void vmalloc_window(size_t bytes)
{
    window = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    window_size = bytes;
    vmalloc_start = (unsigned long)window;
    vmalloc_end = vmalloc_start + bytes;
}

void vmalloc_window_release()
{
    if (window)
        munmap(window, window_size);
    window = nullptr;
}
} // namespace mmtest

int arch_vmap_page(unsigned long va, phys_addr_t pa, bool)
{
    void *r = mmap((void *)va, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, mmtest::ram_fd,
                   (off_t)(pa - mmtest::kRamBase));
    return r == MAP_FAILED ? -ENOMEM : 0;
}

void arch_vunmap_range(unsigned long va, unsigned long size)
{
    mmap((void *)va, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

// No TLB here: the unmapping took effect already; the flushes are recorded.
void arch_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    mmtest::tlb_flushes.count++;
    mmtest::tlb_flushes.start = start;
    mmtest::tlb_flushes.end = end;
}
