# Sockets: buffers, the protocol-side record and its options, control
# messages, the socket layer and its calls, local sockets and netlink. All
# portable: the host tests run the families through their kernel entries.
set(_net ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_net
    ${_net}/core/skbuff.cpp ${_net}/core/sock.cpp ${_net}/core/net_namespace.cpp ${_net}/core/scm.cpp ${_net}/core/scm_parse.cpp ${_net}/socket.cpp
    ${_net}/unix/names.cpp ${_net}/unix/proc_line.cpp ${_net}/unix/garbage.cpp ${_net}/unix/af_unix.cpp
    ${_net}/netlink/af_netlink.cpp ${_net}/netlink/genetlink.cpp ${_net}/netlink/rcv.cpp ${_net}/netlink/walk.cpp)
target_compile_options(kavro_net PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_net PUBLIC kavro_procfs_core kavro_fs klib kavro_cred kavro_locking)

kavro_test(net_test SOURCES ${_net}/tests/skbuff_test.cpp ${_net}/tests/unix_names_test.cpp
           ${_net}/tests/scm_test.cpp ${_net}/tests/netlink_test.cpp ${_net}/tests/unix_socket_test.cpp
           ${_net}/tests/sockopt_test.cpp ${_net}/tests/accept_netns_test.cpp ${_net}/tests/parsers_fuzz.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_host_sched)
if(TARGET net_test)
    target_compile_options(net_test PRIVATE -Wno-missing-field-initializers)
endif()

# The control-message, local-address and netlink-framing parsers under
# libFuzzer, when clang is installed: a short run is a test; longer runs by
# hand, e.g. build/host/net/net_parsers_fuzzer -max_total_time=600
quenday_libfuzzer(net_parsers_fuzzer TARGET net_parsers_libfuzzer KERNEL
    COMMENT "Building the socket parsers fuzzer"
    FLAGS -DNET_PARSERS_LIBFUZZER
    SOURCES ${_net}/tests/parsers_fuzz.cpp ${_net}/core/scm_parse.cpp ${_net}/unix/names.cpp ${_net}/netlink/walk.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_printk.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_kmalloc.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/kernel_env.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/jiffies.cpp
    TEST net_parsers_fuzz_short COMMAND -runs=200000 -seed=1 -max_len=512)
