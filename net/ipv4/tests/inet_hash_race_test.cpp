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

#include "../../../kernel/rcu/rcu_test_env.h"
#include "inet_hash_test_env.h"

namespace {

using namespace inethash;


// ---------------------------------------------------------------------------
// Readers against writers.

// Readers on two processors look up connections that stay in the table
// (they must always be found) and connections that writers on two others
// move between chains, drop (their memory goes after a grace period) and
// replace. A socket handed out is alive while the reader holds it.
TEST(InetHashConcurrent, ReadersNeverMissAStaySocketNorGetAFreedOne)
{
    host_set_cpu(0);
    start_rcu();
    ASSERT_EQ(inet_hashinfo_init(512ull << 20), 0);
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
                lookups += 2;
            }
            quiescent_and_tick(cpu);
        }
        readers_out++;
        tick_until_done(cpu);
    };
    auto writer = [&](int w, unsigned int cpu, int rounds) {
        host_set_cpu(cpu);
        std::mt19937 rnd(100 + w);
        size_t next_spare = 0;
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
            if ((r & 15) == 0)
                quiescent_and_tick(cpu);
        }
        while (next_spare < spare[w].size())
            sock_put(spare[w][next_spare++]);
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
    EXPECT_EQ(host_printk_output().find("stall"), std::string::npos);
}

} // namespace
