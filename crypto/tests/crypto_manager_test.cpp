// The manager's side: module requests made by lookups, IV-generator
// instances, random generators and the shared "stdrng", and registering
// an algorithm twice.
#include "crypto_test_util.h"

#include "../internal.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace {

// Filled in call order by record_request and shared by every test of the fixture, so it has to be
// emptied before each check.
std::vector<std::string> module_requests;

// Records the module requests instead of failing them silently; nothing
// is loaded, as without a module loader.
int record_request(const char *name)
{
    // Stored as a std::string, so the entry does not depend on how long the caller's buffer lives.
    module_requests.push_back(name);
    return -ENOENT;
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_set_module_loader(record_request);
        crypto_start();
        // Emptied after crypto_start, so requests made while starting up are not counted against a
        // test.
        module_requests.clear();
    }
};

TEST_F(Manager, LookupsRequestModules)
{
    // The vectors are compared whole, so the order of the requests matters as well as their text.
    // For "cbc(aes)" the first two entries carry the full name and the third only the part before
    // the parenthesis.
    struct {
        const char *name;
        u32 type, mask;
        std::vector<std::string> requests;
    } cases[] = {
        { "nothing", 0, 0, { "crypto-nothing", "crypto-nothing-all" } },
        // Callers that want no fallback get no "-all" request.
        { "nothing", 0, CRYPTO_ALG_NEED_FALLBACK, { "crypto-nothing" } },
        // A template name: the algorithm, then the template.
        { "cbc(aes)", 0, 0, { "crypto-cbc(aes)", "crypto-cbc(aes)-all", "crypto-cbc" } },
        // Lookup only: nothing is requested.
        { "nothing", 0, CRYPTO_NOLOAD, {} },
        // Found at once: nothing is requested.
        { "aes", 0, 0, {} },
    };
    for (auto &c : cases) {
        module_requests.clear();
        // The result itself is not judged here. A found algorithm comes with a reference that must
        // be dropped, while an error pointer must not reach crypto_mod_put.
        crypto_alg *alg = crypto_alg_mod_lookup(c.name, c.type, c.mask);
        if (!IS_ERR(alg))
            crypto_mod_put(alg);
        EXPECT_EQ(module_requests, c.requests) << c.name << " mask " << c.mask;
    }
}

TEST_F(Manager, RegisteringTwiceLeavesTheFirstRegistrationAlone)
{
    crypto_alg *aes = crypto_alg_mod_lookup("aes-generic", 0, 0);
    ASSERT_FALSE(IS_ERR(aes));
    // Read while the test holds its own reference, so a registration attempt that reset or raised
    // the count would show up in the comparison below.
    int refs = aes->cra_refcnt;
    EXPECT_EQ(crypto_register_alg(aes), -EEXIST);
    EXPECT_EQ(aes->cra_refcnt, refs);
    crypto_mod_put(aes);
}

// A minimal IV generator over an inner AEAD: passes requests through
// with the caller's IV.
int passiv_crypt(aead_request *req, bool enc)
{
    // The instance's context holds the inner transform in ctx->child, which is why passiv_create
    // installs aead_init_geniv and aead_exit_geniv.
    aead_geniv_ctx *ctx = (aead_geniv_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
    // The inner request is laid over the outer request's context area, so nothing is allocated per
    // call.
    aead_request *sub = (aead_request *)aead_request_ctx(req);
    aead_request_set_tfm(sub, ctx->child);
    // With no callback set, the result reaches the caller only through the return value of the
    // inner call.
    aead_request_set_callback(sub, 0, nullptr, nullptr);
    aead_request_set_crypt(sub, req->src, req->dst, req->cryptlen, req->iv);
    aead_request_set_ad(sub, req->assoclen);
    return enc ? crypto_aead_encrypt(sub) : crypto_aead_decrypt(sub);
}

int passiv_create(crypto_template *tmpl, rtattr **tb)
{
    aead_instance *inst = aead_geniv_alloc(tmpl, tb);
    if (IS_ERR(inst))
        return (int)PTR_ERR(inst);
    // Both directions share passiv_crypt. The lambdas capture nothing, which lets them convert to
    // the plain function pointers the algorithm holds.
    inst->alg.encrypt = [](aead_request *r) { return passiv_crypt(r, true); };
    inst->alg.decrypt = [](aead_request *r) { return passiv_crypt(r, false); };
    inst->alg.init = aead_init_geniv;
    inst->alg.exit = aead_exit_geniv;
    // Once registration succeeds the instance must not be freed here. Only when it fails does this
    // function still have to release what aead_geniv_alloc returned.
    int err = aead_register_instance(tmpl, inst);
    if (err)
        inst->free(inst);
    return err;
}

TEST_F(Manager, IvGeneratorInstances)
{
    // Static, because a failing ASSERT returns from the test before the template is unregistered
    // and the registry must not be left with a dead stack object.
    static crypto_template passiv = { .create = passiv_create, .name = "passiv" };
    ASSERT_EQ(crypto_register_template(&passiv), 0);
    EXPECT_EQ(crypto_register_template(&passiv), -EEXIST);

    crypto_aead *tfm = crypto_alloc_aead("passiv(gcm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    // The wrapper's driver name is built from the driver name of the inner algorithm, although the
    // request used the generic gcm(aes).
    EXPECT_STREQ(crypto_aead_driver_name(tfm), "passiv(gcm_base(ctr(aes-generic),ghash-generic))");
    EXPECT_EQ(crypto_aead_ivsize(tfm), 12u);
    EXPECT_EQ(crypto_aead_maxauthsize(tfm), 16u);
    // GCM test case 2 through the wrapper.
    bytes key(16, 0), out;
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), key.size()), 0);
    // A zero key, a zero 12-byte IV and 16 zero bytes of text give 32 bytes: 16 of ciphertext
    // followed by the 16-byte tag.
    ASSERT_EQ(aead_run(tfm, true, bytes(12), {}, bytes(16), &out), 0);
    EXPECT_EQ(hex(out), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
    // The handle goes before the template, so no user is left on the instance when the template is
    // unregistered.
    crypto_free_aead(tfm);

    // An inner algorithm without an IV has nothing to generate.
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("passiv(ecb(cipher_null))", 0, 0)), -ENOENT);
    crypto_unregister_template(&passiv);
    // The same request succeeded above, so the error shows that both the template and the instance
    // built from it are gone.
    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("passiv(gcm(aes))", 0, 0)), -ENOENT);
}

// A counting generator standing in for a module's "stdrng".
struct counter_rng {
    // The next byte to hand out. Being a u8, it wraps from 255 to 0.
    u8 next;
};

int counter_generate(crypto_rng *tfm, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
{
    counter_rng *c = (counter_rng *)crypto_tfm_ctx(&tfm->base);
    while (dlen--)
        *dst++ = c->next++;
    return 0;
}

// Only the first seed byte counts, and an empty seed restarts the sequence at 0.
int counter_seed(crypto_rng *tfm, const u8 *seed, unsigned int slen)
{
    ((counter_rng *)crypto_tfm_ctx(&tfm->base))->next = slen ? seed[0] : 0;
    return 0;
}

TEST_F(Manager, RandomGenerators)
{
    // Has to run before the registration below, while no "stdrng" exists.
    EXPECT_EQ(crypto_get_default_rng(), -ENOENT);

    // Static, because the registration outlasts the test body.
    static rng_alg counter = {
        .generate = counter_generate,
        .seed = counter_seed,
        .seedsize = 0,
        .base = { .cra_ctxsize = sizeof(counter_rng), .cra_priority = 10, .cra_name = "stdrng",
                  .cra_driver_name = "counter-rng" },
    };
    ASSERT_EQ(crypto_register_rng(&counter), 0);
    // Each successful get takes a reference on the shared generator, so the two gets here are
    // matched by two puts at the end.
    ASSERT_EQ(crypto_get_default_rng(), 0);
    ASSERT_EQ(crypto_get_default_rng(), 0);
    u8 buf[4];
    ASSERT_EQ(crypto_rng_get_bytes(crypto_default_rng, buf, 4), 0);
    // Counting from 0, the four bytes are 0, 1, 2 and 3.
    EXPECT_EQ(buf[3], 3);
    u8 seed = 0x40;
    ASSERT_EQ(crypto_rng_reset(crypto_default_rng, &seed, 1), 0);
    ASSERT_EQ(crypto_rng_get_bytes(crypto_default_rng, buf, 1), 0);
    EXPECT_EQ(buf[0], 0x40);

    // A null buffer of size 0 only measures the text. The extra byte in the string below leaves
    // room for the terminator.
    size_t n = crypto_proc_show(nullptr, 0);
    std::string s(n + 1, '\0');
    crypto_proc_show(s.data(), s.size());
    size_t at = s.find("driver       : counter-rng\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(s.find("internal     : no\ntype         : rng\nseedsize     : 0\n\n", at), std::string::npos);
    crypto_put_default_rng();
    crypto_put_default_rng();
}

// The request-based hash interface: over a synchronous digest (crc32c
// fed from a scatter list), and a registered asynchronous-class digest.
TEST_F(Manager, RequestHashes)
{
    crypto_ahash *tfm = crypto_alloc_ahash("crc32c", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_STREQ(crypto_ahash_driver_name(tfm), "crc32c-generic");
    EXPECT_EQ(crypto_ahash_digestsize(tfm), 4u);
    const char text[] = "123456789";
    // The nine characters are split 2 + 0 + 7, so the walk has to step over an empty entry in the
    // middle without stopping early.
    scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], text, 2);
    sg_set_buf(&sg[1], text + 2, 0);
    sg_set_buf(&sg[2], text + 2, 7);
    ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    ASSERT_NE(req, nullptr);
    u8 out[4];
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, sg, out, 9);
    ASSERT_EQ(crypto_ahash_digest(req), 0);
    // The well-known CRC-32C check value of "123456789", 0xe3069283, stored least significant byte
    // first.
    EXPECT_EQ(hex(bytes(out, out + 4)), "839206e3");
    ahash_request_free(req);
    crypto_free_ahash(tfm);

    // The running XOR lives in one byte of request context. init_tfm must set reqsize to 1, since
    // that is what reserves the byte for each request.
    static ahash_alg xor8 = {
        .init = [](ahash_request *r) { *(u8 *)ahash_request_ctx(r) = 0; return 0; },
        .update = [](ahash_request *r) {
            u8 *acc = (u8 *)ahash_request_ctx(r);
            // A hash has no destination, so the source list is passed for both sides and the
            // callback ignores its first pointer.
            return crypto_sg_walk_pair(r->src, r->src, r->nbytes, [&](u8 *, const u8 *s, unsigned int n) {
                while (n--)
                    *acc ^= *s++;
                return 0;
            });
        },
        .final = [](ahash_request *r) { r->result[0] = *(u8 *)ahash_request_ctx(r); return 0; },
        .init_tfm = [](crypto_ahash *t) { t->reqsize = 1; return 0; },
        .digestsize = 1,
        .base = { .cra_flags = CRYPTO_ALG_ASYNC, .cra_blocksize = 1, .cra_priority = 5, .cra_name = "xor8",
                  .cra_driver_name = "xor8-test" },
    };
    ASSERT_EQ(crypto_register_ahash(&xor8), 0);
    tfm = crypto_alloc_ahash("xor8", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    req = ahash_request_alloc(tfm, GFP_KERNEL);
    ahash_request_set_crypt(req, sg, out, 9);
    ASSERT_EQ(crypto_ahash_digest(req), 0);
    // XOR over '1' to '9': the nine 0x30 halves leave 0x30 and the digits 1 to 9 leave 1, so 0x31
    // is expected.
    u8 want = 0;
    for (int i = 0; i < 9; i++)
        want ^= (u8)text[i];
    EXPECT_EQ(out[0], want);
    ahash_request_free(req);
    crypto_free_ahash(tfm);
    // A synchronous-hash user does not get it.
    EXPECT_TRUE(IS_ERR(crypto_alloc_shash("xor8", 0, 0)));

    size_t n = crypto_proc_show(nullptr, 0);
    std::string s(n + 1, '\0');
    crypto_proc_show(s.data(), s.size());
    size_t at = s.find("driver       : xor8-test\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(s.find("internal     : no\ntype         : ahash\nasync        : yes\nblocksize    : 1\ndigestsize   : 1\n\n", at),
              std::string::npos);
    EXPECT_EQ(crypto_unregister_ahash(&xor8), 0);
}

} // namespace
