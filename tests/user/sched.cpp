// The scheduling calls as tables: policies and priorities with their
// errors, inheritance over fork, nice values and their rights, allowed
// CPUs, the round-robin interval, the execution domain, unshare and setns.
// Run as root; prints "N passed, N failed".
#include "check.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" long syscall(long number, ...);

namespace {

// Not a policy but a flag: it is or'ed into the policy number and comes back from
// sched_getscheduler the same way.
constexpr long RESET_ON_FORK = 0x40000000;

long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    // Failures come out as the negative error number, so one column of a table can hold both
    // results and errors. Arguments left out are passed as 0.
    return RAW(syscall(nr, a, b, c, d, e));
}

// Runs `body` in a child and answers its exit status (the child's own
// checks are counted by its own numbers: it exits with a bit per failure).
template <typename F> int in_child(F body)
{
    long pid = fork();
    if (pid == 0)
        _exit(body());
    int st = -1;
    waitpid((int)pid, &st, 0);
    // A child that did not exit normally counts as 255. st starts at -1, which WIFEXITED() also
    // refuses, so a failed wait ends up there too.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

void priority_ranges()
{
    struct row {
        long policy, max, min;
    } rows[] = {{0, 0, 0}, {1, 99, 1}, {2, 99, 1}, {3, 0, 0}, {5, 0, 0}, {6, 0, 0}, {4, -EINVAL, -EINVAL},
                {-1, -EINVAL, -EINVAL}};
    char what[64];
    for (const auto &r : rows) {
        std::snprintf(what, sizeof what, "priority max of policy %ld", r.policy);
        CHECK_EQ(what, sys(NR_sched_get_priority_max, r.policy), r.max);
        std::snprintf(what, sizeof what, "priority min of policy %ld", r.policy);
        CHECK_EQ(what, sys(NR_sched_get_priority_min, r.policy), r.min);
    }
}

void policies()
{
    int prio = 0, bad = 1, big = 100, neg = -1;
    // Only the first row succeeds and leaves policy 3 in force. The ten that follow must fail
    // without side effects, which the policy check after the loop confirms.
    struct row {
        const char *what;
        long pid, policy;
        const int *param;
        long want;
    } rows[] = {
        {"batch with priority 0", 0, 3, &prio, 0},
        {"batch with priority 1", 0, 3, &bad, -EINVAL},
        {"fifo with priority 0", 0, 1, &prio, -EINVAL},
        {"fifo with priority 100", 0, 1, &big, -EINVAL},
        {"round robin with priority -1", 0, 2, &neg, -EINVAL},
        {"policy 4", 0, 4, &prio, -EINVAL},
        {"policy 7", 0, 7, &prio, -EINVAL},
        {"negative policy", 0, -2, &prio, -EINVAL},
        {"negative pid", -1, 0, &prio, -EINVAL},
        {"no parameter", 0, 0, nullptr, -EINVAL},
        {"no such pid", 99999, 0, &prio, -ESRCH},
    };
    for (const auto &r : rows)
        CHECK_EQ(r.what, sys(NR_sched_setscheduler, r.pid, r.policy, (long)r.param), r.want);
    CHECK_EQ("policy after batch", sys(NR_sched_getscheduler, 0), 3);
    CHECK_EQ("getscheduler of a negative pid", sys(NR_sched_getscheduler, -1), -EINVAL);
    CHECK_EQ("getparam without a buffer", sys(NR_sched_getparam, 0, 0), -EINVAL);
    CHECK_EQ("back to normal", sys(NR_sched_setscheduler, 0, 0, (long)&prio), 0);

    // A real-time policy, its priority, and what a child inherits.
    int ten = 10;
    CHECK_EQ("fifo 10 as root", sys(NR_sched_setscheduler, 0, 1, (long)&ten), 0);
    CHECK_EQ("policy fifo", sys(NR_sched_getscheduler, 0), 1);
    int got = -1;
    CHECK_EQ("getparam", sys(NR_sched_getparam, 0, (long)&got), 0);
    CHECK_EQ("fifo priority 10", got, 10);
    int five = 5;
    CHECK_EQ("setparam keeps the policy", sys(NR_sched_setparam, 0, (long)&five), 0);
    CHECK_EQ("policy still fifo", sys(NR_sched_getscheduler, 0), 1);
    // The child reports through its exit status: bit 0 for a wrong policy, bit 1 for a wrong
    // priority, so 3 means both.
    int st = in_child([] {
        int p = -1;
        syscall(NR_sched_getparam, 0, &p);
        return (syscall(NR_sched_getscheduler, 0) == 1 ? 0 : 1) | (p == 5 ? 0 : 2);
    });
    CHECK_EQ("child inherits fifo 5 (1 policy, 2 priority)", st, 0);
    // Preset to 1 so that the zeros expected below must come from the call.
    uint32_t ts[2] = {1, 1};
    CHECK_EQ("fifo interval", sys(NR_sched_rr_get_interval, 0, (long)ts), 0);
    CHECK_EQ("fifo interval is 0 s", ts[0], 0);
    CHECK_EQ("fifo interval is 0 ns", ts[1], 0);
    CHECK_EQ("round robin 5, reset on fork", sys(NR_sched_setscheduler, 0, 2 | RESET_ON_FORK, (long)&five), 0);
    CHECK_EQ("policy shows the flag", sys(NR_sched_getscheduler, 0), 2 | RESET_ON_FORK);
    CHECK_EQ("round-robin interval", sys(NR_sched_rr_get_interval, 0, (long)ts), 0);
    // Seconds and nanoseconds are joined into milliseconds: 0 s and 100000000 ns give 100.
    CHECK_EQ("round-robin interval is 100 ms", (long)ts[0] * 1000 + ts[1] / 1000000, 100);
    // With the flag set, the child starts with policy 0 and priority 0 although its parent runs at
    // round robin 5.
    st = in_child([] {
        int p = -1;
        syscall(NR_sched_getparam, 0, &p);
        return (syscall(NR_sched_getscheduler, 0) == 0 ? 0 : 1) | (p == 0 ? 0 : 2);
    });
    CHECK_EQ("child after reset on fork: normal, priority 0 (1 policy, 2 priority)", st, 0);
    CHECK_EQ("interval of a negative pid", sys(NR_sched_rr_get_interval, -1, (long)ts), -EINVAL);
    CHECK_EQ("interval of no such pid", sys(NR_sched_rr_get_interval, 99999, (long)ts), -ESRCH);
    CHECK_EQ("normal again", sys(NR_sched_setscheduler, 0, 0, (long)&prio), 0);
    CHECK_EQ("yield", sys(NR_sched_yield), 0);
}

// Nice values in a child that drops root: a bit per failed step.
void nice_rules()
{
    // A child does the work because the changed nice value and the dropped user would otherwise
    // stay with this process. The steps build on one another: those up to 5 run as root, those
    // from 7 on as user 65534.
    int st = in_child([] {
        int bad = 0;
        auto step = [&](int bit, long got, long want) {
            if (got != want) {
                std::printf("nice step %d: got %ld, want %ld\n", bit, got, want);
                bad |= 1 << bit;
            }
        };
        step(0, sys(NR_nice, 5), 0);
        step(1, sys(NR_getpriority, 0, 0), 15); // 20 - nice
        // From 5 down to 2, so the next answer is 20 - 2 = 18. Answers are shifted this way to
        // stay positive, which keeps them apart from errors.
        step(2, sys(NR_nice, -3), 0);           // root may lower it
        step(3, sys(NR_getpriority, 0, 0), 18);
        step(4, sys(NR_getpriority, 3, 0), -EINVAL);
        step(5, sys(NR_getpriority, 0, 99999), -ESRCH);
        step(6, sys(NR_setresuid32, 65534, 65534, 65534), 0);
        step(7, sys(NR_nice, -1), -EPERM);
        // The value 0 is below the current 2. setpriority answers EACCES where nice in the step
        // before answers EPERM.
        step(8, sys(NR_setpriority, 0, 0, 0), -EACCES); // better than now
        step(9, sys(NR_setpriority, 0, 1, 5), -EPERM);  // init is root's
        step(10, sys(NR_setpriority, 0, 0, 30), 0);     // cut to 19
        step(11, sys(NR_getpriority, 0, 0), 1);
        step(12, sys(NR_setpriority, 2, 0, 19), 0);     // every task of the user
        step(13, sys(NR_setpriority, 2, 4242, 19), -ESRCH);
        int normal = 0;
        // Priority 0 does not fit policy 1, and that is found before the right to use the policy
        // is looked at; with the valid 1, the missing right shows.
        step(14, sys(NR_sched_setscheduler, 0, 1, (long)&normal), -EINVAL);
        int one = 1;
        step(15, sys(NR_sched_setscheduler, 0, 1, (long)&one), -EPERM); // no real-time limit
        step(16, sys(NR_sched_setscheduler, 1, 0, (long)&normal), -EPERM); // another owner
        return bad;
    });
    CHECK_EQ("nice rules (bits: failed steps)", st, 0);
}

void affinity()
{
    unsigned long mask[32] = {};
    CHECK_EQ("getaffinity length 3", sys(NR_sched_getaffinity, 0, 3, (long)mask), -EINVAL);
    long n = sys(NR_sched_getaffinity, 0, sizeof mask, (long)mask);
    CHECK_EQ("getaffinity answers a size", n > 0 && n <= (long)sizeof mask, 1);
    CHECK_EQ("CPU 0 allowed", mask[0] & 1, 1);
    // mask is overwritten further down, so the original set is kept for the restore at the end,
    // which passes the n bytes the kernel answered with.
    unsigned long saved[32];
    for (int i = 0; i < 32; i++)
        saved[i] = mask[i];
    unsigned long one = 1, none = 0;
    CHECK_EQ("setaffinity none", sys(NR_sched_setaffinity, 0, sizeof one, (long)&none), -EINVAL);
    CHECK_EQ("setaffinity CPU 0", sys(NR_sched_setaffinity, 0, sizeof one, (long)&one), 0);
    sys(NR_sched_yield);
    unsigned int cpu = 99;
    CHECK_EQ("getcpu", sys(NR_getcpu, (long)&cpu, 0, 0), 0);
    CHECK_EQ("runs on CPU 0", cpu, 0);
    // Filled with ones, so a call that writes nothing cannot look like CPU 0 alone.
    for (auto &m : mask)
        m = ~0ul;
    sys(NR_sched_getaffinity, 0, sizeof mask, (long)mask);
    CHECK_EQ("only CPU 0 left", mask[0], 1);
    CHECK_EQ("setaffinity of no such pid", sys(NR_sched_setaffinity, 99999, sizeof one, (long)&one), -ESRCH);
    CHECK_EQ("restore", sys(NR_sched_setaffinity, 0, n, (long)saved), 0);
}

void domains_and_sharing()
{
    // A program runs with the 32-bit address limit (0x0800000) its exec set.
    CHECK_EQ("personality query", sys(NR_personality, 0xffffffff), 0x0800000);
    CHECK_EQ("personality set answers the old one", sys(NR_personality, 0x0840000), 0x0800000);
    CHECK_EQ("personality now", sys(NR_personality, 0xffffffff), 0x0840000);
    CHECK_EQ("child inherits the personality", in_child([] { return syscall(NR_personality, 0xffffffff) == 0x0840000 ? 0 : 1; }), 0);
    // Puts back the value found at the start; the setting belongs to the process and outlives this
    // test.
    sys(NR_personality, 0x0800000);
    // Opened before the table is unshared: the private copy must still hold it. It then serves as
    // a descriptor of the wrong kind for setns.
    int fd = open("/", O_RDONLY);
    struct row {
        const char *what;
        long flags, want;
    } rows[] = {
        {"unshare nothing", 0, 0},
        {"unshare the descriptor table", 0x400, 0},
        {"unshare the file-system state", 0x200, 0},
        {"unshare the address space, single-threaded", 0x100, 0},
        {"unshare with a signal number", 0x11, -EINVAL},
        {"unshare bit 0x1000 (pidfd)", 0x1000, -EINVAL},
    };
    for (const auto &r : rows)
        CHECK_EQ(r.what, sys(NR_unshare, r.flags), r.want);
    CHECK_EQ("descriptor kept after unshare", fcntl(fd, F_GETFD) >= 0, 1);
    CHECK_EQ("setns on no descriptor", sys(NR_setns, 999, 0), -EBADF);
    CHECK_EQ("setns on a directory", sys(NR_setns, fd, 0), -EINVAL);
    close(fd);
}

} // namespace

int main()
{
    // Needs root for the real-time policies and for the change of user. The tests put back policy,
    // CPU set and personality, and nice values change in a child, so the next test starts from an
    // ordinary process.
    priority_ranges();
    policies();
    nice_rules();
    affinity();
    domains_and_sharing();
    return check::finish();
}
