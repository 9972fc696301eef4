/*
 * Builds repeatable test inputs and turns them into .xz streams by running the installed xz
 * program. The data comes from a small generator seeded by the caller, so equal arguments give
 * equal bytes on each run. Compression goes through two temporary files: the input is written and
 * closed, xz runs through the shell, and its output is read back before both files are removed.
 */
#include "xz_test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// One xorshift step. Zero maps to itself, so the state must start nonzero; make_data turns seed 0
// into state 1.
uint32_t next(uint32_t &s)
{
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

} // namespace

bytes make_data(const std::string &kind, size_t size, uint32_t seed)
{
    bytes d(size);
    uint32_t s = seed * 2654435761u + 1;
    static const char *words[] = {"kernel ", "block ", "stream ", "chunk ", "index ",
                                  "footer ", "\n", "0x1000 ", "dictionary ", "range "};
    if (kind == "zeros")
        return d;
    if (kind == "random") {
        for (auto &b : d)
            b = (uint8_t)next(s);
        return d;
    }
    if (kind == "text") {
        size_t i = 0;
        while (i < size) {
            const char *w = words[next(s) % 10];
            for (; *w && i < size; w++)
                d[i++] = (uint8_t)*w;
        }
        return d;
    }
    if (kind == "code") {
        // Little-endian ARM words: a third of them BL with nearby targets,
        // the rest a small set of data-processing and load instructions.
        static const uint32_t ops[] = {0xE1A00000, 0xE5901004, 0xE2800001, 0xE3500000,
                                       0xE12FFF1E, 0xE92D4010, 0xE8BD8010};
        // A last partial word stays zero: with 4098 bytes, the final two.
        for (size_t i = 0; i + 4 <= size; i += 4) {
            uint32_t r = next(s);
            // The offset shrinks by one per word, so calls from different places share absolute
            // targets. With r >> 20 equal to 0, word 0 gets 0xEB001000 and word 1 gets 0xEB000FFF,
            // and both reach 0x4008.
            uint32_t w = (r % 3 == 0) ? (0xEB000000 | ((0x1000 - (uint32_t)(i / 4) + (r >> 20)) & 0xFFFFFF))
                                      : ops[r % 7];
            for (int k = 0; k < 4; k++)
                d[i + k] = (uint8_t)(w >> (8 * k));
        }
        return d;
    }
    // mixed: stretches of every kind
    size_t i = 0;
    const char *kinds[] = {"text", "code", "random", "zeros"};
    unsigned k = 0;
    while (i < size) {
        // Each stretch has 1000 to 300999 bytes, or what is left. The recursion ends at depth one,
        // as no stretch is itself mixed.
        size_t n = std::min(size - i, (size_t)(next(s) % 300000 + 1000));
        bytes part = make_data(kinds[k++ % 4], n, next(s));
        std::copy(part.begin(), part.end(), d.begin() + (long)i);
        i += n;
    }
    return d;
}

bytes xz_compress(const bytes &data, const std::string &options)
{
    char in_name[] = "/tmp/xztest-in-XXXXXX";
    int fd = mkstemp(in_name);
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return one.
    EXPECT_GE(fd, 0);
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        EXPECT_GT(n, 0);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    std::string out_name = std::string(in_name) + ".xz";
    // The options are left unquoted so that the shell splits them into separate arguments. One
    // thread keeps block sizes out of the block headers, which threaded mode would store there.
    std::string cmd = "xz -q -c -T1 " + options + " " + in_name + " > " + out_name;
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    std::ifstream f(out_name, std::ios::binary);
    bytes out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    unlink(in_name);
    unlink(out_name.c_str());
    return out;
}
