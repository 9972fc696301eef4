// A boot self-test, enabled by the test-only parameter
// "kavro.sched_selftest": the first kernel threads, a completion ping-pong
// between two kernel threads (once where the scheduler puts them, once
// with the two on different CPUs), a work item on the system workqueue,
// timer interrupts on every online CPU and a high-resolution sleep on each
// of them; with two CPUs or more, the last one goes down and comes back a
// few times. "kavro.sched_selftest_idle=N" then keeps PID 1 asleep for N
// seconds, for a test of an idle machine.
#include <kavro/completion.h>
#include <kavro/cpuhotplug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/hrtimer.h>
#include <kavro/init.h>
#include <kavro/irqdesc.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/timekeeping.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

extern "C" {
void for_each_task(void (*fn)(task_struct *p, void *arg), void *arg);
void wait_task_inactive(task_struct *p);
// The kernel's interrupt number (not the hardware one) of the generic-timer interrupt,
// or a negative number without one (the clock-source driver's).
int arch_timer_evt_irq(void);
}

namespace {

bool sched_selftest;
unsigned int idle_seconds;

int sched_selftest_setup(char *)
{
    sched_selftest = true;
    return 1;
}
__setup("kavro.sched_selftest", sched_selftest_setup);

int sched_selftest_idle_setup(char *arg)
{
    unsigned int v;
    if (arg && *arg == '=')
        arg++;
    if (!arg || kstrtouint(arg, 10, &v) || v > 600)
        return 0;
    idle_seconds = v;
    return 1;
}
__setup("kavro.sched_selftest_idle=", sched_selftest_idle_setup);

constexpr int ROUNDS = 10000;

struct ping_pong {
    completion ping;
    completion pong;
    int rounds; // pings the thread answered
};

int ponger(void *arg)
{
    ping_pong *pp = (ping_pong *)arg;
    for (int i = 0; i < ROUNDS; i++) {
        wait_for_completion(&pp->ping);
        pp->rounds++;
        complete(&pp->pong);
    }
    return 0;
}

void list_task(task_struct *p, void *)
{
    printk(KERN_INFO "sched self-test: task %d %s\n", p->pid, p->comm);
}

bool work_ran;
void selftest_work(work_struct *) { work_ran = true; }
DECLARE_WORK(selftest_item, selftest_work);

// Bounces a completion ROUNDS times with a new thread; the thread runs on
// `cpu` when that is not negative. 0 (the thread's result in *result, the
// pings it answered in *rounds) or a negative error.
int ping_pong_run(int cpu, int *rounds, unsigned long long *switches, unsigned int *pinger_cpus,
                  unsigned int *ponger_cpus, int *result)
{
    *rounds = 0;
    ping_pong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    pp.rounds = 0;
    task_struct *t = cpu < 0 ? kthread_create(ponger, &pp, "sched_pong")
                             : kthread_create_on_cpu(ponger, &pp, (unsigned)cpu, "sched_pong/%u");
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // The thread ends by itself: keep its record for kthread_stop.
    get_task_struct(t);
    wake_up_process(t);
    unsigned long long before = nr_context_switches();
    *pinger_cpus = *ponger_cpus = 0;
    for (int i = 0; i < ROUNDS; i++) {
        complete(&pp.ping);
        wait_for_completion(&pp.pong);
        *pinger_cpus |= 1u << smp_processor_id();
        *ponger_cpus |= 1u << task_cpu(t);
    }
    *switches = nr_context_switches() - before;
    *result = kthread_stop(t);
    *rounds = pp.rounds;
    put_task_struct(t);
    return 0;
}

void timer_interrupts()
{
    int irq = arch_timer_evt_irq();
    if (irq < 0) {
        printk(KERN_ERR "sched self-test: no timer interrupt\n");
        return;
    }
    unsigned int before[NR_CPUS];
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        before[cpu] = kstat_irqs_cpu((unsigned)irq, (int)cpu);
    msleep(200);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu))
            printk(KERN_INFO "sched self-test: cpu %u timer interrupts %u\n", cpu,
                   kstat_irqs_cpu((unsigned)irq, (int)cpu) - before[cpu]);
}

// A sleep on a high-resolution timer of the thread's own CPU.
struct hrtimer_sleep {
    hrtimer_record timer; // first: the callback finds the record from it
    task_struct *task;
    ktime_t woke;
    completion done;
};

constexpr u64 SLEEP_NS = 5000000, SLACK_NS = 200000;

hrtimer_restart sleeper_wake(hrtimer_record *timer)
{
    hrtimer_sleep *s = (hrtimer_sleep *)timer;
    task_struct *t = s->task;
    __atomic_store_n(&s->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
    wake_up_process(t);
    return HRTIMER_NORESTART;
}

int hrtimer_sleeper(void *arg)
{
    hrtimer_sleep *s = (hrtimer_sleep *)arg;
    hrtimer_init(&s->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    s->timer.function = sleeper_wake;
    s->task = current;
    ktime_t expires = ktime_get() + (ktime_t)SLEEP_NS;
    set_current_state(TASK_UNINTERRUPTIBLE);
    hrtimer_start_range_ns(&s->timer, expires, SLACK_NS, HRTIMER_MODE_ABS);
    while (__atomic_load_n(&s->task, __ATOMIC_ACQUIRE)) {
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    hrtimer_cancel(&s->timer);
    s->woke = ktime_get() - expires;
    complete(&s->done);
    return 0;
}

void hrtimer_sleeps()
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        hrtimer_sleep s{};
        init_completion(&s.done);
        task_struct *t = kthread_create_on_cpu(hrtimer_sleeper, &s, cpu, "sched_hrt/%u");
        if (IS_ERR(t)) {
            printk(KERN_ERR "sched self-test: no thread (%ld)\n", PTR_ERR(t));
            return;
        }
        wake_up_process(t);
        wait_for_completion(&s.done);
        printk(KERN_INFO "sched self-test: cpu %u hrtimer sleep woke %lld us after its expiry (slack %llu us)\n", cpu,
               (long long)s.woke / 1000, (unsigned long long)SLACK_NS / 1000);
    }
}

// Each call notes the CPU it ran on.
void note_cpu(void *arg) { __atomic_or_fetch((unsigned int *)arg, 1u << smp_processor_id(), __ATOMIC_RELAXED); }

void cross_cpu_calls()
{
    unsigned int online = 0, single = 0, all = 0;
    int errors = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!mm_cpu_online(cpu))
            continue;
        online |= 1u << cpu;
        unsigned int ran = 0;
        if (smp_call_function_single((int)cpu, note_cpu, &ran, 1) || ran != 1u << cpu)
            errors++;
        single |= ran;
    }
    on_each_cpu(note_cpu, &all, 1);
    printk(KERN_INFO "sched self-test: cross-CPU calls ran on CPUs %#x and %#x of %#x, %d errors\n", single, all,
           online, errors);
}

// Notes where a thread bound to a CPU ran.
struct bound_run {
    completion done;
    unsigned int cpu;
};

int bound_fn(void *arg)
{
    bound_run *b = (bound_run *)arg;
    b->cpu = smp_processor_id();
    complete(&b->done);
    return 0;
}

// A busy thread that notes every CPU it ran on.
struct spinner {
    unsigned long count;
    unsigned int cpus;
};

int spin_fn(void *arg)
{
    spinner *sp = (spinner *)arg;
    while (!kthread_should_stop()) {
        __atomic_add_fetch(&sp->count, 1ul, __ATOMIC_RELAXED);
        __atomic_or_fetch(&sp->cpus, 1u << smp_processor_id(), __ATOMIC_RELAXED);
        cond_resched();
    }
    return 0;
}

constexpr int HOTPLUG_ROUNDS = 3;

// One round: the CPU goes down, the rest of the system still works, the CPU
// comes back and takes interrupts and calls again. 0 or what failed.
const char *hotplug_round(unsigned int cpu, int irq)
{
    // A thread busy on the CPU when it goes: it goes on elsewhere.
    spinner sp{};
    task_struct *busy = kthread_create(spin_fn, &sp, "sched_spin");
    if (IS_ERR(busy))
        return "thread";
    get_task_struct(busy);
    // A new thread may still be on its way to its first sleep on another
    // CPU; a running task's allowed CPUs take effect only when it next
    // wakes, and this one never sleeps again.
    wait_task_inactive(busy);
    set_cpus_allowed_ptr(busy, 1ul << cpu);
    wake_up_process(busy);
    for (int i = 0; i < 100 && !(__atomic_load_n(&sp.cpus, __ATOMIC_RELAXED) & (1u << cpu)); i++)
        msleep(1);
    bool was_there = __atomic_load_n(&sp.cpus, __ATOMIC_RELAXED) & (1u << cpu);
    set_cpus_allowed_ptr(busy, (1ul << NR_CPUS) - 1);
    int err = remove_cpu(cpu);
    bool down = !err && !mm_cpu_online(cpu) && !cpu_active(cpu);
    unsigned long before_count = __atomic_load_n(&sp.count, __ATOMIC_RELAXED);
    __atomic_store_n(&sp.cpus, 0u, __ATOMIC_RELAXED);
    msleep(20);
    bool moved = __atomic_load_n(&sp.count, __ATOMIC_RELAXED) != before_count &&
                 !(__atomic_load_n(&sp.cpus, __ATOMIC_RELAXED) & (1u << cpu)) && task_cpu(busy) != cpu;
    kthread_stop(busy);
    put_task_struct(busy);
    if (!down)
        return "take-down";
    if (!was_there)
        return "busy thread on the CPU";
    if (!moved)
        return "busy thread";
    bound_run b;
    init_completion(&b.done);
    b.cpu = NR_CPUS;
    task_struct *t = kthread_create_on_cpu(bound_fn, &b, 0, "sched_hp/%u");
    if (IS_ERR(t))
        return "thread";
    wake_up_process(t);
    if (!wait_for_completion_timeout(&b.done, 100) || b.cpu != 0)
        return "bound thread";
    // Work for the pool of the offline CPU runs on the others, as does
    // work queued where the caller runs.
    work_ran = false;
    schedule_work_on((int)cpu, &selftest_item);
    flush_work(&selftest_item);
    if (!work_ran)
        return "work on the offline CPU";
    work_ran = false;
    schedule_work(&selftest_item);
    flush_work(&selftest_item);
    if (!work_ran)
        return "workqueue";
    unsigned int ran = 0;
    if (!smp_call_function_single((int)cpu, note_cpu, &ran, 1) || ran)
        return "call to the offline CPU";
    err = add_cpu(cpu);
    if (err || !mm_cpu_online(cpu) || !cpu_active(cpu))
        return "bring-up";
    unsigned int before = kstat_irqs_cpu((unsigned)irq, (int)cpu);
    msleep(50);
    if (kstat_irqs_cpu((unsigned)irq, (int)cpu) == before)
        return "timer interrupts";
    ran = 0;
    if (smp_call_function_single((int)cpu, note_cpu, &ran, 1) || ran != 1u << cpu)
        return "cross-CPU call";
    return nullptr;
}

void hotplug_rounds()
{
    unsigned int last = 0, n = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu)) {
            last = cpu;
            n++;
        }
    int irq = arch_timer_evt_irq();
    if (n < 2 || last == 0 || irq < 0)
        return;
    int rounds = 0;
    const char *what = nullptr;
    while (rounds < HOTPLUG_ROUNDS && !(what = hotplug_round(last, irq)))
        rounds++;
    if (what)
        printk(KERN_ERR "sched self-test: cpu %u hot-plug round %d: %s FAILED\n", last, rounds + 1, what);
    else
        printk(KERN_INFO "sched self-test: cpu %u down and up %d times ok\n", last, rounds);
}

} // namespace

extern "C" void sched_selftest_run(void)
{
    if (!sched_selftest)
        return;
    for_each_task(list_task, nullptr);
    unsigned long long switches;
    unsigned int pinger_cpus, ponger_cpus;
    int ret, rounds;
    int err = ping_pong_run(-1, &rounds, &switches, &pinger_cpus, &ponger_cpus, &ret);
    if (err) {
        printk(KERN_ERR "sched self-test: no thread (%d)\n", err);
        return;
    }
    printk(KERN_INFO "sched self-test: %d completion round trips, %llu context switches, thread result %d\n", rounds,
           switches, ret);
    // The same with the two threads held on different CPUs.
    if (mm_cpu_online(0) && mm_cpu_online(1)) {
        unsigned long saved = current->cpus_mask;
        set_cpus_allowed_ptr(current, 1ul << 0);
        schedule_timeout_uninterruptible(1); // moves at its wake-up
        err = ping_pong_run(1, &rounds, &switches, &pinger_cpus, &ponger_cpus, &ret);
        set_cpus_allowed_ptr(current, saved);
        if (err)
            ret = err;
        printk(KERN_INFO "sched self-test: %d cross-CPU round trips, pinger on CPUs %#x, ponger on CPUs %#x, thread "
                         "result %d\n",
               rounds, pinger_cpus, ponger_cpus, ret);
    }
    schedule_work(&selftest_item);
    flush_work(&selftest_item);
    printk(KERN_INFO "sched self-test: workqueue %s\n", work_ran ? "ok" : "FAILED");
    cross_cpu_calls();
    hotplug_rounds();
}

// The timer checks wait for the best clock source (selected at the file-
// system level): before it, time moves in whole ticks.
static int sched_selftest_timers(void)
{
    if (!sched_selftest)
        return 0;
    timer_interrupts();
    hrtimer_sleeps();
    if (idle_seconds) {
        printk(KERN_INFO "sched self-test: idle for %u s\n", idle_seconds);
        msleep(idle_seconds * 1000);
        printk(KERN_INFO "sched self-test: idle done\n");
    }
    return 0;
}
late_initcall(sched_selftest_timers);
