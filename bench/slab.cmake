# Object-allocator throughput against the host's malloc in the same run.
if(QUENDAY_TARGET STREQUAL "host")
    add_executable(slab_bench ${CMAKE_CURRENT_LIST_DIR}/slab_bench.cpp
        ${PROJECT_SOURCE_DIR}/mm/test_arena.cpp ${PROJECT_SOURCE_DIR}/mm/slab_common.cpp)
    target_include_directories(slab_bench PRIVATE ${PROJECT_SOURCE_DIR}/mm)
    target_link_libraries(slab_bench PRIVATE kavro_mm)
endif()
