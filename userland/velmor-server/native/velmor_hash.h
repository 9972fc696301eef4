// The web interface's 32-bit string hash (Hsieh's SuperFastHash): the keys
// of translation catalogs, and of the index cache's file name.
#pragma once
#include <cstddef>
#include <cstdint>

inline uint32_t velmor_hash(const char *data, size_t len, uint32_t hash) {
    auto get16 = [](const char *p) {
        return (uint32_t)(unsigned char)p[0] | (uint32_t)(unsigned char)p[1] << 8;
    };
    if (!data || len == 0) return 0;
    size_t rem = len & 3;
    for (size_t n = len >> 2; n > 0; n--) {
        hash += get16(data);
        uint32_t tmp = (get16(data + 2) << 11) ^ hash;
        hash = (hash << 16) ^ tmp;
        data += 4;
        hash += hash >> 11;
    }
    switch (rem) {
    case 3:
        hash += get16(data);
        hash ^= hash << 16;
        hash ^= (uint32_t)(int32_t)(signed char)data[2] << 18;
        hash += hash >> 11;
        break;
    case 2:
        hash += get16(data);
        hash ^= hash << 11;
        hash += hash >> 17;
        break;
    case 1:
        hash += (uint32_t)(int32_t)(signed char)data[0];
        hash ^= hash << 10;
        hash += hash >> 1;
        break;
    }
    hash ^= hash << 3;
    hash += hash >> 5;
    hash ^= hash << 4;
    hash += hash >> 17;
    hash ^= hash << 25;
    hash += hash >> 6;
    return hash;
}
