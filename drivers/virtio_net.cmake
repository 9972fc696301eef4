# The virtio network driver (drivers/net/virtio_net.cpp), on the virtio
# bus and the network device core.
kavro_library(kavro_virtio_net ${CMAKE_CURRENT_LIST_DIR}/net/virtio_net.cpp)
target_compile_options(kavro_virtio_net PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_virtio_net PUBLIC kavro_virtio kavro_netdev kavro_kthread)

kavro_test(virtio_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/virtio_net_test.cpp
           ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_virtio_net kavro_virtio kavro_netdev kavro_net kavro_base kavro_sysfs kavro_exec_core kavro_fs
                kavro_pagecache kavro_rcu kavro_kthread kavro_smp kavro_char kavro_printk kavro_host_sched)
if(TARGET virtio_net_test)
    target_compile_options(virtio_net_test PRIVATE -Wno-missing-field-initializers)
endif()

# The system test's probe: ARP through a packet socket (a static armhf
# program for the test's archive).
if(QUENDAY_TARGET STREQUAL "arm")
    add_executable(virtio_net_arp_probe ${CMAKE_CURRENT_LIST_DIR}/net/tests/arp_probe.cpp)
    target_compile_options(virtio_net_arp_probe PRIVATE -mcpu=cortex-a15 -O2 -Wall -Wextra)
    target_link_options(virtio_net_arp_probe PRIVATE -static)
endif()
