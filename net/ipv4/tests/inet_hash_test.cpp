// The connection tables under their own rules: sizes and locks, the end
// markers that send a reader moved to another chain back to its own, the
// listener scores and the walkers.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <kavro/mm_cpu.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/rcupdate.h>

#include "inet_hash_test_env.h"

namespace {

using namespace inethash;

// Sockets that were in the tables are freed after a grace period.
class RcuEnvironment : public ::testing::Environment {
public:
    void SetUp() override { rcu_init(); }
};
const auto *rcu_env = ::testing::AddGlobalTestEnvironment(new RcuEnvironment);

unsigned long slot_of(u16 lport, u16 rport)
{
    return inet_ehashfn(&init_net, LOCAL, cpu_to_be16(lport), REMOTE, cpu_to_be16(rport)) &
           (inet_ehash_buckets() - 1);
}

// ---------------------------------------------------------------------------
// Sizes. These run first in this program: the tables are still empty.

TEST(InetHashSizes, TablesFollowTheMemory)
{
    struct Case {
        unsigned long long mem;
        unsigned long ehash, bhash, lhash2;
    } cases[] = {
        {512ull << 20, 4096, 4096, 256},
        {4ull << 30, 32768, 32768, 2048},
        {16ull << 30, 131072, 65536, 8192},       // the bind table stops at 65536
        {1ull << 40, 524288, 65536, 65536},       // and the established one at 524288
        {(512ull << 20) + (64 << 10), 4096, 4096, 256}, // a power of two, rounded down
    };
    for (const Case &k : cases) {
        ASSERT_EQ(inet_hashinfo_init(k.mem), 0) << k.mem;
        EXPECT_EQ(inet_ehash_buckets(), k.ehash) << k.mem;
        EXPECT_EQ(inet_bhash_buckets(), k.bhash) << k.mem;
        EXPECT_EQ(inet_lhash2_buckets(), k.lhash2) << k.mem;
        EXPECT_EQ(inet_ehash_locks_count(), inet_ehash_locks_size(nr_cpu_ids, k.ehash)) << k.mem;
    }
    // No size given: nothing changes.
    ASSERT_EQ(inet_hashinfo_init(0), 0);
    EXPECT_EQ(inet_ehash_buckets(), 4096u);
}

TEST(InetHashSizes, LocksFromTheProcessorsAtMostOnePerChain)
{
    struct Case {
        unsigned int cpus;
        unsigned long buckets, locks;
    } cases[] = {{1, 4096, 32}, {2, 4096, 64}, {3, 4096, 128}, {4, 4096, 128}, {4, 64, 64}, {0, 4096, 32},
                 {64, 1024, 1024}};
    for (const Case &k : cases)
        EXPECT_EQ(inet_ehash_locks_size(k.cpus, k.buckets), k.locks) << k.cpus << " " << k.buckets;
}

// A port in use keeps the bind table at its size; the established table
// is replaced only while no connection is in it.
TEST(InetHashSizes, BoundPortsAndConnectionsKeepTheTables)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    struct sock *b = new_sock();
    set_tuple(b, 7000, 0);
    ASSERT_EQ(inet_csk_get_port(b, 7000, nullptr), 0);
    ASSERT_EQ(inet_hashinfo_init(4ull << 30), 0);
    EXPECT_EQ(inet_ehash_buckets(), 32768u);
    EXPECT_EQ(inet_bhash_buckets(), 4096u) << "a port is bound";
    EXPECT_EQ(inet_bind_owners(&init_net, 7000), 1);
    inet_put_port(b);

    struct sock *c = new_sock();
    set_tuple(c, 7001, 80);
    inet_ehash_nolisten(c);
    EXPECT_EQ(inet_hashinfo_init(512ull << 20), -EBUSY);
    EXPECT_EQ(inet_ehash_buckets(), 32768u);
    struct sock *f = lookup(7001, 80);
    EXPECT_EQ(f, c);
    if (f)
        sock_put(f);
    EXPECT_TRUE(inet_ehash_remove(c));
    EXPECT_FALSE(inet_ehash_remove(c));
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    EXPECT_EQ(inet_bhash_buckets(), 4096u);
    sock_put(b);
    sock_put(c);
}

TEST(InetHashSizesDeathTest, NoLocksIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    EXPECT_DEATH(
        {
            // The table and its two chain arrays, then the locks.
            host_kmalloc_fail_after(3);
            inet_hashinfo_init(4ull << 30);
        },
        "TCP: failed to alloc ehash_locks");
    EXPECT_EQ(inet_ehash_buckets(), 4096u);
}

// ---------------------------------------------------------------------------
// End markers.

struct sock *mover;
u16 mover_to;
int mover_calls;

// The reader stands on `mover` when this runs: the socket goes to
// another chain before the reader takes its next step.
void move_on_first_visit(struct sock *sk)
{
    if (sk != mover || mover_calls++)
        return;
    EXPECT_TRUE(inet_ehash_remove(sk));
    inet_sk(sk)->inet_dport = cpu_to_be16(mover_to);
    inet_ehash_nolisten(sk);
}

TEST(InetHashNulls, ReaderMovedToAnotherChainWalksItsOwnAgain)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    // Two connections of one chain, and a remote port of another chain.
    const u16 lport = 8000;
    u16 a = 1000, b = 0, other = 0;
    for (u16 p = 1001; p < 60000 && (!b || !other); p++) {
        if (!b && slot_of(lport, p) == slot_of(lport, a))
            b = p;
        else if (!other && slot_of(lport, p) != slot_of(lport, a))
            other = p;
    }
    ASSERT_TRUE(b && other);
    struct sock *target = new_sock(), *x = new_sock();
    set_tuple(target, lport, a);
    set_tuple(x, lport, b);
    inet_ehash_nolisten(target);
    inet_ehash_nolisten(x); // at the head: the reader steps on x first
    mover = x;
    mover_to = other;
    mover_calls = 0;
    unsigned long before = inet_ehash_restarts();
    inet_ehash_set_walk_hook(move_on_first_visit);
    struct sock *f = lookup(lport, a);
    inet_ehash_set_walk_hook(nullptr);
    EXPECT_EQ(mover_calls, 1);
    EXPECT_EQ(f, target) << "the walk ended on the other chain's marker and went again";
    EXPECT_EQ(inet_ehash_restarts(), before + 1);
    if (f)
        sock_put(f);
    struct sock *moved = lookup(lport, other);
    EXPECT_EQ(moved, x);
    if (moved)
        sock_put(moved);
    inet_ehash_remove(target);
    inet_ehash_remove(x);
    sock_put(target);
    sock_put(x);
}

// A socket whose last reference is gone is not handed out, even while a
// reader still finds it in its chain.
TEST(InetHashNulls, NoReferenceFromZero)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    struct sock *sk = new_sock();
    set_tuple(sk, 8100, 100);
    inet_ehash_nolisten(sk);
    int saved = sk->sk_refcnt;
    sk->sk_refcnt = 0;
    EXPECT_EQ(lookup(8100, 100), nullptr);
    sk->sk_refcnt = saved;
    struct sock *f = lookup(8100, 100);
    EXPECT_EQ(f, sk);
    EXPECT_EQ(sk->sk_refcnt, saved + 1);
    if (f)
        sock_put(f);
    inet_ehash_remove(sk);
    sock_put(sk);
}

// connect's check and insert: a four-tuple goes to one socket only; a
// time-wait holder is taken over only when the caller's rule allows it.
bool tw_allowed;
bool tw_rule(const tcp_timewait_sock *, void *) { return tw_allowed; }

// A time-wait record of LOCAL:lport to REMOTE:80, bound to device dev, in
// its chain (the caller unhashes and frees it).
tcp_timewait_sock *hashed_timewait(u16 lport, int dev)
{
    tcp_timewait_sock *tw = (tcp_timewait_sock *)calloc(1, sizeof *tw);
    INIT_HLIST_NULLS_NODE(&tw->tw_node);
    tw->tw_net = &init_net;
    tw->tw_saddr = LOCAL;
    tw->tw_daddr = REMOTE;
    tw->tw_sport = cpu_to_be16(lport);
    tw->tw_dport = cpu_to_be16(80);
    tw->tw_bound_dev_if = dev;
    tw->tw_refcnt = 1;
    inet_twsk_hash(tw);
    return tw;
}

TEST(InetHashUnique, OneSocketPerFourTuple)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    struct sock *a = new_sock(), *b = new_sock(), *c = new_sock();
    set_tuple(a, 8200, 80);
    set_tuple(b, 8200, 80);
    set_tuple(c, 8201, 80);
    tcp_timewait_sock *tw = nullptr;
    EXPECT_EQ(inet_ehash_insert_unique(a, tw_rule, nullptr, &tw), 0);
    EXPECT_EQ(tw, nullptr);
    EXPECT_EQ(inet_ehash_insert_unique(b, tw_rule, nullptr, &tw), -EADDRNOTAVAIL);
    EXPECT_FALSE(tcp_sk(b)->ehashed);
    struct sock *f = lookup(8200, 80);
    EXPECT_EQ(f, a);
    if (f)
        sock_put(f);

    // A time-wait socket on the other four-tuple.
    tcp_timewait_sock *old = hashed_timewait(8201, 0);
    tcp_timewait_sock *found = inet_lookup_timewait(&init_net, REMOTE, cpu_to_be16(80), LOCAL, cpu_to_be16(8201));
    EXPECT_EQ(found, old);
    EXPECT_EQ(old->tw_refcnt, 2);
    old->tw_refcnt = 1;
    tw_allowed = false;
    EXPECT_EQ(inet_ehash_insert_unique(c, tw_rule, nullptr, &tw), -EADDRNOTAVAIL);
    EXPECT_EQ(inet_ehash_insert_unique(c, nullptr, nullptr, &tw), -EADDRNOTAVAIL);
    tw_allowed = true;
    EXPECT_EQ(inet_ehash_insert_unique(c, tw_rule, nullptr, &tw), 0);
    EXPECT_EQ(tw, old) << "handed over with a reference";
    EXPECT_EQ(old->tw_refcnt, 2);
    inet_twsk_unhash(old);
    EXPECT_EQ(inet_lookup_timewait(&init_net, REMOTE, cpu_to_be16(80), LOCAL, cpu_to_be16(8201)), nullptr);
    free(old);
    for (struct sock *sk : {a, b, c}) {
        inet_ehash_remove(sk);
        sock_put(sk);
    }
}

// A socket bound to a device takes only segments that came in on it (or
// that name no device); its four-tuple stays free for a socket bound to
// another device. The time-wait chains follow the same rule.
TEST(InetHashUnique, BoundDeviceIsPartOfTheMatch)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    struct sock *bound = new_sock(), *unbound = new_sock(), *twin = new_sock();
    set_tuple(bound, 8300, 80);
    bound->sk_bound_dev_if = 3;
    set_tuple(unbound, 8301, 80);
    tcp_timewait_sock *tw = nullptr;
    ASSERT_EQ(inet_ehash_insert_unique(bound, nullptr, nullptr, &tw), 0);
    ASSERT_EQ(inet_ehash_insert_unique(unbound, nullptr, nullptr, &tw), 0);
    struct {
        struct sock *sk;
        u16 lport;
        int dif;
        bool found;
    } cases[] = {
        {bound, 8300, 3, true}, {bound, 8300, 0, true}, {bound, 8300, 4, false},
        {unbound, 8301, 4, true}, {unbound, 8301, 0, true},
    };
    for (auto &c : cases) {
        struct sock *f = __inet_lookup_established(&init_net, REMOTE, cpu_to_be16(80), LOCAL, cpu_to_be16(c.lport), c.dif);
        EXPECT_EQ(f, c.found ? c.sk : nullptr) << "port " << c.lport << " device " << c.dif;
        if (f)
            sock_put(f);
    }
    set_tuple(twin, 8300, 80);
    twin->sk_bound_dev_if = 4;
    EXPECT_EQ(inet_ehash_insert_unique(twin, nullptr, nullptr, &tw), 0) << "another device, another connection";

    tcp_timewait_sock *old = hashed_timewait(8302, 3);
    EXPECT_EQ(inet_lookup_timewait(&init_net, REMOTE, cpu_to_be16(80), LOCAL, cpu_to_be16(8302), 4), nullptr);
    tcp_timewait_sock *found = inet_lookup_timewait(&init_net, REMOTE, cpu_to_be16(80), LOCAL, cpu_to_be16(8302), 3);
    EXPECT_EQ(found, old);
    old->tw_refcnt = 1;
    inet_twsk_unhash(old);
    free(old);
    for (struct sock *sk : {bound, unbound, twin}) {
        inet_ehash_remove(sk);
        sock_put(sk);
    }
}

// ---------------------------------------------------------------------------
// Listeners.

struct sock *find_listener(u32 daddr, u16 port, int dif, u16 rport = 5555)
{
    struct sock *sk = __inet_lookup_listener(&init_net, REMOTE, cpu_to_be16(rport), daddr, cpu_to_be16(port), dif);
    if (sk)
        sock_put(sk);
    return sk;
}

void drop_listener(struct sock *sk)
{
    EXPECT_TRUE(inet_lhash_remove(sk));
    sock_put(sk);
}

TEST(InetListeners, SpecificWildcardAndBoundDevice)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    const u16 port = 9000;
    struct sock *wild = listener(0, port, 0);
    struct sock *wild_dev3 = listener(0, port, 3);
    struct sock *exact = listener(LOCAL, port, 0);
    struct sock *exact_dev5 = listener(LOCAL, port, 5);
    struct sock *elsewhere = listener(OTHER, port + 1, 0);
    struct Case {
        u32 daddr;
        u16 port;
        int dif;
        struct sock *want;
        const char *why;
    } cases[] = {
        {LOCAL, port, 0, exact, "the address's bucket before the wildcard one"},
        {LOCAL, port, 5, exact_dev5, "bound to the incoming device: 2 + 1 beats 1 + 1"},
        {LOCAL, port, 3, exact, "a match in the address's bucket ends the search"},
        {OTHER, port, 3, wild_dev3, "the wildcard bucket, bound device first"},
        {OTHER, port, 0, wild, "a listener bound to a device takes nothing from others"},
        {OTHER, port, 7, wild, "nor from another device"},
        {LOCAL, port + 1, 0, nullptr, "a listener on another address"},
        {OTHER, port + 1, 0, elsewhere, "its own address"},
        {LOCAL, port + 2, 0, nullptr, "no listener on the port"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(find_listener(k.daddr, k.port, k.dif), k.want) << k.why;
    drop_listener(exact);
    drop_listener(exact_dev5);
    EXPECT_EQ(find_listener(LOCAL, port, 3), wild_dev3) << "the wildcard bucket once the specific ones are gone";
    EXPECT_EQ(find_listener(LOCAL, port, 0), wild);
    drop_listener(wild);
    drop_listener(wild_dev3);
    drop_listener(elsewhere);
    EXPECT_EQ(find_listener(LOCAL, port, 0), nullptr);
}

// A reuse-port group spreads four-tuples over its members, the same
// member for the same four-tuple; a specific listener of the port still
// comes first.
TEST(InetListeners, ReusePortGroupOfTheWildcardBucket)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    const u16 port = 9100;
    struct sock *g[3] = {listener(0, port, 0, true), listener(0, port, 0, true), listener(0, port, 0, true)};
    int hits[3] = {};
    for (u16 rport = 20000; rport < 20300; rport++) {
        struct sock *sk = find_listener(LOCAL, port, 0, rport);
        int i = sk == g[0] ? 0 : sk == g[1] ? 1 : sk == g[2] ? 2 : -1;
        ASSERT_GE(i, 0);
        EXPECT_EQ(find_listener(LOCAL, port, 0, rport), sk);
        hits[i]++;
    }
    for (int h : hits)
        EXPECT_GT(h, 0);
    struct sock *exact = listener(LOCAL, port, 0);
    EXPECT_EQ(find_listener(LOCAL, port, 0, 20000), exact);
    drop_listener(exact);
    for (struct sock *sk : g)
        drop_listener(sk);
}

// The walkers see every socket of the tables once, listeners first.
TEST(InetWalk, EverySocketOnceListenersFirst)
{
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
    std::vector<struct sock *> est;
    for (u16 i = 0; i < 50; i++) {
        est.push_back(new_sock());
        set_tuple(est.back(), 10000, (u16)(3000 + i));
        inet_ehash_nolisten(est.back());
    }
    struct sock *l = listener(LOCAL, 9200, 0);
    std::vector<struct sock *> seen;
    inet_hashinfo_for_each([](struct sock *sk, void *arg) { ((std::vector<struct sock *> *)arg)->push_back(sk); },
                           [](tcp_timewait_sock *, void *) {}, &seen);
    ASSERT_EQ(seen.size(), 51u);
    EXPECT_EQ(seen[0], l);
    std::sort(seen.begin() + 1, seen.end());
    std::vector<struct sock *> want = est;
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), seen.begin() + 1));
    drop_listener(l);
    for (struct sock *sk : est) {
        inet_ehash_remove(sk);
        sock_put(sk);
    }
}

} // namespace
