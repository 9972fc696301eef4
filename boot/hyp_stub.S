@ The hypervisor stub: kept in HYP mode when the wrapper was entered there,
@ so that the kernel (and the wrapper's own exit) can get back into HYP.

    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .text

@ Installs the stub when the processor is in HYP mode; otherwise returns at
@ once. Uses r0 and r3 only, and no stack.
    .global hyp_stub_setup
    .type hyp_stub_setup, %function
hyp_stub_setup:
    mrs     r0, cpsr
    and     r0, r0, #0x1f
    cmp     r0, #0x1a
    movne   pc, lr
    adr     r0, hyp_stub_vectors
    mcr     p15, 4, r0, c12, c0, 0      @ HVBAR
    mov     r0, #0
    mcr     p15, 4, r0, c1, c1, 0       @ HCR
    mcr     p15, 4, r0, c1, c1, 2       @ HCPTR
    mcr     p15, 4, r0, c1, c1, 3       @ HSTR
    mcr     p15, 4, r0, c1, c0, 0       @ HSCTLR
    mrc     p15, 4, r0, c1, c1, 1       @ HDCR: keep HPMN only
    and     r0, r0, #0x1f
    mcr     p15, 4, r0, c1, c1, 1
    mrc     p15, 0, r0, c1, c0, 0       @ SCTLR
    orr     r0, r0, #(1 << 5)           @ CP15 barrier enable
    bic     r0, r0, #(1 << 7)           @ ITD
    bic     r0, r0, #(1 << 8)           @ SED
    bic     r0, r0, #(1 << 19)          @ WXN
    bic     r0, r0, #(1 << 20)          @ UWXN
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c0, c0, 0       @ MIDR -> VPIDR
    mcr     p15, 4, r0, c0, c0, 0
    mrc     p15, 0, r0, c0, c0, 5       @ MPIDR -> VMPIDR
    mcr     p15, 4, r0, c0, c0, 5
    mrc     p15, 0, r0, c0, c1, 1       @ ID_PFR1: GIC system registers?
    tst     r0, #0xf0000000
    beq     1f
    mrc     p15, 4, r0, c12, c9, 5      @ ICC_HSRE
    orr     r0, r0, #0x9                @ SRE, Enable
    mcr     p15, 4, r0, c12, c9, 5
    isb
    mrc     p15, 4, r0, c12, c9, 5
    tst     r0, #1
    beq     1f
    mov     r0, #0
    mcr     p15, 4, r0, c12, c11, 0     @ ICH_HCR
1:  isb
    mov     pc, lr
    .size hyp_stub_setup, .-hyp_stub_setup

@ r0 = function code: 0 sets HVBAR to r1, 1 jumps to r1 in HYP mode.
hyp_stub_trap:
    cmp     r0, #0
    bne     1f
    mcr     p15, 4, r1, c12, c0, 0
    isb
    eret
1:  cmp     r0, #1
    bxeq    r1
    movw    r0, #0xca11
    movt    r0, #0x0bad
    eret

    .global hyp_stub_set_base
    .type hyp_stub_set_base, %function
hyp_stub_set_base:
    mov     r1, r0
    mov     r0, #0
    hvc     #0
    bx      lr
    .size hyp_stub_set_base, .-hyp_stub_set_base

    .global hyp_stub_jump
    .type hyp_stub_jump, %function
hyp_stub_jump:
    mov     r1, r0
    mov     r0, #1
    hvc     #0
    bx      lr
    .size hyp_stub_jump, .-hyp_stub_jump

    .align 5
    .global hyp_stub_vectors
hyp_stub_vectors:
    b       .                           @ reset
    b       .                           @ undefined
    b       .                           @ hypervisor call from HYP
    b       .                           @ prefetch abort
    b       .                           @ data abort
    b       hyp_stub_trap               @ HYP trap
    b       .                           @ IRQ
    b       .                           @ FIQ

@ Re-entry into HYP mode for the jump to the kernel.
    .align 5
    .global hyp_return_vectors
hyp_return_vectors:
    b       .
    b       .
    b       hyp_return_from_hyp         @ HVC while in HYP mode
    b       .
    b       .
    b       jump_to_kernel              @ HVC from supervisor mode
    b       .
    b       .

hyp_return_from_hyp:
    mrc     p15, 4, r0, c1, c0, 0       @ HSCTLR: MMU and data cache off
    bic     r0, r0, #1
    bic     r0, r0, #(1 << 2)
    mcr     p15, 4, r0, c1, c0, 0
    isb
    b       jump_to_kernel
