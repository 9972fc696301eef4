// The signal frame on the user stack (ARM EABI, hard-float): the siginfo,
// then the ucontext with the 21-word machine context, the 128-byte mask
// and the register space that carries the VFP state.
#pragma once

#include <kavro/signal_defs.h>
#include <kavro/types.h>

struct user_sigaltstack {
    u32 ss_sp;
    int ss_flags;
    u32 ss_size;
};

struct arm_sigcontext {
    u32 trap_no, error_code, oldmask;
    u32 arm_r0, arm_r1, arm_r2, arm_r3, arm_r4, arm_r5, arm_r6, arm_r7, arm_r8, arm_r9, arm_r10;
    u32 arm_fp, arm_ip, arm_sp, arm_lr, arm_pc, arm_cpsr;
    u32 fault_address;
};
static_assert(sizeof(arm_sigcontext) == 21 * 4, "21-word machine context");

// The VFP record in the register space, and the zero word ending it.
#define VFP_MAGIC 0x56465001u
struct vfp_sigframe {
    u32 magic;
    u32 size;
    struct {
        u64 fpregs[32];
        u32 fpscr;
    } __attribute__((aligned(8))) ufp;
    struct {
        u32 fpexc, fpinst, fpinst2;
    } ufp_exc;
} __attribute__((aligned(8)));
static_assert(sizeof(vfp_sigframe) == 288, "VFP record");

struct ucontext_k {
    u32 uc_flags;
    u32 uc_link;
    user_sigaltstack uc_stack;
    arm_sigcontext uc_mcontext;
    u32 uc_sigmask[32]; // 128 bytes: the 64-bit mask and room
    u64 uc_regspace[64] __attribute__((aligned(8)));
};

struct rt_sigframe {
    kernel_siginfo info;
    ucontext_k uc;
};

struct sigframe {
    ucontext_k uc;
    u32 retcode[4];
};

// The byte offsets programs see (the C library's layout).
static_assert(__builtin_offsetof(ucontext_k, uc_stack) == 8, "uc_stack");
static_assert(__builtin_offsetof(ucontext_k, uc_mcontext) == 20, "uc_mcontext");
static_assert(__builtin_offsetof(ucontext_k, uc_sigmask) == 104, "uc_sigmask");
static_assert(__builtin_offsetof(ucontext_k, uc_regspace) == 232, "uc_regspace");
static_assert(sizeof(ucontext_k) == 744, "ucontext");
static_assert(__builtin_offsetof(rt_sigframe, uc) == 128, "rt frame: ucontext after siginfo");
static_assert(sizeof(vfp_sigframe) + 4 <= sizeof(((ucontext_k *)nullptr)->uc_regspace), "register space");
