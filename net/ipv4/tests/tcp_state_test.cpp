// Segment scripts against the TCP state machine on the fake clock: what
// comes in, what goes out, and the state afterwards.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/net/dst.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/mm_cpu.h>
#include <kavro/poll.h>
#include <uapi/kavro/tcp.h>

using namespace tcptest;

namespace {

struct Conn {
    Peer &p;
    struct sock *sk;
    u32 rnxt; // the remote's next sequence
    u32 lnxt; // ours
    Conn(Peer &peer, bool ts = false, u32 rseq = 1000) : p(peer)
    {
        sk = p.established(ts, rseq);
        rnxt = rseq + 1;
        lnxt = p.server_iss + 1;
    }
    // A segment from the peer at its current sequence, acknowledging ours.
    void send(u8 flags, const std::string &data = "")
    {
        p.in(seg(flags, rnxt, lnxt, data));
        rnxt += (u32)data.size() + ((flags & TCPHDR_FIN) ? 1 : 0);
    }
};

TEST(TcpHandshake, PassiveOpenAgreesOptionsAndClampsWindowScale15To14)
{
    Peer p;
    p.listener();
    host_printk_clear();
    Seg syn = seg(TCPHDR_SYN, 5000, 0);
    syn.opts = cat({opt_mss(1400), opt_sack_perm(), opt_ws(15)});
    p.in(syn);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "SA");
    EXPECT_EQ(out[0].ack, 5001u);
    EXPECT_EQ(out[0].mss, 1400);
    EXPECT_TRUE(out[0].sack_perm);
    EXPECT_NE(host_printk_output().find("TCP: tcp_parse_options: Illegal window scaling value 15 > 14 received"),
              std::string::npos)
        << host_printk_output();
    p.in(seg(TCPHDR_ACK, 5001, out[0].seq + 1, "", 2));
    int err;
    struct sock *child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    EXPECT_EQ(child->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(child)->rx_opt.snd_wscale, 14);
    EXPECT_EQ(tcp_sk(child)->snd_wnd, 2u << 14);
    EXPECT_EQ(tcp_sk(child)->rx_opt.mss_clamp, 1400);
}

TEST(TcpHandshake, ChildTakesTheListenersIpSettings)
{
    Peer p;
    p.listener();
    inet_sock *l = inet_sk(p.lsk);
    l->uc_ttl = -1; // the namespace default, as a new socket has it
    l->tos = 0x10;
    l->pmtudisc = IP_PMTUDISC_WANT;
    l->mc_ttl = 1;
    l->uc_index = 3;
    p.lsk->sk_mark = 7;
    p.lsk->sk_priority = 5;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    const inet_sock *child = inet_sk(c.sk);
    EXPECT_EQ(child->uc_ttl, -1) << "not a TTL of 0";
    EXPECT_EQ(child->tos, 0x10);
    EXPECT_EQ(child->pmtudisc, IP_PMTUDISC_WANT);
    EXPECT_EQ(child->mc_ttl, 1);
    EXPECT_EQ(child->uc_index, 3);
    EXPECT_EQ(c.sk->sk_mark, 7u);
    EXPECT_EQ(c.sk->sk_priority, 5u);
    EXPECT_TRUE(skb_queue_empty(&child->sk_write_queue));
}

TEST(TcpHandshake, ActiveOpenReachesEstablishedAndIgnoresBareRst)
{
    Peer p;
    u32 iss;
    struct sock *sk = p.connecting(&iss);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    // A RST without ACK cannot be for our SYN; one with a wrong ACK neither.
    p.in(seg(TCPHDR_RST, 0, 0));
    p.in(seg(TCPHDR_RST | TCPHDR_ACK, 0, iss + 7));
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    EXPECT_TRUE(p.take().empty());
    // A SYN-ACK with a wrong ACK gets a reset and changes nothing.
    p.in(seg(TCPHDR_SYN | TCPHDR_ACK, 700, iss + 2));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "R");
    EXPECT_EQ(out[0].seq, iss + 2);
    Seg sa = seg(TCPHDR_SYN | TCPHDR_ACK, 700, iss + 1);
    sa.opts = cat({opt_mss(1000), opt_ws(2)});
    p.in(sa);
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "A");
    EXPECT_EQ(out[0].ack, 701u);
    EXPECT_EQ(tcp_sk(sk)->mss_cache, 1000u);
}

TEST(TcpHandshake, RstWithAcceptableAckRefusesTheConnect)
{
    Peer p;
    u32 iss;
    struct sock *sk = p.connecting(&iss);
    p.in(seg(TCPHDR_RST | TCPHDR_ACK, 0, iss + 1));
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_err, ECONNREFUSED);
}

TEST(TcpDefences, SynInEstablishedGetsChallengeAckNeverReset)
{
    Peer p;
    Conn c(p);
    unsigned long before = tcp_net(&init_net)->mib[TCPEXT_TCPCHALLENGEACK];
    p.in(seg(TCPHDR_SYN, c.rnxt + 5, 0));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "A");
    EXPECT_EQ(out[0].ack, c.rnxt);
    EXPECT_EQ(out[0].seq, c.lnxt);
    EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPCHALLENGEACK], before + 1);
}

TEST(TcpDefences, RstOnlyAtRcvNxtResets)
{
    struct Case {
        const char *name;
        s32 offset; // from rcv_nxt
        int state_after;
        const char *reply;
    } cases[] = {
        {"exact", 0, TCP_CLOSE, ""},
        {"near miss in window", 1, TCP_ESTABLISHED, "A"},
        {"far in window", 20000, TCP_ESTABLISHED, "A"},
        {"below the window", -10, TCP_ESTABLISHED, ""},
        {"beyond the window", 1 << 30, TCP_ESTABLISHED, ""},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        Conn c(p);
        p.in(seg(TCPHDR_RST, c.rnxt + (u32)cs.offset, 0));
        auto out = p.take();
        std::string got;
        for (auto &s : out)
            got += flags_str(s.flags);
        EXPECT_EQ(got, cs.reply);
        EXPECT_EQ(c.sk->sk_state, cs.state_after);
        if (cs.state_after == TCP_CLOSE) {
            EXPECT_EQ(c.sk->sk_err, ECONNRESET);
        }
    }
}

// A segment outside the window (beyond it, or wholly old) is taken
// nowhere and answered by a duplicate ACK: a bare one at most once per
// tcp_invalid_ratelimit (two ends could otherwise ACK each other
// forever), one with data every time (the peer needs it to go on).
TEST(TcpDefences, OutOfWindowSegmentsGetDuplicateAcksBareOnesRateLimited)
{
    struct Case {
        const char *name;
        s32 offset; // from rcv_nxt
        const char *data;
        bool limited;
    } cases[] = {
        {"bare beyond the window", 1 << 30, "", true},
        {"bare and old", -100000, "", true},
        {"data beyond the window", 1 << 30, "0123456789", false},
        {"old data", -100, "0123456789", false},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        Conn c(p);
        auto send = [&] { p.in(seg(TCPHDR_ACK, c.rnxt + (u32)cs.offset, c.lnxt, cs.data)); };
        send();
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(flags_str(out[0].flags), "A");
        EXPECT_EQ(out[0].ack, c.rnxt) << "nothing was taken";
        send();
        EXPECT_EQ(p.take().size(), cs.limited ? 0u : 1u);
        p.advance(50);
        p.take();
        send();
        EXPECT_EQ(p.take().size(), 1u) << "a new rate-limit period";
        EXPECT_EQ(tcp_sk(c.sk)->rcv_nxt, c.rnxt);
        EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    }
}

TEST(TcpDefences, ChallengeAcksAreRateLimited)
{
    Peer p;
    Conn c(p);
    p.in(seg(TCPHDR_RST, c.rnxt + 1, 0));
    p.in(seg(TCPHDR_RST, c.rnxt + 2, 0));
    EXPECT_EQ(p.take().size(), 1u) << "a second challenge within the invalid-rate limit";
    p.advance(50);
    p.in(seg(TCPHDR_RST, c.rnxt + 3, 0));
    EXPECT_EQ(p.take().size(), 1u);
    // The namespace's budget per second.
    tcp_settings(&init_net)->sysctl_tcp_challenge_ack_limit = 0;
    p.advance(100);
    p.in(seg(TCPHDR_RST, c.rnxt + 3, 0));
    EXPECT_TRUE(p.take().empty());
}

TEST(TcpAckValidation, AckBeyondSndNxtIsDroppedWithAckAndFreesNothing)
{
    Peer p;
    Conn c(p);
    ASSERT_EQ(tcp_send_data(c.sk, "hello", 5), 5);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "hello");
    tcp_sock *tp = tcp_sk(c.sk);
    u32 una = tp->snd_una;
    // Acknowledges more than we sent; the data it carries is not taken.
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + 100, "xx"));
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "A");
    EXPECT_EQ(tp->snd_una, una);
    EXPECT_EQ(tp->packets_out, 1u);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt);
    // The proper ACK frees it.
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + 5));
    EXPECT_EQ(tp->packets_out, 0u);
    EXPECT_EQ(tp->snd_una, c.lnxt + 5);
}

TEST(TcpAckValidation, AckFarBelowSndUnaGetsChallengeAck)
{
    Peer p;
    Conn c(p);
    tcp_sock *tp = tcp_sk(c.sk);
    u32 before = tcp_net(&init_net)->mib[TCPEXT_TCPCHALLENGEACK];
    p.in(seg(TCPHDR_ACK, c.rnxt, tp->snd_una - tp->max_window - 10, "zz"));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPCHALLENGEACK], before + 1);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt) << "the segment's data is dropped";
    // An old ACK within the window is harmless: its data is taken.
    p.in(seg(TCPHDR_ACK, c.rnxt, tp->snd_una - 1, "ok"));
    EXPECT_EQ(tp->rcv_nxt, c.rnxt + 2);
}

TEST(TcpData, InOrderOutOfOrderAndAcrossTheSequenceWrap)
{
    Peer p;
    Conn c(p, false, 0xFFFFFFF0u);
    tcp_sock *tp = tcp_sk(c.sk);
    u32 s0 = c.rnxt; // 0xFFFFFFF1
    // The second part arrives first, beyond the wrap: held, with a SACK.
    p.in(seg(TCPHDR_ACK, s0 + 20, c.lnxt, "world"));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].sacks.size(), 1u);
    EXPECT_EQ(out[0].sacks[0].first, s0 + 20);
    EXPECT_EQ(out[0].sacks[0].second, s0 + 25);
    EXPECT_EQ(out[0].ack, s0);
    p.in(seg(TCPHDR_ACK, s0, c.lnxt, "0123456789abcdefghij"));
    EXPECT_EQ(tp->rcv_nxt, s0 + 25);
    EXPECT_LT(tp->rcv_nxt, 0x100u) << "wrapped";
    char buf[64] = {};
    EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 25);
    EXPECT_STREQ(buf, "0123456789abcdefghijworld");
    // A retransmission of what we have: a duplicate ACK with a D-SACK.
    p.take();
    p.in(seg(TCPHDR_ACK, s0, c.lnxt, "0123"));
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].sacks.empty());
    EXPECT_EQ(out[0].sacks[0].first, s0);
    EXPECT_EQ(out[0].sacks[0].second, s0 + 4);
}

TEST(TcpData, DelayedAckAfterQuickAcks)
{
    Peer p;
    Conn c(p);
    inet_csk(c.sk)->icsk_ack.quick = 0;
    inet_csk(c.sk)->icsk_ack.ato = 10;
    inet_csk(c.sk)->icsk_ack.lrcvtime = (u32)jiffies - 5;
    c.send(TCPHDR_ACK, "a");
    EXPECT_TRUE(p.take().empty()) << "one small segment waits for the delayed-ACK timer";
    p.advance(TCP_DELACK_MAX);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c.rnxt);
}

struct FinCase {
    const char *name;
    void (*prepare)(Conn &c);
    int state_after_fin;
    bool acked;
};

TEST(TcpFin, FinTable)
{
    FinCase cases[] = {
        {"ESTABLISHED to CLOSE_WAIT", [](Conn &) {}, TCP_CLOSE_WAIT, true},
        {"FIN_WAIT1 to CLOSING",
         [](Conn &c) {
             tcp_shutdown(c.sk, 1);
             c.p.take();
         },
         TCP_CLOSING, true},
        {"FIN_WAIT2 to TIME_WAIT",
         [](Conn &c) {
             tcp_shutdown(c.sk, 1);
             c.p.take();
             c.lnxt++;
             c.send(TCPHDR_ACK);
             EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT2);
         },
         TCP_CLOSE, true},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        Conn c(p);
        cs.prepare(c);
        p.take();
        c.send(TCPHDR_ACK | TCPHDR_FIN);
        EXPECT_EQ(c.sk->sk_state, cs.state_after_fin);
        auto out = p.take();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().ack, c.rnxt);
        if (cs.state_after_fin == TCP_CLOSE) {
            tcp_timewait_sock *tw = tcp_v4_lookup_timewait(&init_net, REMOTE_ADDR, cpu_to_be16(REMOTE_PORT),
                                                           LOCAL_ADDR, cpu_to_be16(LOCAL_PORT));
            ASSERT_NE(tw, nullptr);
            EXPECT_EQ(tw->tw_substate, TCP_TIME_WAIT);
            inet_twsk_put(tw);
        }
    }
}

TEST(TcpFin, PassiveCloseThroughLastAck)
{
    Peer p;
    Conn c(p);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    p.take();
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
    EXPECT_EQ(tcp_send_data(c.sk, "bye", 3), 3);
    sock_hold(c.sk);
    tcp_close(c.sk, 0);
    EXPECT_EQ(c.sk->sk_state, TCP_LAST_ACK);
    auto out = p.take();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(out.back().flags & TCPHDR_FIN);
    c.lnxt += 4;
    c.send(TCPHDR_ACK);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
}

TEST(TcpFin, UnreadDataAtCloseResets)
{
    Peer p;
    Conn c(p);
    c.send(TCPHDR_ACK, "unread");
    p.take();
    unsigned long before = tcp_net(&init_net)->mib[TCPEXT_TCPABORTONCLOSE];
    sock_hold(c.sk);
    tcp_close(c.sk, 0);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "RA");
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPABORTONCLOSE], before + 1);
}

TEST(TcpFin, OrphanFinWait2WaitsSixtySecondsThenGoes)
{
    Peer p;
    Conn c(p);
    inet_csk(c.sk)->icsk_rto = 20; // 0.2 s: 3.5 RTO is well below 60 s
    sock_hold(c.sk);
    tcp_close(c.sk, 0);
    p.take();
    EXPECT_EQ(c.sk->sk_state, TCP_FIN_WAIT1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    // The orphan became a FIN-WAIT-2 time-wait socket for 6000 jiffies.
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    tcp_timewait_sock *tw = tcp_v4_lookup_timewait(&init_net, REMOTE_ADDR, cpu_to_be16(REMOTE_PORT), LOCAL_ADDR,
                                                   cpu_to_be16(LOCAL_PORT));
    ASSERT_NE(tw, nullptr);
    EXPECT_EQ(tw->tw_substate, TCP_FIN_WAIT2);
    EXPECT_EQ(tw->tw_timeout, jiffies + 6000);
    inet_twsk_put(tw);
    p.advance(5999);
    EXPECT_EQ(inet_twsk_count(&init_net), 1);
    p.advance(1);
    EXPECT_EQ(inet_twsk_count(&init_net), 0);
}

TEST(TcpFin, OrphanWithNegativeLinger2ClosesAtOnce)
{
    Peer p;
    Conn c(p);
    int v = -5;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_LINGER2, &v, sizeof v, false), 0);
    sock_hold(c.sk);
    tcp_close(c.sk, 0);
    p.take();
    c.lnxt++;
    c.send(TCPHDR_ACK);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(inet_twsk_count(&init_net), 0);
}

// The established table takes its size from the memory at start-up (one
// bucket per 128 KiB) and keeps it once connections are in it; lookups
// find connections in the sized table.
TEST(TcpTables, EstablishedTableSizedFromMemoryBeforeTheFirstConnection)
{
    Peer p;
    ASSERT_EQ(tcp_v4_ehash_init(512ull << 20), 0);
    EXPECT_EQ(tcp_v4_ehash_buckets(), 4096u);
    Conn c(p);
    struct sock *found = tcp_v4_lookup_established(&init_net, REMOTE_ADDR, cpu_to_be16(REMOTE_PORT), LOCAL_ADDR,
                                                   cpu_to_be16(LOCAL_PORT));
    EXPECT_EQ(found, c.sk);
    if (found)
        sock_put(found);
    EXPECT_EQ(tcp_v4_ehash_init(1ull << 30), -EBUSY);
    EXPECT_EQ(tcp_v4_ehash_buckets(), 4096u);
}

// The time-wait and request limits follow the established table:
// half its buckets, and a 128th of them but at least 128.
TEST(TcpTables, TimeWaitAndRequestLimitsFollowTheTable)
{
    struct Case {
        unsigned long long mem;
        unsigned long buckets;
        int tw, backlog;
    } cases[] = {{512ull << 20, 4096, 2048, 128}, {4ull << 30, 32768, 16384, 256}};
    for (const Case &k : cases) {
        Peer p;
        ASSERT_EQ(tcp_v4_ehash_init(k.mem), 0);
        ASSERT_EQ(tcp_v4_ehash_buckets(), k.buckets);
        netns_ipv4 v{};
        tcp_size_limits(&v);
        EXPECT_EQ(v.sysctl_tcp_max_tw_buckets, k.tw) << k.mem;
        EXPECT_EQ(v.sysctl_tcp_max_syn_backlog, k.backlog) << k.mem;
    }
}

// A connection that ends through TIME_WAIT leaves its RTT in the
// destination cache (through its route).
TEST(TcpMetricsSave, TimeWaitLeavesTheRttInTheCache)
{
    Peer p;
    Conn c(p);
    static dst_entry dst;
    dst = {};
    inet_sk(c.sk)->sk_dst_cache = &dst;
    c.send(TCPHDR_ACK | TCPHDR_PSH, "ping");
    char buf[8];
    ASSERT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 4);
    ASSERT_EQ(tcp_send_data(c.sk, "pong", 4), 4);
    p.take();
    p.advance(3);
    c.send(TCPHDR_ACK);
    ASSERT_NE(tcp_sk(c.sk)->srtt_us, 0u);
    tcp_shutdown(c.sk, 1);
    p.take();
    c.lnxt += 4 + 1;
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    ASSERT_EQ(inet_twsk_count(&init_net), 1);
    tcp_metrics_route rt = {};
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, LOCAL_ADDR, REMOTE_ADDR, &rt, false);
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], tcp_sk(c.sk)->srtt_us) << "the smoothed RTT at the end";
    inet_sk(c.sk)->sk_dst_cache = nullptr;
}

// The orphan limit (tcp_max_orphans): closing one socket too many
// resets it at once instead of leaving it to finish, counts it and says
// so.
TEST(TcpFin, OrphanBeyondTheLimitIsResetAtClose)
{
    Peer p;
    tcp_settings(&init_net)->sysctl_tcp_max_orphans = 1;
    struct sock *a = p.established(false, 1000, REMOTE_PORT);
    struct sock *b = p.established(false, 5000, REMOTE_PORT + 1);
    p.take();
    host_printk_clear();
    unsigned long before = tcp_net(&init_net)->mib[TCPEXT_TCPABORTONMEMORY];
    sock_hold(a);
    tcp_close(a, 0);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "FA") << "the first orphan is within the limit";
    EXPECT_EQ(a->sk_state, TCP_FIN_WAIT1);
    sock_hold(b);
    tcp_close(b, 0);
    out = p.take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(flags_str(out.back().flags), "RA") << "the FIN is followed by a reset";
    EXPECT_EQ(b->sk_state, TCP_CLOSE);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPABORTONMEMORY], before + 1);
    EXPECT_EQ(tcp_orphan_count(), 1) << "the reset orphan is gone, the other one stays";
    p.in(seg(TCPHDR_RST, 1001, 0), REMOTE_PORT);
    EXPECT_EQ(a->sk_state, TCP_CLOSE);
    EXPECT_EQ(tcp_orphan_count(), 0);
    std::string log = host_printk_output();
    size_t at = log.find("TCP: too many orphaned sockets\n");
    EXPECT_NE(at, std::string::npos) << log;
}

TEST(TcpTimeWait, OnlyAnRstAtRcvNxtKillsIt)
{
    struct Case {
        const char *name;
        s32 offset;
        int rfc1337;
        bool killed;
    } cases[] = {
        {"exact", 0, 0, true},
        {"one beyond", 1, 0, false},
        {"old", -1, 0, false},
        {"exact with rfc1337", 0, 1, false},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        Conn c(p);
        tcp_shutdown(c.sk, 1);
        c.lnxt++;
        c.send(TCPHDR_ACK | TCPHDR_FIN);
        c.send(TCPHDR_ACK);
        ASSERT_EQ(inet_twsk_count(&init_net), 1);
        p.take();
        tcp_settings(&init_net)->sysctl_tcp_rfc1337 = cs.rfc1337;
        p.in(seg(TCPHDR_RST, c.rnxt + (u32)cs.offset, 0));
        EXPECT_EQ(inet_twsk_count(&init_net), cs.killed ? 0 : 1);
    }
}

// With timestamps, a reset at rcv_nxt must also pass PAWS: one whose
// timestamp is older than the last seen is an old duplicate and ignored.
TEST(TcpTimeWait, RstAtRcvNxtMustPassPaws)
{
    for (u32 tsval : {150u, 200u, 250u}) {
        SCOPED_TRACE(tsval);
        Peer p;
        Conn c(p, true);
        tcp_shutdown(c.sk, 1);
        auto out = p.take();
        ASSERT_FALSE(out.empty());
        ASSERT_TRUE(out.back().has_ts);
        c.lnxt++;
        Seg fin = seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt, c.lnxt);
        fin.opts = opt_ts(200, out.back().tsval);
        p.in(fin);
        c.rnxt++;
        ASSERT_EQ(inet_twsk_count(&init_net), 1);
        p.take();
        Seg rst = seg(TCPHDR_RST, c.rnxt, 0);
        rst.opts = opt_ts(tsval, 0);
        p.in(rst);
        EXPECT_EQ(inet_twsk_count(&init_net), tsval < 200 ? 1 : 0);
        EXPECT_TRUE(p.take().empty()) << "a reset is never answered";
    }
}

TEST(TcpTimeWait, RetransmittedFinIsAckedAndRestartsTheTimer)
{
    Peer p;
    Conn c(p);
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    p.take();
    p.advance(3000);
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt - 1, c.lnxt));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c.rnxt);
    p.advance(5999);
    EXPECT_EQ(inet_twsk_count(&init_net), 1);
    p.advance(1);
    EXPECT_EQ(inet_twsk_count(&init_net), 0);
}

TEST(TcpTimeWait, NewSynReopensWithIsnBeyondTheOldConnection)
{
    Peer p;
    Conn c(p);
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    p.take();
    u32 old_snd_nxt = c.lnxt;
    p.in(seg(TCPHDR_SYN, c.rnxt + 100000, 0));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "SA");
    EXPECT_EQ(out[0].seq, old_snd_nxt + 65537);
    EXPECT_EQ(inet_twsk_count(&init_net), 0);
}

TEST(TcpTimeWait, LimitReachedLeavesNoTimeWaitAndCountsOverflow)
{
    Peer p;
    Conn c(p);
    tcp_settings(&init_net)->sysctl_tcp_max_tw_buckets = 0;
    unsigned long before = tcp_net(&init_net)->mib[TCPEXT_TCPTIMEWAITOVERFLOW];
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(inet_twsk_count(&init_net), 0);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPTIMEWAITOVERFLOW], before + 1);
}

TEST(TcpTimers, EstablishedConnectionTimesOutAfter92460Jiffies)
{
    Peer p;
    Conn c(p);
    inet_csk(c.sk)->icsk_rto = TCP_RTO_MIN;
    unsigned long start = jiffies;
    ASSERT_EQ(tcp_send_data(c.sk, "x", 1), 1);
    p.take();
    int retransmissions = 0;
    while (c.sk->sk_state != TCP_CLOSE && jiffies - start < 200000) {
        p.advance(1);
        retransmissions += (int)p.take().size();
    }
    EXPECT_EQ(jiffies - start, 92460u);
    EXPECT_EQ(c.sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(retransmissions, 15);
}

// Path-MTU black-hole detection (tcp_mtu_probing): an established
// connection whose segments go unanswered past tcp_retries1. Off (0) the
// segment size stays; with 1 the first detection clamps it to
// tcp_base_mss (1024) and later ones halve it; with 2 it starts at 1024.
// Each detection drops the cached route; retransmissions are cut to size.
TEST(TcpTimers, BlackHoleDetectionShrinksTheSegmentSize)
{
    static int advice;
    tcp_dst_negative_advice_hook = [](struct sock *) { advice++; };
    netns_ipv4 *nt = tcp_settings(&init_net);
    int saved = nt->sysctl_tcp_mtu_probing;
    struct Case {
        int mode;
        std::vector<size_t> sizes; // of the head segment, sent and resent
    } cases[] = {
        // Sent, then resent at each time-out; the fourth time-out is the
        // first past tcp_retries1's time.
        {0, {1460, 1460, 1460, 1460, 1460, 1460, 1460}},
        {1, {1460, 1460, 1460, 1460, 1024, 512, 256}},
        {2, {1024, 1024, 1024, 1024, 512, 256, 128}},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.mode);
        nt->sysctl_tcp_mtu_probing = k.mode;
        advice = 0;
        Peer p;
        Conn c(p);
        std::string d(3000, 'm');
        ASSERT_EQ(tcp_send_data(c.sk, d.data(), (unsigned)d.size()), (int)d.size());
        std::vector<size_t> sizes;
        for (int t = 0; t < 1600; t++) {
            for (auto &o : p.take())
                if (o.seq == c.lnxt)
                    sizes.push_back(o.data.size());
            p.advance(1);
        }
        EXPECT_EQ(sizes, k.sizes);
        EXPECT_EQ(advice, 3) << "the route is dropped at each detection, probing or not";
    }
    nt->sysctl_tcp_mtu_probing = saved;
    tcp_dst_negative_advice_hook = nullptr;
}

TEST(TcpTimers, ConnectToSilentHostTimesOutAfter12700Jiffies)
{
    Peer p;
    unsigned long start = jiffies;
    struct sock *sk = p.connecting();
    int syns = 0;
    while (sk->sk_state != TCP_CLOSE && jiffies - start < 50000) {
        p.advance(1);
        for (auto &s : p.take())
            syns += s.flags == TCPHDR_SYN;
    }
    EXPECT_EQ(jiffies - start, 12700u);
    EXPECT_EQ(sk->sk_err, ETIMEDOUT);
    EXPECT_EQ(syns, 6);
}

TEST(TcpTimers, ZeroWindowIsProbedWithDoublingIntervalsUpTo120s)
{
    Peer p;
    Conn c(p);
    inet_csk(c.sk)->icsk_rto = TCP_RTO_MIN;
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 0));
    tcp_settings(&init_net)->sysctl_tcp_retries2 = 100; // keep probing for the test
    ASSERT_EQ(tcp_send_data(c.sk, "data", 4), 4);
    EXPECT_TRUE(p.take().empty()) << "nothing fits a closed window";
    std::vector<unsigned long> gaps;
    unsigned long last = jiffies;
    while (gaps.size() < 14) {
        p.advance(1);
        auto out = p.take();
        if (!out.empty()) {
            EXPECT_EQ(out[0].seq, c.lnxt - 1) << "a probe carries an old sequence";
            gaps.push_back(jiffies - last);
            last = jiffies;
            // The peer answers each probe with its still-closed window.
            p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 0));
        }
    }
    std::vector<unsigned long> want = {20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 12000, 12000, 12000, 12000};
    EXPECT_EQ(gaps, want);
    EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    // The window opens: the data goes.
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 100));
    auto out = p.take();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].data, "data");
}

TEST(TcpTimers, KeepaliveProbesThenResetsOnTime)
{
    Peer p;
    Conn c(p);
    int one = 1;
    sock_set_flag(c.sk, SOCK_KEEPOPEN);
    int idle = 10, intvl = 2, cnt = 3;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPIDLE, &idle, sizeof idle, false), 0);
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPINTVL, &intvl, sizeof intvl, false), 0);
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPCNT, &cnt, sizeof cnt, false), 0);
    (void)one;
    unsigned long start = jiffies;
    std::vector<unsigned long> probes;
    while (c.sk->sk_state != TCP_CLOSE && jiffies - start < 10000) {
        p.advance(1);
        for (auto &s : p.take())
            probes.push_back(s.flags & TCPHDR_RST ? 0 : jiffies - start);
    }
    std::vector<unsigned long> want = {1000, 1200, 1400, 0};
    EXPECT_EQ(probes, want);
    EXPECT_EQ(jiffies - start, 1600u);
    EXPECT_EQ(c.sk->sk_err, ETIMEDOUT);
}

// Probes the peer answers are not counted against it: the connection
// stays, probed once per idle time.
TEST(TcpTimers, AnsweredKeepaliveProbesKeepTheConnection)
{
    Peer p;
    Conn c(p);
    sock_set_flag(c.sk, SOCK_KEEPOPEN);
    int idle = 10, intvl = 2, cnt = 3;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPIDLE, &idle, sizeof idle, false), 0);
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPINTVL, &intvl, sizeof intvl, false), 0);
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_KEEPCNT, &cnt, sizeof cnt, false), 0);
    unsigned long start = jiffies;
    std::vector<unsigned long> probes;
    while (jiffies - start < 5500) {
        p.advance(1);
        if (!p.take().empty()) {
            probes.push_back(jiffies - start);
            p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt));
        }
    }
    EXPECT_EQ(probes, (std::vector<unsigned long>{1000, 2000, 3000, 4000, 5000}));
    EXPECT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
}

TEST(TcpPaws, OldTimestampRejectedAndForgottenAfter24Days)
{
    Peer p;
    Conn c(p, true);
    tcp_sock *tp = tcp_sk(c.sk);
    Seg s = seg(TCPHDR_ACK, c.rnxt, c.lnxt, "new");
    s.opts = opt_ts(200, 0);
    p.in(s);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt + 3);
    c.rnxt += 3;
    p.take();
    // Older than the recorded 200 (by signed difference, across the wrap).
    Seg old = seg(TCPHDR_ACK, c.rnxt, c.lnxt, "old");
    old.opts = opt_ts(150, 0);
    p.in(old);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u) << "a duplicate ACK";
    // A value past the 32-bit wrap is newer, not older.
    tp->rx_opt.ts_recent = 0xFFFFFFF0u;
    Seg wrapped = seg(TCPHDR_ACK, c.rnxt, c.lnxt, "w");
    wrapped.opts = opt_ts(5, 0);
    p.in(wrapped);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt + 1);
    c.rnxt += 1;
    // After 24 idle days the recorded value no longer counts.
    tp->rx_opt.ts_recent = 1000;
    jiffies_64 = jiffies_64 + ((u64)TCP_PAWS_24DAYS * HZ);
    old.seq = c.rnxt;
    p.in(old);
    EXPECT_EQ(tp->rcv_nxt, c.rnxt + 3);
}

TEST(TcpHeader, ChecksumFirstThenDataOffset)
{
    struct Case {
        const char *name;
        bool good_csum;
        int doff; // 0: correct
        bool counted_csum;
    } cases[] = {
        {"bad checksum", false, 0, true},
        {"data offset below 5", true, 4, false},
        {"data offset past the segment", true, 15, false},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        p.listener();
        Seg syn = seg(TCPHDR_SYN, 1, 0);
        sk_buff *skb = Peer::build(syn, REMOTE_ADDR, REMOTE_PORT, LOCAL_ADDR, LOCAL_PORT, cs.good_csum);
        if (cs.doff) {
            tcphdr *th = (tcphdr *)skb->data;
            th->doff = (u8)cs.doff;
            th->check = 0;
            th->check = inet_tcp_csum(REMOTE_ADDR, LOCAL_ADDR, skb->data, skb->len);
        }
        unsigned long inerrs = tcp_net(&init_net)->mib[TCPMIB_INERRS], csum = tcp_net(&init_net)->mib[TCPMIB_CSUMERRORS];
        tcp_v4_rcv(skb);
        EXPECT_TRUE(p.take().empty());
        EXPECT_EQ(tcp_net(&init_net)->mib[TCPMIB_INERRS], inerrs + 1);
        EXPECT_EQ(tcp_net(&init_net)->mib[TCPMIB_CSUMERRORS], csum + (cs.counted_csum ? 1 : 0));
        EXPECT_EQ(inet_csk(p.lsk)->icsk_syn_qlen, 0);
    }
}

TEST(TcpHeader, SegmentForNoSocketGetsReset)
{
    Peer p;
    p.in(seg(TCPHDR_ACK, 10, 20));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "R");
    EXPECT_EQ(out[0].seq, 20u);
    p.in(seg(TCPHDR_RST, 10, 0));
    EXPECT_TRUE(p.take().empty()) << "a reset is never answered";
}

TEST(TcpSynCookies, AlwaysOnAnswersWithCookieAndCompletesWithoutQueue)
{
    Peer p;
    p.listener();
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 2;
    host_printk_clear();
    Seg syn = seg(TCPHDR_SYN, 7000, 0);
    syn.opts = opt_mss(1400);
    p.in(syn);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].mss, 1300) << "the cookie's table entry below 1400";
    EXPECT_EQ(inet_csk(p.lsk)->icsk_syn_qlen, 0);
    EXPECT_EQ(host_printk_output().find("Possible SYN flooding"), std::string::npos);
    p.advance(6000); // into the next minute: still good
    p.in(seg(TCPHDR_ACK, 7001, out[0].seq + 1, "hi"));
    auto acks = p.take();
    ASSERT_EQ(acks.size(), 1u) << "the first data is acknowledged at once";
    EXPECT_EQ(acks[0].ack, 7003u);
    int err;
    struct sock *child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    EXPECT_EQ(child->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(child)->rx_opt.mss_clamp, 1300);
    char buf[4] = {};
    EXPECT_EQ(tcp_recv_data(child, buf, sizeof buf, false), 2);
}

// The options ride in the low bits of the SYN-ACK's timestamp; at any
// point of the clock that timestamp is not ahead of it, or the peer's PAWS
// would drop the connection's next segments as older.
TEST(TcpSynCookies, CookieTimestampNeverAheadOfTheClock)
{
    Peer p;
    p.listener();
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 2;
    for (u16 port = 2000; port < 2007; port++) {
        Seg syn = seg(TCPHDR_SYN, 7000, 0);
        syn.opts = cat({opt_mss(1460), opt_sack_perm(), opt_ts(555, 0), opt_ws(7)});
        p.in(syn, port);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(out[0].has_ts);
        u32 now = tcp_time_stamp();
        EXPECT_LE((s32)(out[0].tsval - now), 0) << "clock " << now << ", cookie timestamp " << out[0].tsval;
        // Completed with it, the connection's own timestamps go on from it.
        Seg ack = seg(TCPHDR_ACK, 7001, out[0].seq + 1, "x");
        ack.opts = opt_ts(556, out[0].tsval);
        p.in(ack, port);
        auto next = p.take();
        ASSERT_EQ(next.size(), 1u) << "port " << port;
        EXPECT_GE((s32)(next[0].tsval - out[0].tsval), 0);
        int err;
        struct sock *child = tcp_accept(p.lsk, &err);
        ASSERT_NE(child, nullptr);
        p.watch(child);
        p.advance(1);
    }
    tcp_settings(&init_net)->sysctl_tcp_syncookies = 1;
}

TEST(TcpSynCookies, FullQueueFloodsToCookiesWithOneMessage)
{
    Peer p;
    p.listener(2);
    host_printk_clear();
    for (u16 port = 1000; port < 1005; port++) {
        Seg syn = seg(TCPHDR_SYN, 1, 0);
        p.in(syn, port);
    }
    EXPECT_EQ(inet_csk(p.lsk)->icsk_syn_qlen, 2);
    EXPECT_EQ(p.take().size(), 5u);
    std::string log = host_printk_output();
    size_t at = log.find("TCP: TCP: Possible SYN flooding on port 80. Sending cookies.  Check SNMP counters.");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("Possible SYN flooding", at + 20), std::string::npos);
}

TEST(TcpRequests, SynAckRetransmissionsBackOffAndExpire)
{
    Peer p;
    p.listener();
    p.in(seg(TCPHDR_SYN, 1, 0));
    p.take();
    std::vector<unsigned long> at;
    unsigned long start = jiffies;
    while (inet_csk(p.lsk)->icsk_syn_qlen && jiffies - start < 20000) {
        p.advance(1);
        if (!p.take().empty())
            at.push_back(jiffies - start);
    }
    // tcp_synack_retries 5: 1, 3, 7, 15, 31 s, expiry at 63 s.
    std::vector<unsigned long> want = {100, 300, 700, 1500, 3100};
    EXPECT_EQ(at, want);
    EXPECT_EQ(jiffies - start, 6300u);
}

} // namespace

#include <kavro/net/tcp_proc.h>

namespace {

TEST(TcpProc, HeaderAndLinesHaveOneWidthAndParse)
{
    Peer p;
    Conn c(p);
    char buf[256];
    ASSERT_EQ(tcp4_proc_header_line(buf, sizeof buf), TCP4_PROC_LINE_WIDTH);
    EXPECT_EQ(std::string(buf).rfind("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                                      "timeout inode",
                                      0),
              0u);
    ASSERT_EQ(tcp_send_data(c.sk, "abc", 3), 3);
    c.send(TCPHDR_ACK, "xy");
    ASSERT_EQ(tcp4_format_sock(buf, sizeof buf, 0, c.sk, 1000, 4242), TCP4_PROC_LINE_WIDTH);
    EXPECT_EQ(buf[TCP4_PROC_LINE_WIDTH - 1], '\n');
    unsigned laddr, lport, raddr, rport, st, txq, rxq, tr, retr, uid;
    unsigned long when, inode;
    ASSERT_EQ(sscanf(buf, "%*d: %8X:%4X %8X:%4X %2X %8X:%8X %2X:%8lX %8X %u %*d %lu", &laddr, &lport, &raddr, &rport,
                     &st, &txq, &rxq, &tr, &when, &retr, &uid, &inode),
              12)
        << buf;
    EXPECT_EQ(laddr, LOCAL_ADDR);
    EXPECT_EQ(lport, LOCAL_PORT);
    EXPECT_EQ(raddr, REMOTE_ADDR);
    EXPECT_EQ(rport, REMOTE_PORT);
    EXPECT_EQ(st, (unsigned)TCP_ESTABLISHED);
    EXPECT_EQ(txq, 3u);
    EXPECT_EQ(rxq, 2u);
    EXPECT_EQ(tr, 1u) << "the retransmission timer runs";
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(inode, 4242u);
    EXPECT_NE(std::string(buf).find(" -1 "), std::string::npos) << "initial slow start: ssthresh -1";

    tcp_shutdown(c.sk, 1);
    c.lnxt += 4;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    tcp_timewait_sock *tw = tcp_v4_lookup_timewait(&init_net, REMOTE_ADDR, cpu_to_be16(REMOTE_PORT), LOCAL_ADDR,
                                                   cpu_to_be16(LOCAL_PORT));
    ASSERT_NE(tw, nullptr);
    ASSERT_EQ(tcp4_format_tw(buf, sizeof buf, 1, tw), TCP4_PROC_LINE_WIDTH);
    ASSERT_EQ(sscanf(buf, "%*d: %8X:%4X %8X:%4X %2X", &laddr, &lport, &raddr, &rport, &st), 5);
    EXPECT_EQ(st, (unsigned)TCP_TIME_WAIT);
    inet_twsk_put(tw);

    request_sock req = {};
    req.loc_addr = LOCAL_ADDR;
    req.rmt_addr = REMOTE_ADDR;
    req.loc_port = cpu_to_be16(LOCAL_PORT);
    req.rmt_port = cpu_to_be16(1234);
    req.expires = jiffies + 100;
    ASSERT_EQ(tcp4_format_req(buf, sizeof buf, 2, &req, 0), TCP4_PROC_LINE_WIDTH);
    ASSERT_EQ(sscanf(buf, "%*d: %8X:%4X %8X:%4X %2X", &laddr, &lport, &raddr, &rport, &st), 5);
    EXPECT_EQ(st, (unsigned)TCP_SYN_RECV);
    EXPECT_EQ(rport, 1234u);
    EXPECT_EQ(tcp4_format_req(buf, 100, 2, &req, 0), -1) << "a short buffer is refused";
}

} // namespace

namespace {

netns_ipv4 ipv4_settings_for_test;
netns_ipv4 *lookup_for_test(const net *) { return &ipv4_settings_for_test; }

TEST(TcpSettings, ReadFromTheIpv4LayerOnceItIsUp)
{
    Peer p;
    tcp_settings_defaults(&ipv4_settings_for_test);
    ipv4_settings_for_test.sysctl_tcp_syn_retries = 2;
    tcp_settings_lookup = lookup_for_test;
    unsigned long start = jiffies;
    struct sock *sk = p.connecting();
    while (sk->sk_state != TCP_CLOSE && jiffies - start < 50000)
        p.advance(1);
    tcp_settings_lookup = nullptr;
    EXPECT_EQ(jiffies - start, 700u) << "2 SYN retries: 1 + 2 + 4 s";
    EXPECT_EQ(tcp_settings(&init_net)->sysctl_tcp_syn_retries, 6) << "the defaults again";
}

} // namespace

namespace {

TEST(TcpBuffers, ReceiveQueueStaysWithinTheBufferAndTheWindowFollowsIt)
{
    Peer p;
    p.listener();
    p.lsk->sk_rcvbuf = 6000; // the child inherits it
    Conn c(p);
    ASSERT_EQ(c.sk->sk_rcvbuf, 6000);
    tcp_sock *tp = tcp_sk(c.sk);
    std::string block(500, 'x');
    u32 first_win = 0, last_win = 0;
    for (int i = 0; i < 20; i++) {
        p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, block));
        if (tp->rcv_nxt == c.rnxt + 500)
            c.rnxt += 500;
        for (auto &s : p.take()) {
            if (!first_win)
                first_win = s.win;
            last_win = s.win;
        }
    }
    EXPECT_LE(sk_rmem_alloc_get(c.sk), c.sk->sk_rcvbuf);
    u32 held = tp->rcv_nxt - tp->copied_seq;
    EXPECT_GT(held, 0u);
    EXPECT_LT(last_win, first_win) << "the offered window shrinks as the buffer fills";
    // Reading it all opens the window again, with an ACK that says so.
    std::vector<char> buf(held);
    EXPECT_EQ(tcp_recv_data(c.sk, buf.data(), held, false), (int)held);
    EXPECT_EQ(sk_rmem_alloc_get(c.sk), 0);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0].win, last_win);
}

TEST(TcpBuffers, SendQueueStaysWithinTheSendBuffer)
{
    Peer p;
    Conn c(p);
    c.sk->sk_sndbuf = 3000;
    std::string big(5000, 'y');
    EXPECT_EQ(tcp_send_data(c.sk, big.data(), 5000), 3000);
    EXPECT_EQ(tcp_send_data(c.sk, big.data(), 10), -EAGAIN);
    u32 sent = 0;
    for (auto &s : p.take())
        sent += (u32)s.data.size();
    EXPECT_EQ(sent, 2u * tcp_current_mss(c.sk)) << "the short tail waits (Nagle) while data is out";
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + sent));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 3000u - sent);
    EXPECT_EQ(tcp_send_data(c.sk, big.data(), 10), 10);
}

// SACK blocks as the peer's option (two NOPs in front).
std::vector<u8> opt_sack(std::initializer_list<std::pair<u32, u32>> blocks)
{
    std::vector<u8> o = {1, 1, 5, (u8)(2 + 8 * blocks.size())};
    for (auto &b : blocks)
        for (u32 v : {b.first, b.second})
            for (int sh : {24, 16, 8, 0})
                o.push_back((u8)(v >> sh));
    return o;
}

// The peer fills the window the receiver offers with 100-byte segments
// (each in a buffer several times its size) and no one reads: with the
// first segment lost all of it waits out of order, without a loss all of
// it waits in the receive queue. Whatever the receiver offered it takes,
// without dropping or pruning, and the segment filling the hole is
// answered with an ACK of everything.
TEST(TcpBuffers, SmallSegmentsInsideTheOfferedWindowAreNeverDropped)
{
    for (bool hole : {true, false}) {
        SCOPED_TRACE(hole ? "behind a hole" : "in order");
        Peer p;
        Conn c(p);
        tcp_sock *tp = tcp_sk(c.sk);
        const u32 sz = 100;
        const std::string d(sz, 'z');
        unsigned long drops = tcp_net(&init_net)->mib[TCPEXT_TCPRCVQDROP], pruned = tcp_net(&init_net)->mib[TCPEXT_OFOPRUNED];
        u32 first = c.rnxt, seq = first + (hole ? sz : 0);
        u32 right = tp->rcv_wup + tp->rcv_wnd;
        int sent = 0;
        while (!after(seq + sz, right)) {
            p.in(seg(TCPHDR_ACK, seq, c.lnxt, d));
            seq += sz;
            sent++;
            for (auto &o : p.take()) {
                u32 edge = o.ack + ((u32)o.win << tp->rx_opt.rcv_wscale);
                ASSERT_FALSE(before(edge, right)) << "the offered window shrank";
                right = edge;
                if (!hole) {
                    ASSERT_EQ(o.ack, seq) << "segment " << sent << " of an offered window was dropped";
                }
            }
        }
        EXPECT_GT(sent, 500) << "the window covers many small segments";
        EXPECT_LE(sk_rmem_alloc_get(c.sk), c.sk->sk_rcvbuf);
        if (hole) {
            p.in(seg(TCPHDR_ACK, first, c.lnxt, d));
            auto out = p.take();
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back().ack, seq) << "data the receiver had SACKed was thrown away";
        }
        EXPECT_EQ(tp->rcv_nxt, seq);
        EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPRCVQDROP], drops);
        EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_OFOPRUNED], pruned);
        // And every byte reads back in order.
        std::string got(seq - first, '\0');
        EXPECT_EQ(tcp_recv_data(c.sk, got.data(), (unsigned)got.size(), false), (int)got.size());
        EXPECT_TRUE(got == std::string(seq - first, 'z')) << "bytes lost or changed";
        EXPECT_EQ(sk_rmem_alloc_get(c.sk), 0);
    }
}

// Receive-buffer tuning: a reader that takes more per RTT than before
// grows the buffer (towards tcp_rmem[2], never past it); a buffer set by
// SO_RCVBUF stays.
TEST(TcpBuffers, ReceiveBufferFollowsWhatTheReaderTakesPerRtt)
{
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "tuned");
        Peer p; // with the settings' defaults
        tcp_settings(&init_net)->sysctl_tcp_rmem[2] = 300000;
        Conn c(p);
        if (locked)
            c.sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
        int start = c.sk->sk_rcvbuf;
        std::string d(1000, 'r');
        std::vector<int> sizes;
        for (int round : {1, 40, 40, 80, 80}) {
            for (int i = 0; i < round; i++)
                c.send(TCPHDR_ACK, d);
            std::vector<char> buf(d.size() * round);
            ASSERT_EQ(tcp_recv_data(c.sk, buf.data(), (unsigned)buf.size(), false), (int)buf.size());
            sizes.push_back(c.sk->sk_rcvbuf);
            p.advance(1);
            p.take();
        }
        if (locked) {
            EXPECT_EQ(sizes, std::vector<int>(5, start));
        } else {
            // 40 KB per RTT: a window of 80 KB and 16 segments, twice that
            // as buffer; the same again changes nothing; 80 KB reaches the cap.
            EXPECT_EQ(sizes, (std::vector<int>{start, (80000 + 16 * 1460) * 2, (80000 + 16 * 1460) * 2,
                                               300000, 300000}));
        }
    }
}

// A receiver that had to give up data it SACKed: the cumulative ACK stops
// at a segment the sender holds as SACKed. The sender does not wait for
// the retransmission timer, nor skip the segment as held by the peer: it
// sends it again after a short wait, and the rest of what was thrown away
// follows as the ACKs come.
TEST(TcpSack, RenegedSacksAreResentWithoutWaitingForTheTimeout)
{
    Peer p;
    Conn c(p);
    tcp_sock *tp = tcp_sk(c.sk);
    int one = 1;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false), 0);
    for (const char *d : {"aaaa", "bbbb", "cccc", "dddd"})
        ASSERT_EQ(tcp_send_data(c.sk, d, 4), 4);
    ASSERT_EQ(p.take().size(), 4u);
    u32 base = c.lnxt;
    // "aaaa" is late; the others are SACKed, then thrown away: the ACK
    // that "aaaa" brings stops at "bbbb".
    Seg sack = seg(TCPHDR_ACK, c.rnxt, base);
    sack.opts = opt_sack({{base + 4, base + 16}});
    p.in(sack);
    p.take();
    ASSERT_EQ(tp->sacked_out, 3u);
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 4));
    p.take();
    unsigned long rto = inet_csk(c.sk)->icsk_rto;
    std::vector<Seg> out;
    unsigned long waited = 0;
    while (out.empty() && waited < rto) {
        p.advance(1);
        waited++;
        out = p.take();
    }
    ASSERT_EQ(out.size(), 1u) << "nothing sent again within the RTO of " << rto;
    EXPECT_LT(waited, rto / 2);
    EXPECT_EQ(out[0].seq, base + 4);
    EXPECT_EQ(out[0].data, "bbbb");
    EXPECT_EQ(tp->sacked_out, 0u) << "the SACKs no longer count";
    // Its ACK lets the rest go at once (the window grows from one).
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 8));
    out = p.take();
    std::string again;
    for (auto &o : out)
        again += o.data;
    EXPECT_EQ(again, "ccccdddd") << "waited for a time-out";
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 16));
    EXPECT_EQ(tp->packets_out, 0u);
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
}

// RACK in the ACK path: the RTT is 4 jiffies; four segments go out and the
// second is SACKed when its RTT has passed. Case "lost": the first never
// comes, and once the reordering window (a quarter of the minimum RTT)
// and 2 ms more have passed it is sent again, long before the RTO and with
// a single duplicate ACK. A D-SACK for it then shows the retransmission
// was needless and widens the window. Case "reordered": the first arrives
// within the window; nothing is marked lost or sent again.
struct RackConn {
    Peer p;
    Conn c{p};
    tcp_sock *tp = tcp_sk(c.sk);
    u32 base = 0;
    RackConn()
    {
        // Without the tail loss probe, which has a test of its own.
        tcp_settings(&init_net)->sysctl_tcp_early_retrans = 2;
        int one = 1;
        EXPECT_EQ(tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false), 0);
        // One exchange for the RTT.
        EXPECT_EQ(tcp_send_data(c.sk, "rtt!", 4), 4);
        p.take();
        p.advance(4);
        p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + 4));
        base = c.lnxt + 4;
        for (const char *d : {"aaaa", "bbbb", "cccc", "dddd"})
            EXPECT_EQ(tcp_send_data(c.sk, d, 4), 4);
        EXPECT_EQ(p.take().size(), 4u);
        p.advance(4);
        Seg sack = seg(TCPHDR_ACK, c.rnxt, base);
        sack.opts = opt_sack({{base + 4, base + 8}});
        p.in(sack);
    }
};

// The tail loss probe: with the RTT at 4 jiffies and nothing answered,
// the last segment goes again two RTTs after it left, long before the
// RTO; once per episode. tcp_early_retrans below 3 has no probe.
TEST(TcpRack, TailLossProbeBeforeTheRetransmissionTimeout)
{
    for (int mode : {3, 2}) {
        SCOPED_TRACE(mode);
        Peer p; // with the settings' defaults
        tcp_settings(&init_net)->sysctl_tcp_early_retrans = mode;
        Conn c(p);
        tcp_sock *tp = tcp_sk(c.sk);
        int one = 1;
        ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false), 0);
        ASSERT_EQ(tcp_send_data(c.sk, "rtt!", 4), 4);
        p.take();
        p.advance(4);
        p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + 4));
        u32 base = c.lnxt + 4;
        for (const char *d : {"aaaa", "bbbb"})
            ASSERT_EQ(tcp_send_data(c.sk, d, 4), 4);
        ASSERT_EQ(p.take().size(), 2u);
        unsigned long rto = inet_csk(c.sk)->icsk_rto;
        unsigned long two_rtts = usecs_to_jiffies(tp->srtt_us >> 2);
        ASSERT_LT(two_rtts, rto);
        std::vector<std::pair<unsigned long, Seg>> sent;
        for (unsigned long t = 1; t <= rto + 1; t++) {
            p.advance(1);
            for (auto &o : p.take())
                sent.push_back({t, o});
        }
        ASSERT_FALSE(sent.empty());
        if (mode == 3) {
            EXPECT_EQ(sent[0].first, two_rtts);
            EXPECT_EQ(sent[0].second.seq, base + 4);
            EXPECT_EQ(sent[0].second.data, "bbbb");
            EXPECT_EQ(tp->tlp_high_seq, 0u) << "the time-out ended the probe's episode";
            ASSERT_EQ(sent.size(), 2u) << "one probe, then the time-out";
        } else {
            ASSERT_EQ(sent.size(), 1u);
        }
        EXPECT_EQ(sent.back().second.data, "aaaa") << "the time-out sends the head";
        EXPECT_GE(sent.back().first, rto);
    }
}

TEST(TcpRack, LossFoundByTimeBeforeTheRetransmissionTimeout)
{
    RackConn r;
    ASSERT_NEAR(r.tp->min_rtt_us, 40000u, 100);
    EXPECT_TRUE(r.p.take().empty()) << "not lost while the reordering window lasts";
    EXPECT_EQ(inet_csk(r.c.sk)->icsk_pending, ICSK_TIME_REO_TIMEOUT);
    unsigned long rto = inet_csk(r.c.sk)->icsk_rto;
    ASSERT_GE(rto, (unsigned long)TCP_RTO_MIN);
    // 10 ms window less the time since "aaaa" left, plus 2 ms: 2 jiffies.
    r.p.advance(1);
    EXPECT_TRUE(r.p.take().empty());
    r.p.advance(1);
    auto out = r.p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, r.base);
    EXPECT_EQ(out[0].data, "aaaa");
    EXPECT_EQ(inet_csk(r.c.sk)->icsk_ca_state, TCP_CA_Recovery);
    EXPECT_EQ(inet_csk(r.c.sk)->icsk_pending, ICSK_TIME_RETRANS);
    EXPECT_EQ(r.tp->retrans_out, 1u);
    // The original arrives after all, then the copy: the ACK of it all
    // carries a D-SACK.
    r.p.advance(1);
    EXPECT_EQ(r.tp->rack.reo_wnd_steps, 1);
    Seg ds = seg(TCPHDR_ACK, r.c.rnxt, r.base + 16);
    ds.opts = opt_sack({{r.base, r.base + 4}});
    r.p.in(ds);
    EXPECT_EQ(inet_csk(r.c.sk)->icsk_ca_state, TCP_CA_Open);
    EXPECT_EQ(r.tp->rack.reo_wnd_steps, 2) << "a D-SACK widens the reordering window";
    EXPECT_EQ(r.tp->rack.reo_wnd_persist, 16);
    EXPECT_TRUE(r.tp->reord_seen);
    EXPECT_EQ(r.tp->packets_out, 0u);
    EXPECT_EQ(r.tp->lost_out + r.tp->retrans_out + r.tp->sacked_out, 0u);
}

TEST(TcpRack, ReorderingWithinTheWindowIsNotLoss)
{
    RackConn r;
    EXPECT_TRUE(r.p.take().empty());
    r.p.advance(1);
    // "aaaa" was only late: everything is acknowledged.
    r.p.in(seg(TCPHDR_ACK, r.c.rnxt, r.base + 16));
    EXPECT_EQ(r.tp->lost_out, 0u);
    EXPECT_EQ(r.tp->packets_out, 0u);
    EXPECT_TRUE(r.tp->reord_seen) << "a hole filled by the original is reordering";
    EXPECT_EQ(inet_csk(r.c.sk)->icsk_ca_state, TCP_CA_Open);
    r.p.advance(2 * TCP_RTO_MIN);
    EXPECT_TRUE(r.p.take().empty()) << "a late segment was sent again";
    EXPECT_EQ(r.tp->total_retrans, 0u);
}

} // namespace

namespace {

// Two holes in one window: after the fast retransmission of the first, the
// partial ACK sends the second at once instead of a time-out later; ACKs
// that only move the window are updates, never duplicate ACKs.
TEST(TcpRecovery, PartialAckSendsTheNextHoleAndWindowUpdatesAreNotDuplicates)
{
    Peer p;
    Conn c(p);
    tcp_sock *tp = tcp_sk(c.sk);
    int one = 1;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false), 0);
    for (const char *d : {"aaaa", "bbbb", "cccc", "dddd", "eeee"})
        ASSERT_EQ(tcp_send_data(c.sk, d, 4), 4);
    ASSERT_EQ(p.take().size(), 5u);
    u32 base = c.lnxt;
    // Growing windows at the same ACK: the peer's reader made room.
    for (u16 w : {2000, 3000, 4000})
        p.in(seg(TCPHDR_ACK, c.rnxt, base, "", w));
    EXPECT_TRUE(p.take().empty()) << "window updates started a retransmission";
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    // "aaaa" and "cccc" are lost: three true duplicates.
    for (int i = 0; i < 3; i++)
        p.in(seg(TCPHDR_ACK, c.rnxt, base, "", 4000));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "aaaa");
    ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
    // The retransmission fills the first hole; the peer acknowledges up to
    // the second.
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 8, "", 4000));
    out = p.take();
    ASSERT_EQ(out.size(), 1u) << "the next hole at once";
    EXPECT_EQ(out[0].seq, base + 8);
    EXPECT_EQ(out[0].data, "cccc");
    // Everything acknowledged: recovery ends.
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 20, "", 4000));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    EXPECT_EQ(tp->packets_out, 0u);
}

TEST(TcpSack, FastRetransmitAndTimeoutSkipWhatThePeerHolds)
{
    Peer p;
    Conn c(p);
    tcp_sock *tp = tcp_sk(c.sk);
    int one = 1;
    ASSERT_EQ(tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false), 0);
    ASSERT_TRUE(tp->rx_opt.sack_ok);
    for (const char *d : {"aaaa", "bbbb", "cccc", "dddd"})
        ASSERT_EQ(tcp_send_data(c.sk, d, 4), 4);
    ASSERT_EQ(p.take().size(), 4u);
    u32 base = c.lnxt;
    // The first segment is lost: three duplicate ACKs SACK the others.
    for (u32 upto : {8u, 12u, 16u}) {
        Seg dup = seg(TCPHDR_ACK, c.rnxt, base);
        u32 st = base + 4, en = base + upto;
        dup.opts = {1, 1, 5, 10, (u8)(st >> 24), (u8)(st >> 16), (u8)(st >> 8), (u8)st,
                    (u8)(en >> 24), (u8)(en >> 16), (u8)(en >> 8), (u8)en};
        p.in(dup);
    }
    EXPECT_EQ(tp->sacked_out, 3u);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u) << "one fast retransmission";
    EXPECT_EQ(out[0].seq, base);
    EXPECT_EQ(out[0].data, "aaaa");
    // Time-out: again only the hole is sent.
    p.advance(inet_csk(c.sk)->icsk_rto + 1);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "aaaa");
    // A D-SACK of data below the cumulative ACK raises the reordering.
    u32 reo = tp->reordering;
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 16));
    EXPECT_EQ(tp->sacked_out, 0u);
    Seg ds = seg(TCPHDR_ACK, c.rnxt, base + 16);
    u32 st = base, en = base + 4;
    ds.opts = {1, 1, 5, 10, (u8)(st >> 24), (u8)(st >> 16), (u8)(st >> 8), (u8)st,
               (u8)(en >> 24), (u8)(en >> 16), (u8)(en >> 8), (u8)en};
    p.in(ds);
    EXPECT_EQ(tp->reordering, reo + 1);
}

} // namespace

namespace {

TEST(TcpListeners, AddressBucketFirstThenDeviceScore)
{
    Peer p;
    auto make = [&](u32 addr, int dev) {
        struct sock *sk = tcp_sock_alloc(&init_net);
        inet_sk(sk)->inet_rcv_saddr = addr;
        inet_sk(sk)->inet_sport = cpu_to_be16(LOCAL_PORT);
        inet_sk(sk)->sk.sk_bound_dev_if = dev;
        EXPECT_EQ(tcp_listen_start(sk, 8), 0);
        p.watch(sk);
        return sk;
    };
    struct sock *any = make(0, 0);
    struct sock *any_dev3 = make(0, 3);
    auto find = [&](u32 addr, int dif) {
        struct sock *sk = tcp_v4_lookup_listener_dev(&init_net, addr, cpu_to_be16(LOCAL_PORT), dif);
        if (sk)
            sock_put(sk);
        return sk;
    };
    EXPECT_EQ(find(LOCAL_ADDR, 0), any);
    EXPECT_EQ(find(LOCAL_ADDR, 3), any_dev3) << "bound to the incoming device scores higher";
    EXPECT_EQ(find(LOCAL_ADDR, 4), any);
    // A listener whose last segment came in on this processor scores one
    // more: the first of two equal scores keeps the connection.
    tcp_sk(any)->incoming_cpu = (int)smp_processor_id();
    EXPECT_EQ(find(LOCAL_ADDR, 3), any) << "1 + 1 + this processor against 2 + 1";
    tcp_sk(any)->incoming_cpu = -1;
    tcp_sk(any_dev3)->incoming_cpu = (int)smp_processor_id();
    EXPECT_EQ(find(LOCAL_ADDR, 3), any_dev3);
    tcp_sk(any_dev3)->incoming_cpu = -1;
    struct sock *exact = make(LOCAL_ADDR, 0);
    EXPECT_EQ(find(LOCAL_ADDR, 3), exact) << "the address bucket is searched first";
    EXPECT_EQ(find(REMOTE_ADDR, 3), any_dev3);
    EXPECT_EQ(tcp_v4_lookup_listener_dev(&init_net, LOCAL_ADDR, cpu_to_be16(81), 0), nullptr);
}

} // namespace

#include <kavro/net/tcp_fastopen.h>

namespace {

TEST(TcpFastOpen, ListenerAnswersACookieRequestWithTheCookie)
{
    Peer p;
    p.listener();
    u8 key[16] = {9, 8, 7};
    ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, key, nullptr), 0);
    tcp_settings(&init_net)->sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    int qlen = 16;
    ASSERT_EQ(tcp_setsockopt_value(p.lsk, TCP_FASTOPEN, &qlen, sizeof qlen, false), 0);
    Seg syn = seg(TCPHDR_SYN, 1, 0);
    syn.opts = cat({opt_mss(1460), {1, 1, 34, 2}});
    unsigned long reqd = tcp_net(&init_net)->mib[TCPEXT_TCPFASTOPENCOOKIEREQD];
    p.in(syn);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPFASTOPENCOOKIEREQD], reqd + 1);
    // The cookie option: kind 34, 8 bytes of cookie, as the primary key makes it.
    tcp_fastopen_context ctx;
    memcpy(&ctx.key[0], key, 16);
    tcp_fastopen_cookie want;
    tcp_fastopen_cookie_gen_v4(&ctx.key[0], REMOTE_ADDR, LOCAL_ADDR, &want);
    const std::vector<u8> &o = out[0].opts;
    const u8 kind_len[] = {34, 10};
    auto at = std::search(o.begin(), o.end(), std::begin(kind_len), std::end(kind_len));
    ASSERT_NE(at, o.end());
    EXPECT_TRUE(std::equal(want.val, want.val + 8, at + 2));
    // Without the listener's queue limit no cookie is given.
    qlen = 0;
    ASSERT_EQ(tcp_setsockopt_value(p.lsk, TCP_FASTOPEN, &qlen, sizeof qlen, false), 0);
    p.in(syn, 5555);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::search(out[0].opts.begin(), out[0].opts.end(), std::begin(kind_len), std::end(kind_len)),
              out[0].opts.end());
}

} // namespace

namespace {

TEST(TcpHeader, PagedSegmentIsTakenLikeALinearOne)
{
    Peer p;
    Conn c(p);
    sk_buff *skb = Peer::build(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "paged!"));
    // Move the payload into a page fragment.
    unsigned int hl = ((tcphdr *)skb->data)->doff * 4u;
    skb_page *page = skb_page_alloc(GFP_KERNEL);
    ASSERT_NE(page, nullptr);
    memcpy(page->data, skb->data + hl, 6);
    __skb_trim(skb, hl);
    skb_fill_page_desc(skb, 0, page, 0, 6);
    skb->len += 6;
    skb->data_len += 6;
    ASSERT_TRUE(skb_is_nonlinear(skb));
    tcp_v4_rcv(skb);
    char buf[8] = {};
    EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 6);
    EXPECT_STREQ(buf, "paged!");
}

} // namespace

namespace {

TEST(TcpRequests, DeferredAcceptWaitsForData)
{
    Peer p;
    p.listener();
    int secs = 3;
    ASSERT_EQ(tcp_setsockopt_value(p.lsk, TCP_DEFER_ACCEPT, &secs, sizeof secs, false), 0);
    p.in(seg(TCPHDR_SYN, 100, 0));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    u32 iss = out[0].seq;
    p.in(seg(TCPHDR_ACK, 101, iss + 1));
    int err;
    EXPECT_EQ(tcp_accept(p.lsk, &err), nullptr) << "a bare ACK does not complete a deferred accept";
    EXPECT_EQ(inet_csk(p.lsk)->icsk_syn_qlen, 1);
    p.in(seg(TCPHDR_ACK | TCPHDR_PSH, 101, iss + 1, "GET /"));
    struct sock *child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    char buf[8] = {};
    EXPECT_EQ(tcp_recv_data(child, buf, sizeof buf, false), 5);
}

} // namespace

namespace {

TEST(TcpTimeWait, StrayAcksAreAnsweredRateLimitedFinsAlways)
{
    Peer p;
    Conn c(p);
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    p.take();
    p.in(seg(TCPHDR_ACK, c.rnxt + 5000, c.lnxt));
    p.in(seg(TCPHDR_ACK, c.rnxt + 6000, c.lnxt));
    EXPECT_EQ(p.take().size(), 1u) << "one answer per rate-limit period";
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt - 1, c.lnxt));
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt - 1, c.lnxt));
    EXPECT_EQ(p.take().size(), 2u) << "retransmitted FINs are always acknowledged";
}

} // namespace

namespace {

TEST(TcpTimers, NextDeadlineCoversEveryClockOfTheSocket)
{
    Peer p;
    p.listener();
    unsigned long when;
    EXPECT_FALSE(tcp_next_timer(p.lsk, &when));
    p.in(seg(TCPHDR_SYN, 1, 0), 1111);
    ASSERT_TRUE(tcp_next_timer(p.lsk, &when));
    EXPECT_EQ(when, jiffies + TCP_TIMEOUT_INIT) << "the request's SYN-ACK retransmission";
    p.take();
    Conn c(p, false, 5000);
    ASSERT_NE(c.sk, nullptr);
    EXPECT_FALSE(tcp_next_timer(c.sk, &when));
    ASSERT_EQ(tcp_send_data(c.sk, "x", 1), 1);
    ASSERT_TRUE(tcp_next_timer(c.sk, &when));
    EXPECT_EQ(when, jiffies + inet_csk(c.sk)->icsk_rto);
}

} // namespace

namespace {

TEST(TcpReadiness, PollFollowsTheAcceptQueueTheDataAndTheSendRoom)
{
    Peer p;
    p.listener();
    EXPECT_EQ(tcp_poll_mask(p.lsk), 0u) << "nothing to accept";
    // A completed handshake waiting in the accept queue makes it readable.
    p.in(seg(TCPHDR_SYN, 7000, 0), 2222);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    p.in(seg(TCPHDR_ACK, 7001, out[0].seq + 1), 2222);
    EXPECT_EQ(tcp_poll_mask(p.lsk), (unsigned)(POLLIN | POLLRDNORM));
    int err;
    struct sock *child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    EXPECT_EQ(tcp_poll_mask(p.lsk), 0u);

    Conn c(p, false, 9000);
    ASSERT_NE(c.sk, nullptr);
    EXPECT_EQ(tcp_poll_mask(c.sk), (unsigned)(POLLOUT | POLLWRNORM)) << "connected, nothing received";
    c.send(TCPHDR_ACK, "abc");
    EXPECT_EQ(tcp_poll_mask(c.sk), (unsigned)(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM));
    char buf[8];
    ASSERT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 3);
    EXPECT_FALSE(tcp_poll_mask(c.sk) & POLLIN);
    // A full send buffer is not writable; the acknowledgement makes room.
    c.sk->sk_sndbuf = 2920; // two full segments: nothing held back
    p.take();
    ASSERT_EQ(tcp_send_data(c.sk, std::string(2920, 'x').data(), 2920), 2920);
    EXPECT_FALSE(tcp_poll_mask(c.sk) & POLLOUT);
    size_t sent = 0;
    for (const Seg &s : p.take())
        sent += s.data.size();
    ASSERT_EQ(sent, 2920u);
    c.lnxt += 2920;
    c.send(TCPHDR_ACK);
    EXPECT_TRUE(tcp_poll_mask(c.sk) & POLLOUT);
    // The peer's FIN: readable (the read returns 0) and half-closed.
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    unsigned m = tcp_poll_mask(c.sk);
    EXPECT_EQ(m & (POLLIN | POLLRDHUP | POLLHUP), (unsigned)(POLLIN | POLLRDHUP));

    // A connect under way is neither readable nor writable.
    p.take();
    struct sock *active = p.connecting();
    EXPECT_EQ(tcp_poll_mask(active) & (POLLIN | POLLOUT), 0u);
}

TEST(TcpBacklog, SegmentsHeldWhileTheSocketIsBusyRunFirstAndAtRelease)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    // The user holds the socket: the segment waits in the backlog.
    mutex_lock(&c.sk->sk_lock);
    c.send(TCPHDR_ACK, "held-");
    EXPECT_TRUE(skb_queue_empty(&c.sk->sk_receive_queue));
    // The holder let go without running it (it came after the holder's last
    // look); the next segment to find the socket free runs it first, in order.
    mutex_unlock(&c.sk->sk_lock);
    p.take();
    c.send(TCPHDR_ACK, "next");
    for (const Seg &s : p.take())
        EXPECT_TRUE(s.sacks.empty()) << "no hole was ever seen";
    char buf[16] = {};
    ASSERT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 9);
    EXPECT_STREQ(buf, "held-next");
    // Released through tcp_release_sock: the held segment is taken and the
    // socket is free again.
    mutex_lock(&c.sk->sk_lock);
    c.send(TCPHDR_ACK, "late");
    tcp_release_sock(c.sk);
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 4);
    EXPECT_STREQ(buf, "late");
    ASSERT_TRUE(mutex_trylock(&c.sk->sk_lock));
    mutex_unlock(&c.sk->sk_lock);
}

TEST(TcpBacklog, ASegmentLeftByAPlainUnlockRunsOnTheNextTick)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    // A holder that lets go with a plain unlock (the socket layer's own
    // options) never looks at the backlog: the clock does, a jiffy on.
    mutex_lock(&c.sk->sk_lock);
    c.send(TCPHDR_ACK, "gap");
    mutex_unlock(&c.sk->sk_lock);
    unsigned long when = 0;
    ASSERT_TRUE(tcp_next_timer(c.sk, &when)) << "held segments give the clock a deadline";
    EXPECT_EQ(when, jiffies + 1);
    p.advance(1);
    char buf[8] = {};
    ASSERT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 3);
    EXPECT_STREQ(buf, "gap");
    EXPECT_EQ(tcp_sk(c.sk)->backlog_bytes, 0u);
}

// The softirq queues while the user's calls hold the socket and take the
// queue when they end, on two threads: every byte arrives once and in
// order, and the held-byte count ends at zero (a lost update would leave
// it off and start dropping segments).
TEST(TcpBacklog, SoftirqAndHolderSideBySideLoseNothing)
{
    Peer p;
    Conn c(p);
    ASSERT_NE(c.sk, nullptr);
    constexpr int segments = 3000;
    constexpr unsigned int size = 100;
    std::string want;
    for (int i = 0; i < segments; i++)
        want += std::string(size, (char)('a' + i % 26));
    std::atomic<size_t> read{0};
    std::atomic<bool> sent_all{false};
    std::string got;
    std::thread user([&] {
        char buf[1024];
        while (!sent_all.load()) {
            mutex_lock(&c.sk->sk_lock);
            int r = tcp_recv_data(c.sk, buf, sizeof buf, false);
            tcp_release_sock(c.sk);
            if (r > 0) {
                got.append(buf, (size_t)r);
                read.store(got.size());
            } else {
                std::this_thread::yield();
            }
        }
    });
    for (int i = 0; i < segments; i++) {
        // At most 16 segments ahead of the reader: within the window and
        // the backlog's bound whatever the threads' pace.
        while ((size_t)i * size - read.load() > 16 * size)
            std::this_thread::yield();
        c.send(TCPHDR_ACK, want.substr((size_t)i * size, size));
    }
    sent_all.store(true);
    user.join();
    // What the user left is taken by the next holder.
    mutex_lock(&c.sk->sk_lock);
    tcp_release_sock(c.sk);
    char buf[1024];
    int r;
    while ((r = tcp_recv_data(c.sk, buf, sizeof buf, false)) > 0)
        got.append(buf, (size_t)r);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "bytes out of order or doubled";
    EXPECT_TRUE(skb_queue_empty(&tcp_sk(c.sk)->backlog));
    EXPECT_EQ(tcp_sk(c.sk)->backlog_bytes, 0u);
}

// The Tcp: row the statistics file prints and TCP's TcpExt counters at
// their names' places; CurrEstab follows the connections, not a count.
TEST(TcpMib, SnmpRowAndNetstatPlaces)
{
    Peer p;
    unsigned long before[__TCP_MIB_MAX];
    tcp_snmp_values(&init_net, before);
    EXPECT_EQ(before[TCP_MIB_RTOALGORITHM], 1u);
    EXPECT_EQ(before[TCP_MIB_RTOMIN], 200u);
    EXPECT_EQ(before[TCP_MIB_RTOMAX], 120000u);
    EXPECT_EQ((long)before[TCP_MIB_MAXCONN], -1);

    Conn c(p);
    ASSERT_EQ(c.sk->sk_state, TCP_ESTABLISHED);
    unsigned long now[__TCP_MIB_MAX];
    tcp_snmp_values(&init_net, now);
    EXPECT_EQ(now[TCP_MIB_CURRESTAB], before[TCP_MIB_CURRESTAB] + 1);
    EXPECT_EQ(now[TCP_MIB_PASSIVEOPENS], before[TCP_MIB_PASSIVEOPENS] + 1);
    EXPECT_GT(now[TCP_MIB_INSEGS], before[TCP_MIB_INSEGS]);
    EXPECT_GT(now[TCP_MIB_OUTSEGS], before[TCP_MIB_OUTSEGS]);
    // The peer's FIN: CLOSE_WAIT still counts.
    c.send(TCPHDR_ACK | TCPHDR_FIN);
    ASSERT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
    tcp_snmp_values(&init_net, now);
    EXPECT_EQ(now[TCP_MIB_CURRESTAB], before[TCP_MIB_CURRESTAB] + 1);
    // A reset ends it: the gauge goes back, EstabResets counts it.
    p.in(seg(TCPHDR_RST, c.rnxt, 0));
    ASSERT_EQ(c.sk->sk_state, TCP_CLOSE);
    tcp_snmp_values(&init_net, now);
    EXPECT_EQ(now[TCP_MIB_CURRESTAB], before[TCP_MIB_CURRESTAB]);
    EXPECT_EQ(now[TCP_MIB_ESTABRESETS], before[TCP_MIB_ESTABRESETS] + 1);

    // TcpExt: added into what the IP layer has, at the counter's name.
    unsigned long ext[__TCPEXT_MIB_MAX] = {};
    ext[TCPEXT_MIB_TCPCHALLENGEACK] = 5;
    tcp_netstat_values(&init_net, ext);
    EXPECT_EQ(ext[TCPEXT_MIB_TCPCHALLENGEACK], 5 + tcp_net(&init_net)->mib[TCPEXT_TCPCHALLENGEACK]);
    EXPECT_EQ(ext[TCPEXT_MIB_TCPBACKLOGDROP], tcp_net(&init_net)->mib[TCPEXT_TCPBACKLOGDROP]);
    EXPECT_EQ(ext[TCPEXT_MIB_SYNCOOKIESSENT], tcp_net(&init_net)->mib[TCPEXT_SYNCOOKIESSENT]);
    EXPECT_EQ(ext[TCPEXT_MIB_TCPMD5FAILURE], 0u) << "not one of TCP's";
}

// Closes c from our side first (FIN out, its ACK and the peer's FIN in):
// the connection ends in a time-wait socket.
void into_time_wait(Conn &c)
{
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    c.send(TCPHDR_ACK | TCPHDR_FIN);
}

TEST(TcpTimeWait, HoldsItsPortForBindUntilItGoes)
{
    struct Case {
        const char *name;
        bool old_reuse, new_reuse, bind_ok;
    } cases[] = {
        {"neither asked for address reuse", false, false, false},
        {"only the new socket asked", false, true, false},
        {"only the closed one asked", true, false, false},
        {"both asked", true, true, true},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        p.listener();
        if (cs.old_reuse)
            sock_set_flag(p.lsk, SOCK_REUSEADDR);
        ASSERT_EQ(inet_csk_get_port(p.lsk, LOCAL_PORT, nullptr), 0);
        Conn c(p);
        EXPECT_EQ(inet_bind_owners(&init_net, LOCAL_PORT), 2) << "the child holds the listener's port";
        into_time_wait(c);
        ASSERT_EQ(inet_twsk_count(&init_net), 1);
        inet_put_port(p.lsk);
        EXPECT_EQ(inet_bind_owners(&init_net, LOCAL_PORT), 1) << "the time-wait socket holds the port";

        struct sock *b = tcp_sock_alloc(&init_net);
        inet_sk(b)->inet_rcv_saddr = LOCAL_ADDR;
        if (cs.new_reuse)
            sock_set_flag(b, SOCK_REUSEADDR);
        EXPECT_EQ(inet_csk_get_port(b, LOCAL_PORT, nullptr), cs.bind_ok ? 0 : -EADDRINUSE);
        inet_put_port(b);
        sock_put(b);

        // The bucket goes with the last time-wait socket.
        p.advance(TCP_TIMEWAIT_LEN);
        EXPECT_EQ(inet_twsk_count(&init_net), 0);
        EXPECT_EQ(inet_bind_owners(&init_net, LOCAL_PORT), -1);
        struct sock *d = tcp_sock_alloc(&init_net);
        inet_sk(d)->inet_rcv_saddr = LOCAL_ADDR;
        EXPECT_EQ(inet_csk_get_port(d, LOCAL_PORT, nullptr), 0) << "free again";
        inet_put_port(d);
        sock_put(d);
    }
}

// A segment the receive path found for the full socket, but that the
// socket takes only after it has moved into time-wait (it waited in the
// backlog while the socket was held), goes to the time-wait socket: the
// peer gets no reset.
TEST(TcpTimeWait, SegmentForTheClosedFullSocketReachesTheTimeWaitSocket)
{
    Peer p;
    Conn c(p);
    tcp_shutdown(c.sk, 1);
    c.lnxt++;
    c.send(TCPHDR_ACK);
    p.take();
    // The peer's FIN and then a retransmission of it arrive while the
    // user holds the socket.
    mutex_lock(&c.sk->sk_lock);
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt, c.lnxt));
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt, c.lnxt));
    EXPECT_TRUE(p.take().empty()) << "both wait in the backlog";
    tcp_release_sock(c.sk);
    EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
    ASSERT_EQ(inet_twsk_count(&init_net), 1);
    auto out = p.take();
    ASSERT_EQ(out.size(), 2u);
    for (const Seg &s : out) {
        EXPECT_EQ(flags_str(s.flags), "A") << "acknowledged, not reset";
        EXPECT_EQ(s.ack, c.rnxt + 1);
    }
}

// After the peer's FIN the stream has ended: a reset that comes later
// does not turn the end into an error for the reader (once the data is
// read, recv says 0); without a FIN the reset is reported once.
TEST(TcpRecv, EndOfStreamBeforeAResetReadsAsTheEnd)
{
    {
        Peer p;
        Conn c(p);
        c.send(TCPHDR_ACK | TCPHDR_PSH, "tail");
        c.send(TCPHDR_ACK | TCPHDR_FIN);
        ASSERT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
        p.in(seg(TCPHDR_RST, c.rnxt, 0));
        ASSERT_EQ(c.sk->sk_state, TCP_CLOSE);
        char buf[8] = {};
        EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 4);
        EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 0) << "not EPIPE";
        EXPECT_EQ(tcp_send_data(c.sk, "x", 1), -EPIPE) << "a write still fails";
    }
    {
        Peer p;
        Conn c(p);
        p.in(seg(TCPHDR_RST, c.rnxt, 0));
        char buf[8];
        EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), -ECONNRESET);
        EXPECT_EQ(tcp_recv_data(c.sk, buf, sizeof buf, false), 0) << "reported once";
    }
}

// The receive queue's segments start where the reader is. A queue that
// says otherwise is reported and the read stops before it, taking
// nothing from the broken segment.
TEST(TcpRecv, BrokenQueueIsReportedAndTheReadStops)
{
    struct Case {
        const char *name;
        s32 seq_shift;    // moved start of the queued rest
        s32 end_shift;    // moved end of it
        unsigned int len; // the read
        int want;
        const char *msg;
    } cases[] = {
        {"whole queue", 0, 0, 16, 4, nullptr},
        {"segment starts after the reader", 3, 0, 16, -EAGAIN, "TCP recvmsg seq # bug: copied "},
        {"segment starts before the reader", -1, 0, 16, -EAGAIN, "TCP recvmsg seq # bug 2: copied "},
        {"reader past the segment's end", 0, -3, 2, 2, "cleanup rbuf bug: copied "},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        Peer p;
        Conn c(p);
        c.send(TCPHDR_ACK | TCPHDR_PSH, "abcdef");
        char buf[16] = {};
        ASSERT_EQ(tcp_recv_data(c.sk, buf, 2, false), 2);
        ASSERT_EQ(tcp_recv_data(c.sk, buf, 2, true), 2) << "a peek after a partial read";
        EXPECT_EQ(std::string(buf, 2), "cd");
        sk_buff *rest = skb_peek(&c.sk->sk_receive_queue);
        ASSERT_NE(rest, nullptr);
        EXPECT_EQ(TCP_SKB_CB(rest)->seq, tcp_sk(c.sk)->copied_seq) << "the rest starts at the reader";
        TCP_SKB_CB(rest)->seq += (u32)cs.seq_shift;
        TCP_SKB_CB(rest)->end_seq += (u32)cs.end_shift;
        host_printk_clear();
        EXPECT_EQ(tcp_recv_data(c.sk, buf, cs.len, false), cs.want);
        std::string log = host_printk_output();
        if (cs.msg) {
            EXPECT_NE(log.find(cs.msg), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("bug"), std::string::npos) << log;
        }
        if (cs.want > 0) {
            EXPECT_EQ(std::string(buf, 2), "cd");
        }
    }
}

// Two of TCP's own messages: a keep-alive timer that fires on a listener
// is reported and does nothing else; the first transmit delay in the
// system is announced, once.
TEST(TcpMessages, KeepaliveOnAListenerAndTheFirstTransmitDelay)
{
    Peer p;
    struct sock *l = p.listener();
    host_printk_clear();
    inet_csk_reset_keepalive_timer(l, 1);
    p.advance(2);
    EXPECT_NE(host_printk_output().find("Hmm... keepalive on a LISTEN ???\n"), std::string::npos)
        << host_printk_output();
    EXPECT_EQ(l->sk_state, TCP_LISTEN);

    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    host_printk_clear();
    int v = 0;
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_TX_DELAY, &v, sizeof v, false), 0);
    EXPECT_EQ(host_printk_output().find("TCP_TX_DELAY"), std::string::npos) << "0 is no delay";
    v = 10;
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_TX_DELAY, &v, sizeof v, false), 0);
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_TX_DELAY, &v, sizeof v, false), 0);
    std::string log = host_printk_output();
    size_t at = log.find("TCP: TCP_TX_DELAY enabled\n");
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find("TCP_TX_DELAY", at + sizeof "TCP: TCP_TX_DELAY"), std::string::npos) << "once";
    int got = 0;
    unsigned len = sizeof got;
    EXPECT_EQ(tcp_getsockopt_value(sk, TCP_TX_DELAY, &got, &len, false), 0);
    EXPECT_EQ(got, 10);
}

} // namespace
