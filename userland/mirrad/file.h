// The "file" bus object of mirrad: listing, reading, writing and removing
// files and running programs on behalf of web sessions.
#pragma once

#include "session.h"

struct qobi_context;

namespace mirrad {

// Publishes the object on `ctx`; 0 or -1.
int file_init(qobi_context *ctx, const session_config &cfg);
void file_done();

} // namespace mirrad
