// mirrad: the RPC daemon. Stays in the foreground, publishes its objects
// ("session", "file", "vek") and those of its plug-ins on the bus and serves
// them until the bus connection ends or a signal stops it.
#include "config.h"
#include "file.h"
#include "plugin.h"
#include "session.h"

#include <qobi/libqobi.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void usage()
{
    fprintf(stderr, "Usage: mirrad [-s <socket>] [-R <root directory>]\n");
}

} // namespace

int main(int argc, char **argv)
{
    const char *socket = nullptr;
    mirrad::session_config cfg;
    int ch;
    while ((ch = getopt(argc, argv, "s:R:h")) != -1) {
        switch (ch) {
        case 's':
            socket = optarg;
            break;
        case 'R':
            cfg.root = optarg;
            break;
        default:
            usage();
            return 1;
        }
    }
    // Every absolute path is taken below the root; "/" is the real root.
    while (!cfg.root.empty() && cfg.root.back() == '/')
        cfg.root.pop_back();
    if (!cfg.root.empty() && cfg.root[0] != '/') {
        fprintf(stderr, "mirrad: the root directory must be an absolute path\n");
        return 1;
    }
    // Programs we start find the same tree.
    setenv("QUENDAY_ROOT", cfg.root.empty() ? "/" : cfg.root.c_str(), 1);
    signal(SIGPIPE, SIG_IGN);
    ulog_open(ULOG_STDIO, LOG_DAEMON, "mirrad");

    if (uloop_init() < 0)
        return 1;
    qobi_context *ctx = qobi_connect_timeout(socket, 5000);
    if (!ctx) {
        ULOG_ERR("Failed to connect to qobi\n");
        return 1;
    }
    qobi_add_uloop(ctx);
    // The plug-ins' objects come first: once "session" is on the bus, the
    // daemon's objects all are.
    mirrad::plugin_init(ctx, cfg);
    if (mirrad::session_init(ctx, cfg) || mirrad::file_init(ctx, cfg) || mirrad::config_init(ctx, cfg)) {
        ULOG_ERR("Failed to publish the session, file and vek objects\n");
        mirrad::plugin_done();
        qobi_free(ctx);
        return 1;
    }
    uloop_run();
    mirrad::plugin_done();
    mirrad::config_done();
    mirrad::file_done();
    mirrad::session_done();
    qobi_free(ctx);
    uloop_done();
    return 0;
}
