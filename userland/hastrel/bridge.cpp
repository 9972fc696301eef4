// JSON-RPC over HTTP to the bus.
//
// Method "call" takes [session id, object, method, arguments]; the session
// must grant scope "qobi" access to the object and method, then the call is
// made with the arguments plus `qobi_rpc_session` and answers [status] or
// [status, data]. Method "list" answers the object names (no params) or the
// signatures of the named objects. The session id is used as given: the id
// of 32 zeros is the anonymous session, never a login taken from a cookie,
// so a request another site makes a browser send carries no rights.
#include "bridge.h"
#include "owned.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/uloop.h>

#include <json-c/json.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace hastrel {

namespace {

qobi_context *g_ctx;
int g_timeout_ms = 30000;

json_object *error_reply(json_object *id, int code, const char *message)
{
    json_object *r = json_object_new_object();
    json_object_object_add(r, "jsonrpc", json_object_new_string("2.0"));
    json_object_object_add(r, "id", id ? json_object_get(id) : nullptr);
    json_object *e = json_object_new_object();
    json_object_object_add(e, "code", json_object_new_int(code));
    json_object_object_add(e, "message", json_object_new_string(message));
    json_object_object_add(r, "error", e);
    return r;
}

json_object *result_reply(json_object *id, json_object *result)
{
    json_object *r = json_object_new_object();
    json_object_object_add(r, "jsonrpc", json_object_new_string("2.0"));
    json_object_object_add(r, "id", json_object_get(id));
    json_object_object_add(r, "result", result);
    return r;
}

// A blobmsg table as a JSON object (null when it cannot be converted).
json_object *blob_to_json(blob_attr *attr)
{
    char *text = blobmsg_format_json(attr, true);
    if (!text)
        return nullptr;
    json_object *o = json_tokener_parse(text);
    free(text);
    return o;
}

const char *type_name(int type)
{
    switch (type) {
    case BLOBMSG_TYPE_ARRAY: return "array";
    case BLOBMSG_TYPE_TABLE: return "object";
    case BLOBMSG_TYPE_STRING: return "string";
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16: return "number";
    case BLOBMSG_TYPE_BOOL: return "boolean";
    case BLOBMSG_TYPE_DOUBLE: return "double";
    default: return "unknown";
    }
}

void collect_name(qobi_context *, qobi_object_data *obj, void *priv)
{
    json_object_array_add(static_cast<json_object *>(priv), json_object_new_string(obj->path));
}

void collect_signature(qobi_context *, qobi_object_data *obj, void *priv)
{
    json_object *methods = json_object_new_object();
    if (obj->signature) {
        blob_attr *m, *a;
        size_t mrem, arem;
        blob_for_each_attr(m, obj->signature, mrem) {
            if (blobmsg_type(m) != BLOBMSG_TYPE_TABLE)
                continue;
            json_object *args = json_object_new_object();
            blobmsg_for_each_attr(a, m, arem)
                if (blobmsg_type(a) == BLOBMSG_TYPE_INT32)
                    json_object_object_add(args, blobmsg_name(a),
                                           json_object_new_string(type_name(int(blobmsg_get_u32(a)))));
            json_object_object_add(methods, blobmsg_name(m), args);
        }
    }
    json_object_object_add(static_cast<json_object *>(priv), obj->path, methods);
}

} // namespace

struct bridge_job {
    std::function<void(const std::string &)> done;
    json_object *input = nullptr;          // parsed body (owned)
    std::vector<json_object *> requests;   // borrowed from input
    bool batch = false;
    size_t next = 0;
    json_object *replies = json_object_new_array();

    // The call in flight.
    enum { IDLE, ACCESS, CALL } stage = IDLE;
    qobi_request req = {};
    json_object *id = nullptr;
    std::string sid, object, method;
    json_object *args = nullptr;
    bool granted = false;
    json_object *data = nullptr;

    owned<uloop_timeout, bridge_job> timer;  // bus reply time-out
    owned<uloop_timeout, bridge_job> finish; // hands the reply over from the event loop

    ~bridge_job()
    {
        if (stage != IDLE)
            qobi_abort_request(g_ctx, &req);
        uloop_timeout_cancel(&timer.v);
        uloop_timeout_cancel(&finish.v);
        if (data)
            json_object_put(data);
        json_object_put(replies);
        if (input)
            json_object_put(input);
    }
};

namespace {

void step(bridge_job *job);

void add_reply(bridge_job *job, json_object *reply) { json_object_array_add(job->replies, reply); }

void finish_cb(uloop_timeout *t)
{
    bridge_job *job = decltype(job->finish)::of(t);
    std::string text;
    if (job->batch) {
        text = json_object_to_json_string_ext(job->replies, JSON_C_TO_STRING_PLAIN |
                                                                JSON_C_TO_STRING_NOSLASHESCAPE);
    } else if (json_object_array_length(job->replies)) {
        text = json_object_to_json_string_ext(json_object_array_get_idx(job->replies, 0),
                                              JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    }
    auto done = std::move(job->done);
    delete job;
    done(text);
}

// The status (and data) of the finished call as its reply.
void call_result(bridge_job *job, int status)
{
    json_object *res = json_object_new_array();
    json_object_array_add(res, json_object_new_int(status));
    if (job->data) {
        json_object_array_add(res, job->data);
        job->data = nullptr;
    }
    add_reply(job, result_reply(job->id, res));
}

void data_cb(qobi_request *req, int, blob_attr *msg)
{
    bridge_job *job = static_cast<bridge_job *>(req->priv);
    if (job->stage == bridge_job::ACCESS) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, msg, rem)
            if (!strcmp(blobmsg_name(cur), "access") && blobmsg_type(cur) == BLOBMSG_TYPE_BOOL)
                job->granted = blobmsg_get_bool(cur);
        return;
    }
    // A method may answer several times; the first answer is the data.
    if (!job->data)
        job->data = blob_to_json(msg);
}

void start_call(bridge_job *job);

void complete_cb(qobi_request *req, int ret)
{
    bridge_job *job = static_cast<bridge_job *>(req->priv);
    uloop_timeout_cancel(&job->timer.v);
    auto stage = job->stage;
    job->stage = bridge_job::IDLE;
    if (stage == bridge_job::ACCESS) {
        if (ret || !job->granted) {
            add_reply(job, error_reply(job->id, -32002, "Access denied"));
            step(job);
            return;
        }
        start_call(job);
        return;
    }
    call_result(job, ret);
    step(job);
}

void timeout_cb(uloop_timeout *t)
{
    bridge_job *job = decltype(job->timer)::of(t);
    qobi_abort_request(g_ctx, &job->req);
    auto stage = job->stage;
    job->stage = bridge_job::IDLE;
    if (stage == bridge_job::ACCESS)
        add_reply(job, error_reply(job->id, -32002, "Access denied"));
    else
        call_result(job, QOBI_STATUS_TIMEOUT);
    step(job);
}

bool invoke(bridge_job *job, const char *path, const char *method, blob_attr *msg, int *status)
{
    uint32_t id;
    *status = g_ctx ? qobi_lookup_id(g_ctx, path, &id) : QOBI_STATUS_CONNECTION_FAILED;
    if (*status)
        return false;
    job->req = {};
    *status = qobi_invoke_async(g_ctx, id, method, msg, &job->req);
    if (*status)
        return false;
    job->req.priv = job;
    job->req.data_cb = data_cb;
    job->req.complete_cb = complete_cb;
    qobi_complete_request_async(g_ctx, &job->req);
    uloop_timeout_set(&job->timer.v, g_timeout_ms);
    return true;
}

void start_access(bridge_job *job)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "qobi_rpc_session", job->sid.c_str());
    blobmsg_add_string(&b, "scope", "qobi");
    blobmsg_add_string(&b, "object", job->object.c_str());
    blobmsg_add_string(&b, "function", job->method.c_str());
    job->granted = false;
    job->stage = bridge_job::ACCESS;
    int status;
    bool ok = invoke(job, "session", "access", blob_buf_head(&b), &status);
    blob_buf_free(&b);
    if (!ok) {
        job->stage = bridge_job::IDLE;
        add_reply(job, error_reply(job->id, -32002, "Access denied"));
        step(job);
    }
}

void start_call(bridge_job *job)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    if (job->args)
        blobmsg_add_object(&b, job->args);
    blobmsg_add_string(&b, "qobi_rpc_session", job->sid.c_str());
    job->stage = bridge_job::CALL;
    int status;
    bool ok = invoke(job, job->object.c_str(), job->method.c_str(), blob_buf_head(&b), &status);
    blob_buf_free(&b);
    if (!ok) {
        job->stage = bridge_job::IDLE;
        call_result(job, status);
        step(job);
    }
}

// Checks one "call" request; true when a bus call was started.
bool handle_call(bridge_job *job, json_object *params)
{
    size_t n = params && json_object_is_type(params, json_type_array) ? json_object_array_length(params) : 0;
    if (n < 3) {
        add_reply(job, error_reply(job->id, -32600, "Invalid parameters"));
        return false;
    }
    json_object *sid = json_object_array_get_idx(params, 0);
    json_object *obj = json_object_array_get_idx(params, 1);
    json_object *fn = json_object_array_get_idx(params, 2);
    json_object *args = n > 3 ? json_object_array_get_idx(params, 3) : nullptr;
    if (!json_object_is_type(sid, json_type_string) || !json_object_is_type(obj, json_type_string) ||
        !json_object_is_type(fn, json_type_string) || n > 4 ||
        (args && !json_object_is_type(args, json_type_object)) ||
        (args && json_object_object_get_ex(args, "qobi_rpc_session", nullptr))) {
        add_reply(job, error_reply(job->id, -32602, "Invalid parameters"));
        return false;
    }
    job->sid = json_object_get_string(sid);
    job->object = json_object_get_string(obj);
    job->method = json_object_get_string(fn);
    job->args = args;
    start_access(job);
    return true;
}

void handle_list(bridge_job *job, json_object *params)
{
    json_object *res;
    if (!params || (json_object_is_type(params, json_type_array) && !json_object_array_length(params))) {
        res = json_object_new_array();
        if (g_ctx)
            qobi_lookup(g_ctx, nullptr, collect_name, res);
    } else if (json_object_is_type(params, json_type_array)) {
        size_t n = json_object_array_length(params);
        for (size_t i = 0; i < n; i++)
            if (!json_object_is_type(json_object_array_get_idx(params, i), json_type_string)) {
                add_reply(job, error_reply(job->id, -32602, "Invalid parameters"));
                return;
            }
        res = json_object_new_object();
        for (size_t i = 0; i < n && g_ctx; i++)
            qobi_lookup(g_ctx, json_object_get_string(json_object_array_get_idx(params, i)),
                        collect_signature, res);
    } else {
        add_reply(job, error_reply(job->id, -32602, "Invalid parameters"));
        return;
    }
    add_reply(job, result_reply(job->id, res));
}

bool valid_id(json_object *id)
{
    return id && (json_object_is_type(id, json_type_string) || json_object_is_type(id, json_type_int) ||
                  json_object_is_type(id, json_type_double));
}

// Runs requests until one needs the bus, or all are answered.
void step(bridge_job *job)
{
    while (job->next < job->requests.size()) {
        json_object *r = job->requests[job->next++];
        json_object *method = nullptr, *version = nullptr, *id = nullptr, *params = nullptr;
        bool is_obj = json_object_is_type(r, json_type_object);
        if (is_obj) {
            json_object_object_get_ex(r, "method", &method);
            json_object_object_get_ex(r, "jsonrpc", &version);
            json_object_object_get_ex(r, "id", &id);
            json_object_object_get_ex(r, "params", &params);
        }
        job->id = valid_id(id) ? id : nullptr;
        if (!is_obj || !json_object_is_type(method, json_type_string) || !valid_id(id) ||
            !json_object_is_type(version, json_type_string) ||
            strcmp(json_object_get_string(version), "2.0")) {
            add_reply(job, error_reply(job->id, -32600, "Invalid request"));
            continue;
        }
        const char *m = json_object_get_string(method);
        if (!strcmp(m, "call")) {
            if (handle_call(job, params))
                return;
        } else if (!strcmp(m, "list")) {
            handle_list(job, params);
        } else {
            add_reply(job, error_reply(job->id, -32601, "Method not found"));
        }
    }
    uloop_timeout_set(&job->finish.v, 0);
}

} // namespace

void bridge_setup(qobi_context *ctx, int timeout_ms)
{
    g_ctx = ctx;
    g_timeout_ms = timeout_ms;
}

bridge_job *bridge_start(const std::string &body, std::function<void(const std::string &)> done)
{
    auto *job = new bridge_job;
    job->done = std::move(done);
    job->timer.v.cb = timeout_cb;
    job->timer.owner = job;
    job->finish.v.cb = finish_cb;
    job->finish.owner = job;
    json_tokener *tok = json_tokener_new_ex(64);
    json_object *in = tok ? json_tokener_parse_ex(tok, body.data(), int(body.size())) : nullptr;
    bool whole = tok && json_tokener_get_error(tok) == json_tokener_success &&
                 body.find_first_not_of(" \t\r\n", size_t(json_tokener_get_parse_end(tok))) ==
                     std::string::npos;
    if (tok)
        json_tokener_free(tok);
    if (!in || !whole) {
        if (in)
            json_object_put(in);
        add_reply(job, error_reply(nullptr, -32700, "Parse error"));
        uloop_timeout_set(&job->finish.v, 0);
        return job;
    }
    job->input = in;
    if (json_object_is_type(in, json_type_array)) {
        size_t n = json_object_array_length(in);
        job->batch = n > 0;
        for (size_t i = 0; i < n; i++)
            job->requests.push_back(json_object_array_get_idx(in, i));
        if (!n)
            add_reply(job, error_reply(nullptr, -32600, "Invalid request"));
    } else {
        job->requests.push_back(in);
    }
    step(job);
    return job;
}

void bridge_cancel(bridge_job *job) { delete job; }

} // namespace hastrel
