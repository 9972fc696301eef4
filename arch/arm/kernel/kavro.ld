/* The kernel image: linked at 0xC0008000, loaded at physical RAM start +
 * 0x8000, entered at its first byte. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
    . = 0xC0008000;
    _text = .;
    .head.text : { KEEP(*(.head.text)) }
    .text : {
        . = ALIGN(32);
        __idmap_text_start = .;
        KEEP(*(.idmap.text))
        __idmap_text_end = .;
        *(.text .text.*)
    }
    _etext = .;

    .rodata : ALIGN(8) {
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __proc_info_begin = .;
        KEEP(*(.proc.info.init))
        __proc_info_end = .;
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
        . = ALIGN(4);
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
    }

    .init : ALIGN(4096) {
        __init_begin = .;
        *(.init.text .init.text.*)
        . = ALIGN(4);
        __start_kavro_setup = .;
        KEEP(*(kavro_setup))
        __stop_kavro_setup = .;
        __start_kavro_earlycon = .;
        KEEP(*(kavro_earlycon))
        __stop_kavro_earlycon = .;
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init))
        KEEP(*(.initcall5.init.rootfs))
        __initcall6_start = .;
        KEEP(*(.initcall6.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init))
        __initcall_end = .;
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
        . = ALIGN(4);
        __initramfs_start = .;
        KEEP(*(.init.ramfs))
        __initramfs_end = .;
        __smpalt_begin = .;
        KEEP(*(.alt.smp.init))
        __smpalt_end = .;
        __pv_table_begin = .;
        KEEP(*(.pv_table))
        __pv_table_end = .;
        *(.init.data .init.data.*)
        . = ALIGN(4096);
        __init_end = .;
    }

    .data : ALIGN(8192) {
        KEEP(*(.data..init_task))
        *(.data .data.*)
    }
    /* No global constructors are run: there must be none. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    ASSERT(SIZEOF(.init_array) == 0, "kernel objects must not have global constructors")
    _edata = .;

    .bss (NOLOAD) : ALIGN(8) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_stop = .;
    }
    . = ALIGN(8);
    _end = .;

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.ARM.attributes) }
}
