/*
 * Exercises the library's text parsers on literal inputs: option numbers and lists, sizes,
 * command-line words, strict number conversions and a scanf. Many cases check both the result and
 * the place where parsing stopped, because callers carry on from that pointer. Functions that take
 * a writable line get a std::string copy, not the literal. All buffers are local to their test, so
 * the tests can run in any order.
 */
#include <kavro/cmdline.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The return value tells what followed the number: 0 no number at all, 1 the end, 2 a comma, 3 a
// dash. The comma is consumed but the dash stays, so "5,6" leaves "6" and "5-9" leaves "-9". The
// prefix picks the base: "010" gives 8.
TEST(GetOption, ReturnsWhatFollowsTheNumber)
{
    struct Case {
        const char *in;
        int ret, value;
        const char *rest;
    } cases[] = {
        {"5,6", 2, 5, "6"}, {"5-9", 3, 5, "-9"}, {"x", 0, 0, "x"}, {"42", 1, 42, ""},
        {"0x10,", 2, 16, ""}, {"010", 1, 8, ""}, {"-7,1", 2, -7, "1"}, {"", 0, 0, ""},
    };
    for (auto &c : cases) {
        std::string buf = c.in;
        char *p = buf.data();
        int v = 0;
        EXPECT_EQ(get_option(&p, &v), c.ret) << c.in;
        // With a return of 0 there is no number, so v is not checked.
        if (c.ret) {
            EXPECT_EQ(v, c.value) << c.in;
        }
        EXPECT_STREQ(p, c.rest) << c.in;
    }
}

TEST(GetOptions, ExpandsRangesAndStopsAtTheArraySize)
{
    // Slot 0 holds the count and the values start at slot 1. "1,3-5,9" expands to five values, so
    // ints[0] is 5.
    int ints[10];
    const char *rest = get_options("1,3-5,9", 10, ints);
    EXPECT_EQ(ints[0], 5);
    EXPECT_EQ(std::vector<int>(ints + 1, ints + 6), (std::vector<int>{1, 3, 4, 5, 9}));
    EXPECT_STREQ(rest, "");
    // Four slots have room for three values; 4 and 5 are dropped and the count stays at 3.
    int few[4];
    get_options("1,2,3,4,5", 4, few);
    EXPECT_EQ(few[0], 3);
    EXPECT_EQ(std::vector<int>(few + 1, few + 4), (std::vector<int>{1, 2, 3}));
    int none[3];
    EXPECT_STREQ(get_options("abc", 3, none), "abc");
    EXPECT_EQ(none[0], 0);
}

TEST(Memparse, SizeSuffixes)
{
    // Each suffix step is a factor of 1024, in either letter case: "0x10K" is 16 * 1024 = 16384.
    // An unknown letter such as Q is left unread.
    struct Case {
        const char *in;
        unsigned long long want;
        const char *rest;
    } cases[] = {
        {"64M", 64ull << 20, ""}, {"10", 10, ""}, {"4k,x", 4096, ",x"}, {"2G", 2ull << 30, ""},
        {"1T", 1ull << 40, ""}, {"3p", 3ull << 50, ""}, {"1E", 1ull << 60, ""}, {"0x10K", 16384, ""},
        {"7Q", 7, "Q"},
    };
    for (auto &c : cases) {
        char *end;
        EXPECT_EQ(memparse(c.in, &end), c.want) << c.in;
        EXPECT_STREQ(end, c.rest) << c.in;
    }
}

TEST(NextArg, SplitsWordsAndHonoursQuotes)
{
    struct Word {
        std::string param;
        bool has_val;
        std::string val;
    };
    // The words are copied into strings before buf goes away. has_val is kept apart because a null
    // val and an empty one both become "" in the copy.
    auto split = [](const char *line) {
        std::string buf = line;
        std::vector<Word> out;
        char *p = skip_spaces(buf.data());
        while (*p) {
            char *param, *val;
            p = next_arg(p, &param, &val);
            out.push_back({param, val != nullptr, val ? val : ""});
        }
        return out;
    };
    // Only the first equals sign splits, so "g=h=i" gives g and "h=i". Quotes are removed and
    // protect spaces, around a value or a whole word.
    auto w = split("a=1  b c= d=\"x y\" \"e f\" g=h=i");
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(w[0].param, "a");
    EXPECT_EQ(w[0].val, "1");
    EXPECT_EQ(w[1].param, "b");
    EXPECT_FALSE(w[1].has_val);
    EXPECT_EQ(w[2].param, "c");
    EXPECT_TRUE(w[2].has_val);
    EXPECT_EQ(w[2].val, "");
    EXPECT_EQ(w[3].param, "d");
    EXPECT_EQ(w[3].val, "x y");
    EXPECT_EQ(w[4].param, "e f");
    EXPECT_FALSE(w[4].has_val);
    EXPECT_EQ(w[5].param, "g");
    EXPECT_EQ(w[5].val, "h=i");
}

TEST(CmdlineOptionInList, WholeItemsOnly)
{
    EXPECT_TRUE(cmdline_option_in_list("a,bc,d", "bc"));
    EXPECT_TRUE(cmdline_option_in_list("a", "a"));
    EXPECT_FALSE(cmdline_option_in_list("a,bcd", "bc"));
    EXPECT_FALSE(cmdline_option_in_list("abc", "b"));
    EXPECT_FALSE(cmdline_option_in_list("", "a"));
}

TEST(ArgvSplit, Words)
{
    // Starting at -1 shows that argv_split really writes the count.
    int argc = -1;
    char **argv = argv_split(0, "  one two\tthree  ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 3);
    EXPECT_STREQ(argv[0], "one");
    EXPECT_STREQ(argv[1], "two");
    EXPECT_STREQ(argv[2], "three");
    EXPECT_EQ(argv[3], nullptr);
    argv_free(argv);
    // An empty line still yields an array, holding just the closing null, and it has to be freed
    // too.
    argv = argv_split(0, "", &argc);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);
}

TEST(Kstrto, StrictConversions)
{
    unsigned long long u;
    // One trailing newline is accepted, and base 0 goes by the prefix.
    EXPECT_EQ(kstrtoull("123\n", 0, &u), 0);
    EXPECT_EQ(u, 123u);
    EXPECT_EQ(kstrtoull("0x1f", 0, &u), 0);
    EXPECT_EQ(u, 31u);
    EXPECT_EQ(kstrtoull("12a", 10, &u), -EINVAL);
    EXPECT_EQ(kstrtoull("", 10, &u), -EINVAL);
    // This is 2^64, one above the largest 64-bit value.
    EXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
    int i;
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(i, INT32_MIN);
    EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
    unsigned ui;
    EXPECT_EQ(kstrtouint("4294967296", 10, &ui), -ERANGE);
    bool b;
    for (const char *t : {"1", "y", "Y", "on", "ON", "true"}) {
        // Starting from the opposite value proves that the call stored its result.
        b = false;
        EXPECT_EQ(kstrtobool(t, &b), 0) << t;
        EXPECT_TRUE(b) << t;
    }
    for (const char *f : {"0", "n", "off", "false"}) {
        b = true;
        EXPECT_EQ(kstrtobool(f, &b), 0) << f;
        EXPECT_FALSE(b) << f;
    }
    EXPECT_EQ(kstrtobool("maybe", &b), -EINVAL);
    // A lone "o" could begin either "on" or "off", so it is refused.
    EXPECT_EQ(kstrtobool("o", &b), -EINVAL);
    char *end;
    // Unlike the strict forms, this one stops at the first foreign character and reports where.
    EXPECT_EQ(simple_strtoull("0x1fz", &end, 0), 31u);
    EXPECT_STREQ(end, "z");
    EXPECT_EQ(simple_strtoll("-12", &end, 10), -12);
}

} // namespace

namespace {

TEST(Sscanf, ConversionsWidthsAndSkips)
{
    int a = 0, b = 0, n = 0;
    unsigned x = 0;
    char s[16] = "", c[3] = "";
    unsigned long long big = 0;
    unsigned char hh = 0;
    EXPECT_EQ(host_sscanf("12 -7 ff word xy", "%d %i %x %s %2c", &a, &b, &x, s, c), 5);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, -7);
    EXPECT_EQ(x, 0xffu);
    EXPECT_STREQ(s, "word");
    EXPECT_EQ(std::string(c, 2), "xy");
    EXPECT_EQ(host_sscanf("12345", "%3d%d", &a, &b), 2);
    EXPECT_EQ(a, 123);
    EXPECT_EQ(b, 45);
    // 300 does not fit in a byte and is stored as 300 - 256 = 44. %n stores the 8 characters read
    // but does not add to the return value.
    EXPECT_EQ(host_sscanf("0x1f:300", "%i:%hhu%n", &a, &hh, &n), 2);
    EXPECT_EQ(a, 31);
    EXPECT_EQ(hh, 44);
    EXPECT_EQ(n, 8);
    // The starred conversion reads the 1 without storing or counting it.
    EXPECT_EQ(host_sscanf("1 2 3", "%*d %d %llu", &a, &big), 2);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(big, 3u);
    EXPECT_EQ(host_sscanf("abc", "%d", &a), 0);
    EXPECT_EQ(host_sscanf("7,x", "%d,%d", &a, &b), 1);
    EXPECT_EQ(host_sscanf("100%", "%d%%", &a), 1);
    // Empty input gives 0 here, where the C library's sscanf returns EOF.
    EXPECT_EQ(host_sscanf("", "%d", &a), 0);
}

} // namespace
