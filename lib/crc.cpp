// CRC-16, CRC-32 (little- and big-endian) and CRC-32C. The tables are built
// at compile time by the standard rule; the 32-bit little-endian variants
// use four slices so that a word is processed per step.
#include <kavro/crc.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320u;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78u;
constexpr u32 CRC32_POLY_BE = 0x04c11db7u;

struct sliced_table {
    u32 t[4][256];
};

constexpr sliced_table make_le_table(u32 poly)
{
    sliced_table s{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ ((c & 1) ? poly : 0);
        s.t[0][i] = c;
    }
    for (u32 i = 0; i < 256; i++)
        for (int k = 1; k < 4; k++)
            s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 0xff];
    return s;
}

struct be_table {
    u32 t[256];
};

constexpr be_table make_be_table()
{
    be_table s{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c << 1) ^ ((c & 0x80000000u) ? CRC32_POLY_BE : 0);
        s.t[i] = c;
    }
    return s;
}

struct crc16_tab {
    u16 t[256];
};

constexpr crc16_tab make_crc16_table()
{
    crc16_tab s{};
    for (u32 i = 0; i < 256; i++) {
        u16 c = (u16)i;
        for (int k = 0; k < 8; k++)
            c = (u16)((c >> 1) ^ ((c & 1) ? 0xa001u : 0));
        s.t[i] = c;
    }
    return s;
}

constinit const sliced_table crc32_le_tab = make_le_table(CRC32_POLY_LE);
constinit const sliced_table crc32c_le_tab = make_le_table(CRC32C_POLY_LE);
constinit const be_table crc32_be_tab = make_be_table();
constexpr crc16_tab crc16_built = make_crc16_table();

u32 crc_le_sliced(const sliced_table &tab, u32 crc, const u8 *p, size_t len)
{
    // Byte steps until the rest is a whole number of words.
    while (len & 3) {
        crc = (crc >> 8) ^ tab.t[0][(crc ^ *p++) & 0xff];
        len--;
    }
    for (; len; len -= 4, p += 4) {
        crc ^= (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
        crc = tab.t[3][crc & 0xff] ^ tab.t[2][(crc >> 8) & 0xff] ^ tab.t[1][(crc >> 16) & 0xff] ^
              tab.t[0][crc >> 24];
    }
    return crc;
}

// Multiplication in GF(2) modulo the reflected polynomial.
u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
    u32 product = (x & 1) ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ ((product & 1) ? poly : 0);
        x >>= 1;
        if (x & 1)
            product ^= y;
    }
    return product;
}

// crc * x^(8 * len) modulo the polynomial: the CRC after `len` zero bytes.
u32 crc_shift(u32 crc, size_t len, u32 poly)
{
    // x^8 in the reflected representation, squared on each step.
    u32 power = 0x00800000u;
    u32 result = 0x80000000u; // x^0
    for (size_t n = len; n; n >>= 1) {
        if (n & 1)
            result = gf2_multiply(result, power, poly);
        power = gf2_multiply(power, power, poly);
    }
    return gf2_multiply(crc, result, poly);
}

} // namespace

constinit const u16 crc16_table[256] = {
#define R(i) crc16_built.t[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

u16 crc16(u16 crc, const u8 *data, size_t len)
{
    while (len--)
        crc = (u16)((crc >> 8) ^ crc16_table[(crc ^ *data++) & 0xff]);
    return crc;
}

u32 crc32_le(u32 crc, const u8 *data, size_t len) { return crc_le_sliced(crc32_le_tab, crc, data, len); }

u32 __crc32c_le(u32 crc, const u8 *data, size_t len) { return crc_le_sliced(crc32c_le_tab, crc, data, len); }

u32 crc32_be(u32 crc, const u8 *data, size_t len)
{
    while (len--)
        crc = (crc << 8) ^ crc32_be_tab.t[(crc >> 24) ^ *data++];
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return crc_shift(crc, len, CRC32C_POLY_LE); }
