// The kmalloc family of the kernel over the object allocator. On the host
// shim this file is linked only by the tests of the allocator itself, so
// that every other unit test keeps the shim's malloc-backed versions.
#include <kavro/slab.h>

#include <kavro/string.h>

void slub_kfree(const void *x);

extern "C" {

void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    if (size && n > SIZE_MAX / size)
        return nullptr;
    return __kmalloc(n * size, flags | __GFP_ZERO);
}

void kfree(const void *p) { slub_kfree(p); }

size_t ksize(const void *p) { return __ksize(p); }

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    size_t old = ZERO_OR_NULL_PTR(p) ? 0 : __ksize(p);
    if (old >= new_size)
        return const_cast<void *>(p);
    void *n = __kmalloc(new_size, flags);
    if (!n)
        return nullptr; // the old object stays valid
    if (old)
        memcpy(n, p, old);
    kfree(p);
    return n;
}

void kfree_sensitive(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    size_t n = __ksize(p);
    memset(const_cast<void *>(p), 0, n);
    kfree(p);
}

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
    char *d = (char *)__kmalloc(n + 1, flags);
    if (d) {
        memcpy(d, s, n);
        d[n] = '\0';
    }
    return d;
}

void *kmemdup(const void *src, size_t len, gfp_t flags)
{
    void *d = __kmalloc(len, flags);
    if (d && len)
        memcpy(d, src, len);
    return d;
}

} // extern "C"
