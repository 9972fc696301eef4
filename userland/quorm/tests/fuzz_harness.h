// Fuzzing of the compiler, the precompiled-file loader and the VM, shared by
// the unit tests, the seeded mutation fuzzer (quorm_fuzz) and the libFuzzer
// target (quorm_libfuzzer).
#pragma once
#include "quorm/quorm.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A precompiled program damaged by hand: `src` compiled, then `patch`
// applied to the compiled functions before the file is written. The loader
// must refuse it with a message containing `why`; run as it is (past the
// loader), it must not harm the VM, and ends with an error whose report
// contains `runtime` unless that is empty (null: not to be run at all, it
// would only run out of memory).
struct qm_crafted {
    const char *name;
    const char *src;
    bool debug;
    std::function<void(qm_program *)> patch;
    const char *why;
    const char *runtime;
};
const std::vector<qm_crafted> &qm_fuzz_crafted();
// The damaged program itself (owned by the caller), and its file bytes.
qm_program *qm_crafted_program(const qm_crafted &c);
std::string qm_program_bytes(qm_program *p, bool debug);

// Seeds: sources, and each source compiled with and without debug
// information.
std::vector<std::string> qm_fuzz_seeds();

// One input: a precompiled file is loaded, anything else compiled (as a
// template when the first byte is odd); what loads runs in a VM whose
// functions cannot reach the machine (no files, commands, modules or
// sleeping) for at most `budget_ms`. Returns whether it ran.
bool qm_fuzz_one(const uint8_t *data, size_t size, unsigned budget_ms = 50);
