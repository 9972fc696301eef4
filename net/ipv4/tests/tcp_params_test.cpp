// The parameter files under /sys/module on the host's sysfs: one file per
// parameter with a mode, in the directory of the text before its first
// '.', read and written through its operations; CUBIC's nine parameters
// among them, whose derived scales follow beta at the next registration.
#include <gtest/gtest.h>
#include <host_shim.h>

#include "../../../mm/test_arena.h"
// The boot-memory header and the socket buffers both name the cache line
// size (as 64 and 64u).
#undef SMP_CACHE_BYTES

#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/kernfs.h>
#include <kavro/moduleparam.h>
#include <kavro/mount.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/sysfs.h>

#include <cstring>
#include <string>

#include "../../../drivers/base/sysfs_test_files.h"

extern "C" int vfs_init_small();

namespace {

using sysfs_test::read_file;
using sysfs_test::write_file;

struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

int mode_of(const std::string &p)
{
    struct path r;
    if (kern_path(p.c_str(), 0, &r))
        return -1;
    int m = r.dentry->d_inode->i_mode & 07777;
    path_put(&r);
    return m;
}

// Parameters of a made-up table: a core one without a module prefix, one
// without a mode (no file), one whose operations cannot read.
int plain = 7, hidden = 1, unread = 3;
int set_only(const char *val, const kernel_param *kp) { return kstrtoint(val, 0, (int *)kp->arg); }
const kernel_param_ops write_only_ops = {0, set_only, nullptr, nullptr};
const kernel_param table[] = {
    {"plainparam", nullptr, &param_ops_int, 0644, -1, 0, &plain},
    {"fake.hidden", nullptr, &param_ops_int, 0, -1, 0, &hidden},
    {"fake.unread", nullptr, &write_only_ops, 0200, -1, 0, &unread},
};

class ModuleParams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(sysfs_init(), 0);
        do_mkdirat(AT_FDCWD, getname_kernel("/sys"), 0755);
        ASSERT_EQ(do_mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
        ASSERT_EQ(module_param_sysfs_add(__start___param, (unsigned)(__stop___param - __start___param)), 0);
        ASSERT_EQ(module_param_sysfs_add(table, 3), 0);
    }
};

TEST_F(ModuleParams, CubicFilesReadTheirDefaultsWithTheirModes)
{
    const std::string dir = "/sys/module/tcp_cubic/parameters/";
    struct Case {
        const char *name;
        const char *value;
        int mode;
    } cases[] = {
        {"fast_convergence", "1\n", 0644}, {"beta", "717\n", 0644},       {"initial_ssthresh", "0\n", 0644},
        {"bic_scale", "41\n", 0444},       {"tcp_friendliness", "1\n", 0644}, {"hystart", "1\n", 0644},
        {"hystart_detect", "3\n", 0644},   {"hystart_low_window", "16\n", 0644},
        {"hystart_ack_delta_us", "2000\n", 0644},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_file(dir + c.name), c.value);
        EXPECT_EQ(mode_of(dir + c.name), c.mode);
    }
}

TEST_F(ModuleParams, WritesGoThroughTheOperationsAndTheModes)
{
    const std::string beta = "/sys/module/tcp_cubic/parameters/beta";
    EXPECT_EQ(write_file("/sys/module/tcp_cubic/parameters/bic_scale", "50\n"), -EACCES) << "mode 0444";
    EXPECT_EQ(cubic_param.bic_scale, 41);
    // Values beta cannot take: the scales divide by 1024 - beta.
    for (const char *bad : {"1024", "0", "-3", "abc", ""})
        EXPECT_EQ(write_file(beta, bad), *bad ? -EINVAL : 0) << bad;
    EXPECT_EQ(cubic_param.beta, 717);
    // Root only.
    cred user = {1, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 0, 0, nullptr};
    override_creds_all(&user);
    EXPECT_EQ(write_file(beta, "800\n"), -EACCES);
    EXPECT_EQ(read_file(beta), "717\n") << "anyone reads";
    override_creds_all(nullptr);

    // A new beta acts at once on the threshold; the derived scale follows
    // at the next registration.
    tcp_cong_registry_init();
    auto reregister = [] {
        if (tcp_ca_find("cubic"))
            tcp_unregister_congestion_control(&cubictcp);
        return cubictcp_register();
    };
    ASSERT_EQ(reregister(), 0);
    EXPECT_EQ(beta_scale, 15u);
    EXPECT_EQ(write_file(beta, "800\n"), 4);
    EXPECT_EQ(cubic_param.beta, 800);
    EXPECT_EQ(read_file(beta), "800\n");
    EXPECT_EQ(beta_scale, 15u);
    ASSERT_EQ(reregister(), 0);
    EXPECT_EQ(beta_scale, 21u) << "8 * 1824 / 3 / 224";
    EXPECT_EQ(write_file(beta, "717"), 3);
    ASSERT_EQ(reregister(), 0);
    EXPECT_EQ(beta_scale, 15u);
}

TEST_F(ModuleParams, DirectoriesByModuleNameAndModeZeroHasNoFile)
{
    EXPECT_EQ(read_file("/sys/module/kernel/parameters/plainparam"), "7\n") << "no '.': the kernel's own";
    EXPECT_EQ(write_file("/sys/module/kernel/parameters/plainparam", "9\n"), 2);
    EXPECT_EQ(plain, 9);
    EXPECT_EQ(mode_of("/sys/module/fake/parameters/hidden"), -1);
    EXPECT_EQ(mode_of("/sys/module/fake/parameters/unread"), 0200);
    EXPECT_EQ(read_file("/sys/module/fake/parameters/unread"), "ERR" + std::to_string(-EACCES));
    EXPECT_EQ(write_file("/sys/module/fake/parameters/unread", "12"), 2);
    EXPECT_EQ(unread, 12);
}

} // namespace

// The TCP library's secrets: none needed here.
extern "C" void get_random_bytes(void *buf, size_t len) { memset(buf, 0x5a, len); }
