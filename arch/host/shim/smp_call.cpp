// The host shim's cross-CPU calls for tests that do not link the kernel's
// queue: the call runs in place, as on a single CPU, and nothing is ever
// queued. An object of its own in the shim library, so that a test that
// links the queue gets the queue instead.
#include <kavro/smp.h>

extern "C" {
int smp_call_function_single(int, void (*func)(void *), void *info, int)
{
    func(info);
    return 0;
}
void flush_smp_call_function_queue(void) {}
}
