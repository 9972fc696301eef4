// Virtually contiguous kernel memory: vmalloc areas over single pages, and
// the virtual ranges of I/O mappings.
#pragma once

#include <kavro/gfp.h>
#include <kavro/page.h>
#include <kavro/types.h>

#define VM_IOREMAP 0x00000001u
#define VM_ALLOC 0x00000002u
#define VM_MAP 0x00000004u
#define VM_USERMAP 0x00000008u
#define VM_DMA_COHERENT 0x00000010u
#define VM_UNINITIALIZED 0x00000020u
#define VM_NO_GUARD 0x00000040u
#define VM_MAP_RAM 0x00000800u // a small vm_map_ram mapping
#define VM_VPAGES 0x00000400u // the page array itself is vmalloc'ed

struct vm_struct {
    vm_struct *next;
    void *addr;
    unsigned long size;      // including the guard page
    unsigned long flags;
    page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
};

// The architecture's half: the virtual window and the page-table updates.
// The window is [vmalloc_start, vmalloc_end); the mapping hooks return 0 or
// a negative error.
extern unsigned long vmalloc_start, vmalloc_end;
int arch_vmap_page(unsigned long va, phys_addr_t pa, bool io);
// Clears the entries of [va, va + size) without flushing the TLB.
void arch_vunmap_range(unsigned long va, unsigned long size);
// Flushes the TLB entries of [start, end) on every CPU.
void arch_flush_tlb_kernel_range(unsigned long start, unsigned long end);

extern "C" {
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_no_huge(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp);
void vfree(const void *addr);
void *vmap(page **pages, unsigned int count, unsigned long flags, unsigned int prot);
void vunmap(const void *addr);
void *vm_map_ram(page **pages, unsigned int count, int node);
void vm_unmap_ram(const void *mem, unsigned int count);
page *vmalloc_to_page(const void *addr);
}

bool is_vmalloc_addr(const void *x);
// Reserves a range of the window (I/O maps); the caller maps it.
vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
vm_struct *find_vm_area(const void *addr);
// Unlinks and returns the area at addr (its range goes to the purge list).
vm_struct *remove_vm_area(const void *addr);
// Takes the fixed range [start, start + size) of the window out of use (a
// fixed mapping such as the PCI I/O ports); -EBUSY when it is not free.
int vmap_reserve_fixed(unsigned long start, unsigned long size, const void *caller);
// The "vmallocinfo" text into buf (at most len bytes, NUL-terminated);
// returns its length.
size_t vmallocinfo_show(char *buf, size_t len);
// Frees lazily released ranges now.
void vm_purge_lazy();
// Start-up: the window must be set by the architecture first.
void vmalloc_init();
