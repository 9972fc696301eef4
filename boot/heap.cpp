// The bump heap the XZ decoder allocates from while the kernel is unpacked.
// Blocks are never reused one by one: freeing only counts down, and the heap
// starts over once every block is back.
#include "runtime.h"

#include <kavro/slab.h>

namespace {
uintptr_t heap_start_addr;
uintptr_t heap_end_addr;
uintptr_t next_free;
unsigned live;
} // namespace

extern "C" {

void heap_init(uintptr_t start, uintptr_t end)
{
    heap_start_addr = start;
    heap_end_addr = end;
    next_free = start;
    live = 0;
}

void *heap_alloc(long size)
{
    if (size < 0)
        return nullptr;
    uintptr_t p = (next_free + 3) & ~(uintptr_t)3;
    uintptr_t end = p + (uintptr_t)size;
    if (end < p) { // wrapped around the address space
        next_free = heap_end_addr;
        return nullptr;
    }
    // A failed request still moves the next free address: the heap has no
    // way to give room back but the reset when every block is freed.
    next_free = end;
    if (next_free > heap_end_addr - 1)
        return nullptr;
    live++;
    return (void *)p;
}

void heap_free(void *p)
{
    if (p && live && --live == 0)
        next_free = heap_start_addr;
}

uintptr_t heap_next_free() { return next_free; }
unsigned heap_live_count() { return live; }

// The decoder's allocator.
void *kmalloc(size_t size, gfp_t) { return size > 0x7fffffffu ? nullptr : heap_alloc((long)size); }
void kfree(const void *p) { heap_free(const_cast<void *>(p)); }

} // extern "C"
