// Table-driven CRCs: CRC-16 (reflected 0xA001), CRC-32 little-endian
// (reflected 0xEDB88320), CRC-32C (reflected 0x82F63B78) and CRC-32
// big-endian (0x04C11DB7). No pre- or post-inversion: callers pass the seed
// and invert the result themselves where their format asks for it.
#pragma once

#include <kavro/types.h>

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const u8 *data, size_t len);
u32 crc32_le(u32 crc, const u8 *data, size_t len);
u32 crc32_be(u32 crc, const u8 *data, size_t len);
u32 __crc32c_le(u32 crc, const u8 *data, size_t len);
// The CRC of the data followed by `len` zero bytes, given the CRC of the
// data alone.
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
