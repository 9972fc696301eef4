/* The built-in initial RAM file system archive. */
    .section .init.ramfs, "a"
    .balign 4
    .incbin INITRAMFS_CPIO
