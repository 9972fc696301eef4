// The plug-ins of mirrad: script objects from /usr/share/mirrad/quorm and
// native ones from /usr/lib/mirrad/*.so (include/mirrad/plugin.h).
#pragma once

#include "session.h"

struct qobi_context;

namespace mirrad {

// Loads every plug-in below the root and publishes its objects on `ctx`;
// plug-ins that fail are logged and skipped.
void plugin_init(qobi_context *ctx, const session_config &cfg);
// Removes their objects and unloads them.
void plugin_done();

} // namespace mirrad
