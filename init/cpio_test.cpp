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

// Drives cpio_parse with two kinds of input: archives made by the host's cpio and xz tools in a
// temporary directory, and entries assembled field by field, so that a single field can be wrong.
// The sinks copy what the parser hands over, and the tests compare those copies and the returned
// message, where nullptr means the archive was accepted. The randomized test goes through
// cpio_fuzz_one instead and asserts nothing itself: a bad read shows as an abort or a sanitizer
// report.
extern "C" int cpio_fuzz_one(const unsigned char *data, size_t size);

namespace {

// Collects the command's standard output up to end of file, zero bytes included. The exit status
// is dropped, so a failed command shows only as a short or empty string.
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

// Index i in the three vectors is the same entry. Nothing is cleared between parses, so counts are
// meaningful only for a fresh object.
struct seen {
    std::vector<std::string> names;
    std::vector<std::string> data;
    std::vector<unsigned long> modes;
    int trailers = 0;
};

// Copies name and data because the parser frees an unpacked xz buffer before cpio_parse returns.
// Returning nullptr lets parsing go on.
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
        // mkdtemp fills in the local array and returns a pointer to it; the assignment copies the
        // path before the array goes away.
        dir = mkdtemp(tmpl);
        ASSERT_EQ(system(("cd " + dir + " && mkdir d && printf abc > d/f && ln -s f d/l && printf x > odd").c_str()),
                  0);
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    // The names reach cpio in a fixed order, which the tests index: 0 is d, 1 is d/f, 2 is d/l, 3
    // is odd.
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
    // Twelve zeros, a multiple of four, keep the second archive on the four-byte grid.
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
    // Two zeros are skipped as padding, which leaves the header at offset 2, off the grid.
    EXPECT_STREQ(parse(std::string(2, '\0') + a, &s), "broken padding");
    // GNU cpio fills its output with zeros to a multiple of 512 bytes. Stopping 512 short of the
    // end makes each cut take at least part of the trailer; a cut within the final zeros would
    // still parse.
    for (size_t cut = 1; cut < a.size() - 512; cut += 37)
        EXPECT_STREQ(parse(a.substr(0, cut), &s), "malformed archive") << cut;
    // A name without its zero.
    std::string bad = a;
    // The first name starts right after the 110-byte header.
    size_t name = 110;
    bad[name + 1] = 'X'; // "d\0" becomes "dX"
    host_printk_clear();
    EXPECT_STREQ(parse(bad, &s), "malformed archive");
    EXPECT_NE(host_printk_output().find("initramfs name without nulterm: dX"), std::string::npos);
    // The explicit lengths make these strings just the magic bytes. Compression is looked for
    // before the cpio header's length is checked, so such short input still gets its own message.
    EXPECT_STREQ(parse(std::string("\x28\xb5\x2f\xfd", 4), &s), "compression method zstd not configured");
    EXPECT_STREQ(parse(std::string("\x1f\x8b", 2), &s), "compression method gzip not configured");
}

TEST_F(CpioParse, XzStreamsAlsoWithMoreDataAfterThem)
{
    std::string a = archive("newc");
    // The xz tool defaults to CRC64; the option makes the stream carry CRC32.
    std::string xz = run("cd " + dir + " && printf 'd\\nd/f\\nd/l\\nodd\\n' | cpio -o -H newc --quiet | xz --check=crc32");
    seen s;
    ASSERT_EQ(parse(xz, &s), nullptr);
    EXPECT_EQ(s.names.size(), 4u);
    // A plain archive after the stream: the size is not in a final index.
    seen t;
    // With zeros stripped, the input now ends in the trailer's "!!" and not in an xz footer's
    // "YZ", so parse_xz starts from eight times the input length instead of an exact size.
    std::string both = xz + std::string(-xz.size() & 3, '\0') + a;
    ASSERT_EQ(parse(both, &t), nullptr);
    EXPECT_EQ(t.names.size(), 8u);
    seen u;
    // Twenty bytes take away the 12-byte footer and the eight bytes before it.
    EXPECT_STREQ(parse(xz.substr(0, xz.size() - 20), &u), "decompressor failed");
}

// One newc entry written by hand: the header's fields in order, the name
// and the data each padded to four bytes.
std::string entry(const std::string &name, unsigned long mode, const std::string &data, unsigned long ino = 1,
                  unsigned long nlink = 1, unsigned long namesize = ~0ul)
{
    // Six magic characters and 13 fields of eight digits make 110, plus snprintf's final zero.
    char h[111];
    // A namesize of ~0ul stands for the true length with its zero; another value is written as
    // given, to build a header that disagrees with its name.
    snprintf(h, sizeof h, "070701%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX%08lX", ino, mode,
             1000ul, 100ul, nlink, 0x3a7b2c1dul, (unsigned long)data.size(), 3ul, 1ul, 5ul, 7ul,
             namesize == ~0ul ? (unsigned long)name.size() + 1 : namesize, 0ul);
    std::string e(h, 110);
    e += name;
    e += '\0';
    // The negated size modulo four is the padding needed: 115 bytes get 1, 112 get none. Each
    // entry thus ends on the grid and entries can simply be joined.
    e.append(-e.size() & 3, '\0');
    e += data;
    e.append(-e.size() & 3, '\0');
    return e;
}

// The parser ends an archive by this name before it looks at the mode, so 0 will do.
std::string trailer_entry() { return entry("TRAILER!!!", 0, ""); }

// The copied cpio_entry values still point into the parsed archive and are usable only while it
// lives; names and data are copies of their own.
struct full {
    std::vector<cpio_entry> entries;
    std::vector<std::string> names, data;
};

const char *keep(void *arg, const cpio_entry *e)
{
    full *f = (full *)arg;
    f->entries.push_back(*e);
    f->names.push_back(e->name);
    f->data.push_back(std::string(e->data, e->filesize));
    return nullptr;
}

// No trailer callback is given; the parser tests for null before calling it.
const char *parse_full(const std::string &a, full *f)
{
    cpio_sink sink = {f, keep, nullptr};
    return cpio_parse(a.data(), a.size(), &sink);
}

TEST(CpioEntries, HeaderFieldsInOrderAndPadding)
{
    // Names of 1..4 bytes: header plus name lengths of every remainder.
    std::string a;
    // Header, name and zero end at 112, 113, 114 and 115, so data starts at 112 or 116 within the
    // entry. Data of 3 to 6 bytes covers each remainder for the second padding too.
    for (int n = 1; n <= 4; n++)
        a += entry(std::string(n, 'a' + n), 0100644, std::string(n + 2, 'x'), 40 + n, 1);
    a += trailer_entry();
    full f;
    ASSERT_EQ(parse_full(a, &f), nullptr);
    ASSERT_EQ(f.entries.size(), 4u);
    for (int n = 1; n <= 4; n++) {
        const cpio_entry &e = f.entries[n - 1];
        EXPECT_EQ(f.names[n - 1], std::string(n, 'a' + n));
        EXPECT_EQ(f.data[n - 1], std::string(n + 2, 'x'));
        EXPECT_EQ(e.ino, 40ul + n);
        EXPECT_EQ(e.mode, 0100644ul);
        EXPECT_EQ(e.uid, 1000ul);
        EXPECT_EQ(e.gid, 100ul);
        EXPECT_EQ(e.nlink, 1ul);
        EXPECT_EQ(e.mtime, 0x3a7b2c1dul);
        EXPECT_EQ(e.devmajor, 3ul);
        EXPECT_EQ(e.devminor, 1ul);
        EXPECT_EQ(e.rdevmajor, 5ul);
        EXPECT_EQ(e.rdevminor, 7ul);
        // The data starts on a four-byte boundary of the archive.
        EXPECT_EQ((e.data - a.data()) & 3, 0);
    }
}

TEST(CpioEntries, SymbolicLinkTargets)
{
    // The parser refuses targets of 4096 bytes or more, so these two sit on either side of the
    // limit.
    const std::string long_ok(4095, 't'), too_long(4096, 't');
    struct {
        std::string data;
        const char *result;
        std::string target;
    } cases[] = {
        {"target", nullptr, "target"},          // as GNU cpio writes it
        {std::string("target\0", 7), nullptr, "target"}, // a final zero is dropped
        {"a/b/../c", nullptr, "a/b/../c"},
        {long_ok, nullptr, long_ok},
        {std::string("ta\0rget", 7), "malformed archive", ""},
        {std::string("target\0\0", 8), "malformed archive", ""},
        {"", "malformed archive", ""},
        {std::string(1, '\0'), "malformed archive", ""},
        {too_long, "malformed archive", ""},
    };
    for (auto &c : cases) {
        full f;
        host_printk_clear();
        // The archive is a temporary that is gone after this statement, so the checks below use
        // the copied data and not the pointers in entries.
        const char *r = parse_full(entry("l", 0120777, c.data) + trailer_entry(), &f);
        if (!c.result) {
            EXPECT_EQ(r, nullptr) << c.data.size();
            ASSERT_EQ(f.data.size(), 1u);
            EXPECT_EQ(f.data[0], c.target);
        } else {
            EXPECT_STREQ(r, c.result) << c.data.size();
            EXPECT_TRUE(f.entries.empty());
            // The same message is returned for other malformed input; the log line shows that the
            // symlink check refused it.
            EXPECT_NE(host_printk_output().find("initramfs symlink without nulterm: "), std::string::npos);
        }
    }
}

TEST(CpioEntries, NamesAndSizesCheckedAgainstTheBuffer)
{
    // In the grid cases, the first entry takes 112 bytes and the trailer 124, together 236. Three
    // zeros put the next header at 239, which is refused; eight put it at 244, which is accepted.
    struct {
        std::string archive;
        const char *result;
    } cases[] = {
        // A name size of 0, and one short of the name's zero.
        {entry("name", 0100644, "", 1, 1, 0) + trailer_entry(), "malformed archive"},
        {entry("name", 0100644, "", 1, 1, 4) + trailer_entry(), "malformed archive"},
        // A data size past the end of the buffer.
        {entry("f", 0100644, "abc").substr(0, 116), "malformed archive"},
        // The header alone, cut inside it, or the bare magic.
        {entry("f", 0100644, "").substr(0, 109), "malformed archive"},
        {"070701", "malformed archive"},
        {"070702" + entry("f", 0100644, "").substr(6), "no cpio magic"},
        {"070707" + entry("f", 0100644, "").substr(6), "incorrect cpio method used: use -H newc option"},
        // An archive cut right after an entry: its trailer is missing.
        {entry("f", 0100644, "abc"), "malformed archive"},
        // A second archive off the four-byte grid.
        {entry("f", 0100644, "") + trailer_entry() + std::string(3, '\0') + entry("g", 0100644, "") +
             trailer_entry(),
         "broken padding"},
        {entry("f", 0100644, "") + trailer_entry() + std::string(8, '\0') + entry("g", 0100644, "") +
             trailer_entry(),
         nullptr},
    };
    for (auto &c : cases) {
        full f;
        const char *r = parse_full(c.archive, &f);
        if (c.result)
            EXPECT_STREQ(r, c.result) << c.archive.size();
        else
            EXPECT_EQ(r, nullptr) << c.archive.size();
    }
}

TEST_F(CpioParse, RandomizedCorpus)
{
    std::vector<std::string> seeds = {archive("newc"), archive("odc"),
                                      run("cd " + dir + " && printf 'odd\\n' | cpio -o -H newc --quiet | xz")};
    // The fixed seed repeats the same sequence of choices in each run, though the seed archives
    // carry the inode numbers and times of freshly made files.
    std::mt19937 rng(17);
    for (int i = 0; i < 3000; i++) {
        std::string m = seeds[rng() % seeds.size()];
        // The length runs from 0 to the full size, so empty and uncut inputs both occur.
        m = m.substr(0, rng() % (m.size() + 1));
        // Up to five bytes change. One change in three writes a decimal digit, which keeps a
        // header field readable as a number and so lets wrong sizes get past parse_hex8.
        for (int k = rng() % 6; k > 0 && !m.empty(); k--)
            m[rng() % m.size()] = (char)(rng() % 3 ? rng() : '0' + rng() % 10);
        cpio_fuzz_one((const unsigned char *)m.data(), m.size());
    }
}

} // namespace
