# Crypto throughput against references measured in the same run (host
# only, without sanitizers).
if(QUENDAY_TARGET STREQUAL "host")
    file(GLOB _crypto_bench_srcs ${PROJECT_SOURCE_DIR}/crypto/*.cpp)
    list(FILTER _crypto_bench_srcs EXCLUDE REGEX "/lzo\\.cpp$")
    add_executable(crypto_bench crypto_bench.cpp ${_crypto_bench_srcs})
    target_link_libraries(crypto_bench PRIVATE kavro_kernel_flags)
    target_compile_options(crypto_bench PRIVATE -O2 -fno-sanitize=all -Wno-missing-field-initializers)
endif()
