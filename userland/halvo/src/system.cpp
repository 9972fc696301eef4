// The bus object `system`: reboot, watchdog control and signals.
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

const qobi_method system_methods[] = {
    {"reboot", system_reboot, 0, 0, nullptr, 0},
    {"watchdog", system_watchdog, 0, 0, watchdog_policy, __WDT_MAX},
    {"signal", system_signal, 0, 0, signal_policy, __SIG_MAX},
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
