// Protocol memory (tcp_mem): queues charge one page counter through the
// sockets' reserves; above tcp_mem[1] the protocol is under pressure until
// it falls to tcp_mem[0], above tcp_mem[2] charges fail (a writer gets
// EAGAIN, a segment is dropped), an orphan holding memory then is reset,
// and every page comes back when the sockets go.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/poll.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

netns_ipv4 *nt() { return tcp_settings(&init_net); }
unsigned long mib(int id) { return tcp_net(&init_net)->mib[id]; }

// tcp_mem for one test, put back after it.
struct MemLimits {
    long saved[3];
    MemLimits(long low, long pressure, long high)
    {
        for (int i = 0; i < 3; i++)
            saved[i] = nt()->sysctl_tcp_mem[i];
        set(low, pressure, high);
    }
    void set(long low, long pressure, long high)
    {
        nt()->sysctl_tcp_mem[0] = low;
        nt()->sysctl_tcp_mem[1] = pressure;
        nt()->sysctl_tcp_mem[2] = high;
    }
    ~MemLimits()
    {
        for (int i = 0; i < 3; i++)
            nt()->sysctl_tcp_mem[i] = saved[i];
    }
};

// An established connection and the peer's view of its numbers.
struct Conn {
    Peer &p;
    struct sock *sk;
    u16 rport;
    u32 rnxt, lnxt;
    Conn(Peer &peer, u32 rseq = 1000, u16 port = REMOTE_PORT) : p(peer), rport(port)
    {
        sk = p.established(false, rseq, port);
        rnxt = rseq + 1;
        lnxt = p.server_iss + 1;
    }
    // The peer sends data in order.
    void data_in(const std::string &d)
    {
        p.in(seg(TCPHDR_ACK, rnxt, lnxt, d), rport);
        rnxt += (u32)d.size();
    }
    // The peer acknowledges all that was sent (what take() saw).
    void ack_all()
    {
        u32 top = lnxt;
        for (auto &s : p.take())
            if (s.dport == rport)
                top = std::max(top, s.seq + (u32)s.data.size() + ((s.flags & TCPHDR_FIN) ? 1u : 0u));
        lnxt = top;
        p.in(seg(TCPHDR_ACK, rnxt, lnxt), rport);
    }
    std::string read_all()
    {
        std::string got;
        char buf[4096];
        int r;
        while ((r = tcp_recv_data(sk, buf, sizeof buf, false)) > 0)
            got.append(buf, (size_t)r);
        return got;
    }
};

// Pressure begins when the counter passes tcp_mem[1] (counted once, however
// long it lasts) and ends when it is back at tcp_mem[0]; its length in ms
// is added to TCPMemoryPressuresChrono.
TEST(TcpMem, PressureBeginsAboveTheMiddleLimitAndEndsAtTheLowOne)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    long base = tcp_memory_allocated_get();
    MemLimits m(base + 2, base + 6, base + 1000);
    unsigned long began = mib(TCPEXT_TCPMEMORYPRESSURES), chrono = mib(TCPEXT_TCPMEMORYPRESSURESCHRONO);
    EXPECT_FALSE(tcp_under_memory_pressure());
    std::string sent;
    for (int i = 0; i < 60 && !tcp_under_memory_pressure(); i++) {
        std::string d(1000, (char)('a' + i % 26));
        c.data_in(d);
        sent += d;
        if (!tcp_under_memory_pressure()) {
            EXPECT_LE(tcp_memory_allocated_get(), base + 6);
        }
    }
    ASSERT_TRUE(tcp_under_memory_pressure()) << "received data is charged";
    EXPECT_GT(tcp_memory_allocated_get(), base + 6);
    EXPECT_EQ(mib(TCPEXT_TCPMEMORYPRESSURES), began + 1);
    c.data_in(std::string(1000, 'z'));
    sent += std::string(1000, 'z');
    EXPECT_EQ(mib(TCPEXT_TCPMEMORYPRESSURES), began + 1) << "one episode, one count";
    EXPECT_EQ(mib(TCPEXT_TCPMEMORYPRESSURESCHRONO), chrono);

    p.advance(50); // 500 ms
    EXPECT_TRUE(tcp_under_memory_pressure());
    EXPECT_EQ(c.read_all(), sent);
    EXPECT_FALSE(tcp_under_memory_pressure()) << "the reader freed the queue";
    EXPECT_LE(tcp_memory_allocated_get(), base + 2) << "the reserve gave its pages back";
    EXPECT_EQ(mib(TCPEXT_TCPMEMORYPRESSURES), began + 1);
    EXPECT_EQ(mib(TCPEXT_TCPMEMORYPRESSURESCHRONO), chrono + 500);
}

// Above tcp_mem[2] a segment finds no memory: it is dropped, counted, and
// not acknowledged; once the reader frees memory it is taken again.
TEST(TcpMem, SegmentBeyondTheHardLimitIsDroppedAndCounted)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    long base = tcp_memory_allocated_get();
    MemLimits m(base, base + 1, base + 3);
    unsigned long drops = mib(TCPEXT_TCPRCVQDROP);
    std::string taken;
    u32 dropped_at = 0;
    for (int i = 0; i < 40; i++) {
        std::string d(1000, (char)('A' + i % 26));
        u32 at = c.rnxt;
        c.data_in(d);
        if (mib(TCPEXT_TCPRCVQDROP) != drops) {
            dropped_at = at;
            c.rnxt = at; // not taken: the peer will send it again
            break;
        }
        taken += d;
        EXPECT_LE(tcp_memory_allocated_get(), base + 3);
    }
    ASSERT_NE(dropped_at, 0u) << "a segment was refused";
    EXPECT_EQ(mib(TCPEXT_TCPRCVQDROP), drops + 1);
    EXPECT_EQ(tcp_sk(c.sk)->rcv_nxt, dropped_at);
    EXPECT_LE(tcp_memory_allocated_get(), base + 3);
    auto out = p.take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back().ack, dropped_at) << "the ACK does not cover the dropped segment";

    EXPECT_EQ(c.read_all(), taken);
    c.data_in("again");
    EXPECT_EQ(tcp_sk(c.sk)->rcv_nxt, dropped_at + 5);
    EXPECT_EQ(c.read_all(), "again");
}

// A writer above tcp_mem[2] gets what was queued, then EAGAIN, and is not
// writable until an ACK frees memory; the first segment of an empty queue
// is always taken, so a connection never stalls for memory it does not
// hold.
TEST(TcpMem, WriterBeyondTheHardLimitGetsEagainUntilAnAckFreesMemory)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    long base = tcp_memory_allocated_get();
    MemLimits m(base, base, base);
    std::string data(20000, 'w');
    int r = tcp_send_data(c.sk, data.data(), (unsigned)data.size());
    ASSERT_GT(r, 0) << "the first segment of an empty queue goes whatever the memory";
    EXPECT_LT(r, (int)data.size());
    EXPECT_EQ(tcp_send_data(c.sk, data.data(), 1000), -EAGAIN);
    EXPECT_FALSE(tcp_stream_memory_free(c.sk));
    EXPECT_FALSE(tcp_poll_mask(c.sk) & POLLOUT);
    EXPECT_GT(tcp_sk(c.sk)->sk_wmem_queued, 0);

    c.ack_all();
    EXPECT_EQ(tcp_sk(c.sk)->sk_wmem_queued, 0);
    EXPECT_TRUE(tcp_stream_memory_free(c.sk));
    EXPECT_TRUE(tcp_poll_mask(c.sk) & POLLOUT);
    EXPECT_GT(tcp_send_data(c.sk, data.data(), 1000), 0);
    c.ack_all();
}

// Every page a socket took comes back: many connections that received,
// sent, were closed gracefully, reset with unread data or aborted by the
// peer leave the counter where it was.
TEST(TcpMem, ChargesBalanceWhenConnectionsEnd)
{
    long base = tcp_memory_allocated_get();
    long peak = base;
    {
        Peer p;
        for (int i = 0; i < 30; i++) {
            Conn c(p, 1000 + 100000u * (u32)i, (u16)(REMOTE_PORT + i));
            ASSERT_NE(c.sk, nullptr);
            c.data_in(std::string(3000, 'r'));
            std::string out(5000 + 300 * i, 's');
            ASSERT_GT(tcp_send_data(c.sk, out.data(), (unsigned)out.size()), 0);
            peak = std::max(peak, tcp_memory_allocated_get());
            int kind = i % 3;
            if (kind != 1) {
                EXPECT_EQ(c.read_all().size(), 3000u);
            }
            sock_hold(c.sk);
            if (kind == 2) {
                // The peer aborts.
                p.take();
                p.in(seg(TCPHDR_RST | TCPHDR_ACK, c.rnxt, c.lnxt), c.rport);
                tcp_close(c.sk, 0);
            } else {
                // kind 1 closes with unread data: a reset; kind 0 a FIN
                // that the peer answers after taking all.
                tcp_close(c.sk, 0);
                if (kind == 0) {
                    for (int k = 0; k < 20 && c.sk->sk_state == TCP_FIN_WAIT1; k++)
                        c.ack_all();
                    EXPECT_NE(c.sk->sk_state, TCP_FIN_WAIT1) << "all acknowledged, the FIN too";
                    p.in(seg(TCPHDR_FIN | TCPHDR_ACK, c.rnxt, c.lnxt), c.rport);
                }
            }
            p.take();
        }
        p.advance(TCP_TIMEWAIT_LEN + 10);
    }
    EXPECT_GT(peak, base) << "the queues were charged";
    EXPECT_EQ(tcp_memory_allocated_get(), base) << "and all came back";
    EXPECT_FALSE(tcp_under_memory_pressure());
}

// An orphan holding send memory while the protocol is above tcp_mem[2] is
// reset, at close or when its timer next looks, counted and said so.
TEST(TcpMem, OrphanOverTheLimitIsResetAtCloseAndByItsTimer)
{
    for (bool at_close : {true, false}) {
        SCOPED_TRACE(at_close ? "at close" : "by the timer");
        Peer p;
        // Past the five-second window of the informational messages that
        // earlier tests may have used up.
        jiffies_64 = jiffies_64 + 100000;
        Conn c(p);
        ASSERT_NE(c.sk, nullptr);
        std::string data(30000, 'o');
        ASSERT_GT(tcp_send_data(c.sk, data.data(), (unsigned)data.size()), 4480);
        p.take();
        long now = tcp_memory_allocated_get();
        MemLimits m(now / 4, now / 2, at_close ? now - 1 : now + 1000);
        host_printk_clear();
        unsigned long aborts = mib(TCPEXT_TCPABORTONMEMORY);
        sock_hold(c.sk);
        tcp_close(c.sk, 0);
        if (!at_close) {
            EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT1) << "within the limits the orphan stays";
            EXPECT_EQ(mib(TCPEXT_TCPABORTONMEMORY), aborts);
            p.take();
            m.set(now / 4, now / 2, now - 1);
            p.advance(inet_csk(c.sk)->icsk_rto + 1);
        }
        auto out = p.take();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(flags_str(out.back().flags), "RA");
        EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
        EXPECT_EQ(mib(TCPEXT_TCPABORTONMEMORY), aborts + 1);
        std::string log = host_printk_output();
        EXPECT_NE(log.find("TCP: out of memory -- consider tuning tcp_mem\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("too many orphaned sockets"), std::string::npos) << log;
    }
}

// Under pressure buffers stop growing: the send buffer keeps its size
// however the window grows.
TEST(TcpMem, BuffersStopGrowingUnderPressure)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    long base = tcp_memory_allocated_get();
    MemLimits m(base + 1000, base + 1000, base + 2000);
    tcp_sock *tp = tcp_sk(c.sk);
    tp->snd_cwnd = 100;
    int before = c.sk->sk_sndbuf;
    tcp_enter_memory_pressure(c.sk);
    tcp_sndbuf_expand(c.sk);
    EXPECT_EQ(c.sk->sk_sndbuf, before);
    tcp_leave_memory_pressure(c.sk);
    tcp_sndbuf_expand(c.sk);
    EXPECT_GT(c.sk->sk_sndbuf, before) << "and grow again after";
}

} // namespace
