// Copies between the kernel and the calling task's user memory. Each
// routine checks the range against the user limit first; a fault on a user
// address is handled like a user fault and, if it cannot be satisfied, the
// copy stops short instead of oopsing.
#pragma once

#include <kavro/errno.h>
#include <kavro/types.h>

#ifndef __user
#define __user
#endif

extern "C" {
// Whether [addr, addr + size) lies below the user limit without wrapping.
bool access_ok(const void __user *addr, unsigned long size);
// The number of bytes NOT copied (0 on success).
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);
// The length copied (without the zero), `count` when no zero came within
// it, or -EFAULT.
long strncpy_from_user(char *dst, const char __user *src, long count);
// The length including the zero, 0 on a fault, more than n when no zero
// came within n.
long strnlen_user(const char __user *s, long n);
}

// get_user/put_user: 0 or -EFAULT.
template <typename T, typename P> static inline int get_user_value(T &x, const P __user *ptr)
{
    P v;
    if (copy_from_user(&v, ptr, sizeof v)) {
        x = T();
        return -EFAULT;
    }
    x = (T)v;
    return 0;
}
template <typename T, typename P> static inline int put_user_value(T x, P __user *ptr)
{
    P v = (P)x;
    return copy_to_user(ptr, &v, sizeof v) ? -EFAULT : 0;
}
#define get_user(x, ptr) get_user_value((x), (ptr))
#define put_user(x, ptr) put_user_value((x), (ptr))
