@ Helpers of the entry self-test (entry_selftest.cpp): code that an
@ interrupt must find in a state C code never leaves the stack or the
@ exclusive monitor in.
    .syntax unified
    .arm
    .text

@ u32 entry_selftest_wait_misaligned(volatile u32 *counter, u32 seen):
@ with sp at 4 mod 8, waits until *counter differs from `seen` (an
@ interrupt handler changed it); returns the new count.
    .align  2
    .global entry_selftest_wait_misaligned
    .type entry_selftest_wait_misaligned, %function
entry_selftest_wait_misaligned:
    push    {r4, lr}
    mov     r4, sp
    bic     sp, sp, #7
    sub     sp, sp, #4
1:  ldr     r2, [r0]
    cmp     r2, r1
    beq     1b
    mov     sp, r4
    mov     r0, r2
    pop     {r4, pc}
    .size entry_selftest_wait_misaligned, .-entry_selftest_wait_misaligned

@ u32 entry_selftest_exclusive(u32 *word, volatile u32 *counter, u32 seen):
@ an exclusive load of *word, a wait until an interrupt handler has changed
@ *counter, then the exclusive store of the loaded value plus one. Returns
@ the store's status: 0 stored, 1 refused.
    .align  2
    .global entry_selftest_exclusive
    .type entry_selftest_exclusive, %function
entry_selftest_exclusive:
    ldrex   r3, [r0]
    add     r3, r3, #1
1:  ldr     ip, [r1]
    cmp     ip, r2
    beq     1b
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
