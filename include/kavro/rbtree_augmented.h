// Augmented red-black trees: each node carries a value computed from its
// subtree (a maximum, a size...). The callbacks keep it right: propagate
// recomputes from a node up to `stop`, copy moves the value to a node that
// takes another's place, rotate fixes both nodes of a rotation.
#pragma once

#include <kavro/rbtree.h>

struct rb_augment_callbacks {
    void (*propagate)(rb_node *node, rb_node *stop);
    void (*copy)(rb_node *old_node, rb_node *new_node);
    void (*rotate)(rb_node *old_node, rb_node *new_node);
};

// The rebalancing steps with a rotation hook.
void __rb_insert_augmented(rb_node *node, rb_root *root,
                           void (*augment_rotate)(rb_node *old_node, rb_node *new_node));
void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old_node, rb_node *new_node));
// Unlinks `node` and returns the node where black height was lost (none
// when nothing needs rebalancing).
rb_node *__rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment);

// The caller links the node, propagates its value up from the parent, then
// calls this.
static inline void rb_insert_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(rb_node *node, rb_root_cached *root, bool newleft,
                                              const rb_augment_callbacks *augment)
{
    if (newleft)
        root->rb_leftmost = node;
    rb_insert_augmented(node, &root->rb_root, augment);
}

static inline void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, augment);
    if (rebalance)
        __rb_erase_color(rebalance, root, augment->rotate);
}

static inline void rb_erase_augmented_cached(rb_node *node, rb_root_cached *root,
                                             const rb_augment_callbacks *augment)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase_augmented(node, &root->rb_root, augment);
}

static inline bool rb_is_red(const rb_node *n) { return !(n->__rb_parent_color & 1); }
static inline bool rb_is_black(const rb_node *n) { return n->__rb_parent_color & 1; }
static inline int rb_color(const rb_node *n) { return (int)(n->__rb_parent_color & 1); }
static inline void rb_set_parent(rb_node *n, rb_node *p)
{
    n->__rb_parent_color = (n->__rb_parent_color & 3ul) | (unsigned long)p;
}
static inline void rb_set_parent_color(rb_node *n, rb_node *p, int color)
{
    n->__rb_parent_color = (unsigned long)p | (unsigned long)color;
}
