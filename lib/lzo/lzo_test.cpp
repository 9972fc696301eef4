// LZO1X: fixed outputs, round trips over a corpus, refusals of damaged
// streams, and exchanges with the lzop program in both directions.
#include <kavro/lzo.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Puts two compressor variants through the one decompressor that reads both stream formats. The
// helpers compress and decompress turn the raw pointer calls into byte vectors, so that tests
// compare whole buffers, and corpus rebuilds the same data on each call from a fixed seed. The
// function declared here, defined in lzo_fuzz.cpp, takes mutated streams and aborts the process on
// a broken rule instead of reporting a test failure. The peer tests run lzop through the shell,
// with lzop_blocks and lzop_wrap converting between its container and bare streams, and are
// skipped when it is not installed.
int lzo_fuzz_one(const u8 *data, size_t size);

namespace {

using bytes = std::vector<u8>;

struct lzo_variant {
    const char *name;
    int (*compress)(const u8 *, size_t, u8 *, size_t *, void *);
    int (*compress_safe)(const u8 *, size_t, u8 *, size_t *, void *);
};

// The order matters: tests take index 0 as the plain format and index 1 as the one whose streams
// begin with 17, 1. The fuzz test picks an entry with rng() % 2, so a third entry would also need
// a change there.
const lzo_variant variants[] = {
    { "lzo1x", lzo1x_1_compress, lzo1x_1_compress_safe },
    { "lzo-rle", lzorle1x_1_compress, lzorle1x_1_compress_safe },
};

bytes compress(const lzo_variant &v, const bytes &in)
{
    // LZO1X_MEM_COMPRESS is a byte count, hence the division; u32 elements give the work memory
    // word alignment.
    std::vector<u32> wrk(LZO1X_MEM_COMPRESS / sizeof(u32));
    bytes out(lzo1x_worst_compress(in.size()));
    size_t len = out.size();
    EXPECT_EQ(v.compress(in.data(), in.size(), out.data(), &len, wrk.data()), LZO_E_OK);
    EXPECT_LE(len, out.size());
    out.resize(len);
    return out;
}

// Decompresses into a heap buffer of exactly `room` bytes.
int decompress(const bytes &in, size_t room, bytes *out)
{
    // An exact heap copy lets a sanitizer see a read one byte past the stream. malloc(0) may
    // return null, so an empty stream gets one byte.
    u8 *src = (u8 *)malloc(in.size() ? in.size() : 1);
    if (!in.empty())
        memcpy(src, in.data(), in.size());
    u8 *dst = (u8 *)malloc(room ? room : 1);
    size_t len = room;
    int ret = lzo1x_decompress_safe(src, in.size(), dst, &len);
    EXPECT_LE(len, room);
    // The output is handed back after an error too: len then tells how much was written before the
    // decompressor stopped, and the truncation test compares that part with the original.
    out->assign(dst, dst + len);
    free(dst);
    free(src);
    return ret;
}

// The corpus: sizes around the short-input and block limits, and data
// from incompressible to all zeros.
std::vector<std::pair<std::string, bytes>> corpus()
{
    std::vector<std::pair<std::string, bytes>> c;
    // All random entries draw from this one generator in turn, so adding or moving an entry
    // changes the data of those after it.
    std::mt19937 rng(1234);
    auto random = [&](size_t n) {
        bytes b(n);
        for (auto &x : b)
            x = (u8)rng();
        return b;
    };
    for (size_t n : { 1, 3, 4, 19, 20, 21, 22, 100 })
        c.push_back({ "random" + std::to_string(n), random(n) });
    c.push_back({ "random-200k", random(200000) });
    // 49151 is also the longest distance a match can express in the decompressor: 16384 + 16383 +
    // 16384.
    for (size_t n : { 21, 4096, 49151, 49152, 49153, 65536, 300000 })
        c.push_back({ "zeros" + std::to_string(n), bytes(n, 0) });
    // The changing number makes the lines differ slightly, so long matches keep breaking off into
    // a few literals.
    std::string text;
    while (text.size() < 150000)
        text += "The quick brown fox jumps over the lazy dog " + std::to_string(text.size() % 977) + "\n";
    c.push_back({ "text", bytes(text.begin(), text.end()) });
    // Matches at every distance class, runs of zeros between random data,
    // and a long repeat of a far block.
    bytes mixed;
    for (int i = 0; i < 40; i++) {
        bytes r = random(1 + rng() % 3000);
        mixed.insert(mixed.end(), r.begin(), r.end());
        mixed.insert(mixed.end(), rng() % 5000, 0);
        if (mixed.size() > 40000 && i % 3 == 0) {
            // The distance is 16385 to 36384, which only the far match instruction can reach, and
            // it stays inside the more than 40000 bytes already present.
            size_t back = 16385 + rng() % 20000;
            if (back < mixed.size()) {
                size_t start = mixed.size() - back;
                // start is an index and not a pointer because push_back may move the vector's
                // storage while the block is being copied.
                for (size_t k = 0; k < 1500; k++)
                    mixed.push_back(mixed[start + k]);
            }
        }
    }
    c.push_back({ "mixed", mixed });
    // The pattern repeats every 7 * 251 = 1757 bytes. Its zeros come singly or in pairs, too few
    // for a zero run, which needs at least four.
    bytes pattern;
    for (int i = 0; i < 100000; i++)
        pattern.push_back((u8)(i % 7 == 0 ? 0 : i % 251));
    c.push_back({ "pattern", pattern });
    return c;
}

TEST(Lzo, EmptyInputGivesTheEndCodeOnly)
{
    EXPECT_EQ(compress(variants[0], {}), (bytes{ 0x11, 0x00, 0x00 }));
    EXPECT_EQ(compress(variants[1], {}), (bytes{ 0x11, 0x01, 0x11, 0x00, 0x00 }));
    bytes out;
    for (bytes s : { bytes{ 0x11, 0x00, 0x00 }, bytes{ 0x11, 0x01, 0x11, 0x00, 0x00 } }) {
        EXPECT_EQ(decompress(s, 16, &out), LZO_E_OK);
        EXPECT_TRUE(out.empty());
    }
}

// The input "abab..." would compress well, so finding it stored as literals shows that the length
// decides here and not the content.
TEST(Lzo, ShortInputsAreLiteralsOnly)
{
    // Up to 20 bytes: one literal run, then the end code.
    bytes in(20);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (u8)('a' + i % 2);
    bytes out = compress(variants[0], in);
    ASSERT_EQ(out.size(), 1 + 20 + 3u);
    EXPECT_EQ(out[0], 17 + 20);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 1));
}

TEST(Lzo, ZerosCompressToAFewBytesWithRle)
{
    bytes zeros(65536, 0);
    bytes rle = compress(variants[1], zeros);
    bytes plain = compress(variants[0], zeros);
    // One zero run instruction takes 4 bytes and covers at most 2047 + 4 = 2051 zeros, so 65536
    // zeros need about 32 of them, or 128 bytes, plus the header, the end code and a little around
    // them.
    EXPECT_LT(rle.size(), 200u);
    EXPECT_LT(rle.size(), plain.size());
    EXPECT_EQ(rle[0], 0x11);
    EXPECT_EQ(rle[1], 0x01);
    bytes out;
    ASSERT_EQ(decompress(rle, zeros.size(), &out), LZO_E_OK);
    EXPECT_EQ(out, zeros);
}

TEST(Lzo, RoundTripsOverTheCorpus)
{
    for (auto &v : variants)
        for (auto &[name, data] : corpus()) {
            SCOPED_TRACE(std::string(v.name) + " " + name);
            bytes c = compress(v, data), out;
            ASSERT_EQ(decompress(c, data.size(), &out), LZO_E_OK);
            EXPECT_TRUE(out == data);
            // One byte too little room: refused, nothing written past it.
            if (!data.empty()) {
                EXPECT_EQ(decompress(c, data.size() - 1, &out), LZO_E_OUTPUT_OVERRUN);
            }
            // The safe compressors stop at the room they are given.
            std::vector<u32> wrk(LZO1X_MEM_COMPRESS / sizeof(u32));
            // Room for exactly the known length must be enough, and the result must equal the
            // other compressor's output byte for byte.
            bytes exact(c.size());
            size_t len = exact.size();
            ASSERT_EQ(v.compress_safe(data.data(), data.size(), exact.data(), &len, wrk.data()), LZO_E_OK);
            EXPECT_EQ(bytes(exact.begin(), exact.begin() + len), c);
            // The size is never zero here, since the end code alone takes three bytes.
            u8 *tight = (u8 *)malloc(c.size() - 1);
            len = c.size() - 1;
            EXPECT_EQ(v.compress_safe(data.data(), data.size(), tight, &len, wrk.data()), LZO_E_OUTPUT_OVERRUN);
            free(tight);
        }
}

TEST(Lzo, TruncatedStreamsAreRefused)
{
    for (auto &v : variants)
        for (auto &[name, data] : corpus()) {
            if (data.size() > 70000)
                continue;
            SCOPED_TRACE(std::string(v.name) + " " + name);
            bytes c = compress(v, data), out;
            // Every cut: an error, never success, never a write past the room.
            size_t step = c.size() > 3000 ? c.size() / 500 : 1;
            // Streams over 3000 bytes are sampled: 10000 bytes give a step of 20. The full length
            // is left out of the loop because that stream would succeed.
            for (size_t cut = 0; cut < c.size(); cut += step) {
                bytes part(c.begin(), c.begin() + cut);
                int r = decompress(part, data.size(), &out);
                EXPECT_NE(r, LZO_E_OK) << "cut " << cut;
                // Success is reported only at the end code, which each cut damages, so the reader
                // must run out of input first. What was written by then has to be a prefix of the
                // data.
                EXPECT_EQ(r, LZO_E_INPUT_OVERRUN) << "cut " << cut;
                EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
            }
        }
}

TEST(Lzo, CorruptStreamsAreRefused)
{
    // A first byte of 18 is one literal (18 - 17). In the wrong end code, 0x12 gives length 2 + 2
    // = 4 where 3 is required. The long literal run is 15 + 255 + 5 + 3 = 278 bytes with two
    // present; input is checked before output, so the 64 bytes of room do not change the error.
    // The far match asks for distance 49151 with one byte written.
    struct {
        const char *what;
        bytes stream;
        int err;
    } cases[] = {
        // 1 literal, then a short match 3 bytes back.
        { "look-behind before the start", { 18, 'a', 0x48, 0x00, 0x11, 0x00, 0x00 }, LZO_E_LOOKBEHIND_OVERRUN },
        { "trailing input", { 0x11, 0x00, 0x00, 0x00 }, LZO_E_INPUT_NOT_CONSUMED },
        { "end code with a wrong length", { 18, 'a', 0x12, 0x00, 0x00 }, LZO_E_ERROR },
        { "unknown bitstream version", { 0x11, 0x02, 0x11, 0x00, 0x00 }, LZO_E_ERROR },
        { "too short", { 0x11, 0x00 }, LZO_E_INPUT_OVERRUN },
        { "literal run past the end", { 0x00, 0x00, 0x05, 'a', 'b' }, LZO_E_INPUT_OVERRUN },
        { "zero run in a plain stream is a far match", { 18, 'a', 0x19, 0xfc, 0xff, 0x00, 0x11, 0x00, 0x00 },
          LZO_E_LOOKBEHIND_OVERRUN },
    };
    for (auto &c : cases) {
        bytes out;
        EXPECT_EQ(decompress(c.stream, 64, &out), c.err) << c.what;
    }
    // In a version-1 stream: a literal, a zero run of 5, two literals.
    bytes out;
    // In 0x19, 0xfe, 0xff, 0x00 the low three bits of 0x19 give 1 and the last byte adds 0 << 3,
    // so the run is 1 + 4 = 5 zeros. The low two bits of 0xfe announce the two literals.
    const bytes run = { 0x11, 0x01, 18, 'a', 0x19, 0xfe, 0xff, 0x00, 'x', 'y', 0x11, 0x00, 0x00 };
    EXPECT_EQ(decompress(run, 64, &out), LZO_E_OK);
    EXPECT_EQ(out, (bytes{ 'a', 0, 0, 0, 0, 0, 'x', 'y' }));
    EXPECT_EQ(decompress(run, 4, &out), LZO_E_OUTPUT_OVERRUN);
}

TEST(Lzo, FuzzedStreamsNeverEscapeTheirBuffers)
{
    std::mt19937 rng(99);
    auto c = corpus();
    for (int iter = 0; iter < 3000; iter++) {
        auto &src = c[rng() % c.size()].second;
        bytes stream = compress(variants[rng() % 2], bytes(src.begin(), src.begin() + std::min<size_t>(src.size(), 3000)));
        // One to four bytes are overwritten. A new value may equal the old one, so some streams
        // stay valid and reach the recompression step.
        int flips = 1 + rng() % 4;
        for (int f = 0; f < flips; f++)
            stream[rng() % stream.size()] = (u8)rng();
        if (rng() % 4 == 0)
            stream.resize(rng() % (stream.size() + 1));
        // These two bytes are the output room, high byte first: 0 to 4095, so prefixes of up to
        // 3000 bytes sometimes fit and sometimes do not.
        bytes input{ (u8)(rng() % 16), (u8)rng() };
        input.insert(input.end(), stream.begin(), stream.end());
        lzo_fuzz_one(input.data(), input.size());
    }
}

// The lzop program as a peer: its container is a header and blocks of
// {uncompressed length, compressed length, checksums, data}.

bool run(const std::string &cmd, const bytes &in, bytes *out)
{
    // mkstemp writes the final name into this array, so it cannot be a string constant.
    char path[] = "/tmp/lzo_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool ok = write(fd, in.data(), in.size()) == (ssize_t)in.size();
    close(fd);
    // popen gives a pipe in one direction only, so the input comes from the file and the output
    // through the pipe.
    FILE *p = popen((cmd + " < " + path + " 2>/dev/null").c_str(), "r");
    out->clear();
    if (p) {
        u8 buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
            out->insert(out->end(), buf, buf + n);
        int st = pclose(p);
        ok = ok && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    } else {
        ok = false;
    }
    unlink(path);
    return ok;
}

// The casts come before the shifts because a byte promoted to int and shifted by 24 could reach
// the sign bit.
u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
u16 be16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }

const u8 lzop_magic[9] = { 0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a };

// The blocks of an lzop file: {uncompressed, compressed} pairs.
bool lzop_blocks(const bytes &f, std::vector<std::pair<bytes, size_t>> *blocks)
{
    if (f.size() < 9 + 16 || memcmp(f.data(), lzop_magic, 9))
        return false;
    size_t p = 9;
    u16 version = be16(&f[p]);
    // From version 0x0940 on the header has three more fields, so the position is advanced step by
    // step and later fields have no fixed offset.
    p += 4; // version, library version
    if (version >= 0x0940)
        p += 2; // version needed
    p += 1;     // method
    if (version >= 0x0940)
        p += 1; // level
    u32 flags = be32(&f[p]);
    p += 4;
    if (flags & 0x800)
        p += 4;                       // filter
    p += 8;                           // mode, mtime low
    if (version >= 0x0940)
        p += 4;                       // mtime high
    p += 1 + f[p];                    // name
    p += 4;                           // header checksum
    if (flags & 0x40)
        p += 4 + be32(&f[p]) + 4;     // extra field
    for (;;) {
        if (p + 4 > f.size())
            return false;
        u32 dlen = be32(&f[p]);
        p += 4;
        // A zero length ends the block list; this is the only successful way out.
        if (!dlen)
            return true;
        u32 slen = be32(&f[p]);
        p += 4;
        if (flags & 0x1)
            p += 4;
        if (flags & 0x100)
            p += 4;
        // Checksums of the packed data are present only when the block really shrank; a stored
        // block has equal lengths and omits them.
        if (slen < dlen) {
            if (flags & 0x2)
                p += 4;
            if (flags & 0x200)
                p += 4;
        }
        if (p + slen > f.size())
            return false;
        blocks->push_back({ bytes(f.begin() + p, f.begin() + p + slen), dlen });
        p += slen;
    }
}

u32 adler32(const u8 *p, size_t n)
{
    u32 a = 1, b = 0;
    for (size_t i = 0; i < n; i++) {
        // Reducing at each step keeps both sums below 65521, so u32 cannot overflow. The single
        // byte 'a' (97) gives a = 98 and b = 98, that is 0x00620062.
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

void put_be32(bytes *b, u32 v)
{
    // s must be signed: the loop ends when it reaches -8.
    for (int s = 24; s >= 0; s -= 8)
        b->push_back((u8)(v >> s));
}

// Wraps plain LZO1X blocks in an lzop container (no data checksums).
bytes lzop_wrap(const std::vector<std::pair<bytes, bytes>> &blocks)
{
    bytes f(lzop_magic, lzop_magic + 9);
    // The fields are collected apart from the magic because the header checksum covers them and
    // not the magic.
    bytes h = { 0x10, 0x30, 0x20, 0xa0, 0x09, 0x40, 1, 5 }; // version, lib, needed, method LZO1X-1, level
    put_be32(&h, 0);                                        // flags
    put_be32(&h, 0100644);                                  // mode
    put_be32(&h, 0);                                        // mtime
    put_be32(&h, 0);
    h.push_back(0); // no name
    put_be32(&h, adler32(h.data(), h.size()));
    f.insert(f.end(), h.begin(), h.end());
    for (auto &[plain, packed] : blocks) {
        put_be32(&f, (u32)plain.size());
        // A block that did not shrink goes in raw with two equal lengths, which is how a reader
        // recognises it.
        bool stored = packed.size() >= plain.size();
        const bytes &data = stored ? plain : packed;
        put_be32(&f, (u32)data.size());
        f.insert(f.end(), data.begin(), data.end());
    }
    put_be32(&f, 0);
    return f;
}

bool have_lzop() { return access("/usr/bin/lzop", X_OK) == 0; }

TEST(LzoPeer, DecompressesWhatLzopMakes)
{
    if (!have_lzop())
        GTEST_SKIP() << "lzop not installed";
    for (const char *level : { "-1", "-3", "-9" })
        for (auto &[name, data] : corpus()) {
            SCOPED_TRACE(std::string(level) + " " + name);
            bytes file;
            ASSERT_TRUE(run(std::string("lzop -c ") + level, data, &file));
            std::vector<std::pair<bytes, size_t>> blocks;
            ASSERT_TRUE(lzop_blocks(file, &blocks));
            bytes all;
            for (auto &[packed, dlen] : blocks) {
                // Equal lengths mark a stored block, which must not go through the decompressor.
                if (packed.size() == dlen) {
                    all.insert(all.end(), packed.begin(), packed.end()); // stored
                    continue;
                }
                bytes out;
                ASSERT_EQ(decompress(packed, dlen, &out), LZO_E_OK);
                ASSERT_EQ(out.size(), dlen);
                all.insert(all.end(), out.begin(), out.end());
            }
            EXPECT_TRUE(all == data);
        }
}

TEST(LzoPeer, LzopDecompressesWhatWeMake)
{
    if (!have_lzop())
        GTEST_SKIP() << "lzop not installed";
    for (auto &[name, data] : corpus()) {
        SCOPED_TRACE(name);
        // lzop's blocks are at most 256 KiB.
        std::vector<std::pair<bytes, bytes>> blocks;
        // The 300000 zeros become two blocks, 262144 and 37856 bytes, each compressed on its own
        // without matches into the other.
        for (size_t off = 0; off < data.size(); off += 256 * 1024) {
            bytes plain(data.begin() + off, data.begin() + std::min(data.size(), off + 256 * 1024));
            blocks.push_back({ plain, compress(variants[0], plain) });
        }
        bytes out;
        ASSERT_TRUE(run("lzop -d -c", lzop_wrap(blocks), &out));
        EXPECT_TRUE(out == data);
    }
}

} // namespace
