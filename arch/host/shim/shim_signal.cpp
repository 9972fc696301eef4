// Signals on the host: there are no user processes to deliver them to, so
// the shim records the last one sent for the tests to look at.
#include <host_shim.h>

namespace {
int last_signal;
}

int host_last_signal() { return last_signal; }
void host_last_signal_clear() { last_signal = 0; }

extern "C" int send_sig(int sig, task_struct *, int)
{
    last_signal = sig;
    return 0;
}
