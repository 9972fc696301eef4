// AVL tree with a threaded list and optional duplicate keys.
#include <vadudevud/avl.h>
#include <vadudevud/blob.h>

#include <cstring>

namespace {

// Keeps keyed nodes in a height-balanced binary tree and, in parallel, on a list in key order, so
// lookups descend the tree while runs of equal keys are followed on the list. Only the first node
// of such a run, marked leader, is linked into the tree; its duplicates exist on the list alone.
// Insertion finds a slot, links both structures and lets post_insert restore the balance, while
// deletion promotes the next duplicate or goes through tree_remove and retrace_delete. A node's
// balance is right height minus left height, within -1 to 1 between calls. Nodes belong to the
// caller; nothing here allocates or frees them.
avl_node *node_of(list_head *l) { return container_of(l, avl_node, list); }

// The last node of n's run of equal keys (n itself without duplicates).
avl_node *dup_run_last(const avl_tree *tree, avl_node *n)
{
    // The list is circular and its head sits in the tree, not in a node, so the head must be ruled
    // out before node_of is applied.
    while (n->list.next != &tree->list_head) {
        avl_node *next = node_of(n->list.next);
        if (next->leader)
            break;
        n = next;
    }
    return n;
}

void replace_child(avl_tree *tree, avl_node *parent, avl_node *old, avl_node *with)
{
    // A node without a parent is the root, whose link lives in the tree itself. Only the downward
    // link changes here; callers set the new child's parent pointer themselves.
    if (!parent)
        tree->root = with;
    else if (parent->left == old)
        parent->left = with;
    else
        parent->right = with;
}

// node's right child takes its place.
void rotate_left(avl_tree *tree, avl_node *node)
{
    avl_node *r = node->right;
    avl_node *parent = node->parent;
    r->parent = parent;
    node->parent = r;
    replace_child(tree, parent, node, r);
    // r's left subtree holds the keys between node and r, so it can become node's right side. It
    // has to be read before the next line overwrites r->left. Balances are left to the caller,
    // since the new values depend on the case.
    node->right = r->left;
    r->left = node;
    if (node->right)
        node->right->parent = node;
}

// node's left child takes its place.
void rotate_right(avl_tree *tree, avl_node *node)
{
    avl_node *l = node->left;
    avl_node *parent = node->parent;
    l->parent = parent;
    node->parent = l;
    replace_child(tree, parent, node, l);
    node->left = l->right;
    l->right = node;
    if (node->left)
        node->left->parent = node;
}

// node's subtree grew by one level; rebalance towards the root.
void post_insert(avl_tree *tree, avl_node *node)
{
    for (;;) {
        avl_node *parent = node->parent;
        if (!parent)
            return;
        if (node == parent->left) {
            parent->balance--;
            // The new level filled up the shorter side, so this subtree is as high as before and
            // no ancestor is affected.
            if (parent->balance == 0)
                return;
            if (parent->balance == -1) {
                node = parent;
                continue;
            }
            // parent now stands at -2. If its left child leans left as well, one rotation is
            // enough: inserting 30, 20, 10 ends with 20 on top and all balances 0.
            if (node->balance == -1) {
                rotate_right(tree, parent);
                node->balance = 0;
                parent->balance = 0;
                return;
            }
            // The left child leans right, so a single rotation would only move the excess. Two
            // rotations lift the grandchild instead: after 30, 10, 20 the node 20 ends above 10
            // and 30.
            avl_node *child = node->right;
            rotate_left(tree, node);
            rotate_right(tree, parent);
            // child gives its left subtree to node and its right one to parent. With
            // child->balance 1 the left one is shorter, so node ends at -1 and parent at 0; a
            // child that was just inserted has balance 0 and leaves both at 0.
            node->balance = child->balance == 1 ? -1 : 0;
            parent->balance = child->balance == -1 ? 1 : 0;
            child->balance = 0;
            return;
        }
        parent->balance++;
        if (parent->balance == 0)
            return;
        if (parent->balance == 1) {
            node = parent;
            continue;
        }
        if (node->balance == 1) {
            rotate_left(tree, parent);
            node->balance = 0;
            parent->balance = 0;
            return;
        }
        avl_node *child = node->left;
        rotate_right(tree, node);
        rotate_left(tree, parent);
        node->balance = child->balance == -1 ? 1 : 0;
        parent->balance = child->balance == 1 ? -1 : 0;
        child->balance = 0;
        return;
    }
}

// The subtree on one side of p lost a level; rebalance towards the root.
void retrace_delete(avl_tree *tree, avl_node *p, bool from_left)
{
    while (p) {
        // Losing a level on the left tips the difference to the right, hence plus one; a loss on
        // the right subtracts one.
        p->balance = int8_t(p->balance + (from_left ? 1 : -1));
        if (p->balance == 1 || p->balance == -1)
            return;  // height unchanged
        avl_node *top = p;
        if (p->balance == 2) {
            avl_node *r = p->right;
            // An evenly balanced sibling does not occur when insertion rebalances. One rotation
            // leaves p leaning right and r leaning left, and the height stays what it was before
            // the deletion, so the walk can stop.
            if (r->balance == 0) {
                rotate_left(tree, p);
                p->balance = 1;
                r->balance = -1;
                return;
            }
            if (r->balance == 1) {
                rotate_left(tree, p);
                p->balance = 0;
                r->balance = 0;
                top = r;
            } else {
                avl_node *c = r->left;
                rotate_right(tree, r);
                rotate_left(tree, p);
                p->balance = c->balance == 1 ? -1 : 0;
                r->balance = c->balance == -1 ? 1 : 0;
                c->balance = 0;
                top = c;
            }
        } else if (p->balance == -2) {
            avl_node *l = p->left;
            if (l->balance == 0) {
                rotate_right(tree, p);
                p->balance = -1;
                l->balance = 1;
                return;
            }
            if (l->balance == -1) {
                rotate_right(tree, p);
                p->balance = 0;
                l->balance = 0;
                top = l;
            } else {
                avl_node *c = l->right;
                rotate_left(tree, l);
                rotate_right(tree, p);
                p->balance = c->balance == -1 ? 1 : 0;
                l->balance = c->balance == 1 ? -1 : 0;
                c->balance = 0;
                top = c;
            }
        }
        // top's subtree is one level lower than before.
        avl_node *parent = top->parent;
        // The side is taken from top, because after a rotation p is no longer the node hanging
        // below parent.
        if (parent)
            from_left = parent->left == top;
        p = parent;
    }
}

void tree_remove(avl_tree *tree, avl_node *node)
{
    // With two children, the in-order successor s, the leftmost node on the right side, is moved
    // into node's place, which keeps the key order.
    if (node->left && node->right) {
        avl_node *s = node->right;
        while (s->left)
            s = s->left;
        avl_node *fix;
        bool from_left;
        // s keeps its own right subtree here, so the level is lost on the right side of s itself.
        if (s->parent == node) {
            fix = s;
            from_left = false;
        } else {
            avl_node *sp = s->parent;
            // As the leftmost node, s has no left child, so its right subtree can take over its
            // slot and sp is where the level goes missing.
            sp->left = s->right;
            if (s->right)
                s->right->parent = sp;
            s->right = node->right;
            node->right->parent = s;
            fix = sp;
            from_left = true;
        }
        s->left = node->left;
        node->left->parent = s;
        s->parent = node->parent;
        // s starts with the balance of the node it replaces; retrace_delete then corrects it if
        // the loss reaches this far up.
        s->balance = node->balance;
        replace_child(tree, node->parent, node, s);
        retrace_delete(tree, fix, from_left);
        return;
    }
    avl_node *child = node->left ? node->left : node->right;
    avl_node *parent = node->parent;
    if (child)
        child->parent = parent;
    if (!parent) {
        tree->root = child;
        return;
    }
    // The side must be read before unlinking: when a leaf goes, both of the parent's links may be
    // null afterwards and no longer tell the sides apart.
    bool from_left = parent->left == node;
    if (from_left)
        parent->left = child;
    else
        parent->right = child;
    retrace_delete(tree, parent, from_left);
}

} // namespace

void avl_init(avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
    INIT_LIST_HEAD(&tree->list_head);
    tree->root = nullptr;
    tree->count = 0;
    tree->comp = comp;
    tree->allow_dups = allow_dups;
    tree->cmp_ptr = ptr;
}

// With duplicates the result is the leader, the earliest inserted node of that key still present;
// the others follow it on the list.
avl_node *avl_find(const avl_tree *tree, const void *key)
{
    avl_node *n = tree->root;
    while (n) {
        int diff = tree->comp(key, n->key, tree->cmp_ptr);
        if (diff == 0)
            return n;
        n = diff < 0 ? n->left : n->right;
    }
    return nullptr;
}

// best holds the largest smaller key passed so far. Searching 25 among 10, 20, 30 passes 20, turns
// left at 30, finds nothing and returns 20. The last duplicate is returned, so the next list entry
// has a greater key.
avl_node *avl_find_lessequal(const avl_tree *tree, const void *key)
{
    avl_node *n = tree->root, *best = nullptr;
    while (n) {
        int diff = tree->comp(key, n->key, tree->cmp_ptr);
        if (diff == 0) {
            best = n;
            break;
        }
        if (diff < 0) {
            n = n->left;
        } else {
            best = n;
            n = n->right;
        }
    }
    return best ? dup_run_last(tree, best) : nullptr;
}

// Mirror of the search above, but the leader is already the first of its run, so the previous list
// entry has a smaller key.
avl_node *avl_find_greaterequal(const avl_tree *tree, const void *key)
{
    avl_node *n = tree->root, *best = nullptr;
    while (n) {
        int diff = tree->comp(key, n->key, tree->cmp_ptr);
        if (diff == 0)
            return n;
        if (diff > 0) {
            n = n->right;
        } else {
            best = n;
            n = n->left;
        }
    }
    return best;
}

// The key must be set before the call. Returns -1 for an equal key when duplicates are not
// allowed; the tree and its list are then unchanged, though the new node's link fields have been
// reset.
int avl_insert(avl_tree *tree, avl_node *new_node)
{
    new_node->parent = new_node->left = new_node->right = nullptr;
    new_node->balance = 0;
    new_node->leader = true;

    if (!tree->root) {
        list_add(&new_node->list, &tree->list_head);
        tree->root = new_node;
        tree->count = 1;
        return 0;
    }

    avl_node *node = tree->root;
    int diff;
    for (;;) {
        diff = tree->comp(new_node->key, node->key, tree->cmp_ptr);
        if (diff == 0)
            break;
        avl_node *next = diff < 0 ? node->left : node->right;
        if (!next)
            break;
        node = next;
    }
    avl_node *last = dup_run_last(tree, node);

    if (diff == 0) {
        if (!tree->allow_dups)
            return -1;
        new_node->leader = false;
        // Going behind the last duplicate keeps equal keys in insertion order.
        list_add(&new_node->list, &last->list);
        tree->count++;
        return 0;
    }

    tree->count++;
    new_node->parent = node;
    if (diff < 0) {
        // The free left slot means that no key lies between the new one and node, so its list
        // place is directly before node.
        list_add_tail(&new_node->list, &node->list);
        node->left = new_node;
        node->balance--;
    } else {
        // A greater key must go behind all of node's duplicates, or it would split their run.
        list_add(&new_node->list, &last->list);
        node->right = new_node;
        node->balance++;
    }
    if (node->balance != 0)  // was a leaf: its height grew
        post_insert(tree, node);
    return 0;
}

// The node must be in this tree. A duplicate that is not a leader has no tree links, so taking it
// off the list is enough.
void avl_delete(avl_tree *tree, avl_node *node)
{
    if (node->leader) {
        avl_node *next = node->list.next != &tree->list_head ? node_of(node->list.next) : nullptr;
        if (next && !next->leader) {
            // The next duplicate takes the node's place; the shape stays.
            next->leader = true;
            next->balance = node->balance;
            next->parent = node->parent;
            next->left = node->left;
            next->right = node->right;
            replace_child(tree, node->parent, node, next);
            if (next->left)
                next->left->parent = next;
            if (next->right)
                next->right->parent = next;
        } else {
            tree_remove(tree, node);
        }
    }
    list_del(&node->list);
    node->parent = node->left = node->right = nullptr;
    tree->count--;
}

int avl_strcmp(const void *k1, const void *k2, void *)
{
    return strcmp(static_cast<const char *>(k1), static_cast<const char *>(k2));
}

// The comparison starts at the headers, so id and length decide the order before any payload byte
// does.
int avl_blobcmp(const void *k1, const void *k2, void *)
{
    auto *a = static_cast<const blob_attr *>(k1);
    auto *b = static_cast<const blob_attr *>(k2);
    size_t la = blob_raw_len(a), lb = blob_raw_len(b);
    return memcmp(k1, k2, la < lb ? la : lb);
}
