// Sleepable RCU: readers may block. Each srcu_struct has per-CPU lock and
// unlock counter pairs and an index selecting the pair in use; a grace
// period flips the index and waits until the old pair's lock and unlock
// sums are equal. Grace periods run from work items.
#pragma once

#include <kavro/mutex.h>
#include <kavro/notifier.h>
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>

struct srcu_data {
    unsigned long lock_count[2];
    unsigned long unlock_count[2];
};

struct srcu_struct {
    srcu_data sda[NR_CPUS];
    unsigned long srcu_idx; // its low bit selects the pair readers take
    unsigned long srcu_gp_seq;
    unsigned long srcu_gp_seq_needed;
    spinlock_t lock; // the callback list and the sequences
    rcu_segcblist cblist;
    mutex srcu_cb_mutex;
    mutex srcu_gp_mutex;
    mutex srcu_barrier_mutex;
    work_struct work;
    bool work_queued;
    bool initialized;
};

extern "C" {
int init_srcu_struct(srcu_struct *ssp);
void cleanup_srcu_struct(srcu_struct *ssp);
int __srcu_read_lock(srcu_struct *ssp);
void __srcu_read_unlock(srcu_struct *ssp, int idx);
void synchronize_srcu(srcu_struct *ssp);
void synchronize_srcu_expedited(srcu_struct *ssp);
void call_srcu(srcu_struct *ssp, rcu_head *head, rcu_callback_t func);
void srcu_barrier(srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct *ssp);
bool poll_state_synchronize_srcu(srcu_struct *ssp, unsigned long cookie);
unsigned long srcu_batches_completed(srcu_struct *ssp);
}

static inline int srcu_read_lock(srcu_struct *ssp) { return __srcu_read_lock(ssp); }
static inline void srcu_read_unlock(srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }

// A notifier chain whose callers are SRCU readers: registration and
// removal are serialised by a mutex and removal waits for the callers.
struct srcu_notifier_head {
    mutex mtx;
    srcu_struct srcu;
    notifier_block *head;
};

extern "C" {
void srcu_init_notifier_head(srcu_notifier_head *nh);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *n);
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *n);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);
}
