// CRC-CCITT tables, generated at compile time, and the byte-wise updates.
#include <kavro/crc-ccitt.h>

namespace {

struct table16 {
    u16 t[256];
};

// Least significant bit first: the byte sits in the low bits and each step shifts right. For i = 1
// the steps are 0x8408, 0x4204, 0x2102, 0x1081, 0x8c48, 0x4624, 0x2312 and 0x1189.
constexpr table16 make_reflected(u16 poly)
{
    table16 r{};
    for (unsigned i = 0; i < 256; i++) {
        u16 c = (u16)i;
        for (int k = 0; k < 8; k++)
            c = (u16)((c & 1) ? (c >> 1) ^ poly : c >> 1);
        r.t[i] = c;
    }
    return r;
}

// Most significant bit first: for i = 1, seven shifts take 0x0100 to 0x8000, and the eighth pushes
// that bit out and leaves poly, 0x1021.
constexpr table16 make_normal(u16 poly)
{
    table16 r{};
    for (unsigned i = 0; i < 256; i++) {
        u16 c = (u16)(i << 8);
        for (int k = 0; k < 8; k++)
            c = (u16)((c & 0x8000) ? (c << 1) ^ poly : c << 1);
        r.t[i] = c;
    }
    return r;
}

constexpr table16 reflected = make_reflected(0x8408);
constexpr table16 normal = make_normal(0x1021);
static_assert(reflected.t[1] == 0x1189);
static_assert(normal.t[1] == 0x1021);

} // namespace

// Exported as plain arrays with the generated contents.
#define CRC_TABLE_ROW(tab, i) tab.t[i], tab.t[i + 1], tab.t[i + 2], tab.t[i + 3], tab.t[i + 4], tab.t[i + 5], \
    tab.t[i + 6], tab.t[i + 7]
#define CRC_TABLE_64(tab, i) CRC_TABLE_ROW(tab, i), CRC_TABLE_ROW(tab, i + 8), CRC_TABLE_ROW(tab, i + 16), \
    CRC_TABLE_ROW(tab, i + 24), CRC_TABLE_ROW(tab, i + 32), CRC_TABLE_ROW(tab, i + 40), CRC_TABLE_ROW(tab, i + 48), \
    CRC_TABLE_ROW(tab, i + 56)
#define CRC_TABLE(tab) { CRC_TABLE_64(tab, 0), CRC_TABLE_64(tab, 64), CRC_TABLE_64(tab, 128), CRC_TABLE_64(tab, 192) }

const u16 crc_ccitt_table[256] = CRC_TABLE(reflected);
const u16 crc_ccitt_false_table[256] = CRC_TABLE(normal);

// The seed and any final inversion are the caller's business, so a result can be fed back in to
// continue over the next piece.
u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = crc_ccitt_byte(crc, *buffer++);
    return crc;
}

u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len)
{
    // The shift is done in int, so the cast is needed to drop the bits above 16.
    while (len--)
        crc = (u16)((crc << 8) ^ crc_ccitt_false_table[((crc >> 8) ^ *buffer++) & 0xff]);
    return crc;
}
