// Secure computing's filters: the checks a program passes, the chain of
// filters with its length limit, and the run that picks the winning action.
#include <kavro/errno.h>
#include <kavro/seccomp.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

// Checks a program and copies it into a reference-counted filter, links filters from newest to
// oldest through prev, and runs a whole chain over one call record to pick a single answer. A
// filter comes from seccomp_filter_create, joins an existing chain in seccomp_filter_attach and is
// given up with seccomp_filter_put. A link holds a reference on the older filter, so several
// chains can share a tail. The actions table ties an action value to its log bit and name, and
// serves the lookups as well as the text conversions.
struct action_name {
    u32 action;
    u32 log_bit;
    const char *name;
};
// In precedence order.
const action_name actions[] = {
    {SECCOMP_RET_KILL_PROCESS, SECCOMP_LOG_KILL_PROCESS, "kill_process"},
    {SECCOMP_RET_KILL_THREAD, SECCOMP_LOG_KILL_THREAD, "kill_thread"},
    {SECCOMP_RET_TRAP, SECCOMP_LOG_TRAP, "trap"},
    {SECCOMP_RET_ERRNO, SECCOMP_LOG_ERRNO, "errno"},
    {SECCOMP_RET_USER_NOTIF, SECCOMP_LOG_USER_NOTIF, "user_notif"},
    {SECCOMP_RET_TRACE, SECCOMP_LOG_TRACE, "trace"},
    {SECCOMP_RET_LOG, SECCOMP_LOG_LOG, "log"},
    {SECCOMP_RET_ALLOW, SECCOMP_LOG_ALLOW, "allow"},
};

// Does nothing: seccomp_filter_put frees the filter itself once kref_put reports that the last
// reference went.
void filter_release(kref *k)
{
    (void)k;
}

} // namespace

extern "C" {

// Spelled out by hand, so a change to the actions table must be repeated here, order included.
const char seccomp_actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";

bool seccomp_strict_allowed(int nr)
{
    // read, write, exit, sigreturn and rt_sigreturn of the ARM table.
    return nr == 3 || nr == 4 || nr == 1 || nr == 119 || nr == 173;
}

// Opcodes pass only if listed, so BPF_MOD and half-word, byte or indirect loads end in -EINVAL.
// Jump targets, scratch use and the final return are not looked at here; bpf_check_classic has to
// accept the program first.
int seccomp_check_filter(const sock_filter *prog, unsigned int len)
{
    for (unsigned int pc = 0; pc < len; pc++) {
        const sock_filter &f = prog[pc];
        switch (f.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            // With the 64-byte record the last accepted offset is 60: 64 lies past the end, and 2
            // is not a multiple of four.
            if (f.k >= sizeof(seccomp_data) || (f.k & 3))
                return -EINVAL;
            continue;
        case BPF_LD | BPF_W | BPF_LEN:
        case BPF_LDX | BPF_W | BPF_LEN:
        case BPF_RET | BPF_K:
        case BPF_RET | BPF_A:
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_ADD | BPF_X:
        case BPF_ALU | BPF_SUB | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_X:
        case BPF_ALU | BPF_MUL | BPF_K:
        case BPF_ALU | BPF_MUL | BPF_X:
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_AND | BPF_X:
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_OR | BPF_X:
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_X:
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_X:
        case BPF_ALU | BPF_NEG:
        case BPF_LD | BPF_IMM:
        case BPF_LDX | BPF_IMM:
        case BPF_MISC | BPF_TAX:
        case BPF_MISC | BPF_TXA:
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
        case BPF_JMP | BPF_JA:
        case BPF_JMP | BPF_JEQ | BPF_K:
        case BPF_JMP | BPF_JEQ | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X:
        case BPF_JMP | BPF_JGT | BPF_K:
        case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X:
            continue;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

seccomp_filter *seccomp_filter_create(const sock_filter *prog, unsigned int len, int *err)
{
    int r = bpf_check_classic(prog, len);
    if (!r)
        r = seccomp_check_filter(prog, len);
    if (r) {
        *err = r;
        return nullptr;
    }
    // bpf_check_classic has bounded len by now. The zeroed memory leaves prev null, and the copy
    // below lets the caller drop prog.
    auto *f = (seccomp_filter *)kzalloc(sizeof(seccomp_filter) + len * sizeof(sock_filter), GFP_KERNEL);
    if (!f) {
        *err = -ENOMEM;
        return nullptr;
    }
    kref_init(&f->usage);
    f->len = len;
    memcpy(f->insns, prog, len * sizeof(sock_filter));
    *err = 0;
    return f;
}

// Takes a reference of its own on prev, so the caller still has to put the one it holds. On
// failure neither filter is changed.
int seccomp_filter_attach(seccomp_filter *f, seccomp_filter *prev)
{
    unsigned long total = f->len;
    // Each older filter costs four extra: seven of 4096 count 28700, which leaves 4068 for the new
    // one when the limit is 32768.
    for (const seccomp_filter *p = prev; p; p = p->prev)
        total += p->len + 4;
    if (total > SECCOMP_MAX_INSNS_PER_PATH)
        return -ENOMEM;
    seccomp_filter_get(prev);
    f->prev = prev;
    return 0;
}

void seccomp_filter_get(seccomp_filter *f)
{
    if (f)
        kref_get(&f->usage);
}

void seccomp_filter_put(seccomp_filter *f)
{
    // Iterative, so that a long chain does not recurse on the stack.
    while (f && kref_put(&f->usage, filter_release)) {
        // Read before the free. The freed filter's reference on prev is dropped by the next round,
        // and the walk ends at the first filter still in use.
        seccomp_filter *prev = f->prev;
        kfree(f);
        f = prev;
    }
}

bool seccomp_is_ancestor(const seccomp_filter *ancestor, const seccomp_filter *f)
{
    // Having no filter counts as an ancestor of every chain, and the loop makes a filter its own
    // ancestor.
    if (!ancestor)
        return true;
    for (; f; f = f->prev)
        if (f == ancestor)
            return true;
    return false;
}

int seccomp_chain_count(const seccomp_filter *f)
{
    int n = 0;
    for (; f; f = f->prev)
        n++;
    return n;
}

u32 seccomp_action(u32 ret)
{
    // The data bits go first, since the table lookup compares whole values.
    u32 a = ret & SECCOMP_RET_ACTION_FULL;
    return seccomp_action_known(a) ? a : SECCOMP_RET_KILL_PROCESS;
}

u32 seccomp_run_filters(const seccomp_filter *f, const seccomp_data *sd, const seccomp_filter **match)
{
    // Absolute loads read big-endian words: hand the record over as such,
    // so that each word reads as its native value.
    u8 words[sizeof(seccomp_data)];
    const u8 *raw = (const u8 *)sd;
    for (unsigned int i = 0; i < sizeof words; i += 4) {
        u32 w;
        memcpy(&w, raw + i, 4);
        words[i] = (u8)(w >> 24);
        words[i + 1] = (u8)(w >> 16);
        words[i + 2] = (u8)(w >> 8);
        words[i + 3] = (u8)w;
    }
    u32 ret = SECCOMP_RET_ALLOW;
    *match = nullptr;
    // Every filter runs, since an older one may still be stricter. The first result is taken
    // whatever it is; an empty chain leaves ALLOW and a null match.
    for (; f; f = f->prev) {
        u32 cur = bpf_run_classic(f->insns, words, sizeof words);
        // Signed comparison of the actions: KILL_PROCESS is the lowest;
        // among equal actions the newest filter's result stays.
        if (!*match || (s32)(cur & SECCOMP_RET_ACTION_FULL) < (s32)(ret & SECCOMP_RET_ACTION_FULL)) {
            ret = cur;
            *match = f;
        }
    }
    return ret;
}

bool seccomp_action_known(u32 action)
{
    for (const auto &a : actions)
        if (a.action == action)
            return true;
    return false;
}

u32 seccomp_action_log_bit(u32 action)
{
    for (const auto &a : actions)
        if (a.action == action)
            return a.log_bit;
    // Same fallback as in seccomp_action: an unknown value counts as kill_process.
    return SECCOMP_LOG_KILL_PROCESS;
}

int seccomp_actions_format(u32 bits, char *buf, int size)
{
    int n = 0;
    if (size <= 0)
        return 0;
    buf[0] = 0;
    for (const auto &a : actions) {
        if (!(bits & a.log_bit))
            continue;
        // Only whole names go in, and a byte is kept for the terminator: after kill_process (12),
        // trap needs 5 more and so a size of at least 18.
        int l = (int)strlen(a.name) + (n ? 1 : 0);
        if (n + l >= size)
            break;
        if (n)
            buf[n++] = ' ';
        memcpy(buf + n, a.name, strlen(a.name));
        n += (int)strlen(a.name);
        buf[n] = 0;
    }
    return n;
}

int seccomp_actions_parse(const char *text, size_t len, u32 *bits)
{
    // Gathered apart, so that *bits keeps its old value on -EINVAL. Blank text gives 0.
    u32 out = 0;
    size_t i = 0;
    while (i < len) {
        while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
            i++;
        size_t start = i;
        while (i < len && text[i] && text[i] != ' ' && text[i] != '\t' && text[i] != '\n')
            i++;
        if (i == start)
            break;
        bool found = false;
        for (const auto &a : actions) {
            // The length is compared first, so neither kill nor errnox matches a name that shares
            // its beginning.
            if (strlen(a.name) == i - start && !memcmp(a.name, text + start, i - start)) {
                if (a.log_bit == SECCOMP_LOG_ALLOW)
                    return -EINVAL;
                out |= a.log_bit;
                found = true;
            }
        }
        if (!found)
            return -EINVAL;
        if (i < len && !text[i])
            break;
    }
    *bits = out;
    return 0;
}

} // extern "C"
