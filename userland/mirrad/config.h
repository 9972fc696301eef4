// The "vek" bus object of mirrad: reading and changing configuration
// packages for web sessions, with per-session change files, apply with
// rollback, confirm and revert.
#pragma once

#include "session.h"

struct qobi_context;

namespace mirrad {

// Publishes the object on `ctx`; 0 or -1.
int config_init(qobi_context *ctx, const session_config &cfg);
// Carries out a pending rollback and frees what the object holds.
void config_done();

} // namespace mirrad
