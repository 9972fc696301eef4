// For host tests with real threads: waits, bounded, until a condition holds.
#pragma once

#include <chrono>
#include <thread>

template <class F> bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
