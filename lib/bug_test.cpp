#include <kavro/bug.h>
#include <kavro/errno.h>

#include <kavro/printk_ring.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" const char kavro_release[] = "6.1.0";
extern "C" const char kavro_banner[] = "Kavro version 6.1.0 (q@q) (gcc) #1 SMP\n";

namespace {

// The log as lines, each record ended by a newline.
std::string host_printk_output()
{
    std::string out;
    for (u64 s = printk_first_seq(); s < printk_next_seq(); s++) {
        log_record_info info;
        char text[1100];
        if (printk_read_record(s, nullptr, &info, text, sizeof text))
            out += std::string(text) + "\n";
    }
    return out;
}

void host_printk_clear() { printk_reset_for_test(); }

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
        {0x1004, BUG_TRAP_TYPE_WARN, "------------[ cut here ]------------\nWARNING: at kernel/b.c:20\n"},
        {0x100c, BUG_TRAP_TYPE_BUG,
         "------------[ cut here ]------------\nKernel BUG at 0x100c [verbose debug info unavailable]\n"},
        {0x1010, BUG_TRAP_TYPE_WARN, "WARNING: at kernel/d.c:40\n"},
        {0x2000, BUG_TRAP_TYPE_NONE, ""},
    };
    for (auto &c : cases) {
        host_printk_clear();
        EXPECT_EQ(bug_report_trap(c.addr), c.type) << c.addr;
        EXPECT_EQ(host_printk_output(), c.log) << c.addr;
    }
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
    EXPECT_EQ(host_printk_output(), first);
}

TEST_F(BugTest, ModuleTablesAreSearchedAfterTheKernel)
{
    bug_entry mod_entries[] = {{0x9000, "mod.c", 5, BUGFLAG_WARNING | BUGFLAG_ONCE}};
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
    dump_stack_header_print("\0014", 0, 1, "swapper/0", "Not tainted");
    EXPECT_EQ(host_printk_output(), "CPU: 0 PID: 1 Comm: swapper/0 Not tainted 6.1.0 #1\n");
    host_printk_clear();
    dump_stack_arch_desc = "test board";
    dump_stack_header_print("", 1, 77, "a-very-long-command-name-here", "Tainted: G W");
    EXPECT_EQ(host_printk_output(),
              "CPU: 1 PID: 77 Comm: a-very-long-command- Tainted: G W 6.1.0 #1\nHardware name: test board\n");
    dump_stack_arch_desc = nullptr;
}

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
    auto too_long = note(3, "GNU", 4, std::vector<u8>(21, 1));
    EXPECT_EQ(build_id_note_read(too_long.data(), too_long.size(), out), -EINVAL);
    EXPECT_EQ(build_id_note_read(notes.data(), 0, out), -EINVAL);
}

} // namespace
