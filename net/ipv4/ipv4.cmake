# The IPv4 layer: the inet family and its protocol registration, receive,
# forwarding, transmit, fragments and reassembly, options, socket options,
# the net.ipv4 settings and the statistics files. Portable: the host tests
# drive it through its entries and the device core's loop-back device.
set(_v4 ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_ipv4
    ${_v4}/af_inet.cpp ${_v4}/af_inet_offload.cpp ${_v4}/tcp_offload_ipv4.cpp ${_v4}/checksum.cpp ${_v4}/ip_input.cpp ${_v4}/ip_forward.cpp ${_v4}/ip_output.cpp
    ${_v4}/ip_fragment.cpp ${_v4}/ip_options.cpp ${_v4}/ip_sockglue.cpp ${_v4}/sysctl_net_ipv4.cpp ${_v4}/proc.cpp)
target_compile_options(kavro_ipv4 PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_ipv4 PUBLIC kavro_rtnl kavro_netdev kavro_netfilter kavro_net klib kavro_cred kavro_locking kavro_tcp)

# Host tests: the portable parts through their entries, with the routing
# code and the transports under them.
kavro_test(ipv4_test SOURCES ${_v4}/tests/ipv4_test.cpp ${_v4}/tests/af_inet_test.cpp ${_v4}/tests/ipv4_fuzz.cpp ${_v4}/tests/ipv4_test_env.cpp
           ${PROJECT_SOURCE_DIR}/net/tests/rtnl_test_env.cpp ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp
           ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_ipv4_proto kavro_ipv4_rules kavro_fib kavro_ipv4 kavro_ipv4_proto kavro_fib kavro_fib_trie kavro_rtnl kavro_netdev kavro_procfs_core
                kavro_netfilter_pernet kavro_netfilter kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu
                kavro_kthread kavro_smp kavro_char kavro_sysctl kavro_printk kavro_host_sched)
if(TARGET ipv4_test)
    target_compile_options(ipv4_test PRIVATE -Wno-missing-field-initializers)
endif()

# The option compiler under libFuzzer, when clang is installed: a short run
# is a test; longer runs by hand, e.g.
# build/host/net/ipv4/ipv4_options_fuzzer -max_total_time=600
quenday_libfuzzer(ipv4_options_fuzzer TARGET ipv4_options_libfuzzer KERNEL
    COMMENT "Building the IPv4 option compiler fuzzer"
    FLAGS -DIPV4_LIBFUZZER
    SOURCES ${_v4}/tests/ipv4_fuzz.cpp ${_v4}/ip_options.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_printk.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_kmalloc.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/kernel_env.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/jiffies.cpp
    TEST ipv4_options_fuzz_short COMMAND -runs=200000 -seed=1 -max_len=64)
