// A boot benchmark, enabled by the test-only parameter "kavro.sched_bench"
// ("kavro.sched_bench=N" for N round trips, default 20000): context switches
// per second between two kernel threads bounced by completions on one CPU,
// and, in the same run, the cost of a null system call through the real
// software-interrupt entry, with the ratio of the two. Both are timed with
// sched_clock after an untimed warm-up.
#include <kavro/completion.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

// Issues `svc #0` with number nr and first argument a0 on the kernel stack
// whose top is stack_top (8 KiB aligned, its thread record clear), through
// the vector and the system-call table, and returns the call's result.
// The ARM entry code's.
extern "C" long arm_selftest_svc(unsigned long nr, unsigned long a0, void *stack_top);

namespace {

constexpr unsigned int DEFAULT_ROUNDS = 20000;
// About ten seconds of switching under emulation: the boot goes on.
constexpr unsigned int MAX_ROUNDS = 1000000;
constexpr unsigned int MAX_WARMUP = 1000;
// An unused slot of the table (never to be implemented): the entry, the
// table look-up and sys_ni_syscall's -ENOSYS, nothing else.
constexpr unsigned long NULL_SYSCALL_NR = 7;
constexpr unsigned int STACK_ORDER = 1; // THREAD_SIZE

bool sched_bench;
unsigned int bench_rounds = DEFAULT_ROUNDS;

int sched_bench_setup(char *arg)
{
    sched_bench = true;
    if (arg && arg[0] == '=') {
        unsigned int n;
        if (kstrtouint(arg + 1, 10, &n) || n == 0 || n > MAX_ROUNDS)
            printk(KERN_WARNING "sched bench: bad round count \"%s\" (1..%u), using %u\n", arg + 1, MAX_ROUNDS,
                   DEFAULT_ROUNDS);
        else
            bench_rounds = n;
    }
    return 1;
}
__setup("kavro.sched_bench", sched_bench_setup);

unsigned int warmup_rounds() { return bench_rounds < MAX_WARMUP ? bench_rounds : MAX_WARMUP; }

struct ping_pong {
    completion ping;
    completion pong;
    completion done;
    unsigned int rounds;
    // Filled in by the pinger.
    unsigned long long ns;
    unsigned long long switches;
};

void bounce(ping_pong *pp, unsigned int rounds)
{
    for (unsigned int i = 0; i < rounds; i++) {
        complete(&pp->ping);
        wait_for_completion(&pp->pong);
    }
}

int pinger(void *arg)
{
    ping_pong *pp = (ping_pong *)arg;
    bounce(pp, warmup_rounds());
    unsigned long long switches = nr_context_switches();
    unsigned long long start = sched_clock();
    bounce(pp, pp->rounds);
    pp->ns = sched_clock() - start;
    pp->switches = nr_context_switches() - switches;
    complete(&pp->done);
    return 0;
}

int ponger(void *arg)
{
    ping_pong *pp = (ping_pong *)arg;
    unsigned int total = warmup_rounds() + pp->rounds;
    for (unsigned int i = 0; i < total; i++) {
        wait_for_completion(&pp->ping);
        complete(&pp->pong);
    }
    return 0;
}

task_struct *start_on(int (*fn)(void *), ping_pong *pp, const char *name, unsigned int cpu)
{
    task_struct *t = kthread_create(fn, pp, "%s", name);
    if (IS_ERR(t)) {
        printk(KERN_ERR "sched bench: no thread %s (%ld)\n", name, PTR_ERR(t));
        return t;
    }
    kthread_bind(t, cpu);
    // The thread ends by itself: keep its record for kthread_stop.
    get_task_struct(t);
    return t;
}

void finish(task_struct *t)
{
    kthread_stop(t);
    put_task_struct(t);
}

// The two threads share one CPU, so that every round trip is two plain
// switches and no cross-CPU wake-up. The caller sleeps until they are done.
bool measure_switches(unsigned int cpu, unsigned long long *ns, unsigned long long *switches)
{
    ping_pong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    init_completion(&pp.done);
    pp.rounds = bench_rounds;
    pp.ns = pp.switches = 0;
    task_struct *pong = start_on(ponger, &pp, "sched_bench_b", cpu);
    if (IS_ERR(pong))
        return false;
    task_struct *ping = start_on(pinger, &pp, "sched_bench_a", cpu);
    if (IS_ERR(ping)) {
        // Not woken yet: stopped before it runs its function.
        finish(pong);
        return false;
    }
    wake_up_process(pong);
    wake_up_process(ping);
    wait_for_completion(&pp.done);
    finish(ping);
    finish(pong);
    *ns = pp.ns;
    *switches = pp.switches;
    return true;
}

// Null system calls on a stack of their own: a thread's stack carries its
// end marker where the entry code reads the thread record's flags.
bool measure_syscalls(unsigned int calls, unsigned long long *ns)
{
    unsigned long stack = __get_free_pages(GFP_KERNEL | __GFP_ZERO, STACK_ORDER);
    if (!stack) {
        printk(KERN_ERR "sched bench: no stack for the system calls\n");
        return false;
    }
    void *top = (void *)(stack + THREAD_SIZE);
    unsigned int wrong = 0;
    for (unsigned int i = 0; i < warmup_rounds(); i++)
        if (arm_selftest_svc(NULL_SYSCALL_NR, 0, top) != -ENOSYS)
            wrong++;
    unsigned long long start = sched_clock();
    for (unsigned int i = 0; i < calls; i++)
        if (arm_selftest_svc(NULL_SYSCALL_NR, 0, top) != -ENOSYS)
            wrong++;
    *ns = sched_clock() - start;
    free_pages(stack, STACK_ORDER);
    if (wrong) {
        printk(KERN_ERR "sched bench: %u null system calls did not answer -ENOSYS\n", wrong);
        return false;
    }
    return true;
}

} // namespace

extern "C" void sched_bench_run(void)
{
    if (!sched_bench)
        return;
    unsigned int cpu = smp_processor_id();
    unsigned int rounds = bench_rounds;
    printk(KERN_INFO "sched bench: %u round trips between two kernel threads on CPU %u\n", rounds, cpu);
    unsigned long long cs_ns, switches;
    if (!measure_switches(cpu, &cs_ns, &switches))
        return;
    unsigned long long cs_us = cs_ns / 1000;
    unsigned long long per_second = cs_ns ? switches * 1000000000ull / cs_ns : 0;
    printk(KERN_INFO "sched bench: %llu context switches in %llu us (%llu per second)\n", switches, cs_us,
           per_second);
    unsigned long long sc_ns;
    if (!measure_syscalls(rounds, &sc_ns))
        return;
    printk(KERN_INFO "sched bench: %u null system calls in %llu us (%llu ns each)\n", rounds, sc_ns / 1000,
           sc_ns / rounds);
    // In picoseconds, so that the ratio does not round a short call to 0.
    unsigned long long cs_ps = switches ? cs_ns * 1000 / switches : 0;
    unsigned long long sc_ps = sc_ns * 1000 / rounds;
    if (!cs_ps || !sc_ps) {
        printk(KERN_WARNING "sched bench: the clock did not advance, no ratio\n");
        return;
    }
    unsigned long long ratio = cs_ps * 100 / sc_ps;
    printk(KERN_INFO "sched bench: context switch / null system call = %u.%02u\n", (unsigned int)(ratio / 100),
           (unsigned int)(ratio % 100));
}
