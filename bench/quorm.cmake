# Interpreter timings against lua5.4 and python3 (cmake --build DIR --target
# quorm_bench); meaningful in the optimised build of `make bench`
# (build/bench, configured with -DQUENDAY_SANITIZE=OFF).
if(QUENDAY_TARGET STREQUAL "host")
    add_custom_target(quorm_bench
        COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/quorm/run.sh $<TARGET_FILE:quorm_cli>
        DEPENDS quorm_cli
        USES_TERMINAL)
endif()
