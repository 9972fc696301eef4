# Sockets: buffers, the protocol-side record and its options, control
# messages, the socket layer and its calls, local sockets and netlink. All
# portable: the host tests run the families through their kernel entries.
set(_net ${CMAKE_CURRENT_LIST_DIR})
kavro_library(kavro_net
    ${_net}/core/skbuff.cpp ${_net}/core/sock.cpp ${_net}/core/scm.cpp ${_net}/socket.cpp
    ${_net}/unix/names.cpp ${_net}/unix/garbage.cpp ${_net}/unix/af_unix.cpp
    ${_net}/netlink/af_netlink.cpp ${_net}/netlink/genetlink.cpp ${_net}/netlink/rcv.cpp
    ${_net}/stand_ins_sockets.cpp)
target_compile_options(kavro_net PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_net PUBLIC kavro_fs klib kavro_cred kavro_locking)

kavro_test(net_test SOURCES ${_net}/tests/skbuff_test.cpp ${_net}/tests/unix_names_test.cpp
           ${_net}/tests/scm_test.cpp ${_net}/tests/netlink_test.cpp ${_net}/tests/unix_socket_test.cpp
           ${_net}/tests/sockopt_test.cpp ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp
           LIBS kavro_net kavro_exec_core kavro_fs kavro_pagecache kavro_rcu kavro_kthread kavro_host_sched)
if(TARGET net_test)
    target_compile_options(net_test PRIVATE -Wno-missing-field-initializers)
endif()
