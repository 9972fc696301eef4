// The host shim's allocator: the kmalloc family on malloc, failing on
// request (host_kmalloc_fail_after). An object of its own in the shim
// library, so that a test that links the kernel's allocator gets that one
// instead.
#include <kavro/slab.h>

#include "shim_internal.h"

#include <malloc.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {

void *kmalloc(size_t size, gfp_t flags)
{
    if (!host_may_allocate())
        return nullptr;
    void *p = malloc(size ? size : 1);
    if (p && (flags & __GFP_ZERO))
        memset(p, 0, size);
    return p;
}

void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return kzalloc(n * size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!host_may_allocate())
        return nullptr;
    return realloc(const_cast<void *>(p), new_size ? new_size : 1);
}

void kfree(const void *p) { free(const_cast<void *>(p)); }

size_t ksize(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

char *kstrdup(const char *s, gfp_t flags)
{
    if (!s)
        return nullptr;
    return (char *)kmemdup(s, strlen(s) + 1, flags);
}

char *kstrndup(const char *s, size_t max, gfp_t flags)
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

void *kmemdup(const void *src, size_t len, gfp_t flags)
{
    void *d = kmalloc(len, flags);
    if (d)
        memcpy(d, src, len);
    return d;
}

} // extern "C"
