// CRC-CCITT: the bit-reflected form (polynomial 0x8408, as the PPP frame
// check sequence uses it) and the non-reflected form (polynomial 0x1021).
// Neither inverts the register: callers choose the start value (0xffff
// for the PPP FCS) and complement the result when their format asks.
#pragma once

#include <kavro/types.h>

extern const u16 crc_ccitt_table[256];
extern const u16 crc_ccitt_false_table[256];

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
u16 crc_ccitt_false(u16 crc, const u8 *buffer, size_t len);

static inline u16 crc_ccitt_byte(u16 crc, u8 c) { return (u16)((crc >> 8) ^ crc_ccitt_table[(crc ^ c) & 0xff]); }
