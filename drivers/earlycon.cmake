# The early consoles (PL011, 8250 family) and their parameters; the
# register access is mapped through the architecture's early mapping.
kavro_library(kavro_earlycon tty/serial/earlycon.cpp tty/serial/earlycon_table.cpp
    tty/serial/earlycon_ports.cpp)
target_link_libraries(kavro_earlycon PUBLIC kavro_printk)
