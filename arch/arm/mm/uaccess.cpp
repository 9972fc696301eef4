// User copies. The range is checked against the user limit, then the copy
// runs in the loops of uaccess-copy.S: a fault there that the address space
// cannot satisfy resumes at the loop's fix-up, and the copy returns short.
#include <kavro/mm_types.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {
unsigned long __copy_from_user_asm(void *to, const void __user *from, unsigned long n);
unsigned long __copy_to_user_asm(void __user *to, const void *from, unsigned long n);
unsigned long __clear_user_asm(void __user *to, unsigned long n);
int __get_user_byte_asm(const char __user *p);

bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = (unsigned long)addr;
    return size <= TASK_SIZE && a <= TASK_SIZE - size;
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(from, n)) {
        memset(to, 0, n);
        return n;
    }
    unsigned long left = __copy_from_user_asm(to, from, n);
    // The part not copied reads as zeroes, never as stale kernel data.
    if (left)
        memset((char *)to + (n - left), 0, left);
    return left;
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(to, n))
        return n;
    return __copy_to_user_asm(to, from, n);
}

unsigned long clear_user(void __user *to, unsigned long n)
{
    if (!n)
        return 0;
    if (!access_ok(to, n))
        return n;
    return __clear_user_asm(to, n);
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
    unsigned long a = (unsigned long)src;
    if (count <= 0)
        return 0;
    if (a >= TASK_SIZE)
        return -EFAULT;
    for (long i = 0; i < count; i++) {
        if (a + (unsigned long)i >= TASK_SIZE)
            return -EFAULT;
        int c = __get_user_byte_asm(src + i);
        if (c < 0)
            return -EFAULT;
        dst[i] = (char)c;
        if (!c)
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
        int c = __get_user_byte_asm(s + i);
        if (c < 0)
            return 0;
        if (!c)
            return i + 1;
    }
    return n + 1;
}
}
