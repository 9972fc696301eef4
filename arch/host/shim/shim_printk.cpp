// The host shim's printing: every message goes into the shim's buffer
// (host_printk_output). An object of its own in the shim library, so that a
// test that links the kernel's log buffer gets that one instead.
#include <kavro/printk.h>

#include "shim_internal.h"

#include <cstdio>

extern "C" {

int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    host_log_append(buf);
    return n;
}

int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

} // extern "C"
