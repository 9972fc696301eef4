// libFuzzer entry: the form parsers fed in pieces whose size comes from the
// input itself must report what they report when fed whole, and the URL
// helpers must round-trip.
#include "velmorhttp.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace velmorhttp;

namespace {

using events = std::vector<std::pair<int, std::string>>;

// Adjacent data events merged, so that the split points do not show.
struct recorder {
    events ev;
    bool operator()(int e, const char *d, size_t n) {
        std::string s = d ? std::string(d, n) : std::string();
        if ((e == MP_PART_DATA || e == UE_VALUE) && !ev.empty() && ev.back().first == e)
            ev.back().second += s;
        else
            ev.emplace_back(e, s);
        return true;
    }
};

template <class P> events feed(P &p, recorder &r, const std::string &text, size_t step) {
    for (size_t pos = 0; pos < text.size(); pos += step) {
        std::string chunk = text.substr(pos, step);
        if (!p.parse(chunk.data(), chunk.size())) return r.ev;
    }
    p.finish();
    return r.ev;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t step = data[0] % 13 + 1;
    size_t limit = data[1] % 64 + 1;
    std::string text(reinterpret_cast<const char *>(data + 2), size - 2);

    recorder a, b;
    multipart_parser whole("XyZ", std::ref(a), limit), cut("XyZ", std::ref(b), limit);
    if (feed(whole, a, text, text.size() + 1) != feed(cut, b, text, step)) __builtin_trap();

    recorder c, d;
    urlencoded_parser uw(std::ref(c), limit), uc(std::ref(d), limit);
    if (feed(uw, c, text, text.size() + 1) != feed(uc, d, text, step)) __builtin_trap();

    auto enc = urlencode(text, ENCODE_FULL);
    auto dec = urldecode(*enc, DECODE_STRICT);
    if (!dec || *dec != text) __builtin_trap();
    std::string attr = "name";
    header_attribute(text, &attr);
    header_attribute(text, nullptr);
    return 0;
}
