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

// ---------------------------------------------------------------------------
// Object caches.

typedef unsigned int slab_flags_t;

// Cache flags that change behaviour (values as stored in the cache).
#define SLAB_CONSISTENCY_CHECKS ((slab_flags_t)0x00000100u)
#define SLAB_RED_ZONE ((slab_flags_t)0x00000400u)
#define SLAB_POISON ((slab_flags_t)0x00000800u)
#define SLAB_KMALLOC ((slab_flags_t)0x00001000u)
#define SLAB_HWCACHE_ALIGN ((slab_flags_t)0x00002000u)
#define SLAB_CACHE_DMA ((slab_flags_t)0x00004000u)
#define SLAB_CACHE_DMA32 ((slab_flags_t)0x00008000u)
#define SLAB_STORE_USER ((slab_flags_t)0x00010000u)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)0x00020000u)
#define SLAB_PANIC ((slab_flags_t)0x00040000u)
#define SLAB_TYPESAFE_BY_RCU ((slab_flags_t)0x00080000u)
#define SLAB_TRACE ((slab_flags_t)0x00200000u)
#define SLAB_NOLEAKTRACE ((slab_flags_t)0x00800000u)
#define SLAB_FAILSLAB ((slab_flags_t)0x02000000u)
#define SLAB_ACCOUNT ((slab_flags_t)0x04000000u)

// A zero-byte kmalloc returns this: not NULL, faults on use, kfree ignores it.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define KMALLOC_MIN_SIZE 64
#define KMALLOC_SHIFT_LOW 6
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1ul << KMALLOC_SHIFT_HIGH)

struct kmem_cache;

extern "C" {
kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align, slab_flags_t flags,
                              void (*ctor)(void *));
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
                                       slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
                                       void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void kmem_cache_free(kmem_cache *s, void *obj);
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p);
unsigned int kmem_cache_size(kmem_cache *s);
int kmem_cache_shrink(kmem_cache *s);
void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void kfree_sensitive(const void *p);
size_t __ksize(const void *p);
size_t kmalloc_size_roundup(size_t size);
bool kmem_valid_obj(void *object);
void kmem_dump_obj(void *object);
}

static inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags) { return kmem_cache_alloc(s, flags | __GFP_ZERO); }

// Start-up of the object allocator (after the page allocator owns memory).
void kmem_cache_init();
// Boot parameters of the object allocator; non-zero when accepted.
int setup_slab_nomerge(const char *arg);
int setup_slab_merge(const char *arg);
int setup_slub_min_order(const char *arg);
int setup_slub_max_order(const char *arg);
int setup_slub_min_objects(const char *arg);
