// The request parser and the HTTP helpers of hastrel.
#include "http.h"

#include <gtest/gtest.h>

#include <string>

using namespace hastrel;

namespace {

// Feeds the whole text at once; the parser's state afterwards.
http_parser::state_t parse(http_parser &p, const std::string &text, size_t *used = nullptr)
{
    // The whole text goes in with one call, but the parser may stop early: once a request is
    // complete the rest stays unread, so n can be smaller than the text. Callers that care about
    // the remainder pass `used`.
    size_t n = p.feed(text.data(), text.size());
    if (used)
        *used = n;
    return p.state();
}

// Folds the outcome into one number for the tables: 0 for a complete request, the answer's status
// after an error, -1 when the parser still wants bytes. Bytes left over after a complete request
// go unnoticed here, because `used` is not asked for.
int status_of(const std::string &text)
{
    http_parser p;
    auto st = parse(p, text);
    if (st == http_parser::DONE)
        return 0;
    if (st == http_parser::ERROR)
        return p.status();
    return -1; // still waiting
}

} // namespace

TEST(HttpParser, MalformedRequestsGetTheirStatus)
{
    // As long as the whole head may be, so any line that holds it is over the limit together with
    // the bytes around it. Where it stands decides the status: 414 in the request target, 431 in a
    // header or in a trailer after the last chunk.
    const std::string big(MAX_HEAD, 'a');
    // Rows that sit on an edge: Content-Length 1048577 and chunk size 100001 (hexadecimal, also
    // 1048577) are one byte above MAX_BODY and are refused before any body byte arrives. A length
    // of twenty nines does not fit 64 bits and must still count as too large (413), not as
    // malformed. Equal repeated Content-Length values pass, differing ones do not. In the chunk
    // "2" followed by "abc", the c stands where the line end belongs.
    struct {
        std::string text;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},     // blank lines first
        {"GET / HTTP/1.1\nHost: x\n\n", 0},                   // bare line feeds
        {"GET / HTTP/1.1\r\n\r\n", 400},                      // no Host
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /  HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n", 400},
        {"GET /\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.x\r\nHost: x\r\n\r\n", 400},
        {"GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"GET / HTTP/0.9\r\n\r\n", 505},
        {"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        {"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET x HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"GET http://h/p HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},            // no colon
        {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},          // blank before the colon
        {"GET / HTTP/1.1\r\n: x\r\nHost: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400},        // lone CR
        {"GET / HTTP/1.1\r\nHost: x\x01\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: x\r\nX: " + big + "\r\n\r\n", 431},
        {"GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1, 2\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\na", 0},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", -1},
        {"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\na", 0},
        {"POST / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nz\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", 400},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffff\r\n", 413},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + big + "\r\n\r\n", 431},
        {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;ext=1\r\nab\r\n0\r\nT: v\r\n\r\n", 0},
    };
    // The message is cut to 120 characters because some rows carry more than 8 KiB of text.
    for (auto &c : cases)
        EXPECT_EQ(status_of(c.text), c.status) << c.text.substr(0, 120);
}

// Host plus 100 further lines makes 101, one more than MAX_HEADERS. The head is only 627 bytes
// long (16 + 9 + 600 + 2), far below MAX_HEAD, so it is the line count and not the size that
// brings the 431.
TEST(HttpParser, TooManyHeaderLines)
{
    std::string text = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (size_t i = 0; i < MAX_HEADERS; i++)
        text += "A: b\r\n";
    EXPECT_EQ(status_of(text + "\r\n"), 431);
}

TEST(HttpParser, RequestFields)
{
    http_parser p;
    // The target is split but not decoded: the path keeps its %20 and the query its %2F, while the
    // fragment after # is dropped.
    ASSERT_EQ(parse(p, "POST /a%20b/c?x=1&y=%2F#frag HTTP/1.1\r\nHOST: h\r\n"
                       "Content-Type: text/plain\r\nConnection: close\r\n"
                       "Content-Length: 4\r\n\r\nbody"),
              http_parser::DONE);
    auto &r = p.request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/a%20b/c");
    EXPECT_EQ(r.query, "x=1&y=%2F");
    EXPECT_EQ(r.body, "body");
    EXPECT_FALSE(r.keep_alive);
    // header() gives null for an absent name, so this has to stop the test before the next line
    // dereferences the result. The lookup uses lower case although the request spelled it HOST.
    ASSERT_NE(r.header("host"), nullptr);
    EXPECT_EQ(*r.header("host"), "h");
    EXPECT_EQ(*r.header("content-type"), "text/plain");
    EXPECT_EQ(r.header("cookie"), nullptr);

    // Without a Connection header, 1.1 keeps the connection and 1.0 closes it. The header is read
    // as a list without regard to case, and close wins over keep-alive when both are named.
    struct {
        const char *text;
        bool keep;
    } conn[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive, Close\r\n\r\n", false},
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (auto &c : conn) {
        http_parser q;
        ASSERT_EQ(parse(q, c.text), http_parser::DONE) << c.text;
        EXPECT_EQ(q.request().keep_alive, c.keep) << c.text;
    }
}

// The same requests give the same result however the bytes are split.
TEST(HttpParser, SplitAtEveryByte)
{
    // The body is 3 + 16 = 19 bytes: the size 10 is hexadecimal and its extension ";x" is skipped.
    // The trailer still belongs to the first request, so the pipelined one starts only after the
    // empty line that follows it.
    const std::string text = "POST /p?q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n10;x\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n"
                             "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const size_t first = text.find("GET /next");
    // Both ends count: at cut 0 the first call gets no bytes at all, and at cut == first it
    // completes the request, so the second call must take nothing.
    for (size_t cut = 0; cut <= first; cut++) {
        http_parser p;
        size_t a = p.feed(text.data(), cut);
        EXPECT_EQ(a, cut);
        size_t b = p.feed(text.data() + cut, text.size() - cut);
        ASSERT_EQ(p.state(), http_parser::DONE) << cut;
        EXPECT_EQ(a + b, first) << "the pipelined request is left over";
        EXPECT_EQ(p.request().body, "abc0123456789abcdef");
        EXPECT_TRUE(p.request().chunked);
        EXPECT_EQ(p.request().path, "/p");
    }
    // One byte at a time.
    http_parser p;
    size_t pos = 0;
    while (pos < text.size() && p.state() != http_parser::DONE)
        pos += p.feed(text.data() + pos, 1);
    EXPECT_EQ(pos, first);
    // A finished parser takes the next request only after reset(); the bytes it left are then fed
    // again from where it stopped.
    p.reset();
    EXPECT_EQ(parse(p, text.substr(first)), http_parser::DONE);
    EXPECT_EQ(p.request().path, "/next");
}

TEST(HttpParser, PipelinedRequestsAreLeftForTheNextRound)
{
    const std::string one = "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string two = "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok";
    std::string all = one + two + one;
    http_parser p;
    size_t used;
    ASSERT_EQ(parse(p, all, &used), http_parser::DONE);
    EXPECT_EQ(used, one.size());
    p.reset();
    // The argument substr(used) is built before parse() overwrites `used`, so it starts at the
    // second request. Afterwards `used` counts from that start, which is why it is compared with
    // two.size() alone.
    ASSERT_EQ(parse(p, all.substr(used), &used), http_parser::DONE);
    EXPECT_EQ(used, two.size());
    EXPECT_EQ(p.request().body, "ok");
}

TEST(HttpPath, DecodeAndSplit)
{
    // Decoding comes before splitting, so an escaped slash separates segments like a plain one
    // ("/a%2Fb" gives a and b) and "/%2e%2e/etc/passwd" is refused just as "/.." is. A plus sign
    // stays a plus sign, and "..." is an ordinary name. `joined` is compared only when both steps
    // succeed.
    struct {
        const char *path;
        bool decodes, splits;
        const char *joined;
    } cases[] = {
        {"/", true, true, ""},
        {"/a/b.html", true, true, "a|b.html"},
        {"//a///b/", true, true, "a|b"},
        {"/./a/./b", true, true, "a|b"},
        {"/a%2Fb", true, true, "a|b"},
        {"/%61%62", true, true, "ab"},
        {"/a+b", true, true, "a+b"},
        {"/..", true, false, ""},
        {"/a/../b", true, false, ""},
        {"/%2e%2e/etc/passwd", true, false, ""},
        {"/%2E%2E%2fetc", true, false, ""},
        {"/a/..%2f..%2fetc", true, false, ""},
        {"/...", true, true, "..."},
        {"/%00", false, false, ""},
        {"/a%", false, false, ""},
        {"/a%2", false, false, ""},
        {"/a%zz", false, false, ""},
    };
    for (auto &c : cases) {
        std::string d;
        bool ok = url_decode(c.path, &d);
        EXPECT_EQ(ok, c.decodes) << c.path;
        if (!ok)
            continue;
        std::vector<std::string> segs;
        EXPECT_EQ(split_path(d, &segs), c.splits) << c.path;
        if (!c.splits)
            continue;
        // The bar keeps the segment borders visible: a and b give "a|b", which a single segment
        // "ab" could not match.
        std::string j;
        for (auto &s : segs)
            j += (j.empty() ? "" : "|") + s;
        EXPECT_EQ(j, c.joined) << c.path;
    }
    std::vector<std::string> segs;
    // Without a leading slash the path is not absolute and is refused.
    EXPECT_FALSE(split_path("relative", &segs));
}

TEST(HttpHelpers, MimeTypesAndDates)
{
    EXPECT_STREQ(mime_type("/www/index.html"), "text/html");
    EXPECT_STREQ(mime_type("x.JS"), "application/javascript");
    EXPECT_STREQ(mime_type("a.css"), "text/css");
    EXPECT_STREQ(mime_type("logo.svg"), "image/svg+xml");
    EXPECT_STREQ(mime_type("noext"), "application/octet-stream");
    // The dot belongs to the directory, so the file itself has no extension.
    EXPECT_STREQ(mime_type("dir.html/file"), "application/octet-stream");
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37"), -1);
    EXPECT_EQ(parse_http_date("Sun, 06 Xyz 1994 08:49:37 GMT"), -1);
    EXPECT_EQ(parse_http_date("garbage"), -1);
}

TEST(CgiHead, HeaderBlocks)
{
    // `len` counts the empty line but not the body: 24 characters and two CRLF pairs make 28, with
    // bare line feeds 26. Location without Status implies 302, while an explicit Status wins. The
    // last row has no line end at all and must fail rather than count as incomplete, since it is
    // already past MAX_HEAD.
    struct {
        std::string out;
        long len; // -1 malformed, 0 incomplete
        int status;
    } cases[] = {
        {"Content-Type: text/plain\r\n\r\nbody", 28, 200},
        {"Content-Type: text/plain\n\nbody", 26, 200},
        {"Status: 404 Not Here\nContent-Type: text/plain\n\n", 47, 404},
        {"Status: 201\n\n", 13, 201},
        {"Location: /x\n\n", 14, 302},
        {"Status: 200 OK\nLocation: /x\n\n", 29, 200},
        {"Content-Type: text/plain\r\n", 0, 200},
        {"just a body\n\n", -1, 200},
        {"\r\nbody", -1, 200},
        {"Status: abc\n\n", -1, 200},
        {"Status: 99\n\n", -1, 200},
        {"Status: 2000\n\n", -1, 200},
        {"Status: 200\nStatus: 500\n\n", -1, 200},
        {"Bad Name: x\n\n", -1, 200},
        {std::string(MAX_HEAD + 10, 'x'), -1, 200},
    };
    for (auto &c : cases) {
        cgi_head h;
        long len = parse_cgi_head(c.out, &h);
        EXPECT_EQ(len, c.len) << c.out.substr(0, 60);
        // The status is compared only for a complete block, so the 200 in the other rows has no
        // meaning.
        if (len > 0) {
            EXPECT_EQ(h.status, c.status) << c.out;
        }
    }
    cgi_head h;
    ASSERT_GT(parse_cgi_head("Status: 404 Not Here\nX-A: 1\n\n", &h), 0);
    EXPECT_EQ(h.reason, "Not Here");
    // The Status line ends up in status and reason and is not listed among the headers, which
    // leaves X-A alone.
    ASSERT_EQ(h.headers.size(), 1u);
    EXPECT_EQ(h.headers[0].first, "X-A");
    EXPECT_EQ(h.headers[0].second, "1");
}

TEST(HttpHelpers, StatusTexts)
{
    EXPECT_STREQ(status_text(431), "Request Header Fields Too Large");
    EXPECT_STREQ(status_text(504), "Gateway Timeout");
    EXPECT_STREQ(status_text(304), "Not Modified");
}

// The caller may allow a larger body per request, and empty the body as it
// arrives.
TEST(HttpParser, BodyLimitHook)
{
    http_parser p;
    std::string seen;
    // Set once, the hook has to survive each reset() below. It runs when the head is parsed, with
    // path and chunked already filled in.
    p.set_body_limit([&](const http_request &r) -> uint64_t {
        seen = r.path + (r.chunked ? " chunked" : "");
        return r.path == "/big" ? 4 * MAX_BODY : 10;
    });
    EXPECT_EQ(parse(p, "POST /small HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n"), http_parser::ERROR);
    EXPECT_EQ(p.status(), 413);
    EXPECT_EQ(seen, "/small");
    p.reset();
    // The chunks add up to 8 + 3 = 11, above the limit of 10, so the size line of the second chunk
    // is enough for the 413; none of its data is sent.
    EXPECT_EQ(parse(p, "POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "8\r\n12345678\r\n3\r\n"),
              http_parser::ERROR);
    EXPECT_EQ(p.status(), 413);
    EXPECT_EQ(seen, "/small chunked");
    p.reset();
    // Twice the default limit but within the 4 * MAX_BODY the hook grants for /big.
    std::string big(2 * MAX_BODY, 'b');
    std::string head = "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n";
    ASSERT_EQ(parse(p, head), http_parser::BODY);
    size_t total = 0;
    // 2 MiB divide into exactly 32 pieces of 65536 bytes, so the fixed length never reads past the
    // end of `big`.
    for (size_t off = 0; off < big.size(); off += 65536) {
        p.feed(big.data() + off, 65536);
        // Counted before the body is emptied. The request must still reach DONE, so its end cannot
        // depend on how much body is currently held.
        total += p.request().body.size();
        p.request().body.clear();
    }
    EXPECT_EQ(p.state(), http_parser::DONE);
    EXPECT_EQ(total, big.size());
}
