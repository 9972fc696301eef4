// Programmable per-CPU timers (clock event devices) and the tick devices.
#pragma once

#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/types.h>

enum clock_event_state {
    CLOCK_EVT_STATE_DETACHED = 0,
    CLOCK_EVT_STATE_SHUTDOWN = 1,
    CLOCK_EVT_STATE_PERIODIC = 2,
    CLOCK_EVT_STATE_ONESHOT = 3,
    CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_KTIME 0x000004
#define CLOCK_EVT_FEAT_C3STOP 0x000008
#define CLOCK_EVT_FEAT_DUMMY 0x000010
#define CLOCK_EVT_FEAT_DYNIRQ 0x000020
#define CLOCK_EVT_FEAT_PERCPU 0x000040
#define CLOCK_EVT_FEAT_HRTIMER 0x000080

// Every slot starts empty: a table names only the slots it fills.
struct clock_event_device {
    void (*event_handler)(clock_event_device *) = nullptr;
    int (*set_next_event)(unsigned long evt, clock_event_device *) = nullptr;
    int (*set_next_ktime)(ktime_t expires, clock_event_device *) = nullptr;
    ktime_t next_event = {};
    u64 max_delta_ns = 0;
    u64 min_delta_ns = 0;
    u32 mult = 0;
    u32 shift = 0;
    clock_event_state state_use_accessors = {};
    unsigned int features = 0;
    int (*set_state_shutdown)(clock_event_device *) = nullptr;
    int (*set_state_periodic)(clock_event_device *) = nullptr;
    int (*set_state_oneshot)(clock_event_device *) = nullptr;
    int (*set_state_oneshot_stopped)(clock_event_device *) = nullptr;
    int (*tick_resume)(clock_event_device *) = nullptr;
    void (*broadcast)(const unsigned long *mask) = nullptr;
    unsigned long min_delta_ticks = 0;
    unsigned long max_delta_ticks = 0;
    const char *name = nullptr;
    int rating = 0;
    int irq = 0;
    int bound_on = 0;
    // CPU bit mask (bit n: CPU n); 0 means unset.
    unsigned long cpumask = 0;
    list_head list = {};
    void *owner = nullptr;
    unsigned long retries = 0;
};

#define CPU_MASK_ALL_K (~0UL)

enum tick_device_mode { TICKDEV_MODE_PERIODIC = 0, TICKDEV_MODE_ONESHOT = 1 };

struct tick_device {
    clock_event_device *evtdev;
    tick_device_mode mode;
};

static inline clock_event_state clockevent_get_state(const clock_event_device *dev) { return dev->state_use_accessors; }

void clockevents_register_device(clock_event_device *dev);
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
                                     unsigned long max_delta);
u64 clockevent_delta2ns(unsigned long latch, clock_event_device *evt);
void clockevents_config(clock_event_device *dev, u32 freq);
int clockevents_program_event(clock_event_device *dev, ktime_t expires, bool force);
int clockevents_switch_state(clock_event_device *dev, clock_event_state state);
void clockevents_shutdown(clock_event_device *dev);
int clockevents_unbind_device(clock_event_device *ced, int cpu);
void clockevents_handle_noop(clock_event_device *dev);

// The tick layer.
tick_device *tick_get_device(unsigned int cpu);
void tick_check_new_device(clock_event_device *dev);
void tick_handle_periodic(clock_event_device *dev);
int tick_program_event(ktime_t expires, int force);
// Switches this CPU to one-shot mode with the given handler; 0 or error.
int tick_switch_to_oneshot(void (*handler)(clock_event_device *));
bool tick_oneshot_mode_active();
// The per-tick work: jiffies (on the duty CPU), time keeping, local timers.
void tick_periodic(unsigned int cpu);
void update_process_times(int user_tick);
// The CPU that advances jiffies.
extern int tick_do_timer_cpu;
void tick_cpu_dying(unsigned int cpu);
int tick_broadcast_control_k(int mode);
int tick_broadcast_oneshot_control(int state);
enum { TICK_BROADCAST_EXIT = 0, TICK_BROADCAST_ENTER = 1 };
