// The fault status table the kernel links: handlers, signals, codes and
// names of all 64 rows.
#include <asm/fault_table.h>

#include <gtest/gtest.h>

#include <string>

namespace {

struct row {
    std::string handler;
    int sig, code;
    std::string name;
};

#define TEST_ROW(fn, sig, code, name) {#fn, sig, code, name},
const row rows[] = {FSR_INFO_ROWS(TEST_ROW)};
#undef TEST_ROW

TEST(FaultTable, SixtyFourRows) { EXPECT_EQ(sizeof rows / sizeof rows[0], 64u); }

TEST(FaultTable, Handlers)
{
    for (int i = 0; i < 64; i++) {
        bool page = i == 7 || i == 10 || i == 11 || i == 14 || i == 15;
        bool translation = i == 5 || i == 6;
        const char *want = page ? "do_page_fault" : translation ? "do_translation_fault" : "do_bad";
        EXPECT_EQ(rows[i].handler, want) << i;
    }
}

TEST(FaultTable, SignalsAndCodes)
{
    for (int i = 0; i < 64; i++) {
        if (i >= 4 && i <= 7) {
            EXPECT_EQ(rows[i].sig, 11) << i;
            EXPECT_EQ(rows[i].code, 1) << i;
        } else if (i >= 8 && i <= 15) {
            EXPECT_EQ(rows[i].sig, 11) << i;
            EXPECT_EQ(rows[i].code, 2) << i;
        } else {
            EXPECT_EQ(rows[i].sig, 7) << i;
            EXPECT_EQ(rows[i].code, i == 33 ? 1 : 0) << i;
        }
    }
}

TEST(FaultTable, Names)
{
    const std::pair<int, const char *> named[] = {
        {4, "reserved translation fault"},
        {5, "level 1 translation fault"},
        {6, "level 2 translation fault"},
        {7, "level 3 translation fault"},
        {8, "reserved access flag fault"},
        {9, "level 1 access flag fault"},
        {10, "level 2 access flag fault"},
        {11, "level 3 access flag fault"},
        {12, "reserved permission fault"},
        {13, "level 1 permission fault"},
        {14, "level 2 permission fault"},
        {15, "level 3 permission fault"},
        {16, "synchronous external abort"},
        {17, "asynchronous external abort"},
        {20, "synchronous abort (translation table walk)"},
        {21, "synchronous abort (translation table walk)"},
        {22, "synchronous abort (translation table walk)"},
        {23, "synchronous abort (translation table walk)"},
        {24, "synchronous parity error"},
        {25, "asynchronous parity error"},
        {28, "synchronous parity error (translation table walk"},
        {29, "synchronous parity error (translation table walk"},
        {30, "synchronous parity error (translation table walk"},
        {31, "synchronous parity error (translation table walk"},
        {33, "alignment fault"},
        {34, "debug event"},
        {52, "implementation fault (lockdown abort)"},
        {58, "implementation fault (coprocessor abort)"},
    };
    bool is_named[64] = {};
    for (auto &[code, name] : named) {
        EXPECT_EQ(rows[code].name, name) << code;
        is_named[code] = true;
    }
    for (int i = 0; i < 64; i++) {
        if (!is_named[i]) {
            EXPECT_EQ(rows[i].name, "unknown " + std::to_string(i)) << i;
        }
    }
}

} // namespace
