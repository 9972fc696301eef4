// The send buffer: it starts at tcp_wmem[1], grows with the congestion
// window on the ACKs within tcp_wmem[2] unless SO_SNDBUF fixed it, and a
// writer waiting for room is woken by the ACK that makes it, whatever
// memory is charged to the socket below TCP.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/net.h>
#include <kavro/poll.h>
#include <kavro/wait.h>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/tcp.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

netns_ipv4 *nt() { return tcp_settings(&init_net); }

struct Wmem {
    int saved[3];
    Wmem(int a, int b, int c)
    {
        for (int i = 0; i < 3; i++)
            saved[i] = nt()->sysctl_tcp_wmem[i];
        nt()->sysctl_tcp_wmem[0] = a;
        nt()->sysctl_tcp_wmem[1] = b;
        nt()->sysctl_tcp_wmem[2] = c;
    }
    ~Wmem()
    {
        for (int i = 0; i < 3; i++)
            nt()->sysctl_tcp_wmem[i] = saved[i];
    }
};

struct Conn {
    Peer &p;
    struct sock *sk;
    u32 rnxt, lnxt;
    explicit Conn(Peer &peer) : p(peer)
    {
        sk = p.established();
        rnxt = 1001;
        lnxt = p.server_iss + 1;
    }
    // The peer acknowledges everything sent so far.
    void ack_all()
    {
        u32 got = 0;
        for (auto &s : p.take())
            got = std::max(got, s.seq + (u32)s.data.size() - lnxt);
        if (got)
            p.in(seg(TCPHDR_ACK, rnxt, lnxt + got));
    }
};

struct GrowCase {
    const char *name;
    int wmem[3];
};

// Room for two windows of data, never below the start nor above the cap;
// the congestion window doubles in slow start and the buffer follows it
// on each ACK, with no send or poll to ask.
TEST(TcpSndbuf, StartsAtTcpWmem1AndFollowsTheWindowWithinTcpWmem2)
{
    const GrowCase cases[] = {
        {"defaults", {4096, 16384, 4194304}},
        {"a larger start", {4096, 65536, 4194304}},
        {"a low cap", {4096, 16384, 100000}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Peer p;
        Wmem w(k.wmem[0], k.wmem[1], k.wmem[2]);
        struct sock *fresh = tcp_sock_alloc(&init_net);
        EXPECT_EQ(fresh->sk_sndbuf, k.wmem[1]);
        sock_put(fresh);
        Conn c(p);
        ASSERT_NE(c.sk, nullptr);
        EXPECT_EQ(c.sk->sk_sndbuf, k.wmem[1]) << "a child starts as its listener";
        std::string data(400000, 'g');
        u32 written = 0;
        int prev = c.sk->sk_sndbuf;
        for (int round = 0; round < 8; round++) {
            int r = tcp_send_data(c.sk, data.data(), (unsigned)(data.size() - written));
            if (r > 0)
                written += (u32)r;
            c.ack_all();
            const tcp_sock *tp = tcp_sk(c.sk);
            u64 want = 2ull * std::max<u32>(std::max<u32>(tp->snd_cwnd, tp->reordering + 1), 10) * tp->mss_cache;
            want = std::min<u64>(want, (u64)k.wmem[2]);
            want = std::max<u64>(want, (u64)k.wmem[1]);
            EXPECT_EQ((u64)c.sk->sk_sndbuf, want) << "round " << round << " cwnd " << tp->snd_cwnd;
            EXPECT_GE(c.sk->sk_sndbuf, prev) << "never shrinks";
            prev = c.sk->sk_sndbuf;
        }
        EXPECT_GT(tcp_sk(c.sk)->snd_cwnd, 40u);
        EXPECT_EQ(c.sk->sk_sndbuf, std::min(k.wmem[2], (int)(2 * tcp_sk(c.sk)->snd_cwnd * tcp_sk(c.sk)->mss_cache)));
    }
}

// SO_SNDBUF doubles what it is given and fixes the size: it reads back
// the same however the window grows.
TEST(TcpSndbuf, SoSndbufIsDoubledAndLocked)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    int v = 6000;
    ASSERT_EQ(sock_setsockopt_value(c.sk, SO_SNDBUF, &v, sizeof v, false), 0);
    std::string data(200000, 'l');
    for (int round = 0; round < 6; round++) {
        tcp_send_data(c.sk, data.data(), (unsigned)data.size());
        c.ack_all();
    }
    // Unlocked, the first ACK would have made it two windows of ten.
    int got = 0;
    unsigned len = sizeof got;
    ASSERT_EQ(sock_getsockopt_value(c.sk, SO_SNDBUF, &got, &len), 0);
    EXPECT_EQ(got, 12000);
}

int woken_keys;
int record_wake(wait_queue_entry *, unsigned, int, void *key)
{
    woken_keys |= (int)(unsigned long)key;
    return 0;
}

// A writer that filled a small buffer waits for room. The ACK that frees
// it wakes the writer with POLLOUT even while the memory charged to the
// socket (here a segment a device still holds) exceeds half the buffer,
// where a wake-up by that memory would leave the writer asleep with its
// send queue empty.
TEST(TcpSndbuf, AckThatFreesRoomWakesTheWriterWhateverMemoryIsChargedBelow)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    socket sock = {};
    __init_waitqueue_head(&sock.wq.wait, "tcp sndbuf test", nullptr);
    c.sk->sk_wq = &sock.wq;
    c.sk->sk_sndbuf = 4480;
    c.sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
    std::string data(10000, 'q');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), 10000), 4480);
    EXPECT_EQ(tcp_send_data(c.sk, data.data(), 10), -EAGAIN);
    EXPECT_FALSE(tcp_stream_memory_free(c.sk));
    // A transmitted segment still held below the socket.
    sk_buff *held = alloc_skb(8192, GFP_KERNEL);
    skb_set_owner_w(held, c.sk);
    ASSERT_GE(sk_wmem_alloc_get(c.sk), c.sk->sk_sndbuf / 2);
    wait_queue_entry e = {};
    e.func = record_wake;
    add_wait_queue(&sock.wq.wait, &e);
    woken_keys = 0;
    c.ack_all();
    EXPECT_TRUE(woken_keys & POLLOUT) << "the writer sleeps on with an empty queue";
    EXPECT_TRUE(tcp_stream_memory_free(c.sk));
    EXPECT_TRUE(tcp_poll_mask(c.sk) & POLLOUT);
    remove_wait_queue(&sock.wq.wait, &e);
    kfree_skb(held);
    c.sk->sk_wq = nullptr;
}

} // namespace
