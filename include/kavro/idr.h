// Integer ID allocators on the array of pointers: the IDR maps IDs to
// pointers (a null pointer reserves its ID), the IDA hands out bare IDs
// from 1024-bit chunk bitmaps.
#pragma once

#include <kavro/radix_tree.h>

struct idr {
    radix_tree_root idr_rt;
    unsigned int idr_base;
    unsigned int idr_next;
};

#define IDR_INIT_BASE(name, base) \
    {{XARRAY_INIT(name.idr_rt.xa, XA_FLAGS_RADIX | XA_FLAGS_TRACK_FREE), GFP_NOWAIT}, (base), 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

static inline void idr_init_base(idr *idr, unsigned int base)
{
    xa_init_flags(&idr->idr_rt.xa, XA_FLAGS_RADIX | XA_FLAGS_TRACK_FREE);
    idr->idr_rt.gfp_mask = GFP_NOWAIT;
    idr->idr_base = base;
    idr->idr_next = 0;
}
static inline void idr_init(idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const idr *idr) { return radix_tree_empty(&idr->idr_rt); }

// The lowest free ID in [start, end) (end <= 0: no upper bound below
// 2^31): the ID, -ENOSPC when the range is full, -ENOMEM, -EINVAL for a
// negative start or an internal pointer.
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
// The lowest free ID in [*nextid, max], stored in *nextid: 0 or as above.
int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
// Continues after the last ID handed out, wrapping to start.
int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const idr *idr, unsigned long id);
// The old pointer, or ERR_PTR(-ENOENT) when the ID is not allocated.
void *idr_replace(idr *idr, void *ptr, unsigned long id);
void *idr_remove(idr *idr, unsigned long id);
// Calls fn for each ID with a pointer, in order; a non-zero result stops
// the walk and is returned.
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(const idr *idr, int *nextid);
void *idr_get_next_ul(const idr *idr, unsigned long *nextid);
void idr_preload(gfp_t gfp);
static inline void idr_preload_end() {}
void idr_destroy(idr *idr);

#define idr_for_each_entry(idr, entry, id) \
    for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)

// ---------------------------------------------------------------------------

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)
// A chunk whose used IDs all lie below this bit is kept in a value entry.
#define IDA_VALUE_BITS 30

struct ida_bitmap {
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_bitmap) == 128, "an IDA chunk bitmap is 128 bytes");

struct ida {
    xarray xa;
};

#define IDA_INIT(name) {XARRAY_INIT(name.xa, XA_FLAGS_ALLOC)}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)
static inline void ida_init(ida *ida) { xa_init_flags(&ida->xa, XA_FLAGS_ALLOC); }
static inline bool ida_is_empty(const ida *ida) { return xa_empty(&ida->xa); }

// The lowest free ID in [min, max]: the ID, -ENOSPC, -ENOMEM; a negative
// minimum gives -ENOSPC, a maximum above 2^31 - 1 is cut to it.
int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
static inline int ida_alloc(ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0u, gfp); }
static inline int ida_alloc_min(ida *ida, unsigned int min, gfp_t gfp) { return ida_alloc_range(ida, min, ~0u, gfp); }
static inline int ida_alloc_max(ida *ida, unsigned int max, gfp_t gfp) { return ida_alloc_range(ida, 0, max, gfp); }
// Freeing an ID that is not allocated warns and changes nothing.
void ida_free(ida *ida, unsigned int id);
void ida_destroy(ida *ida);
