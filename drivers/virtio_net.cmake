# The virtio network driver (drivers/net/virtio_net.cpp), on the virtio
# bus and the network device core.
kavro_library(kavro_virtio_net ${CMAKE_CURRENT_LIST_DIR}/net/virtio_net.cpp)
target_compile_options(kavro_virtio_net PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_virtio_net PUBLIC kavro_virtio kavro_netdev kavro_kthread)

kavro_test(virtio_net_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/net/virtio_net_test.cpp LIBS kavro_kernel_flags)
