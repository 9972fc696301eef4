// Red-black trees: insertion and deletion fix-ups with optional augment
// hooks, in-order and post-order walks, node replacement.
//
// Invariants: the root is black, a red node has no red child, and every
// path from a node down to a missing child crosses the same number of
// black nodes.
#include <kavro/rbtree_augmented.h>

namespace {

void dummy_propagate(rb_node *, rb_node *) {}
void dummy_copy(rb_node *, rb_node *) {}
void dummy_rotate(rb_node *, rb_node *) {}

constexpr rb_augment_callbacks dummy_callbacks = {dummy_propagate, dummy_copy, dummy_rotate};

inline void set_black(rb_node *n) { n->__rb_parent_color |= RB_BLACK; }
inline void set_red(rb_node *n) { n->__rb_parent_color &= ~1ul; }

// Points whatever held `old_node` (its parent's child slot or the root) at
// `new_node`.
inline void change_child(rb_node *old_node, rb_node *new_node, rb_node *parent, rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old_node)
            __atomic_store_n(&parent->rb_left, new_node, __ATOMIC_RELEASE);
        else
            __atomic_store_n(&parent->rb_right, new_node, __ATOMIC_RELEASE);
    } else {
        __atomic_store_n(&root->rb_node, new_node, __ATOMIC_RELEASE);
    }
}

// Rotates `x` down to the left (its right child comes up) or to the right;
// colours are kept. Returns the child that took x's place.
rb_node *rotate(rb_node *x, bool left, rb_root *root)
{
    rb_node *parent = rb_parent(x);
    rb_node *y;
    if (left) {
        y = x->rb_right;
        x->rb_right = y->rb_left;
        if (y->rb_left)
            rb_set_parent(y->rb_left, x);
        y->rb_left = x;
    } else {
        y = x->rb_left;
        x->rb_left = y->rb_right;
        if (y->rb_right)
            rb_set_parent(y->rb_right, x);
        y->rb_right = x;
    }
    rb_set_parent(y, parent);
    rb_set_parent(x, y);
    change_child(x, y, parent, root);
    return y;
}

} // namespace

void __rb_insert_augmented(rb_node *node, rb_root *root,
                           void (*augment_rotate)(rb_node *old_node, rb_node *new_node))
{
    rb_node *parent = rb_parent(node);
    for (;;) {
        if (!parent) {
            // The root is always black.
            set_black(node);
            return;
        }
        if (rb_is_black(parent))
            return;
        // A red parent is never the root, so the grandparent exists.
        rb_node *gparent = rb_parent(parent);
        bool parent_is_left = gparent->rb_left == parent;
        rb_node *uncle = parent_is_left ? gparent->rb_right : gparent->rb_left;
        if (uncle && rb_is_red(uncle)) {
            // Recolour and carry the red up two levels.
            set_black(uncle);
            set_black(parent);
            set_red(gparent);
            node = gparent;
            parent = rb_parent(node);
            continue;
        }
        // Bring the red pair into a straight line, then rotate the
        // grandparent away from it.
        bool node_is_left = parent->rb_left == node;
        if (node_is_left != parent_is_left) {
            rotate(parent, parent_is_left, root);
            augment_rotate(parent, node);
            parent = node;
        }
        rotate(gparent, !parent_is_left, root);
        set_black(parent);
        set_red(gparent);
        augment_rotate(gparent, parent);
        return;
    }
}

void rb_insert_color(rb_node *node, rb_root *root) { __rb_insert_augmented(node, root, dummy_rotate); }

void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old_node, rb_node *new_node))
{
    // `node` (possibly none) is the child of `parent` whose paths are one
    // black node short.
    rb_node *node = nullptr;
    for (;;) {
        // The short side is never empty-on-both-sides: when `node` is none,
        // its sibling exists, so comparing with the right slot decides.
        bool node_is_left = node != parent->rb_right;
        rb_node *sibling = node_is_left ? parent->rb_right : parent->rb_left;
        if (rb_is_red(sibling)) {
            // Make the sibling black by rotating it up over the parent.
            rotate(parent, node_is_left, root);
            set_black(sibling);
            set_red(parent);
            augment_rotate(parent, sibling);
            sibling = node_is_left ? parent->rb_right : parent->rb_left;
        }
        rb_node *far = node_is_left ? sibling->rb_right : sibling->rb_left;
        rb_node *near = node_is_left ? sibling->rb_left : sibling->rb_right;
        if (!far || rb_is_black(far)) {
            if (!near || rb_is_black(near)) {
                // Both nephews black: take one black off the sibling's side
                // and move the shortage up, or absorb it in a red parent.
                set_red(sibling);
                if (rb_is_red(parent)) {
                    set_black(parent);
                    return;
                }
                node = parent;
                parent = rb_parent(node);
                if (!parent)
                    return;
                continue;
            }
            // Near nephew red: rotate it up so that the far one is red.
            rotate(sibling, !node_is_left, root);
            set_black(near);
            set_red(sibling);
            augment_rotate(sibling, near);
            far = sibling;
            sibling = near;
        }
        // Far nephew red: rotate the parent down to the short side.
        rotate(parent, node_is_left, root);
        if (rb_is_black(parent))
            set_black(sibling);
        else
            set_red(sibling);
        set_black(parent);
        set_black(far);
        augment_rotate(parent, sibling);
        return;
    }
}

rb_node *__rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *child = node->rb_right;
    rb_node *tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        // No left child: the right child (if any, a red leaf) takes the
        // node's place and colour.
        pc = node->__rb_parent_color;
        parent = rb_parent(node);
        change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & 1) ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        // Only a left child (a red leaf).
        pc = node->__rb_parent_color;
        tmp->__rb_parent_color = pc;
        parent = rb_parent(node);
        change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        // Two children: the in-order successor takes the node's place.
        rb_node *successor = child, *child2;
        tmp = child->rb_left;
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            parent->rb_left = child2;
            successor->rb_right = child;
            rb_set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }
        tmp = node->rb_left;
        successor->rb_left = tmp;
        rb_set_parent(tmp, successor);
        pc = node->__rb_parent_color;
        tmp = rb_parent(node);
        change_child(node, successor, tmp, root);
        if (child2) {
            rb_set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            rebalance = rb_is_black(successor) ? parent : nullptr;
        }
        successor->__rb_parent_color = pc;
        tmp = successor;
    }
    augment->propagate(tmp, nullptr);
    return rebalance;
}

void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        __rb_erase_color(rebalance, root, dummy_rotate);
}

void rb_insert_color_cached(rb_node *node, rb_root_cached *root, bool leftmost)
{
    if (leftmost)
        root->rb_leftmost = node;
    rb_insert_color(node, &root->rb_root);
}

void rb_erase_cached(rb_node *node, rb_root_cached *root)
{
    if (root->rb_leftmost == node)
        root->rb_leftmost = rb_next(node);
    rb_erase(node, &root->rb_root);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return (rb_node *)node;
    }
    // Up until we come from a left child.
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return (rb_node *)node;
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

static rb_node *left_deepest(const rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return (rb_node *)node;
    }
}

rb_node *rb_first_postorder(const rb_root *root)
{
    return root->rb_node ? left_deepest(root->rb_node) : nullptr;
}

rb_node *rb_next_postorder(const rb_node *node)
{
    if (!node)
        return nullptr;
    rb_node *parent = rb_parent(node);
    // After a left child comes the deepest node of its right sibling tree.
    if (parent && node == parent->rb_left && parent->rb_right)
        return left_deepest(parent->rb_right);
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *new_node, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    *new_node = *victim;
    if (victim->rb_left)
        rb_set_parent(victim->rb_left, new_node);
    if (victim->rb_right)
        rb_set_parent(victim->rb_right, new_node);
    change_child(victim, new_node, parent, root);
}

void rb_replace_node_rcu(rb_node *victim, rb_node *new_node, rb_root *root)
{
    // The new node is complete before the release store in change_child
    // makes it reachable.
    rb_replace_node(victim, new_node, root);
}

void rb_replace_node_cached(rb_node *victim, rb_node *new_node, rb_root_cached *root)
{
    if (root->rb_leftmost == victim)
        root->rb_leftmost = new_node;
    rb_replace_node(victim, new_node, &root->rb_root);
}
