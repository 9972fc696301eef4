// The initial long-descriptor translation tables built by the entry code
// before the MMU is on, and the instruction patches applied at the same time.
#pragma once

#define PAGE_OFFSET 0xc0000000u
#define TEXT_OFFSET 0x8000u
#define KERNEL_IMAGE_VIRT (PAGE_OFFSET + TEXT_OFFSET)
// The tables lie in the 0x5000 bytes below the image.
#define EARLY_TABLES_SIZE 0x5000u
#define EARLY_TABLES_VIRT (KERNEL_IMAGE_VIRT - EARLY_TABLES_SIZE)
// The device tree is reached through two 2 MiB blocks at this address.
#define FDT_FIXED_VIRT 0xff800000u
#define FDT_FIXED_SIZE 0x400000u
// Early I/O mappings (the boot console) use the 2 MiB blocks from here on,
// below the block that will hold the high vectors.
#define EARLY_IO_VIRT 0xffc00000u
#define EARLY_IO_BLOCKS 1u

#define SECTION_SIZE_2M 0x200000u
#define TABLE_DESC_KERNEL (3ull | (1ull << 55))

#ifndef __ASSEMBLER__
#include <kavro/types.h>

struct early_map_request {
    u64 tables_phys;      // physical address of the 0x5000-byte area
    u64 ram_start;        // physical RAM start
    u32 idmap_start;      // physical range of the MMU-on code
    u32 idmap_end;
    u32 kernel_virt_end;  // one past the last byte of the zero-initialised data
    u32 mm_mmuflags;      // block attributes for kernel RAM (from the record)
    u64 fdt_phys;         // 0: no device tree
};

extern "C" {
// Zeroes `tables` (EARLY_TABLES_SIZE bytes, written through this pointer)
// and fills them as described by `req`; returns the physical end of the
// blocks mapped for the kernel. Runs with the MMU off.
u64 early_tables_build(u64 *tables, const early_map_request *req);

// The TTBCR value and the TTBR1 address the set-up routine chooses for
// tables at `tables_phys`.
u32 early_ttbcr_value(u64 tables_phys);
u64 early_ttbr1_value(u64 tables_phys);

// Instruction patching. Entries of both tables hold the link-time address
// of the instruction; `delta` converts one into the address to write.
struct smp_patch {
    u32 insn_virt;
    u32 replacement;
};
void apply_smp_patches(const smp_patch *begin, const smp_patch *end, u32 delta);
// Rewrites the immediate of each recorded MOVW with the upper 16 bits of
// the physical-to-virtual offset.
void apply_pv_patches(const u32 *begin, const u32 *end, u32 delta, u32 pv_offset_low);
// One MOVW with its 16-bit immediate replaced.
u32 pv_patch_movw(u32 insn, u32 imm16);
}
#endif
