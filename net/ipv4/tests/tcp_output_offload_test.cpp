// The send path's offload packets and small-queue limit on scripted
// connections: the transmitted packets are held (as a device queue would)
// until the test lets them complete.
#include "tcp_script.h"

#include <kavro/net/dst.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/netdevice.h>
#include <kavro/softirq.h>

#include <uapi/kavro/tcp.h>

#include <memory>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

// A sent packet as the device would get it.
struct Sent {
    u32 seq;
    unsigned int len; // payload bytes
    unsigned int segs;
    unsigned int seg_size;
};

std::vector<sk_buff *> held;
std::vector<Sent> sent;

int hold_xmit(struct sock *, sk_buff *skb)
{
    const tcphdr *th = (const tcphdr *)skb->data;
    bool gso = skb_is_gso(skb);
    sent.push_back({be32_to_cpu(th->seq), skb->len - th->doff * 4u, gso ? skb_shinfo(skb)->gso_segs : 1u,
                    gso ? skb_shinfo(skb)->gso_size : 0u});
    held.push_back(skb);
    return 0;
}

// Lets the oldest n held packets complete, in softirq context as a
// device's completions would: the small-queue tasklet runs at its end.
void complete(size_t n)
{
    local_bh_disable();
    for (size_t i = 0; i < n && !held.empty(); i++) {
        kfree_skb(held.front());
        held.erase(held.begin());
    }
    local_bh_enable();
}

// A connection whose packets are held, over a route to dev when given.
struct Conn {
    Peer p;
    struct sock *sk;
    inet_connection_sock_af_ops ops;
    dst_entry dst = {};
    Conn(net_device *dev)
    {
        static bool softirqs = (softirq_init(), tcp_tasklet_init(), true);
        (void)softirqs;
        sk = p.established(false);
        ops = *inet_csk(sk)->icsk_af_ops;
        ops.queue_xmit = hold_xmit;
        inet_csk(sk)->icsk_af_ops = &ops;
        if (dev) {
            dst.dev = dev;
            inet_sk(sk)->sk_dst_cache = &dst;
        }
        int one = 1;
        tcp_setsockopt_value(sk, TCP_NODELAY, &one, sizeof one, false);
        // A fast path (100 µs): the pacing rate lets a millisecond's worth,
        // about 285 KB, below the socket.
        tcp_sk(sk)->srtt_us = 100 << 3;
        held.clear();
        sent.clear();
    }
    ~Conn()
    {
        // A completion may let more go out: until all is done.
        while (!held.empty())
            complete(held.size());
        inet_sk(sk)->sk_dst_cache = nullptr;
    }
};

std::unique_ptr<net_device> segmenting_dev()
{
    auto dev = std::make_unique<net_device>();
    memset((void *)dev.get(), 0, sizeof(net_device));
    dev->features = NETIF_F_TSO;
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    return dev;
}

TEST(TcpOffloadSend, FullSegmentsGoAsOneOffloadPacketAndCountAsSegments)
{
    auto dev = segmenting_dev();
    Conn c(dev.get());
    tcp_sock *tp = tcp_sk(c.sk);
    u32 mss = tcp_current_mss(c.sk);
    ASSERT_EQ(mss, 1460u);
    ASSERT_EQ(tp->snd_cwnd, 10u);
    // Room for two windows of data, as a send makes it.
    tcp_sndbuf_expand(c.sk);
    u32 una = tp->snd_una;
    // Twelve segments' worth: the window of 10 goes as one packet.
    std::string data(12 * mss, 'd');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned int)data.size()), (int)data.size());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].seq, una);
    EXPECT_EQ(sent[0].len, 10 * mss);
    EXPECT_EQ(sent[0].segs, 10u);
    EXPECT_EQ(sent[0].seg_size, mss);
    EXPECT_EQ(tp->packets_out, 10u) << "segments in flight, not packets";
    EXPECT_EQ(tp->snd_nxt, una + 10 * mss);

    // Three acknowledged: the window has room for the rest (two segments).
    sent.clear();
    c.p.in(seg(TCPHDR_ACK, 1001, una + 3 * mss));
    EXPECT_EQ(tp->packets_out, 7u + 2u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segs, 2u);

    // The loss probe and then the time-out send again one segment at a
    // time, the time-out the first unacknowledged one.
    sent.clear();
    c.p.advance(inet_csk(c.sk)->icsk_rto + 1);
    ASSERT_FALSE(sent.empty());
    bool head = false;
    for (const Sent &s : sent) {
        EXPECT_EQ(s.len, mss);
        EXPECT_EQ(s.segs, 1u);
        head |= s.seq == una + 3 * mss;
    }
    EXPECT_TRUE(head) << "the head went again";
}

TEST(TcpOffloadSend, WithoutSegmentationEachSegmentIsAPacket)
{
    Conn c(nullptr);
    std::string data(4 * 1460, 'd');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned int)data.size()), (int)data.size());
    ASSERT_EQ(sent.size(), 4u);
    for (const Sent &s : sent)
        EXPECT_EQ(s.segs, 1u);
}

// Bytes below the socket over the limit stop the sender once more than
// one packet is out; a completion lets it go on.
TEST(TcpOffloadSend, SmallQueueLimitThrottlesUntilACompletion)
{
    netns_ipv4 *nt = nullptr;
    int saved = 0;
    struct Case {
        int limit;
        size_t first;     // packets sent before the stop
        size_t completed; // packets that then complete
    } cases[] = {
        {1 << 20, 10, 0}, // the default: the window goes out
        {4000, 2, 1},     // over it with two out; room again after one
        {1, 2, 2},        // the second goes anyway: only one was out
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.limit);
        Conn c(nullptr);
        nt = tcp_settings(c.sk->sk_net);
        saved = nt->sysctl_tcp_limit_output_bytes;
        nt->sysctl_tcp_limit_output_bytes = k.limit;
        tcp_sock *tp = tcp_sk(c.sk);
        std::string data(10 * 1460, 'd');
        ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned int)data.size()), (int)data.size());
        EXPECT_EQ(sent.size(), k.first);
        if (!k.completed) {
            EXPECT_FALSE(tp->tsq_flags & TCP_TSQ_THROTTLED);
            nt->sysctl_tcp_limit_output_bytes = saved;
            continue;
        }
        EXPECT_TRUE(tp->tsq_flags & TCP_TSQ_THROTTLED);
        // An ACK does not help while the packets are still below the socket.
        c.p.in(seg(TCPHDR_ACK, 1001, tp->snd_una));
        EXPECT_EQ(sent.size(), k.first);
        EXPECT_EQ(tp->write_seq - tp->snd_nxt, (10 - k.first) * 1460);
        // Completions wake it at once, not at the next jiffy: the CPU's
        // tasklet sends the next before the softirq ends.
        unsigned long j = jiffies;
        complete(k.completed);
        EXPECT_EQ(jiffies, j);
        EXPECT_EQ(sent.size(), k.first + 1);
        EXPECT_FALSE(tcp_tsq_pending(c.sk));
        EXPECT_FALSE(tp->tsq_flags & TCP_TSQ_QUEUED) << "off the CPU's list";
        EXPECT_TRUE(tp->tsq_flags & TCP_TSQ_THROTTLED) << "and it stops again at the limit";
        nt->sysctl_tcp_limit_output_bytes = saved;
    }
}

// A completion while the user holds the socket: the tasklet leaves the
// send to the holder, whose release sends it; two completions before the
// tasklet runs queue the socket once.
TEST(TcpOffloadSend, CompletionForAHeldSocketSendsOnRelease)
{
    Conn c(nullptr);
    netns_ipv4 *nt = tcp_settings(c.sk->sk_net);
    int saved = nt->sysctl_tcp_limit_output_bytes;
    nt->sysctl_tcp_limit_output_bytes = 4000;
    tcp_sock *tp = tcp_sk(c.sk);
    std::string data(10 * 1460, 'd');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned int)data.size()), (int)data.size());
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(tp->tsq_flags & TCP_TSQ_THROTTLED);
    int refs = c.sk->sk_refcnt;
    lock_sock(c.sk);
    local_bh_disable();
    kfree_skb(held.front());
    held.erase(held.begin());
    EXPECT_TRUE(tp->tsq_flags & TCP_TSQ_QUEUED);
    EXPECT_EQ(c.sk->sk_refcnt, refs + 1) << "the list holds the socket";
    local_bh_enable();
    EXPECT_EQ(sent.size(), 2u) << "the holder is not overtaken";
    EXPECT_TRUE(tcp_tsq_pending(c.sk));
    EXPECT_EQ(c.sk->sk_refcnt, refs);
    tcp_release_sock(c.sk);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_FALSE(tcp_tsq_pending(c.sk));
    nt->sysctl_tcp_limit_output_bytes = saved;
}

// Pacing: a fake nanosecond clock and a timer that only records. At 1460
// bytes per millisecond each full segment moves the next departure on by
// 1 ms once the first window (10 segments) is out; the timer's expiry
// sends the next, a late one earns back at most half a segment's time,
// and an expiry while the user holds the socket sends on release.
u64 fake_ns;
std::vector<u64> pacing_delays;

TEST(TcpPacing, DepartureTimesFollowTheRateAndTheTimerResumes)
{
    Conn c(nullptr);
    tcp_sock *tp = tcp_sk(c.sk);
    fake_ns = 5000000000ull;
    pacing_delays.clear();
    tcp_clock_ns_hook = [] { return fake_ns; };
    tcp_pacing_timer_hook = [](struct sock *, u64 delay) { pacing_delays.push_back(delay); };
    tp->pacing_internal = 1;
    tp->snd_cwnd = 40;
    c.sk->sk_sndbuf = 1 << 20;
    c.sk->sk_max_pacing_rate = 1460000; // bytes per second
    c.sk->sk_pacing_shift = 0;          // no small-queue stop here
    const u64 ms = 1000000;
    std::string data(16 * 1460, 'd');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned int)data.size()), (int)data.size());
    EXPECT_EQ(c.sk->sk_pacing_rate, 1460000ul);
    ASSERT_EQ(sent.size(), 10u) << "the first window is not paced";
    EXPECT_EQ(tp->tcp_wstamp_ns, fake_ns + ms);
    ASSERT_EQ(pacing_delays, std::vector<u64>{ms});

    struct Step {
        u64 fire_after; // ns after the previous expiry
        u64 delay;      // the timer set next
    } steps[] = {
        {ms, ms},                 // on time: one segment, 1 ms
        {ms + ms / 2, ms / 2},    // 0.5 ms late: half of it back
        {10 * ms, ms / 2},        // after idle: no burst, half a segment back
        {ms / 2, ms},             // on time again
    };
    size_t expect = 10;
    for (const Step &st : steps) {
        SCOPED_TRACE(expect);
        pacing_delays.clear();
        fake_ns += st.fire_after;
        tcp_tsq_kick(c.sk);
        EXPECT_EQ(sent.size(), ++expect);
        EXPECT_EQ(pacing_delays, std::vector<u64>{st.delay});
        EXPECT_FALSE(tcp_tsq_pending(c.sk));
    }
    // Early (a timer that fires before the departure): nothing goes, the
    // timer is set for the rest.
    pacing_delays.clear();
    fake_ns += ms / 4;
    tcp_tsq_kick(c.sk);
    EXPECT_EQ(sent.size(), expect);
    EXPECT_EQ(pacing_delays, std::vector<u64>{3 * ms / 4});

    // The user holds the socket when the timer expires.
    fake_ns += ms;
    lock_sock(c.sk);
    tcp_tsq_kick(c.sk);
    EXPECT_EQ(sent.size(), expect);
    EXPECT_TRUE(tcp_tsq_pending(c.sk));
    tcp_release_sock(c.sk);
    EXPECT_EQ(sent.size(), expect + 1);
    EXPECT_FALSE(tcp_tsq_pending(c.sk));

    // Without pacing by the socket the rest goes at once.
    tp->pacing_internal = 0;
    tcp_push_pending_frames(c.sk);
    EXPECT_EQ(sent.size(), 16u);
    tcp_clock_ns_hook = nullptr;
    tcp_pacing_timer_hook = nullptr;
}

// A packet the receive offload merged from four segments: counted as
// four, its data taken whole, and the ACK clock still thinks in segments
// of the original size.
TEST(TcpOffloadReceive, MergedPacketCountsAsItsSegments)
{
    Peer p;
    struct sock *sk = p.established(false);
    ASSERT_NE(sk, nullptr);
    u32 una = p.server_iss + 1;
    unsigned long insegs = tcp_net(&init_net)->mib[TCPMIB_INSEGS];
    sk_buff *skb = Peer::build(seg(TCPHDR_ACK, 1001, una, std::string(4000, 'm')));
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_segs = 4;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    tcp_v4_rcv(skb);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPMIB_INSEGS], insegs + 4);
    EXPECT_EQ(tcp_sk(sk)->rcv_nxt, 1001u + 4000u);
    EXPECT_EQ(inet_csk(sk)->icsk_ack.rcv_mss, 1000u) << "the segment size, not the packet's";
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u) << "more than one full segment: acknowledged at once";
    EXPECT_EQ(out[0].ack, 1001u + 4000u);
}

// cwnd·mss/srtt at 200 % in slow start and 120 % after, within the cap.
TEST(TcpOffloadSend, PacingRateFollowsWindowAndRtt)
{
    Conn c(nullptr);
    tcp_sock *tp = tcp_sk(c.sk);
    tp->srtt_us = 10000 << 3; // 10 ms
    tp->snd_cwnd = 10;
    tp->snd_ssthresh = 100;
    tcp_update_pacing_rate(c.sk);
    EXPECT_EQ(c.sk->sk_pacing_rate, 10ul * 1460 * 100 * 2);
    tp->snd_ssthresh = 5;
    tcp_update_pacing_rate(c.sk);
    EXPECT_EQ(c.sk->sk_pacing_rate, 10ul * 1460 * 100 * 12 / 10);
    c.sk->sk_max_pacing_rate = 100000;
    tcp_update_pacing_rate(c.sk);
    EXPECT_EQ(c.sk->sk_pacing_rate, 100000ul);
}

} // namespace
