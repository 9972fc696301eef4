// Byte order of this little-endian machine: network (big-endian) values
// to and from the processor's order.
#pragma once

#include <kavro/types.h>

// A byte swap is its own inverse, so both directions share one body: 0x1234 becomes 0x3412 and
// back.
static constexpr inline u16 cpu_to_be16(u16 x) { return __builtin_bswap16(x); }
static constexpr inline u16 be16_to_cpu(u16 x) { return __builtin_bswap16(x); }
static constexpr inline u32 cpu_to_be32(u32 x) { return __builtin_bswap32(x); }
static constexpr inline u32 be32_to_cpu(u32 x) { return __builtin_bswap32(x); }
static constexpr inline u64 cpu_to_be64(u64 x) { return __builtin_bswap64(x); }
static constexpr inline u64 be64_to_cpu(u64 x) { return __builtin_bswap64(x); }
// Reading single bytes lets p have any alignment and needs no swap: bytes 12 34 give 0x1234.
static inline u16 get_unaligned_be16(const void *p)
{
    const u8 *b = (const u8 *)p;
    return (u16)(b[0] << 8 | b[1]);
}
static inline u32 get_unaligned_be32(const void *p)
{
    const u8 *b = (const u8 *)p;
    // Without the cast, b[0] would promote to signed int, and a byte of 0x80 or more would shift
    // into the sign bit.
    return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline void put_unaligned_be16(u16 v, void *p)
{
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p)
{
    u8 *b = (u8 *)p;
    // The highest byte goes to the lowest address; exactly four bytes are written.
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}
