# IPv4 transports and their helpers: ARP, ICMP, UDP and UDP-Lite, raw and
# ping sockets, IGMP. The packet-free rules (limiters, header checks, query
# decoding, the port search) are a library of their own that the host tests
# and the fuzzer drive directly.
set(_v4p ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_ipv4_rules
    ${_v4p}/icmp_rules.cpp ${_v4p}/igmp_query.cpp ${_v4p}/udp_portsel.cpp ${_v4p}/arp_check.cpp ${_v4p}/raw_rules.cpp)
target_link_libraries(kavro_ipv4_rules PUBLIC klib kavro_locking)

# The transports themselves, over the IPv4 layer and the routing code's
# peer records.
kavro_library(kavro_ipv4_proto
    ${_v4p}/arp.cpp ${_v4p}/icmp.cpp ${_v4p}/udp.cpp ${_v4p}/raw.cpp ${_v4p}/ping.cpp ${_v4p}/igmp.cpp
    ${_v4p}/proto_dgram.cpp)
target_compile_options(kavro_ipv4_proto PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_ipv4_proto PUBLIC kavro_ipv4 kavro_fib_trie kavro_ipv4_rules kavro_netdev kavro_net klib kavro_cred kavro_locking)

kavro_test(ipv4_rules_test SOURCES ${_v4p}/tests/icmp_rules_test.cpp ${_v4p}/tests/igmp_query_test.cpp
           ${_v4p}/tests/udp_portsel_test.cpp ${_v4p}/tests/arp_check_test.cpp ${_v4p}/tests/raw_rules_test.cpp
           ${_v4p}/tests/proto_fuzz.cpp
           LIBS kavro_ipv4_rules kavro_fib_trie)

# The receivers' header checks under libFuzzer, when clang is installed: a
# short run is a test; longer runs by hand, e.g.
# build/host/net/ipv4/ipv4_proto_fuzzer -max_total_time=600
quenday_libfuzzer(ipv4_proto_fuzzer TARGET ipv4_proto_libfuzzer KERNEL
    COMMENT "Building the IPv4 transport checks fuzzer"
    FLAGS -DIPV4_PROTO_LIBFUZZER
    SOURCES ${_v4p}/tests/proto_fuzz.cpp ${_v4p}/icmp_rules.cpp ${_v4p}/igmp_query.cpp ${_v4p}/udp_portsel.cpp
        ${_v4p}/arp_check.cpp ${_v4p}/raw_rules.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_printk.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/shim_kmalloc.cpp
        ${PROJECT_SOURCE_DIR}/arch/host/shim/kernel_env.cpp ${PROJECT_SOURCE_DIR}/arch/host/shim/jiffies.cpp
    TEST ipv4_proto_fuzz_short COMMAND -runs=200000 -seed=1 -max_len=512)
