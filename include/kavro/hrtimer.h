// High-resolution timers: per-CPU red-black queues on eight clock bases.
#pragma once

#include <kavro/ktime.h>
#include <kavro/rbtree.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

enum hrtimer_restart { HRTIMER_NORESTART = 0, HRTIMER_RESTART = 1 };

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x00,
    HRTIMER_MODE_REL = 0x01,
    HRTIMER_MODE_PINNED = 0x02,
    HRTIMER_MODE_SOFT = 0x04,
    HRTIMER_MODE_HARD = 0x08,
    HRTIMER_MODE_ABS_PINNED = 0x02,
    HRTIMER_MODE_REL_PINNED = 0x03,
    HRTIMER_MODE_ABS_SOFT = 0x04,
    HRTIMER_MODE_REL_SOFT = 0x05,
    HRTIMER_MODE_ABS_HARD = 0x08,
    HRTIMER_MODE_REL_HARD = 0x09,
    HRTIMER_MODE_REL_PINNED_HARD = 0x0b,
};

struct timerqueue_node {
    rb_node node;
    ktime_t expires;
};

struct hrtimer_clock_base;

struct hrtimer_record {
    timerqueue_node node;
    ktime_t _softexpires;
    hrtimer_restart (*function)(hrtimer_record *);
    hrtimer_clock_base *base;
    u8 state;
    u8 is_rel;
    u8 is_soft;
    u8 is_hard;
};
#ifdef KAVRO_ARM
static_assert(sizeof(hrtimer_record) == 48, "hrtimer record layout");
#endif

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_BASE_MONOTONIC_SOFT,
    HRTIMER_BASE_REALTIME_SOFT,
    HRTIMER_BASE_BOOTTIME_SOFT,
    HRTIMER_BASE_TAI_SOFT,
    HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_cpu_state;

struct hrtimer_clock_base {
    hrtimer_cpu_state *cpu_base;
    unsigned int index;
    int clockid;
    unsigned int seq;
    hrtimer_record *running;
    rb_root_cached active;
    ktime_t (*get_time)();
    ktime_t offset;
};

struct hrtimer_cpu_state {
    arch_spinlock_t lock;
    unsigned int cpu;
    unsigned int active_bases;
    unsigned int clock_was_set_seq;
    u8 hres_active : 1, in_hrtirq : 1, hang_detected : 1, softirq_activated : 1;
    u32 nr_events;
    u16 nr_retries;
    u16 nr_hangs;
    u32 max_hang_time;
    ktime_t expires_next;
    hrtimer_record *next_timer;
    ktime_t softirq_expires_next;
    hrtimer_record *softirq_next_timer;
    hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

void hrtimer_init(hrtimer_record *timer, int clock_id, hrtimer_mode mode);
void hrtimer_start_range_ns(hrtimer_record *timer, ktime_t tim, u64 range_ns, hrtimer_mode mode);
static inline void hrtimer_start(hrtimer_record *timer, ktime_t tim, hrtimer_mode mode)
{
    hrtimer_start_range_ns(timer, tim, 0, mode);
}
int hrtimer_try_to_cancel(hrtimer_record *timer);
int hrtimer_cancel(hrtimer_record *timer);
ktime_t __hrtimer_get_remaining(const hrtimer_record *timer, bool adjust);
u64 hrtimer_forward(hrtimer_record *timer, ktime_t now, ktime_t interval);
bool hrtimer_active(const hrtimer_record *timer);
static inline bool hrtimer_is_queued(const hrtimer_record *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
static inline ktime_t hrtimer_get_expires(const hrtimer_record *t) { return t->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const hrtimer_record *t) { return t->_softexpires; }
static inline void hrtimer_set_expires(hrtimer_record *t, ktime_t time)
{
    t->node.expires = time;
    t->_softexpires = time;
}
ktime_t hrtimer_cb_get_time(const hrtimer_record *timer);

hrtimer_cpu_state *hrtimer_cpu_base(unsigned int cpu);
// The clock-event handler in high-resolution mode.
struct clock_event_device;
void hrtimer_interrupt(clock_event_device *dev);
// Runs the queues from the periodic tick (before the switch).
void hrtimer_run_queues();
// The soft bases' expiry (the high-resolution softirq).
void hrtimer_run_softirq();
extern "C" void hrtimers_init();
int hrtimers_prepare_cpu(unsigned int cpu);
int hrtimers_dead_cpu(unsigned int cpu);
// The dying CPU's step: its timers move to another online CPU.
int hrtimers_cpu_dying(unsigned int cpu);
bool hrtimer_hres_active();
// Boot parameter "highres=".
int setup_hrtimer_hres(const char *str);
// Tells every CPU's bases that the real-time offsets moved.
void hrtimers_clock_was_set();
