# IPv4 routing: the FIB trie and route-information records (portable, no
# device or socket needs), then the tables, rules, nexthop objects and the
# route lookups on top of the device core and routing netlink.
set(_ro ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_fib_trie ${_ro}/ipv4/fib_trie.cpp ${_ro}/ipv4/fib_semantics.cpp ${_ro}/ipv4/inetpeer.cpp ${_ro}/ipv4/nexthop_grp.cpp)
target_compile_options(kavro_fib_trie PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_fib_trie PUBLIC klib)

kavro_test(fib_trie_test SOURCES ${_ro}/ipv4/tests/fib_trie_test.cpp ${_ro}/ipv4/tests/inetpeer_test.cpp
                         ${_ro}/ipv4/tests/nexthop_grp_test.cpp
                         ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_fib_trie kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_smp kavro_char kavro_printk
                kavro_host_sched)

# The tables of the name spaces, their routing-netlink requests and /proc
# files, policy rules, nexthop objects and the lookups. The address code
# starts them, so routing netlink and these link each other.
kavro_library(kavro_fib
    ${_ro}/ipv4/fib_frontend.cpp ${_ro}/ipv4/fib_rules.cpp ${_ro}/ipv4/nexthop.cpp ${_ro}/ipv4/route.cpp ${_ro}/ipv4/route_dst.cpp
    ${_ro}/ipv4/devinet_netconf.cpp ${_ro}/ipv4/ipmr.cpp)
target_compile_options(kavro_fib PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_fib PUBLIC kavro_fib_trie kavro_ipv4 kavro_rtnl kavro_netdev kavro_net kavro_procfs_core klib)

# The tables through the routing socket, with the IPv4 layer under them.
kavro_test(fib_netlink_test SOURCES ${_ro}/ipv4/tests/fib_netlink_test.cpp ${_ro}/tests/rtnl_test_env.cpp
                                    ${_ro}/tests/net_settings_env.cpp
                                    ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_ipv4_proto kavro_ipv4_rules kavro_fib kavro_ipv4 kavro_ipv4_proto kavro_fib kavro_fib_trie kavro_rtnl kavro_netfilter_pernet
                kavro_netdev kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_smp
                kavro_char kavro_sysctl kavro_printk kavro_host_sched)
if(TARGET fib_netlink_test)
    target_compile_options(fib_netlink_test PRIVATE -Wno-missing-field-initializers)
endif()
