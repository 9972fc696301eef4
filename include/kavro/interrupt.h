// Requesting interrupt lines and controlling them.
#pragma once

#include <kavro/irq.h>

// Request flags.
#define IRQF_TRIGGER_NONE 0x00000000
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008
// The mask is 0xf, the same low four bits as IRQ_TYPE_SENSE_MASK and IRQD_TRIGGER_MASK, so `flags
// & IRQF_TRIGGER_MASK` gives a trigger type with no translation. Renumbering one set means
// renumbering the others.
#define IRQF_TRIGGER_MASK (IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW | IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING)
#define IRQF_SHARED 0x00000080
#define IRQF_PROBE_SHARED 0x00000100
#define __IRQF_TIMER 0x00000200
#define IRQF_PERCPU 0x00000400
#define IRQF_NOBALANCING 0x00000800
#define IRQF_IRQPOLL 0x00001000
#define IRQF_ONESHOT 0x00002000
#define IRQF_NO_SUSPEND 0x00004000
#define IRQF_FORCE_RESUME 0x00008000
#define IRQF_NO_THREAD 0x00010000
#define IRQF_EARLY_RESUME 0x00020000
#define IRQF_COND_SUSPEND 0x00040000
#define IRQF_NO_AUTOEN 0x00080000
#define IRQF_NO_DEBUG 0x00100000
// Three bits in one, 0x14200. A test `flags & IRQF_TIMER` is also true for a request that has just
// IRQF_NO_SUSPEND; the timer bit alone is tested with __IRQF_TIMER.
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

// Thread flags of an action.
#define IRQTF_RUNTHREAD 0
// Bit numbers, not masks: 0 would be an empty mask and 3 would overlap 1 and 2. IRQTF_READY stands
// for `1UL << 4`, 0x10.
#define IRQTF_WARNED 1
#define IRQTF_AFFINITY 2
#define IRQTF_FORCED_THREAD 3
#define IRQTF_READY 4

// The actions of a line form a singly linked list through next, headed by irq_desc::action, so
// several devices can sit on one number, told apart by dev_id.
struct irq_action {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id;
    irq_action *next;
    irq_handler_t thread_fn;
    task_struct *thread;
    irq_action *secondary;
    unsigned int irq;
    // Narrower than the unsigned long flags of the request calls. The highest request flag is
    // 0x00100000, so nothing is lost today; a flag at bit 32 or above would not fit here.
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    void *dir;
};

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev);
static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                              void *dev)
{
    // With no thread function, the handler has to do the whole job itself. The result is passed on
    // unchanged, so a refused request shows only in the return value.
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                            void *dev_id);
// Per-CPU lines: dev_id points to per-CPU data (one copy per CPU, the
// CPU's copy at dev_id + cpu * stride).
int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *devname,
                         void *percpu_dev_id);
static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *percpu_dev_id)
{
    // Flags of 0 also mean IRQF_TRIGGER_NONE: the caller asks for no trigger type. A request that
    // needs flags calls __request_percpu_irq directly.
    return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
const void *free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);

void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
void irq_wake_thread(unsigned int irq, void *dev_id);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);

// The mask is passed by value in one word: CPUs 0 and 2 are 0x5.
int irq_set_affinity(unsigned int irq, cpumask_word cpumask);
int irq_force_affinity(unsigned int irq, cpumask_word cpumask);
int irq_set_affinity_hint(unsigned int irq, cpumask_word m);

// The default affinity ("irqaffinity=") and forced threading ("threadirqs").
extern cpumask_word irq_default_affinity;
extern bool force_irqthreads;
// Spurious-interrupt modes: 0 off, 1 "irqfixup", 2 "irqpoll".
extern int irqfixup;
extern bool noirqdebug;

// The interrupt thread's main loop body, run by the thread created for an
// action (exposed for the scheduler side's thread function).
int irq_thread(void *data);
