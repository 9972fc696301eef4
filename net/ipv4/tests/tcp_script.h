// A scripted peer for the TCP tests: builds segments as they would arrive
// from the IPv4 layer, captures the segments TCP sends through the
// socket's address-family operations, and moves the fake clock.
#pragma once

// The C++ library before the kernel headers (which define `current`).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kavro/jiffies.h>
#include <kavro/net/tcp.h>

namespace tcptest {

constexpr u32 LOCAL_ADDR = 0x0100000a;  // 10.0.0.1 in network order
constexpr u32 REMOTE_ADDR = 0x0200000a; // 10.0.0.2
constexpr u16 LOCAL_PORT = 80;
constexpr u16 REMOTE_PORT = 40000;

// A captured or scripted segment, in host order.
struct Seg {
    u8 flags = 0;
    u32 seq = 0;
    u32 ack = 0;
    u16 win = 65535;
    std::vector<u8> opts; // raw option bytes (padded to 4 by the builder)
    std::string data;
    // Parsed from captured options.
    int mss = -1, wscale = -1;
    bool sack_perm = false;
    bool has_ts = false;
    u32 tsval = 0, tsecr = 0;
    std::vector<std::pair<u32, u32>> sacks;
    u16 sport = 0, dport = 0;
    // The IP TOS byte: built into a scripted segment; for a captured one,
    // the sending socket's TOS (which carries its ECN field).
    u8 tos = 0;
};

// A scripted segment of the given flags, numbers, data, window and TOS.
inline Seg seg(u8 flags, u32 seq, u32 ack, std::string data = "", u16 win = 1000, u8 tos = 0)
{
    Seg s;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.data = std::move(data);
    s.win = win;
    s.tos = tos;
    return s;
}

std::string flags_str(u8 f);

// Option builders.
std::vector<u8> opt_mss(u16 mss);
std::vector<u8> opt_ws(u8 ws);
std::vector<u8> opt_sack_perm();
std::vector<u8> opt_ts(u32 tsval, u32 tsecr);
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts);

class Peer {
public:
    Peer();
    ~Peer();
    // The segments sent since the last take, oldest first.
    std::vector<Seg> take();
    // Builds a segment from the remote end as the IPv4 layer delivers it.
    static sk_buff *build(const Seg &s, u32 saddr = REMOTE_ADDR, u16 sport = REMOTE_PORT, u32 daddr = LOCAL_ADDR,
                          u16 dport = LOCAL_PORT, bool good_csum = true);
    // Delivers s to TCP.
    void in(const Seg &s, u16 sport = REMOTE_PORT);
    // A listening socket on LOCAL_ADDR:LOCAL_PORT.
    struct sock *listener(int backlog = 16);
    // An established connection on the listener's side, with the
    // remote's ISN rseq and options agreed (timestamps when ts).
    struct sock *established(bool ts = false, u32 rseq = 1000, u16 rport = REMOTE_PORT);
    // An actively opened socket in SYN_SENT (its SYN taken).
    struct sock *connecting(u32 *iss = nullptr);
    // Moves the clock by n jiffies, running the due timers of the sockets
    // in watch and of the time-wait sockets, one jiffy at a time.
    void advance(unsigned long n);
    void watch(struct sock *sk) { watched.push_back(sk); }
    void unwatch(struct sock *sk);
    std::vector<struct sock *> watched;
    struct sock *lsk = nullptr;
    const inet_connection_sock_af_ops *ops;
    u32 server_iss = 0; // of the last handshake through established()
};

// A passive open with the options the peer offers (and extra SYN flags:
// ECE and CWR ask for ECN); the SYN-ACK is kept in synack.
struct Opened {
    Peer &p;
    struct sock *sk = nullptr;
    u32 rnxt = 1001; // the peer's next sequence
    u32 lnxt = 0;    // ours
    Seg synack;
    Opened(Peer &peer, bool sack, bool ts, int ws, u16 win, u8 syn_flags = 0) : p(peer)
    {
        p.listener();
        Seg syn = seg(TCPHDR_SYN | syn_flags, 1000, 0, "", 65535);
        std::vector<u8> o = opt_mss(1460);
        if (sack)
            o = cat({o, opt_sack_perm()});
        if (ts)
            o = cat({o, opt_ts(100, 0)});
        if (ws >= 0)
            o = cat({o, opt_ws((u8)ws)});
        syn.opts = o;
        p.in(syn);
        auto out = p.take();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty())
            return;
        synack = out[0];
        lnxt = out[0].seq + 1;
        Seg ack = seg(TCPHDR_ACK, rnxt, lnxt, "", win);
        if (ts)
            ack.opts = opt_ts(101, out[0].tsval);
        p.in(ack);
        int err;
        sk = tcp_accept(p.lsk, &err);
        EXPECT_NE(sk, nullptr);
        if (sk)
            p.watch(sk);
        p.take();
    }
};

} // namespace tcptest
