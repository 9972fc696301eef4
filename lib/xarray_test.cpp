// The array of pointers, the radix tree interface and the ID allocators
// against std::map/std::set models: random store/erase/lookup/iteration
// sequences with the node structure checked (counts, marks, parents,
// no empty nodes, minimal height), allocation of free indices, errors on
// allocation failure, and the chunk rules of the IDA.
#include <host_shim.h>
#include <kavro/idr.h>
#include <kavro/radix_tree.h>
#include <kavro/xarray.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

// A grace period for the tests: objects handed to call_rcu are freed only
// when no reader can hold them any more, here after the threads of a test
// joined (and at the end of the program).
namespace {
// Guards g_rcu_pending, because call_rcu can be reached from several writer threads at once.
std::mutex g_rcu_lock;
// Heads whose callbacks have not run yet. The memory behind each one stays allocated until
// rcu_flush calls its func.
std::vector<rcu_head *> g_rcu_pending;
// Call this only once no reader thread can still hold a queued object, for instance after the
// join. The list is swapped out under the lock and the callbacks run after the lock is released,
// so a callback that itself calls call_rcu does not deadlock on the non-recursive mutex; its new
// head waits for the next flush.
void rcu_flush()
{
    std::vector<rcu_head *> heads;
    {
        std::lock_guard<std::mutex> g(g_rcu_lock);
        heads.swap(g_rcu_pending);
    }
    for (rcu_head *h : heads)
        h->func(h);
}
struct RcuFlushEnvironment : ::testing::Environment {
    void TearDown() override { rcu_flush(); }
};
// The initialiser runs before main, which registers the environment in time for its TearDown to
// follow the last test. GoogleTest owns the object and deletes it, so nothing here may free it.
const auto *g_rcu_env = ::testing::AddGlobalTestEnvironment(new RcuFlushEnvironment);
} // namespace

// Stands in for the kernel function with C linkage, so it has to stay outside the unnamed
// namespace for the library to link to it. It only queues: the callback is kept in the head itself
// and runs later in rcu_flush, which keeps removed nodes readable for lockless readers.
extern "C" void call_rcu(rcu_head *head, void (*func)(rcu_head *head))
{
    head->func = func;
    std::lock_guard<std::mutex> g(g_rcu_lock);
    g_rcu_pending.push_back(head);
}

namespace {

// Internal entries up to 4096 are special markers rather than pointers, so both conditions are
// needed before to_node may be applied.
bool is_node(const void *e) { return xa_is_internal(e) && (unsigned long)e > 4096; }
// A node pointer is stored with 2 added as its tag: a node at 0x1000 appears in a slot as 0x1002.
// The result is meaningless unless is_node holds for the entry.
xa_node *to_node(const void *e) { return (xa_node *)((unsigned long)e - 2); }

// Each mark has its own bitmap, split into words of BITS_PER_LONG_XA bits. With 64-bit words
// offset 40 is bit 40 of word 0; with 32-bit words it is bit 8 of word 1.
bool mark_bit(const xa_node *n, unsigned off, xa_mark_t m)
{
    return (n->marks[m][off / BITS_PER_LONG_XA] >> (off % BITS_PER_LONG_XA)) & 1;
}

// Gives the value that the parent's mark bit for this node must have: set exactly when at least
// one slot below carries the mark.
bool any_bit(const xa_node *n, xa_mark_t m)
{
    for (unsigned i = 0; i < XA_CHUNK_SIZE; i++)
        if (mark_bit(n, i, m))
            return true;
    return false;
}

// Walks the tree, checking every node, and collects the entries.
void check_node(const xarray *xa, const xa_node *n, const xa_node *parent, unsigned off, unsigned long base,
                std::map<unsigned long, void *> &out, bool allow_empty)
{
    EXPECT_EQ(n->parent, parent);
    // The top node sits in no slot, so its offset is checked only when there is a parent.
    if (parent) {
        EXPECT_EQ(n->offset, off);
    }
    EXPECT_EQ(n->array, xa);
    unsigned count = 0, values = 0;
    // In arrays that track free indices the free mark works the other way round: an empty slot
    // must have it set, while the other marks must be clear on empty slots.
    bool track_free = xa->xa_flags & XA_FLAGS_TRACK_FREE;
    for (unsigned i = 0; i < XA_CHUNK_SIZE; i++) {
        void *e = n->slots[i];
        // Slot i of a node covers 1 << shift indices. In a node with base 0 and shift 6, slot 1
        // starts at index 64 and slot 2 at 128.
        unsigned long idx = base + ((unsigned long)i << n->shift);
        if (!e) {
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
                bool want = track_free && m == XA_FREE_MARK;
                EXPECT_EQ(mark_bit(n, i, m), want) << "empty slot mark " << m << " at " << idx;
            }
            continue;
        }
        // Child nodes count as used slots too, so at upper levels count is the number of children.
        count++;
        if (xa_is_value(e))
            values++;
        if (is_node(e)) {
            const xa_node *c = to_node(e);
            // Levels may not be skipped: below a node of shift 12 there must be nodes of shift 6,
            // and below those the leaves of shift 0.
            EXPECT_EQ(c->shift + XA_CHUNK_SHIFT, n->shift);
            for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++)
                EXPECT_EQ(mark_bit(n, i, m), any_bit(c, m)) << "mark " << m << " not propagated at " << idx;
            check_node(xa, c, n, i, idx, out, allow_empty);
        } else {
            // The checker knows single-index entries only, so an array holding an entry that spans
            // several indices would fail here.
            EXPECT_EQ(n->shift, 0) << "entry above the leaves";
            // Collects the raw slot content, which means special internal entries that are not
            // nodes would end up in the map as well.
            out[idx] = e;
        }
    }
    EXPECT_EQ(count, n->count);
    EXPECT_EQ(values, n->nr_values);
    if (!allow_empty) {
        EXPECT_GT(count, 0u) << "empty node left in the tree";
    }
}

// Returns the contents as an index-to-entry map for comparison with a model; callers that ignore
// the result still get the structural checks. It reads the tree without a lock, so no writer may
// be running. Set allow_empty when nodes were created ahead of their entries, which also turns off
// the minimal height check.
std::map<unsigned long, void *> check_array(const xarray *xa, bool allow_empty = false)
{
    std::map<unsigned long, void *> out;
    void *head = xa->xa_head;
    if (!head)
        return out;
    // A lone entry at index 0 is kept directly in the head without a node, so there are no counts
    // or mark bitmaps to check.
    if (!is_node(head)) {
        out[0] = head;
        return out;
    }
    const xa_node *top = to_node(head);
    check_node(xa, top, nullptr, 0, 0, out, allow_empty);
    if (!allow_empty) {
        // Minimal height: a top node with only slot 0 used would shrink.
        EXPECT_FALSE(top->count == 1 && top->slots[0]) << "top node should have been shrunk";
    }
    // The array answers xa_marked for the whole tree, and that must agree with the union of the
    // bits in the top node.
    for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++)
        EXPECT_EQ(xa_marked(xa, m), any_bit(top, m)) << "root mark " << m;
    return out;
}

// Makes a fake pointer that is compared but never dereferenced. Adding 1 keeps ptr(0) from being
// null, and the shift leaves the low three bits clear so the result cannot be taken for a value or
// internal entry: ptr(0) is 8 and ptr(1) is 16.
void *ptr(unsigned long v) { return (void *)((v + 1) << 3); }

// Mixes ranges that stress different tree shapes: a few slots of the first leaf, several
// neighbouring leaves, a cluster from 4096 on that needs a third level, sparse indices of any
// magnitude, and the last 70 indices, which straddle a leaf boundary and reach the maximum index.
unsigned long random_index(std::mt19937_64 &rng)
{
    switch (rng() % 5) {
    case 0: return rng() % 8;
    case 1: return rng() % 200;
    case 2: return 4096 + rng() % 300;
    case 3: return (rng() % 4) << (rng() % (8 * sizeof(long) - 2));
    default: return ~0ul - rng() % 70;
    }
}

TEST(Xarray, RandomSequencesAgainstAMap)
{
    // The fixed seed makes every run repeat the same sequence, so a failure can be reproduced.
    std::mt19937_64 rng(2024);
    for (int round = 0; round < 12; round++) {
        DEFINE_XARRAY(xa);
        std::map<unsigned long, void *> model;
        std::set<unsigned long> marked[XA_MAX_MARKS];
        for (int step = 0; step < 1500; step++) {
            unsigned long idx = random_index(rng);
            unsigned op = rng() % 10;
            if (op < 5) {
                // About one store in four uses a value entry, which exercises the separate
                // nr_values count and stores that replace one kind of entry with the other.
                void *e = rng() % 4 ? ptr(rng() % 100000) : xa_mk_value(rng() % 1000);
                void *old = xa_store(&xa, idx, e, GFP_KERNEL);
                // The count test comes first because operator[] would add a null entry for a
                // missing index and spoil later comparisons.
                EXPECT_EQ(old, model.count(idx) ? model[idx] : nullptr);
                // The marked sets are left alone here: overwriting a present entry keeps its
                // marks, and a new entry starts without any.
                model[idx] = e;
            } else if (op < 8) {
                void *old = xa_erase(&xa, idx);
                EXPECT_EQ(old, model.count(idx) ? model[idx] : nullptr);
                model.erase(idx);
                // Erasing an index drops all its marks, so an entry stored there later must not
                // inherit them.
                for (auto &s : marked)
                    s.erase(idx);
            } else if (!model.empty()) {
                // Mark or unmark a present entry.
                auto it = model.begin();
                std::advance(it, rng() % model.size());
                xa_mark_t m = (xa_mark_t)(rng() % XA_MAX_MARKS);
                if (rng() % 2) {
                    xa_set_mark(&xa, it->first, m);
                    marked[m].insert(it->first);
                } else {
                    xa_clear_mark(&xa, it->first, m);
                    marked[m].erase(it->first);
                }
            }
            if (step % 50 == 0) {
                ASSERT_EQ(check_array(&xa), model);
            }
        }
        ASSERT_EQ(check_array(&xa), model);
        for (auto &kv : model)
            ASSERT_EQ(xa_load(&xa, kv.first), kv.second);
        for (int i = 0; i < 200; i++) {
            unsigned long idx = random_index(rng);
            EXPECT_EQ(xa_load(&xa, idx), model.count(idx) ? model[idx] : nullptr);
        }
        // Iteration in order, all entries and each mark.
        std::vector<unsigned long> got;
        unsigned long index;
        void *entry;
        xa_for_each(&xa, index, entry) {
            // An index the model does not know would be added here with a null value, but the
            // comparison with the non-null entry reports it.
            EXPECT_EQ(entry, model[index]);
            got.push_back(index);
        }
        std::vector<unsigned long> want;
        for (auto &kv : model)
            want.push_back(kv.first);
        EXPECT_EQ(got, want);
        for (xa_mark_t m = 0; m < XA_MAX_MARKS; m++) {
            std::vector<unsigned long> g;
            xa_for_each_marked(&xa, index, entry, m) g.push_back(index);
            EXPECT_EQ(g, std::vector<unsigned long>(marked[m].begin(), marked[m].end())) << "mark " << m;
            for (unsigned long k : marked[m])
                EXPECT_TRUE(xa_get_mark(&xa, k, m));
            EXPECT_EQ(xa_marked(&xa, m), !marked[m].empty());
        }
        // A bounded search and extraction.
        if (!model.empty()) {
            // Starts at the lowest present index, so the extraction must return the first five
            // entries of the model, or all of them when there are fewer.
            unsigned long lo = model.begin()->first;
            std::vector<void *> buf(5);
            unsigned n = xa_extract(&xa, buf.data(), lo, ~0ul, 5, XA_PRESENT);
            unsigned k = 0;
            for (auto it = model.begin(); it != model.end() && k < 5; ++it, ++k)
                EXPECT_EQ(buf[k], it->second);
            EXPECT_EQ(n, k);
            // Searching from one past the lowest index must give its successor in the model, or
            // null if there is none.
            unsigned long at = lo + 1;
            void *next = xa_find(&xa, &at, ~0ul, XA_PRESENT);
            auto it = model.upper_bound(lo);
            EXPECT_EQ(next, it == model.end() ? nullptr : it->second);
        }
        // Erasing everything leaves an empty head.
        for (auto &kv : model)
            xa_erase(&xa, kv.first);
        EXPECT_TRUE(xa_empty(&xa));
        // The marks of the whole array live in xa_flags, and those bits must also be gone once no
        // entry is left.
        EXPECT_EQ(xa.xa_flags & XA_FLAGS_MARK_MASK, 0u);
    }
}

TEST(Xarray, HeightGrowsAndShrinks)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 0, ptr(1), GFP_KERNEL);
    EXPECT_EQ(xa.xa_head, ptr(1)) << "index 0 alone lives in the head";
    xa_store(&xa, 5, ptr(2), GFP_KERNEL);
    ASSERT_TRUE(is_node(xa.xa_head));
    // Index 5 no longer fits in the head, so both entries move into one leaf, which covers 0 to
    // 63.
    EXPECT_EQ(to_node(xa.xa_head)->shift, 0);
    // Index 64 needs one more level above the leaf.
    xa_store(&xa, 64, ptr(3), GFP_KERNEL);
    ASSERT_TRUE(is_node(xa.xa_head));
    // A top node of shift 6 has 64 slots of 64 indices each and so covers 0 to 4095.
    EXPECT_EQ(to_node(xa.xa_head)->shift, 6);
    EXPECT_EQ(xa_load(&xa, 0), ptr(1));
    EXPECT_EQ(xa_load(&xa, 5), ptr(2));
    EXPECT_EQ(xa_load(&xa, 64), ptr(3));
    EXPECT_EQ(xa_load(&xa, 65), nullptr);
    // This index lies beyond what the tree covers, and the load must return null instead of
    // wrapping into an existing slot.
    EXPECT_EQ(xa_load(&xa, 1ul << 20), nullptr);
    check_array(&xa);
    xa_erase(&xa, 64);
    // Without index 64 the top node has only slot 0 in use, so it is removed and the leaf becomes
    // the top again.
    EXPECT_EQ(to_node(xa.xa_head)->shift, 0);
    xa_erase(&xa, 5);
    // Only index 0 is left, so the leaf goes as well and the entry returns to the head.
    EXPECT_EQ(xa.xa_head, ptr(1));
    // The largest index forces the tallest tree: with 64-bit indices and six bits per level that
    // is 11 levels.
    xa_store(&xa, ~0ul, ptr(4), GFP_KERNEL);
    EXPECT_EQ(xa_load(&xa, ~0ul), ptr(4));
    check_array(&xa);
    xa_destroy(&xa);
    EXPECT_TRUE(xa_empty(&xa));
}

// Readers without the lock while writers grow, shrink and refill the
// array: a reader sees either nothing or a value once stored at its index,
// never a torn node or a freed one.
TEST(Xarray, LocklessReadersDuringWrites)
{
    DEFINE_XARRAY(xa);
    std::atomic<bool> stop{false};
    std::atomic<long> bad{0}, seen{0};
    // Every stored value carries its own index above the low 8 bits, so a reader can tell whether
    // it belongs where it was found. Index 3 with gen 258 gives 0x302, and shifting right by 8
    // returns 3.
    auto value_for = [](unsigned long idx, unsigned gen) { return xa_mk_value((idx << 8) | (gen & 0xff)); };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
        // The thread number is captured by value because the loop changes it; everything else is
        // shared by reference and must outlive the joins below.
        readers.emplace_back([&, r] {
            std::mt19937_64 rng(r);
            while (!stop.load(std::memory_order_relaxed)) {
                unsigned long idx = rng() % 3000;
                void *e = xa_load(&xa, idx);
                if (!e)
                    continue;
                seen++;
                if (!xa_is_value(e) || (xa_to_value(e) >> 8) != idx)
                    bad++;
                unsigned long at = idx;
                // A successful search moves at to the index it found, so the value is checked
                // against at and not against idx, and at may not lie before the start.
                void *f = xa_find(&xa, &at, idx + 100, XA_PRESENT);
                if (f && (!xa_is_value(f) || (xa_to_value(f) >> 8) != at || at < idx))
                    bad++;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
        writers.emplace_back([&, w] {
            std::mt19937_64 rng(100 + w);
            for (unsigned gen = 0; gen < 20000; gen++) {
                unsigned long idx = rng() % 3000;
                if (rng() % 2)
                    xa_store(&xa, idx, value_for(idx, gen), GFP_KERNEL);
                else
                    xa_erase(&xa, idx);
            }
        });
    }
    // The writers finish first while the readers are still running, so the readers overlap all the
    // writes and then see the final array.
    for (auto &t : writers)
        t.join();
    // On a loaded machine the readers may not have run yet: let them look at
    // the final array (never empty after 40000 random writes) before stopping.
    for (int i = 0; i < 10000 && seen.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(seen.load(), 0);
    check_array(&xa);
    xa_destroy(&xa);
    // The readers have been joined and the array destroyed, so the nodes queued by the erases and
    // by xa_destroy can now be freed.
    rcu_flush();
}

TEST(Xarray, DeleteNodeDropsAShadowLeaf)
{
    DEFINE_XARRAY(xa);
    // A leaf holding only value entries (as the page cache keeps shadows).
    for (unsigned long i = 64; i < 70; i++)
        xa_store(&xa, i, xa_mk_value(i), GFP_KERNEL);
    // Index 5 lives in another leaf, so the top node keeps a second child and the test can show
    // that only the chosen leaf disappears.
    xa_store(&xa, 5, ptr(5), GFP_KERNEL);
    XA_STATE(xas, &xa, 64);
    // The load walks the cursor down to index 64 and leaves xa_node pointing at the leaf that
    // holds it.
    xas_load(&xas);
    xa_node *leaf = xas.xa_node;
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->count, leaf->nr_values);
    std::vector<xa_node *> updated;
    // The callback is passed as a plain function pointer, so the lambda cannot capture anything.
    // The static pointer gives it access to the local vector.
    static std::vector<xa_node *> *sink;
    sink = &updated;
    xa_lock(&xa);
    // The leaf is removed with all six of its entries while the array lock is held, and the
    // callback is told about the nodes that change.
    xa_delete_node(leaf, [](xa_node *n) { sink->push_back(n); });
    xa_unlock(&xa);
    EXPECT_FALSE(updated.empty());
    for (unsigned long i = 64; i < 70; i++)
        EXPECT_EQ(xa_load(&xa, i), nullptr);
    EXPECT_EQ(xa_load(&xa, 5), ptr(5));
    // With the second leaf gone the tree must also have shrunk, which check_array verifies along
    // with the remaining entry.
    EXPECT_EQ(check_array(&xa), (std::map<unsigned long, void *>{{5, ptr(5)}}));
    xa_destroy(&xa);
}

TEST(Xarray, InternalEntriesAreRefused)
{
    DEFINE_XARRAY(xa);
    // An internal entry in a slot would be mistaken for a node or a marker, so the store returns
    // an encoded error and leaves the array empty.
    void *r = xa_store(&xa, 3, xa_mk_internal(5), GFP_KERNEL);
    EXPECT_TRUE(xa_is_err(r));
    EXPECT_EQ(xa_err(r), -EINVAL);
    EXPECT_EQ(xa_insert(&xa, 3, xa_mk_internal(5), GFP_KERNEL), -EINVAL);
    EXPECT_TRUE(xa_empty(&xa));
}

TEST(Xarray, InsertCmpxchgAndReserve)
{
    DEFINE_XARRAY(xa);
    EXPECT_EQ(xa_insert(&xa, 10, ptr(1), GFP_KERNEL), 0);
    EXPECT_EQ(xa_insert(&xa, 10, ptr(2), GFP_KERNEL), -EBUSY);
    EXPECT_EQ(xa_load(&xa, 10), ptr(1));
    // The return value is the entry found at the index, so the caller learns of success by
    // comparing it with the expected one.
    EXPECT_EQ(xa_cmpxchg(&xa, 10, ptr(9), ptr(3), GFP_KERNEL), ptr(1)) << "mismatch stores nothing";
    EXPECT_EQ(xa_load(&xa, 10), ptr(1));
    EXPECT_EQ(xa_cmpxchg(&xa, 10, ptr(1), ptr(3), GFP_KERNEL), ptr(1));
    EXPECT_EQ(xa_load(&xa, 10), ptr(3));
    // A reserved index loads as none, is skipped by searches and blocks insert.
    EXPECT_EQ(xa_reserve(&xa, 20, GFP_KERNEL), 0);
    EXPECT_EQ(xa_load(&xa, 20), nullptr);
    EXPECT_EQ(xa_insert(&xa, 20, ptr(4), GFP_KERNEL), -EBUSY);
    // Index 20 is reserved, yet a search from 11 to the end must report nothing.
    unsigned long at = 11;
    EXPECT_EQ(xa_find(&xa, &at, ~0ul, XA_PRESENT), nullptr);
    xa_release(&xa, 20);
    EXPECT_EQ(xa_insert(&xa, 20, ptr(4), GFP_KERNEL), 0);
    xa_destroy(&xa);
}

TEST(Xarray, AllocationFailureLeavesTheArrayAsItWas)
{
    DEFINE_XARRAY(xa);
    xa_store(&xa, 1, ptr(1), GFP_KERNEL);
    auto before = check_array(&xa);
    // Without a sleeping mask there is no retry: the error comes back.
    host_kmalloc_fail_after(0);
    // Index 1 << 30 needs several levels above the present leaf, so the store runs out of memory
    // while the tree is being grown.
    void *r = xa_store(&xa, 1ul << 30, ptr(2), GFP_NOWAIT);
    // Failure injection is switched off before the assertion, because a failing ASSERT returns at
    // once and would leave the allocator broken for later tests.
    host_kmalloc_fail_after(-1);
    ASSERT_TRUE(xa_is_err(r));
    EXPECT_EQ(xa_err(r), -ENOMEM);
    EXPECT_EQ(check_array(&xa), before);
    EXPECT_EQ(to_node(xa.xa_head)->shift, 0) << "levels added before the failure are removed";

    // The cursor form: the failed store asks for a node, xas_nomem gets it.
    XA_STATE(xas, &xa, 200);
    int tries = 0;
    host_kmalloc_fail_after(0);
    do {
        tries++;
        // The lock is taken for the store alone. xas_nomem may sleep with GFP_KERNEL, so it has to
        // run after the unlock.
        xas_lock(&xas);
        xas_store(&xas, ptr(3));
        xas_unlock(&xas);
        // Only the first attempt meets a failing allocator. From here on xas_nomem can supply a
        // node, and the loop ends when the store needs no more.
        host_kmalloc_fail_after(-1);
    } while (xas_nomem(&xas, GFP_KERNEL));
    EXPECT_GE(tries, 2);
    EXPECT_EQ(xas_error(&xas), 0);
    EXPECT_EQ(xa_load(&xa, 200), ptr(3));
    check_array(&xa);
    xa_destroy(&xa);
}

TEST(Xarray, CursorWalks)
{
    DEFINE_XARRAY(xa);
    for (unsigned long i : {3ul, 63ul, 64ul, 65ul, 1000ul})
        xa_store(&xa, i, ptr(i), GFP_KERNEL);
    XA_STATE(xas, &xa, 62);
    EXPECT_EQ(xas_load(&xas), nullptr);
    // Unlike a find, xas_next moves by exactly one index and returns what is there, even if that
    // is null.
    EXPECT_EQ(xas_next(&xas), ptr(63));
    EXPECT_EQ(xas_next(&xas), ptr(64)) << "crossing into the next leaf";
    EXPECT_EQ(xas.xa_index, 64u);
    EXPECT_EQ(xas_prev(&xas), ptr(63));
    // Stepping back from 63 reaches 62 again, which is empty.
    EXPECT_EQ(xas_prev(&xas), nullptr);

    std::vector<unsigned long> seen;
    xas_set(&xas, 0);
    void *e;
    while ((e = xas_find(&xas, 999)) != nullptr) {
        seen.push_back(xas.xa_index);
        // After a pause the cursor holds no node pointer, so the next find walks down from the
        // head again and continues after the current index without repeating it.
        xas_pause(&xas); // as if the lock were dropped here
    }
    EXPECT_EQ(seen, (std::vector<unsigned long>{3, 63, 64, 65}));

    xas_set(&xas, 0);
    xas_load(&xas);
    xa_set_mark(&xa, 65, XA_MARK_1);
    xa_set_mark(&xa, 1000, XA_MARK_1);
    // The earlier searches moved the cursor, so it is sent back to 0. Each find_marked call below
    // then continues after its previous hit.
    xas_set(&xas, 0);
    EXPECT_EQ(xas_find_marked(&xas, ~0ul, XA_MARK_1), ptr(65));
    EXPECT_EQ(xas_find_marked(&xas, ~0ul, XA_MARK_1), ptr(1000));
    EXPECT_EQ(xas_find_marked(&xas, ~0ul, XA_MARK_1), nullptr);

    // The conflicts of a 64-index range.
    XA_STATE(range, &xa, 64);
    // A shift of 6 turns the cursor into the range 64 to 127, so the entries at 63 and 1000 are
    // not conflicts.
    range.xa_shift = 6;
    std::vector<void *> conflicts;
    while ((e = xas_find_conflict(&range)) != nullptr)
        conflicts.push_back(e);
    EXPECT_EQ(conflicts, (std::vector<void *>{ptr(64), ptr(65)}));
    xa_destroy(&xa);
}

TEST(Xarray, CreateRangeMakesTheNodes)
{
    DEFINE_XARRAY(xa);
    XA_STATE(xas, &xa, 128);
    xas.xa_shift = 6;
    // One sibling means a second slot at shift 6, so the range is 2 * 64 indices, from 128 to 255.
    xas.xa_sibs = 1; // 128 indices: two leaves
    xas_lock(&xas);
    xas_create_range(&xas);
    xas_unlock(&xas);
    EXPECT_EQ(xas_error(&xas), 0);
    // The two new leaves hold no entries yet, so empty nodes have to be allowed in this check.
    check_array(&xa, true);
    // Stores in the range need no allocation now.
    host_kmalloc_fail_after(0);
    // The step of 17 visits 128, 145, 162 and 179 in the first leaf and 196, 213, 230 and 247 in
    // the second, so both leaves must already exist.
    for (unsigned long i = 128; i < 256; i += 17)
        EXPECT_FALSE(xa_is_err(xa_store(&xa, i, ptr(i), GFP_NOWAIT))) << i;
    host_kmalloc_fail_after(-1);
    xa_destroy(&xa);
}

TEST(Xarray, AllocFindsTheLowestFreeIndex)
{
    std::mt19937_64 rng(5);
    DEFINE_XARRAY_ALLOC(xa);
    std::set<u32> used;
    for (int step = 0; step < 4000; step++) {
        if (rng() % 3) {
            u32 lo = (u32)(rng() % 300);
            u32 hi = lo + (u32)(rng() % 400);
            u32 id = 0;
            // Both ends of the limit are included, so lo == hi still leaves one index to hand out.
            int err = xa_alloc(&xa, &id, ptr(step), XA_LIMIT(lo, hi), GFP_KERNEL);
            // The expected index is the lowest unused one in the range. If the scan passes hi, the
            // range is full and the call must return -EBUSY.
            u32 want = lo;
            while (want <= hi && used.count(want))
                want++;
            if (want > hi) {
                ASSERT_EQ(err, -EBUSY);
            } else {
                ASSERT_EQ(err, 0);
                ASSERT_EQ(id, want);
                used.insert(id);
            }
        } else if (!used.empty()) {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            xa_erase(&xa, *it);
            used.erase(it);
        }
        if (step % 200 == 0)
            check_array(&xa);
    }
    check_array(&xa);
    xa_destroy(&xa);

    // Index 0 is never handed out by ALLOC1 arrays; a null entry reserves.
    DEFINE_XARRAY_ALLOC1(xa1);
    u32 id;
    EXPECT_EQ(xa_alloc(&xa1, &id, nullptr, xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 1u);
    // The reservation reads back as null but still occupies index 1, which is why the next
    // allocation gets 2.
    EXPECT_EQ(xa_load(&xa1, 1), nullptr);
    EXPECT_EQ(xa_alloc(&xa1, &id, ptr(1), xa_limit_32b, GFP_KERNEL), 0);
    EXPECT_EQ(id, 2u);
    xa_destroy(&xa1);

    // Allocation in an array that does not track free indices.
    DEFINE_XARRAY(plain);
    EXPECT_EQ(xa_alloc(&plain, &id, ptr(1), xa_limit_32b, GFP_KERNEL), -EINVAL);
}

TEST(Xarray, CyclicAllocationWraps)
{
    DEFINE_XARRAY_ALLOC(xa);
    // The caller keeps next between calls; it is where the following search begins, and each
    // allocation moves it past the index it returned.
    u32 next = 0, id;
    xa_limit lim = XA_LIMIT(1, 4);
    std::vector<u32> ids;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(xa_alloc_cyclic(&xa, &id, ptr(i), lim, &next, GFP_KERNEL), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(9), lim, &next, GFP_KERNEL), -EBUSY);
    xa_erase(&xa, 2);
    // The search from next up to 4 finds nothing, so it starts again at 1 and finds the freed
    // index 2. A return of 1 rather than 0 tells the caller that the numbers wrapped, and next
    // becomes 3.
    EXPECT_EQ(xa_alloc_cyclic(&xa, &id, ptr(9), lim, &next, GFP_KERNEL), 1) << "wrapped";
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(next, 3u);
    xa_destroy(&xa);
}

// ---------------------------------------------------------------------------

TEST(RadixTree, AgainstAMapWithTags)
{
    std::mt19937_64 rng(77);
    RADIX_TREE(root, GFP_KERNEL);
    std::map<unsigned long, void *> model;
    std::set<unsigned long> tagged[RADIX_TREE_MAX_TAGS];
    for (int step = 0; step < 3000; step++) {
        unsigned long idx = random_index(rng);
        unsigned op = rng() % 10;
        if (op < 5) {
            // Using the step number makes every stored pointer unique, and the gang lookup further
            // down relies on this to map an entry back to its index.
            void *e = ptr((unsigned long)step);
            int err = radix_tree_insert(&root, idx, e);
            if (model.count(idx)) {
                // Inserting never overwrites, unlike xa_store: a used index is refused and the old
                // entry stays.
                ASSERT_EQ(err, -EEXIST);
            } else {
                ASSERT_EQ(err, 0);
                model[idx] = e;
            }
        } else if (op < 7) {
            void *got = radix_tree_delete(&root, idx);
            ASSERT_EQ(got, model.count(idx) ? model[idx] : nullptr);
            model.erase(idx);
            for (auto &t : tagged)
                t.erase(idx);
        } else {
            unsigned tag = (unsigned)(rng() % RADIX_TREE_MAX_TAGS);
            // Operation 9 clears a tag and 7 or 8 set one. Both return the entry at the index, or
            // null without tagging anything when the index is empty.
            void *got = (op == 9) ? radix_tree_tag_clear(&root, idx, tag) : radix_tree_tag_set(&root, idx, tag);
            ASSERT_EQ(got, model.count(idx) ? model[idx] : nullptr);
            if (model.count(idx)) {
                if (op == 9)
                    tagged[tag].erase(idx);
                else
                    tagged[tag].insert(idx);
            }
        }
    }
    // The radix tree is a layer over an xarray, so the same structural checker applies to its
    // inner array.
    ASSERT_EQ(check_array(&root.xa), model);
    for (auto &kv : model) {
        ASSERT_EQ(radix_tree_lookup(&root, kv.first), kv.second);
        void **slot = radix_tree_lookup_slot(&root, kv.first);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(radix_tree_deref_slot(slot), kv.second);
        for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
            EXPECT_EQ(radix_tree_tag_get(&root, kv.first, t), (int)tagged[t].count(kv.first));
    }
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
        EXPECT_EQ(radix_tree_tagged(&root, t), !tagged[t].empty());

    // Gang lookups in batches cover the model in order.
    std::vector<void *> all;
    unsigned long next = 0;
    for (;;) {
        void *batch[7];
        unsigned n = radix_tree_gang_lookup(&root, batch, next, 7);
        if (!n)
            break;
        for (unsigned i = 0; i < n; i++) {
            all.push_back(batch[i]);
        }
        // The gang lookup returns entries without their indices, so the index of the last one is
        // found by searching the model for its pointer.
        unsigned long last = 0;
        for (auto &kv : model)
            if (kv.second == batch[n - 1])
                last = kv.first;
        // After the maximum index next would wrap to 0 and the loop would start over without end.
        if (last == ~0ul)
            break;
        next = last + 1;
    }
    std::vector<void *> want;
    for (auto &kv : model)
        want.push_back(kv.second);
    EXPECT_EQ(all, want);

    // There are at most 3000 insertions, so 4096 places can never cut the result short.
    void *tagged_batch[4096];
    unsigned n = radix_tree_gang_lookup_tag(&root, tagged_batch, 0, 4096, 1);
    EXPECT_EQ(n, tagged[1].size());
    void **slots[4096];
    n = radix_tree_gang_lookup_tag_slot(&root, slots, 0, 4096, 2);
    ASSERT_EQ(n, tagged[2].size());
    unsigned k = 0;
    for (unsigned long i : tagged[2])
        EXPECT_EQ(*slots[k++], model[i]);

    // The slot iterator, deleting every other entry on the way.
    radix_tree_iter iter;
    void **slot;
    std::vector<unsigned long> walked;
    // Toggling keeps the first entry, deletes the second, and so on. The walk must still visit
    // every entry, although nodes may vanish under it.
    bool del = false;
    radix_tree_for_each_slot(slot, &root, &iter, 0) {
        walked.push_back(iter.index);
        if (del) {
            radix_tree_iter_delete(&root, &iter, slot);
            model.erase(iter.index);
        }
        del = !del;
    }
    EXPECT_EQ(walked.size(), want.size());
    check_array(&root.xa);
    std::vector<unsigned long> tag_walk;
    radix_tree_for_each_tagged(slot, &root, &iter, 0, 0) tag_walk.push_back(iter.index);
    // The tagged sets were not updated during the deleting walk, so an entry must be in the model
    // as well to count as present.
    for (unsigned long i : tag_walk)
        EXPECT_TRUE(tagged[0].count(i) && model.count(i));
    for (auto &kv : model)
        radix_tree_delete(&root, kv.first);
    EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, DeleteItemAndReplaceSlot)
{
    RADIX_TREE(root, GFP_KERNEL);
    EXPECT_EQ(radix_tree_insert(&root, 100, ptr(1)), 0);
    EXPECT_EQ(radix_tree_insert(&root, 100, ptr(2)), -EEXIST);
    EXPECT_EQ(radix_tree_insert(&root, 101, xa_mk_internal(9)), -EINVAL);
    // Deletion is conditional here: the entry is removed only if it is the expected item, and null
    // says nothing was removed.
    EXPECT_EQ(radix_tree_delete_item(&root, 100, ptr(2)), nullptr) << "another item: kept";
    EXPECT_EQ(radix_tree_lookup(&root, 100), ptr(1));
    void **slot = radix_tree_lookup_slot(&root, 100);
    radix_tree_replace_slot(&root, slot, ptr(3));
    EXPECT_EQ(radix_tree_lookup(&root, 100), ptr(3));
    // Changing a pointer into a value entry would break the node's counts.
    host_printk_clear();
    // The replacement writes through the slot without recounting the node, so a change of kind is
    // refused with a message and the pointer stays.
    radix_tree_replace_slot(&root, slot, xa_mk_value(4));
    EXPECT_EQ(radix_tree_lookup(&root, 100), ptr(3));
    EXPECT_NE(host_printk_output().find("changes the kind of entry"), std::string::npos);
    check_array(&root.xa);
    EXPECT_EQ(radix_tree_delete_item(&root, 100, ptr(3)), ptr(3));
    EXPECT_TRUE(radix_tree_empty(&root));
}

TEST(RadixTree, PreloadCoversAFailingAllocator)
{
    RADIX_TREE(root, GFP_ATOMIC);
    // Fills a reserve of nodes while memory is available, so the insertion below can succeed
    // although every allocation fails.
    ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
    host_kmalloc_fail_after(0);
    // The deepest insertion needs a node per level; the reserve has them.
    int err = radix_tree_insert(&root, ~0ul, ptr(1));
    // The insertion used up nodes, so this call has to allocate replacements and fails. A failed
    // preload needs no matching end, hence the single radix_tree_preload_end.
    int err2 = radix_tree_preload(GFP_KERNEL);
    host_kmalloc_fail_after(-1);
    radix_tree_preload_end();
    EXPECT_EQ(err, 0);
    EXPECT_EQ(err2, -ENOMEM);
    EXPECT_EQ(radix_tree_lookup(&root, ~0ul), ptr(1));
    // Once the reserve is spent, a failing allocator gives -ENOMEM.
    host_kmalloc_fail_after(0);
    int err3 = 0;
    // Indices 4096 apart never share a leaf, so each insertion needs new nodes and soon drains
    // what is left of the reserve.
    for (unsigned long i = 0; i < 64 && !err3; i++)
        err3 = radix_tree_insert(&root, i << 12, ptr(2));
    host_kmalloc_fail_after(-1);
    EXPECT_EQ(err3, -ENOMEM);
    // The failed insertion must not leave empty or miscounted nodes behind.
    check_array(&root.xa);
    EXPECT_EQ(radix_tree_maybe_preload(GFP_ATOMIC), 0);
    xa_destroy(&root.xa);
}

// ---------------------------------------------------------------------------

TEST(Idr, AgainstAMap)
{
    std::mt19937_64 rng(31);
    DEFINE_IDR(idr);
    std::map<int, void *> model;
    for (int step = 0; step < 5000; step++) {
        unsigned op = rng() % 10;
        if (op < 6) {
            // The end is exclusive, so adding 1 guarantees at least one ID in the range: start 10
            // with end 11 allows just 10.
            int start = (int)(rng() % 500), end = start + 1 + (int)(rng() % 300);
            void *p = rng() % 8 ? ptr(step) : nullptr;
            int id = idr_alloc(&idr, p, start, end, GFP_KERNEL);
            int want = start;
            while (want < end && model.count(want))
                want++;
            if (want == end) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, want);
                // A null pointer is recorded too. Whether an ID is taken is therefore decided by
                // count, never by the stored value.
                model[id] = p;
            }
        } else if (!model.empty()) {
            auto it = model.begin();
            std::advance(it, rng() % model.size());
            if (op < 9) {
                EXPECT_EQ(idr_remove(&idr, it->first), it->second);
                model.erase(it);
            } else {
                void *p = ptr(step + 100000);
                EXPECT_EQ(idr_replace(&idr, p, it->first), it->second);
                it->second = p;
            }
        }
    }
    check_array(&idr.idr_rt.xa);
    for (auto &kv : model)
        ASSERT_EQ(idr_find(&idr, kv.first), kv.second);
    // Iteration skips IDs reserved with a null pointer.
    std::vector<int> got, want;
    int id;
    void *entry;
    idr_for_each_entry(&idr, entry, id) got.push_back(id);
    for (auto &kv : model)
        if (kv.second)
            want.push_back(kv.first);
    EXPECT_EQ(got, want);
    idr_destroy(&idr);
    EXPECT_TRUE(idr_is_empty(&idr));
}

// Callback for idr_for_each that counts its calls through data and returns a non-zero result on
// the third. With IDs 5, 6 and 9 present, the third call returns 100 + 9 = 109.
int count_until(int id, void *, void *data)
{
    int *n = (int *)data;
    if (++*n == 3)
        return 100 + id;
    return 0;
}

TEST(Idr, ErrorsBaseAndCyclic)
{
    DEFINE_IDR(idr);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), -1, 0, GFP_KERNEL), -EINVAL);
    // An end of 0 means there is no upper limit, so the error comes from the internal entry and
    // not from an empty range.
    EXPECT_EQ(idr_alloc(&idr, xa_mk_internal(7), 0, 0, GFP_KERNEL), -EINVAL);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 5, 6, GFP_KERNEL), 5);
    EXPECT_EQ(idr_alloc(&idr, ptr(1), 5, 6, GFP_KERNEL), -ENOSPC);
    EXPECT_EQ(idr_replace(&idr, ptr(2), 6), ERR_PTR(-ENOENT));
    EXPECT_EQ(idr_remove(&idr, 6), nullptr);
    // A reserved ID can be filled in later by replace.
    EXPECT_EQ(idr_alloc(&idr, nullptr, 6, 7, GFP_KERNEL), 6);
    EXPECT_EQ(idr_find(&idr, 6), nullptr);
    EXPECT_EQ(idr_replace(&idr, ptr(3), 6), nullptr);
    EXPECT_EQ(idr_find(&idr, 6), ptr(3));
    // The walk stops at the first non-zero result.
    idr_alloc(&idr, ptr(4), 9, 10, GFP_KERNEL);
    int n = 0;
    EXPECT_EQ(idr_for_each(&idr, count_until, &n), 109);
    unsigned long ul = 7;
    // The search includes its starting ID. From 7 the next used ID is 9, which is written back to
    // ul.
    EXPECT_EQ(idr_get_next_ul(&idr, &ul), ptr(4));
    EXPECT_EQ(ul, 9u);
    // On input nid is the lowest acceptable ID and on output the one allocated; 9 is taken, so it
    // becomes 10.
    u32 nid = 9;
    EXPECT_EQ(idr_alloc_u32(&idr, ptr(5), &nid, 20, GFP_KERNEL), 0);
    EXPECT_EQ(nid, 10u);
    idr_destroy(&idr);

    struct idr with_base;
    idr_init_base(&with_base, 1);
    // The base is the smallest ID handed out, so a start of 0 still yields 1.
    EXPECT_EQ(idr_alloc(&with_base, ptr(1), 0, 0, GFP_KERNEL), 1);
    EXPECT_EQ(idr_find(&with_base, 1), ptr(1));
    EXPECT_EQ(idr_find(&with_base, 0), nullptr);
    EXPECT_EQ(idr_remove(&with_base, 1), ptr(1));
    idr_destroy(&with_base);

    // Cyclic: continues after the last ID, then wraps to start.
    DEFINE_IDR(cyc);
    EXPECT_EQ(idr_alloc_cyclic(&cyc, ptr(1), 300, 303, GFP_KERNEL), 300);
    EXPECT_EQ(idr_alloc_cyclic(&cyc, ptr(1), 300, 303, GFP_KERNEL), 301);
    idr_remove(&cyc, 300);
    // ID 300 has just been freed, yet the allocation continues at 302. The next call finds the end
    // of the range and wraps back to 300.
    EXPECT_EQ(idr_alloc_cyclic(&cyc, ptr(1), 300, 303, GFP_KERNEL), 302);
    EXPECT_EQ(idr_alloc_cyclic(&cyc, ptr(1), 300, 303, GFP_KERNEL), 300);
    EXPECT_EQ(idr_alloc_cyclic(&cyc, ptr(1), 300, 303, GFP_KERNEL), -ENOSPC);
    idr_destroy(&cyc);
}

TEST(Idr, PreloadThenAtomicAllocation)
{
    DEFINE_IDR(idr);
    idr_preload(GFP_KERNEL);
    host_kmalloc_fail_after(0);
    // ID 1 << 20 needs four levels of nodes, since three cover only 18 bits. They all have to come
    // from the preloaded reserve.
    int id = idr_alloc(&idr, ptr(1), 1 << 20, 0, GFP_NOWAIT);
    host_kmalloc_fail_after(-1);
    idr_preload_end();
    EXPECT_EQ(id, 1 << 20);
    EXPECT_EQ(idr_find(&idr, 1 << 20), ptr(1));
    idr_destroy(&idr);
}

// ---------------------------------------------------------------------------

TEST(Ida, ChunkRules)
{
    DEFINE_IDA(ida);
    // The allocation respects the lower bound, and once the ID is freed the same one must be
    // available again.
    EXPECT_EQ(ida_alloc_range(&ida, 5, 100, GFP_KERNEL), 5);
    ida_free(&ida, 5);
    EXPECT_EQ(ida_alloc_range(&ida, 5, 100, GFP_KERNEL), 5);
    ida_free(&ida, 5);
    EXPECT_TRUE(ida_is_empty(&ida));

    // IDs 0..29 live in a value entry: no allocation needed at all.
    host_kmalloc_fail_after(0);
    std::vector<int> got;
    for (int i = 0; i < 30; i++)
        got.push_back(ida_alloc(&ida, GFP_NOWAIT));
    host_kmalloc_fail_after(-1);
    // The results are compared after the allocator works again; an -ENOMEM during the loop would
    // show up here as a negative ID.
    for (int i = 0; i < 30; i++)
        EXPECT_EQ(got[i], i);
    EXPECT_TRUE(xa_is_value(ida.xa.xa_head));
    // ID 30 needs the chunk's bitmap; with no memory it fails cleanly.
    host_kmalloc_fail_after(0);
    EXPECT_EQ(ida_alloc(&ida, GFP_NOWAIT), -ENOMEM);
    host_kmalloc_fail_after(-1);
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 30);
    EXPECT_FALSE(xa_is_value(ida.xa.xa_head));
    EXPECT_NE(ida.xa.xa_head, nullptr);

    // A full range.
    EXPECT_EQ(ida_alloc_range(&ida, 10, 20, GFP_KERNEL), -ENOSPC);
    // As unsigned, -5 is far above 20 and beyond what an int ID can express, so the call reports
    // no space.
    EXPECT_EQ(ida_alloc_range(&ida, (unsigned)-5, 20, GFP_KERNEL), -ENOSPC);

    // Freeing what is not allocated warns and changes nothing.
    host_printk_clear();
    ida_free(&ida, 500);
    EXPECT_NE(host_printk_output().find("ida_free called for id=500 which is not allocated.\n"), std::string::npos);
    // Getting 31, right after the last allocated ID, shows that the mistaken free did not disturb
    // the bitmap.
    EXPECT_EQ(ida_alloc(&ida, GFP_KERNEL), 31);
    ida_destroy(&ida);
    EXPECT_TRUE(ida_is_empty(&ida));
}

TEST(Ida, AgainstASet)
{
    std::mt19937_64 rng(8);
    DEFINE_IDA(ida);
    std::set<int> used;
    for (int step = 0; step < 20000; step++) {
        if (rng() % 5 < 3) {
            // The upper bound is inclusive, and ranges can reach 7998, so one request may have to
            // search across many slots of the array.
            unsigned lo = (unsigned)(rng() % 5000), hi = lo + (unsigned)(rng() % 3000);
            int id = ida_alloc_range(&ida, lo, hi, GFP_KERNEL);
            int want = (int)lo;
            while (want <= (int)hi && used.count(want))
                want++;
            if (want > (int)hi) {
                ASSERT_EQ(id, -ENOSPC);
            } else {
                ASSERT_EQ(id, want);
                used.insert(id);
            }
        } else if (!used.empty()) {
            auto it = used.begin();
            std::advance(it, rng() % used.size());
            ida_free(&ida, (unsigned)*it);
            used.erase(it);
        }
    }
    // The entries here are bitmaps or packed bits rather than one per ID, so only the structure is
    // checked and the returned map is not compared with used.
    check_array(&ida.xa);
    ida_destroy(&ida);
}

} // namespace
