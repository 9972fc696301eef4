// Early I/O mappings: a device needed before the kernel's page tables exist
// (the boot console) is reached through one 2 MiB block entered directly in
// the initial translation tables.
#include <asm/early_io.h>
#include <asm/early_mmu.h>
#include <asm/procinfo.h>

namespace {
u64 mapped_block; // physical block base + 1; 0 when the slot is free
}

void *early_io_map(phys_addr_t phys, size_t size)
{
    u64 base = phys & ~(u64)(SECTION_SIZE_2M - 1);
    // A block descriptor holds a 40-bit output address.
    if (size == 0 || (phys >> 40) || ((phys + size - 1) & ~(u64)(SECTION_SIZE_2M - 1)) != base)
        return nullptr; // must fit in one block
    if (mapped_block && mapped_block != base + 1)
        return nullptr; // the one early slot is taken by another block
    if (!mapped_block) {
        // The second-level pages follow the first-level page; the entry for
        // EARLY_IO_VIRT lies in the page of the top GiB.
        volatile u64 *l2 = (volatile u64 *)(EARLY_TABLES_VIRT + 0x1000);
        u32 flags = boot_processor_record ? boot_processor_record->io_mmuflags : PROC_IO_MMUFLAGS;
        // Device memory is never executable (XN and PXN).
        l2[EARLY_IO_VIRT >> 21] = base | flags | (3ull << 53);
        __asm__ __volatile__("dsb ishst\n\t"
                             "mcr p15, 0, %0, c8, c7, 0\n\t"
                             "dsb ish\n\tisb" ::"r"(0)
                             : "memory");
        mapped_block = base + 1;
    }
    return (void *)(uintptr_t)(EARLY_IO_VIRT + (u32)(phys - base));
}
