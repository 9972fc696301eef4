// Hardware breakpoints and watchpoints of the processor's debug unit, as a
// tracer sets them for one thread (GETHBPREGS/SETHBPREGS).
//
// The tracer numbers the registers: 0 is the resource word (the debug
// architecture, the largest watchpoint length, the number of watchpoints
// and of breakpoints, a byte each from the top); breakpoint i has its
// address at 2i+1 and its control word at 2i+2, watchpoint i the same at
// -(2i+1) and -(2i+2). A control word has the layout of the unit's own
// control registers: bit 0 enables, bits 2:1 the modes it matches in
// (bit 2: user mode), bits 4:3 the access (0: execution, 1: load, 2:
// store, 3: both), bits 12:5 the bytes it covers from the address. The
// slots only ever match in user mode.
//
// The rules (numbering, checks, the hardware form and hit matching) are
// portable and tested on the host; the register access, the switch and
// the debug exceptions are in arch/arm/kernel/hw_breakpoint.cpp.
#pragma once

#include <kavro/types.h>

// The most slots of each kind the debug architecture has.
#define HBP_MAX_SLOTS 16

// Control word fields.
#define HBP_CTRL_ENABLE 1u
#define HBP_CTRL_PRIV_SHIFT 1
#define HBP_CTRL_PRIV_USER 2u // in the privilege field
#define HBP_CTRL_TYPE_SHIFT 3
#define HBP_CTRL_TYPE_MASK (3u << HBP_CTRL_TYPE_SHIFT)
#define HBP_CTRL_LEN_SHIFT 5
#define HBP_CTRL_LEN_MASK (0xffu << HBP_CTRL_LEN_SHIFT)
// The bits a tracer may set; the unit's other fields (linking, masks,
// secure state, mismatch) are not offered.
#define HBP_CTRL_KNOWN (HBP_CTRL_ENABLE | (3u << HBP_CTRL_PRIV_SHIFT) | HBP_CTRL_TYPE_MASK | HBP_CTRL_LEN_MASK)

// The debug architecture versions of DBGDIDR that have the registers used
// here (v7 with the cp14 interface, v7 memory-mapped, v7.1).
#define HBP_ARCH_V7_ECP14 3
#define HBP_ARCH_V7_MM 4
#define HBP_ARCH_V7_1 5

// A slot in the form the unit takes: a value register (word or, for an
// eight-byte watchpoint, doubleword aligned) and a control register
// (0: off).
struct hbp_hw {
    u32 value;
    u32 ctrl;
};

// One kind of slot of a thread: what the tracer wrote (read back as
// written) and the hardware form of each.
struct hbp_slot {
    u32 addr;
    u32 ctrl;
};

// A register number decoded: the kind, the slot, and whether it is the
// control word.
struct hbp_reg {
    bool watch;
    bool is_ctrl;
    int slot;
};

// The resource word for the given unit.
u32 hbp_resource_word(unsigned int arch, unsigned int max_wp_len, unsigned int nwrp, unsigned int nbrp);

// Decodes register `num` (not 0) for a unit of `nbrp` breakpoints and
// `nwrp` watchpoints; false when it names no slot.
bool hbp_decode_reg(long num, unsigned int nbrp, unsigned int nwrp, hbp_reg *out);

// The hardware form of a tracer's slot: a disabled control word gives an
// off slot whatever the rest; an enabled one must match user mode, name an
// access of its kind (execution for a breakpoint, a load or store for a
// watchpoint) and cover one contiguous run of bytes that fits the unit's
// aligned window from the address (a halfword or word for a breakpoint, up
// to `max_wp_len` bytes for a watchpoint). -EINVAL otherwise.
int hbp_encode(bool watch, u32 addr, u32 ctrl, unsigned int max_wp_len, hbp_hw *out);

// Whether an enabled hardware slot covers the byte at `addr` (for a
// breakpoint: the instruction address).
bool hbp_covers(const hbp_hw *hw, u32 addr);

// The ARM side (arch/arm/kernel/hw_breakpoint.cpp).
struct task_struct;
extern "C" {
// A tracer's GETHBPREGS/SETHBPREGS on a stopped tracee: 0 or an error.
long ptrace_get_hbp_reg(task_struct *t, long num, u32 *val);
long ptrace_set_hbp_reg(task_struct *t, long num, u32 val);
// The switch: the next task's slots into this CPU's unit (the last
// task's out of it).
void hw_breakpoint_switch(task_struct *next);
// The task's slots are all turned off (the tracer let it go, or it ran a
// new program); the current task's leave the unit at once.
void hw_breakpoint_clear(task_struct *t);
// The task ends: its record goes.
void hw_breakpoint_release(task_struct *t);
}
