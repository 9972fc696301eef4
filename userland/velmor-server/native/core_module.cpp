// The quorm module "velmor.core": translation catalogs keyed by the string
// hash, the hash itself, and the few system calls the web interface needs.
//
// Catalog files "<name>.<lang>.lmo" are sequences of records: key (32-bit
// big-endian string hash of the source text), length (32-bit big-endian),
// then the translation's bytes. A record whose key is 0 holds the header
// ("plural=..." among its lines).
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
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

#define ARG(n) qm_vm_arg(vm, nargs, (n))

std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }
bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }

struct catalog {
    std::map<uint32_t, std::string> entries;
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

// ntranslate(count, singular, plural[, context]): the catalog's plural
// forms are keyed "singular\2plural" with the form's index appended as
// "\3<n>"; English rules choose between the two otherwise.
qmv_t *m_ntranslate(qm_vm *vm, size_t nargs) {
    bool uns;
    int64_t n = qmv_to_int64(ARG(0), &uns);
    if (!is_str(ARG(1)) || !is_str(ARG(2))) return nullptr;
    std::string base = sval(ARG(1)) + "\2" + sval(ARG(2));
    int form = n == 1 ? 0 : 1;
    std::string k = base + "\3" + std::to_string(form);
    if (is_str(ARG(3))) k += "\1" + sval(ARG(3));
    const std::string *t = lookup(velmor_hash(k.data(), k.size(), (uint32_t)k.size()));
    return t ? mkstr(*t) : nullptr;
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
        {"hash", m_hash},                 {"getspnam", m_getspnam},           {"getpwnam", m_getpwnam},
        {"getuid", m_getuid},             {"setuid", m_setuid},               {"getgid", m_getgid},
        {"setgid", m_setgid},             {"kill", m_kill},                   {"uname", m_uname},
        {"sysinfo", m_sysinfo},           {"statvfs", m_statvfs},
    };
    for (auto &f : fns) qm_function_register(scope, f.name, f.fn);
}
