// Byte-exact layout of blob and blobmsg attributes, the builder's growth and
// cap, and the checks and policy parsers against good and malformed input.
#include <vadudevud/blob.h>
#include <vadudevud/blobmsg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The copy includes the root's own 4-byte header and the padding of the last member, so tests can
// compare whole messages.
Bytes root_bytes(const blob_buf &b)
{
    auto *p = static_cast<const uint8_t *>(b.buf);
    return Bytes(p, p + blob_pad_len(blob_buf_head(&b)));
}

// Payload of the root (the members only).
Bytes members(const blob_buf &b)
{
    Bytes all = root_bytes(b);
    return Bytes(all.begin() + 4, all.end());
}

// Frees the buffer even when an ASSERT leaves the test early. The constructor uses EXPECT because
// gtest's ASSERT macros cannot return from a constructor.
struct Buf {
    blob_buf b{};
    Buf(int id = 0) { EXPECT_EQ(blob_buf_init(&b, id), 0); }
    ~Buf() { blob_buf_free(&b); }
};

TEST(Blob, RootAndPaddedMember)
{
    Buf buf(5);
    EXPECT_EQ(buf.b.buflen, 256);
    // A header is four bytes: the id in the first, the length in the other three, big-endian and
    // counting the header itself.
    EXPECT_EQ(root_bytes(buf.b), (Bytes{0x05, 0, 0, 4}));

    blob_attr *a = blob_put(&buf.b, 3, "abcde", 5);
    ASSERT_NE(a, nullptr);
    // Raw length is 4 + 5 = 9, and padding to a multiple of four makes 12.
    EXPECT_EQ(blob_raw_len(a), 9u);
    EXPECT_EQ(blob_pad_len(a), 12u);
    EXPECT_EQ(blob_len(a), 5u);
    // The member states its unpadded 9, while the root counts it padded: 4 + 12 = 16.
    EXPECT_EQ(root_bytes(buf.b),
              (Bytes{0x05, 0, 0, 16, 0x03, 0, 0, 9, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));
}

TEST(Blob, PadIsZeroEvenInReusedBuffer)
{
    Buf buf;
    // Filling the buffer with 0xAA makes any pad byte that the builder fails to clear show up in
    // the comparison below.
    memset(buf.b.buf, 0xAA, size_t(buf.b.buflen));
    ASSERT_EQ(blob_buf_init(&buf.b, 0), 0);
    blob_put(&buf.b, 1, "x", 1);
    blobmsg_add_string(&buf.b, "n", "v");
    // 0x83 is the string type 3 with the top bit set, which marks a member with a name header. Its
    // length 10 is 4 for the header, 4 for the name part (two length bytes, 'n', NUL) and 2 for
    // "v" with its NUL.
    EXPECT_EQ(members(buf.b), (Bytes{0x01, 0, 0, 5, 'x', 0, 0, 0,
                                     0x83, 0, 0, 10, 0, 1, 'n', 0, 'v', 0, 0, 0}));
}

// Every length of name leaves its terminator and pad zero in a dirty buffer.
TEST(Blobmsg, NamePadIsZeroEvenInReusedBuffer)
{
    for (std::string name : {"", "a", "ab", "abc", "abcd", "abcde", "abcdef"}) {
        SCOPED_TRACE(name);
        Buf buf;
        memset(buf.b.buf, 0xAA, size_t(buf.b.buflen));
        ASSERT_EQ(blob_buf_init(&buf.b, 0), 0);
        blobmsg_add_u8(&buf.b, name.c_str(), 7);
        Bytes m = members(buf.b);
        int hdrlen = blobmsg_hdrlen(unsigned(name.size()));
        // Header, name part, and a one-byte value padded to four.
        ASSERT_EQ(m.size(), size_t(4 + hdrlen + 4));
        // For "ab" the name part is 8 bytes, so the length is 4 + 8 + 1 = 13 and the member takes
        // 16.
        Bytes want = {0x87, 0, 0, uint8_t(4 + hdrlen + 1), 0, uint8_t(name.size())};
        want.insert(want.end(), name.begin(), name.end());
        // Growing with zeros supplies the name's terminator and pad in the expected bytes.
        want.resize(size_t(4 + hdrlen), 0);
        want.insert(want.end(), {7, 0, 0, 0});
        EXPECT_EQ(m, want);
    }
}

TEST(Blob, IntegersAreBigEndian)
{
    Buf buf;
    blob_put_u16(&buf.b, 5, 0x1234);
    blob_put_u32(&buf.b, 6, 0x01020304);
    blob_put_u64(&buf.b, 7, 0x0102030405060708ull);
    // A double travels as its 64-bit IEEE 754 pattern, big-endian like the integers; 1.0 is
    // 0x3ff0000000000000.
    blob_put_double(&buf.b, 8, 1.0);
    EXPECT_EQ(members(buf.b),
              (Bytes{0x05, 0, 0, 6, 0x12, 0x34, 0, 0,
                     0x06, 0, 0, 8, 1, 2, 3, 4,
                     0x07, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8,
                     0x08, 0, 0, 12, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
}

TEST(Blob, NestingCountsPaddedMembers)
{
    Buf buf;
    // The value returned is a cookie built from the offset of the enclosing attribute, not a
    // pointer to use. An offset stays valid when growth moves the buffer.
    void *c = blob_nest_start(&buf.b, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c), 0x1234567u);  // root at offset 0
    blob_put_u8(&buf.b, 4, 7);
    void *c2 = blob_nest_start(&buf.b, 1);
    // The second nest opens inside the first, whose header starts right after the root's, at
    // offset 4.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c2), 0x1234567u + 4);
    blob_put_string(&buf.b, 3, "hi");
    // Nests close from the inside out, each with its own cookie, which makes the enclosing
    // attribute current again.
    blob_nest_end(&buf.b, c2);
    blob_nest_end(&buf.b, c);
    blob_put_u8(&buf.b, 4, 9);
    // The inner nest is 4 + 8 = 12, as "hi" takes 7 bytes padded to 8. The outer is 4 + 8 + 12 =
    // 24 and the root 4 + 24 + 8 = 36, so the u8 put after the closes lands in the root.
    EXPECT_EQ(root_bytes(buf.b),
              (Bytes{0, 0, 0, 36,
                     0x01, 0, 0, 24,
                     0x04, 0, 0, 5, 7, 0, 0, 0,
                     0x01, 0, 0, 12, 0x03, 0, 0, 7, 'h', 'i', 0, 0,
                     0x04, 0, 0, 5, 9, 0, 0, 0}));
}

TEST(Blob, GrowthStepsAndCap)
{
    blob_buf b{};
    ASSERT_EQ(blob_buf_init(&b, 0), 0);
    EXPECT_EQ(b.buflen, 256);
    // Keeps the callback that init installed, to drive growth on a bare buffer below.
    auto grow = b.grow;
    blob_buf_free(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.buflen, 0);
    EXPECT_EQ(b.head, nullptr);

    blob_buf g{};
    g.grow = grow;
    // Growth comes in 256-byte steps, one more than the whole steps asked for: 256 adds 512, and 4
    // more adds 256.
    EXPECT_TRUE(blob_buf_grow(&g, 256));
    EXPECT_EQ(g.buflen, 512);
    EXPECT_TRUE(blob_buf_grow(&g, 4));
    EXPECT_EQ(g.buflen, 768);
    blob_buf_free(&g);

    blob_buf none{};
    EXPECT_FALSE(blob_buf_grow(&none, 4));  // no grow callback

    // A buffer never reaches 16 MiB: a member that would need it is refused
    // and what was written before stays intact.
    Buf buf;
    // Three chunks of 4 MiB fit under the cap with their headers; a fourth would pass 16 MiB, more
    // than the 24-bit length field can state.
    std::string chunk(4 << 20, 'x');
    for (int i = 0; i < 3; i++)
        ASSERT_NE(blob_put(&buf.b, 2, chunk.data(), unsigned(chunk.size())), nullptr);
    size_t before = blob_raw_len(blob_buf_head(&buf.b));
    EXPECT_EQ(blob_put(&buf.b, 2, chunk.data(), unsigned(chunk.size())), nullptr);
    EXPECT_EQ(blob_raw_len(blob_buf_head(&buf.b)), before);
    EXPECT_LT(buf.b.buflen, 0x1000000);
    // The named variant meets the same cap but reports it as -1 instead of null.
    EXPECT_EQ(blobmsg_add_field(&buf.b, BLOBMSG_TYPE_UNSPEC, "big", chunk.data(), unsigned(chunk.size())), -1);
    EXPECT_EQ(blob_nest_start(&buf.b, 1) != nullptr, true);  // small things still fit
}

TEST(Blob, PutRaw)
{
    Buf src;
    blob_put_u32(&src.b, 6, 42);
    blob_put_string(&src.b, 3, "abc");
    Bytes m = members(src.b);

    Buf dst;
    // Null data is refused whatever the length, and so is anything shorter than a 4-byte header.
    EXPECT_EQ(blob_put_raw(&dst.b, nullptr, 8), nullptr);
    EXPECT_EQ(blob_put_raw(&dst.b, m.data(), 3), nullptr);
    // One call can append several finished attributes; the equal roots show that the length is
    // counted as if each had been put singly.
    ASSERT_NE(blob_put_raw(&dst.b, m.data(), unsigned(m.size())), nullptr);
    EXPECT_EQ(root_bytes(dst.b), root_bytes(src.b));
}

TEST(Blob, CheckType)
{
    // Integers must have exactly their width and a string must end in a NUL, so an empty one
    // fails. A double may also have 12 bytes, binary and nested data any length, and type 9 is out
    // of range.
    struct Case { int type; Bytes payload; bool ok; } cases[] = {
        {BLOB_ATTR_STRING, {'a', 'b'}, false},
        {BLOB_ATTR_STRING, {'a', 'b', 0}, true},
        {BLOB_ATTR_STRING, {}, false},
        {BLOB_ATTR_INT32, {0, 0}, false},
        {BLOB_ATTR_INT32, {0, 0, 0, 0}, true},
        {BLOB_ATTR_INT8, {1}, true},
        {BLOB_ATTR_INT8, {1, 2}, false},
        {BLOB_ATTR_INT16, {1, 2}, true},
        {BLOB_ATTR_INT64, {1, 2, 3, 4}, false},
        {BLOB_ATTR_DOUBLE, Bytes(12, 0), true},
        {BLOB_ATTR_DOUBLE, Bytes(7, 0), false},
        {BLOB_ATTR_BINARY, {}, true},
        {BLOB_ATTR_NESTED, {1, 2, 3}, true},
        {9, {}, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(blob_check_type(c.payload.data(), unsigned(c.payload.size()), c.type), c.ok)
            << "type " << c.type << " len " << c.payload.size();
}

// A validate callback returns true to accept. It refuses the 3 stored under id 1.
bool reject_odd(const blob_attr_info *, blob_attr *attr) { return blob_get_u8(attr) % 2 == 0; }

TEST(Blob, ParseChecksAndDuplicates)
{
    Buf buf;
    blob_put_u8(&buf.b, 1, 3);        // id 1, refused by validate
    blob_put_u32(&buf.b, 2, 7);       // id 2 fine
    blob_put_u32(&buf.b, 2, 8);       // duplicate: replaces, counted once
    // Eight characters and the NUL make 9 bytes, one above the maxlen of 8.
    blob_put_string(&buf.b, 3, "too long");  // maxlen refuses
    blob_put_u16(&buf.b, 4, 1);       // wrong type for int32 check
    blob_put_u8(&buf.b, 5, 1);        // id >= max: ignored
    // The table is indexed by attribute id, and tb gets one slot for each entry.
    blob_attr_info info[5] = {};
    info[1] = {BLOB_ATTR_INT8, 0, 0, reject_odd};
    info[2] = {BLOB_ATTR_INT32, 0, 0, nullptr};
    info[3] = {BLOB_ATTR_STRING, 0, 8, nullptr};
    info[4] = {BLOB_ATTR_INT32, 0, 0, nullptr};
    blob_attr *tb[5];
    // The result is the number of filled slots: of the six attributes only id 2 passes, and its
    // duplicate adds nothing.
    EXPECT_EQ(blob_parse(blob_buf_head(&buf.b), tb, info, 5), 1);
    EXPECT_EQ(tb[1], nullptr);
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(blob_get_u32(tb[2]), 8u);
    EXPECT_EQ(tb[3], nullptr);
    EXPECT_EQ(tb[4], nullptr);

    // Without info everything below max is taken; tb points into the message.
    EXPECT_EQ(blob_parse(blob_buf_head(&buf.b), tb, nullptr, 5), 4);
    auto *lo = static_cast<char *>(buf.b.buf);
    for (int i = 1; i < 5; i++) {
        EXPECT_GE(reinterpret_cast<char *>(tb[i]), lo);
        EXPECT_LT(reinterpret_cast<char *>(tb[i]), lo + buf.b.buflen);
    }

    // Now the 9 bytes fall short of the minimum. A maxlen of 0 sets no limit, as the other entries
    // show.
    info[3].minlen = 20;
    info[3].maxlen = 0;
    blob_parse(blob_buf_head(&buf.b), tb, info, 5);
    EXPECT_EQ(tb[3], nullptr);
}

TEST(Blob, ParseUntrustedBounds)
{
    Buf buf;
    blob_put_u32(&buf.b, 1, 7);
    Bytes all = root_bytes(buf.b);
    blob_attr *tb[2];
    auto *attr = reinterpret_cast<blob_attr *>(all.data());
    EXPECT_EQ(blob_parse_untrusted(attr, all.size(), tb, nullptr, 2), 1);
    // The root states more bytes than the caller has, so nothing is parsed, and the slot filled by
    // the call before is cleared.
    EXPECT_EQ(blob_parse_untrusted(attr, all.size() - 1, tb, nullptr, 2), 0);
    EXPECT_EQ(tb[1], nullptr);
    EXPECT_EQ(blob_parse_untrusted(nullptr, 100, tb, nullptr, 2), 0);
    EXPECT_EQ(blob_parse_untrusted(attr, 3, tb, nullptr, 2), 0);

    // A member whose length runs past its container ends the walk.
    Bytes bad = {0, 0, 0, 16, 0x01, 0, 0, 8, 0, 0, 0, 7, 0x01, 0, 0, 40, 0, 0, 0, 0};
    // The first member still counts. The second claims 40 bytes where the root has only 4 left.
    EXPECT_EQ(blob_parse_untrusted(reinterpret_cast<blob_attr *>(bad.data()), bad.size(), tb, nullptr, 2), 1);
}

TEST(Blob, EqualAndMemdup)
{
    Buf a, b;
    blob_put_string(&a.b, 3, "x");
    blob_put_string(&b.b, 3, "x");
    // Equality is judged on content, as the two messages lie in separate buffers.
    EXPECT_TRUE(blob_attr_equal(blob_buf_head(&a.b), blob_buf_head(&b.b)));
    EXPECT_TRUE(blob_attr_equal(nullptr, nullptr));
    EXPECT_FALSE(blob_attr_equal(blob_buf_head(&a.b), nullptr));
    blob_put_u8(&b.b, 4, 1);
    EXPECT_FALSE(blob_attr_equal(blob_buf_head(&a.b), blob_buf_head(&b.b)));
    // The copy is on the heap and belongs to the caller, who releases it with free.
    blob_attr *dup = blob_memdup(blob_buf_head(&b.b));
    EXPECT_TRUE(blob_attr_equal(dup, blob_buf_head(&b.b)));
    free(dup);
}

// --- blobmsg ---------------------------------------------------------------

TEST(Blobmsg, NameHeaderLengths)
{
    // Two length bytes, the name and its NUL, rounded up to four: one character gives exactly 4,
    // two give 5 and so 8, six give 9 and so 12.
    EXPECT_EQ(blobmsg_hdrlen(0), 4);
    EXPECT_EQ(blobmsg_hdrlen(1), 4);
    EXPECT_EQ(blobmsg_hdrlen(2), 8);
    EXPECT_EQ(blobmsg_hdrlen(5), 8);
    EXPECT_EQ(blobmsg_hdrlen(6), 12);
}

TEST(Blobmsg, ScalarLayouts)
{
    Buf buf(BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&buf.b, "a", "b");
    blobmsg_add_u32(&buf.b, "ab", 0x01020304);
    blobmsg_add_bool(&buf.b, "t", true);
    blobmsg_add_u64(&buf.b, "q", 5);
    blobmsg_add_u16(&buf.b, "s", 0xfffe);
    blobmsg_add_double(&buf.b, "d", 2.0);
    blobmsg_add_field(&buf.b, BLOBMSG_TYPE_UNSPEC, "n", nullptr, 0);
    // A null name is written like an empty one: length 0, but still four bytes of name part.
    blobmsg_add_string(&buf.b, nullptr, "x");
    // The eight members take 12, 16, 12, 16, 12, 16, 8 and 12 bytes, 104 in all, and the root
    // header makes 108. The bool shares type 7 with the 8-bit integer.
    EXPECT_EQ(root_bytes(buf.b),
              (Bytes{0x02, 0, 0, 108,
                     0x83, 0, 0, 10, 0, 1, 'a', 0, 'b', 0, 0, 0,
                     0x85, 0, 0, 16, 0, 2, 'a', 'b', 0, 0, 0, 0, 1, 2, 3, 4,
                     0x87, 0, 0, 9, 0, 1, 't', 0, 1, 0, 0, 0,
                     0x84, 0, 0, 16, 0, 1, 'q', 0, 0, 0, 0, 0, 0, 0, 0, 5,
                     0x86, 0, 0, 10, 0, 1, 's', 0, 0xff, 0xfe, 0, 0,
                     0x88, 0, 0, 16, 0, 1, 'd', 0, 0x40, 0, 0, 0, 0, 0, 0, 0,
                     0x80, 0, 0, 8, 0, 1, 'n', 0,
                     0x83, 0, 0, 10, 0, 0, 0, 0, 'x', 0, 0, 0}));
}

TEST(Blobmsg, NestedTableAndArray)
{
    Buf buf(BLOBMSG_TYPE_TABLE);
    void *t = blobmsg_open_table(&buf.b, "t");
    blobmsg_add_u32(&buf.b, "x", 1);
    void *a = blobmsg_open_array(&buf.b, "arr");
    blobmsg_add_string(&buf.b, nullptr, "x");
    blobmsg_close_array(&buf.b, a);
    blobmsg_close_table(&buf.b, t);
    blobmsg_add_u8(&buf.b, "z", 0);
    // The array is 4 + 8 + 12 = 24, as "arr" needs an 8-byte name part. The table is 4 + 4 + 12 +
    // 24 = 44, and the root 4 + 44 + 12 = 60.
    EXPECT_EQ(root_bytes(buf.b),
              (Bytes{0x02, 0, 0, 60,
                     0x82, 0, 0, 44, 0, 1, 't', 0,
                     0x85, 0, 0, 12, 0, 1, 'x', 0, 0, 0, 0, 1,
                     0x81, 0, 0, 24, 0, 3, 'a', 'r', 'r', 0, 0, 0,
                     0x83, 0, 0, 10, 0, 0, 0, 0, 'x', 0, 0, 0,
                     0x87, 0, 0, 9, 0, 1, 'z', 0, 0, 0, 0, 0}));
    // Only direct members count, here "t" and "z"; what lies inside "t" does not.
    EXPECT_EQ(blobmsg_check_array(blob_buf_head(&buf.b), BLOBMSG_TYPE_UNSPEC), 2);
}

TEST(Blobmsg, StringBufferAndPrintf)
{
    Buf buf(BLOBMSG_TYPE_TABLE);
    // The string is written in place: reserve, fill, then commit with blobmsg_add_string_buffer.
    // The size leaves out the terminator, since "hi" fills it with two characters.
    char *s = static_cast<char *>(blobmsg_alloc_string_buffer(&buf.b, "s", 2));
    ASSERT_NE(s, nullptr);
    // Pending: not yet counted in the parent.
    EXPECT_EQ(blob_raw_len(blob_buf_head(&buf.b)), 4u);
    strcpy(s, "hi");
    // Growing may move the buffer, so the old pointer must be replaced by the returned one; the
    // text written so far is kept.
    s = static_cast<char *>(blobmsg_realloc_string_buffer(&buf.b, 1000));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hi");
    memset(s, 'y', 999);
    s[999] = 0;
    blobmsg_add_string_buffer(&buf.b);
    blob_attr *attr = blob_next(static_cast<blob_attr *>(blob_data(blob_buf_head(&buf.b))));
    (void)attr;

    // Like printf, it returns the character count without the NUL.
    EXPECT_EQ(blobmsg_printf(&buf.b, "p", "%d-%s", 42, "x"), 4);
    blobmsg_policy pol[] = {{"s", BLOBMSG_TYPE_STRING}, {"p", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    blob_attr *root = blob_buf_head(&buf.b);
    // The parser takes the root's payload and its length, not the root attribute itself.
    ASSERT_EQ(blobmsg_parse(pol, 2, tb, blob_data(root), unsigned(blob_len(root))), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_EQ(std::string(blobmsg_get_string(tb[0])), std::string(999, 'y'));
    ASSERT_NE(tb[1], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[1]), "42-x");
    // Header 4, name part 4, and "42-x" with its NUL 5.
    EXPECT_EQ(blob_raw_len(tb[1]), 4u + 4u + 5u);
}

TEST(Blobmsg, CheckAttr)
{
    Buf buf(BLOBMSG_TYPE_TABLE);
    void *t = blobmsg_open_table(&buf.b, "t");
    blobmsg_add_string(&buf.b, "", "unnamed");   // a table member needs a name
    blobmsg_close_table(&buf.b, t);
    void *a = blobmsg_open_array(&buf.b, "a");
    blobmsg_add_string(&buf.b, "", "unnamed");
    blobmsg_add_u32(&buf.b, "", 1);
    blobmsg_close_array(&buf.b, a);
    blob_attr *root = blob_buf_head(&buf.b);
    blob_attr *tab = static_cast<blob_attr *>(blob_data(root));
    blob_attr *arr = blob_next(tab);
    // This looks at the table attribute alone, so the nameless member inside goes unnoticed; the
    // next check walks the members and finds it.
    EXPECT_TRUE(blobmsg_check_attr(tab, true));
    EXPECT_EQ(blobmsg_check_array(tab, BLOBMSG_TYPE_UNSPEC), -1);
    // The same nameless members are fine in an array. The array holds a string and an integer, so
    // asking for strings only gives -1.
    EXPECT_EQ(blobmsg_check_array(arr, BLOBMSG_TYPE_UNSPEC), 2);
    EXPECT_EQ(blobmsg_check_array(arr, BLOBMSG_TYPE_STRING), -1);
    EXPECT_EQ(blobmsg_check_array(arr, 9), -1);
    // The list variant answers yes or no where blobmsg_check_array counts.
    EXPECT_FALSE(blobmsg_check_attr_list(tab, BLOBMSG_TYPE_UNSPEC));
    EXPECT_TRUE(blobmsg_check_attr_list(arr, BLOBMSG_TYPE_UNSPEC));

    // The name flag says whether a nonempty name is demanded. Most entries break one rule: for
    // "payload under 2" a length of 5 leaves one byte, too few for the name length. A first byte
    // without the top bit has no name part, so it passes only when no name is asked for.
    struct Case { const char *what; Bytes attr; bool name; bool ok; } cases[] = {
        {"good string", {0x83, 0, 0, 10, 0, 1, 'a', 0, 'b', 0, 0, 0}, true, true},
        {"string without NUL", {0x83, 0, 0, 10, 0, 1, 'a', 0, 'b', 'c', 0, 0}, true, false},
        {"int32 of 2 bytes", {0x85, 0, 0, 10, 0, 1, 'a', 0, 1, 2, 0, 0}, false, false},
        {"double of 12 bytes", {0x88, 0, 0, 20, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, true},
        {"name without NUL", {0x87, 0, 0, 9, 0, 1, 'a', 'x', 1, 0, 0, 0}, false, false},
        {"name past payload", {0x80, 0, 0, 8, 0, 9, 'a', 0}, false, false},
        {"payload under 2", {0x80, 0, 0, 5, 0, 0, 0, 0}, false, false},
        {"type 9", {0x89, 0, 0, 8, 0, 1, 'a', 0}, false, false},
        {"empty name but required", {0x87, 0, 0, 9, 0, 0, 0, 0, 1, 0, 0, 0}, true, false},
        {"not extended, name required", {0x03, 0, 0, 6, 'a', 0, 0, 0}, true, false},
        {"not extended, plain string", {0x03, 0, 0, 6, 'a', 0, 0, 0}, false, true},
        {"raw length under header", {0x83, 0, 0, 2, 0, 0, 0, 0}, false, false},
        {"raw length past buffer", {0x83, 0, 0, 40, 0, 1, 'a', 0}, false, false},
    };
    for (auto &c : cases) {
        // An exact-size copy, so a read past the end is caught by ASan.
        auto *copy = static_cast<blob_attr *>(malloc(c.attr.size()));
        memcpy(copy, c.attr.data(), c.attr.size());
        EXPECT_EQ(blobmsg_check_attr_len(copy, c.name, c.attr.size()), c.ok) << c.what;
        free(copy);
    }
}

// Builds one message with a duplicate name and several integer widths. Pointers from root() and
// from parsing it are valid only while this object lives.
struct Parsed {
    Buf buf{BLOBMSG_TYPE_TABLE};
    Parsed()
    {
        blobmsg_add_string(&buf.b, "name", "first");
        blobmsg_add_string(&buf.b, "name", "second");
        blobmsg_add_u32(&buf.b, "num", 7);
        blobmsg_add_u8(&buf.b, "flag", 1);
        blobmsg_add_u16(&buf.b, "small", 3);
        blobmsg_add_u64(&buf.b, "big", 1ull << 40);
        blobmsg_add_string(&buf.b, "str", "s");
        void *t = blobmsg_open_table(&buf.b, "tab");
        blobmsg_close_table(&buf.b, t);
        blob_put_u32(&buf.b, 1, 99);  // not extended: skipped
    }
    blob_attr *root() { return blob_buf_head(&buf.b); }
};

TEST(Blobmsg, ParsePolicy)
{
    Parsed p;
    std::string longname(256, 'n');
    // Each entry fills the tb slot of the same index and is matched by name on its own, so the
    // failed string entry for "num" does not keep the integer entry from matching.
    blobmsg_policy pol[] = {
        {"name", BLOBMSG_TYPE_STRING},    // first wins
        {"num", BLOBMSG_TYPE_STRING},     // wrong type
        {"num", BLOBMSG_TYPE_INT32},
        {"flag", BLOBMSG_TYPE_BOOL},
        {"missing", BLOBMSG_TYPE_STRING},
        {nullptr, BLOBMSG_TYPE_UNSPEC},   // unused slot
        {"small", BLOBMSG_CAST_INT64},
        {"big", BLOBMSG_CAST_INT64},
        {"str", BLOBMSG_CAST_INT64},      // cast does not take strings
        {"tab", BLOBMSG_TYPE_UNSPEC},
        {"nam", BLOBMSG_TYPE_STRING},     // prefix is not a match
        {longname.c_str(), BLOBMSG_TYPE_UNSPEC},
    };
    constexpr int n = sizeof(pol) / sizeof(pol[0]);
    blob_attr *tb[n];
    ASSERT_EQ(blobmsg_parse(pol, n, tb, blob_data(p.root()), unsigned(blob_len(p.root()))), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "first");
    EXPECT_EQ(tb[1], nullptr);
    ASSERT_NE(tb[2], nullptr);
    EXPECT_EQ(blobmsg_get_u32(tb[2]), 7u);
    ASSERT_NE(tb[3], nullptr);
    EXPECT_TRUE(blobmsg_get_bool(tb[3]));
    EXPECT_EQ(tb[4], nullptr);
    EXPECT_EQ(tb[5], nullptr);
    ASSERT_NE(tb[6], nullptr);
    // The cast getter widens whatever width was stored, here 16 bits and then 64.
    EXPECT_EQ(blobmsg_cast_u64(tb[6]), 3u);
    ASSERT_NE(tb[7], nullptr);
    EXPECT_EQ(blobmsg_cast_u64(tb[7]), 1ull << 40);
    EXPECT_EQ(tb[8], nullptr);
    ASSERT_NE(tb[9], nullptr);
    // BLOBMSG_TYPE_UNSPEC in a policy takes any type, even a table.
    EXPECT_EQ(blobmsg_type(tb[9]), BLOBMSG_TYPE_TABLE);
    EXPECT_EQ(tb[10], nullptr);
    EXPECT_EQ(tb[11], nullptr);

    // The cast policy takes every integer width.
    for (int type : {BLOBMSG_TYPE_INT8, BLOBMSG_TYPE_INT16, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT64}) {
        Buf b(BLOBMSG_TYPE_TABLE);
        uint8_t zero[8] = {};
        // The payload length has to match the type exactly, or the member would be refused for its
        // size and say nothing about the cast.
        int len = type == BLOBMSG_TYPE_INT8 ? 1 : type == BLOBMSG_TYPE_INT16 ? 2 : type == BLOBMSG_TYPE_INT32 ? 4 : 8;
        blobmsg_add_field(&b.b, type, "v", zero, unsigned(len));
        blobmsg_policy cp = {"v", BLOBMSG_CAST_INT64};
        blob_attr *slot;
        blob_attr *r = blob_buf_head(&b.b);
        blobmsg_parse(&cp, 1, &slot, blob_data(r), unsigned(blob_len(r)));
        EXPECT_NE(slot, nullptr) << type;
    }
}

TEST(Blobmsg, ParseErrors)
{
    blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_TYPE_STRING}};
    // The slots start as non-null junk, so the checks below prove that the parser clears them even
    // when it refuses the input.
    blob_attr *tb[2] = {reinterpret_cast<blob_attr *>(1), reinterpret_cast<blob_attr *>(1)};
    uint8_t dummy[4] = {};
    EXPECT_EQ(blobmsg_parse(pol, 2, tb, dummy, 0), -22);
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);
    EXPECT_EQ(blobmsg_parse(pol, 2, tb, nullptr, 8), -22);

    // A good "a", then a string without its NUL: -1, "a" stays filled.
    Bytes msg = {0x83, 0, 0, 10, 0, 1, 'a', 0, 'x', 0, 0, 0,
                 0x83, 0, 0, 10, 0, 1, 'b', 0, 'y', 'z', 0, 0};
    EXPECT_EQ(blobmsg_parse(pol, 2, tb, msg.data(), unsigned(msg.size())), -1);
    EXPECT_NE(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);

    // Trailing bytes shorter than a header are ignored.
    Bytes trail = {0x83, 0, 0, 10, 0, 1, 'b', 0, 'y', 0, 0, 0, 0xff, 0xff};
    // The two bytes after the padded member are too few for a header, and the result is still 0.
    EXPECT_EQ(blobmsg_parse(pol, 2, tb, trail.data(), unsigned(trail.size())), 0);
    EXPECT_NE(tb[1], nullptr);
}

TEST(Blobmsg, ParseArrayPositional)
{
    Buf buf(BLOBMSG_TYPE_ARRAY);
    blobmsg_add_u32(&buf.b, nullptr, 1);
    blobmsg_add_string(&buf.b, nullptr, "s1");
    blobmsg_add_u32(&buf.b, nullptr, 2);
    blobmsg_add_string(&buf.b, nullptr, "s2");
    blob_attr *root = blob_buf_head(&buf.b);
    blobmsg_policy pol[] = {{"x", BLOBMSG_TYPE_STRING}, {"y", BLOBMSG_TYPE_INT32}, {"z", BLOBMSG_TYPE_UNSPEC}};
    blob_attr *tb[3];
    // Names play no part here: each policy entry takes the next element of its type, moving
    // forward only. "x" passes over the 1 to "s1", "y" takes the 2, and "z" takes whatever
    // follows.
    ASSERT_EQ(blobmsg_parse_array(pol, 3, tb, blob_data(root), unsigned(blob_len(root))), 0);
    ASSERT_NE(tb[0], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[0]), "s1");  // the int before it was skipped
    ASSERT_NE(tb[1], nullptr);
    EXPECT_EQ(blobmsg_get_u32(tb[1]), 2u);
    ASSERT_NE(tb[2], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[2]), "s2");

    Bytes bad = {0x83, 0, 0, 10, 0, 0, 0, 0, 'y', 'z', 0, 0};
    // An element with a broken string makes the whole call fail, as it does in blobmsg_parse.
    EXPECT_EQ(blobmsg_parse_array(pol, 3, tb, bad.data(), unsigned(bad.size())), -1);
}

// Random corruption of a valid message must never make a parser or checker
// read outside the bytes it was given.
TEST(Blobmsg, FuzzParsers)
{
    // The message mixes scalars with an array inside a table, so that damage can hit types,
    // lengths and names at several depths.
    Buf buf(BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&buf.b, "a", "hello");
    blobmsg_add_u32(&buf.b, "b", 5);
    void *t = blobmsg_open_table(&buf.b, "t");
    blobmsg_add_u64(&buf.b, "x", 1);
    void *a = blobmsg_open_array(&buf.b, "arr");
    blobmsg_add_double(&buf.b, nullptr, 1.5);
    blobmsg_add_u8(&buf.b, nullptr, 1);
    blobmsg_close_array(&buf.b, a);
    blobmsg_close_table(&buf.b, t);
    blobmsg_add_u16(&buf.b, "c", 9);
    Bytes seed = root_bytes(buf.b);

    // A fixed seed repeats the same inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    blobmsg_policy pol[] = {{"a", BLOBMSG_TYPE_STRING}, {"b", BLOBMSG_CAST_INT64},
                            {"t", BLOBMSG_TYPE_TABLE}, {"arr", BLOBMSG_TYPE_ARRAY}, {"c", BLOBMSG_TYPE_UNSPEC}};
    for (int iter = 0; iter < 20000; iter++) {
        Bytes m = seed;
        // One to six random bytes are overwritten; the damage may land in padding and leave the
        // message valid, so the accepting paths run as well.
        int flips = 1 + int(rng() % 6);
        for (int i = 0; i < flips; i++)
            m[rng() % m.size()] = uint8_t(rng());
        // About one input in four is also cut to a random shorter length, possibly 0.
        size_t len = rng() % 4 ? m.size() : rng() % m.size();
        // The block is exactly as long as the input, so that a memory checker can see the first
        // byte read beyond it. Asking for 1 instead of 0 avoids a null result from malloc.
        auto *p = static_cast<uint8_t *>(malloc(len ? len : 1));
        memcpy(p, m.data(), len);
        auto *attr = reinterpret_cast<blob_attr *>(p);

        blob_attr *tb[5];
        blob_attr *btb[16];
        // Below four bytes there is no header to hand to functions that take an attribute.
        if (len >= 4) {
            blob_parse_untrusted(attr, len, btb, nullptr, 16);
            // blobmsg_data and blobmsg_data_len rely on the lengths inside the attribute, so they
            // are used only after this check has passed.
            if (blobmsg_check_attr_len(attr, false, len)) {
                blobmsg_check_array_len(attr, BLOBMSG_TYPE_UNSPEC, len);
                blobmsg_parse(pol, 5, tb, blobmsg_data(attr), unsigned(blobmsg_data_len(attr)));
                for (auto *x : tb) {
                    // strlen stays in bounds only if the parser made sure of the terminating NUL
                    // before filling the slot.
                    if (x && blobmsg_type(x) == BLOBMSG_TYPE_STRING)
                        (void)strlen(blobmsg_get_string(x));
                    // Arrays and tables are walked again, because their members have not been
                    // checked at this point.
                    if (x && blobmsg_type(x) >= BLOBMSG_TYPE_ARRAY && blobmsg_type(x) <= BLOBMSG_TYPE_TABLE)
                        blobmsg_check_array_len(x, BLOBMSG_TYPE_UNSPEC, blob_raw_len(x));
                }
            }
        }
        // The parsers also run on input that the check refused, or that is too short for it, as
        // they have to keep within the given length by themselves.
        blobmsg_parse(pol, 5, tb, p + 4, unsigned(len > 4 ? len - 4 : 0));
        blobmsg_parse_array(pol, 5, tb, p + 4, unsigned(len > 4 ? len - 4 : 0));
        free(p);
    }
}

} // namespace
