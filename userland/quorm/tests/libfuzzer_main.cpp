// The harness as a libFuzzer target (built with clang when it is there).
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qm_fuzz_one(data, size, 50);
    return 0;
}
