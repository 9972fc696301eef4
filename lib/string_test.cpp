// Our string routines against the host C library, over tables of inputs that
// cover alignments, overlaps, embedded limits and the strtoul corner cases.
#include <kavro/string.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reduces a comparison result to -1, 0 or 1. The C library fixes only the sign of such results, so
// comparing raw values could fail for two correct routines.
int sign(int v) { return (v > 0) - (v < 0); }

// The entry with bytes above 0x7f checks that comparison works on unsigned characters, and the
// last two entries differ only where one ends. An entry must stay below 64 characters, because
// FillAndStringCopy copies each one into a 64-byte array.
const std::vector<std::string> kStrings = {
    "", "a", "ab", "abc", "hello world", std::string(37, 'x'), "\xff\x80 high bytes",
    "tab\tand\nnewline", "prefix", "prefixlonger",
};

TEST(KString, LengthsMatchLibc)
{
    for (const auto &s : kStrings) {
        EXPECT_EQ(host_strlen(s.c_str()), strlen(s.c_str())) << s;
        for (size_t max : {0ul, 1ul, 3ul, 100ul})
            EXPECT_EQ(host_strnlen(s.c_str(), max), strnlen(s.c_str(), max)) << s << " " << max;
    }
}

TEST(KString, ComparisonsMatchLibcInSign)
{
    for (const auto &a : kStrings)
        for (const auto &b : kStrings) {
            EXPECT_EQ(sign(host_strcmp(a.c_str(), b.c_str())), sign(strcmp(a.c_str(), b.c_str())))
                << a << " vs " << b;
            for (size_t n : {0ul, 1ul, 6ul, 50ul})
                EXPECT_EQ(sign(host_strncmp(a.c_str(), b.c_str(), n)),
                          sign(strncmp(a.c_str(), b.c_str(), n)))
                    << a << " vs " << b << " n=" << n;
            // One more than the shorter length takes in that string's terminator, so a string and
            // its own prefix still differ within n while both reads stay inside their storage.
            size_t n = std::min(a.size(), b.size()) + 1;
            EXPECT_EQ(sign(host_memcmp(a.c_str(), b.c_str(), n)), sign(memcmp(a.c_str(), b.c_str(), n)));
        }
}

TEST(KString, CharacterSearchBothWays)
{
    const char *s = "abcabc";
    // Searching for 0 must find the terminator itself. 0x161 reduces to 0x61, the letter a, so it
    // must give the same result as the first entry.
    for (int c : {(int)'a', (int)'c', (int)'z', 0, 0x161 /* only the low byte counts */}) {
        EXPECT_EQ(host_strchr(s, c), strchr(s, c)) << c;
        EXPECT_EQ(host_strrchr(s, c), strrchr(s, c)) << c;
        // The terminator sits at index 6, so the search for 0 succeeds only with n = 7.
        for (size_t n : {0ul, 1ul, 3ul, 7ul})
            EXPECT_EQ(host_memchr(s, c, n), memchr(s, c, n)) << c << " n=" << n;
    }
}

TEST(KString, CopiesAtEveryAlignment)
{
    unsigned char src[96], a[128], b[128];
    // Multiplying by 7 gives 96 different byte values, so a copy that is off by any number of
    // bytes shows up.
    for (size_t i = 0; i < sizeof src; i++)
        src[i] = (unsigned char)(i * 7 + 1);
    for (size_t soff = 0; soff < 4; soff++)
        for (size_t doff = 0; doff < 4; doff++)
            for (size_t n : {0ul, 1ul, 3ul, 4ul, 5ul, 15ul, 16ul, 17ul, 63ul, 80ul}) {
                // Both arrays start with the same filler and are compared whole, which also
                // catches a write before or after the copied range.
                memset(a, 0xee, sizeof a);
                memset(b, 0xee, sizeof b);
                EXPECT_EQ(host_memcpy(a + doff, src + soff, n), a + doff);
                memcpy(b + doff, src + soff, n);
                ASSERT_EQ(memcmp(a, b, sizeof a), 0) << soff << " " << doff << " " << n;
            }
}

TEST(KString, MoveHandlesOverlapInBothDirections)
{
    // With the source at 16, the lowest byte written is 11 and the highest is 16 + 9 + 32 = 57,
    // inside the 64-byte arrays.
    for (int shift : {-5, -4, -1, 1, 3, 4, 9})
        for (size_t n : {0ul, 1ul, 7ul, 33ul}) {
            unsigned char a[64], b[64];
            for (size_t i = 0; i < sizeof a; i++)
                a[i] = b[i] = (unsigned char)i;
            host_memmove(a + 16 + shift, a + 16, n);
            memmove(b + 16 + shift, b + 16, n);
            ASSERT_EQ(memcmp(a, b, sizeof a), 0) << shift << " " << n;
        }
}

TEST(KString, FillAndStringCopy)
{
    for (size_t off = 0; off < 4; off++)
        for (size_t n : {0ul, 1ul, 3ul, 4ul, 9ul, 40ul}) {
            unsigned char a[64], b[64];
            memset(a, 1, sizeof a);
            memset(b, 1, sizeof b);
            // 0x1ab does not fit in a byte, so the fill value must be cut to 0xab.
            host_memset(a + off, 0x1ab, n);
            memset(b + off, 0x1ab, n);
            ASSERT_EQ(memcmp(a, b, sizeof a), 0);
        }
    for (const auto &s : kStrings) {
        char a[64], b[64];
        memset(a, 'q', sizeof a);
        memset(b, 'q', sizeof b);
        EXPECT_EQ(host_strcpy(a, s.c_str()), a);
        strcpy(b, s.c_str());
        EXPECT_EQ(memcmp(a, b, sizeof a), 0) << s;
        // The sizes cover no copy, a cut that leaves no terminator, and zero padding up to n. The
        // largest must stay within 64.
        for (size_t n : {0ul, 2ul, 20ul, 60ul}) {
            memset(a, 'q', sizeof a);
            memset(b, 'q', sizeof b);
            host_strncpy(a, s.c_str(), n);
            strncpy(b, s.c_str(), n);
            EXPECT_EQ(memcmp(a, b, sizeof a), 0) << s << " n=" << n;
        }
    }
}

TEST(KString, StrtoulMatchesLibc)
{
    struct Case {
        const char *text;
        int base;
    };
    // Two examples of where reading stops: "0xg" yields 0 and ends at the x, since no hexadecimal
    // digit follows the prefix, and "019" in base 0 is octal, yields 1 and ends at the 9.
    const Case cases[] = {
        {"0", 10}, {"123", 10}, {"  42abc", 10}, {"-1", 10}, {"+17", 10},
        {"0x1f", 0}, {"0X1F", 16}, {"1f", 16}, {"0x", 16}, {"0xg", 0}, {"017", 0},
        {"019", 0}, {"08", 0}, {"zz", 36}, {"101", 2}, {"", 10}, {"   ", 10},
        {"-", 10}, {"abc", 10}, {"18446744073709551616", 10}, {"4294967295", 10},
        {"4294967296", 10}, {"99999999999999999999999", 10}, {"12", 1}, {"12", 37},
        {"\t\n 7", 0},
    };
    for (const auto &c : cases) {
        char *e1 = nullptr, *e2 = nullptr;
        errno = 0;
        unsigned long want = strtoul(c.text, &e2, c.base);
        unsigned long got = host_strtoul(c.text, &e1, c.base);
        EXPECT_EQ(got, want) << c.text << " base " << c.base;
        // The C library leaves *end unset for a base it refuses; ours
        // points it at the start, as for any input without digits.
        if (c.base == 1 || c.base > 36)
            EXPECT_EQ(e1, c.text);
        else
            EXPECT_EQ(e1 - c.text, e2 - c.text) << c.text << " base " << c.base;
    }
}

} // namespace
