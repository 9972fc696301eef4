@ Cache and MMU methods of the wrapper, chosen by the processor's main ID
@ from cpu_cache_method_table. Only the ARMv7 methods are built: the other
@ rows keep their place in the table and do nothing.
@
@ The methods and their dispatch use no stack and may clobber r0-r3 and
@ r9-r12; r4 is the kernel address with bit 0 set while the caches are off.

    .syntax unified
    .arm
    .arch armv7-a

    .text
    .align 2

    @ r3 = offset of the method within a row
call_cache_fn:
    mrc     p15, 0, r9, c0, c0, 0       @ MIDR
    adr     r12, cpu_cache_method_table
1:  ldr     r10, [r12]
    ldr     r11, [r12, #4]
    eor     r10, r10, r9
    tst     r10, r11
    addeq   pc, r12, r3                 @ the method returns to our caller
    add     r12, r12, #20
    b       1b

    .global caches_enable
    .type caches_enable, %function
caches_enable:
    mov     r3, #8
    b       call_cache_fn
    .size caches_enable, .-caches_enable

    .global caches_disable
    .type caches_disable, %function
caches_disable:
    mov     r3, #12
    b       call_cache_fn
    .size caches_disable, .-caches_disable

    @ r0 = start, r1 = end
    .global caches_clean_range
    .type caches_clean_range, %function
caches_clean_range:
    mov     r3, #16
    b       call_cache_fn
    .size caches_clean_range, .-caches_clean_range

    .macro  none
    mov     pc, lr
    .endm
    .macro  row value, mask
    .word   \value
    .word   \mask
    .endm

    .align 2
    .global cpu_cache_method_table
    .type cpu_cache_method_table, %object
cpu_cache_method_table:
    @ Rows of older processors, whose methods this build leaves out.
    row 0x41000000, 0xff00f000
    none; none; none
    row 0x41007000, 0xfff8fe00
    none; none; none
    row 0x41807200, 0xffffff00
    none; none; none
    row 0x41007400, 0xff00ff00
    none; none; none
    row 0x41009400, 0xff00ff00
    none; none; none
    row 0x41069260, 0xff0ffff0
    none; none; none
    row 0x00007000, 0x0000f000
    none; none; none
    row 0x4401a100, 0xffffffe0
    none; none; none
    row 0x6901b110, 0xfffffff0
    none; none; none
    row 0x56056900, 0xffffff00
    none; none; none
    row 0x56158000, 0xfffff000
    none; none; none
    row 0x56050000, 0xff0f0000
    none; none; none
    row 0x66015261, 0xff01fff1
    none; none; none
    row 0x00020000, 0x000f0000
    none; none; none
    row 0x00050000, 0x000f0000
    none; none; none
    row 0x00060000, 0x000f0000
    none; none; none
    row 0x0007b000, 0x000ff000
    none; none; none
    row 0x000f0000, 0x000f0000          @ ARMv7
    b       armv7_mmu_cache_on
    b       armv7_mmu_cache_off
    b       armv7_mmu_cache_flush
    row 0, 0                            @ anything else
    none; none; none
    .size cpu_cache_method_table, .-cpu_cache_method_table

armv7_mmu_cache_on:
    mrc     p15, 0, r0, c1, c0, 0
    tst     r0, #(1 << 5)               @ CP15 barrier enable
    bne     1f
    orr     r0, r0, #(1 << 5)
    mcr     p15, 0, r0, c1, c0, 0
    isb
1:  mrc     p15, 0, r11, c0, c1, 4      @ ID_MMFR0
    ands    r11, r11, #0xf              @ VMSA?
    beq     4f

    @ The 1:1 page directory, 16 KiB below the kernel address.
    bic     r3, r4, #1
    sub     r3, r3, #0x4000
    bic     r3, r3, #0x3f00
    bic     r3, r3, #0x00ff
    mov     r9, r3, lsr #18
    mov     r9, r9, lsl #18             @ RAM window: 256 KiB aligned,
    add     r10, r9, #0x10000000        @ 256 MiB long
    mov     r0, r3
    mov     r1, #0                      @ section base
2:  cmp     r1, r9
    blo     3f
    cmp     r1, r10
    bhs     3f
    orr     r2, r1, #0xc00
    orr     r2, r2, #0x0e               @ cacheable, AP = 0b11
    b       5f
3:  orr     r2, r1, #0xc00
    orr     r2, r2, #0x12               @ XN, uncached, AP = 0b11
5:  str     r2, [r0], #4
    adds    r1, r1, #0x100000
    bne     2b
    @ The sections the code runs in stay cacheable even outside the window.
    mov     r1, pc
    mov     r1, r1, lsr #20
    orr     r2, r3, r1, lsl #2          @ r3 is 16 KiB aligned
    mov     r1, r1, lsl #20
    orr     r1, r1, #0xc00
    orr     r1, r1, #0x0e
    str     r1, [r2], #4
    add     r1, r1, #0x100000
    str     r1, [r2]
    dsb
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       @ invalidate the TLB
    b       6f
4:  dsb
6:  mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(1 << 28)          @ TRE
    bic     r0, r0, #(1 << 1)           @ A
    orr     r0, r0, #0x5000             @ I, RR
    orr     r0, r0, #0x003c             @ C and bits 3..5
    orr     r0, r0, #(1 << 22)          @ U
    teq     r11, #0
    beq     7f
    orr     r0, r0, #1                  @ M
    mcr     p15, 0, r3, c2, c0, 0       @ TTBR0
    mvn     r1, #2
    mcr     p15, 0, r1, c3, c0, 0       @ DACR: domain 0 client
    mrc     p15, 0, r1, c2, c0, 2       @ TTBCR
    bic     r1, r1, #0x80000000         @ EAE
    bic     r1, r1, #0x17               @ N, PD0
    mcr     p15, 0, r1, c2, c0, 2
7:  isb
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c1, c0, 0
    isb
    mov     pc, lr

armv7_mmu_cache_off:
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #1                  @ M
    bic     r0, r0, #(1 << 2)           @ C
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       @ TLB
    mcr     p15, 0, r0, c7, c5, 6       @ branch predictor
    dsb
    isb
    mov     pc, lr

    @ Clean and invalidate [r0, r1) from the data cache, then the
    @ instruction cache and branch predictor.
armv7_mmu_cache_flush:
    mrc     p15, 0, r2, c1, c0, 0
    tst     r2, #(1 << 5)
    orreq   r2, r2, #(1 << 5)
    mcreq   p15, 0, r2, c1, c0, 0
    tst     r4, #1                      @ caches never switched on
    bne     3f
    mrc     p15, 0, r2, c0, c1, 5       @ ID_MMFR1
    tst     r2, #0xf0000
    beq     1f
    mov     r2, #0
    mcr     p15, 0, r2, c7, c14, 0      @ old whole-cache clean and invalidate
    b       3f
1:  mrc     p15, 0, r3, c0, c0, 1       @ CTR
    mov     r3, r3, lsr #16
    and     r3, r3, #0xf
    mov     r2, #4
    mov     r2, r2, lsl r3              @ smallest line, bytes
    sub     r3, r2, #1
    bic     r0, r0, r3
    sub     r1, r1, #1
    bic     r1, r1, r3
2:  mcr     p15, 0, r0, c7, c14, 1      @ clean and invalidate by address
    cmp     r0, r1
    add     r0, r0, r2
    blo     2b
3:  dsb
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       @ instruction cache
    mcr     p15, 0, r0, c7, c5, 6       @ branch predictor
    dsb
    isb
    mov     pc, lr
