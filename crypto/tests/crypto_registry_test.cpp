// The registry: registration checks, lookup, on-demand instances built by
// the manager, removal of instances with their inner algorithm, template
// parameters, and the /proc/crypto text.
#include "crypto_test_util.h"

#include "../internal.h"

#include <host_shim.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>
#include <string>

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override { crypto_start(); }
};

std::string proc_text()
{
    size_t n = crypto_proc_show(nullptr, 0);
    std::string s(n + 1, '\0');
    // The measured length leaves out the terminator. Both calls must agree on it, or the text
    // changed in between and cutting to n would be wrong.
    EXPECT_EQ(crypto_proc_show(s.data(), s.size()), n);
    s.resize(n);
    return s;
}

// The /proc/crypto entry of the algorithm with this driver name.
std::string proc_entry(const std::string &driver)
{
    std::string all = proc_text();
    // The newline in the pattern makes the match exact, so a driver whose name merely begins with
    // this one is not taken. No match gives "", which the tests read as not registered.
    size_t at = all.find("driver       : " + driver + "\n");
    if (at == std::string::npos)
        return "";
    // The name line comes before the driver line, so the nearest one going backwards starts the
    // entry. The end is the blank line after it, and both newlines are kept.
    size_t start = all.rfind("name         : ", at);
    size_t end = all.find("\n\n", at);
    return all.substr(start, end + 2 - start);
}

// The entry without its reference count, which depends on what else
// holds the algorithm at the time.
std::string without_refcnt(std::string e)
{
    // Cuts from the label up to and including its newline, so the remaining lines join up and can
    // be compared as one literal.
    size_t at = e.find("refcnt       : ");
    if (at != std::string::npos)
        e.erase(at, e.find('\n', at) + 1 - at);
    return e;
}

int noop_setkey(crypto_tfm *, const u8 *, unsigned int) { return 0; }
// The 16 matches cra_blocksize in test_cipher. memmove allows source and destination to be the
// same block.
void noop_crypt(crypto_tfm *, u8 *d, const u8 *s) { memmove(d, s, 16); }

// Returns a plain value that the caller may change before registering. The registry then works
// with the caller's object itself, not a copy, so that object has to stay in place until it is
// unregistered.
crypto_alg test_cipher(const char *name, const char *driver)
{
    crypto_alg a{};
    a.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    a.cra_blocksize = 16;
    a.cra_priority = 50;
    strcpy(a.cra_name, name);
    strcpy(a.cra_driver_name, driver);
    a.cra_cipher.cia_min_keysize = 16;
    a.cra_cipher.cia_max_keysize = 16;
    a.cra_cipher.cia_setkey = noop_setkey;
    a.cra_cipher.cia_encrypt = noop_crypt;
    a.cra_cipher.cia_decrypt = noop_crypt;
    return a;
}

TEST_F(Registry, RegistrationChecks)
{
    // Each row spoils one property of a valid cipher. Mask 5 is binary 101, not one less than a
    // power of two; 127 has the right form but is too large, as the last row shows 63 being
    // accepted. Ciphers have tighter limits than compression: a block of 17 or a mask of 31 is
    // already refused.
    struct {
        const char *what;
        void (*change)(crypto_alg *);
        int err;
    } cases[] = {
        { "alignment mask 5", [](crypto_alg *a) { a->cra_alignmask = 5; }, -EINVAL },
        { "alignment mask 127", [](crypto_alg *a) { a->cra_alignmask = 127; }, -EINVAL },
        { "block size 161", [](crypto_alg *a) { a->cra_flags = CRYPTO_ALG_TYPE_COMPRESS; a->cra_blocksize = 161; }, -EINVAL },
        { "cipher block size 17", [](crypto_alg *a) { a->cra_blocksize = 17; }, -EINVAL },
        { "cipher alignment mask 31", [](crypto_alg *a) { a->cra_alignmask = 31; }, -EINVAL },
        { "priority -1", [](crypto_alg *a) { a->cra_priority = -1; }, -EINVAL },
        { "empty name", [](crypto_alg *a) { a->cra_name[0] = 0; }, -EINVAL },
        { "empty driver name", [](crypto_alg *a) { a->cra_driver_name[0] = 0; }, -EINVAL },
        { "driver name taken", [](crypto_alg *a) { strcpy(a->cra_driver_name, "aes-generic"); }, -EEXIST },
        { "name is another's driver name", [](crypto_alg *a) { strcpy(a->cra_name, "aes-generic"); }, -EEXIST },
        { "block size 160 for compression", [](crypto_alg *a) { a->cra_flags = CRYPTO_ALG_TYPE_COMPRESS; a->cra_blocksize = 160; a->cra_alignmask = 63; }, 0 },
    };
    for (auto &c : cases) {
        // A fresh object for each row, so one row's change does not carry over into the next.
        crypto_alg a = test_cipher("regcheck", "regcheck-generic");
        c.change(&a);
        EXPECT_EQ(crypto_register_alg(&a), c.err) << c.what;
        if (c.err == 0) {
            // The one reference is the registry's own, left after a successful registration.
            EXPECT_EQ(a.cra_refcnt, 1);
            EXPECT_TRUE(a.cra_flags & CRYPTO_ALG_TESTED);
            // Has to happen before the end of the iteration, where the object goes out of scope
            // while the registry would still point at it.
            EXPECT_EQ(crypto_unregister_alg(&a), 0);
        }
    }
    // Covers the refused rows as well: a failed registration must leave no entry.
    EXPECT_EQ(proc_entry("regcheck-generic"), "");
}

TEST_F(Registry, UnregisteringAnUnknownAlgorithmIsRefused)
{
    crypto_alg a = test_cipher("never", "never-generic");
    // Emptied first, so that the message found below can only come from this call.
    host_printk_clear();
    EXPECT_EQ(crypto_unregister_alg(&a), -ENOENT);
    EXPECT_NE(host_printk_output().find("Algorithm never-generic is not registered"), std::string::npos);
}

TEST_F(Registry, GcmIsBuiltOnDemand)
{
    // Start from the cipher and the templates alone: removing the counter
    // mode over AES removes every instance built on it.
    crypto_alg *ctr = crypto_alg_mod_lookup("ctr(aes-generic)", 0, 0);
    ASSERT_FALSE(IS_ERR(ctr));
    // The algorithm is embedded in the instance the ctr template built, so container_of can step
    // from one to the other. That holds only for template instances, not for a plain algorithm
    // such as aes-generic.
    crypto_unregister_instance(container_of(ctr, crypto_instance, alg));
    // The reference from the lookup keeps the algorithm in memory during the removal, so it is
    // dropped only afterwards.
    crypto_mod_put(ctr);
    // Confirms the clean start, so the result does not depend on which tests ran before and what
    // they built.
    ASSERT_EQ(proc_text().find("gcm"), std::string::npos);
    ASSERT_EQ(proc_text().find("ctr("), std::string::npos);

    crypto_alg *alg = crypto_alg_mod_lookup("gcm(aes)", CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
    ASSERT_FALSE(IS_ERR(alg)) << PTR_ERR(alg);
    EXPECT_STREQ(alg->cra_name, "gcm(aes)");
    // A request for gcm(aes) ends up as an instance of gcm_base, named after the drivers of its
    // two inner algorithms.
    EXPECT_STREQ(alg->cra_driver_name, "gcm_base(ctr(aes-generic),ghash-generic)");
    EXPECT_EQ(alg->cra_priority, 100);
    EXPECT_TRUE(alg->cra_flags & CRYPTO_ALG_TESTED);
    crypto_mod_put(alg);
    // The inner counter mode was built on the way, and the same instance
    // serves the next lookup by either name.
    EXPECT_NE(proc_entry("ctr(aes-generic)"), "");
    crypto_alg *again = crypto_alg_mod_lookup("gcm_base(ctr(aes-generic),ghash-generic)", 0, 0);
    ASSERT_FALSE(IS_ERR(again));
    // alg is used only as an address here, because its reference has already been dropped.
    // Equality means that the driver name led to the existing instance and no second one was
    // built.
    EXPECT_EQ(again, alg);
    crypto_mod_put(again);
    EXPECT_EQ(without_refcnt(proc_entry("gcm_base(ctr(aes-generic),ghash-generic)")),
              "name         : gcm(aes)\n"
              "driver       : gcm_base(ctr(aes-generic),ghash-generic)\n"
              "module       : kernel\n"
              "priority     : 100\n"
              "selftest     : passed\n"
              "internal     : no\n"
              "type         : aead\n"
              "async        : no\n"
              "blocksize    : 1\n"
              "ivsize       : 12\n"
              "maxauthsize  : 16\n"
              "geniv        : <none>\n"
              "\n");
}

TEST_F(Registry, InstanceNames)
{
    // The name column keeps the generic algorithm names and the driver column spells out the
    // implementations: a request for rfc3686(ctr(aes)) gives the driver rfc3686(ctr(aes-generic)).
    struct {
        const char *request, *name, *driver;
    } cases[] = {
        { "ccm(aes)", "ccm(aes)", "ccm_base(ctr(aes-generic),cbcmac(aes-generic))" },
        { "rfc4106(gcm(aes))", "rfc4106(gcm(aes))", "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))" },
        { "rfc4543(gcm(aes))", "rfc4543(gcm(aes))", "rfc4543(gcm_base(ctr(aes-generic),ghash-generic))" },
        { "rfc4309(ccm(aes))", "rfc4309(ccm(aes))", "rfc4309(ccm_base(ctr(aes-generic),cbcmac(aes-generic)))" },
        { "rfc3686(ctr(aes))", "rfc3686(ctr(aes))", "rfc3686(ctr(aes-generic))" },
        { "pcrypt(gcm(aes))", "pcrypt(gcm(aes))", "pcrypt(gcm_base(ctr(aes-generic),ghash-generic))" },
        { "cbcmac(aes)", "cbcmac(aes)", "cbcmac(aes-generic)" },
        // By the inner driver names, which the instance's own driver name repeats.
        { "ccm_base(ctr(aes-generic),cbcmac(aes-generic))", "ccm(aes)", "ccm_base(ctr(aes-generic),cbcmac(aes-generic))" },
    };
    // Built through the base template first: ccm(aes) is then that instance.
    crypto_alg *ctr = crypto_alg_mod_lookup("ctr(aes-generic)", 0, 0);
    ASSERT_FALSE(IS_ERR(ctr));
    // Removes the instances built on this counter mode, so that the rows below have to build
    // theirs anew.
    crypto_unregister_instance(container_of(ctr, crypto_instance, alg));
    crypto_mod_put(ctr);
    // Reversing puts the ccm_base row first and ccm(aes) last. By then the instance carries the
    // name ccm(aes), so the last request must find it and report the same driver name.
    std::reverse(std::begin(cases), std::end(cases));
    for (auto &c : cases) {
        crypto_alg *alg = crypto_alg_mod_lookup(c.request, 0, 0);
        ASSERT_FALSE(IS_ERR(alg)) << c.request << " " << PTR_ERR(alg);
        EXPECT_STREQ(alg->cra_name, c.name);
        EXPECT_STREQ(alg->cra_driver_name, c.driver);
        crypto_mod_put(alg);
    }
}

TEST_F(Registry, LookupsThatFind)
{
    // An err of 0 means the name must be found. With mask 0 the class does not matter;
    // CRYPTO_ALG_TYPE_MASK makes it count.
    struct {
        const char *name;
        u32 type, mask;
        int err;
    } cases[] = {
        { "cbc(aes)", 0, 0, -ENOENT },            // no such template without a module
        { "ecb(aes)", 0, 0, -ENOENT },            // nor this one
        { "stdrng", 0, 0, -ENOENT },              // no built-in generator
        { "nothing-at-all", 0, 0, -ENOENT },
        { "", 0, 0, -ENOENT },
        { "gcm(aes", 0, 0, -ENOENT },             // not a template name
        { "gcm(aes)x", 0, 0, -ENOENT },
        { "gcm(nothing)", 0, 0, -ENOENT },        // the template refuses: nothing inside
        { "ctr(cipher_null)", 0, 0, -ENOENT },    // a 1-byte block is no counter
        { "ccm_base(ctr(aes),cbcmac(cipher_null))", 0, 0, -ENOENT },
        { "aes", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK, -ENOENT }, // wrong class
        { "aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK, 0 },
        { "aes-generic", 0, 0, 0 },
        { "ecb(cipher_null)", 0, 0, 0 },
        { "ecb-cipher_null", CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_MASK, 0 },
    };
    for (auto &c : cases) {
        crypto_alg *alg = crypto_alg_mod_lookup(c.name, c.type, c.mask);
        // A lookup that succeeds against expectation still hands over a reference, so that branch
        // drops it after recording the failure.
        if (c.err) {
            EXPECT_TRUE(IS_ERR(alg)) << c.name;
            if (IS_ERR(alg))
                EXPECT_EQ(PTR_ERR(alg), c.err) << c.name;
            else
                crypto_mod_put(alg);
        } else {
            EXPECT_FALSE(IS_ERR(alg)) << c.name;
            if (!IS_ERR(alg))
                crypto_mod_put(alg);
        }
        // Asks again through the yes-or-no interface, which must agree with the lookup in each
        // row.
        EXPECT_EQ(crypto_has_alg(c.name, c.type, c.mask), c.err ? 0 : 1) << c.name;
    }
    // No larval is left behind by failed lookups.
    EXPECT_EQ(proc_text().find("type         : larval"), std::string::npos);
}

TEST_F(Registry, HigherPriorityWinsAndExactDriverNameFirst)
{
    // Both share a name and differ in driver name and priority, 10 against 300, so only the
    // priority can decide a lookup by name.
    crypto_alg low = test_cipher("prio", "prio-low");
    crypto_alg high = test_cipher("prio", "prio-high");
    low.cra_priority = 10;
    high.cra_priority = 300;
    ASSERT_EQ(crypto_register_alg(&low), 0);
    ASSERT_EQ(crypto_register_alg(&high), 0);
    crypto_alg *a = crypto_alg_mod_lookup("prio", 0, 0);
    ASSERT_FALSE(IS_ERR(a));
    // Compares addresses: the lookup returns the very object that was registered.
    EXPECT_EQ(a, &high);
    crypto_mod_put(a);
    // "prio-low" matches only as a driver name, and an exact driver match must win although the
    // other algorithm has the higher priority.
    a = crypto_alg_mod_lookup("prio-low", 0, 0);
    ASSERT_FALSE(IS_ERR(a));
    EXPECT_EQ(a, &low);
    crypto_mod_put(a);
    // The references are dropped before this point, and both objects leave the registry before
    // they go out of scope.
    EXPECT_EQ(crypto_unregister_alg(&high), 0);
    EXPECT_EQ(crypto_unregister_alg(&low), 0);
}

TEST_F(Registry, InternalAlgorithmsAreFoundOnlyWhenAskedFor)
{
    crypto_alg a = test_cipher("hidden", "hidden-generic");
    // Added to the flags with |=, because the cipher type set by test_cipher shares the same
    // field.
    a.cra_flags |= CRYPTO_ALG_INTERNAL;
    ASSERT_EQ(crypto_register_alg(&a), 0);
    // Neither type nor mask mentions internal algorithms, so the lookup has to act as if the name
    // did not exist.
    crypto_alg *r = crypto_alg_mod_lookup("hidden", 0, 0);
    EXPECT_TRUE(IS_ERR(r));
    // The flag has to be in both: the mask makes the bit count and the type says which value is
    // wanted.
    r = crypto_alg_mod_lookup("hidden", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(r, &a);
    crypto_mod_put(r);
    EXPECT_NE(proc_entry("hidden-generic").find("internal     : yes\n"), std::string::npos);
    EXPECT_EQ(crypto_unregister_alg(&a), 0);
}

TEST_F(Registry, RemovingAnAlgorithmRemovesTheInstancesBuiltOnIt)
{
    crypto_alg a = test_cipher("mortal", "mortal-generic");
    ASSERT_EQ(crypto_register_alg(&a), 0);
    // Allocating by template name makes the manager build an instance that depends on the local
    // cipher.
    crypto_skcipher *tfm = crypto_alloc_skcipher("ctr(mortal)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_STREQ(crypto_skcipher_driver_name(tfm), "ctr(mortal-generic)");
    EXPECT_NE(proc_entry("ctr(mortal-generic)"), "");
    // Freed before the cipher is unregistered, so that no transform still uses the instance when
    // it is removed.
    crypto_free_skcipher(tfm);

    EXPECT_EQ(crypto_unregister_alg(&a), 0);
    // Nobody unregistered the instance by name; it went along with the cipher it was built on.
    EXPECT_EQ(proc_entry("ctr(mortal-generic)"), "");
    EXPECT_EQ(proc_entry("mortal-generic"), "");
    // The ctr template is still there, but it can no longer build the instance without its cipher.
    EXPECT_EQ(PTR_ERR(crypto_alloc_skcipher("ctr(mortal)", 0, 0)), -ENOENT);
}

TEST_F(Registry, TemplateParameters)
{
    // An attribute is a header with its payload right behind it, and the length in the header
    // covers both, hence sizeof of the whole struct.
    struct {
        rtattr hdr;
        crypto_attr_alg alg;
    } name_attr = { { sizeof(name_attr), CRYPTOA_ALG }, { "aes" } };
    struct {
        rtattr hdr;
        crypto_attr_type t;
    } type_attr = { { sizeof(type_attr), CRYPTOA_TYPE }, { CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK } };
    // The length of 8 includes the 4-byte header, which leaves 4 bytes, too few for a type and a
    // mask. No payload follows this object, so the length must be checked before anything is read.
    rtattr short_attr = { 8, CRYPTOA_TYPE };

    EXPECT_STREQ(crypto_attr_alg_name(&name_attr.hdr), "aes");
    // A parameter that is absent gives -ENOENT, while one of the wrong kind or size gives -EINVAL.
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(nullptr)), -ENOENT);
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&type_attr.hdr)), -EINVAL);
    // 20 bytes less the header leave 16, short of the fixed-size name that the attribute should
    // hold.
    rtattr short_name = { 20, CRYPTOA_ALG };
    EXPECT_EQ(PTR_ERR(crypto_attr_alg_name(&short_name)), -EINVAL);

    u32 mask = 0;
    // The first slot carries the requested type. It is swapped below to try a short attribute, one
    // of the wrong kind and none at all.
    rtattr *tb[2] = { &type_attr.hdr, nullptr };
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), 0);
    // The attribute asks for an AEAD with the full type mask, so a template that builds skciphers
    // must refuse it.
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask), -EINVAL);
    tb[0] = &short_attr;
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), -EINVAL);
    tb[0] = &name_attr.hdr;
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), -EINVAL);
    tb[0] = nullptr;
    EXPECT_EQ(crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_AEAD, &mask), -ENOENT);
}

TEST_F(Registry, ProcCryptoOfTheBuiltInSet)
{
    // One snapshot serves the checks on the whole text further down; proc_entry takes its own each
    // time.
    std::string text = proc_text();
    EXPECT_EQ(without_refcnt(proc_entry("aes-generic")),
              "name         : aes\n"
              "driver       : aes-generic\n"
              "module       : kernel\n"
              "priority     : 100\n"
              "selftest     : passed\n"
              "internal     : no\n"
              "type         : cipher\n"
              "blocksize    : 16\n"
              "min keysize  : 16\n"
              "max keysize  : 32\n"
              "\n");
    // The tail is the part printed for the algorithm's class, after the common lines that end with
    // "internal".
    struct {
        const char *driver, *name, *tail;
        int priority;
    } cases[] = {
        { "cipher_null-generic", "cipher_null", "type         : cipher\nblocksize    : 1\nmin keysize  : 0\nmax keysize  : 0\n", 0 },
        { "compress_null-generic", "compress_null", "type         : compression\n", 0 },
        { "digest_null-generic", "digest_null", "type         : shash\nblocksize    : 1\ndigestsize   : 0\n", 0 },
        { "ecb-cipher_null", "ecb(cipher_null)",
          "type         : skcipher\nasync        : no\nblocksize    : 1\nmin keysize  : 0\nmax keysize  : 0\n"
          "ivsize       : 0\nchunksize    : 1\nwalksize     : 1\n", 100 },
        { "crc32c-generic", "crc32c", "type         : shash\nblocksize    : 1\ndigestsize   : 4\n", 100 },
        { "crc32-generic", "crc32", "type         : shash\nblocksize    : 1\ndigestsize   : 4\n", 100 },
        { "ghash-generic", "ghash", "type         : shash\nblocksize    : 16\ndigestsize   : 16\n", 100 },
    };
    for (auto &c : cases) {
        std::string e = proc_entry(c.driver);
        ASSERT_NE(e, "") << c.driver;
        // Everything before "module" is the name and driver lines, so this fixes both the pairing
        // and the order.
        EXPECT_EQ(e.substr(0, e.find("module")), std::string("name         : ") + c.name + "\ndriver       : " + c.driver + "\n");
        EXPECT_NE(e.find("priority     : " + std::to_string(c.priority) + "\n"), std::string::npos) << c.driver;
        // The extra newline after the tail is the blank line closing the entry, so an unexpected
        // further field would break the match.
        EXPECT_NE(e.find(std::string("internal     : no\n") + c.tail + "\n"), std::string::npos) << c.driver << "\n" << e;
    }
    // Every entry has passed its (compiled-out) self-test.
    size_t entries = 0, passed = 0;
    // The pattern begins with a newline, so it matches only at the start of a line. Stepping at by
    // one moves past the match just counted.
    for (size_t at = 0; (at = text.find("\nselftest     : ", at)) != std::string::npos; at++) {
        entries++;
        // 23 is the length of the whole compared string: two newlines, 15 characters of label and
        // 6 of "passed".
        if (text.compare(at, 23, "\nselftest     : passed\n") == 0)
            passed++;
    }
    // Without this, a text with no entries would satisfy the next check with 0 equal to 0.
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(entries, passed);
    // A small buffer gets the start of the text, terminated, and the length.
    char small[8];
    EXPECT_EQ(crypto_proc_show(small, sizeof small), text.size());
    EXPECT_EQ(std::string(small), text.substr(0, 7));
}

TEST_F(Registry, SharedNullSkcipher)
{
    // Both gets return the same shared transform, and each needs its own put at the end.
    crypto_sync_skcipher *a = crypto_get_default_null_skcipher();
    ASSERT_FALSE(IS_ERR(a));
    crypto_sync_skcipher *b = crypto_get_default_null_skcipher();
    EXPECT_EQ(a, b);
    EXPECT_STREQ(crypto_skcipher_driver_name(crypto_sync_skcipher_tfm(a)), "ecb-cipher_null");
    // The destination starts as zeros, so the comparison passes only if the null cipher really
    // copied the five bytes.
    u8 src[5] = { 1, 2, 3, 4, 5 }, dst[5] = {};
    scatterlist s[1], d[1];
    sg_init_one(s, src, 5);
    sg_init_one(d, dst, 5);
    SYNC_SKCIPHER_REQUEST_ON_STACK(req, a);
    skcipher_request_set_callback(req, 0, nullptr, nullptr);
    // No IV is needed, since this algorithm has an IV size of 0.
    skcipher_request_set_crypt(req, s, d, 5, nullptr);
    EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
    EXPECT_EQ(memcmp(src, dst, 5), 0);
    crypto_put_default_null_skcipher();
    crypto_put_default_null_skcipher();
}

TEST_F(Registry, KeysAreRequiredBeforeUse)
{
    crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    bytes out;
    EXPECT_EQ(aead_run(tfm, true, bytes(12), {}, bytes(16), &out), -ENOKEY);
    u8 key[16] = {};
    // 15 bytes is no AES key length. The run that follows shows that a refused key leaves the
    // transform without one.
    EXPECT_EQ(crypto_aead_setkey(tfm, key, 15), -EINVAL);
    EXPECT_EQ(aead_run(tfm, true, bytes(12), {}, bytes(16), &out), -ENOKEY);
    EXPECT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
    EXPECT_EQ(aead_run(tfm, true, bytes(12), {}, bytes(16), &out), 0);
    // GCM takes tags of 4, 8 and 12 to 16 bytes. These sizes lie around and between them.
    for (unsigned bad : { 0u, 1u, 5u, 9u, 11u, 17u })
        EXPECT_EQ(crypto_aead_setauthsize(tfm, bad), -EINVAL) << bad;
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 8), 0);
    EXPECT_EQ(crypto_aead_authsize(tfm), 8u);
    crypto_free_aead(tfm);
    // The optional-key digests work without one.
    crypto_shash *crc = crypto_alloc_shash("crc32c", 0, 0);
    ASSERT_FALSE(IS_ERR(crc));
    u8 d[4];
    EXPECT_EQ(crypto_shash_tfm_digest(crc, key, 1, d), 0);
    crypto_free_shash(crc);
    crypto_shash *gh = crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(IS_ERR(gh));
    u8 g[16];
    // Unlike crc32c, ghash has no default key, so hashing before a setkey must fail.
    EXPECT_EQ(crypto_shash_tfm_digest(gh, key, 1, g), -ENOKEY);
    crypto_free_shash(gh);
}

// Threads looking up the same instance under different types race to
// build it; every one of them must get the single instance that wins.
TEST_F(Registry, ConcurrentLookupsShareOneInstance)
{
    // Static, because a member function of a local class cannot use the automatic variables of the
    // function around it.
    static crypto_alg a;
    // Unregisters on whichever way a round ends: normally, through the break, or through a failing
    // ASSERT.
    struct unregister_guard {
        ~unregister_guard() { crypto_unregister_alg(&a); }
    };
    for (int round = 0; round < 20; round++) {
        // Overwriting the object is allowed because the guard of the round before has already
        // taken it out of the registry.
        a = test_cipher("racer", "racer-generic");
        ASSERT_EQ(crypto_register_alg(&a), 0);
        // Created only after the registration has succeeded, and destroyed after the lookups'
        // references have been dropped further down.
        unregister_guard guard;
        constexpr int kThreads = 8;
        std::vector<crypto_alg *> got(kThreads);
        // Holds the threads back until all of them exist, which makes their lookups overlap more.
        std::atomic<bool> go{ false };
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++)
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                // Odd threads ask for rfc4106 over gcm, even ones for gcm itself. Of the even
                // ones, 2 and 6 insist on an AEAD while 0 and 4 accept any type. Each thread
                // writes only its own slot, so got needs no lock.
                got[i] = crypto_alg_mod_lookup(i % 2 ? "rfc4106(gcm(racer))" : "gcm(racer)",
                                               i % 4 == 2 ? CRYPTO_ALG_TYPE_AEAD : 0,
                                               i % 4 == 2 ? CRYPTO_ALG_TYPE_MASK : 0);
            });
        go = true;
        for (auto &t : threads)
            t.join();
        bool ok = true;
        for (int i = 0; i < kThreads; i++) {
            EXPECT_FALSE(IS_ERR(got[i])) << "round " << round << " thread " << i << " " << PTR_ERR(got[i]);
            ok = ok && !IS_ERR(got[i]);
        }
        if (ok) {
            // Threads 0 and 1 set the reference for the even and the odd request: thread 6 is
            // compared with thread 0, thread 7 with thread 1.
            for (int i = 2; i < kThreads; i++)
                EXPECT_EQ(got[i], got[i % 2]) << "round " << round << " thread " << i;
        }
        // Drops the references before the guard unregisters the cipher at the end of the round.
        for (auto *g : got)
            if (!IS_ERR(g))
                crypto_mod_put(g);
        std::string text = proc_text();
        size_t count = 0;
        // The label right before gcm_base keeps the rfc4106 instance out of the count, although
        // its driver name contains the same text.
        for (size_t at = 0;
             (at = text.find("driver       : gcm_base(ctr(racer-generic),ghash-generic)\n", at)) != std::string::npos; at++)
            count++;
        // The gcm instance was wanted directly and as the inner part of rfc4106, so exactly one
        // entry shows that both routes share it.
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(text.find("type         : larval"), std::string::npos);
        if (!ok)
            break;
    }
    // After the last guard, neither the cipher nor an instance built on it may remain.
    EXPECT_EQ(proc_text().find("racer"), std::string::npos);
}

} // namespace
