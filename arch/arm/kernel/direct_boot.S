@ Direct-boot loader: QEMU's -kernel loads a raw image at RAM + 0x10000,
@ while the kernel must start at RAM + 0x8000. This loader carries the
@ kernel image, copies it down (the copy loop sits behind the payload, so
@ the copy never overwrites it) and enters it with r0 = 0 and r1, r2 as
@ received.
    .syntax unified
    .arm
    .section .text.start, "ax"
    .global _start
_start:
    b       copier
    .align 8
payload:
    .incbin KAVRO_BIN
payload_end:
    .align 2
copier:
    adr     r6, copier
    ldr     r3, back_to_payload
    sub     r4, r6, r3                  @ source
    ldr     r3, back_to_start
    sub     r3, r6, r3
    sub     r3, r3, #0x8000             @ destination: RAM + 0x8000
    mov     r8, r3
    ldr     r5, payload_size
1:  ldr     r7, [r4], #4
    str     r7, [r8], #4
    subs    r5, r5, #4
    bgt     1b
    mov     r0, #0
    bx      r3
back_to_payload: .word copier - payload
back_to_start:   .word copier - _start
payload_size:    .word payload_end - payload
