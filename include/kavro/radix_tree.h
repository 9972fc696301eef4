// The older radix tree interface, on the same nodes as the array of
// pointers. Callers lock; node allocation uses the root's mask and, when
// that fails, a per-CPU reserve filled by radix_tree_preload beforehand.
#pragma once

#include <kavro/xarray.h>

struct radix_tree_root {
    xarray xa;
    gfp_t gfp_mask;
};
typedef xa_node radix_tree_node;

#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
// The height of a full tree and the reserve that covers one insertion
// that may have to add every level.
#define RADIX_TREE_MAX_PATH ((BITS_PER_LONG_XA + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)

#define RADIX_TREE_INIT(name, mask) {XARRAY_INIT(name.xa, XA_FLAGS_RADIX), (mask)}
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)

static inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
    xa_init_flags(&root->xa, XA_FLAGS_RADIX);
    root->gfp_mask = mask;
}
static inline bool radix_tree_empty(const radix_tree_root *root) { return root->xa.xa_head == nullptr; }

// Internal entries (nodes, markers) may not be stored by callers.
static inline bool radix_tree_is_internal_node(const void *p) { return xa_is_internal(p); }
static inline bool radix_tree_exceptional_entry(const void *p) { return xa_is_value(p); }

// 0, -EEXIST when the index is occupied, -ENOMEM, -EINVAL for an internal
// entry.
int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
// The removed entry, or none when the index was empty (or held another
// item than the one given).
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
// Replaces the entry in a slot found by lookup. The kind of entry must stay
// (present and pointer versus value): otherwise the node's counts would be
// wrong, and the call warns and leaves the slot as it is.
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);

// The tagged entry, or none when the index is empty.
void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items, unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items,
                                             unsigned int tag);

// Iteration in chunks; here a chunk is one slot.
struct radix_tree_iter {
    unsigned long index;
    unsigned long next_index;
    unsigned long tags;
    radix_tree_node *node;
};
#define RADIX_TREE_ITER_TAG_MASK 0x0fu
#define RADIX_TREE_ITER_TAGGED 0x10u
#define RADIX_TREE_ITER_CONTIG 0x20u

static inline void **radix_tree_iter_init(radix_tree_iter *iter, unsigned long start)
{
    iter->index = 0;
    iter->next_index = start;
    iter->tags = 0;
    iter->node = nullptr;
    return nullptr;
}
void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned int flags);
static inline void **radix_tree_next_slot(void **, radix_tree_iter *, unsigned int) { return nullptr; }
// After the caller dropped its lock: the next chunk starts after this index.
void **radix_tree_iter_resume(void **slot, radix_tree_iter *iter);
void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **slot);

#define radix_tree_for_each_slot(slot, root, iter, start)                          \
    for (slot = radix_tree_iter_init(iter, start);                                 \
         slot || (slot = radix_tree_next_chunk(root, iter, 0));                    \
         slot = radix_tree_next_slot(slot, iter, 0))
#define radix_tree_for_each_tagged(slot, root, iter, start, tag)                   \
    for (slot = radix_tree_iter_init(iter, start);                                 \
         slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
         slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

static inline void *radix_tree_deref_slot(void **slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

// Fills this CPU's node reserve (with a mask that may sleep) before the
// caller takes its lock: 0 or -ENOMEM. The maybe form does so only when
// the mask allows sleeping.
int radix_tree_preload(gfp_t gfp);
int radix_tree_maybe_preload(gfp_t gfp);
static inline void radix_tree_preload_end() {}
