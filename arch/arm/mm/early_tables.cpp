// The initial translation tables and the boot-time instruction patches.
//
// This file runs before the MMU is on, at an address that is not its link
// address: it must not read or write any global, use jump tables or the
// stack protector (its build flags see to the last two).
#include <asm/early_mmu.h>

namespace {

constexpr u32 L2_ENTRIES_OFFSET = 512; // the second-level pages follow one 4 KiB page

inline void set_block(u64 *l2, u32 va, u64 pa, u32 flags)
{
    l2[va >> 21] = (pa & ~(u64)(SECTION_SIZE_2M - 1)) | flags;
}

} // namespace

extern "C" {

u64 early_tables_build(u64 *tables, const early_map_request *req)
{
    for (u32 i = 0; i < EARLY_TABLES_SIZE / 8; i++)
        tables[i] = 0;

    // First level: four table descriptors, one per GiB, each pointing at the
    // second-level page that follows.
    for (u32 i = 0; i < 4; i++)
        tables[i] = (req->tables_phys + 0x1000u * (i + 1)) | TABLE_DESC_KERNEL;

    u64 *l2 = tables + L2_ENTRIES_OFFSET;
    const u32 flags = req->mm_mmuflags;

    // The MMU-on code, mapped 1:1.
    for (u32 b = req->idmap_start >> 21; b <= (req->idmap_end - 1) >> 21; b++)
        set_block(l2, b << 21, (u64)b << 21, flags);

    // The kernel: from PAGE_OFFSET up to the block with its last byte.
    u32 last = (req->kernel_virt_end - 1) >> 21;
    u32 blocks = 0;
    for (u32 b = PAGE_OFFSET >> 21; b <= last; b++, blocks++)
        set_block(l2, b << 21, req->ram_start + ((u64)(b - (PAGE_OFFSET >> 21)) << 21), flags);

    // The device tree: two blocks, so that a tree straddling a 2 MiB
    // boundary stays reachable.
    if (req->fdt_phys) {
        u64 base = req->fdt_phys & ~(u64)(SECTION_SIZE_2M - 1);
        set_block(l2, FDT_FIXED_VIRT, base, flags);
        set_block(l2, FDT_FIXED_VIRT + SECTION_SIZE_2M, base + SECTION_SIZE_2M, flags);
    }
    return req->ram_start + ((u64)blocks << 21);
}

u32 early_ttbcr_value(u64 tables_phys)
{
    u32 ttbcr = 0x80000000u | 0x3500u | 0x35000000u;
    // Split user and kernel halves at 0xC0000000 only when the tables'
    // physical frame lies at or below the frame of their virtual address.
    if ((tables_phys >> 12) <= (EARLY_TABLES_VIRT >> 12))
        ttbcr |= 0x20000u;
    return ttbcr;
}

u64 early_ttbr1_value(u64 tables_phys)
{
    if ((tables_phys >> 12) <= (EARLY_TABLES_VIRT >> 12))
        return tables_phys + 0x4000u; // the second-level page of the top GiB
    return tables_phys;
}

void apply_smp_patches(const smp_patch *begin, const smp_patch *end, u32 delta)
{
    for (const smp_patch *p = begin; p < end; p++)
        *(volatile u32 *)(uintptr_t)(p->insn_virt + delta) = p->replacement;
}

u32 pv_patch_movw(u32 insn, u32 imm16)
{
    return (insn & 0xfff0f000u) | ((imm16 & 0xf000u) << 4) | (imm16 & 0x0fffu);
}

void apply_pv_patches(const u32 *begin, const u32 *end, u32 delta, u32 pv_offset_low)
{
    for (const u32 *p = begin; p < end; p++) {
        volatile u32 *insn = (volatile u32 *)(uintptr_t)(*p + delta);
        *insn = pv_patch_movw(*insn, pv_offset_low >> 16);
    }
}

} // extern "C"
