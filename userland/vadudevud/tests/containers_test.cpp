// AVL tree, versioned list, key/value list and safe list: a randomized model
// test against std::multimap plus the edge cases that matter.
#include <vadudevud/avl.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/kvlist.h>
#include <vadudevud/safe_list.h>
#include <vadudevud/vlist.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct Item {
    avl_node node{};
    int key = 0;
    int serial = 0;
};

int int_cmp(const void *a, const void *b, void *)
{
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

// Checks parent links, balance factors and heights; returns the height.
int check_subtree(avl_node *n, avl_node *parent, int *nodes)
{
    if (!n)
        return 0;
    EXPECT_EQ(n->parent, parent);
    EXPECT_TRUE(n->leader);
    (*nodes)++;
    int hl = check_subtree(n->left, n, nodes);
    int hr = check_subtree(n->right, n, nodes);
    EXPECT_EQ(n->balance, hr - hl);
    EXPECT_GE(n->balance, -1);
    EXPECT_LE(n->balance, 1);
    return 1 + std::max(hl, hr);
}

void check_tree(avl_tree *t, const std::multimap<int, int> &model)
{
    int leaders = 0;
    check_subtree(t->root, nullptr, &leaders);
    ASSERT_EQ(t->count, model.size());
    // The list must be in key order with duplicates in insertion order.
    auto it = model.begin();
    Item *item;
    int seen_leaders = 0;
    int prev_key = 0;
    bool first = true;
    avl_for_each_element(t, item, node) {
        ASSERT_NE(it, model.end());
        EXPECT_EQ(item->key, it->first);
        EXPECT_EQ(item->serial, it->second);
        bool new_key = first || item->key != prev_key;
        EXPECT_EQ(item->node.leader, new_key);
        seen_leaders += new_key;
        prev_key = item->key;
        first = false;
        ++it;
    }
    EXPECT_EQ(it, model.end());
    EXPECT_EQ(leaders, seen_leaders);
}

class AvlModel : public ::testing::TestWithParam<bool> {};

TEST_P(AvlModel, RandomOperationsMatchStdMultimap)
{
    bool dups = GetParam();
    avl_tree t;
    avl_init(&t, int_cmp, dups, nullptr);
    std::multimap<int, int> model;          // key -> serial, insertion order kept
    std::map<int, std::unique_ptr<Item>> items;  // serial -> item
    std::mt19937 rng(dups ? 7 : 11);
    int serial = 0;

    for (int op = 0; op < 6000; op++) {
        int key = int(rng() % 300);
        unsigned what = rng() % 10;
        if (what < 5) {
            auto it = std::make_unique<Item>();
            it->key = key;
            it->serial = ++serial;
            it->node.key = &it->key;
            int ret = avl_insert(&t, &it->node);
            bool exists = model.count(key) > 0;
            if (!dups && exists) {
                EXPECT_EQ(ret, -1);
                continue;
            }
            ASSERT_EQ(ret, 0);
            model.emplace(key, it->serial);
            items[it->serial] = std::move(it);
        } else if (what < 8 && !items.empty()) {
            // Delete a random existing item (leader or not).
            auto pick = items.begin();
            std::advance(pick, rng() % items.size());
            Item *victim = pick->second.get();
            avl_delete(&t, &victim->node);
            EXPECT_EQ(victim->node.list.next, nullptr);
            auto range = model.equal_range(victim->key);
            for (auto m = range.first; m != range.second; ++m) {
                if (m->second == victim->serial) {
                    model.erase(m);
                    break;
                }
            }
            items.erase(pick);
        } else {
            // Lookups.
            Item *found = avl_find_element(&t, &key, found, node);
            auto lb = model.lower_bound(key);
            if (lb != model.end() && lb->first == key) {
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(found->serial, lb->second);  // the leader
            } else {
                EXPECT_EQ(found, nullptr);
            }
            Item *ge = avl_find_ge_element(&t, &key, ge, node);
            if (lb == model.end())
                EXPECT_EQ(ge, nullptr);
            else {
                ASSERT_NE(ge, nullptr);
                EXPECT_EQ(ge->serial, lb->second);
            }
            Item *le = avl_find_le_element(&t, &key, le, node);
            auto ub = model.upper_bound(key);
            if (ub == model.begin())
                EXPECT_EQ(le, nullptr);
            else {
                --ub;
                ASSERT_NE(le, nullptr);
                EXPECT_EQ(le->serial, ub->second);  // last of the equal run
            }
        }
        if (op % 97 == 0)
            check_tree(&t, model);
    }
    check_tree(&t, model);
}

INSTANTIATE_TEST_SUITE_P(Dups, AvlModel, ::testing::Values(false, true));

TEST(Avl, AscendingInsertStaysBalanced)
{
    avl_tree t;
    avl_init(&t, int_cmp, false, nullptr);
    std::vector<Item> v(1000);
    std::multimap<int, int> model;
    for (int i = 0; i < 1000; i++) {
        v[size_t(i)].key = i + 1;
        v[size_t(i)].serial = i;
        v[size_t(i)].node.key = &v[size_t(i)].key;
        ASSERT_EQ(avl_insert(&t, &v[size_t(i)].node), 0);
        model.emplace(i + 1, i);
    }
    check_tree(&t, model);
    int nodes = 0;
    EXPECT_LE(check_subtree(t.root, nullptr, &nodes), 14);  // 1.44 log2(1000)
    int k = 0;
    EXPECT_EQ(avl_find_lessequal(&t, &k), nullptr);
    k = 1001;
    EXPECT_EQ(avl_find_greaterequal(&t, &k), nullptr);
    EXPECT_EQ(avl_find_lessequal(&t, &k), &v[999].node);
    k = 1;
    EXPECT_EQ(avl_find_lessequal(&t, &k), &v[0].node);
}

TEST(Avl, DuplicatesFollowTheirLeader)
{
    avl_tree t;
    avl_init(&t, avl_strcmp, true, nullptr);
    avl_node a{}, b{}, a2{};
    a.key = "A";
    b.key = "B";
    a2.key = "A";
    avl_insert(&t, &a);
    avl_insert(&t, &b);
    avl_insert(&t, &a2);
    EXPECT_EQ(t.count, 3u);
    EXPECT_EQ(t.list_head.next, &a.list);
    EXPECT_EQ(a.list.next, &a2.list);
    EXPECT_EQ(a2.list.next, &b.list);
    EXPECT_FALSE(a2.leader);
    EXPECT_EQ(avl_find(&t, "A"), &a);
    EXPECT_EQ(avl_find_lessequal(&t, "A"), &a2);
    EXPECT_EQ(avl_find_greaterequal(&t, "A"), &a);
    EXPECT_EQ(avl_find(&t, "C"), nullptr);

    // Deleting the leader promotes the duplicate in place.
    avl_node *root = t.root, *parent = a.parent, *left = a.left, *right = a.right;
    int8_t bal = a.balance;
    avl_delete(&t, &a);
    EXPECT_TRUE(a2.leader);
    EXPECT_EQ(a2.parent, parent);
    EXPECT_EQ(a2.left, left);
    EXPECT_EQ(a2.right, right);
    EXPECT_EQ(a2.balance, bal);
    EXPECT_EQ(t.root, root == &a ? &a2 : root);
    EXPECT_EQ(avl_find(&t, "A"), &a2);
    EXPECT_EQ(t.count, 2u);

    avl_tree e;
    avl_init(&e, avl_strcmp, false, nullptr);
    EXPECT_EQ(avl_find(&e, "x"), nullptr);
    EXPECT_EQ(avl_find_lessequal(&e, "x"), nullptr);
    EXPECT_EQ(avl_find_greaterequal(&e, "x"), nullptr);
    avl_node x{}, x2{};
    x.key = x2.key = "x";
    EXPECT_EQ(avl_insert(&e, &x), 0);
    EXPECT_EQ(avl_insert(&e, &x2), -1);
    EXPECT_EQ(e.count, 1u);
}

TEST(Avl, BlobCompareOrdersByHeaderThenPayload)
{
    blob_buf b{};
    blob_buf_init(&b, 0);
    blob_attr *s1 = blob_put_string(&b, 3, "ab");
    blob_attr *s2 = blob_put_string(&b, 3, "ac");
    blob_attr *s3 = blob_put_string(&b, 3, "abc");
    blob_attr *i1 = blob_put_u32(&b, 6, 1);
    EXPECT_LT(avl_blobcmp(s1, s2, nullptr), 0);
    EXPECT_LT(avl_blobcmp(s1, s3, nullptr), 0);  // shorter raw length first
    EXPECT_LT(avl_blobcmp(s3, i1, nullptr), 0);  // id byte first
    EXPECT_EQ(avl_blobcmp(s1, s1, nullptr), 0);
    blob_buf_free(&b);
}

// --- vlist -----------------------------------------------------------------

struct VItem {
    vlist_node node{};
    std::string key;
    int value = 0;
};

struct VLog {
    std::vector<std::string> events;
};

VLog *vlog;

void vupdate(vlist_tree *tree, vlist_node *nn, vlist_node *no)
{
    VItem *n = nn ? container_of(nn, VItem, node) : nullptr;
    VItem *o = no ? container_of(no, VItem, node) : nullptr;
    if (n && o) {
        vlog->events.push_back("change " + n->key + " " + std::to_string(o->value) + "->" + std::to_string(n->value));
        if (tree->keep_old) {
            o->value = n->value;
            delete n;
        } else {
            delete o;
        }
    } else if (n) {
        vlog->events.push_back("add " + n->key);
    } else {
        vlog->events.push_back("del " + o->key);
        delete o;
    }
}

int vcmp(const void *a, const void *b, void *) { return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)); }

VItem *vitem(const char *k, int v)
{
    auto *i = new VItem;
    i->key = k;
    i->value = v;
    return i;
}

void vadd(vlist_tree *t, VItem *i) { vlist_add(t, &i->node, i->key.c_str()); }

TEST(Vlist, UpdatePassAddsChangesAndFlushes)
{
    VLog log;
    vlog = &log;
    for (bool keep_old : {false, true}) {
        log.events.clear();
        vlist_tree t{};
        vlist_init(&t, vcmp, vupdate);
        EXPECT_EQ(t.version, 1);
        t.keep_old = keep_old;
        vadd(&t, vitem("a", 1));
        vadd(&t, vitem("b", 2));
        VItem *pinned = vitem("p", 0);
        vadd(&t, pinned);
        pinned->node.version = -1;

        vlist_update(&t);
        vadd(&t, vitem("a", 10));
        vlist_flush(&t);  // b goes, p stays
        vlist_update(&t);
        vlist_flush(&t);  // a goes too, p still stays
        EXPECT_EQ(t.avl.count, 1u);
        vlist_flush_all(&t);
        EXPECT_EQ(t.version, -1);
        EXPECT_EQ(t.avl.count, 0u);
        EXPECT_EQ(log.events, (std::vector<std::string>{
                                  "add a", "add b", "add p", "change a 1->10", "del b", "del a", "del p"}))
            << keep_old;
    }
}

TEST(Vlist, KeepOldRefreshesTheOldVersion)
{
    VLog log;
    vlog = &log;
    vlist_tree t{};
    vlist_init(&t, vcmp, vupdate);
    t.keep_old = true;
    VItem *first = vitem("k", 1);
    vadd(&t, first);
    vlist_update(&t);
    vadd(&t, vitem("k", 2));
    EXPECT_EQ(first->node.version, t.version);
    EXPECT_EQ(first->value, 2);
    vlist_flush(&t);
    EXPECT_EQ(t.avl.count, 1u);
    EXPECT_EQ(vlist_find(&t, "k", first, node), first);
    vlist_flush_all(&t);
}

// --- kvlist ----------------------------------------------------------------

TEST(Kvlist, SetGetReplaceDelete)
{
    kvlist kv;
    kvlist_init(&kv, kvlist_strlen);
    EXPECT_EQ(kvlist_get(&kv, "x"), nullptr);
    EXPECT_TRUE(kvlist_set(&kv, "b", "two"));
    EXPECT_TRUE(kvlist_set(&kv, "a", "one"));
    EXPECT_TRUE(kvlist_set(&kv, "b", "deux"));
    EXPECT_STREQ(static_cast<char *>(kvlist_get(&kv, "b")), "deux");
    EXPECT_EQ(kv.avl.count, 2u);
    std::string walk;
    const char *name;
    void *value;
    kvlist_for_each(&kv, name, value) walk += std::string(name) + "=" + static_cast<char *>(value) + ";";
    EXPECT_EQ(walk, "a=one;b=deux;");
    EXPECT_TRUE(kvlist_delete(&kv, "a"));
    EXPECT_FALSE(kvlist_delete(&kv, "a"));
    kvlist_free(&kv);
    EXPECT_EQ(kv.avl.count, 0u);
    EXPECT_EQ(kvlist_get(&kv, "b"), nullptr);

    kvlist kb;
    kvlist_init(&kb, kvlist_blob_len);
    blob_buf b{};
    blob_buf_init(&b, 0);
    blob_attr *a = blob_put_string(&b, 3, "hello");  // raw 10, stored 12
    EXPECT_EQ(kvlist_blob_len(&kb, a), 12);
    kvlist_set(&kb, "blob", a);
    EXPECT_TRUE(blob_attr_equal(static_cast<blob_attr *>(kvlist_get(&kb, "blob")), a));
    kvlist_free(&kb);
    blob_buf_free(&b);
}

// --- safe_list -------------------------------------------------------------

struct SItem {
    safe_list list{};
    int id = 0;
};

struct Walk {
    std::vector<int> seen;
    std::function<void(SItem *)> act;
};

int walk_cb(void *ctx, safe_list *l)
{
    auto *w = static_cast<Walk *>(ctx);
    SItem *i = container_of(l, SItem, list);
    w->seen.push_back(i->id);
    if (w->act)
        w->act(i);
    return i->id == 99 ? 7 : 0;
}

struct SafeList : ::testing::Test {
    safe_list head;
    std::vector<SItem> items;
    void SetUp() override { Reset(); }
    void Reset()
    {
        INIT_SAFE_LIST(&head);
        items.assign(6, SItem{});
        for (int i = 0; i < 5; i++) {
            items[size_t(i)].id = i;
            safe_list_add(&items[size_t(i)].list, &head);
        }
        items[5].id = 5;
    }
};

TEST_F(SafeList, DeletingCurrentNextOrBothNeverBreaksTheWalk)
{
    struct Case {
        const char *what;
        std::function<void(SafeList *, SItem *)> act;
        std::vector<int> seen;
    } cases[] = {
        {"delete current", [](SafeList *, SItem *i) { safe_list_del(&i->list); }, {0, 1, 2, 3, 4}},
        {"delete next at 1", [](SafeList *f, SItem *i) { if (i->id == 1) safe_list_del(&f->items[2].list); }, {0, 1, 3, 4}},
        {"delete current and next at 1",
         [](SafeList *f, SItem *i) { if (i->id == 1) { safe_list_del(&f->items[2].list); safe_list_del(&i->list); } },
         {0, 1, 3, 4}},
        {"delete next two at 0",
         [](SafeList *f, SItem *i) { if (i->id == 0) { safe_list_del(&f->items[1].list); safe_list_del(&f->items[2].list); } },
         {0, 3, 4}},
        {"append during last", [](SafeList *f, SItem *i) { if (i->id == 4) safe_list_add(&f->items[5].list, &f->head); },
         {0, 1, 2, 3, 4}},
        {"prepend during walk", [](SafeList *f, SItem *i) { if (i->id == 2) safe_list_add_first(&f->items[5].list, &f->head); },
         {0, 1, 2, 3, 4}},
    };
    for (auto &c : cases) {
        Reset();
        Walk w;
        w.act = [&](SItem *i) { c.act(this, i); };
        EXPECT_EQ(safe_list_for_each(&head, walk_cb, &w), 0) << c.what;
        EXPECT_EQ(w.seen, c.seen) << c.what;
        EXPECT_EQ(head.i, nullptr) << c.what;
    }
}

TEST_F(SafeList, NestedWalksAndStop)
{
    // An inner walk deletes the entry the outer walk's iterator stands on.
    Walk outer;
    outer.act = [&](SItem *i) {
        if (i->id != 1)
            return;
        Walk inner;
        inner.act = [&](SItem *j) { if (j->id == 2) safe_list_del(&j->list); };
        safe_list_for_each(&head, walk_cb, &inner);
        EXPECT_EQ(inner.seen, (std::vector<int>{0, 1, 2, 3, 4}));
    };
    safe_list_for_each(&head, walk_cb, &outer);
    EXPECT_EQ(outer.seen, (std::vector<int>{0, 1, 3, 4}));

    items[3].id = 99;  // the callback returns 7 for it
    Walk stop;
    EXPECT_EQ(safe_list_for_each(&head, walk_cb, &stop), 7);
    EXPECT_EQ(stop.seen, (std::vector<int>{0, 1, 99}));
    EXPECT_EQ(items[4].list.i, nullptr);
}

} // namespace
