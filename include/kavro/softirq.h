// Softirqs (the ten fixed classes of deferred interrupt work), tasklets, and
// the interrupt entry/exit accounting that runs pending softirqs.
#pragma once

#include <kavro/types.h>

// Declares the numbering of the deferred-work vectors, the calls that register, raise and run
// them, and the inline front half of tasklets. Scheduling a tasklet atomically sets the SCHED bit
// in its state, and only the caller that found the bit clear goes on to the out-of-line scheduling
// call. The RUN bit of the same word acts as a lock on the tasklet, while count holds its
// outstanding disables.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
    void (*action)(softirq_action *);
};

// Runs of each vector per CPU (the statistics file).
extern unsigned int kstat_softirqs[4][NR_SOFTIRQS];

extern "C" {
void open_softirq(int nr, void (*action)(softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
unsigned long local_softirq_pending(void);
void do_softirq(void);
void irq_enter(void);
void irq_exit(void);
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void softirq_init(void);
int spawn_ksoftirqd(void);
}

// A macro, so that the return address is that of the function using it; disable and enable pass
// the same count and must be paired.
#define local_bh_disable() __local_bh_disable_ip((unsigned long)__builtin_return_address(0), 0x200u)
#define local_bh_enable() __local_bh_enable_ip((unsigned long)__builtin_return_address(0), 0x200u)

// Tasklets: run from HI_SOFTIRQ or TASKLET_SOFTIRQ, never on two CPUs at
// once, once per scheduling.
enum { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN = 1 };

struct tasklet_struct {
    tasklet_struct *next;
    unsigned long state;
    int count; // disabled while non-zero
    bool use_callback;
    void (*func)(unsigned long data);
    void (*callback)(tasklet_struct *t);
    unsigned long data;
};

extern "C" {
void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *));
void tasklet_kill(tasklet_struct *t);
void tasklet_unlock(tasklet_struct *t);
void tasklet_unlock_wait(tasklet_struct *t);
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
}

static inline bool tasklet_trylock(tasklet_struct *t)
{
    // The fetch returns the old state, so true means this caller set the bit: state 1 becomes 3
    // and yields true, while state 3 stays 3 and yields false.
    return !(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_RUN, __ATOMIC_ACQUIRE) & (1ul << TASKLET_STATE_RUN));
}

static inline void tasklet_schedule(tasklet_struct *t)
{
    if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & (1ul << TASKLET_STATE_SCHED)))
        __tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(tasklet_struct *t)
{
    // The SCHED bit is shared with tasklet_schedule, so while either kind is pending the other
    // call does nothing and the first priority stands.
    if (!(__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_ACQ_REL) & (1ul << TASKLET_STATE_SCHED)))
        __tasklet_hi_schedule(t);
}

static inline void tasklet_disable_nosync(tasklet_struct *t) { __atomic_add_fetch(&t->count, 1, __ATOMIC_SEQ_CST); }
static inline void tasklet_disable(tasklet_struct *t)
{
    // The count goes up before the wait; in the other order a run could begin between the two
    // steps and still be going on return.
    tasklet_disable_nosync(t);
    tasklet_unlock_wait(t);
}
// Disables nest: after two of them count is 2, and only the second enable brings it back to 0.
static inline void tasklet_enable(tasklet_struct *t) { __atomic_sub_fetch(&t->count, 1, __ATOMIC_SEQ_CST); }
