// Helpers of the decoder's tests: test data and streams made by the real
// xz program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

// Deterministic data of the given kind: "zeros", "random", "text", "code"
// (ARM words with many BL instructions), "mixed".
bytes make_data(const std::string &kind, size_t size, uint32_t seed = 1);
// Runs `xz <options> -c` on data; fails the test when xz fails.
bytes xz_compress(const bytes &data, const std::string &options);
