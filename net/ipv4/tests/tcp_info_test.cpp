// TCP_INFO: the record of a scripted connection and of a listener, read
// through the socket-option call as a user would.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/errno.h>
#include <uapi/kavro/tcp.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

// Reads the TCP_INFO record of sockets driven by a scripted peer and checks it against what the
// script has done so far. The peer feeds segments in, collects the replies and moves the clock,
// and a test reads a new record after each step. The reading helper fills the record with a
// pattern first, so that a field left unwritten doesn't pass for zero, and expects the returned
// length to be the smaller of the size asked for and the record's own.
tcp_info read_info(struct sock *sk, unsigned int len = sizeof(tcp_info))
{
    tcp_info info;
    memset(&info, 0xa5, sizeof info);
    unsigned int n = len;
    EXPECT_EQ(tcp_getsockopt_value(sk, TCP_INFO, &info, &n, false), 0);
    EXPECT_EQ(n, len < sizeof info ? len : (unsigned int)sizeof info);
    return info;
}

Seg ack_seg(u32 seq, u32 ack)
{
    Seg s;
    s.flags = TCPHDR_ACK;
    s.seq = seq;
    s.ack = ack;
    s.win = 1000;
    return s;
}

// Changes a setting for the length of a scope. The destructor puts the old value back even when a
// failed ASSERT leaves the test early, so later tests don't inherit it.
struct Setting {
    int *field;
    int saved;
    Setting(int &f, int v) : field(&f), saved(f) { f = v; }
    ~Setting() { *field = saved; }
};

// User programs read the record by these offsets, so a field that moves breaks them. The last
// field starts at 100 and takes 4 bytes, which gives the size of 104 without padding at the end.
TEST(TcpInfo, RecordLayoutIsThePublishedOne)
{
    EXPECT_EQ(sizeof(tcp_info), 104u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_rto), 8u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_unacked), 24u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_last_data_sent), 44u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_pmtu), 60u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_rtt), 68u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_snd_cwnd), 80u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_rcv_space), 96u);
    EXPECT_EQ(offsetof(tcp_info, tcpi_total_retrans), 100u);
}

// ECN is reported only when the setting is on and the SYN carries both flags. The third case has
// both, while the fourth has the flags with the setting at 0 and must not report it.
struct OptionsCase {
    bool ts;
    int tcp_ecn;
    u8 syn_flags;
    u8 options;
};

TEST(TcpInfo, OptionsAndScalesAreWhatTheHandshakeAgreed)
{
    const OptionsCase cases[] = {
        {true, 0, 0, TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE},
        {false, 0, 0, TCPI_OPT_SACK | TCPI_OPT_WSCALE},
        {false, 1, TCPHDR_ECE | TCPHDR_CWR, TCPI_OPT_SACK | TCPI_OPT_WSCALE | TCPI_OPT_ECN},
        {true, 0, TCPHDR_ECE | TCPHDR_CWR, TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE("ts " + std::to_string(k.ts) + " tcp_ecn " + std::to_string(k.tcp_ecn) + " SYN " +
                     flags_str(TCPHDR_SYN | k.syn_flags));
        Peer p;
        // Set before the SYN comes in, because ECN is agreed during the handshake.
        Setting e(tcp_settings(&init_net)->sysctl_tcp_ecn, k.tcp_ecn);
        p.listener();
        Seg syn;
        syn.flags = TCPHDR_SYN | k.syn_flags;
        syn.seq = 1000;
        syn.opts = k.ts ? cat({opt_mss(1400), opt_sack_perm(), opt_ts(100, 0), opt_ws(7)})
                        : cat({opt_mss(1400), opt_sack_perm(), opt_ws(7)});
        p.in(syn);
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        // A SYN uses up one sequence number on each side, so 1000 becomes 1001 and our own number
        // is acknowledged plus one.
        Seg ack = ack_seg(1001, out[0].seq + 1);
        if (k.ts)
            ack.opts = opt_ts(101, out[0].tsval);
        p.in(ack);
        int err;
        struct sock *sk = tcp_accept(p.lsk, &err);
        ASSERT_NE(sk, nullptr);
        p.watch(sk);
        p.take();
        tcp_info info = read_info(sk);
        EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
        EXPECT_EQ(info.tcpi_ca_state, TCP_CA_Open);
        EXPECT_EQ(info.tcpi_options, k.options);
        EXPECT_EQ(info.tcpi_snd_wscale, 7);
        // The scale we announced in the SYN-ACK is the one the record must give for our receive
        // side.
        EXPECT_EQ(info.tcpi_rcv_wscale, out[0].wscale);
        // The peer's MSS bounds ours, less the timestamp option when on.
        EXPECT_GT(info.tcpi_snd_mss, 0u);
        EXPECT_LE(info.tcpi_snd_mss, 1400u);
        // The scripted route's MTU of 1500 less the IPv4 and TCP headers.
        EXPECT_EQ(info.tcpi_advmss, 1460u);
        EXPECT_EQ(info.tcpi_pmtu, 1500u);
        EXPECT_GT(info.tcpi_rcv_space, 0u);
        EXPECT_EQ(info.tcpi_unacked, 0u);
        EXPECT_EQ(info.tcpi_total_retrans, 0u);
    }
}

TEST(TcpInfo, ActiveOpenWithoutOptionsReportsNone)
{
    Peer p;
    u32 iss;
    struct sock *sk = p.connecting(&iss);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(read_info(sk).tcpi_state, TCP_SYN_SENT);
    // The SYN-ACK carries no options, and an option counts only when both ends have sent it, so
    // whatever our SYN offered is dropped.
    Seg sa;
    sa.flags = TCPHDR_SYN | TCPHDR_ACK;
    sa.seq = 700;
    sa.ack = iss + 1;
    p.in(sa);
    ASSERT_EQ(sk->sk_state, TCP_ESTABLISHED);
    tcp_info info = read_info(sk);
    EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
    EXPECT_EQ(info.tcpi_options, 0);
    EXPECT_EQ(info.tcpi_snd_wscale, 0);
    EXPECT_EQ(info.tcpi_rcv_wscale, 0);
    // No MSS option: the default of 536.
    EXPECT_EQ(info.tcpi_snd_mss, 536u);
}

TEST(TcpInfo, FlightRttAndClocksFollowTheData)
{
    Peer p;
    struct sock *sk = p.established(true);
    ASSERT_NE(sk, nullptr);
    // The first data byte follows the SYN, which took the initial sequence number itself.
    u32 snd = p.server_iss + 1;
    tcp_info info = read_info(sk);
    // The handshake gave the first sample.
    u32 rtt0 = info.tcpi_rtt;
    EXPECT_GT(rtt0, 0u);
    EXPECT_LT(rtt0, 50000u);
    // RTO and RTT are in microseconds, so this is a floor of 200 ms. The times since the last data
    // and ACK further down are in milliseconds.
    EXPECT_GE(info.tcpi_rto, 200000u);
    EXPECT_EQ(info.tcpi_snd_cwnd, 10u) << "the initial window";
    u32 cwnd0 = info.tcpi_snd_cwnd;
    // Without this the second small write could be held back until the first is acknowledged, and
    // only one segment would be in flight.
    int one = 1;
    tcp_setsockopt_value(sk, TCP_NODELAY, &one, sizeof one, false);

    ASSERT_EQ(tcp_send_data(sk, "one", 3), 3);
    ASSERT_EQ(tcp_send_data(sk, "two", 3), 3);
    ASSERT_EQ(p.take().size(), 2u);
    info = read_info(sk);
    EXPECT_EQ(info.tcpi_unacked, 2u);
    EXPECT_EQ(info.tcpi_last_data_sent, 0u);

    p.advance(5); // 50 ms
    info = read_info(sk);
    EXPECT_EQ(info.tcpi_last_data_sent, 50u);
    EXPECT_EQ(info.tcpi_last_ack_recv, 50u);

    // Covers both 3-byte segments at once, which empties the flight.
    p.in(ack_seg(1001, snd + 6));
    info = read_info(sk);
    EXPECT_EQ(info.tcpi_unacked, 0u);
    EXPECT_EQ(info.tcpi_last_ack_recv, 0u);
    // A sample of 50 ms moves the smoothed RTT an eighth of the way there,
    // in µs (the clock adds a µs per reading, the scaled value rounds).
    EXPECT_GT(info.tcpi_rtt, rtt0);
    // With a first RTT of 2000, for example, the expected value is 2000 + 48000 / 8 = 8000, and 50
    // either way is allowed.
    EXPECT_NEAR(info.tcpi_rtt, rtt0 + (50000 - rtt0) / 8, 50);
    EXPECT_GT(info.tcpi_rttvar, 0u);
    EXPECT_LT(info.tcpi_rttvar, 50000u);
    EXPECT_GE(info.tcpi_snd_cwnd, cwnd0);
}

// For a listener the record uses two fields differently: tcpi_unacked holds the connections
// waiting for accept and tcpi_sacked the backlog limit.
TEST(TcpInfo, ListenerReportsItsAcceptQueueAndBacklog)
{
    Peer p;
    p.listener(5);
    tcp_info info = read_info(p.lsk);
    EXPECT_EQ(info.tcpi_state, TCP_LISTEN);
    EXPECT_EQ(info.tcpi_unacked, 0u);
    EXPECT_EQ(info.tcpi_sacked, 5u);
    // Each round completes a handshake from its own remote port, so the listener gets two separate
    // children, and neither is accepted yet.
    for (u16 i = 0; i < 2; i++) {
        Seg syn;
        syn.flags = TCPHDR_SYN;
        syn.seq = 5000u * (i + 1);
        syn.opts = opt_mss(1460);
        p.in(syn, (u16)(REMOTE_PORT + i));
        auto out = p.take();
        ASSERT_EQ(out.size(), 1u);
        p.in(ack_seg(syn.seq + 1, out[0].seq + 1), (u16)(REMOTE_PORT + i));
    }
    info = read_info(p.lsk);
    EXPECT_EQ(info.tcpi_unacked, 2u) << "two children wait for accept";
    EXPECT_EQ(info.tcpi_sacked, 5u);
    int err;
    struct sock *child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    EXPECT_EQ(read_info(p.lsk).tcpi_unacked, 1u);
    child = tcp_accept(p.lsk, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    EXPECT_EQ(read_info(p.lsk).tcpi_unacked, 0u);
}

TEST(TcpInfo, ShortBufferGetsAPrefixLongerOneOurSize)
{
    Peer p;
    struct sock *sk = p.established(true);
    ASSERT_NE(sk, nullptr);
    // Serves as the reference for the reads below. No segment or clock step comes in between, so
    // the record stays the same.
    tcp_info full = read_info(sk);
    // 8 and 9 lie on either side of the start of the first 4-byte field, so 9 cuts through it, and
    // 103 is one byte short of the whole record.
    for (unsigned int len : {0u, 1u, 8u, 9u, 50u, 103u}) {
        SCOPED_TRACE("len " + std::to_string(len));
        // Larger than the record, so the byte just past each requested length exists and can be
        // checked.
        u8 buf[sizeof(tcp_info) + 16];
        memset(buf, 0xa5, sizeof buf);
        unsigned int n = len;
        ASSERT_EQ(tcp_getsockopt_value(sk, TCP_INFO, buf, &n, false), 0);
        EXPECT_EQ(n, len);
        EXPECT_EQ(memcmp(buf, &full, len), 0);
        EXPECT_EQ(buf[len], 0xa5) << "nothing written past the buffer";
    }
    u8 big[200];
    unsigned int n = sizeof big;
    ASSERT_EQ(tcp_getsockopt_value(sk, TCP_INFO, big, &n, false), 0);
    EXPECT_EQ(n, sizeof(tcp_info));
    EXPECT_EQ(memcmp(big, &full, sizeof full), 0);
}

} // namespace
