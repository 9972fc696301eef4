// Readers of the established table racing writers on host threads, with
// the real grace-period machinery: under the address sanitizer a reader
// that touches a freed socket fails the test. Its own program: the
// grace-period kthread it starts runs to the end.
#include <gtest/gtest.h>
#include <host_shim.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <kavro/mm_cpu.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp.h>
#include <kavro/slab.h>

#include "../../../kernel/rcu/rcu_test_env.h"
#include "inet_hash_test_env.h"

namespace {

using namespace inethash;


// ---------------------------------------------------------------------------
// Readers against writers.

// Readers on two processors look up connections that stay in the table
// (they must always be found) and connections that writers on two others
// move between chains, drop (their memory goes after a grace period) and
// replace. A socket handed out is alive while the reader holds it. The
// writers also move connections into time-wait (the time-wait socket
// takes the full socket's place) and drop the time-wait sockets later: a
// reader that looks for such a connection finds the one or the other.
// Listeners of another address come and go beside one on any address,
// which takes every connection they do not.
TEST(InetHashConcurrent, ReadersNeverMissAStaySocketNorGetAFreedOne)
{
    host_set_cpu(0);
    start_rcu();
    // A small table (64 chains): long chains, readers on every one.
    ASSERT_EQ(inet_hashinfo_init(8ull << 20), 0);
    ASSERT_EQ(inet_ehash_buckets(), 64u);
    constexpr int STAY = 64, CHURN = 64;
    const u16 lport = 11000;
    std::vector<struct sock *> stay;
    for (int i = 0; i < STAY; i++) {
        stay.push_back(new_sock());
        set_tuple(stay.back(), lport, (u16)(1000 + i));
        inet_ehash_nolisten(stay.back());
    }
    // The churned sockets and their remote ports, one array per writer;
    // a spare pool so that writers do not set up sockets.
    struct churn {
        struct sock *sk;
        std::atomic<u16> rport;
    };
    static churn c[2][CHURN];
    std::vector<struct sock *> spare[2];
    for (int w = 0; w < 2; w++) {
        for (int i = 0; i < CHURN; i++) {
            c[w][i].sk = new_sock();
            c[w][i].rport = (u16)(20000 + w * 10000 + i);
            set_tuple(c[w][i].sk, lport, c[w][i].rport);
            inet_ehash_nolisten(c[w][i].sk);
        }
        for (int i = 0; i < 6000; i++)
            spare[w].push_back(new_sock());
    }
    // Connections going into time-wait: the remote port published while
    // the four-tuple is in the tables (0: none), the full socket or the
    // time-wait socket that holds it.
    constexpr int DANCE = 16;
    struct dance {
        std::atomic<u16> rport;
        struct sock *sk;
        tcp_timewait_sock *tw;
    };
    static dance d[2][DANCE];
    std::vector<struct sock *> dance_spare[2];
    for (int w = 0; w < 2; w++) {
        for (int i = 0; i < 4000; i++)
            dance_spare[w].push_back(new_sock());
        for (int i = 0; i < DANCE; i++) {
            d[w][i].sk = new_sock();
            d[w][i].tw = nullptr;
            set_tuple(d[w][i].sk, (u16)(12000 + w), (u16)(1 + i));
            inet_ehash_nolisten(d[w][i].sk);
            d[w][i].rport = (u16)(1 + i);
        }
    }

    // Listeners: one that stays on any address, others that come and go
    // on another address of the same port.
    const u16 lport_listen = 13000;
    struct sock *stay_listener = listener(0, lport_listen, 0);
    constexpr int LCHURN = 8;
    static struct sock *lc[2][LCHURN];
    std::vector<struct sock *> listen_spare[2];
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < 4000; i++)
            listen_spare[w].push_back(new_sock());
    std::atomic<long> listener_misses{0}, listener_churn_hits{0};

    std::atomic<bool> stop{false}, done{false};
    std::atomic<int> readers_out{0};
    // Every processor keeps its tick until the last callbacks have run:
    // those queued on a processor run there.
    auto tick_until_done = [&](unsigned int cpu) {
        while (!done.load()) {
            quiescent_and_tick(cpu);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    std::atomic<long> lookups{0}, misses{0}, wrong{0}, churn_hits{0}, moves{0}, frees{0};
    std::atomic<long> dance_misses{0}, dance_tw_hits{0}, dances{0};
    auto reader = [&](unsigned int cpu) {
        host_set_cpu(cpu);
        std::mt19937 rnd(cpu);
        while (!stop.load()) {
            for (int k = 0; k < 64; k++) {
                int i = (int)(rnd() % STAY);
                struct sock *sk = lookup(lport, (u16)(1000 + i));
                if (sk != stay[i])
                    misses++;
                if (sk)
                    sock_put(sk);
                int w = (int)(rnd() & 1), j = (int)(rnd() % CHURN);
                u16 rp = c[w][j].rport.load(std::memory_order_relaxed);
                sk = lookup(lport, rp);
                if (sk) {
                    churn_hits++;
                    // Still a live socket: the writer may have moved it
                    // since, but not freed it under our reference.
                    if (sk->sk_family != 2 || __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED) < 1)
                        wrong++;
                    sock_put(sk);
                }
                // A connection on its way into time-wait: while its port
                // stays published one of its two sockets is in the tables.
                int dw = (int)(rnd() & 1), di = (int)(rnd() % DANCE);
                u16 dp = d[dw][di].rport.load();
                if (dp) {
                    u16 dl = (u16)(12000 + dw);
                    sk = lookup(dl, dp);
                    if (sk)
                        sock_put(sk);
                    tcp_timewait_sock *tw =
                        inet_lookup_timewait(&init_net, REMOTE, cpu_to_be16(dp), LOCAL, cpu_to_be16(dl));
                    if (tw) {
                        dance_tw_hits++;
                        if (tw->tw_net != &init_net || __atomic_load_n(&tw->tw_refcnt, __ATOMIC_RELAXED) < 1)
                            wrong++;
                        inet_twsk_put(tw);
                    }
                    if (!sk && !tw && d[dw][di].rport.load() == dp)
                        dance_misses++;
                }
                // The listener on any address takes what the others do not.
                sk = __inet_lookup_listener(&init_net, REMOTE, cpu_to_be16(5555), LOCAL, cpu_to_be16(lport_listen), 0);
                if (sk != stay_listener)
                    listener_misses++;
                if (sk)
                    sock_put(sk);
                sk = __inet_lookup_listener(&init_net, REMOTE, cpu_to_be16(5555), OTHER, cpu_to_be16(lport_listen), 0);
                if (!sk) {
                    listener_misses++;
                } else {
                    if (sk != stay_listener) {
                        listener_churn_hits++;
                        if (sk->sk_state != TCP_LISTEN || __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED) < 1)
                            wrong++;
                    }
                    sock_put(sk);
                }
                lookups += 5;
            }
            quiescent_and_tick(cpu);
        }
        readers_out++;
        tick_until_done(cpu);
    };
    // Into time-wait, or out of it for good with a fresh connection on a
    // new four-tuple in its slot.
    auto dance_step = [&](int w, int i, size_t *next, u16 *next_rport) {
        dance &e = d[w][i];
        if (e.sk) {
            tcp_timewait_sock *tw = (tcp_timewait_sock *)kzalloc(sizeof *tw, GFP_KERNEL);
            INIT_HLIST_NULLS_NODE(&tw->tw_node);
            INIT_LIST_HEAD(&tw->tw_bind_node);
            const inet_sock *inet = inet_sk(e.sk);
            tw->tw_net = &init_net;
            tw->tw_saddr = inet->inet_saddr;
            tw->tw_daddr = inet->inet_daddr;
            tw->tw_sport = inet->inet_sport;
            tw->tw_dport = inet->inet_dport;
            tw->tw_refcnt = 1;
            inet_twsk_hashdance(e.sk, tw);
            EXPECT_FALSE(tcp_sk(e.sk)->ehashed);
            sock_put(e.sk);
            e.sk = nullptr;
            e.tw = tw;
            dances++;
            return;
        }
        e.rport.store(0);
        inet_twsk_unhash(e.tw);
        inet_twsk_put(e.tw);
        e.tw = nullptr;
        u16 rp = (*next_rport)++;
        if (*next_rport > 60000)
            *next_rport = 1;
        e.sk = dance_spare[w][(*next)++];
        set_tuple(e.sk, (u16)(12000 + w), rp);
        inet_ehash_nolisten(e.sk);
        e.rport.store(rp);
    };
    auto writer = [&](int w, unsigned int cpu, int rounds) {
        host_set_cpu(cpu);
        std::mt19937 rnd(100 + w);
        size_t next_spare = 0, next_dance = 0, next_listen = 0;
        u16 next_rport = DANCE + 1;
        for (int r = 0; r < rounds; r++) {
            int j = (int)(rnd() % CHURN);
            struct sock *sk = c[w][j].sk;
            EXPECT_TRUE(inet_ehash_remove(sk));
            u16 rp = (u16)(20000 + w * 10000 + (rnd() % 9000));
            if ((r & 3) != 3 || next_spare == spare[w].size()) {
                // Moved: other keys, most likely another chain, no wait.
                inet_sk(sk)->inet_dport = cpu_to_be16(rp);
                moves++;
            } else {
                // Dropped for good and replaced by a fresh one.
                sock_put(sk);
                frees++;
                sk = spare[w][next_spare++];
                set_tuple(sk, lport, rp);
                c[w][j].sk = sk;
            }
            c[w][j].rport.store(rp, std::memory_order_relaxed);
            inet_ehash_nolisten(sk);
            if ((r & 7) == 3) {
                struct sock *&l = lc[w][(r >> 3) % LCHURN];
                if (l) {
                    EXPECT_TRUE(inet_lhash_remove(l));
                    sock_put(l);
                    l = nullptr;
                } else if (next_listen < listen_spare[w].size()) {
                    l = listener_on(listen_spare[w][next_listen++], OTHER, lport_listen, 0);
                }
            }
            if ((r & 7) == 5 && next_dance < dance_spare[w].size())
                dance_step(w, (r >> 3) % DANCE, &next_dance, &next_rport);
            if ((r & 15) == 0)
                quiescent_and_tick(cpu);
        }
        while (next_spare < spare[w].size())
            sock_put(spare[w][next_spare++]);
        while (next_dance < dance_spare[w].size())
            sock_put(dance_spare[w][next_dance++]);
        while (next_listen < listen_spare[w].size())
            sock_put(listen_spare[w][next_listen++]);
    };
    std::vector<std::thread> readers;
    readers.emplace_back(reader, 1);
    readers.emplace_back(reader, 2);
    std::atomic<bool> w1_done{false};
    std::thread w1([&] {
        writer(1, 3, 60000);
        w1_done = true;
        tick_until_done(3);
    });
    writer(0, 0, 60000);
    while (!w1_done.load())
        quiescent_and_tick(0);
    stop = true;
    while (readers_out.load() < 2)
        quiescent_and_tick(0);
    // CPU 0's tick, while this thread waits for the last grace periods.
    std::thread ticker([&] {
        host_set_cpu(0);
        tick_until_done(0);
    });
    for (int w = 0; w < 2; w++)
        for (int i = 0; i < CHURN; i++) {
            inet_ehash_remove(c[w][i].sk);
            sock_put(c[w][i].sk);
        }
    for (struct sock *sk : stay) {
        inet_ehash_remove(sk);
        sock_put(sk);
    }
    for (int w = 0; w < 2; w++)
        for (struct sock *l : lc[w])
            if (l) {
                inet_lhash_remove(l);
                sock_put(l);
            }
    inet_lhash_remove(stay_listener);
    sock_put(stay_listener);
    for (int w = 0; w < 2; w++)
        for (dance &e : d[w]) {
            if (e.sk) {
                inet_ehash_remove(e.sk);
                sock_put(e.sk);
            } else {
                inet_twsk_unhash(e.tw);
                inet_twsk_put(e.tw);
            }
        }
    rcu_idle_enter();
    rcu_barrier();
    rcu_idle_exit();
    done = true;
    ticker.join();
    w1.join();
    for (auto &t : readers)
        t.join();

    EXPECT_GT(lookups.load(), 1000);
    EXPECT_EQ(misses.load(), 0) << "a socket that stayed in the table was not found";
    EXPECT_EQ(wrong.load(), 0) << "a socket was handed out without a reference";
    EXPECT_GT(moves.load(), 0);
    EXPECT_GT(frees.load(), 0);
    EXPECT_GT(churn_hits.load(), 0);
    EXPECT_EQ(dance_misses.load(), 0) << "a connection was in neither table while going into time-wait";
    EXPECT_GT(dances.load(), 0);
    EXPECT_GT(dance_tw_hits.load(), 0);
    EXPECT_EQ(listener_misses.load(), 0) << "the listener on any address was not found";
    EXPECT_GT(listener_churn_hits.load(), 0);
    EXPECT_EQ(host_printk_output().find("stall"), std::string::npos);
}

} // namespace
