# quenday_firmware(NAME name KERNEL_BIN file [KERNEL_ELF file]
#                  [DEPENDS target...] OUTPUT file [TEST_OUTPUT])
#
# Builds a firmware file from any kernel payload: compresses KERNEL_BIN into
# the XZ payload, links the wrapper around it and lays the result out with
# the packer, which also takes the kernel's zero-initialised size from
# KERNEL_ELF. DEPENDS names the targets that produce the kernel files.
# TEST_OUTPUT links the test-only wrapper whose messages reach the PL011;
# the shipped firmware never uses it. Creates the target "name".
function(quenday_firmware)
    if(NOT QUENDAY_TARGET STREQUAL "arm")
        return()
    endif()
    cmake_parse_arguments(FW "TEST_OUTPUT" "NAME;KERNEL_BIN;KERNEL_ELF;OUTPUT" "DEPENDS" ${ARGN})
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${FW_NAME}.d)
    set(core wrapper_core)
    if(FW_TEST_OUTPUT)
        set(core wrapper_core_uart)
    endif()
    # A kernel file made as a by-product of its target's link is reached
    # through the target: naming the file would leave the build without a
    # rule for it.
    set(bin_dep ${FW_KERNEL_BIN})
    if(FW_DEPENDS)
        set(bin_dep)
    endif()
    add_custom_command(OUTPUT ${dir}/payload.S ${dir}/payload.xz
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${Python3_EXECUTABLE} ${QUENDAY_MKFIRMWARE} payload
                --kernel-bin ${FW_KERNEL_BIN} --out-xz ${dir}/payload.xz --out-asm ${dir}/payload.S
        DEPENDS ${bin_dep} ${FW_DEPENDS} ${QUENDAY_MKFIRMWARE}
        COMMENT "Compressing ${FW_KERNEL_BIN}"
        VERBATIM)
    add_executable(${FW_NAME}_wrapper ${dir}/payload.S)
    set_source_files_properties(${dir}/payload.S PROPERTIES OBJECT_DEPENDS ${dir}/payload.xz)
    set_target_properties(${FW_NAME}_wrapper PROPERTIES
        OUTPUT_NAME ${FW_NAME}_wrapper.elf
        RUNTIME_OUTPUT_DIRECTORY ${dir}
        LINK_DEPENDS ${QUENDAY_WRAPPER_LDS})
    target_link_libraries(${FW_NAME}_wrapper PRIVATE
        -Wl,--whole-archive ${core} -Wl,--no-whole-archive ${QUENDAY_LIBFDT} -lgcc)
    target_link_options(${FW_NAME}_wrapper PRIVATE -nostdlib -static
        -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments
        -Wl,-T,${QUENDAY_WRAPPER_LDS})
    set(elf_args)
    set(elf_dep)
    if(FW_KERNEL_ELF)
        set(elf_args --kernel-elf ${FW_KERNEL_ELF})
        if(NOT FW_DEPENDS)
            set(elf_dep ${FW_KERNEL_ELF})
        endif()
    endif()
    add_custom_command(OUTPUT ${FW_OUTPUT}
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_no_vfp.py
                --objdump ${CMAKE_OBJDUMP} $<TARGET_FILE:${FW_NAME}_wrapper>
        COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_weak_refs.py
                --nm ${CMAKE_NM} $<TARGET_FILE:${FW_NAME}_wrapper> $<TARGET_FILE:${core}>
        COMMAND ${Python3_EXECUTABLE} ${QUENDAY_MKFIRMWARE} pack
                --wrapper $<TARGET_FILE:${FW_NAME}_wrapper> ${elf_args}
                --kernel-bin ${FW_KERNEL_BIN} --objcopy ${CMAKE_OBJCOPY} -o ${FW_OUTPUT}
        DEPENDS ${FW_NAME}_wrapper ${elf_dep} ${FW_DEPENDS} ${QUENDAY_MKFIRMWARE}
                ${PROJECT_SOURCE_DIR}/tools/check_weak_refs.py
                ${PROJECT_SOURCE_DIR}/tools/fwlayout.py ${PROJECT_SOURCE_DIR}/tools/elfread.py
        COMMENT "Laying out ${FW_OUTPUT}"
        VERBATIM)
    add_custom_target(${FW_NAME} ALL DEPENDS ${FW_OUTPUT})
endfunction()
