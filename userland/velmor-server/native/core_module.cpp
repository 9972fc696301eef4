// The quorm module "velmor.core": translation catalogs keyed by the string
// hash, the hash itself, and the few system calls the web interface needs.
//
// Catalog files "<name>.<lang>.lmo" are sequences of records: key (32-bit
// big-endian string hash of the source text), length (32-bit big-endian),
// then the translation's bytes. A record whose key is 0 holds the header
// ("nplurals=<n>; plural=<expression>;" among its lines). Plural forms are
// keyed by the singular, "\1<context>" when there is one, then "\2<index>",
// the index chosen by the header's expression (English rules without one):
// the same keys the browser uses.
#include "quorm/quorm.h"
#include "velmor_hash.h"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <vector>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

#define ARG(n) qm_vm_arg(vm, nargs, (n))

std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }
bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }

// ---------------------------------------------------------------- plural forms
// The header's plural expression: C's integer expressions over `n` (the
// conditional, || && == != < <= > >= + - * / % !, parentheses and decimal
// numbers), parsed once into a tree. Division by zero gives 0.
struct plural_node {
    enum kind { NUM, VAR, NOT, BIN, COND } k;
    explicit plural_node(kind kind_) : k(kind_) {}
    std::string op; // BIN
    int64_t value = 0;
    int a = -1, b = -1, c = -1;
};

struct plural_expr {
    std::vector<plural_node> nodes;
    int root = -1;
    int nplurals = 0; // 0: not given
};

class plural_parser {
public:
    plural_parser(const std::string &text, plural_expr *out) : s_(text), out_(out) {}
    bool parse() {
        int r = cond();
        skip();
        if (r < 0 || pos_ != s_.size()) return false;
        out_->root = r;
        return true;
    }

private:
    // Nesting beyond this is refused, so that a hostile file cannot exhaust
    // the stack.
    static constexpr int kMaxDepth = 64;
    const std::string &s_;
    plural_expr *out_;
    size_t pos_ = 0;
    int depth_ = 0;

    void skip() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) pos_++;
    }
    bool take(const char *tok) {
        skip();
        size_t n = strlen(tok);
        if (s_.compare(pos_, n, tok) != 0) return false;
        // "<" must not take the first half of "<=", "!" not that of "!=".
        if (n == 1 && pos_ + 1 < s_.size() && s_[pos_ + 1] == '=' && strchr("<>!=", tok[0])) return false;
        if (n == 1 && pos_ + 1 < s_.size() && strchr("|&", tok[0]) && s_[pos_ + 1] == tok[0]) return false;
        pos_ += n;
        return true;
    }
    int add(plural_node nd) {
        out_->nodes.push_back(nd);
        return (int)out_->nodes.size() - 1;
    }
    int bin(const std::string &op, int a, int b) {
        if (a < 0 || b < 0) return -1;
        plural_node nd(plural_node::BIN);
        nd.op = op;
        nd.a = a;
        nd.b = b;
        return add(nd);
    }
    int cond() {
        if (++depth_ > kMaxDepth) return -1;
        int c = lor();
        if (c >= 0 && take("?")) {
            int a = cond();
            if (a < 0 || !take(":")) return -1;
            int b = cond();
            if (b < 0) return -1;
            plural_node nd(plural_node::COND);
            nd.a = a;
            nd.b = b;
            nd.c = c;
            c = add(nd);
        }
        depth_--;
        return c;
    }
    // The binary levels, loosest first.
    int level(int lv) {
        static const std::vector<std::vector<const char *>> ops = {
            {"||"}, {"&&"}, {"==", "!="}, {"<=", ">=", "<", ">"}, {"+", "-"}, {"*", "/", "%"}};
        if (lv == (int)ops.size()) return unary();
        int a = level(lv + 1);
        for (;;) {
            const char *hit = nullptr;
            for (const char *op : ops[lv])
                if (take(op)) {
                    hit = op;
                    break;
                }
            if (!hit || a < 0) return a;
            a = bin(hit, a, level(lv + 1));
        }
    }
    int lor() { return level(0); }
    int unary() {
        if (take("!")) {
            if (++depth_ > kMaxDepth) return -1;
            int a = unary();
            depth_--;
            if (a < 0) return -1;
            plural_node nd(plural_node::NOT);
            nd.a = a;
            return add(nd);
        }
        return primary();
    }
    int primary() {
        skip();
        if (pos_ >= s_.size()) return -1;
        char ch = s_[pos_];
        if (ch == 'n') {
            pos_++;
            return add(plural_node(plural_node::VAR));
        }
        if (ch >= '0' && ch <= '9') {
            int64_t v = 0;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                if (v > 100000000) return -1;
                v = v * 10 + (s_[pos_++] - '0');
            }
            plural_node nd(plural_node::NUM);
            nd.value = v;
            return add(nd);
        }
        if (take("(")) {
            int a = cond();
            if (a < 0 || !take(")")) return -1;
            return a;
        }
        return -1;
    }
};

int64_t plural_eval(const plural_expr &e, int i, int64_t n) {
    const plural_node &nd = e.nodes[i];
    switch (nd.k) {
    case plural_node::NUM: return nd.value;
    case plural_node::VAR: return n;
    case plural_node::NOT: return !plural_eval(e, nd.a, n);
    case plural_node::COND: return plural_eval(e, nd.c, n) ? plural_eval(e, nd.a, n) : plural_eval(e, nd.b, n);
    case plural_node::BIN: break;
    }
    int64_t a = plural_eval(e, nd.a, n);
    const std::string &op = nd.op;
    if (op == "||") return a || plural_eval(e, nd.b, n);
    if (op == "&&") return a && plural_eval(e, nd.b, n);
    int64_t b = plural_eval(e, nd.b, n);
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    if (op == ">=") return a >= b;
    // Wrapping arithmetic: the operands are small, but a file may say otherwise.
    if (op == "+") return (int64_t)((uint64_t)a + (uint64_t)b);
    if (op == "-") return (int64_t)((uint64_t)a - (uint64_t)b);
    if (op == "*") return (int64_t)((uint64_t)a * (uint64_t)b);
    if (b == 0 || (a == INT64_MIN && b == -1)) return 0;
    return op == "/" ? a / b : a % b;
}

// The expression again, as JavaScript with C's results: comparisons and
// logic give 0 or 1, division truncates (by zero: 0).
std::string plural_js(const plural_expr &e, int i) {
    const plural_node &nd = e.nodes[i];
    switch (nd.k) {
    case plural_node::NUM: return std::to_string(nd.value);
    case plural_node::VAR: return "n";
    case plural_node::NOT: return "(" + plural_js(e, nd.a) + "?0:1)";
    case plural_node::COND: return "(" + plural_js(e, nd.c) + "?" + plural_js(e, nd.a) + ":" + plural_js(e, nd.b) + ")";
    case plural_node::BIN: break;
    }
    std::string a = plural_js(e, nd.a), b = plural_js(e, nd.b);
    if (nd.op == "/") return "d(" + a + "," + b + ")";
    if (nd.op == "%") return "m(" + a + "," + b + ")";
    if (nd.op == "+" || nd.op == "-" || nd.op == "*") return "(" + a + nd.op + b + ")";
    if (nd.op == "||" || nd.op == "&&") return "((" + a + ")" + nd.op + "(" + b + ")?1:0)";
    return "(" + a + (nd.op == "==" ? "===" : nd.op == "!=" ? "!==" : nd.op) + b + "?1:0)";
}

// The header's expression; false when it has none or it does not parse.
bool plural_from_header(const std::string &hdr, plural_expr *out) {
    *out = plural_expr();
    size_t p = hdr.find("nplurals=");
    if (p != std::string::npos) out->nplurals = atoi(hdr.c_str() + p + 9);
    p = hdr.find("plural=");
    while (p != std::string::npos && p > 0 && hdr[p - 1] == 'n') p = hdr.find("plural=", p + 1);
    if (p == std::string::npos) return false;
    size_t end = hdr.find_first_of(";\n", p);
    std::string text = hdr.substr(p + 7, end == std::string::npos ? std::string::npos : end - p - 7);
    plural_parser parser(text, out);
    if (!parser.parse()) {
        *out = plural_expr();
        return false;
    }
    return true;
}

struct catalog {
    std::map<uint32_t, std::string> entries;
    plural_expr plural; // root -1: English rules
};
std::map<std::string, catalog> catalogs;
std::string active_lang;

bool read_catalog_file(const std::string &path, catalog *cat) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char hdr[8];
    bool ok = true;
    while (true) {
        size_t n = fread(hdr, 1, 8, f);
        if (n == 0) break;
        if (n != 8) {
            ok = false;
            break;
        }
        uint32_t key = (uint32_t)hdr[0] << 24 | hdr[1] << 16 | hdr[2] << 8 | hdr[3];
        uint32_t len = (uint32_t)hdr[4] << 24 | hdr[5] << 16 | hdr[6] << 8 | hdr[7];
        if (len > (1u << 20)) {
            ok = false;
            break;
        }
        std::string text(len, '\0');
        if (fread(&text[0], 1, len, f) != len) {
            ok = false;
            break;
        }
        cat->entries[key] = text;
    }
    fclose(f);
    return ok;
}

// load_catalog(lang, directory): every "*.<lang>.lmo" of the directory.
qmv_t *m_load_catalog(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0)) || !is_str(ARG(1))) return nullptr;
    std::string lang = sval(ARG(0)), dir = sval(ARG(1));
    if (lang.empty() || lang.find('/') != std::string::npos) return nullptr;
    catalog cat;
    DIR *d = opendir(dir.c_str());
    if (d) {
        std::string suffix = "." + lang + ".lmo";
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                read_catalog_file(dir + "/" + name, &cat);
        }
        closedir(d);
    }
    auto h = cat.entries.find(0);
    if (h != cat.entries.end()) plural_from_header(h->second, &cat.plural);
    catalogs[lang] = std::move(cat);
    active_lang = lang;
    return qmv_boolean_new(true);
}

qmv_t *m_close_catalog(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    std::string lang = sval(ARG(0));
    catalogs.erase(lang);
    if (active_lang == lang) active_lang.clear();
    return qmv_boolean_new(true);
}

qmv_t *m_change_catalog(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    std::string lang = sval(ARG(0));
    if (!catalogs.count(lang)) return qmv_boolean_new(false);
    active_lang = lang;
    return qmv_boolean_new(true);
}

const std::string *lookup(uint32_t key) {
    auto c = catalogs.find(active_lang);
    if (c == catalogs.end()) return nullptr;
    auto e = c->second.entries.find(key);
    return e == c->second.entries.end() ? nullptr : &e->second;
}

// The key of a text with an optional context: "text\1context".
uint32_t text_key(const std::string &text, qmv_t *ctx) {
    std::string k = text;
    if (is_str(ctx)) k += "\1" + sval(ctx);
    return velmor_hash(k.data(), k.size(), (uint32_t)k.size());
}

qmv_t *m_translate(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    const std::string *t = lookup(text_key(sval(ARG(0)), ARG(1)));
    return t ? mkstr(*t) : nullptr;
}

// The plural form for count `n`: the catalog's expression when it gives a
// form it has, else English rules.
int64_t plural_index(const catalog *c, int64_t n) {
    if (c && c->plural.root >= 0) {
        int64_t i = plural_eval(c->plural, c->plural.root, n);
        if (i >= 0 && (c->plural.nplurals <= 0 || i < c->plural.nplurals)) return i;
    }
    return n == 1 ? 0 : 1;
}

// ntranslate(count, singular, plural[, context]): the form keyed
// "singular[\1context]\2<index>"; null when the catalog lacks it.
qmv_t *m_ntranslate(qm_vm *vm, size_t nargs) {
    bool uns;
    int64_t n = qmv_to_int64(ARG(0), &uns);
    if (!is_str(ARG(1)) || !is_str(ARG(2))) return nullptr;
    auto c = catalogs.find(active_lang);
    const catalog *cat = c == catalogs.end() ? nullptr : &c->second;
    std::string k = sval(ARG(1));
    if (is_str(ARG(3))) k += "\1" + sval(ARG(3));
    k += "\2" + std::to_string(plural_index(cat, n));
    const std::string *t = lookup(velmor_hash(k.data(), k.size(), (uint32_t)k.size()));
    return t ? mkstr(*t) : nullptr;
}

// plural_function(): the active catalog's plural rule as the text of a
// JavaScript function of n, built from the parsed expression (never the
// file's text); null when the catalog has none.
qmv_t *m_plural_function(qm_vm *vm, size_t nargs) {
    auto c = catalogs.find(active_lang);
    if (c == catalogs.end() || c->second.plural.root < 0) return nullptr;
    const plural_expr &e = c->second.plural;
    std::string js = "(function(){function d(a,b){return b?Math.trunc(a/b):0}function m(a,b){return b?a%b:0}"
                     "return function(n){var i=" + plural_js(e, e.root) + ";return (i>=0" +
                     (e.nplurals > 0 ? "&&i<" + std::to_string(e.nplurals) : std::string()) +
                     ")?i:(n==1?0:1)}})()";
    return mkstr(js);
}

qmv_t *m_get_translations(qm_vm *vm, size_t nargs) {
    qmv_t *cb = ARG(0);
    if (!qmv_is_callable(cb)) return nullptr;
    auto c = catalogs.find(active_lang);
    if (c == catalogs.end()) return qmv_boolean_new(true);
    for (auto &e : c->second.entries) {
        if (e.first == 0) continue;
        qm_vm_stack_push(vm, qmv_get(cb));
        qm_vm_stack_push(vm, qmv_uint64_new(e.first));
        qm_vm_stack_push(vm, mkstr(e.second));
        if (qm_vm_call(vm, false, 2) != STATUS_OK) return nullptr;
        qmv_put(qm_vm_stack_pop(vm));
    }
    return qmv_boolean_new(true);
}

qmv_t *m_hash(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    std::string s = sval(ARG(0));
    uint32_t init = (uint32_t)s.size();
    if (qmv_type(ARG(1)) == QMV_INTEGER) {
        bool uns;
        init = (uint32_t)qmv_to_int64(ARG(1), &uns);
    }
    return qmv_uint64_new(velmor_hash(s.data(), s.size(), init));
}

#define SET(obj, key, v) qmv_object_add(obj, key, v)

qmv_t *m_getpwnam(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    passwd *p = getpwnam(sval(ARG(0)).c_str());
    if (!p) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    SET(o, "name", qmv_string_new(p->pw_name));
    SET(o, "passwd", qmv_string_new(p->pw_passwd));
    SET(o, "uid", qmv_int64_new(p->pw_uid));
    SET(o, "gid", qmv_int64_new(p->pw_gid));
    SET(o, "gecos", qmv_string_new(p->pw_gecos ? p->pw_gecos : ""));
    SET(o, "dir", qmv_string_new(p->pw_dir));
    SET(o, "shell", qmv_string_new(p->pw_shell));
    return o;
}

qmv_t *m_getspnam(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    spwd *s = getspnam(sval(ARG(0)).c_str());
    if (!s) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    SET(o, "namp", qmv_string_new(s->sp_namp));
    SET(o, "pwdp", qmv_string_new(s->sp_pwdp ? s->sp_pwdp : ""));
    SET(o, "lstchg", qmv_int64_new(s->sp_lstchg));
    SET(o, "min", qmv_int64_new(s->sp_min));
    SET(o, "max", qmv_int64_new(s->sp_max));
    SET(o, "warn", qmv_int64_new(s->sp_warn));
    SET(o, "inact", qmv_int64_new(s->sp_inact));
    SET(o, "expire", qmv_int64_new(s->sp_expire));
    return o;
}

qmv_t *m_getuid(qm_vm *vm, size_t) { return qmv_int64_new(getuid()); }
qmv_t *m_getgid(qm_vm *vm, size_t) { return qmv_int64_new(getgid()); }

qmv_t *m_setuid(qm_vm *vm, size_t nargs) {
    bool uns;
    if (qmv_type(ARG(0)) != QMV_INTEGER) return nullptr;
    return qmv_boolean_new(setuid((uid_t)qmv_to_int64(ARG(0), &uns)) == 0);
}

qmv_t *m_setgid(qm_vm *vm, size_t nargs) {
    bool uns;
    if (qmv_type(ARG(0)) != QMV_INTEGER) return nullptr;
    return qmv_boolean_new(setgid((gid_t)qmv_to_int64(ARG(0), &uns)) == 0);
}

qmv_t *m_kill(qm_vm *vm, size_t nargs) {
    bool uns;
    if (qmv_type(ARG(0)) != QMV_INTEGER || qmv_type(ARG(1)) != QMV_INTEGER) return nullptr;
    int64_t pid = qmv_to_int64(ARG(0), &uns);
    if (pid <= 0) return qmv_boolean_new(false); // never a process group
    return qmv_boolean_new(kill((pid_t)pid, (int)qmv_to_int64(ARG(1), &uns)) == 0);
}

qmv_t *m_uname(qm_vm *vm, size_t) {
    utsname u;
    if (uname(&u) != 0) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    SET(o, "sysname", qmv_string_new(u.sysname));
    SET(o, "nodename", qmv_string_new(u.nodename));
    SET(o, "release", qmv_string_new(u.release));
    SET(o, "version", qmv_string_new(u.version));
    SET(o, "machine", qmv_string_new(u.machine));
    return o;
}

qmv_t *m_sysinfo(qm_vm *vm, size_t) {
    struct sysinfo s;
    if (sysinfo(&s) != 0) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    SET(o, "uptime", qmv_int64_new(s.uptime));
    qmv_t *loads = qmv_array_new(vm);
    for (int i = 0; i < 3; i++) qmv_array_push(loads, qmv_uint64_new(s.loads[i]));
    SET(o, "loads", loads);
    SET(o, "totalram", qmv_uint64_new(s.totalram));
    SET(o, "freeram", qmv_uint64_new(s.freeram));
    SET(o, "sharedram", qmv_uint64_new(s.sharedram));
    SET(o, "bufferram", qmv_uint64_new(s.bufferram));
    SET(o, "totalswap", qmv_uint64_new(s.totalswap));
    SET(o, "freeswap", qmv_uint64_new(s.freeswap));
    SET(o, "procs", qmv_uint64_new(s.procs));
    SET(o, "totalhigh", qmv_uint64_new(s.totalhigh));
    SET(o, "freehigh", qmv_uint64_new(s.freehigh));
    SET(o, "mem_unit", qmv_uint64_new(s.mem_unit));
    return o;
}

qmv_t *m_statvfs(qm_vm *vm, size_t nargs) {
    if (!is_str(ARG(0))) return nullptr;
    struct statvfs s;
    if (statvfs(sval(ARG(0)).c_str(), &s) != 0) return nullptr;
    qmv_t *o = qmv_object_new(vm);
    SET(o, "bsize", qmv_uint64_new(s.f_bsize));
    SET(o, "frsize", qmv_uint64_new(s.f_frsize));
    SET(o, "blocks", qmv_uint64_new(s.f_blocks));
    SET(o, "bfree", qmv_uint64_new(s.f_bfree));
    SET(o, "bavail", qmv_uint64_new(s.f_bavail));
    SET(o, "files", qmv_uint64_new(s.f_files));
    SET(o, "ffree", qmv_uint64_new(s.f_ffree));
    SET(o, "favail", qmv_uint64_new(s.f_favail));
    SET(o, "fsid", qmv_uint64_new(s.f_fsid));
    SET(o, "flag", qmv_uint64_new(s.f_flag));
    SET(o, "namemax", qmv_uint64_new(s.f_namemax));
    return o;
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    static const struct {
        const char *name;
        qm_cfn_t fn;
    } fns[] = {
        {"load_catalog", m_load_catalog}, {"close_catalog", m_close_catalog}, {"change_catalog", m_change_catalog},
        {"translate", m_translate},       {"ntranslate", m_ntranslate},       {"get_translations", m_get_translations},
        {"plural_function", m_plural_function},
        {"hash", m_hash},                 {"getspnam", m_getspnam},           {"getpwnam", m_getpwnam},
        {"getuid", m_getuid},             {"setuid", m_setuid},               {"getgid", m_getgid},
        {"setgid", m_setgid},             {"kill", m_kill},                   {"uname", m_uname},
        {"sysinfo", m_sysinfo},           {"statvfs", m_statvfs},
    };
    for (auto &f : fns) qm_function_register(scope, f.name, f.fn);
}
