# Helpers shared by every CMakeLists.txt of the tree.
#
# QUENDAY_TARGET is "host" (unit tests, host tools, user space for host tests)
# or "arm" (the image: freestanding kernel side and hosted user space).

# ---------------------------------------------------------------------------
# Kernel-side compile flags.
#
# Freestanding C++20 without exceptions, RTTI or thread-safe statics. On ARM
# no VFP/NEON register may be touched outside the VFP support code, so the
# whole kernel side is built with -mgeneral-regs-only; -mno-unaligned-access
# is used throughout because the same library objects run before the MMU is
# on (in the boot wrapper and at kernel entry), where unaligned accesses fault.
add_library(kavro_kernel_flags INTERFACE)
target_include_directories(kavro_kernel_flags INTERFACE
    ${PROJECT_SOURCE_DIR}/include)
target_compile_definitions(kavro_kernel_flags INTERFACE __KAVRO__=1)
# Warnings name their source file from the top of the tree (a compiler
# cache may still pass it relative to the build tree: lib/bug.cpp drops
# the leading "../").
target_compile_options(kavro_kernel_flags INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(QUENDAY_TARGET STREQUAL "arm")
    # No system header at all (-nostdinc): the C library's and the kernel
    # interface headers of the cross sysroot are not ours. include/klibc
    # stands in for <string.h>, <stdlib.h>, <limits.h> and the flattened-tree
    # library's environment; <stdint.h>, <stddef.h>, <stdarg.h> and
    # <stdbool.h> are the compiler's own, and libfdt's two interface headers
    # are copied from its package into the build tree (tools/
    # check_freestanding_headers.py holds the build to this).
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
        OUTPUT_VARIABLE QUENDAY_CC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(QUENDAY_FDT_INCLUDE ${CMAKE_BINARY_DIR}/include/libfdt)
    foreach(h libfdt.h fdt.h)
        configure_file(/usr/include/${h} ${QUENDAY_FDT_INCLUDE}/${h} COPYONLY)
    endforeach()
    target_include_directories(kavro_kernel_flags INTERFACE
        ${PROJECT_SOURCE_DIR}/arch/arm/include ${PROJECT_SOURCE_DIR}/include/klibc)
    target_include_directories(kavro_kernel_flags SYSTEM INTERFACE ${QUENDAY_FDT_INCLUDE})
    # As an option: CMake leaves the compiler's implicit directories out of
    # the include list.
    target_compile_options(kavro_kernel_flags INTERFACE
        -nostdinc "SHELL:-isystem ${QUENDAY_CC_INCLUDE}" -ffreestanding -nostdlib -fno-pic -fno-common
        -mcpu=cortex-a15 -marm -mgeneral-regs-only -mno-unaligned-access
        -fstack-protector-strong
        -ffunction-sections -fdata-sections
        -fno-asynchronous-unwind-tables -fno-unwind-tables
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
        -Wall -Wextra -Wno-unused-parameter -O2 -g)
    target_compile_definitions(kavro_kernel_flags INTERFACE KAVRO_ARM=1)
else()
    # Portable kernel code on the host shim: the same sources, hosted, with
    # the sanitizers of the host build.
    target_include_directories(kavro_kernel_flags INTERFACE
        ${PROJECT_SOURCE_DIR}/arch/host/include)
    target_compile_options(kavro_kernel_flags INTERFACE
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
        -Wall -Wextra -Wno-unused-parameter)
    target_compile_definitions(kavro_kernel_flags INTERFACE KAVRO_HOST=1)
endif()

# kavro_library(name src...): portable kernel code, built for the ARM kernel
# and for the host shim.
function(kavro_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(${name} PUBLIC kavro_kernel_flags)
endfunction()

# kavro_arm_library(name src...): ARM-only kernel code (processor registers,
# assembly); nothing in the host build.
function(kavro_arm_library name)
    if(QUENDAY_TARGET STREQUAL "arm")
        add_library(${name} STATIC ${ARGN})
        target_link_libraries(${name} PUBLIC kavro_kernel_flags)
    endif()
endfunction()

# kavro_image(name LINKER_SCRIPT file [SOURCES src...] [LIBS lib...]
#             [ALLOW_VFP] [CHECK_WEAK])
# Links a freestanding ARM ELF "name.elf" and its raw image "name.bin", then
# checks that no VFP/NEON instruction appears outside the VFP support code.
# CHECK_WEAK (the kernel images) also fails the link on a weak reference
# left unresolved or a weak default definition kept, outside the allow-list
# of tools/check_weak_refs.py.
function(kavro_image name)
    if(NOT QUENDAY_TARGET STREQUAL "arm")
        return()
    endif()
    cmake_parse_arguments(KI "ALLOW_VFP;CHECK_WEAK" "LINKER_SCRIPT" "SOURCES;LIBS;LINK_OPTIONS" ${ARGN})
    add_executable(${name} ${KI_SOURCES})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}.elf
        LINK_DEPENDS ${KI_LINKER_SCRIPT})
    target_link_libraries(${name} PRIVATE kavro_kernel_flags
        -Wl,--whole-archive ${KI_LIBS} -Wl,--no-whole-archive
        ${QUENDAY_LIBFDT} -lgcc)
    target_link_options(${name} PRIVATE -nostdlib -static
        -Wl,--gc-sections -Wl,--build-id=none -Wl,-z,noexecstack
        -Wl,--no-warn-rwx-segments -Wl,-T,${KI_LINKER_SCRIPT}
        ${KI_LINK_OPTIONS})
    set(check ${PROJECT_SOURCE_DIR}/tools/check_no_vfp.py)
    set(weak_check)
    if(KI_CHECK_WEAK)
        set(weak_check COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/check_weak_refs.py
            --nm ${CMAKE_NM} $<TARGET_FILE:${name}> $<TARGET_OBJECTS:${name}>)
        foreach(lib ${KI_LIBS})
            list(APPEND weak_check $<TARGET_FILE:${lib}>)
        endforeach()
    endif()
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}>
                $<TARGET_FILE_DIR:${name}>/${name}.bin
        COMMAND ${Python3_EXECUTABLE} ${check} --objdump ${CMAKE_OBJDUMP}
                $<TARGET_FILE:${name}>
        ${weak_check}
        VERBATIM COMMAND_EXPAND_LISTS)
endfunction()

# kavro_test(name SOURCES src... [LIBS lib...]): a GoogleTest program run by
# ctest; host build only.
function(kavro_test name)
    if(NOT QUENDAY_TARGET STREQUAL "host")
        return()
    endif()
    cmake_parse_arguments(KT "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${KT_SOURCES})
    target_link_libraries(${name} PRIVATE ${KT_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;QUENDAY_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUENDAY_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# quenday_libfuzzer(name TARGET tgt COMMENT text SOURCES src... [KERNEL]
#                   [FLAGS flag...] [LIBS lib...] [DEPENDS file...]
#                   [TEST test-name [TEST_WRAPPER] COMMAND arg...]):
# when clang is installed, builds <binary dir>/<name> from the sources under
# libFuzzer with ASan and UBSan (KERNEL: the portable kernel code's host
# flags and headers), and registers a short run as a test; the command's
# arguments follow the fuzzer (with TEST_WRAPPER they are the whole command).
# Host build only; without clang nothing is built.
function(quenday_libfuzzer name)
    if(NOT QUENDAY_TARGET STREQUAL "host")
        return()
    endif()
    find_program(QUENDAY_CLANGXX NAMES clang++)
    if(NOT QUENDAY_CLANGXX)
        return()
    endif()
    cmake_parse_arguments(LF "KERNEL;TEST_WRAPPER" "TARGET;COMMENT;TEST" "SOURCES;FLAGS;LIBS;DEPENDS;COMMAND" ${ARGN})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
    set(flags ${LF_FLAGS})
    if(LF_KERNEL)
        list(PREPEND flags -fno-exceptions -fno-rtti -DKAVRO_HOST=1 -D__KAVRO__=1
             -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/arch/host/include)
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${QUENDAY_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                -fno-sanitize-recover=undefined ${flags} ${LF_SOURCES} -o ${out} ${LF_LIBS}
        DEPENDS ${LF_SOURCES} ${LF_DEPENDS}
        COMMENT "${LF_COMMENT}"
        VERBATIM)
    add_custom_target(${LF_TARGET} ALL DEPENDS ${out})
    if(LF_TEST)
        if(LF_TEST_WRAPPER)
            add_test(NAME ${LF_TEST} COMMAND ${LF_COMMAND})
        else()
            add_test(NAME ${LF_TEST} COMMAND ${out} ${LF_COMMAND})
        endif()
    endif()
endfunction()

# user_library(name src...) / user_program(name src... [LIBS lib...]):
# hosted user space, built for the image and for host tests alike.
add_library(quenday_user_flags INTERFACE)
target_compile_options(quenday_user_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(QUENDAY_TARGET STREQUAL "arm")
    target_compile_options(quenday_user_flags INTERFACE -mcpu=cortex-a15 -O2 -g)
endif()

function(user_library name)
    add_library(${name} STATIC ${ARGN})
    target_link_libraries(${name} PUBLIC quenday_user_flags)
endfunction()

function(user_program name)
    cmake_parse_arguments(UP "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${UP_SOURCES})
    target_link_libraries(${name} PRIVATE quenday_user_flags ${UP_LIBS})
endfunction()

# quenday_subdirs(): in a directory shared by several components, includes
# every *.cmake fragment of the directory and adds every immediate
# subdirectory that has a CMakeLists.txt. A component joins by adding its own
# fragment or subdirectory; nobody edits a shared list.
macro(quenday_subdirs)
    file(GLOB _q_frags CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
    list(SORT _q_frags)
    foreach(_q_f ${_q_frags})
        include(${_q_f})
    endforeach()
    file(GLOB _q_subs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
    list(SORT _q_subs)
    foreach(_q_s ${_q_subs})
        get_filename_component(_q_d ${_q_s} DIRECTORY)
        add_subdirectory(${_q_d})
    endforeach()
endmacro()
