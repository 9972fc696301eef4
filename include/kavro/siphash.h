// SipHash-2-4 (64-bit result) and HalfSipHash-2-4 (32-bit result) over
// 32- and 64-bit words with a 128-bit key.
#pragma once

#include <kavro/types.h>

// Declares two families of keyed hashes, told apart by key type so that a key of one cannot be
// passed to the other. The numbered forms take their words by value, and the unaligned forms take
// a pointer and a length.
struct siphash_key_t {
    u64 key[2];
};
struct hsiphash_key_t {
    // The width follows the machine word: 64 bits of key where unsigned long is 32 bits, 128 where
    // it is 64.
    unsigned long key[2];
};

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);
u64 siphash_1u64(u64 a, const siphash_key_t *key);
u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key);
u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key);
u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key);
u64 siphash_1u32(u32 a, const siphash_key_t *key);
u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key);

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key);
u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key);
u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key);
u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key);
