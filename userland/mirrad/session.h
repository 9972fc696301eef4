// The "session" bus object of mirrad: login sessions with an idle time-out,
// granted rights grouped by scope and a small key-value store, the rights
// coming from the access-list files and the login accounts of the
// configuration package "mirrad".
#pragma once

#include <string>

struct qobi_context;

namespace mirrad {

// Where the daemon's files live: every absolute path is taken below `root`
// ("" for the real root).
struct session_config {
    std::string root;
};

// Matches `text` against `pattern`, where "*" stands for any run of
// characters ("/" included) and "?" for one character; everything else
// matches itself.
bool glob_match(const char *pattern, const char *text);

// Whether session `sid` grants `function` on `object` in `scope`; an
// unknown session grants nothing. Restarts the idle time-out like `access`.
bool session_access(const char *sid, const char *scope, const char *object, const char *function);

// Sets up the session store (restoring saved sessions, creating the
// anonymous one) and publishes the object on `ctx`; 0 or -1.
int session_init(qobi_context *ctx, const session_config &cfg);
// Saves every session and drops them from memory.
void session_done();

} // namespace mirrad
