// The tracer's hardware breakpoint registers: the resource word, register
// numbers, the checks and hardware form of a slot, and the bytes it covers.
#include <gtest/gtest.h>

#include <asm/hw_breakpoint.h>
#include <climits>
#include <kavro/errno.h>
#include <vector>

namespace {

// A control word: enable bit, privilege field, access type, byte selection.
constexpr u32 ctrl(u32 len, u32 type, u32 priv = 2, u32 enable = 1)
{
    // The fields are not masked, so a value too wide for its field spills into the next one.
    // ctrl(0xf, STORE) is 1 | 2 << 1 | 2 << 3 | 0xf << 5 = 0x1f5.
    return enable | priv << 1 | type << 3 | len << 5;
}
// hbp_encode takes a breakpoint only with type 0 and a watchpoint only with a non-zero type; BOTH
// is the load and store bits together.
constexpr u32 EXEC = 0, LOAD = 1, STORE = 2, BOTH = 3;

TEST(HwBreakpoint, ResourceWordHasArchLengthAndCountsFromTheTop)
{
    // The watchpoint count comes before the breakpoint count, both as argument and in the word.
    EXPECT_EQ(hbp_resource_word(5, 8, 4, 6), 0x05080406u);
    EXPECT_EQ(hbp_resource_word(0, 0, 0, 0), 0u);
}

// The counts differ (six breakpoints, four watchpoints), so a check against the wrong one shows.
// Number 11 gives slot (11 - 1) >> 1 = 5, the last breakpoint; 13 gives 6 and -9 gives 4, each one
// past its end. LONG_MIN has no positive counterpart in a long, so its magnitude has to be taken
// in unsigned arithmetic.
TEST(HwBreakpoint, RegisterNumbersNameSlotsWithinTheCounts)
{
    struct {
        long num;
        bool ok, watch, is_ctrl;
        int slot;
    } cases[] = {
        {1, true, false, false, 0},  {2, true, false, true, 0},   {11, true, false, false, 5},
        {12, true, false, true, 5},  {13, false, false, false, 0}, {-1, true, true, false, 0},
        {-2, true, true, true, 0},   {-7, true, true, false, 3},  {-8, true, true, true, 3},
        {-9, false, false, false, 0}, {0, false, false, false, 0}, {LONG_MIN, false, false, false, 0},
        {LONG_MAX, false, false, false, 0},
    };
    for (auto &k : cases) {
        // Slot -1 matches no row, so a decode that succeeds without storing a slot is noticed.
        hbp_reg r = {false, false, -1};
        bool ok = hbp_decode_reg(k.num, 6, 4, &r);
        EXPECT_EQ(ok, k.ok) << k.num;
        // A refused number leaves the output unwritten, so the row's other fields mean nothing
        // then.
        if (!ok || !k.ok)
            continue;
        EXPECT_EQ(r.watch, k.watch) << k.num;
        EXPECT_EQ(r.is_ctrl, k.is_ctrl) << k.num;
        EXPECT_EQ(r.slot, k.slot) << k.num;
    }
    hbp_reg r;
    EXPECT_FALSE(hbp_decode_reg(1, 0, 0, &r)) << "a unit without slots names none";
    EXPECT_FALSE(hbp_decode_reg(-1, 0, 0, &r));
}

struct EncodeCase {
    const char *what;
    bool watch;
    u32 addr, ctrl;
    unsigned int max_len;
    int err;
    // With err 0, a bas of 0 marks a slot that is accepted but off.
    u32 value, bas;              // the hardware form when accepted
    // In ascending order, as the loop below collects them.
    std::vector<u32> covered;    // the offsets from addr & ~7 it covers
};

// A halfword at A + 3 shifts to 0x3 << 3 = 0x18, which leaves the word's four bits, so the slot
// moves to the doubleword at A. Eight bytes at A + 4 become 0xff << 4 = 0xff0, too wide even for
// that, and are refused.
TEST(HwBreakpoint, EncodeChecksAndAlignsTheSlot)
{
    const u32 A = 0x10000; // doubleword aligned
    EncodeCase cases[] = {
        {"ARM instruction", false, A + 4, ctrl(0xf, EXEC), 8, 0, A + 4, 0xf, {4, 5, 6, 7}},
        {"both privilege bits: user mode only in the unit", false, A, ctrl(0xf, EXEC, 3), 8, 0, A, 0xf, {0, 1, 2, 3}},
        {"Thumb instruction at the upper half", false, A + 2, ctrl(0x3, EXEC), 8, 0, A, 0xc, {2, 3}},
        {"the same as the word and its upper bytes", false, A, ctrl(0xc, EXEC), 8, 0, A, 0xc, {2, 3}},
        {"Thumb instruction at the lower half", false, A, ctrl(0x3, EXEC), 8, 0, A, 0x3, {0, 1}},
        {"odd instruction address", false, A + 1, ctrl(0x3, EXEC), 8, -EINVAL, 0, 0, {}},
        {"a breakpoint of one byte", false, A, ctrl(0x1, EXEC), 8, -EINVAL, 0, 0, {}},
        {"a breakpoint of eight bytes", false, A, ctrl(0xff, EXEC), 8, -EINVAL, 0, 0, {}},
        {"a breakpoint on loads", false, A, ctrl(0xf, LOAD), 8, -EINVAL, 0, 0, {}},
        {"kernel mode only", false, A, ctrl(0xf, EXEC, 1), 8, -EINVAL, 0, 0, {}},
        {"no mode", false, A, ctrl(0xf, EXEC, 0), 8, -EINVAL, 0, 0, {}},
        {"mismatch bit", false, A, ctrl(0xf, EXEC) | 1u << 22, 8, -EINVAL, 0, 0, {}},
        {"linked slot number", false, A, ctrl(0xf, EXEC) | 1u << 16, 8, -EINVAL, 0, 0, {}},
        {"disabled with anything in it", false, A + 1, ctrl(0x5, LOAD, 0, 0) | 1u << 22, 8, 0, 0, 0, {}},
        {"word stores", true, A + 4, ctrl(0xf, STORE), 8, 0, A + 4, 0xf, {4, 5, 6, 7}},
        {"loads and stores of a halfword", true, A + 2, ctrl(0x3, BOTH), 8, 0, A, 0xc, {2, 3}},
        {"the last byte of a word", true, A + 3, ctrl(0x1, LOAD), 4, 0, A, 0x8, {3}},
        {"a halfword across words takes the doubleword", true, A + 3, ctrl(0x3, STORE), 8, 0, A, 0x18, {3, 4}},
        {"which a four-byte unit refuses", true, A + 3, ctrl(0x3, STORE), 4, -EINVAL, 0, 0, {}},
        {"a doubleword", true, A, ctrl(0xff, STORE), 8, 0, A, 0xff, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"a doubleword on a four-byte unit", true, A, ctrl(0xff, STORE), 4, -EINVAL, 0, 0, {}},
        {"a doubleword off its alignment", true, A + 4, ctrl(0xff, STORE), 8, -EINVAL, 0, 0, {}},
        {"bytes given by the selection from a word", true, A + 4, ctrl(0xc, LOAD), 8, 0, A + 4, 0xc, {6, 7}},
        {"a watchpoint of no access", true, A, ctrl(0xf, EXEC), 8, -EINVAL, 0, 0, {}},
        {"a watchpoint of no bytes", true, A, ctrl(0, STORE), 8, -EINVAL, 0, 0, {}},
        {"bytes with a gap", true, A, ctrl(0x5, STORE), 8, -EINVAL, 0, 0, {}},
        {"a mask", true, A, ctrl(0xf, STORE) | 3u << 24, 8, -EINVAL, 0, 0, {}},
    };
    for (auto &k : cases) {
        // Junk in both words proves that hbp_encode clears the output before its first check, on
        // refusal too.
        hbp_hw h = {0xdead, 0xbeef};
        EXPECT_EQ(hbp_encode(k.watch, k.addr, k.ctrl, k.max_len, &h), k.err) << k.what;
        if (k.err) {
            EXPECT_EQ(h.ctrl, 0u) << k.what;
            continue;
        }
        if (!k.bas) {
            EXPECT_EQ(h.ctrl, 0u) << k.what;
            EXPECT_EQ(h.value, 0u) << k.what;
            continue;
        }
        u32 type = k.watch ? (k.ctrl >> 3) & 3 : 0;
        EXPECT_EQ(h.value, k.value) << k.what;
        // The expected word is rebuilt with the default privilege 2, so the row that asks for
        // privilege 3 passes only if the other bit is dropped.
        EXPECT_EQ(h.ctrl, ctrl(k.bas, type)) << k.what;
        std::vector<u32> covered;
        // Sixteen offsets reach past the doubleword, so coverage leaking beyond it is caught.
        for (u32 off = 0; off < 16; off++)
            if (hbp_covers(&h, A + off))
                covered.push_back(off);
        EXPECT_EQ(covered, k.covered) << k.what;
        EXPECT_FALSE(hbp_covers(&h, A - 1)) << k.what;
    }
}

TEST(HwBreakpoint, AnOffSlotCoversNothing)
{
    // Built by hand, because hbp_encode returns a zero control word for a disabled slot. The byte
    // selection includes the address, which leaves the enable bit alone to decide.
    hbp_hw h = {0x10000, ctrl(0xf, STORE, 2, 0)};
    EXPECT_FALSE(hbp_covers(&h, 0x10000));
}

} // namespace
