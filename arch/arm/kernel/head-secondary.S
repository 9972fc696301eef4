@ The entry of a secondary CPU started by the firmware: physical address,
@ MMU off, r0 = the physical address of this CPU's start record (the
@ firmware's context word). It takes the boot CPU's translation set-up from
@ the record (which the boot CPU cleaned to memory), turns the MMU on from
@ the 1:1 mapped page and continues at the record's virtual entry with the
@ CPU number, the idle task and the record's serial number.
    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt
    .section ".idmap.text", "ax"
    .align  5
    .global secondary_startup, secondary_data
    .type secondary_startup, %function
secondary_startup:
    mov     r11, r0                     @ the start record, physical
    @ Started in HYP mode (as the boot CPU was): install the stub and drop
    @ to SVC mode the same way.
    mrs     r0, cpsr
    and     r0, r0, #0x1f
    cmp     r0, #0x1a                   @ HYP mode
    bne     1f
    adr     r4, secondary_data
    ldr     r5, =secondary_data
    sub     r5, r4, r5                  @ physical - virtual
    ldr     r0, =__hyp_stub_vectors
    add     r0, r0, r5
    bl      __hyp_stub_setup
    mrs     r0, cpsr
    bic     r0, r0, #0x1f
    orr     r0, r0, #0x13               @ SVC mode
    orr     r0, r0, #0x1c0              @ A, I and F masked
    msr     spsr_cxsf, r0
    adr     r0, 2f
    msr     elr_hyp, r0
    eret
1:  cpsid   aif, #0x13                  @ SVC mode, A, I and F masked
2:  @ A test can hold the CPU here, before it reads its record.
    adr     r4, secondary_hold
3:  ldr     r0, [r4]
    cmp     r0, #0
    wfene
    bne     3b
    mov     r4, r11
    ldr     sp, [r4, #44]               @ the idle stack, physical
    bl      v7_invalidate_l1
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ invalidate the instruction cache
    mcr     p15, 0, r0, c8, c7, 0       @ and the TLB
    dsb
    @ SMP bit in the auxiliary control register: coherent with the others.
    mrc     p15, 0, r0, c1, c0, 1
    orr     r0, r0, #(1 << 6)
    mcr     p15, 0, r0, c1, c0, 1
    mov     r4, r11
    ldr     r0, [r4, #24]               @ TTBCR
    mcr     p15, 0, r0, c2, c0, 2
    ldrd    r0, r1, [r4, #8]            @ TTBR0
    mcrr    p15, 0, r0, r1, c2
    ldrd    r0, r1, [r4, #16]           @ TTBR1
    mcrr    p15, 1, r0, r1, c2
    ldr     r0, [r4, #28]               @ MAIR0
    mcr     p15, 0, r0, c10, c2, 0
    ldr     r0, [r4, #32]               @ MAIR1
    mcr     p15, 0, r0, c10, c2, 1
    ldr     r6, [r4, #36]               @ SCTLR
    ldr     sp, [r4, #0]                @ the idle stack (virtual)
    ldr     r5, [r4, #4]                @ the virtual continuation
    ldr     r7, [r4, #40]               @ the CPU number
    ldr     r8, [r4, #48]               @ the idle task
    ldr     r9, [r4, #52]               @ the serial number
    isb
    mcr     p15, 0, r6, c1, c0, 0       @ MMU on
    isb
    mov     r0, r7
    mov     r1, r8
    mov     r2, r9
    bx      r5
    .size secondary_startup, .-secondary_startup
    .ltorg

@ The start records, one per CPU: stack, entry, TTBR0, TTBR1, TTBCR,
@ MAIR0, MAIR1, SCTLR, CPU number, the idle stack's physical address, the
@ idle task, the serial number of the bring-up.
    .align  3
secondary_data:
    .space  56 * 4
    .global secondary_hold
secondary_hold:
    .long   0
