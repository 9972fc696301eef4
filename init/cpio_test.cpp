// The cpio parser alone: GNU cpio archives, the format's refusals and a
// randomized corpus of mutated archives through the fuzz body.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/initramfs.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" int cpio_fuzz_one(const unsigned char *data, size_t size);

namespace {

std::string run(const std::string &cmd)
{
    FILE *f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    if (f)
        pclose(f);
    return out;
}

struct seen {
    std::vector<std::string> names;
    std::vector<std::string> data;
    std::vector<unsigned long> modes;
    int trailers = 0;
};

const char *record(void *arg, const cpio_entry *e)
{
    seen *s = (seen *)arg;
    s->names.push_back(e->name);
    s->data.push_back(std::string(e->data, e->filesize));
    s->modes.push_back(e->mode);
    return nullptr;
}

void trailer(void *arg) { ((seen *)arg)->trailers++; }

class CpioParse : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cpio_parse_XXXXXX";
        dir = mkdtemp(tmpl);
        ASSERT_EQ(system(("cd " + dir + " && mkdir d && printf abc > d/f && ln -s f d/l && printf x > odd").c_str()),
                  0);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string archive(const std::string &fmt)
    {
        return run("cd " + dir + " && printf 'd\\nd/f\\nd/l\\nodd\\n' | cpio -o -H " + fmt + " --quiet");
    }
    const char *parse(const std::string &a, seen *s)
    {
        cpio_sink sink = {s, record, trailer};
        return cpio_parse(a.data(), a.size(), &sink);
    }
    std::string dir;
};

TEST_F(CpioParse, GnuArchiveEntriesPaddingAndSymlinkWithoutZero)
{
    std::string a = archive("newc");
    seen s;
    ASSERT_EQ(parse(a, &s), nullptr);
    ASSERT_EQ(s.names.size(), 4u);
    EXPECT_EQ(s.names[1], "d/f");
    EXPECT_EQ(s.data[1], "abc");
    // GNU cpio writes the target without a zero: taken as written.
    EXPECT_EQ(s.names[2], "d/l");
    EXPECT_EQ(s.data[2], "f");
    EXPECT_EQ(s.modes[2] & 0170000, 0120000u);
    EXPECT_EQ(s.trailers, 1);
    // Two archives with zero padding between them.
    seen two;
    ASSERT_EQ(parse(a + std::string(12, '\0') + a, &two), nullptr);
    EXPECT_EQ(two.names.size(), 8u);
    EXPECT_EQ(two.trailers, 2);
}

TEST_F(CpioParse, Refusals)
{
    seen s;
    std::string a = archive("newc");
    EXPECT_STREQ(parse(archive("odc"), &s), "incorrect cpio method used: use -H newc option");
    EXPECT_STREQ(parse("xyzxyz" + a, &s), "no cpio magic");
    EXPECT_STREQ(parse(std::string(2, '\0') + a, &s), "broken padding");
    for (size_t cut = 1; cut < a.size() - 512; cut += 37)
        EXPECT_STREQ(parse(a.substr(0, cut), &s), "malformed archive") << cut;
    // A name without its zero.
    std::string bad = a;
    size_t name = 110;
    bad[name + 1] = 'X'; // "d\0" becomes "dX"
    host_printk_clear();
    EXPECT_STREQ(parse(bad, &s), "malformed archive");
    EXPECT_NE(host_printk_output().find("initramfs name without nulterm: dX"), std::string::npos);
    EXPECT_STREQ(parse(std::string("\x28\xb5\x2f\xfd", 4), &s), "compression method zstd not configured");
    EXPECT_STREQ(parse(std::string("\x1f\x8b", 2), &s), "compression method gzip not configured");
}

TEST_F(CpioParse, XzStreamsAlsoWithMoreDataAfterThem)
{
    std::string a = archive("newc");
    std::string xz = run("cd " + dir + " && printf 'd\\nd/f\\nd/l\\nodd\\n' | cpio -o -H newc --quiet | xz --check=crc32");
    seen s;
    ASSERT_EQ(parse(xz, &s), nullptr);
    EXPECT_EQ(s.names.size(), 4u);
    // A plain archive after the stream: the size is not in a final index.
    seen t;
    std::string both = xz + std::string(-xz.size() & 3, '\0') + a;
    ASSERT_EQ(parse(both, &t), nullptr);
    EXPECT_EQ(t.names.size(), 8u);
    seen u;
    EXPECT_STREQ(parse(xz.substr(0, xz.size() - 20), &u), "decompressor failed");
}

TEST_F(CpioParse, RandomizedCorpus)
{
    std::vector<std::string> seeds = {archive("newc"), archive("odc"),
                                      run("cd " + dir + " && printf 'odd\\n' | cpio -o -H newc --quiet | xz")};
    std::mt19937 rng(17);
    for (int i = 0; i < 3000; i++) {
        std::string m = seeds[rng() % seeds.size()];
        m = m.substr(0, rng() % (m.size() + 1));
        for (int k = rng() % 6; k > 0 && !m.empty(); k--)
            m[rng() % m.size()] = (char)(rng() % 3 ? rng() : '0' + rng() % 10);
        cpio_fuzz_one((const unsigned char *)m.data(), m.size());
    }
}

} // namespace
