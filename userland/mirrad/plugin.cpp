// Plug-ins of mirrad: the objects of the scripts in /usr/share/mirrad/quorm
// and of the shared objects in /usr/lib/mirrad, published on the daemon's
// own bus connection.
//
// A script returns {object: {method: {args: {name: example value}, call:
// function(request)}}}; each script runs in a VM of its own, so that one
// that fails leaves the others alone. A call gets a request {args} and
// answers with an object (the reply), an integer (the status) or nothing.
// A call that raises is logged and answered with status 9.
#include "plugin.h"
#include "session.h"

#include <mirrad/plugin.h>
#include <qobi/libqobi.h>
#include <quorm/blob_values.h>
#include <quorm/quorm.h>
#include <vadudevud/ulog.h>

#include <dlfcn.h>
#include <glob.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace mirrad {

namespace {

// Publishes objects on the daemon's bus connection from two sources, scripts and shared libraries,
// and takes them down again. plugin_init stores the connection and root in globals, then loads the
// scripts and after them the libraries. A script runs once in its own VM; script_object_new turns
// the table it returns into the library's method and policy arrays, which point into the
// script_object itself. Later bus calls enter script_handler, which runs the stored function in
// the owner's VM. plugin_done must run while the connection still exists, because it removes the
// objects through it.
struct script_object;

// Held by unique_ptr, so its address stays the same while g_scripts grows; the `owner` pointers of
// its objects and the use of `vm` in script_handler rely on that.
struct script_plugin {
    std::string file;
    qm_vm vm;
    qm_program *prog = nullptr;
    std::vector<std::unique_ptr<script_object>> objects;
};

// One published object; `obj` comes first so that the handler finds its
// record from the library's pointer.
struct script_object {
    qobi_object obj{};
    qobi_object_type type{};
    script_plugin *owner = nullptr;
    std::string name;
    // method_names, arg_names, policies, methods and calls are parallel: index i means the same
    // method in all of them.
    std::vector<std::string> method_names;
    std::vector<std::vector<std::string>> arg_names;
    std::vector<std::vector<blobmsg_policy>> policies;
    std::vector<qobi_method> methods;
    std::vector<qmv_t *> calls; // borrowed: the script's result holds them
    // Set after qobi_add_object succeeded; script_plugin_free removes from the bus just the
    // objects that have it set.
    bool registered = false;
};

// `entry` points into the library mapped by `handle`, so it may not be used after dlclose.
struct native_plugin {
    std::string file;
    void *handle = nullptr;
    mirrad_plugin *entry = nullptr;
};

qobi_context *g_ctx;
// g_ops.root points into this string's buffer, so changing it after plugin_init would leave that
// pointer dangling.
std::string g_root;
std::vector<std::unique_ptr<script_plugin>> g_scripts;
std::vector<native_plugin> g_natives;
mirrad_plugin_ops g_ops;

// Files matching `pattern` below the root, sorted.
std::vector<std::string> files_below_root(const char *pattern)
{
    std::vector<std::string> out;
    glob_t g;
    std::string pat = g_root + pattern;
    // With no match glob returns nonzero and the list stays empty, so a missing plug-in directory
    // simply loads nothing.
    if (glob(pat.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++)
            out.push_back(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
}

void log_exception(qm_vm *vm, qm_exception *ex)
{
    std::string s = qm_vm_format_exception(vm, ex);
    // The log format adds its own newline, so those at the end of the formatted exception are
    // dropped first.
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    ULOG_ERR("%s\n", s.c_str());
}

int script_handler(qobi_context *ctx, qobi_object *o, qobi_request_data *rd, const char *method, blob_attr *msg)
{
    script_object *so = reinterpret_cast<script_object *>(o);
    size_t idx = 0;
    // The index found here also selects the function in `calls`, which is why no separate map is
    // kept.
    while (idx < so->method_names.size() && so->method_names[idx] != method)
        idx++;
    if (idx == so->method_names.size())
        return QOBI_STATUS_METHOD_NOT_FOUND;
    qm_vm *vm = &so->owner->vm;
    qmv_t *args = qm_blob::msg_value(vm, msg);
    qmv_t *req = qmv_object_new(vm);
    // `args` is used twice, as the member of the request and as the second call argument, hence
    // the additional qmv_get.
    qmv_object_add(req, "args", qmv_get(args));
    // The callee goes on the stack first, then its two arguments, matching the count of 2 given to
    // qm_vm_call. `calls` merely borrows the function, so the stack gets a reference of its own.
    qm_vm_stack_push(vm, qmv_get(so->calls[idx]));
    qm_vm_stack_push(vm, req);
    qm_vm_stack_push(vm, args);
    qm_status st = qm_vm_call(vm, false, 2);
    if (st != STATUS_OK) {
        // Raised in the script: reported and cleared already. Left pending
        // (an exit, a failing native function): reported here and cleared,
        // so that the next call runs.
        if (vm->exception.type) {
            if (vm->exception.type == EXCEPTION_EXIT)
                ULOG_ERR("%s: %s.%s exited\n", so->owner->file.c_str(), so->name.c_str(), method);
            else
                log_exception(vm, &vm->exception);
            qmv_put(vm->exception.stacktrace);
            vm->exception.stacktrace = nullptr;
            vm->exception.type = EXCEPTION_NONE;
            vm->exception.message.clear();
            qm_source_put(vm->exception.src);
            vm->exception.src = nullptr;
        }
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    // The result belongs to this function from here on and is released by the qmv_put before the
    // return.
    qmv_t *res = qm_vm_stack_pop(vm);
    int status = QOBI_STATUS_OK;
    // A result that is neither an object nor an integer, such as null, sends no reply and leaves
    // the status at QOBI_STATUS_OK.
    if (qmv_type(res) == QMV_OBJECT) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        qm_blob::put_members(vm, &b, res);
        qobi_send_reply(ctx, rd, blob_buf_head(&b));
        blob_buf_free(&b);
    } else if (qmv_type(res) == QMV_INTEGER) {
        status = (int)qmv_int64_get(res);
    }
    qmv_put(res);
    return status;
}

// The object `name` with the methods of `spec`; null (logged) when their
// description is malformed.
std::unique_ptr<script_object> script_object_new(script_plugin *sp, const std::string &name, qmv_t *spec)
{
    // Works in two passes: the first checks the description and collects names, types and
    // functions, the second builds the pointers into those collections once they have stopped
    // growing.
    auto so = std::make_unique<script_object>();
    so->owner = sp;
    so->name = name;
    if (qmv_type(spec) != QMV_OBJECT) {
        ULOG_ERR("%s: object %s is not an object of methods\n", sp->file.c_str(), name.c_str());
        return nullptr;
    }
    uint32_t n;
    qm_objentry *e = qmv_object_entries(spec, &n);
    for (uint32_t i = 0; i < n; i++) {
        // Slots without a key hold no member and are passed over; the same test guards the other
        // walks over object entries.
        if (!e[i].key)
            continue;
        qmv_t *k = e[i].key;
        std::string mname(qmv_string_get(&k), qmv_string_length(k));
        qmv_t *m = e[i].value;
        // A method entry that is not an object leaves both pointers null, so the one check below
        // covers that case too.
        qmv_t *call = qmv_type(m) == QMV_OBJECT ? qmv_object_get(m, "call", nullptr) : nullptr;
        qmv_t *margs = qmv_type(m) == QMV_OBJECT ? qmv_object_get(m, "args", nullptr) : nullptr;
        // `args` may be missing, `call` may not. A single malformed method rejects the whole
        // object, not just that method.
        if (!qmv_is_callable(call) || (margs && qmv_type(margs) != QMV_OBJECT)) {
            ULOG_ERR("%s: method %s.%s needs a function `call` and an object `args`\n", sp->file.c_str(),
                     name.c_str(), mname.c_str());
            return nullptr;
        }
        std::vector<std::string> an;
        std::vector<blobmsg_policy> pol;
        uint32_t na = 0;
        qm_objentry *ae = margs ? qmv_object_entries(margs, &na) : nullptr;
        for (uint32_t j = 0; j < na; j++) {
            if (!ae[j].key)
                continue;
            qmv_t *ak = ae[j].key;
            std::string aname(qmv_string_get(&ak), qmv_string_length(ak));
            int t;
            // The example value serves only to derive the argument's blobmsg type; the value
            // itself is not kept.
            if (!qm_blob::hint_type(ae[j].value, &t)) {
                ULOG_ERR("%s: argument %s of %s.%s has no type\n", sp->file.c_str(), aname.c_str(), name.c_str(),
                         mname.c_str());
                return nullptr;
            }
            an.push_back(aname);
            // The name stays null for now: short strings keep their characters inside the string
            // object, so a pointer taken here would break when the vectors grow.
            pol.push_back({nullptr, (enum blobmsg_type)t});
        }
        so->method_names.push_back(mname);
        so->arg_names.push_back(std::move(an));
        so->policies.push_back(std::move(pol));
        so->calls.push_back(call);
    }
    // The names are fixed from here on: the policies point into them.
    for (size_t i = 0; i < so->method_names.size(); i++) {
        for (size_t j = 0; j < so->policies[i].size(); j++)
            so->policies[i][j].name = so->arg_names[i][j].c_str();
        qobi_method m{};
        m.name = so->method_names[i].c_str();
        m.handler = script_handler;
        // A method without arguments gets a null policy together with a count of 0.
        m.policy = so->policies[i].empty() ? nullptr : so->policies[i].data();
        m.n_policy = (int)so->policies[i].size();
        so->methods.push_back(m);
    }
    // The pointers to `type`, `name` and the method array stay valid when the caller moves the
    // unique_ptr, since the script_object itself does not move on the heap.
    so->type.name = so->name.c_str();
    so->type.methods = so->methods.data();
    so->type.n_methods = (int)so->methods.size();
    so->obj.name = so->name.c_str();
    so->obj.type = &so->type;
    so->obj.methods = so->methods.data();
    so->obj.n_methods = (int)so->methods.size();
    return so;
}

// The order matters: the objects leave the bus first so that no call can reach them, then their
// records go, then the VM whose functions they borrow, and the program last. Needs an initialised
// VM, so load_script calls it only after qm_vm_init.
void script_plugin_free(script_plugin *sp)
{
    for (auto &so : sp->objects)
        if (so->registered)
            qobi_remove_object(g_ctx, &so->obj);
    sp->objects.clear();
    qm_vm_free(&sp->vm);
    if (sp->prog)
        qm_program_put(sp->prog);
}

// Runs one script and publishes its objects; a script that fails to load
// publishes nothing.
void load_script(const std::string &file)
{
    auto sp = std::make_unique<script_plugin>();
    sp->file = file;
    qm_parse_config cfg;
    cfg.raw_mode = true;
    cfg.module_search_path = {g_root + "/usr/lib/quorm/*.so", g_root + "/usr/share/quorm/*.qm"};
    std::string err;
    qm_source *src = qm_source_new_file(file.c_str(), &err);
    if (!src) {
        ULOG_ERR("%s: %s\n", file.c_str(), err.c_str());
        return;
    }
    sp->prog = qm_compile(&cfg, src, &err);
    // The source is released whether or not it compiled; from here on only the program is held.
    qm_source_put(src);
    if (!sp->prog) {
        ULOG_ERR("%s: %s\n", file.c_str(), err.c_str());
        return;
    }
    qm_vm_init(&sp->vm, &cfg);
    qm_vm_exception_handler_set(&sp->vm, log_exception);
    qm_stdlib_load(qm_vm_scope_get(&sp->vm));
    qmv_t *result = nullptr;
    if (qm_vm_execute(&sp->vm, sp->prog, &result) != STATUS_OK || qmv_type(result) != QMV_OBJECT) {
        // An exception without a result has been logged by the handler set above. This message
        // covers the other cases: a result of the wrong type, or none at all with no exception
        // pending.
        if (result || !sp->vm.exception.type)
            ULOG_ERR("%s: the script returns no object of bus objects\n", file.c_str());
        qmv_put(result);
        script_plugin_free(sp.get());
        return;
    }
    // The registry keeps the methods alive for as long as the VM.
    qm_vm_registry_set(&sp->vm, "mirrad.objects", result);
    uint32_t n;
    qm_objentry *e = qmv_object_entries(result, &n);
    for (uint32_t i = 0; i < n; i++) {
        if (!e[i].key)
            continue;
        qmv_t *k = e[i].key;
        std::string name(qmv_string_get(&k), qmv_string_length(k));
        auto so = script_object_new(sp.get(), name, e[i].value);
        // A malformed object is dropped alone; the script's other objects are still published.
        if (!so)
            continue;
        // The library gets the address of `obj` inside the heap record. If it refuses, the record
        // is freed on `continue` and never enters `objects`.
        int rc = qobi_add_object(g_ctx, &so->obj);
        if (rc) {
            ULOG_ERR("%s: failed to publish %s (status %d)\n", file.c_str(), name.c_str(), rc);
            continue;
        }
        so->registered = true;
        sp->objects.push_back(std::move(so));
    }
    g_scripts.push_back(std::move(sp));
}

// Stands in the operations table so that native plug-ins can ask the daemon's session check
// through a function pointer.
bool ops_session_access(const char *sid, const char *scope, const char *object, const char *function)
{
    return session_access(sid, scope, object, function);
}

void load_native(const std::string &file)
{
    // RTLD_NOW makes an unresolved symbol fail here rather than in a later call, and RTLD_LOCAL
    // keeps the library's symbols, such as the entry that each plug-in defines under the same
    // name, out of the global scope.
    void *h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ULOG_ERR("Failed to load plug-in %s: %s\n", file.c_str(), dlerror());
        return;
    }
    auto *entry = (mirrad_plugin *)dlsym(h, "mirrad_plugin_entry");
    // The version is compared before `init` is read, so an entry of another version is turned away
    // before its function pointers are used.
    if (!entry || entry->version != MIRRAD_PLUGIN_VERSION || !entry->init) {
        ULOG_ERR("%s is no mirrad plug-in of version %d\n", file.c_str(), MIRRAD_PLUGIN_VERSION);
        dlclose(h);
        return;
    }
    // Nonzero means failure. The library is then unloaded without its `done` being called, because
    // it is not added to g_natives.
    if (entry->init(&g_ops, g_ctx)) {
        ULOG_ERR("Plug-in %s failed to start\n", file.c_str());
        dlclose(h);
        return;
    }
    g_natives.push_back({file, h, entry});
}

} // namespace

void plugin_init(qobi_context *ctx, const session_config &cfg)
{
    // The globals come first because both loaders read them, and native plug-ins receive the
    // address of g_ops in their init.
    g_ctx = ctx;
    g_root = cfg.root;
    g_ops.root = g_root.c_str();
    g_ops.session_access = ops_session_access;
    for (const std::string &f : files_below_root("/usr/share/mirrad/quorm/*"))
        load_script(f);
    for (const std::string &f : files_below_root("/usr/lib/mirrad/*.so"))
        load_native(f);
}

void plugin_done()
{
    // Last loaded, first stopped. `done` has to run before dlclose since its code lives in the
    // library.
    for (auto it = g_natives.rbegin(); it != g_natives.rend(); ++it) {
        if (it->entry->done)
            it->entry->done(g_ctx);
        dlclose(it->handle);
    }
    g_natives.clear();
    for (auto &sp : g_scripts)
        script_plugin_free(sp.get());
    g_scripts.clear();
}

} // namespace mirrad
