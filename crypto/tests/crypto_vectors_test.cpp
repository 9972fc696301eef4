// Known-answer vectors of the published standards, run through the
// crypto API by algorithm name.
#include "crypto_test_util.h"

#include <kavro/crypto/aes.h>

namespace {

// SetUp runs before each test, and the flag inside crypto_start keeps the later calls from
// registering the algorithms again.
class Vectors : public ::testing::Test {
protected:
    void SetUp() override { crypto_start(); }
};

// FIPS 197, appendix C.
TEST_F(Vectors, AesFips197)
{
    struct {
        const char *key, *pt, *ct;
    } cases[] = {
        { "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
        { "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
          "dda97ca4864cdfe06eaf70a0ec0d7191" },
        { "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
          "8ea2b7ca516745bfeafc49904b496089" },
        // FIPS 197 appendix B.
        { "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32" },
    };
    crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    // The expected bytes would be the same for any correct AES, so the driver name is checked to
    // pin down which implementation is being tested.
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic");
    for (auto &c : cases) {
        bytes key = unhex(c.key), pt = unhex(c.pt), ct = unhex(c.ct), out(16);
        // One transform serves all the cases, so each setkey must fully replace the key before it,
        // also when the size changes from 16 to 24 to 32 bytes and back to 16.
        ASSERT_EQ(crypto_cipher_setkey(tfm, key.data(), key.size()), 0);
        crypto_cipher_encrypt_one(tfm, out.data(), pt.data());
        EXPECT_EQ(hex(out), c.ct) << c.key;
        // Decryption starts from the published cipher text, not from the output above, so an error
        // shared by both directions cannot cancel itself out.
        crypto_cipher_decrypt_one(tfm, out.data(), ct.data());
        EXPECT_EQ(hex(out), c.pt) << c.key;
    }
    // Key sizes other than 128, 192 and 256 bits are refused.
    u8 key[33] = {};
    // The lengths sit just beside the valid 16 and 32, plus 0 and 20. The array holds 33 bytes so
    // that even the longest length stays inside it.
    for (unsigned len : { 0u, 15u, 17u, 20u, 31u, 33u })
        EXPECT_EQ(crypto_cipher_setkey(tfm, key, len), -EINVAL) << len;
    crypto_free_cipher(tfm);
}

// RFC 3686, section 6 (AES-128 vectors 1-3, AES-256 vector 7).
TEST_F(Vectors, Rfc3686)
{
    // The key string is the AES key followed by a four-byte nonce, written as two adjacent
    // literals: 16 + 4 = 20 bytes for AES-128 and 32 + 4 = 36 for AES-256. The eight-byte iv is
    // passed separately, and the template builds the counter block from both.
    struct {
        const char *key, *iv, *pt, *ct;
    } cases[] = {
        { "ae6852f8121067cc4bf7a5765577f39e" "00000030", "0000000000000000", "53696e676c6520626c6f636b206d7367",
          "e4095d4fb7a7b3792d6175a3261311b8" },
        { "7e24067817fae0d743d6ce1f32539163" "006cb6db", "c0543b59da48d90b",
          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
          "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28" },
        { "7691be035e5020a8ac6e618529f9a0dc" "00e0017b", "27777f3f4a1786f0",
          "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223",
          "c1cf48a89f2ffdd9cf4652e9efdb72d74540a42bde6d7836d59a5ceaaef3105325b2072f" },
        { "776beff2851db06f4c8a0542c8696f6c6a81af1eec96b4d37fc1d689e6c1c104" "00000060", "db5672c97aa8f0b2",
          "53696e676c6520626c6f636b206d7367", "145ad01dbf824ec7560863dc71e3e0c0" },
    };
    for (auto &c : cases)
        for (int pieces : { 1, 3 }) {
            // With 3 pieces a 16-byte text is cut into 4, 6 and 6 bytes, so a single AES block
            // spans several entries. The 36-byte text also ends in a partial block of 4 bytes,
            // which a counter mode must take without padding.
            bytes out;
            ASSERT_EQ(skcipher_oneshot("rfc3686(ctr(aes))", true, unhex(c.key), unhex(c.iv), unhex(c.pt), &out, pieces),
                      0);
            EXPECT_EQ(hex(out), c.ct) << c.key << " pieces " << pieces;
            // The published cipher text is the input here as well, so this direction does not
            // depend on the encryption above.
            ASSERT_EQ(skcipher_oneshot("rfc3686(ctr(aes))", false, unhex(c.key), unhex(c.iv), unhex(c.ct), &out,
                                       pieces),
                      0);
            EXPECT_EQ(hex(out), c.pt);
        }
}

// The GCM specification's test cases (AES-128 cases 1-4, AES-256 cases
// 13-16).
struct gcm_case {
    // All fields are hex strings, and an empty one stands for zero bytes. The tag is kept apart
    // from ct as in the specification; the test joins them because the API places the tag right
    // after the cipher text.
    const char *key, *iv, *aad, *pt, *ct, *tag;
};

// For each key size the texts are 0, 16, 64 and 60 bytes long. The 60-byte cases end in a 12-byte
// partial block and are the ones with associated data, 20 bytes of it, which is not a whole number
// of blocks either.
const gcm_case gcm_cases[] = {
    { "00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a" },
    { "00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
      "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf" },
    { "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
      "4d5c2af327cd64a62cf35abd2ba6fab4" },
    { "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
      "5bc94fbc3221a5db94fae95ae7121a47" },
    { "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
      "530f8afbc74536b9a963b4f1c4cb738b" },
    { "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
      "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919" },
    { "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
      "b094dac5d93471bdec1a502270e3cc6c" },
    { "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
      "feedfacedeadbeeffeedfacedeadbeefabaddad2",
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
      "76fc6ece0f4e1768cddf8853bb2d551b" },
};

// Every case runs with three piece counts, both in place and into a second buffer, which makes 8 x
// 3 x 2 = 48 rounds. Each round encrypts, decrypts the published result and then decrypts a
// damaged copy.
TEST_F(Vectors, GcmSpecCases)
{
    // No tag size is set, so the test relies on the transform's default being the full 16 bytes; a
    // shorter tag would make the comparison with ct + tag fail.
    crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    for (auto &c : gcm_cases) {
        bytes key = unhex(c.key), out;
        // The key is set once per case and must survive all the operations in the inner loops,
        // including the refused decryptions.
        ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), key.size()), 0);
        for (int pieces : { 1, 2, 5 })
            for (bool in_place : { true, false }) {
                ASSERT_EQ(aead_run(tfm, true, unhex(c.iv), unhex(c.aad), unhex(c.pt), &out, pieces, in_place), 0);
                EXPECT_EQ(hex(out), std::string(c.ct) + c.tag) << c.key << " " << c.pt;
                bytes ct = unhex(std::string(c.ct) + c.tag);
                ASSERT_EQ(aead_run(tfm, false, unhex(c.iv), unhex(c.aad), ct, &out, pieces, in_place), 0);
                EXPECT_EQ(hex(out), c.pt);
                // Any change to the text or the tag is refused.
                ct[ct.size() / 2] ^= 1;
                // The flipped byte falls in different parts depending on the case. With an empty
                // text the input is 16 bytes of tag and byte 8 changes; with 64 bytes of text the
                // input is 80 bytes and byte 40 lies in the cipher text.
                EXPECT_EQ(aead_run(tfm, false, unhex(c.iv), unhex(c.aad), ct, &out, pieces, in_place), -EBADMSG);
            }
    }
    crypto_free_aead(tfm);
}

// CCM: RFC 3610 packet vectors 1, 2 and 13 and the examples of SP 800-38C
// appendix C. The IV is the counter block: L - 1, then the nonce.
TEST_F(Vectors, Ccm)
{
    // Here the tag already forms the end of ct_tag, and the number in tag is its length in bytes,
    // which varies between 4, 6 and 8.
    struct {
        const char *key, *nonce, *aad, *pt, *ct_tag;
        unsigned int tag;
    } cases[] = {
        { "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000003020100a0a1a2a3a4a5", "0001020304050607",
          "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e",
          "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0", 8 },
        { "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf", "00000004030201a0a1a2a3a4a5", "0001020304050607",
          "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
          "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916", 8 },
        { "d7828d13b2b0bdc325a76236df93cc6b", "00412b4ea9cdbe3c9696766cfa", "0be1a88bace018b1",
          "08e8cf97d820ea258460e96ad9cf5289054d895ceac47c",
          "4cb97f86a2a4689a877947ab8091ef5386a6ffbdd080f8e78cf7cb0cddd7b3", 8 },
        { "404142434445464748494a4b4c4d4e4f", "10111213141516", "0001020304050607", "20212223", "7162015b4dac255d", 4 },
        { "404142434445464748494a4b4c4d4e4f", "1011121314151617", "000102030405060708090a0b0c0d0e0f",
          "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d1fc64fbfaccd", 6 },
    };
    for (auto &c : cases) {
        bytes nonce = unhex(c.nonce), iv(16, 0);
        // The first byte is L - 1, where L = 15 - nonce size is the width of the length field. A
        // 13-byte nonce gives L = 2 and the byte 1, while a 7-byte nonce gives L = 8 and the byte
        // 7.
        iv[0] = (u8)(15 - nonce.size() - 1);
        // The nonce starts at byte 1, and the bytes after it stay zero as the counter's starting
        // value. A 13-byte nonce fills bytes 1 to 13 and leaves 14 and 15.
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 1);
        bytes out;
        // The tag length is passed for both directions because CCM mixes it into the authenticated
        // first block, so a wrong length changes the tag itself and does not merely shorten it.
        ASSERT_EQ(aead_oneshot("ccm(aes)", true, unhex(c.key), c.tag, iv, unhex(c.aad), unhex(c.pt), &out), 0);
        EXPECT_EQ(hex(out), c.ct_tag) << c.nonce;
        bytes ct = unhex(c.ct_tag);
        ASSERT_EQ(aead_oneshot("ccm(aes)", false, unhex(c.key), c.tag, iv, unhex(c.aad), ct, &out), 0);
        EXPECT_EQ(hex(out), c.pt);
        ct[0] ^= 0x80;
        // aead_run copies the output even on an error, which is what lets the next check inspect
        // it. For the first vector out holds 31 - 8 = 23 bytes, and each has to be zero.
        EXPECT_EQ(aead_oneshot("ccm(aes)", false, unhex(c.key), c.tag, iv, unhex(c.aad), ct, &out), -EBADMSG);
        // The refused plain text is not handed out.
        EXPECT_EQ(out, bytes(out.size(), 0));
    }
}

// CRC check values over "123456789": the digests are the complemented
// register, little-endian; a key replaces the all-ones start.
TEST_F(Vectors, CrcDigests)
{
    // A null key means that setkey is not called and the default start value applies; the digest
    // strings list the bytes in the order they are stored.
    struct {
        const char *name, *driver;
        const char *key;
        const char *digest;
    } cases[] = {
        { "crc32c", "crc32c-generic", nullptr, "839206e3" },
        { "crc32", "crc32-generic", nullptr, "2639f4cb" },
        // Starting from zero instead of all ones.
        { "crc32c", "crc32c-generic", "00000000", "df051ca7" },
        { "crc32", "crc32-generic", "00000000", "77d202d2" },
    };
    // The array has ten bytes because of the closing zero, so the calls below pass the length 9
    // explicitly.
    const u8 text[] = "123456789";
    for (auto &c : cases) {
        // A new transform for each case keeps a start value set by setkey from carrying over into
        // the next one.
        crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_STREQ(crypto_shash_driver_name(tfm), c.driver);
        EXPECT_EQ(crypto_shash_digestsize(tfm), 4u);
        if (c.key) {
            bytes k = unhex(c.key);
            // The key goes in before both the one-shot digest and the init below, so the two
            // computations begin from the same start value.
            ASSERT_EQ(crypto_shash_setkey(tfm, k.data(), k.size()), 0);
        }
        bytes out(4);
        ASSERT_EQ(crypto_shash_tfm_digest(tfm, text, 9, out.data()), 0);
        EXPECT_EQ(hex(out), c.digest) << c.name;
        // Fed piecewise, the same.
        SHASH_DESC_ON_STACK(desc, tfm);
        // The descriptor must point at its transform before init, which finds the algorithm
        // through it.
        desc->tfm = tfm;
        ASSERT_EQ(crypto_shash_init(desc), 0);
        for (int i = 0; i < 9; i += 2)
            crypto_shash_update(desc, text + i, i + 2 <= 9 ? 2 : 1);
        crypto_shash_final(desc, out.data());
        EXPECT_EQ(hex(out), c.digest);
        u8 badkey[3] = {};
        // The key is the 4-byte start value, so other lengths such as 3 must be refused.
        EXPECT_EQ(crypto_shash_setkey(tfm, badkey, 3), -EINVAL);
        crypto_free_shash(tfm);
    }
}

} // namespace
