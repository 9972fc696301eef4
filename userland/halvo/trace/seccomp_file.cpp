/*
 * Turns a JSON seccomp filter into a classic BPF program and installs it on the calling thread.
 * The data goes one way: parse_members checks the JSON and fills a seccomp_policy,
 * seccomp_policy_compile writes that out through bpf_asm, and seccomp_install hands the
 * instructions to the kernel. seccomp_install_file runs these steps in order and stops at the
 * first that fails. A change of the default action for the tracer has to come before compiling,
 * because the program carries its own copy of the action values.
 */
#include "seccomp_file.h"

#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// with_errno marks the actions whose low 16 bits carry an errno; for the others a given errnoRet
// is dropped. SCMP_ACT_ERROR gives the same action as SCMP_ACT_ERRNO.
const struct {
    const char *name;
    uint32_t value;
    bool with_errno;
} actions[] = {
    {"SCMP_ACT_KILL", SECCOMP_RET_KILL_THREAD, false},
    {"SCMP_ACT_KILL_PROCESS", SECCOMP_RET_KILL_PROCESS, false},
    {"SCMP_ACT_TRAP", SECCOMP_RET_TRAP, false},
    {"SCMP_ACT_ERRNO", SECCOMP_RET_ERRNO, true},
    {"SCMP_ACT_ERROR", SECCOMP_RET_ERRNO, true},
    {"SCMP_ACT_TRACE", SECCOMP_RET_TRACE, false},
    {"SCMP_ACT_ALLOW", SECCOMP_RET_ALLOW, false},
    {"SCMP_ACT_LOG", SECCOMP_RET_LOG, false},
};

const struct {
    const char *name;
    seccomp_op op;
} ops[] = {
    {"SCMP_CMP_NE", SECCOMP_CMP_NE},         {"SCMP_CMP_LT", SECCOMP_CMP_LT},
    {"SCMP_CMP_LE", SECCOMP_CMP_LE},         {"SCMP_CMP_EQ", SECCOMP_CMP_EQ},
    {"SCMP_CMP_GE", SECCOMP_CMP_GE},         {"SCMP_CMP_GT", SECCOMP_CMP_GT},
    {"SCMP_CMP_MASKED_EQ", SECCOMP_CMP_MASKED_EQ},
};

// The width of a parsed number may differ with its size, so each integer type counts. Callers then
// read the value with blobmsg_cast_s64, whatever the width.
bool is_integer(blob_attr *a)
{
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_INT8:
    case BLOBMSG_TYPE_INT16:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT64:
        return true;
    default:
        return false;
    }
}

// Appends to args as it goes, so after a failure the list may hold the conditions read before the
// bad one.
bool parse_args(blob_attr *list, std::vector<seccomp_arg> &args)
{
    // The enum values index both pol and tb, so their order must match the entries of pol.
    enum { A_INDEX, A_VALUE, A_VALUE_TWO, A_OP, __A_MAX };
    // The number fields are left untyped here and checked with is_integer, since a policy entry
    // can name only one type. An op that is not a string comes out of the parse as null and is
    // refused as missing.
    static const blobmsg_policy pol[__A_MAX] = {
        {"index", BLOBMSG_TYPE_UNSPEC},
        {"value", BLOBMSG_TYPE_UNSPEC},
        {"valueTwo", BLOBMSG_TYPE_UNSPEC},
        {"op", BLOBMSG_TYPE_STRING},
    };
    if (blobmsg_type(list) != BLOBMSG_TYPE_ARRAY) {
        ULOG_ERR("jail: seccomp args must be a list\n");
        return false;
    }
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, list, rem) {
        blob_attr *tb[__A_MAX];
        if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE) {
            ULOG_ERR("jail: seccomp args must be objects\n");
            return false;
        }
        blobmsg_parse_attr(pol, __A_MAX, tb, cur);
        if (!tb[A_INDEX] || !is_integer(tb[A_INDEX]) || !tb[A_VALUE] || !is_integer(tb[A_VALUE]) ||
            (tb[A_VALUE_TWO] && !is_integer(tb[A_VALUE_TWO])) || !tb[A_OP]) {
            ULOG_ERR("jail: seccomp args need index, value and op\n");
            return false;
        }
        seccomp_arg a;
        int64_t index = blobmsg_cast_s64(tb[A_INDEX]);
        // A system call has at most six arguments, so 0 to 5 are the valid indexes; a larger one
        // would make emit_arg load past the argument words.
        if (index < 0 || index > 5) {
            ULOG_ERR("jail: seccomp arg index %lld out of range\n", (long long)index);
            return false;
        }
        a.index = unsigned(index);
        // The cast keeps the bit pattern: -1 in the file becomes 0xffffffffffffffff.
        a.value = uint64_t(blobmsg_cast_s64(tb[A_VALUE]));
        a.value_two = tb[A_VALUE_TWO] ? uint64_t(blobmsg_cast_s64(tb[A_VALUE_TWO])) : 0;
        const char *op = blobmsg_get_string(tb[A_OP]);
        bool found = false;
        for (auto &o : ops)
            if (!strcmp(o.name, op)) {
                a.op = o.op;
                found = true;
            }
        if (!found) {
            ULOG_ERR("jail: unknown seccomp op %s\n", op);
            return false;
        }
        args.push_back(a);
    }
    return true;
}

// A small assembler: jumps name labels, resolved once the program is whole.
class bpf_asm {
public:
    static constexpr int next = -1; // fall through to the next instruction

    // Labels are numbered from 0, so they never collide with next. The position stays -1 until
    // bind, which lets offset tell a label that was never placed.
    int label()
    {
        pos_.push_back(-1);
        return int(pos_.size()) - 1;
    }
    // Places the label at the instruction that will be added next.
    void bind(int l) { pos_[l] = int(ins_.size()); }
    void stmt(uint16_t code, uint32_t k) { ins_.push_back({{code, 0, 0, k}, next, next}); }
    void jump(uint16_t op, uint32_t k, int jt, int jf)
    {
        ins_.push_back({{uint16_t(BPF_JMP | op | BPF_K), 0, 0, k}, jt, jf});
    }
    void load(uint32_t off) { stmt(BPF_LD | BPF_W | BPF_ABS, off); }
    void ret(uint32_t action) { stmt(BPF_RET | BPF_K, action); }

    // Resolves the labels of each jump and copies the program to out. It fails when a jump cannot
    // be encoded or the program exceeds the kernel's instruction limit; out is then not fit for
    // use.
    bool finish(std::vector<sock_filter> &out)
    {
        out.clear();
        for (size_t i = 0; i < ins_.size(); i++) {
            sock_filter f = ins_[i].f;
            if (!offset(i, ins_[i].jt, f.jt) || !offset(i, ins_[i].jf, f.jf))
                return false;
            out.push_back(f);
        }
        return out.size() <= BPF_MAXINSNS;
    }

private:
    struct item {
        sock_filter f;
        int jt, jf;
    };
    bool offset(size_t i, int l, uint8_t &off)
    {
        if (l == next) {
            off = 0;
            return true;
        }
        // BPF counts a jump from the instruction after it: from instruction 1 to a label at 3 the
        // offset is 3 - 1 - 1 = 1. The field has eight bits and cannot go backwards, so only 0 to
        // 255 fit.
        long d = long(pos_[l]) - long(i) - 1;
        if (pos_[l] < 0 || d < 0 || d > 255)
            return false;
        off = uint8_t(d);
        return true;
    }
    std::vector<item> ins_;
    std::vector<int> pos_;
};

// Code that falls through to `pass` when the argument meets its condition
// and jumps to `fail` otherwise. Words are little-endian: low word first.
void emit_arg(bpf_asm &a, const seccomp_arg &arg, bool wide, int pass, int fail)
{
    const int N = bpf_asm::next;
    // Each argument takes eight bytes in seccomp_data, on 32-bit machines too. Argument 2 has its
    // low word 16 bytes after the first argument and its high word at 20.
    uint32_t lo = SECCOMP_DATA_ARG + 8 * arg.index, hi = lo + 4;
    uint32_t vl = uint32_t(arg.value), vh = uint32_t(arg.value >> 32);
    uint32_t wl = uint32_t(arg.value_two), wh = uint32_t(arg.value_two >> 32);
    // BPF compares 32 bits at a time, so the high words are tested first. They settle the result
    // unless they are equal (for the masked test, unless they match); only then does the low word
    // count.
    if (wide) {
        a.load(hi);
        switch (arg.op) {
        case SECCOMP_CMP_EQ: a.jump(BPF_JEQ, vh, N, fail); break;
        case SECCOMP_CMP_NE: a.jump(BPF_JEQ, vh, N, pass); break;
        case SECCOMP_CMP_GT:
        case SECCOMP_CMP_GE:
            // For "greater than 0xffffffff" and the argument 0x100000000, vh is 0 and the loaded
            // word is 1, so the condition holds at once. A smaller high word fails at the second
            // jump.
            a.jump(BPF_JGT, vh, pass, N);
            a.jump(BPF_JEQ, vh, N, fail);
            break;
        case SECCOMP_CMP_LT:
        case SECCOMP_CMP_LE:
            a.jump(BPF_JGT, vh, fail, N);
            a.jump(BPF_JEQ, vh, N, pass);
            break;
        case SECCOMP_CMP_MASKED_EQ:
            // The masked test asks whether (argument & value) == value_two. The AND overwrites the
            // accumulator, which is harmless because the low word is loaded afresh below.
            a.stmt(BPF_ALU | BPF_AND | BPF_K, vh);
            a.jump(BPF_JEQ, wh, N, fail);
            break;
        }
    }
    a.load(lo);
    switch (arg.op) {
    case SECCOMP_CMP_EQ: a.jump(BPF_JEQ, vl, pass, fail); break;
    case SECCOMP_CMP_NE: a.jump(BPF_JEQ, vl, fail, pass); break;
    case SECCOMP_CMP_GT: a.jump(BPF_JGT, vl, pass, fail); break;
    case SECCOMP_CMP_GE: a.jump(BPF_JGE, vl, pass, fail); break;
    // Classic BPF has no "less than" jump, so LT and LE use the opposite test with the targets
    // swapped.
    case SECCOMP_CMP_LT: a.jump(BPF_JGE, vl, fail, pass); break;
    case SECCOMP_CMP_LE: a.jump(BPF_JGT, vl, fail, pass); break;
    case SECCOMP_CMP_MASKED_EQ:
        a.stmt(BPF_ALU | BPF_AND | BPF_K, vl);
        a.jump(BPF_JEQ, wl, pass, fail);
        break;
    }
}

} // namespace

seccomp_target seccomp_target_native()
{
#if defined(__arm__)
    return {AUDIT_ARCH_ARM, false, false};
#elif defined(__x86_64__)
    return {AUDIT_ARCH_X86_64, true, true};
#else
#error "no seccomp target for this machine"
#endif
}

// Leaves action untouched when the name is unknown.
bool seccomp_action_parse(const char *name, int errno_ret, uint32_t &action)
{
    for (auto &a : actions)
        if (!strcmp(a.name, name)) {
            // The errno is cut to the data bits so that it cannot spill into the action bits:
            // ERRNO with 13 gives SECCOMP_RET_ERRNO | 13.
            action = a.value | (a.with_errno ? uint32_t(errno_ret) & SECCOMP_RET_DATA : 0);
            return true;
        }
    return false;
}

namespace {

// Takes the bare members of the filter object, so that a whole file and an object nested in
// another message share one parser. A false return can leave policy partly filled.
bool parse_members(void *data, unsigned len, const syscall_table &table, seccomp_policy &policy)
{
    enum { P_DEFAULT, P_ARCHES, P_SYSCALLS, __P_MAX };
    static const blobmsg_policy pol[__P_MAX] = {
        {"defaultAction", BLOBMSG_TYPE_STRING},
        {"architectures", BLOBMSG_TYPE_ARRAY},
        {"syscalls", BLOBMSG_TYPE_ARRAY},
    };
    enum { S_NAMES, S_ACTION, S_ERRNO, S_ARGS, __S_MAX };
    // errnoRet and args are untyped on purpose. With a type given, a value of the wrong type would
    // look like a missing one: the rule would lose its conditions and match every call of that
    // name, instead of being refused.
    static const blobmsg_policy spol[__S_MAX] = {
        {"names", BLOBMSG_TYPE_ARRAY},
        {"action", BLOBMSG_TYPE_STRING},
        {"errnoRet", BLOBMSG_TYPE_UNSPEC},
        {"args", BLOBMSG_TYPE_UNSPEC},
    };
    blob_attr *tb[__P_MAX];
    blobmsg_parse(pol, __P_MAX, tb, data, len);
    // Rules from an earlier parse into the same object must not stay in force.
    policy = seccomp_policy();
    if (!tb[P_DEFAULT] || !tb[P_SYSCALLS]) {
        ULOG_ERR("jail: seccomp filter needs defaultAction and syscalls\n");
        return false;
    }
    const char *def = blobmsg_get_string(tb[P_DEFAULT]);
    if (!seccomp_action_parse(def, EPERM, policy.default_action)) {
        ULOG_ERR("jail: unknown seccomp action %s\n", def);
        return false;
    }
    blob_attr *cur;
    size_t rem;
    // The list is optional and only its form is checked. The architecture the program accepts
    // comes from the seccomp_target given to seccomp_policy_compile.
    blobmsg_for_each_attr(cur, tb[P_ARCHES], rem) {
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING || strncmp(blobmsg_get_string(cur), "SCMP_ARCH_", 10)) {
            ULOG_ERR("jail: bad seccomp architecture\n");
            return false;
        }
    }
    blobmsg_for_each_attr(cur, tb[P_SYSCALLS], rem) {
        blob_attr *sb[__S_MAX];
        if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE) {
            ULOG_ERR("jail: seccomp syscalls must be objects\n");
            return false;
        }
        blobmsg_parse_attr(spol, __S_MAX, sb, cur);
        if (!sb[S_NAMES] || !sb[S_ACTION] || (sb[S_ERRNO] && !is_integer(sb[S_ERRNO]))) {
            ULOG_ERR("jail: seccomp syscalls need names and action\n");
            return false;
        }
        seccomp_rule rule;
        const char *act = blobmsg_get_string(sb[S_ACTION]);
        int errno_ret = sb[S_ERRNO] ? int(blobmsg_cast_s64(sb[S_ERRNO])) : EPERM;
        if (!seccomp_action_parse(act, errno_ret, rule.action)) {
            ULOG_ERR("jail: unknown seccomp action %s\n", act);
            return false;
        }
        if (sb[S_ARGS] && !parse_args(sb[S_ARGS], rule.args))
            return false;
        blob_attr *n;
        size_t nrem;
        blobmsg_for_each_attr(n, sb[S_NAMES], nrem) {
            if (blobmsg_type(n) != BLOBMSG_TYPE_STRING) {
                ULOG_ERR("jail: seccomp names must be strings\n");
                return false;
            }
            long nr = syscall_table_lookup(table, blobmsg_get_string(n));
            if (nr < 0)
                continue; // a call this machine does not have
            rule.nrs.push_back(nr);
        }
        // A rule whose names are all unknown here would produce no instructions, so it is dropped.
        if (!rule.nrs.empty())
            policy.rules.push_back(std::move(rule));
    }
    return true;
}

} // namespace

bool seccomp_policy_parse(blob_attr *obj, const syscall_table &table, seccomp_policy &policy)
{
    if (!obj || blobmsg_type(obj) != BLOBMSG_TYPE_TABLE) {
        ULOG_ERR("jail: seccomp filter must be an object\n");
        return false;
    }
    return parse_members(blobmsg_data(obj), unsigned(blobmsg_len(obj)), table, policy);
}

// The members of the file's top object lie directly in the buffer, so they go to parse_members
// without the object check of seccomp_policy_parse. The buffer is freed on failure as well.
bool seccomp_policy_load(const char *file, const syscall_table &table, seccomp_policy &policy)
{
    blob_buf b = {};
    blobmsg_buf_init(&b);
    bool ok = blobmsg_add_json_from_file(&b, file);
    if (!ok)
        ULOG_ERR("jail: failed to load %s\n", file);
    else
        ok = parse_members(blob_data(b.head), unsigned(blob_len(b.head)), table, policy);
    blob_buf_free(&b);
    return ok;
}

void seccomp_policy_trace_refused(seccomp_policy &policy)
{
    // ALLOW and LOG let the call run, so there is no refusal to report. Actions of the file's own
    // rules are not changed.
    if (policy.default_action != SECCOMP_RET_ALLOW && policy.default_action != SECCOMP_RET_LOG)
        policy.default_action = SECCOMP_RET_TRACE;
}

bool seccomp_policy_compile(const seccomp_policy &policy, const seccomp_target &target,
                            std::vector<sock_filter> &prog)
{
    bpf_asm a;
    int arch_ok = a.label();
    a.load(SECCOMP_DATA_ARCH);
    // This test has to come first, since the same number means different calls on different
    // architectures.
    a.jump(BPF_JEQ, target.audit_arch, arch_ok, bpf_asm::next);
    a.ret(SECCOMP_RET_KILL_PROCESS);
    a.bind(arch_ok);
    a.load(SECCOMP_DATA_NR);
    if (target.x32_check) {
        int native = a.label();
        // x32 calls report the same audit architecture as native ones and differ only in this bit
        // of the number, so the architecture test does not catch them.
        a.jump(BPF_JGE, X32_SYSCALL_BIT, bpf_asm::next, native);
        a.ret(SECCOMP_RET_KILL_PROCESS);
        a.bind(native);
    }
    // Tracks whether the accumulator still holds the call number. Argument tests overwrite it, and
    // skip can be reached from any of them, so the number is loaded again before the next
    // comparison. Rules without arguments avoid that extra instruction.
    bool a_is_nr = true;
    for (const seccomp_rule &r : policy.rules) {
        for (long nr : r.nrs) {
            if (!a_is_nr)
                a.load(SECCOMP_DATA_NR);
            int skip = a.label();
            a.jump(BPF_JEQ, uint32_t(nr), bpf_asm::next, skip);
            // All conditions must hold: each one that fails jumps to skip, past the action, and
            // each that passes goes on to the next condition or to the action.
            for (const seccomp_arg &arg : r.args) {
                int pass = a.label();
                emit_arg(a, arg, target.wide_args, pass, skip);
                a.bind(pass);
            }
            a_is_nr = r.args.empty();
            a.ret(r.action);
            a.bind(skip);
        }
    }
    a.ret(policy.default_action);
    // Besides the total length, a single rule with so many conditions that skip lies more than 255
    // instructions away ends here.
    if (!a.finish(prog)) {
        ULOG_ERR("jail: seccomp filter too long\n");
        return false;
    }
    return true;
}

int seccomp_install(std::vector<sock_filter> &prog)
{
    // The cast loses nothing for a program from seccomp_policy_compile, which is at most
    // BPF_MAXINSNS long.
    sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
    // Tried without no_new_privs first, because that flag cannot be cleared again and is inherited
    // by child programs.
    if (!prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0))
        return 0;
    if (errno != EACCES)
        return -1;
    // Without the right to filter a privileged program, the program gives
    // up gaining privileges first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0))
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0);
}

bool seccomp_install_file(const char *file, bool trace_refused)
{
    seccomp_policy policy;
    std::vector<sock_filter> prog;
    if (!seccomp_policy_load(file, syscall_table_native(), policy))
        return false;
    if (trace_refused)
        seccomp_policy_trace_refused(policy);
    if (!seccomp_policy_compile(policy, seccomp_target_native(), prog))
        return false;
    // errno must still be the one from seccomp_install when %m prints it, so no call may come
    // between.
    if (seccomp_install(prog)) {
        ULOG_ERR("jail: failed to install seccomp filter %s: %m\n", file);
        return false;
    }
    return true;
}

// The kernel writes "TracerPid:" followed by 0 when nobody traces the process. If the status file
// cannot be opened the answer is false, and the filter keeps its own default action.
bool seccomp_process_traced()
{
    FILE *f = fopen("/proc/self/status", "re");
    if (!f)
        return false;
    char line[128];
    int tracer = 0;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "TracerPid: %d", &tracer) == 1)
            break;
    fclose(f);
    return tracer > 0;
}
