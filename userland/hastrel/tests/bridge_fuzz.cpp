// libFuzzer entry: request bodies for the JSON-RPC bridge, without a bus
// (every call fails as the bus would when it is gone). Every body must get
// a reply that is JSON again.
#include "bridge.h"

#include <vadudevud/uloop.h>

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        uloop_init();
        hastrel::bridge_setup(nullptr, 1000);
        return true;
    }();
    (void)ready;
    bool done = false;
    std::string reply;
    hastrel::bridge_start(std::string(reinterpret_cast<const char *>(data), size),
                          [&](const std::string &r) {
                              reply = r;
                              done = true;
                          });
    for (int i = 0; i < 1000 && !done; i++)
        uloop_run_timeout(0);
    if (!done)
        __builtin_trap();
    json_object *o = json_tokener_parse(reply.c_str());
    if (!o)
        __builtin_trap();
    json_object_put(o);
    return 0;
}
