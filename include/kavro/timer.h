// Low-resolution, tick-driven timers kept in a per-CPU wheel.
#pragma once

#include <kavro/jiffies.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct wheel_timer;

// An hlist link: a detached timer has pprev == nullptr and next poisoned.
struct timer_hlist_node {
    timer_hlist_node *next;
    timer_hlist_node **pprev;
};

struct wheel_timer {
    timer_hlist_node entry;
    unsigned long expires;
    void (*function)(wheel_timer *);
    u32 flags;
};

#define TIMER_POISON ((timer_hlist_node *)0x122)

#define TIMER_CPUMASK 0x0003FFFFu
#define TIMER_MIGRATING 0x00040000u
#define TIMER_BASEMASK (TIMER_CPUMASK | TIMER_MIGRATING)
#define TIMER_DEFERRABLE 0x00080000u
#define TIMER_PINNED 0x00100000u
#define TIMER_IRQSAFE 0x00200000u
#define TIMER_INIT_FLAGS (TIMER_DEFERRABLE | TIMER_PINNED | TIMER_IRQSAFE)
#define TIMER_ARRAYSHIFT 22
#define TIMER_ARRAYMASK 0xFFC00000u

// Geometry: 8 levels of 64 buckets, each level 8 times coarser.
#define LVL_CLK_SHIFT 3
#define LVL_CLK_DIV (1u << LVL_CLK_SHIFT)
#define LVL_CLK_MASK (LVL_CLK_DIV - 1)
#define LVL_SHIFT(n) ((n) * LVL_CLK_SHIFT)
#define LVL_GRAN(n) (1UL << LVL_SHIFT(n))
#define LVL_BITS 6
#define LVL_SIZE (1u << LVL_BITS)
#define LVL_MASK (LVL_SIZE - 1)
#define LVL_OFFS(n) ((n) * LVL_SIZE)
#define LVL_DEPTH 8
#define WHEEL_SIZE (LVL_SIZE * LVL_DEPTH)
#define LVL_START(n) ((LVL_SIZE - 1) << (((n) - 1) * LVL_CLK_SHIFT))
#define WHEEL_TIMEOUT_CUTOFF (LVL_START(LVL_DEPTH))
#define WHEEL_TIMEOUT_MAX (WHEEL_TIMEOUT_CUTOFF - LVL_GRAN(LVL_DEPTH - 1))

struct timer_wheel_base {
    spinlock_t lock;
    wheel_timer *running_timer;
    unsigned long clk;
    unsigned long next_expiry;
    unsigned int cpu;
    bool next_expiry_recalc;
    bool is_idle;
    bool timers_pending;
    unsigned long pending_map[WHEEL_SIZE / (8 * sizeof(unsigned long))];
    timer_hlist_node *vectors[WHEEL_SIZE];
};

void init_timer_key(wheel_timer *timer, void (*func)(wheel_timer *), unsigned int flags,
                    const char *name, void *key);
#define timer_setup(timer, callback, flags) init_timer_key((timer), (callback), (flags), #timer, nullptr)

static inline bool timer_pending(const wheel_timer *timer) { return timer->entry.pprev != nullptr; }

int mod_timer(wheel_timer *timer, unsigned long expires);
int mod_timer_pending(wheel_timer *timer, unsigned long expires);
int timer_reduce(wheel_timer *timer, unsigned long expires);
void add_timer(wheel_timer *timer);
void add_timer_on(wheel_timer *timer, int cpu);
int del_timer(wheel_timer *timer);
int try_to_del_timer_sync(wheel_timer *timer);
int timer_delete_sync(wheel_timer *timer);
static inline int del_timer_sync(wheel_timer *timer) { return timer_delete_sync(timer); }

// The base of a CPU (the wheel state, for the tick and for tests).
timer_wheel_base *timer_base_of(unsigned int cpu);
// The bucket index a timer due at `expires` gets on a base at `clk`, and
// that bucket's own expiry.
unsigned int timer_calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry);
// Expires every due timer of the base (the timer softirq's work).
void run_timer_base(timer_wheel_base *base);
// The per-tick check: the timer softirq is raised when a timer is due.
void run_local_timers();
// Sets up the boot CPU's base and opens the timer softirq.
extern "C" void init_timers();
// Moves the wheel timers of a dead CPU to the current CPU.
int timers_dead_cpu(unsigned int cpu);
int timers_prepare_cpu(unsigned int cpu);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
