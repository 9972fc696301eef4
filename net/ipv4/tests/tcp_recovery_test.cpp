// Segment scripts for the congestion responses of the ACK path: ECN
// negotiation, marking and echo, the window reduction by proportional
// rate reduction, F-RTO after a timeout, and compressed SACK.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/net/tcp_cong.h>
#include <uapi/kavro/tcp.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

std::vector<u8> opt_sack(u32 st, u32 en)
{
    return {1, 1, 5, 10, (u8)(st >> 24), (u8)(st >> 16), (u8)(st >> 8), (u8)st,
            (u8)(en >> 24), (u8)(en >> 16), (u8)(en >> 8), (u8)en};
}

unsigned long mib(int id) { return tcp_net(&init_net)->mib[id]; }

// A namespace setting changed for one test and put back after it (made
// after the Peer, which starts from the defaults).
struct Setting {
    int *field;
    int saved;
    Setting(int &f, int v) : field(&f), saved(f) { f = v; }
    ~Setting() { *field = saved; }
};
netns_ipv4 *nt() { return tcp_settings(&init_net); }

// A connection accepted from a SYN with SACK, window scale 7 and extra
// flags, without Nagle.
struct Accepted : Opened {
    Accepted(Peer &peer, u8 syn_flags, bool with_ts = false) : Opened(peer, true, with_ts, 7, 1000, syn_flags)
    {
        int one = 1;
        if (sk)
            tcp_setsockopt_value(sk, TCP_NODELAY, &one, sizeof one, false);
    }
    void data(const std::string &d, u8 flags = TCPHDR_ACK, u8 tos = 0)
    {
        p.in(seg(flags, rnxt, lnxt, d, 1000, tos));
        rnxt += (u32)d.size();
    }
};

struct EcnAcceptCase {
    int tcp_ecn;
    u8 syn_flags;
    bool agreed;
};

TEST(TcpEcn, ListenerAgreesOnlyToAnEcnSetupSynWhenAllowed)
{
    const EcnAcceptCase cases[] = {
        {2, TCPHDR_ECE | TCPHDR_CWR, true},  {1, TCPHDR_ECE | TCPHDR_CWR, true}, {0, TCPHDR_ECE | TCPHDR_CWR, false},
        {2, TCPHDR_ECE, false},              {2, TCPHDR_CWR, false},             {2, 0, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("tcp_ecn " + std::to_string(k.tcp_ecn) + " SYN " + flags_str(TCPHDR_SYN | k.syn_flags));
        Peer p;
        Setting e(nt()->sysctl_tcp_ecn, k.tcp_ecn);
        Accepted c(p, k.syn_flags);
        ASSERT_NE(c.sk, nullptr);
        // The SYN-ACK agrees with ECE alone (never CWR) and is not ECT.
        EXPECT_EQ(flags_str(c.synack.flags), k.agreed ? "SAE" : "SA");
        EXPECT_EQ(c.synack.tos & INET_ECN_MASK, 0);
        EXPECT_EQ((tcp_sk(c.sk)->ecn_flags & TCP_ECN_OK) != 0, k.agreed);
        EXPECT_EQ(tcp_info_ecn_options(c.sk), k.agreed ? TCPI_OPT_ECN : 0);
        // New data is ECT(0) only on an ECN connection.
        ASSERT_EQ(tcp_send_data(c.sk, "data", 4), 4);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tos & INET_ECN_MASK, k.agreed ? INET_ECN_ECT_0 : INET_ECN_NOT_ECT);
    }
}

struct EcnConnectCase {
    int tcp_ecn;
    u8 synack_flags;
    bool asked, agreed;
};

TEST(TcpEcn, ConnectAsksWithTcpEcn1AndKeepsItOnlyForEceWithoutCwr)
{
    const EcnConnectCase cases[] = {
        {1, TCPHDR_ECE, true, true},          {1, TCPHDR_ECE | TCPHDR_CWR, true, false}, {1, 0, true, false},
        {2, TCPHDR_ECE, false, false},        {0, TCPHDR_ECE, false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("tcp_ecn " + std::to_string(k.tcp_ecn) + " SYN-ACK " +
                     flags_str(TCPHDR_SYN | TCPHDR_ACK | k.synack_flags));
        Peer p;
        Setting e(nt()->sysctl_tcp_ecn, k.tcp_ecn);
        struct sock *sk = tcp_sock_alloc(&init_net);
        inet_sock *inet = inet_sk(sk);
        inet->inet_saddr = inet->inet_rcv_saddr = LOCAL_ADDR;
        inet->inet_sport = cpu_to_be16(LOCAL_PORT);
        inet->inet_daddr = REMOTE_ADDR;
        inet->inet_dport = cpu_to_be16(REMOTE_PORT);
        inet_csk(sk)->icsk_af_ops = p.ops;
        ASSERT_EQ(tcp_connect(sk), 0);
        p.watch(sk);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(flags_str(out[0].flags), k.asked ? "SEC" : "S");
        EXPECT_EQ(out[0].tos & INET_ECN_MASK, 0) << "a SYN is never ECT";
        u32 iss = out[0].seq;
        Seg sa = seg(TCPHDR_SYN | TCPHDR_ACK | k.synack_flags, 700, iss + 1);
        sa.opts = cat({opt_mss(1000), opt_sack_perm(), opt_ws(2)});
        p.in(sa);
        ASSERT_EQ(sk->sk_state, TCP_ESTABLISHED);
        EXPECT_EQ((tcp_sk(sk)->ecn_flags & TCP_ECN_OK) != 0, k.agreed);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tos & INET_ECN_MASK, 0) << "a pure ACK is never ECT";
        ASSERT_EQ(tcp_send_data(sk, "data", 4), 4);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].tos & INET_ECN_MASK, k.agreed ? INET_ECN_ECT_0 : INET_ECN_NOT_ECT);
    }
}

// A congestion control that works on ECN marks: its connections ask for
// ECN and its listeners agree to it even with tcp_ecn 0.
TEST(TcpEcn, CongestionControlThatNeedsEcnAsksAndAgreesWhateverTheSetting)
{
    tcp_congestion_ops marks = tcp_reno;
    INIT_LIST_HEAD(&marks.list);
    strcpy(marks.name, "ecnmarks");
    marks.flags = TCP_CONG_NON_RESTRICTED | TCP_CONG_NEEDS_ECN;
    ASSERT_EQ(tcp_register_congestion_control(&marks), 0);
    {
        Peer p;
        Setting e(nt()->sysctl_tcp_ecn, 0);
        struct sock *lsk = tcp_sock_alloc(&init_net);
        ASSERT_EQ(tcp_cong_socket_select(lsk, "ecnmarks", false, false), 0);
        inet_sock *inet = inet_sk(lsk);
        inet->inet_rcv_saddr = inet->inet_saddr = LOCAL_ADDR;
        inet->inet_sport = cpu_to_be16(LOCAL_PORT);
        inet->inet_num = LOCAL_PORT;
        inet_csk(lsk)->icsk_af_ops = p.ops;
        ASSERT_EQ(tcp_listen_start(lsk, 16), 0);
        p.lsk = lsk;
        p.watch(lsk);
        Seg syn = seg(TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, 1000, 0, "", 65535);
        syn.opts = cat({opt_mss(1460), opt_sack_perm()});
        p.in(syn);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(flags_str(out[0].flags), "SAE");

        struct sock *sk = tcp_sock_alloc(&init_net);
        ASSERT_EQ(tcp_cong_socket_select(sk, "ecnmarks", false, false), 0);
        inet = inet_sk(sk);
        inet->inet_saddr = inet->inet_rcv_saddr = LOCAL_ADDR;
        inet->inet_sport = cpu_to_be16(LOCAL_PORT + 1);
        inet->inet_daddr = REMOTE_ADDR;
        inet->inet_dport = cpu_to_be16(REMOTE_PORT);
        inet_csk(sk)->icsk_af_ops = p.ops;
        ASSERT_EQ(tcp_connect(sk), 0);
        p.watch(sk);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(flags_str(out[0].flags), "SEC");
    }
    tcp_unregister_congestion_control(&marks);
}

TEST(TcpEcn, RetransmittedSynGoesWithoutEcnUnlessFallbackIsOff)
{
    for (int fallback : {1, 0}) {
        SCOPED_TRACE("tcp_ecn_fallback " + std::to_string(fallback));
        Peer p;
        Setting e(nt()->sysctl_tcp_ecn, 1);
        Setting f(nt()->sysctl_tcp_ecn_fallback, fallback);
        struct sock *sk = p.connecting();
        p.advance(inet_csk(sk)->icsk_rto + 1);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(flags_str(out[0].flags), fallback ? "S" : "SEC");
        EXPECT_EQ((tcp_sk(sk)->ecn_flags & TCP_ECN_OK) != 0, fallback == 0);
    }
}

TEST(TcpEcn, CeIsEchoedAtOnceAndUntilThePeersCwr)
{
    Peer p;
    Accepted c(p, TCPHDR_ECE | TCPHDR_CWR);
    ASSERT_NE(c.sk, nullptr);
    // Plain ECT data: seen, nothing echoed.
    c.data("a", TCPHDR_ACK, INET_ECN_ECT_0);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u) << "quick ACK of the first data";
    EXPECT_EQ(flags_str(out[0].flags), "A");
    EXPECT_EQ(tcp_info_ecn_options(c.sk), TCPI_OPT_ECN | TCPI_OPT_ECN_SEEN);
    // Leave quick-ACK mode: the CE mark must be acknowledged at once anyway.
    inet_csk(c.sk)->icsk_ack.quick = 0;
    inet_csk(c.sk)->icsk_ack.pingpong = 1;
    c.data("b", TCPHDR_ACK, INET_ECN_CE);
    out = p.take();
    ASSERT_EQ(out.size(), 1u) << "CE is acknowledged without delay";
    EXPECT_EQ(flags_str(out[0].flags), "AE");
    EXPECT_EQ(out[0].tos & INET_ECN_MASK, 0);
    // Unmarked data: still echoed (on our data too) until the peer's CWR.
    c.data("c", TCPHDR_ACK | TCPHDR_PSH, INET_ECN_ECT_0);
    ASSERT_EQ(tcp_send_data(c.sk, "reply", 5), 5);
    out = p.take();
    ASSERT_FALSE(out.empty());
    for (const auto &s : out)
        EXPECT_TRUE(s.flags & TCPHDR_ECE) << flags_str(s.flags);
    // The peer's CWR ends the echo; a CE on the same segment starts it again.
    c.data("d", TCPHDR_ACK | TCPHDR_CWR, INET_ECN_ECT_0);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "A");
    c.data("e", TCPHDR_ACK | TCPHDR_CWR, INET_ECN_CE);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(flags_str(out[0].flags), "AE");
}

TEST(TcpEcn, EchoReducesOncePerWindowAndSendsCwrOnce)
{
    Peer p;
    Accepted c(p, TCPHDR_ECE | TCPHDR_CWR);
    ASSERT_NE(c.sk, nullptr);
    tcp_sock *tp = tcp_sk(c.sk);
    ASSERT_EQ(tcp_cong_socket_select(c.sk, "reno", false, false), 0);
    tp->snd_cwnd = 10;
    std::string d(100, 'x');
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(tcp_send_data(c.sk, d.data(), 100), 100);
    ASSERT_EQ(p.take().size(), 10u);
    u32 base = c.lnxt;
    // The first ECE: CWR state, the threshold halved, the reduction begins.
    p.in(seg(TCPHDR_ACK | TCPHDR_ECE, c.rnxt, base + 100));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    u64 before_ce = mib(TCPEXT_TCPDELIVEREDCE);
    // More echoes within the same window change nothing more.
    for (u32 k = 2; k <= 4; k++)
        p.in(seg(TCPHDR_ACK | TCPHDR_ECE, c.rnxt, base + 100 * k));
    EXPECT_EQ(tp->snd_ssthresh, 5u);
    EXPECT_EQ(mib(TCPEXT_TCPDELIVEREDCE) - before_ce, 3u);
    // The CWR rides on the next new data, once.
    p.take();
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(tcp_send_data(c.sk, d.data(), 100), 100);
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 500));
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 600));
    auto out = p.take();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(flags_str(out[0].flags), "PAC");
    EXPECT_EQ(out[0].tos & INET_ECN_MASK, INET_ECN_ECT_0);
    EXPECT_EQ(flags_str(out[1].flags), "PA");
    // The window of the echo acknowledged: the reduction ends at ssthresh.
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 1000));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    EXPECT_EQ(tp->snd_cwnd, 5u);
    // An echo in a later window reduces again.
    p.in(seg(TCPHDR_ACK | TCPHDR_ECE, c.rnxt, base + 1100));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_CWR);
    EXPECT_EQ(tp->snd_ssthresh, tcp_max(tp->prior_cwnd / 2, 2));
}

TEST(TcpEcn, RetransmissionsAreNotEct)
{
    Peer p;
    Accepted c(p, TCPHDR_ECE | TCPHDR_CWR);
    ASSERT_NE(c.sk, nullptr);
    ASSERT_EQ(tcp_send_data(c.sk, "data", 4), 4);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tos & INET_ECN_MASK, INET_ECN_ECT_0);
    p.advance(inet_csk(c.sk)->icsk_rto + 1);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "data");
    EXPECT_EQ(out[0].tos & INET_ECN_MASK, INET_ECN_NOT_ECT);
}

// Fast recovery of one loss out of a window of 20 full segments (Reno:
// ssthresh 10; RACK off, so that the third duplicate ACK starts it). The
// first two SACKs let a new segment out each (22 in flight at the start).
// While more than ssthresh is in flight, sending follows the deliveries in
// the proportion 10/22; once the flight is down to ssthresh, one segment
// per delivery keeps it there.
TEST(TcpPrr, ReductionIsSpreadOverTheAcksOfTheRecovery)
{
    Peer p;
    Setting r(nt()->sysctl_tcp_recovery, 0);
    Accepted c(p, 0);
    ASSERT_NE(c.sk, nullptr);
    tcp_sock *tp = tcp_sk(c.sk);
    ASSERT_EQ(tcp_cong_socket_select(c.sk, "reno", false, false), 0);
    tp->snd_cwnd = 20;
    // Room for two windows of data, as a send makes it.
    tcp_sndbuf_expand(c.sk);
    const u32 L = tcp_current_mss(c.sk);
    std::string d(L, 'x');
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(tcp_send_data(c.sk, d.data(), L), (int)L);
    ASSERT_EQ(p.take().size(), 20u);
    u32 base = c.lnxt;
    // Segments sent per duplicate ACK k (SACKing segments 2..k+1); the
    // third starts recovery with the fast retransmission.
    const int expect[] = {1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1};
    for (u32 k = 1; k <= 24; k++) {
        SCOPED_TRACE("duplicate ACK " + std::to_string(k));
        Seg dup = seg(TCPHDR_ACK, c.rnxt, base);
        dup.opts = opt_sack(base + L, base + L * (k + 1));
        p.in(dup);
        auto out = p.take();
        EXPECT_EQ((int)out.size(), expect[k - 1]);
        if (k == 3) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0].seq, base) << "the fast retransmission";
            EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
            EXPECT_EQ(tp->snd_ssthresh, 10u);
        }
        if (k >= 18) {
            EXPECT_EQ(tcp_packets_in_flight(tp), 10u) << "the flight held at ssthresh";
        }
    }
    // Everything sent before the recovery acknowledged: it ends at ssthresh.
    p.in(seg(TCPHDR_ACK, c.rnxt, base + 22 * L));
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    EXPECT_EQ(tp->snd_cwnd, 10u);
}

// All retransmissions of a recovery come back as D-SACKs: the congestion
// control's undo gives the window back.
TEST(TcpPrr, DuplicateSacksOfEveryRetransmissionUndoTheReduction)
{
    Peer p;
    Setting r(nt()->sysctl_tcp_recovery, 0);
    Accepted c(p, 0);
    ASSERT_NE(c.sk, nullptr);
    tcp_sock *tp = tcp_sk(c.sk);
    ASSERT_EQ(tcp_cong_socket_select(c.sk, "reno", false, false), 0);
    tp->snd_cwnd = 8;
    std::string d(100, 'x');
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(tcp_send_data(c.sk, d.data(), 100), 100);
    ASSERT_EQ(p.take().size(), 8u);
    u32 base = c.lnxt;
    for (u32 k = 1; k <= 3; k++) {
        Seg dup = seg(TCPHDR_ACK, c.rnxt, base);
        dup.opts = opt_sack(base + 100, base + 100 * (k + 1));
        p.in(dup);
    }
    ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
    ASSERT_EQ(tp->snd_ssthresh, 4u);
    u64 undos = mib(TCPEXT_TCPDSACKUNDO);
    // The original arrived after all: everything acknowledged, and the
    // retransmission reported as a duplicate.
    Seg ack = seg(TCPHDR_ACK, c.rnxt, base + 800);
    ack.opts = opt_sack(base, base + 100);
    p.in(ack);
    EXPECT_EQ(mib(TCPEXT_TCPDSACKUNDO) - undos, 1u);
    EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
    EXPECT_EQ(tp->snd_cwnd, 8u);
    EXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
}

// Timestamps tell whether the ACK that ends a recovery was drawn by the
// original segment (sent before the recovery began) or by its
// retransmission: only the first undoes the reduction.
TEST(TcpPrr, TimestampEchoOfTheOriginalUndoesTheReduction)
{
    for (bool original : {true, false}) {
        SCOPED_TRACE(original ? "echo of the original" : "echo of the retransmission");
        Peer p;
        Setting r(nt()->sysctl_tcp_recovery, 0);
        Setting tlp(nt()->sysctl_tcp_early_retrans, 0);
        Accepted c(p, 0, true);
        ASSERT_NE(c.sk, nullptr);
        tcp_sock *tp = tcp_sk(c.sk);
        ASSERT_TRUE(tp->rx_opt.tstamp_ok);
        ASSERT_EQ(tcp_cong_socket_select(c.sk, "reno", false, false), 0);
        tp->snd_cwnd = 8;
        const u32 L = tcp_current_mss(c.sk);
        std::string d(L, 'x');
        for (int i = 0; i < 8; i++)
            ASSERT_EQ(tcp_send_data(c.sk, d.data(), L), (int)L);
        auto out = p.take();
        ASSERT_EQ(out.size(), 8u);
        u32 sent_ts = out[0].tsval;
        u32 base = c.lnxt;
        p.advance(5);
        u32 peer_ts = 200;
        for (u32 k = 1; k <= 3; k++) {
            Seg dup = seg(TCPHDR_ACK, c.rnxt, base);
            dup.opts = cat({opt_ts(peer_ts++, sent_ts), opt_sack(base + L, base + L * (k + 1))});
            p.in(dup);
        }
        ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Recovery);
        out = p.take();
        ASSERT_EQ(out.size(), 1u);
        u32 rtx_ts = out[0].tsval;
        ASSERT_TRUE(after(rtx_ts, sent_ts));
        u64 undos = mib(TCPEXT_TCPFULLUNDO);
        Seg ack = seg(TCPHDR_ACK, c.rnxt, base + 8 * L);
        ack.opts = opt_ts(peer_ts++, original ? sent_ts : rtx_ts);
        p.in(ack);
        EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
        EXPECT_EQ(mib(TCPEXT_TCPFULLUNDO) - undos, original ? 1u : 0u);
        EXPECT_EQ(tp->snd_cwnd, original ? 8u : 4u);
    }
}

struct FrtoCase {
    const char *name;
    int frto;
    bool second_advances; // the second ACK after the timeout moves snd_una
    int new_after_first;  // new segments sent on the first ACK
    int rtx_after_first;  // retransmissions on it
    int rtx_after_second;
    u32 rtx_segment; // the segment retransmitted on the second ACK
    bool spurious;
};

// A timeout with four segments out and two more waiting; the peer then
// acknowledges the retransmitted first segment.
TEST(TcpFrto, SpuriousTimeoutIsUndoneAndARealOneRecoversAsUsual)
{
    const FrtoCase cases[] = {
        {"late originals", 2, true, 2, 0, 0, 0, true},
        {"real loss", 2, false, 2, 0, 1, 1, false},
        {"F-RTO off", 0, true, 0, 2, 1, 3, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Peer p;
        Setting f(nt()->sysctl_tcp_frto, k.frto);
        Setting tlp(nt()->sysctl_tcp_early_retrans, 0); // the timeout itself, no loss probe first
        Accepted c(p, 0);
        ASSERT_NE(c.sk, nullptr);
        tcp_sock *tp = tcp_sk(c.sk);
        ASSERT_EQ(tcp_cong_socket_select(c.sk, "reno", false, false), 0);
        tp->snd_cwnd = 4;
        const u32 L = tcp_current_mss(c.sk);
        std::string d(L, 'x');
        for (int i = 0; i < 6; i++)
            ASSERT_EQ(tcp_send_data(c.sk, d.data(), L), (int)L);
        ASSERT_EQ(p.take().size(), 4u);
        u32 base = c.lnxt;
        p.advance(inet_csk(c.sk)->icsk_rto + 1);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].seq, base);
        ASSERT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
        u64 spurious = mib(TCPEXT_TCPSPURIOUSRTOS);

        p.in(seg(TCPHDR_ACK, c.rnxt, base + L));
        out = p.take();
        int fresh = 0, rtx = 0;
        for (const auto &s : out)
            (!before(s.seq, base + 4 * L) ? fresh : rtx)++;
        EXPECT_EQ(fresh, k.new_after_first);
        EXPECT_EQ(rtx, k.rtx_after_first);

        p.in(seg(TCPHDR_ACK, c.rnxt, base + (k.second_advances ? 2 : 1) * L));
        out = p.take();
        EXPECT_EQ((int)out.size(), k.rtx_after_second);
        if (!out.empty()) {
            EXPECT_EQ(out[0].seq, base + k.rtx_segment * L) << "the usual recovery goes on";
        }
        EXPECT_EQ(mib(TCPEXT_TCPSPURIOUSRTOS) - spurious, k.spurious ? 1u : 0u);
        if (k.spurious) {
            EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Open);
            EXPECT_EQ(tp->lost_out, 0u);
            EXPECT_EQ(tp->snd_cwnd, 4u) << "the window from before the timeout";
            EXPECT_EQ(tp->snd_ssthresh, (u32)TCP_INFINITE_SSTHRESH);
        } else {
            EXPECT_EQ(inet_csk(c.sk)->icsk_ca_state, TCP_CA_Loss);
            EXPECT_EQ(tp->snd_ssthresh, 2u);
        }
    }
}

struct CompSackCase {
    int nr;
    int immediate;  // ACKs sent while the out-of-order segments arrive
    int held_out;   // ACKs the deadline sends after them
    u64 compressed; // ACKs saved
};

// Five segments beyond a hole: the first ACK goes at once, the others are
// held back (at most tcp_comp_sack_nr of them) until the deadline, which
// the next clock tick passes (1 ms + 100 µs).
TEST(TcpCompressedSack, AcksForOutOfOrderDataAreHeldBackWithinTheLimits)
{
    const CompSackCase cases[] = {{44, 1, 1, 3}, {2, 2, 1, 2}, {0, 5, 0, 0}};
    for (const auto &k : cases) {
        SCOPED_TRACE("tcp_comp_sack_nr " + std::to_string(k.nr));
        Peer p;
        Setting n(nt()->sysctl_tcp_comp_sack_nr, k.nr);
        Accepted c(p, 0);
        ASSERT_NE(c.sk, nullptr);
        u64 saved = mib(TCPEXT_TCPACKCOMPRESSED);
        for (u32 i = 1; i <= 5; i++)
            p.in(seg(TCPHDR_ACK, c.rnxt + 100 * i, c.lnxt, std::string(50, 'y')));
        auto out = p.take();
        EXPECT_EQ((int)out.size(), k.immediate);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0].sacks.size(), 1u) << "the first ACK reports the new hole";
        p.advance(1);
        out = p.take();
        ASSERT_EQ((int)out.size(), k.held_out);
        if (!out.empty()) {
            // The held ACK reports everything that came (newest run first).
            ASSERT_FALSE(out[0].sacks.empty());
            EXPECT_EQ(out[0].sacks[0].first, c.rnxt + 500);
        }
        EXPECT_EQ(mib(TCPEXT_TCPACKCOMPRESSED) - saved, k.compressed);
        p.advance(5);
        EXPECT_TRUE(p.take().empty()) << "nothing more is owed";
    }
}

TEST(TcpCompressedSack, FillingTheHoleAcknowledgesAtOnceAndEndsTheHold)
{
    Peer p;
    Accepted c(p, 0);
    ASSERT_NE(c.sk, nullptr);
    for (u32 i = 1; i <= 3; i++)
        p.in(seg(TCPHDR_ACK, c.rnxt + 100 * i, c.lnxt, std::string(100, 'y')));
    EXPECT_EQ(p.take().size(), 1u);
    // The missing segment: an ACK at once for everything.
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, std::string(100, 'y')));
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, c.rnxt + 400);
    EXPECT_TRUE(out[0].sacks.empty());
    EXPECT_EQ(tcp_sk(c.sk)->compressed_ack_deadline_us, 0u);
    p.advance(2);
    EXPECT_TRUE(p.take().empty());
}

} // namespace
