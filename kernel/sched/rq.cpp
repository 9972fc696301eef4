// Run queues, the class dispatch and the nice weights.
#include <kavro/kernel.h>
#include <kavro/printk.h>

#include "sched.h"

// Holds the per-CPU run queues and the core that moves tasks on and off them, leaving policy to
// the class table. Activation and deactivation go through the task's class, a preemption check may
// mark the running task, and the next pick puts that task back before choosing a successor. CPU
// selection reads the active mask, which changes along with each queue's online state. Weights and
// their inverses come from two tables indexed by nice + 20.
rq runqueues[NR_CPUS];
// One bit per CPU. No single run-queue lock covers it, so set_cpu_active changes it atomically and
// select_task_rq reads it without a lock.
unsigned long cpu_active_mask_bits;

// Each nice step is about 10 % of CPU share: the weights fall by about 1.25.
const int sched_prio_to_weight[40] = {
    /* -20 */ 88761, 71755, 56483, 46273, 36291,
    /* -15 */ 29154, 23254, 18705, 14949, 11916,
    /* -10 */ 9548,  7620,  6100,  4904,  3906,
    /*  -5 */ 3121,  2501,  1991,  1586,  1277,
    /*   0 */ 1024,  820,   655,   526,   423,
    /*   5 */ 335,   272,   215,   172,   137,
    /*  10 */ 110,   87,    70,    56,    45,
    /*  15 */ 36,    29,    23,    18,    15,
};

namespace {
// Computes 2^32 / weight at compile time, so that dividing by a weight can become a multiplication
// and a shift: weight 1024 gives 4194304. A weight of 1 would not fit in the u32.
struct wmult_table {
    u32 v[40];
    constexpr wmult_table() : v()
    {
        for (int i = 0; i < 40; i++)
            v[i] = (u32)((1ull << 32) / (u64)weights[i]);
    }
    // Must hold the same values as sched_prio_to_weight, since set_load_weight takes the weight
    // from that table and the inverse derived from this one.
    static constexpr int weights[40] = {88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
                                        9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
                                        1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
                                        110,   87,    70,    56,    45,    36,    29,    23,    18,    15};
};
constexpr wmult_table wmult;
static_assert(wmult.v[0] == 48388 && wmult.v[20] == 4194304 && wmult.v[39] == 286331153, "inverse weights");
} // namespace

const u32 sched_prio_to_wmult[40] = {
    wmult.v[0],  wmult.v[1],  wmult.v[2],  wmult.v[3],  wmult.v[4],  wmult.v[5],  wmult.v[6],  wmult.v[7],
    wmult.v[8],  wmult.v[9],  wmult.v[10], wmult.v[11], wmult.v[12], wmult.v[13], wmult.v[14], wmult.v[15],
    wmult.v[16], wmult.v[17], wmult.v[18], wmult.v[19], wmult.v[20], wmult.v[21], wmult.v[22], wmult.v[23],
    wmult.v[24], wmult.v[25], wmult.v[26], wmult.v[27], wmult.v[28], wmult.v[29], wmult.v[30], wmult.v[31],
    wmult.v[32], wmult.v[33], wmult.v[34], wmult.v[35], wmult.v[36], wmult.v[37], wmult.v[38], wmult.v[39],
};

extern "C" {
// The local clock in ns (time keeping's; at tick resolution until a clock
// source registers).
u64 sched_clock(void);
}

u64 sched_clock_now() { return sched_clock(); }

void set_rq_online(rq *rq)
{
    if (rq->online)
        return;
    // Set before the hooks run, so a class that looks at rq->online sees the new state. The early
    // return keeps the hooks from running twice for one change.
    rq->online = true;
    for (const auto &c : sched_class_table)
        if (c.rq_online)
            c.rq_online(rq);
}

void set_rq_offline(rq *rq)
{
    if (!rq->online)
        return;
    rq->online = false;
    for (const auto &c : sched_class_table)
        if (c.rq_offline)
            c.rq_offline(rq);
}

// A CPU starts or stops taking tasks; its run queue goes online or offline
// with it.
void set_cpu_active(unsigned int cpu, bool active)
{
    // Checked first because cpu is used both as a shift count and as an index into runqueues.
    if (cpu >= NR_CPUS)
        return;
    if (active)
        __atomic_or_fetch(&cpu_active_mask_bits, 1ul << cpu, __ATOMIC_RELAXED);
    else
        __atomic_and_fetch(&cpu_active_mask_bits, ~(1ul << cpu), __ATOMIC_RELAXED);
    rq *rq = cpu_rq(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rq->lock, flags);
    if (active)
        set_rq_online(rq);
    else
        set_rq_offline(rq);
    spin_unlock_irqrestore(&rq->lock, flags);
}

// Takes no lock and empties the lists, so the queue must not be in use yet. It is left offline;
// set_cpu_active brings it online and runs the class hooks.
void rq_init(rq *rq, unsigned int cpu)
{
    spin_lock_init(&rq->lock);
    rq->nr_running = 0;
    rq->cpu = cpu;
    rq->online = false;
    rq->cfs.load = {0, 0};
    rq->cfs.nr_running = 0;
    rq->cfs.h_nr_running = 0;
    // Start near the wrap so that every comparison is made wrap-safe.
    cfs_rq_set_min_vruntime(&rq->cfs, (u64)(-(1ll << 20)));
    INIT_LIST_HEAD(&rq->cfs.tasks);
    rq->cfs.curr = nullptr;
    rq->cfs.skip = nullptr;
    // Until a current task is installed, resched_curr and check_preempt_curr return early on the
    // null curr.
    rq->curr = rq->idle = rq->stop = nullptr;
    rq->clock = rq->clock_task = 0;
    rq->nr_switches = 0;
    rq->nr_uninterruptible = 0;
    rq->nr_iowait = 0;
    rq->calc_load_active = 0;
    rq->calc_load_update = 0;
    rq->nr_full_picks = 0;
    INIT_LIST_HEAD(&rq->timeouts);
}

void update_rq_clock(rq *rq)
{
    u64 now = sched_clock_now();
    // The signed difference keeps the clock from stepping back: a reading 5 ns behind gives -5 and
    // is ignored.
    if ((s64)(now - rq->clock) <= 0)
        return;
    u64 delta = now - rq->clock;
    rq->clock = now;
    rq->clock_task += delta;
}

void resched_curr(rq *rq)
{
    task_struct *curr = rq->curr;
    if (!curr || test_tsk_need_resched(curr))
        return;
    set_tsk_need_resched(curr);
    // Only a remote CPU needs the interrupt. While the flag stays set, further requests return
    // above and send no more.
    if (rq->cpu != smp_processor_id()) {
        smp_send_reschedule((int)rq->cpu);
    }
}

void enqueue_task(rq *rq, task_struct *p, int flags)
{
    p->sched_class->enqueue(rq, p, flags);
}

void dequeue_task(rq *rq, task_struct *p, int flags)
{
    p->sched_class->dequeue(rq, p, flags);
}

void activate_task(rq *rq, task_struct *p, int flags)
{
    // The task was counted as an uninterruptible sleeper. Clearing the mark keeps it from being
    // subtracted twice.
    if (p->sched_contributes_to_load) {
        rq->nr_uninterruptible--;
        p->sched_contributes_to_load = 0;
    }
    enqueue_task(rq, p, flags);
    // Only activate_task and deactivate_task change on_rq here; change_task_locked calls the plain
    // enqueue and dequeue, so the task still counts as queued throughout.
    p->on_rq = 1;
}

void deactivate_task(rq *rq, task_struct *p, int flags)
{
    p->on_rq = 0;
    dequeue_task(rq, p, flags);
}

void check_preempt_curr(rq *rq, task_struct *p, int flags)
{
    task_struct *curr = rq->curr;
    if (!curr)
        return;
    // Classes compare by their address in sched_class_table, where a later entry ranks higher. A
    // task of a lower class leaves the current one alone.
    if (p->sched_class == curr->sched_class)
        curr->sched_class->check_preempt(rq, p, flags);
    else if (p->sched_class > curr->sched_class)
        resched_curr(rq);
}

void put_prev_task(rq *rq, task_struct *prev) { prev->sched_class->put_prev(rq, prev); }
void set_next_task(rq *rq, task_struct *next) { next->sched_class->set_next(rq, next, false); }

task_struct *pick_next_task(rq *rq, task_struct *prev)
{
    // prev goes back first so that it competes with the other queued tasks in the pick.
    if (prev)
        put_prev_task(rq, prev);
    // Only fair tasks runnable: ask the fair class alone.
    if (rq->nr_running == rq->cfs.h_nr_running) {
        // An empty queue also comes this way, both counts being zero: the fair class returns null
        // and idle is picked.
        task_struct *p = fair_sched_class.pick_next(rq);
        return p ? p : idle_sched_class.pick_next(rq);
    }
    rq->nr_full_picks++;
    // Walks from the highest class down, stop, fair, then idle; the first class to return a task
    // wins.
    for (int i = (int)(sizeof sched_class_table / sizeof sched_class_table[0]) - 1; i >= 0; i--) {
        const sched_policy_ops_table *c = &sched_class_table[i];
        if (c->balance)
            c->balance(rq, prev);
        task_struct *p = c->pick_next(rq);
        if (p)
            return p;
    }
    panic("scheduler: no task to run on CPU %u\n", rq->cpu);
}

// Changes only the task's own weight, not the total in cfs.load, so a queued task must be
// re-weighted through change_task_locked. Nice 5 gives index 25 and weight 335.
void set_load_weight(task_struct *p)
{
    int prio = p->static_prio - MAX_RT_PRIO;
    if (prio < 0)
        prio = 0;
    if (prio > 39)
        prio = 39;
    // There is no real-time class: a task of a real-time policy runs in
    // the fair class with its highest weight.
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
        prio = 0;
    // Overrides the nice value with a weight below the table's lowest, 15; the inverse is 2^32 / 3
    // rounded down.
    if (p->policy == SCHED_IDLE) {
        p->se.load.weight = 3;
        p->se.load.inv_weight = 1431655765;
        return;
    }
    p->se.load.weight = (unsigned long)sched_prio_to_weight[prio];
    p->se.load.inv_weight = sched_prio_to_wmult[prio];
}

void sched_task_init(task_struct *p, int nice)
{
    p->policy = SCHED_NORMAL;
    p->static_prio = NICE_TO_PRIO(nice);
    p->normal_prio = p->prio = p->static_prio;
    p->sched_class = &fair_sched_class;
    p->se.on_rq = 0;
    p->se.exec_start = 0;
    p->se.sum_exec_runtime = 0;
    p->se.prev_sum_exec_runtime = 0;
    p->utime = p->stime = 0;
    p->tick_seen_runtime = 0;
    p->prev_utime = p->prev_stime = 0;
    spin_lock_init(&p->cputime_lock);
    p->se.vruntime = 0;
    INIT_LIST_HEAD(&p->se.run_node);
    // An empty mask is taken as no restriction. nr_cpus_allowed must stay equal to the mask's bit
    // count, as select_task_rq relies on it to recognise bound tasks.
    if (!p->cpus_mask)
        p->cpus_mask = (1ul << NR_CPUS) - 1;
    p->nr_cpus_allowed = __builtin_popcountl(p->cpus_mask);
    set_load_weight(p);
}

int select_task_rq(task_struct *p, int cpu, int wake_flags)
{
    // A task bound to one CPU skips the class's choice, so cpu may still be one it cannot use; the
    // test below catches that.
    if (p->nr_cpus_allowed > 1)
        cpu = p->sched_class->select_cpu(p, cpu, wake_flags);
    // A CPU the task may not use or that does not take tasks: the first
    // allowed active one. A kernel thread bound to one CPU may run there as
    // soon as the CPU is online (before it takes other tasks).
    bool per_cpu_kthread = (p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1;
    // The range tests must come first, as the later terms shift by cpu and look it up.
    if (cpu < 0 || cpu >= NR_CPUS || !((p->cpus_mask >> cpu) & 1) ||
        !(cpu_active((unsigned)cpu) || (per_cpu_kthread && mm_cpu_online((unsigned)cpu)))) {
        unsigned long ok = p->cpus_mask & cpu_active_mask_bits;
        // A per-CPU kernel thread of a CPU that is coming up or going
        // down runs there.
        if (!ok && per_cpu_kthread && mm_cpu_online((unsigned)__builtin_ctzl(p->cpus_mask)))
            ok = p->cpus_mask;
        // As a last resort the affinity is ignored: an ordinary task with mask 0x4 while the
        // active mask is 0xb goes to CPU 0. The final 1 keeps ok nonzero, because __builtin_ctzl
        // is undefined for zero.
        if (!ok)
            ok = cpu_active_mask_bits ? cpu_active_mask_bits : 1;
        cpu = __builtin_ctzl(ok);
    }
    return cpu;
}

void set_task_cpu(task_struct *p, unsigned int new_cpu)
{
    // The migrate hook runs before p->cpu changes, so it can still reach the old queue through
    // task_rq.
    if (p->cpu != new_cpu) {
        if (p->sched_class->migrate)
            p->sched_class->migrate(p, (int)new_cpu);
        p->wake_cpu = new_cpu;
        p->cpu = new_cpu;
    }
}

// Computes (a * mul) >> shift from two 64-bit partial products, without a 128-bit type. shift must
// not exceed 32. For a = 2^32, mul = 3 and shift = 31 the low half adds 0 and the high half 3 << 1
// = 6.
u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift)
{
    u32 ah = (u32)(a >> 32), al = (u32)a;
    u64 ret = ((u64)al * mul) >> shift;
    if (ah)
        ret += ((u64)ah * mul) << (32 - shift);
    return ret;
}

void set_task_nice_locked(rq *rq, task_struct *p, int nice)
{
    int old_prio = p->prio;
    // The dequeue must see the old weight and the enqueue the new one, or the queue's total would
    // drift: two nice-0 tasks total 2048, and moving one to nice 5 leaves 1024 + 335 = 1359.
    change_task_locked(rq, p, [&] {
        p->static_prio = NICE_TO_PRIO(nice);
        set_load_weight(p);
        p->prio = p->normal_prio = p->static_prio;
    });
    // Called once the task is back in place, with the old priority for comparison.
    if (p->sched_class->prio_changed)
        p->sched_class->prio_changed(rq, p, old_prio);
}
