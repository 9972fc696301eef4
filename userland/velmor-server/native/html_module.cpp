// The quorm module "html": entity encoding and decoding, tag stripping and a
// small tokenizer for the web interface's templates.
#include "quorm/quorm.h"
#include <cstring>
#include <string>

namespace {

#define ARG(n) qm_vm_arg(vm, nargs, (n))

std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }
bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }

// Any value as text: strings as they are, others in their string form.
std::string text_of(qm_vm *vm, qmv_t *v) {
    if (is_str(v)) return sval(v);
    if (!v) return "";
    std::string s;
    qmv_to_stringbuf(vm, s, v, false);
    return s;
}

void put_utf8(std::string &out, uint32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | cp >> 12);
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | cp >> 18);
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// The named references the interface's texts use.
const struct {
    const char *name;
    uint32_t cp;
} named[] = {
    {"amp", '&'},     {"lt", '<'},       {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
    {"nbsp", 0xA0},   {"copy", 0xA9},    {"reg", 0xAE},     {"deg", 0xB0},    {"plusmn", 0xB1},
    {"micro", 0xB5},  {"middot", 0xB7},  {"laquo", 0xAB},   {"raquo", 0xBB},  {"times", 0xD7},
    {"divide", 0xF7}, {"ndash", 0x2013}, {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"bull", 0x2022}, {"hellip", 0x2026}, {"euro", 0x20AC},
    {"trade", 0x2122}, {"larr", 0x2190}, {"uarr", 0x2191}, {"rarr", 0x2192}, {"darr", 0x2193},
};

std::string entitydecode(const std::string &in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '&') {
            out += in[i];
            continue;
        }
        size_t semi = in.find(';', i + 1);
        if (semi == std::string::npos || semi - i > 12) {
            out += '&';
            continue;
        }
        std::string ref = in.substr(i + 1, semi - i - 1);
        bool done = false;
        if (!ref.empty() && ref[0] == '#') {
            bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
            std::string digits = ref.substr(hex ? 2 : 1);
            if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                                       std::string::npos) {
                unsigned long cp = digits.size() > 8 ? 0x110000 : strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                put_utf8(out, cp > 0x10FFFF ? 0xFFFD : (uint32_t)cp);
                done = true;
            }
        } else {
            for (auto &n : named)
                if (ref == n.name) {
                    put_utf8(out, n.cp);
                    done = true;
                    break;
                }
        }
        if (done)
            i = semi;
        else
            out += '&';
    }
    return out;
}

std::string entityencode(const std::string &in) {
    std::string out;
    for (char c : in) {
        switch (c) {
        case '&': out += "&#38;"; break;
        case '<': out += "&#60;"; break;
        case '>': out += "&#62;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Tokens: text runs and tags ("<...>", comments "<!--...-->" whole).
template <class F> void tokenize(const std::string &s, F emit) {
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '<' && i + 1 < s.size() && (isalpha((unsigned char)s[i + 1]) || strchr("/!?", s[i + 1]))) {
            size_t end;
            if (s.compare(i, 4, "<!--") == 0) {
                end = s.find("-->", i + 4);
                end = end == std::string::npos ? s.size() : end + 3;
            } else {
                end = s.find('>', i);
                end = end == std::string::npos ? s.size() : end + 1;
            }
            emit(1, s.substr(i, end - i));
            i = end;
        } else {
            size_t end = s.find('<', i + 1);
            if (end == std::string::npos) end = s.size();
            emit(0, s.substr(i, end - i));
            i = end;
        }
    }
}

qmv_t *m_entitydecode(qm_vm *vm, size_t nargs) { return mkstr(entitydecode(text_of(vm, ARG(0)))); }
qmv_t *m_entityencode(qm_vm *vm, size_t nargs) { return mkstr(entityencode(text_of(vm, ARG(0)))); }

qmv_t *m_striptags(qm_vm *vm, size_t nargs) {
    std::string out;
    tokenize(text_of(vm, ARG(0)), [&](int kind, const std::string &t) {
        if (kind == 0) out += t;
    });
    return mkstr(out);
}

// tokenize(html, callback(type, text)): type "text" or "tag".
qmv_t *m_tokenize(qm_vm *vm, size_t nargs) {
    qmv_t *cb = ARG(1);
    if (!is_str(ARG(0)) || !qmv_is_callable(cb)) return nullptr;
    bool ok = true;
    tokenize(sval(ARG(0)), [&](int kind, const std::string &t) {
        if (!ok) return;
        qm_vm_stack_push(vm, qmv_get(cb));
        qm_vm_stack_push(vm, qmv_string_new(kind ? "tag" : "text"));
        qm_vm_stack_push(vm, mkstr(t));
        if (qm_vm_call(vm, false, 2) != STATUS_OK) {
            ok = false;
            return;
        }
        qmv_put(qm_vm_stack_pop(vm));
    });
    return ok ? qmv_boolean_new(true) : nullptr;
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    qm_function_register(scope, "tokenize", m_tokenize);
    qm_function_register(scope, "striptags", m_striptags);
    qm_function_register(scope, "entitydecode", m_entitydecode);
    qm_function_register(scope, "entityencode", m_entityencode);
}
