@ The system-call entry through the software-interrupt vector: number in
@ r7, arguments in r0..r6. Three entries differ only in their prologue.
#include <asm/ptrace.h>

#define NR_syscalls 452
#define ARM_NR_BASE 0x0f0000

    .syntax unified
    .arm
    .text

    .align  5
    .global vector_bhb_loop8_swi
    .type vector_bhb_loop8_swi, %function
vector_bhb_loop8_swi:
    sub     sp, sp, #S_FRAME_SIZE
    stmia   sp, {r0 - r12}
    mov     r8, #8
1:  b       2f
2:  subs    r8, r8, #1
    bne     1b
    dsb
    isb
    b       3f
    .size vector_bhb_loop8_swi, .-vector_bhb_loop8_swi

    .align  5
    .global vector_bhb_bpiall_swi
    .type vector_bhb_bpiall_swi, %function
vector_bhb_bpiall_swi:
    sub     sp, sp, #S_FRAME_SIZE
    stmia   sp, {r0 - r12}
    mcr     p15, 0, r8, c7, c5, 6       @ BPIALL
    isb
    b       3f
    .size vector_bhb_bpiall_swi, .-vector_bhb_bpiall_swi

    .align  5
    .global vector_swi
    .type vector_swi, %function
vector_swi:
    sub     sp, sp, #S_FRAME_SIZE
    stmia   sp, {r0 - r12}              @ the caller's r0 - r12
3:  add     r8, sp, #S_PC
    stmdb   r8, {sp, lr}^               @ the caller's sp and lr
    mrs     r8, spsr
    str     lr, [sp, #S_PC]             @ return address
    str     r8, [sp, #S_PSR]
    str     r0, [sp, #S_OLD_R0]
    @ The control register as the kernel wants it.
    ldr     ip, =cr_alignment
    ldr     ip, [ip]
    mrc     p15, 0, r8, c1, c0, 0
    teq     ip, r8
    mcrne   p15, 0, ip, c1, c0, 0
    cpsie   i
    @ The thread record at the bottom of the stack gets the number.
    mov     r9, sp
    lsr     r9, r9, #13
    lsl     r9, r9, #13
    str     r7, [r9, #TI_SYSCALL]
    ldr     r8, =sys_call_table
    stmdb   sp!, {r4, r5}               @ the fifth and sixth arguments
    ldr     r10, [r9, #TI_FLAGS]
    tst     r10, #_TIF_SYSCALL_WORK
    bne     __sys_trace
    mov     r10, r7
    cmp     r10, #NR_syscalls
    movcs   r10, #0                     @ out of range: index 0 ...
    csdb                                @ ... even speculatively
    adr     lr, ret_fast_syscall
    ldrcc   pc, [r8, r10, lsl #2]
    @ Numbers from 0xF0000 are the ARM-private calls.
    add     r1, sp, #S_OFF
    cmp     r7, #ARM_NR_BASE
    mov     r0, r7
    bcs     arm_syscall_entry
    b       sys_ni_syscall
    .size vector_swi, .-vector_swi

@ Tracing, audit or secure computing wants to see the call: the hook may
@ change the number or cancel the call (-1).
    .type __sys_trace, %function
__sys_trace:
    add     r0, sp, #S_OFF
    mov     r1, r7
    bl      syscall_trace_enter         @ returns the number to run
    cmn     r0, #1
    beq     __sys_trace_return
    mov     r7, r0
    add     r1, sp, #S_R0 + S_OFF
    ldmia   r1, {r0 - r6}               @ the arguments, possibly changed
    stmia   sp, {r4, r5}
    cmp     r7, #NR_syscalls
    movcs   r10, #0
    movcc   r10, r7
    csdb
    adr     lr, __sys_trace_return_store
    ldrcc   pc, [r8, r10, lsl #2]
    add     r1, sp, #S_OFF
    cmp     r7, #ARM_NR_BASE
    mov     r0, r7
    bcs     arm_syscall_entry
    bl      sys_ni_syscall
__sys_trace_return_store:
    str     r0, [sp, #S_R0 + S_OFF]
__sys_trace_return:
    add     r0, sp, #S_OFF
    bl      syscall_trace_exit
    b       ret_slow_syscall
    .size __sys_trace, .-__sys_trace

@ The ARM-private calls: a C handler gets (number, regs).
    .type arm_syscall_entry, %function
arm_syscall_entry:
    adr     lr, ret_fast_syscall
    b       arm_syscall
    .size arm_syscall_entry, .-arm_syscall_entry

@ Back to user space: without pending work the saved registers (except
@ r0, the result) come back at once.
    .align  5
    .global ret_fast_syscall
    .type ret_fast_syscall, %function
ret_fast_syscall:
    cpsid   i
    mov     r9, sp
    lsr     r9, r9, #13
    lsl     r9, r9, #13
    ldr     r1, [r9, #TI_FLAGS]
    ldr     r2, =(_TIF_WORK_MASK | _TIF_SYSCALL_WORK)
    tst     r1, r2
    bne     1f
    ldr     r1, [sp, #S_OFF + S_PSR]
    ldr     lr, [sp, #S_OFF + S_PC]!
    msr     spsr_cxsf, r1
    clrex
    ldmdb   sp, {r1 - lr}^
    add     sp, sp, #S_FRAME_SIZE - S_PC
    movs    pc, lr
1:  str     r0, [sp, #S_R0 + S_OFF]
    add     r0, sp, #S_OFF
    bl      syscall_trace_exit
ret_slow_syscall:
    add     sp, sp, #S_OFF
    mov     r0, sp
    bl      arm_syscall_exit_work       @ signals, with the restart rules
    b       ret_to_user
    .size ret_fast_syscall, .-ret_fast_syscall
    .ltorg

@ Boot self-test helper: issues `svc #0` with number r0 and first argument
@ r1 on the stack whose top is r2 (8 KiB aligned, its thread record clear).
    .global arm_selftest_svc
    .type arm_selftest_svc, %function
arm_selftest_svc:
    push    {r4 - r11, lr}
    mov     r11, sp
    mov     sp, r2
    mov     r7, r0
    mov     r0, r1
    svc     #0
    mov     sp, r11
    pop     {r4 - r11, pc}
    .size arm_selftest_svc, .-arm_selftest_svc
