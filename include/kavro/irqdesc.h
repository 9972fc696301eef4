// The interrupt descriptor: one per kernel interrupt number.
#pragma once

#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/mm_cpu.h>
#include <kavro/spinlock.h>

// Descriptor-core state bits.
#define IRQS_AUTODETECT 0x00000001
// Bits of the descriptor field reached through the istate macro, a third word beside the settings
// and the interrupt data state.
#define IRQS_SPURIOUS_DISABLED 0x00000002
#define IRQS_POLL_INPROGRESS 0x00000008
#define IRQS_ONESHOT 0x00000020
#define IRQS_REPLAY 0x00000040
#define IRQS_WAITING 0x00000080
#define IRQS_PENDING 0x00000200
#define IRQS_SUSPENDED 0x00000800
#define IRQS_TIMINGS 0x00001000
#define IRQS_NMI 0x00002000

#define IRQ_BITMAP_BITS 8212
#define NR_IRQS_LEGACY 16
#define NR_IRQS 16

// Ties a line together: the flow handler, the driver actions it leads to, the chip data and the
// counters. The first level's irq_data and the common data are embedded, so they live exactly as
// long as the descriptor.
struct irq_desc {
    // irqd.common has to point here. irq_desc_get_handler_data reads this member directly while
    // the irqd_ helpers go through the pointer, so with any other target the two would see
    // different data.
    irq_common_data icommon;
    irq_data irqd;
    // Indexed by CPU number, which must be below NR_CPUS.
    unsigned int kstat_irqs[NR_CPUS];
    irq_flow_handler_t handle_irq;
    irq_action *action;
    unsigned int status_use_accessors;
    unsigned int core_internal_state__do_not_mess_with_it;
    // Unsigned, as wake_depth is: one decrement too many at 0 wraps to 4294967295 instead of going
    // negative.
    unsigned int depth;
    unsigned int wake_depth;
    unsigned int tot_count;
    unsigned int irq_count;
    unsigned long last_unhandled;
    unsigned int irqs_unhandled;
    unsigned int threads_handled;
    int threads_handled_last;
    arch_spinlock_t lock;
    cpumask_word percpu_enabled;
    cpumask_word affinity_hint;
    void *affinity_notify;
    cpumask_word pending_mask;
    unsigned long threads_oneshot;
    int threads_active;
    int wait_for_threads; // the waiters' count (the wait queue belongs to the scheduler side)
    void *dir;
    void *owner;
    int request_mutex; // held flag; requests are serialised by the caller's context at boot
    int parent_irq;
    const char *name;
};

// A plain text macro: after this header is included, any variable or member called istate is
// renamed too.
#define istate core_internal_state__do_not_mess_with_it

irq_desc *irq_to_desc(unsigned int irq);
static inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irqd; }
static inline irq_chip_ops_record *irq_desc_get_chip(irq_desc *desc) { return desc->irqd.chip; }
static inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->icommon.handler_data; }
static inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irqd.irq; }
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
// The first allocated number at or after `start`, or nr_irqs... when none.
int irq_get_next_irq(unsigned int offset);

// Interrupts go off on this CPU before the lock is taken. In the other order, an interrupt
// arriving in between could want the same lock and spin forever on the CPU that holds it. The
// saved state goes to the caller, who hands it to raw_desc_unlock.
static inline void raw_desc_lock(irq_desc *d, unsigned long *flags)
{
    *flags = arch_local_irq_save();
    arch_spin_lock(&d->lock);
}
static inline void raw_desc_unlock(irq_desc *d, unsigned long flags)
{
    arch_spin_unlock(&d->lock);
    // Comes after the unlock for the same reason. It restores the saved state rather than
    // switching interrupts on, so a caller that had them off keeps them off.
    arch_local_irq_restore(flags);
}

// Internal to the interrupt core.
irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
int irq_startup(irq_desc *desc, bool resend, bool force);
void irq_shutdown(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
void __enable_irq(irq_desc *desc);
void __disable_irq(irq_desc *desc);
void __irq_wake_thread(irq_desc *desc, irq_action *action);
int irq_do_set_affinity(irq_data *data, cpumask_word mask, bool force);
// Runs the spurious poll on every other line (irqfixup/irqpoll).
bool misrouted_irq(int irq);
// Formats the descriptor for the bad-interrupt report.
void print_irq_desc(unsigned int irq, irq_desc *desc);

// A plain read-modify-write, so two updates at once can lose one; callers need the descriptor lock
// or other exclusion. It only adds bits: setting type 8 over type 4 gives 0xc, so the old trigger
// bits must be cleared with irqd_clear first.
static inline void irqd_set(irq_data *d, unsigned int m) { d->common->state_use_accessors |= m; }
static inline void irqd_clear(irq_data *d, unsigned int m) { d->common->state_use_accessors &= ~m; }
// The stored flag is a prohibition, so a settings word of 0 allows requests. The same holds for
// irq_settings_can_thread and irq_settings_can_autoenable.
static inline bool irq_settings_can_request(irq_desc *d) { return !(d->status_use_accessors & IRQ_NOREQUEST); }
static inline bool irq_settings_is_per_cpu_devid(irq_desc *d) { return d->status_use_accessors & IRQ_PER_CPU_DEVID; }
static inline bool irq_settings_is_nested_thread(irq_desc *d) { return d->status_use_accessors & IRQ_NESTED_THREAD; }
static inline bool irq_settings_can_thread(irq_desc *d) { return !(d->status_use_accessors & IRQ_NOTHREAD); }
static inline bool irq_settings_can_autoenable(irq_desc *d) { return !(d->status_use_accessors & IRQ_NOAUTOEN); }
static inline bool irq_settings_no_debug(irq_desc *d) { return d->status_use_accessors & IRQ_NO_DEBUG; }
static inline bool irq_settings_is_polled(irq_desc *d) { return d->status_use_accessors & IRQ_IS_POLLED; }
static inline bool irq_settings_is_hidden(irq_desc *d) { return d->status_use_accessors & IRQ_HIDDEN; }
// Looks at the settings word; irqd_is_level_type answers from the state word. They are two stored
// bits that have to be kept in step.
static inline bool irq_settings_is_level(irq_desc *d) { return d->status_use_accessors & IRQ_LEVEL; }
static inline unsigned int irq_settings_get_trigger_mask(irq_desc *d) { return d->status_use_accessors & IRQ_TYPE_SENSE_MASK; }
