/*
 * Drives the command-line passes, the init-call runner and the boot-configuration trimmer,
 * checking them through their visible effects: the handler trace, the first program's two tables,
 * the panic pointers and the kernel log. The fixture swaps the linker-collected records for a
 * small local table, so each command line meets known owners. Parsing cuts the line up in place
 * and the tables keep pointers into it, so the buffer has to outlive the pass. State is global:
 * the fixture resets most of it before each test, while the debug flag and the installed
 * environment are put back by the tests that change them.
 */
#include <kavro/boot_args.h>
#include <kavro/bootconfig.h>
#include <kavro/initcall.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

// The early pass hands over a null value for a bare word, hence the "(none)" branch. A nonzero
// result makes that pass log "Malformed early option"; it does not stop the pass.
int early_mem(char *v)
{
    calls.push_back(std::string("mem:") + (v ? v : "(none)"));
    return v && v[0] == 'x' ? -1 : 0; // "x..." is refused
}
int early_earlycon(char *v)
{
    calls.push_back(std::string("earlycon:") + (v ? v : "(none)"));
    return 0;
}
// Main-pass handlers get the rest of the word after the record's name, so the pointer is never
// null. "ro" arrives as "" and is accepted with 1; "ro=1" arrives as "=1", is refused with 0 and
// so ends up in the environment.
int main_ro(char *v)
{
    calls.push_back(std::string("ro:") + v);
    return *v ? 0 : 1;
}
// The record's name carries the '=', so the value starts right after it: "root=/dev/vda" gives
// "/dev/vda".
int main_root(char *v)
{
    calls.push_back(std::string("root=") + v);
    return 1;
}
// Owns its word but turns it down; the search then finds no other owner and "picky=1" is treated
// as unknown.
int main_refuses(char *v) { return 0; }

// Fields are name, handler and early flag. A main-pass record without a handler marks an obsolete
// parameter. Several tests set the end as table + 6, so adding a record means changing those too.
const boot_param_record table[] = {
    {"mem", early_mem, 1},        {"earlycon", early_earlycon, 1}, {"ro", main_ro, 0},
    {"root=", main_root, 0},      {"gone", nullptr, 0},            {"picky=", main_refuses, 0},
};

std::vector<std::string> log_texts()
{
    std::vector<std::string> out;
    for (u64 s = printk_first_seq(); s < printk_next_seq(); s++) {
        log_record_info info;
        char text[1100];
        if (printk_read_record(s, nullptr, &info, text, sizeof text))
            out.push_back(text);
    }
    return out;
}

std::vector<std::string> table_of(const char *const *t)
{
    std::vector<std::string> out;
    for (; *t; t++)
        out.push_back(*t);
    return out;
}

class BootArgsTest : public ::testing::Test {
protected:
    // Backing store for the words that argv_init, envp_init and panic_param point to after a pass.
    // A local string in main_pass would leave them dangling when the test reads them.
    std::string line;
    void SetUp() override
    {
        boot_args_reset_for_test();
        boot_params_begin = table;
        boot_params_end = table + sizeof(table) / sizeof(table[0]);
        printk_reset_for_test();
        calls.clear();
    }
    void main_pass(const char *cmdline)
    {
        line = cmdline;
        // Must come before data() is taken, since growing the string may move its buffer.
        line.reserve(COMMAND_LINE_SIZE);
        parse_boot_args(line.data());
    }
};

TEST_F(BootArgsTest, EarlyPassCallsOnlyEarlyRecordsAndConsoleReachesEarlycon)
{
    // "ro" has a record, but not an early one, and "quiet" has none, so neither leaves a trace.
    // "console=ttyAMA0" reaches the earlycon record through the special case in the early pass.
    std::string l = "mem=64M ro console=ttyAMA0 mem=xbad earlycon quiet";
    parse_early_options(l.data());
    EXPECT_EQ(calls, (std::vector<std::string>{"mem:64M", "earlycon:ttyAMA0", "mem:xbad", "earlycon:(none)"}));
    auto log = log_texts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Malformed early option 'mem'");
}

TEST_F(BootArgsTest, UnknownWordsGoToTheFirstProgram)
{
    // TERM=vt100 and foo=baz replace earlier entries because the match covers the name and its
    // '='. After "--" even x=y becomes an argument, not an environment entry.
    main_pass("mem=64M earlycon root=/dev/vda ro foo=bar single TERM=vt100 sysctl.kernel.x=1 "
              "mod.param=2 rootxyz ro=1 foo=baz gone picky=1 -- -s x=y");
    // Handled: mem=, earlycon (early records), root=, ro, the obsolete
    // "gone"; sysctl and dotted module words are dropped silently.
    EXPECT_EQ(calls, (std::vector<std::string>{"root=/dev/vda", "ro:", "ro:=1"}));
    EXPECT_EQ(table_of(argv_init), (std::vector<std::string>{"init", "single", "rootxyz", "-s", "x=y"}));
    EXPECT_EQ(table_of(envp_init),
              (std::vector<std::string>{"HOME=/", "TERM=vt100", "foo=baz", "ro=1", "picky=1"}));
    auto log = log_texts();
    // The notice is printed before the words after "--" are parsed, so -s and x=y are absent. It
    // also skips the first two environment slots, which is why TERM=vt100 is not listed.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "Parameter gone is obsolete, ignored");
    EXPECT_EQ(log[1], "Unknown kernel command line parameters \"single rootxyz foo=baz ro=1 picky=1\", "
                      "will be passed to user space.");
}

TEST_F(BootArgsTest, ShortNamesDoNotCatchLongerWords)
{
    main_pass("rootxyz rox=1 roots");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(table_of(argv_init), (std::vector<std::string>{"init", "rootxyz", "roots"}));
    EXPECT_EQ(table_of(envp_init), (std::vector<std::string>{"HOME=/", "TERM=kavro", "rox=1"}));
}

TEST_F(BootArgsTest, QuotedValuesKeepTheirBlanks)
{
    // With a quoted value the text starts two bytes past the name's end, so restoring the '=' also
    // shifts the value back by one. A word quoted as a whole has no value and becomes one
    // argument.
    main_pass("msg=\"hello world\" \"two words\"");
    EXPECT_EQ(table_of(envp_init), (std::vector<std::string>{"HOME=/", "TERM=kavro", "msg=hello world"}));
    EXPECT_EQ(table_of(argv_init), (std::vector<std::string>{"init", "two words"}));
}

TEST_F(BootArgsTest, NothingUnknownPrintsNothing)
{
    main_pass("root=/dev/vda ro");
    EXPECT_TRUE(log_texts().empty());
}

TEST_F(BootArgsTest, TheThirtyThirdEntryOverflows)
{
    // HOME and TERM already take two slots, so 30 new names fill 32 and e30 is the first refused.
    // For arguments "init" takes one slot, so 31 words fit and the word after "--" overflows.
    std::string env, args;
    for (int i = 0; i < 30; i++)
        env += "e" + std::to_string(i) + "=1 ";
    main_pass(env.c_str());
    EXPECT_EQ(panic_later, nullptr);
    EXPECT_EQ(table_of(envp_init).size(), 32u);
    // Clears the pointers into the old line before it is replaced, and panic_later, which would
    // make the next pass drop its unknown words. It also restores the linker's records, so the
    // local table must be set again.
    boot_args_reset_for_test();
    boot_params_begin = table;
    boot_params_end = table + 6;
    main_pass((env + "e30=1").c_str());
    ASSERT_NE(panic_later, nullptr);
    EXPECT_STREQ(panic_later, "env");
    EXPECT_STREQ(panic_param, "e30=1");

    boot_args_reset_for_test();
    boot_params_begin = table;
    boot_params_end = table + 6;
    for (int i = 0; i < 31; i++)
        args += "a" + std::to_string(i) + " ";
    main_pass(args.c_str());
    EXPECT_EQ(panic_later, nullptr);
    EXPECT_EQ(table_of(argv_init).size(), 32u);
    boot_args_reset_for_test();
    boot_params_begin = table;
    boot_params_end = table + 6;
    main_pass((args + "-- last").c_str());
    ASSERT_NE(panic_later, nullptr);
    EXPECT_STREQ(panic_later, "init");
    EXPECT_STREQ(panic_param, "last");
}

TEST_F(BootArgsTest, ModuleParametersOfTheMainPass)
{
    // The first word sets the flag and the second clears it, because '-' and '_' compare equal in
    // parameter names.
    initcall_debug = false;
    main_pass("initcall_debug initcall-debug=0 initcall_debug=bogus");
    // "initcall_debug=bogus" is refused by the bool parser.
    EXPECT_FALSE(initcall_debug);
    auto log = log_texts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Booting kernel: `bogus' invalid for parameter `initcall_debug'");
    main_pass("initcall_debug");
    EXPECT_TRUE(initcall_debug);
    initcall_debug = false;
}

int returns_five() { return 5; }

// The scheduler's view of the running task, for the init-call runner.
int fake_preempt_count;
// Each clock reading is 3000 ns after the last, so a call timed by two readings lasts 3 usecs.
const initcall_env fake_env = {
    .caller_pid = [] { return 7; },
    .clock_ns = [] {
        static long long now;
        return now += 3000;
    },
    .preempt_count_read = [] { return fake_preempt_count; },
    .preempt_count_write = [](int count) { fake_preempt_count = count; },
};
int leaves_preemption_off()
{
    fake_preempt_count++;
    return 0;
}

// With the scheduler's view installed, the runner names the caller, times
// the call and repairs a preemption count the call left wrong.
TEST_F(BootArgsTest, InitcallEnvironmentReportsAndRepairs)
{
    initcall_env_install(&fake_env);
    initcall_debug = true;
    EXPECT_EQ(initcall_run_one(returns_five), 5);
    // With debugging off, the second call can only log the imbalance.
    initcall_debug = false;
    EXPECT_EQ(initcall_run_one(leaves_preemption_off), 0);
    // Removed before the first ASSERT, which could leave the test early and let later tests run
    // with the fake environment.
    initcall_env_install(nullptr);
    EXPECT_EQ(fake_preempt_count, 0);
    auto log = log_texts();
    ASSERT_EQ(log.size(), 3u);
    char want[128];
    snprintf(want, sizeof want, "calling  0x%lx @ 7", (unsigned long)(uintptr_t)returns_five);
    EXPECT_EQ(log[0], want);
    snprintf(want, sizeof want, "initcall 0x%lx returned 5 after 3 usecs", (unsigned long)(uintptr_t)returns_five);
    EXPECT_EQ(log[1], want);
    snprintf(want, sizeof want, "initcall 0x%lx returned with preemption imbalance ",
             (unsigned long)(uintptr_t)leaves_preemption_off);
    EXPECT_EQ(log[2], want);
}

TEST_F(BootArgsTest, InitcallDebugReportsCallAndResult)
{
    initcall_debug = true;
    EXPECT_EQ(initcall_run_one(returns_five), 5);
    initcall_debug = false;
    auto log = log_texts();
    ASSERT_EQ(log.size(), 2u);
    char want[128];
    snprintf(want, sizeof want, "calling  0x%lx @ 1", (unsigned long)(uintptr_t)returns_five);
    EXPECT_EQ(log[0], want);
    snprintf(want, sizeof want, "initcall 0x%lx returned 5 after 0 usecs", (unsigned long)(uintptr_t)returns_five);
    EXPECT_EQ(log[1], want);
    // With the flag cleared the call still runs, but the log stays at two records.
    EXPECT_EQ(initcall_run_one(returns_five), 5);
    EXPECT_EQ(log_texts().size(), 2u);
    EXPECT_STREQ(initcall_level_names[0], "pure");
    EXPECT_STREQ(initcall_level_names[7], "late");
}

TEST(Bootconfig, TrailingConfigurationIsCutOff)
{
    // Builds payload, configuration, two 32-bit words, the 12-byte marker and then zero padding.
    // The first case is 8 + 8 + 8 + 12 = 36 bytes, of which the leading 8 should remain.
    auto make = [](const std::string &payload, const std::string &cfg, u32 size_word, int pad) {
        std::string d = payload + cfg;
        u32 words[2] = {size_word, 0xabcd};
        d.append((const char *)words, 8);
        d += "#BOOTCONFIG\n";
        d.append(pad, '\0');
        return d;
    };
    struct Case {
        std::string data;
        // 0 stands for "nothing cut off": the expected result is then the full size of the data.
        unsigned long want;
    } cases[] = {
        {make("RAMDISK!", "key = v\n", 8, 0), 8},
        {make("RAMDISK!", "key = v\n", 8, 3), 8},
        {make("RAMDISK!", "key = v\n", 8, 4), 0}, // 4 bytes of padding: not found
        {make("RAMDISK!", "key = v\n", 100, 0), 0}, // larger than the RAM disk
        {"plain ramdisk without configuration", 0},
    };
    for (auto &c : cases) {
        unsigned long want = c.want ? c.want : c.data.size();
        EXPECT_EQ(bootconfig_trim((const u8 *)c.data.data(), c.data.size()), want);
    }
}

} // namespace

namespace {

// Random command lines: every pass ends without reading or writing
// outside its buffers, and the tables stay terminated.
TEST_F(BootArgsTest, RandomCommandLinesAreParsedSafely)
{
    // Mostly separators, quotes, '=' and dashes, to reach the parser's edge cases. No record name
    // can be spelled from these characters, so the words exercise the path for unknown ones. The
    // fixed seed makes a failing round repeatable.
    const char alphabet[] = "ab=\"- .-=\t\"x1";
    unsigned seed = 99;
    auto rnd = [&]() { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; round++) {
        boot_args_reset_for_test();
        boot_params_begin = table;
        boot_params_end = table + 6;
        printk_reset_for_test();
        std::string l;
        size_t len = rnd() % 200;
        for (size_t i = 0; i < len; i++)
            l += alphabet[rnd() % (sizeof(alphabet) - 1)];
        // Parsing writes into its buffer, so the early pass gets a copy and the main pass still
        // sees the whole line.
        std::string early = l;
        parse_early_options(early.data());
        main_pass(l.c_str());
        size_t n = 0;
        while (argv_init[n])
            n++;
        EXPECT_LE(n, (size_t)MAX_INIT_ARGS);
        n = 0;
        while (envp_init[n])
            n++;
        EXPECT_LE(n, (size_t)MAX_INIT_ENVS);
    }
}

} // namespace

namespace {

int level_value;
// Registered at level 3. The main pass asks for level -1 only, so it leaves this parameter for the
// level runner.
__module_param_call("testlvl.", value, param_ops_int, &level_value, 0644, 3);

std::vector<std::string> level_trace;
int at_level_1() { level_trace.push_back("core:" + std::to_string(level_value)); return 0; }
int at_level_3a() { level_trace.push_back("arch:" + std::to_string(level_value)); return 0; }
int at_level_3b() { level_trace.push_back("arch2:" + std::to_string(level_value)); return 0; }
// Fails on purpose: with debugging off an error result is not logged, as the empty log at the end
// of the test confirms.
int at_level_7() { level_trace.push_back("late:" + std::to_string(level_value)); return -5; }

TEST_F(BootArgsTest, LevelsRunInOrderWithTheirModuleParameters)
{
    // Nine bounds describe eight levels, and equal neighbours make an empty one. Level 1 holds the
    // first call, level 3 the next two and level 7 the last.
    initcall_t calls_tab[] = {at_level_1, at_level_3a, at_level_3b, at_level_7};
    // Level i is [levels[i], levels[i + 1]).
    initcall_t *levels[9] = {calls_tab, calls_tab, calls_tab + 1, calls_tab + 1, calls_tab + 3,
                             calls_tab + 3, calls_tab + 3, calls_tab + 3, calls_tab + 4};
    level_value = 0;
    // The main pass leaves a parameter of another level alone (and does
    // not pass it on).
    main_pass("testlvl.value=7");
    EXPECT_EQ(level_value, 0);
    EXPECT_EQ(table_of(envp_init).size(), 2u);
    do_initcall_levels(levels, "testlvl.value=7 unrelated=1");
    // The level 1 call still sees 0; the value is set when level 3 is reached, before its calls
    // run, and stays 7 up to level 7.
    EXPECT_EQ(level_trace, (std::vector<std::string>{"core:0", "arch:7", "arch2:7", "late:7"}));
    EXPECT_TRUE(log_texts().empty());
}

} // namespace
