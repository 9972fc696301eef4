// ID allocators. The IDR keeps pointers in a radix tree root whose mark 0
// tracks free room; a null pointer is kept as the reserved marker so that
// its ID stays taken. The IDA keeps one entry per 1024 IDs: a value entry
// while the used IDs of the chunk are all below bit 30, else a 128-byte
// bitmap; mark 0 says the chunk still has a free ID.
#include <kavro/idr.h>
#include <kavro/slab.h>

#include "klib_internal.h"

#include <limits.h>
#include <string.h>

namespace {

// Undoes the marker stored in place of a null pointer, so callers get back the null they put in.
inline void *zero_to_null(void *e) { return xa_is_zero(e) ? nullptr : e; }

// With 32-bit longs, nr 70 is bit 6 of map[2].
inline bool test_bit(unsigned int nr, const unsigned long *map)
{
    return (map[nr / (8 * sizeof(long))] >> (nr % (8 * sizeof(long)))) & 1;
}
inline void set_bit(unsigned int nr, unsigned long *map) { map[nr / (8 * sizeof(long))] |= 1ul << (nr % (8 * sizeof(long))); }
inline void clear_bit(unsigned int nr, unsigned long *map)
{
    map[nr / (8 * sizeof(long))] &= ~(1ul << (nr % (8 * sizeof(long))));
}
// Returns size when no bit is free from `from` on; callers compare against size to notice that.
unsigned int find_next_zero_bit(const unsigned long *map, unsigned int size, unsigned int from)
{
    for (unsigned int i = from; i < size; i++)
        if (!test_bit(i, map))
            return i;
    return size;
}
bool bitmap_full(const unsigned long *map)
{
    for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
        if (map[i] != ~0ul)
            return false;
    return true;
}
bool bitmap_empty(const unsigned long *map)
{
    for (unsigned int i = 0; i < IDA_BITMAP_LONGS; i++)
        if (map[i])
            return false;
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// IDR

int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp)
{
    xarray *xa = &idr->idr_rt.xa;
    // The tree would take such a pointer for one of its own nodes.
    if (klib_warn_once(radix_tree_is_internal_node(ptr), "idr_alloc: internal entry %p\n", ptr))
        return -EINVAL;
    // Without this flag the tree does not keep the free mark that the search below relies on.
    if (klib_warn_once(!(xa->xa_flags & XA_FLAGS_TRACK_FREE), "idr_alloc: IDR not initialised\n"))
        return -EINVAL;
    // The tree is indexed by ID minus base. With base 1 and *nextid 0 the search starts at index
    // 0, which is ID 1.
    unsigned int base = idr->idr_base;
    unsigned long id = *nextid < base ? 0 : *nextid - base;
    // Otherwise max - base would wrap to a huge limit.
    if (max < base)
        return -ENOSPC;
    XA_STATE(xas, xa, id);
    xas.xa_gfp = gfp;
    if (!xas_find_free(&xas, max - base))
        return -ENOSPC;
    // Storing a plain null would leave the ID free, so the marker takes its place.
    xas_store(&xas, ptr ? ptr : XA_ZERO_ENTRY);
    if (xas_error(&xas))
        return xas_error(&xas);
    *nextid = (u32)(xas.xa_index + base);
    return 0;
}

// end is exclusive and becomes an inclusive maximum: start 5 and end 6 allow only ID 5. An end of
// zero or less means up to INT_MAX.
int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (klib_warn_once(start < 0, "idr_alloc: negative start %d\n", start))
        return -EINVAL;
    u32 id = (u32)start;
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? (unsigned long)end - 1 : INT_MAX, gfp);
    if (ret)
        return ret;
    return (int)id;
}

int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp)
{
    if (klib_warn_once(start < 0, "idr_alloc_cyclic: negative start %d\n", start))
        return -EINVAL;
    u32 id = idr->idr_next;
    unsigned long max = end > 0 ? (unsigned long)end - 1 : INT_MAX;
    // This also handles the wrap: after ID INT_MAX the next value is negative as an int, so the
    // search begins again at start.
    if ((int)id < start)
        id = (u32)start;
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    // Nothing was free from the cursor up, so try once more from start. If the first try already
    // began there, a second would find nothing new.
    if (err == -ENOSPC && id > (u32)start) {
        id = (u32)start;
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    idr->idr_next = id + 1;
    return (int)id;
}

void *idr_find(const idr *idr, unsigned long id)
{
    // An ID below the base would wrap to a large index in the subtraction.
    if (id < idr->idr_base)
        return nullptr;
    return radix_tree_lookup(&idr->idr_rt, id - idr->idr_base);
}

// Swaps the pointer of an ID already in use and never allocates a new one. A null return means the
// old pointer was null; an ID that is not in use gives -ENOENT as an error pointer.
void *idr_replace(idr *idr, void *ptr, unsigned long id)
{
    if (radix_tree_is_internal_node(ptr))
        return ERR_PTR(-EINVAL);
    if (id < idr->idr_base)
        return ERR_PTR(-ENOENT);
    XA_STATE(xas, &idr->idr_rt.xa, id - idr->idr_base);
    void *entry = xas_load(&xas);
    if (!entry || xas_invalid(&xas))
        return ERR_PTR(-ENOENT);
    xas_store(&xas, ptr ? ptr : XA_ZERO_ENTRY);
    return zero_to_null(entry);
}

void *idr_remove(idr *idr, unsigned long id)
{
    if (id < idr->idr_base)
        return nullptr;
    return radix_tree_delete_item(&idr->idr_rt, id - idr->idr_base, nullptr);
}

void *idr_get_next_ul(const idr *idr, unsigned long *nextid)
{
    unsigned long base = idr->idr_base;
    unsigned long id = *nextid < base ? 0 : *nextid - base;
    XA_STATE(xas, const_cast<xarray *>(&idr->idr_rt.xa), id);
    void *entry;
    // IDs that were allocated with a null pointer hold the marker and are passed over, so
    // idr_for_each does not report them either.
    do {
        entry = xas_find(&xas, ~0ul);
    } while (entry && (xa_is_zero(entry) || xa_is_retry(entry)));
    if (!entry)
        return nullptr;
    *nextid = xas.xa_index + base;
    return entry;
}

void *idr_get_next(const idr *idr, int *nextid)
{
    unsigned long id = (unsigned long)*nextid;
    void *entry = idr_get_next_ul(idr, &id);
    // An ID that does not fit in an int ends the walk, with *nextid left as it was.
    if (!entry || id > INT_MAX)
        return nullptr;
    *nextid = (int)id;
    return entry;
}

int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data)
{
    unsigned long id = idr->idr_base;
    void *entry;
    while ((entry = idr_get_next_ul(idr, &id)) != nullptr) {
        if (id > INT_MAX)
            break;
        // A nonzero result from the callback stops the walk and becomes the return value.
        int ret = fn((int)id, entry, data);
        if (ret)
            return ret;
        if (id == ~0ul)
            break;
        id++;
    }
    return 0;
}

void idr_preload(gfp_t gfp) { radix_tree_preload(gfp); }

void idr_destroy(idr *idr) { xa_destroy(&idr->idr_rt.xa); }

// ---------------------------------------------------------------------------
// IDA

int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp)
{
    // IDs are returned as int, with negative values meaning errors, so nothing above INT_MAX can
    // be handed out; a larger max is cut down to it.
    if ((int)min < 0)
        return -ENOSPC;
    if ((int)max < 0)
        max = INT_MAX;
    if (min > max)
        return -ENOSPC;

    // The index picks the chunk and bit the place in it: min 2050 is chunk 2, bit 2.
    XA_STATE(xas, &ida->xa, min / IDA_BITMAP_BITS);
    unsigned int bit = min % IDA_BITMAP_BITS;
    // A spare bitmap that this call owns until it is stored in the tree; it survives a retry and
    // is freed on exit if unused.
    ida_bitmap *alloc = nullptr;
    ida_bitmap *bitmap;
    unsigned long chunk_max = max / IDA_BITMAP_BITS;

retry:
    xas_lock(&xas);
    for (;;) {
        if (!xas_find_free(&xas, chunk_max))
            goto nospc;
        // The offset of min counts only in its own chunk; later chunks are searched from bit 0.
        if (xas.xa_index > min / IDA_BITMAP_BITS)
            bit = 0;
        // chunk_max limits whole chunks only. With max 1030, chunk 1 is allowed but only its bits
        // 0 to 6.
        if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
            goto nospc;
        void *entry = xas_load(&xas);
        if (xa_is_value(entry)) {
            unsigned long tmp = xa_to_value(entry);
            if (bit < IDA_VALUE_BITS) {
                bit = find_next_zero_bit(&tmp, IDA_VALUE_BITS, bit);
                if (bit < IDA_VALUE_BITS) {
                    if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
                        goto nospc;
                    tmp |= 1ul << bit;
                    xas_store(&xas, xa_mk_value(tmp));
                    goto out;
                }
            }
            // The next free ID needs a real bitmap.
            bitmap = alloc;
            // The lock is held, so this allocation must not sleep. If it fails, the code at alloc
            // drops the lock and tries with the caller's flags.
            if (!bitmap)
                bitmap = (ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT | __GFP_NOWARN);
            if (!bitmap)
                goto alloc;
            alloc = nullptr;
            // Carries over the IDs already taken. With bits 0 to 29 in use, the search further
            // down then finds bit 30.
            bitmap->bitmap[0] = tmp;
            xas_store(&xas, bitmap);
            if (xas_error(&xas)) {
                // The tree did not take the bitmap, so it becomes the spare again. It is cleared
                // because the retry may use it for another chunk.
                alloc = bitmap;
                memset(alloc, 0, sizeof(*alloc));
                goto out;
            }
            entry = bitmap;
        }
        if (entry) {
            bitmap = (ida_bitmap *)entry;
            bit = find_next_zero_bit(bitmap->bitmap, IDA_BITMAP_BITS, bit);
            // The chunk can be marked free and still end up here, when its only free IDs lie below
            // min.
            if (bit == IDA_BITMAP_BITS) {
                // Full from `bit` on: continue with the next chunk.
                if (xas.xa_index >= chunk_max)
                    goto nospc;
                xas_set(&xas, xas.xa_index + 1);
                bit = 0;
                continue;
            }
            if (xas.xa_index * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            set_bit(bit, bitmap->bitmap);
            // Only a completely full chunk loses the mark, so that xas_find_free skips it from now
            // on.
            if (bitmap_full(bitmap->bitmap))
                xas_clear_mark(&xas, XA_FREE_MARK);
            goto out;
        }
        // Nothing is stored for this chunk yet. A low bit fits in a value entry and needs no
        // bitmap.
        if (bit < IDA_VALUE_BITS) {
            xas_store(&xas, xa_mk_value(1ul << bit));
        } else {
            bitmap = alloc;
            if (!bitmap)
                bitmap = (ida_bitmap *)kzalloc(sizeof(*bitmap), GFP_NOWAIT | __GFP_NOWARN);
            if (!bitmap)
                goto alloc;
            alloc = nullptr;
            set_bit(bit, bitmap->bitmap);
            xas_store(&xas, bitmap);
            if (xas_error(&xas)) {
                alloc = bitmap;
                memset(alloc, 0, sizeof(*alloc));
                goto out;
            }
        }
        // A new chunk entry cleared the free mark; the chunk has room left.
        xas_set_mark(&xas, XA_FREE_MARK);
        goto out;
    }
out:
    xas_unlock(&xas);
    // Memory for tree nodes is fetched with the lock dropped. Others may have changed the tree
    // meanwhile, so the search restarts from min.
    if (xas_nomem(&xas, gfp)) {
        xas_set(&xas, min / IDA_BITMAP_BITS);
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    kfree(alloc);
    if (xas_error(&xas))
        return xas_error(&xas);
    // Chunk 2 with bit 5 gives ID 2053.
    return (int)(xas.xa_index * IDA_BITMAP_BITS + bit);
alloc:
    xas_unlock(&xas);
    // Reached only when there is no spare, so nothing is lost by overwriting alloc.
    alloc = (ida_bitmap *)kzalloc(sizeof(*alloc), gfp);
    if (!alloc)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;
nospc:
    xas_unlock(&xas);
    kfree(alloc);
    return -ENOSPC;
}

void ida_free(ida *ida, unsigned int id)
{
    if ((int)id < 0) {
        printk(KERN_WARNING "ida_free called for id=%d which is not allocated.\n", (int)id);
        return;
    }
    XA_STATE(xas, &ida->xa, id / IDA_BITMAP_BITS);
    unsigned int bit = id % IDA_BITMAP_BITS;
    xas_lock(&xas);
    void *entry = xas_load(&xas);
    if (xa_is_value(entry)) {
        unsigned long v = xa_to_value(entry);
        // A value entry covers bits 0 to 29 only, so a higher bit cannot be allocated here.
        if (bit >= IDA_VALUE_BITS || !(v & (1ul << bit)))
            goto err;
        v &= ~(1ul << bit);
        // Freeing the last ID stores null and so drops the entry.
        xas_store(&xas, v ? xa_mk_value(v) : nullptr);
    } else {
        ida_bitmap *bitmap = (ida_bitmap *)entry;
        if (!bitmap || !test_bit(bit, bitmap->bitmap))
            goto err;
        clear_bit(bit, bitmap->bitmap);
        // The chunk may have been full and without its mark; it has room again now.
        xas_set_mark(&xas, XA_FREE_MARK);
        if (bitmap_empty(bitmap->bitmap)) {
            kfree(bitmap);
            xas_store(&xas, nullptr);
        }
    }
    xas_unlock(&xas);
    return;
// Freeing an unused ID changes nothing in the tree and only leaves a warning, printed after the
// lock is released.
err:
    xas_unlock(&xas);
    printk(KERN_WARNING "ida_free called for id=%d which is not allocated.\n", (int)id);
    klib::stack_dump();
}

void ida_destroy(ida *ida)
{
    XA_STATE(xas, &ida->xa, 0);
    xas_lock(&xas);
    void *entry;
    // Bitmaps are separate allocations and must be freed while the tree can still reach them.
    // Value entries carry their bits in the entry itself and own no memory.
    while ((entry = xas_find(&xas, ~0ul)) != nullptr) {
        if (!xa_is_value(entry))
            kfree(entry);
    }
    xas_unlock(&xas);
    xa_destroy(&ida->xa);
}
