// A sender never stops with data to deliver: whenever it holds unsent or
// unacknowledged data, either a segment is on its way or one of its
// clocks is pending. Segment scripts for the states where the rule once
// failed, and whole transfers to a simulated peer over a path that drops,
// delays and reorders, with a reader that stalls, checked after every
// jiffy.
#include "tcp_script.h"

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/poll.h>
#include <map>
#include <sstream>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/tcp.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

// The connection's sending state, for a failure message.
std::string dump(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    const inet_connection_sock *icsk = inet_csk(sk);
    u32 una = tp->snd_una;
    std::ostringstream o;
    o << "state " << (int)sk->sk_state << " snd_una +0 snd_nxt +" << tp->snd_nxt - una << " write_seq +"
      << tp->write_seq - una << " send_head " << (tp->send_head ? "yes" : "no") << " snd_wnd " << tp->snd_wnd
      << " cwnd " << tp->snd_cwnd << " ssthresh " << tp->snd_ssthresh << " packets_out " << tp->packets_out
      << " sacked " << tp->sacked_out << " lost " << tp->lost_out << " retrans " << tp->retrans_out << " ca_state "
      << (int)icsk->icsk_ca_state << " frto " << (int)tp->frto << " tlp_high_seq " << tp->tlp_high_seq
      << " pending " << (int)icsk->icsk_pending << " in "
      << (icsk->icsk_pending ? (long)(icsk->icsk_timeout - jiffies) : 0) << " ack.pending "
      << (int)icsk->icsk_ack.pending << " rto " << icsk->icsk_rto << " backoff " << (int)icsk->icsk_backoff
      << " sndbuf " << sk->sk_sndbuf << " rcv_nxt " << tp->rcv_nxt;
    return o.str();
}

// The rule itself: data sent and not acknowledged has the retransmission
// timer (or the loss probe or reordering timer that stands in for it);
// unsent data with nothing out, the zero-window probe.
::testing::AssertionResult clock_covers_data(struct sock *sk)
{
    const tcp_sock *tp = tcp_sk(sk);
    u8 pending = inet_csk(sk)->icsk_pending;
    bool sending = (1u << sk->sk_state) & (TCPF_STATE(TCP_ESTABLISHED) | TCPF_STATE(TCP_CLOSE_WAIT) |
                                           TCPF_STATE(TCP_FIN_WAIT1) | TCPF_STATE(TCP_CLOSING) |
                                           TCPF_STATE(TCP_LAST_ACK));
    if (!sending)
        return ::testing::AssertionSuccess();
    if (tp->packets_out && pending != ICSK_TIME_RETRANS && pending != ICSK_TIME_LOSS_PROBE &&
        pending != ICSK_TIME_REO_TIMEOUT)
        return ::testing::AssertionFailure() << "data out without a retransmission clock: " << dump(sk);
    if (!tp->packets_out && tp->send_head && pending != ICSK_TIME_PROBE0)
        return ::testing::AssertionFailure() << "unsent data with nothing out and no probe: " << dump(sk);
    return ::testing::AssertionSuccess();
}

// After the peer's FIN (CLOSE_WAIT) and after our own close too
// (LAST_ACK), an ACK that frees the congestion window or opens the peer's
// window sends what waits, as it does in ESTABLISHED; the FIN follows
// the data.
struct TailCase {
    const char *name;
    bool close;     // our side closed too (LAST_ACK)
    u16 first_win;  // the window the peer offers before we write (x128)
    u32 write;      // bytes written
};

TEST(TcpProgress, AckAfterThePeersFinSendsWhatWaits)
{
    const TailCase cases[] = {
        {"cwnd-limited in CLOSE_WAIT", false, 1000, 40000},
        {"cwnd-limited in LAST_ACK", true, 1000, 40000},
        {"window-limited in CLOSE_WAIT", false, 23, 8000},
        {"window-limited in LAST_ACK", true, 23, 8000},
        {"zero window in CLOSE_WAIT", false, 0, 3000},
        {"zero window in LAST_ACK", true, 0, 3000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Peer p;
        Opened c(p, true, false, 7, 1000);
        ASSERT_NE(c.sk, nullptr);
        p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt, c.lnxt));
        c.rnxt++;
        ASSERT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
        p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", k.first_win));
        p.take();
        // A writer with a large SO_SNDBUF: all of it is queued at once.
        int big = 65536;
        ASSERT_EQ(sock_setsockopt_value(c.sk, SO_SNDBUF, &big, sizeof big, false), 0);
        std::string data(k.write, 'd');
        ASSERT_EQ(tcp_send_data(c.sk, data.data(), k.write), (int)k.write);
        if (k.close) {
            sock_hold(c.sk);
            tcp_close(c.sk, 0);
            ASSERT_EQ(c.sk->sk_state, TCP_LAST_ACK);
        }
        u32 acked = 0, got = 0;
        bool fin = false;
        // The peer acknowledges everything that arrives and offers a
        // window of 128000 from its second ACK on.
        for (int round = 0; round < 40 && !fin; round++) {
            auto out = p.take();
            if (out.empty()) {
                ASSERT_TRUE(clock_covers_data(c.sk));
                p.advance(1);
                continue;
            }
            for (auto &s : out) {
                got += (u32)s.data.size();
                fin |= (s.flags & TCPHDR_FIN) != 0;
            }
            acked = got + (fin ? 1 : 0);
            p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + acked, "", 1000));
        }
        EXPECT_EQ(got, k.write);
        EXPECT_EQ(fin, k.close);
        if (k.close) {
            EXPECT_EQ(c.sk->sk_state, TCP_CLOSE);
        } else {
            EXPECT_EQ(c.sk->sk_state, TCP_CLOSE_WAIT);
            EXPECT_EQ(tcp_sk(c.sk)->snd_una, tcp_sk(c.sk)->write_seq);
        }
    }
}

// The window opens while nothing is out in CLOSE_WAIT: the answer to the
// zero-window probe carries the new window and the data goes at once,
// not after another probe interval.
TEST(TcpProgress, ProbeAnswerOpeningTheWindowInCloseWaitSendsTheData)
{
    Peer p;
    Opened c(p, true, false, 7, 1000);
    ASSERT_NE(c.sk, nullptr);
    p.in(seg(TCPHDR_ACK | TCPHDR_FIN, c.rnxt, c.lnxt, "", 0));
    c.rnxt++;
    p.take();
    ASSERT_EQ(tcp_send_data(c.sk, "tail", 4), 4);
    EXPECT_TRUE(p.take().empty());
    ASSERT_EQ(inet_csk(c.sk)->icsk_pending, ICSK_TIME_PROBE0);
    unsigned long start = jiffies;
    std::vector<Seg> out;
    while (out.empty() && jiffies - start < 1000) {
        p.advance(1);
        out = p.take();
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, c.lnxt - 1) << "a probe";
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 10));
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "tail");
    EXPECT_TRUE(clock_covers_data(c.sk));
}

// A loss probe is pending when an ACK takes everything out while the
// peer's window has room for less than a segment: the loss probe has
// nothing to probe, so the window probe takes its place, and it sends
// what fits of the waiting segment rather than an empty probe.
TEST(TcpProgress, WindowBelowASegmentAfterALossProbeIsProbedWithData)
{
    Peer p;
    Opened c(p, true, false, 7, 34); // 4352 bytes: two segments
    ASSERT_NE(c.sk, nullptr);
    int one = 1;
    tcp_setsockopt_value(c.sk, TCP_NODELAY, &one, sizeof one, false);
    std::string data(5000, 'w');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), 5000), 5000);
    auto out = p.take();
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(inet_csk(c.sk)->icsk_pending, ICSK_TIME_LOSS_PROBE);
    u32 mss = (u32)out[0].data.size();
    // Both acknowledged; the window left is 256 bytes.
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt + 2 * mss, "", 2));
    EXPECT_TRUE(p.take().empty());
    ASSERT_TRUE(clock_covers_data(c.sk));
    unsigned long start = jiffies;
    while ((out = p.take()).empty() && jiffies - start < 1000)
        p.advance(1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, c.lnxt + 2 * mss);
    EXPECT_EQ(out[0].data.size(), 256u);
    EXPECT_TRUE(clock_covers_data(c.sk));
}

// ---------------------------------------------------------------------------
// Whole transfers to a simulated peer.

struct Path {
    const char *name;
    bool sack, ts;
    int peer_ws;           // the peer's window scale (-1: none offered)
    u32 drop_pm;           // our data segments lost, per mille
    u32 ack_drop_pm;       // the peer's ACKs lost, per mille
    u32 delay_min, delay_max; // one-way delay in jiffies (a spread reorders)
    u32 peer_buf;          // the peer's receive buffer
    u32 read_rate;         // bytes its reader takes per jiffy
    u32 stall_from, stall_len; // jiffies into the transfer when its reader stops, and for how long
    u32 delack;            // the peer acknowledges every second segment, else after this (0: each one)
    bool peer_fin_first;   // the peer shuts its side before we write (CLOSE_WAIT)
    bool poll_writer;      // the writer waits in poll for POLLOUT, else in send
    int sndbuf;            // SO_SNDBUF's value (0: the automatic size)
    u32 total;             // bytes to send
    u32 seed;
    // Every spike_every jiffies the path holds everything sent in the
    // next spike_len jiffies for spike_delay (in order: a queue that
    // fills), long enough for a spurious retransmission timeout.
    u32 spike_every = 0, spike_len = 0, spike_delay = 0;
};

u8 pattern(u32 off) { return (u8)(off * 131u + (off >> 9)); }

class Transfer {
public:
    explicit Transfer(const Path &path) : k(path), rng(path.seed * 2654435761u + 12345u) {}

    void run()
    {
        Peer p;
        peer = &p;
        wscale = k.peer_ws >= 0 ? (u32)k.peer_ws : 0;
        Opened c(p, k.sack, k.ts, k.peer_ws, (u16)std::min(k.peer_buf >> wscale, 65535u));
        ASSERT_NE(c.sk, nullptr);
        sk = c.sk;
        lbase = c.lnxt;
        rnxt = c.rnxt;
        active = this;
        sk->sk_write_space = [](struct sock *) { active->woken = true; };
        sk->sk_state_change = [](struct sock *) { active->woken = true; };
        if (k.sndbuf) {
            // As SO_SNDBUF sets it: doubled and locked.
            sk->sk_sndbuf = 2 * k.sndbuf;
            sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
        }
        // The peer's first window, and its FIN when it closes first.
        deliver_to_local(ack_seg(), jiffies + 1);
        if (k.peer_fin_first) {
            Seg f = ack_seg();
            f.flags |= TCPHDR_FIN;
            deliver_to_local(f, jiffies + 1);
            rnxt++;
        }
        start = jiffies;
        unsigned long deadline = start + 30000;
        while (!done() && jiffies < deadline) {
            step();
            if (::testing::Test::HasFailure())
                return;
        }
        ASSERT_TRUE(done()) << "not done after " << jiffies - start << " jiffies: got " << rcv_nxt << " of "
                            << k.total << (fin_rcvd ? " and the FIN" : "") << "; " << dump(sk);
        EXPECT_EQ(rcv_nxt, k.total + 1);
        EXPECT_EQ(written, k.total);
        EXPECT_EQ(sk->sk_state, k.peer_fin_first ? (int)TCP_CLOSE : (int)TCP_FIN_WAIT2);
        active = nullptr;
    }

private:
    const Path &k;
    u32 rng;
    Peer *peer = nullptr;
    struct sock *sk = nullptr;
    u32 lbase = 0, rnxt = 0, wscale = 0;
    unsigned long start = 0;
    static Transfer *active;
    bool woken = false;

    // The writer: blocked until woken with room, like a process in send
    // or poll; after the last byte it shuts down its side.
    u32 written = 0;
    bool blocked = false, shut = false;

    // The peer's receiver, in offsets from our first data byte.
    u32 rcv_nxt = 0;             // including our FIN once it came
    u32 unread = 0;              // in order, not yet read
    std::map<u32, u32> ooo;      // out-of-order runs: start -> end
    bool fin_rcvd = false;
    u32 fin_off = ~0u;           // where our FIN is, once seen
    u32 unacked_segs = 0;        // in-order segments not yet acknowledged
    unsigned long delack_at = 0; // 0: no delayed ACK pending
    u32 last_tsval = 0;
    u32 last_wnd = 0;            // the window last offered

    struct Event {
        unsigned long at;
        bool to_peer;
        Seg s;
    };
    std::multimap<std::pair<unsigned long, u64>, Event> events;
    u64 order = 0;

    u32 rand() // xorshift
    {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    }
    u32 delay() { return k.delay_min + (k.delay_max > k.delay_min ? rand() % (k.delay_max - k.delay_min + 1) : 0); }
    // When something sent now arrives (one direction of the path).
    unsigned long arrival(unsigned long *last)
    {
        unsigned long at = jiffies + delay();
        if (k.spike_every) {
            if ((jiffies - start) % k.spike_every < k.spike_len)
                at = jiffies + k.spike_delay;
            if (at < *last)
                at = *last;
            *last = at;
        }
        return at;
    }
    unsigned long last_to_peer = 0, last_to_local = 0;

    bool done() const
    {
        return fin_rcvd && written == k.total && tcp_sk(sk)->snd_una == tcp_sk(sk)->write_seq &&
               (k.peer_fin_first ? sk->sk_state == TCP_CLOSE : sk->sk_state == TCP_FIN_WAIT2);
    }

    u32 space() const
    {
        u32 used = unread;
        return k.peer_buf > used ? k.peer_buf - used : 0;
    }

    Seg ack_seg()
    {
        u32 wnd = space();
        u32 field = wnd >> wscale;
        if (field > 65535)
            field = 65535;
        last_wnd = field << wscale;
        Seg s = seg(TCPHDR_ACK, rnxt, lbase + rcv_nxt, "", (u16)field);
        std::vector<u8> o;
        if (k.ts)
            o = opt_ts((u32)(jiffies_64 - INITIAL_JIFFIES) + 200, last_tsval);
        if (k.sack && !ooo.empty()) {
            size_t max = k.ts ? 3 : 4, n = std::min(max, ooo.size());
            std::vector<u8> b = {1, 1, 5, (u8)(2 + 8 * n)};
            // The newest runs first (the highest here).
            auto it = ooo.end();
            for (size_t i = 0; i < n; i++) {
                --it;
                for (u32 v : {lbase + it->first, lbase + it->second})
                    for (int sh : {24, 16, 8, 0})
                        b.push_back((u8)(v >> sh));
            }
            o = cat({o, b});
        }
        s.opts = o;
        unacked_segs = 0;
        delack_at = 0;
        return s;
    }

    void deliver_to_local(const Seg &s, unsigned long at) { events.insert({{at, order++}, Event{at, false, s}}); }

    void send_ack()
    {
        Seg a = ack_seg();
        if (k.ack_drop_pm && rand() % 1000 < k.ack_drop_pm)
            return;
        deliver_to_local(a, arrival(&last_to_local));
    }

    // One of our segments reaches the peer.
    void peer_rcv(const Seg &s)
    {
        if (s.has_ts)
            last_tsval = s.tsval;
        if (s.flags & TCPHDR_RST) {
            ADD_FAILURE() << "reset from the sender";
            return;
        }
        u32 off = s.seq - lbase;
        u32 len = (u32)s.data.size();
        bool fin = s.flags & TCPHDR_FIN;
        if (fin)
            fin_off = off + len;
        if (!len && !fin) {
            // A pure ACK or a window probe (below rcv_nxt): a probe is answered.
            if ((s32)(off - rcv_nxt) < 0)
                send_ack();
            return;
        }
        for (u32 i = 0; i < len; i++)
            if ((u8)s.data[i] != pattern(off + i)) {
                ADD_FAILURE() << "byte " << off + i << " corrupted";
                return;
            }
        u32 end = off + len;
        // Beyond what the peer offered: dropped, and the window said again.
        if ((s32)(end - (rcv_nxt + space())) > 0 && len) {
            send_ack();
            return;
        }
        if ((s32)(off - rcv_nxt) > 0) {
            if (len)
                add_ooo(off, end);
            send_ack();
            return;
        }
        if ((s32)(end - rcv_nxt) <= 0 && !(fin && rcv_nxt == end)) {
            send_ack(); // old: a duplicate
            return;
        }
        bool had_ooo = !ooo.empty();
        if ((s32)(end - rcv_nxt) > 0) {
            unread += end - rcv_nxt;
            rcv_nxt = end;
        }
        // Runs that now join up.
        while (!ooo.empty() && (s32)(ooo.begin()->first - rcv_nxt) <= 0) {
            u32 e = ooo.begin()->second;
            if ((s32)(e - rcv_nxt) > 0) {
                unread += e - rcv_nxt;
                rcv_nxt = e;
            }
            ooo.erase(ooo.begin());
        }
        if (!fin_rcvd && rcv_nxt == fin_off) {
            fin_rcvd = true;
            rcv_nxt++;
        }
        unacked_segs++;
        if (had_ooo || fin_rcvd || !k.delack || unacked_segs >= 2)
            send_ack();
        else if (!delack_at)
            delack_at = jiffies + k.delack;
    }

    void add_ooo(u32 s, u32 e)
    {
        auto it = ooo.upper_bound(s);
        if (it != ooo.begin()) {
            auto prev = std::prev(it);
            if ((s32)(prev->second - s) >= 0) {
                s = prev->first;
                if ((s32)(prev->second - e) > 0)
                    e = prev->second;
                ooo.erase(prev);
            }
        }
        while ((it = ooo.lower_bound(s)) != ooo.end() && (s32)(it->first - e) <= 0) {
            if ((s32)(it->second - e) > 0)
                e = it->second;
            ooo.erase(it);
        }
        ooo[s] = e;
    }

    void peer_read()
    {
        unsigned long t = jiffies - start;
        if (k.stall_len && t >= k.stall_from && t < k.stall_from + k.stall_len)
            return;
        u32 n = std::min(unread, k.read_rate);
        if (!n)
            return;
        unread -= n;
        // The window update a receiver sends when its window grew by half
        // its buffer, or opened from below a segment.
        u32 now = std::min(space(), 65535u << wscale);
        if ((last_wnd < 1460 && now >= 1460) || now >= last_wnd + k.peer_buf / 2)
            send_ack();
    }

    void write()
    {
        if (written == k.total) {
            if (!shut) {
                shut = true;
                tcp_shutdown(sk, 1);
            }
            return;
        }
        if (blocked) {
            if (!woken)
                return;
            woken = false;
            bool ready = k.poll_writer ? (tcp_v4_poll_like() & POLLOUT)
                                       : tcp_sk(sk)->write_seq - tcp_sk(sk)->snd_una < (u32)sk->sk_sndbuf;
            if (!ready)
                return;
            blocked = false;
        }
        while (written < k.total) {
            tcp_sndbuf_expand(sk);
            u32 n = std::min(k.total - written, 65536u);
            std::vector<u8> chunk(n);
            for (u32 i = 0; i < n; i++)
                chunk[i] = pattern(written + i);
            int r = tcp_send_data(sk, chunk.data(), n);
            if (r <= 0) {
                ASSERT_EQ(r, -EAGAIN) << dump(sk);
                blocked = true;
                return;
            }
            written += (u32)r;
        }
    }

    unsigned int tcp_v4_poll_like()
    {
        tcp_sndbuf_expand(sk);
        return tcp_poll_mask(sk);
    }

    void step()
    {
        peer->advance(1);
        collect();
        for (;;) {
            auto it = events.begin();
            if (it == events.end() || it->first.first > jiffies)
                break;
            Event e = it->second;
            events.erase(it);
            if (e.to_peer)
                peer_rcv(e.s);
            else
                peer->in(e.s);
            collect();
        }
        if (delack_at && jiffies >= delack_at)
            send_ack();
        peer_read();
        write();
        collect();
        EXPECT_TRUE(clock_covers_data(sk)) << "at " << jiffies - start << " jiffies, peer has " << rcv_nxt;
    }

    // What we sent goes on its way, or is lost.
    void collect()
    {
        for (auto &s : peer->take()) {
            bool carries = !s.data.empty() || (s.flags & TCPHDR_FIN);
            if (carries && k.drop_pm && rand() % 1000 < k.drop_pm)
                continue;
            unsigned long at = arrival(&last_to_peer);
            events.insert({{at, order++}, Event{at, true, s}});
        }
    }
};

Transfer *Transfer::active = nullptr;

TEST(TcpProgress, TransfersOverBadPathsFinishWithAClockAlwaysPending)
{
    const u32 M = 1000;
    const Path paths[] = {
        // name                                 sack   ts     ws  drop ackd dmin dmax buf      rate   stall      delack fin1st poll  sndbuf total    seed
        {"clean, no options",                   false, false, -1, 0,   0,   1,   1,   65535,   100000, 0, 0,      0,     false, false, 0,    300 * M, 1},
        {"clean, peer closed first",            true,  true,  7,  0,   0,   1,   1,   256 * M, 100000, 0, 0,      4,     true,  false, 0,    300 * M, 2},
        {"slow reader, zero windows",           true,  false, 7,  0,   0,   1,   2,   32 * M,  2000,   0, 0,      4,     false, false, 0,    200 * M, 3},
        {"slow reader, peer closed first",      false, false, -1, 0,   0,   1,   2,   32 * M,  2000,   0, 0,      20,    true,  false, 0,    200 * M, 4},
        {"reader stalls 3 s",                   true,  true,  7,  0,   0,   1,   1,   64 * M,  100000, 3, 300,    4,     false, false, 0,    200 * M, 5},
        {"reader stalls 3 s, closed first",     false, true,  -1, 0,   0,   1,   2,   64 * M,  100000, 3, 300,    20,    true,  true,  0,    200 * M, 15},
        {"peer window below a segment",         true,  false, 7,  0,   0,   1,   1,   1200,    100000, 0, 0,      4,     false, false, 0,    20 * M,  16},
        {"peer window below a segment, closed", false, false, -1, 20,  20,  1,   2,   1000,    100000, 0, 0,      0,     true,  true,  0,    20 * M,  17},
        {"loss 2%",                             true,  true,  7,  20,  0,   2,   2,   256 * M, 100000, 0, 0,      4,     false, false, 0,    300 * M, 6},
        {"loss 2%, no SACK",                    false, false, -1, 20,  0,   2,   2,   65535,   100000, 0, 0,      20,    false, false, 0,    300 * M, 7},
        {"loss 5%, reorder, ACK loss",          true,  false, 7,  50,  50,  1,   6,   256 * M, 100000, 0, 0,      4,     false, false, 0,    200 * M, 8},
        {"loss 5%, reorder, closed first",      true,  true,  7,  50,  20,  1,   6,   128 * M, 100000, 0, 0,      4,     true,  false, 0,    200 * M, 9},
        {"loss 5%, no SACK, closed first",      false, false, -1, 50,  20,  1,   4,   65535,   100000, 0, 0,      20,    true,  false, 0,    200 * M, 10},
        {"reorder only",                        true,  true,  7,  0,   0,   1,   8,   256 * M, 100000, 0, 0,      4,     false, false, 0,    300 * M, 11},
        {"small SO_SNDBUF, blocking writer",    true,  false, 7,  10,  0,   1,   3,   128 * M, 100000, 0, 0,      4,     false, false, 2048, 100 * M, 12},
        {"small SO_SNDBUF, poll writer",        true,  false, 7,  10,  10,  1,   3,   128 * M, 100000, 0, 0,      4,     true,  true,  4096, 100 * M, 13},
        {"delay spikes (spurious timeouts)",    true,  true,  7,  0,   0,   1,   40,  256 * M, 100000, 0, 0,      4,     false, false, 0,    200 * M, 18},
        {"delay spikes, loss, no SACK",         false, true,  -1, 10,  10,  1,   40,  65535,   100000, 0, 0,      20,    true,  false, 0,    150 * M, 19},
        {"queue spikes (spurious timeouts)",    true,  true,  7,  0,   0,   1,   1,   256 * M, 100000, 0, 0,      4,     false, false, 0,    400 * M, 20, 60, 3, 45},
        {"queue spikes, no SACK, closed first", false, true,  -1, 0,   0,   2,   2,   65535,   100000, 0, 0,      20,    true,  false, 0,    300 * M, 21, 80, 4, 40},
        {"queue spikes, timestamps off, loss",  true,  false, 7,  10,  0,   1,   1,   256 * M, 100000, 0, 0,      4,     false, true,  0,    300 * M, 22, 50, 3, 40},
        {"loss 10%, zero windows",              true,  true,  7,  100, 50,  1,   5,   16 * M,  3000,   0, 0,      4,     false, false, 0,    100 * M, 14},
    };
    for (const auto &k : paths) {
        for (u32 round = 0; round < 3; round++) {
            Path path = k;
            path.seed = k.seed * 7919 + round;
            SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(path.seed));
            Transfer t(path);
            t.run();
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
