// The bus object `service`: init scripts describe their services and
// instances; the manager runs them and reports their events.
#include "halvo.h"

#include <qobi/libqobi.h>

#include <vadudevud/json_script.h>

#include <csignal>
#include <cstring>
#include <fnmatch.h>

namespace {

qobi_context *obj_ctx;

enum {
    SET_NAME,
    SET_SCRIPT,
    SET_INSTANCES,
    SET_TRIGGERS,
    SET_VALIDATE,
    SET_AUTOSTART,
    SET_DATA,
    __SET_MAX,
};
const blobmsg_policy set_policy[__SET_MAX] = {
    {"name", BLOBMSG_TYPE_STRING},     {"script", BLOBMSG_TYPE_STRING}, {"instances", BLOBMSG_TYPE_TABLE},
    {"triggers", BLOBMSG_TYPE_ARRAY},  {"validate", BLOBMSG_TYPE_ARRAY}, {"autostart", BLOBMSG_TYPE_BOOL},
    {"data", BLOBMSG_TYPE_TABLE},
};

extern qobi_object container_object;

// The container object shares the service handlers over its own tree.
bool is_container(const qobi_object *obj) { return obj == &container_object; }

void replace_copy(blob_attr *&slot, blob_attr *value)
{
    free(slot);
    slot = value ? blob_memdup(value) : nullptr;
}

int service_handle_set(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                       blob_attr *msg)
{
    blob_attr *tb[__SET_MAX];
    blobmsg_parse(set_policy, __SET_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[SET_NAME])
        return QOBI_STATUS_INVALID_ARGUMENT;
    const char *name = blobmsg_get_string(tb[SET_NAME]);
    if (!service_name_valid(name))
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (tb[SET_INSTANCES]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[SET_INSTANCES], rem) {
            if (!service_name_valid(blobmsg_name(cur)))
                return QOBI_STATUS_INVALID_ARGUMENT;
        }
    }
    bool container = is_container(obj);
    service *s = service_find(name, container);
    bool keep = !strcmp(method, "add");
    if (!s)
        s = service_update(name, nullptr, keep, container);
    // The service's own settings come before its instances start.
    s->autostart = tb[SET_AUTOSTART] ? blobmsg_get_bool(tb[SET_AUTOSTART]) : true;
    replace_copy(s->triggers, tb[SET_TRIGGERS]);
    replace_copy(s->validate, tb[SET_VALIDATE]);
    replace_copy(s->data, tb[SET_DATA]);
    if (tb[SET_INSTANCES])
        service_update(name, tb[SET_INSTANCES], keep, container);
    return 0;
}

// ---- list --------------------------------------------------------------------------

void add_strings(blob_buf *b, const char *name, const std::vector<std::string> &v)
{
    void *a = blobmsg_open_array(b, name);
    for (auto &s : v)
        blobmsg_add_string(b, nullptr, s.c_str());
    blobmsg_close_array(b, a);
}

void dump_instance(blob_buf *b, instance *in, bool verbose)
{
    void *t = blobmsg_open_table(b, in->name.c_str());
    blobmsg_add_bool(b, "running", instance_running(in));
    if (instance_running(in))
        blobmsg_add_u32(b, "pid", uint32_t(in->proc.pid));
    add_strings(b, "command", in->command);
    blobmsg_add_u32(b, "term_timeout", uint32_t(in->term_timeout));
    if (!instance_running(in))
        blobmsg_add_u32(b, "exit_code", uint32_t(in->exit_code));
    if (!in->errors.empty())
        add_strings(b, "errors", in->errors);
    if (!in->env.empty()) {
        void *e = blobmsg_open_table(b, "env");
        for (auto &v : in->env) {
            size_t eq = v.find('=');
            blobmsg_add_string(b, v.substr(0, eq).c_str(), v.c_str() + eq + 1);
        }
        blobmsg_close_table(b, e);
    }
    if (in->data)
        blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "data", blobmsg_data(in->data), unsigned(blobmsg_data_len(in->data)));
    if (!in->limits.empty() && in->config) {
        // The limits as given, by name.
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, in->config, rem) {
            if (!strcmp(blobmsg_name(cur), "limits") && blobmsg_type(cur) == BLOBMSG_TYPE_TABLE)
                blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "limits", blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
        }
    }
    if (in->reload_signal)
        blobmsg_add_u32(b, "reload_signal", uint32_t(in->reload_signal));
    if (in->respawn) {
        void *r = blobmsg_open_table(b, "respawn");
        blobmsg_add_u32(b, "threshold", uint32_t(in->respawn_threshold));
        blobmsg_add_u32(b, "timeout", uint32_t(in->respawn_timeout));
        blobmsg_add_u32(b, "retry", uint32_t(in->respawn_retry));
        blobmsg_close_table(b, r);
    }
    if (!in->pidfile.empty())
        blobmsg_add_string(b, "pidfile", in->pidfile.c_str());
    if (in->watchdog_mode) {
        void *w = blobmsg_open_table(b, "watchdog");
        blobmsg_add_u32(b, "mode", uint32_t(in->watchdog_mode));
        blobmsg_add_u32(b, "timeout", uint32_t(in->watchdog_timeout));
        blobmsg_close_table(b, w);
    }
    if (!in->netdev.empty())
        add_strings(b, "netdev", in->netdev);
    if (in->trace)
        blobmsg_add_bool(b, "trace", true);
    if (in->no_new_privs)
        blobmsg_add_bool(b, "no_new_privs", true);
    const std::pair<const char *, const std::string *> texts[] = {
        {"seccomp", &in->seccomp},       {"capabilities", &in->capabilities}, {"extroot", &in->extroot},
        {"overlaydir", &in->overlaydir}, {"tmpoverlaysize", &in->tmpoverlaysize}, {"bundle", &in->bundle}};
    for (auto &t : texts)
        if (!t.second->empty())
            blobmsg_add_string(b, t.first, t.second->c_str());
    if (in->has_jail && in->config) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, in->config, rem) {
            if (!strcmp(blobmsg_name(cur), "jail") && blobmsg_type(cur) == BLOBMSG_TYPE_TABLE)
                blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "jail", blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
        }
    }
    if (!in->user.empty())
        blobmsg_add_string(b, "user", in->user.c_str());
    if (!in->group.empty())
        blobmsg_add_string(b, "group", in->group.c_str());
    if (verbose && in->config)
        blobmsg_add_field(b, BLOBMSG_TYPE_TABLE, "description", blobmsg_data(in->config),
                          unsigned(blobmsg_data_len(in->config)));
    blobmsg_close_table(b, t);
}

void dump_service(blob_buf *b, service *s, bool verbose)
{
    void *t = blobmsg_open_table(b, s->name.c_str());
    if (!s->instances.empty()) {
        void *i = blobmsg_open_table(b, "instances");
        for (auto &in : s->instances)
            dump_instance(b, in.second, verbose);
        blobmsg_close_table(b, i);
    }
    if (verbose && s->triggers)
        blobmsg_add_field(b, BLOBMSG_TYPE_ARRAY, "triggers", blobmsg_data(s->triggers),
                          unsigned(blobmsg_data_len(s->triggers)));
    if (s->validate) {
        // Each {package, type, rules} entry, under "validation".
        blobmsg_add_field(b, BLOBMSG_TYPE_ARRAY, "validation", blobmsg_data(s->validate),
                          unsigned(blobmsg_data_len(s->validate)));
    }
    blobmsg_close_table(b, t);
}

enum { LIST_NAME, LIST_VERBOSE, __LIST_MAX };
const blobmsg_policy list_policy[__LIST_MAX] = {{"name", BLOBMSG_TYPE_STRING}, {"verbose", BLOBMSG_TYPE_BOOL}};

struct list_walk {
    blob_buf *b;
    bool verbose;
};

int service_handle_list(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                        blob_attr *msg)
{
    blob_attr *tb[__LIST_MAX];
    blobmsg_parse(list_policy, __LIST_MAX, tb, blob_data(msg), blob_len(msg));
    bool verbose = tb[LIST_VERBOSE] && blobmsg_get_bool(tb[LIST_VERBOSE]);
    blob_buf b{};
    blobmsg_buf_init(&b);
    if (tb[LIST_NAME]) {
        if (service *s = service_find(blobmsg_get_string(tb[LIST_NAME]), is_container(obj)))
            dump_service(&b, s, verbose);
    } else {
        list_walk w{&b, verbose};
        service_foreach([](service *s, void *p) {
            auto *w = static_cast<list_walk *>(p);
            dump_service(w->b, s, w->verbose);
        }, &w, is_container(obj));
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

// ---- delete, signal, state -------------------------------------------------------

enum { DEL_NAME, DEL_INSTANCE, __DEL_MAX };
const blobmsg_policy del_policy[__DEL_MAX] = {{"name", BLOBMSG_TYPE_STRING}, {"instance", BLOBMSG_TYPE_STRING}};

int service_handle_delete(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                          blob_attr *msg)
{
    blob_attr *tb[__DEL_MAX];
    blobmsg_parse(del_policy, __DEL_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[DEL_NAME])
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (!service_delete(blobmsg_get_string(tb[DEL_NAME]), tb[DEL_INSTANCE] ? blobmsg_get_string(tb[DEL_INSTANCE]) : nullptr,
                        is_container(obj)))
        return QOBI_STATUS_NOT_FOUND;
    return 0;
}

enum { SIGNAL_NAME, SIGNAL_INSTANCE, SIGNAL_SIGNAL, __SIGNAL_MAX };
const blobmsg_policy signal_policy[__SIGNAL_MAX] = {
    {"name", BLOBMSG_TYPE_STRING}, {"instance", BLOBMSG_TYPE_STRING}, {"signal", BLOBMSG_TYPE_INT32}};

int service_handle_signal(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                          blob_attr *msg)
{
    blob_attr *tb[__SIGNAL_MAX];
    blobmsg_parse(signal_policy, __SIGNAL_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[SIGNAL_NAME])
        return QOBI_STATUS_INVALID_ARGUMENT;
    int sig = tb[SIGNAL_SIGNAL] ? blobmsg_get_int32(tb[SIGNAL_SIGNAL]) : SIGHUP;
    if (sig <= 0 || sig >= NSIG)
        return QOBI_STATUS_INVALID_ARGUMENT;
    service *s = service_find(blobmsg_get_string(tb[SIGNAL_NAME]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    const char *only = tb[SIGNAL_INSTANCE] ? blobmsg_get_string(tb[SIGNAL_INSTANCE]) : nullptr;
    bool found = false;
    for (auto &i : s->instances) {
        if (only && i.first != only)
            continue;
        found = true;
        if (instance_running(i.second))
            kill(i.second->proc.pid, sig);
    }
    return found ? 0 : QOBI_STATUS_NOT_FOUND;
}

enum { STATE_SPAWN, STATE_NAME, __STATE_MAX };
const blobmsg_policy state_policy[__STATE_MAX] = {{"spawn", BLOBMSG_TYPE_BOOL}, {"name", BLOBMSG_TYPE_STRING}};

int service_handle_state(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                         blob_attr *msg)
{
    blob_attr *tb[__STATE_MAX];
    blobmsg_parse(state_policy, __STATE_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[STATE_SPAWN] || !tb[STATE_NAME])
        return QOBI_STATUS_INVALID_ARGUMENT;
    service *s = service_find(blobmsg_get_string(tb[STATE_NAME]), is_container(obj));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    bool spawn = blobmsg_get_bool(tb[STATE_SPAWN]);
    for (auto &i : s->instances) {
        instance *in = i.second;
        if (spawn) {
            // A failed (crash-looping) instance runs again from a fresh count.
            in->crash_count = 0;
            in->halt = false;
            instance_start(in);
        } else {
            instance_stop(in, false);
        }
    }
    return 0;
}

// ---- incremental updates -----------------------------------------------------------

enum { UPD_NAME, __UPD_MAX };
const blobmsg_policy upd_policy[__UPD_MAX] = {{"name", BLOBMSG_TYPE_STRING}};

int service_handle_update(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                          blob_attr *msg)
{
    blob_attr *tb[__UPD_MAX];
    blobmsg_parse(upd_policy, __UPD_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[UPD_NAME])
        return QOBI_STATUS_INVALID_ARGUMENT;
    service *s = service_find(blobmsg_get_string(tb[UPD_NAME]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    if (!strcmp(method, "update_start")) {
        s->updating = true;
        s->updated.clear();
        return 0;
    }
    if (!s->updating)
        return 0;
    s->updating = false;
    // What the update did not name goes.
    std::vector<std::string> gone;
    for (auto &i : s->instances) {
        bool named = false;
        for (auto &u : s->updated)
            named |= u == i.first;
        if (!named)
            gone.push_back(i.first);
    }
    for (auto &g : gone)
        service_delete(s->name.c_str(), g.c_str());
    s->updated.clear();
    return 0;
}

// ---- data, validation --------------------------------------------------------------

enum { DATA_NAME, DATA_INSTANCE, DATA_TYPE, __DATA_MAX };
const blobmsg_policy data_policy[__DATA_MAX] = {
    {"name", BLOBMSG_TYPE_STRING}, {"instance", BLOBMSG_TYPE_STRING}, {"type", BLOBMSG_TYPE_STRING}};

// The members of `data` named `type` (all without a type) into b.
void add_data(blob_buf *b, const char *name, blob_attr *data, const char *type)
{
    if (!data)
        return;
    void *t = blobmsg_open_table(b, name);
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, data, rem) {
        if (!type || !strcmp(blobmsg_name(cur), type))
            blobmsg_add_blob(b, cur);
    }
    blobmsg_close_table(b, t);
}

struct data_walk {
    blob_buf *b;
    const char *name, *instance, *type;
};

int service_handle_get_data(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                            blob_attr *msg)
{
    blob_attr *tb[__DATA_MAX];
    blobmsg_parse(data_policy, __DATA_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf b{};
    blobmsg_buf_init(&b);
    data_walk w{&b, tb[DATA_NAME] ? blobmsg_get_string(tb[DATA_NAME]) : nullptr,
                tb[DATA_INSTANCE] ? blobmsg_get_string(tb[DATA_INSTANCE]) : nullptr,
                tb[DATA_TYPE] ? blobmsg_get_string(tb[DATA_TYPE]) : nullptr};
    service_foreach([](service *s, void *p) {
        auto *w = static_cast<data_walk *>(p);
        if (w->name && s->name != w->name)
            return;
        void *t = blobmsg_open_table(w->b, s->name.c_str());
        add_data(w->b, "data", s->data, w->type);
        for (auto &i : s->instances) {
            if (w->instance && i.first != w->instance)
                continue;
            add_data(w->b, i.first.c_str(), i.second->data, w->type);
        }
        blobmsg_close_table(w->b, t);
    }, &w);
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

enum { VAL_PACKAGE, VAL_TYPE, VAL_SERVICE, __VAL_MAX };
const blobmsg_policy val_policy[__VAL_MAX] = {
    {"package", BLOBMSG_TYPE_STRING}, {"type", BLOBMSG_TYPE_STRING}, {"service", BLOBMSG_TYPE_STRING}};

struct val_walk {
    blob_buf *b;
    const char *package, *type, *service;
};

int service_handle_validate(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                            blob_attr *msg)
{
    blob_attr *tb[__VAL_MAX];
    blobmsg_parse(val_policy, __VAL_MAX, tb, blob_data(msg), blob_len(msg));
    blob_buf b{};
    blobmsg_buf_init(&b);
    val_walk w{&b, tb[VAL_PACKAGE] ? blobmsg_get_string(tb[VAL_PACKAGE]) : nullptr,
               tb[VAL_TYPE] ? blobmsg_get_string(tb[VAL_TYPE]) : nullptr,
               tb[VAL_SERVICE] ? blobmsg_get_string(tb[VAL_SERVICE]) : nullptr};
    service_foreach([](service *s, void *p) {
        auto *w = static_cast<val_walk *>(p);
        if (!s->validate || (w->service && s->name != w->service))
            return;
        void *t = nullptr;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, s->validate, rem) {
            static const blobmsg_policy pol[3] = {
                {"package", BLOBMSG_TYPE_STRING}, {"type", BLOBMSG_TYPE_STRING}, {"rules", BLOBMSG_TYPE_TABLE}};
            blob_attr *vt[3];
            blobmsg_parse(pol, 3, vt, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            if (!vt[0] || !vt[1])
                continue;
            if ((w->package && strcmp(w->package, blobmsg_get_string(vt[0]))) ||
                (w->type && strcmp(w->type, blobmsg_get_string(vt[1]))))
                continue;
            if (!t)
                t = blobmsg_open_array(w->b, s->name.c_str());
            blobmsg_add_blob(w->b, cur);
        }
        if (t)
            blobmsg_close_array(w->b, t);
    }, &w);
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

// ---- events and triggers ---------------------------------------------------------

json_script_ctx trigger_ctx;
bool trigger_ready;
const char *trigger_service;

runqueue trigger_queue;

// A trigger's command "run_script" <program> <args...> runs it on the
// trigger queue, one at a time; a trigger with a delay runs it that long
// after the last event that asked for it (the same command asked again in
// between waits again).
int trigger_delay;

struct pending_script {
    std::string service;
    std::vector<std::string> argv;
    uloop_timeout timer{};
};
std::vector<pending_script *> pending_scripts;

void queue_script(std::vector<std::string> argv) { halvo_queue_command(&trigger_queue, std::move(argv)); }

void pending_fired(uloop_timeout *t)
{
    pending_script *p = container_of(t, pending_script, timer);
    for (auto it = pending_scripts.begin(); it != pending_scripts.end(); ++it)
        if (*it == p) {
            pending_scripts.erase(it);
            break;
        }
    queue_script(std::move(p->argv));
    delete p;
}

void trigger_command(json_script_ctx *ctx, const char *name, blob_attr *cmd, blob_attr *vars)
{
    if (strcmp(name, "run_script"))
        return;
    std::vector<std::string> argv;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, cmd, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            argv.push_back(blobmsg_get_string(cur));
    }
    if (argv.empty())
        return;
    DEBUG(2, "Trigger of service %s runs %s\n", trigger_service ? trigger_service : "", argv[0].c_str());
    if (trigger_delay <= 0) {
        queue_script(std::move(argv));
        return;
    }
    pending_script *p = nullptr;
    for (auto *q : pending_scripts)
        if (q->service == (trigger_service ? trigger_service : "") && q->argv == argv)
            p = q;
    if (!p) {
        p = new pending_script();
        p->service = trigger_service ? trigger_service : "";
        p->argv = argv;
        p->timer.cb = pending_fired;
        pending_scripts.push_back(p);
    }
    uloop_timeout_set(&p->timer, trigger_delay);
}

void trigger_error(json_script_ctx *ctx, const char *msg, blob_attr *context)
{
    ULOG_ERR("Trigger error: %s\n", msg);
}

void run_trigger_block(const std::string &svc, blob_attr *block, blob_attr *vars, int delay)
{
    json_script_file *f = json_script_file_from_blobmsg(nullptr, block, int(blob_pad_len(block)));
    if (!f)
        return;
    trigger_service = svc.c_str();
    trigger_delay = delay;
    json_script_run_file(&trigger_ctx, f, vars);
    trigger_service = nullptr;
    trigger_delay = 0;
    free(f);
}

struct event_walk {
    const char *type;
    blob_attr *vars;
};

void trigger_setup()
{
    if (trigger_ready)
        return;
    json_script_init(&trigger_ctx);
    trigger_ctx.handle_command = trigger_command;
    trigger_ctx.handle_error = trigger_error;
    runqueue_init(&trigger_queue);
    trigger_queue.max_running_tasks = 1;
    trigger_ready = true;
}

// Each trigger is [event pattern, rule block, delay in ms (optional)].
void run_triggers(const std::string &svc, blob_attr *triggers, const char *type, blob_attr *vars)
{
    trigger_setup();
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, triggers, rem) {
        static const blobmsg_policy pol[3] = {
            {nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_ARRAY}, {nullptr, BLOBMSG_TYPE_INT32}};
        blob_attr *tb[3];
        if (blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY ||
            blobmsg_parse_array(pol, 3, tb, blobmsg_data(cur), unsigned(blobmsg_data_len(cur))) || !tb[0] || !tb[1])
            continue;
        if (fnmatch(blobmsg_get_string(tb[0]), type, 0))
            continue;
        run_trigger_block(svc, tb[1], vars, tb[2] ? blobmsg_get_int32(tb[2]) : 0);
    }
}

void service_event(service *s, void *priv)
{
    auto *w = static_cast<event_walk *>(priv);
    if (s->triggers)
        run_triggers(s->name, s->triggers, w->type, w->vars);
}

// An instance's own triggers after its description changed.
void instance_updated(instance *in)
{
    if (!in->config)
        return;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, in->config, rem) {
        if (strcmp(blobmsg_name(cur), "triggers") || blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY)
            continue;
        blob_buf vars{};
        blobmsg_buf_init(&vars);
        blobmsg_add_string(&vars, "service", in->service.c_str());
        blobmsg_add_string(&vars, "instance", in->name.c_str());
        run_triggers(in->service, cur, "instance.update", vars.head);
        blob_buf_free(&vars);
    }
}

int service_handle_event(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                         blob_attr *msg)
{
    static const blobmsg_policy pol[2] = {{"type", BLOBMSG_TYPE_STRING}, {"data", BLOBMSG_TYPE_TABLE}};
    blob_attr *tb[2];
    blobmsg_parse(pol, 2, tb, blob_data(msg), blob_len(msg));
    if (!tb[0])
        return QOBI_STATUS_INVALID_ARGUMENT;
    trigger_setup();
    // The rules see the members of the event's data ("package" of a
    // configuration change).
    blob_buf vars{};
    blobmsg_buf_init(&vars);
    if (tb[1]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[1], rem)
            blobmsg_add_blob(&vars, cur);
    }
    event_walk w{blobmsg_get_string(tb[0]), vars.head};
    service_foreach(service_event, &w);
    blob_buf_free(&vars);
    return 0;
}

// ---- instance watchdogs --------------------------------------------------------------

enum { WD_MODE, WD_TIMEOUT, WD_NAME, WD_INSTANCE, __WD_MAX };
const blobmsg_policy wd_policy[__WD_MAX] = {{"mode", BLOBMSG_TYPE_INT32},
                                            {"timeout", BLOBMSG_TYPE_INT32},
                                            {"name", BLOBMSG_TYPE_STRING},
                                            {"instance", BLOBMSG_TYPE_STRING}};

int service_handle_watchdog(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                            blob_attr *msg)
{
    blob_attr *tb[__WD_MAX];
    blobmsg_parse(wd_policy, __WD_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[WD_NAME] || !tb[WD_INSTANCE])
        return QOBI_STATUS_INVALID_ARGUMENT;
    service *s = service_find(blobmsg_get_string(tb[WD_NAME]));
    if (!s)
        return QOBI_STATUS_NOT_FOUND;
    auto it = s->instances.find(blobmsg_get_string(tb[WD_INSTANCE]));
    if (it == s->instances.end())
        return QOBI_STATUS_NOT_FOUND;
    int mode = tb[WD_MODE] ? blobmsg_get_int32(tb[WD_MODE]) : 0;
    int timeout = tb[WD_TIMEOUT] ? blobmsg_get_int32(tb[WD_TIMEOUT]) : 0;
    if ((tb[WD_MODE] && (mode < 0 || mode > 2)) || (tb[WD_TIMEOUT] && timeout <= 0))
        return QOBI_STATUS_INVALID_ARGUMENT;
    instance *in = it->second;
    instance_watchdog(in, tb[WD_MODE] ? &mode : nullptr, tb[WD_TIMEOUT] ? &timeout : nullptr);
    blob_buf b{};
    blobmsg_buf_init(&b);
    blobmsg_add_u32(&b, "mode", uint32_t(in->watchdog_mode));
    blobmsg_add_u32(&b, "timeout", uint32_t(in->watchdog_timeout));
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

const qobi_method service_methods[] = {
    {"set", service_handle_set, 0, 0, set_policy, __SET_MAX},
    {"add", service_handle_set, 0, 0, set_policy, __SET_MAX},
    {"list", service_handle_list, 0, 0, list_policy, __LIST_MAX},
    {"delete", service_handle_delete, 0, 0, del_policy, __DEL_MAX},
    {"signal", service_handle_signal, 0, 0, signal_policy, __SIGNAL_MAX},
    {"update_start", service_handle_update, 0, 0, upd_policy, __UPD_MAX},
    {"update_complete", service_handle_update, 0, 0, upd_policy, __UPD_MAX},
    {"event", service_handle_event, 0, 0, nullptr, 0},
    {"validate", service_handle_validate, 0, 0, val_policy, __VAL_MAX},
    {"get_data", service_handle_get_data, 0, 0, data_policy, __DATA_MAX},
    {"state", service_handle_state, 0, 0, state_policy, __STATE_MAX},
    {"watchdog", service_handle_watchdog, 0, 0, wd_policy, __WD_MAX},
};

// Containers: what their consoles and features need has no kernel support
// here yet; get_features answers an empty table, the console methods are not
// supported.
int container_handle_features(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                              blob_attr *msg)
{
    if (strcmp(method, "get_features"))
        return QOBI_STATUS_NOT_SUPPORTED;
    blob_buf b{};
    blobmsg_buf_init(&b);
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

enum { CONSOLE_NAME, CONSOLE_INSTANCE, __CONSOLE_MAX };
const blobmsg_policy console_policy[__CONSOLE_MAX] = {{"name", BLOBMSG_TYPE_STRING},
                                                      {"instance", BLOBMSG_TYPE_STRING}};

const qobi_method container_methods[] = {
    {"set", service_handle_set, 0, 0, set_policy, __SET_MAX},
    {"add", service_handle_set, 0, 0, set_policy, __SET_MAX},
    {"list", service_handle_list, 0, 0, list_policy, __LIST_MAX},
    {"delete", service_handle_delete, 0, 0, del_policy, __DEL_MAX},
    {"state", service_handle_state, 0, 0, state_policy, __STATE_MAX},
    {"get_features", container_handle_features, 0, 0, nullptr, 0},
    {"console_set", container_handle_features, 0, 0, console_policy, __CONSOLE_MAX},
    {"console_attach", container_handle_features, 0, 0, console_policy, __CONSOLE_MAX},
};

qobi_object_type container_type = {"container", 0, container_methods,
                                   int(sizeof(container_methods) / sizeof(container_methods[0]))};

qobi_object container_object = {
    "container", 0, nullptr, &container_type, nullptr, false, container_methods,
    int(sizeof(container_methods) / sizeof(container_methods[0])),
};

qobi_object_type service_type = {"service", 0, service_methods,
                                 int(sizeof(service_methods) / sizeof(service_methods[0]))};

qobi_object service_object = {
    "service", 0, nullptr, &service_type, nullptr, false, service_methods,
    int(sizeof(service_methods) / sizeof(service_methods[0])),
};

// Events go to the object's subscribers while the bus is connected.
void notify(const char *type, const char *svc, const char *inst)
{
    if (!obj_ctx || !obj_ctx->sock.registered)
        return;
    blob_buf b{};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "service", svc);
    if (inst)
        blobmsg_add_string(&b, "instance", inst);
    qobi_notify(obj_ctx, &service_object, type, b.head, -1);
    blob_buf_free(&b);
}

} // namespace

int service_object_add(qobi_context *ctx)
{
    obj_ctx = ctx;
    service_event_hook = notify;
    instance_update_hook = instance_updated;
    int r = qobi_add_object(ctx, &service_object);
    int c = qobi_add_object(ctx, &container_object);
    return r ? r : c;
}
