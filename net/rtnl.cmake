# Routing netlink (the handler table, link messages, the link watcher),
# IPv4 interface addresses and ethtool (the device ioctl and the generic
# netlink family). Portable: the host tests drive them through real
# netlink sockets and devices of the device core.
set(_rt ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_rtnl
    ${_rt}/core/rtnetlink.cpp ${_rt}/core/rtnl_link.cpp ${_rt}/core/rtnl_stats.cpp ${_rt}/core/net_nsid.cpp ${_rt}/core/link_watch.cpp ${_rt}/ipv4/devinet.cpp
    ${_rt}/ethtool/common.cpp ${_rt}/ethtool/ioctl.cpp ${_rt}/ethtool/netlink.cpp)
target_compile_options(kavro_rtnl PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_rtnl PUBLIC kavro_netdev kavro_net klib kavro_cred kavro_locking)
# The device core sends its link messages through routing netlink.
target_link_libraries(kavro_netdev PUBLIC kavro_rtnl)

kavro_test(rtnl_test SOURCES ${_rt}/tests/rtnetlink_test.cpp ${_rt}/tests/rtnl_link_test.cpp ${_rt}/tests/rtnl_test_env.cpp
           ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_rtnl kavro_netdev kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread
                kavro_smp kavro_char kavro_printk kavro_host_sched)
if(TARGET rtnl_test)
    target_compile_options(rtnl_test PRIVATE -Wno-missing-field-initializers)
endif()

# The socket layer's settings, which the kernel keeps with its sysctl tables.
if(TARGET rtnl_test)
    target_sources(rtnl_test PRIVATE ${_rt}/tests/net_settings_env.cpp)
endif()
