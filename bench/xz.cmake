# Throughput of the kernel's XZ decoder against xz -d on the same payload.
# Built without the sanitizers of the host build, so that it measures the
# decoder rather than the checks.
if(QUENDAY_TARGET STREQUAL "host")
    add_executable(xz_bench ${CMAKE_CURRENT_SOURCE_DIR}/xz_bench.cpp ${KAVRO_XZ_SOURCES})
    target_include_directories(xz_bench PRIVATE ${PROJECT_SOURCE_DIR}/include
        ${PROJECT_SOURCE_DIR}/arch/host/include)
    target_compile_definitions(xz_bench PRIVATE KAVRO_HOST=1)
    target_compile_options(xz_bench PRIVATE -O2 -fno-sanitize=all)
    target_link_options(xz_bench PRIVATE -fno-sanitize=all)
endif()
