// What the host shim gives library code of the running kernel: one CPU,
// the boot task's name, and the memory code's stop, which ends the test.
#include <host_shim.h>
#include <kavro/printk.h>

#include <cstdlib>

namespace {
const char *host_comm = "swapper/0";
} // namespace

void host_set_comm(const char *comm) { host_comm = comm; }

extern "C" {
const char *klib_current_comm() { return host_comm; }
unsigned int klib_this_cpu() { return 0; }
}

[[noreturn]] void mm_panic(const char *msg)
{
    printk(KERN_EMERG "Kernel panic - not syncing: %s", msg);
    abort();
}
