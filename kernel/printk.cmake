# The log store, consoles, rate limits and the command-line walker;
# portable. The panic routine needs the architecture's halt. The walker
# and the typed parameter operations are a library of their own, so that
# code with module parameters links them without the log store.
kavro_library(kavro_params params.cpp)
target_link_libraries(kavro_params PUBLIC kformat)
# Their files under /sys/module, and the start-up step that makes them for
# the built-in parameters.
kavro_library(kavro_params_sysfs params_sysfs.cpp)
target_compile_options(kavro_params_sysfs PRIVATE -Wno-missing-field-initializers)
target_link_libraries(kavro_params_sysfs PUBLIC kavro_params kavro_sysfs kavro_locking)
kavro_arm_library(kavro_params_sysfs_kernel params_sysfs_init.cpp)
if(TARGET kavro_params_sysfs_kernel)
    target_link_libraries(kavro_params_sysfs_kernel PUBLIC kavro_params_sysfs)
endif()
kavro_library(kavro_printk printk/printk.cpp)
target_link_libraries(kavro_printk PUBLIC kformat kavro_params)
# The syslog call and the reader position it shares with /proc/kmsg.
kavro_library(kavro_syslog printk/syslog.cpp)
target_link_libraries(kavro_syslog PUBLIC kavro_printk kavro_cred kavro_locking)
kavro_arm_library(kavro_panic panic.cpp)

kavro_test(kavro_printk_test SOURCES printk/printk_test.cpp LIBS kavro_printk)
kavro_test(kavro_syslog_test SOURCES printk/syslog_test.cpp LIBS kavro_syslog kavro_printk kavro_cred kavro_host_sched)
