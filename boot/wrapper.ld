/* Layout of the wrapper, linked at 0 so that link addresses are file
 * offsets: headers, code from 0x1000, the extension table, read-only data,
 * the payload with its size word, then the initialised data (global-offset
 * table first) on the next 4 KiB boundary, the zero-initialised data and the
 * stack. The firmware packer fills the headers and the extension table. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(wrapper_start)

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.head)) }
    . = 0x1000;
    .text : {
        _text = .;
        KEEP(*(.text.wrapper_start))
        KEEP(*(.text.keep))
        *(.text .text.*)
        *(.glue_7t) *(.glue_7)
    }
    .ext_table : { KEEP(*(.ext_table)) }
    .rodata : { *(.rodata .rodata.*) }
    /* Data with addresses needing relocation at run time cannot work in a
     * wrapper that only rebases its global-offset table. */
    .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
    ASSERT(SIZEOF(.data.rel.ro) == 0, "wrapper code must not hold absolute pointers in data")
    .piggydata : {
        input_data = .;
        KEEP(*(.piggydata))
        input_data_end = .;
    }
    . = ALIGN(0x1000);
    _data_start = .;
    .got : {
        _got_start = .;
        *(.got.plt) *(.igot.plt) *(.got) *(.igot)
        _got_end = .;
    }
    .data : {
        *(.data .data.*)
        . = ALIGN(0x200);
    }
    _edata = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*) *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    . = ALIGN(8);
    .stack (NOLOAD) : { . += 0x1000; }
    wrapper_stack_top = .;

    .rel.dyn : { *(.rel.dyn) *(.rel.*) }
    ASSERT(SIZEOF(.rel.dyn) == 0, "the wrapper has no run-time relocations")
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
