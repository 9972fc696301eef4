// The general-purpose kernel allocator (object caches and kmalloc sizes).
// The host shim provides malloc-backed versions for unit tests of code that
// only needs memory; the object allocator replaces them where it is linked.
#pragma once

#include <kavro/gfp.h>
#include <kavro/types.h>

extern "C" {
void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
// The usable size of an allocation from kmalloc.
size_t ksize(const void *p);
char *kstrdup(const char *s, gfp_t flags);
char *kstrndup(const char *s, size_t max, gfp_t flags);
void *kmemdup(const void *src, size_t len, gfp_t flags);
}
