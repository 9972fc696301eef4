// The identities a 16-bit call reports when the real one does not fit (the
// fs/ sysctls overflowuid and overflowgid).
#include <kavro/highuid.h>

extern "C" {
int overflowuid = 65534;
int overflowgid = 65534;
}
