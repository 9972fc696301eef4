// The vek module: cursors on the configuration store. Ordinary failures
// return null (or false) and keep the store's error code for error().
#include "quorm/quorm.h"
#include <vek/vek.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One error code shared by every cursor and by the module itself. A failing call overwrites it and
// a successful one leaves it alone, so it describes the latest failure until m_error reads and
// clears it.
int last_error;

#define ARG(n) qm_vm_arg(vm, nargs, (n))

// Set once by qm_module_entry, which must happen before m_cursor runs, because m_cursor creates
// its resources with this type.
qm_restype *cursor_type;

// Returns null so that a caller can record the code and leave in one statement. Helpers that set
// last_error themselves (this_ctx, package_of, lookup) need only a plain return of null after
// them.
qmv_t *fail(int e) {
    last_error = e;
    return nullptr;
}

bool is_str(qmv_t *v) { return qmv_type(v) == QMV_STRING; }
// Takes the length from the value rather than stopping at a NUL, which is what lets str_arg find
// embedded NUL bytes.
std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }

// A name argument: a string without NUL bytes.
bool str_arg(qmv_t *v, std::string *out) {
    if (!is_str(v)) return false;
    *out = sval(v);
    // Names go to the store through c_str(), which ends at the first NUL: the three bytes "a\0b"
    // would be taken as "a". Note that *out has been written even when the answer is false.
    return out->find('\0') == std::string::npos;
}

// Owns its context. The script resource owns the cursor, and cursor_free releases both.
struct cursor {
    vek_context *ctx;
};

void cursor_free(void *p) {
    cursor *c = (cursor *)p;
    if (c->ctx) vek_free_context(c->ctx);
    delete c;
}

vek_context *this_ctx(qm_vm *vm) {
    // The type name must match the one registered in qm_module_entry. A method called on anything
    // else gets no cursor here and ends as an invalid argument.
    cursor *c = (cursor *)qmv_resource_data(qm_vm_this(vm), "vek.cursor");
    if (!c || !c->ctx) {
        last_error = VEK_ERR_INVAL;
        return nullptr;
    }
    return c->ctx;
}

// Looks only at what the context already holds. It neither loads a package nor sets last_error, so
// the caller decides what a miss means.
vek_package *find_loaded(vek_context *ctx, const std::string &name) {
    for (vek_package *p : vek_each<vek_package>(ctx->root))
        if (p->name == name) return p;
    return nullptr;
}

// The package, loaded on first use.
vek_package *package_of(vek_context *ctx, const std::string &name) {
    if (vek_package *p = find_loaded(ctx, name)) return p;
    vek_ptr ptr{};
    ptr.package = name.c_str();
    int rc = vek_lookup_ptr(ctx, &ptr, nullptr, true);
    if (rc) {
        last_error = rc;
        return nullptr;
    }
    // The lookup can succeed without yielding a package, so this case needs an error code of its
    // own.
    if (!ptr.p) last_error = VEK_ERR_NOTFOUND;
    return ptr.p;
}

// Copies the names, so that each_package does not walk the context's package list while it saves
// or commits.
std::vector<std::string> loaded_names(vek_context *ctx) {
    std::vector<std::string> names;
    for (vek_package *p : vek_each<vek_package>(ctx->root)) names.push_back(p->name);
    return names;
}

qmv_t *option_value(qm_vm *vm, vek_option *o) {
    // A list option becomes an array of strings, and an empty list an empty array. Other kinds
    // become one string, so numbers and booleans stored by c_set come back as text.
    if (o->kind != VEK_TYPE_LIST) return mkstr(o->value);
    qmv_t *a = qmv_array_new(vm);
    for (const std::string &s : o->items) qmv_array_push(a, mkstr(s));
    return a;
}

// Counts from 0 over all sections of the package, whatever their type: with types a, b, a the last
// section has index 2. Gives -1 if the section is not in its package's list.
int section_index(vek_section *s) {
    int i = 0;
    for (vek_section *e : vek_each<vek_section>(s->package->sections)) {
        if (e == s) return i;
        i++;
    }
    return -1;
}

// The dotted keys describe the section itself. Its options sit beside them under their own names.
qmv_t *section_record(qm_vm *vm, vek_section *s) {
    qmv_t *o = qmv_object_new(vm);
    qmv_object_add(o, ".anonymous", qmv_boolean_new(s->anonymous));
    qmv_object_add(o, ".type", mkstr(s->type_name));
    qmv_object_add(o, ".name", mkstr(s->name));
    qmv_object_add(o, ".index", qmv_int64_new(section_index(s)));
    for (vek_option *op : vek_each<vek_option>(s->options)) qmv_object_add(o, op->name.c_str(), option_value(vm, op));
    return o;
}

// Resolves package.section[.option]; sections may be given as "@type[index]".
// The pointer refers into the strings passed in.
bool lookup(vek_context *ctx, vek_ptr *ptr, const std::string &pkg, const std::string *sec, const std::string *opt) {
    *ptr = vek_ptr{};
    // The pointer is cleared first because c_set uses one for several lookups, and results of the
    // previous one must not remain. These fields borrow the strings' buffers, so the strings must
    // outlive every use of ptr.
    ptr->package = pkg.c_str();
    ptr->section = sec ? sec->c_str() : nullptr;
    ptr->option = opt ? opt->c_str() : nullptr;
    int rc = vek_lookup_ptr(ctx, ptr, nullptr, true);
    if (rc) {
        last_error = rc;
        return false;
    }
    // True means only that the store reported no error. The section or option may still be absent,
    // so callers that need them check ptr.s and ptr.o.
    return true;
}

qmv_t *done(int rc) {
    if (rc) return fail(rc);
    return qmv_boolean_new(true);
}

// Text form of a value to store: strings as they are, numbers and booleans
// converted; anything else is refused.
bool scalar_text(qm_vm *vm, qmv_t *v, std::string *out) {
    switch (qmv_type(v)) {
    case QMV_STRING: return str_arg(v, out);
    case QMV_INTEGER:
    case QMV_DOUBLE:
    case QMV_BOOLEAN: {
        char *s = qmv_to_string(vm, v);
        *out = s;
        // The converted text is a heap string owned by this function, copied into *out before it
        // is freed.
        free(s);
        return true;
    }
    default: return false;
    }
}

// ---------------------------------------------------------------- functions
qmv_t *m_error(qm_vm *vm, size_t nargs) {
    // Reading clears the code, so a second call without a new failure in between returns null.
    if (!last_error) return nullptr;
    int e = last_error;
    last_error = 0;
    static const char *const texts[] = {nullptr,      "Out of memory", "Invalid argument", "Entry not found",
                                        "I/O error",  "Parse error",   "Duplicate entry",  "Unknown error"};
    // The code is the index into texts, so the table's order must follow the numeric values of the
    // error codes. With eight entries, codes 1 to 7 have a text; a 9 or a negative code falls
    // through to the numbered message.
    if (e > 0 && e < (int)(sizeof(texts) / sizeof(texts[0]))) return qmv_string_new(texts[e]);
    char buf[48];
    // The prefix takes 15 bytes and a 32-bit int at most 11, so 48 bytes hold the message and its
    // NUL.
    snprintf(buf, sizeof buf, "Unknown error: %d", e);
    return qmv_string_new(buf);
}

qmv_t *m_cursor(qm_vm *vm, size_t nargs) {
    qmv_t *conf = ARG(0), *save = ARG(1);
    std::string confdir, savedir;
    // Both directories are optional. One that is given must be a valid string, and this is checked
    // before a context exists, so nothing needs releasing here.
    if ((conf && !str_arg(conf, &confdir)) || (save && !str_arg(save, &savedir))) return fail(VEK_ERR_INVAL);
    vek_context *ctx = vek_alloc_context();
    if (!ctx) return fail(VEK_ERR_MEM);
    int rc = VEK_OK;
    if (conf) rc = vek_set_confdir(ctx, confdir.c_str());
    if (!rc && save) rc = vek_set_savedir(ctx, savedir.c_str());
    if (rc) {
        // No resource owns the context yet, so it has to be freed here by hand.
        vek_free_context(ctx);
        return fail(rc);
    }
    // From here the resource owns the cursor and its context.
    return qmv_resource_new(vm, cursor_type, new cursor{ctx});
}

// ---------------------------------------------------------------- cursor methods
qmv_t *c_load(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg;
    // this_ctx has already set last_error, so a plain null is enough. The other methods rely on
    // this too.
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg)) return fail(VEK_ERR_INVAL);
    // A loaded copy is dropped first so that the package is read anew. If the load then fails, the
    // earlier copy is already gone.
    if (vek_package *p = find_loaded(ctx, pkg)) vek_unload(ctx, p);
    vek_package *p = nullptr;
    int rc = vek_load(ctx, pkg.c_str(), &p);
    return done(rc);
}

qmv_t *c_unload(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg;
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg)) return fail(VEK_ERR_INVAL);
    vek_package *p = find_loaded(ctx, pkg);
    if (!p) return fail(VEK_ERR_NOTFOUND);
    return done(vek_unload(ctx, p));
}

qmv_t *c_get(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg, sec, opt;
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &sec) || (ARG(2) && !str_arg(ARG(2), &opt)))
        return fail(VEK_ERR_INVAL);
    bool has_opt = ARG(2) != nullptr;
    vek_ptr ptr;
    if (!lookup(ctx, &ptr, pkg, &sec, has_opt ? &opt : nullptr)) return nullptr;
    if (!ptr.s) return fail(VEK_ERR_NOTFOUND);
    // Without an option the answer is the section's type: for a section "lan" of type "interface",
    // get(pkg, "lan") gives "interface".
    if (!has_opt) return mkstr(ptr.s->type_name);
    if (!ptr.o) return fail(VEK_ERR_NOTFOUND);
    return option_value(vm, ptr.o);
}

qmv_t *c_get_all(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg, sec;
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg) || (ARG(1) && !str_arg(ARG(1), &sec))) return fail(VEK_ERR_INVAL);
    vek_ptr ptr;
    if (!lookup(ctx, &ptr, pkg, ARG(1) ? &sec : nullptr, nullptr)) return nullptr;
    if (!ptr.p) return fail(VEK_ERR_NOTFOUND);
    // With a section named, the result is that one record; without, an object of records keyed by
    // section name.
    if (ARG(1)) {
        if (!ptr.s) return fail(VEK_ERR_NOTFOUND);
        return section_record(vm, ptr.s);
    }
    qmv_t *o = qmv_object_new(vm);
    for (vek_section *s : vek_each<vek_section>(ptr.p->sections)) qmv_object_add(o, s->name.c_str(), section_record(vm, s));
    return o;
}

qmv_t *c_get_first(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg, type, opt;
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &type) || (ARG(2) && !str_arg(ARG(2), &opt)))
        return fail(VEK_ERR_INVAL);
    vek_package *p = package_of(ctx, pkg);
    if (!p) return nullptr;
    for (vek_section *s : vek_each<vek_section>(p->sections)) {
        if (s->type_name != type) continue;
        if (!ARG(2)) return mkstr(s->name);
        // The first section of the type settles the result. If it lacks the option the call ends
        // with not found, even when a later section of the same type has it.
        vek_option *o = vek_lookup_option(ctx, s, opt.c_str());
        if (!o) return fail(VEK_ERR_NOTFOUND);
        return option_value(vm, o);
    }
    return fail(VEK_ERR_NOTFOUND);
}

qmv_t *c_add(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    std::string pkg, type;
    if (!ctx) return nullptr;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &type)) return fail(VEK_ERR_INVAL);
    // The type is checked before package_of, so a bad type does not cause a package to be loaded.
    if (!vek_validate_type(type.c_str())) return fail(VEK_ERR_INVAL);
    vek_package *p = package_of(ctx, pkg);
    if (!p) return nullptr;
    vek_section *s = nullptr;
    int rc = vek_add_section(ctx, p, type.c_str(), &s);
    if (rc) return fail(rc);
    if (!s) return fail(VEK_ERR_UNKNOWN);
    // The caller gave only a type, so the name is returned to let it address the new section.
    return mkstr(s->name);
}

qmv_t *c_set(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, sec, opt, val;
    // The argument count picks the form: set(pkg, section, type) or set(pkg, section, option,
    // value). An explicit null as fourth argument therefore still means the option form.
    bool with_opt = nargs >= 4;
    qmv_t *value = with_opt ? ARG(3) : ARG(2);
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &sec) || (with_opt && !str_arg(ARG(2), &opt)))
        return fail(VEK_ERR_INVAL);
    if (!with_opt) {
        // A section: the value is its type.
        if (!str_arg(value, &val)) return fail(VEK_ERR_INVAL);
        vek_ptr ptr;
        if (!lookup(ctx, &ptr, pkg, &sec, nullptr)) return nullptr;
        ptr.value = val.c_str();
        // ptr.s is not checked here, so a section that does not exist yet also reaches vek_set,
        // with its type as the value.
        return done(vek_set(ctx, &ptr));
    }
    if (qmv_type(value) == QMV_ARRAY) {
        // All items are converted before the store is touched, so an unsuitable item leaves the
        // old value in place.
        std::vector<std::string> items;
        for (size_t i = 0; i < qmv_array_length(value); i++) {
            std::string t;
            if (!scalar_text(vm, qmv_array_get(value, i), &t)) return fail(VEK_ERR_INVAL);
            items.push_back(t);
        }
        vek_ptr ptr;
        if (!lookup(ctx, &ptr, pkg, &sec, &opt)) return nullptr;
        if (!ptr.s) return fail(VEK_ERR_NOTFOUND);
        // Keeps a copy of the resolved name. A section given as "@type[index]" is thus resolved
        // once, and the later lookups go by name instead of using the pointer's earlier results.
        std::string secname = ptr.s->name;
        if (ptr.o) {
            // The list replaces whatever the option held.
            int rc = vek_delete(ctx, &ptr);
            if (rc) return fail(rc);
        }
        // Each item gets a fresh lookup, since the delete or the previous add has changed the
        // option. An empty array adds nothing, so setting one just removes the option. An error
        // stops the loop with the earlier items already added.
        for (const std::string &t : items) {
            if (!lookup(ctx, &ptr, pkg, &secname, &opt)) return nullptr;
            ptr.value = t.c_str();
            int rc = vek_add_list(ctx, &ptr);
            if (rc) return fail(rc);
        }
        return qmv_boolean_new(true);
    }
    if (!scalar_text(vm, value, &val)) return fail(VEK_ERR_INVAL);
    vek_ptr ptr;
    if (!lookup(ctx, &ptr, pkg, &sec, &opt)) return nullptr;
    ptr.value = val.c_str();
    return done(vek_set(ctx, &ptr));
}

qmv_t *c_rename(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, sec, opt, name;
    // As in c_set, the argument count decides whether an option or a section is renamed. The new
    // name comes last and travels in ptr.value.
    bool with_opt = nargs >= 4;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &sec) || (with_opt && !str_arg(ARG(2), &opt)) ||
        !str_arg(with_opt ? ARG(3) : ARG(2), &name))
        return fail(VEK_ERR_INVAL);
    vek_ptr ptr;
    if (!lookup(ctx, &ptr, pkg, &sec, with_opt ? &opt : nullptr)) return nullptr;
    ptr.value = name.c_str();
    return done(vek_rename(ctx, &ptr));
}

qmv_t *c_delete(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, sec, opt;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &sec) || (ARG(2) && !str_arg(ARG(2), &opt)))
        return fail(VEK_ERR_INVAL);
    vek_ptr ptr;
    // Without an option the pointer names the whole section, and that is what gets deleted.
    if (!lookup(ctx, &ptr, pkg, &sec, ARG(2) ? &opt : nullptr)) return nullptr;
    return done(vek_delete(ctx, &ptr));
}

qmv_t *c_reorder(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, sec;
    if (!str_arg(ARG(0), &pkg) || !str_arg(ARG(1), &sec) || qmv_type(ARG(2)) != QMV_INTEGER)
        return fail(VEK_ERR_INVAL);
    int64_t pos = qmv_int64_get(ARG(2));
    // The position is narrowed to int below, so 2147483648 and above is refused here instead of
    // wrapping. Negative positions are refused too.
    if (pos < 0 || pos > 0x7fffffff) return fail(VEK_ERR_INVAL);
    vek_ptr ptr;
    if (!lookup(ctx, &ptr, pkg, &sec, nullptr)) return nullptr;
    if (!ptr.s) return fail(VEK_ERR_NOTFOUND);
    return done(vek_reorder_section(ctx, ptr.s, (int)pos));
}

// save and commit work on the named package, or on every loaded one.
qmv_t *each_package(qm_vm *vm, size_t nargs, bool commit) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::vector<std::string> names;
    if (ARG(0)) {
        std::string pkg;
        if (!str_arg(ARG(0), &pkg)) return fail(VEK_ERR_INVAL);
        // Loads the package if needed, because the loop below considers only loaded ones.
        if (!package_of(ctx, pkg)) return nullptr;
        names.push_back(pkg);
    } else {
        names = loaded_names(ctx);
    }
    for (const std::string &n : names) {
        // Packages are found again by name on each round, and one that is no longer loaded is
        // skipped. With nothing loaded the loop does not run and the result is true.
        vek_package *p = find_loaded(ctx, n);
        if (!p) continue;
        int rc = commit ? vek_commit(ctx, &p, false) : vek_save(ctx, p);
        // The first failure ends the loop; packages handled before it stay saved or committed.
        if (rc) return fail(rc);
    }
    return qmv_boolean_new(true);
}

qmv_t *c_save(qm_vm *vm, size_t nargs) { return each_package(vm, nargs, false); }
qmv_t *c_commit(qm_vm *vm, size_t nargs) { return each_package(vm, nargs, true); }

qmv_t *c_revert(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, sec, opt;
    if (!str_arg(ARG(0), &pkg) || (ARG(1) && !str_arg(ARG(1), &sec)) || (ARG(2) && !str_arg(ARG(2), &opt)))
        return fail(VEK_ERR_INVAL);
    // An option means nothing without its section, so this combination is refused.
    if (ARG(2) && !ARG(1)) return fail(VEK_ERR_INVAL);
    if (!vek_validate_package(pkg.c_str())) return fail(VEK_ERR_INVAL);
    vek_ptr ptr{};
    ptr.package = pkg.c_str();
    ptr.section = ARG(1) ? sec.c_str() : nullptr;
    ptr.option = ARG(2) ? opt.c_str() : nullptr;
    // The pointer is filled by hand, not through lookup(), so this function loads nothing itself.
    // ptr.p stays null when the package is not loaded, and the name was validated separately
    // above.
    ptr.p = find_loaded(ctx, pkg);
    return done(vek_revert(ctx, &ptr));
}

// These words are what scripts see in change records, so they are part of the module's interface.
// Note "set" for a change and "order" for a reorder.
const char *command_name(int cmd) {
    switch (cmd) {
    case VEK_CMD_ADD: return "add";
    case VEK_CMD_REMOVE: return "remove";
    case VEK_CMD_CHANGE: return "set";
    case VEK_CMD_RENAME: return "rename";
    case VEK_CMD_REORDER: return "order";
    case VEK_CMD_LIST_ADD: return "list-add";
    case VEK_CMD_LIST_DEL: return "list-del";
    default: return "unknown";
    }
}

// One package's change records, saved ones first: [command, section,
// option?, value?].
qmv_t *package_changes(qm_vm *vm, vek_package *p) {
    qmv_t *a = qmv_array_new(vm);
    for (const auto *list : {&p->saved_delta, &p->delta}) {
        for (const vek_delta &d : *list) {
            qmv_t *e = qmv_array_new(vm);
            qmv_array_push(e, qmv_string_new(command_name(d.cmd)));
            qmv_array_push(e, mkstr(d.section));
            // Absent parts are left out, not stored as null, so positions shift: a record without
            // an option has its value at index 2, one with an option at index 3. An empty value is
            // still recorded, because has_value decides and not the text.
            if (!d.option.empty()) qmv_array_push(e, mkstr(d.option));
            if (d.has_value) qmv_array_push(e, mkstr(d.value));
            qmv_array_push(a, e);
        }
    }
    return a;
}

qmv_t *c_changes(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::vector<std::string> names;
    if (ARG(0)) {
        std::string pkg;
        if (!str_arg(ARG(0), &pkg)) return fail(VEK_ERR_INVAL);
        names.push_back(pkg);
    } else {
        int rc = vek_list_configs(ctx, &names);
        if (rc) return fail(rc);
    }
    qmv_t *res = qmv_object_new(vm);
    for (const std::string &n : names) {
        vek_package *p = package_of(ctx, n);
        if (!p) {
            // A package the caller named must load, or the call fails and the partly built result
            // is released. When all packages are listed, one that cannot be loaded is skipped.
            if (ARG(0)) {
                qmv_put(res);
                return nullptr;
            }
            continue;
        }
        // Unchanged packages are left out, so an empty object means that no changes were found.
        if (p->saved_delta.empty() && p->delta.empty()) continue;
        qmv_object_add(res, n.c_str(), package_changes(vm, p));
    }
    return res;
}

qmv_t *c_foreach(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::string pkg, type;
    qmv_t *fn = ARG(2);
    if (!str_arg(ARG(0), &pkg) || (ARG(1) && !str_arg(ARG(1), &type)) || !qmv_is_callable(fn))
        return fail(VEK_ERR_INVAL);
    vek_package *p = package_of(ctx, pkg);
    if (!p) return nullptr;
    // The callback may change the package: walk a list of names and look
    // each section up again.
    std::vector<std::string> secs;
    for (vek_section *s : vek_each<vek_section>(p->sections))
        if (!ARG(1) || s->type_name == type) secs.push_back(s->name);
    bool any = false;
    for (const std::string &name : secs) {
        // The callback may have unloaded or reloaded the package, so the old pointer cannot be
        // used again.
        p = find_loaded(ctx, pkg);
        if (!p) break;
        vek_section *s = vek_lookup_section(ctx, p, name.c_str());
        // Sections that an earlier callback deleted, or gave another type, are passed over.
        if (!s || (ARG(1) && s->type_name != type)) continue;
        any = true;
        // The function goes on the stack before its one argument. The push takes a reference of
        // its own, as fn is needed again in the next round.
        qm_vm_stack_push(vm, qmv_get(fn));
        qm_vm_stack_push(vm, section_record(vm, s));
        // A failed callback ends the walk with null and leaves last_error as it was.
        if (qm_vm_call(vm, false, 1) != STATUS_OK) return nullptr;
        qmv_t *r = qm_vm_stack_pop(vm);
        // Only a boolean false stops the walk; a callback that returns nothing, or 0, goes on. The
        // value is read before its reference is dropped.
        bool stop = qmv_type(r) == QMV_BOOLEAN && !qmv_boolean_get(r);
        qmv_put(r);
        if (stop) break;
    }
    // Tells whether the callback ran at all. It is true even when the callback stopped at the
    // first section, and false when no section matched.
    return qmv_boolean_new(any);
}

qmv_t *c_configs(qm_vm *vm, size_t nargs) {
    vek_context *ctx = this_ctx(vm);
    if (!ctx) return nullptr;
    std::vector<std::string> names;
    // Gives the names the store lists, without loading those packages.
    int rc = vek_list_configs(ctx, &names);
    if (rc) return fail(rc);
    qmv_t *a = qmv_array_new(vm);
    for (const std::string &n : names) qmv_array_push(a, mkstr(n));
    return a;
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    qmv_t *proto = qmv_object_new(vm);
    const struct {
        const char *name;
        qm_cfn_t fn;
    } methods[] = {
        {"load", c_load},       {"unload", c_unload},   {"get", c_get},         {"get_all", c_get_all},
        {"get_first", c_get_first}, {"add", c_add},     {"set", c_set},         {"rename", c_rename},
        {"save", c_save},       {"delete", c_delete},   {"commit", c_commit},   {"revert", c_revert},
        {"reorder", c_reorder}, {"changes", c_changes}, {"foreach", c_foreach}, {"configs", c_configs},
        {"error", m_error},
    };
    for (auto &m : methods) qm_function_register(proto, m.name, m.fn);
    // The type is registered with the filled prototype, and before "cursor" becomes callable,
    // since m_cursor needs cursor_type.
    cursor_type = qmv_resource_type_add(vm, "vek.cursor", proto, cursor_free);
    qm_function_register(scope, "cursor", m_cursor);
    // error() is also available on the module itself, because a failed cursor() leaves no cursor
    // to ask.
    qm_function_register(scope, "error", m_error);
}
