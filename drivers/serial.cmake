# The serial core, the 8250/16550 port code (portable: tested on the host
# on a register model) and the drivers of the PL011 and 8250 UARTs.
kavro_library(kavro_serial_core tty/serial/serial_core.cpp)
target_link_libraries(kavro_serial_core PUBLIC kavro_printk kavro_locking)
kavro_library(kavro_8250_port tty/serial/8250/8250_port.cpp)
target_link_libraries(kavro_8250_port PUBLIC kavro_serial_core)
kavro_arm_library(kavro_serial tty/serial/amba-pl011.cpp tty/serial/8250/8250_core.cpp)
if(TARGET kavro_serial)
    target_compile_options(kavro_serial PRIVATE -Wno-missing-field-initializers)
    target_link_libraries(kavro_serial PUBLIC kavro_8250_port kavro_serial_core)
endif()
target_compile_options(kavro_serial_core PRIVATE -Wno-missing-field-initializers)

kavro_test(serial_test SOURCES tty/serial/serial_core_test.cpp tty/serial/8250/8250_port_test.cpp
    tty/serial/fake_tty_test.cpp LIBS kavro_8250_port kavro_serial_core kavro_kthread kavro_locking kavro_host_sched)
if(TARGET serial_test)
    target_compile_options(serial_test PRIVATE -Wno-missing-field-initializers)
endif()
