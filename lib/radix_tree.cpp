// The radix tree interface over the array's nodes and cursor, and the
// per-CPU node reserves that let callers allocate before taking a lock.
#include <kavro/radix_tree.h>
#include <kavro/slab.h>

#include "klib_internal.h"

namespace {

// One reserve per CPU; nodes are chained through their parent field.
constexpr unsigned int preload_cpus = 32;
struct preload_pool {
    unsigned int nr;
    xa_node *nodes;
};
preload_pool pools[preload_cpus];

preload_pool *this_pool() { return &pools[klib_this_cpu() % preload_cpus]; }

inline void *zero_to_null(void *e) { return xa_is_zero(e) ? nullptr : e; }

xarray *xa_of(const radix_tree_root *root) { return const_cast<xarray *>(&root->xa); }

void **slot_of(const xa_state *xas)
{
    if (!xas->xa_node)
        return &xas->xa->xa_head;
    return &xas->xa_node->slots[xas->xa_offset];
}

} // namespace

xa_node *radix_tree_node_reserve_take()
{
    preload_pool *p = this_pool();
    xa_node *n = p->nodes;
    if (n) {
        p->nodes = n->parent;
        p->nr--;
    }
    return n;
}

int radix_tree_preload(gfp_t gfp)
{
    preload_pool *p = this_pool();
    while (p->nr < RADIX_TREE_PRELOAD_SIZE) {
        xa_node *n = (xa_node *)kmalloc(sizeof(xa_node), gfp);
        if (!n)
            return -ENOMEM;
        n->parent = p->nodes;
        p->nodes = n;
        p->nr++;
    }
    return 0;
}

int radix_tree_maybe_preload(gfp_t gfp)
{
    if (gfp & __GFP_DIRECT_RECLAIM)
        return radix_tree_preload(gfp);
    return 0;
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
    if (!item || radix_tree_is_internal_node(item))
        return -EINVAL;
    XA_STATE(xas, &root->xa, index);
    if (xas_load(&xas))
        return -EEXIST;
    if (xas_error(&xas))
        return xas_error(&xas);
    xas_store(&xas, item);
    return xas_error(&xas);
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
    XA_STATE(xas, xa_of(root), index);
    void *entry;
    do {
        entry = zero_to_null(xas_load(&xas));
    } while (xas_retry(&xas, entry));
    return entry;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
    XA_STATE(xas, xa_of(root), index);
    if (!xas_load(&xas) || xas_invalid(&xas))
        return nullptr;
    return slot_of(&xas);
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
    XA_STATE(xas, &root->xa, index);
    void *entry = xas_load(&xas);
    if (!entry || xas_invalid(&xas))
        return nullptr;
    if (item && entry != item)
        return nullptr;
    xas_store(&xas, nullptr);
    return zero_to_null(entry);
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_replace_slot(radix_tree_root *, void **slot, void *item)
{
    void *old = *slot;
    if (klib_warn_once(!old != !item || xa_is_value(old) != xa_is_value(item) || radix_tree_is_internal_node(item),
                       "radix_tree_replace_slot: the replacement changes the kind of entry\n"))
        return;
    __atomic_store_n(slot, item, __ATOMIC_RELEASE);
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    if (tag >= RADIX_TREE_MAX_TAGS)
        return nullptr;
    XA_STATE(xas, &root->xa, index);
    void *entry = xas_load(&xas);
    if (!entry || xas_invalid(&xas))
        return nullptr;
    xas_set_mark(&xas, tag);
    return entry;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
    if (tag >= RADIX_TREE_MAX_TAGS)
        return nullptr;
    XA_STATE(xas, &root->xa, index);
    void *entry = xas_load(&xas);
    if (!entry || xas_invalid(&xas))
        return nullptr;
    xas_clear_mark(&xas, tag);
    return entry;
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
    if (tag >= RADIX_TREE_MAX_TAGS)
        return 0;
    XA_STATE(xas, xa_of(root), index);
    if (!xas_load(&xas))
        return 0;
    return xas_get_mark(&xas, tag);
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag)
{
    return tag < RADIX_TREE_MAX_TAGS && xa_marked(&root->xa, tag);
}

// Visits entries from first_index (tagged ones, or all for tag >= the tag
// count) until fn says stop; returns the number visited.
template <typename Fn>
static unsigned int gang_walk(const radix_tree_root *root, unsigned long first_index, unsigned int max_items,
                              unsigned int tag, Fn fn)
{
    if (!max_items)
        return 0;
    XA_STATE(xas, xa_of(root), first_index);
    unsigned int n = 0;
    void *entry;
    while (n < max_items) {
        entry = tag < RADIX_TREE_MAX_TAGS ? xas_find_marked(&xas, ~0ul, tag) : xas_find(&xas, ~0ul);
        if (!entry)
            break;
        if (xa_is_zero(entry) || xa_is_retry(entry))
            continue;
        fn(n++, &xas, entry);
    }
    return n;
}

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results, unsigned long first_index,
                                    unsigned int max_items)
{
    return gang_walk(root, first_index, max_items, XA_PRESENT,
                     [&](unsigned int i, xa_state *, void *e) { results[i] = e; });
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results, unsigned long first_index,
                                        unsigned int max_items, unsigned int tag)
{
    if (tag >= RADIX_TREE_MAX_TAGS)
        return 0;
    return gang_walk(root, first_index, max_items, tag,
                     [&](unsigned int i, xa_state *, void *e) { results[i] = e; });
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
                                             unsigned long first_index, unsigned int max_items, unsigned int tag)
{
    if (tag >= RADIX_TREE_MAX_TAGS)
        return 0;
    return gang_walk(root, first_index, max_items, tag,
                     [&](unsigned int i, xa_state *xas, void *) { results[i] = slot_of(xas); });
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_tree_iter *iter, unsigned int flags)
{
    unsigned long index = iter->next_index;
    // next_index wrapped to 0 after the last index.
    if (!index && iter->index)
        return nullptr;
    XA_STATE(xas, xa_of(root), index);
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    bool tagged = flags & RADIX_TREE_ITER_TAGGED;
    if (tagged && tag >= RADIX_TREE_MAX_TAGS)
        return nullptr;
    void *entry;
    do {
        entry = tagged ? xas_find_marked(&xas, ~0ul, tag) : xas_find(&xas, ~0ul);
    } while (entry && (xa_is_zero(entry) || xa_is_retry(entry)));
    if (!entry)
        return nullptr;
    if ((flags & RADIX_TREE_ITER_CONTIG) && xas.xa_index != index)
        return nullptr;
    iter->index = xas.xa_index;
    iter->next_index = xas.xa_index + 1;
    iter->tags = tagged ? 1 : 0;
    iter->node = xas.xa_node;
    return slot_of(&xas);
}

void **radix_tree_iter_resume(void **, radix_tree_iter *iter)
{
    iter->next_index = iter->index + 1;
    return nullptr;
}

void radix_tree_iter_delete(radix_tree_root *root, radix_tree_iter *iter, void **)
{
    XA_STATE(xas, &root->xa, iter->index);
    if (xas_load(&xas))
        xas_store(&xas, nullptr);
    iter->node = nullptr;
}
