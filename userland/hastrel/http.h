// The HTTP/1.1 side of hastrel that needs no sockets: the incremental
// request parser, path decoding, MIME types, the CGI header block and the
// status texts. The server and the tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hastrel {

// Limits of one request.
constexpr size_t MAX_HEAD = 8192;        // request line and headers together
constexpr size_t MAX_HEADERS = 100;      // header lines
constexpr size_t MAX_BODY = 1024 * 1024; // body bytes

struct http_request {
    std::string method, target, path, query; // path: still percent-encoded
    int minor = 1;                            // HTTP/1.<minor>
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string body;
    bool chunked = false;
    bool keep_alive = true;

    // The first header of that (lower-case) name, or null.
    const std::string *header(const char *name) const;
};

// Feeds bytes of one request; `feed` consumes what belongs to it and leaves
// the rest (a pipelined next request) to the caller.
class http_parser {
public:
    enum state_t { HEAD, BODY, CHUNK_SIZE, CHUNK_DATA, CHUNK_END, TRAILER, DONE, ERROR };

    // Returns the number of bytes of `data` taken. After DONE, request()
    // holds the request; after ERROR, status() is the answer to give.
    size_t feed(const char *data, size_t len);
    state_t state() const { return state_; }
    // True once any byte of a request has arrived.
    bool started() const { return started_; }
    int status() const { return status_; }
    http_request &request() { return req_; }
    void reset();
    // Called once the head is parsed: the most body bytes this request may
    // have (MAX_BODY without a hook). The body is still collected in
    // request().body, which the caller may empty as it goes.
    void set_body_limit(std::function<uint64_t(const http_request &)> hook) { limit_hook_ = std::move(hook); }

private:
    bool fail(int status);
    bool parse_head();
    bool head_done();
    bool take_line(const char *data, size_t len, size_t *pos, std::string *line, size_t limit,
                   int status = 400);

    state_t state_ = HEAD;
    bool started_ = false;
    int status_ = 0;
    http_request req_;
    std::string head_, line_;
    uint64_t left_ = 0; // body or chunk bytes still to come
    uint64_t limit_ = MAX_BODY;
    uint64_t chunked_total_ = 0;
    std::function<uint64_t(const http_request &)> limit_hook_;
};

// Decodes %XX escapes of a path. False for a malformed escape or one that
// yields a NUL byte.
bool url_decode(const std::string &in, std::string *out);

// Reduces a decoded absolute path to its segments: "." and empty segments
// vanish; ".." is refused (false), never resolved, so no request names a
// file above the document root.
bool split_path(const std::string &decoded, std::vector<std::string> *segments);

// The MIME type of a file name, "application/octet-stream" when unknown.
const char *mime_type(const std::string &name);

// The reason phrase of a status code.
const char *status_text(int status);

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); parse_http_date takes
// that form back (-1 when it is not one).
std::string http_date(time_t t);
time_t parse_http_date(const std::string &text);

// The header block a CGI program prints before its body.
struct cgi_head {
    int status = 200;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers; // as printed
};

// Parses the header block at the start of `out` (lines ending in LF or
// CRLF, then an empty line). Returns the length of the block, 0 while it is
// incomplete, -1 when it is malformed (no colon, a bad Status line, or
// longer than MAX_HEAD).
long parse_cgi_head(const std::string &out, cgi_head *head);

} // namespace hastrel
