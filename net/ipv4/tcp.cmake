# TCP over IPv4: the connection tables and time-wait, the state machine
# and its timers, SYN cookies, congestion control (reno, cubic), metrics,
# Fast Open, RACK and rate samples, the ULP registry, and the IPv4 glue
# for IPsec handlers, re-routing and congestion-control programs.
# Portable: the host tests drive it with segment scripts on a fake clock.
set(_tcp ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_tcp
    ${_tcp}/tcp.cpp ${_tcp}/tcp_mem.cpp ${_tcp}/tcp_input.cpp ${_tcp}/tcp_output.cpp ${_tcp}/tcp_timer.cpp ${_tcp}/tcp_ipv4.cpp
    ${_tcp}/tcp_minisocks.cpp ${_tcp}/inet_hashtables.cpp ${_tcp}/syncookies.cpp ${_tcp}/tcp_cong.cpp
    ${_tcp}/tcp_cubic.cpp ${_tcp}/tcp_metrics.cpp ${_tcp}/tcp_metrics_nl.cpp ${_tcp}/tcp_fastopen.cpp ${_tcp}/tcp_ulp.cpp
    ${_tcp}/tcp_recovery.cpp ${_tcp}/tcp_rate.cpp ${_tcp}/tcp_proc.cpp ${_tcp}/tcp_mib.cpp ${_tcp}/tcp_offload.cpp ${_tcp}/xfrm4_protocol.cpp
    ${_tcp}/bpf_tcp_ca.cpp)
target_compile_options(kavro_tcp PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_tcp PUBLIC kavro_net klib kformat kavro_params)

# TCP in the inet family: the transport record, protocol 6 and the
# address-family operations over the IPv4 layer; the kernel image links it
# with the IPv4 layer (tcp_v4_init from the family's start-up). Beside it
# the IPv4 side of the glue: IPsec handlers in the protocol table,
# ESP-in-UDP receive and the re-route of filtered packets.
kavro_library(kavro_tcp_ipv4 ${_tcp}/tcp_ipv4_proto.cpp ${_tcp}/ipv4_glue.cpp)
target_compile_options(kavro_tcp_ipv4 PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_tcp_ipv4 PUBLIC kavro_tcp kavro_ipv4 kavro_ipv4_proto)

kavro_test(tcp_test SOURCES ${_tcp}/tests/tcp_script.cpp ${_tcp}/tests/tcp_state_test.cpp
           ${_tcp}/tests/tcp_math_test.cpp ${_tcp}/tests/tcp_parts_test.cpp ${_tcp}/tests/tcp_input_fuzz.cpp
           ${_tcp}/tests/tcp_recovery_test.cpp ${_tcp}/tests/tcp_info_test.cpp ${_tcp}/tests/tcp_progress_test.cpp ${_tcp}/tests/tcp_sndbuf_test.cpp
           ${_tcp}/tests/tcp_output_offload_test.cpp ${_tcp}/tests/tcp_mem_test.cpp ${_tcp}/tests/tcp_push_test.cpp
           ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp ${_tcp}/checksum.cpp
           ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_tcp kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_host_sched)
if(TARGET tcp_test)
    target_compile_options(tcp_test PRIVATE -Wno-missing-field-initializers)
endif()

# The same through the host's IPv4 layer and socket calls.
kavro_test(tcp_inet_test SOURCES ${_tcp}/tests/tcp_inet_test.cpp ${_tcp}/tests/tcp_offload_test.cpp ${_tcp}/tests/tcp_tw_reuse_test.cpp ${_tcp}/tests/ipv4_test_env.cpp
           ${PROJECT_SOURCE_DIR}/net/tests/rtnl_test_env.cpp ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp
           ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_tcp_ipv4 kavro_tcp kavro_ipv4_proto kavro_ipv4_rules kavro_fib kavro_ipv4 kavro_ipv4_proto kavro_fib kavro_fib_trie kavro_rtnl kavro_procfs_core
                kavro_netdev kavro_netfilter_pernet kavro_netfilter kavro_net kavro_exec_core kavro_fs kavro_pagecache
                kavro_rcu kavro_kthread kavro_smp kavro_char kavro_sysctl kavro_printk kavro_host_sched)
if(TARGET tcp_inet_test)
    target_compile_options(tcp_inet_test PRIVATE -Wno-missing-field-initializers)
endif()

# The connection tables on their own: sizes, end markers, listener scores,
# walkers; and readers racing writers with the real grace periods (its own
# program: the grace-period kthread it starts runs to the end).
kavro_test(tcp_hash_test SOURCES ${_tcp}/tests/inet_hash_test.cpp ${_tcp}/tests/tcp_script.cpp ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp
           ${_tcp}/checksum.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_tcp kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_host_sched)
kavro_test(tcp_hash_race_test SOURCES ${_tcp}/tests/inet_hash_race_test.cpp ${_tcp}/tests/tcp_script.cpp ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp
           ${_tcp}/checksum.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_tcp kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_host_sched)
foreach(_t tcp_hash_test tcp_hash_race_test)
    if(TARGET ${_t})
        target_compile_options(${_t} PRIVATE -Wno-missing-field-initializers)
    endif()
endforeach()
# The parameter files under /sys/module, CUBIC's among them, on the host's
# sysfs.
kavro_test(tcp_params_test SOURCES ${_tcp}/tests/tcp_params_test.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           ${PROJECT_SOURCE_DIR}/net/tests/net_settings_env.cpp ${_tcp}/checksum.cpp
           LIBS kavro_params_sysfs kavro_tcp kavro_net kavro_sysfs kavro_exec_core kavro_fs kavro_pagecache kavro_rcu
                kavro_kthread kavro_cred kavro_host_sched)
if(TARGET tcp_params_test)
    target_compile_options(tcp_params_test PRIVATE -Wno-missing-field-initializers)
endif()
