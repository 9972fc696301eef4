/*
 * Keeps a keyed set in step with a source that is read repeatedly: an added node carries the
 * tree's version, a flush deletes nodes whose version is out of date, and the update callback is
 * told of each change as (new, old), with null for the missing side.
 */
#include <vadudevud/vlist.h>

void vlist_init(vlist_tree *tree, avl_tree_comp cmp, vlist_update_cb update)
{
    tree->update = update;
    tree->version = 1;
    avl_init(&tree->avl, cmp, false, tree);
}

void vlist_delete(vlist_tree *tree, vlist_node *node)
{
    if (!tree->no_delete)
        avl_delete(&tree->avl, &node->avl);
    // The node is not used after this call, so the callback may free it.
    tree->update(tree, nullptr, node);
}

void vlist_add(vlist_tree *tree, vlist_node *node, const void *key)
{
    node->avl.key = key;
    node->version = tree->version;

    avl_node *anode = avl_find(&tree->avl, key);
    if (anode) {
        vlist_node *old = container_of(anode, vlist_node, avl);
        if (tree->keep_old || tree->no_delete) {
            // The old node stays in the tree and takes the current version, or the next flush
            // would delete it.
            old->version = tree->version;
            tree->update(tree, node, old);
            return;
        }
        avl_delete(&tree->avl, anode);
        avl_insert(&tree->avl, &node->avl);
        tree->update(tree, node, old);
        return;
    }
    avl_insert(&tree->avl, &node->avl);
    tree->update(tree, node, nullptr);
}

void vlist_flush(vlist_tree *tree)
{
    vlist_node *node, *tmp;
    avl_for_each_element_safe(&tree->avl, node, avl, tmp) {
        // A version of -1 exempts a node from this flush.
        if (node->version == tree->version || node->version == -1)
            continue;
        vlist_delete(tree, node);
    }
}

void vlist_flush_all(vlist_tree *tree)
{
    tree->version = -1;
    vlist_node *node, *tmp;
    avl_for_each_element_safe(&tree->avl, node, avl, tmp)
        vlist_delete(tree, node);
}
