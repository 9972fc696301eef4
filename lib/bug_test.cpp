/*
 * Checks the warning and trap reports by what they print, reading the log back as text, and by the
 * state they leave: the taint word, the warning counter and the once-only flags. The taint and the
 * counter last for the whole process, so the first test needs them untouched, while the trap tests
 * compare with the values just before each call. The trap tests share a fixture that installs a
 * small table of made-up addresses. The rest cover module tables, the stack-dump header and
 * build-id notes assembled byte by byte.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>

#include <kavro/printk_ring.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// The stack-dump header prints this release and the "#1" taken from the banner, so the expected
// lines below depend on both strings.
extern "C" const char kavro_release[] = "6.1.0";
extern "C" const char kavro_banner[] = "Kavro version 6.1.0 (q@q) (gcc) #1 SMP\n";

namespace {

// The log as lines, each record ended by a newline.
std::string host_printk_output()
{
    std::string out;
    // Goes from the oldest record kept to the next one to be written; a record that cannot be read
    // is left out.
    for (u64 s = printk_first_seq(); s < printk_next_seq(); s++) {
        log_record_info info;
        char text[1100];
        if (printk_read_record(s, nullptr, &info, text, sizeof text))
            out += std::string(text) + "\n";
    }
    return out;
}

void host_printk_clear() { printk_reset_for_test(); }

// The warning path. The taint word and the counter belong to the process:
// one test walks them in order, first (the trap reports below warn too);
// the panics run in death tests (which run before all, each in a child
// process).
void test_task(report_task_info *info)
{
    info->cpu = 2;
    info->pid = 42;
    info->comm = "tester";
}

// Splits at newlines. Text after the last newline is dropped, which loses nothing here as
// host_printk_output ends each record with one.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0, nl;
    while ((nl = s.find('\n', at)) != std::string::npos) {
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

TEST(Warning, ReportTaintAndCount)
{
    // Holds only while nothing has warned in this process yet; the exact counts below start from
    // here.
    ASSERT_EQ(get_taint(), 0u);
    EXPECT_STREQ(print_tainted(), "Not tainted");
    host_printk_clear();
    // No condition, no report.
    EXPECT_FALSE(WARN(0, "never %d\n", 1));
    EXPECT_FALSE(WARN_ON(false));
    EXPECT_EQ(host_printk_output(), "");
    EXPECT_EQ(warn_count, 0);

    report_task_info_set(test_task);
    // The WARN must stay on the very next line, or the expected position is off.
    int line = __LINE__ + 1;
    EXPECT_TRUE(WARN(3 > 2, "value %llu too big\n", 0x123456789ull));
    std::vector<std::string> log = lines(host_printk_output());
    ASSERT_EQ(log.size(), 5u) << host_printk_output();
    EXPECT_EQ(log[0], "------------[ cut here ]------------");
    std::string at = "WARNING: CPU: 2 PID: 42 at lib/bug_test.cpp:" + std::to_string(line) + " ";
    // Just the start is compared, since the caller printed at the end depends on where the code
    // was loaded.
    EXPECT_EQ(log[1].substr(0, at.size()), at) << log[1];
    EXPECT_EQ(log[2], "value 4886718345 too big");
    // The header shows the taint from before this warning.
    EXPECT_EQ(log[3], "CPU: 2 PID: 42 Comm: tester Not tainted 6.1.0 #1");
    EXPECT_EQ(log[4], "---[ end trace 0000000000000000 ]---");
    EXPECT_TRUE(test_taint(TAINT_WARN));
    EXPECT_FALSE(test_taint(TAINT_DIE));
    // Bit 9 alone: G, eight blanks, W, eight blanks.
    EXPECT_STREQ(print_tainted(), "Tainted: G        W        ");
    EXPECT_EQ(warn_count, 1);

    // Without a message; the once-only forms report the first time.
    host_printk_clear();
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(WARN_ON_ONCE(i >= 0));
        EXPECT_TRUE(WARN_ONCE(true, "once %d\n", i));
    }
    log = lines(host_printk_output());
    // The first pass reports and the other two stay quiet: 4 lines without a message and 5 with
    // one make 9, which puts the message at index 6. The conditions still return true on each
    // pass.
    ASSERT_EQ(log.size(), 9u) << host_printk_output();
    EXPECT_EQ(log[0], "------------[ cut here ]------------");
    // Nine blanks follow the W: eight for the clear flags after it and one before the release.
    EXPECT_EQ(log[2], "CPU: 2 PID: 42 Comm: tester Tainted: G        W         6.1.0 #1");
    EXPECT_EQ(log[6], "once 0");
    EXPECT_EQ(warn_count, 3);

    add_taint(TAINT_PROPRIETARY_MODULE, LOCKDEP_STILL_OK);
    add_taint(TAINT_RANDSTRUCT, LOCKDEP_STILL_OK);
    add_taint(TAINT_FLAGS_COUNT, LOCKDEP_STILL_OK); // no such bit
    EXPECT_STREQ(print_tainted(), "Tainted: P        W       T");
    // With no limit the count only grows.
    for (int i = 0; i < 5; i++)
        WARN_ON(true);
    // 3 from before plus 5; add_taint does not count as a warning.
    EXPECT_EQ(warn_count, 8);
    // The trap tests expect the default CPU 0, PID 0 and swapper.
    report_task_info_set(nullptr);
}

TEST(WarningDeathTest, PanicOnWarnAndWarnLimit)
{
    EXPECT_DEATH(
        {
            panic_on_warn = 1;
            WARN_ON(true);
        },
        "Kernel panic - not syncing: kernel: panic_on_warn set \\.\\.\\.");
    // A limit of 1 panics at the first warning; 0 never counts out.
    EXPECT_DEATH(
        {
            warn_count = 0;
            warn_limit = 1;
            WARN_ON(true);
        },
        "kernel: system warned too often \\(kernel.warn_limit is 1\\)");
    // The marker on stderr shows that the first two warnings returned and the third one panicked.
    EXPECT_DEATH(
        {
            warn_count = 0;
            warn_limit = 3;
            WARN_ON(true);
            WARN_ON(true);
            fprintf(stderr, "two warnings passed\n");
            WARN_ON(true);
        },
        "two warnings passed\n.*warned too often \\(kernel.warn_limit is 3\\)");
    // A taint in the panic mask panics, once.
    EXPECT_DEATH(
        {
            panic_on_taint = 1ul << TAINT_DIE;
            add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
        },
        "panic_on_taint set");
}

// The addresses are compared and printed, not followed. There is one entry per kind: a bug, a
// warning, a once-only warning, a bug without a file, and a warning without the cut line.
bug_entry table[] = {
    {0x1000, "kernel/a.c", 10, 0},
    {0x1004, "kernel/b.c", 20, BUGFLAG_WARNING},
    {0x1008, "kernel/c.c", 30, BUGFLAG_WARNING | BUGFLAG_ONCE},
    {0x100c, nullptr, 0, 0},
    {0x1010, "kernel/d.c", 40, BUGFLAG_WARNING | BUGFLAG_NO_CUT_HERE},
};

class BugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table goes in before the reset, which walks it to clear DONE flags left by an
        // earlier test.
        bug_table_begin = table;
        bug_table_end = table + 5;
        bug_once_flags_reset();
        host_printk_clear();
    }
};

TEST_F(BugTest, ReportsByKind)
{
    struct Case {
        unsigned long addr;
        bug_trap_type type;
        std::string log;
    } cases[] = {
        {0x1000, BUG_TRAP_TYPE_BUG, "------------[ cut here ]------------\nkernel BUG at kernel/a.c:10!\n"},
        {0x1004, BUG_TRAP_TYPE_WARN, "------------[ cut here ]------------\nWARNING: CPU: 0 PID: 0 at kernel/b.c:20 0x1004\n"},
        {0x100c, BUG_TRAP_TYPE_BUG,
         "------------[ cut here ]------------\nKernel BUG at 0x100c [verbose debug info unavailable]\n"},
        {0x1010, BUG_TRAP_TYPE_WARN, "WARNING: CPU: 0 PID: 0 at kernel/d.c:40 0x1010\n"},
        {0x2000, BUG_TRAP_TYPE_NONE, ""},
    };
    for (auto &c : cases) {
        host_printk_clear();
        // A warning site goes through the warning path: the header with the
        // taint from before it, the end marker, one more warning counted.
        std::string log = c.log;
        if (c.type == BUG_TRAP_TYPE_WARN)
            log += "CPU: 0 PID: 0 Comm: swapper " + std::string(print_tainted()) +
                   " 6.1.0 #1\n---[ end trace 0000000000000000 ]---\n";
        int warned = warn_count;
        EXPECT_EQ(bug_report_trap(c.addr), c.type) << c.addr;
        EXPECT_EQ(host_printk_output(), log) << c.addr;
        EXPECT_EQ(warn_count, warned + (c.type == BUG_TRAP_TYPE_WARN)) << c.addr;
    }
    EXPECT_TRUE(test_taint(TAINT_WARN));
}

TEST_F(BugTest, OnceOnlyWarningsReportOnceUntilReset)
{
    EXPECT_EQ(bug_report_trap(0x1008), BUG_TRAP_TYPE_WARN);
    std::string first = host_printk_output();
    EXPECT_NE(first.find("cut here"), std::string::npos);
    host_printk_clear();
    EXPECT_EQ(bug_report_trap(0x1008), BUG_TRAP_TYPE_WARN);
    EXPECT_EQ(host_printk_output(), "");
    bug_once_flags_reset();
    EXPECT_EQ(bug_report_trap(0x1008), BUG_TRAP_TYPE_WARN);
    // Both reports carry the same header only if the taint already held W before the first one,
    // which the earlier tests see to.
    EXPECT_EQ(host_printk_output(), first);
}

TEST_F(BugTest, ModuleTablesAreSearchedAfterTheKernel)
{
    bug_entry mod_entries[] = {{0x9000, "mod.c", 5, BUGFLAG_WARNING | BUGFLAG_ONCE}};
    // The module list links into these locals, so module_bug_cleanup has to run before they go out
    // of scope.
    module_bug_table mod{"mod", mod_entries, mod_entries + 1, {}};
    EXPECT_EQ(find_bug(0x9000), nullptr);
    module_bug_finalize(&mod);
    EXPECT_EQ(find_bug(0x9000), &mod_entries[0]);
    EXPECT_EQ(bug_report_trap(0x9000), BUG_TRAP_TYPE_WARN);
    EXPECT_TRUE(mod_entries[0].flags & BUGFLAG_DONE);
    bug_once_flags_reset();
    EXPECT_FALSE(mod_entries[0].flags & BUGFLAG_DONE);
    module_bug_cleanup(&mod);
    EXPECT_EQ(find_bug(0x9000), nullptr);
}

TEST(DumpStackHeader, Format)
{
    host_printk_clear();
    dump_stack_arch_desc = nullptr;
    // The string is the byte 1 followed by the character 4, as an octal escape takes at most three
    // digits. This level prefix does not show in the log text.
    dump_stack_header_print("\0014", 0, 1, "swapper/0", "Not tainted");
    EXPECT_EQ(host_printk_output(), "CPU: 0 PID: 1 Comm: swapper/0 Not tainted 6.1.0 #1\n");
    host_printk_clear();
    dump_stack_arch_desc = "test board";
    dump_stack_header_print("", 1, 77, "a-very-long-command-name-here", "Tainted: G W");
    EXPECT_EQ(host_printk_output(),
              "CPU: 1 PID: 77 Comm: a-very-long-command- Tainted: G W 6.1.0 #1\nHardware name: test board\n");
    dump_stack_arch_desc = nullptr;
}

// Builds one note: three 32-bit words, then the name and the data, each padded to 4 bytes. descsz
// records the length before padding, and a namesz of 4 takes in the closing zero of a three-letter
// name.
std::vector<u8> note(u32 type, const char *name, u32 namesz, std::vector<u8> desc)
{
    std::vector<u8> out(12);
    u32 descsz = (u32)desc.size();
    memcpy(&out[0], &namesz, 4);
    memcpy(&out[4], &descsz, 4);
    memcpy(&out[8], &type, 4);
    out.insert(out.end(), name, name + namesz);
    while (out.size() % 4)
        out.push_back(0);
    out.insert(out.end(), desc.begin(), desc.end());
    while (out.size() % 4)
        out.push_back(0);
    return out;
}

TEST(BuildId, FirstGnuNoteOfTypeThree)
{
    std::vector<u8> id(20);
    for (int i = 0; i < 20; i++)
        id[i] = (u8)(i + 1);
    auto notes = note(1, "GNU", 4, {1, 2, 3, 4});             // wrong type
    auto other = note(3, "XYZ", 4, {9, 9});                   // wrong name
    auto good = note(3, "GNU", 4, id);
    auto shorter = note(3, "GNU", 4, {0xaa, 0xbb, 0xcc});
    notes.insert(notes.end(), other.begin(), other.end());
    notes.insert(notes.end(), good.begin(), good.end());
    u8 out[20];
    // Filling with 0xff first means that zeros found after a short id were written by the
    // function.
    memset(out, 0xff, sizeof out);
    EXPECT_EQ(build_id_note_read(notes.data(), notes.size(), out), 20);
    EXPECT_EQ(std::vector<u8>(out, out + 20), id);
    memset(out, 0xff, sizeof out);
    EXPECT_EQ(build_id_note_read(shorter.data(), shorter.size(), out), 3);
    EXPECT_EQ(out[2], 0xcc);
    EXPECT_EQ(out[3], 0);
    EXPECT_EQ(out[19], 0);
    // A walk that runs past the buffer, and no note at all.
    EXPECT_EQ(build_id_note_read(good.data(), good.size() - 4, out), -EINVAL);
    // 21 bytes exceed the longest id accepted, so the note is skipped and the walk ends without a
    // match.
    auto too_long = note(3, "GNU", 4, std::vector<u8>(21, 1));
    EXPECT_EQ(build_id_note_read(too_long.data(), too_long.size(), out), -EINVAL);
    EXPECT_EQ(build_id_note_read(notes.data(), 0, out), -EINVAL);
}

} // namespace
