// SipHash-2-4 and HalfSipHash-2-4 by their published definitions. The word
// forms hash the words' little-endian bytes, so they equal the byte form
// over the same bytes.
#include <kavro/siphash.h>

namespace {

// Computes keyed 64-bit and 32-bit hashes by feeding a message word by word into a four-word
// state. Each entry point builds a state from the key, passes full words to block, and ends with
// finish, whose last word carries the message length in its top byte and leftover bytes below. The
// fixed-size forms build by hand the same words that the byte forms would load from memory. The
// 32-bit half follows the same path with 4-byte words.
inline u64 rol64(u64 v, int s) { return (v << s) | (v >> (64 - s)); }
// The shift must stay within 1 to 31, since 0 would shift right by the full width, which is
// undefined. The rounds pass constants from 5 to 16.
inline u32 rol32(u32 v, int s) { return (v << s) | (v >> (32 - s)); }

struct sip_state {
    u64 v0, v1, v2, v3;

    explicit sip_state(const siphash_key_t *k)
        : v0(0x736f6d6570736575ull ^ k->key[0]), v1(0x646f72616e646f6dull ^ k->key[1]),
          v2(0x6c7967656e657261ull ^ k->key[0]), v3(0x7465646279746573ull ^ k->key[1])
    {
    }
    void round()
    {
        v0 += v1; v1 = rol64(v1, 13); v1 ^= v0; v0 = rol64(v0, 32);
        v2 += v3; v3 = rol64(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rol64(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rol64(v1, 17); v1 ^= v2; v2 = rol64(v2, 32);
    }
    // The word enters v3 before the two rounds and v0 after them, so both steps must use the same
    // m.
    void block(u64 m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // The closing word is absorbed like any other, then v2 is altered and four more rounds run.
    // This changes the state, so one object serves one message.
    u64 finish(u64 last)
    {
        block(last);
        v2 ^= 0xff;
        round(); round(); round(); round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

struct hsip_state {
    u32 v0, v1, v2, v3;

    // Only the low 32 bits of each key word take part.
    explicit hsip_state(const hsiphash_key_t *k)
        : v0(0 ^ (u32)k->key[0]), v1(0 ^ (u32)k->key[1]), v2(0x6c796765u ^ (u32)k->key[0]),
          v3(0x74656462u ^ (u32)k->key[1])
    {
    }
    void round()
    {
        v0 += v1; v1 = rol32(v1, 5); v1 ^= v0; v0 = rol32(v0, 16);
        v2 += v3; v3 = rol32(v3, 8); v3 ^= v2;
        v0 += v3; v3 = rol32(v3, 7); v3 ^= v0;
        v2 += v1; v1 = rol32(v1, 13); v1 ^= v2; v2 = rol32(v2, 16);
    }
    void block(u32 m)
    {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    // Unlike the 64-bit form, the result folds just v1 and v3.
    u32 finish(u32 last)
    {
        block(last);
        v2 ^= 0xff;
        round(); round(); round(); round();
        return v1 ^ v3;
    }
};

// Starts at the highest byte, so p[0] ends up lowest: bytes 01 02 followed by zeros give 0x0201.
// Reading single bytes works at any alignment and on either host byte order.
u64 load_le64(const u8 *p)
{
    u64 v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

u32 load_le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

} // namespace

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
    const u8 *p = (const u8 *)data;
    sip_state s(key);
    size_t full = len & ~(size_t)7;
    for (size_t i = 0; i < full; i += 8)
        s.block(load_le64(p + i));
    // At most seven tail bytes fill bits 0 to 55, so they cannot reach the length above them. For
    // len 11, one block is absorbed, and the last word is 11 << 56 with p[8] to p[10] in its low
    // three bytes. Only the length modulo 256 survives the shift.
    u64 last = (u64)len << 56;
    for (size_t i = 0; i < (len & 7); i++)
        last |= (u64)p[full + i] << (8 * i);
    return s.finish(last);
}

u64 siphash_1u64(u64 a, const siphash_key_t *key)
{
    sip_state s(key);
    s.block(a);
    return s.finish(8ull << 56);
}

u64 siphash_2u64(u64 a, u64 b, const siphash_key_t *key)
{
    sip_state s(key);
    s.block(a);
    s.block(b);
    return s.finish(16ull << 56);
}

u64 siphash_3u64(u64 a, u64 b, u64 c, const siphash_key_t *key)
{
    sip_state s(key);
    s.block(a);
    s.block(b);
    s.block(c);
    return s.finish(24ull << 56);
}

u64 siphash_4u64(u64 a, u64 b, u64 c, u64 d, const siphash_key_t *key)
{
    sip_state s(key);
    s.block(a);
    s.block(b);
    s.block(c);
    s.block(d);
    return s.finish(32ull << 56);
}

u64 siphash_1u32(u32 a, const siphash_key_t *key)
{
    sip_state s(key);
    // Four bytes do not fill a 64-bit word, so the value travels as the tail beside the length and
    // no block comes first.
    return s.finish((4ull << 56) | a);
}

u64 siphash_3u32(u32 a, u32 b, u32 c, const siphash_key_t *key)
{
    sip_state s(key);
    // a comes first in memory, so it takes the low half of the word; c is the 4-byte tail.
    s.block((u64)b << 32 | a);
    return s.finish((12ull << 56) | c);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
    const u8 *p = (const u8 *)data;
    hsip_state s(key);
    size_t full = len & ~(size_t)3;
    for (size_t i = 0; i < full; i += 4)
        s.block(load_le32(p + i));
    // The same layout with up to three tail bytes: len 6 gives one block, then 6 << 24 with p[4]
    // and p[5] below it.
    u32 last = (u32)len << 24;
    for (size_t i = 0; i < (len & 3); i++)
        last |= (u32)p[full + i] << (8 * i);
    return s.finish(last);
}

u32 hsiphash_1u32(u32 a, const hsiphash_key_t *key)
{
    hsip_state s(key);
    // Here a u32 is a whole word, so it needs its own block and the last word holds nothing but
    // the length.
    s.block(a);
    return s.finish(4u << 24);
}

u32 hsiphash_2u32(u32 a, u32 b, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.block(a);
    s.block(b);
    return s.finish(8u << 24);
}

u32 hsiphash_3u32(u32 a, u32 b, u32 c, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.block(a);
    s.block(b);
    s.block(c);
    return s.finish(12u << 24);
}

u32 hsiphash_4u32(u32 a, u32 b, u32 c, u32 d, const hsiphash_key_t *key)
{
    hsip_state s(key);
    s.block(a);
    s.block(b);
    s.block(c);
    s.block(d);
    return s.finish(16u << 24);
}
