// Sysctl: every row of kernel/, fs/ and vm/ with its start-up value, mode
// and bounds, in the listed order; the text forms of the handlers; the
// alternatives that clear each other; access by mode; the boot parameters.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/highuid.h>
#include <kavro/sysctl.h>

#include <kavro/sched.h>
#include <kavro/vmalloc.h>

// What the tables reach beyond this test: no mapping window (and the
// stand-in PID table is empty).
int arch_vmap_page(unsigned long, phys_addr_t, bool) { return -ENOMEM; }
void arch_vunmap_range(unsigned long, unsigned long) {}
void arch_flush_tlb_kernel_range(unsigned long, unsigned long) {}

// Takes raw bytes with an explicit length, not a C string, so a NUL in the middle of the input
// does not end it.
extern "C" int sysctl_fuzz_one(const unsigned char *data, size_t size);

extern "C" {
// The variables are declared here so that a test can look at a stored value directly and not only
// through the text a handler prints, for example to see that writing one setting zeroed its
// alternative.
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int pid_max;
extern char core_pattern[128];

// No tasks but the test's own: a PID looked up names nobody. The process
// and panic code that own these are not part of the host build.
task_struct *find_get_task_by_vpid(pid_t_k) { return nullptr; }
int max_threads;
// The rows kernel/panic and kernel/panic_on_oops expect the start text "1", so these initialisers
// and the two rows have to change together.
int panic_timeout = 1;
int panic_on_oops = 1;
}

namespace {

// The constructor of this namespace-scope object registers the tables before any test body runs.
// It does so once per process, so the tests share one set of values, and a test that changes a row
// has to put it back for the tests after it.
struct setup {
    setup() { sysctl_init_bases(); }
} once;

// Reads a value from position 0 and returns its text with the trailing newline. A failure also
// gives an empty string, so a caller that cares about the reason passes err, which receives the
// negative code, or 0 on success.
std::string rd(const char *path, long *err = nullptr)
{
    char buf[512];
    loff_t_k pos = 0;
    long n = sysctl_read(path, buf, sizeof buf, &pos);
    if (err)
        *err = n < 0 ? n : 0;
    // The length is given explicitly because the read returns a byte count and buf is not assumed
    // to end in a NUL.
    return n < 0 ? std::string() : std::string(buf, (size_t)n);
}

// Returns what sysctl_write returns: the number of bytes taken or a negative error code. The
// terminating NUL is not counted, so writing "core" yields 4. The position is a by-value copy, so
// an advance is lost and a later call starts again at 0 unless it passes its own.
long wr(const char *path, const std::string &text, loff_t_k pos = 0)
{
    return sysctl_write(path, text.data(), text.size(), &pos);
}

// One row: path, mode, start-up text (null: computed, a table, or another
// subsystem's value) and bounds (null: none on that side).
struct row {
    const char *path;
    unsigned mode;
    // Written without the newline that a read appends; the comparison adds it.
    const char *value;
    // Kept as text so that the bounds test can write a limit unchanged and derive its neighbour
    // with minus_one or plus_one.
    const char *lo, *hi;
};

// The order is part of the expectation: entry i is compared with the i-th path of the walk over
// the registered tables. A new setting therefore needs its row at the matching place, not at the
// end. Rows of mode 0555 are the directories.
const row rows[] = {
    {"kernel", 0555, nullptr, nullptr, nullptr},
    {"vm", 0555, nullptr, nullptr, nullptr},
    {"fs", 0555, nullptr, nullptr, nullptr},
    {"debug", 0555, nullptr, nullptr, nullptr},
    {"dev", 0555, nullptr, nullptr, nullptr},
    {"net", 0555, nullptr, nullptr, nullptr},
    {"user", 0555, nullptr, nullptr, nullptr},
    {"fs/dentry-state", 0444, nullptr, nullptr, nullptr},
    {"fs/overflowuid", 0644, "65534", "0", "65535"},
    {"fs/overflowgid", 0644, "65534", "0", "65535"},
    {"fs/leases-enable", 0644, "1", nullptr, nullptr},
    {"fs/lease-break-time", 0644, "45", nullptr, nullptr},
    {"fs/aio-nr", 0444, "0", nullptr, nullptr},
    {"fs/aio-max-nr", 0644, "65536", nullptr, nullptr},
    {"fs/inotify", 0555, nullptr, nullptr, nullptr},
    {"fs/fanotify", 0555, nullptr, nullptr, nullptr},
    {"fs/epoll", 0555, nullptr, nullptr, nullptr},
    {"fs/protected_symlinks", 0600, "0", "0", "1"},
    {"fs/protected_hardlinks", 0600, "0", "0", "1"},
    {"fs/protected_fifos", 0600, "0", "0", "2"},
    {"fs/protected_regular", 0600, "0", "0", "2"},
    {"fs/suid_dumpable", 0644, "0", "0", "2"},
    {"fs/pipe-max-size", 0644, "1048576", nullptr, nullptr},
    {"fs/pipe-user-pages-hard", 0644, "0", nullptr, nullptr},
    {"fs/pipe-user-pages-soft", 0644, "16384", nullptr, nullptr},
    {"fs/mount-max", 0644, "100000", "1", nullptr},
    {"fs/file-nr", 0444, nullptr, nullptr, nullptr},
    {"fs/file-max", 0644, "8192", nullptr, nullptr},
    {"fs/nr_open", 0644, "1048576", "32", "1073741792"},
    {"fs/inode-nr", 0444, nullptr, nullptr, nullptr},
    {"fs/inode-state", 0444, nullptr, nullptr, nullptr},
    {"fs/inotify/max_user_instances", 0644, "128", "0", "2147483647"},
    {"fs/inotify/max_user_watches", 0644, "8192", "0", "2147483647"},
    {"fs/inotify/max_queued_events", 0644, "16384", "0", nullptr},
    {"fs/fanotify/max_user_groups", 0644, "128", "0", "2147483647"},
    {"fs/fanotify/max_user_marks", 0644, "8192", "0", "2147483647"},
    {"fs/fanotify/max_queued_events", 0644, "16384", "0", nullptr},
    {"fs/epoll/max_user_watches", 0644, "0", "0", "2147483647"},
    {"vm/overcommit_memory", 0644, "0", "0", "2"},
    {"vm/panic_on_oom", 0644, "0", "0", "2"},
    {"vm/oom_kill_allocating_task", 0644, "0", nullptr, nullptr},
    {"vm/oom_dump_tasks", 0644, "1", nullptr, nullptr},
    {"vm/overcommit_ratio", 0644, "50", nullptr, nullptr},
    {"vm/overcommit_kbytes", 0644, "0", nullptr, nullptr},
    {"vm/page-cluster", 0644, "0", "0", nullptr},
    {"vm/dirty_background_ratio", 0644, "10", "0", "100"},
    {"vm/dirty_background_bytes", 0644, "0", "1", nullptr},
    {"vm/dirty_ratio", 0644, "20", "0", "100"},
    {"vm/dirty_bytes", 0644, "0", "8192", nullptr},
    {"vm/dirty_writeback_centisecs", 0644, "500", nullptr, nullptr},
    {"vm/dirty_expire_centisecs", 0644, "3000", "0", nullptr},
    {"vm/dirtytime_expire_seconds", 0644, "43200", "0", nullptr},
    {"vm/swappiness", 0644, "60", "0", "200"},
    {"vm/lowmem_reserve_ratio", 0644, nullptr, nullptr, nullptr},
    {"vm/drop_caches", 0200, nullptr, "1", "4"},
    {"vm/compact_memory", 0200, nullptr, nullptr, nullptr},
    {"vm/compaction_proactiveness", 0644, "20", "0", "100"},
    {"vm/extfrag_threshold", 0644, "500", "0", "1000"},
    {"vm/compact_unevictable_allowed", 0644, "1", "0", "1"},
    {"vm/min_free_kbytes", 0644, nullptr, nullptr, nullptr},
    {"vm/watermark_boost_factor", 0644, "15000", nullptr, nullptr},
    {"vm/watermark_scale_factor", 0644, "10", nullptr, nullptr},
    {"vm/percpu_pagelist_high_fraction", 0644, "0", nullptr, nullptr},
    {"vm/page_lock_unfairness", 0644, "5", "0", nullptr},
    {"vm/max_map_count", 0644, "65530", "0", nullptr},
    {"vm/laptop_mode", 0644, "0", nullptr, nullptr},
    {"vm/vfs_cache_pressure", 0644, "100", "0", nullptr},
    {"vm/legacy_va_layout", 0644, "0", "0", nullptr},
    {"vm/stat_interval", 0644, "100", nullptr, nullptr},
    {"vm/stat_refresh", 0600, nullptr, nullptr, nullptr},
    {"vm/mmap_min_addr", 0644, "4096", nullptr, nullptr},
    {"vm/user_reserve_kbytes", 0644, "131072", nullptr, nullptr},
    {"vm/admin_reserve_kbytes", 0644, "8192", nullptr, nullptr},
    {"vm/mmap_rnd_bits", 0600, "8", "8", "16"},
    {"kernel/warn_limit", 0644, "0", nullptr, nullptr},
    {"kernel/oops_limit", 0644, "10000", nullptr, nullptr},
    {"kernel/sched_child_runs_first", 0644, "0", nullptr, nullptr},
    {"kernel/sched_rt_period_us", 0644, "1000000", "1", "2147483647"},
    {"kernel/sched_rt_runtime_us", 0644, "950000", "-1", "2147483647"},
    {"kernel/sched_deadline_period_max_us", 0644, "4194304", nullptr, nullptr},
    {"kernel/sched_deadline_period_min_us", 0644, "100", nullptr, nullptr},
    {"kernel/sched_rr_timeslice_ms", 0644, "100", nullptr, nullptr},
    {"kernel/sched_cfs_bandwidth_slice_us", 0644, "5000", "1", nullptr},
    {"kernel/panic", 0644, "1", nullptr, nullptr},
    {"kernel/core_uses_pid", 0644, "0", nullptr, nullptr},
    {"kernel/core_pattern", 0644, "core", nullptr, nullptr},
    {"kernel/core_pipe_limit", 0644, "0", nullptr, nullptr},
    {"kernel/tainted", 0644, nullptr, nullptr, nullptr},
    {"kernel/sysctl_writes_strict", 0644, "1", "-1", "1"},
    {"kernel/real-root-dev", 0644, "0", nullptr, nullptr},
    {"kernel/print-fatal-signals", 0644, "0", nullptr, nullptr},
    {"kernel/ctrl-alt-del", 0644, "1", nullptr, nullptr},
    {"kernel/modprobe", 0644, "/sbin/modprobe", nullptr, nullptr},
    {"kernel/modules_disabled", 0644, "0", "1", "1"},
    {"kernel/hotplug", 0644, "/sbin/hotplug", nullptr, nullptr},
    {"kernel/sysrq", 0644, nullptr, nullptr, nullptr},
    {"kernel/cad_pid", 0600, nullptr, nullptr, nullptr},
    {"kernel/threads-max", 0644, nullptr, nullptr, nullptr},
    {"kernel/random", 0555, nullptr, nullptr, nullptr},
    {"kernel/usermodehelper", 0555, nullptr, nullptr, nullptr},
    {"kernel/firmware_config", 0555, nullptr, nullptr, nullptr},
    {"kernel/pid_max", 0644, "32768", "301", "32768"},
    {"kernel/panic_on_oops", 0644, "1", nullptr, nullptr},
    {"kernel/panic_print", 0644, "0", nullptr, nullptr},
    {"kernel/printk", 0644, "7\t4\t1\t7", nullptr, nullptr},
    {"kernel/printk_ratelimit", 0644, "500", nullptr, nullptr},
    {"kernel/printk_ratelimit_burst", 0644, "10", nullptr, nullptr},
    {"kernel/printk_delay", 0644, "0", "0", "10000"},
    {"kernel/printk_devkmsg", 0644, "ratelimit", nullptr, nullptr},
    {"kernel/dmesg_restrict", 0644, "1", "0", "1"},
    {"kernel/kptr_restrict", 0644, "0", "0", "2"},
    {"kernel/ngroups_max", 0444, "65536", nullptr, nullptr},
    {"kernel/cap_last_cap", 0444, "40", nullptr, nullptr},
    {"kernel/randomize_va_space", 0644, "2", nullptr, nullptr},
    {"kernel/max_lock_depth", 0644, "1024", nullptr, nullptr},
    {"kernel/poweroff_cmd", 0644, "/sbin/poweroff", nullptr, nullptr},
    {"kernel/keys", 0555, nullptr, nullptr, nullptr},
    {"kernel/panic_on_warn", 0644, "0", "0", "1"},
    {"kernel/unprivileged_bpf_disabled", 0644, "2", "0", "2"},
    {"kernel/bpf_stats_enabled", 0644, "0", nullptr, nullptr},
    {"kernel/ostype", 0444, "Kavro", nullptr, nullptr},
    {"kernel/osrelease", 0444, nullptr, nullptr, nullptr},
    {"kernel/hostname", 0644, "(none)", nullptr, nullptr},
    {"kernel/domainname", 0644, "(none)", nullptr, nullptr},
    {"net/core", 0555, nullptr, nullptr, nullptr},
    {"net/unix", 0555, nullptr, nullptr, nullptr},
    {"net/core/wmem_max", 0644, "180224", "4480", nullptr},
    {"net/core/rmem_max", 0644, "180224", "2240", nullptr},
    {"net/core/wmem_default", 0644, "180224", "4480", nullptr},
    {"net/core/rmem_default", 0644, "180224", "2240", nullptr},
    {"net/core/optmem_max", 0644, "10240", nullptr, nullptr},
    {"net/core/max_skb_frags", 0644, "17", "1", "17"},
    {"net/core/somaxconn", 0644, "4096", "0", nullptr},
    {"net/unix/max_dgram_qlen", 0644, "10", nullptr, nullptr},
    {"user/max_inotify_instances", 0644, "128", "0", "2147483647"},
    {"user/max_inotify_watches", 0644, "8192", "0", "2147483647"},
    {"user/max_fanotify_groups", 0644, "128", "0", "2147483647"},
    {"user/max_fanotify_marks", 0644, "8192", "0", "2147483647"},
};

// Has to run before the bounds test in the same process. That test sets kernel/modules_disabled to
// 1, which cannot be undone, while the row here expects 0; a shuffled or repeated run would read
// "1".
TEST(SysctlRows, EveryRowInOrderWithItsModeAndStartValue)
{
    std::vector<std::string> order;
    // A lambda without captures converts to a plain function pointer, so the vector travels
    // through the void pointer argument and is cast back inside.
    sysctl_for_each([](const char *path, const ctl_table *, void *arg) { ((std::vector<std::string> *)arg)->push_back(path); },
                    &order);
    // Fatal on a mismatch because the loop below indexes rows by the length of order; a longer
    // walk would read past the end of the array.
    ASSERT_EQ(order.size(), sizeof rows / sizeof rows[0]);
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], rows[i].path) << i;
    for (const row &r : rows) {
        const ctl_table *t = sysctl_lookup(r.path);
        ASSERT_NE(t, nullptr) << r.path;
        EXPECT_EQ(t->mode, r.mode) << r.path;
        // Holds for directories too: a directory row is told by its mode and by having neither
        // data nor handler, not by a child pointer.
        EXPECT_EQ(t->child, nullptr) << r.path;
        // No value row in the table has mode 0555, so the mode alone picks out the directories.
        // Reading one must fail with -EISDIR, and the value checks below do not apply to it.
        if (r.mode == 0555) {
            EXPECT_EQ(t->data, nullptr) << r.path;
            EXPECT_EQ(t->proc_handler, nullptr) << r.path;
            long err;
            rd(r.path, &err);
            EXPECT_EQ(err, -EISDIR) << r.path;
            continue;
        }
        ASSERT_NE(t->proc_handler, nullptr) << r.path;
        // The 0400 bit is the owner's read permission. Write-only rows such as vm/drop_caches lack
        // it, and a read of them would fail instead of giving a value.
        if (r.value && (r.mode & 0400)) {
            EXPECT_EQ(rd(r.path), std::string(r.value) + "\n") << r.path;
        }
    }
}

// Works in 64 bits, so stepping past a limit at the edge of int does not overflow: "2147483647"
// becomes "2147483648" in plus_one, and "0" becomes "-1" here.
std::string minus_one(const char *v) { return std::to_string(std::stoll(v) - 1); }
std::string plus_one(const char *v) { return std::to_string(std::stoll(v) + 1); }

// Writes just outside and exactly on each limit, then returns the row to its start value. For
// fs/overflowuid that is -1 refused, 0 taken, 65536 refused, 65535 taken and read back, and
// finally 65534 restored.
TEST(SysctlRows, BoundsRefuseOutsideAndAcceptTheLimits)
{
    for (const row &r : rows) {
        // This also keeps the std::stoll calls below away from text such as "core" or "(none)", on
        // which they would throw: the rows with a bound have a numeric start value or none.
        if (!r.lo && !r.hi)
            continue;
        SCOPED_TRACE(r.path);
        if (r.lo) {
            EXPECT_EQ(wr(r.path, minus_one(r.lo)), -EINVAL);
            EXPECT_GT(wr(r.path, r.lo), 0);
        }
        if (r.hi) {
            EXPECT_EQ(wr(r.path, plus_one(r.hi)), -EINVAL);
            EXPECT_GT(wr(r.path, r.hi), 0);
        }
        // The & binds tighter than the &&, so this asks for a readable row with an upper limit.
        // The value read is the upper limit because that was the last write accepted. It leaves
        // out vm/drop_caches, which has limits but mode 0200.
        if (r.mode & 0400 && r.hi) {
            EXPECT_EQ(rd(r.path), std::string(r.hi) + "\n");
        }
        // A start value outside the bounds (a size that is "not set", the
        // one-way module latch) cannot be written back.
        bool start_inside = r.value && (!r.lo || std::stoll(r.value) >= std::stoll(r.lo)) &&
                            (!r.hi || std::stoll(r.value) <= std::stoll(r.hi));
        // Restoring matters beyond this test, since later ones expect start values such as 32768
        // for kernel/pid_max. A row with limits but no start text, like vm/drop_caches, takes
        // neither branch.
        if (start_inside) {
            EXPECT_GT(wr(r.path, r.value), 0);
        } else if (r.value) {
            // Reached by vm/dirty_background_bytes (0 below 1), vm/dirty_bytes (0 below 8192) and
            // kernel/modules_disabled (0 below 1).
            EXPECT_EQ(wr(r.path, r.value), -EINVAL);
        }
    }
    // The writeback sizes go back to "not set" through their ratios.
    EXPECT_GT(wr("vm/dirty_background_ratio", "10"), 0);
    // The loop had already put this ratio back to 20, but the vm/dirty_bytes row comes later in
    // the table, and its accepted write of 8192 zeroed the ratio again. Writing the ratio now
    // zeroes the size, and a later test relies on finding 20.
    EXPECT_GT(wr("vm/dirty_ratio", "20"), 0);
    EXPECT_EQ(rd("vm/dirty_bytes"), "0\n");
    EXPECT_EQ(rd("vm/dirty_background_bytes"), "0\n");
    // Modules, once disabled, stay so.
    EXPECT_EQ(rd("kernel/modules_disabled"), "1\n");
    // Both limits of this row are 1, so 1 is the one value it takes. It stays at 1 for the rest of
    // the process.
    EXPECT_EQ(wr("kernel/modules_disabled", "0"), -EINVAL);
}

TEST(SysctlRows, TheEdgeCasesOfTheTable)
{
    // 300 is one below the lower limit of 301. The next line looks at the variable itself to show
    // that a refused write stored nothing.
    EXPECT_EQ(wr("kernel/pid_max", "300"), -EINVAL);
    EXPECT_EQ(pid_max, 32768);
    // A successful write returns the number of bytes taken, here the five digits, not the value.
    EXPECT_EQ(wr("kernel/pid_max", "32768"), 5);
    // The lower limit is -1 and not 0, so -1 is stored as a legal value while -2 is refused and
    // leaves 950000 in place.
    EXPECT_EQ(wr("kernel/sched_rt_runtime_us", "-2"), -EINVAL);
    EXPECT_EQ(rd("kernel/sched_rt_runtime_us"), "950000\n");
    EXPECT_EQ(wr("kernel/sched_rt_runtime_us", "-1"), 2);
    EXPECT_EQ(rd("kernel/sched_rt_runtime_us"), "-1\n");
    EXPECT_EQ(wr("kernel/sched_rt_runtime_us", "950000"), 6);
    EXPECT_EQ(rd("kernel/core_pattern"), "core\n");
    // The 16-bit calls' overflow identity follows its row.
    EXPECT_EQ(wr("fs/overflowuid", "4000"), 4);
    EXPECT_EQ(overflowuid, 4000);
    EXPECT_EQ(wr("fs/overflowuid", "65534"), 5);
}

// The user name space's names for the per-user limits are the fs/ rows'
// limits: a write through either name is read back through the other, and
// a refused write changes neither.
TEST(SysctlRows, UserNamespaceLimitsShareTheFsRows)
{
    const struct {
        const char *user, *fs;
    } pairs[] = {
        {"user/max_inotify_instances", "fs/inotify/max_user_instances"},
        {"user/max_inotify_watches", "fs/inotify/max_user_watches"},
        {"user/max_fanotify_groups", "fs/fanotify/max_user_groups"},
        {"user/max_fanotify_marks", "fs/fanotify/max_user_marks"},
    };
    for (const auto &p : pairs) {
        SCOPED_TRACE(p.user);
        // The start text is read, not assumed, so the end of the loop can restore whatever was
        // there. The check for an empty string is needed because two failed reads would both give
        // "" and compare equal.
        std::string start = rd(p.fs);
        ASSERT_FALSE(start.empty());
        EXPECT_EQ(rd(p.user), start);
        // Different numbers are written through the two names, 4321 here and 77 below, so a read
        // that still showed the earlier value could not pass.
        EXPECT_EQ(wr(p.user, "4321"), 4);
        EXPECT_EQ(rd(p.fs), "4321\n");
        EXPECT_EQ(wr(p.fs, "77"), 2);
        EXPECT_EQ(rd(p.user), "77\n");
        // The two refused values lie just outside 0 to 2147483647. The 77 written before them must
        // survive both.
        EXPECT_EQ(wr(p.user, "-1"), -EINVAL);
        EXPECT_EQ(wr(p.user, "2147483648"), -EINVAL);
        EXPECT_EQ(rd(p.fs), "77\n");
        // The saved text still ends in the newline that the read added; a write accepts it.
        EXPECT_GT(wr(p.user, start), 0);
        EXPECT_EQ(rd(p.fs), start);
    }
}

TEST(SysctlHandlers, IntegerTextForms)
{
    // A vector reads tab-separated; a write may give fewer values.
    EXPECT_EQ(wr("kernel/printk", "5 3\n"), 4);
    EXPECT_EQ(rd("kernel/printk"), "5\t3\t1\t7\n");
    // Leading and repeated blanks separate values without making empty ones. The fifth number has
    // no place in the four-element vector and is dropped, yet the full 13 bytes are reported as
    // written.
    EXPECT_EQ(wr("kernel/printk", "\t7   4 1 7 99"), 13);
    EXPECT_EQ(rd("kernel/printk"), "7\t4\t1\t7\n");
    // The cases are no digits at all, digits followed by other characters, a sign alone, one more
    // than the largest int, and a number too long for 64 bits. The read after the loop shows that
    // none of them left a partial result, such as 12 from "12abc".
    for (const char *bad : {"", "  \n", "abc", "12abc", "1.5", "-", "2147483648", "99999999999999999999999"})
        EXPECT_EQ(wr("kernel/panic", bad), -EINVAL) << '"' << bad << '"';
    EXPECT_EQ(rd("kernel/panic"), "1\n");
    // The smallest int has to be parsed with its sign in mind: 2147483648 without the minus was
    // refused just above, but with it the value fits.
    EXPECT_EQ(wr("kernel/panic", "-2147483648"), 11);
    EXPECT_EQ(rd("kernel/panic"), "-2147483648\n");
    EXPECT_EQ(wr("kernel/panic", "1"), 1);
    // Unsigned rows refuse a sign.
    EXPECT_EQ(wr("kernel/oops_limit", "-1"), -EINVAL);
    // The largest 32-bit unsigned value is taken; one more is refused rather than wrapped to 0.
    EXPECT_EQ(wr("kernel/oops_limit", "4294967295"), 10);
    EXPECT_EQ(rd("kernel/oops_limit"), "4294967295\n");
    EXPECT_EQ(wr("kernel/oops_limit", "4294967296"), -EINVAL);
    EXPECT_EQ(wr("kernel/oops_limit", "10000"), 5);
    // A strict write not at the start is ignored.
    loff_t_k pos = 3;
    // The call reports its one byte as written although the value does not change, so the return
    // value alone does not show that a write took effect. The kernel/sysctl_writes_strict row is
    // at 1 here, as the bounds test puts it back.
    EXPECT_EQ(sysctl_write("kernel/panic", "5", 1, &pos), 1);
    EXPECT_EQ(rd("kernel/panic"), "1\n");
    // Reads continue from the position.
    char buf[8];
    pos = 2;
    // The whole text is "32768\n", six bytes, so position 2 leaves the four bytes "768\n". The
    // call moves pos to 6, which is why the same call repeated below returns 0 for the end.
    EXPECT_EQ(sysctl_read("kernel/pid_max", buf, sizeof buf, &pos), 4);
    EXPECT_EQ(std::string(buf, 4), "768\n");
    EXPECT_EQ(sysctl_read("kernel/pid_max", buf, sizeof buf, &pos), 0);
    // A short buffer gets the start.
    pos = 0;
    // The position had to be reset first, as it stood at the end. With room for two bytes the read
    // returns the first two digits and no error.
    EXPECT_EQ(sysctl_read("kernel/pid_max", buf, 2, &pos), 2);
    EXPECT_EQ(std::string(buf, 2), "32");
}

TEST(SysctlHandlers, StringTextForms)
{
    // The value ends at the newline, so "rest" is not stored, but the return value covers all 17
    // bytes: 12 of the pattern, the newline and 4 more.
    EXPECT_EQ(wr("kernel/core_pattern", "/tmp/core.%p\nrest"), 17);
    EXPECT_EQ(rd("kernel/core_pattern"), "/tmp/core.%p\n");
    // Longer than the value's room: cut at 127 bytes.
    std::string longer(300, 'x');
    // The array has 128 bytes and the last one holds the terminating NUL, hence 127 kept. The
    // write still reports all 300.
    EXPECT_EQ(wr("kernel/core_pattern", longer), 300);
    EXPECT_EQ(std::string(core_pattern), std::string(127, 'x'));
    // A strict write continues at its position.
    EXPECT_EQ(wr("kernel/core_pattern", "core"), 4);
    // Position 4 is the length of "core", so the three bytes are appended and give "core.%p".
    // Position 50 below lies past the end of that text: its two bytes are reported as written but
    // nothing changes.
    EXPECT_EQ(wr("kernel/core_pattern", ".%p", 4), 3);
    EXPECT_EQ(rd("kernel/core_pattern"), "core.%p\n");
    EXPECT_EQ(wr("kernel/core_pattern", "zz", 50), 2);
    EXPECT_EQ(rd("kernel/core_pattern"), "core.%p\n");
    EXPECT_EQ(wr("kernel/core_pattern", "core"), 4);
    // The log device's policy takes one of its three names.
    EXPECT_EQ(wr("kernel/printk_devkmsg", "loud"), -EINVAL);
    // The newline is not part of the name but counts in the four bytes returned.
    EXPECT_EQ(wr("kernel/printk_devkmsg", "off\n"), 4);
    EXPECT_EQ(rd("kernel/printk_devkmsg"), "off\n");
    EXPECT_EQ(wr("kernel/printk_devkmsg", "ratelimit"), 9);
    // The host name is writable, the system name not.
    EXPECT_EQ(wr("kernel/hostname", "router"), 6);
    EXPECT_EQ(rd("kernel/hostname"), "router\n");
    // The mode 0444 has no write bit, so the refusal is -EACCES.
    EXPECT_EQ(wr("kernel/ostype", "Other"), -EACCES);
    EXPECT_EQ(wr("kernel/hostname", "(none)"), 6);
}

TEST(SysctlHandlers, RatioAndSizeSettingsClearEachOther)
{
    EXPECT_GT(wr("vm/overcommit_kbytes", "2048"), 0);
    // A value of 0 means the alternative is not in use. The variable is read directly to show that
    // the write to the other row changed it.
    EXPECT_EQ(sysctl_overcommit_ratio, 0);
    EXPECT_EQ(rd("vm/overcommit_kbytes"), "2048\n");
    EXPECT_GT(wr("vm/overcommit_ratio", "30"), 0);
    EXPECT_EQ(sysctl_overcommit_kbytes, 0ul);
    EXPECT_EQ(rd("vm/overcommit_ratio"), "30\n");
    EXPECT_GT(wr("vm/overcommit_ratio", "50"), 0);

    EXPECT_GT(wr("vm/dirty_background_bytes", "1000000"), 0);
    EXPECT_EQ(dirty_background_ratio, 0);
    EXPECT_GT(wr("vm/dirty_background_ratio", "10"), 0);
    EXPECT_EQ(dirty_background_bytes, 0ul);
    // A refused size must not clear the ratio: the 20 is still there after 8191 fails, and it goes
    // to 0 when 8192 is accepted.
    EXPECT_EQ(wr("vm/dirty_bytes", "8191"), -EINVAL);
    EXPECT_EQ(vm_dirty_ratio, 20);
    EXPECT_GT(wr("vm/dirty_bytes", "8192"), 0);
    EXPECT_EQ(vm_dirty_ratio, 0);
    EXPECT_GT(wr("vm/dirty_ratio", "20"), 0);
    EXPECT_EQ(vm_dirty_bytes, 0ul);
    // The pipe limit rounds up to a power of two of pages.
    EXPECT_GT(wr("fs/pipe-max-size", "5000"), 0);
    EXPECT_EQ(rd("fs/pipe-max-size"), "8192\n");
    EXPECT_GT(wr("fs/pipe-max-size", "1"), 0);
    EXPECT_EQ(rd("fs/pipe-max-size"), "4096\n");
    EXPECT_EQ(wr("fs/pipe-max-size", "0"), -EINVAL);
    EXPECT_GT(wr("fs/pipe-max-size", "1048576"), 0);
}

TEST(SysctlAccess, ModesPathsAndPrivileges)
{
    long err;
    rd("kernel/nonexistent", &err);
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(wr("kernel/ngroups_max", "1"), -EACCES);
    // Mode 0200 has no read bit, so the read is refused even before the credentials are changed
    // below.
    rd("vm/drop_caches", &err);
    EXPECT_EQ(err, -EACCES);
    cred user = init_cred;
    // The group ids remain those of init_cred. That does not affect the results, as the modes
    // tried here, 0600 and 0644, give group and others the same rights.
    user.uid = user.euid = user.fsuid = 1000;
    user.cap_effective = 0;
    // The override has to be undone before the test ends, or later tests would run as user 1000
    // and have their writes refused. The checks in between are EXPECT and not ASSERT, because a
    // failed ASSERT would return from the test and skip the restore.
    override_creds_all(&user);
    rd("vm/mmap_rnd_bits", &err); // 0600: the owner (root) only
    EXPECT_EQ(err, -EACCES);
    EXPECT_EQ(rd("kernel/pid_max"), "32768\n");
    EXPECT_EQ(wr("kernel/pid_max", "1000"), -EACCES);
    override_creds_all(nullptr);
    // Root without the administrator's capability.
    cred weak = init_cred;
    // The user id is still root's, so the file modes permit these writes. The error is therefore
    // -EPERM for the absent capability and not the -EACCES that user 1000 got from the mode.
    weak.cap_effective = 0;
    override_creds_all(&weak);
    EXPECT_EQ(wr("kernel/dmesg_restrict", "0"), -EPERM);
    EXPECT_EQ(wr("kernel/tainted", "1"), -EPERM);
    EXPECT_EQ(wr("vm/mmap_min_addr", "0"), -EPERM);
    override_creds_all(nullptr);
    EXPECT_EQ(rd("kernel/dmesg_restrict"), "1\n");
    // Ctrl-Alt-Del goes to an existing process only.
    EXPECT_EQ(wr("kernel/cad_pid", "4711"), -ESRCH);
    EXPECT_EQ(rd("kernel/cad_pid"), "1\n");
}

TEST(SysctlTables, OtherSubsystemsRegisterTheirOwnDirectories)
{
    static int knob = 3;
    // Static, like the variable it points to, so both outlive the test body even if an assertion
    // leaves it before the table is unregistered. The row of nulls ends the table.
    static ctl_table table[] = {
        {"knob", &knob, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ZERO, SYSCTL_FOUR},
        {nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    // The directory net/core already exists with rows of its own; the new row joins them under the
    // same path.
    ctl_table_header *h = register_sysctl("net/core", table);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(rd("net/core/knob"), "3\n");
    EXPECT_EQ(wr("net/core/knob", "5"), -EINVAL);
    EXPECT_EQ(wr("net/core/knob", "4"), 1);
    EXPECT_EQ(knob, 4);
    // After this the path must no longer be found, and the walk over the tables again yields just
    // the listed rows.
    unregister_sysctl_table(h);
    EXPECT_EQ(sysctl_lookup("net/core/knob"), nullptr);
}

TEST(SysctlBoot, ParametersWithDotsOrSlashesAreApplied)
{
    // Three parameters are applied: kernel.pid_max, vm/swappiness and kernel.core_pattern. Words
    // without the "sysctl." prefix are passed over, "nope" names no row and "pid_max2" has no
    // value. Dots become path separators in the name only; the value "/x/core.%p" keeps its dot
    // and slashes.
    EXPECT_EQ(do_sysctl_args("root=/dev/vda sysctl.kernel.pid_max=1000 quiet sysctl.vm/swappiness=10 "
                             "sysctl.kernel.nope=1 sysctl.kernel.pid_max2 sysctl.kernel.core_pattern=/x/core.%p"),
              3);
    EXPECT_EQ(rd("kernel/pid_max"), "1000\n");
    EXPECT_EQ(rd("vm/swappiness"), "10\n");
    EXPECT_EQ(rd("kernel/core_pattern"), "/x/core.%p\n");
    // 5 is below the lower limit of 301, so nothing is counted and the 1000 set before remains.
    EXPECT_EQ(do_sysctl_args("sysctl.kernel.pid_max=5"), 0); // out of bounds: refused
    EXPECT_EQ(rd("kernel/pid_max"), "1000\n");
    // The parameters changed the live rows, so the start values are written back for the tests
    // that follow.
    wr("kernel/pid_max", "32768");
    wr("vm/swappiness", "60");
    wr("kernel/core_pattern", "core");
}

TEST(SysctlFuzz, RandomizedCorpus)
{
    static const char *const seeds[] = {"1 2 3", "-2147483648\t0x10", "99999999999999999999", "abc\n", "  7\n8",
                                        "-", "5\0" "9", ""};
    // A fixed seed makes the generator give the same sequence in each run, so a failing input can
    // be produced again.
    std::mt19937 rng(11);
    for (int i = 0; i < 3000; i++) {
        std::string m = seeds[rng() % 8];
        // Up to three changes are made to a seed; each overwrites one character or appends another
        // seed.
        for (int k = rng() % 4; k > 0; k--) {
            // The test for an empty string comes first because the next line takes a remainder by
            // its size, which must not be 0.
            if (!m.empty() && rng() % 2)
                m[rng() % m.size()] = " -\t\n09x\0"[rng() % 8];
            else
                m += seeds[rng() % 8];
        }
        if (rng() % 100 == 0)
            m.append(700, '1'); // past the write buffer
        // The result is ignored: what is tested is that the call returns for each of the 3000
        // inputs.
        sysctl_fuzz_one((const unsigned char *)m.data(), m.size());
    }
}

// The numbers of a tab-separated line ending in a newline; empty when the
// text has another form.
std::vector<unsigned long> numbers(const std::string &text)
{
    std::vector<unsigned long> out;
    // The newline is required, so text that was cut short or a failed read, which rd turns into
    // "", gives an empty vector. Callers check the size before they index.
    if (text.empty() || text.back() != '\n')
        return {};
    std::string body = text.substr(0, text.size() - 1);
    std::istringstream in(body);
    std::string field;
    while (std::getline(in, field, '\t')) {
        // Checking for digits first keeps std::stoul from accepting a leading blank or sign.
        // "12\t0\t8192\n" gives 12, 0 and 8192, while "1\t\t2\n" has an empty field and gives
        // nothing.
        if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
            return {};
        out.push_back(std::stoul(field));
    }
    return out;
}

TEST(SysctlFs, OpenFileAndInodeCountsAndTheTableLimit)
{
    // Allocated, free (always 0), the most; inodes and unused ones; the
    // state adds five zeros.
    std::vector<unsigned long> f = numbers(rd("fs/file-nr"));
    // Fatal, because the lines below index the vector, which is empty if the text had another
    // form.
    ASSERT_EQ(f.size(), 3u) << rd("fs/file-nr");
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(f[2], 8192u);
    std::vector<unsigned long> i = numbers(rd("fs/inode-nr"));
    ASSERT_EQ(i.size(), 2u) << rd("fs/inode-nr");
    // Both numbers come from one read, so they can be compared with each other; the unused inodes
    // are part of the total.
    EXPECT_LE(i[1], i[0]);
    std::vector<unsigned long> st = numbers(rd("fs/inode-state"));
    ASSERT_EQ(st.size(), 7u) << rd("fs/inode-state");
    EXPECT_EQ(std::vector<unsigned long>(st.begin() + 2, st.end()), std::vector<unsigned long>(5, 0));
    EXPECT_LT(wr("fs/file-nr", "1"), 0);
    EXPECT_LT(wr("fs/inode-nr", "1"), 0);
    // The limits move the variables the file code reads.
    EXPECT_EQ(wr("fs/file-max", "100000"), 6);
    EXPECT_EQ(get_max_files(), 100000ul);
    // The third number of fs/file-nr is the limit itself, so it follows the write to fs/file-max.
    // Using at() makes an unexpected form throw instead of reading outside the vector.
    EXPECT_EQ(numbers(rd("fs/file-nr")).at(2), 100000u);
    EXPECT_EQ(wr("fs/file-max", "8192"), 4);
    // 64 lies above the row's lower limit of 32. The start value is written back at the end.
    EXPECT_EQ(wr("fs/nr_open", "64"), 2);
    EXPECT_EQ(sysctl_nr_open, 64u);
    EXPECT_EQ(wr("fs/nr_open", "1048576"), 7);
}

} // namespace
