// User copies on the host: tests hand the calls ordinary host pointers, so
// a "user" address is any non-null one; a null pointer stands for an
// unmapped address and the copy fails as it would on a fault.
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {

bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = (unsigned long)addr;
    return addr != nullptr && a + size >= a;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(to, n))
        return n;
    memcpy(to, from, n);
    return 0;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(to, n))
        return n;
    memset(to, 0, n);
    return 0;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    if (count <= 0)
        return 0;
    if (!src)
        return -EFAULT;
    for (long i = 0; i < count; i++) {
        dst[i] = src[i];
        if (!dst[i])
            return i;
    }
    return count;
}

long strnlen_user(const char __user *s, long n)
{
    if (n <= 0 || !s)
        return 0;
    for (long i = 0; i < n; i++)
        if (!s[i])
            return i + 1;
    return n + 1;
}
}
