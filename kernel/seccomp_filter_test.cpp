// Classic BPF programs and secure-computing filters without tasks: the
// load-time checks, the interpreter, the seccomp opcode rules, the chain's
// length limit, the winning action and the actions_logged text.
#include <kavro/bpf_classic.h>
#include <kavro/errno.h>
#include <kavro/seccomp.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using prog = std::vector<sock_filter>;

// Builds one instruction without branch offsets. The tables below string these into short
// programs: the first table shows what the two checkers accept, the second what the interpreter
// returns, and the Seccomp tests load such programs as filters and run them over made-up call
// records.
sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
// Branch offsets count from the next instruction: 0 falls through, 1 skips one.
sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

// Returns 0: in the check table just a valid ending, in the interpreter table the answer of the
// branch that must not be taken.
const sock_filter RET0 = S(BPF_RET | BPF_K, 0);
// Returns the accumulator, which makes the result of the steps before it visible.
const sock_filter RETA = S(BPF_RET | BPF_A, 0);

// A row that the classic check refuses has 0 in seccomp, and that value is not compared.
struct check_case {
    const char *what;
    prog p;
    int classic;  // bpf_check_classic
    int seccomp;  // seccomp_check_filter, when the classic check passed
};

TEST(BpfClassic, LoadTimeChecks)
{
    // In a program of three, JA 1 at index 0 lands on index 2, the last one, while JA 2 would land
    // on 3. In the row stored on one branch only, the false branch skips the store at index 1 and
    // reads scratch word 2 unset; in the next row both paths pass a store before they meet at
    // index 4.
    const check_case cases[] = {
        {"return only", {RET0}, 0, 0},
        {"last is no return", {S(BPF_LD | BPF_IMM, 1)}, -EINVAL, 0},
        {"return X is no classic opcode", {S(BPF_RET | BPF_X, 0)}, -EINVAL, 0},
        {"unknown opcode", {S(0xff, 0), RET0}, -EINVAL, 0},
        {"division by constant zero", {S(BPF_ALU | BPF_DIV | BPF_K, 0), RET0}, -EINVAL, 0},
        {"modulo by constant zero", {S(BPF_ALU | BPF_MOD | BPF_K, 0), RET0}, -EINVAL, 0},
        {"division by X", {S(BPF_ALU | BPF_DIV | BPF_X, 0), RET0}, 0, 0},
        {"shift by 31", {S(BPF_ALU | BPF_LSH | BPF_K, 31), RET0}, 0, 0},
        {"shift by 32", {S(BPF_ALU | BPF_RSH | BPF_K, 32), RET0}, -EINVAL, 0},
        {"jump to the last", {S(BPF_JMP | BPF_JA, 1), RET0, RET0}, 0, 0},
        {"jump past the end", {S(BPF_JMP | BPF_JA, 2), RET0, RET0}, -EINVAL, 0},
        {"true branch past the end", {J(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0), RET0}, -EINVAL, 0},
        {"false branch past the end", {J(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), RET0}, -EINVAL, 0},
        {"scratch word 16", {S(BPF_ST, 16), RET0}, -EINVAL, 0},
        {"scratch read before a store", {S(BPF_LD | BPF_MEM, 3), RETA}, -EINVAL, 0},
        {"scratch stored then read", {S(BPF_ST, 3), S(BPF_LDX | BPF_MEM, 3), RETA}, 0, 0},
        {"stored on one branch only",
         {J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), S(BPF_ST, 2), S(BPF_LD | BPF_MEM, 2), RETA},
         -EINVAL, 0},
        {"stored on both branches",
         {J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2), S(BPF_ST, 2), S(BPF_JMP | BPF_JA, 1), S(BPF_STX, 2),
          S(BPF_LD | BPF_MEM, 2), RETA},
         0, 0},
        {"ancillary load", {S(BPF_LD | BPF_W | BPF_ABS, (u32)SKF_AD_OFF), RETA}, -EINVAL, 0},
        {"word load of nr", {S(BPF_LD | BPF_W | BPF_ABS, 0), RETA}, 0, 0},
        {"word load of the last argument's high half", {S(BPF_LD | BPF_W | BPF_ABS, 60), RETA}, 0, 0},
        {"word load past seccomp_data", {S(BPF_LD | BPF_W | BPF_ABS, 64), RETA}, 0, -EINVAL},
        {"unaligned word load", {S(BPF_LD | BPF_W | BPF_ABS, 2), RETA}, 0, -EINVAL},
        {"half-word load", {S(BPF_LD | BPF_H | BPF_ABS, 0), RETA}, 0, -EINVAL},
        {"byte load", {S(BPF_LD | BPF_B | BPF_ABS, 0), RETA}, 0, -EINVAL},
        {"indirect load", {S(BPF_LD | BPF_W | BPF_IND, 0), RETA}, 0, -EINVAL},
        {"header length load", {S(BPF_LDX | BPF_B | BPF_MSH, 0), RETA}, 0, -EINVAL},
        {"length loads", {S(BPF_LD | BPF_W | BPF_LEN, 0), S(BPF_LDX | BPF_W | BPF_LEN, 0), RETA}, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bpf_check_classic(c.p.data(), (unsigned)c.p.size()), c.classic) << c.what;
        // Mirrors seccomp_filter_create, which applies the seccomp rules only after the classic
        // check has passed.
        if (c.classic == 0) {
            EXPECT_EQ(seccomp_check_filter(c.p.data(), (unsigned)c.p.size()), c.seccomp) << c.what;
        }
    }
    EXPECT_EQ(bpf_check_classic(nullptr, 0), -EINVAL);
    // The length limit from both sides: BPF_MAXINSNS itself is allowed, one more is not.
    prog longest(BPF_MAXINSNS, RET0), too_long(BPF_MAXINSNS + 1, RET0);
    EXPECT_EQ(bpf_check_classic(longest.data(), BPF_MAXINSNS), 0);
    EXPECT_EQ(bpf_check_classic(too_long.data(), BPF_MAXINSNS + 1), -EINVAL);
}

// want is the word the program returns when run over the eight bytes that all rows share.
struct run_case {
    const char *what;
    prog p;
    u32 want;
};

TEST(BpfClassic, Interpreter)
{
    // A small packet: bytes 0..7.
    const u8 data[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x45, 0xf0};
    // Short builders for the rows: imm loads the accumulator and ximm loads X; alu works with a
    // constant and alux with X.
    auto imm = [](u32 v) { return S(BPF_LD | BPF_IMM, v); };
    auto ximm = [](u32 v) { return S(BPF_LDX | BPF_IMM, v); };
    auto alu = [](u16 op, u32 k) { return S(BPF_ALU | op | BPF_K, k); };
    auto alux = [](u16 op) { return S(BPF_ALU | op | BPF_X, 0); };
    // Some rows by hand: the header length takes the low half of byte 6, 0x45, times four, which
    // is 20. The indirect load adds X, 2, to its offset 2 and reads bytes 4 and 5 as 0x9abc. A
    // word load at 5 would need byte 8, so the program ends with 0 and does not reach its return
    // of 9.
    const run_case cases[] = {
        {"constant", {S(BPF_RET | BPF_K, 77)}, 77},
        {"add", {imm(5), alu(BPF_ADD, 7), RETA}, 12},
        {"sub wraps", {imm(5), alu(BPF_SUB, 7), RETA}, 0xfffffffe},
        {"mul", {imm(6), alu(BPF_MUL, 7), RETA}, 42},
        {"div", {imm(43), alu(BPF_DIV, 7), RETA}, 6},
        {"mod", {imm(43), alu(BPF_MOD, 7), RETA}, 1},
        {"div by X zero ends with 0", {imm(43), ximm(0), alux(BPF_DIV), S(BPF_RET | BPF_K, 9)}, 0},
        {"mod by X zero ends with 0", {imm(43), ximm(0), alux(BPF_MOD), S(BPF_RET | BPF_K, 9)}, 0},
        {"and or xor", {imm(0xf0f0), alu(BPF_AND, 0xff00), alu(BPF_OR, 1), alu(BPF_XOR, 0x8000), RETA}, 0x7001},
        {"shifts", {imm(1), alu(BPF_LSH, 31), alu(BPF_RSH, 4), RETA}, 0x08000000},
        {"shift by X", {imm(0x80), ximm(3), alux(BPF_RSH), RETA}, 0x10},
        {"neg", {imm(1), S(BPF_ALU | BPF_NEG, 0), RETA}, 0xffffffff},
        {"tax txa", {imm(9), S(BPF_MISC | BPF_TAX, 0), imm(0), S(BPF_MISC | BPF_TXA, 0), RETA}, 9},
        {"scratch", {imm(4), S(BPF_ST, 15), imm(0), S(BPF_LDX | BPF_MEM, 15), S(BPF_MISC | BPF_TXA, 0), RETA}, 4},
        {"word load is big-endian", {S(BPF_LD | BPF_W | BPF_ABS, 0), RETA}, 0x12345678},
        {"half-word load", {S(BPF_LD | BPF_H | BPF_ABS, 2), RETA}, 0x5678},
        {"byte load", {S(BPF_LD | BPF_B | BPF_ABS, 7), RETA}, 0xf0},
        {"load past the end ends with 0", {S(BPF_LD | BPF_W | BPF_ABS, 5), S(BPF_RET | BPF_K, 9)}, 0},
        {"indirect load", {ximm(2), S(BPF_LD | BPF_H | BPF_IND, 2), RETA}, 0x9abc},
        {"header length", {S(BPF_LDX | BPF_B | BPF_MSH, 6), S(BPF_MISC | BPF_TXA, 0), RETA}, 20},
        {"length", {S(BPF_LD | BPF_W | BPF_LEN, 0), RETA}, 8},
        {"jeq taken", {imm(3), J(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 1},
        {"jeq not taken", {imm(4), J(BPF_JMP | BPF_JEQ | BPF_K, 3, 0, 1), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 2},
        {"jgt is unsigned", {imm(0x80000000), J(BPF_JMP | BPF_JGT | BPF_K, 1, 0, 1), S(BPF_RET | BPF_K, 1), RET0}, 1},
        {"jge equal", {imm(5), ximm(5), J(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 1), S(BPF_RET | BPF_K, 1), RET0}, 1},
        {"jset", {imm(6), J(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 0), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 1},
        {"ja", {S(BPF_JMP | BPF_JA, 1), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 2)}, 2},
    };
    for (const auto &c : cases) {
        // ASSERT rather than EXPECT: a program that fails the check must not reach the
        // interpreter.
        ASSERT_EQ(bpf_check_classic(c.p.data(), (unsigned)c.p.size()), 0) << c.what;
        EXPECT_EQ(bpf_run_classic(c.p.data(), data, sizeof data), c.want) << c.what;
    }
}

// Loads p as a filter. The caller owns the one reference and must put it; a refused program gives
// null, with the reason in err if a place for it was passed.
seccomp_filter *make(const prog &p, int *err = nullptr)
{
    int e;
    seccomp_filter *f = seccomp_filter_create(p.data(), (unsigned)p.size(), &e);
    if (err)
        *err = e;
    return f;
}

// A filter answering `ret` when the word at `off` equals `value`, else allow.
prog match_word(u32 off, u32 value, u32 ret)
{
    // On a match, jt 0 falls through to the return of ret; otherwise jf 1 skips it and lands on
    // ALLOW.
    return {S(BPF_LD | BPF_W | BPF_ABS, off), J(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), S(BPF_RET | BPF_K, ret),
            S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
}

seccomp_data call(int nr, u32 arg0 = 0, u32 pc = 0x10000)
{
    seccomp_data sd;
    // Clears the whole record, so that the fields not set here, the other arguments among them,
    // read as 0 in a filter.
    memset(&sd, 0, sizeof sd);
    sd.nr = nr;
    sd.arch = AUDIT_ARCH_ARM;
    sd.instruction_pointer = pc;
    sd.args[0] = arg0;
    return sd;
}

TEST(Seccomp, DataLayoutAsFiltersSeeIt)
{
    // Each row gives the byte offset of a word and the value a filter should find there. Arguments
    // are 64 bits wide, so the first takes offsets 16 and 20, and its high half is 0 because call
    // passes only 32 bits.
    struct {
        u32 off, value;
        seccomp_data sd;
    } cases[] = {
        {0, 20, call(20)},                     // nr
        {4, 0x40000028, call(20)},             // arch
        {8, 0x12340, call(20, 0, 0x12340)},    // instruction pointer, low half
        {16, 0xdeadbeef, call(20, 0xdeadbeef)}, // first argument, low half
        {20, 0, call(20, 0xdeadbeef)},          // its high half
    };
    for (auto &c : cases) {
        seccomp_filter *f = make(match_word(c.off, c.value, SECCOMP_RET_ERRNO | 1));
        ASSERT_NE(f, nullptr);
        const seccomp_filter *m;
        EXPECT_EQ(seccomp_run_filters(f, &c.sd, &m), SECCOMP_RET_ERRNO | 1) << c.off;
        EXPECT_EQ(m, f);
        seccomp_data other = c.sd;
        // 0x5a5a5a5a equals none of the expected values, so the answer has to turn to ALLOW if the
        // filter really looks at this word.
        memset((u8 *)&other + c.off, 0x5a, 4);
        EXPECT_EQ(seccomp_run_filters(f, &other, &m), SECCOMP_RET_ALLOW) << c.off;
        seccomp_filter_put(f);
    }
}

TEST(Seccomp, PrecedenceAcrossTheChain)
{
    // Oldest first: each filter answers one action for every call.
    const u32 order[] = {SECCOMP_RET_ALLOW, SECCOMP_RET_LOG, SECCOMP_RET_TRACE, SECCOMP_RET_USER_NOTIF,
                         SECCOMP_RET_ERRNO | 5, SECCOMP_RET_TRAP | 6, SECCOMP_RET_KILL_THREAD, SECCOMP_RET_KILL_PROCESS};
    seccomp_filter *chain = nullptr;
    seccomp_data sd = call(39);
    for (u32 ret : order) {
        seccomp_filter *f = make({S(BPF_RET | BPF_K, ret)});
        ASSERT_EQ(seccomp_filter_attach(f, chain), 0);
        // Attaching took a reference on the old chain, so the loop gives up its own here and the
        // older filters live on through f. The first round passes null, which seccomp_filter_put
        // accepts.
        seccomp_filter_put(chain);
        chain = f;
        const seccomp_filter *m;
        // Each newer filter's action outranks all older ones.
        EXPECT_EQ(seccomp_run_filters(chain, &sd, &m), ret);
        EXPECT_EQ(m, chain);
    }
    EXPECT_EQ(seccomp_chain_count(chain), 8);
    // The last reference from outside: all eight filters go.
    seccomp_filter_put(chain);

    // Reversed: the oldest kill outranks everything added later; among
    // equal actions the newest filter's data wins.
    seccomp_filter *a = make({S(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 1)});
    seccomp_filter *b = make({S(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | 2)});
    seccomp_filter *c = make({S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)});
    ASSERT_EQ(seccomp_filter_attach(b, a), 0);
    ASSERT_EQ(seccomp_filter_attach(c, b), 0);
    const seccomp_filter *m;
    // c runs first and allows; b's errno outranks that, and a's equal action does not displace b,
    // so the data is 2.
    EXPECT_EQ(seccomp_run_filters(c, &sd, &m), SECCOMP_RET_ERRNO | 2);
    EXPECT_EQ(m, b);
    EXPECT_TRUE(seccomp_is_ancestor(a, c));
    EXPECT_TRUE(seccomp_is_ancestor(nullptr, c));
    EXPECT_FALSE(seccomp_is_ancestor(c, a));
    // a and b stay alive through the links: b holds a, and c holds b.
    seccomp_filter_put(a);
    seccomp_filter_put(b);
    seccomp_filter_put(c); // frees the whole chain (the leak checker sees it)
}

TEST(Seccomp, UnknownActionsKillTheProcess)
{
    EXPECT_EQ(seccomp_action(0x00010000), SECCOMP_RET_KILL_PROCESS);
    // The data bits are masked off before the lookup, so even a full data part leaves a plain
    // errno action.
    EXPECT_EQ(seccomp_action(SECCOMP_RET_ERRNO | 0xffff), SECCOMP_RET_ERRNO);
    EXPECT_TRUE(seccomp_action_known(SECCOMP_RET_LOG));
    // The lookup itself compares the full value: one data bit is enough to miss.
    EXPECT_FALSE(seccomp_action_known(SECCOMP_RET_LOG | 1));
    EXPECT_FALSE(seccomp_action_known(0x7ffe0000));
}

TEST(Seccomp, ChainLengthLimit)
{
    // Seven full filters count 7 * (4096 + 4) = 28700; a new one may add
    // up to 4068 instructions for 32768 in all.
    prog full(BPF_MAXINSNS, S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    seccomp_filter *chain = nullptr;
    for (int i = 0; i < 7; i++) {
        seccomp_filter *f = make(full);
        ASSERT_EQ(seccomp_filter_attach(f, chain), 0);
        seccomp_filter_put(chain);
        chain = f;
    }
    // 28700 + 4068 is exactly 32768 and passes; 4069 makes 32769.
    prog fits(4068, S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)), over(4069, S(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    seccomp_filter *f1 = make(fits), *f2 = make(over);
    // The refused attach comes first. It takes no reference, so f1 can still join the same chain,
    // and putting f2 frees f2 alone.
    EXPECT_EQ(seccomp_filter_attach(f2, chain), -ENOMEM);
    EXPECT_EQ(seccomp_filter_attach(f1, chain), 0);
    EXPECT_EQ(seccomp_chain_count(f1), 8);
    seccomp_filter_put(f2);
    seccomp_filter_put(f1);
    // f1 has already dropped its reference on the chain, so this put frees the seven full filters.
    seccomp_filter_put(chain);

    // A half-word load passes the classic check but not the seccomp rules, so this error shows
    // that the second check ran.
    int err = 0;
    EXPECT_EQ(make({S(BPF_LD | BPF_H | BPF_ABS, 0), RETA}, &err), nullptr);
    EXPECT_EQ(err, -EINVAL);
}

TEST(Seccomp, StrictModeCalls)
{
    for (int nr : {1, 3, 4, 119, 173})
        EXPECT_TRUE(seccomp_strict_allowed(nr)) << nr;
    // 0, 2 and 5 sit right beside allowed numbers.
    for (int nr : {0, 2, 5, 20, 248, 383})
        EXPECT_FALSE(seccomp_strict_allowed(nr)) << nr;
}

TEST(Seccomp, ActionsLoggedText)
{
    EXPECT_STREQ(seccomp_actions_avail, "kill_process kill_thread trap errno user_notif trace log allow");
    char buf[128];
    // The flags are given out of order, yet the names come in table order: 12 + 1 + 4 + 1 + 3 = 21
    // characters.
    EXPECT_EQ(seccomp_actions_format(SECCOMP_LOG_TRAP | SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_LOG, buf, sizeof buf), 21);
    EXPECT_STREQ(buf, "kill_process trap log");
    EXPECT_EQ(seccomp_actions_format(0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // The rows mix blanks, tabs and newlines, take empty text as nothing logged, refuse allow even
    // beside a valid name, and try near misses of real names.
    struct {
        const char *text;
        int ret;
        u32 bits;
    } cases[] = {
        {"kill_process trap log\n", 0, SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_TRAP | SECCOMP_LOG_LOG},
        {"  errno\ttrace ", 0, SECCOMP_LOG_ERRNO | SECCOMP_LOG_TRACE},
        {"", 0, 0},
        {"\n", 0, 0},
        {"allow", -EINVAL, 0},
        {"log allow", -EINVAL, 0},
        {"kill", -EINVAL, 0},
        {"errnox", -EINVAL, 0},
    };
    for (auto &c : cases) {
        // Starts from a marker, so that a parse that succeeds without writing a result would show
        // up in the rows that expect 0.
        u32 bits = 0xdead;
        EXPECT_EQ(seccomp_actions_parse(c.text, strlen(c.text), &bits), c.ret) << c.text;
        if (!c.ret) {
            EXPECT_EQ(bits, c.bits) << c.text;
        }
    }
}

} // namespace
