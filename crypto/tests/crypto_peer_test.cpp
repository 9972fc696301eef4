// Random inputs cross-checked against OpenSSL: counter mode through the
// openssl command, GCM, CCM and their ESP forms through Python's
// cryptography package (which runs OpenSSL's implementations).
#include "crypto_test_util.h"

#include <random>
#include <sstream>
#include <unistd.h>

namespace {

class Peer : public ::testing::Test {
protected:
    void SetUp() override { crypto_start(); }
};

std::string source_dir()
{
    // Without the variable the script path is taken relative to the current directory, so the test
    // then has to run from the source root.
    const char *d = getenv("QUENDAY_SOURCE_DIR");
    return d ? d : ".";
}

// An empty field is written as "-", so that the space-separated case line keeps its number of
// fields.
std::string f(const bytes &b) { return b.empty() ? "-" : hex(b); }

// Asks the Python peer for every case at once.
bool python_answers(const std::vector<std::string> &cases, std::vector<std::string> *answers)
{
    // All cases go in as one input, one per line, so a single interpreter start serves the whole
    // batch.
    std::string in;
    for (auto &c : cases)
        in += c + "\n";
    std::string out;
    if (!run_command("/usr/bin/python3 " + source_dir() + "/crypto/tests/crypto_peer.py", in, &out))
        return false;
    std::istringstream is(out);
    answers->clear();
    // Answers come back one per line in case order, and "-" turns back into an empty string.
    for (std::string line; std::getline(is, line);)
        answers->push_back(line == "-" ? "" : line);
    // A differing count means some answer is absent or extra. Callers pair answers[i] with
    // cases[i], so the batch is refused as a whole.
    return answers->size() == cases.size();
}

bool have_python_peer()
{
    std::string out;
    return run_command("/usr/bin/python3 -c 'import cryptography.hazmat.primitives.ciphers.aead'", "", &out);
}

TEST_F(Peer, CtrAgainstOpensslCommand)
{
    std::mt19937 rng(2024);
    for (int i = 0; i < 12; i++) {
        // Steps through 16, 24 and 32 bytes, which become aes-128, aes-192 and aes-256 in the
        // command.
        size_t klen = 16 + 8 * (i % 3);
        // For i = 3, 7 and 11, bytes 6 to 15 of the IV become 0xff below, so the first increment
        // of the counter carries all the way into byte 5.
        bytes key = random_bytes(klen, rng()), iv = random_bytes(16, rng());
        // Counters that carry over many bytes.
        if (i % 4 == 3)
            for (int k = 6; k < 16; k++)
                iv[k] = 0xff;
        // Lengths run from 0 to 2999, so most texts end in a partial block.
        bytes pt = random_bytes(rng() % 3000, rng()), out;
        ASSERT_EQ(skcipher_oneshot("ctr(aes)", true, key, iv, pt, &out, 1 + i % 4), 0);
        std::string cmd = "openssl enc -aes-" + std::to_string(klen * 8) + "-ctr -K " + hex(key) + " -iv " + hex(iv);
        std::string ref;
        // The text is passed as a std::string built from iterators, which keeps zero bytes that a
        // C string would cut off.
        ASSERT_TRUE(run_command(cmd, std::string(pt.begin(), pt.end()), &ref)) << cmd;
        EXPECT_EQ(hex(out), hex(bytes(ref.begin(), ref.end()))) << cmd;
    }
}

TEST_F(Peer, AeadsAgainstPythonCryptography)
{
    if (!have_python_peer())
        GTEST_SKIP() << "python3 cryptography not available";
    // One case in two notations: the fields are what aead_oneshot takes, and peer is the
    // equivalent line for the Python script. For the ESP forms the two split salt, IV and
    // associated data differently.
    struct job {
        const char *alg;
        bytes key, iv, assoc, text;
        unsigned int authsize;
        std::string peer;
    };
    std::vector<job> jobs;
    std::mt19937 rng(77);
    const unsigned gcm_tags[] = { 4, 8, 12, 13, 14, 15, 16 };
    const unsigned ccm_tags[] = { 4, 6, 8, 10, 12, 14, 16 };
    // i % 5 picks the mode and i % 3 the key length. As 3 and 5 share no factor, the 60 rounds
    // give each mode each key length four times.
    for (int i = 0; i < 60; i++) {
        size_t klen = 16 + 8 * (i % 3);
        bytes key = random_bytes(klen, rng());
        // i % 5 == 0 is also the gcm(aes) case, so those rounds carry no associated data. The long
        // job after the loop gives gcm(aes) some. The ESP cases ignore this value and build their
        // own.
        bytes assoc = random_bytes(i % 5 == 0 ? 0 : rng() % 70, rng());
        bytes text = random_bytes(i % 7 == 0 ? 0 : rng() % 600, rng());
        switch (i % 5) {
        case 0: { // gcm(aes)
            bytes iv = random_bytes(12, rng());
            unsigned t = gcm_tags[rng() % 7];
            jobs.push_back({ "gcm(aes)", key, iv, assoc, text, t,
                             "gcm " + hex(key) + " " + hex(iv) + " " + f(assoc) + " " + f(text) + " " + std::to_string(t) });
            break;
        }
        case 1: { // ccm(aes), nonces of 7 to 13 bytes
            // The nonce and the length field share 15 bytes of the first CCM block, so a longer
            // nonce leaves a shorter length field.
            size_t nlen = 7 + rng() % 7;
            bytes nonce = random_bytes(nlen, rng()), iv(16, 0);
            // CCM's first IV byte is the size of the length field less one: a 13-byte nonce gives
            // 1, a 7-byte nonce gives 7. The bytes after the nonce stay zero for the counter.
            iv[0] = (u8)(14 - nlen);
            std::copy(nonce.begin(), nonce.end(), iv.begin() + 1);
            unsigned t = ccm_tags[rng() % 7];
            jobs.push_back({ "ccm(aes)", key, iv, assoc, text, t,
                             "ccm " + hex(key) + " " + hex(nonce) + " " + f(assoc) + " " + f(text) + " " + std::to_string(t) });
            break;
        }
        case 2: { // rfc4106: salt after the key, the IV ends the associated data unauthenticated
            bytes salt = random_bytes(4, rng()), iv = random_bytes(8, rng());
            // Without the IV the ESP header is 8 bytes, or 12 with extended sequence numbers. The
            // 8-byte IV appended below makes it 16 or 20.
            bytes ad = random_bytes(rng() % 2 ? 8 : 12, rng()), k = key;
            k.insert(k.end(), salt.begin(), salt.end());
            bytes a = ad;
            a.insert(a.end(), iv.begin(), iv.end());
            unsigned t = 8 + 4 * (rng() % 3);
            // The peer wants the full 12-byte nonce, 4 bytes of salt and 8 of IV, and gets ad
            // without the IV, because rfc4106 does not authenticate it there.
            bytes nonce = salt;
            nonce.insert(nonce.end(), iv.begin(), iv.end());
            jobs.push_back({ "rfc4106(gcm(aes))", k, iv, a, text, t,
                             "gcm " + hex(key) + " " + hex(nonce) + " " + f(ad) + " " + f(text) + " " + std::to_string(t) });
            break;
        }
        case 3: { // rfc4543: all of it authenticated, nothing encrypted
            bytes salt = random_bytes(4, rng()), iv = random_bytes(8, rng());
            bytes ad = random_bytes(rng() % 2 ? 8 : 12, rng()), k = key;
            k.insert(k.end(), salt.begin(), salt.end());
            bytes a = ad;
            a.insert(a.end(), iv.begin(), iv.end());
            // The peer sees plain GCM with header, IV and text all as associated data and "-" as
            // its text, so its answer is just the 16-byte tag.
            bytes all = a;
            all.insert(all.end(), text.begin(), text.end());
            bytes nonce = salt;
            nonce.insert(nonce.end(), iv.begin(), iv.end());
            jobs.push_back({ "rfc4543(gcm(aes))", k, iv, a, text, 16,
                             "gcm " + hex(key) + " " + hex(nonce) + " " + f(all) + " - 16" });
            break;
        }
        case 4: { // rfc4309: 3-byte salt, 11-byte nonce
            bytes salt = random_bytes(3, rng()), iv = random_bytes(8, rng());
            bytes ad = random_bytes(rng() % 2 ? 8 : 12, rng()), k = key;
            k.insert(k.end(), salt.begin(), salt.end());
            bytes a = ad;
            a.insert(a.end(), iv.begin(), iv.end());
            unsigned t = 8 + 4 * (rng() % 3);
            // 3 bytes of salt and 8 of IV make the 11-byte CCM nonce. The salt is also why the key
            // handed to setkey is 3 bytes longer than the AES key.
            bytes nonce = salt;
            nonce.insert(nonce.end(), iv.begin(), iv.end());
            jobs.push_back({ "rfc4309(ccm(aes))", k, iv, a, text, t,
                             "ccm " + hex(key) + " " + hex(nonce) + " " + f(ad) + " " + f(text) + " " + std::to_string(t) });
            break;
        }
        }
    }
    // Associated data long enough for CCM's six-byte length encoding.
    {
        bytes key = random_bytes(16, 1), nonce = random_bytes(12, 2), iv(16, 0);
        // 14 - 12 = 2, by the same rule as in the loop.
        iv[0] = 2;
        std::copy(nonce.begin(), nonce.end(), iv.begin() + 1);
        // CCM writes lengths below 0xff00 in two bytes. 0xff00 + 5 = 65285 is just past that limit
        // and needs the marker 0xfffe followed by four bytes.
        bytes assoc = random_bytes(0xff00 + 5, 3), text = random_bytes(100, 4);
        jobs.push_back({ "ccm(aes)", key, iv, assoc, text, 16,
                         "ccm " + hex(key) + " " + hex(nonce) + " " + f(assoc) + " " + f(text) + " 16" });
        bytes giv = random_bytes(12, 5);
        jobs.push_back({ "gcm(aes)", key, giv, assoc, text, 16,
                         "gcm " + hex(key) + " " + hex(giv) + " " + f(assoc) + " " + f(text) + " 16" });
    }
    std::vector<std::string> cases, answers;
    for (auto &j : jobs)
        cases.push_back(j.peer);
    ASSERT_TRUE(python_answers(cases, &answers));
    for (size_t i = 0; i < jobs.size(); i++) {
        auto &j = jobs[i];
        // Jobs and answers share their index, which python_answers vouches for by checking the
        // count.
        std::string want = answers[i];
        // GMAC's answer is the tag alone; the text travels in clear before it.
        if (!strcmp(j.alg, "rfc4543(gcm(aes))"))
            want = hex(j.text) + want;
        bytes out;
        ASSERT_EQ(aead_oneshot(j.alg, true, j.key, j.authsize, j.iv, j.assoc, j.text, &out), 0) << j.alg;
        EXPECT_EQ(hex(out), want) << j.alg << " " << j.peer;
        bytes back;
        // Decrypting takes the ciphertext and tag together, just as encryption left them in out.
        ASSERT_EQ(aead_oneshot(j.alg, false, j.key, j.authsize, j.iv, j.assoc, out, &back), 0) << j.alg;
        EXPECT_EQ(back, j.text) << j.alg;
        // A changed associated-data byte is caught; for the ESP forms the
        // IV at its end is covered only by rfc4543.
        if (!j.assoc.empty()) {
            bytes a = j.assoc;
            a[0] ^= 1;
            EXPECT_EQ(aead_oneshot(j.alg, false, j.key, j.authsize, j.iv, a, out, &back), -EBADMSG) << j.alg;
        }
    }
}

TEST_F(Peer, EspFormsRefuseOtherAssociatedDataLengths)
{
    // Jobs above use 16 and 20 bytes, header plus IV. The lengths here miss both: 8 and 12 are
    // headers without the IV, and 15 and 17 sit right beside 16.
    for (const char *alg : { "rfc4106(gcm(aes))", "rfc4543(gcm(aes))", "rfc4309(ccm(aes))" })
        for (size_t alen : { 0, 8, 12, 15, 17, 24 }) {
            // rfc4309 takes 16 + 3 key bytes, the other two 16 + 4. With a key of the right size,
            // -EINVAL can be put down to the associated data.
            bytes key(strstr(alg, "4309") ? 19 : 20, 1), out;
            EXPECT_EQ(aead_oneshot(alg, true, key, 16, bytes(8), bytes(alen), bytes(32), &out), -EINVAL) << alg << alen;
        }
}

TEST_F(Peer, Crc32AgainstZlib)
{
    if (!have_python_peer())
        GTEST_SKIP() << "python3 not available";
    std::mt19937 rng(5);
    std::vector<bytes> data;
    std::vector<std::string> cases, answers;
    for (int i = 0; i < 8; i++) {
        data.push_back(random_bytes(rng() % 5000, rng()));
        // The same six fields as an AEAD case, with "-" for key, nonce and associated data and 0
        // for the tag size.
        cases.push_back("crc32 - - - " + f(data.back()) + " 0");
    }
    ASSERT_TRUE(python_answers(cases, &answers));
    // One transform serves all the inputs, since each digest call starts and finishes its own
    // computation.
    crypto_shash *tfm = crypto_alloc_shash("crc32", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    for (size_t i = 0; i < data.size(); i++) {
        bytes out(4);
        ASSERT_EQ(crypto_shash_tfm_digest(tfm, data[i].data(), data[i].size(), out.data()), 0);
        EXPECT_EQ(hex(out), answers[i]);
    }
    crypto_free_shash(tfm);
}

} // namespace
