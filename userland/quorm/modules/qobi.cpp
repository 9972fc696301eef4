// The qobi module: bus connections, calls, published objects, events,
// notifications and subscriptions. Ordinary failures return null and keep
// the last bus status with a text for error().
#include "quorm/quorm.h"
#include <qobi/libqobi.h>

#include "quorm/blob_values.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

#define ARG(n) qm_vm_arg(vm, nargs, (n))

int last_status;
std::string last_msg;
bool have_error;
bool uloop_ready;
bool vm_failed; // a callback raised: the loop stops and the exception propagates
uint64_t next_key;

qm_restype *conn_type, *object_type, *request_type, *deferred_type, *notify_type, *subscriber_type,
    *listener_type;

qmv_t *fail(int status, const char *fmt = nullptr, ...) __attribute__((format(printf, 2, 3)));
qmv_t *fail(int status, const char *fmt, ...) {
    last_status = status;
    have_error = true;
    if (fmt) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        last_msg = buf;
    } else {
        last_msg.clear();
    }
    return nullptr;
}

std::string sval(qmv_t *v) { return std::string(qmv_string_get(&v), qmv_string_length(v)); }
qmv_t *mkstr(const std::string &s) { return qmv_string_new_length(s.data(), s.size()); }

// Argument checks with the module's texts.
const char *kind_text(qmv_type_t t) {
    switch (t) {
    case QMV_INTEGER: return "an integer value";
    case QMV_BOOLEAN: return "a boolean value";
    case QMV_STRING: return "a string value";
    case QMV_DOUBLE: return "a double value";
    case QMV_ARRAY: return "an array";
    case QMV_OBJECT: return "an object";
    case QMV_REGEXP: return "a regular expression";
    case QMV_CLOSURE:
    case QMV_CFUNCTION: return "a function";
    default: return "the expected type";
    }
}

bool type_ok(qmv_t *v, qmv_type_t t) {
    if (t == QMV_CLOSURE) return qmv_is_callable(v);
    return qmv_type(v) == t;
}

// A required argument of a given kind.
bool need(qmv_t *v, const char *name, qmv_type_t t) {
    if (!v) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Argument %s is required", name);
        return false;
    }
    if (!type_ok(v, t)) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Argument %s is not %s", name, kind_text(t));
        return false;
    }
    return true;
}

// An optional argument: null, or of the given kind.
bool maybe(qmv_t *v, const char *name, qmv_type_t t) {
    if (!v || type_ok(v, t)) return true;
    fail(QOBI_STATUS_INVALID_ARGUMENT, "Argument %s is not %s", name, kind_text(t));
    return false;
}

// Values to and from messages: quorm/blob_values.h.
using qm_blob::msg_value;
using qm_blob::put_members;

// ---------------------------------------------------------------- handles
// Callbacks are kept in the VM registry under a key of their handle, so that
// handle data holds no script values and collection stays simple.
struct conn;

struct handle {
    conn *c = nullptr;
    std::string key; // registry key of the callbacks, empty: none
    virtual ~handle() = default;
};

struct conn {
    qm_vm *vm;
    qobi_context *ctx;
    int timeout; // seconds
    int refs;    // the connection value and every live handle
    bool closed;
    std::vector<handle *> handles;
};

// Script callbacks run from inside the bus library, which goes on using its
// context after they return: a context closed by a callback is freed once
// the library is out of the way.
int dispatch_depth;
std::vector<qobi_context *> graveyard;

void flush_graveyard() {
    if (dispatch_depth > 0) return;
    std::vector<qobi_context *> g;
    g.swap(graveyard);
    for (qobi_context *ctx : g) qobi_free(ctx);
}

void release_ctx(qobi_context *ctx) {
    if (ctx->sock.registered) uloop_fd_delete(&ctx->sock);
    graveyard.push_back(ctx);
    flush_graveyard();
}

void conn_put(conn *c) {
    if (--c->refs > 0) return;
    if (c->ctx) release_ctx(c->ctx);
    delete c;
}

void store_callbacks(qm_vm *vm, handle *h, std::initializer_list<qmv_t *> cbs) {
    h->key = "qobi." + std::to_string(++next_key);
    qmv_t *a = qmv_array_new(vm);
    for (qmv_t *f : cbs) qmv_array_push(a, qmv_get(f));
    qm_vm_registry_set(vm, h->key.c_str(), a);
}

qmv_t *callback(qm_vm *vm, handle *h, size_t i) {
    if (h->key.empty()) return nullptr;
    qmv_t *a = qm_vm_registry_get(vm, h->key.c_str());
    return qmv_type(a) == QMV_ARRAY ? qmv_array_get(a, i) : nullptr;
}

// Releasing the callbacks may release the handle's own value and free the
// handle: callers touch it no more afterwards.
void drop_callbacks(qm_vm *vm, handle *h) {
    if (h->key.empty()) return;
    std::string key;
    key.swap(h->key);
    qm_vm_registry_delete(vm, key.c_str());
}

// Registered handles stay alive until they are removed, even when the
// script keeps no reference: the value is held next to its callbacks.
qmv_t *pinned(qm_vm *vm, handle *h, qmv_t *res) {
    qmv_t *a = h->key.empty() ? nullptr : qm_vm_registry_get(vm, h->key.c_str());
    if (qmv_type(a) == QMV_ARRAY) qmv_array_push(a, qmv_get(res));
    return res;
}

// Calls a script function with owned arguments; the result is owned. A raised
// exception stops the event loop and is passed on by the module function
// that runs it.
qmv_t *invoke(qm_vm *vm, qmv_t *fn, std::initializer_list<qmv_t *> args) {
    if (!qmv_is_callable(fn) || vm_failed) {
        for (qmv_t *a : args) qmv_put(a);
        return nullptr;
    }
    qm_vm_stack_push(vm, qmv_get(fn));
    for (qmv_t *a : args) qm_vm_stack_push(vm, a);
    dispatch_depth++;
    qm_status st = qm_vm_call(vm, false, args.size());
    dispatch_depth--;
    if (st != STATUS_OK) {
        vm_failed = true;
        uloop_end();
        return nullptr;
    }
    return qm_vm_stack_pop(vm);
}

// Library records back to their handles.
std::map<const void *, handle *> by_addr;

handle *handle_at(const void *p) {
    auto it = by_addr.find(p);
    return it == by_addr.end() ? nullptr : it->second;
}

void detach(handle *h) {
    conn *c = h->c;
    if (!c) return;
    for (size_t i = 0; i < c->handles.size(); i++)
        if (c->handles[i] == h) {
            c->handles.erase(c->handles.begin() + i);
            break;
        }
}

struct published : handle {
    qobi_object obj{};
    qobi_object_type type{};
    std::string name;
    std::vector<std::string> names;
    std::vector<qobi_method> methods;
    std::vector<std::vector<blobmsg_policy>> policies;
    std::vector<std::vector<std::string>> argnames;
    bool registered = false;
};

struct sub_handle : handle {
    qobi_subscriber sub{};
    bool registered = false;
};

struct listen_handle : handle {
    qobi_event_handler ev{};
    std::string pattern;
    bool registered = false;
};

struct req_handle : handle {
    qobi_request_data req{};
    bool replied = false;
    bool deferred = false;
    bool in_call = false; // the method handler is still running
    int status = 0;
    // Each request value has its own type record, whose prototype holds the
    // call's arguments in front of the request methods.
    qm_restype *own_type = nullptr;
};

struct async_handle : handle {
    qobi_request req{};
    bool pending = false;
};

// Unregisters a handle from the bus and drops its callbacks.
void unregister(handle *h) {
    conn *c = h->c;
    bool live = c && !c->closed && c->ctx;
    if (auto *p = dynamic_cast<published *>(h)) {
        if (p->registered && live) qobi_remove_object(c->ctx, &p->obj);
        by_addr.erase(&p->obj);
        p->registered = false;
    } else if (auto *s = dynamic_cast<sub_handle *>(h)) {
        if (s->registered && live) qobi_remove_object(c->ctx, &s->sub.obj);
        by_addr.erase(&s->sub);
        s->registered = false;
    } else if (auto *l = dynamic_cast<listen_handle *>(h)) {
        if (l->registered && live) qobi_unregister_event_handler(c->ctx, &l->ev);
        by_addr.erase(&l->ev);
        l->registered = false;
    } else if (auto *a = dynamic_cast<async_handle *>(h)) {
        if (a->pending && live) qobi_abort_request(c->ctx, &a->req);
        a->pending = false;
    } else if (auto *r = dynamic_cast<req_handle *>(h)) {
        // A deferred request that was never answered gets its status now.
        // (While its handler runs, the handler's return carries the status.)
        if (r->in_call && !r->replied) r->status = QOBI_STATUS_NO_DATA;
        else if (r->deferred && !r->replied && live) qobi_complete_deferred_request(c->ctx, &r->req, QOBI_STATUS_NO_DATA);
        r->replied = true;
    }
    if (c) drop_callbacks(c->vm, h);
}

void handle_free(void *p) {
    handle *h = (handle *)p;
    if (!h) return;
    conn *c = h->c;
    // The registry, and with it the callbacks, goes away with the VM: only
    // the bus side is undone here.
    h->key.clear();
    unregister(h);
    detach(h);
    if (auto *r = dynamic_cast<req_handle *>(h); r && r->own_type) {
        qmv_put(r->own_type->proto);
        delete r->own_type;
    }
    delete h;
    if (c) conn_put(c);
}

void conn_free(void *p) {
    conn *c = (conn *)p;
    if (!c) return;
    if (!c->closed) {
        c->closed = true;
        if (c->ctx) {
            release_ctx(c->ctx);
            c->ctx = nullptr;
        }
    }
    conn_put(c);
}

void disconnect(conn *c) {
    if (c->closed) return;
    // Unregistering may free other handles (a released callback held the
    // last reference), so take them off the list one at a time.
    while (!c->handles.empty()) {
        handle *h = c->handles.back();
        c->handles.pop_back();
        unregister(h);
    }
    c->closed = true;
    if (c->ctx) {
        release_ctx(c->ctx);
        c->ctx = nullptr;
    }
    // A call waiting on this connection sees it closed.
    uloop_end();
}

conn *this_conn(qm_vm *vm) {
    flush_graveyard();
    conn *c = (conn *)qmv_resource_data(qm_vm_this(vm), "qobi.connection");
    if (!c) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
        return nullptr;
    }
    if (c->closed || !c->ctx) {
        fail(QOBI_STATUS_CONNECTION_FAILED, "Connection is closed");
        return nullptr;
    }
    if (c->ctx->sock.eof || c->ctx->sock.fd < 0) {
        fail(QOBI_STATUS_CONNECTION_FAILED);
        return nullptr;
    }
    return c;
}

template <class T> T *attach(conn *c, T *h) {
    h->c = c;
    c->refs++;
    c->handles.push_back(h);
    return h;
}

// ---------------------------------------------------------------- functions
qmv_t *m_error(qm_vm *vm, size_t nargs) {
    if (!have_error) return nullptr;
    have_error = false;
    if (qmv_is_truish(ARG(0))) return qmv_int64_new(last_status);
    std::string t = last_msg.empty() ? qobi_strerror(last_status) : last_msg;
    return mkstr(t);
}

qmv_t *m_connect(qm_vm *vm, size_t nargs) {
    qmv_t *path = ARG(0), *tmo = ARG(1);
    if (!maybe(path, "socket", QMV_STRING)) return nullptr;
    int timeout = 30;
    if (tmo) {
        if (qmv_type(tmo) != QMV_INTEGER) {
            char *s = qmv_to_string(vm, tmo);
            fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid timeout value: %s", s);
            free(s);
            return nullptr;
        }
        int64_t t = qmv_int64_get(tmo);
        // Negative: the default; 0: no limit; the limit is held in
        // milliseconds by the event loop.
        timeout = t < 0 ? 30 : t > INT32_MAX / 1000 ? INT32_MAX / 1000 : (int)t;
    }
    std::string p = path ? sval(path) : std::string();
    if (path && p.find('\0') != std::string::npos) return fail(QOBI_STATUS_INVALID_ARGUMENT, "Argument socket is not a string value");
    if (!uloop_ready) {
        uloop_init();
        uloop_ready = true;
    }
    qobi_context *ctx = qobi_connect(path ? p.c_str() : nullptr);
    if (!ctx) return fail(QOBI_STATUS_CONNECTION_FAILED, "Unable to connect to qobi socket");
    // A lost connection always ends the loop, so that a waiting call sees it.
    ctx->connection_lost = [](qobi_context *) { uloop_end(); };
    qobi_add_uloop(ctx);
    conn *c = new conn{vm, ctx, timeout, 1, false, {}};
    return qmv_resource_new(vm, conn_type, c);
}

// ---------------------------------------------------------------- connection: list
struct list_state {
    qm_vm *vm;
    qmv_t *res;
    bool detail;
};

const char *type_hint_name(uint32_t t) {
    switch (t) {
    case BLOBMSG_TYPE_ARRAY: return "array";
    case BLOBMSG_TYPE_TABLE: return "object";
    case BLOBMSG_TYPE_STRING: return "string";
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16: return "number";
    case BLOBMSG_TYPE_INT8: return "boolean";
    case BLOBMSG_TYPE_DOUBLE: return "double";
    default: return "unknown";
    }
}

void list_cb(qobi_context *, qobi_object_data *o, void *priv) {
    list_state *st = (list_state *)priv;
    if (!st->detail) {
        qmv_array_push(st->res, qmv_string_new(o->path));
        return;
    }
    qmv_t *methods = qmv_object_new(st->vm);
    if (o->signature) {
        blob_attr *m;
        size_t rem;
        blob_for_each_attr(m, o->signature, rem) {
            if (!blobmsg_check_attr(m, true)) continue;
            qmv_t *args = qmv_object_new(st->vm);
            blob_attr *a;
            size_t r2;
            blobmsg_for_each_attr(a, m, r2) {
                if (!blobmsg_check_attr(a, true)) continue;
                uint32_t t = blobmsg_type(a) == BLOBMSG_TYPE_INT32 ? blobmsg_get_u32(a) : 0;
                qmv_object_add(args, blobmsg_name(a), qmv_string_new(type_hint_name(t)));
            }
            qmv_object_add(methods, blobmsg_name(m), args);
        }
    }
    qmv_object_add(st->res, o->path, methods);
}

qmv_t *c_list(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *obj = ARG(0);
    if (!maybe(obj, "object", QMV_STRING)) return nullptr;
    std::string path = obj ? sval(obj) : std::string();
    list_state st{vm, obj ? qmv_object_new(vm) : qmv_array_new(vm), obj != nullptr};
    int rc = qobi_lookup(c->ctx, obj ? path.c_str() : nullptr, list_cb, &st);
    if (rc) {
        qmv_put(st.res);
        return fail(rc);
    }
    return st.res;
}

// ---------------------------------------------------------------- connection: call
struct call_state {
    qm_vm *vm;
    qmv_t *cb;   // borrowed, may be null
    qmv_t *last; // owned
    bool done;
    int status;
};

void call_data(qobi_request *req, int, blob_attr *msg) {
    call_state *st = (call_state *)req->priv;
    qmv_t *v = msg_value(st->vm, msg);
    if (st->cb) qmv_put(invoke(st->vm, st->cb, {qmv_get(v)}));
    qmv_put(st->last);
    st->last = v;
}

void call_done(qobi_request *req, int ret) {
    call_state *st = (call_state *)req->priv;
    st->done = true;
    st->status = ret;
    uloop_end();
}

bool resolve(conn *c, const std::string &name, uint32_t *id) {
    int rc = qobi_lookup_id(c->ctx, name.c_str(), id);
    if (rc) {
        fail(rc, "Failed to resolve object name '%s'", name.c_str());
        return false;
    }
    return true;
}

int loop_depth;

qmv_t *c_call(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *obj = ARG(0), *method = ARG(1), *args = ARG(2), *cb = ARG(3);
    if (!need(obj, "object", QMV_STRING) || !need(method, "method", QMV_STRING) ||
        !maybe(args, "arguments", QMV_OBJECT) || !maybe(cb, "callback", QMV_CLOSURE))
        return nullptr;
    std::string oname = sval(obj), mname = sval(method);
    uint32_t id;
    if (!resolve(c, oname, &id)) return nullptr;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (args) put_members(vm, &b, args);
    call_state st{vm, cb, nullptr, false, QOBI_STATUS_OK};
    qobi_request req{};
    int rc = qobi_invoke_async(c->ctx, id, mname.c_str(), blob_buf_head(&b), &req);
    blob_buf_free(&b);
    if (rc) return fail(rc, "Failed to invoke function '%s' on object '%s'", mname.c_str(), oname.c_str());
    req.data_cb = call_data;
    req.complete_cb = call_done;
    req.priv = &st;
    qobi_complete_request_async(c->ctx, &req);
    if (loop_depth == 0) {
        // Run the event loop while waiting, so that this program's own
        // objects and listeners are served meanwhile.
        loop_depth++;
        bool timed_out = false;
        uloop_timeout t{};
        t.cb = [](uloop_timeout *) { uloop_end(); };
        if (c->timeout > 0) uloop_timeout_set(&t, c->timeout * 1000);
        while (!st.done && !vm_failed) {
            uloop_run();
            if (!st.done && c->timeout > 0 && !t.pending) {
                timed_out = true;
                break;
            }
            if (c->closed || !c->ctx) break;
            if (c->ctx->sock.eof || c->ctx->sock.error || !c->ctx->sock.registered) {
                // The daemon went away: stop watching the dead socket.
                uloop_fd_delete(&c->ctx->sock);
                break;
            }
        }
        uloop_timeout_cancel(&t);
        loop_depth--;
        flush_graveyard();
        if (!st.done) {
            if (c->ctx) qobi_abort_request(c->ctx, &req);
            st.status = timed_out ? QOBI_STATUS_TIMEOUT : QOBI_STATUS_CONNECTION_FAILED;
        }
    } else {
        req.complete_cb = nullptr;
        st.status = qobi_complete_request(c->ctx, &req, c->timeout * 1000);
        st.done = true;
    }
    bool raised = vm_failed;
    if (loop_depth == 0) vm_failed = false;
    if (raised) {
        qmv_put(st.last);
        return nullptr;
    }
    if (st.status != QOBI_STATUS_OK) {
        qmv_put(st.last);
        return fail(st.status, "Failed to invoke function '%s' on object '%s'", mname.c_str(), oname.c_str());
    }
    return st.last;
}

// ---------------------------------------------------------------- connection: defer
void defer_data(qobi_request *req, int, blob_attr *msg) {
    async_handle *h = (async_handle *)req->priv;
    qm_vm *vm = h->c->vm;
    qmv_t *fn = callback(vm, h, 1);
    if (fn) qmv_put(invoke(vm, fn, {msg_value(vm, msg)}));
    // The last data message is also handed to the reply callback.
    qmv_t *slot = qm_vm_registry_get(vm, h->key.c_str());
    if (qmv_type(slot) == QMV_ARRAY) qmv_array_set(slot, 2, msg_value(vm, msg));
}

void defer_done(qobi_request *req, int ret) {
    async_handle *h = (async_handle *)req->priv;
    h->pending = false;
    qm_vm *vm = h->c->vm;
    qmv_t *fn = callback(vm, h, 0);
    qmv_t *last = callback(vm, h, 2);
    if (fn) qmv_put(invoke(vm, fn, {qmv_get(last), qmv_int64_new(ret)}));
    drop_callbacks(vm, h);
}

qmv_t *c_defer(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *obj = ARG(0), *method = ARG(1), *args = ARG(2), *cb = ARG(3), *dcb = ARG(4);
    if (!need(obj, "object", QMV_STRING) || !need(method, "method", QMV_STRING) ||
        !maybe(args, "arguments", QMV_OBJECT) || !maybe(cb, "callback", QMV_CLOSURE) ||
        !maybe(dcb, "data callback", QMV_CLOSURE))
        return nullptr;
    std::string oname = sval(obj), mname = sval(method);
    uint32_t id;
    if (!resolve(c, oname, &id)) return nullptr;
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (args) put_members(vm, &b, args);
    async_handle *h = new async_handle;
    int rc = qobi_invoke_async(c->ctx, id, mname.c_str(), blob_buf_head(&b), &h->req);
    blob_buf_free(&b);
    if (rc) {
        delete h;
        return fail(rc, "Failed to invoke function '%s' on object '%s'", mname.c_str(), oname.c_str());
    }
    attach(c, h);
    h->pending = true;
    store_callbacks(vm, h, {cb, dcb, nullptr});
    h->req.data_cb = defer_data;
    h->req.complete_cb = defer_done;
    h->req.priv = h;
    qobi_complete_request_async(c->ctx, &h->req);
    return pinned(vm, h, qmv_resource_new(vm, deferred_type, h));
}

async_handle *this_async(qm_vm *vm, const char *type) {
    async_handle *h = (async_handle *)qmv_resource_data(qm_vm_this(vm), type);
    if (!h) fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
    return h;
}

qmv_t *d_completed(qm_vm *vm, size_t nargs) {
    async_handle *h = this_async(vm, "qobi.deferred");
    if (!h) h = this_async(vm, "qobi.notify");
    if (!h) return nullptr;
    return qmv_boolean_new(!h->pending);
}

qmv_t *d_abort(qm_vm *vm, size_t nargs) {
    async_handle *h = this_async(vm, "qobi.deferred");
    if (!h) h = this_async(vm, "qobi.notify");
    if (!h) return nullptr;
    if (!h->pending) return qmv_boolean_new(false);
    unregister(h);
    return qmv_boolean_new(true);
}

// ---------------------------------------------------------------- published objects
published *from_obj(qobi_object *o) { return (published *)handle_at(o); }

int method_handler(qobi_context *ctx, qobi_object *o, qobi_request_data *rd, const char *method, blob_attr *msg) {
    published *p = from_obj(o);
    if (!p || !p->c) return QOBI_STATUS_NOT_FOUND;
    qm_vm *vm = p->c->vm;
    size_t idx = 0;
    for (; idx < p->names.size(); idx++)
        if (p->names[idx] == method) break;
    if (idx == p->names.size()) return QOBI_STATUS_METHOD_NOT_FOUND;
    qmv_t *fn = callback(vm, p, 1 + idx);
    if (!fn) return QOBI_STATUS_METHOD_NOT_FOUND;
    req_handle *r = attach(p->c, new req_handle);
    r->req = *rd;
    r->in_call = true;
    qmv_t *args = msg_value(vm, msg);
    qmv_t *inst = qmv_object_new(vm);
    qmv_object_add(inst, "args", qmv_get(args));
    qmv_prototype_set(inst, request_type->proto);
    r->own_type = new qm_restype{request_type->name, inst, request_type->free};
    qmv_t *rv = qmv_resource_new(vm, r->own_type, r);
    qmv_t *res = invoke(vm, fn, {qmv_get(rv), args});
    r->in_call = false;
    int status = QOBI_STATUS_OK;
    if (vm_failed) {
        status = QOBI_STATUS_UNKNOWN_ERROR;
        r->replied = true;
    } else if (r->replied) {
        status = r->status;
    } else if (r->deferred) {
        // Answered later through the request handle.
        qobi_defer_request(ctx, rd, &r->req);
        // Descriptors sent along with calls are not used here.
        if (r->req.fd >= 0) close(r->req.fd);
        r->req.fd = -1;
    } else {
        r->replied = true;
        if (qmv_type(res) == QMV_OBJECT) {
            blob_buf b = {};
            blob_buf_init(&b, 0);
            put_members(vm, &b, res);
            qobi_send_reply(ctx, rd, blob_buf_head(&b));
            blob_buf_free(&b);
        } else if (qmv_type(res) == QMV_INTEGER) {
            status = (int)qmv_int64_get(res);
        }
    }
    qmv_put(res);
    qmv_put(rv);
    return status;
}

void subscribe_handler(qobi_context *, qobi_object *o) {
    published *p = from_obj(o);
    if (!p || !p->c) return;
    qm_vm *vm = p->c->vm;
    qmv_t *fn = callback(vm, p, 0);
    if (fn) qmv_put(invoke(vm, fn, {qmv_boolean_new(o->has_subscribers)}));
}

qmv_t *c_publish(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *name = ARG(0), *methods = ARG(1), *subcb = ARG(2);
    if (!need(name, "object name", QMV_STRING)) return nullptr;
    if (methods && qmv_is_callable(methods) && !subcb) {
        subcb = methods;
        methods = nullptr;
    }
    if (!maybe(methods, "methods", QMV_OBJECT) || !maybe(subcb, "subscribe callback", QMV_CLOSURE)) return nullptr;
    if (!methods && !subcb) return fail(QOBI_STATUS_INVALID_ARGUMENT, "Either methods or subscribe callback required");
    published *p = new published;
    p->name = sval(name);
    std::vector<qmv_t *> fns;
    if (methods) {
        uint32_t n;
        qm_objentry *e = qmv_object_entries(methods, &n);
        for (uint32_t i = 0; i < n; i++) {
            if (!e[i].key) continue;
            qmv_t *k = e[i].key;
            std::string mname = sval(k);
            qmv_t *m = e[i].value;
            qmv_t *call = qmv_type(m) == QMV_OBJECT ? qmv_object_get(m, "call", nullptr) : nullptr;
            if (!qmv_is_callable(call)) {
                delete p;
                return fail(QOBI_STATUS_INVALID_ARGUMENT, "Method '%s' field 'call' is not a function value", mname.c_str());
            }
            qmv_t *margs = qmv_object_get(m, "args", nullptr);
            if (margs && qmv_type(margs) != QMV_OBJECT) {
                delete p;
                return fail(QOBI_STATUS_INVALID_ARGUMENT, "Method '%s' field 'args' is not an object value", mname.c_str());
            }
            std::vector<blobmsg_policy> pol;
            std::vector<std::string> an;
            if (margs) {
                uint32_t na;
                qm_objentry *ae = qmv_object_entries(margs, &na);
                for (uint32_t j = 0; j < na; j++) {
                    if (!ae[j].key) continue;
                    qmv_t *ak = ae[j].key;
                    std::string aname = sval(ak);
                    int t;
                    if (!qm_blob::hint_type(ae[j].value, &t)) {
                        delete p;
                        return fail(QOBI_STATUS_INVALID_ARGUMENT,
                                    "Method '%s' field 'args' argument '%s' hint has unsupported type %s",
                                    mname.c_str(), aname.c_str(), qmv_typename(ae[j].value));
                    }
                    an.push_back(aname);
                    pol.push_back({nullptr, (enum blobmsg_type)t});
                }
            }
            p->names.push_back(mname);
            p->argnames.push_back(an);
            p->policies.push_back(pol);
            fns.push_back(call);
        }
    }
    // The policy names point into the stored strings, fixed from here on.
    for (size_t i = 0; i < p->names.size(); i++) {
        for (size_t j = 0; j < p->policies[i].size(); j++) p->policies[i][j].name = p->argnames[i][j].c_str();
        qobi_method m{};
        m.name = p->names[i].c_str();
        m.handler = method_handler;
        m.policy = p->policies[i].empty() ? nullptr : p->policies[i].data();
        m.n_policy = (int)p->policies[i].size();
        p->methods.push_back(m);
    }
    p->type.name = p->name.c_str();
    p->type.methods = p->methods.data();
    p->type.n_methods = (int)p->methods.size();
    p->obj.name = p->name.c_str();
    p->obj.type = &p->type;
    p->obj.methods = p->methods.data();
    p->obj.n_methods = (int)p->methods.size();
    if (subcb) p->obj.subscribe_cb = subscribe_handler;
    int rc = qobi_add_object(c->ctx, &p->obj);
    if (rc) {
        delete p;
        return fail(rc, "Unable to add qobi object");
    }
    p->registered = true;
    by_addr[&p->obj] = p;
    attach(c, p);
    qmv_t *a = qmv_array_new(vm);
    qmv_array_push(a, qmv_get(subcb));
    for (qmv_t *f : fns) qmv_array_push(a, qmv_get(f));
    p->key = "qobi." + std::to_string(++next_key);
    qm_vm_registry_set(vm, p->key.c_str(), a);
    return pinned(vm, p, qmv_resource_new(vm, object_type, p));
}

published *this_published(qm_vm *vm) {
    published *p = (published *)qmv_resource_data(qm_vm_this(vm), "qobi.object");
    if (!p) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
        return nullptr;
    }
    if (!p->c || p->c->closed || !p->registered) {
        fail(QOBI_STATUS_CONNECTION_FAILED, "Connection is closed");
        return nullptr;
    }
    return p;
}

qmv_t *o_subscribed(qm_vm *vm, size_t nargs) {
    published *p = this_published(vm);
    if (!p) return nullptr;
    return qmv_boolean_new(p->obj.has_subscribers);
}

void notify_data(qobi_request *req, int, blob_attr *msg) {
    async_handle *h = (async_handle *)req->priv;
    qm_vm *vm = h->c->vm;
    qmv_t *fn = callback(vm, h, 1);
    if (fn) qmv_put(invoke(vm, fn, {msg_value(vm, msg)}));
}

void notify_done(qobi_request *req, int ret) {
    async_handle *h = (async_handle *)req->priv;
    h->pending = false;
    qm_vm *vm = h->c->vm;
    qmv_t *fn = callback(vm, h, 0);
    if (fn) qmv_put(invoke(vm, fn, {qmv_int64_new(ret)}));
    drop_callbacks(vm, h);
}

qmv_t *o_notify(qm_vm *vm, size_t nargs) {
    published *p = this_published(vm);
    if (!p) return nullptr;
    qmv_t *type = ARG(0), *data = ARG(1), *cbs = ARG(2);
    if (!need(type, "type", QMV_STRING) || !maybe(data, "data", QMV_OBJECT) || !maybe(cbs, "callbacks", QMV_OBJECT))
        return nullptr;
    std::string t = sval(type);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (data) put_members(vm, &b, data);
    if (!cbs) {
        int rc = qobi_notify(p->c->ctx, &p->obj, t.c_str(), blob_buf_head(&b), -1);
        blob_buf_free(&b);
        if (rc) return fail(rc, "Failed to send notification");
        return qmv_boolean_new(true);
    }
    qmv_t *complete = qmv_object_get(cbs, "complete", nullptr), *dcb = qmv_object_get(cbs, "data", nullptr);
    async_handle *h = new async_handle;
    int rc = qobi_notify_async(p->c->ctx, &p->obj, t.c_str(), blob_buf_head(&b), &h->req);
    blob_buf_free(&b);
    if (rc) {
        delete h;
        return fail(rc, "Failed to send notification");
    }
    attach(p->c, h);
    h->pending = true;
    store_callbacks(vm, h, {qmv_is_callable(complete) ? complete : nullptr, qmv_is_callable(dcb) ? dcb : nullptr});
    h->req.data_cb = notify_data;
    h->req.complete_cb = notify_done;
    h->req.priv = h;
    qobi_complete_request_async(p->c->ctx, &h->req);
    return pinned(vm, h, qmv_resource_new(vm, notify_type, h));
}

qmv_t *o_remove(qm_vm *vm, size_t nargs) {
    published *p = this_published(vm);
    if (!p) return nullptr;
    unregister(p);
    return qmv_boolean_new(true);
}

// ---------------------------------------------------------------- requests
req_handle *this_request(qm_vm *vm) {
    req_handle *r = (req_handle *)qmv_resource_data(qm_vm_this(vm), "qobi.request");
    if (!r) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
        return nullptr;
    }
    if (r->replied) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Reply has already been sent");
        return nullptr;
    }
    if (!r->c || r->c->closed) {
        fail(QOBI_STATUS_CONNECTION_FAILED, "Connection is closed");
        return nullptr;
    }
    return r;
}

// Answers given while the handler runs become its return status; later
// ones complete the deferred request.
void finish_request(req_handle *r, int status) {
    r->replied = true;
    if (r->in_call) r->status = status;
    else qobi_complete_deferred_request(r->c->ctx, &r->req, status);
}

qmv_t *r_reply(qm_vm *vm, size_t nargs) {
    req_handle *r = this_request(vm);
    if (!r) return nullptr;
    qmv_t *data = ARG(0), *st = ARG(1);
    if (!maybe(data, "data", QMV_OBJECT) || !maybe(st, "status", QMV_INTEGER)) return nullptr;
    int status = st ? (int)qmv_int64_get(st) : QOBI_STATUS_OK;
    if (data) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        put_members(vm, &b, data);
        qobi_send_reply(r->c->ctx, &r->req, blob_buf_head(&b));
        blob_buf_free(&b);
    }
    finish_request(r, status);
    return qmv_boolean_new(true);
}

qmv_t *r_error(qm_vm *vm, size_t nargs) {
    req_handle *r = this_request(vm);
    if (!r) return nullptr;
    qmv_t *st = ARG(0);
    if (!need(st, "status", QMV_INTEGER)) return nullptr;
    finish_request(r, (int)qmv_int64_get(st));
    return qmv_boolean_new(true);
}

qmv_t *r_defer(qm_vm *vm, size_t nargs) {
    req_handle *r = this_request(vm);
    if (!r) return nullptr;
    if (!r->in_call) return qmv_boolean_new(r->deferred);
    r->deferred = true;
    return qmv_boolean_new(true);
}

// ---------------------------------------------------------------- events
void event_handler(qobi_context *, qobi_event_handler *ev, const char *type, blob_attr *msg) {
    listen_handle *l = (listen_handle *)handle_at(ev);
    if (!l) return;
    qm_vm *vm = l->c->vm;
    qmv_t *fn = callback(vm, l, 0);
    if (fn) qmv_put(invoke(vm, fn, {qmv_string_new(type), msg_value(vm, msg)}));
}

qmv_t *c_listener(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *pat = ARG(0), *cb = ARG(1);
    if (!need(pat, "event type pattern", QMV_STRING) || !need(cb, "event callback", QMV_CLOSURE)) return nullptr;
    listen_handle *l = new listen_handle;
    l->pattern = sval(pat);
    l->ev.cb = event_handler;
    int rc = qobi_register_event_handler(c->ctx, &l->ev, l->pattern.c_str());
    if (rc) {
        delete l;
        return fail(rc, "Failed to register listener object");
    }
    l->registered = true;
    by_addr[&l->ev] = l;
    attach(c, l);
    store_callbacks(vm, l, {cb});
    return pinned(vm, l, qmv_resource_new(vm, listener_type, l));
}

qmv_t *c_event(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *id = ARG(0), *data = ARG(1);
    if (!need(id, "event id", QMV_STRING) || !maybe(data, "event data", QMV_OBJECT)) return nullptr;
    std::string s = sval(id);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (data) put_members(vm, &b, data);
    int rc = qobi_send_event(c->ctx, s.c_str(), blob_buf_head(&b));
    blob_buf_free(&b);
    if (rc) return fail(rc, "Unable to send event");
    return qmv_boolean_new(true);
}

// ---------------------------------------------------------------- subscribers
sub_handle *from_sub(qobi_subscriber *s) { return (sub_handle *)handle_at(s); }

int notify_handler(qobi_context *, qobi_object *o, qobi_request_data *, const char *method, blob_attr *msg) {
    sub_handle *s = from_sub((qobi_subscriber *)o);
    if (!s || !s->c) return QOBI_STATUS_OK;
    qm_vm *vm = s->c->vm;
    qmv_t *fn = callback(vm, s, 0);
    if (!fn) return QOBI_STATUS_OK;
    qmv_t *res = invoke(vm, fn, {qmv_string_new(method), msg_value(vm, msg)});
    int status = qmv_type(res) == QMV_INTEGER ? (int)qmv_int64_get(res) : QOBI_STATUS_OK;
    qmv_put(res);
    return status;
}

void remove_handler(qobi_context *, qobi_subscriber *sub, uint32_t id) {
    sub_handle *s = from_sub(sub);
    if (!s || !s->c) return;
    qm_vm *vm = s->c->vm;
    qmv_t *fn = callback(vm, s, 1);
    if (fn) qmv_put(invoke(vm, fn, {qmv_int64_new(id)}));
}

qmv_t *c_subscriber(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *ncb = ARG(0), *rcb = ARG(1);
    if (!maybe(ncb, "notify callback", QMV_CLOSURE) || !maybe(rcb, "remove callback", QMV_CLOSURE)) return nullptr;
    if (!ncb && !rcb) return fail(QOBI_STATUS_INVALID_ARGUMENT, "Either notify or remove callback required");
    sub_handle *s = new sub_handle;
    s->sub.cb = notify_handler;
    s->sub.remove_cb = remove_handler;
    int rc = qobi_register_subscriber(c->ctx, &s->sub);
    if (rc) {
        delete s;
        return fail(rc, "Failed to register subscriber object");
    }
    s->registered = true;
    by_addr[&s->sub] = s;
    attach(c, s);
    store_callbacks(vm, s, {ncb, rcb});
    return pinned(vm, s, qmv_resource_new(vm, subscriber_type, s));
}

sub_handle *this_sub(qm_vm *vm) {
    sub_handle *s = (sub_handle *)qmv_resource_data(qm_vm_this(vm), "qobi.subscriber");
    if (!s) {
        fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
        return nullptr;
    }
    if (!s->c || s->c->closed || !s->registered) {
        fail(QOBI_STATUS_CONNECTION_FAILED, "Connection is closed");
        return nullptr;
    }
    return s;
}

qmv_t *sub_op(qm_vm *vm, size_t nargs, bool subscribe) {
    sub_handle *s = this_sub(vm);
    if (!s) return nullptr;
    qmv_t *obj = ARG(0);
    if (!need(obj, "object", QMV_STRING)) return nullptr;
    uint32_t id;
    if (!resolve(s->c, sval(obj), &id)) return nullptr;
    int rc = subscribe ? qobi_subscribe(s->c->ctx, &s->sub, id) : qobi_unsubscribe(s->c->ctx, &s->sub, id);
    if (rc) return fail(rc);
    return qmv_boolean_new(true);
}

qmv_t *s_subscribe(qm_vm *vm, size_t nargs) { return sub_op(vm, nargs, true); }
qmv_t *s_unsubscribe(qm_vm *vm, size_t nargs) { return sub_op(vm, nargs, false); }

qmv_t *s_remove(qm_vm *vm, size_t nargs) {
    sub_handle *s = this_sub(vm);
    if (!s) return nullptr;
    unregister(s);
    return qmv_boolean_new(true);
}

qmv_t *l_remove(qm_vm *vm, size_t nargs) {
    listen_handle *l = (listen_handle *)qmv_resource_data(qm_vm_this(vm), "qobi.listener");
    if (!l) return fail(QOBI_STATUS_INVALID_ARGUMENT, "Invalid connection context");
    if (!l->c || l->c->closed || !l->registered) return fail(QOBI_STATUS_CONNECTION_FAILED, "Connection is closed");
    unregister(l);
    return qmv_boolean_new(true);
}

// connection.remove(handle): removes an object, subscriber or listener of
// this connection.
qmv_t *c_remove(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    qmv_t *v = ARG(0);
    handle *h = nullptr;
    const char *what = nullptr;
    if (published *p = (published *)qmv_resource_data(v, "qobi.object")) {
        h = p;
        what = "Object belongs to different connection";
    } else if (sub_handle *s = (sub_handle *)qmv_resource_data(v, "qobi.subscriber")) {
        h = s;
        what = "Subscriber belongs to different connection";
    } else if (listen_handle *l = (listen_handle *)qmv_resource_data(v, "qobi.listener")) {
        h = l;
        what = "Listener belongs to different connection";
    } else {
        return fail(QOBI_STATUS_INVALID_ARGUMENT, "Unhandled resource type");
    }
    if (h->c != c) return fail(QOBI_STATUS_INVALID_ARGUMENT, "%s", what);
    unregister(h);
    return qmv_boolean_new(true);
}

qmv_t *c_error(qm_vm *vm, size_t nargs) { return m_error(vm, nargs); }

qmv_t *c_disconnect(qm_vm *vm, size_t nargs) {
    conn *c = this_conn(vm);
    if (!c) return nullptr;
    disconnect(c);
    return qmv_boolean_new(true);
}

qmv_t *proto_of(qm_vm *vm, std::initializer_list<std::pair<const char *, qm_cfn_t>> fns) {
    qmv_t *p = qmv_object_new(vm);
    for (auto &f : fns) qm_function_register(p, f.first, f.second);
    return p;
}

} // namespace

extern "C" void qm_module_init(qm_vm *vm, qmv_t *scope) {}

extern "C" void qm_module_entry(qm_vm *vm, qmv_t *scope) {
    conn_type = qmv_resource_type_add(
        vm, "qobi.connection",
        proto_of(vm, {{"list", c_list}, {"call", c_call}, {"defer", c_defer}, {"publish", c_publish},
                      {"remove", c_remove}, {"listener", c_listener}, {"subscriber", c_subscriber},
                      {"event", c_event}, {"error", c_error}, {"disconnect", c_disconnect}}),
        conn_free);
    object_type = qmv_resource_type_add(
        vm, "qobi.object", proto_of(vm, {{"subscribed", o_subscribed}, {"notify", o_notify}, {"remove", o_remove}}),
        handle_free);
    request_type = qmv_resource_type_add(
        vm, "qobi.request", proto_of(vm, {{"reply", r_reply}, {"error", r_error}, {"defer", r_defer}}), handle_free);
    deferred_type = qmv_resource_type_add(vm, "qobi.deferred",
                                          proto_of(vm, {{"completed", d_completed}, {"abort", d_abort}}), handle_free);
    notify_type = qmv_resource_type_add(vm, "qobi.notify",
                                        proto_of(vm, {{"completed", d_completed}, {"abort", d_abort}}), handle_free);
    subscriber_type = qmv_resource_type_add(
        vm, "qobi.subscriber",
        proto_of(vm, {{"subscribe", s_subscribe}, {"unsubscribe", s_unsubscribe}, {"remove", s_remove}}), handle_free);
    listener_type = qmv_resource_type_add(vm, "qobi.listener", proto_of(vm, {{"remove", l_remove}}), handle_free);
    qm_function_register(scope, "connect", m_connect);
    qm_function_register(scope, "error", m_error);
    static const struct {
        const char *name;
        int value;
    } consts[] = {
        {"STATUS_OK", 0},           {"STATUS_INVALID_COMMAND", 1},  {"STATUS_INVALID_ARGUMENT", 2},
        {"STATUS_METHOD_NOT_FOUND", 3}, {"STATUS_NOT_FOUND", 4},    {"STATUS_NO_DATA", 5},
        {"STATUS_PERMISSION_DENIED", 6}, {"STATUS_TIMEOUT", 7},     {"STATUS_NOT_SUPPORTED", 8},
        {"STATUS_UNKNOWN_ERROR", 9}, {"STATUS_CONNECTION_FAILED", 10}, {"STATUS_NO_MEMORY", 11},
        {"STATUS_PARSE_ERROR", 12}, {"STATUS_SYSTEM_ERROR", 13},
    };
    for (auto &k : consts) qmv_object_add(scope, k.name, qmv_int64_new(k.value));
}
