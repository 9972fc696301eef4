// Read-copy-update. Without kernel preemption a read-side critical section
// is any stretch of code that does not schedule: the read lock and unlock
// cost nothing. Updaters publish with rcu_assign_pointer and free the old
// version after a grace period (call_rcu, synchronize_rcu, kfree_rcu).
#pragma once

#include <kavro/types.h>

typedef void (*rcu_callback_t)(rcu_head *head);

extern "C" {
// rcutree.sysrq_rcu: the system-request key 'y' shows the grace-period
// state (rcu_show_gp_state).
bool rcu_sysrq_wanted(void);
void rcu_show_gp_state(void);
// Empty; kept as a call for the callers that make it.
void rcu_read_unlock_strict(void);

void call_rcu(rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void rcu_barrier(void);
// Frees `ptr` after a grace period; `head` (inside the object) may be null,
// then the caller must be able to sleep.
void kvfree_call_rcu(rcu_head *head, void *ptr);

// Polled grace periods: a cookie is the sequence that must be reached.
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long cookie);
void cond_synchronize_rcu(unsigned long cookie);

// Quiescent states: a context switch (`preempt` is unused here), a
// voluntary rescheduling point, the idle loop, the tick.
void rcu_note_context_switch(bool preempt);
void rcu_all_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_sched_clock_irq(int user);

void rcu_force_quiescent_state(void);
bool rcu_gp_is_normal(void);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
bool rcu_is_watching(void);
unsigned long rcu_jiffies_till_stall_check(void);
unsigned long rcu_get_gp_seq(void);
unsigned long rcu_exp_batches_completed(void);
bool rcu_inkernel_boot_has_ended(void);
void rcu_end_inkernel_boot(void);

// The hot-plug steps: "RCU/tree:prepare" (prepare / dead), "RCU/tree:dying"
// (starting / dying, on the CPU with interrupts masked), "RCU/tree:online".
int rcutree_prepare_cpu(unsigned int cpu);
int rcutree_dead_cpu(unsigned int cpu);
int rcutree_starting_cpu(unsigned int cpu);
int rcutree_dying_cpu(unsigned int cpu);
int rcutree_online_cpu(unsigned int cpu);
int rcutree_offline_cpu(unsigned int cpu);

// The start-up step (after the scheduler and the early workqueues).
void rcu_init(void);
}

static inline void rcu_read_lock(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
static inline void rcu_read_unlock(void)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    rcu_read_unlock_strict();
}

// Publication and subscription: the store is ordered after the object's
// initialisation, the load before the reader's uses of the object.
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#define RCU_INIT_POINTER(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELAXED)
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) __atomic_load_n(&(p), __ATOMIC_RELAXED)

// kfree_rcu(object, field): frees the object through its rcu_head `field`.
#define kfree_rcu(ptr, field) kvfree_call_rcu(&(ptr)->field, (void *)(ptr))
#define kfree_rcu_mightsleep(ptr) kvfree_call_rcu(nullptr, (void *)(ptr))
