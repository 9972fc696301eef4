// The interface between mirrad and its native plug-ins, the shared objects
// /usr/lib/mirrad/*.so. A plug-in defines the record `mirrad_plugin_entry`;
// mirrad loads every such file at start, calls its `init` with the daemon's
// bus connection, and `done` before it ends. Plug-ins run inside the daemon's
// event loop: they call the bus and loop functions mirrad itself is built
// with (it exports them) and never block.
#pragma once

#include <qobi/libqobi.h>

#define MIRRAD_PLUGIN_VERSION 1

extern "C" {

struct mirrad_plugin_ops {
    // Every absolute path a plug-in opens lies below this directory ("" for
    // the real root).
    const char *root;
    // Whether session `sid` grants `function` on `object` in `scope`; an
    // unknown session grants nothing.
    bool (*session_access)(const char *sid, const char *scope, const char *object, const char *function);
};

struct mirrad_plugin {
    int version; // MIRRAD_PLUGIN_VERSION
    // Publishes the plug-in's objects on `ctx`; 0, or non-zero to be
    // unloaded again.
    int (*init)(const mirrad_plugin_ops *ops, qobi_context *ctx);
    // Removes them and frees what the plug-in holds; may be null.
    void (*done)(qobi_context *ctx);
};

} // extern "C"
