// What the objects of the host shim share.
#pragma once

// Adds a text to the buffer that host_printk_output returns.
void host_log_append(const char *text);
// False when the test asked allocations to fail from now on.
bool host_may_allocate();
