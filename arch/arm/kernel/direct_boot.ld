ENTRY(_start)
SECTIONS
{
    . = 0x40010000;
    .text : { KEEP(*(.text.start)) }
    /DISCARD/ : { *(.ARM.attributes) *(.comment) *(.note*) }
}
