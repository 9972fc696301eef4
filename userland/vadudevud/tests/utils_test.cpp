// Logging channels and helpers: MD5 against RFC 1321 and md5sum, Base64
// against RFC 4648, mkdir_p, the double-mapped ring and calloc_a.
#include <vadudevud/ulog.h>
#include <vadudevud/utils.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/vadudevud-utils-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::string cmd = "rm -rf '" + path + "'"; (void)!system(cmd.c_str()); }
};

std::string process_name()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("Name:", 0) == 0)
            return line.substr(line.find('\t') + 1);
    return "";
}

struct Ulog : ::testing::Test {
    TempDir dir;
    std::string kmsg;
    void SetUp() override
    {
        kmsg = dir.path + "/kmsg";
        std::ofstream(kmsg).close();
        ulog_kmsg_path = kmsg.c_str();
        ulog_threshold(LOG_DEBUG);
    }
    void TearDown() override
    {
        ulog_close();
        ulog_open(-1, -1, nullptr);
        unsetenv("PREINIT");
        ulog_kmsg_path = "/dev/kmsg";
    }
    // Runs f with standard error sent to a file; returns what was written.
    template <typename F> std::string capture_stderr(F f)
    {
        std::string path = dir.path + "/stderr";
        fflush(stderr);
        int saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
        f();
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        return slurp(path);
    }
};

TEST_F(Ulog, PreinitGoesToTheKernelLogWithProcessName)
{
    setenv("PREINIT", "1", 1);
    ulog_open(-1, -1, nullptr);
    ulog(LOG_INFO, "hello %d\n", 42);
    ulog(LOG_DAEMON | LOG_ERR, "second\n");  // the facility is not written
    std::string name = process_name();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(slurp(kmsg), "<6>" + name + ": hello 42\n<3>" + name + ": second\n");
}

TEST_F(Ulog, ThresholdAndExplicitChannels)
{
    ulog_open(ULOG_KMSG, LOG_DAEMON, "tag");
    ulog_threshold(LOG_INFO);
    ulog(LOG_DEBUG, "dropped\n");
    ulog(LOG_INFO, "kept\n");
    EXPECT_EQ(slurp(kmsg), "<6>tag: kept\n");

    ulog_open(ULOG_STDIO, LOG_USER, "me");
    EXPECT_EQ(capture_stderr([] { ulog(LOG_WARNING, "on %s\n", "stderr"); }), "me: on stderr\n");
    // Standard error alone keeps no identity unless one is given.
    ulog_open(ULOG_STDIO, -1, nullptr);
    EXPECT_EQ(capture_stderr([] { ulog(LOG_ERR, "bare\n"); }), "bare\n");
    ulog_open(ULOG_STDIO | ULOG_KMSG, -1, "both");
    EXPECT_EQ(capture_stderr([] { ulog(LOG_NOTICE, "x\n"); }), "both: x\n");
    EXPECT_EQ(slurp(kmsg), "<6>tag: kept\n<5>both: x\n");
}

std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

std::string md5_of(const std::string &data, size_t chunk)
{
    md5_ctx ctx;
    md5_begin(&ctx);
    for (size_t i = 0; i < data.size(); i += chunk)
        md5_hash(data.data() + i, std::min(chunk, data.size() - i), &ctx);
    unsigned char d[16];
    md5_end(d, &ctx);
    return hex(d, 16);
}

TEST(Md5, Rfc1321VectorsInAnyChunking)
{
    struct Case { std::string in, out; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases)
        for (size_t chunk : {size_t(1), size_t(7), size_t(64), size_t(1000)})
            EXPECT_EQ(md5_of(c.in, chunk), c.out) << c.in << " chunk " << chunk;
}

TEST(Md5, FileDigestMatchesMd5sum)
{
    TempDir dir;
    std::string path = dir.path + "/data";
    std::string data;
    for (int i = 0; i < 5000; i++)
        data += char(i * 7 + (i >> 3));
    std::ofstream(path, std::ios::binary) << data;
    unsigned char d[16];
    EXPECT_EQ(md5sum(path.c_str(), d), 5000);
    std::string cmd = "md5sum '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[33] = {};
    ASSERT_EQ(fread(out, 1, 32, p), 32u);
    pclose(p);
    EXPECT_EQ(hex(d, 16), out);
    EXPECT_EQ(md5sum((dir.path + "/missing").c_str(), d), -1);
}

TEST(Base64, EncodeVectorsAndSize)
{
    struct Case { std::string in, out; } cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (auto &c : cases) {
        char buf[64];
        EXPECT_EQ(b64_encode(c.in.data(), c.in.size(), buf, sizeof(buf)), int(c.out.size())) << c.in;
        EXPECT_EQ(std::string(buf), c.out);
        unsigned char dec[64];
        EXPECT_EQ(b64_decode(c.out.c_str(), dec, sizeof(dec)), int(c.in.size())) << c.out;
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), c.in.size()), c.in);
    }
    char small[5];
    EXPECT_EQ(b64_encode("abc", 3, small, 5), 4);
    EXPECT_STREQ(small, "YWJj");
    EXPECT_EQ(b64_encode("abc", 3, small, 4), -1);
}

TEST(Base64, DecodeStrictness)
{
    struct Case { const char *in; int ret; const char *out; } cases[] = {
        {" Zm9v\nYmFy\t", 6, "foobar"},
        {"Zm9vYg==", 4, "foob"},
        {"Zm9vYg = =", 4, "foob"},
        {"Zm9vYg", -1, nullptr},     // no padding
        {"Zm9vYg=", -1, nullptr},    // too little padding
        {"Zm9vYmE==", -1, nullptr},  // too much padding
        {"Zm9v=", -1, nullptr},      // padding after a full quantum
        {"Zm9vYh==", -1, nullptr},   // stray bits under the padding
        {"Zm9vYg==Zg==", -1, nullptr},
        {"Zm9*", -1, nullptr},
        {"Z", -1, nullptr},
    };
    for (auto &c : cases) {
        char out[32] = {};
        EXPECT_EQ(b64_decode(c.in, out, sizeof(out)), c.ret) << c.in;
        if (c.out) {
            EXPECT_EQ(std::string(out, size_t(c.ret)), c.out) << c.in;
        }
    }
    char two[2];
    EXPECT_EQ(b64_decode("Zm9v", two, sizeof(two)), -1);
    EXPECT_DEATH(b64_decode("Zm9v", nullptr, 4), "dest && targsize > 0");
    EXPECT_DEATH(b64_encode("a", 1, two, 0), "dest && targsize > 0");
}

TEST(MkdirP, CreatesMissingParentsOnly)
{
    TempDir dir;
    std::string a = dir.path + "/a";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    std::string p = a + "/b/c";
    EXPECT_EQ(mkdir_p(p.data(), 0755), 0);
    EXPECT_EQ(p, a + "/b/c");  // the path is restored
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mkdir_p(p.data(), 0755), 0);  // exists already
    // A file in the way is not success.
    std::string f = a + "/file";
    std::ofstream(f).close();
    EXPECT_EQ(mkdir_p(f.data(), 0755), -1);
    std::string under = f + "/x/y";
    EXPECT_EQ(mkdir_p(under.data(), 0755), -1);
}

TEST(Cbuf, RingIsMappedTwice)
{
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(cbuf_size(4), page);
    EXPECT_EQ(cbuf_size(20), size_t(1) << 20);
    char *ring = static_cast<char *>(cbuf_alloc(4));
    ASSERT_NE(ring, nullptr);
    // A write that runs past the end continues at the start.
    memcpy(ring + page - 3, "abcdef", 6);
    EXPECT_EQ(std::string(ring, 3), "def");
    EXPECT_EQ(std::string(ring + page, 3), "def");
    ring[5] = 'Z';
    EXPECT_EQ(ring[page + 5], 'Z');
    cbuf_free(ring, 4);
}

TEST(CallocA, PartsAreRoundedAndZeroed)
{
    char *p = nullptr;
    uint32_t *q = nullptr;
    char *base = static_cast<char *>(calloc_a(5, &p, 3));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(p, base + 8);
    free(base);

    base = static_cast<char *>(calloc_a(1, &q, 2 * sizeof(uint32_t), &p, 10));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(reinterpret_cast<char *>(q), base + 4);
    EXPECT_EQ(p, base + 12);
    for (int i = 0; i < 24; i++)
        EXPECT_EQ(base[i], 0);
    free(base);
}

} // namespace

// Paths below a root are resolved to what they name, and never leave it.
TEST(PathResolve, BelowRoot)
{
    TempDir t;
    std::string r = t.path;
    ASSERT_EQ(mkdir((r + "/up").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((r + "/etc").c_str(), 0755), 0);
    { std::ofstream(r + "/etc/shadow") << "x"; }
    { std::ofstream(r + "/up/a") << "x"; }
    ASSERT_EQ(symlink("../etc/shadow", (r + "/up/rel").c_str()), 0);
    ASSERT_EQ(symlink("/etc", (r + "/up/abs").c_str()), 0); // outside the tree
    ASSERT_EQ(symlink((r + "/etc").c_str(), (r + "/up/in").c_str()), 0);
    struct {
        const char *path;
        const char *want; // null: refused
    } cases[] = {
        {"/up/a", "/up/a"},
        {"/up//a", "/up/a"},
        {"/up/./a", "/up/a"},
        {"/up/../etc/shadow", "/etc/shadow"},
        {"/up/rel", "/etc/shadow"},
        {"/up/in/shadow", "/etc/shadow"},
        {"/up/new", "/up/new"},
        {"/up/../new", "/new"},
        {"/up/rel/../x", nullptr},
        {"/up/abs/passwd", nullptr},
        {"/up/missing/new", nullptr},
        {"/up/..", "/"},
        {"/..", nullptr}, // above the tree's top
        {"/../../etc/shadow", nullptr},
        {"/up/new/..", nullptr},
        {"up/a", nullptr},
        {"", nullptr},
    };
    for (auto &c : cases) {
        std::string out;
        bool ok = path_resolve_below(r, c.path, &out);
        EXPECT_EQ(ok, c.want != nullptr) << c.path << " -> " << out;
        if (ok && c.want) {
            EXPECT_EQ(out, c.want) << c.path;
        }
    }
    std::string out;
    ASSERT_TRUE(path_resolve_below("", r + "/up/rel", &out));
    EXPECT_EQ(out, r + "/etc/shadow");
}
