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
quenday_libfuzzer(nlattr_fuzzer TARGET nlattr_libfuzzer KERNEL
    COMMENT "Building the attribute parser fuzzer"
    FLAGS -DNLATTR_LIBFUZZER
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nlattr_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/nlattr.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/klib_common.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_printk.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_kmalloc.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/kernel_env.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/jiffies.cpp
    TEST nlattr_fuzz_short COMMAND -runs=400000 -seed=1 -max_len=1024)
