// The tree RCU of the kernel: grace periods driven by the kthread
// "rcu_sched", quiescent states from the scheduler, the idle loop and the
// tick, per-CPU callback lists processed in the RCU softirq, expedited and
// polled grace periods, the stall detector and CPU hot-plug.
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kthread.h>
#include <kavro/moduleparam.h>
#include <kavro/nmi.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/workqueue.h>

#include "rcu.h"

// Parameters.
bool use_softirq = true;
// Accepted between 2 and 32 and not below NR_CPUS; rcu_boot_geometry resets other values to 16.
int rcu_fanout_leaf = 16;
bool rcu_fanout_exact;
// Normal number of callbacks per pass. Each CPU works with its own copy in rdp->blimit, which a
// flood lifts and do_batch restores.
long blimit = 10;
// Growth of a CPU's list, since its last recorded length, beyond which rcu_call_on treats it as a
// flood.
long qhimark = 10000;
// Once a flooded list is shorter than this, do_batch brings the batch limit back. The gap to
// qhimark keeps the limit from switching back and forth.
long qlowmark = 100;
// Longer lists set the CPU's bit in cbovldmask, which makes forced scans mark slow CPUs urgent
// without waiting for the grace period to age.
long qovld = 20000;
// Shift that scales the batch with the backlog: with 7, 12800 pending callbacks allow 100 in a
// pass.
int rcu_divisor = 7;
long rcu_resched_ns = 3000000;
// All ones means not set; rcu_boot_geometry then picks a delay from the number of CPUs.
unsigned long jiffies_till_first_fqs = ~0ul;
unsigned long jiffies_till_next_fqs = ~0ul;
unsigned long jiffies_till_sched_qs = ~0ul;
// Age in jiffies past which a grace period makes rcu_gp_fqs mark the CPUs it waits for as urgent;
// rcu_boot_geometry sets it.
unsigned long jiffies_to_sched_qs;
bool rcu_kick_kthreads;
int kthread_prio;
// Extra sleeps of the grace-period kthread, in jiffies, before initialization, after it and before
// cleanup; zero or less means none.
int gp_preinit_delay, gp_init_delay, gp_cleanup_delay;
int rcu_min_cached_objs = 5;
int rcu_delay_page_cache_fill_msec = 5000;
bool sysrq_rcu;
bool dump_tree;
// rcu_normal takes precedence over rcu_expedited when both are set.
int rcu_expedited, rcu_normal, rcu_normal_after_boot;
int rcu_cpu_stall_suppress, rcu_cpu_stall_suppress_at_boot;
// In seconds; rcu_jiffies_till_stall_check keeps it between 3 and 300.
int rcu_cpu_stall_timeout = 60;
int rcu_cpu_stall_ftrace_dump;
int rcu_task_stall_timeout = 60000;
int rcu_task_ipi_delay;

// Holds the single node and the per-CPU data. Where both locks are needed, a CPU's lock is taken
// before the node's; the reverse order could deadlock.
rcu_state_t rcu_state;
workqueue_struct *rcu_par_gp_wq;

namespace {

// The largest long, used as the batch limit during a flood; do_batch recognizes the flood by
// comparing with this exact value.
constexpr long RCU_BLIMIT_UNLIMITED = (long)(~0ul >> 1);

// The first and following forced-scan delays: kept between 1 (0 for the
// first) and one second.
int param_set_first_fqs(const char *val, const kernel_param *kp)
{
    unsigned long j;
    int ret = param_ops_ulong.set(val, kp);
    if (ret)
        return ret;
    j = *(unsigned long *)kp->arg;
    // All ones passes through as the unset mark; another value above HZ is cut to HZ, while 0
    // stays and asks for the first scan as early as possible.
    if (j != ~0ul && j > HZ)
        *(unsigned long *)kp->arg = HZ;
    return 0;
}

int param_set_next_fqs(const char *val, const kernel_param *kp)
{
    int ret = param_ops_ulong.set(val, kp);
    if (ret)
        return ret;
    unsigned long j = *(unsigned long *)kp->arg;
    // Here 0 becomes 1 and 5 * HZ becomes HZ, while the unset mark is left for rcu_boot_geometry
    // to replace.
    if (j != ~0ul)
        *(unsigned long *)kp->arg = j > HZ ? HZ : j < 1 ? 1 : j;
    return 0;
}

const kernel_param_ops first_fqs_ops = {0, param_set_first_fqs, nullptr, nullptr};
const kernel_param_ops next_fqs_ops = {0, param_set_next_fqs, nullptr, nullptr};

} // namespace

module_param_cb("rcutree", use_softirq, param_ops_bool, &use_softirq, 0444);
module_param_cb("rcutree", rcu_fanout_leaf, param_ops_int, &rcu_fanout_leaf, 0444);
module_param_cb("rcutree", rcu_fanout_exact, param_ops_bool, &rcu_fanout_exact, 0444);
module_param_cb("rcutree", blimit, param_ops_long, &blimit, 0444);
module_param_cb("rcutree", qhimark, param_ops_long, &qhimark, 0444);
module_param_cb("rcutree", qlowmark, param_ops_long, &qlowmark, 0444);
module_param_cb("rcutree", qovld, param_ops_long, &qovld, 0444);
// Writable at run time, so do_batch clamps the shift at each use.
module_param_cb("rcutree", rcu_divisor, param_ops_int, &rcu_divisor, 0644);
module_param_cb("rcutree", rcu_resched_ns, param_ops_long, &rcu_resched_ns, 0644);
module_param_cb("rcutree", jiffies_till_first_fqs, first_fqs_ops, &jiffies_till_first_fqs, 0644);
module_param_cb("rcutree", jiffies_till_next_fqs, next_fqs_ops, &jiffies_till_next_fqs, 0644);
module_param_cb("rcutree", jiffies_till_sched_qs, param_ops_ulong, &jiffies_till_sched_qs, 0444);
module_param_cb("rcutree", jiffies_to_sched_qs, param_ops_ulong, &jiffies_to_sched_qs, 0444);
module_param_cb("rcutree", rcu_kick_kthreads, param_ops_bool, &rcu_kick_kthreads, 0644);
module_param_cb("rcutree", kthread_prio, param_ops_int, &kthread_prio, 0444);
module_param_cb("rcutree", gp_preinit_delay, param_ops_int, &gp_preinit_delay, 0444);
module_param_cb("rcutree", gp_init_delay, param_ops_int, &gp_init_delay, 0444);
module_param_cb("rcutree", gp_cleanup_delay, param_ops_int, &gp_cleanup_delay, 0444);
module_param_cb("rcutree", rcu_min_cached_objs, param_ops_int, &rcu_min_cached_objs, 0444);
module_param_cb("rcutree", rcu_delay_page_cache_fill_msec, param_ops_int, &rcu_delay_page_cache_fill_msec, 0444);
module_param_cb("rcutree", sysrq_rcu, param_ops_bool, &sysrq_rcu, 0444);
module_param_cb("rcutree", dump_tree, param_ops_bool, &dump_tree, 0444);
module_param_cb("rcupdate", rcu_expedited, param_ops_int, &rcu_expedited, 0);
module_param_cb("rcupdate", rcu_normal, param_ops_int, &rcu_normal, 0);
module_param_cb("rcupdate", rcu_normal_after_boot, param_ops_int, &rcu_normal_after_boot, 0);
module_param_cb("rcupdate", rcu_cpu_stall_suppress, param_ops_int, &rcu_cpu_stall_suppress, 0644);
module_param_cb("rcupdate", rcu_cpu_stall_suppress_at_boot, param_ops_int, &rcu_cpu_stall_suppress_at_boot, 0444);
module_param_cb("rcupdate", rcu_cpu_stall_timeout, param_ops_int, &rcu_cpu_stall_timeout, 0644);
module_param_cb("rcupdate", rcu_cpu_stall_ftrace_dump, param_ops_int, &rcu_cpu_stall_ftrace_dump, 0644);
module_param_cb("rcupdate", rcu_task_stall_timeout, param_ops_int, &rcu_task_stall_timeout, 0644);
module_param_cb("rcupdate", rcu_task_ipi_delay, param_ops_int, &rcu_task_ipi_delay, 0644);

namespace {

// Set by rcu_end_inkernel_boot; it switches rcu_normal_after_boot on and the boot-time stall
// suppression off.
bool boot_ended;
int expedite_nesting;

// No range check: callers must pass a CPU below NR_CPUS.
rcu_data *rdp_of(unsigned int cpu) { return &rcu_state.data[cpu]; }
rcu_node *root() { return &rcu_state.node; }
unsigned long now_j() { return jiffies_now(); }

// The acquire pairs with the release stores of the sequences, so a caller that sees a grace period
// finished also sees what was written before its end.
unsigned long read_seq(const unsigned long *s) { return __atomic_load_n(s, __ATOMIC_ACQUIRE); }

// Does nothing before the kthread exists. Requests made that early stay in gp_flags, which the
// kthread tests before it first sleeps.
void wake_gp_kthread()
{
    if (rcu_state.gp_kthread)
        wake_up(&rcu_state.gp_wq);
}

// Under the root's lock: makes sure the grace period ending at `seq` is
// requested. True when the kthread must be woken.
bool start_this_gp(unsigned long seq)
{
    rcu_node *rnp = root();
    // An equal or later sequence was requested already, and whoever asked for it took care of the
    // wake-up.
    if (!seq_before(rnp->gp_seq_needed, seq))
        return false;
    rnp->gp_seq_needed = seq;
    rcu_state.gp_seq_needed = seq;
    if (rcu_seq_state(rcu_state.gp_seq))
        return false; // the cleanup of the current one starts the next
    // The flag the kthread sleeps on between grace periods; the caller wakes it after dropping the
    // locks.
    rcu_state.gp_flags |= RCU_GP_FLAG_INIT;
    return true;
}

// Under the CPU's and the root's locks: NEXT gets the sequence a new grace
// period would end at, which is requested.
bool accelerate_cbs(rcu_data *rdp)
{
    unsigned long s = rcu_seq_snap(root()->gp_seq);
    if (!rcu_segcblist_accelerate(&rdp->cblist, s))
        return false;
    bool wake = start_this_gp(s);
    // A segment assigned earlier may wait for a later sequence.
    for (int seg = RCU_WAIT_TAIL; seg < RCU_NEXT_TAIL; seg++)
        if (!rcu_segcblist_empty_seg(&rdp->cblist, seg))
            wake |= start_this_gp(rdp->cblist.gp_seq[seg]);
    return wake;
}

// Under both locks: the CPU catches up with the root's grace period.
bool note_gp_changes_locked(rcu_data *rdp)
{
    rcu_node *rnp = root();
    bool wake = false;
    // Works from the root's sequence, so a CPU that slept through several grace periods catches up
    // in one step.
    rcu_segcblist_advance(&rdp->cblist, rnp->gp_seq);
    if (rdp->gp_seq != rnp->gp_seq) {
        rdp->gp_seq = rnp->gp_seq;
        if (rcu_seq_state(rnp->gp_seq)) {
            // A new grace period: this CPU owes a state when it is waited for.
            bool owed = rnp->qsmask & (1ul << rdp->cpu);
            // A CPU that came online after the start is not in qsmask and owes nothing. For one
            // that is, setting cpu_no_qs discards any state passed before this period began.
            rdp->cpu_no_qs = owed;
            rdp->core_needs_qs = owed;
            rdp->softirq_snap = kstat_softirqs[rdp->cpu][RCU_SOFTIRQ];
            rdp->ticks_this_gp = 0;
            rdp->rcu_urgent_qs = false;
        }
    }
    // Callbacks queued since the last visit get their sequence here, whether or not the grace
    // period changed.
    wake |= accelerate_cbs(rdp);
    return wake;
}

void note_gp_changes(rcu_data *rdp)
{
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    // A plain lock is enough, since interrupts were disabled with the CPU's lock just above.
    spin_lock(&root()->lock);
    bool wake = note_gp_changes_locked(rdp);
    spin_unlock(&root()->lock);
    spin_unlock_irqrestore(&rdp->lock, flags);
    if (wake)
        wake_gp_kthread();
}

// Under the root's lock: the CPUs of `mask` passed their state for the
// grace period `gps`.
void report_qs_rnp_locked(unsigned long mask, unsigned long gps)
{
    rcu_node *rnp = root();
    // A report for another grace period is dropped: a state passed before the current one began
    // proves nothing about its readers.
    if (rnp->gp_seq != gps || !(rnp->qsmask & mask))
        return;
    // With qsmask at 0b101, a report from CPU 0 leaves 0b100 and wakes nobody; the report from CPU
    // 2 then empties it and wakes the kthread.
    rnp->qsmask &= ~mask;
    if (!rnp->qsmask)
        wake_gp_kthread();
}

// The expedited counterpart of report_qs_rnp_locked, also under the root's lock. There is no
// sequence to compare, as synchronize_rcu_expedited fills expmask afresh for each of its grace
// periods while holding exp_mutex.
void report_exp_locked(unsigned long mask)
{
    rcu_node *rnp = root();
    if (!(rnp->expmask & mask))
        return;
    rnp->expmask &= ~mask;
    if (!rnp->expmask)
        wake_up_all(&rcu_state.expedited_wq);
}

// The CPU reports the state it passed, if it belongs to the current grace
// period.
void report_qs_rdp(rcu_data *rdp)
{
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    spin_lock(&root()->lock);
    rcu_node *rnp = root();
    bool wake = false;
    // rcu_qs_on clears cpu_no_qs when a state is passed, and core_needs_qs says that the root
    // still waits for it; both must hold before there is something to report.
    if (!rdp->cpu_no_qs && rdp->core_needs_qs) {
        if (rdp->gp_seq != rnp->gp_seq) {
            // The state was passed in an earlier period: it is owed again.
            rdp->cpu_no_qs = true;
        } else {
            rdp->core_needs_qs = false;
            // Done before the report, which may be the last one and let the grace period end.
            wake = accelerate_cbs(rdp);
            report_qs_rnp_locked(1ul << rdp->cpu, rnp->gp_seq);
        }
    }
    spin_unlock(&root()->lock);
    spin_unlock_irqrestore(&rdp->lock, flags);
    if (wake)
        wake_gp_kthread();
}

// An even counter means idle or offline, an odd one that RCU is watching: from 1, entering idle
// gives 2 and leaving it 3.
bool dynticks_in_eqs(long snap) { return !(snap & 1); }

// Another callback pass soon: the softirq or the CPU's "rcuc" thread.
void kick_rcu_core(unsigned int cpu);

// Invokes ready callbacks, at most the batch limit in one pass.
void do_batch(rcu_data *rdp)
{
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    long pending = rdp->cblist.len;
    long bl = rdp->blimit;
    // 12800 pending callbacks shifted by 7 raise a limit of 10 to 100, while 1000 give 7 and leave
    // it at 10. The clamp keeps the shift between 0 and 31.
    long by_len = pending >> (rcu_divisor < 0 ? 0 : rcu_divisor > 31 ? 31 : rcu_divisor);
    if (bl < by_len)
        bl = by_len;
    rcu_head *list;
    rcu_head **last_next;
    // Ready callbacks leave the list as a whole, so they can be run without the lock; what is not
    // run is put back below.
    rcu_segcblist_extract_done(&rdp->cblist, &list, &last_next);
    spin_unlock_irqrestore(&rdp->lock, flags);

    long count = 0;
    while (list) {
        rcu_head *h = list;
        list = h->next;
        uintptr_t f = (uintptr_t)h->func;
        // With the head at offset 8, func holds 8 and subtracting it gives the start of the
        // object. kvfree_call_rcu uses the same bound of 4096, and the two must agree.
        if (f < 4096)
            kfree((char *)h - f); // kvfree_call_rcu: the offset of the record
        else
            h->func(h);
        count++;
        if (count >= bl && list)
            break;
        // Yields to a waiting task, but not before the global blimit is reached, so even a busy
        // CPU makes progress on its list.
        if (need_resched() && list && count >= blimit)
            break;
    }

    spin_lock_irqsave(&rdp->lock, flags);
    // After a full run the old tail points into a callback that has run and may be freed, so the
    // tail is redirected to the empty local list.
    if (!list)
        last_next = &list;
    rcu_segcblist_insert_done(&rdp->cblist, list, last_next);
    // Callbacks count until they have returned. rcu_barrier relies on it: a CPU in the middle of a
    // batch shows a non-zero length and is not skipped.
    rdp->cblist.len -= count;
    long len = rdp->cblist.len;
    // The limit lifted by a flood comes back once the list is short.
    if (rdp->blimit == RCU_BLIMIT_UNLIMITED && len < qlowmark)
        rdp->blimit = blimit;
    // Lowers the flood baseline as the list drains. With a baseline of 30000 and qhimark at 10000,
    // a length of 15000 is below 20000 and becomes the new baseline, so renewed growth is noticed
    // from there.
    if (len == 0 && rdp->qlen_last_fqs_check)
        rdp->qlen_last_fqs_check = 0;
    else if (len < rdp->qlen_last_fqs_check - qhimark)
        rdp->qlen_last_fqs_check = len;
    if (len < qovld)
        __atomic_and_fetch(&rcu_state.cbovldmask, ~(1ul << rdp->cpu), __ATOMIC_RELAXED);
    bool more = rcu_segcblist_ready(&rdp->cblist);
    spin_unlock_irqrestore(&rdp->lock, flags);
    // Left-over callbacks get another pass without waiting for the next tick.
    if (more)
        kick_rcu_core(rdp->cpu);
}

bool in_boot() { return !boot_ended; }

// Reads the fields without locks, after the root's lock was dropped, so a CPU that reports
// meanwhile can show a mixture of old and new values.
void print_cpu_stall_info(unsigned int cpu)
{
    rcu_data *rdp = rdp_of(cpu);
    rcu_node *rnp = root();
    unsigned long bit = 1ul << cpu;
    long dt = __atomic_load_n(&rdp->dynticks, __ATOMIC_RELAXED);
    // The shift drops the state bits, leaving the number of whole grace periods this CPU has not
    // noticed yet.
    long behind = (long)((read_seq(&rcu_state.gp_seq) - rdp->gp_seq) >> RCU_SEQ_CTR_SHIFT);
    // O: online at the start of the grace period, o: online now,
    // N: owing the state, D: idle.
    printk(KERN_ERR "rcu: \t%d-%c%c%c%c: (%lu %s) idle=%03x/%ld/%#lx softirq=%u/%u fqs=%ld %s%s\n", (int)cpu,
           rnp->qsmaskinit & bit ? 'O' : '.', rnp->qsmaskinitnext & bit ? 'o' : '.', rnp->qsmask & bit ? 'N' : '.',
           dynticks_in_eqs(dt) ? 'D' : '.', rdp->ticks_this_gp, "ticks this GP", (unsigned)(dt & 0xfff),
           rdp->dynticks_nesting, 0ul, rdp->softirq_snap, kstat_softirqs[cpu][RCU_SOFTIRQ],
           (long)(rcu_state.n_force_qs - rcu_state.n_force_qs_gpstart), behind > 0 ? "GPs behind " : "",
           rdp->rcu_urgent_qs ? "urgent" : "");
}

void check_starvation(unsigned long now)
{
    unsigned long j = now - rcu_state.gp_activity;
    // With both scan delays at 1, four jiffies of silence are tolerated. The signed comparison
    // keeps an activity time slightly later than now from looking like an enormous delay.
    if ((long)j <= (long)(2 * jiffies_till_first_fqs + 2 * jiffies_till_next_fqs) || !rcu_state.gp_kthread)
        return;
    task_struct *t = rcu_state.gp_kthread;
    printk(KERN_ERR "rcu: %s kthread starved for %ld jiffies! g%ld f%#x %s(%d) ->state=%#x ->cpu=%d\n",
           rcu_state.name, (long)j, (long)rcu_state.gp_seq, rcu_state.gp_flags,
           gp_state_getname(rcu_state.gp_state), rcu_state.gp_state, task_state(t), (int)task_cpu(t));
    printk(KERN_ERR "rcu: \tUnless %s kthread gets sufficient CPU time, OOM is now expected behavior.\n",
           rcu_state.name);
    printk(KERN_ERR "rcu: RCU grace-period kthread stack dump:\n");
}

void exp_handler_on(unsigned int cpu);

} // namespace

const char *gp_state_getname(int gs)
{
    // Indexed by the state value, so the order of the names must follow that of the RCU_GP
    // constants.
    static const char *const names[] = {"RCU_GP_IDLE",      "RCU_GP_WAIT_GPS",  "RCU_GP_DONE_GPS",
                                        "RCU_GP_ONOFF",     "RCU_GP_INIT",      "RCU_GP_WAIT_FQS",
                                        "RCU_GP_DOING_FQS", "RCU_GP_CLEANUP",   "RCU_GP_CLEANED"};
    if (gs < 0 || gs >= (int)(sizeof names / sizeof names[0]))
        return "???";
    return names[gs];
}

// Puts the engine in its state before boot. Queued callbacks are forgotten without being run, so
// it must not be used while RCU is active.
void rcu_engine_reset(void)
{
    rcu_state_t &s = rcu_state;
    spin_lock_init(&s.node.lock);
    s.node.gp_seq = s.node.gp_seq_needed = 0;
    s.node.qsmask = s.node.qsmaskinit = s.node.qsmaskinitnext = 0;
    s.node.expmask = s.node.exp_seq_rq = 0;
    s.node.grplo = 0;
    s.node.grphi = NR_CPUS - 1;
    s.node.level = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        rcu_data *rdp = &s.data[cpu];
        spin_lock_init(&rdp->lock);
        rdp->gp_seq = 0;
        rdp->cpu_no_qs = rdp->core_needs_qs = false;
        // Odd, so the CPU counts as watching from the start.
        rdp->dynticks = 1;
        rdp->dynticks_snap = 0;
        rdp->dynticks_nesting = 0;
        rdp->irq_from_idle = false;
        rcu_segcblist_init(&rdp->cblist);
        rdp->blimit = blimit;
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = 0;
        rdp->rcu_urgent_qs = rdp->exp_need_qs = false;
        rdp->softirq_snap = 0;
        rdp->ticks_this_gp = 0;
        rdp->cpu = cpu;
        rdp->beenonline = false;
    }
    s.gp_seq = s.gp_seq_needed = 0;
    // A null kthread is also the mark of early boot for wake_gp_kthread and blocking_is_gp.
    s.gp_kthread = nullptr;
    init_waitqueue_head(&s.gp_wq);
    s.gp_state = RCU_GP_IDLE;
    s.gp_flags = 0;
    s.gp_start = s.gp_activity = s.jiffies_force_qs = s.jiffies_stall = 0;
    s.n_force_qs = s.n_force_qs_gpstart = 0;
    s.cbovldmask = 0;
    s.expedited_sequence = 0;
    init_waitqueue_head(&s.expedited_wq);
    mutex_init(&s.exp_mutex);
    s.barrier_sequence = 0;
    s.barrier_cpu_count = 0;
    init_completion(&s.barrier_completion);
    mutex_init(&s.barrier_mutex);
    s.name = "rcu_sched";
    boot_ended = false;
    expedite_nesting = 0;
}

void rcu_boot_geometry(void)
{
    // One jiffy for fewer than 256 CPUs, and one more for each further 256.
    unsigned long d = 1 + NR_CPUS / 256;
    printk(KERN_INFO "rcu: Hierarchical RCU implementation.\n");
    if (jiffies_till_first_fqs == ~0ul)
        jiffies_till_first_fqs = d;
    else
        printk(KERN_INFO "rcu: \tBoot-time adjustment of first FQS scan delay to %ld jiffies.\n",
               (long)jiffies_till_first_fqs);
    if (jiffies_till_next_fqs == ~0ul)
        jiffies_till_next_fqs = d;
    else
        printk(KERN_INFO "rcu: \tBoot-time adjustment of subsequent FQS scan delay to %ld jiffies.\n",
               (long)jiffies_till_next_fqs);
    if (blimit != 10)
        printk(KERN_INFO "rcu: \tBoot-time adjustment of callback invocation limit to %ld.\n", blimit);
    if (qhimark != 10000)
        printk(KERN_INFO "rcu: \tBoot-time adjustment of callback high-water mark to %ld.\n", qhimark);
    if (qlowmark != 100)
        printk(KERN_INFO "rcu: \tBoot-time adjustment of callback low-water mark to %ld.\n", qlowmark);
    if (qovld != 20000)
        printk(KERN_INFO "rcu: \tBoot-time adjustment of callback overload level to %ld.\n", qovld);
    if (!use_softirq)
        printk(KERN_INFO "rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads.\n");
    if (rcu_fanout_leaf != 16) {
        printk(KERN_INFO "rcu: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%u\n", rcu_fanout_leaf,
               (unsigned)NR_CPUS);
        // A single node serves the CPUs, so the leaf must have room for them: with eight CPUs, 4
        // is rejected and 8 accepted.
        if (rcu_fanout_leaf < 2 || rcu_fanout_leaf > 32 || rcu_fanout_leaf < (int)NR_CPUS) {
            printk(KERN_WARNING "rcu: rcu_fanout_leaf=%d out of range, reset to 16\n", rcu_fanout_leaf);
            rcu_fanout_leaf = 16;
        }
    }
    if (jiffies_till_sched_qs == ~0ul) {
        // With both delays at 1 this gives 3, and the floor raises it to 10 for fewer than 256
        // CPUs.
        unsigned long j = jiffies_till_first_fqs + 2 * jiffies_till_next_fqs;
        unsigned long floor = 10 + NR_CPUS / 256;
        jiffies_to_sched_qs = j > floor ? j : floor;
        printk(KERN_INFO "rcu: RCU calculated value of scheduler-enlistment delay is %ld jiffies.\n",
               (long)jiffies_to_sched_qs);
    } else {
        jiffies_to_sched_qs = jiffies_till_sched_qs;
    }
}

void rcu_cpu_starting(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return;
    rcu_data *rdp = rdp_of(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    // Watching from now on.
    if (dynticks_in_eqs(rdp->dynticks))
        __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
    rdp->dynticks_nesting = 0;
    rdp->blimit = blimit;
    rdp->beenonline = true;
    spin_lock(&root()->lock);
    rcu_node *rnp = root();
    // Takes effect with the next grace period, when rcu_gp_init copies this mask; the current one
    // does not start waiting for the CPU.
    rnp->qsmaskinitnext |= 1ul << cpu;
    // Starting from the present sequence keeps the CPU from reacting to grace periods that passed
    // while it was offline.
    rdp->gp_seq = rnp->gp_seq;
    rdp->cpu_no_qs = rdp->core_needs_qs = false;
    // It came up with interrupts masked outside any reader: a state owed
    // from an earlier life is passed.
    report_qs_rnp_locked(1ul << cpu, rnp->gp_seq);
    spin_unlock(&root()->lock);
    spin_unlock_irqrestore(&rdp->lock, flags);
}

// Run when the CPU stops taking part: it leaves the set for future grace periods and pays what it
// owes to the current ones. Its callbacks stay queued until rcu_cpu_dead moves them.
void rcu_cpu_dying(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return;
    rcu_data *rdp = rdp_of(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    spin_lock(&root()->lock);
    rcu_node *rnp = root();
    rnp->qsmaskinitnext &= ~(1ul << cpu);
    // Without this report the running grace period would keep waiting for a CPU that no longer
    // runs; the next line does the same for an expedited one.
    report_qs_rnp_locked(1ul << cpu, rnp->gp_seq);
    report_exp_locked(1ul << cpu);
    rdp->core_needs_qs = false;
    spin_unlock(&root()->lock);
    // Offline counts as idle for the scans.
    if (!dynticks_in_eqs(rdp->dynticks))
        __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
    spin_unlock_irqrestore(&rdp->lock, flags);
}

void rcu_cpu_dead(unsigned int cpu, unsigned int to)
{
    // Equal numbers are refused because the same lock would be taken twice below.
    if (cpu >= NR_CPUS || to >= NR_CPUS || cpu == to)
        return;
    rcu_data *from = rdp_of(cpu), *dst = rdp_of(to);
    unsigned long flags;
    local_irq_save(flags);
    spin_lock(&dst->lock);
    spin_lock(&from->lock);
    spin_lock(&root()->lock);
    rcu_segcblist_merge(&dst->cblist, &from->cblist);
    // The adopted callbacks are matched with the current grace period under the same hold of the
    // locks, and another is requested if they need it.
    bool wake = note_gp_changes_locked(dst);
    spin_unlock(&root()->lock);
    // The merge should have emptied the dead CPU's list; what is still counted or linked there
    // would have no CPU to run it.
    if (from->cblist.len || from->cblist.head)
        printk(KERN_WARNING "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, 1stCB=%p\n", (int)cpu,
               (unsigned long)from->cblist.len, (void *)from->cblist.head);
    spin_unlock(&from->lock);
    spin_unlock(&dst->lock);
    local_irq_restore(flags);
    if (wake)
        wake_gp_kthread();
}

// Queues on the given CPU and gives the callback its sequence at once rather than at the next
// tick. It may start a grace period, so the kthread is woken after the locks are dropped.
void rcu_call_on(unsigned int cpu, rcu_head *head, rcu_callback_t func)
{
    rcu_data *rdp = rdp_of(cpu);
    head->func = func;
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    rcu_segcblist_enqueue(&rdp->cblist, head);
    long len = rdp->cblist.len;
    bool wake = false;
    // The count at the last forced scan is reset lazily.
    unsigned long nfqs = __atomic_load_n(&rcu_state.n_force_qs, __ATOMIC_RELAXED);
    if (rdp->n_force_qs_snap != nfqs) {
        rdp->n_force_qs_snap = nfqs;
        // The length before this callback becomes the baseline, so the flood test measures growth
        // since the last scan, not the total.
        rdp->qlen_last_fqs_check = len - 1;
    }
    // With a baseline of 499 and qhimark at 10000, the flood begins at a length of 10500.
    if (len > rdp->qlen_last_fqs_check + qhimark) {
        // A flood: no batch limit, and a forced scan now.
        rdp->blimit = RCU_BLIMIT_UNLIMITED;
        rdp->qlen_last_fqs_check = len;
        __atomic_or_fetch(&rcu_state.gp_flags, RCU_GP_FLAG_FQS, __ATOMIC_RELAXED);
        wake = true;
    }
    if (len > qovld)
        __atomic_or_fetch(&rcu_state.cbovldmask, 1ul << cpu, __ATOMIC_RELAXED);
    spin_lock(&root()->lock);
    wake |= note_gp_changes_locked(rdp);
    spin_unlock(&root()->lock);
    spin_unlock_irqrestore(&rdp->lock, flags);
    if (wake)
        wake_gp_kthread();
}

// Records that the CPU is outside any reader. The normal state is just noted without a lock,
// because this runs at every context switch; rcu_core_on reports it later.
void rcu_qs_on(unsigned int cpu)
{
    rcu_data *rdp = rdp_of(cpu);
    __atomic_store_n(&rdp->cpu_no_qs, false, __ATOMIC_RELEASE);
    __atomic_store_n(&rdp->rcu_urgent_qs, false, __ATOMIC_RELAXED);
    // An expedited waiter sleeps on expmask, so this state goes to the root at once instead of
    // waiting for a core pass.
    if (__atomic_load_n(&rdp->exp_need_qs, __ATOMIC_ACQUIRE)) {
        __atomic_store_n(&rdp->exp_need_qs, false, __ATOMIC_RELAXED);
        unsigned long flags;
        spin_lock_irqsave(&root()->lock, flags);
        report_exp_locked(1ul << cpu);
        spin_unlock_irqrestore(&root()->lock, flags);
    }
}

// Decides at each tick whether a core pass is worthwhile. It takes no lock, so an answer may be
// stale; rcu_core_on checks again under the locks, and a missed change is found at a later tick.
bool rcu_pending_on(unsigned int cpu)
{
    rcu_data *rdp = rdp_of(cpu);
    rcu_node *rnp = root();
    if (rdp->core_needs_qs && !__atomic_load_n(&rdp->cpu_no_qs, __ATOMIC_ACQUIRE))
        return true;
    if (rcu_segcblist_ready(&rdp->cblist))
        return true;
    // A grace period started or ended that this CPU has not noticed.
    if (__atomic_load_n(&rnp->gp_seq, __ATOMIC_ACQUIRE) != rdp->gp_seq)
        return true;
    if (rcu_segcblist_has_unassigned(&rdp->cblist))
        return true;
    // Callbacks wait while no grace period runs, so a pass is needed to make sure one is
    // requested.
    if (rcu_segcblist_pending(&rdp->cblist) && !rcu_seq_state(read_seq(&rcu_state.gp_seq)))
        return true;
    return false;
}

void rcu_core_on(unsigned int cpu)
{
    rcu_data *rdp = rdp_of(cpu);
    // First, because it may start a new debt: a state passed earlier must not be reported for a
    // grace period that began since. Catching up also makes finished callbacks ready for the batch
    // below.
    note_gp_changes(rdp);
    report_qs_rdp(rdp);
    if (rcu_segcblist_ready(&rdp->cblist))
        do_batch(rdp);
}

// Starts a grace period if one is really needed and says whether it did. On false the kthread
// returns to its wait, so spurious wake-ups do no harm.
bool rcu_gp_init(unsigned long now)
{
    unsigned long flags;
    rcu_state.gp_activity = now;
    spin_lock_irqsave(&root()->lock, flags);
    rcu_node *rnp = root();
    if (!rcu_state.gp_flags || rcu_seq_state(rcu_state.gp_seq)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return false;
    }
    __atomic_and_fetch(&rcu_state.gp_flags, ~(RCU_GP_FLAG_INIT | RCU_GP_FLAG_FQS), __ATOMIC_RELAXED);
    if (!seq_before(rcu_state.gp_seq, rcu_state.gp_seq_needed)) {
        // A wake-up for a forced scan, or a request already served.
        spin_unlock_irqrestore(&rnp->lock, flags);
        return false;
    }
    rcu_state.gp_state = RCU_GP_ONOFF;
    // Fixes the set of CPUs to wait for. One that starts later cannot hold a reader from before
    // this point.
    rnp->qsmaskinit = rnp->qsmaskinitnext;
    rcu_state.gp_state = RCU_GP_INIT;
    // The added one sets the state bits. From here on a snapshot asks for a later grace period,
    // since this one may not cover its caller.
    __atomic_store_n(&rcu_state.gp_seq, rcu_state.gp_seq + 1, __ATOMIC_RELEASE);
    rcu_state.gp_start = now;
    rcu_state.jiffies_stall = now + rcu_jiffies_till_stall_check();
    rcu_state.n_force_qs_gpstart = rcu_state.n_force_qs;
    rnp->qsmask = rnp->qsmaskinit;
    // CPUs notice the new grace period by comparing their copy with this one; qsmask is filled
    // before it, so they find out at the same time whether they owe a state.
    __atomic_store_n(&rnp->gp_seq, rcu_state.gp_seq, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&rnp->lock, flags);
    return true;
}

bool rcu_gp_done(void) { return !__atomic_load_n(&root()->qsmask, __ATOMIC_ACQUIRE); }

// Looks for CPUs that passed a state without reporting it. The kthread passes first as true for
// the opening scan of each grace period, so the snapshots never come from an earlier one.
void rcu_gp_fqs(bool first, unsigned long now)
{
    rcu_state.gp_activity = now;
    rcu_state.n_force_qs++;
    unsigned long flags;
    spin_lock_irqsave(&root()->lock, flags);
    rcu_node *rnp = root();
    unsigned long mask = 0;
    bool overloaded = __atomic_load_n(&rcu_state.cbovldmask, __ATOMIC_RELAXED);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(rnp->qsmask & (1ul << cpu)))
            continue;
        rcu_data *rdp = rdp_of(cpu);
        long dt = __atomic_load_n(&rdp->dynticks, __ATOMIC_SEQ_CST);
        // On this scan the comparison below finds no difference, so just the CPUs that are idle
        // now are credited.
        if (first)
            rdp->dynticks_snap = dt;
        // A counter that went from 5 to 7 was 6 in between, so the CPU was idle since the
        // snapshot; one still at 5 has been busy throughout.
        if (dynticks_in_eqs(dt) || dt != rdp->dynticks_snap) {
            mask |= 1ul << cpu;
            continue;
        }
        // Owed for too long: ask for a state at the next rescheduling point.
        if (overloaded || time_after(now, rcu_state.gp_start + jiffies_to_sched_qs))
            __atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELAXED);
    }
    if (mask)
        report_qs_rnp_locked(mask, rnp->gp_seq);
    spin_unlock_irqrestore(&rnp->lock, flags);
}

void rcu_gp_cleanup(void)
{
    unsigned long flags;
    spin_lock_irqsave(&root()->lock, flags);
    rcu_node *rnp = root();
    rcu_state.gp_state = RCU_GP_CLEANUP;
    unsigned long new_seq = rcu_seq_endval(rcu_state.gp_seq);
    __atomic_store_n(&rnp->gp_seq, new_seq, __ATOMIC_RELEASE);
    __atomic_store_n(&rcu_state.gp_seq, new_seq, __ATOMIC_RELEASE);
    rcu_state.gp_state = RCU_GP_CLEANED;
    // Requests made during the grace period only raised gp_seq_needed, so the flag is set for them
    // here. No wake-up is needed: the caller is the kthread, which tests the flag before it
    // sleeps.
    bool again = seq_before(new_seq, rcu_state.gp_seq_needed);
    if (again)
        __atomic_or_fetch(&rcu_state.gp_flags, RCU_GP_FLAG_INIT, __ATOMIC_RELAXED);
    rcu_state.gp_state = RCU_GP_IDLE;
    spin_unlock_irqrestore(&rnp->lock, flags);
}

// Without an architecture that can ask other CPUs for their registers
// (the host's runs), every CPU stays silent and only the tasks are shown.
extern "C" __attribute__((weak)) unsigned long trigger_cpumask_backtrace(unsigned long mask) { return mask; }
extern "C" __attribute__((weak)) void dump_cpu_task(unsigned int) {}

// Where the CPUs that hold the grace period up are: their registers
// through the back-trace IPI, and the task of each one that masks its
// interrupts and cannot answer.
unsigned long rcu_stall_reports;

static void rcu_dump_cpu_stacks(unsigned long mask)
{
    unsigned long silent = trigger_cpumask_backtrace(mask);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (silent & (1ul << cpu))
            dump_cpu_task(cpu);
    // Counted after the stacks are out, so whoever sees the new value knows that the dump is
    // complete.
    __atomic_add_fetch(&rcu_stall_reports, 1, __ATOMIC_RELEASE);
}

// Called from the tick with its CPU, and from the kthread with all ones, which stands for no CPU
// in particular.
void rcu_check_gp_stall(unsigned int self, unsigned long now)
{
    if (rcu_cpu_stall_suppress || (rcu_cpu_stall_suppress_at_boot && in_boot()))
        return;
    if (!rcu_seq_state(read_seq(&rcu_state.gp_seq)))
        return;
    // A kthread that has not run for a whole time-out is woken.
    if (rcu_kick_kthreads && time_after(now, rcu_state.gp_activity + rcu_jiffies_till_stall_check())) {
        // Restarts the clock, so a kthread that stays silent is kicked once per time-out and not
        // at every tick.
        rcu_state.gp_activity = now;
        printk(KERN_WARNING "Kicking %s grace-period kthread\n", rcu_state.name);
        wake_gp_kthread();
    }
    unsigned long js = __atomic_load_n(&rcu_state.jiffies_stall, __ATOMIC_RELAXED);
    if (!time_after(now, js))
        return;
    unsigned long flags;
    spin_lock_irqsave(&root()->lock, flags);
    rcu_node *rnp = root();
    // Several CPUs can pass the unlocked test together. The first one here moves the deadline, and
    // the others see the change and leave; a grace period that ended meanwhile needs no report.
    if (rcu_state.jiffies_stall != js || !rcu_seq_state(rcu_state.gp_seq)) {
        spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    // No second report while this one runs (its wait for silent CPUs can
    // outlast the gap between reports); the next one waits three
    // time-outs from this one's end.
    rcu_state.jiffies_stall = now + (~0ul >> 2);
    unsigned long report_start = now_j();
    unsigned long mask = rnp->qsmask;
    spin_unlock_irqrestore(&rnp->lock, flags);
    // The range check comes first because the kthread passes all ones, which is no valid shift
    // count.
    if (self < NR_CPUS && (mask & (1ul << self))) {
        printk(KERN_ERR "rcu: INFO: %s self-detected stall on CPU\n", rcu_state.name);
        print_cpu_stall_info(self);
        rcu_dump_cpu_stacks(mask);
    } else if (mask) {
        printk(KERN_ERR "rcu: INFO: %s detected stalls on CPUs/tasks:\n", rcu_state.name);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if (mask & (1ul << cpu))
                print_cpu_stall_info(cpu);
        printk(KERN_ERR "\t(detected by %d, t=%ld jiffies, g=%ld, q=%ld ncpus=%d)\n", (int)self,
               (long)(now - rcu_state.gp_start), (long)rcu_state.gp_seq, rdp_of(self < NR_CPUS ? self : 0)->cblist.len,
               (int)__builtin_popcountl(rnp->qsmaskinitnext));
        rcu_dump_cpu_stacks(mask);
    } else {
        // Every CPU has reported, yet the grace period is still open, so the kthread itself is the
        // one to look at.
        printk(KERN_ERR "rcu: All QSes seen, last %s kthread activity %ld (%ld-%ld), jiffies_till_next_fqs=%ld, "
                        "root ->qsmask %#lx\n",
               rcu_state.name, (long)(now - rcu_state.gp_activity), (long)now, (long)rcu_state.gp_activity,
               (long)jiffies_till_next_fqs, mask);
    }
    // Adding the time spent reporting counts the gap from the end of the report: with a time-out
    // of 60 seconds, the next one is due about 180 seconds later.
    __atomic_store_n(&rcu_state.jiffies_stall, now + (now_j() - report_start) + 3 * rcu_jiffies_till_stall_check() + 3,
                     __ATOMIC_RELAXED);
    check_starvation(now);
}

namespace {

// The CPU's part of an expedited grace period.
void exp_handler_on(unsigned int cpu)
{
    rcu_data *rdp = rdp_of(cpu);
    // No interrupt is sent. The CPU finds this flag at its next quiescent state, in rcu_qs_on, and
    // reports there.
    __atomic_store_n(&rdp->exp_need_qs, true, __ATOMIC_RELEASE);
    // Makes the CPU's next tick ask for rescheduling, which bounds how long a busy CPU takes to
    // get to that state.
    __atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELAXED);
}

// The grace-period kthread.
int rcu_gp_kthread(void *)
{
    for (;;) {
        rcu_state.gp_state = RCU_GP_WAIT_GPS;
        // Only a request for a new grace period ends this wait; a forced-scan flag alone does not,
        // as there is nothing to scan.
        wait_event_interruptible(rcu_state.gp_wq,
                                 __atomic_load_n(&rcu_state.gp_flags, __ATOMIC_ACQUIRE) & RCU_GP_FLAG_INIT);
        rcu_state.gp_state = RCU_GP_DONE_GPS;
        if (gp_preinit_delay > 0)
            schedule_timeout_idle(gp_preinit_delay);
        if (!rcu_gp_init(now_j()))
            continue;
        if (gp_init_delay > 0)
            schedule_timeout_idle(gp_init_delay);
        // Lets the kthread's own CPU notice the start now instead of at its next tick.
        note_gp_changes(rdp_of(smp_processor_id()));
        bool first = true;
        unsigned long j = jiffies_till_first_fqs;
        for (;;) {
            rcu_state.jiffies_force_qs = now_j() + j;
            rcu_state.gp_state = RCU_GP_WAIT_FQS;
            // Ends early when the last CPU reports or a scan is forced; a result of 0 means the
            // delay ran out. A configured delay of 0 still waits one jiffy.
            long left = wait_event_interruptible_timeout(
                rcu_state.gp_wq,
                rcu_gp_done() || (__atomic_load_n(&rcu_state.gp_flags, __ATOMIC_ACQUIRE) & RCU_GP_FLAG_FQS),
                (long)(j ? j : 1));
            rcu_state.gp_state = RCU_GP_DOING_FQS;
            rcu_state.gp_activity = now_j();
            if (rcu_gp_done())
                break;
            // A wake-up for another reason, such as a signal, goes back to waiting without a scan.
            if (!left || (__atomic_load_n(&rcu_state.gp_flags, __ATOMIC_ACQUIRE) & RCU_GP_FLAG_FQS)) {
                __atomic_and_fetch(&rcu_state.gp_flags, ~RCU_GP_FLAG_FQS, __ATOMIC_RELAXED);
                rcu_gp_fqs(first, now_j());
                first = false;
                // The shorter or longer first delay applies once; later scans of this grace period
                // use the second parameter.
                j = jiffies_till_next_fqs;
            }
            rcu_check_gp_stall(~0u, now_j());
        }
        if (gp_cleanup_delay > 0)
            schedule_timeout_idle(gp_cleanup_delay);
        rcu_gp_cleanup();
        // Callbacks on this CPU whose grace period just ended become ready at once.
        note_gp_changes(rdp_of(smp_processor_id()));
    }
    return 0;
}

// Run from an interrupt's exit, possibly out of the idle loop: RCU
// watches while the callbacks run.
void rcu_core_si(softirq_action *)
{
    rcu_irq_enter();
    rcu_core_on(smp_processor_id());
    rcu_irq_exit();
}

// Callback processing without the softirq: "rcuc/%u", one per CPU.
task_struct *rcuc_task[NR_CPUS];
// The threads share one wait queue, so a wake-up reaches them all, and each goes by its own flag.
bool rcuc_has_work[NR_CPUS];
DECLARE_WAIT_QUEUE_HEAD(rcuc_wq);

int rcu_cpu_kthread(void *arg)
{
    unsigned int cpu = (unsigned int)(uintptr_t)arg;
    for (;;) {
        wait_event_interruptible(rcuc_wq, __atomic_load_n(&rcuc_has_work[cpu], __ATOMIC_ACQUIRE));
        // Cleared before the pass, so a kick that arrives during it sets the flag again and leads
        // to another round.
        __atomic_store_n(&rcuc_has_work[cpu], false, __ATOMIC_RELEASE);
        // Gives callbacks the same context as the softirq would, with bottom halves off.
        local_bh_disable();
        rcu_core_on(cpu);
        local_bh_enable();
        if (rcu_segcblist_ready(&rdp_of(cpu)->cblist))
            __atomic_store_n(&rcuc_has_work[cpu], true, __ATOMIC_RELEASE);
    }
    return 0;
}

void kick_rcu_core(unsigned int cpu)
{
    // raise_softirq acts on the CPU that calls it, so with softirqs in use cpu has to be the
    // current one.
    if (use_softirq) {
        raise_softirq(RCU_SOFTIRQ);
    } else if (rcuc_task[cpu]) {
        __atomic_store_n(&rcuc_has_work[cpu], true, __ATOMIC_RELEASE);
        wake_up_all(&rcuc_wq);
    }
}

// From the tick; before the "rcuc" threads exist the pass runs here.
void invoke_rcu_core(unsigned int cpu)
{
    // Without a thread to hand the work to, kick_rcu_core would do nothing and callbacks would
    // wait until the threads are spawned.
    if (!use_softirq && !rcuc_task[cpu])
        rcu_core_on(cpu);
    else
        kick_rcu_core(cpu);
}

int spawn_rcuc(unsigned int cpu)
{
    // May be called again for a CPU that comes back online: its existing thread is kept. Before
    // the grace-period kthread exists nothing is created; rcu_spawn_gp_kthread makes up for it.
    if (use_softirq || rcuc_task[cpu] || !rcu_state.gp_kthread)
        return 0;
    task_struct *t = kthread_create_on_cpu(rcu_cpu_kthread, (void *)(uintptr_t)cpu, cpu, "rcuc/%u");
    if (IS_ERR(t))
        return PTR_ERR(t);
    rcuc_task[cpu] = t;
    wake_up_process(t);
    return 0;
}

// Lives on the waiter's stack, which remains valid because wait_rcu_gp returns only after the
// callback has completed it.
struct rcu_synchronize {
    rcu_head head;
    completion done;
};

void wakeme_after_rcu(rcu_head *head) { complete(&container_of(head, rcu_synchronize, head)->done); }

// Waits for a grace period through a callback that completes a completion.
void wait_rcu_gp()
{
    rcu_synchronize rs;
    init_completion(&rs.done);
    call_rcu(&rs.head, wakeme_after_rcu);
    wait_for_completion(&rs.done);
}

// While the kthread does not run yet only the boot CPU exists, and a
// caller that may block is itself a grace period.
bool blocking_is_gp()
{
    return !rcu_state.gp_kthread && __builtin_popcountl(__atomic_load_n(&root()->qsmaskinitnext, __ATOMIC_RELAXED)) <= 1;
}

void barrier_callback(rcu_head *)
{
    // Whoever brings the count to zero completes the barrier, be it the last callback or
    // rcu_barrier giving up its own count.
    if (__atomic_sub_fetch(&rcu_state.barrier_cpu_count, 1, __ATOMIC_ACQ_REL) == 0)
        complete(&rcu_state.barrier_completion);
}

} // namespace

int rcu_spawn_gp_kthread()
{
    if (kthread_prio < 0 || kthread_prio > 99) {
        int want = kthread_prio;
        kthread_prio = kthread_prio < 0 ? 0 : 99;
        printk(KERN_INFO "rcu: rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, want);
    }
    // Until this point SRCU work goes to system_wq.
    rcu_gp_wq = alloc_workqueue("rcu_gp", WQ_MEM_RECLAIM, 0);
    rcu_par_gp_wq = alloc_workqueue("rcu_par_gp", WQ_MEM_RECLAIM, 0);
    task_struct *t = kthread_create(rcu_gp_kthread, nullptr, "%s", rcu_state.name);
    if (IS_ERR(t)) {
        printk(KERN_ERR "%s: Could not start grace-period kthread, OOM is now expected behavior\n", __func__);
        return 0;
    }
    if (kthread_prio)
        sched_set_fifo(t);
    // Set before the first wake-up. From here on wake_gp_kthread has a target and blocking_is_gp
    // is false, so synchronize_rcu really waits.
    rcu_state.gp_kthread = t;
    wake_up_process(t);
    // CPUs that were online before the kthread; later ones get their thread through
    // rcutree_online_cpu.
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (rcu_state.node.qsmaskinitnext & (1ul << cpu))
            spawn_rcuc(cpu);
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

namespace {

// Registered as a late initcall, so the boot-time choices for grace periods and stall reports hold
// while the earlier initcalls run.
int rcu_boot_ended_initcall()
{
    rcu_end_inkernel_boot();
    return 0;
}
late_initcall(rcu_boot_ended_initcall);

} // namespace

extern "C" {

void rcu_read_unlock_strict(void) {}

void call_rcu(rcu_head *head, rcu_callback_t func)
{
    unsigned long flags;
    // Keeps the caller on this CPU between reading its number and queueing on its list.
    local_irq_save(flags);
    rcu_call_on(smp_processor_id(), head, func);
    local_irq_restore(flags);
}

// Frees ptr after a grace period. With a head within the first 4096 bytes it just queues;
// otherwise it blocks, so callers without such a head must be able to sleep.
void kvfree_call_rcu(rcu_head *head, void *ptr)
{
    if (!ptr)
        return;
    if (!head) {
        synchronize_rcu();
        kfree(ptr);
        return;
    }
    uintptr_t off = (uintptr_t)((char *)head - (char *)ptr);
    if (off >= 4096) {
        // Too far in for the offset encoding: wait and free here.
        synchronize_rcu();
        kfree(ptr);
        return;
    }
    // The offset takes the place of a function, and do_batch turns it back into the object's
    // address. A head at offset 0 works too, as 0 is below the bound.
    call_rcu(head, (rcu_callback_t)off);
}

// Blocks until the readers that were active at the call have finished. Inside a reader it would
// wait for itself.
void synchronize_rcu(void)
{
    if (blocking_is_gp())
        return;
    if (rcu_gp_is_expedited()) {
        synchronize_rcu_expedited();
        return;
    }
    wait_rcu_gp();
}

void synchronize_rcu_expedited(void)
{
    if (blocking_is_gp())
        return;
    if (rcu_gp_is_normal()) {
        wait_rcu_gp();
        return;
    }
    // Taken before the mutex, so time spent waiting for it counts: a grace period that started and
    // ended meanwhile satisfies this caller.
    unsigned long s = rcu_seq_snap(read_seq(&rcu_state.expedited_sequence));
    mutex_lock(&rcu_state.exp_mutex);
    if (rcu_seq_done(read_seq(&rcu_state.expedited_sequence), s)) {
        // Another caller's expedited grace period covered ours.
        mutex_unlock(&rcu_state.exp_mutex);
        return;
    }
    // Marks the expedited grace period as running; plain arithmetic is enough, since exp_mutex
    // admits one writer.
    __atomic_store_n(&rcu_state.expedited_sequence, rcu_state.expedited_sequence + 1, __ATOMIC_RELEASE);
    unsigned int self = smp_processor_id();
    unsigned long flags;
    // Every online CPU that is not idle owes a state; the caller, which
    // may block, passed one already.
    spin_lock_irqsave(&root()->lock, flags);
    unsigned long mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!(root()->qsmaskinitnext & (1ul << cpu)) || cpu == self)
            continue;
        if (!dynticks_in_eqs(__atomic_load_n(&rdp_of(cpu)->dynticks, __ATOMIC_SEQ_CST)))
            mask |= 1ul << cpu;
    }
    // Filled before the CPUs are asked, because report_exp_locked ignores a CPU whose bit is not
    // set.
    root()->expmask = mask;
    spin_unlock_irqrestore(&root()->lock, flags);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mask & (1ul << cpu)) {
            // The flag goes first and the idle test second: a CPU that entered idle just before
            // the flag was set has missed it and will not report by itself.
            exp_handler_on(cpu);
            // A CPU that went idle meanwhile is quiescent.
            if (dynticks_in_eqs(__atomic_load_n(&rdp_of(cpu)->dynticks, __ATOMIC_SEQ_CST))) {
                spin_lock_irqsave(&root()->lock, flags);
                report_exp_locked(1ul << cpu);
                spin_unlock_irqrestore(&root()->lock, flags);
            }
        }
    unsigned long start = now_j();
    bool reported = false;
    for (;;) {
        // Waits in steps of a tenth of a second. With no CPU to wait for, expmask is 0 and it
        // returns at once.
        long left = wait_event_timeout(rcu_state.expedited_wq,
                                       !__atomic_load_n(&root()->expmask, __ATOMIC_ACQUIRE), (long)HZ / 10);
        if (left)
            break;
        // Idle CPUs are quiescent.
        spin_lock_irqsave(&root()->lock, flags);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if ((root()->expmask & (1ul << cpu)) &&
                dynticks_in_eqs(__atomic_load_n(&rdp_of(cpu)->dynticks, __ATOMIC_SEQ_CST)))
                report_exp_locked(1ul << cpu);
        unsigned long left_mask = root()->expmask;
        spin_unlock_irqrestore(&root()->lock, flags);
        // One report per expedited grace period, and only after the usual stall time-out.
        if (left_mask && !reported && !rcu_cpu_stall_suppress &&
            time_after(now_j(), start + rcu_jiffies_till_stall_check())) {
            reported = true;
            printk(KERN_ERR "rcu: INFO: %s detected expedited stalls on CPUs/tasks: {", rcu_state.name);
            for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
                if (left_mask & (1ul << cpu))
                    printk(KERN_CONT " %u-...", cpu);
            printk(KERN_CONT " } %lu jiffies s: %lu\n", now_j() - start, rcu_state.expedited_sequence);
        }
    }
    // Published before the mutex is released, so callers queued on it find their snapshot done and
    // skip their own grace period.
    __atomic_store_n(&rcu_state.expedited_sequence, rcu_seq_endval(rcu_state.expedited_sequence) ,
                     __ATOMIC_RELEASE);
    mutex_unlock(&rcu_state.exp_mutex);
}

// Waits until the callbacks already queued have run, by putting one of its own behind them on each
// CPU that has any. It waits for callbacks, not merely for a grace period, so it can take longer
// than synchronize_rcu.
void rcu_barrier(void)
{
    if (blocking_is_gp() && !rcu_state.gp_kthread) {
        // Early boot: run what is ready; nothing else can be.
        return;
    }
    mutex_lock(&rcu_state.barrier_mutex);
    rcu_state.barrier_sequence = rcu_seq_endval(rcu_state.barrier_sequence);
    // Starts at 1 for this function itself, so early callbacks cannot finish the barrier while
    // CPUs are still being visited. With callbacks on two CPUs the count goes to 3, the callbacks
    // bring it to 1 and the last step below to 0.
    __atomic_store_n(&rcu_state.barrier_cpu_count, 1, __ATOMIC_RELEASE);
    reinit_completion(&rcu_state.barrier_completion);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        rcu_data *rdp = rdp_of(cpu);
        unsigned long flags;
        spin_lock_irqsave(&rdp->lock, flags);
        // The length includes callbacks being run right now, so a batch in progress is waited for
        // too; a CPU with none is skipped.
        if (rdp->cblist.len) {
            // Entrained behind everything queued on that CPU.
            __atomic_add_fetch(&rcu_state.barrier_cpu_count, 1, __ATOMIC_ACQ_REL);
            rdp->barrier_head.func = barrier_callback;
            // There is one such head per CPU, and barrier_mutex keeps a second barrier from
            // queueing it while it is still in use.
            rcu_segcblist_enqueue(&rdp->cblist, &rdp->barrier_head);
            spin_lock(&root()->lock);
            bool wake = note_gp_changes_locked(rdp);
            spin_unlock(&root()->lock);
            spin_unlock_irqrestore(&rdp->lock, flags);
            if (wake)
                wake_gp_kthread();
            continue;
        }
        spin_unlock_irqrestore(&rdp->lock, flags);
    }
    if (__atomic_sub_fetch(&rcu_state.barrier_cpu_count, 1, __ATOMIC_ACQ_REL) == 0)
        complete(&rcu_state.barrier_completion);
    wait_for_completion(&rcu_state.barrier_completion);
    rcu_state.barrier_sequence = rcu_seq_endval(rcu_state.barrier_sequence);
    mutex_unlock(&rcu_state.barrier_mutex);
}

// Takes a cookie without requesting a grace period. Use start_poll_synchronize_rcu when nobody
// else can be relied on to start one.
unsigned long get_state_synchronize_rcu(void) { return rcu_seq_snap(read_seq(&rcu_state.gp_seq)); }

unsigned long start_poll_synchronize_rcu(void)
{
    unsigned long flags;
    spin_lock_irqsave(&root()->lock, flags);
    // Snapshot and request share one hold of the lock, so the grace period cannot change between
    // them.
    unsigned long s = rcu_seq_snap(rcu_state.gp_seq);
    bool wake = start_this_gp(s);
    spin_unlock_irqrestore(&root()->lock, flags);
    if (wake)
        wake_gp_kthread();
    return s;
}

bool poll_state_synchronize_rcu(unsigned long cookie) { return rcu_seq_done(read_seq(&rcu_state.gp_seq), cookie); }

// Skips the wait when the cookie's grace period has already ended; otherwise it waits for a full
// new one, even if the cookie is nearly done.
void cond_synchronize_rcu(unsigned long cookie)
{
    if (!poll_state_synchronize_rcu(cookie))
        synchronize_rcu();
}

// Readers do not give up the CPU, so a context switch proves that none is active on it.
void rcu_note_context_switch(bool) { rcu_qs_on(smp_processor_id()); }

void rcu_all_qs(void) { rcu_qs_on(smp_processor_id()); }

void rcu_idle_enter(void)
{
    rcu_data *rdp = rdp_of(smp_processor_id());
    // Done while the counter is still odd: an expedited request pending here is reported, with its
    // lock taken, before the CPU counts as idle.
    rcu_qs_on(rdp->cpu);
    __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
}

void rcu_idle_exit(void)
{
    rcu_data *rdp = rdp_of(smp_processor_id());
    // Makes the counter odd again; it has to happen before any reader runs after idle, since scans
    // treat an even counter as a quiescent CPU.
    __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
}

// An interrupt taken while idle makes RCU watch until it returns.
void rcu_irq_enter(void)
{
    rcu_data *rdp = rdp_of(smp_processor_id());
    if (rdp->dynticks_nesting++ == 0) {
        // Remembered by the outermost interrupt for its exit: taken at 6, the counter is 7 during
        // the interrupt and 8 after it, while an interrupt on a busy CPU leaves it unchanged.
        rdp->irq_from_idle = dynticks_in_eqs(rdp->dynticks);
        if (rdp->irq_from_idle)
            __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
    }
}

void rcu_irq_exit(void)
{
    rcu_data *rdp = rdp_of(smp_processor_id());
    // An exit without a matching enter is ignored rather than driving the nesting below zero.
    if (rdp->dynticks_nesting <= 0)
        return;
    if (--rdp->dynticks_nesting == 0 && rdp->irq_from_idle) {
        rdp->irq_from_idle = false;
        __atomic_add_fetch(&rdp->dynticks, 1, __ATOMIC_SEQ_CST);
    }
}

bool rcu_is_watching(void) { return !dynticks_in_eqs(rdp_of(smp_processor_id())->dynticks); }

void rcu_sched_clock_irq(int user)
{
    unsigned int cpu = smp_processor_id();
    rcu_data *rdp = rdp_of(cpu);
    // Printed in stall reports, and set back to zero when the CPU notices a new grace period.
    rdp->ticks_this_gp++;
    // The tick is a quiescent state in user space or in the idle loop.
    if (user || dynticks_in_eqs(rdp->dynticks))
        rcu_qs_on(cpu);
    else if (__atomic_load_n(&rdp->rcu_urgent_qs, __ATOMIC_RELAXED))
        set_tsk_need_resched(current); // a state at the next rescheduling point
    rcu_check_gp_stall(cpu, now_j());
    // Tested last, so a state recorded above is reported by the pass this same tick starts.
    if (rcu_pending_on(cpu))
        invoke_rcu_core(cpu);
}

// Asks for a scan and returns without waiting for it. Between grace periods the flag has no
// effect, and rcu_gp_init clears it.
void rcu_force_quiescent_state(void)
{
    __atomic_or_fetch(&rcu_state.gp_flags, RCU_GP_FLAG_FQS, __ATOMIC_RELAXED);
    wake_gp_kthread();
}

bool rcu_gp_is_normal(void) { return rcu_normal || (boot_ended && rcu_normal_after_boot); }

bool rcu_gp_is_expedited(void)
{
    return !rcu_gp_is_normal() && (rcu_expedited || __atomic_load_n(&expedite_nesting, __ATOMIC_RELAXED));
}

// Calls nest: synchronize_rcu stays expedited until each call is matched by rcu_unexpedite_gp,
// unless normal grace periods are forced.
void rcu_expedite_gp(void) { __atomic_add_fetch(&expedite_nesting, 1, __ATOMIC_RELAXED); }
void rcu_unexpedite_gp(void) { __atomic_sub_fetch(&expedite_nesting, 1, __ATOMIC_RELAXED); }

unsigned long rcu_jiffies_till_stall_check(void)
{
    // Clamped at each use because the parameter can change at run time. The clamped value is
    // written back, so 1 reads as 3 and 500 as 300 afterwards.
    int till = __atomic_load_n(&rcu_cpu_stall_timeout, __ATOMIC_RELAXED);
    if (till < 3) {
        __atomic_store_n(&rcu_cpu_stall_timeout, 3, __ATOMIC_RELAXED);
        till = 3;
    } else if (till > 300) {
        __atomic_store_n(&rcu_cpu_stall_timeout, 300, __ATOMIC_RELAXED);
        till = 300;
    }
    return (unsigned long)till * HZ;
}

unsigned long rcu_get_gp_seq(void) { return read_seq(&rcu_state.gp_seq); }
// Returns the raw sequence, with its state bits, and not a plain count.
unsigned long rcu_exp_batches_completed(void) { return read_seq(&rcu_state.expedited_sequence); }
bool rcu_inkernel_boot_has_ended(void) { return boot_ended; }

void rcu_end_inkernel_boot(void)
{
    boot_ended = true;
}

// The reset comes first, as it clears the set of online CPUs in which the boot CPU is then
// registered. The kthread follows later, from an initcall.
void rcu_init(void)
{
    rcu_engine_reset();
    rcu_boot_geometry();
    srcu_init();
    rcu_cpu_starting(smp_processor_id());
    if (use_softirq)
        open_softirq(RCU_SOFTIRQ, rcu_core_si);
}

// Hot-plug steps.
int rcutree_prepare_cpu(unsigned int cpu)
{
    if (cpu >= NR_CPUS)
        return -22;
    rcu_data *rdp = rdp_of(cpu);
    unsigned long flags;
    spin_lock_irqsave(&rdp->lock, flags);
    // A CPU coming up starts with the normal batch limit and a fresh flood baseline, whatever it
    // was left with when it went offline.
    rdp->blimit = blimit;
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rcu_state.n_force_qs;
    spin_unlock_irqrestore(&rdp->lock, flags);
    return 0;
}

int rcutree_dead_cpu(unsigned int cpu)
{
    // The calling CPU adopts the callbacks of the dead one.
    rcu_cpu_dead(cpu, smp_processor_id());
    return 0;
}

int rcutree_starting_cpu(unsigned int cpu)
{
    rcu_cpu_starting(cpu);
    return 0;
}

int rcutree_dying_cpu(unsigned int cpu)
{
    rcu_cpu_dying(cpu);
    return 0;
}

int rcutree_online_cpu(unsigned int cpu) { return spawn_rcuc(cpu); }

int rcutree_offline_cpu(unsigned int) { return 0; }

bool rcu_sysrq_wanted(void) { return sysrq_rcu; }

// Prints without taking locks, so a grace period that changes meanwhile can give mixed lines.
// Between grace periods qsmask is empty, and the CPUs listed show as having reported.
void rcu_show_gp_state(void)
{
    rcu_state_t &st = rcu_state;
    printk(KERN_INFO "rcu: %s: grace period %ld, state %s(%d), flags %#x\n", st.name ? st.name : "rcu",
           (long)read_seq(&st.gp_seq), gp_state_getname(st.gp_state), st.gp_state, st.gp_flags);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (root()->qsmaskinitnext & (1ul << cpu))
            printk(KERN_INFO "rcu: \tcpu %u: grace period %ld, %s quiescent state\n", cpu,
                   (long)rdp_of(cpu)->gp_seq, (root()->qsmask & (1ul << cpu)) ? "awaiting its" : "reported its");
}

} // extern "C"
