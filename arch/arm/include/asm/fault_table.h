// The long-descriptor fault status table: one row per status code (the low
// six bits of DFSR/IFSR), {handler, signal, signal code, name}. Listed once
// here so that the host build checks the rows the kernel links.
#pragma once


// X(handler, signal, code, name), in status-code order 0..63.
#define FSR_INFO_ROWS(X)                                                                    \
    X(do_bad, 7, 0, "unknown 0")                                                            \
    X(do_bad, 7, 0, "unknown 1")                                                            \
    X(do_bad, 7, 0, "unknown 2")                                                            \
    X(do_bad, 7, 0, "unknown 3")                                                            \
    X(do_bad, 11, 1, "reserved translation fault")                                          \
    X(do_translation_fault, 11, 1, "level 1 translation fault")                             \
    X(do_translation_fault, 11, 1, "level 2 translation fault")                             \
    X(do_page_fault, 11, 1, "level 3 translation fault")                                    \
    X(do_bad, 11, 2, "reserved access flag fault")                                          \
    X(do_bad, 11, 2, "level 1 access flag fault")                                           \
    X(do_page_fault, 11, 2, "level 2 access flag fault")                                    \
    X(do_page_fault, 11, 2, "level 3 access flag fault")                                    \
    X(do_bad, 11, 2, "reserved permission fault")                                           \
    X(do_bad, 11, 2, "level 1 permission fault")                                            \
    X(do_page_fault, 11, 2, "level 2 permission fault")                                     \
    X(do_page_fault, 11, 2, "level 3 permission fault")                                     \
    X(do_bad, 7, 0, "synchronous external abort")                                           \
    X(do_bad, 7, 0, "asynchronous external abort")                                          \
    X(do_bad, 7, 0, "unknown 18")                                                           \
    X(do_bad, 7, 0, "unknown 19")                                                           \
    X(do_bad, 7, 0, "synchronous abort (translation table walk)")                           \
    X(do_bad, 7, 0, "synchronous abort (translation table walk)")                           \
    X(do_bad, 7, 0, "synchronous abort (translation table walk)")                           \
    X(do_bad, 7, 0, "synchronous abort (translation table walk)")                           \
    X(do_bad, 7, 0, "synchronous parity error")                                             \
    X(do_bad, 7, 0, "asynchronous parity error")                                            \
    X(do_bad, 7, 0, "unknown 26")                                                           \
    X(do_bad, 7, 0, "unknown 27")                                                           \
    X(do_bad, 7, 0, "synchronous parity error (translation table walk")                     \
    X(do_bad, 7, 0, "synchronous parity error (translation table walk")                     \
    X(do_bad, 7, 0, "synchronous parity error (translation table walk")                     \
    X(do_bad, 7, 0, "synchronous parity error (translation table walk")                     \
    X(do_bad, 7, 0, "unknown 32")                                                           \
    X(do_bad, 7, 1, "alignment fault")                                                      \
    X(do_bad, 7, 0, "debug event")                                                          \
    X(do_bad, 7, 0, "unknown 35")                                                           \
    X(do_bad, 7, 0, "unknown 36")                                                           \
    X(do_bad, 7, 0, "unknown 37")                                                           \
    X(do_bad, 7, 0, "unknown 38")                                                           \
    X(do_bad, 7, 0, "unknown 39")                                                           \
    X(do_bad, 7, 0, "unknown 40")                                                           \
    X(do_bad, 7, 0, "unknown 41")                                                           \
    X(do_bad, 7, 0, "unknown 42")                                                           \
    X(do_bad, 7, 0, "unknown 43")                                                           \
    X(do_bad, 7, 0, "unknown 44")                                                           \
    X(do_bad, 7, 0, "unknown 45")                                                           \
    X(do_bad, 7, 0, "unknown 46")                                                           \
    X(do_bad, 7, 0, "unknown 47")                                                           \
    X(do_bad, 7, 0, "unknown 48")                                                           \
    X(do_bad, 7, 0, "unknown 49")                                                           \
    X(do_bad, 7, 0, "unknown 50")                                                           \
    X(do_bad, 7, 0, "unknown 51")                                                           \
    X(do_bad, 7, 0, "implementation fault (lockdown abort)")                                \
    X(do_bad, 7, 0, "unknown 53")                                                           \
    X(do_bad, 7, 0, "unknown 54")                                                           \
    X(do_bad, 7, 0, "unknown 55")                                                           \
    X(do_bad, 7, 0, "unknown 56")                                                           \
    X(do_bad, 7, 0, "unknown 57")                                                           \
    X(do_bad, 7, 0, "implementation fault (coprocessor abort)")                             \
    X(do_bad, 7, 0, "unknown 59")                                                           \
    X(do_bad, 7, 0, "unknown 60")                                                           \
    X(do_bad, 7, 0, "unknown 61")                                                           \
    X(do_bad, 7, 0, "unknown 62")                                                           \
    X(do_bad, 7, 0, "unknown 63")
