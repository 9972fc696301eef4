// The host shim: memory from malloc and messages into a buffer, so that
// portable kernel code runs in unit tests. Every definition is weak: where a
// test links the kernel's own allocator or log buffer, those win.
#include <host_shim.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include <malloc.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {
std::mutex g_lock;
std::string g_log;
long g_fail_after = -1;

bool may_allocate()
{
    std::lock_guard<std::mutex> g(g_lock);
    if (g_fail_after < 0)
        return true;
    if (g_fail_after == 0)
        return false;
    g_fail_after--;
    return true;
}
} // namespace

std::string host_printk_output()
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_log;
}

void host_printk_clear()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_log.clear();
}

void host_kmalloc_fail_after(long n)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_fail_after = n;
}

extern "C" {

__attribute__((weak)) int vprintk(const char *fmt, va_list args)
{
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    std::lock_guard<std::mutex> g(g_lock);
    g_log += buf;
    return n;
}

__attribute__((weak)) int _printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

__attribute__((weak)) void *kmalloc(size_t size, gfp_t flags)
{
    if (!may_allocate())
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p && (flags & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}

__attribute__((weak)) void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

__attribute__((weak)) void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

__attribute__((weak)) void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!may_allocate())
        return nullptr;
    return realloc(const_cast<void *>(p), new_size ? new_size : 1);
}

__attribute__((weak)) void kfree(const void *p) { free(const_cast<void *>(p)); }

__attribute__((weak)) size_t ksize(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

__attribute__((weak)) char *kstrdup(const char *s, gfp_t flags)
{
    if (!s)
        return nullptr;
    return (char *)kmemdup(s, strlen(s) + 1, flags);
}

__attribute__((weak)) char *kstrndup(const char *s, size_t max, gfp_t flags)
{
    if (!s)
        return nullptr;
    size_t n = strnlen(s, max);
    char *d = (char *)kmalloc(n + 1, flags);
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

__attribute__((weak)) void *kmemdup(const void *src, size_t len, gfp_t flags)
{
    void *d = kmalloc(len, flags);
    if (d)
        memcpy(d, src, len);
    return d;
}

} // extern "C"
