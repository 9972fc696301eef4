// libFuzzer entry: the request parser fed in pieces whose sizes come from
// the input itself, and the CGI header and path helpers on the same bytes.
#include "http.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!size)
        return 0;
    size_t step = data[0] % 17 + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    hastrel::http_parser p;
    size_t pos = 0;
    while (pos < len) {
        size_t n = len - pos < step ? len - pos : step;
        size_t used = p.feed(text + pos, n);
        if (used > n)
            __builtin_trap();
        pos += used;
        if (p.state() == hastrel::http_parser::DONE) {
            std::string decoded;
            std::vector<std::string> segs;
            if (hastrel::url_decode(p.request().path, &decoded) && hastrel::split_path(decoded, &segs))
                for (auto &s : segs)
                    if (s == ".." || s.empty())
                        __builtin_trap();
            p.reset();
        } else if (p.state() == hastrel::http_parser::ERROR) {
            if (p.status() < 400 || p.status() > 599)
                __builtin_trap();
            break;
        } else if (used < n) {
            __builtin_trap(); // a parser still reading must take everything
        }
    }
    hastrel::cgi_head h;
    long head = hastrel::parse_cgi_head(std::string(text, len), &h);
    if (head > long(len))
        __builtin_trap();
    return 0;
}
