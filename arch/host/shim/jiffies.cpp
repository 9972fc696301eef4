// The host shim's tick counter, which stands still unless a test moves it.
// An object of its own in the shim library, so that a test that links time
// keeping gets time keeping's counter instead.
#include <kavro/jiffies.h>

extern "C" {
volatile u64 jiffies_64 = INITIAL_JIFFIES;
}
