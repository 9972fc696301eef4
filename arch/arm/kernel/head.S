@ Kernel entry. Entered at the image's first byte (physical RAM start +
@ 0x8000) with the MMU and data cache off, r0 = 0, r1 = machine number,
@ r2 = device tree, in supervisor or HYP mode. Everything up to the MMU-on
@ jump runs at the physical address, so every reference to our own data is
@ the link address plus the load delta in r7.
@
@ Registers kept across the steps:
@   r5  processor record (physical)   r8  physical RAM start
@   r6  control-register value        r9  MIDR
@   r7  physical - link address       r10 machine number
@   r11 boot pointer (device tree)
#include <asm/early_mmu.h>
#include <asm/procinfo.h>

#define HYP_MODE 0x1a
#define SVC_MODE 0x13
#define THREAD_SIZE 8192

    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt
    .arch_extension sec

    .section ".head.text", "ax"
    .global _start
    .type _start, %function
_start:
    mov     r10, r1
    mov     r11, r2
    adr     r8, _start
    ldr     r7, =_start
    sub     r7, r8, r7
    @ 4. (done early) RAM starts 0x8000 below the image.
    sub     r8, r8, #TEXT_OFFSET

    @ 1. Remember the mode; from HYP install the stub and drop to SVC.
    mrs     r4, cpsr
    and     r4, r4, #0x1f
    ldr     r0, =__boot_cpu_mode
    str     r4, [r0, r7]
    cmp     r4, #HYP_MODE
    bne     1f
    ldr     sp, =init_thread_union + THREAD_SIZE - 8
    add     sp, sp, r7
    ldr     r0, =__hyp_stub_vectors
    add     r0, r0, r7
    bl      __hyp_stub_setup
    mrs     r0, cpsr
    bic     r0, r0, #0x1f
    orr     r0, r0, #SVC_MODE
    orr     r0, r0, #0x1c0
    msr     spsr_cxsf, r0
    adr     r0, 2f
    msr     elr_hyp, r0
    eret
1:  cpsid   aif, #SVC_MODE
2:  ldr     sp, =init_thread_union + THREAD_SIZE - 8
    add     sp, sp, r7

    @ 2. Find this processor's record.
    mrc     p15, 0, r9, c0, c0, 0
    ldr     r0, =__proc_info_begin
    add     r0, r0, r7
    ldr     r1, =__proc_info_end
    add     r1, r1, r7
    mov     r2, r9
    bl      lookup_processor_record
    movs    r5, r0
    beq     __error_halt

    @ 3. Long-descriptor translation is required.
    mrc     p15, 0, r0, c0, c1, 4
    and     r0, r0, #0xf
    cmp     r0, #5
    blo     __error_halt

    @ 5. The boot pointer must be a device tree or a tag list, else 0.
    cmp     r11, #0
    beq     4f
    tst     r11, #3
    bne     3f
    ldr     r0, [r11]
    ldr     r1, =0xedfe0dd0             @ 0xd00dfeed, big-endian in memory
    cmp     r0, r1
    beq     4f
    cmp     r0, #2
    cmpne   r0, #5
    bne     3f
    ldr     r0, [r11, #4]
    ldr     r1, =0x54410001
    cmp     r0, r1
    beq     4f
3:  mov     r11, #0
4:

    @ 6. Uniprocessor fix-up.
    mrc     p15, 0, r4, c0, c0, 5       @ MPIDR
    mov     r0, r9
    bl      cpu_needs_scu_count
    mov     r2, #0
    cmp     r0, #0
    beq     5f
    mrc     p15, 4, r0, c15, c0, 0      @ configuration base
    ldr     r0, [r0, #4]                @ SCU configuration: processors - 1
    and     r0, r0, #3
    add     r2, r0, #1
5:  mov     r0, r9
    mov     r1, r4
    bl      cpu_reports_smp
    cmp     r0, #0
    bne     6f
    ldr     r0, =__smpalt_begin
    add     r0, r0, r7
    ldr     r1, =__smpalt_end
    add     r1, r1, r7
    mov     r2, r7
    bl      apply_smp_patches
6:

    @ 7. Physical-to-virtual offset: a multiple of 2 MiB.
    sub     r4, r8, #PAGE_OFFSET
    ldr     r0, =0x001fffff
    tst     r4, r0
    bne     __error_halt
    ldr     r0, =__pv_offset
    add     r0, r0, r7
    str     r4, [r0]
    cmp     r8, #PAGE_OFFSET
    mvnlo   r1, #0
    movhs   r1, #0
    str     r1, [r0, #4]
    ldr     r0, =__pv_phys_pfn_offset
    add     r0, r0, r7
    lsr     r1, r8, #12
    str     r1, [r0]
    ldr     r0, =__pv_table_begin
    add     r0, r0, r7
    ldr     r1, =__pv_table_end
    add     r1, r1, r7
    mov     r2, r7
    mov     r3, r4
    bl      apply_pv_patches

    @ 8. Initial translation tables (struct early_map_request on the stack).
    sub     sp, sp, #40
    add     r0, r8, #(TEXT_OFFSET - EARLY_TABLES_SIZE)
    mov     r1, #0
    str     r0, [sp, #0]
    str     r1, [sp, #4]
    str     r8, [sp, #8]
    str     r1, [sp, #12]
    ldr     r0, =__idmap_text_start
    add     r0, r0, r7
    str     r0, [sp, #16]
    ldr     r0, =__idmap_text_end
    add     r0, r0, r7
    str     r0, [sp, #20]
    ldr     r0, =_end
    str     r0, [sp, #24]
    ldr     r0, [r5, #8]                @ kernel RAM block attributes
    str     r0, [sp, #28]
    str     r11, [sp, #32]
    str     r1, [sp, #36]
    add     r0, r8, #(TEXT_OFFSET - EARLY_TABLES_SIZE)
    mov     r1, sp
    bl      early_tables_build
    add     sp, sp, #40
    ldr     r2, =kernel_phys_end
    add     r2, r2, r7
    str     r0, [r2]
    str     r1, [r2, #4]
    ldr     r2, =kernel_phys_start
    add     r2, r2, r7
    mov     r1, #0
    str     r8, [r2]
    str     r1, [r2, #4]

    @ 9. The record's set-up routine: r0 = tables; returns the SCTLR value.
    add     r0, r8, #(TEXT_OFFSET - EARLY_TABLES_SIZE)
    mov     r1, #0
    lsr     r2, r0, #12
    ldr     r3, [r5, #16]
    add     r3, r5, r3
    blx     r3
    mov     r6, r0

    @ 10. TTBR0 = first level; then switch the MMU on from the 1:1 page.
    add     r0, r8, #(TEXT_OFFSET - EARLY_TABLES_SIZE)
    mov     r1, #0
    mcrr    p15, 0, r0, r1, c2
    bic     r6, r6, #2
    ldr     lr, =__mmap_switched
    ldr     r0, =__turn_mmu_on
    add     r0, r0, r7
    bx      r0
    .ltorg
    .size _start, .-_start

    .global __error_halt
    .type __error_halt, %function
__error_halt:
1:  wfe
    b       1b
    .size __error_halt, .-__error_halt

@ The MMU-on page: mapped at its physical address and reached from there.
    .section ".idmap.text", "ax"
    .align 5
    .global __turn_mmu_on
    .type __turn_mmu_on, %function
__turn_mmu_on:
    mov     r0, r0
    isb
    mcr     p15, 0, r6, c1, c0, 0
    mrc     p15, 0, r3, c0, c0, 0
    isb
    mov     r3, r3
    bx      lr
    .size __turn_mmu_on, .-__turn_mmu_on

@ 11. Virtual continuation.
    .text
    .type __mmap_switched, %function
__mmap_switched:
    ldr     r0, =__bss_start
    ldr     r1, =__bss_stop
    mov     r2, #0
1:  cmp     r0, r1
    strlo   r2, [r0], #4
    blo     1b
    ldr     sp, =init_thread_union + THREAD_SIZE - 8
    ldr     r0, =processor_id
    str     r9, [r0]
    ldr     r0, =__machine_arch_type
    str     r10, [r0]
    ldr     r0, =__atags_pointer
    str     r11, [r0]
    ldr     r0, =cr_alignment
    str     r6, [r0]
    ldr     r0, =boot_processor_record
    sub     r1, r5, r7
    str     r1, [r0]
    mov     lr, #0
    b       start_kernel
    .ltorg
    .size __mmap_switched, .-__mmap_switched

@ Boot facts: stored before the zero-initialised data is cleared, so they
@ live in the initialised data.
    .data
    .align 3
    .global kernel_phys_start, kernel_phys_end, __pv_offset
kernel_phys_start:      .quad 0
kernel_phys_end:        .quad 0
__pv_offset:            .quad 0
    .global __pv_phys_pfn_offset, __boot_cpu_mode, processor_id
    .global __machine_arch_type, __atags_pointer, cr_alignment
    .global boot_processor_record
__pv_phys_pfn_offset:   .long 0
__boot_cpu_mode:        .long 0
processor_id:           .long 0
__machine_arch_type:    .long 0xffffffff
__atags_pointer:        .long 0
cr_alignment:           .long 0
boot_processor_record:  .long 0

@ The initial task's stack.
    .section ".data..init_task", "aw"
    .align 13
    .global init_thread_union
init_thread_union:
    .space THREAD_SIZE
