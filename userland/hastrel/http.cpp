// Request parsing and the small HTTP helpers of hastrel.
#include "http.h"

#include <cstring>
#include <strings.h>

namespace hastrel {

namespace {

bool is_tchar(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Returns 0 to 15, or -1 for anything that is not a hex digit. Callers must test for the -1 before
// they shift or add the result.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 0x7f pass
// through unchanged.
std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

std::string trim(const std::string &s)
{
    // If a first non-blank character exists then a last one does too, so testing b alone covers
    // both. An all-blank or empty string gives an empty result.
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The comma-separated elements of a header value, trimmed and lower-cased.
std::vector<std::string> tokens(const std::string &value)
{
    std::vector<std::string> out;
    size_t start = 0;
    // The <= lets an empty value or the part after a final comma go through the loop once more;
    // the empty piece is then dropped. For "a, B" the pieces are "a" and " B", giving "a" and "b",
    // and start ends at 5, past the size of 4.
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos)
            comma = value.size();
        std::string t = lower(trim(value.substr(start, comma - start)));
        if (!t.empty())
            out.push_back(t);
        start = comma + 1;
    }
    return out;
}

// head_done compares these exactly, case included, so "get" is refused with 501.
const char *const METHODS[] = {"GET", "HEAD", "POST", "OPTIONS", "PUT", "DELETE", "TRACE",
                               "CONNECT", "PATCH"};

} // namespace

// Names are stored in lower case by parse_head, so name must be passed in lower case to match.
// With repeated fields the first one wins. The pointer refers into headers and is good only while
// that vector is left unchanged.
const std::string *http_request::header(const char *name) const
{
    for (auto &h : headers)
        if (h.first == name)
            return &h.second;
    return nullptr;
}

// Must run before the parser can take another request, because feed consumes nothing once the
// state is DONE or ERROR. limit_ goes back to MAX_BODY here, since the hook may have changed it
// for the previous request; the hook itself stays installed.
void http_parser::reset()
{
    state_ = HEAD;
    started_ = false;
    status_ = 0;
    req_ = http_request();
    head_.clear();
    line_.clear();
    left_ = 0;
    limit_ = MAX_BODY;
    chunked_total_ = 0;
}

// Always returns false so that a check can end with "return fail(...)". Setting ERROR is what
// stops the loop in feed, which ignores the return values of parse_head and head_done.
bool http_parser::fail(int status)
{
    state_ = ERROR;
    status_ = status;
    return false;
}

// Collects one line (up to LF, CR stripped) across calls; false while it
// is still incomplete. A line longer than `limit` fails with `status`.
bool http_parser::take_line(const char *data, size_t len, size_t *pos, std::string *line,
                            size_t limit, int status)
{
    while (*pos < len) {
        char c = data[(*pos)++];
        if (c == '\n') {
            if (!line_.empty() && line_.back() == '\r')
                line_.pop_back();
            *line = std::move(line_);
            // A moved-from string has no guaranteed content, so it is cleared before the next line
            // is collected in it.
            line_.clear();
            return true;
        }
        line_ += c;
        // The CR is still in line_ at this point and counts towards the limit.
        if (line_.size() > limit) {
            fail(status);
            return false;
        }
    }
    // The input ran out in mid-line. What was read stays in line_, and the next call carries on
    // from there.
    return false;
}

// Runs the state machine over one buffer and returns how many bytes it used. Input may be cut at
// any point, as all progress is kept in members. The count can be below len: parsing stops at the
// end of a request or at an error, and the bytes after that are left to the caller, for example
// the start of a following request.
size_t http_parser::feed(const char *data, size_t len)
{
    size_t pos = 0;
    while (pos < len && state_ != DONE && state_ != ERROR) {
        switch (state_) {
        case HEAD: {
            char c = data[pos++];
            // Blank lines before a request line are ignored.
            if (head_.empty() && (c == '\r' || c == '\n'))
                break;
            started_ = true;
            head_ += c;
            if (c == '\n') {
                size_t n = head_.size();
                // The head ends at an empty line, written either as two bare LFs or as CRLF CRLF.
                // The length tests keep the look-back inside the string.
                if ((n >= 2 && head_[n - 2] == '\n') ||
                    (n >= 4 && !head_.compare(n - 4, 4, "\r\n\r\n"))) {
                    if (parse_head())
                        head_done();
                    break;
                }
            }
            // With no LF so far it is the request line itself that is too long, hence 414;
            // otherwise the header fields are to blame and the answer is 431.
            if (head_.size() > MAX_HEAD)
                fail(head_.find('\n') == std::string::npos ? 414 : 431);
            break;
        }
        case BODY: {
            // Takes the smaller of what is at hand and what is still owed, so bytes after the body
            // are never swallowed. With 10 bytes left and 4 available, 4 are appended and 6
            // remain.
            size_t n = len - pos < left_ ? len - pos : size_t(left_);
            req_.body.append(data + pos, n);
            pos += n;
            left_ -= n;
            if (!left_)
                state_ = DONE;
            break;
        }
        case CHUNK_SIZE: {
            std::string line;
            if (!take_line(data, len, &pos, &line, 1024))
                break;
            // Anything after a semicolon is a chunk extension and is dropped. Without one, semi is
            // npos and substr keeps the whole line.
            size_t semi = line.find(';');
            std::string digits = trim(line.substr(0, semi));
            // Eight hex digits stay below 2^32, so the 64-bit sum below cannot overflow. Leading
            // zeros count as digits too.
            if (digits.empty() || digits.size() > 8) {
                fail(digits.size() > 8 ? 413 : 400);
                break;
            }
            uint64_t size = 0;
            for (char d : digits) {
                int v = hex_value(d);
                if (v < 0) {
                    fail(400);
                    // This leaves only the for loop; the state test after it is what leaves the
                    // case.
                    break;
                }
                // For "1a" this goes 0, 1, then 1 * 16 + 10 = 26.
                size = size * 16 + uint64_t(v);
            }
            if (state_ == ERROR)
                break;
            // The limit applies to the sum of all chunks and is checked before any data of this
            // chunk is stored.
            if (chunked_total_ + size > limit_) {
                fail(413);
                break;
            }
            chunked_total_ += size;
            left_ = size;
            // The zero-sized chunk has no data and no line end of its own to skip, so it goes
            // straight to the trailer. left_ is then 0, and TRAILER relies on that.
            state_ = size ? CHUNK_DATA : TRAILER;
            break;
        }
        case CHUNK_DATA: {
            size_t n = len - pos < left_ ? len - pos : size_t(left_);
            req_.body.append(data + pos, n);
            pos += n;
            left_ -= n;
            if (!left_)
                state_ = CHUNK_END;
            break;
        }
        case CHUNK_END: {
            std::string line;
            // After the chunk data only a line end may follow. A limit of 2 is enough for that and
            // makes a wrong chunk size fail quickly.
            if (!take_line(data, len, &pos, &line, 2))
                break;
            if (!line.empty())
                fail(400);
            else
                state_ = CHUNK_SIZE;
            break;
        }
        case TRAILER: {
            std::string line;
            if (!take_line(data, len, &pos, &line, MAX_HEAD, 431))
                break;
            if (line.empty())
                state_ = DONE;
            else if ((left_ += line.size()) > MAX_HEAD)
                fail(431);
            break;
        }
        default:
            break;
        }
    }
    return pos;
}

// Splits the head into the request line and the header fields.
bool http_parser::parse_head()
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < head_.size()) {
        // feed hands over the head only when it ends in LF, so a newline is always found here.
        size_t nl = head_.find('\n', start);
        std::string l = head_.substr(start, nl - start);
        if (!l.empty() && l.back() == '\r')
            l.pop_back();
        // One CR before the LF has been removed already; a CR anywhere else in the line is
        // refused.
        if (l.find('\r') != std::string::npos)
            return fail(400);
        lines.push_back(std::move(l));
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    if (lines.empty())
        return fail(400);

    const std::string &rl = lines[0];
    // Exactly two spaces are required. If the first is missing, sp2 becomes npos as well, so one
    // test covers both cases.
    size_t sp1 = rl.find(' '), sp2 = sp1 == std::string::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || rl.find(' ', sp2 + 1) != std::string::npos)
        return fail(400);
    req_.method = rl.substr(0, sp1);
    req_.target = rl.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = rl.substr(sp2 + 1);
    if (req_.method.empty() || req_.target.empty())
        return fail(400);
    // The loop variable is unsigned so that bytes from 0x80 up compare as large values rather than
    // negative ones; the target check below depends on it.
    for (unsigned char c : req_.method)
        if (!is_tchar(c))
            return fail(400);
    for (unsigned char c : req_.target)
        if (c <= ' ' || c >= 0x7f)
            return fail(400);
    // In "HTTP/1.1" index 5 is the major digit, 6 the dot and 7 the minor digit. Malformed text
    // gives 400, while a well-formed version with another major number gives 505.
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9')
        return fail(400);
    if (version[5] != '1')
        return fail(505);
    req_.minor = version[7] - '0';

    for (size_t i = 1; i < lines.size(); i++) {
        const std::string &l = lines[i];
        // Folded continuation lines are obsolete and refused.
        if (l[0] == ' ' || l[0] == '\t')
            return fail(400);
        size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail(400);
        // Blanks are not token characters, so "Host : x" is refused rather than trimmed.
        for (size_t k = 0; k < colon; k++)
            if (!is_tchar((unsigned char)l[k]))
                return fail(400);
        std::string value = trim(l.substr(colon + 1));
        for (unsigned char c : value)
            if ((c < ' ' && c != '\t') || c == 0x7f)
                return fail(400);
        if (req_.headers.size() >= MAX_HEADERS)
            return fail(431);
        req_.headers.emplace_back(lower(l.substr(0, colon)), std::move(value));
    }
    return true;
}

// Checks the request as a whole and decides how its body is framed.
bool http_parser::head_done()
{
    // The fields have been copied into req_ by now, so the raw text is no longer needed.
    head_.clear();
    bool known = false;
    for (const char *m : METHODS)
        known = known || req_.method == m;
    if (!known)
        return fail(501);

    // parse_head has made sure that the target is not empty. origin is a separate copy, so
    // req_.target keeps the form in which it was sent.
    std::string &t = req_.target;
    std::string origin;
    if (t[0] == '/') {
        origin = t;
    } else if (t == "*" && req_.method == "OPTIONS") {
        origin.assign(1, '*');
    } else if (!strncasecmp(t.c_str(), "http://", 7) || !strncasecmp(t.c_str(), "https://", 8)) {
        size_t slash = t.find('/', t.find("//") + 2);
        origin = slash == std::string::npos ? "/" : t.substr(slash);
    } else {
        return fail(400);
    }
    // "/a?b=1" splits into path "/a" and query "b=1". The path is still percent-encoded.
    size_t q = origin.find('?');
    req_.path = origin.substr(0, q);
    if (q != std::string::npos)
        req_.query = origin.substr(q + 1);
    size_t hash = req_.query.find('#');
    if (hash != std::string::npos)
        req_.query.resize(hash);

    int hosts = 0;
    const std::string *te = nullptr;
    std::string length;
    bool have_length = false;
    bool close = false, keep = false;
    for (auto &[name, value] : req_.headers) {
        if (name == "host") {
            hosts++;
        } else if (name == "transfer-encoding") {
            if (te)
                return fail(400);
            te = &value;
        } else if (name == "content-length") {
            // Repeated lengths (or a list) must all agree.
            for (auto &v : tokens(value)) {
                // Lengths are compared as text, so "5, 5" passes but "5, 05" does not.
                if (have_length && v != length)
                    return fail(400);
                length = v;
                have_length = true;
            }
            // Catches an empty field, and one such as "," that yields no elements.
            if (value.empty() || (!have_length))
                return fail(400);
        } else if (name == "connection") {
            for (auto &v : tokens(value)) {
                close = close || v == "close";
                keep = keep || v == "keep-alive";
            }
        } else if (name == "expect") {
            if (lower(value) != "100-continue")
                return fail(417);
        }
    }
    if (req_.minor >= 1 && hosts != 1)
        return fail(400);
    if (hosts > 1)
        return fail(400);
    // From minor version 1 on, connections persist unless "close" is given; for 1.0 "keep-alive"
    // must be asked for. "close" wins if both appear.
    req_.keep_alive = req_.minor >= 1 ? !close : keep && !close;

    req_.chunked = te != nullptr;
    // The hook runs once path, query, headers, keep_alive and chunked are filled in, so it can
    // choose by them, and before any body size is compared with limit_.
    if (limit_hook_)
        limit_ = limit_hook_(req_);
    if (te) {
        // A length beside a transfer coding is how requests get smuggled.
        if (have_length)
            return fail(400);
        auto codings = tokens(*te);
        // Only a lone "chunked" gets through: "gzip" and "gzip, chunked" give 501, and "chunked,
        // chunked" gives 400.
        if (codings.empty() || codings.back() != "chunked")
            return fail(codings.empty() ? 400 : 501);
        for (size_t i = 0; i + 1 < codings.size(); i++)
            if (codings[i] != "chunked")
                return fail(501);
        if (codings.size() > 1)
            return fail(400);
        req_.chunked = true;
        state_ = CHUNK_SIZE;
        return true;
    }
    if (have_length) {
        // Ten decimal digits fit easily in 64 bits, so the sum below cannot overflow.
        if (length.size() > 10)
            return fail(413);
        uint64_t n = 0;
        for (char c : length) {
            if (c < '0' || c > '9')
                return fail(400);
            n = n * 10 + uint64_t(c - '0');
        }
        if (n > limit_)
            return fail(413);
        left_ = n;
        // A zero length must finish at once. In BODY the parser would wait for another byte before
        // it could reach DONE.
        state_ = n ? BODY : DONE;
        return true;
    }
    state_ = DONE;
    return true;
}

// Decodes each %XX once and leaves "+" alone. Returns false for a cut-off or non-hex escape and
// for %00; out then holds only the part decoded so far. in and out must be different strings,
// because out is cleared first.
bool url_decode(const std::string &in, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            *out += in[i];
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        int hi = hex_value(in[i + 1]), lo = hi < 0 ? -1 : hex_value(in[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
            return false;
        *out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Expects text that has already been through url_decode, so that an encoded ".." is seen as such.
// "/a//b/./c/" gives a, b, c, and "/" gives an empty list with true. Any ".." segment fails the
// whole path, even where it would stay below the root.
bool split_path(const std::string &decoded, std::vector<std::string> *segments)
{
    segments->clear();
    if (decoded.empty() || decoded[0] != '/')
        return false;
    size_t start = 1;
    while (start <= decoded.size()) {
        size_t slash = decoded.find('/', start);
        if (slash == std::string::npos)
            slash = decoded.size();
        std::string seg = decoded.substr(start, slash - start);
        if (seg == "..")
            return false;
        if (!seg.empty() && seg != ".")
            segments->push_back(std::move(seg));
        start = slash + 1;
    }
    return true;
}

const char *mime_type(const std::string &name)
{
    static const struct {
        const char *ext, *type;
    } types[] = {
        {"html", "text/html"}, {"htm", "text/html"}, {"css", "text/css"},
        {"js", "application/javascript"}, {"mjs", "application/javascript"},
        {"json", "application/json"}, {"txt", "text/plain"}, {"xml", "application/xml"},
        {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"}, {"gif", "image/gif"}, {"ico", "image/x-icon"},
        {"webp", "image/webp"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
        {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"eot", "application/vnd.ms-fontobject"},
        {"pdf", "application/pdf"}, {"gz", "application/gzip"}, {"tar", "application/x-tar"},
        {"zip", "application/zip"}, {"wasm", "application/wasm"}, {"map", "application/json"},
        {"mp4", "video/mp4"}, {"webm", "video/webm"}, {"bin", "application/octet-stream"},
    };
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    // A dot counts only in the last path component, so "v1.2/readme" has no extension. For
    // "a.tar.gz" the last dot decides and the type is that of "gz".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = lower(name.substr(dot + 1));
        for (auto &t : types)
            if (ext == t.ext)
                return t.type;
    }
    return "application/octet-stream";
}

const char *status_text(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return status < 400 ? "OK" : "Error";
    }
}

std::string http_date(time_t t)
{
    tm g;
    gmtime_r(&t, &g);
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char buf[40];
    // Each name is three letters at three times its index, and %.3s stops the copy there. Time 0
    // is a Thursday, wday 4, offset 12, and gives "Thu, 01 Jan 1970 00:00:00 GMT".
    snprintf(buf, sizeof(buf), "%.3s, %02d %.3s %04d %02d:%02d:%02d GMT", days + 3 * g.tm_wday,
             g.tm_mday, months + 3 * g.tm_mon, g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

time_t parse_http_date(const std::string &text)
{
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char wday[4], mon[4];
    tm g = {};
    int n = 0;
    // %n does not count towards the 7 conversions and is set only if " GMT" matched. Comparing n
    // with the size therefore rejects both a missing GMT and trailing text.
    if (sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT%n", wday, &g.tm_mday, mon, &g.tm_year,
               &g.tm_hour, &g.tm_min, &g.tm_sec, &n) != 7 ||
        size_t(n) != text.size() || strlen(wday) != 3)
        return -1;
    const char *m = strstr(months, mon);
    // The offset must be a multiple of 3, or "anF" would match across two names. "Mar" is found at
    // 6, which gives month 2.
    if (!m || strlen(mon) != 3 || (m - months) % 3)
        return -1;
    g.tm_mon = int(m - months) / 3;
    g.tm_year -= 1900;
    // timegm reads the fields as UTC, matching gmtime_r in http_date; mktime would apply the local
    // zone.
    return timegm(&g);
}

// Returns the offset at which the body starts, 0 if the head is not complete yet, or -1 if it is
// malformed or too long. Each call parses from the beginning, so out must hold all the output
// gathered so far, and head is usable only after a positive result.
long parse_cgi_head(const std::string &out, cgi_head *head)
{
    *head = cgi_head();
    size_t pos = 0;
    bool have_status = false;
    while (true) {
        size_t nl = out.find('\n', pos);
        if (nl == std::string::npos)
            return out.size() > MAX_HEAD ? -1 : 0;
        if (nl > MAX_HEAD)
            return -1;
        std::string line = out.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        pos = nl + 1;
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return -1;
        for (size_t k = 0; k < colon; k++)
            if (!is_tchar((unsigned char)line[k]))
                return -1;
        std::string name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (!strcasecmp(name.c_str(), "Status")) {
            // The size test comes first. A value of digits alone gives npos, which is not below 3,
            // so a plain "200" is accepted.
            if (value.size() < 3 || value.find_first_not_of("0123456789") < 3 || have_status)
                return -1;
            head->status = std::stoi(value.substr(0, 3));
            if (head->status < 100 || head->status > 599 ||
                (value.size() > 3 && value[3] != ' '))
                return -1;
            head->reason = trim(value.substr(3));
            have_status = true;
            continue;
        }
        // Names keep their case here, unlike those of a request, so lookups must ignore case.
        // Status is not added to the list.
        head->headers.emplace_back(std::move(name), std::move(value));
    }
    if (!have_status && head->headers.empty())
        return -1;
    // A Location field without a Status field means a redirect, while an explicit status is left
    // as given.
    if (!have_status)
        for (auto &h : head->headers)
            if (!strcasecmp(h.first.c_str(), "Location"))
                head->status = 302;
    return long(pos);
}

} // namespace hastrel
