// A task's VFP/NEON register state, as it is saved while the unit holds
// another task's registers.
#pragma once

#include <kavro/types.h>

// FPEXC: the unit enabled; the bits of an exception waiting to be bounced
// (EX, DEX, FP2V), which a signal frame's state never brings back.
#define VFP_FPEXC_EN (1u << 30)
#define VFP_FPEXC_PENDING ((1u << 31) | (1u << 29) | (1u << 28))

// `cpu` when the state is loaded on no CPU (or memory holds a newer copy).
#define VFP_NO_CPU 0xffffffffu

struct vfp_state {
    u64 fpregs[32]; // d0..d31 (s0..s31 are the halves of d0..d15)
    u32 fpexc;
    u32 fpscr;
    u32 fpinst;
    u32 fpinst2;
    unsigned int cpu; // the CPU on which it was last loaded
};

struct task_struct;

extern "C" {
// Fork: the child starts with a copy of the parent's registers.
void vfp_copy_thread(task_struct *dst, task_struct *src);
// Exec: the program starts with cleared registers.
void vfp_flush_thread(task_struct *tsk);
// Exit: the record is no CPU's any more.
void vfp_release_thread(task_struct *tsk);
// Signal frames: the current task's registers out of and back into kernel
// buffers (0, the frame's pending-exception bits dropped).
void vfp_save_user_state(u64 regs[32], u32 *fpscr, u32 *fpexc, u32 *fpinst, u32 *fpinst2);
int vfp_restore_user_state(const u64 regs[32], u32 fpscr, u32 fpexc, u32 fpinst, u32 fpinst2);
// A traced task's registers (the task off every CPU, or current) out of
// and back into kernel buffers.
void vfp_get_task_state(task_struct *tsk, u64 regs[32], u32 *fpscr);
void vfp_set_task_state(task_struct *tsk, const u64 regs[32], u32 fpscr);
}
