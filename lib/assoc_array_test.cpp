// The associative array against std::map: random insert/replace/delete
// sequences over keys that share long runs of equal chunks (so shortcuts
// are made, split and folded), lookups, walks, garbage collection, the
// free of each departed object exactly once, and failed preparations that
// leave the array untouched.
#include <host_shim.h>
#include <kavro/assoc_array.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

// The array holds pointers to these, and key is what the ops below read as the index key. Commit
// hands an object over to the array, which releases it through free_object.
struct obj {
    u64 key;
    int value;
};

std::map<const obj *, int> g_freed;

// Chunk number level of the key, lowest bits first. With a 64-bit long, level 0 is the whole key;
// level 1 would shift by 64, which C++ leaves undefined, so chunks past the end are 0. With a
// 32-bit long, levels 0 and 1 are the two halves.
unsigned long key_chunk(u64 key, int level)
{
    unsigned int bits = sizeof(long) * 8;
    unsigned int shift = (unsigned int)level * bits;
    return shift >= 64 ? 0 : (unsigned long)(key >> shift);
}
unsigned long get_key_chunk(const void *k, int level) { return key_chunk(*(const u64 *)k, level); }
unsigned long get_object_key_chunk(const void *o, int level) { return key_chunk(((const obj *)o)->key, level); }
bool compare_object(const void *o, const void *k) { return ((const obj *)o)->key == *(const u64 *)k; }
// Gives the lowest bit where the two keys differ, or -1 when they are equal. Keys 1 and 17 give x
// = 16 and so bit 4. The zero test is needed because __builtin_ctzll is undefined for 0.
int diff_objects(const void *o, const void *k)
{
    u64 x = ((const obj *)o)->key ^ *(const u64 *)k;
    return x ? __builtin_ctzll(x) : -1;
}
void free_object(void *o)
{
    g_freed[(const obj *)o]++;
    delete (obj *)o;
}
const assoc_array_ops ops = {get_key_chunk, get_object_key_chunk, compare_object, diff_objects, free_object};

// Walk callback that fills the map behind data. A key seen twice fails here, because comparing
// maps alone would not show it: the second visit overwrites the first. Returning 0 lets the walk
// go on.
int collect(const void *o, void *data)
{
    auto *m = (std::map<u64, int> *)data;
    const obj *ob = (const obj *)o;
    EXPECT_EQ(m->count(ob->key), 0u) << "walked twice";
    (*m)[ob->key] = ob->value;
    return 0;
}

u64 random_key(std::mt19937_64 &rng)
{
    // Keys agreeing on their low chunks force deep, narrow paths.
    switch (rng() % 4) {
    case 0: return rng() % 64;
    // These 16 keys differ in bits 40 to 43 alone and have 40 equal bits below.
    case 1: return (rng() % 16) << 40;
    case 2: return ((rng() % 4) << 60) | 0x5;
    default: return rng();
    }
}

// ASSERT_FALSE returns from this helper, not from the calling test, when the preparation fails.
void insert(assoc_array *a, u64 key, int value)
{
    obj *o = new obj{key, value};
    assoc_array_edit *e = assoc_array_insert_prepare(a, &ops, &o->key, o);
    ASSERT_FALSE(IS_ERR(e));
    assoc_array_commit_edit(e);
}

std::map<u64, int> contents(const assoc_array *a)
{
    std::map<u64, int> m;
    assoc_array_for_each(a, collect, &m);
    return m;
}

TEST(AssocArray, RandomEditsAgainstAMap)
{
    std::mt19937_64 rng(4242);
    for (int round = 0; round < 6; round++) {
        assoc_array a;
        assoc_array_init(&a);
        std::map<u64, int> model;
        g_freed.clear();
        for (int step = 0; step < 2000; step++) {
            u64 key = random_key(rng);
            if (rng() % 3) {
                insert(&a, key, step); // replaces an equal key
                model[key] = step;
            } else {
                // An absent key gives a null edit, not an error pointer, so there is nothing to
                // commit; a present one gives an edit that takes effect at commit.
                assoc_array_edit *e = assoc_array_prepare_delete(&a, &ops, &key);
                if (!model.count(key)) {
                    ASSERT_EQ(e, nullptr);
                } else {
                    ASSERT_FALSE(IS_ERR_OR_NULL(e));
                    assoc_array_commit_edit(e);
                    model.erase(key);
                }
            }
            // Replacing a value must not raise the leaf count, just as it does not raise the
            // model's size.
            ASSERT_EQ(a.nr_leaves_on_tree, model.size());
            if (step % 100 == 0) {
                ASSERT_EQ(contents(&a), model);
            }
        }
        ASSERT_EQ(contents(&a), model);
        for (auto &kv : model) {
            u64 k = kv.first;
            obj *o = (obj *)assoc_array_lookup(&a, &ops, &k);
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(o->value, kv.second);
        }
        for (int i = 0; i < 300; i++) {
            u64 k = random_key(rng);
            EXPECT_EQ(assoc_array_lookup(&a, &ops, &k) != nullptr, model.count(k) == 1);
        }
        for (auto &kv : g_freed)
            EXPECT_EQ(kv.second, 1) << "an object freed twice";
        // Clearing leaves a null root and no leaves; a second clear then has nothing to do and
        // returns null.
        assoc_array_edit *e = assoc_array_prepare_clear(&a, &ops);
        ASSERT_FALSE(IS_ERR_OR_NULL(e));
        assoc_array_commit_edit(e);
        EXPECT_EQ(a.root, nullptr);
        EXPECT_EQ(a.nr_leaves_on_tree, 0u);
        EXPECT_EQ(assoc_array_prepare_clear(&a, &ops), nullptr);
    }
}

bool keep_even(void *o, void *) { return ((obj *)o)->key % 2 == 0; }

TEST(AssocArray, GarbageCollectionKeepsWhatTheIteratorSays)
{
    assoc_array a;
    assoc_array_init(&a);
    std::map<u64, int> model;
    std::mt19937_64 rng(9);
    for (int i = 0; i < 500; i++) {
        u64 k = random_key(rng);
        insert(&a, k, i);
        model[k] = i;
    }
    // The inserts above may have freed replaced objects; starting from an empty map makes its size
    // count just the collector's frees.
    g_freed.clear();
    ASSERT_EQ(assoc_array_collect_garbage(&a, &ops, keep_even, nullptr), 0);
    size_t dropped = 0;
    for (auto it = model.begin(); it != model.end();) {
        // Applies the rule of keep_even to the model. erase returns the next iterator, so only the
        // kept branch steps forward.
        if (it->first % 2) {
            it = model.erase(it);
            dropped++;
        } else {
            ++it;
        }
    }
    EXPECT_EQ(g_freed.size(), dropped);
    EXPECT_EQ(contents(&a), model);
    EXPECT_EQ(a.nr_leaves_on_tree, model.size());
    for (auto &kv : model) {
        u64 k = kv.first;
        EXPECT_NE(assoc_array_lookup(&a, &ops, &k), nullptr);
    }
    assoc_array_commit_edit(assoc_array_prepare_clear(&a, &ops));
}

TEST(AssocArray, PreparedEditsChangeNothingUntilCommit)
{
    assoc_array a;
    assoc_array_init(&a);
    for (u64 k : {1ull, 17ull, 1ull << 40})
        insert(&a, k, (int)k);
    auto before = contents(&a);

    // A failed preparation leaves the array as it was.
    obj *o = new obj{33, 33};
    host_kmalloc_fail_after(1);
    assoc_array_edit *e = assoc_array_insert_prepare(&a, &ops, &o->key, o);
    // Turns the allocation failures off again before the next preparation needs memory. The failed
    // call did not take o, so the same object is used there.
    host_kmalloc_fail_after(-1);
    ASSERT_TRUE(IS_ERR(e));
    EXPECT_EQ(PTR_ERR(e), -ENOMEM);
    EXPECT_EQ(contents(&a), before);

    // A prepared one is invisible until committed, and the object it
    // stores can still be changed.
    e = assoc_array_insert_prepare(&a, &ops, &o->key, o);
    ASSERT_FALSE(IS_ERR(e));
    u64 k = 33;
    EXPECT_EQ(assoc_array_lookup(&a, &ops, &k), nullptr);
    obj *o2 = new obj{33, 99};
    // The edit now stores o2 in place of o. The array never owned o, so the test deletes it after
    // the commit, while o2 goes with the final clear.
    assoc_array_edit_object_set(e, o2);
    assoc_array_commit_edit(e);
    EXPECT_EQ(((obj *)assoc_array_lookup(&a, &ops, &k))->value, 99);
    delete o;

    // A discarded delete keeps the object; an absent key has no edit.
    u64 one = 1;
    e = assoc_array_prepare_delete(&a, &ops, &one);
    ASSERT_FALSE(IS_ERR_OR_NULL(e));
    EXPECT_NE(assoc_array_lookup(&a, &ops, &one), nullptr);
    // Discarding drops the edit alone; key 1 stays in the array with its object.
    assoc_array_discard_edit(e);
    EXPECT_NE(assoc_array_lookup(&a, &ops, &one), nullptr);
    u64 absent = 2;
    EXPECT_EQ(assoc_array_prepare_delete(&a, &ops, &absent), nullptr);

    // Misaligned objects are refused.
    EXPECT_EQ(PTR_ERR(assoc_array_insert_prepare(&a, &ops, &absent, (void *)((char *)o2 + 1))), -EINVAL);
    assoc_array_commit_edit(assoc_array_prepare_clear(&a, &ops));
}

} // namespace
