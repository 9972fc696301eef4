// The grace-period machinery's state, shared by the tree code, its
// variants and the host simulator that drives it over fake CPUs.
#pragma once

#include <kavro/completion.h>
#include <kavro/mutex.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

struct task_struct;

// Sequence numbers: the low two bits are the phase (0 idle, else a grace
// period in progress); the counter advances by 4 per grace period.
constexpr unsigned long RCU_SEQ_CTR_SHIFT = 2;
constexpr unsigned long RCU_SEQ_STATE_MASK = (1ul << RCU_SEQ_CTR_SHIFT) - 1;

static inline bool seq_before(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
static inline unsigned long rcu_seq_state(unsigned long s) { return s & RCU_SEQ_STATE_MASK; }
// The value at which a grace period that starts after now has ended.
static inline unsigned long rcu_seq_snap(unsigned long s)
{
    return (s + 2 * RCU_SEQ_STATE_MASK + 1) & ~RCU_SEQ_STATE_MASK;
}
static inline unsigned long rcu_seq_endval(unsigned long s) { return (s | RCU_SEQ_STATE_MASK) + 1; }
static inline bool rcu_seq_done(unsigned long cur, unsigned long want) { return !seq_before(cur, want); }

void rcu_segcblist_init(rcu_segcblist *l);
void rcu_segcblist_enqueue(rcu_segcblist *l, rcu_head *h);
bool rcu_segcblist_empty_seg(const rcu_segcblist *l, int seg);
bool rcu_segcblist_ready(const rcu_segcblist *l);
// Callbacks beyond DONE that still wait (for a grace period or for one to
// be assigned).
bool rcu_segcblist_pending(const rcu_segcblist *l);
bool rcu_segcblist_has_unassigned(const rcu_segcblist *l);
// Segments whose sequence `completed` has reached join DONE.
void rcu_segcblist_advance(rcu_segcblist *l, unsigned long completed);
// NEXT gets the sequence `s`; true when some callback waits for a grace
// period (the caller then makes sure `s` is requested).
bool rcu_segcblist_accelerate(rcu_segcblist *l, unsigned long s);
// Takes DONE off the list (into *first / *last_next) and puts back what
// was not invoked.
void rcu_segcblist_extract_done(rcu_segcblist *l, rcu_head **first, rcu_head ***last_next);
void rcu_segcblist_insert_done(rcu_segcblist *l, rcu_head *first, rcu_head **last_next);
// Moves every callback of `from` to the NEXT segment of `to`.
void rcu_segcblist_merge(rcu_segcblist *to, rcu_segcblist *from);

enum rcu_gp_state_t {
    RCU_GP_IDLE,
    RCU_GP_WAIT_GPS,
    RCU_GP_DONE_GPS,
    RCU_GP_ONOFF,
    RCU_GP_INIT,
    RCU_GP_WAIT_FQS,
    RCU_GP_DOING_FQS,
    RCU_GP_CLEANUP,
    RCU_GP_CLEANED,
};
const char *gp_state_getname(int gs);

constexpr unsigned int RCU_GP_FLAG_INIT = 0x1;
constexpr unsigned int RCU_GP_FLAG_FQS = 0x2;

// With four CPUs and a leaf fan-out of 16 the tree is one node: the root,
// which is also the only leaf.
struct rcu_node {
    spinlock_t lock;
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    unsigned long qsmask;         // CPUs still owing a quiescent state
    unsigned long qsmaskinit;     // online at the start of the grace period
    unsigned long qsmaskinitnext; // online now
    unsigned long expmask;
    unsigned long exp_seq_rq;
    int grplo, grphi;
    int level;
};

struct rcu_data {
    spinlock_t lock; // the callback list (its CPU, and rcu_barrier/hot-plug)
    unsigned long gp_seq;
    bool cpu_no_qs;     // no quiescent state passed yet in this grace period
    bool core_needs_qs; // this grace period still waits for this CPU
    long dynticks;      // even while idle from RCU's point of view
    long dynticks_snap;
    long dynticks_nesting; // interrupt nesting
    bool irq_from_idle;    // the outermost interrupt came from idle
    rcu_segcblist cblist;
    long blimit;
    long qlen_last_fqs_check;
    unsigned long n_force_qs_snap;
    bool rcu_urgent_qs;
    bool exp_need_qs;
    unsigned int softirq_snap;
    unsigned long ticks_this_gp;
    unsigned int cpu;
    bool beenonline;
    rcu_head barrier_head;
};

struct rcu_state_t {
    rcu_node node;
    rcu_data data[NR_CPUS];
    unsigned long gp_seq;
    unsigned long gp_seq_needed;
    task_struct *gp_kthread;
    wait_queue_head gp_wq;
    int gp_state;
    unsigned int gp_flags;
    unsigned long gp_start;
    unsigned long gp_activity;
    unsigned long jiffies_force_qs;
    unsigned long jiffies_stall;
    unsigned long gp_max_fqs_snap;
    unsigned long n_force_qs;
    unsigned long n_force_qs_gpstart;
    unsigned long cbovldmask;
    unsigned long expedited_sequence;
    wait_queue_head expedited_wq;
    mutex exp_mutex;
    unsigned long barrier_sequence;
    int barrier_cpu_count;
    completion barrier_completion;
    mutex barrier_mutex;
    const char *name;
};
extern rcu_state_t rcu_state;

// The parameters (module parameters "rcutree.*" and "rcupdate.*").
extern bool use_softirq;
extern int rcu_fanout_leaf;
extern bool rcu_fanout_exact;
extern long blimit, qhimark, qlowmark, qovld;
extern int rcu_divisor;
extern long rcu_resched_ns;
extern unsigned long jiffies_till_first_fqs, jiffies_till_next_fqs, jiffies_till_sched_qs, jiffies_to_sched_qs;
extern bool rcu_kick_kthreads;
extern int kthread_prio;
extern int rcu_cpu_stall_suppress, rcu_cpu_stall_suppress_at_boot, rcu_cpu_stall_timeout;
extern int rcu_expedited, rcu_normal, rcu_normal_after_boot;

// The steps of the machinery, each for a given CPU and time, so that the
// simulator can drive them without the kthread, the tick or softirqs.
void rcu_engine_reset(void);             // a fresh state (tests)
void rcu_boot_geometry(void);            // the boot-time computations and banner
void rcu_cpu_starting(unsigned int cpu); // its bit in the online mask
void rcu_cpu_dying(unsigned int cpu);
void rcu_cpu_dead(unsigned int cpu, unsigned int to);
void rcu_call_on(unsigned int cpu, rcu_head *head, rcu_callback_t func);
void rcu_qs_on(unsigned int cpu);            // a quiescent state passed on `cpu`
void rcu_core_on(unsigned int cpu);          // the callback-processing pass
bool rcu_pending_on(unsigned int cpu);       // the tick's check
bool rcu_gp_init(unsigned long now);         // starts a requested grace period
void rcu_gp_fqs(bool first, unsigned long now);
bool rcu_gp_done(void);                      // the root owes nothing
void rcu_gp_cleanup(void);
void rcu_check_gp_stall(unsigned int self, unsigned long now);
// Stall reports finished so far (the CPUs' registers and tasks shown).
extern unsigned long rcu_stall_reports;
// Starts the grace-period kthread and the "rcu_gp" workqueues (an early
// init call).
int rcu_spawn_gp_kthread();
struct workqueue_struct;
extern workqueue_struct *rcu_gp_wq, *rcu_par_gp_wq;
// The SRCU banner.
void srcu_init(void);
