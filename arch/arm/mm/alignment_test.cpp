// The alignment fix-up's emulation on encoded ARM and Thumb instructions
// against a fake memory, and the user modes.
#include <asm/alignment.h>
#include <asm/ptrace.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long BASE = 0x10000;
constexpr unsigned SIZE = 256;

struct fake_memory {
    u8 bytes[SIZE];
    unsigned long fault_from = BASE + SIZE; // bytes at and above fault
    int writes = 0;

    fake_memory()
    {
        for (unsigned i = 0; i < SIZE; i++)
            bytes[i] = (u8)(i * 3 + 1);
    }
    static int read8(void *ctx, unsigned long a, u8 *v)
    {
        auto *m = (fake_memory *)ctx;
        if (a < BASE || a >= m->fault_from)
            return -1;
        *v = m->bytes[a - BASE];
        return 0;
    }
    static int write8(void *ctx, unsigned long a, u8 v)
    {
        auto *m = (fake_memory *)ctx;
        if (a < BASE || a >= m->fault_from)
            return -1;
        m->bytes[a - BASE] = v;
        m->writes++;
        return 0;
    }
    align_mem mem() { return {this, read8, write8}; }
    u32 word(unsigned long a) const
    {
        u32 v;
        memcpy(&v, bytes + (a - BASE), 4);
        return v;
    }
    u16 half(unsigned long a) const
    {
        u16 v;
        memcpy(&v, bytes + (a - BASE), 2);
        return v;
    }
};

struct frame {
    u32 r[18] = {};
    frame(u32 pc, bool thumb = false, u32 flags = 0)
    {
        r[15] = pc;
        r[16] = USR_MODE | (thumb ? PSR_T_BIT : 0) | flags;
    }
};

constexpr u32 PC = 0x8000;

// ARM instructions.
TEST(AlignmentArm, DoubleWordLoadAndStore)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    frame f(PC);
    f.r[1] = BASE + 1;
    ASSERT_EQ(alignment_emulate(f.r, 0xe1c120d0, 4, BASE + 1, &mem, &res), ALIGN_DONE); // ldrd r2, r3, [r1]
    EXPECT_EQ(res.type, ALIGN_TYPE_DWORD);
    EXPECT_EQ(f.r[2], m.word(BASE + 1));
    EXPECT_EQ(f.r[3], m.word(BASE + 5));
    EXPECT_EQ(f.r[1], BASE + 1);
    EXPECT_EQ(f.r[15], PC + 4);

    // ldrd r4, r5, [r1, #8]!: pre-indexed with write-back.
    frame g(PC);
    g.r[1] = BASE + 3;
    ASSERT_EQ(alignment_emulate(g.r, 0xe1e140d8, 4, BASE + 11, &mem, &res), ALIGN_DONE);
    EXPECT_EQ(g.r[4], m.word(BASE + 11));
    EXPECT_EQ(g.r[5], m.word(BASE + 15));
    EXPECT_EQ(g.r[1], BASE + 11);

    // strd r2, r3, [r1], #-4: post-indexed.
    frame h(PC);
    h.r[1] = BASE + 33, h.r[2] = 0x11223344, h.r[3] = 0x55667788;
    ASSERT_EQ(alignment_emulate(h.r, 0xe04120f4, 4, BASE + 33, &mem, &res), ALIGN_DONE);
    EXPECT_EQ(m.word(BASE + 33), 0x11223344u);
    EXPECT_EQ(m.word(BASE + 37), 0x55667788u);
    EXPECT_EQ(h.r[1], BASE + 29);
}

TEST(AlignmentArm, HalfAndWordForms)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    m.bytes[4] = 0x34, m.bytes[5] = 0x92;
    frame f(PC);
    f.r[1] = BASE + 1;
    ASSERT_EQ(alignment_emulate(f.r, 0xe1d120b3, 4, BASE + 4, &mem, &res), ALIGN_DONE); // ldrh r2, [r1, #3]
    EXPECT_EQ(res.type, ALIGN_TYPE_HALF);
    EXPECT_EQ(f.r[2], 0x9234u);

    frame g(PC);
    g.r[1] = BASE + 1, g.r[3] = 3;
    ASSERT_EQ(alignment_emulate(g.r, 0xe19120f3, 4, BASE + 4, &mem, &res), ALIGN_DONE); // ldrsh r2, [r1, r3]
    EXPECT_EQ(g.r[2], 0xffff9234u);

    frame h(PC);
    h.r[1] = BASE + 9, h.r[2] = 0xabcd;
    ASSERT_EQ(alignment_emulate(h.r, 0xe16120b2, 4, BASE + 7, &mem, &res), ALIGN_DONE); // strh r2, [r1, #-2]!
    EXPECT_EQ(m.half(BASE + 7), 0xabcd);
    EXPECT_EQ(h.r[1], BASE + 7);

    frame w(PC);
    w.r[1] = BASE + 1, w.r[3] = 4;
    ASSERT_EQ(alignment_emulate(w.r, 0xe7912103, 4, BASE + 17, &mem, &res), ALIGN_DONE); // ldr r2, [r1, r3, lsl #2]
    EXPECT_EQ(res.type, ALIGN_TYPE_WORD);
    EXPECT_EQ(w.r[2], m.word(BASE + 17));

    frame s(PC);
    s.r[1] = BASE + 21, s.r[2] = 0xdeadbeef;
    ASSERT_EQ(alignment_emulate(s.r, 0xe4812004, 4, BASE + 21, &mem, &res), ALIGN_DONE); // str r2, [r1], #4
    EXPECT_EQ(m.word(BASE + 21), 0xdeadbeefu);
    EXPECT_EQ(s.r[1], BASE + 25);
}

TEST(AlignmentArm, LoadStoreMultipleAddressing)
{
    struct row {
        const char *what;
        u32 instr;
        u32 base;        // r1
        u32 lowest;      // first address accessed
        u32 base_after;  // r1 afterwards
        unsigned count;  // registers from r2 up
        bool load;
    };
    const row rows[] = {
        {"ldmia r1!, {r2-r4}", 0xe8b1001c, BASE + 2, BASE + 2, BASE + 14, 3, true},
        {"ldmib r1, {r2, r3}", 0xe991000c, BASE + 2, BASE + 6, BASE + 2, 2, true},
        {"ldmda r1!, {r2, r3}", 0xe831000c, BASE + 42, BASE + 38, BASE + 34, 2, true},
        {"stmdb r1!, {r2-r4}", 0xe921001c, BASE + 62, BASE + 50, BASE + 50, 3, false},
    };
    for (const row &t : rows) {
        fake_memory m;
        align_mem mem = m.mem();
        align_result res;
        frame f(PC);
        f.r[1] = t.base;
        for (unsigned i = 0; i < t.count; i++)
            f.r[2 + i] = 0xa0000000u + i;
        ASSERT_EQ(alignment_emulate(f.r, t.instr, 4, t.lowest, &mem, &res), ALIGN_DONE) << t.what;
        EXPECT_EQ(res.type, ALIGN_TYPE_MULTI) << t.what;
        EXPECT_EQ(res.eaddr, t.lowest) << t.what;
        EXPECT_FALSE(res.eaddr_mismatch) << t.what;
        EXPECT_EQ(f.r[1], t.base_after) << t.what;
        for (unsigned i = 0; i < t.count; i++) {
            if (t.load) {
                EXPECT_EQ(f.r[2 + i], m.word(t.lowest + 4 * i)) << t.what << " r" << 2 + i;
            } else {
                EXPECT_EQ(m.word(t.lowest + 4 * i), 0xa0000000u + i) << t.what << " r" << 2 + i;
            }
        }
    }
}

TEST(AlignmentArm, LoadMultipleIntoPcInterworks)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    u32 target = 0x9001; // Thumb
    memcpy(m.bytes + 6, &target, 4);
    frame f(PC);
    f.r[1] = BASE + 2;
    ASSERT_EQ(alignment_emulate(f.r, 0xe8918004, 4, BASE + 2, &mem, &res), ALIGN_DONE); // ldm r1, {r2, pc}
    EXPECT_EQ(f.r[15], 0x9000u);
    EXPECT_TRUE(f.r[16] & PSR_T_BIT);
}

TEST(AlignmentArm, AddressMismatchIsReported)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    frame f(PC);
    f.r[1] = BASE + 2;
    ASSERT_EQ(alignment_emulate(f.r, 0xe8b1001c, 4, BASE + 6, &mem, &res), ALIGN_DONE);
    EXPECT_TRUE(res.eaddr_mismatch);
    EXPECT_EQ(res.eaddr, BASE + 2);
}

TEST(AlignmentArm, RefusalsAndSkips)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    struct row {
        u32 instr;
        u32 flags;
        align_status want;
    };
    const row rows[] = {
        {0xe8d1000c, 0, ALIGN_LDM_S},            // ldm r1, {r2, r3}^
        {0xe1012093, 0, ALIGN_SWP},              // swp r2, r3, [r1]
        {0xe5d12000, 0, ALIGN_BAD},              // ldrb: never misaligned
        {0xf8d1f000, 0, ALIGN_BAD},              // unconditional space
        {0xee010a10, 0, ALIGN_BAD},              // a coprocessor transfer
        {0x11c120d0, 1u << 30, ALIGN_SKIPPED},   // ldrdne with Z set
        {0x11c120d0, 0, ALIGN_DONE},             // ldrdne with Z clear
    };
    for (const row &t : rows) {
        frame f(PC, false, t.flags);
        f.r[1] = BASE + 1;
        EXPECT_EQ(alignment_emulate(f.r, t.instr, 4, BASE + 1, &mem, &res), t.want) << std::hex << t.instr;
        if (t.want == ALIGN_SKIPPED || t.want == ALIGN_DONE) {
            EXPECT_EQ(f.r[15], PC + 4) << std::hex << t.instr;
        } else {
            EXPECT_EQ(f.r[15], PC) << std::hex << t.instr;
        }
    }
}

TEST(AlignmentArm, FaultLeavesRegistersAlone)
{
    fake_memory m;
    m.fault_from = BASE + 8;
    align_mem mem = m.mem();
    align_result res;
    frame f(PC);
    f.r[1] = BASE + 2;
    f.r[2] = 7, f.r[3] = 8, f.r[4] = 9;
    frame before = f;
    EXPECT_EQ(alignment_emulate(f.r, 0xe8b1001c, 4, BASE + 2, &mem, &res), ALIGN_FAULT);
    EXPECT_EQ(memcmp(f.r, before.r, sizeof f.r), 0);
    frame g(PC);
    g.r[1] = BASE + 5;
    before = g;
    EXPECT_EQ(alignment_emulate(g.r, 0xe1c120d0, 4, BASE + 5, &mem, &res), ALIGN_FAULT); // second word faults
    EXPECT_EQ(memcmp(g.r, before.r, sizeof g.r), 0);
}

// Thumb instructions.
TEST(AlignmentThumb, SixteenBitForms)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    frame a(PC, true);
    a.r[1] = BASE + 1;
    ASSERT_EQ(alignment_emulate(a.r, 0x684a, 2, BASE + 5, &mem, &res), ALIGN_DONE); // ldr r2, [r1, #4]
    EXPECT_EQ(a.r[2], m.word(BASE + 5));
    EXPECT_EQ(a.r[15], PC + 2);

    frame b(PC, true);
    b.r[1] = BASE + 1, b.r[3] = 2;
    m.bytes[3] = 0x01, m.bytes[4] = 0x80;
    ASSERT_EQ(alignment_emulate(b.r, 0x5eca, 2, BASE + 3, &mem, &res), ALIGN_DONE); // ldrsh r2, [r1, r3]
    EXPECT_EQ(b.r[2], 0xffff8001u);
    ASSERT_EQ(alignment_emulate(b.r, 0x5aca, 2, BASE + 3, &mem, &res), ALIGN_DONE); // ldrh r2, [r1, r3]
    EXPECT_EQ(b.r[2], 0x8001u);

    frame c(PC, true);
    c.r[1] = BASE + 1, c.r[2] = 0x1234;
    ASSERT_EQ(alignment_emulate(c.r, 0x80ca, 2, BASE + 7, &mem, &res), ALIGN_DONE); // strh r2, [r1, #6]
    EXPECT_EQ(m.half(BASE + 7), 0x1234);

    frame d(PC, true);
    d.r[13] = BASE + 1;
    ASSERT_EQ(alignment_emulate(d.r, 0x9a02, 2, BASE + 9, &mem, &res), ALIGN_DONE); // ldr r2, [sp, #8]
    EXPECT_EQ(d.r[2], m.word(BASE + 9));
}

TEST(AlignmentThumb, PushPopAndMultiple)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    frame f(PC, true);
    f.r[13] = BASE + 0x41;
    f.r[1] = 0x11, f.r[2] = 0x22, f.r[14] = 0x9001;
    ASSERT_EQ(alignment_emulate(f.r, 0xb506, 2, BASE + 0x35, &mem, &res), ALIGN_DONE); // push {r1, r2, lr}
    EXPECT_EQ(f.r[13], BASE + 0x35);
    EXPECT_EQ(m.word(BASE + 0x35), 0x11u);
    EXPECT_EQ(m.word(BASE + 0x39), 0x22u);
    EXPECT_EQ(m.word(BASE + 0x3d), 0x9001u);
    f.r[1] = f.r[2] = 0;
    ASSERT_EQ(alignment_emulate(f.r, 0xbd06, 2, BASE + 0x35, &mem, &res), ALIGN_DONE); // pop {r1, r2, pc}
    EXPECT_EQ(f.r[1], 0x11u);
    EXPECT_EQ(f.r[2], 0x22u);
    EXPECT_EQ(f.r[13], BASE + 0x41);
    EXPECT_EQ(f.r[15], 0x9000u);
    EXPECT_TRUE(f.r[16] & PSR_T_BIT);

    frame g(PC, true);
    g.r[1] = BASE + 2;
    ASSERT_EQ(alignment_emulate(g.r, 0xc90c, 2, BASE + 2, &mem, &res), ALIGN_DONE); // ldmia r1!, {r2, r3}
    EXPECT_EQ(g.r[1], BASE + 10);
    EXPECT_EQ(g.r[3], m.word(BASE + 6));
    frame h(PC, true);
    h.r[1] = BASE + 2;
    ASSERT_EQ(alignment_emulate(h.r, 0xc90a, 2, BASE + 2, &mem, &res), ALIGN_DONE); // ldmia r1, {r1, r3}
    EXPECT_EQ(h.r[1], m.word(BASE + 2)); // base in the list: loaded, no write-back
}

TEST(AlignmentThumb, ThirtyTwoBitForms)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    frame a(PC, true);
    a.r[1] = BASE + 1;
    ASSERT_EQ(alignment_emulate(a.r, 0xe9f12302, 4, BASE + 9, &mem, &res), ALIGN_DONE); // ldrd r2, r3, [r1, #8]!
    EXPECT_EQ(res.type, ALIGN_TYPE_DWORD);
    EXPECT_EQ(a.r[2], m.word(BASE + 9));
    EXPECT_EQ(a.r[3], m.word(BASE + 13));
    EXPECT_EQ(a.r[1], BASE + 9);
    EXPECT_EQ(a.r[15], PC + 4);

    frame b(PC, true);
    b.r[1] = BASE + 21, b.r[2] = 1, b.r[3] = 2;
    ASSERT_EQ(alignment_emulate(b.r, 0xe8612302, 4, BASE + 21, &mem, &res), ALIGN_DONE); // strd r2, r3, [r1], #-8
    EXPECT_EQ(m.word(BASE + 21), 1u);
    EXPECT_EQ(m.word(BASE + 25), 2u);
    EXPECT_EQ(b.r[1], BASE + 13);

    frame c(PC, true);
    c.r[1] = BASE + 3;
    ASSERT_EQ(alignment_emulate(c.r, 0xe8b1002c, 4, BASE + 3, &mem, &res), ALIGN_DONE); // ldmia.w r1!, {r2, r3, r5}
    EXPECT_EQ(c.r[5], m.word(BASE + 11));
    EXPECT_EQ(c.r[1], BASE + 15);

    frame d(PC, true);
    d.r[1] = BASE + 31, d.r[2] = 5, d.r[3] = 6;
    ASSERT_EQ(alignment_emulate(d.r, 0xe921000c, 4, BASE + 23, &mem, &res), ALIGN_DONE); // stmdb r1!, {r2, r3}
    EXPECT_EQ(m.word(BASE + 23), 5u);
    EXPECT_EQ(m.word(BASE + 27), 6u);
    EXPECT_EQ(d.r[1], BASE + 23);

    struct row {
        u32 instr;
        u32 r1, r3;
        u32 addr, r1_after;
        bool half, sign;
    };
    const row rows[] = {
        {0xf8d12064, BASE + 1, 0, BASE + 101, BASE + 1, false, false},  // ldr.w r2, [r1, #100]
        {0xf8512b03, BASE + 1, 0, BASE + 1, BASE + 4, false, false},    // ldr r2, [r1], #3
        {0xf8312d03, BASE + 8, 0, BASE + 5, BASE + 5, true, false},     // ldrh.w r2, [r1, #-3]!
        {0xf8512013, BASE + 1, 4, BASE + 9, BASE + 1, false, false},    // ldr.w r2, [r1, r3, lsl #1]
        {0xf9b12001, BASE + 2, 0, BASE + 3, BASE + 2, true, true},      // ldrsh.w r2, [r1, #1]
    };
    for (const row &t : rows) {
        frame f(PC, true);
        f.r[1] = t.r1, f.r[3] = t.r3;
        ASSERT_EQ(alignment_emulate(f.r, t.instr, 4, t.addr, &mem, &res), ALIGN_DONE) << std::hex << t.instr;
        u32 want = t.half ? (t.sign ? (u32)(s32)(s16)m.half(t.addr) : m.half(t.addr)) : m.word(t.addr);
        EXPECT_EQ(f.r[2], want) << std::hex << t.instr;
        EXPECT_EQ(f.r[1], t.r1_after) << std::hex << t.instr;
    }
}

TEST(AlignmentThumb, ItBlockConditionAndAdvance)
{
    fake_memory m;
    align_mem mem = m.mem();
    align_result res;
    // "it eq" leaves ITSTATE 0x08 (condition eq, one instruction).
    u32 it_eq = (0x08u & 3) << 25 | (0x08u & 0xfc) << 8;
    frame skip(PC, true, it_eq);
    skip.r[1] = BASE + 1;
    EXPECT_EQ(alignment_emulate(skip.r, 0xe9d12300, 4, BASE + 1, &mem, &res), ALIGN_SKIPPED);
    EXPECT_EQ(skip.r[15], PC + 4);
    EXPECT_EQ(skip.r[16] & 0x0600fc00u, 0u); // the block ended
    frame run(PC, true, it_eq | 1u << 30);
    run.r[1] = BASE + 1;
    EXPECT_EQ(alignment_emulate(run.r, 0xe9d12300, 4, BASE + 1, &mem, &res), ALIGN_DONE);
    EXPECT_EQ(run.r[2], m.word(BASE + 1));
    EXPECT_EQ(run.r[16] & 0x0600fc00u, 0u);
}

TEST(AlignmentThumb, InstructionSize)
{
    EXPECT_EQ(alignment_thumb_isize(0x684a), 2);
    EXPECT_EQ(alignment_thumb_isize(0xe7fe), 2); // b .
    EXPECT_EQ(alignment_thumb_isize(0xe9f1), 4);
    EXPECT_EQ(alignment_thumb_isize(0xf8d1), 4);
}

TEST(AlignmentModes, NamesSafeModesAndParsing)
{
    const char *names[] = {"ignored", "warn", "fixup", "fixup+warn", "signal", "signal+warn"};
    for (int i = 0; i < 6; i++)
        EXPECT_STREQ(alignment_mode_name(i), names[i]);
    EXPECT_STREQ(alignment_mode_name(6), "unknown");
    // Leaving the access to the hardware re-faults forever: 0 becomes fix-up
    // and 1 (warn alone) fix-up with the warning; the others stay.
    struct row {
        int in, out;
        bool unsafe;
    };
    const row rows[] = {{0, 2, true}, {1, 3, true}, {2, 2, false}, {3, 3, false}, {4, 4, false}, {5, 5, false}};
    for (const row &t : rows) {
        bool unsafe = false;
        EXPECT_EQ(alignment_safe_mode(t.in, &unsafe), t.out) << t.in;
        EXPECT_EQ(unsafe, t.unsafe) << t.in;
    }
    EXPECT_EQ(alignment_parse_mode("3\n", 2), 3);
    EXPECT_EQ(alignment_parse_mode("5", 1), 5);
    EXPECT_EQ(alignment_parse_mode("6", 1), -1);
    EXPECT_EQ(alignment_parse_mode("12", 2), -1);
    EXPECT_EQ(alignment_parse_mode("", 0), -1);
    EXPECT_EQ(alignment_parse_mode("\n", 1), -1);
    EXPECT_EQ(alignment_parse_mode("x", 1), -1);
}

} // namespace
