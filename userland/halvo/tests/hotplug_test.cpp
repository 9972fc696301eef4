// The device-event engine: the shipped rule file over a scratch tree (nodes,
// modes, groups, links, hook calls), button timeouts, firmware loading and
// the uevent message format.
#include "halvo.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void replace_all(std::string &s, const std::string &from, const std::string &to)
{
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
}

// A uevent message as the kernel sends it.
std::string message(const std::vector<std::string> &vars)
{
    std::string action, devpath;
    for (auto &v : vars) {
        if (v.rfind("ACTION=", 0) == 0)
            action = v.substr(7);
        if (v.rfind("DEVPATH=", 0) == 0)
            devpath = v.substr(8);
    }
    std::string m = action + "@" + devpath;
    m.push_back('\0');
    for (auto &v : vars) {
        m += v;
        m.push_back('\0');
    }
    return m;
}

void send(const std::vector<std::string> &vars)
{
    std::string m = message(vars);
    hotplug_handle_message(m.data(), m.size());
}

template <typename F> bool run_until(F done, int ms = 5000)
{
    for (int i = 0; i < ms / 20; i++) {
        if (done())
            return true;
        uloop_run_timeout(20);
    }
    return done();
}

void settle()
{
    run_until([] { return !hotplug_busy(); });
}

class Hotplug : public ::testing::Test {
protected:
    char dir[64] = "/tmp/halvo_hotplug.XXXXXX";
    std::string root, sysfs;
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        ASSERT_EQ(uloop_init(), 0);
        for (const char *d : {"dev", "hotplug.d", "hotplug.d/net", "rc.button", "firmware", "sys"})
            ASSERT_EQ(mkdir((root + "/" + d).c_str(), 0755), 0);
        // The hook runner records its arguments and the event.
        write_script("hotplug-call", "#!/bin/sh\necho \"$1 $ACTION $DEVNAME\" >> " + root + "/calls\n");
        sysfs = root + "/sys";
        hotplug_firmware_sysfs = sysfs.c_str();
    }
    void TearDown() override
    {
        settle();
        uloop_done();
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    void write_file(const std::string &rel, const std::string &text, mode_t mode = 0644)
    {
        std::string p = root + "/" + rel;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        chmod(p.c_str(), mode);
    }
    void write_script(const std::string &rel, const std::string &text) { write_file(rel, text, 0755); }
    // The shipped rules with every absolute path moved into the scratch tree.
    void load_shipped_rules()
    {
        std::string rules = slurp(std::string(HALVO_FILES) + "/hotplug.json");
        ASSERT_FALSE(rules.empty());
        replace_all(rules, "\"/dev/", "\"" + root + "/dev/");
        replace_all(rules, "/etc/hotplug.d/", root + "/hotplug.d/");
        replace_all(rules, "/etc/rc.button/", root + "/rc.button/");
        replace_all(rules, "/sbin/hotplug-call", root + "/hotplug-call");
        replace_all(rules, "/lib/firmware", root + "/firmware");
        write_file("hotplug.json", rules);
        hotplug_rules((root + "/hotplug.json").c_str());
    }
    struct stat node(const std::string &rel)
    {
        struct stat st {};
        EXPECT_EQ(lstat((root + "/" + rel).c_str(), &st), 0) << rel;
        return st;
    }
};

TEST_F(Hotplug, ShippedRulesGiveEachDeviceItsModeAndGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "device nodes need root";
    load_shipped_rules();
    struct row {
        const char *devname;
        const char *subsystem;
        mode_t mode;
        const char *group; // null: root's
        mode_t type;
    };
    const row rows[] = {
        {"zero", "mem", 0666, nullptr, S_IFCHR},
        {"urandom", "mem", 0666, nullptr, S_IFCHR},
        {"ttyAMA0", "tty", 0660, "dialout", S_IFCHR},
        {"snd/controlC0", "sound", 0660, "audio", S_IFCHR},
        {"watchdog", "misc", 0600, nullptr, S_IFCHR},
        {"vda", "block", 0600, nullptr, S_IFBLK},
        // A device below directories keeps them (not cut to its last part).
        {"bus/usb/001/002", "usb", 0600, nullptr, S_IFCHR},
    };
    int minor = 1;
    for (const row &r : rows) {
        send({"ACTION=add", std::string("DEVPATH=/devices/x/") + r.devname, std::string("SUBSYSTEM=") + r.subsystem,
              std::string("DEVNAME=") + r.devname, "MAJOR=10", "MINOR=" + std::to_string(minor++)});
    }
    settle();
    minor = 1;
    for (const row &r : rows) {
        struct stat st = node(std::string("dev/") + r.devname);
        EXPECT_EQ(st.st_mode & S_IFMT, r.type) << r.devname;
        EXPECT_EQ(st.st_mode & 07777, r.mode) << r.devname;
        EXPECT_EQ(st.st_rdev, makedev(10, minor)) << r.devname;
        EXPECT_EQ(st.st_uid, 0u) << r.devname;
        gid_t want = 0;
        if (r.group) {
            struct group *g = getgrnam(r.group);
            ASSERT_NE(g, nullptr) << r.group;
            want = g->gr_gid;
        }
        EXPECT_EQ(st.st_gid, want) << r.devname;
        minor++;
    }
    // The subsystem with a hook directory got its hook call; the others not.
    send({"ACTION=add", "DEVPATH=/devices/virtual/net/lo", "SUBSYSTEM=net", "INTERFACE=lo"});
    settle();
    EXPECT_EQ(slurp(root + "/calls"), "net add \n");
    // Removal takes the node away.
    send({"ACTION=remove", "DEVPATH=/devices/x/watchdog", "SUBSYSTEM=misc", "DEVNAME=watchdog", "MAJOR=10",
          "MINOR=5"});
    settle();
    EXPECT_NE(access((root + "/dev/watchdog").c_str(), F_OK), 0);
}

TEST_F(Hotplug, NullGetsItsLinksAndStopsThere)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "device nodes need root";
    load_shipped_rules();
    mkdir((root + "/hotplug.d/mem").c_str(), 0755);
    send({"ACTION=add", "DEVPATH=/devices/virtual/mem/null", "SUBSYSTEM=mem", "DEVNAME=null", "MAJOR=1", "MINOR=3"});
    settle();
    EXPECT_EQ(node("dev/null").st_mode & 07777, 0666u);
    const std::pair<const char *, const char *> links[] = {
        {"dev/fd", "/proc/self/fd"},
        {"dev/stdin", "/proc/self/fd/0"},
        {"dev/stdout", "/proc/self/fd/1"},
        {"dev/stderr", "/proc/self/fd/2"},
    };
    for (auto &l : links) {
        char buf[256] = {};
        ASSERT_GT(readlink((root + "/" + l.first).c_str(), buf, sizeof buf - 1), 0) << l.first;
        EXPECT_STREQ(buf, l.second);
    }
    // The rule stops after null: the subsystem's hook is not called.
    EXPECT_EQ(access((root + "/calls").c_str(), F_OK), -1);
}

TEST_F(Hotplug, ButtonTimeoutRunsAgainAndANewPressCancelsIt)
{
    load_shipped_rules();
    // The script records each run and asks to be run again after 1 s.
    write_script("rc.button/reset", "#!/bin/sh\necho \"$ACTION $SEEN\" >> " + root + "/presses\nexit 1\n");
    const std::vector<std::string> press = {"ACTION=pressed", "DEVPATH=/devices/gpio", "SUBSYSTEM=button",
                                            "BUTTON=reset"};
    send(press);
    ASSERT_TRUE(run_until([&] { return slurp(root + "/presses") == "pressed \ntimeout 1\n"; }, 4000))
        << slurp(root + "/presses");

    // Pressed again before the next timeout fires: that timeout is gone,
    // only the new press's own one follows.
    write_script("rc.button/reset", "#!/bin/sh\necho \"$ACTION $SEEN\" >> " + root + "/presses\n"
                                    "[ \"$ACTION\" = timeout ] && exit 0\nexit 1\n");
    ASSERT_TRUE(run_until([&] { return !hotplug_busy(); }));
    unlink((root + "/presses").c_str());
    send(press);
    settle();
    send(press);
    settle();
    run_until([] { return false; }, 2500);
    EXPECT_EQ(slurp(root + "/presses"), "pressed \npressed \ntimeout 1\n");
}

TEST_F(Hotplug, FirmwareIsCopiedAndAMissingOneAborts)
{
    load_shipped_rules();
    std::string blob(10000, 'x');
    for (size_t i = 0; i < blob.size(); i++)
        blob[i] = char('a' + i % 26);
    write_file("firmware/fw-a.bin", blob);
    ASSERT_EQ(mkdir((root + "/sys/devices").c_str(), 0755), 0);
    for (const char *dev : {"sys/devices/a", "sys/devices/b"}) {
        ASSERT_EQ(mkdir((root + "/" + dev).c_str(), 0755), 0);
        write_file(std::string(dev) + "/loading", "");
        write_file(std::string(dev) + "/data", "");
    }
    // Two requests in a row: served one after the other.
    send({"ACTION=add", "DEVPATH=/devices/a", "SUBSYSTEM=firmware", "FIRMWARE=fw-a.bin"});
    send({"ACTION=add", "DEVPATH=/devices/b", "SUBSYSTEM=firmware", "FIRMWARE=missing.bin"});
    settle();
    EXPECT_EQ(slurp(root + "/sys/devices/a/data"), blob);
    EXPECT_EQ(slurp(root + "/sys/devices/a/loading"), "0");
    EXPECT_EQ(slurp(root + "/sys/devices/b/loading"), "-1");
    EXPECT_EQ(slurp(root + "/sys/devices/b/data"), "");
    // Each got its hook call first, in order.
    EXPECT_EQ(slurp(root + "/calls"), "firmware add \nfirmware add \n");
}

TEST_F(Hotplug, MalformedMessagesAreIgnored)
{
    load_shipped_rules();
    mkdir((root + "/hotplug.d/mem").c_str(), 0755);
    const std::string bad[] = {
        std::string("no-at-sign\0ACTION=add\0SUBSYSTEM=mem\0", 35),
        std::string("add@/x", 6), // no terminating zero and no variables
        std::string("", 0),
    };
    for (auto &m : bad)
        hotplug_handle_message(m.data(), m.size());
    // Strings without "=" are skipped; the rest of the event still counts.
    std::string m = std::string("add@/devices/virtual/mem/kmsg\0garbage\0=novalue\0ACTION=add\0SUBSYSTEM=mem\0", 71);
    hotplug_handle_message(m.data(), m.size());
    settle();
    EXPECT_EQ(slurp(root + "/calls"), "mem add \n");
}

TEST(HotplugEnv, CallerVariablesAreFiltered)
{
    const std::pair<const char *, bool> rows[] = {
        {"ACTION=add", true},   {"A=b", true},        {"A=", false},
        {"=ab", true},          {"LD_PRELOAD=x", false}, {"LD_LIBRARY_PATH=/x", false},
        {"PATH=/bin", false},   {"PATHX=1", true},    {"noequals", false},
        {"", false},            {"LDX=1", true},
    };
    for (auto &r : rows)
        EXPECT_EQ(hotplug_env_allowed(r.first), r.second) << r.first;
}

} // namespace
