// AVL tree whose nodes are also threaded on a list in key order. With
// duplicates allowed, only the first node of a key (the leader) stands in
// the tree; the others follow it in the list in insertion order.
#pragma once

#include <vadudevud/list.h>

#include <cstdint>

typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

struct avl_node {
    list_head list;
    avl_node *parent;
    avl_node *left;
    avl_node *right;
    const void *key;
    int8_t balance;
    bool leader;
};

struct avl_tree {
    ::list_head list_head;
    avl_node *root;
    uint32_t count;
    bool allow_dups;
    avl_tree_comp comp;
    void *cmp_ptr;
};

void avl_init(avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);
avl_node *avl_find(const avl_tree *tree, const void *key);
avl_node *avl_find_greaterequal(const avl_tree *tree, const void *key);
avl_node *avl_find_lessequal(const avl_tree *tree, const void *key);
int avl_insert(avl_tree *tree, avl_node *node);
void avl_delete(avl_tree *tree, avl_node *node);

int avl_strcmp(const void *k1, const void *k2, void *ptr);
int avl_blobcmp(const void *k1, const void *k2, void *ptr);

static inline bool avl_is_first(const avl_tree *tree, const avl_node *node)
{
    return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(const avl_tree *tree, const avl_node *node)
{
    return tree->list_head.prev == &node->list;
}

static inline bool avl_is_empty(const avl_tree *tree)
{
    return tree->count == 0;
}

#define avl_element(node, element, node_member) \
    ((node) ? container_of((node), __typeof__(*(element)), node_member) : nullptr)

#define avl_find_element(tree, key, element, node_member) \
    avl_element(avl_find(tree, key), element, node_member)
#define avl_find_le_element(tree, key, element, node_member) \
    avl_element(avl_find_lessequal(tree, key), element, node_member)
#define avl_find_ge_element(tree, key, element, node_member) \
    avl_element(avl_find_greaterequal(tree, key), element, node_member)

#define avl_first_element(tree, element, node_member) \
    container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)
#define avl_last_element(tree, element, node_member) \
    container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)
#define avl_next_element(element, node_member) \
    container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)
#define avl_prev_element(element, node_member) \
    container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

#define avl_for_element_range(first, last, element, node_member) \
    for (element = (first); element->node_member.list.prev != &(last)->node_member.list; \
         element = avl_next_element(element, node_member))

#define avl_for_each_element(tree, element, node_member) \
    for (element = avl_first_element(tree, element, node_member); \
         &element->node_member.list != &(tree)->list_head; \
         element = avl_next_element(element, node_member))

#define avl_for_each_element_reverse(tree, element, node_member) \
    for (element = avl_last_element(tree, element, node_member); \
         &element->node_member.list != &(tree)->list_head; \
         element = avl_prev_element(element, node_member))

// Safe against removal of the current element.
#define avl_for_each_element_safe(tree, element, node_member, ptr) \
    for (element = avl_first_element(tree, element, node_member), \
         ptr = avl_next_element(element, node_member); \
         &element->node_member.list != &(tree)->list_head; \
         element = ptr, ptr = avl_next_element(ptr, node_member))

#define avl_for_each_element_reverse_safe(tree, element, node_member, ptr) \
    for (element = avl_last_element(tree, element, node_member), \
         ptr = avl_prev_element(element, node_member); \
         &element->node_member.list != &(tree)->list_head; \
         element = ptr, ptr = avl_prev_element(ptr, node_member))

// Removes every node while walking; the body must free or reuse element.
#define avl_remove_all_elements(tree, element, node_member, ptr) \
    for (element = avl_first_element(tree, element, node_member), \
         ptr = avl_next_element(element, node_member), \
         INIT_LIST_HEAD(&(tree)->list_head), (tree)->root = nullptr, (tree)->count = 0; \
         &element->node_member.list != &(tree)->list_head; \
         element = ptr, ptr = avl_next_element(ptr, node_member))
