@ Helpers of the entry self-test (traps.cpp): code that an interrupt must
@ find in a state C code never leaves the stack or the exclusive monitor
@ in. Each sets *flag to 1 once it is in that state and waits until the
@ interrupt side has set it to 2.
    .syntax unified
    .arm
    .text

@ void entry_selftest_wait_misaligned(volatile u32 *flag): with sp at
@ 4 mod 8.
    .align  2
    .global entry_selftest_wait_misaligned
    .type entry_selftest_wait_misaligned, %function
entry_selftest_wait_misaligned:
    push    {r4, lr}
    mov     r4, sp
    bic     sp, sp, #7
    sub     sp, sp, #4
    mov     r1, #1
    str     r1, [r0]
1:  ldr     r1, [r0]
    cmp     r1, #2
    bne     1b
    mov     sp, r4
    pop     {r4, pc}
    .size entry_selftest_wait_misaligned, .-entry_selftest_wait_misaligned

@ u32 entry_selftest_exclusive(u32 *word, volatile u32 *flag): between an
@ exclusive load of *word and the exclusive store of the loaded value plus
@ one. Returns the store's status: 0 stored, 1 refused.
    .align  2
    .global entry_selftest_exclusive
    .type entry_selftest_exclusive, %function
entry_selftest_exclusive:
    ldrex   r3, [r0]
    add     r3, r3, #1
    mov     r2, #1
    str     r2, [r1]
1:  ldr     r2, [r1]
    cmp     r2, #2
    bne     1b
    strex   r1, r3, [r0]
    mov     r0, r1
    bx      lr
    .size entry_selftest_exclusive, .-entry_selftest_exclusive

@ void entry_selftest_load_exclusive(u32 *word): an exclusive load left
@ open, as a compare-and-exchange that finds another value leaves it.
    .align  2
    .global entry_selftest_load_exclusive
    .type entry_selftest_load_exclusive, %function
entry_selftest_load_exclusive:
    ldrex   r1, [r0]
    bx      lr
    .size entry_selftest_load_exclusive, .-entry_selftest_load_exclusive
