// The connection to the bus daemon: attempts 50 ms after the start, the delay
// doubling up to 1000 ms; a lost connection is made again the same way.
#include "halvo.h"

#include <qobi/libqobi.h>

#include <cstdlib>

const char *qobi_socket;
qobi_context *qobi_ctx;

namespace {

uloop_timeout conn_timer;
int conn_delay;

// Connecting and the hello may take this long before the attempt fails.
constexpr int connect_timeout_ms = 1000;

void connection_lost(qobi_context *ctx);

void connected()
{
    qobi_ctx->connection_lost = connection_lost;
    qobi_add_uloop(qobi_ctx);
    hotplug_objects_init(qobi_ctx);
    unsetenv("INITRAMFS");
    // Objects are added once; a reconnection registers them again.
    static bool objects_added;
    if (!objects_added) {
        for (int (*add)(qobi_context *) : {system_object_add, service_object_add}) {
            int ret = add(qobi_ctx);
            if (ret)
                ULOG_ERR("Failed to add object: %s\n", qobi_strerror(ret));
        }
        objects_added = true;
    }
    ULOG_INFO("Connected to qobi, id=%08x\n", qobi_ctx->local_id);
    hotplug_objects_watch();
    if (halvo_state() == STATE_QOBI)
        halvo_state_next();
}

void try_connect(uloop_timeout *t)
{
    int ret;
    if (!qobi_ctx) {
        qobi_ctx = qobi_connect_timeout(qobi_socket, connect_timeout_ms);
        ret = qobi_ctx ? 0 : -1;
    } else {
        ret = qobi_reconnect(qobi_ctx, qobi_socket);
    }
    if (!ret) {
        connected();
        return;
    }
    DEBUG(4, "Connection to qobi failed\n");
    conn_delay = conn_delay * 2 > 1000 ? 1000 : conn_delay * 2;
    uloop_timeout_set(t, conn_delay);
}

void connection_lost(qobi_context *ctx)
{
    if (ctx->sock.registered)
        uloop_fd_delete(&ctx->sock);
    halvo_connect_qobi();
}

} // namespace

void halvo_connect_qobi(void)
{
    conn_delay = 50;
    conn_timer.cb = try_connect;
    uloop_timeout_set(&conn_timer, conn_delay);
}
