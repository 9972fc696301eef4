# The log store, consoles, rate limits and the command-line walker;
# portable. The panic routine needs the architecture's halt.
kavro_library(kavro_printk printk/printk.cpp params.cpp)
target_link_libraries(kavro_printk PUBLIC kformat)
kavro_arm_library(kavro_panic panic.cpp)

kavro_test(kavro_printk_test SOURCES printk/printk_test.cpp LIBS kavro_printk)
