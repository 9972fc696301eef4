// The register frame on the kernel stack: r0..r12, sp, lr, pc, the saved
// status register and r0 as it was at entry (for system-call restart).
#pragma once

#define S_R0 0
#define S_R1 4
#define S_IP 48
#define S_SP 52
#define S_LR 56
#define S_PC 60
#define S_PSR 64
#define S_OLD_R0 68
#define S_FRAME_SIZE 72
// Offset of the frame above the two pushed system-call arguments.
#define S_OFF 8

#define USR_MODE 0x10
#define FIQ_MODE 0x11
#define IRQ_MODE 0x12
#define SVC_MODE 0x13
#define ABT_MODE 0x17
#define HYP_MODE 0x1a
#define UND_MODE 0x1b
#define SYSTEM_MODE 0x1f
#define MODE_MASK 0x1f
#define PSR_T_BIT 0x20
#define PSR_F_BIT 0x40
#define PSR_I_BIT 0x80

// The thread record at the bottom of the 8 KiB kernel stack.
#ifndef THREAD_SIZE
#define THREAD_SIZE 8192
#endif
#define TI_FLAGS 0
#define TI_SYSCALL 16
// Tracing, audit, secure computing and tracepoint flags.
#define _TIF_SYSCALL_WORK 0xf00000
// Secure computing checks every call.
#define _TIF_SECCOMP 0x400000
// Work to do before returning to user space (signals, rescheduling...).
#define _TIF_WORK_MASK 0x000f

#ifndef __ASSEMBLER__
#include <kavro/types.h>

struct pt_regs {
    u32 uregs[18];
};
static_assert(sizeof(pt_regs) == S_FRAME_SIZE, "the frame is 18 words");

#define ARM_pc uregs[15]
#define ARM_lr uregs[14]
#define ARM_sp uregs[13]
#define ARM_ip uregs[12]
#define ARM_fp uregs[11]
#define ARM_cpsr uregs[16]
#define ARM_ORIG_r0 uregs[17]

static inline bool user_mode(const pt_regs *r) { return (r->ARM_cpsr & 0xf) == 0; }

struct thread_info {
    unsigned long flags;
    int preempt_count;
    void *task;
    u32 cpu;
    int syscall;
};
#endif
