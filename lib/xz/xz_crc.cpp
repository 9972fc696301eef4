// The checks of the .xz format: CRC32 (table driven; the table is built once
// at start-up, so it costs zero-initialised data, not stored bytes) and
// CRC64 (bit by bit, only used for streams made with that check).
#include "xz_private.h"

namespace {
uint32_t crc32_table[256];
}

extern "C" void xz_crc32_init(void)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r = i;
        for (int k = 0; k < 8; k++)
            r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1)));
        crc32_table[i] = r;
    }
}

extern "C" uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc)
{
    crc = ~crc;
    for (size_t i = 0; i < size; i++)
        crc = crc32_table[(uint8_t)crc ^ buf[i]] ^ (crc >> 8);
    return ~crc;
}

namespace xz {

uint64_t crc64(const uint8_t *buf, size_t size, uint64_t crc)
{
    const uint64_t poly = 0xC96C5795D7870F42ull;
    crc = ~crc;
    for (size_t i = 0; i < size; i++) {
        crc ^= buf[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (poly & (0ull - (crc & 1)));
    }
    return ~crc;
}

} // namespace xz
