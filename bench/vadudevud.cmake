# blobmsg and JSON conversion throughput against json-c's own parser.
if(QUENDAY_TARGET STREQUAL "host")
    user_program(vadudevud_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vadudevud/blobmsg_bench.cpp LIBS vadudevud_json)
endif()
