@ The PE/COFF entry point: UEFI calls it with r0 = image handle and
@ r1 = system table. The image carries no base relocations, so the entry
@ rebases the global-offset table itself before any C++ code runs, and
@ records that it did (the plain path's fix-up then adds nothing).
    .syntax unified
    .arm
    .arch armv7-a

    .section .text.keep, "ax"
    .global efi_pe_entry
    .type efi_pe_entry, %function
efi_pe_entry:
    push    {r4-r6, lr}
    adr     r2, 1f
    ldr     r3, [r2]
    subs    r3, r2, r3                  @ load delta
    ldr     r4, [r2, #4]
    add     r4, r4, r3
    ldr     r5, [r2, #8]
    add     r5, r5, r3
    ldr     r12, [r2, #12]
    add     r12, r12, r3                @ got_applied
    ldr     r6, [r12]
    sub     r6, r3, r6
    str     r3, [r12]
2:  cmp     r4, r5
    ldrlo   r12, [r4]
    addlo   r12, r12, r6
    strlo   r12, [r4], #4
    blo     2b
    bl      efi_stub_main
    pop     {r4-r6, pc}
    .align 2
1:  .word   1b
    .word   _got_start
    .word   _got_end
    .word   got_applied
    .size efi_pe_entry, .-efi_pe_entry
