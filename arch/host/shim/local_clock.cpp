// The host shim's clock of the log's time stamps, which stands at 0. An
// object of its own in the shim library, so that a test that links time
// keeping gets time keeping's clock instead.
#include <kavro/printk_ring.h>

u64 local_clock() { return 0; }
