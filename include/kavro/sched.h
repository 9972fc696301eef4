// Tasks and the scheduler's interface to the rest of the kernel.
//
// The kernel is built without preemption: a task leaves the CPU only when it
// blocks, yields, or passes a voluntary rescheduling point with a reschedule
// request pending.
#pragma once

#include <kavro/list.h>
#include <kavro/mm_cpu.h>
#include <kavro/mutex_types.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/vfp_state.h>

// Task states (the state word is a mask).
#define TASK_RUNNING 0x0000u
#define TASK_INTERRUPTIBLE 0x0001u
#define TASK_UNINTERRUPTIBLE 0x0002u
#define __TASK_STOPPED 0x0004u
#define __TASK_TRACED 0x0008u
#define EXIT_DEAD 0x0010u
#define EXIT_ZOMBIE 0x0020u
#define TASK_PARKED 0x0040u
#define TASK_DEAD 0x0080u
#define TASK_WAKEKILL 0x0100u
#define TASK_WAKING 0x0200u
#define TASK_NOLOAD 0x0400u
#define TASK_NEW 0x0800u
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Task flags.
#define PF_IDLE 0x00000002u
#define PF_EXITING 0x00000004u
#define PF_WQ_WORKER 0x00000020u
#define PF_KTHREAD 0x00200000u
// The address space's layout is randomised (set at exec from
// randomize_va_space and the personality).
#define PF_RANDOMIZE 0x00400000u
#define PF_NO_SETAFFINITY 0x04000000u
// The real uid changed to a user already over RLIMIT_NPROC: the next exec
// fails with EAGAIN while the user still is.
#define PF_NPROC_EXCEEDED 0x00001000u
// A user-mode helper that has not yet become its program.
#define PF_UMH 0x02000000u

// Scheduling policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define MAX_NICE 19
#define MIN_NICE -20
#define NICE_WIDTH 40
#define MAX_RT_PRIO 100
#define MAX_PRIO (MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO (MAX_RT_PRIO + NICE_WIDTH / 2)
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio)-DEFAULT_PRIO)

#define TASK_COMM_LEN 16
#ifndef THREAD_SIZE // the architecture's header may have it already
#define THREAD_SIZE 8192u
#endif
#define STACK_END_MAGIC 0x57ac6e9du

#define MAX_SCHEDULE_TIMEOUT ((long)(~0ul >> 1))

// Preemption-count layout: the low byte counts preempt-disable sections,
// the next byte softirq sections (bottom halves off counts two, a running
// softirq one), then hard interrupts.
#define PREEMPT_OFFSET 0x1u
#define SOFTIRQ_OFFSET 0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define SOFTIRQ_MASK 0xff00u
#define HARDIRQ_OFFSET 0x10000u
#define HARDIRQ_MASK 0xf0000u
#define NMI_OFFSET 0x100000u
#define NMI_MASK 0xf00000u

struct load_weight {
    unsigned long weight;
    u32 inv_weight;
};

// A task's place in the fair class.
struct sched_entity {
    load_weight load;
    list_head run_node; // in the fair queue, ordered by virtual run time
    unsigned int on_rq;
    u64 exec_start;
    u64 sum_exec_runtime;
    u64 prev_sum_exec_runtime;
    u64 vruntime;
};

// Register state kept across a switch (callee-saved registers, stack,
// resume address).
struct cpu_context_save {
    unsigned long r4, r5, r6, r7, r8, r9, sl, fp, sp, pc;
};

struct sched_policy_ops_table;
struct mm_struct;
struct fs_struct;
struct files_struct;
struct cred;
struct signal_struct;
struct sighand_struct;
struct nsproxy;
struct rt_mutex_waiter;
struct robust_list_head;
struct pid;
struct completion;

// Signals waiting for a task or a thread group: queued records and the set.
struct sigpending {
    list_head list;
    u64 signal;
};

// A call to resume after a signal (restart_syscall).
struct restart_block {
    long (*fn)(restart_block *);
    unsigned long arg0, arg1, arg2, arg3;
};

struct task_struct {
    volatile unsigned int __state;
    unsigned int flags;
    spinlock_t pi_lock; // serialises wake-ups of the task
    unsigned long thread_flags; // bit 0: a reschedule is requested
    unsigned int preempt_count;
    void *stack;
    int usage;

    int on_cpu;
    int on_rq;
    unsigned int cpu;
    unsigned int wake_cpu;
    int prio, static_prio, normal_prio;
    unsigned int policy;
    unsigned int rt_priority;              // 1..99 under the real-time policies, else 0
    unsigned int sched_reset_on_fork : 1;  // children start with the normal policy
    unsigned int personality;              // the execution domain and its flags
    unsigned long cpus_mask;
    int nr_cpus_allowed;
    const sched_policy_ops_table *sched_class;
    sched_entity se;
    unsigned int sched_contributes_to_load : 1;
    unsigned int in_iowait : 1;
    unsigned int sched_migrated : 1;
    unsigned long timeout_expires; // jiffies, while in a timed sleep
    list_head timeout_node;

    pid_t_k pid;
    pid_t_k tgid;
    char comm[TASK_COMM_LEN];
    int exit_code;
    unsigned long sigpending; // non-zero: a signal waits for the task

    // The tick's samples of user and system time (ns, kernel/sched/
    // cputime.cpp); kernel threads have all their run time as system time.
    u64 utime, stime;
    u64 tick_seen_runtime; // sum_exec_runtime at the last sample
    // The split last reported, so reports never go back.
    spinlock_t cputime_lock;
    u64 prev_utime, prev_stime;
    unsigned long nvcsw, nivcsw;
    // The times the CPU-time interval timers were last charged with, and
    // the arming they belong to (signal_struct's it_cpu_gen).
    u64 it_seen_utime, it_seen_stime;
    unsigned int it_cpu_gen;
    u16 ioprio; // class and level (kavro/ioprio.h); 0: none set

    list_head tasks;          // all tasks

    // Address space: `mm` is null for kernel threads; `active_mm` is the
    // address space whose tables are loaded (a kernel thread borrows the
    // last one).
    mm_struct *mm;
    mm_struct *active_mm;

    // Root, working directory and descriptor table.
    fs_struct *fs;
    files_struct *files;

    // Identity (the objective and the subjective credentials), signal
    // handling and name spaces.
    const struct cred *real_cred;
    const struct cred *cred;
    struct signal_struct *signal;
    struct sighand_struct *sighand;
    struct nsproxy *nsproxy;

    // Processes (proc): the tree, the ids, signals, exit and limits.
    task_struct *real_parent;
    task_struct *parent;
    task_struct *group_leader;
    list_head children;
    list_head sibling;
    list_head thread_node;
    struct pid *thread_pid;
    list_head pid_links[4];
    int exit_state;
    int exit_signal;
    int pdeath_signal;
    unsigned int jobctl;
    u64 blocked, real_blocked, saved_sigmask;
    bool restore_sigmask;
    struct sigpending pending;
    unsigned long sas_ss_sp, sas_ss_size;
    unsigned int sas_ss_flags;
    int *set_child_tid;
    int *clear_child_tid;
    struct restart_block restart_block;
    u64 timer_slack_ns, default_timer_slack_ns;
    unsigned long atomic_flags;
    int mce_kill; // -1: no policy of its own
    int seccomp_mode;
    struct seccomp_filter *seccomp_filter; // the newest filter of the task's chain
    void *link_walk; // the path walk whose link is being followed (nd_jump_link)
    struct completion *vfork_done;
    unsigned long tp_value; // the user thread pointer (TPIDRURO)
    u64 start_time;
    u64 min_flt, maj_flt;
    int did_exec;
    list_head ptrace_entry; // on a dying parent's list of children to release

    // Tracing: the PT_* state and options, the tracees (of a tracer), the
    // place on the tracer's list, the event message, the signal being
    // delivered in a signal-delivery stop, and the stop status the tracer's
    // wait has yet to collect (0: none). `parent` is the tracer while
    // traced; `real_parent` stays the parent.
    unsigned int ptrace;
    list_head ptraced;
    list_head ptrace_node;
    unsigned long ptrace_message;
    struct kernel_siginfo *last_siginfo;
    int ptrace_report;

    // Futexes and priority inheritance: the user's robust-list head, the
    // PI states of the futexes the task owns, its futex exit state
    // (FUTEX_STATE_*) and the mutex that serialises its exit clean-up
    // against PI lockers waiting for it; the top waiters of the rt-mutexes
    // it owns (by priority) and the waiter it is blocked as.
    struct robust_list_head *robust_list; // a user pointer
    list_head pi_state_list;
    unsigned int futex_state;
    mutex futex_exit_mutex;
    list_head pi_waiters;
    rt_mutex_waiter *pi_blocked_on;
    task_struct *futex_wake_next; // on a futex waker's list

    void *worker_private;     // kernel-thread record
    void *sched_private;      // the host shim's thread record

    // Traps: the task's VFP registers (valid in memory unless a CPU's unit
    // holds newer ones, see arch/arm/vfp/).
    vfp_state vfp;
    // The hardware breakpoint and watchpoint slots its tracer set, or null
    // (arch/arm/kernel/hw_breakpoint.cpp).
    struct hw_debug_state *hw_debug;

    cpu_context_save thread;
};

#define TIF_NEED_RESCHED 0

extern "C" {
// The tick counter, kept by time keeping (its low word is the jiffies
// count).
extern volatile u64 jiffies_64;
}
static inline unsigned long jiffies_now() { return (unsigned long)jiffies_64; }

extern "C" {
extern task_struct init_task;

// The task running on this CPU.
task_struct *get_current(void);
}
#define current get_current()

static inline unsigned int task_cpu(const task_struct *p) { return p->cpu; }
static inline unsigned int task_state(const task_struct *p) { return __atomic_load_n(&p->__state, __ATOMIC_RELAXED); }
static inline bool task_is_running(const task_struct *p) { return task_state(p) == TASK_RUNNING; }

#define __set_current_state(s) __atomic_store_n(&current->__state, (unsigned int)(s), __ATOMIC_RELAXED)
// Store the state, then a full barrier: the condition tested after it is
// read after the state is visible to a waker.
#define set_current_state(s) __atomic_store_n(&current->__state, (unsigned int)(s), __ATOMIC_SEQ_CST)

static inline void set_tsk_need_resched(task_struct *p) { __atomic_or_fetch(&p->thread_flags, 1ul << TIF_NEED_RESCHED, __ATOMIC_RELAXED); }
static inline void clear_tsk_need_resched(task_struct *p) { __atomic_and_fetch(&p->thread_flags, ~(1ul << TIF_NEED_RESCHED), __ATOMIC_RELAXED); }
static inline bool test_tsk_need_resched(const task_struct *p) { return __atomic_load_n(&p->thread_flags, __ATOMIC_RELAXED) & (1ul << TIF_NEED_RESCHED); }
static inline bool need_resched() { return test_tsk_need_resched(current); }

static inline bool signal_pending(const task_struct *p) { return __atomic_load_n(&p->sigpending, __ATOMIC_RELAXED) != 0; }
static inline bool fatal_signal_pending(const task_struct *p) { return signal_pending(p) && (p->sigpending & 2); }
// Whether a wait in `state` ends for a pending signal.
static inline bool signal_pending_state(unsigned int state, const task_struct *p)
{
    if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
        return false;
    if (!signal_pending(p))
        return false;
    return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

static inline unsigned int preempt_count() { return current->preempt_count; }
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_hardirq() (preempt_count() & HARDIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_OFFSET)
#define in_interrupt() (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
static inline void preempt_count_add(unsigned int v) { current->preempt_count += v; }
static inline void preempt_count_sub(unsigned int v) { current->preempt_count -= v; }
#define preempt_disable() preempt_count_add(PREEMPT_OFFSET)
#define preempt_enable() preempt_count_sub(PREEMPT_OFFSET)

static inline void get_task_struct(task_struct *p) { __atomic_fetch_add(&p->usage, 1, __ATOMIC_RELAXED); }
// The optimistic spinners of the sleeping locks look at their owner's task
// record (is it on a CPU?) without holding a reference to it. A spinner
// holds a slot that names the record it is about to look at, published
// before it checks again that this record still owns the lock; a record is
// freed only once no slot names it. An owner lets go of its locks before
// its last reference goes, so a slot names a dying record for one look at
// most, and the free never waits for spinners of other owners.
#define OWNER_SPIN_SLOTS 16
#define OWNER_SPIN_NOBODY ((task_struct *)1)
inline task_struct *owner_spin_slots[OWNER_SPIN_SLOTS];
// A slot for a new spinner, or -1 when all are taken (then it must not spin).
static inline int owner_spin_begin()
{
    for (int i = 0; i < OWNER_SPIN_SLOTS; i++) {
        task_struct *expected = nullptr;
        if (__atomic_compare_exchange_n(&owner_spin_slots[i], &expected, OWNER_SPIN_NOBODY, false,
                                        __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return i;
    }
    return -1;
}
// Names the record the spinner will look at; the spinner then checks that
// the lock's owner is still that task before looking.
static inline void owner_spin_watch(int slot, task_struct *owner)
{
    __atomic_store_n(&owner_spin_slots[slot], owner ? owner : OWNER_SPIN_NOBODY, __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void owner_spin_end(int slot) { __atomic_store_n(&owner_spin_slots[slot], (task_struct *)nullptr, __ATOMIC_RELEASE); }
// Before a task record is freed: waits out the spinners that name it.
static inline void wait_for_owner_spinners(const task_struct *p)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (int i = 0; i < OWNER_SPIN_SLOTS; i++)
        while (__atomic_load_n(&owner_spin_slots[i], __ATOMIC_ACQUIRE) == p)
            cpu_relax();
}
extern "C" void __put_task_struct(task_struct *p);
static inline void put_task_struct(task_struct *p)
{
    if (__atomic_sub_fetch(&p->usage, 1, __ATOMIC_ACQ_REL) == 0)
        __put_task_struct(p);
}

// The stack's lowest 32 bytes hold the thread information block; the word
// after it is the end-of-stack marker.
#define THREAD_INFO_RESERVED 32
static inline unsigned long *end_of_stack(const task_struct *p) { return (unsigned long *)((char *)p->stack + THREAD_INFO_RESERVED); }
static inline bool task_stack_end_corrupted(const task_struct *p) { return p->stack && *end_of_stack(p) != STACK_END_MAGIC; }

// Wake-up flags.
#define WF_EXEC 0x02
#define WF_FORK 0x04
#define WF_TTWU 0x08
#define WF_SYNC 0x10

extern "C" {
void schedule(void);
void schedule_idle(void);
void io_schedule(void);
long io_schedule_timeout(long timeout);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void yield(void);
int __cond_resched(void);
// 1 when the task was woken (its state matched), 0 otherwise.
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(task_struct *p);
int wake_up_state(task_struct *p, unsigned int state);
void wake_up_new_task(task_struct *p);
// Sets up the scheduler part of a new task (not yet runnable).
int sched_fork(unsigned long clone_flags, task_struct *p);
void set_user_nice(task_struct *p, long nice);
int task_nice(const task_struct *p);
int set_cpus_allowed_ptr(task_struct *p, unsigned long new_mask);
// Sets the effective priority of `p` (priority inheritance: the owner of
// an rt-mutex runs at its top waiter's priority); `prio` is the new value,
// never weaker than p->normal_prio.
void rt_mutex_setprio(task_struct *p, int prio);
// Sets a task's policy, real-time priority and reset-on-fork flag (the
// caller has checked them); the task's weight follows.
void sched_change_policy(task_struct *p, unsigned int policy, unsigned int rt_priority, bool reset_on_fork);
// The time slice the task's class gives it now (0 when it has none).
u64 sched_slice_ns(task_struct *p);
// Interrupts the CPU that runs `p` now (another one), so that it looks at
// its pending work on the way back to user space.
void kick_process(task_struct *p);
void sched_set_fifo(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
void scheduler_tick(void);
// The tick's sample of the task it interrupted: the run time since its
// last sample (a tick at most) counts as user time when the tick came from
// user mode, system time otherwise. Called with the task's run queue locked.
void account_process_tick(task_struct *p, bool user_tick);
// Splits rtime in the ratio of the samples ut:st (all of it user time when
// there are none), never below the split last reported in *prev_ut and
// *prev_st, which it updates.
void cputime_adjust(u64 rtime, u64 ut, u64 st, u64 *prev_ut, u64 *prev_st, u64 *out_ut, u64 *out_st);
// A task's user and system time in ns: its exact run time, split by the
// tick's samples.
void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
void sched_init(void);
void sched_init_smp(void);
void set_task_comm(task_struct *p, const char *name);
// The idle loop of the calling CPU's idle task.
[[noreturn]] void cpu_startup_entry(void);
void do_task_dead(void) __attribute__((noreturn));
// Starts a kernel thread running fn(arg); its PID or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
}
#define cond_resched() __cond_resched()

// The scheduler's hooks into the workqueue layer (worker blocks and wakes).
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);

// The CPUs on which the scheduler places tasks.
extern unsigned long cpu_active_mask_bits;
static inline bool cpu_active(unsigned int cpu) { return cpu < NR_CPUS && (cpu_active_mask_bits >> cpu) & 1; }
void set_cpu_active(unsigned int cpu, bool active);
