@ QEMU's own serial limit: a bare guest program (no kernel) that writes
@ bytes straight into the PL011's data register of QEMU's virt board,
@ waiting only while the transmit FIFO is full. It prints a start line,
@ `count` bytes 'x', an end line, then idles. run.py patches `count` (the
@ word 0x5e41a1c0 below) in a copy of this file before booting it.
    .syntax unified
    .arm
    .section .text
    .global _start
_start:
    ldr     r4, =0x09000000         @ UART0
    adr     r0, msg_start
    bl      puts
    ldr     r6, count
    mov     r1, #'x'
1:  ldr     r0, [r4, #0x18]         @ flag register
    tst     r0, #0x20               @ TXFF
    bne     1b
    str     r1, [r4]                @ data register
    subs    r6, r6, #1
    bne     1b
    adr     r0, msg_end
    bl      puts
2:  wfi
    b       2b

@ Writes the zero-terminated string at r0.
puts:
    ldrb    r1, [r0], #1
    cmp     r1, #0
    bxeq    lr
3:  ldr     r2, [r4, #0x18]
    tst     r2, #0x20
    bne     3b
    str     r1, [r4]
    b       puts

    .align  2
count:
    .word   0x5e41a1c0
msg_start:
    .asciz  "serial: start\r\n"
msg_end:
    .asciz  "\r\nserial: end\r\n"
    .align  2
    .ltorg
