// The fair class: each task's virtual run time grows with its real run time
// divided by its weight; the task with the smallest virtual run time runs,
// and each runs for its weighted share of the scheduling period.
#include "sched.h"

unsigned int sysctl_sched_latency = 6000000u;
unsigned int sysctl_sched_min_granularity = 750000u;
unsigned int sysctl_sched_wakeup_granularity = 1000000u;
// The values for one CPU, and how they grow with more: 0 not at all,
// 1 by 1 + log2 of the CPU count, 2 in proportion.
static constexpr unsigned int normalized_sysctl_sched_latency = 6000000u;
static constexpr unsigned int normalized_sysctl_sched_min_granularity = 750000u;
static constexpr unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000u;
static constexpr unsigned int sysctl_sched_tunable_scaling = 1;
// Beyond this many tasks the period stretches (latency / min granularity).
static constexpr unsigned int sched_nr_latency = 8;

namespace {

inline task_struct *task_of(sched_entity *se) { return container_of(se, task_struct, se); }
inline bool vless(u64 a, u64 b) { return (s64)(a - b) < 0; }
inline u64 vmax(u64 a, u64 b) { return (s64)(a - b) > 0 ? a : b; }
inline u64 vmin(u64 a, u64 b) { return (s64)(a - b) < 0 ? a : b; }

sched_entity *first_entity(cfs_rq *cfs)
{
    if (list_empty(&cfs->tasks))
        return nullptr;
    return container_of(cfs->tasks.next, sched_entity, run_node);
}

// Sorted insertion; equal keys go behind their peers (FIFO among equals).
void enqueue_entity_list(cfs_rq *cfs, sched_entity *se)
{
    list_head *pos = &cfs->tasks;
    for (list_head *it = cfs->tasks.prev; it != &cfs->tasks; it = it->prev) {
        sched_entity *e = container_of(it, sched_entity, run_node);
        if (!vless(se->vruntime, e->vruntime)) {
            pos = it;
            break;
        }
        pos = it->prev;
    }
    list_add(&se->run_node, pos);
}

void update_min_vruntime(cfs_rq *cfs)
{
    sched_entity *curr = cfs->curr;
    sched_entity *left = first_entity(cfs);
    u64 v = cfs->min_vruntime;
    if (curr) {
        if (curr->on_rq)
            v = curr->vruntime;
        else
            curr = nullptr;
    }
    if (left)
        v = curr ? vmin(v, left->vruntime) : left->vruntime;
    // Never backwards.
    cfs_rq_set_min_vruntime(cfs, vmax(cfs->min_vruntime, v));
}

rq *rq_of(cfs_rq *cfs) { return container_of(cfs, rq, cfs); }

void update_curr(cfs_rq *cfs)
{
    sched_entity *curr = cfs->curr;
    if (!curr)
        return;
    u64 now = rq_of(cfs)->clock_task;
    s64 delta = (s64)(now - curr->exec_start);
    if (delta <= 0)
        return;
    curr->exec_start = now;
    curr->sum_exec_runtime += (u64)delta;
    curr->vruntime += calc_delta_fair((u64)delta, curr);
    update_min_vruntime(cfs);
    account_exec_runtime(task_of(curr), (u64)delta);
}

u64 sched_period(unsigned int nr_running)
{
    if (nr_running > sched_nr_latency)
        return (u64)nr_running * sysctl_sched_min_granularity;
    return sysctl_sched_latency;
}

void place_entity(cfs_rq *cfs, sched_entity *se, bool initial)
{
    u64 v = cfs->min_vruntime;
    if (initial) {
        // A new task starts one virtual slice behind: forking cannot be
        // used to grab the CPU.
        v += calc_delta_fair(sched_slice(cfs, se), se);
    } else {
        // A sleeper gets at most half a latency period of credit.
        v -= sysctl_sched_latency / 2;
    }
    se->vruntime = initial ? v : vmax(se->vruntime, v);
}

void enqueue_task_fair(rq *rq, task_struct *p, int flags)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    bool curr = cfs->curr == se;
    if (p->sched_migrated) {
        se->vruntime += cfs->min_vruntime;
        p->sched_migrated = 0;
    }
    update_curr(cfs);
    if (flags & ENQUEUE_INITIAL)
        place_entity(cfs, se, true);
    else if (flags & ENQUEUE_WAKEUP)
        place_entity(cfs, se, false);
    if (!curr)
        enqueue_entity_list(cfs, se);
    se->on_rq = 1;
    cfs->load.weight += se->load.weight;
    cfs->nr_running++;
    cfs->h_nr_running++;
    rq->nr_running++;
}

void dequeue_task_fair(rq *rq, task_struct *p, int)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    update_curr(cfs);
    if (cfs->skip == se)
        cfs->skip = nullptr;
    if (se != cfs->curr)
        list_del_init(&se->run_node);
    se->on_rq = 0;
    cfs->load.weight -= se->load.weight;
    cfs->nr_running--;
    cfs->h_nr_running--;
    rq->nr_running--;
    update_min_vruntime(cfs);
}

void yield_task_fair(rq *rq)
{
    cfs_rq *cfs = &rq->cfs;
    if (rq->nr_running == 1)
        return;
    update_curr(cfs);
    cfs->skip = cfs->curr;
}

bool yield_to_task_fair(rq *rq, task_struct *p)
{
    if (!p->se.on_rq)
        return false;
    yield_task_fair(rq);
    return true;
}

void check_preempt_wakeup(rq *rq, task_struct *p, int)
{
    task_struct *curr = rq->curr;
    if (curr == rq->idle) {
        resched_curr(rq);
        return;
    }
    if (curr->sched_class != &fair_sched_class || test_tsk_need_resched(curr))
        return;
    update_curr(&rq->cfs);
    s64 vdiff = (s64)(curr->se.vruntime - p->se.vruntime);
    if (vdiff > (s64)calc_delta_fair(sysctl_sched_wakeup_granularity, &p->se))
        resched_curr(rq);
}

void set_next_task_fair(rq *rq, task_struct *p, bool)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    if (se->on_rq)
        list_del_init(&se->run_node);
    cfs->curr = se;
    se->exec_start = rq->clock_task;
    se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

task_struct *pick_task_fair(rq *rq)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = first_entity(cfs);
    if (!se)
        return nullptr;
    // A yielding task steps back once behind the next one.
    if (se == cfs->skip && se->run_node.next != &cfs->tasks) {
        se = container_of(se->run_node.next, sched_entity, run_node);
    }
    cfs->skip = nullptr;
    return task_of(se);
}

task_struct *pick_next_task_fair(rq *rq)
{
    task_struct *p = pick_task_fair(rq);
    if (p)
        set_next_task_fair(rq, p, true);
    return p;
}

void put_prev_task_fair(rq *rq, task_struct *p)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    if (cfs->curr != se)
        return;
    update_curr(cfs);
    if (se->on_rq)
        enqueue_entity_list(cfs, se);
    cfs->curr = nullptr;
}

int balance_fair(rq *rq, task_struct *) { return rq->cfs.nr_running > 0; }

int select_task_rq_fair(task_struct *p, int prev_cpu, int)
{
    // The previous CPU when it is idle; otherwise the least loaded allowed
    // CPU, staying put on a tie.
    unsigned long allowed = p->cpus_mask & cpu_active_mask_bits;
    if (prev_cpu >= 0 && prev_cpu < NR_CPUS && ((allowed >> prev_cpu) & 1) && !cpu_rq((unsigned)prev_cpu)->nr_running)
        return prev_cpu;
    int best = prev_cpu;
    unsigned int best_nr = ~0u;
    if (prev_cpu >= 0 && prev_cpu < NR_CPUS && ((allowed >> prev_cpu) & 1))
        best_nr = __atomic_load_n(&cpu_rq((unsigned)prev_cpu)->nr_running, __ATOMIC_RELAXED);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!((allowed >> cpu) & 1))
            continue;
        unsigned int nr = __atomic_load_n(&cpu_rq(cpu)->nr_running, __ATOMIC_RELAXED);
        if (nr < best_nr) {
            best = (int)cpu;
            best_nr = nr;
        }
    }
    return best;
}

void migrate_task_rq_fair(task_struct *p, int)
{
    // Keep the lag against the old queue; the new queue adds its own base.
    // The old queue's lock is not held on the wake-up path.
    if (!p->sched_migrated) {
        p->se.vruntime -= cfs_rq_min_vruntime(task_cfs_rq(p));
        p->sched_migrated = 1;
    }
}

void set_cpus_allowed_common(task_struct *p, unsigned long new_mask)
{
    p->cpus_mask = new_mask;
    p->nr_cpus_allowed = __builtin_popcountl(new_mask);
}

// The granularities for the number of online run queues (at most 8 count).
void update_sysctl()
{
    unsigned int cpus = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        cpus += cpu_rq(cpu)->online;
    if (cpus > 8)
        cpus = 8;
    unsigned int factor = 1;
    if (sysctl_sched_tunable_scaling == 1)
        factor = cpus ? 1 + (31 - (unsigned int)__builtin_clz(cpus)) : 1;
    else if (sysctl_sched_tunable_scaling == 2)
        factor = cpus ? cpus : 1;
    WRITE_ONCE(sysctl_sched_latency, factor * normalized_sysctl_sched_latency);
    WRITE_ONCE(sysctl_sched_min_granularity, factor * normalized_sysctl_sched_min_granularity);
    WRITE_ONCE(sysctl_sched_wakeup_granularity, factor * normalized_sysctl_sched_wakeup_granularity);
}

// Without task groups there are no group queues to enable or unthrottle:
// only the granularities follow the CPU count.
void rq_online_fair(rq *) { update_sysctl(); }
void rq_offline_fair(rq *) { update_sysctl(); }

void task_tick_fair(rq *rq, task_struct *curr, int)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &curr->se;
    update_curr(cfs);
    if (cfs->nr_running <= 1)
        return;
    u64 ideal = sched_slice(cfs, se);
    u64 ran = se->sum_exec_runtime - se->prev_sum_exec_runtime;
    if (ran > ideal) {
        resched_curr(rq);
        return;
    }
    if (ran < sysctl_sched_min_granularity)
        return;
    sched_entity *left = first_entity(cfs);
    if (left && (s64)(se->vruntime - left->vruntime) > (s64)ideal)
        resched_curr(rq);
}

void task_fork_fair(task_struct *p)
{
    // Placed at its first enqueue, relative to the queue it lands on.
    p->se.vruntime = 0;
    p->sched_migrated = 0;
}

void task_dead_fair(task_struct *) {}

void switched_from_fair(rq *, task_struct *p)
{
    p->se.vruntime -= task_cfs_rq(p)->min_vruntime;
}

void switched_to_fair(rq *rq, task_struct *p)
{
    p->se.vruntime += rq->cfs.min_vruntime;
    if (p->on_rq && rq->curr != p)
        check_preempt_wakeup(rq, p, 0);
}

void prio_changed_fair(rq *rq, task_struct *p, int oldprio)
{
    if (!p->on_rq)
        return;
    if (rq->curr == p) {
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_wakeup(rq, p, 0);
    }
}

unsigned int rr_interval_fair(rq *rq, task_struct *p)
{
    if (!rq->cfs.load.weight)
        return 0;
    // In ticks of 10 ms.
    u64 ns = sched_slice(&rq->cfs, &p->se);
    return (unsigned int)((ns + 9999999u) / 10000000u);
}

void update_curr_fair(rq *rq) { update_curr(&rq->cfs); }
void task_change_group_fair(task_struct *) {}

} // namespace

u64 calc_delta_fair(u64 delta, const sched_entity *se)
{
    if (se->load.weight == NICE_0_LOAD)
        return delta;
    // delta * NICE_0_LOAD / weight by multiplication with the inverse.
    u64 fact = (u64)NICE_0_LOAD * se->load.inv_weight;
    unsigned int shift = 32;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    return mul_u64_u32_shr(delta, (u32)fact, shift);
}

u64 sched_slice(const cfs_rq *cfs, const sched_entity *se)
{
    unsigned int nr = cfs->nr_running + (se->on_rq ? 0 : 1);
    u64 slice = sched_period(nr);
    unsigned long total = cfs->load.weight + (se->on_rq ? 0 : se->load.weight);
    if (!total)
        return slice;
    return slice * se->load.weight / total;
}

// Defined with the other classes so that the table below can name them.
void dequeue_task_idle(rq *rq, task_struct *p, int flags);
void yield_task_idle(rq *rq);
void check_preempt_curr_idle(rq *rq, task_struct *p, int flags);
task_struct *pick_next_task_idle(rq *rq);
void put_prev_task_idle(rq *rq, task_struct *p);
void set_next_task_idle(rq *rq, task_struct *p, bool first);
int balance_idle(rq *rq, task_struct *prev);
int select_task_rq_idle(task_struct *p, int cpu, int flags);
task_struct *pick_task_idle(rq *rq);
void task_tick_idle(rq *rq, task_struct *p, int queued);
void switched_to_idle(rq *rq, task_struct *p);
void prio_changed_idle(rq *rq, task_struct *p, int oldprio);
void update_curr_idle(rq *rq);

void enqueue_task_stop(rq *rq, task_struct *p, int flags);
void dequeue_task_stop(rq *rq, task_struct *p, int flags);
void yield_task_stop(rq *rq);
void check_preempt_curr_stop(rq *rq, task_struct *p, int flags);
task_struct *pick_next_task_stop(rq *rq);
void put_prev_task_stop(rq *rq, task_struct *p);
void set_next_task_stop(rq *rq, task_struct *p, bool first);
int balance_stop(rq *rq, task_struct *prev);
int select_task_rq_stop(task_struct *p, int cpu, int flags);
task_struct *pick_task_stop(rq *rq);
void task_tick_stop(rq *rq, task_struct *p, int queued);
void switched_to_stop(rq *rq, task_struct *p);
void prio_changed_stop(rq *rq, task_struct *p, int oldprio);
void update_curr_stop(rq *rq);

// Ascending priority: a higher class lies later. The real-time and
// deadline classes will sit between fair and stop.
const sched_policy_ops_table sched_class_table[3] = {
    {
        nullptr, dequeue_task_idle, yield_task_idle, nullptr, check_preempt_curr_idle, pick_next_task_idle,
        put_prev_task_idle, set_next_task_idle, balance_idle, select_task_rq_idle, pick_task_idle, nullptr,
        nullptr, set_cpus_allowed_common, nullptr, nullptr, nullptr, task_tick_idle, nullptr, nullptr,
        nullptr, switched_to_idle, prio_changed_idle, nullptr, update_curr_idle, nullptr,
    },
    {
        enqueue_task_fair, dequeue_task_fair, yield_task_fair, yield_to_task_fair, check_preempt_wakeup,
        pick_next_task_fair, put_prev_task_fair, set_next_task_fair, balance_fair, select_task_rq_fair,
        pick_task_fair, migrate_task_rq_fair, nullptr, set_cpus_allowed_common, rq_online_fair,
        rq_offline_fair, nullptr, task_tick_fair, task_fork_fair, task_dead_fair, switched_from_fair,
        switched_to_fair, prio_changed_fair, rr_interval_fair, update_curr_fair, task_change_group_fair,
    },
    {
        enqueue_task_stop, dequeue_task_stop, yield_task_stop, nullptr, check_preempt_curr_stop,
        pick_next_task_stop, put_prev_task_stop, set_next_task_stop, balance_stop, select_task_rq_stop,
        pick_task_stop, nullptr, nullptr, set_cpus_allowed_common, nullptr, nullptr, nullptr, task_tick_stop,
        nullptr, nullptr, nullptr, switched_to_stop, prio_changed_stop, nullptr, update_curr_stop, nullptr,
    },
};
