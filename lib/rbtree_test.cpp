// Red-black trees against std::set: random insert/erase sequences with the
// colour and order invariants checked after every change, the walks in both
// directions and post-order, replacement, the cached leftmost node, and an
// augmented tree (subtree sizes) kept right through rotations.
#include <kavro/rbtree_augmented.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

// Exercises the tree through items that embed an rb_node, with to_item going from a node back to
// the item around it. The randomised tests apply one change to both the tree and a std::set of
// keys, then compare the two through check_tree, which recurses with check_subtree and walks both
// ways. A map from key to item owns the heap nodes, so a node is erased from the tree before its
// item is deleted. The augmented test supplies its own callbacks that keep subtree sizes right,
// and select_kth finds a key by rank from those sizes.
struct item {
    rb_node node;
    int key;
    unsigned size; // augmented: nodes in the subtree
};

item *to_item(const rb_node *n) { return rb_entry(const_cast<rb_node *>(n), item, node); }

// Returns the black height; fails the test on any broken invariant.
int check_subtree(const rb_node *n, const rb_node *parent, long lo, long hi, bool augmented)
{
    // A missing child counts as height 1 and a red node adds nothing, so a lone black root yields
    // 2.
    if (!n)
        return 1;
    // Rotations and replacements rewrite parent links separately from child links, so a stale one
    // is caught here even when the downward shape is right.
    EXPECT_EQ(rb_parent(n), parent);
    const item *it = to_item(n);
    EXPECT_GT(it->key, lo);
    EXPECT_LT(it->key, hi);
    if (rb_is_red(n)) {
        EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red node with red child";
        EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red node with red child";
    }
    // The node's key becomes the upper bound on its left and the lower bound on its right, so
    // order is checked against the whole chain of ancestors and not just the parent. Both bounds
    // are exclusive, which also rejects duplicate keys.
    int l = check_subtree(n->rb_left, n, lo, it->key, augmented);
    int r = check_subtree(n->rb_right, n, it->key, hi, augmented);
    EXPECT_EQ(l, r) << "black heights differ under key " << it->key;
    if (augmented) {
        // The wanted size comes from the sizes stored in the children. Those were checked by the
        // recursive calls just above, so the failure message points at the lowest wrong node.
        unsigned want = 1 + (n->rb_left ? to_item(n->rb_left)->size : 0) +
                        (n->rb_right ? to_item(n->rb_right)->size : 0);
        EXPECT_EQ(it->size, want) << "augmented size wrong at key " << it->key;
    }
    return l + (rb_is_black(n) ? 1 : 0);
}

void check_tree(const rb_root *root, const std::set<int> &model, bool augmented = false)
{
    if (root->rb_node) {
        EXPECT_TRUE(rb_is_black(root->rb_node)) << "root must be black";
    }
    // The starting bounds lie outside the range of int, so they exclude no key.
    check_subtree(root->rb_node, nullptr, -1L << 40, 1L << 40, augmented);
    std::vector<int> fwd, back;
    for (rb_node *n = rb_first(root); n; n = rb_next(n))
        fwd.push_back(to_item(n)->key);
    for (rb_node *n = rb_last(root); n; n = rb_prev(n))
        back.push_back(to_item(n)->key);
    std::vector<int> want(model.begin(), model.end());
    // ASSERT_EQ returns from check_tree only. The test is marked as failed, but its own loop
    // carries on.
    ASSERT_EQ(fwd, want);
    std::reverse(want.begin(), want.end());
    ASSERT_EQ(back, want);
}

void insert_plain(rb_root *root, item *it)
{
    // The tree does not filter duplicates here. Callers look in the model first, because
    // check_subtree treats equal keys as an error.
    rb_add(&it->node, root, [](rb_node *a, const rb_node *b) { return to_item(a)->key < to_item(b)->key; });
}

TEST(Rbtree, RandomSequencesAgainstASet)
{
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        rb_root root = RB_ROOT;
        std::set<int> model;
        std::map<int, item *> items;
        // The small range makes keys collide often, so erasing is frequent; the large one lets the
        // tree grow deeper.
        int range = round < 10 ? 64 : 4096;
        for (int step = 0; step < 600; step++) {
            int key = (int)(rng() % range);
            // A missing key is inserted two times out of three, while a key that is present is
            // erased whatever the second draw was. With 64 keys the tree therefore hovers near 26
            // entries, where 2/3 of the absent share equals the present share (0.4).
            if (rng() % 3 && !model.count(key)) {
                item *it = new item{};
                it->key = key;
                insert_plain(&root, it);
                model.insert(key);
                items[key] = it;
            } else if (model.count(key)) {
                // The node must leave the tree while its memory is still valid, since erasing
                // reads its links and colour.
                rb_erase(&items[key]->node, &root);
                delete items[key];
                items.erase(key);
                model.erase(key);
            }
            // Small trees are checked after every step; large ones on every seventh, as each check
            // visits the whole tree.
            if (step % 7 == 0 || range == 64)
                check_tree(&root, model);
        }
        check_tree(&root, model);
        // Lookups agree with the model, present and absent.
        for (int key = 0; key < 64; key++) {
            // The comparison gets the key first and the node second, and its sign picks the side
            // to descend. It has to agree with the order used by insert_plain, or present keys
            // would be missed.
            rb_node *n = rb_find(&key, &root, [](const void *k, const rb_node *b) {
                int a = *(const int *)k, c = to_item(b)->key;
                return a < c ? -1 : a > c ? 1 : 0;
            });
            EXPECT_EQ(n != nullptr, model.count(key) == 1) << key;
        }
        // Post-order visits children before parents and every node once;
        // freeing while walking is safe.
        std::set<const rb_node *> seen;
        item *pos, *next;
        size_t count = 0;
        rbtree_postorder_for_each_entry_safe(pos, next, &root, node) {
            if (pos->node.rb_left) {
                EXPECT_TRUE(seen.count(pos->node.rb_left));
            }
            if (pos->node.rb_right) {
                EXPECT_TRUE(seen.count(pos->node.rb_right));
            }
            // The node is recorded only after its children were looked up, so a parent visited too
            // early fails the checks above.
            seen.insert(&pos->node);
            count++;
        }
        EXPECT_EQ(count, model.size());
        for (auto &kv : items)
            delete kv.second;
    }
}

TEST(Rbtree, EmptyAndSingleNode)
{
    rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_last(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);
    item a{};
    a.key = 7;
    insert_plain(&root, &a);
    EXPECT_EQ(rb_first(&root), &a.node);
    EXPECT_EQ(rb_next(&a.node), nullptr);
    EXPECT_EQ(rb_prev(&a.node), nullptr);
    // A node without a parent is blackened by the insertion fix-up, so even the first node ends up
    // black.
    EXPECT_TRUE(rb_is_black(&a.node));
    rb_erase(&a.node, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));
    // Erasing leaves the removed node's own fields as they were. Clearing it is what lets
    // RB_EMPTY_NODE recognise it and makes rb_next return null instead of following old links.
    RB_CLEAR_NODE(&a.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
    EXPECT_EQ(rb_next(&a.node), nullptr);
}

TEST(Rbtree, ReplaceKeepsShapeAndColour)
{
    rb_root root = RB_ROOT;
    // The vector gets its full size up front, because the tree holds pointers into it and a
    // reallocation would leave them dangling.
    std::vector<item> items(31);
    std::set<int> model;
    for (int i = 0; i < 31; i++) {
        items[i].key = i * 2;
        insert_plain(&root, &items[i]);
        model.insert(i * 2);
    }
    // These indices hold keys 0, 30 and 60: the smallest, the middle and the largest.
    for (int victim : {0, 15, 30}) {
        item *repl = new item{};
        // Replacement copies only the rb_node and compares nothing, so the new item must already
        // carry the same key to keep the order.
        repl->key = items[victim].key;
        // The lowest bit of the combined parent and colour word is the colour, 1 for black.
        unsigned long color = items[victim].node.__rb_parent_color & 1;
        rb_replace_node(&items[victim].node, &repl->node, &root);
        EXPECT_EQ(repl->node.__rb_parent_color & 1, color);
        check_tree(&root, model);
        // Swap back so the vector's node is in the tree again.
        rb_replace_node_rcu(&repl->node, &items[victim].node, &root);
        check_tree(&root, model);
        delete repl;
    }
}

TEST(Rbtree, CachedLeftmostFollowsInsertAndErase)
{
    std::mt19937 rng(7);
    rb_root_cached root = RB_ROOT_CACHED;
    std::set<int> model;
    std::map<int, item *> items;
    for (int step = 0; step < 2000; step++) {
        int key = (int)(rng() % 300);
        // Each draw toggles its key, so the tree drifts towards about 150 of the 300 keys.
        if (!model.count(key)) {
            item *it = new item{};
            it->key = key;
            rb_add_cached(&it->node, &root, [](rb_node *a, const rb_node *b) {
                return to_item(a)->key < to_item(b)->key;
            });
            model.insert(key);
            items[key] = it;
        } else {
            // The cache moves to the successor before the node is unlinked, as rb_next needs the
            // links intact. Erasing the last node leaves the cache null, which the empty case
            // below expects.
            rb_erase_cached(&items[key]->node, &root);
            delete items[key];
            items.erase(key);
            model.erase(key);
        }
        if (model.empty()) {
            ASSERT_EQ(rb_first_cached(&root), nullptr);
        } else {
            ASSERT_EQ(to_item(rb_first_cached(&root))->key, *model.begin());
        }
    }
    // Replacing the leftmost node moves the cache to the replacement.
    item *first = to_item(rb_first_cached(&root));
    item repl{};
    repl.key = first->key;
    rb_replace_node_cached(&first->node, &repl.node, &root);
    EXPECT_EQ(rb_first_cached(&root), &repl.node);
    check_tree(&root.rb_root, model);
    rb_replace_node_cached(&repl.node, &first->node, &root);
    for (auto &kv : items)
        delete kv.second;
}

// Augmented with subtree sizes: the standard order-statistics tree.
unsigned size_of(const rb_node *n) { return n ? to_item(n)->size : 0; }
unsigned compute(const rb_node *n) { return 1 + size_of(n->rb_left) + size_of(n->rb_right); }

// Recomputes sizes from n upwards and stops before `stop`; a null `stop` means up through the
// root. It may end early at a size that is already right, because the ancestors depend on this
// subtree only through that number.
void aug_propagate(rb_node *n, rb_node *stop)
{
    while (n != stop) {
        unsigned s = compute(n);
        if (to_item(n)->size == s)
            break;
        to_item(n)->size = s;
        n = rb_parent(n);
    }
}
// The successor first takes over the erased node's old size, for example 7. The later propagate
// call recomputes it as 6, sees a change and so continues to the ancestors.
void aug_copy(rb_node *o, rb_node *n) { to_item(n)->size = to_item(o)->size; }
// Runs after the links have been rotated: n now heads the same set of nodes that o did, so it
// inherits o's size, and o is recounted from its new children. The copy must come first, since o's
// size is then overwritten. If o had size 5 with a child of 1 and n had two children of 1, n
// becomes 5 and o becomes 3.
void aug_rotate(rb_node *o, rb_node *n)
{
    to_item(n)->size = to_item(o)->size;
    to_item(o)->size = compute(o);
}
const rb_augment_callbacks aug_cb = {aug_propagate, aug_copy, aug_rotate};

// Every node on the way down gains one before the new node is linked, so the sizes are right when
// rebalancing starts and the rotate hook can rely on them. The caller must know the key is absent,
// as the counts are not rolled back.
void insert_aug(rb_root *root, item *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        to_item(parent)->size++;
        link = it->key < to_item(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    it->size = 1;
    rb_link_node(&it->node, parent, link);
    rb_insert_augmented(&it->node, root, &aug_cb);
}

// The k-th smallest key (0-based), through the sizes alone.
int select_kth(const rb_root *root, unsigned k)
{
    const rb_node *n = root->rb_node;
    while (n) {
        // The left subtree's size is this node's rank within its subtree. Going right drops those
        // l nodes and the node itself from k. With 20 at the root, 10 on its left, 30 on its right
        // and 40 below 30, k = 3 becomes 1 at 30 and 0 at 40.
        unsigned l = size_of(n->rb_left);
        if (k < l) {
            n = n->rb_left;
        } else if (k == l) {
            return to_item(n)->key;
        } else {
            k -= l + 1;
            n = n->rb_right;
        }
    }
    // Reached when k is not below the number of nodes; the keys used here are never negative, so
    // -1 cannot be mistaken for one.
    return -1;
}

TEST(Rbtree, AugmentedSizesSurviveRotations)
{
    std::mt19937 rng(99);
    rb_root root = RB_ROOT;
    std::set<int> model;
    std::map<int, item *> items;
    for (int step = 0; step < 3000; step++) {
        int key = (int)(rng() % 500);
        if (rng() % 5 < 3 && !model.count(key)) {
            item *it = new item{};
            it->key = key;
            insert_aug(&root, it);
            model.insert(key);
            items[key] = it;
        } else if (model.count(key)) {
            rb_erase_augmented(&items[key]->node, &root, &aug_cb);
            delete items[key];
            items.erase(key);
            model.erase(key);
        }
        if (step % 50 == 0) {
            check_tree(&root, model, true);
            // The set iterates in ascending order, so position k in this vector is the key of rank
            // k.
            std::vector<int> sorted(model.begin(), model.end());
            for (unsigned k = 0; k < sorted.size(); k += 7)
                ASSERT_EQ(select_kth(&root, k), sorted[k]);
        }
    }
    check_tree(&root, model, true);
    for (auto &kv : items)
        delete kv.second;
}

} // namespace
