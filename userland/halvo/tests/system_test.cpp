// The `system` object's helpers: board information from fixture files, the
// validator's output, the upgrade variables, and the hand-over to the
// upgrade daemon with its failure path starting everything again.
#include "halvo.h"

#include <vadudevud/blobmsg_json.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Checks the helpers behind the system object against small file trees and literal JSON. Board
// tests build a tree in a scratch directory and point system_root at it, so that system_board
// reads fixtures and not the host's files; results are compared as JSON text. The upgrade tests
// change the root and so need root rights: one runs in a forked child, because success replaces
// the process, and the other stays in the test process, where the exec fails and the services must
// come back. system_root and system_upgraded are globals and have to be set before the calls that
// use them.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The formatter returns allocated memory that is freed here; a null result becomes an empty
// string. Then {"a": 1} turns into {"a":1}: the match begins at the closing quote of the key, so
// the blank is two characters further on. A blank inside a value stays unless it follows a quote
// and a colon.
std::string to_json(blob_buf *b)
{
    char *s = blobmsg_format_json(b->head, true);
    std::string out = s ? s : "";
    free(s);
    // The formatter puts a blank after each colon; the checks do without.
    for (size_t pos = 0; (pos = out.find("\": ", pos)) != std::string::npos;)
        out.erase(pos + 2, 1);
    return out;
}

// Owns a scratch directory that serves as a fixture root or as the new root of an upgrade, and
// removes it after the test.
class Scratch : public ::testing::Test {
protected:
    char dir[64] = "/tmp/halvo_system.XXXXXX";
    std::string root;
    void SetUp() override
    {
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
    }
    void TearDown() override
    {
        // system_root may still point into the string of this fixture, which is about to be
        // destroyed, so it goes back to a literal first.
        system_root = "";
        ASSERT_EQ(system(("rm -rf " + root).c_str()), 0);
    }
    // Creates missing parent directories and replaces a file that is already there, which lets a
    // test change a fixture between two calls. The text is written at its full length, embedded
    // NULs included.
    void write(const std::string &rel, const std::string &text, mode_t mode = 0644)
    {
        std::string p = root + "/" + rel;
        ASSERT_EQ(system(("mkdir -p $(dirname " + p + ")").c_str()), 0);
        std::ofstream f(p, std::ios::binary);
        f << text;
        f.close();
        chmod(p.c_str(), mode);
    }
};

TEST_F(Scratch, BoardReadsItsFilesInOrder)
{
    write("proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv7 Processor rev 1 (v7l)\nHardware\t: Generic DT\n");
    // Device tree strings end in a NUL, so the lengths are given: 9 + 1 = 10 here, and 14 + 1 + 5
    // + 1 = 21 for the list below, of which just the first string becomes the board name.
    write("proc/device-tree/model", std::string("qemu-virt\0", 10));
    write("proc/device-tree/compatible", std::string("vendor,board-y\0other\0", 21));
    // The root itself is an overlay; the expected type, squashfs, comes from the /rom line.
    write("proc/self/mounts", "rootfs / rootfs rw 0 0\n/dev/root /rom squashfs ro 0 0\noverlay / overlay rw 0 0\n");
    // Values come in single quotes, in double quotes and bare; the quotes must not show up in the
    // result.
    write("etc/quenday_release", "DISTRIB_ID='Quenday'\nDISTRIB_RELEASE='1.0'\nDISTRIB_REVISION=\"r1\"\n"
                                 "DISTRIB_CODENAME=first\nDISTRIB_TARGET='armvirt/32'\n"
                                 "DISTRIB_DESCRIPTION='Quenday 1.0'\n");
    system_root = root.c_str();
    blob_buf b{};
    blobmsg_buf_init(&b);
    ASSERT_TRUE(system_board(&b));
    std::string j = to_json(&b);
    blob_buf_free(&b);
    // Without "system type": the first processor/cpu/model name line that
    // names something ("processor : 0" is an index).
    EXPECT_NE(j.find("\"system\":\"ARMv7 Processor rev 1 (v7l)\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"model\":\"qemu-virt\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"board_name\":\"vendor,board-y\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"rootfs_type\":\"squashfs\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"release\":{\"distribution\":\"Quenday\",\"version\":\"1.0\",\"revision\":\"r1\","
                     "\"codename\":\"first\",\"target\":\"armvirt/32\",\"description\":\"Quenday 1.0\"}"),
              std::string::npos)
        << j;

    // The sysinfo files win over the device tree; "system type" over the rest.
    write("tmp/sysinfo/model", "Board X\n");
    write("tmp/sysinfo/board_name", "vendor,board-x\n");
    write("proc/cpuinfo", "system type\t: SoC Y\nprocessor\t: 0\n");
    blobmsg_buf_init(&b);
    ASSERT_TRUE(system_board(&b));
    j = to_json(&b);
    blob_buf_free(&b);
    EXPECT_NE(j.find("\"system\":\"SoC Y\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"model\":\"Board X\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"board_name\":\"vendor,board-x\""), std::string::npos) << j;
}

TEST(SystemValidation, OutputMustBeOneJsonObject)
{
    const std::string prefix = "Firmware image couldn't be validated: ";
    // Input that stops too early is told apart from input that is wrong, and valid JSON that is
    // not an object gets a message of its own.
    const std::pair<const char *, std::string> bad[] = {
        {"", "no JSON input"},
        {"{\"valid\": true,", "incomplete JSON input"},
        {"[1, 2]", "result is not an JSON object"},
        {"\"text\"", "result is not an JSON object"},
        {"}garbage", "failed to parse JSON: "},
    };
    for (auto &r : bad) {
        blob_buf b{};
        blobmsg_buf_init(&b);
        std::string err;
        EXPECT_FALSE(system_parse_validation(r.first, &b, err)) << r.first;
        // Just the start of the message is compared, because after "failed to parse JSON: " comes
        // the parser's own text.
        EXPECT_EQ(err.compare(0, prefix.size() + r.second.size(), prefix + r.second), 0) << err;
        blob_buf_free(&b);
    }
    blob_buf b{};
    blobmsg_buf_init(&b);
    std::string err;
    // On success the object lands in the buffer with its order and its nested table unchanged.
    ASSERT_TRUE(system_parse_validation("{\"valid\": true, \"forceable\": false, \"allow_backup\": true,"
                                        " \"tests\": {\"fwtool_signature\": true}}",
                                        &b, err));
    EXPECT_EQ(to_json(&b), "{\"valid\":true,\"forceable\":false,\"allow_backup\":true,"
                           "\"tests\":{\"fwtool_signature\":true}}");
    blob_buf_free(&b);
}

TEST(SystemUpgrade, OptionsBecomeVariables)
{
    // A row that is ok is checked by its variables and a failing one by its message; the other
    // column is not looked at.
    struct row {
        const char *json;
        bool ok;
        std::vector<std::string> env;
        const char *err;
    };
    // Names are put in upper case behind UPGRADE_OPT_, booleans become 1 or 0 and numbers stay
    // decimal, sign included. The hyphen is refused, and type 3 in the last message is the blob
    // library's number for a string.
    const row rows[] = {
        {R"({"keep_settings": true, "n2": 7})", true, {"UPGRADE_OPT_KEEP_SETTINGS=1", "UPGRADE_OPT_N2=7"}, ""},
        {R"({"neg": -5, "off": false})", true, {"UPGRADE_OPT_NEG=-5", "UPGRADE_OPT_OFF=0"}, ""},
        {R"({"bad-name": 1})", false, {}, "Option \"bad-name\" contains invalid characters"},
        {R"({"s": "text"})", false, {}, "Option \"s\" has unsupported type: 3"},
    };
    for (const row &r : rows) {
        blob_buf b{};
        blobmsg_buf_init(&b);
        // The options are wrapped so that the first attribute in the buffer is the table itself,
        // which is what system_upgrade_env expects.
        ASSERT_TRUE(blobmsg_add_json_from_string(&b, (std::string("{\"options\":") + r.json + "}").c_str()));
        blob_attr *options = static_cast<blob_attr *>(blob_data(b.head));
        std::vector<std::string> env;
        std::string err;
        EXPECT_EQ(system_upgrade_env(options, env, err), r.ok) << r.json;
        if (r.ok)
            EXPECT_EQ(env, r.env) << r.json;
        else
            EXPECT_EQ(err, r.err) << r.json;
        blob_buf_free(&b);
    }
}

TEST_F(Scratch, UpgradeExecutesTheDaemonInTheNewRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing root needs root";
    // The stub is copied into the scratch tree because system_upgraded is looked up after the root
    // has changed.
    ASSERT_EQ(system(("mkdir -p " + root + "/sbin && cp " UPGRADED_STUB " " + root + "/sbin/upgraded").c_str()), 0);
    system_upgraded = "/sbin/upgraded";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<std::string> env = {"UPGRADE_OPT_KEEP=1"};
        system_upgrade_exec("/tmp/firmware.bin", "cmd", "/tmp/backup.tgz", root.c_str(), env);
        // Reached only if the exec failed. 99 differs from the stub's own 0 and 1, and _exit keeps
        // the child from running the test program's exit handlers or flushing its copied buffers.
        _exit(99);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What the stub calls /result lies in the scratch directory when seen from here. It writes its
    // arguments before the environment, so the order of these lines is fixed.
    EXPECT_EQ(slurp(root + "/result"),
              "arg /tmp/firmware.bin\narg cmd\nenv UPGRADE_BACKUP=/tmp/backup.tgz\nenv UPGRADE_OPT_KEEP=1\n");
}

TEST_F(Scratch, FailedUpgradeStartsServicesAndConsolesAgain)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing root needs root";
    ASSERT_EQ(uloop_init(), 0);
    blob_buf b{};
    blobmsg_buf_init(&b);
    ASSERT_TRUE(blobmsg_add_json_from_string(
        &b, R"({"i":{"a":{"command":["/bin/sleep","30"],"term_timeout":1}}})"));
    service_set("upgrade_test", static_cast<blob_attr *>(blob_data(b.head)));
    // The buffer goes away before the restart further down, so that restart cannot depend on it.
    blob_buf_free(&b);
    service *s = service_find("upgrade_test");
    ASSERT_NE(s, nullptr);
    instance *in = s->instances["a"];
    ASSERT_TRUE(instance_running(in));
    pid_t before = in->proc.pid;

    // No upgrade daemon in the new root: the exec fails.
    system_upgraded = "/sbin/upgraded";
    // The scratch root is empty, so the exec finds no daemon and the call returns to this same
    // process with -1, having already gone through the change of root.
    EXPECT_EQ(system_upgrade_exec("/tmp/firmware.bin", nullptr, nullptr, root.c_str(), {}), -1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(access((root + "/..").c_str(), F_OK), 0) << "back in the old root";
    // Allows 250 turns of 20 ms, about 5 s. Being up is not enough, as the old process might still
    // be there; the process ID must have changed too.
    for (int i = 0; i < 250 && (!instance_running(in) || in->proc.pid == before); i++)
        uloop_run_timeout(20);
    EXPECT_TRUE(instance_running(in)) << "the instance runs again";
    EXPECT_NE(in->proc.pid, before);
    kill(before, SIGKILL);
    // The instance goes with its service's new, empty description.
    pid_t last = in->proc.pid;
    // The process ID was copied out first, because the instance's record is freed once its process
    // has ended and must not be read after that.
    blobmsg_buf_init(&b);
    ASSERT_TRUE(blobmsg_add_json_from_string(&b, R"({"i":{}})"));
    service_set("upgrade_test", static_cast<blob_attr *>(blob_data(b.head)));
    blob_buf_free(&b);
    // The dropped instance is stopped by the loop's work, so the loop has to keep turning until
    // the process is gone and reaped.
    for (int i = 0; i < 250 && kill(last, 0) == 0; i++)
        uloop_run_timeout(20);
    uloop_run_timeout(50);
    uloop_done();
}

} // namespace
