// CRC-CCITT in both forms and CRC-32C through the crypto layer: check
// values, table entries, the PPP residue, and random data against a
// bit-serial reference and Python's binascii.
#include <kavro/crc-ccitt.h>
#include <kavro/crc32c.h>
#include <kavro/crypto.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The array also holds a closing NUL, so the tests pass a length of 9, not its size.
const u8 check[] = "123456789";

// Works bit by bit without a table, so a wrong table entry cannot cancel out in the comparison.
u16 ccitt_bitwise(u16 crc, const u8 *p, size_t n)
{
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (u16)((crc >> 1) ^ 0x8408) : (u16)(crc >> 1);
    }
    return crc;
}

TEST(CrcCcitt, CheckValuesAndTables)
{
    EXPECT_EQ(crc_ccitt_table[0], 0x0000);
    EXPECT_EQ(crc_ccitt_table[1], 0x1189);
    EXPECT_EQ(crc_ccitt_table[255], 0x0f78);
    EXPECT_EQ(crc_ccitt_false_table[1], 0x1021);
    EXPECT_EQ(crc_ccitt_false_table[255], 0x1ef0);
    EXPECT_EQ(crc_ccitt(0xffff, check, 9), 0x6f91);
    // The complement is computed in int and sets the upper bits; without the cast it would not
    // equal 0x906e.
    EXPECT_EQ((u16)~crc_ccitt(0xffff, check, 9), 0x906e);
    EXPECT_EQ(crc_ccitt_false(0xffff, check, 9), 0x29b1);
    EXPECT_EQ(crc_ccitt(0, nullptr, 0), 0);
}

// Running the CRC over data plus its own inverted CRC gives one constant, 0xf0b8, whatever the
// data or length. A receiver can thus check a frame without cutting off the last two bytes.
TEST(CrcCcitt, FrameWithItsFcsLeavesTheResidue)
{
    std::mt19937 rng(7);
    for (size_t len : { 1, 9, 64, 1500 }) {
        std::vector<u8> frame(len);
        for (auto &b : frame)
            b = (u8)rng();
        u16 fcs = (u16)~crc_ccitt(0xffff, frame.data(), frame.size());
        frame.push_back((u8)fcs); // least significant byte first
        frame.push_back((u8)(fcs >> 8));
        EXPECT_EQ(crc_ccitt(0xffff, frame.data(), frame.size()), 0xf0b8) << len;
        EXPECT_EQ(crc_ccitt(0x1234, frame.data(), frame.size()), ccitt_bitwise(0x1234, frame.data(), frame.size()));
    }
}

TEST(CrcCcitt, FalseFormMatchesPythonBinascii)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(11);
    std::vector<u8> data(777);
    for (auto &b : data)
        b = (u8)rng();
    std::string hexs;
    char tmp[3];
    for (u8 b : data) {
        snprintf(tmp, sizeof tmp, "%02x", b);
        hexs += tmp;
    }
    // crc_hqx uses the same polynomial, 0x1021, takes the seed as its second argument and does not
    // invert, so the two results compare directly.
    std::string cmd = "/usr/bin/python3 -c 'import binascii,sys; print(binascii.crc_hqx(bytes.fromhex(sys.argv[1]), 0x1d0f))' " + hexs;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    unsigned v = 0;
    int n = fscanf(p, "%u", &v);
    pclose(p);
    // popen succeeds once the shell starts, so a missing python3 shows up only here, as output
    // without a number.
    if (n != 1)
        GTEST_SKIP() << "python3 not available";
    EXPECT_EQ(crc_ccitt_false(0x1d0f, data.data(), data.size()), v);
}

TEST(Libcrc32c, ThroughTheCryptoLayer)
{
    ASSERT_EQ(crypto_builtin_init(), 0);
    ASSERT_EQ(libcrc32c_mod_init(), 0);
    EXPECT_STREQ(crc32c_impl(), "crc32c-generic");
    // crc32c does not invert by itself: the caller passes ~0u and inverts the result.
    EXPECT_EQ(~crc32c(~0u, check, 9), 0xe3069283u);
    // Chained over pieces, the same as in one go.
    u32 c = crc32c(~0u, check, 4);
    // Since c is still the raw state, it can serve as the seed for the remaining five bytes.
    c = crc32c(c, check + 4, 5);
    EXPECT_EQ(~c, 0xe3069283u);
    EXPECT_EQ(crc32c(0x12345678, nullptr, 0), 0x12345678u);
    libcrc32c_mod_fini();
}

} // namespace
