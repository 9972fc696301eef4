// The bus object `system`: board and run-time information, reboot, watchdog
// control, signals, image validation and the upgrade hand-over.
#include "halvo.h"

#include <qobi/libqobi.h>

#include <signal.h>
#include <sys/reboot.h>

namespace {

int system_reboot(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                  blob_attr *msg)
{
    halvo_shutdown(RB_AUTOBOOT);
    return 0;
}

enum { WDT_FREQUENCY, WDT_TIMEOUT, WDT_MAGICCLOSE, WDT_STOP, __WDT_MAX };
const blobmsg_policy watchdog_policy[__WDT_MAX] = {
    {"frequency", BLOBMSG_TYPE_INT32},
    {"timeout", BLOBMSG_TYPE_INT32},
    {"magicclose", BLOBMSG_TYPE_BOOL},
    {"stop", BLOBMSG_TYPE_BOOL},
};

int system_watchdog(qobi_context *ctx, qobi_object *obj, qobi_request_data *req,
                    const char *method, blob_attr *msg)
{
    blob_attr *tb[__WDT_MAX];
    blobmsg_parse(watchdog_policy, __WDT_MAX, tb, blob_data(msg), blob_len(msg));
    int frequency = tb[WDT_FREQUENCY] ? blobmsg_get_int32(tb[WDT_FREQUENCY]) : 0;
    int timeout = tb[WDT_TIMEOUT] ? blobmsg_get_int32(tb[WDT_TIMEOUT]) : 0;
    bool magicclose = tb[WDT_MAGICCLOSE] && blobmsg_get_bool(tb[WDT_MAGICCLOSE]);
    bool stop = tb[WDT_STOP] && blobmsg_get_bool(tb[WDT_STOP]);
    watchdog_set(tb[WDT_FREQUENCY] ? &frequency : nullptr, tb[WDT_TIMEOUT] ? &timeout : nullptr,
                 tb[WDT_MAGICCLOSE] ? &magicclose : nullptr, tb[WDT_STOP] ? &stop : nullptr);

    blob_buf b{};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "status", watchdog_status());
    blobmsg_add_u32(&b, "timeout", uint32_t(watchdog_timeout()));
    blobmsg_add_u32(&b, "frequency", uint32_t(watchdog_frequency()));
    blobmsg_add_bool(&b, "magicclose", watchdog_magicclose());
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

enum { SIG_PID, SIG_NUM, __SIG_MAX };
const blobmsg_policy signal_policy[__SIG_MAX] = {
    {"pid", BLOBMSG_TYPE_INT32},
    {"signum", BLOBMSG_TYPE_INT32},
};

int system_signal(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                  blob_attr *msg)
{
    blob_attr *tb[__SIG_MAX];
    blobmsg_parse(signal_policy, __SIG_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[SIG_PID] || !tb[SIG_NUM])
        return QOBI_STATUS_INVALID_ARGUMENT;
    int pid = blobmsg_get_int32(tb[SIG_PID]);
    int signum = blobmsg_get_int32(tb[SIG_NUM]);
    // A pid of 0 or below would reach a process group or every process.
    if (pid <= 0 || signum < 0 || signum >= NSIG)
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (kill(pid, signum))
        return QOBI_STATUS_NOT_FOUND;
    return 0;
}

int reply_with(qobi_context *ctx, qobi_request_data *req, bool (*fill)(blob_buf *))
{
    blob_buf b{};
    blobmsg_buf_init(&b);
    if (!fill(&b)) {
        ULOG_ERR("Failed to allocate blob.\n");
        blob_buf_free(&b);
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

int system_board_method(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                        blob_attr *msg)
{
    return reply_with(ctx, req, system_board);
}

int system_info_method(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                       blob_attr *msg)
{
    return reply_with(ctx, req, system_info);
}

enum { VALIDATE_PATH, __VALIDATE_MAX };
const blobmsg_policy validate_policy[__VALIDATE_MAX] = {{"path", BLOBMSG_TYPE_STRING}};

int system_validate_method(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                           blob_attr *msg)
{
    blob_attr *tb[__VALIDATE_MAX];
    blobmsg_parse(validate_policy, __VALIDATE_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[VALIDATE_PATH])
        return QOBI_STATUS_INVALID_ARGUMENT;
    blob_buf b{};
    blobmsg_buf_init(&b);
    std::string err;
    if (!system_validate_image(blobmsg_get_string(tb[VALIDATE_PATH]), &b, err)) {
        blob_buf_free(&b);
        ULOG_ERR("%s\n", err.c_str());
        return QOBI_STATUS_UNKNOWN_ERROR;
    }
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return 0;
}

enum { UP_PATH, UP_FORCE, UP_BACKUP, UP_PREFIX, UP_COMMAND, UP_OPTIONS, __UP_MAX };
const blobmsg_policy upgrade_policy[__UP_MAX] = {
    {"path", BLOBMSG_TYPE_STRING},   {"force", BLOBMSG_TYPE_BOOL},    {"backup", BLOBMSG_TYPE_STRING},
    {"prefix", BLOBMSG_TYPE_STRING}, {"command", BLOBMSG_TYPE_STRING}, {"options", BLOBMSG_TYPE_TABLE},
};

int reply_error(qobi_context *ctx, qobi_request_data *req, const char *message, int status)
{
    blob_buf b{};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "message", message);
    qobi_send_reply(ctx, req, b.head);
    blob_buf_free(&b);
    return status;
}

int system_sysupgrade(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                      blob_attr *msg)
{
    blob_attr *tb[__UP_MAX];
    blobmsg_parse(upgrade_policy, __UP_MAX, tb, blob_data(msg), blob_len(msg));
    if (!tb[UP_PATH] || !tb[UP_PREFIX])
        return QOBI_STATUS_INVALID_ARGUMENT;
    const char *path = blobmsg_get_string(tb[UP_PATH]);

    blob_buf v{};
    blobmsg_buf_init(&v);
    std::string err;
    if (!system_validate_image(path, &v, err)) {
        blob_buf_free(&v);
        return reply_error(ctx, req, err.c_str(), QOBI_STATUS_UNKNOWN_ERROR);
    }
    enum { V_VALID, V_FORCEABLE, V_BACKUP, __V_MAX };
    static const blobmsg_policy vpol[__V_MAX] = {
        {"valid", BLOBMSG_TYPE_BOOL}, {"forceable", BLOBMSG_TYPE_BOOL}, {"allow_backup", BLOBMSG_TYPE_BOOL}};
    blob_attr *vt[__V_MAX];
    blobmsg_parse(vpol, __V_MAX, vt, blob_data(v.head), blob_len(v.head));
    if (!vt[V_VALID] || !vt[V_FORCEABLE] || !vt[V_BACKUP]) {
        blob_buf_free(&v);
        return QOBI_STATUS_INVALID_ARGUMENT;
    }
    bool valid = blobmsg_get_bool(vt[V_VALID]);
    bool forceable = blobmsg_get_bool(vt[V_FORCEABLE]);
    bool allow_backup = blobmsg_get_bool(vt[V_BACKUP]);
    bool force = tb[UP_FORCE] && blobmsg_get_bool(tb[UP_FORCE]);
    const char *refusal = nullptr;
    if (!valid && !forceable)
        refusal = "Firmware image is broken and cannot be installed";
    else if (!valid && !force)
        refusal = "Firmware image is invalid";
    else if (tb[UP_BACKUP] && !allow_backup)
        refusal = "Firmware image doesn't allow preserving a backup";
    if (refusal) {
        blob_buf b{};
        blobmsg_buf_init(&b);
        blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "error", blob_data(v.head), blob_len(v.head));
        blobmsg_add_string(&b, "message", refusal);
        qobi_send_reply(ctx, req, b.head);
        blob_buf_free(&b);
        blob_buf_free(&v);
        return QOBI_STATUS_NOT_SUPPORTED;
    }
    blob_buf_free(&v);

    std::vector<std::string> env;
    if (!system_upgrade_env(tb[UP_OPTIONS], env, err)) {
        ULOG_ERR("%s\n", err.c_str());
        return QOBI_STATUS_INVALID_ARGUMENT;
    }
    system_upgrade_exec(path, tb[UP_COMMAND] ? blobmsg_get_string(tb[UP_COMMAND]) : nullptr,
                        tb[UP_BACKUP] ? blobmsg_get_string(tb[UP_BACKUP]) : nullptr,
                        blobmsg_get_string(tb[UP_PREFIX]), env);
    return QOBI_STATUS_UNKNOWN_ERROR;
}

const qobi_method system_methods[] = {
    {"board", system_board_method, 0, 0, nullptr, 0},
    {"info", system_info_method, 0, 0, nullptr, 0},
    {"reboot", system_reboot, 0, 0, nullptr, 0},
    {"watchdog", system_watchdog, 0, 0, watchdog_policy, __WDT_MAX},
    {"signal", system_signal, 0, 0, signal_policy, __SIG_MAX},
    {"validate_firmware_image", system_validate_method, 0, 0, validate_policy, __VALIDATE_MAX},
    {"sysupgrade", system_sysupgrade, 0, 0, upgrade_policy, __UP_MAX},
};

qobi_object_type system_type = {"system", 0, system_methods,
                                int(sizeof(system_methods) / sizeof(system_methods[0]))};

qobi_object system_object = {
    "system", 0, nullptr, &system_type, nullptr, false, system_methods,
    int(sizeof(system_methods) / sizeof(system_methods[0])),
};

} // namespace

int system_object_add(qobi_context *ctx)
{
    return qobi_add_object(ctx, &system_object);
}
