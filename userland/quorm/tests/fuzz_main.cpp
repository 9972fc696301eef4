// Seeded mutation fuzzing of the compiler, the precompiled-file loader and
// the VM, for machines without libFuzzer and as a short run in the tests:
//
//   quorm_fuzz [-seed N] [-runs N] [-budget_ms N]   mutate and run inputs
//   quorm_fuzz -corpus DIR                          write the seeds as files
//
// Inputs are the seeds (sources, their compiled files, and damaged files
// that once escaped the VM) changed by byte edits, inserted and removed
// runs, splices of other seeds and 32-bit fields overwritten by boundary
// values. A crash, a sanitizer report or a harness check ends the run.
#include "fuzz_harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

const uint32_t boundary[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0xffff, 0x10000, 0x7ffffffe, 0x7fffffff,
                             0x80000000u, 0xfffffffeu, 0xffffffffu};

std::string mutate(std::mt19937 &rng, const std::vector<std::string> &seeds) {
    std::string m = seeds[rng() % seeds.size()];
    const char alphabet[] = "{}()[];:,.?!=<>+-*/%&|^~`'\"$#@\\ \n\tabcxyz019";
    int edits = 1 + rng() % 6;
    for (int e = 0; e < edits; e++) {
        if (m.empty()) m = "x";
        size_t pos = rng() % m.size();
        switch (rng() % 7) {
        case 0: m[pos] = (char)rng(); break;
        case 1: m[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
        case 2: m.erase(pos, 1 + rng() % 8); break;
        case 3: m.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
        case 4: {
            const std::string &o = seeds[rng() % seeds.size()];
            if (!o.empty()) m.insert(pos, o.substr(rng() % o.size(), rng() % 16));
            break;
        }
        default: {
            // Program files are big-endian and 4-byte aligned.
            pos &= ~(size_t)3;
            if (pos + 4 > m.size()) break;
            uint32_t v = boundary[rng() % (sizeof(boundary) / sizeof(boundary[0]))];
            for (int i = 0; i < 4; i++) m[pos + i] = (char)(v >> (24 - 8 * i));
            break;
        }
        }
    }
    return m;
}

} // namespace

int main(int argc, char **argv) {
    unsigned seed = 1, budget = 50;
    long runs = 10000;
    const char *corpus = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "-seed")) seed = (unsigned)strtoul(argv[i + 1], nullptr, 0);
        else if (!strcmp(argv[i], "-runs")) runs = strtol(argv[i + 1], nullptr, 0);
        else if (!strcmp(argv[i], "-budget_ms")) budget = (unsigned)strtoul(argv[i + 1], nullptr, 0);
        else if (!strcmp(argv[i], "-corpus")) corpus = argv[i + 1];
        else {
            fprintf(stderr, "usage: %s [-seed N] [-runs N] [-budget_ms N] | -corpus DIR\n", argv[0]);
            return 2;
        }
    }
    std::vector<std::string> seeds = qm_fuzz_seeds();
    if (corpus) {
        for (size_t i = 0; i < seeds.size(); i++) {
            std::string path = std::string(corpus) + "/seed-" + std::to_string(i);
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(seeds[i].data(), 1, seeds[i].size(), f) != seeds[i].size() || fclose(f)) {
                perror(path.c_str());
                return 1;
            }
        }
        return 0;
    }
    // The seed first, so that a crash can be run again.
    printf("quorm_fuzz -seed %u -runs %ld\n", seed, runs);
    fflush(stdout);
    long ran = 0;
    for (const std::string &s : seeds) ran += qm_fuzz_one((const uint8_t *)s.data(), s.size(), budget);
    std::mt19937 rng(seed);
    for (long i = 0; i < runs; i++) {
        std::string m = mutate(rng, seeds);
        ran += qm_fuzz_one((const uint8_t *)m.data(), m.size(), budget);
    }
    printf("seed %u: %zu seeds and %ld mutated inputs, %ld of them ran\n", seed, seeds.size(), runs, ran);
    return 0;
}
