// Where PSH goes (the end of a write, or where a long write has gone half
// the peer's largest window without one) and how segments are sized for a
// peer whose window is small (half its largest window, at least 68 bytes
// of datagram less our headers).
#include "tcp_script.h"

#include <host_shim.h>

#include "../tcp_internal.h"

using namespace tcptest;

namespace {

// An established connection whose peer offered `win` bytes, unscaled.
struct SmallWin : Opened {
    u16 win;
    SmallWin(Peer &peer, u16 window, bool ts = false) : Opened(peer, false, ts, -1, window), win(window) {}
    // The peer acknowledges what it got, with the same window.
    std::vector<Seg> ack_all()
    {
        auto out = p.take();
        for (auto &s : out)
            lnxt = std::max(lnxt, s.seq + (u32)s.data.size());
        Seg a = seg(TCPHDR_ACK, rnxt, lnxt, "", win);
        if (tcp_sk(sk)->rx_opt.tstamp_ok)
            a.opts = opt_ts(102, tcp_time_stamp());
        p.in(a);
        return out;
    }
    // Every segment of the write, acknowledging as they come.
    std::vector<Seg> drain(int rounds = 200)
    {
        std::vector<Seg> all;
        for (int i = 0; i < rounds && tcp_sk(sk)->snd_una != tcp_sk(sk)->write_seq; i++) {
            for (auto &s : ack_all())
                if (!s.data.empty())
                    all.push_back(s);
        }
        return all;
    }
};

std::vector<size_t> push_marks(const std::vector<Seg> &segs)
{
    std::vector<size_t> r;
    for (size_t i = 0; i < segs.size(); i++)
        if (segs[i].flags & TCPHDR_PSH)
            r.push_back(i);
    return r;
}

// One write of several segments: PSH on its last segment only.
TEST(TcpPush, OnlyTheLastSegmentOfAWriteCarriesPsh)
{
    Peer p;
    struct sock *sk = p.established();
    ASSERT_NE(sk, nullptr);
    tcp_sk(sk)->nonagle |= 1; // the short last segment goes at once too
    std::string data(5000, 'p');
    ASSERT_EQ(tcp_send_data(sk, data.data(), (unsigned)data.size()), 5000);
    auto out = p.take();
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < out.size(); i++) {
        EXPECT_EQ(out[i].data.size(), i < 3 ? 1460u : 620u) << i;
        EXPECT_EQ((out[i].flags & TCPHDR_PSH) != 0, i == 3) << "segment " << i << " " << flags_str(out[i].flags);
    }
}

// A piece of a longer write has no PSH at its end; the piece that ends the
// write puts it on the segment it filled.
TEST(TcpPush, PieceOfALongerWriteLeavesItsEndUnmarked)
{
    Peer p;
    struct sock *sk = p.established();
    ASSERT_NE(sk, nullptr);
    u32 lnxt = p.server_iss + 1;
    std::string a(2000, 'a'), b(300, 'b');
    ASSERT_EQ(tcp_send_data_more(sk, a.data(), (unsigned)a.size(), true), 2000);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u) << "the short rest waits (Nagle)";
    EXPECT_FALSE(out[0].flags & TCPHDR_PSH);
    ASSERT_EQ(tcp_send_data(sk, b.data(), (unsigned)b.size()), 300);
    EXPECT_TRUE(p.take().empty());
    p.in(seg(TCPHDR_ACK, 1001, lnxt + 1460));
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, std::string(540, 'a') + b);
    EXPECT_TRUE(out[0].flags & TCPHDR_PSH) << flags_str(out[0].flags);
}

// A write longer than half the peer's largest window is pushed where it
// passes that much unmarked data, and again at its end.
TEST(TcpPush, LongWriteIsPushedEachHalfWindow)
{
    Peer p;
    SmallWin c(p, 8000);
    ASSERT_NE(c.sk, nullptr);
    EXPECT_EQ(tcp_sk(c.sk)->max_window, 8000u);
    std::string data(10000, 'l');
    ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned)data.size()), 10000);
    auto segs = c.drain();
    ASSERT_EQ(segs.size(), 7u);
    for (size_t i = 0; i < segs.size(); i++)
        EXPECT_EQ(segs[i].data.size(), i < 6 ? 1460u : 1240u) << i;
    // 3 × 1460 passes 4000 bytes, 6 × 1460 passes 4380 + 4000.
    EXPECT_EQ(push_marks(segs), (std::vector<size_t>{2, 5, 6}));
}

// A window probe's data is for the reader at once.
TEST(TcpPush, WindowProbeDataCarriesPsh)
{
    Peer p;
    SmallWin c(p, 8000);
    ASSERT_NE(c.sk, nullptr);
    std::string data(3000, 'z');
    ASSERT_EQ(tcp_send_data_more(c.sk, data.data(), (unsigned)data.size(), true), 3000);
    c.p.take();
    // The peer takes the first two segments and closes its window.
    c.lnxt += 2920;
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 0));
    EXPECT_TRUE(p.take().empty());
    p.in(seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 50));
    p.take();
    ASSERT_EQ(tcp_write_wakeup(c.sk), 0);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.size(), 50u);
    EXPECT_TRUE(out[0].flags & TCPHDR_PSH) << flags_str(out[0].flags);
}

// The send size from the peer's largest window: half of it above the
// default MSS, all of it at or below, never below 68 bytes less our
// headers (20, or 32 with timestamps), unchanged before any window.
TEST(TcpSegSize, BoundToHalfThePeersLargestWindow)
{
    struct Case {
        u32 max_window;
        bool ts;
        u32 size;
    } cases[] = {
        {0, false, 1460},   {65535, false, 1460}, {2921, false, 1460}, {2000, false, 1000},
        {1000, false, 500}, {1000, true, 500},    {537, false, 268},   {536, false, 536},
        {400, false, 400},  {60, false, 60},      {40, false, 48},     {40, true, 40},
        {20, true, 36},     {20, false, 48},
    };
    Peer p;
    struct sock *sk = p.established();
    ASSERT_NE(sk, nullptr);
    tcp_sock *tp = tcp_sk(sk);
    for (const auto &k : cases) {
        tp->max_window = k.max_window;
        tp->rx_opt.tstamp_ok = k.ts;
        tp->mss_cache = k.ts ? 1472 : 1460;
        EXPECT_EQ(tcp_current_mss(sk), k.size) << "max_window " << k.max_window << " ts " << k.ts;
    }
}

// A peer that offers 1000 bytes gets two segments of 500 filling its
// window, not one of 1000 waiting behind a segment of 1460 that never fits.
TEST(TcpSegSize, SmallWindowGetsTwoHalfWindowSegments)
{
    for (bool ts : {false, true}) {
        SCOPED_TRACE(ts ? "timestamps" : "no timestamps");
        Peer p;
        SmallWin c(p, 1000, ts);
        ASSERT_NE(c.sk, nullptr);
        std::string data(3000, 'h');
        ASSERT_EQ(tcp_send_data(c.sk, data.data(), (unsigned)data.size()), 3000);
        auto first = p.take();
        ASSERT_EQ(first.size(), 2u) << "sent at once";
        EXPECT_EQ(first[0].data.size(), 500u);
        EXPECT_EQ(first[1].data.size(), 500u);
        c.lnxt = first[1].seq + 500;
        Seg a = seg(TCPHDR_ACK, c.rnxt, c.lnxt, "", 1000);
        if (ts)
            a.opts = opt_ts(102, first[1].tsval);
        p.in(a);
        auto segs = c.drain();
        size_t total = 1000;
        for (auto &s : segs) {
            EXPECT_EQ(s.data.size(), 500u);
            total += s.data.size();
        }
        EXPECT_EQ(total, 3000u);
    }
}

} // namespace
