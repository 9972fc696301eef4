# The kernel library's containers and object model: netlink attributes, the
# ID allocators and trees, kobjects and uevents.
kavro_library(klib
    klib_common.cpp
    nlattr.cpp
    rbtree.cpp
    xarray.cpp
    radix_tree.cpp
    idr.cpp
    klist.cpp
    kobject.cpp
    kobject_uevent.cpp
    assoc_array.cpp)

kavro_test(nlattr_test SOURCES nlattr_test.cpp nlattr_fuzz.cpp LIBS klib)
kavro_test(rbtree_test SOURCES rbtree_test.cpp LIBS klib)
kavro_test(xarray_test SOURCES xarray_test.cpp LIBS klib)
kavro_test(kobject_test SOURCES kobject_test.cpp LIBS klib)
kavro_test(assoc_array_test SOURCES assoc_array_test.cpp LIBS klib)

# The attribute parser under libFuzzer, when clang is installed: a short run
# is a test; longer runs are by hand, e.g.
#   build/host/lib/nlattr_fuzzer -max_total_time=600
if(QUENDAY_TARGET STREQUAL "host")
    find_program(QUENDAY_CLANGXX NAMES clang++)
    if(QUENDAY_CLANGXX)
        set(_nlf_out ${CMAKE_CURRENT_BINARY_DIR}/nlattr_fuzzer)
        set(_nlf_src ${CMAKE_CURRENT_SOURCE_DIR}/nlattr_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/nlattr.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/klib_common.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim.cpp
            ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_printk.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_kmalloc.cpp
            ${PROJECT_SOURCE_DIR}/arch/host/shim/kernel_env.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/jiffies.cpp)
        add_custom_command(OUTPUT ${_nlf_out}
            COMMAND ${QUENDAY_CLANGXX} -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined
                    -fno-sanitize-recover=undefined -fno-exceptions -fno-rtti
                    -DKAVRO_HOST=1 -D__KAVRO__=1 -DNLATTR_LIBFUZZER
                    -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/arch/host/include
                    ${_nlf_src} -o ${_nlf_out}
            DEPENDS ${_nlf_src}
            COMMENT "Building the attribute parser fuzzer"
            VERBATIM)
        add_custom_target(nlattr_libfuzzer ALL DEPENDS ${_nlf_out})
        add_test(NAME nlattr_fuzz_short COMMAND ${_nlf_out} -runs=400000 -seed=1 -max_len=1024)
    endif()
endif()
