// Sleepable RCU. Readers count themselves in the per-CPU pair chosen by
// the low bit of srcu_idx; a grace period first waits out readers of the
// other pair (who took the index just before an earlier flip), flips the
// index and waits until the old pair's lock and unlock sums agree. Grace
// periods and callbacks run from a work item on "rcu_gp".
#include <kavro/completion.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/srcu.h>

#include "rcu.h"

unsigned long exp_holdoff = 25000;
unsigned long counter_wrap_check = 1073741823;
module_param_cb("srcutree", exp_holdoff, param_ops_ulong, &exp_holdoff, 0444);
module_param_cb("srcutree", counter_wrap_check, param_ops_ulong, &counter_wrap_check, 0444);

// Null until rcu_spawn_gp_kthread allocates it; kick falls back to system_wq until then.
workqueue_struct *rcu_gp_wq;

namespace {

// Adds one counter, chosen by the member pointer, over the entries of sda. A single CPU's lock and
// unlock counts may differ for good, since a reader may lock on CPU 2 and unlock on CPU 3; just
// the totals are comparable.
unsigned long sum(const unsigned long (srcu_data::*field)[2], const srcu_struct *ssp, int idx)
{
    unsigned long s = 0;
    for (const srcu_data &d : ssp->sda)
        s += __atomic_load_n(&(d.*field)[idx], __ATOMIC_RELAXED);
    return s;
}

// No reader of pair `idx` is left. Unlocks are summed before locks: a
// reader counted in the unlocks has its lock counted too.
bool readers_gone(const srcu_struct *ssp, int idx)
{
    unsigned long unlocks = sum(&srcu_data::unlock_count, ssp, idx);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // With the locks summed first, a blocked reader could be missed: locks read 1 for reader A,
    // then reader B locks and unlocks, unlocks read 1, and the sums agree while A is still inside.
    unsigned long locks = sum(&srcu_data::lock_count, ssp, idx);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return locks == unlocks;
}

void wait_readers(srcu_struct *ssp, int idx)
{
    // Checked twice with barriers between: once gone, they stay gone.
    for (int tries = 0; !readers_gone(ssp, idx) || !readers_gone(ssp, idx); tries++) {
        // Short sections are waited out by spinning for ten rounds; after that the caller sleeps a
        // jiffy at a time, so it must be able to block.
        if (tries < 10)
            cpu_relax();
        else
            schedule_timeout_uninterruptible(1);
    }
}

// Runs one whole grace period. The mutex keeps two of them from flipping the index under each
// other; the spinlock covers just the sequence updates, because the waits between them sleep.
void srcu_gp(srcu_struct *ssp)
{
    mutex_lock(&ssp->srcu_gp_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    // Adding one sets the state bits, which marks a grace period in progress for rcu_seq_snap and
    // the cleanup check.
    __atomic_store_n(&ssp->srcu_gp_seq, ssp->srcu_gp_seq + 1, __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&ssp->lock, flags);
    int idx = (int)(__atomic_load_n(&ssp->srcu_idx, __ATOMIC_RELAXED) & 1);
    // Has to come before the flip: afterwards new readers count themselves in this pair, and its
    // late ones could no longer be told from them.
    wait_readers(ssp, idx ^ 1);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // With srcu_idx at 4, pair 1 is drained first, the flip to 5 sends new readers to pair 1, and
    // pair 0 is then waited out without newcomers prolonging the wait.
    __atomic_store_n(&ssp->srcu_idx, ssp->srcu_idx + 1, __ATOMIC_RELEASE);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wait_readers(ssp, idx);
    spin_lock_irqsave(&ssp->lock, flags);
    __atomic_store_n(&ssp->srcu_gp_seq, rcu_seq_endval(ssp->srcu_gp_seq), __ATOMIC_RELEASE);
    spin_unlock_irqrestore(&ssp->lock, flags);
    mutex_unlock(&ssp->srcu_gp_mutex);
}

// Takes the callbacks whose grace period has ended and runs them without the spinlock, so a
// callback may itself use call_srcu. The mutex stays held throughout, which keeps batches from
// overlapping.
void srcu_invoke(srcu_struct *ssp)
{
    mutex_lock(&ssp->srcu_cb_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    rcu_segcblist_advance(&ssp->cblist, ssp->srcu_gp_seq);
    rcu_head *list;
    rcu_head **last;
    rcu_segcblist_extract_done(&ssp->cblist, &list, &last);
    spin_unlock_irqrestore(&ssp->lock, flags);
    long n = 0;
    while (list) {
        rcu_head *h = list;
        // Read before the call, because the callback may free the memory that holds the head.
        list = h->next;
        h->func(h);
        n++;
    }
    spin_lock_irqsave(&ssp->lock, flags);
    // Lowered after the callbacks have returned, so cleanup_srcu_struct sees the structure as busy
    // while they run.
    ssp->cblist.len -= n;
    spin_unlock_irqrestore(&ssp->lock, flags);
    mutex_unlock(&ssp->srcu_cb_mutex);
}

void srcu_work_fn(work_struct *work)
{
    srcu_struct *ssp = container_of(work, srcu_struct, work);
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&ssp->lock, flags);
        // Tested and, if nothing is needed, work_queued cleared under one hold of the lock. A
        // request made just before is seen by this loop; one made just after finds the flag clear
        // and queues the work again.
        bool more = seq_before(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed);
        if (!more)
            ssp->work_queued = false;
        spin_unlock_irqrestore(&ssp->lock, flags);
        if (!more)
            break;
        srcu_gp(ssp);
        srcu_invoke(ssp);
    }
}

// Under the lock: asks for the grace period ending at `s`.
void request_locked(srcu_struct *ssp, unsigned long s)
{
    // The target moves forward only; a request for an earlier sequence is covered by the later
    // one.
    if (seq_before(ssp->srcu_gp_seq_needed, s))
        ssp->srcu_gp_seq_needed = s;
}

// Queues the work item when a grace period is needed and no run is outstanding. The decision is
// made under the lock, so of several callers just one queues it. Takes the lock itself and must be
// called without it.
void kick(srcu_struct *ssp)
{
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    bool queue = !ssp->work_queued && seq_before(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed);
    if (queue)
        ssp->work_queued = true;
    spin_unlock_irqrestore(&ssp->lock, flags);
    if (queue)
        queue_work(rcu_gp_wq ? rcu_gp_wq : system_wq, &ssp->work);
}

// Lives on the stack of synchronize_srcu, which cannot return before the callback has completed
// it.
struct srcu_sync {
    rcu_head head;
    completion done;
};

void srcu_wakeme(rcu_head *h) { complete(&container_of(h, srcu_sync, head)->done); }

} // namespace

void srcu_init(void)
{
    printk(KERN_INFO "rcu: Hierarchical SRCU implementation.\n");
    if (exp_holdoff != 25000)
        printk(KERN_INFO "rcu: \tNon-default auto-expedite holdoff of %lu ns.\n", exp_holdoff);
}

extern "C" {

// Must run before the first reader or call_srcu; on a structure in use it would drop queued
// callbacks and the counts of active readers.
int init_srcu_struct(srcu_struct *ssp)
{
    for (srcu_data &d : ssp->sda)
        d = srcu_data{};
    ssp->srcu_idx = 0;
    ssp->srcu_gp_seq = ssp->srcu_gp_seq_needed = 0;
    spin_lock_init(&ssp->lock);
    rcu_segcblist_init(&ssp->cblist);
    __mutex_init(&ssp->srcu_cb_mutex, "&ssp->srcu_cb_mutex", nullptr);
    __mutex_init(&ssp->srcu_gp_mutex, "&ssp->srcu_gp_mutex", nullptr);
    __mutex_init(&ssp->srcu_barrier_mutex, "&ssp->srcu_barrier_mutex", nullptr);
    INIT_WORK(&ssp->work, srcu_work_fn);
    ssp->work_queued = false;
    ssp->initialized = true;
    return 0;
}

// Refuses with a warning while callbacks, queued work, an unfinished or requested grace period or
// a reader remain. The caller gets no return value, so initialized staying true is the sign of
// refusal.
void cleanup_srcu_struct(srcu_struct *ssp)
{
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    bool busy = ssp->cblist.len || ssp->work_queued || rcu_seq_state(ssp->srcu_gp_seq) ||
                seq_before(ssp->srcu_gp_seq, ssp->srcu_gp_seq_needed);
    int state = (int)rcu_seq_state(ssp->srcu_gp_seq);
    spin_unlock_irqrestore(&ssp->lock, flags);
    if (busy || !readers_gone(ssp, 0) || !readers_gone(ssp, 1)) {
        // Freeing it now would leave the work or readers on freed memory.
        printk(KERN_WARNING "rcu: %s: Active srcu_struct %p state: %d\n", __func__, (void *)ssp, state);
        return;
    }
    // The worker clears work_queued before it has left srcu_work_fn, so a clear flag does not yet
    // mean that it has finished with the structure.
    flush_work(&ssp->work);
    ssp->initialized = false;
}

// The returned index must be passed to the matching unlock: srcu_idx may flip meanwhile, and
// counting the unlock in the other pair would leave both pairs unbalanced.
int __srcu_read_lock(srcu_struct *ssp)
{
    int idx = (int)(__atomic_load_n(&ssp->srcu_idx, __ATOMIC_ACQUIRE) & 1);
    __atomic_add_fetch(&ssp->sda[smp_processor_id()].lock_count[idx], 1, __ATOMIC_RELAXED);
    // Orders the count before the section's reads: if a grace period misses this count, the reader
    // sees the updates made before that grace period.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return idx;
}

void __srcu_read_unlock(srcu_struct *ssp, int idx)
{
    // Keeps the section's accesses ahead of the unlock count; otherwise a grace period could end
    // while some were still under way.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_add_fetch(&ssp->sda[smp_processor_id()].unlock_count[idx & 1], 1, __ATOMIC_RELAXED);
}

void call_srcu(srcu_struct *ssp, rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    rcu_segcblist_enqueue(&ssp->cblist, head);
    // A grace period already running may have started before this callback's data was unpublished,
    // so the snapshot names one that starts after now.
    unsigned long s = rcu_seq_snap(ssp->srcu_gp_seq);
    rcu_segcblist_accelerate(&ssp->cblist, s);
    // Segments keep the sequence they were given earlier, so those are requested as well as the
    // new one.
    for (int seg = RCU_WAIT_TAIL; seg < RCU_NEXT_TAIL; seg++)
        if (!rcu_segcblist_empty_seg(&ssp->cblist, seg))
            request_locked(ssp, ssp->cblist.gp_seq[seg]);
    request_locked(ssp, s);
    spin_unlock_irqrestore(&ssp->lock, flags);
    kick(ssp);
}

// Blocks until its own callback has run. Called inside a read section of the same structure, or
// from one of its callbacks, it would wait for itself.
void synchronize_srcu(srcu_struct *ssp)
{
    srcu_sync rs;
    init_completion(&rs.done);
    call_srcu(ssp, &rs.head, srcu_wakeme);
    wait_for_completion(&rs.done);
}

// Requests never wait for a holdoff here: grace periods start as soon as
// the work item runs.
void synchronize_srcu_expedited(srcu_struct *ssp) { synchronize_srcu(ssp); }

void srcu_barrier(srcu_struct *ssp)
{
    mutex_lock(&ssp->srcu_barrier_mutex);
    // Callbacks run in queueing order: one queued now runs last.
    synchronize_srcu(ssp);
    mutex_unlock(&ssp->srcu_barrier_mutex);
}

// Computes a cookie without requesting a grace period; the cookie completes only if something else
// asks for one. start_poll_synchronize_srcu does both.
unsigned long get_state_synchronize_srcu(srcu_struct *ssp)
{
    return rcu_seq_snap(__atomic_load_n(&ssp->srcu_gp_seq, __ATOMIC_ACQUIRE));
}

unsigned long start_poll_synchronize_srcu(srcu_struct *ssp)
{
    unsigned long flags;
    spin_lock_irqsave(&ssp->lock, flags);
    // Snapshot and request share one hold of the lock, so no grace period can start or end between
    // them.
    unsigned long s = rcu_seq_snap(ssp->srcu_gp_seq);
    request_locked(ssp, s);
    spin_unlock_irqrestore(&ssp->lock, flags);
    kick(ssp);
    return s;
}

bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie)
{
    return rcu_seq_done(__atomic_load_n(&ssp->srcu_gp_seq, __ATOMIC_ACQUIRE), cookie);
}

// Counts index flips since initialization. The flip comes before the second wait in srcu_gp, so
// the newest one counted may still be in progress.
unsigned long srcu_batches_completed(srcu_struct *ssp)
{
    return __atomic_load_n(&ssp->srcu_idx, __ATOMIC_ACQUIRE);
}

// The mutex serializes changes to the chain, while callers walk it under SRCU without the mutex.
void srcu_init_notifier_head(srcu_notifier_head *nh)
{
    mutex_init(&nh->mtx);
    init_srcu_struct(&nh->srcu);
    nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n)
{
    mutex_lock(&nh->mtx);
    int ret = notifier_chain_register(&nh->head, n);
    mutex_unlock(&nh->mtx);
    return ret;
}

// Waits for a grace period even when the block was not found. A notifier must not unregister from
// the chain that is calling it: the walk holds the read section this waits for.
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n)
{
    mutex_lock(&nh->mtx);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mtx);
    // Callers still walking past `n` finish before it may be freed.
    synchronize_srcu(&nh->srcu);
    return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v)
{
    int idx = srcu_read_lock(&nh->srcu);
    int ret = notifier_call_chain(__atomic_load_n(&nh->head, __ATOMIC_ACQUIRE), val, v);
    srcu_read_unlock(&nh->srcu, idx);
    return ret;
}

} // extern "C"
