# The network device core: devices, their receive and transmit paths,
# NAPI and the backlog, Ethernet, the loop-back device, name spaces' device
# state, sysfs and proc files. Portable: the host tests drive it through
# its entries.
set(_nc ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_netdev
    ${_nc}/core/dev.cpp ${_nc}/core/dev_rx.cpp ${_nc}/core/dev_xmit.cpp ${_nc}/core/dev_addr_lists.cpp
    ${_nc}/core/gro.cpp ${_nc}/core/flow_dissector.cpp ${_nc}/core/net-sysfs.cpp
    ${_nc}/core/sysctl_net_core.cpp ${_nc}/core/net-procfs.cpp ${_nc}/core/dev_ioctl.cpp ${_nc}/core/neighbour.cpp
    ${_nc}/ethernet/eth.cpp ${_nc}/ethernet/eth_of.cpp ${PROJECT_SOURCE_DIR}/drivers/net/loopback.cpp)
target_compile_options(kavro_netdev PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_netdev PUBLIC kavro_net kavro_of kavro_procfs_core kavro_fs klib kavro_cred kavro_locking)

kavro_test(netdev_test SOURCES ${_nc}/core/tests/netdev_test.cpp ${_nc}/core/tests/neighbour_test.cpp
           ${_nc}/ethernet/tests/eth_test.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_netdev kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread
                kavro_smp kavro_char kavro_sysctl kavro_printk kavro_host_sched)
if(TARGET netdev_test)
    target_compile_options(netdev_test PRIVATE -Wno-missing-field-initializers)
endif()
