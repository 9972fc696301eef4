@ The plain boot path of the wrapper: from the first instruction a boot
@ loader runs to the jump into the unpacked kernel.
@
@ Registers carried through the path:
@   r4  kernel address; bit 0 set while the caches are still off
@   r5  how many bytes the kernel image may occupy at r4
@   r6  start of the unpacking heap (the stack top on the plain road)
@   r7  machine number
@   r8  device-tree address
@   r9  decompressed size of the kernel image
@ The processor mode at entry is kept in supervisor mode's SPSR.
@
@ Cache methods (cache.S) may clobber r0-r3 and r9-r12 and use no stack;
@ the copy code of the self-move depends on that.

    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt
    .arch_extension sec

#define MODE_MASK   0x1f
#define MODE_USR    0x10
#define MODE_SVC    0x13
#define MODE_HYP    0x1a
#define PSR_A       0x100
#define PSR_I       0x80
#define PSR_F       0x40

@ Room the kernel image may take at its address when nothing of the wrapper
@ lies above it: what the UEFI stub reserves for it (32 MiB from
@ base + 0x3000, the kernel starting at base + 0x8000).
#define KERNEL_ROOM 0x1ffb000

    @ Reads the decompressed size, stored unaligned after the payload, one
    @ byte at a time: \rd = size, \ra = its address (clobbered).
    .macro read_size rd, ra, tmp
    ldrb    \rd, [\ra]
    ldrb    \tmp, [\ra, #1]
    orr     \rd, \rd, \tmp, lsl #8
    ldrb    \tmp, [\ra, #2]
    orr     \rd, \rd, \tmp, lsl #16
    ldrb    \tmp, [\ra, #3]
    orr     \rd, \rd, \tmp, lsl #24
    .endm

    .macro enter_svc_from_hyp rtmp
    mrs     \rtmp, cpsr
    bic     \rtmp, \rtmp, #MODE_MASK
    orr     \rtmp, \rtmp, #(MODE_SVC | PSR_I | PSR_F)
    orr     \rtmp, \rtmp, #PSR_A
    msr     spsr_cxsf, \rtmp            @ SPSR_hyp, from HYP mode itself
    adr     \rtmp, 9f
    msr     elr_hyp, \rtmp
    eret
9:
    .endm

    .section .text.wrapper_start, "ax"
    .global wrapper_start
    .type wrapper_start, %function
wrapper_start:
    mrs     r9, cpsr                    @ the mode of entry
    bl      hyp_stub_setup              @ keeps r1, r2, r9
    mov     r7, r1
    mov     r8, r2

    tst     r9, #3                      @ user mode: ask the debug monitor
    bne     1f
    mov     r0, #0x17
    svc     #0x123456
1:
    and     r0, r9, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     2f
    enter_svc_from_hyp r0
    b       3f
2:  msr     cpsr_c, #(MODE_SVC | PSR_I | PSR_F)
3:  msr     spsr_cxsf, r9

    @ RAM start: our own address rounded down to 128 MiB, corrected from
    @ the device tree.
    mov     r0, pc
    and     r0, r0, #0xf8000000
    adr     r1, LC0
    ldr     r2, [r1]
    sub     r2, r1, r2                  @ load delta
    ldr     sp, [r1, #28]
    add     sp, sp, r2
    mov     r1, r8
    bl      check_ram_start
    add     r4, r0, #0x8000

    @ When the wrapper sits below the kernel and close enough that the page
    @ directory (below the kernel address) might land on it, the caches
    @ wait until the wrapper knows where it stays.
    mov     r0, pc
    cmp     r0, r4
    ldrcc   r1, headroom
    addcc   r0, r0, r1
    cmpcc   r4, r0
    orrcc   r4, r4, #1
    blcs    caches_enable

    @ Restart point: run again after the wrapper moved itself.
    .global wrapper_restart
    .type wrapper_restart, %function
wrapper_restart:
    adr     r0, LC0
    ldr     r1, [r0]
    sub     r12, r0, r1                 @ load delta
    ldr     r1, [r0, #28]
    add     sp, r1, r12                 @ our stack
    mov     r6, sp                      @ the heap follows the stack
    ldr     r1, [r0, #16]
    add     r1, r1, r12                 @ address of the size word
    read_size r9, r1, r2
    add     r10, sp, #0x10000           @ working end: stack, heap,
    add     r10, r10, #0x4000           @ and 16 KiB

    @ Overlap test.
    cmp     r4, r10
    bhs     no_overlap
    bic     r0, r4, #1
    add     r10, r0, r9                 @ end of the unpacked kernel
    adr     r1, fix_up_and_clear
    cmp     r10, r1
    bls     no_overlap

    @ Self-move above the unpacked kernel.
    .global relocate_wrapper
relocate_wrapper:
    ldr     r1, move_slack
    add     r10, r10, r1
    bic     r10, r10, #0xff             @ destination
    adr     r5, wrapper_restart
    bic     r5, r5, #31                 @ source
    adr     r2, LC0
    ldr     r1, [r2, #12]
    add     r1, r1, r12                 @ end of the initialised data
    sub     r1, r1, r5
    add     r1, r1, #31
    bic     r1, r1, #31                 @ length

    mrs     r0, spsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    push    {r1}
    adr     r0, hyp_stub_vectors_rel
    ldr     r2, [r0]
    add     r0, r0, r2                  @ the stub's vectors now
    sub     r0, r0, r5
    add     r0, r0, r10                 @ and after the move
    bl      hyp_stub_set_base
    pop     {r1}
1:
    add     r0, r5, r1                  @ end of the source
    add     r1, r10, r1                 @ end of the destination
    @ Backwards, 32 bytes a step: the copy lies above the original and the
    @ two may overlap.
2:  ldmdb   r0!, {r2, r3, r6, r9, r10, r11, r12, lr}
    stmdb   r1!, {r2, r3, r6, r9, r10, r11, r12, lr}
    cmp     r0, r5
    bhi     2b
    sub     r6, r1, r5                  @ distance moved; r1 = destination

    mov     r0, r1
    adr     r2, LC0
    ldr     r3, [r2]
    sub     r3, r2, r3
    ldr     r2, [r2, #28]
    add     r2, r2, r3
    add     r1, r2, r6                  @ stack top of the copy
    bl      caches_clean_range
    adr     r0, wrapper_restart
    add     r0, r0, r6
    mov     pc, r0

no_overlap:
    @ The kernel may grow up to the first part of the wrapper still needed,
    @ or, when the wrapper lies below it, to the room it is given.
    bic     r0, r4, #1
    ldr     r5, =KERNEL_ROOM
    adr     r1, fix_up_and_clear
    cmp     r0, r1
    subcc   r5, r1, r0

    @ Fix-up: rebase the global-offset table by the load delta (less what
    @ the UEFI entry already applied), then clear the zero-initialised data.
    .global fix_up_and_clear
    .type fix_up_and_clear, %function
fix_up_and_clear:
    adr     r0, LC0
    ldr     r1, [r0]
    sub     r12, r0, r1                 @ load delta
    ldr     r2, [r0, #4]
    add     r2, r2, r12                 @ zero-initialised data start
    ldr     r3, [r0, #8]
    add     r3, r3, r12                 @ and end
    ldr     r10, [r0, #20]
    add     r10, r10, r12               @ global-offset table
    ldr     r11, [r0, #24]
    add     r11, r11, r12
    adr     r0, got_applied_rel
    ldr     r1, [r0]
    add     r0, r0, r1
    ldr     r1, [r0]                    @ delta already in the table
    subs    r1, r12, r1
    beq     2f
    str     r12, [r0]
1:  cmp     r10, r11
    ldrlo   r0, [r10]
    addlo   r0, r0, r1
    strlo   r0, [r10], #4
    blo     1b
2:  mov     r0, #0
    mov     r1, #0
    mov     r10, #0
    mov     r11, #0
3:  cmp     r2, r3
    stmialo r2!, {r0, r1, r10, r11}
    blo     3b

    tst     r4, #1
    bicne   r4, r4, #1
    blne    caches_enable

    @ The size word again: the UEFI road joins here without it.
    adr     r0, LC0
    ldr     r1, [r0]
    sub     r1, r0, r1
    ldr     r2, [r0, #16]
    add     r2, r2, r1
    read_size r9, r2, r3

    @ Unpack.
    mov     r0, r4
    mov     r1, r6
    add     r2, r6, #0x10000
    mov     r3, r7
    push    {r5, r6}                    @ fifth argument: the room
    bl      unpack_kernel
    add     sp, sp, #8

    mov     r0, r4
    add     r1, r4, r9
    bl      caches_clean_range
    bl      caches_disable

    mrs     r0, cpsr                    @ entered in HYP mode: still in it
    and     r0, r0, #MODE_MASK          @ (UEFI road) or recorded in SPSR
    cmp     r0, #MODE_HYP
    mrsne   r0, spsr
    andne   r0, r0, #MODE_MASK
    cmpne   r0, #MODE_HYP
    bne     jump_to_kernel
    adr     r0, hyp_return_vectors_rel
    ldr     r1, [r0]
    add     r0, r0, r1
    bl      hyp_stub_set_base
    hvc     #0                          @ the trap slot enters the kernel
1:  b       1b
    .size wrapper_start, .-wrapper_start

    .global jump_to_kernel
    .type jump_to_kernel, %function
jump_to_kernel:
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    bic     r4, r4, #1
    mov     pc, r4
    .size jump_to_kernel, .-jump_to_kernel

    .ltorg

    .align 2
    .type LC0, %object
LC0:
    .word   LC0                         @ 0: our own link address
    .word   __bss_start                 @ 4
    .word   __bss_end                   @ 8
    .word   _edata                      @ 12
    .word   input_data_end - 4          @ 16: the size word
    .word   _got_start                  @ 20
    .word   _got_end                    @ 24
    .word   wrapper_stack_top           @ 28
    .size LC0, .-LC0
headroom:
    @ From the restart point to the end of the zero-initialised data, plus
    @ the page directory and 1 MiB.
    .word   __bss_end - wrapper_restart + 0x4000 + 0x100000
move_slack:
    @ The code from the restart point to the end of the moving code, plus
    @ 256, rounded down to 256.
    .word   (fix_up_and_clear - wrapper_restart + 256) & ~255
hyp_stub_vectors_rel:
    .word   hyp_stub_vectors - hyp_stub_vectors_rel
got_applied_rel:
    .word   got_applied - got_applied_rel
hyp_return_vectors_rel:
    .word   hyp_return_vectors - hyp_return_vectors_rel

@ Entry from the UEFI stub: r0 = kernel address, r1 = device tree,
@ r2 = its size, r3 = the unpacking heap the stub set aside.
    .global enter_from_uefi
    .type enter_from_uefi, %function
enter_from_uefi:
    mov     r4, r0
    mov     r8, r1
    mov     r6, r3
    mov     r5, r2
    @ Our code to memory first: the caches may go off below.
    adr     r2, LC0
    ldr     r1, [r2]
    sub     r0, r2, r1                  @ load delta: where offset 0 lies
    ldr     r1, [r2, #12]
    add     r1, r1, r0                  @ to the end of initialised data
    bl      caches_clean_range
    mrs     r9, cpsr
    and     r0, r9, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     3f
    mrc     p15, 4, r0, c1, c0, 0       @ HSCTLR
    tst     r0, #1
    beq     2f
    bic     r0, r0, #(1 << 30)          @ exceptions in ARM state
    mcr     p15, 4, r0, c1, c0, 0
    adr     r0, hyp_return_vectors_rel
    ldr     r1, [r0]
    add     r0, r0, r1
    mcr     p15, 4, r0, c12, c0, 0      @ HVBAR
    isb
    b       5f
2:  bl      hyp_stub_setup
    enter_svc_from_hyp r0
    orr     r4, r4, #1
    b       5f
3:  mrc     p15, 0, r0, c1, c0, 0       @ SCTLR
    tst     r0, #1
    orreq   r4, r4, #1
    msr     cpsr_c, #(MODE_SVC | PSR_I | PSR_F)
5:  adr     r0, LC0
    ldr     r1, [r0]
    sub     r1, r0, r1
    ldr     r2, [r0, #28]
    add     sp, r2, r1                  @ our own stack from here on
    mrs     r0, cpsr
    and     r0, r0, #MODE_MASK
    cmp     r0, #MODE_HYP
    beq     6f
    msr     spsr_cxsf, r9
6:  mov     r0, r8
    add     r1, r8, r5
    push    {r4}
    bic     r4, r4, #1                  @ the tree is in the cache: clean it
    bl      caches_clean_range
    pop     {r4}
    mvn     r7, #0                      @ no machine number
    ldr     r5, =KERNEL_ROOM
    b       fix_up_and_clear
    .ltorg
    .size enter_from_uefi, .-enter_from_uefi

    .data
    .align 2
    @ Load delta already added to the global-offset table (by the UEFI
    @ entry); zero in the stored image.
    .global got_applied
got_applied:
    .word   0
