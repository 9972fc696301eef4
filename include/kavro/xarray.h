// The array of pointers indexed by an unsigned long. Entries are machine
// words: a pointer aligned to 4 bytes is a normal entry, a word with bit 0
// set is a value entry (an integer in the upper bits), a word whose low two
// bits are 2 is internal (a node above 4096, small markers below).
//
// Readers (xa_load, xa_find...) may run without the lock; writers take the
// array's spin lock, and the double-underscore forms expect it held.
#pragma once

#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/gfp.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

#define BITS_PER_LONG_XA ((int)(sizeof(long) * 8))

// ---------------------------------------------------------------------------
// Entries.

static inline void *xa_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }

static inline void *xa_mk_internal(unsigned long v) { return (void *)((v << 2) | 2); }
static inline unsigned long xa_to_internal(const void *entry) { return (unsigned long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

// Markers: a reader that meets the retry entry starts again; the zero entry
// holds an index reserved without a pointer (loads give none).
#define XA_RETRY_ENTRY xa_mk_internal(256)
#define XA_ZERO_ENTRY xa_mk_internal(257)
static inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY_ENTRY; }
static inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO_ENTRY; }

// Errors travel through the cursor as internal entries of negative numbers.
static inline bool xa_is_err(const void *entry)
{
    return unlikely(xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)-MAX_ERRNO * 4 + 2);
}
static inline int xa_err(const void *entry)
{
    return xa_is_err(entry) ? (int)((long)entry >> 2) : 0;
}

// ---------------------------------------------------------------------------
// Nodes and the array.

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1ul << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS (XA_CHUNK_SIZE / BITS_PER_LONG_XA)

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0u
#define XA_MARK_1 1u
#define XA_MARK_2 2u
// Every present entry, for xa_find.
#define XA_PRESENT 8u
#define XA_MARK_MAX XA_MARK_2
// In arrays that track free indices, mark 0 means "free".
#define XA_FREE_MARK XA_MARK_0

struct xarray;

struct xa_node {
    u8 shift;     // bit position of this level's 6-bit index chunk
    u8 offset;    // slot in the parent
    u8 count;     // used slots
    u8 nr_values; // value entries among them
    xa_node *parent;
    xarray *array;
    union {
        list_head private_list; // owner's use (page cache shadow nodes)
        rcu_head rcu;           // deferred free
    };
    void *slots[XA_CHUNK_SIZE];
    unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
#if defined(KAVRO_ARM)
static_assert(offsetof(xa_node, slots) == 20, "the node header is 20 bytes");
#endif

// Flags of an array.
#define XA_FLAGS_TRACK_FREE 0x1u // mark 0 tracks free indices
#define XA_FLAGS_ZERO_BUSY 0x2u  // index 0 is never handed out
#define XA_FLAGS_ALLOC_WRAPPED 0x4u
#define XA_FLAGS_RADIX 0x8u // the root belongs to the radix tree interface
#define XA_FLAGS_MARK(mark) (0x100u << (mark))
#define XA_FLAGS_MARK_MASK 0x700u
#define XA_FLAGS_ALLOC XA_FLAGS_TRACK_FREE
#define XA_FLAGS_ALLOC1 (XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY)

struct xarray {
    spinlock_t xa_lock;
    unsigned int xa_flags;
    void *xa_head;
};

#define XARRAY_INIT(name, flags) {__SPIN_LOCK_UNLOCKED(name.xa_lock), (flags), nullptr}
#define DEFINE_XARRAY_FLAGS(name, flags) xarray name = XARRAY_INIT(name, flags)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(xarray *xa, unsigned int flags)
{
    spin_lock_init(&xa->xa_lock);
    xa->xa_flags = flags;
    xa->xa_head = nullptr;
}
static inline void xa_init(xarray *xa) { xa_init_flags(xa, 0); }
static inline bool xa_empty(const xarray *xa) { return READ_ONCE(xa->xa_head) == nullptr; }
static inline bool xa_marked(const xarray *xa, xa_mark_t mark) { return xa->xa_flags & XA_FLAGS_MARK(mark); }

static inline void xa_lock(xarray *xa) { spin_lock(&xa->xa_lock); }
static inline void xa_unlock(xarray *xa) { spin_unlock(&xa->xa_lock); }

// A range of indices for the allocating forms.
struct xa_limit {
    u32 max;
    u32 min;
};
#define XA_LIMIT(lo, hi) (xa_limit{(u32)(hi), (u32)(lo)})
#define xa_limit_32b XA_LIMIT(0, 0xffffffffu)
#define xa_limit_31b XA_LIMIT(0, 0x7fffffffu)

// ---------------------------------------------------------------------------
// Whole-array operations. The plain forms take the lock; the
// double-underscore forms expect it held and may drop it to allocate.

void *xa_load(xarray *xa, unsigned long index);
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_erase(xarray *xa, unsigned long index);
void *__xa_erase(xarray *xa, unsigned long index);
// Stores `entry` only where the index holds `old`; returns what was there.
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
// Only into an empty index: -EBUSY when occupied, -ENOMEM.
int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
// Finds a free index in [min, max] (arrays that track free indices): 0 with
// *id set, -EBUSY when the range is full, -ENOMEM, -EINVAL for an array
// that does not track free indices.
int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp);
int xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp);
// Searches from *next, wrapping to min; 1 when the search wrapped, 0 when
// not, else -EBUSY or -ENOMEM. *next becomes the index after the new one.
int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp);
int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp);
// Reserves an index (loads give none until something is stored).
int xa_reserve(xarray *xa, unsigned long index, gfp_t gfp);
static inline void xa_release(xarray *xa, unsigned long index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0); }

// The first entry at an index in [*index, max] that has the mark (or is
// present, for XA_PRESENT); *index is set to it. Reserved indices are
// skipped. xa_find_after starts after *index.
void *xa_find(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
// Copies up to n entries of [start, max] into dst; returns how many.
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
                        unsigned int n, xa_mark_t filter);

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);

// Frees every node; the entries themselves are the caller's.
void xa_destroy(xarray *xa);
// Unlinks an empty node from its parent (page cache shadow reclaim) and
// shrinks the array.
void xa_delete_node(xa_node *node, void (*update)(xa_node *node));

#define xa_for_each_range(xa, index, entry, start, last)                                  \
    for (index = (start), entry = xa_find(xa, &index, last, XA_PRESENT); entry;          \
         entry = xa_find_after(xa, &index, last, XA_PRESENT))
#define xa_for_each(xa, index, entry) xa_for_each_range(xa, index, entry, 0, ~0ul)
#define xa_for_each_marked(xa, index, entry, filter)                                      \
    for (index = 0, entry = xa_find(xa, &index, ~0ul, filter); entry;                    \
         entry = xa_find_after(xa, &index, ~0ul, filter))

// ---------------------------------------------------------------------------
// The cursor. A cursor names an index and remembers the node it reached;
// after an error or past the array's end the node field holds a marker.

using xa_node_type = xa_node;
struct xa_state {
    xarray *xa;
    unsigned long xa_index;
    u8 xa_shift;  // the cursor covers (xa_sibs + 1) << xa_shift indices
    u8 xa_sibs;
    u8 xa_offset;
    u8 xa_pad;
    xa_node_type *xa_node;
    xa_node_type *xa_alloc; // a node allocated ahead by xas_nomem
    void (*xa_update)(xa_node_type *node);
    gfp_t xa_gfp;      // node allocations of the radix tree interface
    unsigned long xa_scan; // next index of xas_find_conflict
};

#define XAS_BOUNDS ((xa_node *)xa_mk_internal(1))
#define XAS_RESTART ((xa_node *)xa_mk_internal(3))
#define XA_STATE(name, array, index) \
    xa_state name = {(array), (index), 0, 0, 0, 0, XAS_RESTART, nullptr, nullptr, 0, 0}

static inline int xas_error(const xa_state *xas) { return xa_err(xas->xa_node); }
static inline void xas_set_err(xa_state *xas, long err) { xas->xa_node = (xa_node *)xa_mk_internal((unsigned long)err); }
static inline bool xas_invalid(const xa_state *xas) { return (unsigned long)xas->xa_node & 3; }
static inline bool xas_valid(const xa_state *xas) { return !xas_invalid(xas); }
static inline void xas_reset(xa_state *xas) { xas->xa_node = XAS_RESTART; }
static inline void xas_set(xa_state *xas, unsigned long index)
{
    xas->xa_index = index;
    xas->xa_node = XAS_RESTART;
}
static inline bool xas_retry(xa_state *xas, const void *entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}

static inline void xas_lock(xa_state *xas) { xa_lock(xas->xa); }
static inline void xas_unlock(xa_state *xas) { xa_unlock(xas->xa); }

void *xas_load(xa_state *xas);
// Stores at the cursor, creating nodes on the way for a non-empty entry;
// returns the old entry. A failed allocation leaves -ENOMEM in the cursor.
void *xas_store(xa_state *xas, void *entry);
void *xas_find(xa_state *xas, unsigned long max);
void *xas_find_marked(xa_state *xas, unsigned long max, xa_mark_t mark);
// The next present entry in the cursor's range.
void *xas_find_conflict(xa_state *xas);
void *__xas_next(xa_state *xas);
void *__xas_prev(xa_state *xas);
static inline void *xas_next(xa_state *xas) { return __xas_next(xas); }
static inline void *xas_prev(xa_state *xas) { return __xas_prev(xas); }
// Lets the caller drop the lock; the next find resumes after the current
// index.
void xas_pause(xa_state *xas);
// Creates every node the cursor's range needs.
void xas_create_range(xa_state *xas);
// After -ENOMEM: allocates the node the store needed (outside the lock) and
// says whether to retry.
bool xas_nomem(xa_state *xas, gfp_t gfp);
// The same, dropping and retaking the array's lock around the allocation.
bool __xas_nomem(xa_state *xas, gfp_t gfp);
void xas_destroy(xa_state *xas);
bool xas_get_mark(const xa_state *xas, xa_mark_t mark);
void xas_set_mark(const xa_state *xas, xa_mark_t mark);
void xas_clear_mark(const xa_state *xas, xa_mark_t mark);
// Sets the marks of the cursor's slot to those of an empty slot.
void xas_init_marks(const xa_state *xas);

// The lowest index in [xas index, max] whose free mark is set (or that lies
// beyond the array's current height). True with the cursor there.
bool xas_find_free(xa_state *xas, unsigned long max);

// Node reserves for the radix tree interface.
xa_node *radix_tree_node_reserve_take();
