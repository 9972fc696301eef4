// The form parsers fed whole and split at every byte (and byte by byte)
// must report the same events; errors carry their state and offset.
#include "velmorhttp.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace velmorhttp;

namespace {

// Events with adjacent data of the same kind merged, so that the split
// points do not show.
struct recorder {
    // Events in arrival order; data that continues the entry before it is appended there instead
    // of starting a new one.
    std::vector<std::pair<int, std::string>> ev;
    bool operator()(int e, const char *d, size_t n) {
        // A null pointer is recorded as an empty string, so an event without data compares equal
        // to one with zero bytes of data.
        std::string s = d ? std::string(d, n) : std::string();
        // Header names, header values and tuple names are left out on purpose: they are not
        // merged, so the tests pass only if the parser reports each of them in one event even when
        // a chunk ends in its middle.
        bool data = e == MP_PART_DATA || e == UE_VALUE;
        if (data && !ev.empty() && ev.back().first == e)
            ev.back().second += s;
        else
            ev.emplace_back(e, s);
        return true;
    }
};

std::vector<std::pair<int, std::string>> run_mp(const std::string &boundary, const std::vector<std::string> &chunks,
                                                size_t limit = HTTP_MAX_CONTENT) {
    recorder r;
    // std::ref makes the parser write into this r; a copied callback would collect the events
    // elsewhere and leave r.ev empty.
    multipart_parser p(boundary, std::ref(r), limit);
    for (auto &c : chunks)
        if (!p.parse(c.data(), c.size())) return r.ev;
    // Reached only if every chunk was accepted. After a failed parse the early return skips this
    // call, so the error stays the last event, which the tests read with ev.back().
    p.finish();
    return r.ev;
}

std::vector<std::pair<int, std::string>> run_ue(const std::vector<std::string> &chunks,
                                                size_t limit = HTTP_MAX_CONTENT) {
    recorder r;
    urlencoded_parser p(std::ref(r), limit);
    for (auto &c : chunks)
        if (!p.parse(c.data(), c.size())) return r.ev;
    p.finish();
    return r.ev;
}

// Every way of cutting the body in two, and one byte at a time.
template <class F> void every_split(const std::string &body, F check) {
    // Both ends are included, so a body of 3 bytes gives 4 cuts, and the first and last of them
    // pass an empty chunk that must change nothing.
    for (size_t i = 0; i <= body.size(); i++) check(std::vector<std::string>{body.substr(0, i), body.substr(i)});
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    check(bytes);
}

// The second part's data holds near misses of the delimiter: one breaks off after X, one at Q
// instead of Z, one has a doubled CR. In the last, "\r\n-" is followed by the CR that begins the
// real delimiter, so the parser must give back the bytes it held and start matching again on that
// same CR.
const std::string MP_BODY = "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"sessionid\"\r\n"
                            "\r\n"
                            "abc\r\n"
                            "--XyZ\r\n"
                            "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
                            "Content-Type: application/octet-stream\r\n"
                            "\r\n"
                            "\r\n--X\r\n--XyQ data\r\r\n-\r\n"
                            "--XyZ--\r\n";

TEST(Multipart, SameEventsAtEverySplit) {
    auto whole = run_mp("XyZ", {MP_BODY});
    std::vector<std::pair<int, std::string>> want = {
        {MP_BODY_BEGIN, ""},
        {MP_PART_INIT, ""},
        {MP_HEADER_NAME, "Content-Disposition"},
        {MP_HEADER_VALUE, "form-data; name=\"sessionid\""},
        {MP_PART_BEGIN, ""},
        {MP_PART_DATA, "abc"},
        {MP_PART_END, ""},
        {MP_PART_INIT, ""},
        {MP_HEADER_NAME, "Content-Disposition"},
        {MP_HEADER_VALUE, "form-data; name=\"file\"; filename=\"a.bin\""},
        {MP_HEADER_NAME, "Content-Type"},
        {MP_HEADER_VALUE, "application/octet-stream"},
        {MP_PART_BEGIN, ""},
        // Near-boundaries inside the data are data.
        {MP_PART_DATA, "\r\n--X\r\n--XyQ data\r\r\n-"},
        {MP_PART_END, ""},
        {MP_BODY_END, ""},
    };
    EXPECT_EQ(whole, want);
    every_split(MP_BODY, [&](const std::vector<std::string> &chunks) { EXPECT_EQ(run_mp("XyZ", chunks), want); });
}

TEST(Multipart, ErrorsNameStateAndOffset) {
    // Offsets count from 0 over the whole body and point at the offending byte. In "--XyZ\r\nA:
    // b\rQ" the boundary line takes 0 to 6, "A: b" takes 7 to 10, CR is 11 and Q is 12.
    struct {
        std::string body, msg;
    } cases[] = {
        {"-x", "At start of boundary, byte offset 1, expected '-' but got 'x'"},
        {"--XyQ", "At start of boundary, byte offset 4, expected 'Z' but got 'Q'"},
        {"--XyZ!", "At finding end of part boundary, byte offset 5, expected '-' or '\\r' but got '!'"},
        {"--XyZ\rx", "At end of part data, byte offset 6, expected '\\n' but got 'x'"},
        {"--XyZ\r\n Folded: x\r\n", "At start of header name, byte offset 7, "
                                    "found header continuation line without preceeding header name"},
        {"--XyZ\r\nA: b\rQ", "At finding end of header value, byte offset 12, expected '\\n' but got 'Q'"},
        {"--XyZ\r\n\r\nabc\r\n--XyZ--junk", "At end of multipart body, byte offset 21, "
                                           "expected EOF, but got trailing junk"},
        {"--XyZ\r\nName\r\n", "At reading header name, byte offset 11, expected ':' but got '\\r'"},
    };
    for (auto &c : cases) {
        auto ev = run_mp("XyZ", {c.body});
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().first, MP_ERROR) << c.body;
        EXPECT_EQ(ev.back().second, c.msg) << c.body;
        // The same error however the input is cut.
        every_split(c.body, [&](const std::vector<std::string> &chunks) {
            // The offset must keep counting across chunks; one that restarted with each parse call
            // would give a different message here.
            auto e2 = run_mp("XyZ", chunks);
            EXPECT_EQ(e2.back().second, c.msg);
        });
    }
}

TEST(Multipart, LimitsAndTruncation) {
    std::string longname = "--b\r\n" + std::string(20, 'N') + ": v\r\n";
    // The boundary line fills bytes 0 to 4 and the name starts at 5, so ten bytes fit and the
    // eleventh, at 5 + 10 = 15, is refused.
    auto ev = run_mp("b", {longname}, 10);
    EXPECT_EQ(ev.back().second, "At reading header name, byte offset 15, the name exceeds the maximum allowed size");
    std::string longval = "--b\r\nN: " + std::string(20, 'v') + "\r\n";
    // The value starts at 8, as the space after the colon is not counted, so the limit is hit at 8
    // + 10 = 18.
    ev = run_mp("b", {longval}, 10);
    EXPECT_EQ(ev.back().second, "At reading header value, byte offset 18, the value exceeds the maximum allowed size");
    // A body that stops before its final boundary is an error, not success.
    ev = run_mp("b", {"--b\r\n\r\npartial"});
    // All the bytes are valid so far, so the error can come only from finish().
    EXPECT_EQ(ev.back().first, MP_ERROR);
}

TEST(Urlencoded, SameTuplesAtEverySplit) {
    // Covers the odd shapes: "&&" yields no empty tuple, "c" without "=" has no value event while
    // "d=" has an empty one, and escapes come through undecoded, even the malformed "%zz".
    const std::string body = "a=1&b=x%20y+z&&c&d=&e=%zz";
    std::vector<std::pair<int, std::string>> want = {
        {UE_TUPLE, ""}, {UE_NAME, "a"}, {UE_VALUE, "1"},       {UE_TUPLE, ""}, {UE_NAME, "b"},
        {UE_VALUE, "x%20y+z"},        {UE_TUPLE, ""},          {UE_NAME, "c"}, {UE_TUPLE, ""},
        {UE_NAME, "d"},               {UE_VALUE, ""},          {UE_TUPLE, ""}, {UE_NAME, "e"},
        {UE_VALUE, "%zz"},
    };
    EXPECT_EQ(run_ue({body}), want);
    every_split(body, [&](const std::vector<std::string> &chunks) { EXPECT_EQ(run_ue(chunks), want); });
}

TEST(Urlencoded, Limits) {
    auto ev = run_ue({std::string(12, 'k') + "=v"}, 10);
    EXPECT_EQ(ev.back().second, "At reading tuple name, byte offset 10, the key exceeds the maximum allowed size");
    // Name and value are measured separately: the value starts at 2, so its eleventh byte is at
    // offset 12.
    ev = run_ue({"k=" + std::string(12, 'v')}, 10);
    EXPECT_EQ(ev.back().second, "At reading tuple value, byte offset 12, the value exceeds the maximum allowed size");
}

TEST(Url, EncodeDecode) {
    EXPECT_EQ(*urlencode("a b/c~", ENCODE_FULL), "a%20b%2Fc~");
    EXPECT_EQ(*urlencode("a b", ENCODE_FULL | ENCODE_SPACE_PLUS), "a+b");
    EXPECT_EQ(*urlencode("/x?y=1", 0), "/x?y=1");
    // An empty result here means that nothing had to be encoded, not that encoding failed.
    EXPECT_FALSE(urlencode("plain", ENCODE_IF_NEEDED).has_value());
    EXPECT_EQ(*urldecode("a%2fb+c", 0), "a/b+c");
    EXPECT_EQ(*urldecode("a%2fb+c", DECODE_PLUS), "a/b c");
    // DECODE_KEEP_PLUS wins over DECODE_PLUS when both are set.
    EXPECT_EQ(*urldecode("a+c", DECODE_PLUS | DECODE_KEEP_PLUS), "a+c");
    // Without DECODE_STRICT an incomplete escape is copied as it stands; with it, the same input
    // gives no result.
    EXPECT_EQ(*urldecode("100%", 0), "100%");
    EXPECT_FALSE(urldecode("100%", DECODE_STRICT).has_value());
    EXPECT_FALSE(urldecode("%g1", DECODE_STRICT).has_value());
    EXPECT_FALSE(urldecode("same", DECODE_IF_NEEDED).has_value());
    // The length is given explicitly because a "\0" literal would be read as an empty string.
    EXPECT_EQ(*urldecode("%00", 0), std::string(1, '\0'));
}

TEST(Url, HeaderAttribute) {
    std::string name = "name", file = "filename", missing = "x", sid = "sysauth_http";
    // Once the C++ escapes are resolved, the filename is written c\"d inside its quotes. The
    // semicolon in the quoted name must not end the attribute, and the backslash must be dropped
    // from the result.
    std::string cd = "form-data; name=\"a;b\"; filename=\"c\\\"d\"";
    // A null name asks for the leading value before the first semicolon.
    EXPECT_EQ(*header_attribute(cd, nullptr), "form-data");
    EXPECT_EQ(*header_attribute(cd, &name), "a;b");
    EXPECT_EQ(*header_attribute(cd, &file), "c\"d");
    EXPECT_FALSE(header_attribute(cd, &missing).has_value());
    // A cookie list can be searched the same way once a leading word stands in front of it as the
    // main value.
    EXPECT_EQ(*header_attribute("cookie; other=1; sysauth_http=abc; x=2", &sid), "abc");
    EXPECT_EQ(*header_attribute("  text/plain ; charset=utf-8", nullptr), "text/plain");
}

} // namespace
