// The process file system on the host: the text layouts byte for byte, the
// sequential-file iterator, registration with its checks and messages,
// removal while open, the mount options, and garbage for the parsers.
// The kernel's own definitions come first: the C library's headers that
// the test framework pulls in define some of the same names.
#include <kavro/signal_defs.h>

#include <gtest/gtest.h>
#include <host_shim.h>

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/proc_fs.h>
#include <kavro/resource.h>
#include <kavro/seq_file.h>
#include <kavro/sysctl.h>
#include <uapi/kavro/mount.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../mm/test_arena.h"
#include "format.h"
#include "internal.h"

namespace {

// Checks the proc formatters and parsers, the sequential-file iterator and the mounted file
// system, using GoogleTest. Format tests run a show routine into a fixed buffer through render and
// compare the text. Iterator tests read generated records through seq_read and compare them with
// expected(), which builds the same text directly. ProcFs tests mount proc on a new directory and
// go through kernel-side opens, reads, writes and listings. The page arena is booted once before
// the tests, the rs_ callbacks find their records through the global cur, and the kt_ variables
// behind the sysctl table keep their values from one test to the next.
struct PageArena : ::testing::Environment {
    void SetUp() override { arena.boot(32 << 20); }
    mmtest::Arena arena;
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration happens
// during static initialization, ahead of the first test.
[[maybe_unused]] ::testing::Environment *const page_arena = ::testing::AddGlobalTestEnvironment(new PageArena);

// Output of a show routine into a large fixed buffer.
template <typename F> std::string render(F fn)
{
    // Static to keep 64 KiB off the stack. The next call overwrites it, hence the returned copy.
    static char buf[1 << 16];
    seq_file m{};
    seq_init_buffer(&m, buf, sizeof buf);
    fn(&m);
    // Cut text could still match in the part a test looks at, so an overflow fails by itself.
    EXPECT_FALSE(seq_has_overflowed(&m));
    return std::string(buf, m.count);
}

// Equal texts, or where they part.
::testing::AssertionResult same(const std::string &a, const std::string &b)
{
    if (a == b)
        return ::testing::AssertionSuccess();
    // Just the offset is reported, because the iterator texts run to more than 41,000 bytes and
    // would swamp the log.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at "
                                         << i;
}

// getline drops the newline, and a newline at the very end adds no empty item, so the sizes
// checked below count real lines.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

TEST(ProcFormat, LimitsByteForByte)
{
    unsigned long soft[RLIM_NLIMITS], hard[RLIM_NLIMITS];
    // With all other rows unlimited, a number in the wrong row stands out.
    for (int i = 0; i < RLIM_NLIMITS; i++)
        soft[i] = hard[i] = RLIM_INFINITY;
    // Soft and hard differ here so that swapped columns would show.
    soft[RLIMIT_NOFILE] = 1024;
    hard[RLIMIT_NOFILE] = 4096;
    soft[RLIMIT_NICE] = hard[RLIMIT_NICE] = 0;
    std::string s = render([&](seq_file *m) { proc_limits_show(m, soft, hard); });
    auto l = lines(s);
    ASSERT_EQ(l.size(), 17u);
    EXPECT_EQ(l[0], "Limit                     Soft Limit           Hard Limit           Units     ");
    EXPECT_EQ(l[1], "Max cpu time              unlimited            unlimited            seconds   ");
    EXPECT_EQ(l[8], "Max open files            1024                 4096                 files     ");
    // No unit: the line ends after the hard value's field.
    EXPECT_EQ(l[14], "Max nice priority         0                    0                    ");
    const char *names[] = {"Max cpu time", "Max file size", "Max data size", "Max stack size",
                           "Max core file size", "Max resident set", "Max processes", "Max open files",
                           "Max locked memory", "Max address space", "Max file locks", "Max pending signals",
                           "Max msgqueue size", "Max nice priority", "Max realtime priority",
                           "Max realtime timeout"};
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(l[i + 1].substr(0, 26), (std::string(names[i]) + std::string(25 - strlen(names[i]), ' ') + " "));
}

TEST(ProcFormat, SyscallThreeForms)
{
    unsigned long a[6] = {1, 2, 3, 4, 5, 0xdeadbeef};
    // The number picks the form: -2 prints just the word, -1 prints the last two values without
    // the arguments, and 3 prints the six arguments as well.
    EXPECT_EQ(render([&](seq_file *m) { proc_syscall_show(m, -2, a, 0, 0); }), "running\n");
    EXPECT_EQ(render([&](seq_file *m) { proc_syscall_show(m, -1, a, 0xbeff0000, 0x10074); }),
              "-1 0xbeff0000 0x10074\n");
    EXPECT_EQ(render([&](seq_file *m) { proc_syscall_show(m, 3, a, 0xbeff0000, 0x10074); }),
              "3 0x1 0x2 0x3 0x4 0x5 0xdeadbeef 0xbeff0000 0x10074\n");
}

TEST(ProcFormat, StatusOrderAndFormats)
{
    proc_status_values v{};
    v.name = "sh";
    v.umask = 022;
    v.state = 'S';
    v.tgid = v.pid = 42;
    v.ppid = 1;
    unsigned int groups[] = {0, 10};
    v.groups = groups;
    v.ngroups = 2;
    v.has_mm = true;
    v.vm_size = 1544;
    // Bit n - 1 stands for signal n. Bit 16 is therefore signal 17 and prints as 0000000000010000,
    // padded to sixteen hex digits.
    v.sig_blk = 1ull << 63;    // signal 64
    v.sig_ign = 1ull << 0;     // signal 1
    v.sig_cgt = 1ull << 16;    // signal 17
    // Four low bits with four CPU ids print as the mask "f" and the range "0-3". The later 0x5
    // sets bits 0 and 2, which are not adjacent and so print as "0,2".
    v.cpus_allowed = 0xf;
    v.nr_cpu_ids = 4;
    v.nonvoluntary_ctxt_switches = 7;
    std::string s = render([&](seq_file *m) { proc_status_show(m, &v); });
    auto l = lines(s);
    const char *order[] = {"Name:", "Umask:", "State:", "Tgid:", "Ngid:", "Pid:", "PPid:", "TracerPid:", "Uid:",
                           "Gid:", "FDSize:", "Groups:", "NStgid:", "NSpid:", "NSpgid:", "NSsid:", "VmPeak:",
                           "VmSize:", "VmLck:", "VmPin:", "VmHWM:", "VmRSS:", "RssAnon:", "RssFile:", "RssShmem:",
                           "VmData:", "VmStk:", "VmExe:", "VmLib:", "VmPTE:", "VmSwap:", "CoreDumping:",
                           "THP_enabled:", "Threads:", "SigQ:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:",
                           "SigCgt:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:",
                           "Seccomp:", "Seccomp_filters:", "Speculation_Store_Bypass:",
                           "SpeculationIndirectBranch:", "Cpus_allowed:", "Cpus_allowed_list:",
                           "voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"};
    // The count is asserted first because the checks below index the lines by their place in this
    // list; SigBlk, for one, is at 37.
    ASSERT_EQ(l.size(), sizeof order / sizeof order[0]);
    for (size_t i = 0; i < l.size(); i++)
        EXPECT_EQ(l[i].substr(0, strlen(order[i])), order[i]) << i;
    EXPECT_EQ(l[1], "Umask:\t0022");
    EXPECT_EQ(l[2], "State:\tS (sleeping)");
    EXPECT_EQ(l[11], "Groups:\t0 10 ");
    EXPECT_EQ(l[17], "VmSize:\t    1544 kB");
    EXPECT_EQ(l[37], "SigBlk:\t8000000000000000");
    EXPECT_EQ(l[38], "SigIgn:\t0000000000000001");
    EXPECT_EQ(l[39], "SigCgt:\t0000000000010000");
    EXPECT_EQ(l[50], "Cpus_allowed:\tf");
    EXPECT_EQ(l[51], "Cpus_allowed_list:\t0-3");
    EXPECT_EQ(l.back(), "nonvoluntary_ctxt_switches:\t7");
    // Kernel threads have no memory lines; a umask of 0 is "0000".
    v.has_mm = false;
    v.umask = 0;
    v.cpus_allowed = 0x5;
    s = render([&](seq_file *m) { proc_status_show(m, &v); });
    EXPECT_EQ(s.find("VmSize:"), std::string::npos);
    EXPECT_NE(s.find("Umask:\t0000\n"), std::string::npos) << s.substr(0, 40);
    EXPECT_NE(s.find("Cpus_allowed_list:\t0,2\n"), std::string::npos);
}

TEST(ProcFormat, StateTexts)
{
    EXPECT_STREQ(proc_state_text('R'), "R (running)");
    EXPECT_STREQ(proc_state_text('D'), "D (disk sleep)");
    EXPECT_STREQ(proc_state_text('I'), "I (idle)");
    EXPECT_STREQ(proc_state_text('Z'), "Z (zombie)");
}

TEST(ProcFormat, MeminfoLabelsAndColumns)
{
    unsigned long v[PROC_MEMINFO_ROWS];
    // Each row gets a value of its own, so a label paired with the wrong slot shows up: row 25
    // must read 25000.
    for (int i = 0; i < PROC_MEMINFO_ROWS; i++)
        v[i] = (unsigned long)i * 1000;
    v[0] = 258408;
    std::string s = render([&](seq_file *m) { proc_meminfo_show(m, v); });
    auto l = lines(s);
    ASSERT_EQ(l.size(), 36u);
    EXPECT_EQ(l[0], "MemTotal:         258408 kB");
    EXPECT_EQ(l[0].substr(0, 17), "MemTotal:        ");
    const char *labels[] = {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapCached", "Active",
                            "Inactive", "Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)",
                            "Unevictable", "Mlocked", "SwapTotal", "SwapFree", "Dirty", "Writeback", "AnonPages",
                            "Mapped", "Shmem", "KReclaimable", "Slab", "SReclaimable", "SUnreclaim", "KernelStack",
                            "PageTables", "NFS_Unstable", "Bounce", "WritebackTmp", "CommitLimit", "Committed_AS",
                            "VmallocTotal", "VmallocUsed", "VmallocChunk", "Percpu"};
    for (int i = 0; i < 36; i++) {
        std::string label = std::string(labels[i]) + ":";
        // The label with its colon is padded to 16 columns, the number is right-aligned in 8 and "
        // kB" takes 3, which makes 27 for every row.
        ASSERT_EQ(l[i].size(), 16u + 8u + 3u) << l[i];
        EXPECT_EQ(l[i].substr(0, label.size()), label);
        EXPECT_EQ(l[i].substr(label.size(), 16 - label.size()), std::string(16 - label.size(), ' '));
        EXPECT_EQ(l[i].substr(24), " kB");
    }
    EXPECT_EQ(l[25], "KernelStack:       25000 kB");
}

TEST(ProcFormat, StatHasTheFieldsProgramsCount)
{
    proc_stat_values v{};
    v.pid = 7;
    // A name with a blank and a closing parenthesis would mislead a reader that splits at blanks
    // or stops at the first ")".
    v.comm = "a b) c";
    v.state = 'R';
    v.ppid = 1;
    v.num_threads = 1;
    v.rsslim = RLIM_INFINITY;
    std::string s = render([&](seq_file *m) { proc_stat_show(m, &v); });
    ASSERT_EQ(s.back(), '\n');
    // Readers find the name between the first "(" and the last ")".
    EXPECT_EQ(s.substr(0, 11), "7 (a b) c) ");
    // Starts after the last ") ", so f[0] is field 3 and f[k] is field k + 3; f[17] is thus field
    // 20.
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w)
        f.push_back(w);
    EXPECT_EQ(f.size(), 50u); // fields 3..52
    EXPECT_EQ(f[0], "R");
    EXPECT_EQ(f[1], "1");
    EXPECT_EQ(f[17], "1"); // num_threads, field 20
}

TEST(ProcFormat, StatmUptimeLoadavg)
{
    // The five values fill fields 1 to 4 and 6; fields 5 and 7 are printed as 0.
    EXPECT_EQ(render([](seq_file *m) { proc_statm_show(m, 386, 12, 3, 308, 73); }), "386 12 3 308 0 73 0\n");
    // Nanoseconds become seconds with two decimals, cut and not rounded: 12.345678901 gives 12.34.
    EXPECT_EQ(render([](seq_file *m) { proc_uptime_show(m, 12345678901ull, 99990000000ull); }), "12.34 99.99\n");
    // The averages are fixed-point with 2048 as 1.00, so 1024 + 4096 = 5120 prints as 2.50.
    unsigned long avg[3] = {2048, 1024 + 2048 * 2, 0};
    EXPECT_EQ(render([&](seq_file *m) { proc_loadavg_show(m, avg, 1, 16, 26); }), "1.00 2.50 0.00 1/16 26\n");
}

TEST(ProcFormat, WriteParsersTable)
{
    // Blanks around the number, a final newline and a leading plus are accepted. Empty text, a
    // bare sign and trailing letters are refused. A value outside min and max is refused too and
    // not clamped, which covers digits too many for a long.
    struct {
        const char *in;
        long min, max;
        int err;
        long v;
    } cases[] = {
        {"300\n", -1000, 1000, 0, 300},   {"-1000", -1000, 1000, 0, -1000}, {" 7 ", -17, 15, 0, 7},
        {"1001", -1000, 1000, -EINVAL, 0}, {"", -1000, 1000, -EINVAL, 0},   {"\n", -1000, 1000, -EINVAL, 0},
        {"12x", -1000, 1000, -EINVAL, 0},  {"-", -1000, 1000, -EINVAL, 0},   {"99999999999999999999", -1, 1, -EINVAL, 0},
        {"+5", 0, 10, 0, 5},
    };
    for (auto &c : cases) {
        long v = 0;
        EXPECT_EQ(proc_parse_int(c.in, strlen(c.in), c.min, c.max, &v), c.err) << c.in;
        // The output is compared only on success; an error makes no promise about it.
        if (!c.err) {
            EXPECT_EQ(v, c.v) << c.in;
        }
    }
    unsigned long long u;
    EXPECT_EQ(proc_parse_u64("50000\n", 6, &u), 0);
    EXPECT_EQ(u, 50000u);
    // 2^64 - 1 is the largest value that fits. The next one must fail and not wrap to 0, and "-1"
    // must not turn into a huge number either.
    EXPECT_EQ(proc_parse_u64("18446744073709551615", 20, &u), 0);
    EXPECT_EQ(proc_parse_u64("18446744073709551616", 20, &u), -EINVAL);
    EXPECT_EQ(proc_parse_u64("-1", 2, &u), -EINVAL);
    // A length shorter than the text: only what was written counts.
    EXPECT_EQ(proc_parse_u64("12garbage", 2, &u), 0);
    EXPECT_EQ(u, 12u);
}

TEST(ProcFormat, WriteParsersSurviveGarbage)
{
    // The fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(1);
    for (int i = 0; i < 20000; i++) {
        char buf[32];
        size_t len = rng() % sizeof buf;
        // Three bytes in four come from characters found in numbers, so that many inputs get
        // beyond the first character; the rest are arbitrary. No terminator is added, so the
        // parsers have to keep to len.
        for (size_t k = 0; k < len; k++)
            buf[k] = (char)(rng() % 4 ? "0123456789 -+\n"[rng() % 14] : rng());
        long v;
        unsigned long long u;
        if (!proc_parse_int(buf, len, -1000, 1000, &v)) {
            EXPECT_TRUE(v >= -1000 && v <= 1000);
        }
        // The result is ignored: the call only has to return.
        proc_parse_u64(buf, len, &u);
    }
}

// ---- the sequential-file iterator ----

// Records 0..n-1, record i being "<i>:" and i % 7 * 300 bytes of 'a' + i%26,
// so that some pass a page; show returns SEQ_SKIP for multiples of 11.
struct Records {
    int n;
    // Counted by the callbacks, so that a test can show that starts and stops pair up.
    int starts = 0, stops = 0;
};
// The callbacks have no other way to reach their records, so this must point to a live Records
// before a file using rs_ops is read.
Records *cur;

std::string record(long i)
{
    // Record 5 has 1500 + 9000 = 10500 letters, more than two pages of 4096 bytes, which forces
    // the buffer to grow in the middle of the sequence. Records 0, 7, 14 and so on have no letters
    // at all.
    return std::to_string(i) + ":" + std::string((size_t)(i % 7) * 300 + (i == 5 ? 9000 : 0), (char)('a' + i % 26)) +
           "\n";
}

void *rs_start(seq_file *, loff_t_k *pos)
{
    cur->starts++;
    // The token is the position plus one, because position 0 would otherwise be a null pointer,
    // which means the end. rs_show takes the one off again.
    return *pos < cur->n ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void *rs_next(seq_file *, void *, loff_t_k *pos)
{
    // The position moves even when no record follows, so that a later start from it also finds the
    // end.
    ++*pos;
    return *pos < cur->n ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void rs_stop(seq_file *, void *) { cur->stops++; }
int rs_show(seq_file *m, void *v)
{
    long i = (long)(uintptr_t)v - 1;
    // Of forty records this skips 10, 21 and 32. expected() leaves out the same ones, so the two
    // conditions must change together.
    if (i % 11 == 10)
        return SEQ_SKIP;
    seq_puts(m, record(i).c_str());
    return 0;
}
const seq_operations rs_ops = {rs_start, rs_stop, rs_next, rs_show};

std::string expected(int n)
{
    std::string s;
    for (long i = 0; i < n; i++)
        if (i % 11 != 10)
            s += record(i);
    return s;
}

class SeqIter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any read, since the callbacks go through cur and each test has its own recs.
        cur = &recs;
        ASSERT_EQ(seq_open(&f, &rs_ops), 0);
    }
    void TearDown() override { seq_release(nullptr, &f); }
    std::string read_all(size_t chunk)
    {
        std::string out;
        std::vector<char> buf(chunk);
        for (;;) {
            // Reads go on from f.f_pos, so a test chooses the starting point by seeking or setting
            // that field before the call.
            ssize_t_k n = seq_read(&f, buf.data(), chunk, &f.f_pos);
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            out.append(buf.data(), (size_t)n);
        }
        return out;
    }
    Records recs{40};
    file f{};
};

TEST_F(SeqIter, SmallAndLargeReadsGiveTheSameText)
{
    std::string want = expected(40);
    // Seven bytes at a time splits most records over several reads, so the iterator has to keep
    // the unread rest of a record between calls.
    EXPECT_TRUE(same(read_all(7), want));
    EXPECT_EQ(recs.starts, recs.stops); // every start has its stop
    // Set directly, without seq_lseek, so seq_read itself has to handle the jump back to the
    // start.
    f.f_pos = 0;
    // 65536 bytes is more than the whole text, which is 41538 bytes long.
    EXPECT_TRUE(same(read_all(1 << 16), want));
}

TEST_F(SeqIter, SeekBackAndIntoARecord)
{
    std::string want = expected(40);
    // Leaves the position at the end, so that the first seek below goes backwards.
    read_all(100);
    // Start, second byte, middle, last byte and end. At the end substr gives an empty string, so
    // read_all must return nothing.
    for (loff_t_k pos : {(loff_t_k)0, (loff_t_k)1, (loff_t_k)want.size() / 2, (loff_t_k)want.size() - 1,
                         (loff_t_k)want.size()}) {
        EXPECT_EQ(seq_lseek(&f, pos, SEEK_SET), pos);
        EXPECT_TRUE(same(read_all(333), want.substr((size_t)pos))) << pos;
    }
    EXPECT_EQ(seq_lseek(&f, -1, SEEK_SET), -EINVAL);
    EXPECT_EQ(seq_lseek(&f, 0, SEEK_END), -EINVAL);
}

TEST_F(SeqIter, PreadAtAnOffset)
{
    std::string want = expected(40);
    char buf[50];
    // Records 0 to 2 take 3 + 303 + 603 = 909 bytes, so offset 1234 falls inside record 3 and the
    // fifty bytes are all 'd'. The file's own position is not used.
    loff_t_k pos = 1234;
    ASSERT_EQ(seq_read(&f, buf, sizeof buf, &pos), (ssize_t_k)sizeof buf);
    EXPECT_EQ(std::string(buf, sizeof buf), want.substr(1234, sizeof buf));
    EXPECT_EQ(pos, 1234 + (loff_t_k)sizeof buf);
}

TEST_F(SeqIter, AFaultingBufferGivesEFAULT)
{
    // The failed read must leave f_pos alone, or the text read next would lack its beginning.
    EXPECT_EQ(seq_read(&f, nullptr, 10, &f.f_pos), -EFAULT);
    EXPECT_TRUE(same(read_all(64), expected(40))); // nothing was lost
}

int one_show(seq_file *m, void *v)
{
    seq_printf(m, "one %s\n", (const char *)m->private_data);
    // The one record of a single file is shown with the start token as its value; anything else
    // becomes an error that the reads below would report.
    return v == SEQ_START_TOKEN ? 0 : -EINVAL;
}

TEST(SeqSingle, OneRecordAndSizedBuffer)
{
    file f{};
    ASSERT_EQ(single_open(&f, one_show, (void *)"x"), 0);
    char buf[64];
    loff_t_k pos = 0;
    ASSERT_EQ(seq_read(&f, buf, sizeof buf, &pos), 6);
    EXPECT_EQ(std::string(buf, 6), "one x\n");
    // The position is now 6, past the only record, so the result is end of file and not the text
    // once more.
    EXPECT_EQ(seq_read(&f, buf, sizeof buf, &pos), 0);
    single_release(nullptr, &f);
    ASSERT_EQ(single_open_size(&f, one_show, (void *)"y", 20000), 0);
    // The buffer is allocated at the asked size on open, before the first read.
    EXPECT_GE(((seq_file *)f.private_data)->size, 20000u);
    pos = 0;
    EXPECT_EQ(seq_read(&f, buf, sizeof buf, &pos), 6);
    single_release(nullptr, &f);
}

int huge_show(seq_file *m, void *)
{
    // Never fits: the buffer must not grow without bound.
    m->count = m->size + 1;
    return 0;
}

TEST(SeqSingle, ARecordThatNeverFitsIsENOMEM)
{
    file f{};
    ASSERT_EQ(single_open(&f, huge_show, nullptr), 0);
    char buf[16];
    loff_t_k pos = 0;
    // The show routine claims an overflow at whatever size it is given, so the read ends only if
    // the growth has a limit.
    EXPECT_EQ(seq_read(&f, buf, sizeof buf, &pos), -ENOMEM);
    single_release(nullptr, &f);
}

// ---- the tree and the mounted type ----

class ProcFs : public ::testing::Test {
protected:
    // Done once for the suite, since the file system type and the "sys" entry are global. The
    // order matters: proc_sys_init adds to a tree that has to be registered first.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(vfs_init_small(), 0);
        ASSERT_EQ(proc_fs_register(), 0);
        proc_sys_init();
    }
    void SetUp() override
    {
        // The counter gives each call a new mount point, so that mounts left by earlier cases do
        // not get in the way. Tests that mount in a loop call SetUp themselves for this reason.
        static int n;
        dir = "/proc" + std::to_string(++n);
        ASSERT_EQ(do_mkdirat(AT_FDCWD, getname_kernel(dir.c_str()), 0755), 0);
        host_printk_clear();
    }
    int mount(const char *opts)
    {
        // The options come as a page, as mount(2) copies them.
        static char page[4096];
        // Clearing the page and copying at most 4095 bytes keeps the options terminated, whatever
        // a previous call left there.
        memset(page, 0, sizeof page);
        if (opts)
            strncpy(page, opts, sizeof page - 1);
        return (int)do_mount("proc", dir.c_str(), "proc", 0, opts ? page : nullptr);
    }
    int write(const std::string &rel, const std::string &data)
    {
        file *f = filp_open((dir + "/" + rel).c_str(), O_WRONLY, 0);
        if (IS_ERR(f))
            return (int)PTR_ERR(f);
        loff_t_k pos = 0;
        ssize_t_k n = kernel_write(f, data.data(), data.size(), &pos);
        filp_close(f, nullptr);
        // Reports 0 or a negative error; the number of bytes written is dropped.
        return n < 0 ? (int)n : 0;
    }
    std::string read(const std::string &rel, int *err = nullptr)
    {
        file *f = filp_open((dir + "/" + rel).c_str(), O_RDONLY, 0);
        if (IS_ERR(f)) {
            if (err)
                *err = (int)PTR_ERR(f);
            return "";
        }
        std::string out;
        char buf[100];
        loff_t_k pos = 0;
        ssize_t_k n;
        while ((n = kernel_read(f, buf, sizeof buf, &pos)) > 0)
            out.append(buf, (size_t)n);
        // n is 0 after a normal end and negative after a failed read. Text read before the failure
        // is still returned, so callers that care must look at err.
        if (err)
            *err = n < 0 ? (int)n : 0;
        filp_close(f, nullptr);
        return out;
    }
    std::vector<std::string> list(const std::string &rel)
    {
        std::vector<std::string> names;
        file *f = filp_open((dir + "/" + rel).c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (IS_ERR(f))
            return names;
        // ctx must stay the first member, because the callback casts the dir_context pointer back
        // to ctx_t. The lambda captures nothing, so that it can be a plain function pointer.
        struct ctx_t {
            dir_context ctx;
            std::vector<std::string> *names;
        } c{{[](dir_context *d, const char *name, int len, loff_t_k, u64, unsigned int) {
                 ((ctx_t *)d)->names->emplace_back(name, (size_t)len);
                 return true;
             },
             0},
            &names};
        iterate_dir(f, &c.ctx);
        filp_close(f, nullptr);
        return names;
    }
    std::string mounts_line()
    {
        std::string line;
        // Carries the result and the wanted directory into the callback, which cannot capture
        // them.
        struct arg_t {
            std::string *line;
            std::string dir;
        } a{&line, dir};
        iterate_mounts(init_mnt_ns(), [](struct mount *m, void *p) {
            auto *a = (arg_t *)p;
            static char buf[512];
            seq_file sf{};
            seq_init_buffer(&sf, buf, sizeof buf);
            path root;
            // get_fs_root takes a reference on the path, and path_put gives it back once the line
            // is printed.
            get_fs_root(current_fs(), &root);
            show_vfsmnt(&sf, m, &root);
            path_put(&root);
            std::string l(buf, sf.count);
            // The blanks on both sides keep "/proc1" from matching the line of "/proc12".
            if (l.find(" " + a->dir + " ") != std::string::npos)
                *a->line = l;
            return true;
        }, &a);
        return line;
    }
    std::string dir;
};

// The comma operator prints first and then returns 0 as the result of the show routine.
int hello_show(seq_file *m, void *) { return seq_printf(m, "hello %s\n", (const char *)m->private_data), 0; }

TEST_F(ProcFs, RegisteredFilesReadAndList)
{
    ASSERT_EQ(mount(nullptr), 0);
    proc_dir_entry *d = proc_mkdir("kt_dir", nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(proc_create_single_data("hello", 0444, d, hello_show, (void *)"world"), nullptr);
    // The target is relative, so it resolves from the root of whichever mount the link is read
    // through.
    ASSERT_NE(proc_symlink("kt_link", nullptr, "kt_dir/hello"), nullptr);
    EXPECT_EQ(read("kt_dir/hello"), "hello world\n");
    EXPECT_EQ(read("kt_link"), "hello world\n");
    auto names = list("kt_dir");
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "hello"}));
    auto root = list("");
    EXPECT_NE(std::find(root.begin(), root.end(), "kt_dir"), root.end());
    EXPECT_NE(std::find(root.begin(), root.end(), "mounts"), root.end());
    // "net/..." names reach the network directory that self/net leads to.
    proc_dir_entry *u = proc_create_seq("net/kt_unix", 0444, nullptr, &rs_ops);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->parent, &proc_net);
    proc_remove(u);
    remove_proc_entry("kt_link", nullptr);
    // "hello" is not removed by name: it has to go along with its directory.
    proc_remove(d);
    int err = 0;
    read("kt_dir/hello", &err);
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(ProcFs, RegistrationChecksAndMessages)
{
    struct {
        const char *name;
        const char *msg;
    } bad[] = {
        {"", "name ''\n"},
        {".", "name '.'\n"},
        {"..", "name '..'\n"},
        {"kt_missing/x", "name 'kt_missing/x'\n"},
    };
    // Each name must give a null entry and a message that quotes it. For a missing parent the
    // message holds the whole path and not just the last part.
    for (auto &b : bad) {
        host_printk_clear();
        EXPECT_EQ(proc_create_single_data(b.name, 0444, nullptr, hello_show, nullptr), nullptr) << b.name;
        EXPECT_NE(host_printk_output().find(b.msg), std::string::npos) << b.name << ": " << host_printk_output();
    }
    host_printk_clear();
    // One more than the 255 characters a name may have.
    std::string long_name(256, 'n');
    EXPECT_EQ(proc_mkdir(long_name.c_str(), nullptr), nullptr);
    EXPECT_NE(host_printk_output().find("name len 256\n"), std::string::npos);
    // "net" is taken by the link at the root.
    host_printk_clear();
    EXPECT_EQ(proc_mkdir("net", nullptr), nullptr);
    EXPECT_NE(host_printk_output().find("proc_dir_entry '/proc/net' already registered\n"), std::string::npos);
    proc_dir_entry *a = proc_mkdir("kt_a", nullptr);
    ASSERT_NE(a, nullptr);
    host_printk_clear();
    EXPECT_EQ(proc_mkdir("kt_a", nullptr), nullptr);
    EXPECT_NE(host_printk_output().find("proc_dir_entry '/proc/kt_a' already registered\n"), std::string::npos);
    ASSERT_NE(proc_mkdir("kt_a/b", nullptr), nullptr);
    host_printk_clear();
    // "b" under a is the same entry as "kt_a/b" from the root, so this is a duplicate although the
    // strings differ.
    EXPECT_EQ(proc_mkdir("b", a), nullptr);
    EXPECT_NE(host_printk_output().find("proc_dir_entry 'kt_a/b' already registered\n"), std::string::npos);
    // A path of its own at the root is logged and created.
    host_printk_clear();
    proc_dir_entry *h = proc_mkdir("/kt_hand", nullptr);
    EXPECT_NE(h, nullptr);
    // The message joins the parent's name, "/proc" for the root, and the name as given. The
    // leading slash of "/kt_hand" therefore shows up as a double one.
    EXPECT_NE(host_printk_output().find("create '/proc//kt_hand' by hand\n"), std::string::npos);
    proc_remove(h);
    // The permanently empty directory fs/nfsd.
    host_printk_clear();
    EXPECT_EQ(proc_mkdir("fs/nfsd/x", nullptr), nullptr);
    EXPECT_NE(host_printk_output().find("attempt to add to permanently empty directory"), std::string::npos);
    proc_remove(a);
}

TEST_F(ProcFs, RemovalClosesOpenFiles)
{
    ASSERT_EQ(mount(nullptr), 0);
    // The callbacks read cur for as long as the file can call them, so the records are deleted
    // only after filp_close.
    cur = new Records{40};
    proc_dir_entry *e = proc_create_seq("kt_records", 0444, nullptr, &rs_ops);
    ASSERT_NE(e, nullptr);
    file *f = filp_open((dir + "/kt_records").c_str(), O_RDONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    char buf[10];
    loff_t_k pos = 0;
    // Reading first makes sure the iterator is in use when the entry is removed.
    EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), 10);
    proc_remove(e); // does not wait for the close: it closes itself
    EXPECT_EQ(kernel_read(f, buf, sizeof buf, &pos), -EIO);
    filp_close(f, nullptr); // the second release finds nothing to do
    delete cur;
}

TEST_F(ProcFs, MountOptionsShownAndRefused)
{
    ASSERT_EQ(mount("hidepid=invisible,subset=pid"), 0);
    EXPECT_NE(mounts_line().find(" proc rw,relatime,hidepid=invisible,subset=pid 0 0\n"), std::string::npos) << mounts_line();
    // Only the process half is listed: no registered entries.
    auto root = list("");
    EXPECT_EQ(std::find(root.begin(), root.end(), "mounts"), root.end());
    // A null msg or shown means that part is not checked. Numbers are shown as names, so 2 becomes
    // "invisible", while 0 is the default and leaves no option in the line. The huge number is
    // reported as 2147483647, the largest int, so it was clamped before the range check.
    struct {
        const char *opts;
        int err;
        const char *msg;
        const char *shown;
    } cases[] = {
        {"hidepid=2", 0, nullptr, ",hidepid=invisible"},
        {"hidepid=ptraceable", 0, nullptr, ",hidepid=ptraceable"},
        {"hidepid=1", 0, nullptr, ",hidepid=noaccess"},
        {"hidepid=0", 0, nullptr, " rw,relatime 0 0"},
        {"hidepid=3", -EINVAL, "bad hide_pid value: 3\n", nullptr},
        {"hidepid=99999999999", -EINVAL, "bad hide_pid value: 2147483647\n", nullptr},
        {"hidepid=bogus", -EINVAL, "proc: unknown value of hidepid - bogus\n", nullptr},
        {"hidepid", -EINVAL, "proc: unexpected type of hidepid value\n", nullptr},
        {"subset=foo", -EINVAL, "proc: unsupported subset option - foo\n", nullptr},
        {"gid=5", 0, nullptr, ",gid=5"},
        {"nonsense=1", -EINVAL, nullptr, nullptr},
    };
    for (auto &c : cases) {
        // Gives the case an unused directory and an empty log; otherwise a message from the case
        // before could satisfy this one.
        SetUp();
        EXPECT_EQ(mount(c.opts), c.err) << c.opts;
        if (c.msg) {
            EXPECT_NE(host_printk_output().find(c.msg), std::string::npos) << c.opts << ": " << host_printk_output();
        }
        if (c.shown) {
            EXPECT_NE(mounts_line().find(c.shown), std::string::npos) << c.opts << ": " << mounts_line();
        }
    }
}

TEST_F(ProcFs, MountOptionGarbageNeverCrashes)
{
    std::mt19937 rng(7);
    const char *keys[] = {"hidepid", "subset", "gid", "source", "x"};
    const char *vals[] = {"", "pid", "pid,pid", "invisible", "0", "4", "-1", "0x2", "ptraceable\n", ",", "=="};
    for (int i = 0; i < 300; i++) {
        std::string opts;
        int n = (int)(rng() % 4) + 1;
        for (int k = 0; k < n; k++) {
            if (k)
                opts += ",";
            // Real keys are mixed with unknown ones, and about one in five comes without "=",
            // which also reaches the path for a value of the wrong type.
            opts += keys[rng() % 5];
            if (rng() % 5)
                opts += std::string("=") + vals[rng() % 11];
            // The added byte runs from 1 to 255. Zero is left out because it would end the string
            // early.
            if (rng() % 7 == 0)
                opts += (char)(rng() % 255 + 1);
        }
        SetUp();
        int err = mount(opts.c_str());
        // Success and refusal are both fine; a positive result would be neither.
        EXPECT_TRUE(err == 0 || err < 0) << opts;
    }
}

int kt_value = 7;
char kt_name[16] = "first";
int kt_min = 0, kt_max = 100;
// "value" and "secret" share kt_value, but only "value" goes through the handler with bounds,
// kt_min and kt_max. The empty last row ends the table.
ctl_table kt_table[] = {
    {"value", &kt_value, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &kt_min, &kt_max},
    {"name", kt_name, sizeof kt_name, 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
    {"secret", &kt_value, sizeof(int), 0600, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

TEST_F(ProcFs, SysctlTablesAsFiles)
{
    ASSERT_EQ(mount(nullptr), 0);
    ctl_table_header *h = register_sysctl("kt/inner", kt_table);
    ASSERT_NE(h, nullptr);
    // Nothing is registered as "kt" itself: it is a directory because registered paths run through
    // it.
    auto top = list("sys/kt");
    EXPECT_EQ(top, (std::vector<std::string>{".", "..", "inner"}));
    auto names = list("sys/kt/inner");
    // The names come in the order of the table, not of the alphabet.
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "value", "name", "secret"}));
    EXPECT_EQ(read("sys/kt/inner/value"), "7\n");
    EXPECT_EQ(write("sys/kt/inner/value", "42\n"), 0);
    EXPECT_EQ(kt_value, 42);
    EXPECT_EQ(write("sys/kt/inner/name", "second\n"), 0);
    EXPECT_EQ(read("sys/kt/inner/name"), "second\n");
    // Garbage and values out of bounds change nothing.
    for (const char *bad : {"x", "101", "-1", "99999999999999999999"}) {
        EXPECT_NE(write("sys/kt/inner/value", bad), 0) << bad;
        EXPECT_EQ(kt_value, 42) << bad;
    }
    int err = 0;
    read("sys/kt/missing", &err);
    EXPECT_EQ(err, -ENOENT);
    // "value" is a file, so a path through it must fail; which error it gives is left open.
    read("sys/kt/inner/value/x", &err);
    EXPECT_NE(err, 0);
    unregister_sysctl_table(h);
    // This path was opened earlier in the test, so a cached name must not keep it alive after the
    // table is gone.
    read("sys/kt/inner/value", &err);
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(ProcFs, SysctlWriteGarbageNeverCrashes)
{
    ASSERT_EQ(mount(nullptr), 0);
    ctl_table_header *h = register_sysctl("kt2", kt_table);
    ASSERT_NE(h, nullptr);
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; i++) {
        std::string data;
        // Up to 39 bytes, more than twice the 16 of kt_name, so writes too long for the string are
        // tried as well.
        size_t len = rng() % 40;
        for (size_t k = 0; k < len; k++)
            data += (char)(rng() % 3 ? "0123456789 -\n\t"[rng() % 14] : (char)rng());
        // The result is ignored, because many of these writes should be refused. What counts is
        // the state afterwards.
        write(i % 2 ? "sys/kt2/value" : "sys/kt2/name", data);
        // Holds after each write, accepted or not: the number stays within kt_min and kt_max, and
        // the string keeps its terminator inside the array.
        EXPECT_TRUE(kt_value >= 0 && kt_value <= 100);
        EXPECT_LT(strnlen(kt_name, sizeof kt_name), sizeof kt_name);
    }
    unregister_sysctl_table(h);
}

} // namespace
