// Intrusive red-black trees. The caller embeds an rb_node in its record,
// walks down from the root to find the leaf position itself, links the node
// there with rb_link_node and then calls rb_insert_color to rebalance.
#pragma once

#include <kavro/compiler.h>

struct rb_node {
    // Parent pointer with the colour in bit 0 (0 red, 1 black).
    unsigned long __rb_parent_color;
    rb_node *rb_left;
    rb_node *rb_right;
} __attribute__((aligned(sizeof(long))));

// The member names repeat the type names, as callers expect; the aliases
// keep C++ from reading the member as a change of the type's meaning.
using rb_node_type = rb_node;
struct rb_root {
    rb_node_type *rb_node;
};
using rb_root_type = rb_root;

// A tree that also keeps its first (leftmost) node, for O(1) rb_first.
struct rb_root_cached {
    rb_root_type rb_root;
    rb_node_type *rb_leftmost;
};

#define RB_ROOT (rb_root{nullptr})
#define RB_ROOT_CACHED (rb_root_cached{{nullptr}, nullptr})

#define RB_RED 0
#define RB_BLACK 1

static inline rb_node *rb_parent(const rb_node *n) { return (rb_node *)(n->__rb_parent_color & ~3ul); }

#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) \
    ({ rb_node *_p = (ptr); _p ? rb_entry(_p, type, member) : (type *)nullptr; })

static inline bool RB_EMPTY_ROOT(const rb_root *root) { return root->rb_node == nullptr; }
// A node that is in no tree points at itself.
static inline bool RB_EMPTY_NODE(const rb_node *n) { return n->__rb_parent_color == (unsigned long)n; }
static inline void RB_CLEAR_NODE(rb_node *n) { n->__rb_parent_color = (unsigned long)n; }

// Links `node` as the child slot `link` of `parent` (red, no children).
static inline void rb_link_node(rb_node *node, rb_node *parent, rb_node **link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *link = node;
}

// The same, publishing the node so that readers under RCU see it whole.
static inline void rb_link_node_rcu(rb_node *node, rb_node *parent, rb_node **link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    __atomic_store_n(link, node, __ATOMIC_RELEASE);
}

void rb_insert_color(rb_node *node, rb_root *root);
void rb_erase(rb_node *node, rb_root *root);

rb_node *rb_first(const rb_root *root);
rb_node *rb_last(const rb_root *root);
rb_node *rb_next(const rb_node *node);
rb_node *rb_prev(const rb_node *node);

// Post-order walk: children before their parent, so that a whole tree can
// be freed while walking it.
rb_node *rb_first_postorder(const rb_root *root);
rb_node *rb_next_postorder(const rb_node *node);

// Puts `victim`'s position, colour and children on `new_node`, without
// rebalancing; the caller keeps the order intact.
void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root);
void rb_replace_node_rcu(rb_node *victim, rb_node *new_node, rb_root *root);

// Cached-leftmost forms: `leftmost` says that the new node went left at
// every step, so it becomes the first node.
void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost);
void rb_erase_cached(rb_node *node, rb_root_cached *root);
void rb_replace_node_cached(rb_node *victim, rb_node *new_node, rb_root_cached *root);
static inline rb_node *rb_first_cached(const rb_root_cached *root) { return root->rb_leftmost; }

// Walks the tree in post-order over the records; safe against freeing pos.
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                              \
    for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);               \
         pos && ({                                                                             \
             n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field);       \
             1;                                                                                \
         });                                                                                   \
         pos = n)

// Finds the record that `cmp(key, node)` says is equal (0); cmp < 0 goes left.
template <typename Cmp> static inline rb_node *rb_find(const void *key, const rb_root *tree, Cmp cmp)
{
    rb_node *n = tree->rb_node;
    while (n) {
        int c = cmp(key, n);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return n;
    }
    return nullptr;
}

// Inserts `node` by `less(node, parent)`; equal keys go right (after).
template <typename Less> static inline void rb_add(rb_node *node, rb_root *tree, Less less)
{
    rb_node **link = &tree->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(node, parent, link);
    rb_insert_color(node, tree);
}

template <typename Less> static inline void rb_add_cached(rb_node *node, rb_root_cached *tree, Less less)
{
    rb_node **link = &tree->rb_root.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(node, parent)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    rb_link_node(node, parent, link);
    rb_insert_color_cached(node, tree, leftmost);
}
