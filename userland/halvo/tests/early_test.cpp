// Helpers of the early boot: device nodes from /sys/dev links, the command
// line lookup, the container test and the standard descriptors.
#include "halvo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

class Scratch : public ::testing::Test {
protected:
    char dir[64] = "/tmp/halvo_early.XXXXXX";
    std::string old_cwd;
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof(buf)), nullptr);
        old_cwd = buf;
    }
    void TearDown() override
    {
        ASSERT_EQ(chdir(old_cwd.c_str()), 0);
        ASSERT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
    }
    std::string path(const std::string &rel) { return std::string(dir) + "/" + rel; }
    void write_file(const std::string &rel, const std::string &text)
    {
        int fd = open(path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }
};

TEST_F(Scratch, NodesFromSysDevLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "device nodes need root";
    ASSERT_EQ(system(("mkdir -p " + path("sys/block") + " " + path("sys/char") + " " + path("dev")).c_str()), 0);
    ASSERT_EQ(symlink("../../devices/virtual/block/loop7", path("sys/block/7:7").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/virtual/mem/zero", path("sys/char/1:5").c_str()), 0);
    // Skipped: not a link, a name that is no device number, a link ending in "/".
    ASSERT_EQ(mkdir(path("sys/char/1:7").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../../devices/virtual/mem/full", path("sys/char/full").c_str()), 0);
    ASSERT_EQ(symlink("../../devices/", path("sys/char/1:9").c_str()), 0);

    ASSERT_EQ(chdir(path("dev").c_str()), 0);
    mode_t old = umask(022);
    mkdev(path("sys/block").c_str(), true, 0600);
    mkdev(path("sys/char").c_str(), false, 0600);
    umask(old);

    struct stat st;
    ASSERT_EQ(lstat(path("dev/loop7").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_rdev, makedev(7, 7));
    ASSERT_EQ(lstat(path("dev/zero").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_rdev, makedev(1, 5));
    EXPECT_NE(lstat(path("dev/full").c_str(), &st), 0);
    EXPECT_NE(lstat(path("dev/1:7").c_str(), &st), 0);
}

TEST_F(Scratch, CommandLineWords)
{
    write_file("cmdline", "root=/dev/x console=ttyAMA0,115200 init_debugx=9 init_debug=4\tquiet "
                          "long=" + std::string(40, 'a') + "\n");
    halvo_cmdline_path = strdup(path("cmdline").c_str());
    std::string v;
    EXPECT_TRUE(cmdline_get("init_debug", 19, v));
    EXPECT_EQ(v, "4");
    EXPECT_TRUE(cmdline_get("console", 19, v));
    EXPECT_EQ(v, "ttyAMA0,115200");
    EXPECT_TRUE(cmdline_get("long", 19, v));
    EXPECT_EQ(v, std::string(19, 'a'));
    EXPECT_FALSE(cmdline_get("quiet", 19, v));
    EXPECT_FALSE(cmdline_get("init", 19, v));
    free(const_cast<char *>(halvo_cmdline_path));
    halvo_cmdline_path = "/nonexistent/cmdline";
    EXPECT_FALSE(cmdline_get("console", 19, v));
}

TEST(Early, ParseInt)
{
    long v = -1;
    EXPECT_TRUE(parse_int("5", v));
    EXPECT_EQ(v, 5);
    for (const char *bad : {"", "5x", "x", " 5", "99999999999999999999999"})
        EXPECT_FALSE(parse_int(bad, v)) << bad;
    EXPECT_FALSE(parse_int(nullptr, v));
}

TEST(Early, ContainerVariable)
{
    unsetenv("container");
    bool host = halvo_in_container();
    setenv("container", "1", 1);
    EXPECT_TRUE(halvo_in_container());
    unsetenv("container");
    EXPECT_EQ(halvo_in_container(), host);
}

} // namespace
