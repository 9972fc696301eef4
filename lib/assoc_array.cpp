// The associative array: a 16-way trie whose nodes dispatch on one 4-bit
// chunk of the key each, and shortcuts that jump to a deeper level when all
// keys below share the levels in between. Edits copy the path they change
// (the new nodes are private until the commit publishes the new root), so
// readers always walk a complete tree.
#include <kavro/assoc_array.h>
#include <kavro/slab.h>

#include "klib_internal.h"

#include <string.h>

namespace {

// Builds each change as an edit: a prepare step copies or retires the affected nodes, then a
// commit swaps the root or a discard drops the copies. insert_at and remove_at recurse down from
// the root and return the replacement for the subtree they were given. Lookup and iteration load
// the root once, so a walk stays on one version of the tree. An edit starts from the root seen at
// prepare, so edits must not overlap: committing a second one prepared from the same root would
// lose the first one's change.
constexpr unsigned int fan_out = ASSOC_ARRAY_FAN_OUT;
constexpr unsigned int step = ASSOC_ARRAY_LEVEL_STEP;
constexpr unsigned int bits_per_long = sizeof(long) * 8;

enum node_kind : u8 { kind_node, kind_shortcut };

// A node dispatches on the chunk at `level`; a shortcut holds one child,
// a node at `level`.
struct anode {
    // Also decides how slots is read: a shortcut uses slots[0] only, and its other slots stay
    // null.
    node_kind kind;
    // For a shortcut this is the level it lands on. The level it starts from is not stored, so a
    // shortcut can be moved up to an earlier position unchanged.
    unsigned int level;
    void *slots[fan_out];
    rcu_head rcu; // chains nodes of an edit; later the deferred free
};

// Bit 0 of a slot tells a node or shortcut (set) from an object (clear). Null counts as not meta,
// so walks that loop on is_meta also stop at an empty slot.
inline bool is_meta(const void *p) { return (unsigned long)p & 1; }
inline anode *to_anode(const void *p) { return (anode *)((unsigned long)p & ~1ul); }
inline void *mk_meta(const anode *n) { return (void *)((unsigned long)n | 1); }
// The acquire load pairs with the release store of the root in commit: a reader that sees a new
// node also sees its contents.
inline void *rd(void *const *slot) { return __atomic_load_n(slot, __ATOMIC_ACQUIRE); }

// Fetches the long that holds the level's chunk and shifts the chunk down. With 4-bit steps and
// 64-bit longs, level 17 starts at bit 68, so it asks for chunk 1 and shifts it right by 4.
unsigned int nibble(unsigned long (*get)(const void *, int), const void *key, unsigned int level)
{
    unsigned int bit = level * step;
    unsigned long chunk = get(key, (int)(bit / bits_per_long));
    return (unsigned int)((chunk >> (bit % bits_per_long)) & (fan_out - 1));
}

} // namespace

// The edit belongs to the caller from prepare until it is committed or discarded, and must not be
// touched after either.
struct assoc_array_edit {
    assoc_array *array;
    const assoc_array_ops *ops;
    // Borrowed, not copied: the key has to stay valid while the edit is being prepared or its
    // object replaced.
    const void *index_key;
    // Unchanged subtrees are shared with the live tree; only the nodes on new_nodes are private.
    void *new_root;
    void *object;          // the object an insertion stores
    anode *new_nodes;      // chained through rcu.next; private until commit
    anode *old_nodes;      // leave the tree at commit
    void **dead_leaves;    // objects that leave the tree at commit
    unsigned long nr_dead, dead_cap;
    // Net change in the number of objects: +1 for a new key, 0 for a replacement, -1 for each
    // removal.
    long leaf_delta;
    // Needed beside the return values because a null subtree is also a valid result, meaning
    // empty. Once set, the edit can only be discarded.
    bool failed;
    rcu_head rcu;
};

namespace {

anode *new_anode(assoc_array_edit *e, node_kind kind, unsigned int level)
{
    // Zeroed memory matters: a null slot means no child.
    anode *n = (anode *)kzalloc(sizeof(anode), GFP_KERNEL);
    if (!n) {
        e->failed = true;
        return nullptr;
    }
    n->kind = kind;
    n->level = level;
    // Linked at once, so a discard finds the node even if the recursion gives up before attaching
    // it anywhere.
    n->rcu.next = (rcu_head *)e->new_nodes;
    e->new_nodes = n;
    return n;
}

// Copies a live node and puts the original on the list of nodes to free after commit. Writing the
// original's rcu.next is harmless to readers, which follow slots only.
anode *copy_anode(assoc_array_edit *e, anode *old)
{
    anode *n = new_anode(e, old->kind, old->level);
    if (!n)
        return nullptr;
    memcpy(n->slots, old->slots, sizeof(n->slots));
    old->rcu.next = (rcu_head *)e->old_nodes;
    e->old_nodes = old;
    return n;
}

// Frees a new node that the edit folded away again.
void drop_new(assoc_array_edit *e, anode *n)
{
    // Walks the links rather than the nodes, so the head of the list is unlinked the same way as
    // any other entry. The node can be freed immediately because no reader has seen it.
    for (anode **at = &e->new_nodes; *at; at = (anode **)&(*at)->rcu.next) {
        if (*at == n) {
            *at = (anode *)n->rcu.next;
            kfree(n);
            return;
        }
    }
}

// For a live node that leaves without being copied. If the edit is discarded the list is simply
// ignored and the node stays in the tree.
void retire(assoc_array_edit *e, anode *old)
{
    old->rcu.next = (rcu_head *)e->old_nodes;
    e->old_nodes = old;
}

bool add_dead(assoc_array_edit *e, void *leaf)
{
    if (e->nr_dead == e->dead_cap) {
        // Capacity grows 4, 8, 16 and so on. The old array is released only after the copy, so a
        // failed allocation leaves the recorded entries intact.
        unsigned long cap = e->dead_cap ? e->dead_cap * 2 : 4;
        void **n = (void **)kmalloc(cap * sizeof(void *), GFP_KERNEL);
        if (!n) {
            e->failed = true;
            return false;
        }
        if (e->nr_dead)
            memcpy(n, e->dead_leaves, e->nr_dead * sizeof(void *));
        kfree(e->dead_leaves);
        e->dead_leaves = n;
        e->dead_cap = cap;
    }
    e->dead_leaves[e->nr_dead++] = leaf;
    return true;
}

// Any object below p: the representative whose key stands for the levels
// a shortcut skips.
const void *any_leaf(void *p)
{
    // Relies on nodes in the tree having at least one child. Whichever object is found will do,
    // since all of them agree on the levels above.
    while (is_meta(p)) {
        anode *n = to_anode(p);
        void *next = nullptr;
        for (unsigned int i = 0; i < fan_out && !next; i++)
            next = rd(&n->slots[i]);
        p = next;
    }
    return p;
}

// A shortcut from position `at` to a node at `level`, unless there is
// nothing to skip.
void *jump(assoc_array_edit *e, unsigned int at, unsigned int level, void *child)
{
    // At position 3 with a child at level 3 the child is returned as it is; with a child at level
    // 5 a shortcut covers levels 3 and 4.
    if (level <= at)
        return child;
    anode *s = new_anode(e, kind_shortcut, level);
    if (!s)
        return nullptr;
    s->slots[0] = child;
    return mk_meta(s);
}

// The subtree at position `at` (dispatching from level `at`) with the
// object inserted; none on allocation failure (e->failed).
void *insert_at(assoc_array_edit *e, void *p, unsigned int at)
{
    const assoc_array_ops *ops = e->ops;
    const void *key = e->index_key;
    if (!p) {
        e->leaf_delta++;
        return e->object;
    }
    if (!is_meta(p)) {
        // Same key: the new object takes the slot and the old one is recorded as dead, so the leaf
        // count does not change.
        if (ops->compare_object(p, key)) {
            add_dead(e, p);
            return e->failed ? nullptr : e->object;
        }
        int d = ops->diff_objects(p, key);
        // No differing bit means no level could separate the two, so this is treated as a
        // replacement as well.
        if (d < 0) {
            add_dead(e, p);
            return e->failed ? nullptr : e->object;
        }
        // The first differing bit gives the level of the new node: with 4-bit steps, bit 13 falls
        // in level 3. The two chunks differ there, so the two stores below hit different slots.
        unsigned int level = (unsigned int)d / step;
        anode *n = new_anode(e, kind_node, level);
        if (!n)
            return nullptr;
        n->slots[nibble(ops->get_object_key_chunk, p, level)] = p;
        n->slots[nibble(ops->get_key_chunk, key, level)] = e->object;
        e->leaf_delta++;
        return jump(e, at, level, mk_meta(n));
    }
    anode *old = to_anode(p);
    if (old->kind == kind_node) {
        anode *n = copy_anode(e, old);
        if (!n)
            return nullptr;
        unsigned int slot = nibble(ops->get_key_chunk, key, old->level);
        void *child = insert_at(e, old->slots[slot], old->level + 1);
        // Tests the flag rather than the child; the copy made above is left for the discard to
        // free.
        if (e->failed)
            return nullptr;
        n->slots[slot] = child;
        return mk_meta(n);
    }
    // A shortcut: does the key agree with the keys below on the levels it
    // skips?
    const void *rep = any_leaf(old->slots[0]);
    int d = ops->diff_objects(rep, key);
    unsigned int target = old->level;
    // With a target of level 5, a first difference at bit 22 is level 5, so the key passes through
    // the shortcut. A difference at bit 13 is level 3, which the shortcut skips, so it has to be
    // split.
    if (d < 0 || (unsigned int)d / step >= target) {
        anode *s = copy_anode(e, old);
        if (!s)
            return nullptr;
        void *child = insert_at(e, old->slots[0], target);
        if (e->failed)
            return nullptr;
        s->slots[0] = child;
        return mk_meta(s);
    }
    // Split the shortcut at the first differing level.
    unsigned int level = (unsigned int)d / step;
    anode *n = new_anode(e, kind_node, level);
    if (!n)
        return nullptr;
    // The new node uses up one level, so the rest of the skip starts at level + 1. Splitting a
    // jump to level 5 at level 3 leaves a shortcut over level 4; splitting it at level 4 needs
    // none.
    void *lower = jump(e, level + 1, target, old->slots[0]);
    if (!lower)
        return nullptr;
    retire(e, old);
    n->slots[nibble(ops->get_object_key_chunk, rep, level)] = lower;
    n->slots[nibble(ops->get_key_chunk, key, level)] = e->object;
    e->leaf_delta++;
    return jump(e, at, level, mk_meta(n));
}

// Folds a new node with at most one child into something smaller.
void *collapse(assoc_array_edit *e, anode *n, unsigned int at)
{
    unsigned int used = 0, which = 0;
    for (unsigned int i = 0; i < fan_out; i++)
        if (n->slots[i]) {
            used++;
            which = i;
        }
    if (used >= 2)
        return mk_meta(n);
    // The child has to be read before drop_new frees the node.
    void *c = used ? n->slots[which] : nullptr;
    drop_new(e, n);
    // An object needs no node above it, and a shortcut already jumps to its own level from
    // wherever it hangs. Only a plain node needs a new shortcut to bridge the level that was
    // folded away.
    if (!c || !is_meta(c) || to_anode(c)->kind == kind_shortcut)
        return c;
    return jump(e, at, to_anode(c)->level, c);
}

// The subtree at position `at` rebuilt without the objects `drop` says go.
template <typename Drop> void *remove_at(assoc_array_edit *e, void *p, unsigned int at, Drop drop, bool whole)
{
    if (!p)
        return nullptr;
    if (!is_meta(p)) {
        if (!drop(p))
            return p;
        if (!add_dead(e, p))
            return nullptr;
        e->leaf_delta--;
        return nullptr;
    }
    // With whole set, all slots are visited; otherwise only the one the edit's key selects. Nodes
    // are copied on the way down even if nothing below them turns out to be dropped.
    anode *old = to_anode(p);
    if (old->kind == kind_shortcut) {
        void *child = remove_at(e, old->slots[0], old->level, drop, whole);
        if (e->failed)
            return nullptr;
        if (child == old->slots[0])
            return p; // nothing changed below
        retire(e, old);
        // An empty result, a lone object or another shortcut makes this shortcut redundant, which
        // keeps two shortcuts from following each other.
        if (!child || !is_meta(child) || to_anode(child)->kind == kind_shortcut)
            return child;
        return jump(e, at, old->level, child);
    }
    anode *n = copy_anode(e, old);
    if (!n)
        return nullptr;
    if (whole) {
        for (unsigned int i = 0; i < fan_out; i++) {
            n->slots[i] = remove_at(e, old->slots[i], old->level + 1, drop, whole);
            if (e->failed)
                return nullptr;
        }
    } else {
        unsigned int slot = nibble(e->ops->get_key_chunk, e->index_key, old->level);
        n->slots[slot] = remove_at(e, old->slots[slot], old->level + 1, drop, whole);
        if (e->failed)
            return nullptr;
    }
    return collapse(e, n, at);
}

// Every node below p leaves, every object dies.
void retire_all(assoc_array_edit *e, void *p)
{
    // Stops descending once recording an object has failed. Shortcuts need no case of their own,
    // as their unused slots are null.
    if (!p || e->failed)
        return;
    if (!is_meta(p)) {
        if (add_dead(e, p))
            e->leaf_delta--;
        return;
    }
    anode *n = to_anode(p);
    for (unsigned int i = 0; i < fan_out; i++)
        retire_all(e, n->slots[i]);
    retire(e, n);
}

assoc_array_edit *new_edit(assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    assoc_array_edit *e = (assoc_array_edit *)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e)
        return nullptr;
    e->array = array;
    e->ops = ops;
    e->index_key = index_key;
    return e;
}

void free_node_list(anode *n)
{
    while (n) {
        // The link lives inside the node, so it is read before the node is freed.
        anode *next = (anode *)n->rcu.next;
        kfree(n);
        n = next;
    }
}

// Runs after commit and uses e->ops, so the ops table must outlive the callback. Without a
// free_object hook the removed objects are left alone.
void free_edit_rcu(rcu_head *head)
{
    assoc_array_edit *e = container_of(head, assoc_array_edit, rcu);
    free_node_list(e->old_nodes);
    if (e->ops->free_object)
        for (unsigned long i = 0; i < e->nr_dead; i++)
            e->ops->free_object(e->dead_leaves[i]);
    kfree(e->dead_leaves);
    kfree(e);
}

// Returns the address of the slot where the key's walk ends, which may be the root pointer itself
// when the tree is empty or holds a single object.
void **find_slot(void **at, const assoc_array_ops *ops, const void *key)
{
    while (is_meta(*at)) {
        anode *n = to_anode(*at);
        at = n->kind == kind_shortcut ? &n->slots[0] : &n->slots[nibble(ops->get_key_chunk, key, n->level)];
    }
    return at;
}

// Depth first in slot order. The first nonzero result from the iterator ends the walk and is
// passed up to the caller.
int for_each_in(void *p, int (*iterator)(const void *object, void *data), void *data)
{
    if (!p)
        return 0;
    if (!is_meta(p))
        return iterator(p, data);
    anode *n = to_anode(p);
    for (unsigned int i = 0; i < fan_out; i++)
        if (int r = for_each_in(rd(&n->slots[i]), iterator, data))
            return r;
    return 0;
}

} // namespace

void *assoc_array_lookup(const assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    void *p = rd(&array->root);
    while (p && is_meta(p)) {
        anode *n = to_anode(p);
        if (n->kind == kind_shortcut)
            p = rd(&n->slots[0]);
        else
            p = rd(&n->slots[nibble(ops->get_key_chunk, index_key, n->level)]);
    }
    // The walk looks at no skipped level, so it can end at an object with a different key; only
    // this comparison confirms the match.
    if (p && ops->compare_object(p, index_key))
        return p;
    return nullptr;
}

int assoc_array_for_each(const assoc_array *array, int (*iterator)(const void *object, void *data), void *data)
{
    return for_each_in(rd(&array->root), iterator, data);
}

assoc_array_edit *assoc_array_insert_prepare(assoc_array *array, const assoc_array_ops *ops, const void *index_key,
                                             void *object)
{
    // An object address with bit 0 set would be mistaken for a node pointer.
    if (klib_warn_once(((unsigned long)object & 3) || !object, "assoc_array: object %p not aligned\n", object))
        return (assoc_array_edit *)ERR_PTR(-EINVAL);
    assoc_array_edit *e = new_edit(array, ops, index_key);
    if (!e)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    e->object = object;
    e->new_root = insert_at(e, array->root, 0);
    if (e->failed) {
        assoc_array_discard_edit(e);
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    return e;
}

// Swaps the object of a prepared insertion before commit. The path to its slot consists of the
// edit's own nodes, so the live tree is not written. Edits that insert nothing, and null or
// misaligned objects, are ignored.
void assoc_array_edit_object_set(assoc_array_edit *edit, void *object)
{
    if (!edit->object || !object || ((unsigned long)object & 3))
        return;
    void **slot = find_slot(&edit->new_root, edit->ops, edit->index_key);
    if (*slot == edit->object)
        *slot = object;
    edit->object = object;
}

// Returns null when the key is absent, an error pointer when memory runs out, and otherwise an
// edit to commit or discard.
assoc_array_edit *assoc_array_prepare_delete(assoc_array *array, const assoc_array_ops *ops, const void *index_key)
{
    if (!assoc_array_lookup(array, ops, index_key))
        return nullptr;
    assoc_array_edit *e = new_edit(array, ops, index_key);
    if (!e)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    e->new_root = remove_at(
        e, array->root, 0, [&](void *obj) { return ops->compare_object(obj, index_key); }, false);
    if (e->failed) {
        assoc_array_discard_edit(e);
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    return e;
}

// Allocates no nodes, only the edit and the list of objects. An empty array gives null, not an
// error.
assoc_array_edit *assoc_array_prepare_clear(assoc_array *array, const assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    assoc_array_edit *e = new_edit(array, ops, nullptr);
    if (!e)
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    retire_all(e, array->root);
    e->new_root = nullptr;
    if (e->failed) {
        assoc_array_discard_edit(e);
        return (assoc_array_edit *)ERR_PTR(-ENOMEM);
    }
    return e;
}

void assoc_array_commit_edit(assoc_array_edit *edit)
{
    assoc_array *array = edit->array;
    // The new nodes are complete: publish them in one step.
    __atomic_store_n(&array->root, edit->new_root, __ATOMIC_RELEASE);
    array->nr_leaves_on_tree = (unsigned long)((long)array->nr_leaves_on_tree + edit->leaf_delta);
    // New nodes that did not make it into the tree (folded away) go too.
    anode *n = edit->new_nodes;
    // From here on the nodes belong to the tree, and their links are free to be used by a later
    // edit that retires them.
    edit->new_nodes = nullptr;
    while (n) {
        anode *next = (anode *)n->rcu.next;
        n->rcu.next = nullptr;
        n = next;
    }
    // Readers that loaded the old root may still be walking the retired nodes, so these, the dead
    // objects and the edit are handed to the callback.
    klib::defer_free(&edit->rcu, free_edit_rcu);
}

// Frees only what the edit created. Nodes on old_nodes and objects in dead_leaves are still in the
// live tree, and the object to be inserted is not freed.
void assoc_array_discard_edit(assoc_array_edit *edit)
{
    free_node_list(edit->new_nodes);
    kfree(edit->dead_leaves);
    kfree(edit);
}

int assoc_array_collect_garbage(assoc_array *array, const assoc_array_ops *ops,
                                bool (*iterator)(void *object, void *data), void *data)
{
    if (!array->root)
        return 0;
    assoc_array_edit *e = new_edit(array, ops, nullptr);
    if (!e)
        return -ENOMEM;
    // The iterator answers whether to keep an object, so its result is inverted for drop. If an
    // allocation fails partway, it has already been called for some objects although the tree
    // stays unchanged.
    e->new_root = remove_at(e, array->root, 0, [&](void *obj) { return !iterator(obj, data); }, true);
    if (e->failed) {
        assoc_array_discard_edit(e);
        return -ENOMEM;
    }
    assoc_array_commit_edit(e);
    return 0;
}
