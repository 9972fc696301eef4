/*
 * Checks the kernel's printf-style formatter by running it on the host and comparing its text,
 * return values and log messages with literal expectations. Most checks go through one variadic
 * helper that formats into a local buffer, tests the returned length and hands back a string;
 * cases about truncation, clamping or binary arguments call the formatter directly with their own
 * buffers. The tests share global state: the print log, three pointer-printing switches, the
 * pointer hash key and the table of installed services. The fixture resets only the log and the
 * switches before each test, so a test that changes the key or the table has to allow for what it
 * leaves behind.
 */
#include <kavro/err.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/vsprintf_ext.h>

#include <gtest/gtest.h>
#include <host_shim.h>

#include <cstdint>
#include <string>

namespace {

// Returns the formatted text as a string, so its result outlives the local buffer. Expected output
// must stay below 512 characters and contain no NUL byte, or the length check fails.
std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    int n = host_vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    // The formatter returns the length the whole output needs, so equality with strlen shows that
    // nothing was cut off.
    EXPECT_EQ((size_t)n, strlen(buf)) << f;
    return buf;
}

// The pointer width of this build: 8 hex digits on the target, 16 here.
const int W = 2 * sizeof(void *);

// Builds the expected text of a full-width pointer: lower-case hex, zero-padded to the given
// width. With 8-byte pointers, hexw(0x1234) is "0000000000001234".
std::string hexw(unsigned long long v, int width = W)
{
    char b[40];
    snprintf(b, sizeof b, "%0*llx", width, v);
    return b;
}

class VsprintfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptied first, so that a search of the log finds only messages caused by the current
        // test.
        host_printk_clear();
        no_hash_pointers = false;
        debug_boot_weak_hash = false;
        kptr_restrict = 0;
    }
};

TEST_F(VsprintfTest, IntegerConversions)
{
    // The strings are formatted while the table is being built, before the loop compares them. The
    // narrow conversions keep only the low bits: 300 - 256 = 44 for %hhd and 70000 - 65536 = 4464
    // for %hd. In %5.3d the precision first gives "005", then the width adds two spaces.
    struct Case {
        std::string got, want;
    } cases[] = {
        {fmt("%d", -5), "-5"},
        {fmt("%5d|", 42), "   42|"},
        {fmt("%-5d|", 42), "42   |"},
        {fmt("%05d", -42), "-0042"},
        {fmt("%+d % d", 7, 7), "+7  7"},
        {fmt("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
        {fmt("%#x|%#o|%o", 0, 0, 8), "0x0|0|10"},
        {fmt("%#o", 8), "010"},
        {fmt("%#010x", 0x1234), "0x00001234"},
        {fmt("%.3d|%5.3d", 5, 5), "005|  005"},
        {fmt("%u", 4294967295u), "4294967295"},
        {fmt("%llu %lld", 18446744073709551615ull, -9223372036854775807ll - 1),
         "18446744073709551615 -9223372036854775808"},
        {fmt("%hhd %hhu %hd", 300, 300, 70000), "44 44 4464"},
        {fmt("%zu %zd", (size_t)123, (ssize_t)-1), "123 -1"},
        {fmt("%lx", 0xdeadbeefUL), "deadbeef"},
        {fmt("%*d|%-*d|", 4, 1, 4, 2), "   1|2   |"},
        {fmt("%c%c|%3c|%-3c|", 'a', 'b', 'c', 'd'), "ab|  c|d  |"},
        {fmt("%%"), "%"},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST_F(VsprintfTest, Strings)
{
    EXPECT_EQ(fmt("%s|%5s|%-5s|%.2s", "ab", "ab", "ab", "abcdef"), "ab|   ab|ab   |ab");
    EXPECT_EQ(fmt("%.*s", 3, "abcdef"), "abc");
    EXPECT_EQ(fmt("%s", (char *)nullptr), "(null)");
    // A small non-null address is reported as a fault and not read as a string.
    EXPECT_EQ(fmt("%s", (char *)16), "(efault)");
    // Field width also applies to the substitute text: "(null)" has 6 characters, so 4 spaces
    // precede it.
    EXPECT_EQ(fmt("%10s|", (char *)nullptr), "    (null)|");
}

TEST_F(VsprintfTest, TruncationAndReturnValues)
{
    char buf[8];
    EXPECT_EQ(host_snprintf(buf, 5, "hello world"), 11);
    EXPECT_STREQ(buf, "hell");
    // Unlike the call above, this variant returns the number of characters stored, without the
    // terminator: 4 of 11 here, and 0 for an empty buffer.
    EXPECT_EQ(host_scnprintf(buf, 5, "hello world"), 4);
    EXPECT_EQ(host_scnprintf(buf, 0, "hello"), 0);
    // Padding that lands past the end is counted but not stored.
    EXPECT_EQ(host_snprintf(buf, sizeof buf, "%10s", "ab"), 10);
    // Seven of the eight padding spaces fit before the terminator; "ab" would start at index 8 and
    // is dropped.
    EXPECT_STREQ(buf, "       ");
    EXPECT_EQ(host_snprintf(nullptr, 0, "%d", 12345), 5);
    char big[64];
    EXPECT_EQ(host_sprintf(big, "%s-%d", "x", 9), 3);
    EXPECT_STREQ(big, "x-9");
}

TEST_F(VsprintfTest, UnsupportedConversionWarnsOnceAndIsNotPerformed)
{
    int n = 7;
    EXPECT_EQ(fmt("a%nb", &n), "ab");
    EXPECT_EQ(n, 7);
    // The log is not cleared between the two calls, so a second warning would show up in the
    // search that starts just after the first.
    fmt("a%nb", &n);
    std::string log = host_printk_output();
    const std::string warning = "Please remove unsupported %n in format string\n";
    size_t first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
}

// Only the log is examined. The 16-byte buffer is used directly because fmt would also compare the
// returned length with the stored text.
TEST_F(VsprintfTest, FieldWidthAndPrecisionClamps)
{
    char buf[16];
    host_snprintf(buf, sizeof buf, "%*d", 1 << 24, 1);
    host_snprintf(buf, sizeof buf, "%.*d", 1 << 16, 1);
    std::string log = host_printk_output();
    EXPECT_NE(log.find("field width 16777216 too large"), std::string::npos) << log;
    EXPECT_NE(log.find("precision 65536 too large"), std::string::npos) << log;
}

TEST_F(VsprintfTest, PlainPointerIsHashed)
{
    int object;
    // Null and error values are not addresses: they print as they are.
    EXPECT_EQ(fmt("%p", (void *)nullptr), hexw(0));
    // Error values keep their bits: -22 ends in ...ffea.
    EXPECT_EQ(fmt("%p", ERR_PTR(-22)), hexw((uintptr_t)-22));
    // Before the key exists, an address prints as "(ptrval)".
    std::string before = fmt("%p", &object);
    // The placeholder is 8 characters long and right-aligned to pointer width, so columns match
    // those of a printed address.
    EXPECT_EQ(before, std::string(W - 8, ' ') + "(ptrval)");

    u8 key[16];
    for (int i = 0; i < 16; i++)
        key[i] = (u8)(i * 7 + 1);
    // Every check that expects "(ptrval)" must come before this call, as nothing here takes the
    // key away again.
    ptr_hash_set_key(key);
    std::string h1 = fmt("%p", &object), h2 = fmt("%p", &object);
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(h1.size(), (size_t)W);
    EXPECT_NE(h1, hexw((uintptr_t)&object));
    EXPECT_NE(h1, fmt("%p", (void *)((uintptr_t)&object + 64)));

    no_hash_pointers = true;
    EXPECT_EQ(fmt("%p", &object), hexw((uintptr_t)&object));
    no_hash_pointers = false;
    debug_boot_weak_hash = true;
    // The weak hash is a 32-bit multiplication that drops the upper bits: 0x1000 * 0x61c88647
    // leaves 0x88647000. It takes precedence although a key is now set.
    EXPECT_EQ(fmt("%p", (void *)0x1000), hexw((u32)(0x1000u * 0x61c88647u)));
    // Must be off again before the comparisons with h1, which was made with the key.
    debug_boot_weak_hash = false;
    // Letters that select no printer give the hashed pointer and are
    // consumed with it.
    EXPECT_EQ(fmt("%pA|", &object), h1 + "|");
    EXPECT_EQ(fmt("%pZ9|", &object), h1 + "|");
}

TEST_F(VsprintfTest, RawAndRestrictedPointers)
{
    EXPECT_EQ(fmt("%px", (void *)0x1234), hexw(0x1234));
    // An explicit width replaces the default zero-padded pointer width, so the value is padded
    // with spaces.
    EXPECT_EQ(fmt("%10px|", (void *)0xab), "        ab|");
    kptr_restrict = 2;
    EXPECT_EQ(fmt("%pK", (void *)0x12345678), hexw(0));
    kptr_restrict = 1; // no credentials code: nobody may see addresses
    EXPECT_EQ(fmt("%pK", (void *)0x12345678), hexw(0));
    kptr_restrict = 0;
    EXPECT_EQ(fmt("%pK", (void *)nullptr), hexw(0));
}

// Null gives "(null)", while low addresses and error values give "(efault)"; none of these
// pointers refers to a real object.
TEST_F(VsprintfTest, DereferencingPrintersCheckTheirArgument)
{
    struct Case {
        const char *f;
        const void *p;
        std::string want;
    } cases[] = {
        {"%pM", nullptr, "(null)"},
        {"%pM", (void *)100, "(efault)"},
        {"%pI4", ERR_PTR(-5), "(efault)"},
        {"%pU", nullptr, "(null)"},
        {"%pR", (void *)8, "(efault)"},
        {"%pks", (void *)16, "(efault)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(fmt(c.f, c.p), c.want) << c.f;
    EXPECT_EQ(fmt("%10pM|", nullptr), "    (null)|");
}

TEST_F(VsprintfTest, ErrorPointers)
{
    int object;
    EXPECT_EQ(fmt("%pe", ERR_PTR(-22)), "-EINVAL");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-12)), "-ENOMEM");
    EXPECT_EQ(fmt("%pe", ERR_PTR(-519)), "-ENOPARAM");
    // An error value without a known name is printed as a plain decimal number.
    EXPECT_EQ(fmt("%pe", ERR_PTR(-4000)), "-4000");
    // A pointer that is no error value prints as %p does. Both sides are formatted under the same
    // key state, so this holds whether or not a key has been set.
    EXPECT_EQ(fmt("%pe", &object), fmt("%p", &object));
}

TEST_F(VsprintfTest, NetworkAddresses)
{
    const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const u8 ip4[4] = {192, 168, 1, 2};
    const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const u8 mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    // The compressed IPv6 form drops leading zeros and replaces the run of zero groups with "::".
    // An address starting with ten zero bytes and ff ff ends in dotted decimal.
    struct Case {
        const char *f;
        const void *p;
        const char *want;
    } cases[] = {
        {"%pM", mac, "00:11:22:33:44:55"},
        {"%pMR", mac, "55:44:33:22:11:00"},
        {"%pMF", mac, "00-11-22-33-44-55"},
        {"%pm", mac, "001122334455"},
        {"%pmR", mac, "554433221100"},
        {"%pI4", ip4, "192.168.1.2"},
        {"%pi4", ip4, "192.168.001.002"},
        {"%pI6", ip6, "2001:0db8:0000:0000:0000:0000:0000:0001"},
        {"%pi6", ip6, "20010db8000000000000000000000001"},
        {"%pI6c", ip6, "2001:db8::1"},
        {"%pI6c", mapped, "::ffff:10.0.0.1"},
        {"%pIx", ip4, "(%pI?)"},
        {"%pix", ip4, "(%pi?)"},
    };
    for (auto &c : cases)
        EXPECT_EQ(fmt(c.f, c.p), c.want) << c.f;

    // A raw socket address: family 2 with the low byte first, two port bytes, then the IPv4
    // address at offset 4. The port is not printed.
    u8 sin[16] = {2, 0, 0x1f, 0x90, 10, 1, 2, 3};
    EXPECT_EQ(fmt("%pIS", sin), "10.1.2.3");
    u8 sin6[28] = {10, 0};
    // For family 10 the address sits at offset 8.
    memcpy(sin6 + 8, ip6, 16);
    EXPECT_EQ(fmt("%pIS", sin6), "2001:db8::1");
    u8 other[16] = {1, 0};
    EXPECT_EQ(fmt("%pIS", other), "(einval)");
}

TEST_F(VsprintfTest, ResourcesAndPhysicalAddresses)
{
    resource mem{0x10000000, 0x1fffffff, "x", IORESOURCE_MEM | IORESOURCE_PREFETCH, nullptr, nullptr, nullptr};
    resource io{0x1000, 0x10ff, "y", IORESOURCE_IO, nullptr, nullptr, nullptr};
    resource bus{0, 0xff, "z", IORESOURCE_BUS, nullptr, nullptr, nullptr};
    // An unset range prints its size, end - start + 1 = 0x1000, in place of its addresses.
    resource unset{0, 0xfff, "u", IORESOURCE_MEM | IORESOURCE_UNSET, nullptr, nullptr, nullptr};
    resource odd{5, 5, "o", 0, nullptr, nullptr, nullptr};
    EXPECT_EQ(fmt("%pR", &mem), "[mem 0x10000000-0x1fffffff pref]");
    EXPECT_EQ(fmt("%pr", &mem), "[mem 0x10000000-0x1fffffff flags 0x2200]");
    EXPECT_EQ(fmt("%pR", &io), "[io  0x1000-0x10ff]");
    EXPECT_EQ(fmt("%pR", &bus), "[bus 00-ff]");
    EXPECT_EQ(fmt("%pR", &unset), "[mem size 0x00001000]");
    EXPECT_EQ(fmt("%pR", &odd), "[??? 0x00000005 flags 0x0]");

    phys_addr_t pa = 0x9000000;
    // The argument is a pointer to the address, not the address itself, and the text has 16 digits
    // whatever the pointer width.
    EXPECT_EQ(fmt("%pa", &pa), "0x0000000009000000");
    EXPECT_EQ(fmt("%pap", &pa), "0x0000000009000000");
    dma_addr_t da = 0x1234;
    EXPECT_EQ(fmt("%pad", &da), "0x0000000000001234");
}

TEST_F(VsprintfTest, BuffersBitmapsAndIdentifiers)
{
    const u8 bytes[] = {1, 2, 3};
    // The star argument is the number of bytes to dump, not a padding width; without it one byte
    // is printed.
    EXPECT_EQ(fmt("%*ph", 3, bytes), "01 02 03");
    EXPECT_EQ(fmt("%*phC", 3, bytes), "01:02:03");
    EXPECT_EQ(fmt("%*phD", 3, bytes), "01-02-03");
    EXPECT_EQ(fmt("%*phN", 3, bytes), "010203");
    EXPECT_EQ(fmt("%ph", bytes), "01");
    u8 many[80] = {};
    EXPECT_EQ(fmt("%*ph", 80, many).size(), (size_t)(64 * 3 - 1)); // at most 64 bytes

    unsigned long bits[2] = {0x0000000fUL | (1UL << 9), 0};
    EXPECT_EQ(fmt("%*pbl", 16, bits), "0-3,9");
    EXPECT_EQ(fmt("%*pb", 16, bits), "020f");
    // Bit 33 lies in the first word or the second, depending on the size of long. The output is
    // the same: 32-bit groups, highest first, where the top group of a 40-bit map needs only 2
    // digits.
    unsigned long wide[2] = {0x1, 0};
    if (sizeof(long) == 8)
        wide[0] |= 1UL << 33;
    else
        wide[1] = 0x2;
    EXPECT_EQ(fmt("%*pb", 40, wide), "02,00000001");

    const u8 uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(fmt("%pU", uuid), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(fmt("%pUb", uuid), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(fmt("%pUB", uuid), "00112233-4455-6677-8899-AABBCCDDEEFF");
    // The little-endian forms reverse the bytes within the first three fields only, so 00112233
    // becomes 33221100; the last 8 bytes keep their order.
    EXPECT_EQ(fmt("%pUl", uuid), "33221100-5544-7766-8899-aabbccddeeff");
    EXPECT_EQ(fmt("%pUL", uuid), "33221100-5544-7766-8899-AABBCCDDEEFF");

    u32 cc = 0x34325659; // "YV24"
    EXPECT_EQ(fmt("%p4cc", &cc), "YV24 little-endian (0x34325659)");
    // The same code with bit 31 set (0x34 becomes 0xb4). That bit selects "big-endian" and is left
    // out of the characters.
    u32 be = 0xb4325659;
    EXPECT_EQ(fmt("%p4cc", &be), "YV24 big-endian (0xb4325659)");
    EXPECT_EQ(fmt("%p4x", &cc), "(%p4?)");

    const u8 esc[] = {'a', '\t', '\\', 0x7f};
    EXPECT_EQ(fmt("%*pE", 4, esc), "a\\t\\\\\\177");
    EXPECT_EQ(fmt("%*pEh", 4, esc), "a\\x09\\x5c\\x7f");
}

TEST_F(VsprintfTest, NestedFormatsTimesAndStrings)
{
    auto nested = [](const char *f, ...) {
        va_list ap;
        va_start(ap, f);
        va_format vf{f, &ap};
        // The nested arguments are read through the pointer in vf, so this must finish before
        // va_end.
        std::string r = fmt("<%pV>", &vf);
        va_end(ap);
        return r;
    };
    EXPECT_EQ(nested("%d-%s", 3, "x"), "<3-x>");

    rtc_time tm{};
    // Years count from 1900 and months from 0, so 126 and 11 give 2026-12.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
    EXPECT_EQ(fmt("%ptR", &tm), "2026-12-31T23:59:58");
    EXPECT_EQ(fmt("%ptRd", &tm), "2026-12-31");
    EXPECT_EQ(fmt("%ptRt", &tm), "23:59:58");
    // 951782400 is 2000-02-29 00:00:00 UTC, so adding a day crosses the leap day, and 3661 seconds
    // is 01:01:01.
    long long t = 951782400 + 86400 + 3661; // 2000-03-01 01:01:01
    EXPECT_EQ(fmt("%ptT", &t), "2000-03-01T01:01:01");
    EXPECT_EQ(fmt("%ptX", &t), "(%pt?)");

    EXPECT_EQ(fmt("%pks", "kernel text"), "kernel text");
    EXPECT_EQ(fmt("%pkx", "kernel text"), "(einval)");
    EXPECT_EQ(fmt("%pus", "user text"), "(efault)"); // no user-copy service
    EXPECT_EQ(fmt("%pS", (void *)0x1234), "0x1234");
    u64 features = 0x10;
    EXPECT_EQ(fmt("%pNF", &features), "0x0000000000000010");
    EXPECT_EQ(fmt("%pNx", &features), "(%pN?)");
    unsigned long flags = 0x5;
    EXPECT_EQ(fmt("%pGg", &flags), "0x5");
    EXPECT_EQ(fmt("%pGx", &flags), "(%pG?)");
    EXPECT_EQ(fmt("%pOx", (void *)0x1000), "(%pO?)");
}

TEST_F(VsprintfTest, BinaryArgumentsPrintLikeTheDirectForm)
{
    u32 bin[64];
    // The arguments are packed into 32-bit words that carry no description of themselves, so
    // bstr_printf needs the same format string to read them back. 258 comes out as 2 under %hhd.
    int words = bprintf(bin, 64, "%d %s %llu %c %x %hhd|%5s", -3, "str", 1ull << 40, 'z', 0xab, 258, "ab");
    EXPECT_GT(words, 0);
    char out[128];
    bstr_printf(out, sizeof out, "%d %s %llu %c %x %hhd|%5s", bin);
    EXPECT_STREQ(out, "-3 str 1099511627776 z ab 2|   ab");
    const u8 mac[6] = {1, 2, 3, 4, 5, 6};
    bprintf(bin, 64, "%pM/%d", mac, 7);
    bstr_printf(out, sizeof out, "%pM/%d", bin);
    EXPECT_STREQ(out, "01:02:03:04:05:06/7");
}

// The services of other subsystems reach the printer through the table
// they install; removing it brings back each fallback.
TEST_F(VsprintfTest, InstalledServicesAreUsedUntilRemoved)
{
    // Static storage lets the captureless lambda below return the table; the entry with a null
    // name ends it.
    static const vsprintf_flag_name page_names[] = {{0x1, "locked"}, {0x4, "dirty"}, {0, nullptr}};
    vsprintf_hooks hooks;
    hooks.module_lookup = [](unsigned long addr, vsprintf_module_info *info) {
        if (addr != 0x1234)
            return false;
        *info = {"mod", 0x1000, 0x800};
        return true;
    };
    hooks.flag_names = [](char kind) { return kind == 'g' ? page_names : nullptr; };
    // Returns the length of the text without its terminator and stays within the given size.
    hooks.user_string = [](char *dst, const void *user, size_t size) -> long {
        snprintf(dst, size, "user:%s", (const char *)user);
        return (long)strlen(dst);
    };
    vsprintf_set_hooks(&hooks);
    std::string sym = fmt("%pS", (void *)0x1234);
    EXPECT_EQ(sym.rfind("0x1234 [mod@", 0), 0u) << sym;
    // Only the start and the last 7 characters are compared; the base address between them is left
    // open.
    EXPECT_EQ(sym.substr(sym.size() - 7), "+0x800]") << sym;
    EXPECT_EQ(fmt("%pS", (void *)0x1235), "0x1235"); // in no module
    unsigned long flags = 0x7;
    // Bits 0x1 and 0x4 have names, and the remaining 0x2 is appended as hex.
    EXPECT_EQ(fmt("%pGg", &flags), "locked|dirty|0x2");
    EXPECT_EQ(fmt("%pGv", &flags), "0x7"); // no names of that kind
    EXPECT_EQ(fmt("%pus", "text"), "user:text");

    // The fixture does not reset the table, so it is removed here, before hooks goes out of scope.
    // The checks above use EXPECT, which lets the test reach this line even after a failure.
    vsprintf_set_hooks(nullptr);
    EXPECT_EQ(fmt("%pS", (void *)0x1234), "0x1234");
    EXPECT_EQ(fmt("%pGg", &flags), "0x7");
    EXPECT_EQ(fmt("%pus", "text"), "(efault)");
}

} // namespace
