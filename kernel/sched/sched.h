// The scheduler's internal view: run queues, the class operation table and
// the helpers the classes share.
#pragma once

#include <kavro/compiler.h>
#include <kavro/sched.h>

struct rq;

// The class operation table. The slot order is fixed; an empty slot is a
// null word and the core tests optional slots before calling them.
struct sched_policy_ops_table {
    void (*enqueue)(rq *rq, task_struct *p, int flags);
    void (*dequeue)(rq *rq, task_struct *p, int flags);
    void (*yield)(rq *rq);
    bool (*yield_to)(rq *rq, task_struct *p);
    void (*check_preempt)(rq *rq, task_struct *p, int flags);
    task_struct *(*pick_next)(rq *rq);
    void (*put_prev)(rq *rq, task_struct *p);
    void (*set_next)(rq *rq, task_struct *p, bool first);
    int (*balance)(rq *rq, task_struct *prev);
    int (*select_cpu)(task_struct *p, int prev_cpu, int wake_flags);
    task_struct *(*pick)(rq *rq);
    void (*migrate)(task_struct *p, int new_cpu);
    void (*woken)(rq *rq, task_struct *p);
    void (*set_cpus_allowed)(task_struct *p, unsigned long new_mask);
    void (*rq_online)(rq *rq);
    void (*rq_offline)(rq *rq);
    rq *(*find_lock_rq)(task_struct *p, rq *rq);
    void (*tick)(rq *rq, task_struct *p, int queued);
    void (*fork)(task_struct *p);
    void (*dead)(task_struct *p);
    void (*switched_from)(rq *rq, task_struct *p);
    void (*switched_to)(rq *rq, task_struct *p);
    void (*prio_changed)(rq *rq, task_struct *p, int oldprio);
    unsigned int (*rr_interval)(rq *rq, task_struct *p);
    void (*update_curr)(rq *rq);
    void (*change_group)(task_struct *p);
};
static_assert(sizeof(sched_policy_ops_table) == 26 * sizeof(void *), "26 operation slots");

// Enqueue/dequeue flags.
#define DEQUEUE_SLEEP 0x01
#define DEQUEUE_SAVE 0x02
#define ENQUEUE_WAKEUP 0x01
#define ENQUEUE_RESTORE 0x02
#define ENQUEUE_INITIAL 0x80

struct cfs_rq {
    load_weight load;
    unsigned int nr_running;
    unsigned int h_nr_running;
    u64 min_vruntime;
    // Written after min_vruntime: a reader without the lock (the wake-up
    // path reads another CPU's queue) retries until the two agree, as a
    // 64-bit value is two loads on this processor.
    u64 min_vruntime_copy;
    list_head tasks; // queued entities by ascending virtual run time
    sched_entity *curr;
    sched_entity *skip;
};

struct rq {
    spinlock_t lock;
    unsigned int nr_running;
    unsigned int cpu;
    bool online;
    cfs_rq cfs;
    task_struct *curr;
    task_struct *idle;
    task_struct *stop;
    u64 clock;
    u64 clock_task;
    unsigned long long nr_switches;
    long nr_uninterruptible;
    unsigned int nr_iowait;
    // Load average sampling.
    long calc_load_active;
    unsigned long calc_load_update;
    // Counts the pick loop walks that visited every class (for tests and
    // statistics); the fair-only fast path does not count.
    unsigned long nr_full_picks;
    // Timed sleepers of this CPU, by expiry.
    list_head timeouts;
    // The address space a kernel thread borrowed and gave up at the last
    // switch: dropped once the switch is complete.
    struct mm_struct *prev_mm;
    // A runnable task that switched out of a CPU it may no longer use; the
    // CPU queues it on an allowed one once the switch is complete.
    task_struct *push_task;
};

extern rq runqueues[NR_CPUS];
extern const sched_policy_ops_table sched_class_table[3];
#define idle_sched_class (sched_class_table[0])
#define fair_sched_class (sched_class_table[1])
#define stop_sched_class (sched_class_table[2])

static inline rq *cpu_rq(unsigned int cpu) { return &runqueues[cpu]; }
static inline rq *this_rq() { return cpu_rq(smp_processor_id()); }
static inline rq *task_rq(const task_struct *p) { return cpu_rq(task_cpu(p)); }
static inline cfs_rq *task_cfs_rq(const task_struct *p) { return &task_rq(p)->cfs; }

extern const int sched_prio_to_weight[40];
extern const u32 sched_prio_to_wmult[40];
#define NICE_0_LOAD 1024ul

// Tunables (ns), scaled with the number of online CPUs.
extern unsigned int sysctl_sched_latency;
extern unsigned int sysctl_sched_min_granularity;
extern unsigned int sysctl_sched_wakeup_granularity;

// The queue's minimum virtual run time: set under the queue's lock, read
// with or without it.
static inline void cfs_rq_set_min_vruntime(cfs_rq *cfs, u64 v)
{
    WRITE_ONCE(cfs->min_vruntime, v);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(cfs->min_vruntime_copy, v);
}
static inline u64 cfs_rq_min_vruntime(const cfs_rq *cfs)
{
    u64 v, copy;
    do {
        copy = READ_ONCE(cfs->min_vruntime_copy);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        v = READ_ONCE(cfs->min_vruntime);
    } while (v != copy);
    return v;
}

// A run queue starts or stops taking tasks (its lock held): the classes'
// rq_online and rq_offline slots run.
void set_rq_online(rq *rq);
void set_rq_offline(rq *rq);

u64 sched_clock_now();
void rq_init(rq *rq, unsigned int cpu);
void update_rq_clock(rq *rq);
void resched_curr(rq *rq);
void enqueue_task(rq *rq, task_struct *p, int flags);
void dequeue_task(rq *rq, task_struct *p, int flags);
void activate_task(rq *rq, task_struct *p, int flags);
void deactivate_task(rq *rq, task_struct *p, int flags);
void check_preempt_curr(rq *rq, task_struct *p, int flags);
void put_prev_task(rq *rq, task_struct *prev);
void set_next_task(rq *rq, task_struct *next);
// Puts prev back and returns the task to run next.
task_struct *pick_next_task(rq *rq, task_struct *prev);
void set_load_weight(task_struct *p);
// Asks another CPU to look at its reschedule request (the architecture's IPI).
extern "C" void smp_send_reschedule(int cpu);
// Runs `change` on a task of `rq` (its lock held) with the task taken off
// its queue and out of the running slot, then puts it back: a change of
// weight or priority lands in place.
template <typename F> void change_task_locked(rq *rq, task_struct *p, F change)
{
    bool queued = p->on_rq, running = rq->curr == p;
    if (queued)
        dequeue_task(rq, p, DEQUEUE_SAVE);
    if (running)
        put_prev_task(rq, p);
    change();
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE);
    if (running)
        set_next_task(rq, p);
}
// Changes the nice value of a task on `rq` (its lock held), re-weighting it
// in place when it is queued or running.
void set_task_nice_locked(rq *rq, task_struct *p, int nice);
// Prepares a task of the fair class with the given nice value.
void sched_task_init(task_struct *p, int nice);
void init_idle_task(task_struct *idle, unsigned int cpu);
u64 mul_u64_u32_shr(u64 a, u32 mul, unsigned int shift);
u64 calc_delta_fair(u64 delta, const sched_entity *se);
u64 sched_slice(const cfs_rq *cfs, const sched_entity *se);
int select_task_rq(task_struct *p, int cpu, int wake_flags);
void set_task_cpu(task_struct *p, unsigned int new_cpu);
void calc_global_load_tick(rq *rq);
// CPU-time accounting of a charge made by a class.
void account_exec_runtime(task_struct *p, u64 delta);
