// The ARM branch converter: the encoder turned the 24-bit word offsets of
// BL instructions (condition "always", opcode byte 0xEB) into absolute
// targets so that repeated calls compress better; decoding turns them back.
#include "xz_private.h"

namespace xz {

void bcj_arm_decode(uint8_t *buf, size_t size, uint32_t start)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (buf[i + 3] != 0xEB)
            continue;
        uint32_t src = ((uint32_t)buf[i + 2] << 16) | ((uint32_t)buf[i + 1] << 8) | buf[i];
        src <<= 2;
        uint32_t dest = src - (start + (uint32_t)i + 8);
        dest >>= 2;
        buf[i] = (uint8_t)dest;
        buf[i + 1] = (uint8_t)(dest >> 8);
        buf[i + 2] = (uint8_t)(dest >> 16);
    }
}

} // namespace xz
