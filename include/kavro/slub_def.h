// The object cache record and its per-CPU and per-node parts.
#pragma once

#include <kavro/list.h>
#include <kavro/mm_cpu.h>
#include <kavro/page.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>

struct kmem_cache_cpu {
    void *freelist;         // first free object of the current slab
    unsigned long tid;      // unique per CPU, advanced on every operation
    page *slab;             // the current slab
    page *partial;          // chain of partially used slabs
};

struct kmem_cache_node {
    spinlock_t list_lock;
    unsigned long nr_partial;
    list_head partial;
    long nr_slabs;          // all slabs of this node, full ones included
    long total_objects;
};

// Order in the high 16 bits, objects in the low 16.
struct kmem_cache_order_objects {
    unsigned int x;
};

struct reciprocal_value_t {
    u32 m;
    u8 sh1, sh2;
};

struct kmem_cache {
    kmem_cache_cpu *cpu_slab;
    slab_flags_t flags;
    unsigned long min_partial;
    unsigned int size;          // slab_size: object with metadata and alignment
    unsigned int object_size;   // as requested
    reciprocal_value_t reciprocal_size;
    unsigned int offset;        // free pointer offset
    unsigned int cpu_partial;   // per-CPU partial limit, in slabs
    kmem_cache_order_objects oo;
    kmem_cache_order_objects max;
    kmem_cache_order_objects min;
    gfp_t allocflags;
    int refcount;               // -1: never merges
    void (*ctor)(void *);
    unsigned int inuse;
    unsigned int align;
    const char *name;
    list_head list;
    void *kobj;
    unsigned long random;
    unsigned int *random_seq;
    unsigned int useroffset;
    unsigned int usersize;
    kmem_cache_node *node[1];
    // The per-CPU records live with the cache (the object allocator starts
    // before the per-CPU allocator can serve it).
    kmem_cache_cpu cpu_records[NR_CPUS];
};

static inline unsigned int oo_order(kmem_cache_order_objects x) { return x.x >> 16; }
static inline unsigned int oo_objects(kmem_cache_order_objects x) { return x.x & 0xffff; }

// Allocator states, in order.
enum slab_state { DOWN, PARTIAL, PARTIAL_NODE, UP, FULL };
extern slab_state slab_state;

extern list_head slab_caches;
extern bool slab_nomerge;
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;

enum kmalloc_cache_type { KMALLOC_NORMAL = 0, KMALLOC_CGROUP, KMALLOC_RECLAIM, NR_KMALLOC_TYPES };
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
// The name table of the size classes, "kmalloc-8" .. "kmalloc-32M".
struct kmalloc_info_struct {
    const char *name[NR_KMALLOC_TYPES];
    unsigned int size;
};
extern const kmalloc_info_struct kmalloc_info[];
// The size class of a kmalloc request, or nullptr when it is too large.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
// Index of the size class for a request of 1..8192 bytes.
unsigned int kmalloc_index(size_t size);

// Statistics for reports.
unsigned long kmem_cache_count_partial(kmem_cache *s);
// Number of objects in all CPUs' partial slabs and the slab count, and one
// CPU's part (for the "slabs_cpu_partial" attribute).
void kmem_cache_cpu_partial_stats(kmem_cache *s, int cpu, int *objects, int *slabs);
