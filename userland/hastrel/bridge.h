// The JSON-RPC bridge of hastrel: a POST body of one JSON-RPC 2.0 request
// (or an array of them) becomes bus calls, each checked first with the
// `session` object's `access`. Calls of a batch run one after the other in
// array order.
#pragma once

#include <functional>
#include <string>

struct qobi_context;

namespace hastrel {

struct bridge_job;

// The bus connection the bridge uses (null: every call answers as failed)
// and the longest wait for one bus reply, in milliseconds.
void bridge_setup(qobi_context *ctx, int timeout_ms);

// Starts answering `body`; `done` receives the JSON text of the reply,
// possibly before bridge_start returns. The job frees itself after `done`.
bridge_job *bridge_start(const std::string &body, std::function<void(const std::string &)> done);

// Drops a job whose client has gone: `done` is never called.
void bridge_cancel(bridge_job *job);

} // namespace hastrel
