// Access-list files: parsing, patterns and the ownership checks on load.
#include "qobid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace qobid;

namespace {

// Checks the access-list code at three levels: matching patterns, parsing text into entries, and
// loading a directory with checks on owner and mode. The first two tests work on strings alone,
// while the last writes real files through TempDir and needs root. Failures are compared by their
// exact message, so rewording an error means changing the tests too.
TEST(QobidAcl, Patterns)
{
    const struct {
        const char *pattern, *name;
        bool match;
    } cases[] = {
        {"network.interface", "network.interface", true},
        {"network.interface", "network.interface.lan", false},
        {"network.*", "network.interface.lan", true},
        {"network.*", "network", false},
        {"*", "anything", true},
        {"*", "", true},
        {"net", "network", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pattern_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    // Covering compares two patterns: the first must match whatever the second can match, so the
    // wider one covers the narrower and not the reverse.
    EXPECT_TRUE(pattern_covers("network.*", "network.interface.*"));
    EXPECT_FALSE(pattern_covers("network.interface.*", "network.*"));
    EXPECT_TRUE(pattern_covers("*", "*"));
    EXPECT_FALSE(pattern_covers("foo", "foo*"));
}

TEST(QobidAcl, ParseGoodAndBad)
{
    std::vector<AclEntry> out;
    std::string err;
    ASSERT_TRUE(acl_parse("f", R"({"user":"web","access":{"system":{"methods":["info","board"]}},
        "publish":["web.*"],"send":["web.ev"],"listen":["network.*"],"subscribe":["service"]})",
                          &out, &err))
        << err;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].user, "web");
    EXPECT_EQ(out[0].access["system"], (std::vector<std::string>{"info", "board"}));
    EXPECT_EQ(out[0].publish, std::vector<std::string>{"web.*"});
    EXPECT_EQ(out[0].listen, std::vector<std::string>{"network.*"});

    // acl_parse appends: the one entry from before and the two in this array make three.
    ASSERT_TRUE(acl_parse("f", R"([{"group":"a"},{"user":"*"}])", &out, &err)) << err;
    EXPECT_EQ(out.size(), 3u);

    const struct {
        const char *text, *error;
    } bad[] = {
        {"{", "not valid JSON"},
        {"{} trailing", "not valid JSON"},
        {R"({"access":{}})", "an entry names neither \"user\" nor \"group\""},
        {R"({"user":1})", "\"user\" is not a string"},
        {R"({"user":"a","access":{"x":{}}})", "access to \"x\" lists no \"methods\""},
        {R"({"user":"a","publish":"x"})", "\"publish\" is not an array"},
        {R"({"user":"a","listen":[1]})", "\"listen\" holds a non-string"},
        {R"([{"user":"a"},3])", "an entry is not an object"},
    };
    for (const auto &b : bad) {
        // A fresh vector for each case. In the last one a good entry comes before the bad one, and
        // still nothing may be left in the output.
        std::vector<AclEntry> none;
        EXPECT_FALSE(acl_parse("f", b.text, &none, &err)) << b.text;
        EXPECT_EQ(err, b.error) << b.text;
        EXPECT_TRUE(none.empty()) << b.text;
    }
}

struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp writes the final name into its argument, so this must be a writable array.
        char t[] = "/tmp/qobiacl.XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { system(("rm -rf " + path).c_str()); }
    std::string put(const std::string &name, const std::string &text, mode_t mode)
    {
        std::string p = path + "/" + name;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
        close(fd);
        // The mode given to open is cut by the umask, so the exact one, such as the group-writable
        // 0664, is set afterwards.
        chmod(p.c_str(), mode);
        return p;
    }
};

TEST(QobidAcl, LoadRefusesUnsafeFiles)
{
    // Only root can give a file to another user, which the wrong-owner case depends on.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    TempDir d;
    d.put("a.json", R"({"user":"a"})", 0644);
    std::string perm = d.put("b.json", R"({"user":"b"})", 0664);
    std::string owner = d.put("c.json", R"({"user":"c"})", 0644);
    ASSERT_EQ(chown(owner.c_str(), 1000, 0), 0);
    std::string bad = d.put("d.json", "[", 0644);
    // Without the .json ending this file must give neither an entry nor an error.
    d.put("e.txt", R"({"user":"e"})", 0644);
    std::vector<std::string> errors;
    auto acl = acl_load_dir(d.path, &errors);
    ASSERT_EQ(acl.size(), 1u);
    EXPECT_EQ(acl[0].user, "a");
    // The whole vector is compared, so the errors must also come in file name order: b, c, d.
    EXPECT_EQ(errors, (std::vector<std::string>{perm + " has wrong permissions",
                                                 owner + " has wrong owner",
                                                 bad + ": not valid JSON"}));
}

} // namespace
