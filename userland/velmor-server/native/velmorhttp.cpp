// Streaming form-body parsers and URL helpers (see velmorhttp.h).
#include "velmorhttp.h"
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace velmorhttp {

namespace {

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool unreserved(unsigned char c) { return isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

// Characters that keep their meaning in a URL and are left alone unless
// ENCODE_FULL is given.
bool url_safe(unsigned char c) {
    return unreserved(c) || (c > 0x20 && c < 0x7f && strchr(":/?#[]@!$&'()*+,;=", c));
}

// A byte as the parsers' messages show it.
std::string show(char c) {
    unsigned char u = (unsigned char)c;
    if (u >= 0x20 && u < 0x7f) return std::string(1, c);
    if (c == '\r') return "\\r";
    if (c == '\n') return "\\n";
    if (c == '\t') return "\\t";
    char b[8];
    snprintf(b, sizeof b, "\\x%02x", u);
    return b;
}

std::string located(const char *state, size_t offset, const std::string &msg) {
    char b[160];
    snprintf(b, sizeof b, "At %s, byte offset %lu, ", state, (unsigned long)offset);
    return b + msg;
}

} // namespace

std::optional<std::string> urlencode(const std::string &in, unsigned flags) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    bool changed = false;
    for (unsigned char c : in) {
        if (c == ' ' && (flags & ENCODE_SPACE_PLUS)) {
            out += '+';
            changed = true;
        } else if ((flags & ENCODE_FULL) ? unreserved(c) : url_safe(c)) {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
            changed = true;
        }
    }
    if (!changed && (flags & ENCODE_IF_NEEDED)) return std::nullopt;
    return out;
}

std::optional<std::string> urldecode(const std::string &in, unsigned flags) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '%') {
            int a = i + 1 < in.size() ? hexval(in[i + 1]) : -1;
            int b = i + 2 < in.size() ? hexval(in[i + 2]) : -1;
            if (a < 0 || b < 0) {
                if (flags & DECODE_STRICT) return std::nullopt;
                out += c;
                continue;
            }
            out += (char)(a * 16 + b);
            i += 2;
            changed = true;
        } else if (c == '+' && (flags & DECODE_PLUS) && !(flags & DECODE_KEEP_PLUS)) {
            out += ' ';
            changed = true;
        } else {
            out += c;
        }
    }
    if (!changed && (flags & DECODE_IF_NEEDED)) return std::nullopt;
    return out;
}

std::optional<std::string> header_attribute(const std::string &value, const std::string *name) {
    size_t i = 0, n = value.size();
    auto skip_ws = [&] {
        while (i < n && (value[i] == ' ' || value[i] == '\t')) i++;
    };
    skip_ws();
    size_t start = i;
    while (i < n && value[i] != ';') i++;
    size_t end = i;
    while (end > start && (value[end - 1] == ' ' || value[end - 1] == '\t')) end--;
    if (!name) return value.substr(start, end - start);
    while (i < n) {
        i++; // ';'
        skip_ws();
        size_t ks = i;
        while (i < n && value[i] != '=' && value[i] != ';') i++;
        size_t ke = i;
        while (ke > ks && (value[ke - 1] == ' ' || value[ke - 1] == '\t')) ke--;
        std::string key = value.substr(ks, ke - ks), val;
        if (i < n && value[i] == '=') {
            i++;
            skip_ws();
            if (i < n && value[i] == '"') {
                i++;
                while (i < n && value[i] != '"') {
                    if (value[i] == '\\' && i + 1 < n) i++;
                    val += value[i++];
                }
                if (i < n) i++;
                while (i < n && value[i] != ';') i++;
            } else {
                size_t vs = i;
                while (i < n && value[i] != ';') i++;
                size_t ve = i;
                while (ve > vs && (value[ve - 1] == ' ' || value[ve - 1] == '\t')) ve--;
                val = value.substr(vs, ve - vs);
            }
        }
        if (key.size() == name->size() && strncasecmp(key.c_str(), name->c_str(), key.size()) == 0) return val;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- multipart

const char *multipart_state_name(multipart_parser::state s) {
    static const char *names[] = {
        "start of multipart body", "start of boundary", "start of header name", "reading header name",
        "finding end of header name", "start of header value", "reading header value", "finding end of header value",
        "start of part data", "reading part data", "start of part boundary", "reading part boundary",
        "finding end of part boundary", "end of part data", "end of final part", "end of multipart body",
        "parser error state",
    };
    return names[s];
}

multipart_parser::multipart_parser(std::string boundary, parser_cb cb, size_t limit)
    : delim_("\r\n--" + boundary), cb_(std::move(cb)), limit_(limit) {
    idx_ = 2; // the first boundary has no line break before it
}

bool multipart_parser::emit(int ev, const char *d, size_t n) {
    if (stopped_) return false;
    if (!cb_(ev, d, n)) stopped_ = true;
    return !stopped_;
}

bool multipart_parser::fail(const std::string &msg) {
    // The data before the error goes out first, however the input was cut.
    std::string text = located(multipart_state_name(state_), offset_, msg);
    flush_data();
    state_ = ERROR;
    if (!stopped_) cb_(MP_ERROR, text.data(), text.size());
    stopped_ = true;
    return false;
}

bool multipart_parser::expect(char want, char got) {
    if (want == got) return true;
    std::string w(1, want);
    if (want == '-') return fail("expected '-' but got '" + show(got) + "'");
    if (want == '\r') return fail("expected '\\r' but got '" + show(got) + "'");
    if (want == '\n') return fail("expected '\\n' but got '" + show(got) + "'");
    return fail("expected '" + w + "' but got '" + show(got) + "'");
}

bool multipart_parser::flush_data() {
    if (data_.empty()) return true;
    std::string d;
    d.swap(data_);
    return emit(MP_PART_DATA, d.data(), d.size());
}

bool multipart_parser::step(char c) {
    switch (state_) {
    case START:
    case START_BOUNDARY:
        if (!expect(delim_[idx_], c)) return false;
        state_ = START_BOUNDARY;
        if (++idx_ == delim_.size()) state_ = BOUNDARY_END;
        return true;
    case BOUNDARY_END:
        if (c == '\r') {
            state_ = PART_END;
            return true;
        }
        if (c == '-') {
            state_ = FINAL_END;
            return true;
        }
        return fail("expected '-' or '\\r' but got '" + show(c) + "'");
    case PART_END: // "\n" of the boundary line
        if (!expect('\n', c)) return false;
        have_header_ = false;
        state_ = HEADER_START;
        return emit(MP_PART_INIT);
    case FINAL_END:
        if (!expect('-', c)) return false;
        state_ = BODY_END;
        idx_ = 0;
        return emit(MP_BODY_END);
    case BODY_END:
        // One line break may close the body; nothing may follow it.
        if ((idx_ == 0 && c == '\r') || (idx_ == 1 && c == '\n')) {
            idx_++;
            return true;
        }
        return fail("expected EOF, but got trailing junk");
    case HEADER_START:
        if (c == '\r') {
            state_ = DATA_START;
            return true;
        }
        if (c == ' ' || c == '\t') {
            if (!have_header_) return fail("found header continuation line without preceeding header name");
            state_ = VALUE_START;
            return true;
        }
        pending_.assign(1, c);
        state_ = HEADER_NAME;
        return true;
    case HEADER_NAME:
        if (c == ':') {
            std::string name;
            name.swap(pending_);
            have_header_ = true;
            state_ = VALUE_START;
            return emit(MP_HEADER_NAME, name.data(), name.size());
        }
        if (c == '\r' || c == '\n') return expect(':', c);
        if (pending_.size() >= limit_) return fail("the name exceeds the maximum allowed size");
        pending_ += c;
        return true;
    case VALUE_START:
        if (c == ' ' || c == '\t') return true;
        pending_.clear();
        state_ = VALUE;
        [[fallthrough]];
    case VALUE:
        if (c == '\r') {
            std::string value;
            value.swap(pending_);
            state_ = VALUE_END;
            return emit(MP_HEADER_VALUE, value.data(), value.size());
        }
        if (pending_.size() >= limit_) return fail("the value exceeds the maximum allowed size");
        pending_ += c;
        return true;
    case VALUE_END:
        if (!expect('\n', c)) return false;
        state_ = HEADER_START;
        return true;
    case DATA_START: // "\n" of the empty line after the headers
        if (!expect('\n', c)) return false;
        state_ = DATA;
        idx_ = 0;
        pending_.clear();
        return emit(MP_PART_BEGIN);
    case DATA:
    case BOUNDARY_START:
    case BOUNDARY:
        if (c == delim_[idx_]) {
            pending_ += c;
            state_ = idx_ == 0 ? BOUNDARY_START : BOUNDARY;
            if (++idx_ == delim_.size()) {
                pending_.clear();
                state_ = BOUNDARY_END;
                return flush_data() && emit(MP_PART_END);
            }
            return true;
        }
        // Not a boundary after all: what was held back is data. A boundary
        // holds no CR, so only a CR can start the next candidate.
        data_ += pending_;
        pending_.clear();
        state_ = DATA;
        if (c == '\r') {
            pending_ = "\r";
            idx_ = 1;
            state_ = BOUNDARY_START;
        } else {
            idx_ = 0;
            data_ += c;
        }
        return true;
    case HEADER_NAME_END:
    case ERROR:
        return false;
    }
    return false;
}

bool multipart_parser::parse(const char *data, size_t len) {
    if (state_ == ERROR || stopped_) return false;
    if (!began_) {
        began_ = true;
        if (!emit(MP_BODY_BEGIN)) return false;
    }
    if (!data) {
        if (state_ == BODY_END) return true;
        return fail("unexpected end of message body");
    }
    for (size_t i = 0; i < len; i++) {
        if (!step(data[i])) return false;
        offset_++;
    }
    return flush_data();
}

// ---------------------------------------------------------------- urlencoded

const char *urlencoded_state_name(urlencoded_parser::state s) {
    static const char *names[] = {"start of tuple name", "reading tuple name", "start of tuple value",
                                  "reading tuple value", "end of body", "parser error state"};
    return names[s];
}

urlencoded_parser::urlencoded_parser(parser_cb cb, size_t limit) : cb_(std::move(cb)), limit_(limit) {}

bool urlencoded_parser::fail(const std::string &msg) {
    // The value before the error goes out first, however the input was cut.
    std::string text = located(urlencoded_state_name(state_), offset_, msg);
    flush();
    state_ = ERROR;
    if (!stopped_) cb_(UE_ERROR, text.data(), text.size());
    stopped_ = true;
    return false;
}

// Values go out as they come (the consumer appends them); names whole.
bool urlencoded_parser::flush() {
    if (state_ != VALUE || buf_.empty()) return true;
    std::string d;
    d.swap(buf_);
    if (!cb_(UE_VALUE, d.data(), d.size())) stopped_ = true;
    return !stopped_;
}

bool urlencoded_parser::parse(const char *data, size_t len) {
    if (state_ == ERROR || stopped_) return false;
    auto ev = [&](int e, const std::string &s) {
        if (!cb_(e, s.data(), s.size())) stopped_ = true;
        return !stopped_;
    };
    if (!data) {
        if (state_ == NAME && !ev(UE_NAME, buf_)) return false;
        if (!flush()) return false;
        buf_.clear();
        state_ = END;
        return true;
    }
    if (state_ == END) return false;
    for (size_t i = 0; i < len; i++, offset_++) {
        char c = data[i];
        switch (state_) {
        case NAME_START:
            if (c == '&') break;
            if (!ev(UE_TUPLE, "")) return false;
            buf_.clear();
            fieldlen_ = 0;
            state_ = NAME;
            [[fallthrough]];
        case NAME:
            if (c == '=' || c == '&') {
                std::string name;
                name.swap(buf_);
                if (!ev(UE_NAME, name)) return false;
                if (c == '&') {
                    state_ = NAME_START;
                    break;
                }
                state_ = VALUE_START;
                if (!ev(UE_VALUE, "")) return false;
                break;
            }
            if (buf_.size() >= limit_) return fail("the key exceeds the maximum allowed size");
            buf_ += c;
            break;
        case VALUE_START:
            fieldlen_ = 0;
            state_ = VALUE;
            [[fallthrough]];
        case VALUE:
            if (c == '&') {
                if (!flush()) return false;
                state_ = NAME_START;
                break;
            }
            if (++fieldlen_ > limit_) return fail("the value exceeds the maximum allowed size");
            buf_ += c;
            break;
        case END:
        case ERROR:
            return false;
        }
    }
    return flush();
}

} // namespace velmorhttp
