// The terminal core the serial tests run against (fake_tty_test.cpp).
#pragma once

// The C++ library first: the kernel headers' macros must not reach it.
#include <vector>

#include <kavro/tty_driver.h>
#include <kavro/tty_flip.h>

struct FakeTty {
    std::vector<u8> chars;
    std::vector<u8> flags;
    std::vector<u8> sysrq_keys;
    std::vector<unsigned int> registered_lines;
    size_t limit = 1u << 20; // the flip buffer's room
    int pushes = 0;
    int wakeups = 0;
    bool fail_alloc = false;
    int register_result = 0;
    tty_driver driver{};
    void reset();
};

extern FakeTty fake_tty;
