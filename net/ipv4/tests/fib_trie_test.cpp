// The routing trie against a brute-force model: random prefixes (clustered
// so that the trie grows deep and wide and rebalances), TOS-specific
// aliases, priorities, unusable next hops, error types and deletes; after
// each batch every probe key must give the model's answer and the trie's
// invariants (child counts, suffix lengths, slots) must hold. Then the
// insertion flags, the alias order and the /proc texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <kavro/errno.h>
#include <kavro/netlink.h>
#include <kavro/net/ip_fib.h>
#include <kavro/seq_file.h>

// Grace periods for a single-threaded test: callbacks run at the next
// synchronize (the writer's wait) and at the end of each test.
namespace {
std::vector<rcu_head *> rcu_pending;
// The queue is swapped out before any callback runs, so a callback that calls call_rcu again
// appends to the now empty rcu_pending instead of growing the vector being walked. Its entry waits
// for the next flush.
void rcu_flush()
{
    std::vector<rcu_head *> heads;
    heads.swap(rcu_pending);
    for (rcu_head *h : heads)
        h->func(h);
}
struct RcuFlush : ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override { rcu_flush(); }
};
// The initializer runs before main, so the listener is in place when the first test starts. Append
// hands ownership to gtest. OnTestEnd comes after the test body has returned, so callbacks queued
// by the Table destructor are run too.
const bool rcu_listener = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RcuFlush);
    return true;
}();
} // namespace

extern "C" void call_rcu(rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    rcu_pending.push_back(head);
}
// Running the callbacks at once is a valid grace period here because the only thread is the one
// waiting, so no reader can be inside the trie.
extern "C" void synchronize_rcu(void) { rcu_flush(); }

namespace {

// The swap is its own inverse, so the same function turns a network-order res.prefix back into
// host order: 0x0a000200 becomes 0x0002000a and back.
u32 be(u32 host) { return __builtin_bswap32(host); }
// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. mask(24) is
// 0xffffff00.
u32 mask(int plen) { return plen ? ~0u << (32 - plen) : 0; }

struct Route {
    u32 prefix; // host order
    int plen;
    u8 tos;
    u8 type;
    fib_info *fi;
};

// The caller owns the returned reference and drops it with fib_info_put at the end of its test.
// The reference held by the table is a separate one, put by Table::add or Table::del when the
// table hands it back.
fib_info *make_info(u32 prio, u8 scope, int oif, bool dead = false)
{
    fib_info *fi = fib_info_alloc(1);
    fi->fib_priority = prio;
    fi->fib_scope = scope;
    fi->nhv[0].nh_oif = oif;
    if (dead)
        fi->nhv[0].nh_flags |= RTNH_F_DEAD;
    return fi;
}

struct Model {
    std::vector<Route> routes;

    // The answer a lookup must give: the route, or the error.
    const Route *lookup(u32 key, u8 tos, u8 scope, int oif, int *err) const
    {
        std::vector<const Route *> c;
        for (const Route &r : routes)
            if (((key ^ r.prefix) & mask(r.plen)) == 0 && (!r.tos || r.tos == tos))
                c.push_back(&r);
        // No two candidates compare equal: routes of one length that match the same key share
        // their prefix, and the churn test never stores two with the same prefix, length, TOS and
        // priority. The unstable std::sort therefore gives one definite order.
        std::sort(c.begin(), c.end(), [](const Route *a, const Route *b) {
            if (a->plen != b->plen)
                return a->plen > b->plen;
            // Candidates have either the TOS asked for or 0, so descending order puts the exact
            // match ahead of the wildcard.
            if (a->tos != b->tos)
                return a->tos > b->tos;
            return a->fi->fib_priority < b->fi->fib_priority;
        });
        for (const Route *r : c) {
            // Scope is tested before type, so an error route of too low a scope does not end the
            // search, which goes on to the next alias or a shorter prefix.
            if (r->fi->fib_scope < scope)
                continue;
            // An error type ends the search whatever its next hop, even a dead one or one on
            // another interface. The route is returned along with the error so that the caller can
            // compare the result fields as well.
            if (fib_props[r->type].error < 0) {
                *err = fib_props[r->type].error;
                return r;
            }
            const fib_nh &nh = r->fi->nhv[0];
            if ((nh.nh_flags & RTNH_F_DEAD) || (oif && oif != nh.nh_oif))
                continue;
            *err = 0;
            return r;
        }
        *err = -EAGAIN;
        return nullptr;
    }
};

struct Table {
    fib_table *tb = fib_trie_table(RT_TABLE_MAIN);
    ~Table() { fib_trie_free(tb); }

    int add(const Route &r, u32 flags = NLM_F_CREATE | NLM_F_EXCL)
    {
        fib_insert_req req = {be(r.prefix), r.plen, r.tos, r.type, flags, RT_TABLE_MAIN};
        fib_info *replaced = nullptr;
        int err = fib_table_insert_alias(tb, &req, r.fi, &replaced, nullptr);
        if (replaced)
            fib_info_put(replaced);
        return err;
    }
    // Prefix, length and TOS can be shared by several aliases that differ in priority. Matching on
    // the fib_info pointer makes del remove exactly the route it was given.
    static bool same_info(const fib_alias *fa, void *arg) { return fa->fa_info == arg; }
    int del(const Route &r)
    {
        fib_info *removed = nullptr;
        int err = fib_table_delete_alias(tb, be(r.prefix), r.plen, r.tos, same_info, r.fi, &removed);
        if (removed)
            fib_info_put(removed);
        return err;
    }
    // FIB_LOOKUP_NOREF means the result holds no reference, so callers do not put res.fi. The
    // tests' own references keep the infos alive for the comparison.
    int lookup(u32 key, u8 tos, u8 scope, int oif, fib_result *res)
    {
        flowi4 fl = {};
        fl.daddr = be(key);
        fl.flowi4_tos = tos;
        fl.flowi4_scope = scope;
        fl.flowi4_oif = oif;
        return fib_table_lookup(tb, &fl, res, FIB_LOOKUP_NOREF);
    }
    std::string show()
    {
        static char buf[1 << 16];
        seq_file m = {};
        seq_init_buffer(&m, buf, sizeof buf);
        fib_trie_show(&m, tb);
        return std::string(buf, m.count);
    }
};

// Repeating RTN_UNICAST weights the draw: four of seven routes are unicast and two of seven are
// error types. The elements are one byte wide, so sizeof kTypes is also their count.
const u8 kTypes[] = {RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE, RTN_THROW};

TEST(FibTrie, AgreesWithBruteForceOverRandomChurn)
{
    std::mt19937 rng(20261231);
    Table t;
    Model m;
    std::vector<fib_info *> infos;
    // Clusters make shared long prefixes; a few wide ones make big nodes.
    const u32 bases[] = {0x0a000000, 0x0a0a0000, 0xc0a80000, 0xac100000, 0x00000000, 0xe0000000};
    auto random_key = [&]() {
        // Two times in three only the low 12 bits vary, so base 0x0a0a0000 gives keys up to
        // 0x0a0a0fff. Otherwise the low 24 bits do. One key in four also gets its second octet
        // scrambled, which spreads the clusters.
        u32 base = bases[rng() % 6];
        int spread = (int)(rng() % 3) == 0 ? 24 : 12;
        return base ^ (rng() & ((1u << spread) - 1)) ^ ((rng() % 4 == 0) ? (rng() & 0x00ff0000) : 0);
    };
    // An ASSERT inside the lambda returns from the lambda only, so a failing round ends its own
    // check while the churn goes on.
    auto check = [&](int round) {
        ASSERT_EQ(fib_trie_check(t.tb), nullptr) << "round " << round;
        for (int i = 0; i < 300; i++) {
            u32 key;
            // Every third probe is drawn from inside a stored route by filling in random host
            // bits. Purely random keys would seldom hit a /32.
            if (i % 3 == 0 && !m.routes.empty()) {
                const Route &r = m.routes[rng() % m.routes.size()];
                key = r.prefix | (rng() & ~mask(r.plen));
            } else {
                key = random_key();
            }
            u8 tos = (u8)((rng() % 4) * 4);
            u8 scope = (rng() % 5 == 0) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
            int oif = (int)(rng() % 3);
            int want_err;
            const Route *want = m.lookup(key, tos, scope, oif, &want_err);
            fib_result res = {};
            int err = t.lookup(key, tos, scope, oif, &res);
            ASSERT_EQ(err, want_err) << std::hex << "key " << key << " tos " << (int)tos << " round " << std::dec
                                     << round;
            // want is also set for error routes, so the trie must fill in the result for them too.
            // It also tells a throw route from no match at all, since both give -EAGAIN.
            if (want) {
                EXPECT_EQ(res.fi, want->fi) << std::hex << "key " << key;
                EXPECT_EQ(res.prefixlen, want->plen);
                EXPECT_EQ(be(res.prefix), want->prefix);
                EXPECT_EQ(res.type, want->type);
            }
        }
    };
    for (int round = 0; round < 40; round++) {
        for (int op = 0; op < 120; op++) {
            // In each ten rounds the first six delete about 30% of the time and the last four
            // about 70%, so the table grows and then shrinks, exercising both directions of
            // resizing. An empty table always inserts.
            bool remove = !m.routes.empty() && rng() % 100 < (round % 10 < 6 ? 30u : 70u);
            if (remove) {
                size_t i = rng() % m.routes.size();
                ASSERT_EQ(t.del(m.routes[i]), 0);
                m.routes.erase(m.routes.begin() + (long)i);
                continue;
            }
            int plen = (int)(rng() % 33);
            if (rng() % 4 == 0)
                plen = 24 + (int)(rng() % 9);
            // The prefix is masked because the trie refuses bits past the length with -EINVAL. fi
            // is filled in just below.
            Route r = {(u32)(random_key() & mask(plen)), plen, (u8)((rng() % 6 == 0) ? 4 * (1 + rng() % 3) : 0),
                       kTypes[rng() % sizeof kTypes], nullptr};
            r.fi = make_info(rng() % 3, (rng() % 6 == 0) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE, 1 + (int)(rng() % 2),
                             rng() % 10 == 0);
            // Refused infos are recorded too, since the test owns a reference to each one whether
            // or not the table took it.
            infos.push_back(r.fi);
            // Type, scope and next hop play no part in the key. For length 0 that leaves four TOS
            // values times three priorities, so at most 12 default routes can coexist.
            bool dup = std::any_of(m.routes.begin(), m.routes.end(), [&](const Route &o) {
                return o.prefix == r.prefix && o.plen == r.plen && o.tos == r.tos &&
                       o.fi->fib_priority == r.fi->fib_priority;
            });
            ASSERT_EQ(t.add(r), dup ? -EEXIST : 0);
            if (!dup)
                m.routes.push_back(r);
        }
        check(round);
    }
    // Emptying the table leaves an empty trie.
    while (!m.routes.empty()) {
        ASSERT_EQ(t.del(m.routes.back()), 0);
        m.routes.pop_back();
    }
    fib_result res = {};
    EXPECT_EQ(t.lookup(0x0a000001, 0, 0, 0, &res), -EAGAIN);
    EXPECT_EQ(t.show(), "");
    EXPECT_EQ(t.tb->tb_num_default, 0);
    for (fib_info *fi : infos)
        fib_info_put(fi);
}

TEST(FibTrie, LongestPrefixThenTosThenPriority)
{
    Table t;
    fib_info *def = make_info(0, 0, 1), *net = make_info(0, 0, 1), *host = make_info(0, 0, 1);
    fib_info *tos8 = make_info(0, 0, 1), *low = make_info(5, 0, 1);
    ASSERT_EQ(t.add({0, 0, 0, RTN_UNICAST, def}), 0);
    ASSERT_EQ(t.add({0x0a000200, 24, 0, RTN_UNICAST, net}), 0);
    ASSERT_EQ(t.add({0x0a000200, 24, 8, RTN_UNICAST, tos8}), 0);
    // The same prefix and TOS as net, but priority 5 makes it a different key, so the exclusive
    // insert succeeds. It sorts behind net and is never the answer below.
    ASSERT_EQ(t.add({0x0a000200, 24, 0, RTN_UNICAST, low}), 0);
    ASSERT_EQ(t.add({0x0a00020f, 32, 0, RTN_LOCAL, host}), 0);
    EXPECT_EQ(t.tb->tb_num_default, 1);
    struct {
        u32 key;
        u8 tos;
        fib_info *want;
    } cases[] = {
        {0x0a00020f, 0, host}, {0x0a000205, 0, net}, {0x0a000205, 8, tos8},
        {0x0a000205, 4, net},  {0x08080808, 0, def}, {0x0a000300, 8, def},
    };
    for (auto &c : cases) {
        fib_result res = {};
        ASSERT_EQ(t.lookup(c.key, c.tos, 0, 0, &res), 0) << std::hex << c.key;
        EXPECT_EQ(res.fi, c.want) << std::hex << c.key << " tos " << (int)c.tos;
    }
    for (fib_info *fi : {def, net, host, tos8, low})
        fib_info_put(fi);
}

TEST(FibTrie, InsertFlags)
{
    Table t;
    // All priorities are 0, so these infos compete for one key. Only the interface sets b apart,
    // which lets a lookup with oif 1 see past it.
    fib_info *a = make_info(0, 0, 1), *b = make_info(0, 0, 2), *c = make_info(0, 0, 1);
    Route ra = {0x0a000000, 8, 0, RTN_UNICAST, a}, rb = {0x0a000000, 8, 0, RTN_UNICAST, b};
    // Without create nothing new is made; exclusive refuses a match.
    EXPECT_EQ(t.add(ra, NLM_F_REPLACE), -ENOENT);
    EXPECT_EQ(t.add(ra), 0);
    EXPECT_EQ(t.add(rb), -EEXIST);
    // The same route again is refused even without exclusive.
    EXPECT_EQ(t.add(ra, NLM_F_CREATE), -EEXIST);
    // Another one of the same key goes first; appended, last.
    EXPECT_EQ(t.add(rb, NLM_F_CREATE), 0);
    fib_result res = {};
    ASSERT_EQ(t.lookup(0x0a010101, 0, 0, 0, &res), 0);
    EXPECT_EQ(res.fi, b);
    Route rc = {0x0a000000, 8, 0, RTN_UNICAST, c};
    EXPECT_EQ(t.add(rc, NLM_F_CREATE | NLM_F_APPEND), 0);
    // Next hop 1 is asked for: b does not fit, a comes before c.
    ASSERT_EQ(t.lookup(0x0a010101, 0, 0, 1, &res), 0);
    EXPECT_EQ(res.fi, a);
    // Replace swaps the first of the key in place.
    fib_info *d = make_info(0, 0, 1);
    // The list goes from b, a, c to d, a, c. The add wrapper puts the table's reference to b,
    // while the test's own keeps the pointer valid for the delete below.
    EXPECT_EQ(t.add({0x0a000000, 8, 0, RTN_UNICAST, d}, NLM_F_CREATE | NLM_F_REPLACE), 0);
    ASSERT_EQ(t.lookup(0x0a010101, 0, 0, 0, &res), 0);
    EXPECT_EQ(res.fi, d);
    EXPECT_EQ(t.del(rb), -ESRCH); // b was the one replaced
    EXPECT_EQ(t.del(ra), 0);
    EXPECT_EQ(t.del(ra), -ESRCH);
    // A prefix with bits past its length is refused.
    EXPECT_EQ(t.add({0x0a000001, 8, 0, RTN_UNICAST, a}), -EINVAL);
    EXPECT_EQ(fib_trie_check(t.tb), nullptr);
    for (fib_info *fi : {a, b, c, d})
        fib_info_put(fi);
}

TEST(FibTrie, ErrorTypesStopTheLookupAndThrowGivesEagain)
{
    Table t;
    fib_info *def = make_info(0, 0, 1), *un = make_info(0, 0, 0), *th = make_info(0, 0, 0), *bh = make_info(0, 0, 0);
    ASSERT_EQ(t.add({0, 0, 0, RTN_UNICAST, def}), 0);
    ASSERT_EQ(t.add({0xc0000200, 24, 0, RTN_UNREACHABLE, un}), 0);
    ASSERT_EQ(t.add({0xc6336400, 24, 0, RTN_THROW, th}), 0);
    ASSERT_EQ(t.add({0xcb007100, 24, 0, RTN_BLACKHOLE, bh}), 0);
    fib_result res = {};
    EXPECT_EQ(t.lookup(0xc0000201, 0, 0, 0, &res), -EHOSTUNREACH);
    EXPECT_EQ(res.type, RTN_UNREACHABLE);
    // The default route would match this key as well, so -EAGAIN shows that throw ends the search
    // in this table instead of falling back to a shorter prefix.
    EXPECT_EQ(t.lookup(0xc6336401, 0, 0, 0, &res), -EAGAIN);
    EXPECT_EQ(t.lookup(0xcb007101, 0, 0, 0, &res), -EINVAL);
    EXPECT_EQ(t.lookup(0x01020304, 0, 0, 0, &res), 0);
    for (fib_info *fi : {def, un, th, bh})
        fib_info_put(fi);
}

TEST(FibTrie, ProcTextOfASmallTable)
{
    Table t;
    fib_info *def = make_info(0, RT_SCOPE_UNIVERSE, 1), *net = make_info(0, RT_SCOPE_LINK, 1);
    // Scope 7 has no name, so the text must show it as a number.
    fib_info *loc = make_info(0, RT_SCOPE_HOST, 1), *tos = make_info(0, 7, 1);
    ASSERT_EQ(t.add({0, 0, 0, RTN_UNICAST, def}), 0);
    ASSERT_EQ(t.add({0x0a000200, 24, 0, RTN_UNICAST, net}), 0);
    ASSERT_EQ(t.add({0x0a000200, 24, 4, RTN_PROHIBIT, tos}), 0);
    ASSERT_EQ(t.add({0x0a00020f, 32, 0, RTN_LOCAL, loc}), 0);
    EXPECT_EQ(t.show(), "  +-- 0.0.0.0/4 2 0 2\n"
                        "     |-- 0.0.0.0\n"
                        "        /0 universe UNICAST\n"
                        "     +-- 10.0.2.0/28 2 0 2\n"
                        "        |-- 10.0.2.0\n"
                        "           /24 scope=7 PROHIBIT tos=4\n"
                        "           /24 link UNICAST\n"
                        "        |-- 10.0.2.15\n"
                        "           /32 host LOCAL\n");
    static char buf[4096];
    seq_file m = {};
    seq_init_buffer(&m, buf, sizeof buf);
    fib_triestat_show_table(&m, t.tb);
    std::string s(buf, m.count);
    // Both binary nodes inflated to four children (50 x 2 used >= 30 x 2
    // under the root, >= 50 x 2 below it), two of them empty each.
    EXPECT_NE(s.find(" Aver depth:     1.66\n Max depth:      2\n Leaves:         3\n Prefixes:       4\n"
                     " Internal nodes: 2\n   2: 2\n Pointers: 8\nNull ptrs: 4\n"),
              std::string::npos)
        << s;
    for (fib_info *fi : {def, net, loc, tos})
        fib_info_put(fi);
}

} // namespace
