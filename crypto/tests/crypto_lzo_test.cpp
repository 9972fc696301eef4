// "lzo" and "lzo-rle" through the crypto layer: the legacy interface, the
// request interface over scatter lists served by the scomp algorithms, and
// their /proc/crypto entries.
#include "crypto_test_util.h"

#include "../lzo.h"

#include <kavro/crypto/acompress.h>
#include <kavro/lzo.h>

namespace {

// Registers both modules once for the whole suite and removes them in reverse order, so the tests
// share the registered algorithms but each allocates its own transforms.
class CryptoLzo : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        crypto_start();
        ASSERT_EQ(lzo_mod_init(), 0);
        ASSERT_EQ(lzorle_mod_init(), 0);
    }
    static void TearDownTestSuite()
    {
        lzorle_mod_fini();
        lzo_mod_fini();
    }
};

// Each 300-byte stretch starts with 100 zeros, followed by values that repeat every 13 bytes. Both
// parts compress well, and the zero runs give the run-length variant something to work on.
bytes sample()
{
    bytes b;
    for (int i = 0; i < 20000; i++)
        b.push_back((u8)(i % 300 < 100 ? 0 : (i * 7) % 13));
    return b;
}

TEST_F(CryptoLzo, LegacyInterface)
{
    for (const char *name : { "lzo", "lzo-rle" }) {
        crypto_comp *tfm = crypto_alloc_comp(name, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << name;
        // The same name also has a scomp driver, so this makes sure the legacy interface picked
        // the generic one.
        EXPECT_EQ(std::string(crypto_tfm_alg_driver_name(&tfm->base)), std::string(name) + "-generic");
        bytes in = sample(), c(lzo1x_worst_compress(in.size())), back(in.size());
        // Both lengths go in as the room available and come back as the bytes produced, which is
        // why they are set again before later calls.
        unsigned int clen = c.size(), blen = back.size();
        ASSERT_EQ(crypto_comp_compress(tfm, in.data(), in.size(), c.data(), &clen), 0);
        EXPECT_LT(clen, in.size());
        // Only the lzo-rle stream may begin with these two bytes, so the test fails if both names
        // end up at the same compressor.
        EXPECT_EQ(c[0] == 0x11 && c[1] == 0x01, !strcmp(name, "lzo-rle"));
        ASSERT_EQ(crypto_comp_decompress(tfm, c.data(), clen, back.data(), &blen), 0);
        EXPECT_EQ(blen, in.size());
        EXPECT_TRUE(back == in);
        // Too little room either way is an error, not an overrun.
        unsigned int small = clen - 1;
        EXPECT_EQ(crypto_comp_compress(tfm, in.data(), in.size(), c.data(), &small), -EINVAL);
        // One byte less than the result needs, the tightest case that must fail.
        blen = in.size() - 1;
        EXPECT_EQ(crypto_comp_decompress(tfm, c.data(), clen, back.data(), &blen), -EINVAL);
        EXPECT_EQ(crypto_comp_decompress(tfm, c.data(), clen / 2, back.data(), &blen), -EINVAL);
        crypto_free_comp(tfm);
    }
}

TEST_F(CryptoLzo, RequestInterfaceOverScatterLists)
{
    for (const char *name : { "lzo", "lzo-rle" }) {
        crypto_acomp *tfm = crypto_alloc_acomp(name, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << name;
        EXPECT_EQ(std::string(crypto_acomp_driver_name(tfm)), std::string(name) + "-scomp");
        acomp_req *req = acomp_request_alloc(tfm);
        ASSERT_NE(req, nullptr);

        bytes in = sample(), c(30000), back(in.size());
        scatterlist src[3], dst[2];
        sg_init_table(src, 3);
        // Pieces of 1000, 7 and 18993 bytes add up to the 20000 of the sample and put the cuts at
        // uneven places.
        sg_set_buf(&src[0], in.data(), 1000);
        sg_set_buf(&src[1], in.data() + 1000, 7);
        sg_set_buf(&src[2], in.data() + 1007, in.size() - 1007);
        sg_init_table(dst, 2);
        // The two destination pieces lie side by side in c, so the output can cross from one entry
        // to the next and still be read back below as one buffer.
        sg_set_buf(&dst[0], c.data(), 100);
        sg_set_buf(&dst[1], c.data() + 100, c.size() - 100);
        acomp_request_set_params(req, src, dst, in.size(), c.size());
        ASSERT_EQ(crypto_acomp_compress(req), 0);
        // dlen held the capacity before the call and now holds the compressed length.
        unsigned int clen = req->dlen;
        EXPECT_LT(clen, in.size());

        scatterlist csg[1], bsg[2];
        sg_init_one(csg, c.data(), clen);
        sg_init_table(bsg, 2);
        // A first piece of 3 bytes makes the output cross entries almost at once.
        sg_set_buf(&bsg[0], back.data(), 3);
        sg_set_buf(&bsg[1], back.data() + 3, back.size() - 3);
        acomp_request_set_params(req, csg, bsg, clen, back.size());
        ASSERT_EQ(crypto_acomp_decompress(req), 0);
        EXPECT_EQ(req->dlen, in.size());
        EXPECT_TRUE(back == in);

        // A destination list shorter than the result is refused.
        scatterlist tiny[1];
        u8 t[10];
        sg_init_one(tiny, t, sizeof t);
        acomp_request_set_params(req, csg, tiny, clen, sizeof t);
        // Ten bytes cannot hold the 20000-byte result. Only failure is asserted, not a particular
        // error code.
        EXPECT_NE(crypto_acomp_decompress(req), 0);
        acomp_request_free(req);
        crypto_free_acomp(tfm);
    }
}

TEST_F(CryptoLzo, ProcEntries)
{
    // With size 0 the first call writes nothing and returns the length; one more byte is then
    // allowed for the terminator.
    size_t n = crypto_proc_show(nullptr, 0);
    std::string s(n + 1, '\0');
    crypto_proc_show(s.data(), s.size());
    for (const char *e : { "driver       : lzo-scomp\n", "driver       : lzo-rle-scomp\n" }) {
        size_t at = s.find(e);
        ASSERT_NE(at, std::string::npos) << e;
        // Equal positions mean that the first type line after the driver line is the scomp one.
        // Searching for the scomp line alone could match a later algorithm's entry.
        EXPECT_EQ(s.find("type         : scomp\n", at), s.find("type         : ", at));
    }
    for (const char *e : { "driver       : lzo-generic\n", "driver       : lzo-rle-generic\n" }) {
        size_t at = s.find(e);
        ASSERT_NE(at, std::string::npos) << e;
        // Same comparison for the legacy drivers, with the wording crypto_show_alg uses for
        // CRYPTO_ALG_TYPE_COMPRESS.
        EXPECT_EQ(s.find("type         : compression\n", at), s.find("type         : ", at));
    }
}

} // namespace
