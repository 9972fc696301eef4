// What the host shim offers unit tests on top of the kernel interfaces.
#pragma once

#include <string>

// Everything printed through printk since the last clear, record by record,
// each with its level prefix as passed.
std::string host_printk_output();
void host_printk_clear();
// Makes the next n kmalloc-family calls of the shim succeed and every later
// one fail (n < 0: never fail). For tests of out-of-memory paths.
void host_kmalloc_fail_after(long n);
