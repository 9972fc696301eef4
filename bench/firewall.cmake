# The firewall compiler on a 1,000-rule configuration against nft checking
# its output, same run (cmake --build DIR --target firewall_bench);
# meaningful in the optimised build of `make bench` (build/bench, configured
# with -DQUENDAY_SANITIZE=OFF).
if(QUENDAY_TARGET STREQUAL "host")
    add_custom_target(firewall_bench
        COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/firewall/run.py ${CMAKE_BINARY_DIR}/userland/firewall/kesm4
        DEPENDS kesm4
        USES_TERMINAL)
endif()
