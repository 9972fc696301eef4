// User copies. The range is checked against the user limit; the copy
// itself is a plain one for now: a fault on a user address is not fixed up
// until the fault handler knows user address spaces.
#include <kavro/mm_types.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {

bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = (unsigned long)addr;
    return size <= TASK_SIZE && a <= TASK_SIZE - size;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!access_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    memcpy(to, from, n);
    return 0;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!access_ok(to, n))
        return n;
    memset(to, 0, n);
    return 0;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    unsigned long a = (unsigned long)src;
    if (count <= 0)
        return 0;
    if (a >= TASK_SIZE)
        return -EFAULT;
    long i = 0;
    for (; i < count; i++) {
        if (a + (unsigned long)i >= TASK_SIZE)
            return -EFAULT;
        dst[i] = src[i];
        if (!dst[i])
            return i;
    }
    return count;
}

long strnlen_user(const char __user *s, long n)
{
    unsigned long a = (unsigned long)s;
    if (n <= 0 || a >= TASK_SIZE)
        return 0;
    for (long i = 0; i < n; i++) {
        if (a + (unsigned long)i >= TASK_SIZE)
            return 0;
        if (!s[i])
            return i + 1;
    }
    return n + 1;
}
}
