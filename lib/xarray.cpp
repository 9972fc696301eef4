// The array of pointers: a tree of 64-slot nodes, each level resolving six
// bits of the index, with three mark bitmaps per node whose bits say "some
// entry below this slot has the mark". In arrays that track free indices
// mark 0 is inverted in meaning: a set bit says "free room below".
//
// Writers publish slots with release stores after a node is complete, so
// lockless readers see either the old or the new entry; nodes leave the
// tree through a grace period before they are freed.
#include <kavro/radix_tree.h>
#include <kavro/slab.h>
#include <kavro/xarray.h>

#include "klib_internal.h"

#include <string.h>

namespace {

// is_node() relies on this split: internal entries up to 4096 are special markers, and larger ones
// are tagged node pointers.
constexpr unsigned long node_bound = 4096;
constexpr unsigned int bpl = BITS_PER_LONG_XA;

// The acquire load pairs with the release store in wr(), so a reader that picks up a node pointer
// also sees the shift, marks and slots filled in before it was published.
inline void *rd(void *const *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }
inline void wr(void **slot, void *v) { __atomic_store_n(slot, v, __ATOMIC_RELEASE); }

inline bool is_node(const void *e) { return xa_is_internal(e) && (unsigned long)e > node_bound; }
// Undoes mk_node(). The pair works because nodes are aligned and bit 1 of their address is clear,
// so subtracting 2 removes exactly what the OR added.
inline xa_node *to_node(const void *e) { return (xa_node *)((unsigned long)e - 2); }
inline void *mk_node(const xa_node *n) { return (void *)((unsigned long)n | 2); }

inline bool track_free(const xarray *xa) { return xa->xa_flags & XA_FLAGS_TRACK_FREE; }
// In these three states the cursor has no node to dereference: the entry sits in the head itself,
// the walk ran off the end, or a new walk is due. Test this before touching xa_node->shift or
// ->slots.
inline bool xas_top(const xa_node *n) { return n == nullptr || n == XAS_BOUNDS || n == XAS_RESTART; }

// The highest index reached through an entry found at the head.
unsigned long max_index(const void *entry)
{
    // A plain entry in the head covers index 0 only.
    if (!is_node(entry))
        return 0;
    // A top node with shift 0 reaches 63 and one with shift 6 reaches 4095. At the tallest height
    // the shift would be at least the word width, which C leaves undefined, hence the ~0ul case.
    unsigned int s = to_node(entry)->shift + XA_CHUNK_SHIFT;
    return s >= bpl ? ~0ul : (1ul << s) - 1;
}

inline bool node_get_mark(const xa_node *n, unsigned int off, xa_mark_t m)
{
    return (n->marks[m][off / bpl] >> (off % bpl)) & 1;
}
// Both return whether the bit was set before.
inline bool node_set_mark(xa_node *n, unsigned int off, xa_mark_t m)
{
    bool was = node_get_mark(n, off, m);
    n->marks[m][off / bpl] |= 1ul << (off % bpl);
    return was;
}
inline bool node_clear_mark(xa_node *n, unsigned int off, xa_mark_t m)
{
    bool was = node_get_mark(n, off, m);
    n->marks[m][off / bpl] &= ~(1ul << (off % bpl));
    return was;
}
inline bool node_any_mark(const xa_node *n, xa_mark_t m)
{
    for (unsigned int i = 0; i < XA_MARK_LONGS; i++)
        if (n->marks[m][i])
            return true;
    return false;
}
inline void node_mark_all(xa_node *n, xa_mark_t m)
{
    for (unsigned int i = 0; i < XA_MARK_LONGS; i++)
        n->marks[m][i] = ~0ul;
}
// The first slot at or after `off` with the mark, or 64.
unsigned int node_next_mark(const xa_node *n, unsigned int off, xa_mark_t m)
{
    // Shifting drops the bits below `off`, so the count of trailing zeros is relative to it: with
    // bits 3 and 9 set and off 5, the lowest bit left is 4 and the result is 9. An empty word is
    // skipped before the count, as __builtin_ctzl(0) is undefined, and the search resumes at the
    // next word's first bit.
    while (off < XA_CHUNK_SIZE) {
        unsigned long word = n->marks[m][off / bpl] >> (off % bpl);
        if (word)
            return off + (unsigned int)__builtin_ctzl(word);
        off = (off / bpl + 1) * bpl;
    }
    return XA_CHUNK_SIZE;
}

inline void root_set_mark(xarray *xa, xa_mark_t m) { xa->xa_flags |= XA_FLAGS_MARK(m); }
inline void root_clear_mark(xarray *xa, xa_mark_t m) { xa->xa_flags &= ~XA_FLAGS_MARK(m); }

void node_free_rcu(rcu_head *head) { kfree(container_of(head, xa_node, rcu)); }
// Lockless readers may still be inside the node, so unlinking it is not enough to free it at once.
void node_free(xa_node *node) { klib::defer_free(&node->rcu, node_free_rcu); }

// Frees a whole subtree (the entries are the owner's).
void free_subtree(xa_node *node)
{
    // Does not touch the parent's slot, count or marks, so the callers unlink the subtree first.
    // The recursion is only as deep as the tree is high.
    for (unsigned int i = 0; i < XA_CHUNK_SIZE; i++)
        if (is_node(node->slots[i]))
            free_subtree(to_node(node->slots[i]));
    node_free(node);
}

// Valid only for an xarray embedded in a radix_tree_root, which is why xas_alloc() checks
// XA_FLAGS_RADIX before calling it.
radix_tree_root *as_radix(xarray *xa) { return container_of(xa, radix_tree_root, xa); }

// Makes a zeroed node for the slot the cursor stands on, with xa_node as the parent and xa_offset
// as the slot. It already counts the child in the parent, so the caller only has to write the
// slot. On failure the error goes into the cursor, replacing xa_node.
xa_node *xas_alloc(xa_state *xas, unsigned int shift)
{
    xa_node *parent = xas->xa_node;
    xa_node *node = xas->xa_alloc;
    // A spare left by xas_nomem() or __xas_nomem() is used first; this is how a retry gets past
    // the allocation that failed.
    if (node) {
        xas->xa_alloc = nullptr;
    } else {
        xarray *xa = xas->xa;
        if (xa->xa_flags & XA_FLAGS_RADIX) {
            // Radix tree roots allocate with their own mask and fall back on
            // the per-CPU reserve filled before the caller took its lock.
            gfp_t gfp = xas->xa_gfp ? xas->xa_gfp : as_radix(xa)->gfp_mask;
            node = (xa_node *)kmalloc(sizeof(xa_node), gfp | __GFP_NOWARN);
            if (!node)
                node = radix_tree_node_reserve_take();
        } else {
            // Must not sleep, since the array lock may be held. Allocating with the caller's own
            // gfp is left to the nomem helpers between attempts.
            node = (xa_node *)kmalloc(sizeof(xa_node), GFP_NOWAIT | __GFP_NOWARN);
        }
        if (!node) {
            xas_set_err(xas, -ENOMEM);
            return nullptr;
        }
    }
    // Neither kmalloc() nor a spare promises zeroed memory, and stale slots, marks or counts would
    // corrupt the tree.
    memset((void *)node, 0, sizeof(*node));
    node->shift = (u8)shift;
    node->array = xas->xa;
    if (parent) {
        node->offset = xas->xa_offset;
        parent->count++;
    }
    node->parent = parent;
    return node;
}

inline void *xas_descend(xa_state *xas, xa_node *node)
{
    // Takes the six index bits this level resolves. Index 200 uses slot 3 in a node with shift 6
    // (200 >> 6) and slot 8 in the leaf below (200 & 63).
    unsigned int offset = (unsigned int)((xas->xa_index >> node->shift) & XA_CHUNK_MASK);
    xas->xa_node = node;
    xas->xa_offset = (u8)offset;
    return rd(&node->slots[offset]);
}

void *xas_reload(xa_state *xas)
{
    // Reads the slot again without a walk. Only for a cursor that has been walked: an error or a
    // restart marker in xa_node would be dereferenced as a node.
    xa_node *node = xas->xa_node;
    if (!node)
        return rd(&xas->xa->xa_head);
    return rd(&node->slots[xas->xa_offset]);
}

void *xas_start(xa_state *xas)
{
    // A walked cursor is taken at its word and xa_index is not checked again, so code that changes
    // the index must also reset xa_node. This also lets xas_store() follow xas_load() without a
    // second walk from the head.
    if (xas_valid(xas))
        return xas_reload(xas);
    if (xas_error(xas))
        return nullptr;
    void *entry = rd(&xas->xa->xa_head);
    // An index the current height cannot reach has no slot, so the cursor is put out of bounds
    // instead of on a wrong slot.
    if (is_node(entry)) {
        if (xas->xa_index > max_index(entry))
            goto bounds;
    } else if (xas->xa_index) {
        goto bounds;
    }
    xas->xa_node = nullptr;
    return entry;
bounds:
    xas->xa_node = XAS_BOUNDS;
    return nullptr;
}

// Removes the top node while it holds only slot 0, lowering the height.
void xas_shrink(xa_state *xas)
{
    xarray *xa = xas->xa;
    for (;;) {
        void *head = xa->xa_head;
        if (!is_node(head))
            return;
        xa_node *node = to_node(head);
        // Slot 0 must be the only one in use. With index 5 alone in the tree, upper levels go one
        // by one, but the leaf stays because its slot 0 is empty.
        if (node->count != 1)
            return;
        void *entry = node->slots[0];
        // A plain entry above leaf level covers more than one index, while in the head it would
        // stand for index 0 only, so that node has to stay.
        if (!entry || (!is_node(entry) && node->shift))
            return;
        // The node's other slots vanish with it, so the root flags must now describe slot 0 alone.
        // With free tracking the dropped free bits are no loss: xas_find_free() takes indices
        // above the head's reach as free.
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
            if (node_get_mark(node, 0, m))
                root_set_mark(xa, m);
            else
                root_clear_mark(xa, m);
        }
        // Mark updates climb until the parent is null; a stale parent would lead them into the
        // node about to be freed.
        if (is_node(entry))
            to_node(entry)->parent = nullptr;
        wr(&xa->xa_head, entry);
        // The cursor must not keep pointing at a node that is going away; the next use walks again
        // from the head.
        if (xas->xa_node == node)
            xas->xa_node = XAS_RESTART;
        // Readers still inside the old node see slot 0 unchanged.
        node_free(node);
    }
}

void xas_init_marks_at(xarray *xa, xa_node *node, unsigned int offset)
{
    // Uses a throwaway cursor set on the slot, so the caller's own cursor does not move.
    XA_STATE(t, xa, 0);
    t.xa_node = node;
    t.xa_offset = (u8)offset;
    xas_init_marks(&t);
}

// Frees `node` and its now-empty ancestors, clearing the slots that held
// them (their marks become those of empty slots).
void xas_prune(xa_state *xas, xa_node *node)
{
    xarray *xa = xas->xa;
    // Climbs until an ancestor still holds something. Clearing a slot can empty its parent in
    // turn, so one erase may release a whole chain up to the head. A null node is accepted and
    // does nothing.
    while (node && node->count == 0) {
        xa_node *parent = node->parent;
        unsigned int offset = node->offset;
        if (xas->xa_node == node)
            xas->xa_node = XAS_RESTART;
        if (parent) {
            // The node is unlinked before it is handed to the deferred free, so no new reader can
            // enter it once the grace period starts.
            wr(&parent->slots[offset], nullptr);
            parent->count--;
            xas_init_marks_at(xa, parent, offset);
            if (xas->xa_update)
                xas->xa_update(parent);
        } else {
            wr(&xa->xa_head, nullptr);
            // An empty array keeps no marks, the free mark included; xas_find_free() sees the null
            // head and treats each index as free without asking the marks.
            xa->xa_flags &= ~XA_FLAGS_MARK_MASK;
        }
        node_free(node);
        node = parent;
    }
}

// Adds levels above the top until the array reaches the cursor's index.
// Returns the shift of the new top plus one level, or -ENOMEM.
int xas_expand(xa_state *xas, void *head)
{
    xarray *xa = xas->xa;
    xa_node *node = nullptr;
    unsigned int shift = 0;
    unsigned long max = xas->xa_index;

    // Nothing to put levels on top of, so only the height is worked out and xas_create() makes the
    // nodes downwards. For index 200, 200 >> 0 is too large for one node and 200 >> 6 is 3, so the
    // top shift is 6 and 12 is returned.
    if (!head) {
        if (max == 0)
            return 0;
        while ((max >> shift) >= XA_CHUNK_SIZE)
            shift += XA_CHUNK_SHIFT;
        return (int)(shift + XA_CHUNK_SHIFT);
    } else if (is_node(head)) {
        node = to_node(head);
        shift = node->shift + XA_CHUNK_SHIFT;
    }
    // xas_alloc() takes xa_node as the parent, and nodes added on top have none.
    xas->xa_node = nullptr;

    // Each round puts the old head into slot 0 of a new top. With a single leaf (reach 63) and
    // index 4096, tops with shift 6 (reach 4095) and shift 12 are added and 18 is returned. If an
    // allocation fails, levels already added stay in place for the caller to shrink away.
    while (max > max_index(head)) {
        node = xas_alloc(xas, shift);
        if (!node)
            return -ENOMEM;
        // Slot 0 is filled by hand here, not through xas_store(), so both counters are set by hand
        // too.
        node->count = 1;
        if (xa_is_value(head))
            node->nr_values = 1;
        node->slots[0] = head;
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
            if (m == XA_FREE_MARK && track_free(xa)) {
                // The 63 new slots are empty and thus free, while slot 0 keeps the old root's
                // answer. That bit has to be read before the root mark is set, or a full subtree
                // would look as if it had room.
                node_mark_all(node, m);
                if (!xa_marked(xa, m))
                    node_clear_mark(node, 0, m);
                root_set_mark(xa, m);
            } else if (xa_marked(xa, m)) {
                node_set_mark(node, 0, m);
            }
        }
        if (is_node(head)) {
            xa_node *child = to_node(head);
            // The old top still has a null parent; without this link mark changes below it would
            // stop short of the new levels.
            child->offset = 0;
            child->parent = node;
        }
        head = mk_node(node);
        wr(&xa->xa_head, head);
        shift += XA_CHUNK_SHIFT;
    }
    xas->xa_node = node;
    return (int)shift;
}

// Walks to the cursor's index creating missing levels and nodes; returns
// the entry there. With allow_root false, index 0 gets a node too.
void *xas_create(xa_state *xas, bool allow_root)
{
    xarray *xa = xas->xa;
    void *entry;
    void **slot;
    unsigned int shift;
    xa_node *node = xas->xa_node;

    if (xas_error(xas))
        return nullptr;
    // A cursor already walked, say by xas_load() just before, goes on from its slot. Otherwise the
    // array is first made tall enough and the walk starts at the head.
    if (xas_top(node)) {
        entry = xa->xa_head;
        xas->xa_node = nullptr;
        int s = xas_expand(xas, entry);
        // Levels added before the failure hold only slot 0, so xas_shrink() can take them off
        // again.
        if (s < 0) {
            xas_shrink(xas);
            xas_set_err(xas, s);
            return nullptr;
        }
        shift = (unsigned int)s;
        // Forces a leaf for index 0, which would otherwise be stored straight in the head.
        if (!shift && !allow_root)
            shift = XA_CHUNK_SHIFT;
        // xas_expand() may have replaced the head, so the value read earlier is stale.
        entry = xa->xa_head;
        slot = &xa->xa_head;
        xas->xa_node = nullptr;
    } else {
        unsigned int offset = xas->xa_offset;
        shift = node->shift;
        entry = node->slots[offset];
        slot = &node->slots[offset];
    }

    // A failed xas_alloc() overwrites xa_node with the error, so the last node reached is
    // remembered here for the cleanup below.
    xa_node *deepest = xas->xa_node;
    // `shift` is one level above the next node to enter, and zero means the cursor is on its leaf
    // slot or the head. A plain entry met higher up ends the walk and is returned as it is.
    while (shift > 0) {
        shift -= XA_CHUNK_SHIFT;
        if (!entry) {
            node = xas_alloc(xas, shift);
            if (!node)
                break;
            // A new node is empty, so all of its slots are free. The parent's bit needs no change,
            // as an empty slot already carries the free mark; only a new top has to set the root
            // flag.
            if (track_free(xa)) {
                node_mark_all(node, XA_FREE_MARK);
                if (!node->parent)
                    root_set_mark(xa, XA_FREE_MARK);
            }
            // Published only now, with marks and parent in place, so readers never meet a
            // half-built node.
            wr(slot, mk_node(node));
        } else if (is_node(entry)) {
            node = to_node(entry);
        } else {
            break;
        }
        entry = xas_descend(xas, node);
        deepest = node;
        slot = &node->slots[xas->xa_offset];
    }
    if (xas_error(xas)) {
        // Leave no empty nodes behind a failed allocation.
        int err = xas_error(xas);
        // The error lives in xa_node, which the cleanup needs to use, so it was saved first and is
        // put back at the end for the nomem helpers to see.
        xas->xa_node = XAS_RESTART;
        xas_prune(xas, deepest);
        xas_shrink(xas);
        xas_set_err(xas, err);
        return nullptr;
    }
    return entry;
}

// The first entry in [from, max] under `node` (which covers base and up),
// present or carrying `mark`; fills the leaf and slot where it was found.
void *find_in(xa_node *node, unsigned long base, unsigned long from, unsigned long max, xa_mark_t mark,
              unsigned long *found, xa_node **leaf, unsigned int *slot)
{
    // `from` must lie inside this node. With base 0, shift 6 and from 200 the search starts at
    // slot 3, whose child gets base 192 and starts at its slot 8. For later slots the child's base
    // exceeds `from` and is used instead.
    unsigned int shift = node->shift;
    unsigned int off = (unsigned int)((from - base) >> shift);
    for (; off < XA_CHUNK_SIZE; off++) {
        if (mark < XA_MAX_MARKS) {
            off = node_next_mark(node, off, mark);
            if (off >= XA_CHUNK_SIZE)
                break;
        }
        unsigned long cb = base + ((unsigned long)off << shift);
        // Slots are visited in rising index order, so nothing further on can fit either.
        if (cb > max)
            return nullptr;
        void *e = rd(&node->slots[off]);
        if (!e)
            continue;
        if (is_node(e)) {
            void *r = find_in(to_node(e), cb, from > cb ? from : cb, max, mark, found, leaf, slot);
            if (r)
                return r;
            continue;
        }
        *found = cb;
        *leaf = node;
        *slot = off;
        return e;
    }
    return nullptr;
}

void *xas_find_common(xa_state *xas, unsigned long max, xa_mark_t mark)
{
    // Out of bounds is final for a search: repeated calls return null until the cursor is reset.
    if (xas_error(xas) || xas->xa_node == XAS_BOUNDS)
        return nullptr;
    unsigned long from = xas->xa_index;
    // A restarted cursor examines xa_index itself; a walked one begins at the following index.
    // That difference lets a caller loop over this function without getting the same entry twice.
    if (xas->xa_node != XAS_RESTART) {
        // Walked already: the current entry has been seen.
        if (from == ~0ul)
            goto bounds;
        from++;
    }
    if (from > max)
        goto bounds;
    {
        void *head = rd(&xas->xa->xa_head);
        if (!head)
            goto bounds;
        if (!is_node(head)) {
            // A lone head entry exists at index 0 only, and its marks are the root's flags.
            if (from != 0 || (mark < XA_MAX_MARKS && !xa_marked(xas->xa, mark)))
                goto bounds;
            xas->xa_index = 0;
            xas->xa_node = nullptr;
            return head;
        }
        if (from > max_index(head))
            goto bounds;
        unsigned long found;
        xa_node *leaf;
        unsigned int slot;
        void *e = find_in(to_node(head), 0, from, max, mark, &found, &leaf, &slot);
        if (!e)
            goto bounds;
        xas->xa_index = found;
        xas->xa_node = leaf;
        xas->xa_offset = (u8)slot;
        return e;
    }
bounds:
    xas->xa_node = XAS_BOUNDS;
    return nullptr;
}

bool node_find_free(xa_node *node, unsigned long base, unsigned long from, unsigned long *out)
{
    // The free mark on a slot promises room somewhere below it, not at or after `from`, so a
    // marked child can still come back empty-handed and the next marked slot is tried. An empty
    // slot is free over its whole span: with shift 6, slot 3 and from 200 the answer is 200, not
    // 192.
    unsigned int shift = node->shift;
    unsigned int off = (unsigned int)((from - base) >> shift);
    for (off = node_next_mark(node, off, XA_FREE_MARK); off < XA_CHUNK_SIZE;
         off = node_next_mark(node, off + 1, XA_FREE_MARK)) {
        unsigned long cb = base + ((unsigned long)off << shift);
        unsigned long start = from > cb ? from : cb;
        void *e = rd(&node->slots[off]);
        if (is_node(e)) {
            if (node_find_free(to_node(e), cb, start, out))
                return true;
            continue;
        }
        *out = start;
        return true;
    }
    return false;
}

inline void *zero_to_null(void *e) { return xa_is_zero(e) ? nullptr : e; }

void *xas_result(const xa_state *xas, void *curr)
{
    // An error is kept in xa_node already in the form of an entry, so it can be returned as one
    // and decoded with xa_err(), as xa_reserve() does.
    if (xas_error(xas))
        return xas->xa_node;
    return curr;
}

inline bool gfp_allows_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }

} // namespace

void *xas_load(xa_state *xas)
{
    // Creates nothing. It leaves the cursor on the last slot read, which may be above leaf level
    // if that slot is empty; xas_store() and the mark functions carry on from there.
    void *entry = xas_start(xas);
    while (is_node(entry)) {
        xa_node *node = to_node(entry);
        // Stops above levels finer than the cursor's order, in which case the returned entry may
        // itself be a node.
        if (xas->xa_shift > node->shift)
            break;
        entry = xas_descend(xas, node);
        if (node->shift == 0)
            break;
    }
    return entry;
}

void *xas_store(xa_state *xas, void *entry)
{
    xarray *xa = xas->xa;
    void *first;
    // Storing null never needs new nodes, so erasing cannot fail for lack of memory.
    if (entry)
        first = xas_create(xas, true);
    else
        first = xas_load(xas);
    if (xas_invalid(xas))
        return first;
    // Nothing changes, so marks, counters and the update callback are left alone. Erasing an empty
    // slot ends here.
    if (first == entry)
        return first;

    xa_node *node = xas->xa_node;
    void **slot = node ? &node->slots[xas->xa_offset] : &xa->xa_head;
    wr(slot, entry);

    // An emptied slot goes back to the marks of an empty one, which with free tracking makes its
    // index available again. Filling an empty slot takes the free mark away, and replacing one
    // entry by another keeps the marks.
    if (!entry)
        xas_init_marks(xas);
    else if (!first && track_free(xa))
        xas_clear_mark(xas, XA_FREE_MARK);

    if (!node)
        return first;
    // Both are -1, 0 or 1. Replacing a pointer by a value entry gives count 0 and values 1, so the
    // callback still runs although the slot count did not change.
    int count = (entry != nullptr) - (first != nullptr);
    int values = (int)xa_is_value(entry) - (int)xa_is_value(first);
    node->count = (u8)(node->count + count);
    node->nr_values = (u8)(node->nr_values + values);
    if ((count || values) && xas->xa_update)
        xas->xa_update(node);
    // The callback has to come before this point, because pruning may free the node. Pruning goes
    // first, as it can leave the top with slot 0 alone, which xas_shrink() then removes.
    if (count < 0) {
        if (node->count == 0)
            xas_prune(xas, node);
        xas_shrink(xas);
    }
    return first;
}

bool xas_get_mark(const xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return false;
    if (!xas->xa_node)
        return xa_marked(xas->xa, mark);
    return node_get_mark(xas->xa_node, xas->xa_offset, mark);
}

void xas_set_mark(const xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;
    // Keeps the rule that a set bit is also set in each level above. If the bit was set already,
    // the ancestors have it too and the climb can stop.
    while (node) {
        if (node_set_mark(node, offset, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    root_set_mark(xas->xa, mark);
}

void xas_clear_mark(const xa_state *xas, xa_mark_t mark)
{
    if (xas_invalid(xas))
        return;
    xa_node *node = xas->xa_node;
    unsigned int offset = xas->xa_offset;
    // The climb stops when the bit was already clear or when another slot of the node still has
    // the mark: with slots 3 and 9 marked, clearing 3 must leave the parent's bit set for 9.
    while (node) {
        if (!node_clear_mark(node, offset, mark))
            return;
        if (node_any_mark(node, mark))
            return;
        offset = node->offset;
        node = node->parent;
    }
    root_clear_mark(xas->xa, mark);
}

void xas_init_marks(const xa_state *xas)
{
    // Gives the slot the marks of an empty one: none, except the free mark in arrays that track
    // free indices.
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
        if (m == XA_FREE_MARK && track_free(xas->xa))
            xas_set_mark(xas, m);
        else
            xas_clear_mark(xas, m);
    }
}

void *xas_find(xa_state *xas, unsigned long max) { return xas_find_common(xas, max, XA_PRESENT); }

void *xas_find_marked(xa_state *xas, unsigned long max, xa_mark_t mark)
{
    if (mark >= XA_MAX_MARKS)
        return xas_find(xas, max);
    return xas_find_common(xas, max, mark);
}

void *xas_find_conflict(xa_state *xas)
{
    if (xas_error(xas))
        return nullptr;
    // The range is the cursor's order and siblings, aligned down: index 200 with shift 6 and one
    // sibling spans 128 indices, 192 to 319. The end is clamped if the sum wraps.
    unsigned long span = ((unsigned long)xas->xa_sibs + 1) << xas->xa_shift;
    unsigned long first = xas->xa_index & ~(((unsigned long)1 << xas->xa_shift) - 1);
    unsigned long last = first + span - 1 < first ? ~0ul : first + span - 1;
    // Bit 0 of xa_pad says a scan is under way and xa_scan holds where to resume, so repeated
    // calls on one cursor return the conflicting entries one after another.
    if (!(xas->xa_pad & 1)) {
        xas->xa_pad |= 1;
        xas->xa_scan = first;
    }
    if (xas->xa_scan < first || xas->xa_scan > last)
        return nullptr;
    // A separate cursor does the search, leaving xa_index and xa_node as the caller set them for a
    // later store.
    XA_STATE(probe, xas->xa, xas->xa_scan);
    void *e;
    do {
        e = xas_find(&probe, last);
    } while (e && xa_is_retry(e));
    if (!e) {
        xas->xa_scan = last == ~0ul ? last : last + 1;
        if (last == ~0ul)
            xas->xa_pad &= (u8)~1;
        return nullptr;
    }
    xas->xa_scan = probe.xa_index + 1;
    if (probe.xa_index == ~0ul)
        xas->xa_pad &= (u8)~1;
    return e;
}

void *__xas_next(xa_state *xas)
{
    if (xas_error(xas))
        return nullptr;
    xas->xa_index++;
    xa_node *node = xas->xa_node;
    // Within a leaf the neighbour is one slot away. Leaving slot 63, wrapping to index 0 or having
    // no leaf at hand calls for a new walk from the head.
    if (!xas_top(node) && node->shift == 0 && xas->xa_offset < XA_CHUNK_MASK && xas->xa_index) {
        xas->xa_offset++;
        return rd(&node->slots[xas->xa_offset]);
    }
    xas->xa_node = XAS_RESTART;
    return xas_load(xas);
}

void *__xas_prev(xa_state *xas)
{
    if (xas_error(xas))
        return nullptr;
    xas->xa_index--;
    xa_node *node = xas->xa_node;
    // Mirrors __xas_next(): going from index 64 to 63 changes leaf, and going below 0 wraps to
    // ~0ul, so both walk again.
    if (!xas_top(node) && node->shift == 0 && xas->xa_offset > 0 && xas->xa_index != ~0ul) {
        xas->xa_offset--;
        return rd(&node->slots[xas->xa_offset]);
    }
    xas->xa_node = XAS_RESTART;
    return xas_load(xas);
}

void xas_pause(xa_state *xas)
{
    if (xas_invalid(xas))
        return;
    // There is no next index to move to; wrapping to 0 would start the iteration all over.
    if (xas->xa_index == ~0ul) {
        xas->xa_node = XAS_BOUNDS;
        return;
    }
    // Steps past the entry already seen and lets go of the node, so the lock can be dropped in
    // between and a later find resumes at the next index.
    xas->xa_index++;
    xas->xa_node = XAS_RESTART;
}

void xas_create_range(xa_state *xas)
{
    unsigned long first = xas->xa_index;
    unsigned long span = ((unsigned long)xas->xa_sibs + 1) << xas->xa_shift;
    unsigned long last = first + span - 1 < first ? ~0ul : first + span - 1;
    u8 shift = xas->xa_shift;
    xas->xa_shift = 0;
    for (unsigned long i = first;;) {
        xas->xa_index = i;
        xas->xa_node = XAS_RESTART;
        // A range of index 0 alone may use the head; any other gets real leaves.
        xas_create(xas, last == 0);
        if (xas_error(xas))
            break;
        // One visit per leaf is enough. For 100 to 227 the indices visited are 100, 128 and 192;
        // the next, 256, is past the end. A result of 0 means the index space is used up.
        unsigned long next = (i | XA_CHUNK_MASK) + 1;
        if (next == 0 || next > last)
            break;
        i = next;
    }
    xas->xa_shift = shift;
    xas->xa_index = first;
    // An error stays in the cursor so that the caller can pass it to xas_nomem() and try again.
    if (!xas_error(xas))
        xas->xa_node = XAS_RESTART;
}

void xas_destroy(xa_state *xas)
{
    if (xas->xa_alloc) {
        kfree(xas->xa_alloc);
        xas->xa_alloc = nullptr;
    }
}

bool xas_nomem(xa_state *xas, gfp_t gfp)
{
    // Meant as the condition of a retry loop. Any other outcome, success included, ends the loop
    // and releases a spare that was not needed.
    if (xas_error(xas) != -ENOMEM) {
        xas_destroy(xas);
        return false;
    }
    // Overwriting xa_alloc loses nothing: xas_alloc() uses up the spare before it can report
    // -ENOMEM.
    xas->xa_alloc = (xa_node *)kmalloc(sizeof(xa_node), gfp | __GFP_NOWARN);
    if (!xas->xa_alloc)
        return false;
    // Also wipes the error, which is stored in the same field. If the allocation fails it is left
    // there, and the caller sees -ENOMEM.
    xas->xa_node = XAS_RESTART;
    return true;
}

bool __xas_nomem(xa_state *xas, gfp_t gfp)
{
    if (xas_error(xas) != -ENOMEM) {
        xas_destroy(xas);
        return false;
    }
    // The lock is dropped for an allocation that may sleep, so the array can change meanwhile.
    // Loops around this function must look up their slot again each round.
    if (gfp_allows_blocking(gfp)) {
        xas_unlock(xas);
        xas->xa_alloc = (xa_node *)kmalloc(sizeof(xa_node), gfp | __GFP_NOWARN);
        xas_lock(xas);
    } else {
        xas->xa_alloc = (xa_node *)kmalloc(sizeof(xa_node), gfp | __GFP_NOWARN);
    }
    if (!xas->xa_alloc)
        return false;
    xas->xa_node = XAS_RESTART;
    return true;
}

bool xas_find_free(xa_state *xas, unsigned long max)
{
    // Only picks the index and resets the cursor; the caller must store under the same hold of the
    // lock, or another writer could take it.
    unsigned long from = xas->xa_index, found;
    void *head = xas->xa->xa_head;
    if (!head) {
        found = from;
    } else if (!is_node(head)) {
        // Index 0 lives in the head; its free mark is the root's.
        found = (from == 0 && xa_marked(xas->xa, XA_FREE_MARK)) ? 0 : (from ? from : 1);
    } else {
        unsigned long top_max = max_index(head);
        // Whatever lies above the tree is free. If the tree has no room from `from` on, the answer
        // is the first index beyond it, 64 for a full single leaf, and the store then adds a
        // level.
        if (from > top_max)
            found = from;
        else if (!node_find_free(to_node(head), 0, from, &found)) {
            if (top_max == ~0ul)
                return false;
            found = top_max + 1;
        }
    }
    if (found > max)
        return false;
    xas->xa_index = found;
    xas->xa_node = XAS_RESTART;
    return true;
}

// ---------------------------------------------------------------------------
// Whole-array operations.

void *xa_load(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    void *entry;
    do {
        entry = xas_load(&xas);
        // A reserved slot reads as empty to users of the plain interface.
        if (xa_is_zero(entry))
            entry = nullptr;
    } while (xas_retry(&xas, entry));
    return entry;
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    if (xa_is_internal(entry))
        return xa_mk_internal((unsigned long)-EINVAL);
    // With free tracking a stored null keeps the index taken by reserving it; only an erase gives
    // it back.
    if (track_free(xa) && !entry)
        entry = XA_ZERO_ENTRY;
    void *curr;
    do {
        curr = xas_store(&xas, entry);
        // Harmless after a failed store, since xas_clear_mark() ignores a cursor in error.
        if (track_free(xa))
            xas_clear_mark(&xas, XA_FREE_MARK);
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, zero_to_null(curr));
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_store(xa, index, entry, gfp);
    xa_unlock(xa);
    return curr;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
    XA_STATE(xas, xa, index);
    // A real null goes in here, even with free tracking, so the index becomes free again. No nodes
    // are allocated, hence no gfp and no retry.
    return zero_to_null(xas_store(&xas, nullptr));
}

void *xa_erase(xarray *xa, unsigned long index)
{
    xa_lock(xa);
    void *entry = __xa_erase(xa, index);
    xa_unlock(xa);
    return entry;
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    // The zero entry is let through because xa_reserve() stores it this way.
    if (xa_is_internal(entry) && !xa_is_zero(entry))
        return xa_mk_internal((unsigned long)-EINVAL);
    void *curr;
    do {
        // Compared anew each round, since __xas_nomem() may have dropped the lock. The exchange
        // took place if the returned entry equals `old`; a reserved slot is reported as the zero
        // entry, not as null.
        curr = xas_load(&xas);
        if (curr == old)
            xas_store(&xas, entry);
    } while (__xas_nomem(&xas, gfp));
    return xas_result(&xas, curr);
}

void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
    xa_unlock(xa);
    return curr;
}

int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    XA_STATE(xas, xa, index);
    if (xa_is_internal(entry))
        return -EINVAL;
    if (!entry)
        entry = XA_ZERO_ENTRY;
    do {
        // A reserved slot is not null here, so it counts as occupied and gives -EBUSY.
        void *curr = xas_load(&xas);
        if (!curr)
            xas_store(&xas, entry);
        else
            xas_set_err(&xas, -EBUSY);
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_insert(xa, index, entry, gfp);
    xa_unlock(xa);
    return err;
}

int xa_reserve(xarray *xa, unsigned long index, gfp_t gfp)
{
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}

int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp)
{
    if (xa_is_internal(entry))
        return -EINVAL;
    if (klib_warn_once(!track_free(xa), "xarray %p: allocation in an array that does not track free indices\n", xa))
        return -EINVAL;
    // A null entry still claims the index, as a reservation to be filled later.
    if (!entry)
        entry = XA_ZERO_ENTRY;
    u32 min = limit.min;
    if ((xa->xa_flags & XA_FLAGS_ZERO_BUSY) && min == 0)
        min = 1;
    if (min > limit.max)
        return -EBUSY;
    XA_STATE(xas, xa, min);
    do {
        // xas_find_free() moves the cursor, so each attempt starts again from the lower limit. *id
        // is written before the store and may therefore have changed even when -ENOMEM is
        // returned.
        xas_set(&xas, min);
        if (!xas_find_free(&xas, limit.max)) {
            xas_set_err(&xas, -EBUSY);
        } else {
            *id = (u32)xas.xa_index;
            xas_store(&xas, entry);
        }
    } while (__xas_nomem(&xas, gfp));
    return xas_error(&xas);
}

int xa_alloc(xarray *xa, u32 *id, void *entry, xa_limit limit, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc(xa, id, entry, limit, gfp);
    xa_unlock(xa);
    return err;
}

int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp)
{
    u32 min = limit.min;
    // Starts at *next and falls back to the original lower limit. With limits 1 to 10, *next 8 and
    // 8 to 10 taken, the first try gives -EBUSY and the second searches from 1. Returns 0, 1 if
    // the search wrapped, or a negative error.
    if (*next > limit.min)
        limit.min = *next;
    int ret = limit.min > limit.max ? -EBUSY : __xa_alloc(xa, id, entry, limit, gfp);
    // The previous call handed out the largest u32 and *next became 0, so that wrap is reported on
    // this success.
    if ((xa->xa_flags & XA_FLAGS_ALLOC_WRAPPED) && ret == 0) {
        xa->xa_flags &= ~XA_FLAGS_ALLOC_WRAPPED;
        ret = 1;
    }
    // Lack of memory is no reason to wrap, and without a raised lower limit the whole range has
    // been searched already.
    if (ret < 0 && ret != -ENOMEM && limit.min > min) {
        limit.min = min;
        ret = __xa_alloc(xa, id, entry, limit, gfp);
        if (ret == 0)
            ret = 1;
    }
    if (ret >= 0) {
        *next = *id + 1;
        if (*next == 0)
            xa->xa_flags |= XA_FLAGS_ALLOC_WRAPPED;
    }
    return ret;
}

int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_limit limit, u32 *next, gfp_t gfp)
{
    xa_lock(xa);
    int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
    xa_unlock(xa);
    return err;
}

static void *find_skipping_reserved(xa_state *xas, unsigned long max, xa_mark_t filter)
{
    void *entry;
    do {
        if (filter < XA_MAX_MARKS)
            entry = xas_find_marked(xas, max, filter);
        else
            entry = xas_find(xas, max);
    } while (entry && xas_retry(xas, entry));
    return entry;
}

void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    // *indexp is included in the search and is written only when something is found.
    XA_STATE(xas, xa, *indexp);
    void *entry = find_skipping_reserved(&xas, max, filter);
    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
    // Keeps *indexp + 1 from wrapping to 0, and ends early when nothing is left up to max.
    if (*indexp == ~0ul || *indexp >= max)
        return nullptr;
    XA_STATE(xas, xa, *indexp + 1);
    void *entry = find_skipping_reserved(&xas, max, filter);
    if (entry)
        *indexp = xas.xa_index;
    return entry;
}

unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max, unsigned int n,
                        xa_mark_t filter)
{
    if (!n)
        return 0;
    XA_STATE(xas, xa, start);
    unsigned int i = 0;
    void *entry;
    // The same cursor serves all rounds, so each search goes on behind the entry found last.
    while (i < n && (entry = find_skipping_reserved(&xas, max, filter)))
        dst[i++] = entry;
    return i;
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    void *entry = xas_load(&xas);
    // An empty slot has no marks to report, so even the free mark reads as false there.
    if (!entry)
        return false;
    return xas_get_mark(&xas, mark);
}

void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    // Marks are set on present entries only; on an empty slot they would lead marked searches to
    // nothing.
    void *entry = xas_load(&xas);
    if (entry)
        xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    XA_STATE(xas, xa, index);
    void *entry = xas_load(&xas);
    if (entry)
        xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_set_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
    xa_lock(xa);
    __xa_clear_mark(xa, index, mark);
    xa_unlock(xa);
}

void xa_destroy(xarray *xa)
{
    xa_lock(xa);
    // The tree is detached under the lock and taken apart after it is released. Readers already
    // inside are covered by the deferred free; the entries themselves stay with their owner.
    void *head = xa->xa_head;
    wr(&xa->xa_head, nullptr);
    xa->xa_flags &= ~XA_FLAGS_MARK_MASK;
    xa_unlock(xa);
    if (is_node(head))
        free_subtree(to_node(head));
}

void xa_delete_node(xa_node *node, void (*update)(xa_node *node))
{
    xarray *xa = node->array;
    // Serves only to carry the update callback into the pruning. No lock is taken here, so the
    // caller must hold it.
    XA_STATE(xas, xa, 0);
    xas.xa_update = update;
    xa_node *parent = node->parent;
    if (parent) {
        // Same order as in xas_prune(): unlink, adjust the count and marks, then free.
        // node->offset is needed until the marks are done, so the subtree goes only after that.
        wr(&parent->slots[node->offset], nullptr);
        parent->count--;
        xas_init_marks_at(xa, parent, node->offset);
        if (update)
            update(parent);
        free_subtree(node);
        xas_prune(&xas, parent);
        xas_shrink(&xas);
    } else {
        wr(&xa->xa_head, nullptr);
        xa->xa_flags &= ~XA_FLAGS_MARK_MASK;
        free_subtree(node);
    }
}
