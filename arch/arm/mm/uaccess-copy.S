@ The user-copy loops. Every load or store that touches a user address is
@ listed in the exception table with the point to resume at when it faults
@ and the fault cannot be satisfied; that point returns the count of bytes
@ not done. User addresses are reached with the unprivileged forms (LDRT,
@ STRT), so that the user's own permissions apply.
    .syntax unified
    .arm
    .text

    .macro  extab insn, fixup
    .pushsection __ex_table, "a"
    .align  2
    .long   \insn, \fixup
    .popsection
    .endm

@ unsigned long __copy_from_user_asm(void *to, const void *from, unsigned long n)
    .globl  __copy_from_user_asm
    .type   __copy_from_user_asm, %function
__copy_from_user_asm:
    orr     r3, r0, r1
    tst     r3, #3
    bne     2f
1:  cmp     r2, #4
    blo     2f
10: ldrt    r3, [r1], #4
    str     r3, [r0], #4
    sub     r2, r2, #4
    b       1b
2:  cmp     r2, #0
    beq     3f
11: ldrbt   r3, [r1], #1
    strb    r3, [r0], #1
    subs    r2, r2, #1
    bne     2b
3:  mov     r0, r2
    bx      lr
    extab   10b, 3b
    extab   11b, 3b
    .size   __copy_from_user_asm, . - __copy_from_user_asm

@ unsigned long __copy_to_user_asm(void *to, const void *from, unsigned long n)
    .globl  __copy_to_user_asm
    .type   __copy_to_user_asm, %function
__copy_to_user_asm:
    orr     r3, r0, r1
    tst     r3, #3
    bne     2f
1:  cmp     r2, #4
    blo     2f
    ldr     r3, [r1], #4
20: strt    r3, [r0], #4
    sub     r2, r2, #4
    b       1b
2:  cmp     r2, #0
    beq     3f
    ldrb    r3, [r1], #1
21: strbt   r3, [r0], #1
    subs    r2, r2, #1
    bne     2b
3:  mov     r0, r2
    bx      lr
    extab   20b, 3b
    extab   21b, 3b
    .size   __copy_to_user_asm, . - __copy_to_user_asm

@ unsigned long __clear_user_asm(void *to, unsigned long n)
    .globl  __clear_user_asm
    .type   __clear_user_asm, %function
__clear_user_asm:
    mov     r2, #0
1:  cmp     r1, #0
    beq     2f
30: strbt   r2, [r0], #1
    sub     r1, r1, #1
    b       1b
2:  mov     r0, r1
    bx      lr
    extab   30b, 2b
    .size   __clear_user_asm, . - __clear_user_asm

@ int __get_user_byte_asm(const unsigned char *p): the byte, or -1 on a fault.
    .globl  __get_user_byte_asm
    .type   __get_user_byte_asm, %function
__get_user_byte_asm:
40: ldrbt   r1, [r0], #0
    mov     r0, r1
    bx      lr
41: mvn     r0, #0
    bx      lr
    extab   40b, 41b
    .size   __get_user_byte_asm, . - __get_user_byte_asm
