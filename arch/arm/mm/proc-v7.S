@ ARMv7 processor support for the entry code: the processor records and
@ their set-up routines. The set-up routines run with the MMU off and follow
@ the procedure-call standard: r0 = physical address of the initial tables,
@ r1 = its upper word, r2 = its page frame; they return the control-register
@ value to use when the MMU goes on.
#include <asm/procinfo.h>

    .syntax unified
    .arm
    .arch armv7-a

    .text
@ Invalidates the level-1 data cache by set and way.
    .global v7_invalidate_l1
    .type v7_invalidate_l1, %function
v7_invalidate_l1:
    push    {r4-r6, lr}
    mov     r0, #0
    mcr     p15, 2, r0, c0, c0, 0       @ select the level-1 data cache
    isb
    mrc     p15, 1, r0, c0, c0, 0       @ its size record
    movw    r1, #0x7fff
    and     r2, r1, r0, lsr #13         @ sets - 1
    movw    r1, #0x3ff
    and     r3, r1, r0, lsr #3          @ ways - 1
    add     r2, r2, #1                  @ sets
    and     r0, r0, #0x7
    add     r0, r0, #4                  @ log2 of the line size
    clz     r1, r3                      @ way position
    add     r4, r3, #1                  @ ways
1:  sub     r2, r2, #1
    mov     r3, r4
2:  subs    r3, r3, #1
    mov     r5, r3, lsl r1
    mov     r6, r2, lsl r0
    orr     r5, r5, r6
    mcr     p15, 0, r5, c7, c6, 2
    bgt     2b
    cmp     r2, #0
    bgt     1b
    dsb     st
    isb
    pop     {r4-r6, pc}
    .size v7_invalidate_l1, .-v7_invalidate_l1

@ First multiprocessor variant: auxiliary-control bits 0 and 6.
    .type __v7_mp1_setup, %function
__v7_mp1_setup:
    mov     r3, #0x41
    b       1f
@ Second multiprocessor variant: auxiliary-control bit 6.
    .type __v7_mp2_setup, %function
__v7_mp2_setup:
    mov     r3, #0x40
1:  mrc     p15, 0, r12, c1, c0, 1
    orr     r3, r12, r3
    cmp     r3, r12
    mcrne   p15, 0, r3, c1, c0, 1       @ written only when a bit changes
    b       __v7_setup
    .size __v7_mp1_setup, .-__v7_mp1_setup

    .type __v7_setup, %function
__v7_setup:
    push    {r4-r8, lr}
    mov     r8, r0
    mov     r7, r1
    bl      v7_invalidate_l1
    @ The errata hook of parts C08, C09, C0D, C0E and C0F has nothing to
    @ apply in this build.
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c8, c7, 0       @ and the TLB
    dsb
    mov     r0, r8
    mov     r1, r7
    bl      early_ttbcr_value
    mcr     p15, 0, r0, c2, c0, 2       @ TTBCR
    mov     r0, r8
    mov     r1, r7
    bl      early_ttbr1_value
    mcrr    p15, 1, r0, r1, c2          @ TTBR1
    ldr     r0, =0xeeaa4400
    mcr     p15, 0, r0, c10, c2, 0      @ MAIR0
    ldr     r0, =0xff000004
    mcr     p15, 0, r0, c10, c2, 1      @ MAIR1
    mrc     p15, 0, r0, c0, c1, 0       @ ID_PFR0: ThumbEE present?
    and     r0, r0, #0xf000
    teq     r0, #0x1000
    bne     2f
    mov     r0, #0
    mcr     p14, 6, r0, c1, c0, 0       @ no ThumbEE handler base
    mrc     p14, 6, r0, c0, c0, 0
    orr     r0, r0, #1                  @ user access to it disabled
    mcr     p14, 6, r0, c0, c0, 0
2:  mrc     p15, 0, r0, c1, c0, 0
    ldr     r1, =0x0122c702
    bic     r0, r0, r1
    ldr     r1, =0x30c0387d
    orr     r0, r0, r1
    pop     {r4-r8, pc}
    .ltorg
    .size __v7_setup, .-__v7_setup

    .section .rodata.str1.1, "aMS", %progbits, 1
cpu_arch_name:  .asciz "armv7"
cpu_elf_name:   .asciz "v7"
cpu_v7_name:    .asciz "ARMv7 Processor"

@ The records, 13 words each, searched in this order.
#define PROC_RECORD(val, mask, setup, hwcap, procops, cacheops)                    \
    .long val; .long mask; .long PROC_MM_MMUFLAGS; .long PROC_IO_MMUFLAGS;        \
    .long setup - . + 16; .long cpu_arch_name; .long cpu_elf_name; .long hwcap;   \
    .long cpu_v7_name; .long procops; .long v7wbi_tlb_fns; .long v6_user_fns;     \
    .long cacheops;

    .section ".proc.info.init", "a"
    .align 2
    PROCESSOR_RECORD_ROWS(PROC_RECORD)
