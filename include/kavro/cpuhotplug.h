// CPU hot-plug: an ordered list of states, each with a start-up and a
// tear-down step. A CPU comes up through the start-up steps in ascending
// order and goes down through the tear-down steps in descending order.
#pragma once

#include <kavro/list.h>

enum cpuhp_state : int {
    CPUHP_INVALID = -1,
    CPUHP_OFFLINE = -1, // below every state: the CPU is down
    CPUHP_CREATE_THREADS = 0,
    CPUHP_PERF_PREPARE = 1,
    CPUHP_SLUB_DEAD = 11,
    CPUHP_PAGE_ALLOC_DEAD = 33,
    CPUHP_RANDOM_PREPARE = 39,
    CPUHP_WORKQUEUE_PREP = 40,
    CPUHP_HRTIMERS_PREPARE = 42,
    CPUHP_SMPCFD_PREPARE = 45,
    CPUHP_RELAY_PREPARE = 46,
    CPUHP_SLAB_PREPARE = 47,
    CPUHP_RCUTREE_PREP = 49,
    CPUHP_TIMERS_PREPARE = 67,
    CPUHP_BP_PREPARE_DYN = 68,
    CPUHP_BP_PREPARE_DYN_END = 89,
    CPUHP_BRINGUP_CPU = 90,
    CPUHP_AP_IDLE_DEAD = 91,
    CPUHP_AP_OFFLINE = 92,
    CPUHP_AP_SCHED_STARTING = 93,
    CPUHP_AP_RCUTREE_DYING = 94,
    CPUHP_AP_IRQ_GIC_STARTING = 100,
    CPUHP_AP_ARM_VFP_STARTING = 110,
    CPUHP_AP_ARM_ARCH_TIMER_STARTING = 120,
    CPUHP_AP_SMPCFD_DYING = 145,
    CPUHP_AP_HRTIMERS_DYING = 146,
    CPUHP_AP_ONLINE = 149,
    CPUHP_TEARDOWN_CPU = 150,
    CPUHP_AP_SCHED_WAIT_EMPTY = 152,
    CPUHP_AP_SMPBOOT_THREADS = 153,
    CPUHP_AP_IRQ_AFFINITY_ONLINE = 155,
    CPUHP_AP_PERF_ONLINE = 159,
    CPUHP_AP_WATCHDOG_ONLINE = 189,
    CPUHP_AP_WORKQUEUE_ONLINE = 190,
    CPUHP_AP_RANDOM_ONLINE = 191,
    CPUHP_AP_RCUTREE_ONLINE = 192,
    CPUHP_AP_ONLINE_DYN = 193,
    CPUHP_AP_ONLINE_DYN_END = 228,
    CPUHP_AP_ACTIVE = 229,
    CPUHP_ONLINE = 230,
};

// A multi-instance state's instance link.
struct hlist_node_hp {
    list_head node;
};
typedef hlist_node_hp cpuhp_instance;

extern "C" {
// Registers a state (a dynamic one with CPUHP_BP_PREPARE_DYN or
// CPUHP_AP_ONLINE_DYN). With `invoke`, the start-up step runs for every CPU
// already at or past the state. 0 / the dynamic state number, or an error.
int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance);
int __cpuhp_setup_state_multi(int state, const char *name, int (*startup)(unsigned int cpu, cpuhp_instance *node),
                              int (*teardown)(unsigned int cpu, cpuhp_instance *node));
void __cpuhp_remove_state(int state, bool invoke);
int __cpuhp_state_add_instance(int state, cpuhp_instance *node, bool invoke);
int __cpuhp_state_remove_instance(int state, cpuhp_instance *node, bool invoke);
void cpus_read_lock(void);
void cpus_read_unlock(void);
int cpus_read_trylock(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
int add_cpu(unsigned int cpu);
int remove_cpu(unsigned int cpu);
// Drives one CPU to a target state (the control path under the hot-plug
// lock): 0 or the failing step's error, after rolling back.
int cpuhp_drive(unsigned int cpu, int target);
int cpuhp_cpu_state(unsigned int cpu);
const char *cpuhp_state_name(int state);
// Runs on a CPU that comes up, interrupts masked: its starting steps (the
// states after the bring-up up to "ap:online"). 0, or the failing step's
// error with the steps before it taken back: the CPU must not go online.
int cpuhp_ap_starting(unsigned int cpu);
// The boot CPU is online from the start.
void cpuhp_boot_cpu_online(unsigned int cpu);
// The idle task of a CPU that went offline is about to stop the CPU.
void cpuhp_report_idle_dead(void);
// Creates the hot-plug thread "cpuhp/%u" of each online CPU; CPUs that
// come up later get theirs in "threads:prepare". Until then every step runs
// on the control CPU.
int cpuhp_threads_init(void);
}

static inline int cpuhp_setup_state(int state, const char *name, int (*startup)(unsigned int), int (*teardown)(unsigned int))
{
    return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}
static inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int),
                                            int (*teardown)(unsigned int))
{
    return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}
static inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
