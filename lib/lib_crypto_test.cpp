// Published test vectors; the BLAKE2s digests come from Python's hashlib
// and the ChaCha block from openssl for the same inputs.
#include <kavro/errno.h>
#include <kavro/lib_crypto.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Takes two digits per byte; an odd digit at the end is ignored.
std::vector<u8> unhex(const std::string &h)
{
    std::vector<u8> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((u8)std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string hex(const u8 *p, size_t n)
{
    std::string s;
    // Two hex digits and the terminator that snprintf writes.
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST(Sha1, OneBlockOfAbc)
{
    // sha1_transform does no padding, so the block is padded by hand: the message, a 0x80 byte,
    // then zeros up to the length.
    u8 block[64] = {'a', 'b', 'c', 0x80};
    // The length is a big-endian 64-bit field at the end of the block; 3 bytes are 24 bits, which
    // fits in its last byte.
    block[63] = 24; // the message length in bits
    u32 digest[5], ws[SHA1_WORKSPACE_WORDS];
    sha1_init(digest);
    sha1_transform(digest, block, ws);
    EXPECT_EQ(digest[0], 0xa9993e36u);
    EXPECT_EQ(digest[1], 0x4706816au);
    EXPECT_EQ(digest[2], 0xba3e2571u);
    EXPECT_EQ(digest[3], 0x7850c26cu);
    EXPECT_EQ(digest[4], 0x9cd0d89du);
}

TEST(Blake2s, DigestsAcrossBlockBoundaries)
{
    // The lengths sit on and around the 64-byte block, where holding back the last full block
    // matters: 64 bytes must stay buffered for blake2s_final, while 65 force one compression
    // first.
    struct Case {
        size_t len;
        const char *plain, *keyed16;
    } cases[] = {
        {0, "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9", "9881f5423279891d5742261a168c1aa2"},
        {3, "ca943acca89a34cf4040cf8ea24147dd94ea62a49de8ef9a88af5272339927b3", "6ddd1429db63b762db6018999f96e39f"},
        {63, "de27df0e375d83c49f1af9ca8270f9f2fe7b70bf800fc01672db0e9746021ebf", "31c71fc0edd8a78e98124b245f63c8e4"},
        {64, "5377e4ff957bda4d4535f4879876b71a61056c4cec31e78397c66ec47a86a130", "e7b043fe67eab6e07d57d95453911cd0"},
        {65, "19b1b26fba093f4a670d8913e1b71cbb2916dfa701018cc6b05785c966593374", "4c26b84f803f716a1536a764b3a8c763"},
        {128, "83470c75afa23d90cd7659906e4b47daa278131fbb225241dd37a40fd5355ac7", "8cb86f5df269be147ac962990428f8ad"},
        {200, "46c215f5ea995be7077ae5b9e0ef1c28b2111fc213d0867ddc8f1b339362f5fc", "9466be274fd12e5d9bdaa61e2975cf01"},
    };
    for (auto &c : cases) {
        std::vector<u8> d(c.len);
        for (size_t i = 0; i < c.len; i++)
            d[i] = (u8)(i * 7 + 3);
        blake2s_state s;
        u8 out[32];
        blake2s_init(&s, 32);
        // Fed in uneven pieces.
        size_t pos = 0;
        // Steps run 1, 3, 7, 15, 31, 63 and so on, cut to what is left. For 200 bytes the sixth
        // piece covers 57 to 119 and so crosses a block edge inside one call. For length 0 the
        // loop does not run, which tests init followed directly by final.
        for (size_t step = 1; pos < c.len; step = step * 2 + 1) {
            size_t n = std::min(step, c.len - pos);
            blake2s_update(&s, d.data() + pos, n);
            pos += n;
        }
        blake2s_final(&s, out);
        EXPECT_EQ(hex(out, 32), c.plain) << c.len;
        u8 key[32];
        memset(key, 'k', 32);
        // Reuses the state that blake2s_final has cleared, and covers a key together with a
        // shortened digest.
        blake2s_init_key(&s, 16, key, 32);
        // The keyed message goes in as one call, unlike the pieces above. For length 0 this call
        // changes nothing and the key block is itself the last block.
        blake2s_update(&s, d.data(), c.len);
        blake2s_final(&s, out);
        EXPECT_EQ(hex(out, 16), c.keyed16) << c.len;
    }
}

TEST(Chacha, BlockAndHchacha)
{
    u32 state[16];
    chacha_init_consts(state);
    // Little-endian words of the key bytes 00 to 1f: i = 0 gives 0x03020100 and i = 1 gives
    // 0x07060504.
    for (int i = 0; i < 8; i++)
        state[4 + i] = 0x03020100u + 0x04040404u * (u32)i;
    // Word 12 is the block counter and words 13 to 15 are the nonce.
    state[12] = 1;
    state[13] = 0x09000000u;
    state[14] = 0x4a000000u;
    state[15] = 0;
    u8 stream[64];
    chacha_block_generic(state, stream, 20);
    EXPECT_EQ(hex(stream, 64), "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
                               "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // The block call must have advanced the counter from 1 to 2.
    EXPECT_EQ(state[12], 2u);

    u32 h[16], out[8];
    chacha_init_consts(h);
    for (int i = 0; i < 8; i++)
        h[4 + i] = 0x03020100u + 0x04040404u * (u32)i;
    // HChaCha has no counter: words 12 to 15 all hold nonce, here ending in the bytes 31 41 59 27.
    h[12] = 0x09000000u;
    h[13] = 0x4a000000u;
    h[14] = 0x00000000u;
    h[15] = 0x27594131u;
    hchacha_block_generic(h, out, 20);
    u8 bytes[32];
    // The result comes back as words, so they are written out low byte first to compare with the
    // published byte string.
    for (int i = 0; i < 8; i++)
        for (int k = 0; k < 4; k++)
            bytes[4 * i + k] = (u8)(out[i] >> (8 * k));
    EXPECT_EQ(hex(bytes, 32), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

TEST(Aes, Fips197Vectors)
{
    struct Case {
        const char *key, *cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    // One plaintext serves all three key sizes: 16, 24 and 32 bytes.
    auto plain = unhex("00112233445566778899aabbccddeeff");
    for (auto &c : cases) {
        auto key = unhex(c.key);
        crypto_aes_ctx ctx;
        ASSERT_EQ(aes_expandkey(&ctx, key.data(), (unsigned)key.size()), 0);
        u8 out[16], back[16];
        aes_encrypt(&ctx, out, plain.data());
        EXPECT_EQ(hex(out, 16), c.cipher);
        // Decrypts with the same expanded context, so the one key setup has to serve both
        // directions.
        aes_decrypt(&ctx, back, out);
        EXPECT_EQ(hex(back, 16), hex(plain.data(), 16));
    }
    crypto_aes_ctx ctx;
    u8 key[20] = {};
    // 20 bytes is no AES key size, so the expansion must refuse it.
    EXPECT_EQ(aes_expandkey(&ctx, key, 20), -EINVAL);
}

TEST(Arc4, KnownStreams)
{
    struct Case {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (auto &c : cases) {
        arc4_ctx ctx;
        ASSERT_EQ(arc4_setkey(&ctx, (const u8 *)c.key, (unsigned)strlen(c.key)), 0);
        std::vector<u8> out(strlen(c.plain));
        // In two pieces: the stream state carries over.
        arc4_crypt(&ctx, out.data(), (const u8 *)c.plain, 2);
        // The first piece is always 2 bytes, so a new case needs a plaintext at least that long or
        // this unsigned length would wrap.
        arc4_crypt(&ctx, out.data() + 2, (const u8 *)c.plain + 2, (unsigned)out.size() - 2);
        EXPECT_EQ(hex(out.data(), out.size()), c.cipher);
    }
    arc4_ctx ctx;
    // A key length of zero must be refused before any key byte is read.
    EXPECT_EQ(arc4_setkey(&ctx, (const u8 *)"", 0), -EINVAL);
}

} // namespace
