@ Exception entry and return. The vector page (three 8-slot tables, 32
@ bytes apart) and its stub page are assembled as one 8 KiB block whose
@ second page is exactly 4 KiB after the first, so the relative branches
@ hold once the block is copied to 0xFFFF0000.
#include <asm/ptrace.h>

    .syntax unified
    .arm

@ ---------------------------------------------------------------------------
@ Kernel-mode entry: the frame on the SVC stack. r0 points at the three
@ words (r0, return address, spsr) the vector stub saved.
@ The interrupted code may have had sp at 4 mod 8 (only calls keep it
@ 8-byte aligned), C code wants it aligned: the frame then starts one word
@ lower. Its sp slot holds the interrupted sp, which svc_exit loads back,
@ so the extra word goes with the frame.
    .macro  svc_entry
    sub     sp, sp, #(S_FRAME_SIZE - 4)
    tst     sp, #4                  @ frame base (sp - 4) at 4 mod 8?
    subeq   sp, sp, #4              @ then one word lower
    @ r1..r12 start at the word that becomes S_R1 once r0 is pushed below.
    stmia   sp, {r1 - r12}
    ldmia   r0, {r3 - r5}
    add     r7, sp, #S_SP - 4
    mov     r6, #-1
    add     r2, sp, #(S_FRAME_SIZE - 4)
    addeq   r2, r2, #4              @ the interrupted sp
    str     r3, [sp, #-4]!
    mov     r3, lr
    stmia   r7, {r2 - r6}           @ sp_svc, lr_svc, pc, cpsr, orig r0
    .endm

@ The interrupted code may be between an exclusive load and its store: the
@ monitor is cleared so that the store fails and the code retries with
@ what the handler left.
    .macro  svc_exit
    clrex
    ldr     r5, [sp, #S_PSR]
    msr     spsr_cxsf, r5
    ldmia   sp, {r0 - pc}^
    .endm

    .macro  usr_entry
    sub     sp, sp, #S_FRAME_SIZE
    stmib   sp, {r1 - r12}
    ldmia   r0, {r3 - r5}
    add     r0, sp, #S_PC
    mov     r6, #-1
    str     r3, [sp]
    stmia   r0, {r4 - r6}
    stmdb   r0, {sp, lr}^
    .endm

    .text
    .align  5
    .type __dabt_svc, %function
__dabt_svc:
    svc_entry
    mrc     p15, 0, r0, c6, c0, 0       @ DFAR
    mrc     p15, 0, r1, c5, c0, 0       @ DFSR
    mov     r2, sp
    bl      do_DataAbort
    svc_exit
    .size __dabt_svc, .-__dabt_svc

    .align  5
    .type __pabt_svc, %function
__pabt_svc:
    svc_entry
    mrc     p15, 0, r0, c6, c0, 2       @ IFAR
    mrc     p15, 0, r1, c5, c0, 1       @ IFSR
    mov     r2, sp
    bl      do_PrefetchAbort
    svc_exit
    .size __pabt_svc, .-__pabt_svc

    .align  5
    .type __und_svc, %function
__und_svc:
    svc_entry
    mov     r0, sp
    bl      do_undefinstr
    svc_exit
    .size __und_svc, .-__und_svc

    .align  5
    .type __irq_svc, %function
__irq_svc:
    svc_entry
    mov     r0, sp
    bl      arm_handle_irq
    svc_exit
    .size __irq_svc, .-__irq_svc

    .align  5
    .type __bad_mode, %function
__bad_mode:
    svc_entry
    mov     r0, sp
    mov     r1, #0
    bl      bad_mode
    svc_exit
    .size __bad_mode, .-__bad_mode

    .align  5
    .type __dabt_usr, %function
__dabt_usr:
    usr_entry
    mrc     p15, 0, r0, c6, c0, 0
    mrc     p15, 0, r1, c5, c0, 0
    mov     r2, sp
    bl      do_DataAbort
    b       ret_to_user
    .size __dabt_usr, .-__dabt_usr

    .align  5
    .type __pabt_usr, %function
__pabt_usr:
    usr_entry
    mrc     p15, 0, r0, c6, c0, 2
    mrc     p15, 0, r1, c5, c0, 1
    mov     r2, sp
    bl      do_PrefetchAbort
    b       ret_to_user
    .size __pabt_usr, .-__pabt_usr

    .align  5
    .type __und_usr, %function
__und_usr:
    usr_entry
    mov     r0, sp
    bl      do_undefinstr
    b       ret_to_user
    .size __und_usr, .-__und_usr

    .align  5
    .type __irq_usr, %function
__irq_usr:
    usr_entry
    mov     r0, sp
    bl      arm_handle_irq
    b       ret_to_user
    .size __irq_usr, .-__irq_usr

@ Return to user space through the frame at sp: pending work first.
    .global ret_to_user
    .type ret_to_user, %function
ret_to_user:
    cpsid   i
    mov     r0, sp
    bl      arm_exit_to_user_work
    ldr     r1, [sp, #S_PSR]
    ldr     lr, [sp, #S_PC]!
    msr     spsr_cxsf, r1
    clrex
    ldmdb   sp, {r0 - lr}^
    add     sp, sp, #S_FRAME_SIZE - S_PC
    movs    pc, lr
    .size ret_to_user, .-ret_to_user

@ ---------------------------------------------------------------------------
@ The vector block.
    .section .text.vectors, "ax"
    .align  12
    .global __vectors_start, __vectors_end, __stubs_start, __stubs_end
__vectors_start:
    @ Plain variant.
    b       vector_rst
    b       vector_und
    ldr     pc, .Lswi_plain
    b       vector_pabt
    b       vector_dabt
    b       vector_addrexcptn
    b       vector_irq
    b       vector_fiq
    @ Branch-history loop variant, then the branch-predictor invalidation
    @ variant. The hardening copies one of them over the plain table, so
    @ their PC-relative targets are assembled for the place they run at.
    b       vector_rst + 0x20
    b       vector_bhb_loop_und + 0x20
    ldr     pc, .Lswi_loop + 0x20
    b       vector_bhb_loop_pabt + 0x20
    b       vector_bhb_loop_dabt + 0x20
    b       vector_addrexcptn + 0x20
    b       vector_bhb_loop_irq + 0x20
    b       vector_bhb_loop_fiq + 0x20
    b       vector_rst + 0x40
    b       vector_bhb_bpiall_und + 0x40
    ldr     pc, .Lswi_bpiall + 0x40
    b       vector_bhb_bpiall_pabt + 0x40
    b       vector_bhb_bpiall_dabt + 0x40
    b       vector_addrexcptn + 0x40
    b       vector_bhb_bpiall_irq + 0x40
    b       vector_bhb_bpiall_fiq + 0x40
__vectors_end:

    .org    __vectors_start + 0x1000
__stubs_start:
    @ The words the software-interrupt slots load, one per variant.
.Lswi_plain:    .long vector_swi
.Lswi_loop:     .long vector_bhb_loop8_swi
.Lswi_bpiall:   .long vector_bhb_bpiall_swi

@ A stub saves r0, the return address and spsr on the mode's small stack,
@ switches to SVC mode and branches on the interrupted mode.
    .macro  vector_stub, name, mode, correction
    .align  5
vector_\name:
    .if \correction
    sub     lr, lr, #\correction
    .endif
    stmia   sp, {r0, lr}
    mrs     lr, spsr
    str     lr, [sp, #8]
    mrs     r0, cpsr
    eor     r0, r0, #(\mode ^ SVC_MODE)
    msr     spsr_cxsf, r0
    and     lr, lr, #0x0f
    mov     r0, sp
    ldr     lr, [pc, lr, lsl #2]
    movs    pc, lr
    .endm

    vector_stub irq, IRQ_MODE, 4
    .long   __irq_usr, __bad_mode, __bad_mode, __irq_svc
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode

    vector_stub dabt, ABT_MODE, 8
    .long   __dabt_usr, __bad_mode, __bad_mode, __dabt_svc
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode

    vector_stub pabt, ABT_MODE, 4
    .long   __pabt_usr, __bad_mode, __bad_mode, __pabt_svc
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode

    vector_stub und, UND_MODE, 4
    .long   __und_usr, __bad_mode, __bad_mode, __und_svc
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode
    .long   __bad_mode, __bad_mode, __bad_mode, __bad_mode

    @ FIQs are not used: return at once.
    .align  5
vector_fiq:
    subs    pc, lr, #4

    .align  5
vector_rst:
vector_addrexcptn:
    b       vector_addrexcptn

@ The hardened entries: a branch-history loop or a predictor invalidation,
@ then the plain stub.
    .macro  bhb_loop8
    stmdb   sp, {r0}
    mov     r0, #8
1:  b       2f
2:  subs    r0, r0, #1
    bne     1b
    dsb
    isb
    ldmdb   sp, {r0}
    .endm

    .align  5
vector_bhb_loop_irq:
    bhb_loop8
    b       vector_irq
vector_bhb_loop_dabt:
    bhb_loop8
    b       vector_dabt
vector_bhb_loop_pabt:
    bhb_loop8
    b       vector_pabt
vector_bhb_loop_und:
    bhb_loop8
    b       vector_und
vector_bhb_loop_fiq:
    bhb_loop8
    b       vector_fiq
vector_bhb_bpiall_irq:
    mcr     p15, 0, r0, c7, c5, 6
    isb
    b       vector_irq
vector_bhb_bpiall_dabt:
    mcr     p15, 0, r0, c7, c5, 6
    isb
    b       vector_dabt
vector_bhb_bpiall_pabt:
    mcr     p15, 0, r0, c7, c5, 6
    isb
    b       vector_pabt
vector_bhb_bpiall_und:
    mcr     p15, 0, r0, c7, c5, 6
    isb
    b       vector_und
vector_bhb_bpiall_fiq:
    mcr     p15, 0, r0, c7, c5, 6
    isb
    b       vector_fiq
__stubs_end:
    .org    __vectors_start + 0x2000
