# The firmware file: the kernel image packed into the boot wrapper, at
# build/arm/image/quenday.img. Built once the kernel target exists.
if(QUENDAY_TARGET STREQUAL "arm" AND TARGET kavro)
    quenday_firmware(NAME quenday_img
        KERNEL_BIN ${CMAKE_BINARY_DIR}/arch/arm/kernel/kavro.bin
        KERNEL_ELF ${CMAKE_BINARY_DIR}/arch/arm/kernel/kavro.elf
        DEPENDS kavro
        OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/quenday.img)
endif()
