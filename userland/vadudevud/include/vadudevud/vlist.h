// Versioned list: an AVL tree without duplicates that reports additions,
// replacements and removals to an update callback. An update pass bumps the
// version, re-adds what still exists and flushes the rest.
#pragma once

#include <vadudevud/avl.h>

struct vlist_tree;
struct vlist_node;

typedef void (*vlist_update_cb)(vlist_tree *tree, vlist_node *node_new, vlist_node *node_old);

struct vlist_tree {
    avl_tree avl;
    vlist_update_cb update;
    bool keep_old;
    bool no_delete;
    int version;
};

struct vlist_node {
    avl_node avl;
    int version;
};

void vlist_init(vlist_tree *tree, avl_tree_comp cmp, vlist_update_cb update);

#define vlist_find(tree, name, element, node_member) \
    avl_find_element(&(tree)->avl, name, element, node_member.avl)

#define vlist_for_each_element(tree, element, node_member) \
    avl_for_each_element(&(tree)->avl, element, node_member.avl)

#define vlist_for_each_element_safe(tree, element, node_member, ptr) \
    avl_for_each_element_safe(&(tree)->avl, element, node_member.avl, ptr)

static inline void vlist_update(vlist_tree *tree)
{
    tree->version++;
}

void vlist_add(vlist_tree *tree, vlist_node *node, const void *key);
void vlist_delete(vlist_tree *tree, vlist_node *node);
void vlist_flush(vlist_tree *tree);
void vlist_flush_all(vlist_tree *tree);
