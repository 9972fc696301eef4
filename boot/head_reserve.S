@ Room for the zImage and PE/COFF headers (0x1000 bytes) and for the
@ extension table (7 words); the firmware packer writes both.
    .section .head, "a"
    .space  0x1000
    .section .ext_table, "a"
    .align 2
    .global ext_table
ext_table:
    .space  28
