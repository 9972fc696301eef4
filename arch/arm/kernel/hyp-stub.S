@ The HYP stub kept by the kernel when it is entered in HYP mode, so that
@ HYP services stay reachable through HVC from supervisor mode.
    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .text
    .align 5
    .global __hyp_stub_vectors
__hyp_stub_vectors:
    b       .                           @ reset
    b       .                           @ undefined instruction
    b       .                           @ HVC from HYP
    b       .                           @ prefetch abort
    b       .                           @ data abort
    b       __hyp_stub_trap             @ HYP trap: HVC from supervisor mode
    b       .                           @ IRQ
    b       .                           @ FIQ

@ r0 = 0: HVBAR = r1, returns 0; r0 = 1: jump to r1 in HYP mode;
@ anything else returns 0x0BADCA11.
__hyp_stub_trap:
    cmp     r0, #0
    bne     1f
    mcr     p15, 4, r1, c12, c0, 0
    mov     r0, #0
    eret
1:  cmp     r0, #1
    bne     2f
    bx      r1
2:  ldr     r0, =0x0badca11
    eret
    .ltorg

@ Called in HYP mode with the MMU off; r0 = physical address of the vectors.
    .global __hyp_stub_setup
    .type __hyp_stub_setup, %function
__hyp_stub_setup:
    mcr     p15, 4, r0, c12, c0, 0      @ HVBAR
    mov     r0, #0
    mcr     p15, 4, r0, c1, c1, 0       @ HCR
    mcr     p15, 4, r0, c1, c1, 2       @ HCPTR
    mcr     p15, 4, r0, c1, c1, 3       @ HSTR
    mcr     p15, 4, r0, c1, c0, 0       @ HSCTLR
    mrc     p15, 4, r0, c1, c1, 1       @ HDCR: keep only HPMN
    and     r0, r0, #0x1f
    mcr     p15, 4, r0, c1, c1, 1
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #(1 << 5)           @ CP15 barrier enable
    bic     r0, r0, #(1 << 7)           @ ITD
    bic     r0, r0, #(1 << 8)           @ SED
    bic     r0, r0, #(1 << 19)          @ WXN
    bic     r0, r0, #(1 << 20)          @ UWXN
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c0, c0, 0
    mcr     p15, 4, r0, c0, c0, 0       @ VPIDR = MIDR
    mrc     p15, 0, r0, c0, c0, 5
    mcr     p15, 4, r0, c0, c0, 5       @ VMPIDR = MPIDR
    mrc     p15, 0, r0, c0, c1, 1       @ ID_PFR1
    ubfx    r0, r0, #28, #4             @ GIC system-register interface?
    cmp     r0, #1
    blo     1f
    mrc     p15, 4, r0, c12, c9, 5      @ HYP system-register enable
    orr     r0, r0, #0x9                @ enable and SRE
    mcr     p15, 4, r0, c12, c9, 5
    isb
    mrc     p15, 4, r0, c12, c9, 5
    tst     r0, #1
    beq     1f
    mov     r0, #0
    mcr     p15, 4, r0, c12, c11, 0     @ ICH_HCR
1:  bx      lr
    .size __hyp_stub_setup, .-__hyp_stub_setup

@ HVC services of the stub, from supervisor mode.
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
