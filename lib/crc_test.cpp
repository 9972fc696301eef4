/*
 * Tests the CRC and SipHash routines against known results and against slower or equivalent ways
 * to get the same value. The CRCs are compared with published check values, a bit-by-bit loop and
 * explicit zero bytes. For the hashes, the fixed-size word forms must agree with the general form
 * over the same bytes.
 */
#include <kavro/crc.h>
#include <kavro/siphash.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

const u8 *check_text() { return (const u8 *)"123456789"; }

TEST(Crc, StandardCheckValues)
{
    // The inversion at both ends belongs to the caller; crc32_le works on the raw state.
    EXPECT_EQ(crc32_le(0xffffffffu, check_text(), 9) ^ 0xffffffffu, 0xCBF43926u);
    EXPECT_EQ(crc16(0, check_text(), 9), 0xBB3Du);
    EXPECT_EQ(__crc32c_le(0xffffffffu, check_text(), 9) ^ 0xffffffffu, 0xE3069283u);
    // CRC-32 big-endian, seed all ones, no final inversion.
    EXPECT_EQ(crc32_be(0xffffffffu, check_text(), 9), 0x0376E6E7u);
    EXPECT_EQ(crc16_table[1], 0xC0C1u);
}

// The sliced code takes single bytes until the rest is a multiple of four, then whole words.
// Length 3 uses bytes only, 64 words only, and 255 three bytes and then 63 words. The furthest
// read ends at 3 + 255 = 258, within the 300 bytes.
TEST(Crc, SlicedEqualsBytewiseAtEveryAlignmentAndLength)
{
    std::mt19937 rng(7);
    std::vector<u8> data(300);
    for (auto &b : data)
        b = (u8)rng();
    auto bytewise = [](u32 crc, const u8 *p, size_t n, u32 poly) {
        while (n--) {
            crc ^= *p++;
            for (int k = 0; k < 8; k++)
                crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
        }
        return crc;
    };
    for (size_t off = 0; off < 4; off++)
        for (size_t len : {0u, 1u, 3u, 4u, 5u, 31u, 64u, 255u}) {
            EXPECT_EQ(crc32_le(~0u, data.data() + off, len), bytewise(~0u, data.data() + off, len, 0xedb88320u));
            EXPECT_EQ(__crc32c_le(~0u, data.data() + off, len),
                      bytewise(~0u, data.data() + off, len, 0x82f63b78u));
        }
}

// The shift multiplies the CRC by a power of x instead of reading data, yet must equal feeding n
// zero bytes. For n = 0 it has to return the CRC unchanged.
TEST(Crc, ShiftEqualsAppendingZeros)
{
    const u8 zeros[100] = {};
    for (size_t n : {0u, 1u, 7u, 64u, 100u}) {
        u32 base = crc32_le(0x12345678u, check_text(), 9);
        EXPECT_EQ(crc32_le_shift(base, n), crc32_le(base, zeros, n)) << n;
        u32 basec = __crc32c_le(0x9abcdef0u, check_text(), 9);
        EXPECT_EQ(__crc32c_le_shift(basec, n), __crc32c_le(basec, zeros, n)) << n;
    }
}

TEST(Siphash, ReferenceVectorAndWordForms)
{
    siphash_key_t key;
    u8 kb[16];
    for (int i = 0; i < 16; i++)
        kb[i] = (u8)i;
    memcpy(&key, kb, 16);
    u8 msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = (u8)i;
    // The published SipHash-2-4 vectors for the key 00..0f.
    EXPECT_EQ(__siphash_unaligned(msg, 0, &key), 0x726fdb47dd0e0e31ull);
    // Fifteen bytes make one full 8-byte word and a 7-byte tail, which covers the path for
    // leftovers.
    EXPECT_EQ(__siphash_unaligned(msg, 15, &key), 0xa129ca6149be45e5ull);
    // The words are copied from msg, so both forms hash the same bytes in memory.
    u64 w[4];
    memcpy(w, msg, 32);
    EXPECT_EQ(siphash_1u64(w[0], &key), __siphash_unaligned(msg, 8, &key));
    EXPECT_EQ(siphash_2u64(w[0], w[1], &key), __siphash_unaligned(msg, 16, &key));
    EXPECT_EQ(siphash_3u64(w[0], w[1], w[2], &key), __siphash_unaligned(msg, 24, &key));
    EXPECT_EQ(siphash_4u64(w[0], w[1], w[2], w[3], &key), __siphash_unaligned(msg, 32, &key));
    u32 v[3];
    memcpy(v, msg, 12);
    EXPECT_EQ(siphash_1u32(v[0], &key), __siphash_unaligned(msg, 4, &key));
    EXPECT_EQ(siphash_3u32(v[0], v[1], v[2], &key), __siphash_unaligned(msg, 12, &key));

    hsiphash_key_t hkey;
    // These are the key bytes 00 to 07 read as little-endian 32-bit words.
    u32 hk[2] = {0x03020100u, 0x07060504u};
    hkey.key[0] = hk[0];
    hkey.key[1] = hk[1];
    u32 x[4];
    memcpy(x, msg, 16);
    EXPECT_EQ(hsiphash_1u32(x[0], &hkey), __hsiphash_unaligned(msg, 4, &hkey));
    EXPECT_EQ(hsiphash_2u32(x[0], x[1], &hkey), __hsiphash_unaligned(msg, 8, &hkey));
    EXPECT_EQ(hsiphash_3u32(x[0], x[1], x[2], &hkey), __hsiphash_unaligned(msg, 12, &hkey));
    EXPECT_EQ(hsiphash_4u32(x[0], x[1], x[2], x[3], &hkey), __hsiphash_unaligned(msg, 16, &hkey));
    // One byte more must change the hash.
    EXPECT_NE(__hsiphash_unaligned(msg, 3, &hkey), __hsiphash_unaligned(msg, 4, &hkey));
}

} // namespace
