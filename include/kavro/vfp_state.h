// A task's VFP/NEON register state, as it is saved while the unit holds
// another task's registers.
#pragma once

#include <kavro/types.h>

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
