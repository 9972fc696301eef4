// The bus client library: one connection per program, objects with method
// tables, synchronous and asynchronous calls, events, notifications and
// subscriptions, all on the caller's event loop.
#pragma once

#include <qobi/qobi_msg.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/list.h>
#include <vadudevud/uloop.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct qobi_context;
struct qobi_object;
struct qobi_request;
struct qobi_request_data;
struct qobi_object_data;
struct qobi_event_handler;
struct qobi_subscriber;

typedef int (*qobi_handler_t)(qobi_context *ctx, qobi_object *obj, qobi_request_data *req,
                              const char *method, blob_attr *msg);
typedef void (*qobi_state_handler_t)(qobi_context *ctx, qobi_object *obj);
typedef void (*qobi_data_handler_t)(qobi_request *req, int type, blob_attr *msg);
typedef void (*qobi_fd_handler_t)(qobi_request *req, int fd);
typedef void (*qobi_complete_handler_t)(qobi_request *req, int ret);
typedef void (*qobi_connect_handler_t)(qobi_context *ctx);
typedef void (*qobi_monitor_handler_t)(qobi_context *ctx, uint32_t seq, blob_attr *msg);
typedef void (*qobi_lookup_handler_t)(qobi_context *ctx, qobi_object_data *obj, void *priv);
typedef void (*qobi_event_handler_t)(qobi_context *ctx, qobi_event_handler *ev, const char *type,
                                     blob_attr *msg);
typedef void (*qobi_remove_handler_t)(qobi_context *ctx, qobi_subscriber *sub, uint32_t id);

struct qobi_method {
    const char *name; // null: accepts any method name
    qobi_handler_t handler;
    uint32_t mask; // bit i: policy entry i is published; 0: all
    uint32_t tags;
    const blobmsg_policy *policy;
    int n_policy;
};

struct qobi_object_type {
    const char *name;
    uint32_t id;
    const qobi_method *methods;
    int n_methods;
};

struct qobi_object {
    const char *name; // the object path; null for anonymous objects
    uint32_t id;
    const char *path;
    qobi_object_type *type;
    qobi_state_handler_t subscribe_cb;
    bool has_subscribers;
    const qobi_method *methods;
    int n_methods;
};

// One lookup answer.
struct qobi_object_data {
    uint32_t id;
    uint32_t type_id;
    const char *path;
    blob_attr *signature;
};

// An incoming call as handed to a method handler.
struct qobi_request_data {
    uint32_t object;
    uint32_t peer;
    uint16_t seq;
    bool deferred;
    bool no_reply;
    int fd; // descriptor received with the call, -1 none; a handler takes it by resetting to -1
    char acl_user[64];
    char acl_group[64];
};

// One call in flight, owned by the caller.
struct qobi_request {
    list_head list;
    list_head pending; // queued data replies
    int status_code;
    bool status_msg;
    bool blocked;
    bool cancelled;
    bool notify;
    uint32_t peer;
    uint16_t seq;
    qobi_data_handler_t raw_data_cb;
    qobi_data_handler_t data_cb;
    qobi_fd_handler_t fd_cb;
    qobi_complete_handler_t complete_cb;
    int fd;
    qobi_context *ctx;
    void *priv;
    // Notifications: the subscribers whose status is still awaited.
    int notify_pending;
};

struct qobi_context {
    list_head requests;
    std::map<uint32_t, qobi_object *> *objects;
    list_head pending;
    uloop_fd sock;
    uloop_timeout pending_timer;
    void (*connection_lost)(qobi_context *ctx);
    qobi_monitor_handler_t monitor_cb;
    uint32_t local_id;
    uint16_t request_seq;
    bool cancel_poll;
    int stack_depth;
    uint8_t *msgbuf;
    size_t msgbuf_size;
    int msgbuf_reduction_counter;
    qobi_rx rx;
    int connect_timeout; // ms that connecting and the hello may take; 0: no limit
};

struct qobi_event_handler {
    qobi_object obj;
    qobi_event_handler_t cb;
};

struct qobi_subscriber {
    qobi_object obj;
    qobi_handler_t cb;
    qobi_remove_handler_t remove_cb;
};

struct qobi_auto_conn {
    qobi_context ctx;
    uloop_timeout timer;
    const char *path;
    qobi_connect_handler_t cb;
};

qobi_context *qobi_connect(const char *path);
int qobi_connect_ctx(qobi_context *ctx, const char *path);
// The same with connecting and the hello bounded by `timeout_ms` (0: no
// limit), also for later reconnections; SIGTERM or SIGINT ends the wait.
qobi_context *qobi_connect_timeout(const char *path, int timeout_ms);
int qobi_connect_ctx_timeout(qobi_context *ctx, const char *path, int timeout_ms);
int qobi_reconnect(qobi_context *ctx, const char *path);
void qobi_auto_connect(qobi_auto_conn *conn);
void qobi_shutdown(qobi_context *ctx);
void qobi_free(qobi_context *ctx);

// Watches the socket from the event loop.
static inline void qobi_add_uloop(qobi_context *ctx)
{
    uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

int qobi_add_object(qobi_context *ctx, qobi_object *obj);
int qobi_remove_object(qobi_context *ctx, qobi_object *obj);
int qobi_register_subscriber(qobi_context *ctx, qobi_subscriber *sub);
int qobi_subscribe(qobi_context *ctx, qobi_subscriber *sub, uint32_t id);
int qobi_unsubscribe(qobi_context *ctx, qobi_subscriber *sub, uint32_t id);

int qobi_lookup(qobi_context *ctx, const char *path, qobi_lookup_handler_t cb, void *priv);
int qobi_lookup_id(qobi_context *ctx, const char *path, uint32_t *id);

int qobi_invoke_async_fd(qobi_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                         qobi_request *req, int fd);
static inline int qobi_invoke_async(qobi_context *ctx, uint32_t obj, const char *method,
                                    blob_attr *msg, qobi_request *req)
{
    return qobi_invoke_async_fd(ctx, obj, method, msg, req, -1);
}
int qobi_invoke_fd(qobi_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                   qobi_data_handler_t cb, void *priv, int timeout, int fd);
static inline int qobi_invoke(qobi_context *ctx, uint32_t obj, const char *method, blob_attr *msg,
                              qobi_data_handler_t cb, void *priv, int timeout)
{
    return qobi_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

void qobi_complete_request_async(qobi_context *ctx, qobi_request *req);
void qobi_abort_request(qobi_context *ctx, qobi_request *req);
int qobi_complete_request(qobi_context *ctx, qobi_request *req, int timeout);

int qobi_send_event(qobi_context *ctx, const char *id, blob_attr *data);
int qobi_register_event_handler(qobi_context *ctx, qobi_event_handler *ev, const char *pattern);
static inline int qobi_unregister_event_handler(qobi_context *ctx, qobi_event_handler *ev)
{
    return qobi_remove_object(ctx, &ev->obj);
}

int qobi_notify(qobi_context *ctx, qobi_object *obj, const char *type, blob_attr *msg, int timeout);
int qobi_notify_async(qobi_context *ctx, qobi_object *obj, const char *type, blob_attr *msg,
                      qobi_request *req);

int qobi_send_reply(qobi_context *ctx, qobi_request_data *req, blob_attr *msg);
static inline void qobi_defer_request(qobi_context *ctx, qobi_request_data *req,
                                      qobi_request_data *copy)
{
    *copy = *req;
    req->deferred = true;
    req->fd = -1;
}
void qobi_complete_deferred_request(qobi_context *ctx, qobi_request_data *req, int ret);

int __qobi_monitor(qobi_context *ctx, const char *method);
static inline int qobi_monitor_start(qobi_context *ctx) { return __qobi_monitor(ctx, "add"); }
static inline int qobi_monitor_stop(qobi_context *ctx) { return __qobi_monitor(ctx, "remove"); }

// The access lists as the daemon reported them: one table per entry with
// the members "obj", "user", "group", "acl" and "seq".
struct qobi_acl_entry {
    std::string obj, user, group;
    std::vector<std::string> methods;
    uint32_t seq;
};
extern std::vector<qobi_acl_entry> acl_objects;
int qobi_register_acl(qobi_context *ctx);

// Receives what the socket has: the socket watcher's callback.
void qobi_handle_data(uloop_fd *u, unsigned events);
