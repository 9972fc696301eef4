// A short randomized run of the decoder over mutated streams: whatever the
// input, it must return an error or a success without touching memory
// outside its buffers (the host build runs under ASan and UBSan). Runs for
// about three seconds; set XZ_FUZZ_SECONDS for a longer run.
#include "xz_test_util.h"

#include <kavro/xz.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace {

TEST(XzFuzz, MutatedStreamsNeverCrash)
{
    xz_crc32_init();
    std::vector<bytes> seeds;
    seeds.push_back(xz_compress(make_data("code", 20000, 5), "--check=crc32 --arm --lzma2=dict=32MiB"));
    seeds.push_back(xz_compress(make_data("text", 30000, 6), "--check=none"));
    seeds.push_back(xz_compress(make_data("mixed", 80000, 7), "--check=crc64 --block-size=20000"));
    seeds.push_back(xz_compress(make_data("random", 3000, 8), "--check=none --lzma2=lc=4,lp=0"));

    double seconds = 3;
    if (const char *e = std::getenv("XZ_FUZZ_SECONDS"))
        seconds = std::atof(e);
    std::mt19937 rng(12345);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long runs = 0, ok = 0;
    bytes out(100000);
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    ASSERT_NE(s, nullptr);
    while (std::chrono::steady_clock::now() < until) {
        bytes in = seeds[rng() % seeds.size()];
        unsigned edits = 1 + rng() % 8;
        for (unsigned e = 0; e < edits && !in.empty(); e++) {
            size_t at = rng() % in.size();
            switch (rng() % 5) {
            case 0: in[at] ^= (uint8_t)(1u << (rng() % 8)); break;
            case 1: in[at] = (uint8_t)rng(); break;
            case 2: in.resize(at); break;
            case 3: in.insert(in.begin() + (long)at, (uint8_t)rng()); break;
            case 4: in.erase(in.begin() + (long)at); break;
            }
        }
        // A heap copy of exactly the input's size so that ASan sees every
        // read past its end.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[in.size()]);
        std::copy(in.begin(), in.end(), buf.get());
        size_t room = rng() % 2 ? out.size() : rng() % out.size();
        std::unique_ptr<uint8_t[]> obuf(new uint8_t[room]);
        xz_buf b{buf.get(), 0, in.size(), obuf.get(), 0, room};
        xz_ret r = xz_dec_run(s, &b);
        if (r == XZ_STREAM_END) {
            ok++;
            ASSERT_LE(b.in_pos, in.size());
            ASSERT_LE(b.out_pos, room);
        } else {
            ASSERT_TRUE(r == XZ_DATA_ERROR || r == XZ_BUF_ERROR || r == XZ_FORMAT_ERROR ||
                        r == XZ_OPTIONS_ERROR) << r;
            ASSERT_EQ(b.in_pos, 0u);
            ASSERT_EQ(b.out_pos, 0u);
        }
        runs++;
    }
    xz_dec_end(s);
    EXPECT_GT(runs, 100u);
    std::printf("%lu mutated streams, %lu decoded\n", runs, ok);
}

} // namespace
