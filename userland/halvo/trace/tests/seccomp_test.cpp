// Filter files: parsing, the programs they compile to (run here on a small
// interpreter of the instructions the compiler emits), and the name tables.
#include "seccomp_file.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Runs a program on one record; fails the test on anything malformed.
uint32_t run(const std::vector<sock_filter> &prog, const seccomp_data &d)
{
    // The accumulator, the only register the compiled programs use.
    uint32_t A = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(&d);
    // A jump adds its offset to pc and the loop then adds one more, so offsets count from the
    // following instruction, as in bpf_asm. Offset 0 simply goes on.
    for (size_t pc = 0; pc < prog.size(); pc++) {
        const sock_filter &f = prog[pc];
        switch (f.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            EXPECT_LE(f.k + 4, sizeof(d));
            // Copies the word in the host's byte order, so the low word of an argument comes first
            // only on a little-endian machine, as emit_arg expects.
            memcpy(&A, bytes + f.k, 4);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            A &= f.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += A == f.k ? f.jt : f.jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
            pc += A > f.k ? f.jt : f.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += A >= f.k ? f.jt : f.jf;
            break;
        case BPF_RET | BPF_K:
            return f.k;
        default:
            ADD_FAILURE() << "unexpected instruction " << f.code;
            // The failure is already recorded; the value only ends the run.
            return 0xdead;
        }
    }
    ADD_FAILURE() << "program ran off its end";
    return 0xdead;
}

// Holds a parsed policy, read against the ARM table unless the test passes another.
struct Policy {
    seccomp_policy p;
    bool parse(const std::string &json, const syscall_table &t = syscall_table_arm)
    {
        blob_buf b = {};
        blobmsg_buf_init(&b);
        // seccomp_policy_parse takes a single attribute, not a whole buffer. The text is therefore
        // wrapped as member "f", which becomes the first attribute in the buffer.
        EXPECT_TRUE(blobmsg_add_json_from_string(&b, ("{\"f\":" + json + "}").c_str()));
        bool ok = seccomp_policy_parse(static_cast<blob_attr *>(blob_data(b.head)), t, p);
        // The buffer can go before the policy is used, since a seccomp_policy holds only numbers
        // and vectors of its own.
        blob_buf_free(&b);
        return ok;
    }
};

// Both targets are written out here instead of taken from seccomp_target_native, so that the
// narrow and the wide code are compiled and run on the same build machine.
const seccomp_target arm = {AUDIT_ARCH_ARM, false, false};
const seccomp_target x86 = {AUDIT_ARCH_X86_64, true, true};

// Builds the record the kernel would hand to the filter. Arguments not given are zero, and at most
// six may be given.
seccomp_data call(const seccomp_target &t, long nr, std::initializer_list<uint64_t> args = {})
{
    seccomp_data d = {};
    d.nr = int32_t(nr);
    d.arch = t.audit_arch;
    int i = 0;
    for (uint64_t a : args)
        d.args[i++] = a;
    return d;
}

// Gives -1 for a name the ARM table lacks.
long nr_of(const char *name)
{
    return syscall_table_lookup(syscall_table_arm, name);
}

} // namespace

TEST(SyscallTable, ArmNumbersAndPrivateCalls)
{
    const syscall_table &t = syscall_table_arm;
    // 447 numbered calls (0 to 446) and six private ones.
    EXPECT_EQ(syscall_table_size(t), 453);
    const std::pair<long, const char *> known[] = {
        {0, "restart_syscall"}, {1, "exit"},      {11, "execve"},        {119, "sigreturn"},
        {173, "rt_sigreturn"}, {174, "rt_sigaction"}, {248, "exit_group"}, {446, "landlock_restrict_self"},
        {0xf0001, "breakpoint"}, {0xf0002, "cacheflush"}, {0xf0003, "usr26"}, {0xf0004, "usr32"},
        {0xf0005, "set_tls"},  {0xf0006, "get_tls"},
    };
    for (auto &k : known) {
        EXPECT_STREQ(syscall_table_name(t, k.first), k.second) << k.first;
        // Looking up the name has to lead back to the same number, for the private calls as well.
        EXPECT_EQ(syscall_table_lookup(t, k.second), k.first);
    }
    // Unused slots and numbers past the table have no name.
    for (long nr : {7L, 447L, 451L, 0xf0000L, 0xf0007L, -1L})
        EXPECT_EQ(syscall_table_name(t, nr), nullptr) << nr;
    // The numbers 447 and 451 tried above are valid indexes but not valid call numbers: past 446,
    // index and number part ways. The last private call has index 447 + 5 = 452.
    EXPECT_EQ(syscall_table_index(t, 0xf0006), 452);
    EXPECT_EQ(syscall_table_number_at(t, 447), 0xf0001);
    EXPECT_EQ(syscall_table_lookup(t, "no_such_call"), -1);
}

#ifdef __x86_64__
// The numbers checked here are those of x86-64, so the test is built only there.
TEST(SyscallTable, HostTableFromTheBuildMachine)
{
    const syscall_table &t = syscall_table_native();
    EXPECT_STREQ(syscall_table_name(t, 0), "read");
    EXPECT_STREQ(syscall_table_name(t, 59), "execve");
    EXPECT_STREQ(syscall_table_name(t, 60), "exit");
    EXPECT_STREQ(syscall_table_name(t, 231), "exit_group");
    EXPECT_EQ(syscall_table_lookup(t, "rt_sigreturn"), 15);
    EXPECT_EQ(t.private_count, 0);
}
#endif

TEST(SeccompPolicy, BadInputIsRefused)
{
    // Each entry breaks one rule of the format, and the rest of it is valid, so a check that went
    // missing would show up as an accepted entry. Index 6 is the first past the last argument. The
    // errno given as a string tests that a wrong type is refused and not taken for a missing
    // field. The closing bare list is turned away by seccomp_policy_parse itself, before any
    // member is read.
    const char *bad[] = {
        R"({"syscalls": []})",
        R"({"defaultAction": "SCMP_ACT_KILL"})",
        R"({"defaultAction": "SCMP_ACT_MAYBE", "syscalls": []})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_NOPE"}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"]}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": [1], "action": "SCMP_ACT_ALLOW"}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": ["read"]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "architectures": ["x86"], "syscalls": []})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_ALLOW",
            "args": [{"index": 0, "value": 1, "op": "SCMP_CMP_SOMETIMES"}]}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_ALLOW",
            "args": [{"index": 6, "value": 1, "op": "SCMP_CMP_EQ"}]}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_ALLOW",
            "args": [{"index": 0, "op": "SCMP_CMP_EQ"}]}]})",
        R"({"defaultAction": "SCMP_ACT_KILL", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_ERRNO",
            "errnoRet": "EPERM"}]})",
        R"([])",
    };
    for (const char *json : bad) {
        // A fresh policy for each entry keeps one case from affecting the next.
        Policy p;
        EXPECT_FALSE(p.parse(json)) << json;
    }
}

TEST(SeccompPolicy, ActionsAndErrno)
{
    Policy p;
    // The first rule also names a call that does not exist: it must be skipped without losing read
    // and write. rmdir has no errnoRet and so falls back to EPERM. set_tls takes a private ARM
    // number through the compiler.
    ASSERT_TRUE(p.parse(R"({"defaultAction": "SCMP_ACT_KILL_PROCESS",
        "architectures": ["SCMP_ARCH_ARM"],
        "syscalls": [
            {"names": ["read", "write", "no_such_call"], "action": "SCMP_ACT_ALLOW"},
            {"names": ["mkdir"], "action": "SCMP_ACT_ERRNO", "errnoRet": 13},
            {"names": ["rmdir"], "action": "SCMP_ACT_ERROR"},
            {"names": ["getpid"], "action": "SCMP_ACT_TRAP"},
            {"names": ["kill"], "action": "SCMP_ACT_KILL"},
            {"names": ["getppid"], "action": "SCMP_ACT_LOG"},
            {"names": ["set_tls"], "action": "SCMP_ACT_TRACE"}]})"));
    std::vector<sock_filter> prog;
    ASSERT_TRUE(seccomp_policy_compile(p.p, arm, prog));
    // open appears in no rule and shows the default action.
    const std::pair<const char *, uint32_t> want[] = {
        {"read", SECCOMP_RET_ALLOW},
        {"write", SECCOMP_RET_ALLOW},
        {"mkdir", SECCOMP_RET_ERRNO | 13},
        {"rmdir", SECCOMP_RET_ERRNO | EPERM},
        {"getpid", SECCOMP_RET_TRAP},
        {"kill", SECCOMP_RET_KILL_THREAD},
        {"getppid", SECCOMP_RET_LOG},
        {"set_tls", SECCOMP_RET_TRACE},
        {"open", SECCOMP_RET_KILL_PROCESS},
    };
    for (auto &w : want)
        EXPECT_EQ(run(prog, call(arm, nr_of(w.first))), w.second) << w.first;
    // A call of another architecture is killed, whatever its number.
    seccomp_data other = call(arm, nr_of("read"));
    // The number still belongs to read, which the policy allows, so only the architecture test can
    // give the kill.
    other.arch = AUDIT_ARCH_X86_64;
    EXPECT_EQ(run(prog, other), SECCOMP_RET_KILL_PROCESS);

    // Under the tracer, the default refusal becomes a trace event; the
    // file's own rules stay.
    seccomp_policy_trace_refused(p.p);
    // The policy has to be compiled again, because the earlier program still ends in the old
    // default action.
    ASSERT_TRUE(seccomp_policy_compile(p.p, arm, prog));
    EXPECT_EQ(run(prog, call(arm, nr_of("open"))), SECCOMP_RET_TRACE);
    // The kill comes from a rule of the file, not from the default, and so is not turned into a
    // trace event.
    EXPECT_EQ(run(prog, call(arm, nr_of("kill"))), SECCOMP_RET_KILL_THREAD);
    Policy allow;
    ASSERT_TRUE(allow.parse(R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": []})"));
    // A default that lets calls run has nothing to report and must stay as it is.
    seccomp_policy_trace_refused(allow.p);
    EXPECT_EQ(allow.p.default_action, SECCOMP_RET_ALLOW);
}

// Each operator on 32-bit and on 64-bit argument words, at and around the
// boundaries, including values that differ only in the high word.
TEST(SeccompPolicy, ArgumentOperators)
{
    // value and two go into the filter as value and valueTwo; arg is what the call passes. In the
    // masked cases value is the mask and two the expected result: 0xf5 & 0x0f is 0x05 and matches,
    // 0xf6 & 0x0f is 0x06 and does not. The "less than 0x100000000" case with 0xffffffff needs the
    // high words: 0 is below 1, while the low words alone would compare 0xffffffff with 0 and give
    // the wrong answer.
    struct Case {
        const char *op;
        uint64_t value, two, arg;
        bool match;
    } cases[] = {
        {"SCMP_CMP_EQ", 5, 0, 5, true},
        {"SCMP_CMP_EQ", 5, 0, 6, false},
        {"SCMP_CMP_EQ", 5, 0, 0x100000005ull, false},
        {"SCMP_CMP_NE", 5, 0, 5, false},
        {"SCMP_CMP_NE", 5, 0, 4, true},
        {"SCMP_CMP_NE", 5, 0, 0x100000005ull, true},
        {"SCMP_CMP_LT", 5, 0, 4, true},
        {"SCMP_CMP_LT", 5, 0, 5, false},
        {"SCMP_CMP_LT", 0x100000000ull, 0, 0xffffffffull, true},
        {"SCMP_CMP_LT", 5, 0, 0x100000000ull, false},
        {"SCMP_CMP_LE", 5, 0, 5, true},
        {"SCMP_CMP_LE", 5, 0, 6, false},
        {"SCMP_CMP_GT", 5, 0, 6, true},
        {"SCMP_CMP_GT", 5, 0, 5, false},
        {"SCMP_CMP_GT", 0xffffffffull, 0, 0x100000000ull, true},
        {"SCMP_CMP_GE", 5, 0, 5, true},
        {"SCMP_CMP_GE", 5, 0, 4, false},
        {"SCMP_CMP_GE", 0x100000000ull, 0, 0xffffffffull, false},
        {"SCMP_CMP_MASKED_EQ", 0x0f, 0x05, 0xf5, true},
        {"SCMP_CMP_MASKED_EQ", 0x0f, 0x05, 0xf6, false},
        {"SCMP_CMP_MASKED_EQ", 0x100000000ull, 0, 0x100000000ull, false},
    };
    for (const Case &c : cases) {
        for (const seccomp_target *t : {&arm, &x86}) {
            bool wide = t->wide_args;
            // 32-bit machines only have the low word.
            if (!wide && ((c.value | c.two | c.arg) >> 32))
                continue;
            Policy p;
            // The condition sits on argument 2 and the call below passes zero for the two before
            // it, so a wrong argument offset would read a zero instead of the tested value. The
            // numbers are written in decimal because JSON has no hexadecimal form.
            std::string json = R"({"defaultAction": "SCMP_ACT_ERRNO", "syscalls": [{"names": ["read"],
                "action": "SCMP_ACT_ALLOW", "args": [{"index": 2, "value": )" +
                               std::to_string(c.value) + R"(, "valueTwo": )" + std::to_string(c.two) +
                               R"(, "op": ")" + c.op + R"("}]}]})";
            // The table has to fit the target, since read has different numbers on ARM and on
            // x86-64.
            const syscall_table &table = wide ? syscall_table_native() : syscall_table_arm;
            ASSERT_TRUE(p.parse(json, table));
            std::vector<sock_filter> prog;
            ASSERT_TRUE(seccomp_policy_compile(p.p, *t, prog));
            long nr = syscall_table_lookup(table, "read");
            uint32_t got = run(prog, call(*t, nr, {0, 0, c.arg}));
            // A condition that does not hold must fall to the default action, here an errno so
            // that it cannot be mistaken for ALLOW.
            EXPECT_EQ(got, c.match ? SECCOMP_RET_ALLOW : SECCOMP_RET_ERRNO | EPERM)
                << c.op << " " << c.value << " arg " << c.arg << (wide ? " wide" : " narrow");
        }
    }
}

TEST(SeccompPolicy, SeveralArgumentsAllMustHoldAndRulesGoInOrder)
{
    Policy p;
    // Three rules for one call. The second has no conditions and therefore ends the search
    // whenever the first does not match; the third is never reached, and an ALLOW for the last two
    // calls below would mean that the order was lost.
    ASSERT_TRUE(p.parse(R"({"defaultAction": "SCMP_ACT_KILL_PROCESS", "syscalls": [
        {"names": ["ioctl"], "action": "SCMP_ACT_ALLOW",
         "args": [{"index": 0, "value": 1, "op": "SCMP_CMP_EQ"}, {"index": 1, "value": 100, "op": "SCMP_CMP_LT"}]},
        {"names": ["ioctl"], "action": "SCMP_ACT_ERRNO", "errnoRet": 25},
        {"names": ["ioctl"], "action": "SCMP_ACT_ALLOW"}]})"));
    std::vector<sock_filter> prog;
    ASSERT_TRUE(seccomp_policy_compile(p.p, arm, prog));
    long ioctl = nr_of("ioctl");
    EXPECT_EQ(run(prog, call(arm, ioctl, {1, 99})), SECCOMP_RET_ALLOW);
    // The first condition holds and the second does not, as 100 is not below 100. The accumulator
    // then contains an argument, so the second rule matches only if the call number was loaded
    // again.
    EXPECT_EQ(run(prog, call(arm, ioctl, {1, 100})), SECCOMP_RET_ERRNO | 25);
    // Here the first condition already fails, although the second would hold.
    EXPECT_EQ(run(prog, call(arm, ioctl, {2, 1})), SECCOMP_RET_ERRNO | 25);
}

TEST(SeccompPolicy, X32NumbersAreKilled)
{
    Policy p;
    // With ALLOW as the default and no rules, a kill can only come from the checks at the head of
    // the program.
    ASSERT_TRUE(p.parse(R"({"defaultAction": "SCMP_ACT_ALLOW", "syscalls": []})", syscall_table_native()));
    std::vector<sock_filter> prog;
    ASSERT_TRUE(seccomp_policy_compile(p.p, x86, prog));
    EXPECT_EQ(run(prog, call(x86, 0)), SECCOMP_RET_ALLOW);
    // The same call number 0 with the x32 bit set.
    EXPECT_EQ(run(prog, call(x86, 0x40000000 | 0)), SECCOMP_RET_KILL_PROCESS);
}

TEST(SeccompPolicy, TooLongAProgramIsRefused)
{
    seccomp_policy p;
    seccomp_rule r;
    r.action = SECCOMP_RET_ALLOW;
    // One 64-bit equality test takes four instructions. With the number test, the action and the
    // reload of the number, each call costs seven.
    r.args.push_back({0, 1, 0, SECCOMP_CMP_EQ});
    for (long nr = 0; nr < 447; nr++)
        r.nrs.push_back(nr);
    p.rules.push_back(r);
    // The same rule twice makes 894 entries of seven instructions, about 6260 in all and over the
    // limit of 4096. With one copy it is about 3130, which fits.
    p.rules.push_back(r);
    std::vector<sock_filter> prog;
    EXPECT_FALSE(seccomp_policy_compile(p, x86, prog));
    p.rules.pop_back();
    EXPECT_TRUE(seccomp_policy_compile(p, x86, prog));
    EXPECT_LE(prog.size(), BPF_MAXINSNS);
}

TEST(SeccompPolicy, LoadFromFile)
{
    char path[] = "/tmp/seccomp_test.XXXXXX";
    // mkstemp writes the real name into path, which is why it is an array and not a pointer to a
    // literal.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char json[] = R"({"defaultAction": "SCMP_ACT_KILL_PROCESS", "syscalls": [{"names": ["read"], "action": "SCMP_ACT_ALLOW"}]})";
    // The terminating zero of the literal is not part of the JSON and is not written.
    ASSERT_EQ(write(fd, json, sizeof(json) - 1), ssize_t(sizeof(json) - 1));
    close(fd);
    seccomp_policy p;
    EXPECT_TRUE(seccomp_policy_load(path, syscall_table_arm, p));
    ASSERT_EQ(p.rules.size(), 1u);
    // read is number 3 on ARM; the braces give a list of that one number.
    EXPECT_EQ(p.rules[0].nrs, std::vector<long>{3});
    unlink(path);
    // Once the file is gone, loading has to report failure.
    EXPECT_FALSE(seccomp_policy_load(path, syscall_table_arm, p));
}
