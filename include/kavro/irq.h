// Interrupt lines: the data of a line, the controller chip operations and
// the flow handlers that talk to the chip around the drivers' handlers.
#pragma once

#include <kavro/types.h>

// Declared but not defined here: irqdesc.h includes this header, so including it back would make a
// cycle. Inline code below can pass an irq_desc pointer around but cannot look inside it.
struct irq_desc;
struct irq_data;
struct irq_domain;
struct msi_msg;
struct pt_regs;
struct task_struct;

// A flow handler gets the whole descriptor, since it works on the line and its chip; a driver's
// irq_handler_t gets just the number and its own dev_id.
typedef void (*irq_flow_handler_t)(irq_desc *desc);

// The values are separate bits, so the results of several handlers on a shared line can be ORed: 1
// | 2 = 3 means one handled it and another wants its thread. 3 is no enumerator, which irqreturn_t
// being an int allows for.
enum irqreturn { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// The kernel number "not connected".
#define IRQ_NOTCONNECTED (1U << 31)

// Trigger types (also request flags 0x1..0x8).
#define IRQ_TYPE_NONE 0x00
#define IRQ_TYPE_EDGE_RISING 0x01
#define IRQ_TYPE_EDGE_FALLING 0x02
// Both edge bits together, 1 | 2. A test for edge triggering is therefore `type &
// IRQ_TYPE_EDGE_BOTH`, while comparing for equality finds just the lines that fire on both edges.
#define IRQ_TYPE_EDGE_BOTH 0x03
#define IRQ_TYPE_LEVEL_HIGH 0x04
#define IRQ_TYPE_LEVEL_LOW 0x08
#define IRQ_TYPE_LEVEL_MASK 0x0c
#define IRQ_TYPE_SENSE_MASK 0x0f
// All four sense bits at once, 0xf. It has to be compared for equality: used as a mask it would
// match a plain rising edge (0x1) as well.
#define IRQ_TYPE_DEFAULT IRQ_TYPE_SENSE_MASK

// Settings word of a descriptor.
#define IRQ_LEVEL (1u << 8)
// The flags start at bit 8 because the low four bits of the same word hold the trigger type, which
// irq_settings_get_trigger_mask reads.
#define IRQ_PER_CPU (1u << 9)
#define IRQ_NOPROBE (1u << 10)
#define IRQ_NOREQUEST (1u << 11)
#define IRQ_NOAUTOEN (1u << 12)
#define IRQ_NO_BALANCING (1u << 13)
#define IRQ_MOVE_PCNTXT (1u << 14)
#define IRQ_NESTED_THREAD (1u << 15)
#define IRQ_NOTHREAD (1u << 16)
#define IRQ_PER_CPU_DEVID (1u << 17)
#define IRQ_IS_POLLED (1u << 18)
#define IRQ_DISABLE_UNLAZY (1u << 19)
#define IRQ_HIDDEN (1u << 20)
#define IRQ_NO_DEBUG (1u << 21)

// State word of the interrupt data.
#define IRQD_TRIGGER_MASK 0xfu
// Bit positions here do not agree with the IRQ_ settings: bit 8 is IRQ_LEVEL there and a pending
// affinity here, and the level flag of this word is bit 13. A constant of one word must not be
// used on the other.
#define IRQD_SETAFFINITY_PENDING (1u << 8)
#define IRQD_ACTIVATED (1u << 9)
#define IRQD_NO_BALANCING (1u << 10)
#define IRQD_PER_CPU (1u << 11)
#define IRQD_AFFINITY_SET (1u << 12)
#define IRQD_LEVEL (1u << 13)
#define IRQD_WAKEUP_STATE (1u << 14)
#define IRQD_MOVE_PCNTXT (1u << 15)
#define IRQD_IRQ_DISABLED (1u << 16)
// Separate from IRQD_IRQ_DISABLED, so the state can record a line that is disabled while its chip
// has not masked it. Code that cares about the hardware side has to look at this bit.
#define IRQD_IRQ_MASKED (1u << 17)
#define IRQD_IRQ_INPROGRESS (1u << 18)
#define IRQD_WAKEUP_ARMED (1u << 19)
#define IRQD_FORWARDED_TO_VCPU (1u << 20)
#define IRQD_AFFINITY_MANAGED (1u << 21)
#define IRQD_IRQ_STARTED (1u << 22)
#define IRQD_MANAGED_SHUTDOWN (1u << 23)
#define IRQD_SINGLE_TARGET (1u << 24)
#define IRQD_DEFAULT_TRIGGER_SET (1u << 25)

// Chip flags.
#define IRQCHIP_SET_TYPE_MASKED (1u << 0)
#define IRQCHIP_EOI_IF_HANDLED (1u << 1)
#define IRQCHIP_MASK_ON_SUSPEND (1u << 2)
#define IRQCHIP_ONOFFLINE_ENABLED (1u << 3)
#define IRQCHIP_SKIP_SET_WAKE (1u << 4)
#define IRQCHIP_ONESHOT_SAFE (1u << 5)
#define IRQCHIP_EOI_THREADED (1u << 6)

// Results of set_affinity.
#define IRQ_SET_MASK_OK 0
// All three results are forms of OK, so a nonzero return is not in itself a failure: a check
// written as `if (ret)` would reject 1 and 2.
#define IRQ_SET_MASK_OK_NOCOPY 1
#define IRQ_SET_MASK_OK_DONE 2

enum irqchip_irq_state {
    IRQCHIP_STATE_PENDING,
    IRQCHIP_STATE_ACTIVE,
    IRQCHIP_STATE_MASKED,
    IRQCHIP_STATE_LINE_LEVEL,
};

// CPU masks are one word: bit n is CPU n.
typedef unsigned long cpumask_word;

// The part of a line's data that does not depend on the controller level. irq_data refers to it by
// pointer, so the levels of a hierarchy can share one state word, one handler_data and one
// affinity.
struct irq_common_data {
    // Holds the trigger type in bits 0..3 and the IRQD_ flags from bit 8 up. It is read with the
    // irqd_ helpers below and changed with irqd_set and irqd_clear of irqdesc.h.
    unsigned int state_use_accessors;
    void *handler_data;
    void *msi_desc;
    cpumask_word affinity;
    cpumask_word effective_affinity;
};

struct irq_chip_ops_record;

// A line as one controller sees it. irq is the kernel's number, hwirq the number within the
// domain, and the two need not be equal. With stacked controllers there is one of these for each
// level, with its own chip and chip_data.
struct irq_data {
    u32 mask;
    unsigned int irq;
    unsigned long hwirq;
    irq_common_data *common;
    irq_chip_ops_record *chip;
    irq_domain *domain;
    // The next level towards the root controller. The irq_chip_*_parent functions need it to find
    // the chip to forward to.
    irq_data *parent_data;
    void *chip_data;
};

// Every slot starts empty: a table names only the slots it fills.
struct irq_chip_ops_record {
    void *parent_device = nullptr;
    const char *name = nullptr;
    // An unfilled slot is nullptr, so whoever calls through the table has to test the slot first
    // or know that the chip fills it.
    unsigned int (*irq_startup)(irq_data *data) = nullptr;
    void (*irq_shutdown)(irq_data *data) = nullptr;
    void (*irq_enable)(irq_data *data) = nullptr;
    void (*irq_disable)(irq_data *data) = nullptr;
    void (*irq_ack)(irq_data *data) = nullptr;
    void (*irq_mask)(irq_data *data) = nullptr;
    void (*irq_mask_ack)(irq_data *data) = nullptr;
    void (*irq_unmask)(irq_data *data) = nullptr;
    void (*irq_eoi)(irq_data *data) = nullptr;
    // Returns one of the IRQ_SET_MASK_ values on success, so its result needs more care than a
    // plain zero-or-error one.
    int (*irq_set_affinity)(irq_data *data, cpumask_word dest, bool force) = nullptr;
    int (*irq_retrigger)(irq_data *data) = nullptr;
    int (*irq_set_type)(irq_data *data, unsigned int flow_type) = nullptr;
    int (*irq_set_wake)(irq_data *data, unsigned int on) = nullptr;
    void (*irq_bus_lock)(irq_data *data) = nullptr;
    void (*irq_bus_sync_unlock)(irq_data *data) = nullptr;
    void (*irq_cpu_online)(irq_data *data) = nullptr;
    void (*irq_cpu_offline)(irq_data *data) = nullptr;
    void (*irq_suspend)(irq_data *data) = nullptr;
    void (*irq_resume)(irq_data *data) = nullptr;
    void (*irq_pm_shutdown)(irq_data *data) = nullptr;
    void (*irq_calc_mask)(irq_data *data) = nullptr;
    void (*irq_print_chip)(irq_data *data, char *buf, int len) = nullptr;
    int (*irq_request_resources)(irq_data *data) = nullptr;
    void (*irq_release_resources)(irq_data *data) = nullptr;
    void (*irq_compose_msi_msg)(irq_data *data, msi_msg *msg) = nullptr;
    void (*irq_write_msi_msg)(irq_data *data, msi_msg *msg) = nullptr;
    // The answer goes through *state; the int result is kept for the outcome of the call, so a
    // false state and a failed query stay distinct.
    int (*irq_get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state) = nullptr;
    int (*irq_set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state) = nullptr;
    int (*irq_set_vcpu_affinity)(irq_data *data, void *vcpu_info) = nullptr;
    void (*ipi_send_single)(irq_data *data, unsigned int cpu) = nullptr;
    void (*ipi_send_mask)(irq_data *data, cpumask_word dest) = nullptr;
    int (*irq_nmi_setup)(irq_data *data) = nullptr;
    void (*irq_nmi_teardown)(irq_data *data) = nullptr;
    // The IRQCHIP_ bits. They belong to the table and so hold for every line that uses this chip,
    // unlike the per-line words.
    unsigned long flags = 0;
};

// The placeholder chip of lines without a controller, and the dummy one.
extern irq_chip_ops_record no_irq_chip;
extern irq_chip_ops_record dummy_irq_chip;

// A state of 0x2004 (IRQD_LEVEL plus type 4) gives 4, IRQ_TYPE_LEVEL_HIGH. Like the helpers below
// that read the state, it follows d->common unchecked, so that pointer must be set first.
static inline unsigned int irqd_get_trigger_type(const irq_data *d) { return d->common->state_use_accessors & IRQD_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(const irq_data *d) { return d->common->state_use_accessors & IRQD_IRQ_DISABLED; }
static inline bool irqd_irq_masked(const irq_data *d) { return d->common->state_use_accessors & IRQD_IRQ_MASKED; }
static inline bool irqd_irq_inprogress(const irq_data *d) { return d->common->state_use_accessors & IRQD_IRQ_INPROGRESS; }
// Reads the separate IRQD_LEVEL bit, not the trigger bits. Code that changes the type has to
// update both, or this answer and irqd_get_trigger_type will disagree.
static inline bool irqd_is_level_type(const irq_data *d) { return d->common->state_use_accessors & IRQD_LEVEL; }
static inline void *irq_data_get_irq_chip_data(const irq_data *d) { return d->chip_data; }
static inline unsigned long irqd_to_hwirq(const irq_data *d) { return d->hwirq; }

// Set-up.
int irq_set_chip(unsigned int irq, irq_chip_ops_record *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
irq_data *irq_get_irq_data(unsigned int irq);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, 0, nullptr); }
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip_ops_record *chip, irq_flow_handler_t handle,
                                   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, irq_chip_ops_record *chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
// irq_modify_status takes the bits to clear and the bits to set; this wrapper and the next each
// leave one of them 0. A change that needs both at once should call it directly.
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
// The flag is a negative one: allowing probing means clearing IRQ_NOPROBE, and irq_set_noprobe
// sets it.
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
int irq_set_percpu_devid(unsigned int irq);
int irq_set_parent(int irq, int parent_irq);

// Flow handlers.
void handle_level_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_fasteoi_nmi(irq_desc *desc);
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
// Takes a number, not a descriptor, so unlike the flow handlers above it does not fit
// irq_flow_handler_t and cannot be installed with irq_set_handler.
void handle_nested_irq(unsigned int irq);

// Hierarchy: forward a slot to the parent's chip.
void irq_chip_enable_parent(irq_data *data);
// These functions have the same signatures as the matching slots of irq_chip_ops_record, so a
// stacked chip can name them in its table directly, for instance irq_chip_mask_parent for
// irq_mask. A changed slot signature has to be changed here too.
void irq_chip_disable_parent(irq_data *data);
void irq_chip_ack_parent(irq_data *data);
void irq_chip_mask_parent(irq_data *data);
void irq_chip_mask_ack_parent(irq_data *data);
void irq_chip_unmask_parent(irq_data *data);
void irq_chip_eoi_parent(irq_data *data);
int irq_chip_set_affinity_parent(irq_data *data, cpumask_word dest, bool force);
int irq_chip_set_type_parent(irq_data *data, unsigned int type);
int irq_chip_retrigger_hierarchy(irq_data *data);
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(irq_data *data);
void irq_chip_release_resources_parent(irq_data *data);
int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state);
int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val);

// Descriptors.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, void *owner);
#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr)
void irq_free_descs(unsigned int irq, unsigned int cnt);
extern "C" void early_irq_init();
extern unsigned int nr_irqs;

// Dispatch.
int generic_handle_irq(unsigned int irq);
// Takes the controller's own number together with its domain, so a controller's entry code can
// pass on what the hardware reported without looking up the kernel number first.
int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
int handle_irq_desc(irq_desc *desc);
// The root controller's entry, called by the architecture's interrupt
// exception with the saved registers.
extern void (*handle_arch_irq)(pt_regs *regs);
int set_handle_irq(void (*handle_irq)(pt_regs *));
// The registers of the interrupted context during dispatch.
pt_regs *get_irq_regs();
// Whether the interrupt being handled came from user mode.
bool irq_from_user_mode(void);
pt_regs *set_irq_regs(pt_regs *regs);
// Counts of interrupts that reached no descriptor ("Err").
extern unsigned long irq_err_count;
