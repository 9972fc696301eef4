// The decoder against streams made by the real xz: bit-exact output for a
// table of inputs and encoder settings, and the documented result for
// corrupt, truncated, foreign and unsupported streams.
#include "xz_test_util.h"

#include <kavro/xz.h>

#include <gtest/gtest.h>

namespace {

// What one decoder run gave: its result code, the output cut to the bytes produced, and how far
// into the input it read.
struct decoded {
    xz_ret ret;
    bytes out;
    size_t in_pos;
};

// Runs the whole input through a single xz_dec_run call with an output buffer of exactly out_size
// bytes. In single-call mode that buffer is also the dictionary, which is why the dictionary limit
// passed at creation is 0.
decoded decode(const bytes &in, size_t out_size)
{
    xz_crc32_init();
    decoded d{XZ_OK, bytes(out_size), 0};
    xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    EXPECT_NE(s, nullptr);
    xz_buf b{in.data(), 0, in.size(), d.out.data(), 0, d.out.size()};
    d.ret = xz_dec_run(s, &b);
    xz_dec_end(s);
    // b points into d.out, so the vector is cut only after the decoder has finished with it. After
    // a failure it keeps the part reported as produced.
    d.out.resize(b.out_pos);
    d.in_pos = b.in_pos;
    return d;
}

struct roundtrip_case {
    const char *kind;
    size_t size;
    const char *options;
};

std::ostream &operator<<(std::ostream &o, const roundtrip_case &c)
{
    return o << c.kind << "/" << c.size << "/" << c.options;
}

class XzRoundTrip : public ::testing::TestWithParam<roundtrip_case> {};

TEST_P(XzRoundTrip, DecodesBitExactly)
{
    const auto &c = GetParam();
    // The seed follows from the size, so a failing case can be repeated with the very same bytes.
    bytes data = make_data(c.kind, c.size, (uint32_t)c.size + 7);
    bytes stream = xz_compress(data, c.options);
    // Exactly the size, and with room to spare: both must work.
    for (size_t room : {data.size(), data.size() + 4096}) {
        decoded d = decode(stream, room);
        ASSERT_EQ(d.ret, XZ_STREAM_END) << c;
        // A decoder that stopped after the last block would still pass the data comparison; the
        // full input position shows that index and footer were read too.
        ASSERT_EQ(d.in_pos, stream.size());
        ASSERT_EQ(d.out.size(), data.size());
        ASSERT_TRUE(d.out == data) << c;
    }
}

// The setting whose block header FirmwarePayloadLayout pins down byte by byte. Other tests reuse
// it, so their truncated and damaged inputs also carry the ARM filter.
const char *const FW = "--format=xz --check=crc32 --arm --lzma2=dict=32MiB";

INSTANTIATE_TEST_SUITE_P(
    Streams, XzRoundTrip,
    ::testing::Values(
        roundtrip_case{"zeros", 0, "--check=crc32"},
        roundtrip_case{"zeros", 0, FW},
        roundtrip_case{"text", 1, "--check=crc32"},
        roundtrip_case{"text", 3, FW}, // shorter than one ARM word
        roundtrip_case{"text", 100, "--check=none"},
        roundtrip_case{"code", 4096, FW},
        roundtrip_case{"code", 4098, "--check=crc64 --arm --lzma2"},
        roundtrip_case{"text", 70000, "--check=crc64"},
        roundtrip_case{"random", 70000, "--check=crc32"}, // stored chunks
        roundtrip_case{"zeros", 3 << 20, FW},             // chunks of 2 MiB
        roundtrip_case{"code", 3 << 20, FW},
        roundtrip_case{"mixed", 5 << 20, FW},
        roundtrip_case{"mixed", 5 << 20, "--check=crc32 -0"},
        roundtrip_case{"mixed", 1 << 20, "--check=crc32 -9e"},
        roundtrip_case{"text", 300000, "--check=crc32 --lzma2=lc=0,lp=4,pb=4"},
        roundtrip_case{"code", 300000, "--check=crc32 --arm --lzma2=lc=4,lp=0,pb=0"},
        roundtrip_case{"code", 300000, "--check=crc32 --arm --lzma2=lc=1,lp=2,pb=2,mode=fast"},
        // Several blocks, each with its own filter position and dictionary.
        roundtrip_case{"mixed", 2 << 20, "--check=crc32 --arm --lzma2=preset=6 --block-size=300000"},
        roundtrip_case{"text", 100000, "--check=crc32 --block-size=1000"}));

TEST(XzDecode, FirmwarePayloadLayout)
{
    // The block layout of the firmware's payload: a 12-byte block header
    // with two filters, ARM (0x07, no properties) then LZMA2 (0x21, 0x1A).
    bytes data = make_data("code", 64 << 10, 3);
    bytes stream = xz_compress(data, FW);
    // The first byte counts four-byte units less one: (2 + 1) * 4 = 12 bytes. The second announces
    // two filters, each given as id, property length and properties. 0x1A is 26 and encodes the 32
    // MiB dictionary as 2 << (26 / 2 + 11). The final zero pads the header before its CRC.
    const bytes header = {0x02, 0x01, 0x07, 0x00, 0x21, 0x01, 0x1A, 0x00};
    ASSERT_GT(stream.size(), 24u);
    EXPECT_TRUE(bytes(stream.begin() + 12, stream.begin() + 20) == header);
    decoded d = decode(stream, data.size());
    ASSERT_EQ(d.ret, XZ_STREAM_END);
    EXPECT_TRUE(d.out == data);
    // Without the converter the BL words would come out as absolute targets.
    bytes plain = xz_compress(data, "--check=crc32");
    EXPECT_TRUE(decode(plain, data.size()).out == data);
}

TEST(XzDecode, IgnoresBytesAfterTheStream)
{
    bytes data = make_data("text", 5000);
    bytes stream = xz_compress(data, FW);
    size_t len = stream.size();
    for (uint8_t b : {0xA8, 0x41, 0x94, 0x01})
        stream.push_back(b);
    decoded d = decode(stream, data.size());
    ASSERT_EQ(d.ret, XZ_STREAM_END);
    // The position stops where the footer ended, so a caller can find what follows the stream.
    EXPECT_EQ(d.in_pos, len);
    EXPECT_TRUE(d.out == data);
}

TEST(XzDecode, OutputTooSmallIsABufferError)
{
    bytes data = make_data("text", 100000);
    bytes stream = xz_compress(data, FW);
    for (size_t room : {(size_t)0, (size_t)1, data.size() / 2, data.size() - 1})
        EXPECT_EQ(decode(stream, room).ret, XZ_BUF_ERROR) << room;
}

TEST(XzDecode, WrongMagicIsAFormatError)
{
    bytes data = make_data("text", 1000);
    bytes stream = xz_compress(data, FW);
    for (size_t i = 0; i < 6; i++) {
        bytes s = stream;
        s[i] ^= 0x20;
        EXPECT_EQ(decode(s, data.size()).ret, XZ_FORMAT_ERROR) << i;
    }
    bytes gzip = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decode(gzip, 100).ret, XZ_FORMAT_ERROR);
    // Only five bytes are given, yet the wrong fifth one decides: a mismatch outranks running out
    // of input.
    EXPECT_EQ(decode(bytes{0xFD, '7', 'z', 'X', 'Y'}, 100).ret, XZ_FORMAT_ERROR);
}

TEST(XzDecode, TruncatedStreamsNeverSucceed)
{
    bytes data = make_data("mixed", 200000);
    bytes stream = xz_compress(data, FW);
    // The first 64 lengths are tried one by one, which cuts the stream header and block header at
    // each of their bytes. After that the stride is 97: 64, 161, 258 and so on.
    for (size_t cut = 0; cut < stream.size(); cut += (cut < 64 || cut + 64 > stream.size()) ? 1 : 97) {
        bytes s(stream.begin(), stream.begin() + (long)cut);
        // The output has its full size here, so XZ_BUF_ERROR stands for input that ran out and not
        // for missing room.
        xz_ret r = decode(s, data.size()).ret;
        EXPECT_TRUE(r == XZ_BUF_ERROR || r == XZ_DATA_ERROR) << "cut at " << cut << " gave " << r;
    }
}

TEST(XzDecode, EveryFlippedBitIsDetected)
{
    bytes data = make_data("code", 3000, 9);
    bytes stream = xz_compress(data, FW);
    for (size_t i = 0; i < stream.size(); i++) {
        for (int bit = 0; bit < 8; bit++) {
            bytes s = stream;
            s[i] ^= (uint8_t)(1 << bit);
            xz_ret r = decode(s, data.size() + 100).ret;
            EXPECT_NE(r, XZ_STREAM_END) << "byte " << i << " bit " << bit;
            EXPECT_NE(r, XZ_OK);
        }
    }
}

// Recomputes the CRC32 of the two stream flag bytes at 6 and 7 and stores it little-endian in
// bytes 8 to 11. Without it a changed flag would look like a damaged header instead of an
// unsupported setting.
void fix_header_crc(bytes &s)
{
    uint32_t crc = xz_crc32(&s[6], 2, 0);
    for (int i = 0; i < 4; i++)
        s[8 + i] = (uint8_t)(crc >> (8 * i));
}

TEST(XzDecode, UnsupportedSettingsAreOptionErrors)
{
    bytes data = make_data("code", 20000);
    struct {
        const char *options;
    } cases[] = {
        {"--check=sha256"},
        {"--check=crc32 --x86 --lzma2"},
        {"--check=crc32 --delta=dist=4 --lzma2"},
        {"--check=crc32 --armthumb --lzma2"},
        {"--check=crc32 --arm --x86 --lzma2"},
    };
    for (const auto &c : cases) {
        bytes stream = xz_compress(data, c.options);
        EXPECT_EQ(decode(stream, data.size()).ret, XZ_OPTIONS_ERROR) << c.options;
    }
    // Reserved stream flags with a matching header CRC.
    bytes stream = xz_compress(data, FW);
    bytes s = stream;
    s[6] = 0x01;
    fix_header_crc(s);
    EXPECT_EQ(decode(s, data.size()).ret, XZ_OPTIONS_ERROR);
    s = stream;
    // The low four bits of this byte select the check type; 0x10 sets one of the reserved bits
    // above them.
    s[7] = 0x10;
    fix_header_crc(s);
    EXPECT_EQ(decode(s, data.size()).ret, XZ_OPTIONS_ERROR);
}

TEST(XzDecode, OnlySingleCallModeIsBuilt)
{
    // The refusal comes at creation, as a null pointer, and not at the first run.
    EXPECT_EQ(xz_dec_init(XZ_PREALLOC, 1 << 20), nullptr);
    EXPECT_EQ(xz_dec_init(XZ_DYNALLOC, 1 << 20), nullptr);
}

TEST(XzCrc32, KnownValues)
{
    xz_crc32_init();
    const uint8_t check[] = "123456789";
    EXPECT_EQ(xz_crc32(check, 9, 0), 0xCBF43926u);
    // Empty input returns the starting value unchanged, here 0.
    EXPECT_EQ(xz_crc32(check, 0, 0), 0u);
    // Continuation equals one pass.
    EXPECT_EQ(xz_crc32(check + 4, 5, xz_crc32(check, 4, 0)), 0xCBF43926u);
}

} // namespace
