# Configuration parse and commit throughput against a plain read.
if(QUENDAY_TARGET STREQUAL "host")
    user_program(vek_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vek/vek_bench.cpp LIBS libvek)
endif()
