@ The VFP unit's registers: the only place outside the VFP support code's
@ C++ that touches them. The kernel itself is built without VFP; these
@ routines name the unit explicitly.
    .syntax unified
    .arm
    .fpu    neon-vfpv4
    .text

    .macro  vfp_fn name
    .global \name
    .type \name, %function
    .align  2
\name:
    .endm

vfp_fn vfp_get_fpexc
    vmrs    r0, fpexc
    bx      lr
    .size vfp_get_fpexc, .-vfp_get_fpexc

vfp_fn vfp_set_fpexc
    vmsr    fpexc, r0
    isb
    bx      lr
    .size vfp_set_fpexc, .-vfp_set_fpexc

vfp_fn vfp_get_fpsid
    vmrs    r0, fpsid
    bx      lr
    .size vfp_get_fpsid, .-vfp_get_fpsid

vfp_fn vfp_get_mvfr0
    vmrs    r0, mvfr0
    bx      lr
    .size vfp_get_mvfr0, .-vfp_get_mvfr0

vfp_fn vfp_get_mvfr1
    vmrs    r0, mvfr1
    bx      lr
    .size vfp_get_mvfr1, .-vfp_get_mvfr1

vfp_fn vfp_get_fpscr
    vmrs    r0, fpscr
    bx      lr
    .size vfp_get_fpscr, .-vfp_get_fpscr

vfp_fn vfp_set_fpscr
    vmsr    fpscr, r0
    bx      lr
    .size vfp_set_fpscr, .-vfp_set_fpscr

@ FPINST and FPINST2 (VFP subarchitectures with asynchronous exceptions).
vfp_fn vfp_get_fpinst
    mrc     p10, 7, r0, cr9, cr0, 0
    bx      lr
    .size vfp_get_fpinst, .-vfp_get_fpinst

vfp_fn vfp_get_fpinst2
    mrc     p10, 7, r0, cr10, cr0, 0
    bx      lr
    .size vfp_get_fpinst2, .-vfp_get_fpinst2

@ void vfp_save_regs(u64 *regs, int d32): d0-d15, and d16-d31 when present.
vfp_fn vfp_save_regs
    vstmia  r0!, {d0-d15}
    cmp     r1, #0
    vstmiane r0, {d16-d31}
    bx      lr
    .size vfp_save_regs, .-vfp_save_regs

@ void vfp_load_regs(const u64 *regs, int d32)
vfp_fn vfp_load_regs
    vldmia  r0!, {d0-d15}
    cmp     r1, #0
    vldmiane r0, {d16-d31}
    bx      lr
    .size vfp_load_regs, .-vfp_load_regs

vfp_fn vfp_set_fpinst
    mcr     p10, 7, r0, cr9, cr0, 0
    bx      lr
    .size vfp_set_fpinst, .-vfp_set_fpinst

vfp_fn vfp_set_fpinst2
    mcr     p10, 7, r0, cr10, cr0, 0
    bx      lr
    .size vfp_set_fpinst2, .-vfp_set_fpinst2
