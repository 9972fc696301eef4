// connect's port walk and time-wait ports (tcp_tw_reuse): 0 never takes
// one over, 1 takes it for any destination, 2 for loop-back destinations
// only; always only when the old connection used timestamps last seen
// more than a second ago, so that PAWS tells its segments from the new
// connection's. tcp_rfc1337 (about resets reaching time-wait sockets)
// changes nothing here.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/net.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/tcp.h>
#include <kavro/sock.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/in.h>
#include <uapi/kavro/socket.h>

#include "../tcp_internal.h"
#include "ipv4_test_env.h"

namespace {

constexpr u16 TW_PORT = 45000; // the only port of the walk's range
constexpr u16 DPORT = 7070;

sockaddr_in addr_of(u32 host_order_addr, u16 port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = cpu_to_be16(port);
    a.sin_addr.s_addr = cpu_to_be32(host_order_addr);
    return a;
}

class TcpTwReuse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ipv4_test_setup();
        // Once per program, whichever suite of it runs first.
        if (!inet_protocol_get(IPPROTO_TCP)) {
            ASSERT_EQ(tcp_v4_init(), 0);
        }
    }
    void SetUp() override
    {
        v = net_ipv4(&init_net);
        ASSERT_NE(v, nullptr);
        saved_range[0] = v->ip_local_ports[0];
        saved_range[1] = v->ip_local_ports[1];
        saved_reuse = v->sysctl_tcp_tw_reuse;
        saved_1337 = v->sysctl_tcp_rfc1337;
        v->ip_local_ports[0] = v->ip_local_ports[1] = TW_PORT;
    }
    void TearDown() override
    {
        v->ip_local_ports[0] = saved_range[0];
        v->ip_local_ports[1] = saved_range[1];
        v->sysctl_tcp_tw_reuse = saved_reuse;
        v->sysctl_tcp_rfc1337 = saved_1337;
    }
    // A time-wait socket of the connection saddr:TW_PORT -> daddr:DPORT
    // (addresses in host order) whose peer's timestamps were last seen
    // `age` seconds ago (none when ts is false).
    tcp_timewait_sock *make_timewait(u32 saddr, u32 daddr, bool ts, u32 age)
    {
        struct sock *sk = tcp_sock_alloc(&init_net);
        inet_sock *inet = inet_sk(sk);
        inet->inet_saddr = inet->inet_rcv_saddr = cpu_to_be32(saddr);
        inet->inet_daddr = cpu_to_be32(daddr);
        inet->inet_sport = cpu_to_be16(TW_PORT);
        inet->inet_dport = cpu_to_be16(DPORT);
        inet->inet_num = TW_PORT;
        EXPECT_EQ(inet_bind_connect_port(sk, TW_PORT), 0);
        tcp_set_state(sk, TCP_ESTABLISHED);
        tcp_v4_hash_established(sk);
        tcp_sock *tp = tcp_sk(sk);
        tp->snd_nxt = 0x12345678;
        tp->rx_opt.tstamp_ok = ts;
        tp->rx_opt.ts_recent = 777;
        tp->rx_opt.ts_recent_stamp = ts ? (int)(tcp_seconds() - age) : 0;
        tcp_timewait_sock *tw = tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        tcp_sock_free(sk);
        return tw;
    }
    tcp_timewait_sock *find_timewait(u32 saddr, u32 daddr)
    {
        return tcp_v4_lookup_timewait(&init_net, cpu_to_be32(daddr), cpu_to_be16(DPORT), cpu_to_be32(saddr),
                                      cpu_to_be16(TW_PORT));
    }
    netns_ipv4 *v = nullptr;
    int saved_range[2] = {}, saved_reuse = 0, saved_1337 = 0;
};

TEST_F(TcpTwReuse, ConnectTakesOverATimeWaitPortByTheRules)
{
    const u32 LOOP = 0x7f000001, HERE = 0x0a000001, THERE = 0x0a000002;
    struct Case {
        const char *name;
        int reuse;
        bool loopback;
        bool ts;
        u32 age; // seconds since the peer's last timestamp
        int rfc1337;
        bool taken;
    } cases[] = {
        {"0 never, loop-back", 0, true, true, 5, 0, false},
        {"0 never, remote", 0, false, true, 5, 0, false},
        {"1 remote", 1, false, true, 5, 0, true},
        {"1 loop-back", 1, true, true, 5, 0, true},
        {"2 loop-back", 2, true, true, 5, 0, true},
        {"2 not for a remote", 2, false, true, 5, 0, false},
        {"no timestamps", 1, false, false, 5, 0, false},
        {"no timestamps, loop-back", 2, true, false, 5, 0, false},
        {"timestamp of this second", 1, false, true, 0, 0, false},
        {"timestamp of the last second", 1, false, true, 1, 0, false},
        {"timestamp two seconds old", 1, false, true, 2, 0, true},
        {"2 loop-back, fresh timestamp", 2, true, true, 0, 0, false},
        {"rfc1337 does not stop reuse", 1, false, true, 5, 1, true},
        {"rfc1337 does not allow it either", 0, false, true, 5, 1, false},
    };
    // The loop-back connections are answered, so that they stay.
    socket *l = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &l), 0);
    sockaddr_in la = addr_of(LOOP, DPORT);
    ASSERT_EQ(l->ops->bind(l, &la, sizeof la), 0);
    ASSERT_EQ(l->ops->listen(l, 64), 0);
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        v->sysctl_tcp_tw_reuse = k.reuse;
        v->sysctl_tcp_rfc1337 = k.rfc1337;
        u32 src = k.loopback ? LOOP : HERE, dst = k.loopback ? LOOP : THERE;
        // Hold the clock well past zero so that an age can be subtracted.
        if (tcp_seconds() < 100)
            jiffies_64 = jiffies_64 + 1000 * HZ;
        tcp_timewait_sock *tw = make_timewait(src, dst, k.ts, k.age);
        ASSERT_NE(tw, nullptr);
        u32 old_snd_nxt = tw->tw_snd_nxt;

        socket *s = nullptr;
        ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_STREAM, 0, &s), 0);
        sockaddr_in to = addr_of(dst, DPORT);
        int r = s->ops->connect(s, &to, sizeof to, O_NONBLOCK);
        if (k.taken) {
            EXPECT_TRUE(r == 0 || r == -EINPROGRESS) << r;
            EXPECT_EQ(inet_sk(s->sk)->inet_num, TW_PORT);
            EXPECT_EQ(tcp_sk(s->sk)->write_seq, inet_tw_reuse_isn(old_snd_nxt) + 1)
                << "the new connection's SYN starts beyond the old one's sequence space";
            tcp_timewait_sock *left = find_timewait(src, dst);
            EXPECT_EQ(left, nullptr) << "the time-wait socket is gone";
            if (left)
                inet_twsk_put(left);
        } else {
            EXPECT_EQ(r, -EADDRNOTAVAIL) << "the only port is held by the time-wait socket";
            tcp_timewait_sock *left = find_timewait(src, dst);
            EXPECT_EQ(left, tw) << "and it stays";
            if (left) {
                inet_twsk_deschedule_put(left);
                inet_twsk_put(left);
            }
        }
        sock_release(s);
        tcp_timewait_sock *rest = find_timewait(src, dst);
        if (rest) {
            inet_twsk_deschedule_put(rest);
            inet_twsk_put(rest);
        }
    }
    sock_release(l);
}

} // namespace
