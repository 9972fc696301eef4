// The portable part of the kernel entry: processor-record lookup, the
// multiprocessor test, the initial translation tables and the patches.
#include <asm/early_mmu.h>
#include <asm/procinfo.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/mman.h>
#include <vector>

namespace {

// The records as the kernel links them (only the fields the lookup uses
// and the attributes matter here).
#define HOST_ROW(val, mask, setup, hwcap, procops, cacheops) \
    {val, mask, PROC_MM_MMUFLAGS, PROC_IO_MMUFLAGS, 0, 0, 0, hwcap, 0, 0, 0, 0, 0},
const processor_record records[] = {PROCESSOR_RECORD_ROWS(HOST_ROW)};
const processor_record *records_end = records + sizeof(records) / sizeof(records[0]);

TEST(ProcessorRecords, ElevenRowsSearchedInOrder)
{
    ASSERT_EQ(records_end - records, 11);
    struct Case {
        u32 midr;
        int row; // -1: no record
    } cases[] = {
        {0x412fc0f1, 4},  // the platform's processor, any revision/variant
        {0x410fc0f0, 4},
        {0x410fc070, 2},  {0x410fc0d1, 3}, {0x410fc0e0, 6}, {0x410fc170, 0}, {0x410fc180, 1},
        {0x420f00f2, 5},  {0x410fd090, 7}, {0x410fd0a0, 8},
        {0x511f04d0, 9},  // implementer 0x51: the 0xFF0FFC00 mask
        {0x410fc090, 10}, // architecture field 0xF without its own row: the generic one
        {0x410fd034, 10},
        {0x4107b360, -1}, // an older architecture field
        {0x00000000, -1},
    };
    for (auto &c : cases) {
        const processor_record *r = lookup_processor_record(records, records_end, c.midr);
        if (c.row < 0)
            EXPECT_EQ(r, nullptr) << std::hex << c.midr;
        else
            EXPECT_EQ(r - records, c.row) << std::hex << c.midr;
    }
    EXPECT_EQ(records[9].elf_hwcap, 0x78097u);
    EXPECT_EQ(records[4].elf_hwcap, 0x8097u);
    EXPECT_EQ(records[4].mm_mmuflags, 0x71du);
    EXPECT_EQ(records[4].io_mmuflags, 0x401u);
    EXPECT_EQ(lookup_processor_record(records, records, 0x412fc0f1), nullptr);
}

TEST(ProcessorRecords, MultiprocessorTest)
{
    struct Case {
        u32 midr, mpidr, scu;
        bool smp;
    } cases[] = {
        {0x412fc0f1, 0x80000000, 0, true},   // MP extensions, not uniprocessor
        {0x412fc0f1, 0xc0000000, 0, false},  // bit 30: a uniprocessor system
        {0x412fc0f1, 0x00000000, 0, false},  // no MP extensions
        {0x4107b020, 0, 0, false},           // architecture field 7
        {0x410fb020, 0, 0, true},            // ID 0x4100B020 always counts
        {0x410fc090, 0x80000000, 1, false},  // this part asks the SCU: one CPU
        {0x410fc090, 0x80000000, 2, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(cpu_reports_smp(c.midr, c.mpidr, c.scu), c.smp) << std::hex << c.midr << " " << c.mpidr;
    EXPECT_TRUE(cpu_needs_scu_count(0x413fc090));
    EXPECT_FALSE(cpu_needs_scu_count(0x412fc0f1));
}

struct Tables {
    u64 *t;
    Tables() { t = (u64 *)aligned_alloc(4096, EARLY_TABLES_SIZE); memset(t, 0xee, EARLY_TABLES_SIZE); }
    ~Tables() { free(t); }
    u64 block(u32 va) const { return t[512 + (va >> 21)]; }
};

TEST(EarlyTables, BuildsTheFirstLevelAndTheBlocks)
{
    struct Case {
        u64 ram;
        u32 kernel_end;
        u64 fdt;
        u64 want_end;
    } cases[] = {
        {0x40000000, 0xc0a00001, 0x481ff000, 0x40c00000}, // tree straddles a 2 MiB boundary
        {0x40000000, 0xc0200000, 0, 0x40200000},          // exactly one block, no tree
        {0xc8000000, 0xc0300000, 0xcc000000, 0xc8400000}, // RAM above 0xC0000000
    };
    for (auto &c : cases) {
        Tables tb;
        u64 tables_phys = c.ram + TEXT_OFFSET - EARLY_TABLES_SIZE;
        early_map_request req{};
        req.tables_phys = tables_phys;
        req.ram_start = c.ram;
        req.idmap_start = (u32)c.ram + 0x8100;
        req.idmap_end = (u32)c.ram + 0x8140;
        req.kernel_virt_end = c.kernel_end;
        req.mm_mmuflags = PROC_MM_MMUFLAGS;
        req.fdt_phys = c.fdt;
        EXPECT_EQ(early_tables_build(tb.t, &req), c.want_end);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(tb.t[i], (tables_phys + 0x1000 * (i + 1)) | 3 | (1ull << 55));
        std::vector<u32> mapped;
        for (u32 i = 0; i < 2048; i++)
            if (tb.t[512 + i])
                mapped.push_back(i);
        // The MMU-on page 1:1.
        u32 id = (u32)c.ram >> 21;
        EXPECT_EQ(tb.block((u32)c.ram), c.ram | PROC_MM_MMUFLAGS);
        // The kernel from 0xC0000000 up to the block of its last byte.
        u32 blocks = (u32)((c.want_end - c.ram) >> 21);
        for (u32 b = 0; b < blocks; b++)
            EXPECT_EQ(tb.block(0xc0000000u + (b << 21)), (c.ram + ((u64)b << 21)) | PROC_MM_MMUFLAGS);
        EXPECT_EQ(tb.block(0xc0000000u + (blocks << 21)), 0u);
        size_t want = blocks + 1 + (c.fdt ? 2 : 0);
        if (id >= (0xc0000000u >> 21) && id < (0xc0000000u >> 21) + blocks)
            want--; // the 1:1 block is one of the kernel's
        EXPECT_EQ(mapped.size(), want);
        if (c.fdt) {
            u64 base = c.fdt & ~0x1fffffull;
            EXPECT_EQ(tb.block(FDT_FIXED_VIRT), base | PROC_MM_MMUFLAGS);
            EXPECT_EQ(tb.block(FDT_FIXED_VIRT + 0x200000), (base + 0x200000) | PROC_MM_MMUFLAGS);
        }
    }
}

TEST(EarlyTables, TranslationSplitOnlyWhenTheTablesLieLow)
{
    EXPECT_EQ(early_ttbcr_value(0x40003000), 0xb5023500u);
    EXPECT_EQ(early_ttbr1_value(0x40003000), 0x40007000u);
    EXPECT_EQ(early_ttbcr_value(0xc0003000), 0xb5023500u); // same frame as the virtual address
    EXPECT_EQ(early_ttbcr_value(0xc8003000), 0xb5003500u);
    EXPECT_EQ(early_ttbr1_value(0xc8003000), 0xc8003000u);
    EXPECT_EQ(early_ttbr1_value(0x100003000ull), 0x100003000ull);
}

TEST(EarlyPatches, MovwImmediatesAndMultiprocessorReplacements)
{
    EXPECT_EQ(pv_patch_movw(0xe3000000u, 0x8000), 0xe3080000u);
    EXPECT_EQ(pv_patch_movw(0xe3001000u, 0x1234), 0xe3011234u); // rd kept
    EXPECT_EQ(pv_patch_movw(0xe30f0fffu, 0x0000), 0xe3000000u);

    // The patch tables hold 32-bit addresses: the code lies below 4 GiB.
    void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    u32 *code = (u32 *)page;
    const u32 init[4] = {0xe3000000u, 0xe3001000u, 0x11111111u, 0xe3002000u};
    memcpy(code, init, sizeof init);
    // Entries hold link addresses; `delta` turns them into this buffer's.
    u32 link_base = 0xc0008000u;
    u32 delta = (u32)((uintptr_t)code - link_base);
    {
        u32 table[] = {link_base, link_base + 4, link_base + 12};
        apply_pv_patches(table, table + 3, delta, 0x80000000u);
        EXPECT_EQ(code[0], 0xe3080000u);
        EXPECT_EQ(code[1], 0xe3081000u);
        EXPECT_EQ(code[2], 0x11111111u);
        smp_patch up[] = {{link_base + 8, 0xe320f000u}};
        apply_smp_patches(up, up + 1, delta);
        EXPECT_EQ(code[2], 0xe320f000u);
        EXPECT_EQ(code[3], 0xe3082000u);
    }
    munmap(page, 4096);
}

} // namespace
