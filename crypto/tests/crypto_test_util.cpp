/*
 * Converts between hex text and byte vectors, makes repeatable test input, drives AEAD and
 * skcipher transforms over scatter lists, and runs shell commands. aead_oneshot sets up a
 * transform and hands it to aead_run, while skcipher_oneshot does the whole cycle itself; both
 * paths cut their buffers with split_sg. They work on copies of the data and the IV, so a caller
 * can reuse one input for many runs. The flag in crypto_start is the only state that changes and
 * lasts between calls.
 */
#include "crypto_test_util.h"

#include <kavro/scatterlist.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

// Characters that are not hex digits are skipped, even between the two digits of a byte, so "a b"
// gives 0xab. A last digit without a partner adds nothing: "abc" also gives the single byte 0xab.
bytes unhex(const std::string &s)
{
    bytes out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((u8)(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string hex(const bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (u8 c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on every platform;
// each byte is the low eight bits of one output.
bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &c : b)
        c = (u8)rng();
    return b;
}

void crypto_start()
{
    static bool started = false;
    if (!started) {
        // A failed ASSERT_EQ returns from this function at once, so started stays false and the
        // next call tries again.
        ASSERT_EQ(crypto_builtin_init(), 0);
        started = true;
    }
}

namespace {

// Splits buf into `pieces` scatter-list entries of uneven sizes.
std::vector<scatterlist> split_sg(u8 *buf, size_t len, int pieces)
{
    std::vector<scatterlist> sg(pieces);
    sg_init_table(sg.data(), pieces);
    size_t off = 0;
    for (int i = 0; i < pieces; i++) {
        // The last entry takes whatever is left. With len 32 and 3 pieces the sizes are 32/3 + 0 -
        // 1 = 9, then 23/2 + 1 - 1 = 11, then 12.
        size_t n = (i == pieces - 1) ? len - off : (len - off) / (pieces - i) + (i % 3) - 1;
        if (off + n > len)
            n = len - off;
        sg_set_buf(&sg[i], buf + off, (unsigned)n);
        off += n;
    }
    return sg;
}

} // namespace

int aead_run(crypto_aead *tfm, bool enc, const bytes &iv, const bytes &assoc, const bytes &text, bytes *out,
             int pieces, bool in_place)
{
    unsigned int authsize = crypto_aead_authsize(tfm);
    bytes buf(assoc);
    buf.insert(buf.end(), text.begin(), text.end());
    size_t total = buf.size() + (enc ? authsize : 0);
    // This adds room for the tag when encrypting, and one spare byte so that data() points at real
    // storage even when total is 0.
    buf.resize(total + 1);
    bytes dbuf(total + 1, 0);
    auto sg = split_sg(buf.data(), total, pieces);
    // The destination gets one more piece than the source, so the two lists break at different
    // offsets: for 32 bytes, 3 pieces break at 9 and 20, and 4 pieces at 7, 15 and 24.
    auto dsg = split_sg(dbuf.data(), total, pieces > 1 ? pieces + 1 : 1);
    aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    bytes ivc(iv);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    // The length passed here leaves out the associated data. It includes the tag when decrypting,
    // since text then ends with it, but not when encrypting.
    aead_request_set_crypt(req, sg.data(), in_place ? sg.data() : dsg.data(), (unsigned)text.size(), ivc.data());
    aead_request_set_ad(req, (unsigned)assoc.size());
    int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    aead_request_free(req);
    const bytes &res = in_place ? buf : dbuf;
    size_t outlen = enc ? text.size() + authsize : (text.size() >= authsize ? text.size() - authsize : 0);
    // The associated data at the front is skipped. The copy is made even when err is set, so a
    // test can look at what a refused decryption left behind.
    out->assign(res.begin() + assoc.size(), res.begin() + assoc.size() + outlen);
    return err;
}

// Each step runs only if the one before succeeded, and the first error is returned. If allocation,
// key or tag size fails, out is left untouched.
int aead_oneshot(const char *name, bool enc, const bytes &key, unsigned int authsize, const bytes &iv,
                 const bytes &assoc, const bytes &text, bytes *out)
{
    crypto_aead *tfm = crypto_alloc_aead(name, 0, 0);
    if (IS_ERR(tfm))
        return (int)PTR_ERR(tfm);
    int err = crypto_aead_setkey(tfm, key.data(), (unsigned)key.size());
    if (!err)
        err = crypto_aead_setauthsize(tfm, authsize);
    if (!err)
        err = aead_run(tfm, enc, iv, assoc, text, out);
    crypto_free_aead(tfm);
    return err;
}

int skcipher_oneshot(const char *name, bool enc, const bytes &key, const bytes &iv, const bytes &in, bytes *out,
                     int pieces)
{
    crypto_skcipher *tfm = crypto_alloc_skcipher(name, 0, 0);
    if (IS_ERR(tfm))
        return (int)PTR_ERR(tfm);
    int err = crypto_skcipher_setkey(tfm, key.data(), (unsigned)key.size());
    if (!err) {
        bytes buf(in);
        // The spare byte keeps the buffer non-empty for empty input; the lengths below use
        // in.size() and so leave it out.
        buf.push_back(0);
        auto sg = split_sg(buf.data(), in.size(), pieces);
        skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
        bytes ivc(iv);
        skcipher_request_set_crypt(req, sg.data(), sg.data(), (unsigned)in.size(), ivc.data());
        err = enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
        skcipher_request_free(req);
        out->assign(buf.begin(), buf.begin() + in.size());
    }
    crypto_free_skcipher(tfm);
    return err;
}

// popen in "r" mode only carries the command's output, so the input goes through a temporary file.
// The result is true only for a normal exit with status 0.
bool run_command(const std::string &cmd, const std::string &input, std::string *output)
{
    char inpath[] = "/tmp/crypto_test_inXXXXXX";
    int fd = mkstemp(inpath);
    if (fd < 0)
        return false;
    if (write(fd, input.data(), input.size()) != (ssize_t)input.size()) {
        close(fd);
        unlink(inpath);
        return false;
    }
    close(fd);
    std::string full = cmd + " < " + inpath;
    FILE *p = popen(full.c_str(), "r");
    if (!p) {
        unlink(inpath);
        return false;
    }
    output->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        output->append(buf, n);
    // pclose waits for the command to end, so the input file is removed only after that.
    int status = pclose(p);
    unlink(inpath);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
