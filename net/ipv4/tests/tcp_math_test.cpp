// The arithmetic of TCP: sequence order, option parsing and writing, the
// initial window, time-outs, the option table, SYN cookies, the port walk,
// request pruning, and the congestion controls.
#include "tcp_script.h"

#include <kavro/errno.h>
#include <kavro/net/inet_hashtables.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_syncookies.h>
#include <uapi/kavro/tcp.h>

using namespace tcptest;

namespace {

// The order of two sequence numbers is the sign of their 32-bit difference, so it holds across the
// wrap: 0xFFFFFFF0 - 5 is -21 as a signed number, hence before, although it is larger as an
// unsigned one.
TEST(TcpSeq, SignedDifferencesAcrossTheWrap)
{
    EXPECT_TRUE(before(0xFFFFFFF0u, 5));
    EXPECT_TRUE(after(5, 0xFFFFFFF0u));
    EXPECT_FALSE(before(5, 5));
    // The range runs through the wrap: 0xFFFFFFFF counts as -1, so -1..3 contains 2 but not 4.
    // Both ends belong to the range.
    EXPECT_TRUE(between(2, 0xFFFFFFFFu, 3));
    EXPECT_FALSE(between(4, 0xFFFFFFFFu, 3));
    // The sign boundary of a plain signed comparison must not matter; the difference is -1 here as
    // anywhere else.
    EXPECT_TRUE(before(0x7FFFFFFFu, 0x80000000u));
}

// Options as they come in: kinds, lengths and where they are allowed.
TEST(TcpOptions, ParseTable)
{
    // One row is the raw option bytes and what the parser should have taken from them. The byte
    // count must be a multiple of four, since the header length is given in 32-bit words.
    struct Case {
        const char *name;
        std::vector<u8> opts;
        bool syn;
        // 536 is the value loaded before parsing, so in this table it means that no MSS was
        // accepted. The bytes 5, 0xb4 are 5 * 256 + 180 = 1460.
        int mss_clamp;
        int wscale; // -1: not taken
        bool sack_ok;
        bool tstamp;
        int sacks;
        // -1: no cookie option taken; 0: an empty option, which asks for a cookie; otherwise the
        // cookie's bytes. Kind 34 with length 10 leaves 8; the experimental kind also spends two
        // bytes on its magic, so length 8 leaves 4.
        int cookie_len;
    } cases[] = {
        {"mss", {2, 4, 5, 0xb4}, true, 1460, -1, false, false, 0, -1},
        {"mss zero ignored", {2, 4, 0, 0}, true, 536, -1, false, false, 0, -1},
        {"mss wrong length", {2, 3, 5, 1}, true, 536, -1, false, false, 0, -1},
        {"mss not on a SYN", {2, 4, 5, 0xb4}, false, 536, -1, false, false, 0, -1},
        {"ws 15 is 14", {1, 3, 3, 15}, true, 536, 14, false, false, 0, -1},
        {"ws 7", {1, 3, 3, 7}, true, 536, 7, false, false, 0, -1},
        {"sack permitted", {1, 1, 4, 2}, true, 536, -1, true, false, 0, -1},
        {"timestamps", {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2}, true, 536, -1, false, true, 0, -1},
        {"timestamps short", {1, 1, 8, 8, 0, 0, 0, 1, 0, 0, 0, 0}, true, 536, -1, false, false, 0, -1},
        {"length past the header stops", {1, 1, 2, 40}, true, 536, -1, false, false, 0, -1},
        {"length 1 stops", {2, 1, 2, 4, 5, 0xb4, 0, 0}, true, 536, -1, false, false, 0, -1},
        {"end of list stops", {0, 0, 2, 4, 5, 0xb4, 0, 0}, true, 536, -1, false, false, 0, -1},
        {"fast open cookie 8", {34, 10, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}, true, 536, -1, false, false, 0, 8},
        {"fast open cookie request", {1, 1, 34, 2}, true, 536, -1, false, false, 0, 0},
        {"fast open odd length", {34, 7, 1, 2, 3, 4, 5, 0}, true, 536, -1, false, false, 0, -1},
        {"experimental magic", {254, 8, 0xF9, 0x89, 1, 2, 3, 4}, true, 536, -1, false, false, 0, 4},
        {"experimental other magic", {254, 8, 0x12, 0x34, 1, 2, 3, 4}, true, 536, -1, false, false, 0, -1},
    };
    for (auto &cs : cases) {
        SCOPED_TRACE(cs.name);
        std::vector<u8> buf(20 + cs.opts.size());
        tcphdr *th = (tcphdr *)buf.data();
        // 12 bytes of options make 32 in all, thus a data offset of 8 words.
        th->doff = (u8)(buf.size() / 4);
        // The flag matters because some options count only on a SYN: the same MSS bytes give 1460
        // with it and leave 536 without.
        th->flags = cs.syn ? TCPHDR_SYN : TCPHDR_ACK;
        std::copy(cs.opts.begin(), cs.opts.end(), buf.begin() + 20);
        // An exact-size copy: any read past the header is caught.
        std::vector<u8> exact(buf);
        tcp_options_received rx = {};
        // Preloaded so that a refused MSS option shows as an unchanged value and not as zero.
        rx.mss_clamp = 536;
        tcp_parsed_options extra;
        Peer p;
        tcp_parse_options(&init_net, (const tcphdr *)exact.data(), &rx, 0, &extra);
        EXPECT_EQ(rx.mss_clamp, cs.mss_clamp);
        // The scale is read only when it was accepted; mapping a refusal to -1 keeps it apart from
        // a valid scale of 0.
        EXPECT_EQ(rx.wscale_ok ? (int)rx.snd_wscale : -1, cs.wscale);
        EXPECT_EQ((bool)rx.sack_ok, cs.sack_ok);
        EXPECT_EQ((bool)rx.saw_tstamp, cs.tstamp);
        EXPECT_EQ(extra.foc.len, cs.cookie_len);
    }
}

// A SACK option is 2 bytes plus 8 per block, so 10 holds one block and 18 two. Length 9 is no
// whole number of blocks and length 2 holds none; both must yield zero blocks.
TEST(TcpOptions, SackBlocksNeedTheirExactLength)
{
    Peer p;
    struct Case {
        std::vector<u8> opts;
        int blocks;
    } cases[] = {
        {{1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, 1},
        {{5, 18, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0}, 2},
        {{1, 1, 5, 9, 0, 0, 0, 1, 0, 0, 0, 0}, 0},
        {{1, 1, 5, 2}, 0},
    };
    for (auto &cs : cases) {
        std::vector<u8> buf(20 + cs.opts.size());
        ((tcphdr *)buf.data())->doff = (u8)(buf.size() / 4);
        std::copy(cs.opts.begin(), cs.opts.end(), buf.begin() + 20);
        tcp_options_received rx = {};
        // Set as if the handshake had agreed on SACK; the call below passes 1 for an established
        // connection, where blocks are expected.
        rx.sack_ok = 1;
        tcp_parsed_options extra;
        tcp_parse_options(&init_net, (const tcphdr *)buf.data(), &rx, 1, &extra);
        EXPECT_EQ(extra.nr_sacks, cs.blocks);
    }
}

// Writes options with the sender's code and reads them back with the receiver's, first a full SYN
// set, then an ACK with timestamps and SACK blocks. A disagreement on layout or padding between
// the two shows up as a wrong value.
TEST(TcpOptions, WrittenOptionsParseBack)
{
    Peer p;
    tcp_sack_block sacks[3] = {{10, 20}, {30, 40}, {50, 60}};
    tcp_out_options o = {};
    o.options = OPTION_MSS | OPTION_TS | OPTION_WSCALE | OPTION_SACK_ADVERTISE;
    o.mss = 1460;
    o.ws = 7;
    o.tsval = 0xdeadbeef;
    o.tsecr = 42;
    // 60 bytes is the largest TCP header: 20 fixed and 40 of options.
    u8 buf[60] = {};
    unsigned n = tcp_options_write(buf + 20, &o);
    // The size is computed apart from the writing, so the two must agree, or a header would be
    // reserved with a length other than the one filled in.
    EXPECT_EQ(n, tcp_options_size(&o));
    // The data offset counts whole words; a remainder here would be lost in the division by 4
    // below.
    EXPECT_EQ(n % 4, 0u);
    tcphdr *th = (tcphdr *)buf;
    th->doff = (u8)((20 + n) / 4);
    th->flags = TCPHDR_SYN;
    tcp_options_received rx = {};
    tcp_parsed_options extra;
    tcp_parse_options(&init_net, th, &rx, 0, &extra);
    EXPECT_EQ(rx.mss_clamp, 1460);
    EXPECT_EQ(rx.snd_wscale, 7);
    EXPECT_TRUE(rx.sack_ok);
    EXPECT_EQ(rx.rcv_tsval, 0xdeadbeefu);
    EXPECT_EQ(rx.rcv_tsecr, 42u);

    tcp_out_options a = {};
    a.options = OPTION_TS;
    a.num_sack_blocks = 3;
    a.sacks = sacks;
    // Clears the first pass, whose longer-lived bytes could otherwise be read as options or flags
    // of this header.
    memset(buf, 0, sizeof buf);
    n = tcp_options_write(buf + 20, &a);
    // Padded to words, timestamps take 12 bytes and three blocks 2 + 24, rounded to 28: together
    // exactly 40. One word more could not be expressed in the 4-bit data offset.
    ASSERT_LE(n, 40u) << "three blocks beside timestamps fit the option space";
    th->doff = (u8)((20 + n) / 4);
    th->flags = TCPHDR_ACK;
    // Dropped before the second parse, so that nothing accepted from the SYN can pass for a result
    // of the ACK. The two flags must be set after this, not before.
    rx = {};
    rx.sack_ok = rx.tstamp_ok = 1;
    tcp_parse_options(&init_net, th, &rx, 1, &extra);
    // Fatal, because the lines after it index the third block.
    ASSERT_EQ(extra.nr_sacks, 3);
    EXPECT_EQ(extra.sacks[2].start_seq, 50u);
    EXPECT_EQ(extra.sacks[2].end_seq, 60u);
}

// Checks the three results of the window choice together: the first window offered, the clamp and
// the scale. The window is a multiple of the MSS where the space sets it (20500 with MSS 1000
// gives 20000) and is cut to 65535, as a SYN's window field is never scaled.
TEST(TcpWindow, InitialWindowAndScale)
{
    struct Case {
        int space;
        u32 mss;
        u32 clamp;
        int wscale_ok;
        // Counted in segments, 0 for no limit: 10 * 1460 = 14600.
        u32 init_rcv_wnd;
        // For peers that take the window field as signed: the first window stays at 32767, while
        // scale and clamp are as without it.
        int signed_workaround;
        // The clamp ends at the largest window the scale can express, 65535 << 8 for scale 8,
        // unless the caller asked for less, as with 1 << 20 or 30000.
        u32 rcv_wnd, clamp_after;
        u8 ws;
    } cases[] = {
        // tcp_rmem[2] of 6 MiB: fls(6291456) - 15 = 8.
        {131072, 1460, 0, 1, 0, 0, 65535, 65535u << 8, 8},
        {131072, 1460, 0, 0, 0, 0, 65535, 65535, 0},
        {131072, 1460, 0, 1, 0, 1, 32767, 65535u << 8, 8},
        {131072, 1460, 0, 1, 10, 0, 14600, 65535u << 8, 8},
        {131072, 1460, 1u << 20, 1, 0, 0, 65535, 1u << 20, 6},
        {20000, 1000, 0, 0, 0, 0, 20000, 65535, 0},
        {20500, 1000, 30000, 0, 0, 0, 20000, 30000, 0},
    };
    for (auto &c : cases) {
        // The clamp is both input and output, so a copy goes in and the row keeps its own value.
        // An input of 0 asks for no particular clamp.
        u32 wnd, clamp = c.clamp;
        u8 ws;
        // The last two arguments are buffer limits that the scale must cover, since the window may
        // grow that far later. A smaller clamp wins: for 1 << 20 the scale is 21 - 15 = 6 and not
        // 8.
        tcp_select_initial_window(c.space, c.mss, &wnd, &clamp, c.wscale_ok, &ws, c.init_rcv_wnd,
                                  c.signed_workaround, 6291456, 212992);
        EXPECT_EQ(wnd, c.rcv_wnd);
        EXPECT_EQ(ws, c.ws);
        EXPECT_EQ(clamp, c.clamp_after);
    }
    // A huge buffer scales to at most 14.
    u32 wnd, clamp = 0;
    u8 ws;
    tcp_select_initial_window(1 << 30, 1460, &wnd, &clamp, 1, &ws, 0, 0, 1 << 30, 1 << 30);
    // By the same rule 1 << 30 would give 31 - 15 = 16; 14 is the most that window scaling allows.
    EXPECT_EQ(ws, 14);
}

// Times are in jiffies of 10 ms. The model adds up doubling time-outs until they reach the maximum
// of 12000, then adds whole maxima.
TEST(TcpTimeouts, ModelTimeoutAndProbeIntervals)
{
    // From 20, nine doublings stay below 12000 (20 << 9 = 10240), which sums to 1023 * 20 = 20460;
    // the other 15 - 9 = 6 steps add 6 * 12000 = 72000.
    EXPECT_EQ(tcp_model_timeout(15, TCP_RTO_MIN), 92460u);
    // From 100 the last doubling below the maximum is the sixth, 6400, so this is the pure
    // doubling sum: 127 * 100.
    EXPECT_EQ(tcp_model_timeout(6, TCP_TIMEOUT_INIT), 12700u);
    EXPECT_EQ(tcp_model_timeout(9, TCP_RTO_MIN), 20460u);
    EXPECT_EQ(tcp_model_timeout(8, TCP_TIMEOUT_INIT), 12700u + 2 * 12000u);
    Peer p;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    inet_csk(sk)->icsk_rto = 5; // below the minimum: the probe base is 20
    std::vector<unsigned long> got;
    // The interval is the base shifted by the backoff and cut at the maximum: 20 << 9 = 10240
    // still fits, 20 << 10 = 20480 becomes 12000.
    for (int b = 0; b <= 12; b++) {
        inet_csk(sk)->icsk_backoff = (u8)b;
        got.push_back(tcp_probe0_when(sk, TCP_RTO_MAX));
    }
    std::vector<unsigned long> want = {20, 40, 80, 160, 320, 640, 1280, 2560, 5120, 10240, 12000, 12000, 12000};
    EXPECT_EQ(got, want);
}

TEST(TcpTimeouts, RtoFromSmoothedRttAndVarianceWithinBounds)
{
    Peer p;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    tcp_rtt_estimator(sk, 100000); // 100 ms
    tcp_set_rto(sk);
    // The smoothed time is kept in eighths of a microsecond: 8 * 100000. The first sample is taken
    // over whole, with no average to blend into.
    EXPECT_EQ(tcp_sk(sk)->srtt_us, 800000u);
    // srtt 100 ms + variance max(200 ms, 200 ms) = 300 ms.
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 30u);
    // Enough equal samples of 1 ms to wear down both the average and the variance, which leaves
    // the lower bound to hold the time-out up.
    for (int i = 0; i < 50; i++)
        tcp_rtt_estimator(sk, 1000);
    tcp_set_rto(sk);
    EXPECT_GE(inet_csk(sk)->icsk_rto, (u32)TCP_RTO_MIN);
    // 400 s is far above the 120 s maximum, and eight times it, 3.2e9, still fits in 32 bits.
    for (int i = 0; i < 50; i++)
        tcp_rtt_estimator(sk, 400000000);
    tcp_set_rto(sk);
    EXPECT_EQ(inet_csk(sk)->icsk_rto, (u32)TCP_RTO_MAX);
}

// Each row sets one option on a fresh socket and reads it back where the stored value matters.
// Some values are refused, others are accepted but changed: a linger of 200 reads 120, any
// negative one tried reads -1, and a window clamp of 100 is raised to 1120.
TEST(TcpSockopt, OptionTable)
{
    Peer p;
    struct Case {
        const char *name;
        int opt;
        int value;
        int ret;
        int readback; // INT32_MIN: skip
        bool net_admin;
    } cases[] = {
        {"maxseg 80", TCP_MAXSEG, 80, -EINVAL, INT32_MIN, false},
        {"maxseg 1460", TCP_MAXSEG, 1460, 0, 1460, false},
        {"maxseg 0", TCP_MAXSEG, 0, 0, INT32_MIN, false},
        {"maxseg 32768", TCP_MAXSEG, 32768, -EINVAL, INT32_MIN, false},
        {"linger2 200", TCP_LINGER2, 200, 0, 120, false},
        {"linger2 -5", TCP_LINGER2, -5, 0, -1, false},
        {"linger2 30", TCP_LINGER2, 30, 0, 30, false},
        {"window clamp 100", TCP_WINDOW_CLAMP, 100, 0, 1120, false},
        {"window clamp 0 closed", TCP_WINDOW_CLAMP, 0, 0, 0, false},
        {"defer accept 3", TCP_DEFER_ACCEPT, 3, 0, 3, false},
        {"keepidle 0", TCP_KEEPIDLE, 0, -EINVAL, INT32_MIN, false},
        {"keepidle 32768", TCP_KEEPIDLE, 32768, -EINVAL, INT32_MIN, false},
        {"keepidle 60", TCP_KEEPIDLE, 60, 0, 60, false},
        {"keepcnt 128", TCP_KEEPCNT, 128, -EINVAL, INT32_MIN, false},
        {"syncnt 127", TCP_SYNCNT, 127, 0, 127, false},
        {"syncnt 0", TCP_SYNCNT, 0, -EINVAL, INT32_MIN, false},
        {"thin linear 2", TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, INT32_MIN, false},
        {"user timeout -1", TCP_USER_TIMEOUT, -1, -EINVAL, INT32_MIN, false},
        {"repair without admin", TCP_REPAIR, 1, -EPERM, INT32_MIN, false},
        {"repair as admin", TCP_REPAIR, 1, 0, 1, true},
        {"save syn 3", TCP_SAVE_SYN, 3, -EINVAL, INT32_MIN, false},
        {"unknown 15", 15, 1, -ENOPROTOOPT, INT32_MIN, false},
        {"unknown 99", 99, 1, -ENOPROTOOPT, INT32_MIN, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new socket for each row, so that no option set by an earlier row can affect the
        // outcome.
        struct sock *sk = tcp_sock_alloc(&init_net);
        EXPECT_EQ(tcp_setsockopt_value(sk, c.opt, &c.value, sizeof c.value, c.net_admin), c.ret);
        if (c.readback != INT32_MIN) {
            int v = 0;
            unsigned len = sizeof v;
            EXPECT_EQ(tcp_getsockopt_value(sk, c.opt, &v, &len, c.net_admin), 0);
            EXPECT_EQ(v, c.readback);
        }
        sock_put(sk);
    }
    // Deferred accept is set in seconds but turned into a number of retransmissions: time-outs of
    // 1 and 2 s cover 3 s, hence 2. That converts back to 3 s, which is why the row above reads
    // what it wrote.
    EXPECT_EQ(secs_to_retrans(3, 1, 120), 2);
    EXPECT_EQ(secs_to_retrans(0, 1, 120), 0);
    // The count stops at 255 however long the time, so it fits in a byte.
    EXPECT_EQ(secs_to_retrans(1 << 30, 1, 120), 255);
}

// The rest of the option table: ranges, 0/1 switches, the options of
// closed sockets and of repair mode.
TEST(TcpSockopt, RangesSwitchesAndModes)
{
    Peer p;
    struct Case {
        const char *name;
        int opt;
        int value;
        int ret;
        int readback; // INT32_MIN: skip
        bool net_admin;
        bool repair; // in repair mode first
    } cases[] = {
        {"nodelay 5", TCP_NODELAY, 5, 0, 1, false, false},
        {"keepintvl 32767", TCP_KEEPINTVL, 32767, 0, 32767, false, false},
        {"keepintvl 32768", TCP_KEEPINTVL, 32768, -EINVAL, INT32_MIN, false, false},
        {"keepintvl 0", TCP_KEEPINTVL, 0, -EINVAL, INT32_MIN, false, false},
        {"keepcnt 0", TCP_KEEPCNT, 0, -EINVAL, INT32_MIN, false, false},
        {"keepcnt 127", TCP_KEEPCNT, 127, 0, 127, false, false},
        {"syncnt 128", TCP_SYNCNT, 128, -EINVAL, INT32_MIN, false, false},
        {"linger2 120", TCP_LINGER2, 120, 0, 120, false, false},
        {"defer accept 0", TCP_DEFER_ACCEPT, 0, 0, 0, false, false},
        {"window clamp 1120", TCP_WINDOW_CLAMP, 1120, 0, 1120, false, false},
        {"window clamp 5000", TCP_WINDOW_CLAMP, 5000, 0, 5000, false, false},
        {"thin linear 1", TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1, false, false},
        {"thin dupack 1", TCP_THIN_DUPACK, 1, 0, INT32_MIN, false, false},
        {"thin dupack 2", TCP_THIN_DUPACK, 2, -EINVAL, INT32_MIN, false, false},
        {"user timeout 0", TCP_USER_TIMEOUT, 0, 0, 0, false, false},
        {"user timeout 5000", TCP_USER_TIMEOUT, 5000, 0, 5000, false, false},
        {"repair off without it", TCP_REPAIR, 0, -EPERM, INT32_MIN, false, false},
        {"repair -1 as admin", TCP_REPAIR, -1, 0, 0, true, false},
        {"repair 2 as admin", TCP_REPAIR, 2, -EINVAL, INT32_MIN, true, false},
        {"repair queue 2", TCP_REPAIR_QUEUE, 2, 0, 2, true, true},
        {"repair queue 3", TCP_REPAIR_QUEUE, 3, -EINVAL, INT32_MIN, true, true},
        {"repair queue outside repair", TCP_REPAIR_QUEUE, 1, -EPERM, INT32_MIN, true, false},
        {"fastopen queue 5", TCP_FASTOPEN, 5, 0, 5, false, false},
        {"fastopen queue -1", TCP_FASTOPEN, -1, -EINVAL, INT32_MIN, false, false},
        {"fastopen connect 1", TCP_FASTOPEN_CONNECT, 1, 0, 1, false, false},
        {"fastopen connect 2", TCP_FASTOPEN_CONNECT, 2, -EINVAL, INT32_MIN, false, false},
        {"fastopen no cookie 1", TCP_FASTOPEN_NO_COOKIE, 1, 0, 1, false, false},
        {"fastopen no cookie 2", TCP_FASTOPEN_NO_COOKIE, 2, -EINVAL, INT32_MIN, false, false},
        {"save syn 2", TCP_SAVE_SYN, 2, 0, 2, false, false},
        {"inq 1", TCP_INQ, 1, 0, 1, false, false},
        {"inq 2", TCP_INQ, 2, -EINVAL, INT32_MIN, false, false},
        {"notsent lowat 4096", TCP_NOTSENT_LOWAT, 4096, 0, 4096, false, false},
        {"quickack 1", TCP_QUICKACK, 1, 0, INT32_MIN, false, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        struct sock *sk = tcp_sock_alloc(&init_net);
        if (c.repair) {
            // Entering repair mode needs the admin right, so this call passes true by itself; the
            // row's own right applies only to the option under test.
            int on = 1;
            ASSERT_EQ(tcp_setsockopt_value(sk, TCP_REPAIR, &on, sizeof on, true), 0);
        }
        EXPECT_EQ(tcp_setsockopt_value(sk, c.opt, &c.value, sizeof c.value, c.net_admin), c.ret);
        if (c.readback != INT32_MIN) {
            // A value that no row expects: a read that reports success without storing anything
            // cannot pass for the rows that expect 0.
            int v = -12345;
            unsigned len = sizeof v;
            EXPECT_EQ(tcp_getsockopt_value(sk, c.opt, &v, &len, c.net_admin), 0);
            EXPECT_EQ(v, c.readback);
        }
        sock_put(sk);
    }
    // A short value is refused for an integer option.
    struct sock *sk = tcp_sock_alloc(&init_net);
    // One byte where an int is read; the length must be checked before the value is touched.
    char one = 1;
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_NODELAY, &one, 1, false), -EINVAL);
    sock_put(sk);
}

// The window clamp is removed (0) only on a closed socket.
TEST(TcpSockopt, WindowClampZeroOnlyWhenClosed)
{
    Peer p;
    struct sock *sk = p.established();
    int v = 0;
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_WINDOW_CLAMP, &v, sizeof v, false), -EINVAL);
    // Above the floor of 1120, so it is stored as given. The refusal above therefore concerns the
    // value 0 and not the state alone.
    v = 2000;
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_WINDOW_CLAMP, &v, sizeof v, false), 0);
    EXPECT_EQ(tcp_sk(sk)->window_clamp, 2000u);
}

// One word carries two scales, the send scale in the low 16 bits and the receive scale in the high
// 16. Either half above 14 must refuse the option; here the first attempt has a valid 14 below and
// a 15 above.
TEST(TcpSockopt, RepairWindowScalesAbove14AreTooBig)
{
    Peer p;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    int on = 1;
    // Fatal, since the repair options below make sense only on a socket already in repair mode.
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_REPAIR, &on, sizeof on, true), 0);
    tcp_repair_opt o[] = {{TCPOPT_WINDOW, 14 | (15u << 16)}};
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_REPAIR_OPTIONS, o, sizeof o, true), -EFBIG);
    o[0].opt_val = 14 | (3u << 16);
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_REPAIR_OPTIONS, o, sizeof o, true), 0);
    EXPECT_EQ(tcp_sk(sk)->rx_opt.snd_wscale, 14);
    EXPECT_EQ(tcp_sk(sk)->rx_opt.rcv_wscale, 3);
}

// Fixes the two secrets, so that cookies are the same on each run, and puts the global clock back
// afterwards, because the tests move it to choose the minute a cookie is made in.
class Cookies : public ::testing::Test {
protected:
    void SetUp() override
    {
        u8 k0[16], k1[16];
        for (int i = 0; i < 16; i++) {
            k0[i] = (u8)i;
            k1[i] = (u8)(0x80 + i);
        }
        syncookie_set_secrets(k0, k1);
        saved = jiffies_64;
    }
    // Runs even when a test stops at a fatal check, so the moved clock does not leak into later
    // tests.
    void TearDown() override { jiffies_64 = saved; }
    u64 saved;
};

TEST_F(Cookies, RoundTripAcrossMinutesAndTheCounterWrap)
{
    const u32 sa = REMOTE_ADDR, da = LOCAL_ADDR;
    const u16 sp = cpu_to_be16(40000), dp = cpu_to_be16(80);
    // Starts where the minute counter's low byte is about to wrap, with a
    // counter wider than the byte the cookie keeps.
    jiffies_64 = (3 * 256ull + 255) * 6000 + 5999;
    // The ISNs sit at the edges of the 32-bit sum and of its low 24 bits, where adding the hash,
    // the ISN and the minute carries or wraps.
    for (u32 isn : {0u, 1u, 0x00FFFFFFu, 0xFF000000u, 0xFFFFFFFFu, 0x12345678u}) {
        for (u16 mss : {536, 1300, 1400, 1440, 1460, 9000}) {
            // The call replaces the MSS by the table entry it encoded, so the check has to return
            // this rounded value and not the one passed in.
            u16 m = mss;
            u32 cookie = __cookie_v4_init_sequence(sa, da, sp, dp, isn, &m);
            // Same minute.
            EXPECT_EQ(__cookie_v4_check(sa, da, sp, dp, isn + 1, cookie + 1), m);
            // The next minute (across the 8-bit wrap): still valid.
            jiffies_64 = jiffies_64 + (1);
            // The clock started on the last tick of minute 1023 (low byte 255); one tick later it
            // is minute 1024 with low byte 0. The age must be taken modulo 256, or this would look
            // like a jump back.
            EXPECT_EQ(__cookie_v4_check(sa, da, sp, dp, isn + 1, cookie + 1), m);
            // Two minutes on: refused.
            jiffies_64 = jiffies_64 + (6000);
            EXPECT_EQ(__cookie_v4_check(sa, da, sp, dp, isn + 1, cookie + 1), 0);
            // Undoes 1 + 6000 ticks, so that each combination starts at the last tick of the same
            // minute.
            jiffies_64 = jiffies_64 - (6001);
            // Another four-tuple or ISN does not fit.
            EXPECT_EQ(__cookie_v4_check(sa, da, sp ^ 1, dp, isn + 1, cookie + 1), 0);
            // The sequence number is 100000 past the one the cookie was made for.
            EXPECT_EQ(__cookie_v4_check(sa, da, sp, dp, isn + 100001, cookie + 1), 0);
        }
    }
}

// The MSS is rounded down to a table entry, 1400 to 1300, as only an index fits in the cookie.
// Rounding up would let the server send segments larger than the peer takes.
TEST_F(Cookies, MssTableAndMinuteFromTheArithmeticNotTheTopByte)
{
    u16 m = 1400;
    jiffies_64 = 100ull * 6000;
    u32 cookie = __cookie_v4_init_sequence(REMOTE_ADDR, LOCAL_ADDR, 1, 2, 0xF0000000u, &m);
    EXPECT_EQ(m, 1300);
    // The ISN and first hash carry into the top byte: it is not the minute.
    u32 minute = (cookie - cookie_hash(REMOTE_ADDR, LOCAL_ADDR, 1, 2, 0, 0) - 0xF0000000u) >> 24;
    // With the hash and ISN subtracted, the minute is left in the top 8 bits, and the shift drops
    // the low 24 with the second hash and the MSS index.
    EXPECT_EQ(minute, 100u);
    for (u16 in : {0, 535, 1299}) {
        u16 x = in;
        __cookie_v4_init_sequence(REMOTE_ADDR, LOCAL_ADDR, 1, 2, 5, &x);
        // Values below the smallest entry, even 0, still get that entry, so a cookie always
        // carries some usable MSS.
        EXPECT_EQ(x, 536);
    }
}

// A SYN cookie has no room for the other options, so they travel in the low six bits of the
// timestamp that the peer echoes. The test goes through scale, SACK and ECN in combination.
TEST(CookieTimestamps, OptionBitsRoundTrip)
{
    for (int ws_ok : {0, 1})
        for (u8 ws : {0, 7, 14})
            for (int sack : {0, 1})
                for (int ecn : {0, 1}) {
                    u32 bits = cookie_init_timestamp_bits(ws_ok, ws, sack, ecn);
                    EXPECT_LT(bits, 64u);
                    int a, c, d;
                    u8 b;
                    // The low byte of the constant is zero, so the option bits arrive unchanged
                    // under unrelated upper bits, which the decoder has to ignore.
                    ASSERT_TRUE(cookie_timestamp_decode(0xABCDEF00u | bits, &a, &b, &c, &d));
                    EXPECT_EQ(a, ws_ok);
                    // Without scaling the value is not carried at all, so there is nothing to
                    // compare.
                    if (ws_ok) {
                        EXPECT_EQ(b, ws);
                    }
                    EXPECT_EQ(c, sack);
                    EXPECT_EQ(d, ecn);
                }
    int a, c, d;
    u8 b;
    // 15 lies above the largest real scale, 14, and so marks that no scaling was agreed.
    EXPECT_TRUE(cookie_timestamp_decode(15, &a, &b, &c, &d));
    EXPECT_EQ(a, 0);
}

// Walks a small range of 12 ports with a fake port table: first the parity of the low end, then
// the other. The callbacks record what was asked, which shows both the order and the skipping.
TEST(PortWalk, EvenThenOddSkippingReservedAndExhaustion)
{
    struct Ctx {
        std::set<int> busy;
        std::set<int> reserved;
        // Only ports that get as far as the check; a reserved one is dropped earlier and must not
        // appear here.
        std::vector<int> tried;
    } ctx;
    inet_port_walk w = {};
    w.low = 32768;
    w.high = 32779; // 12 ports
    u32 perturb = 0;
    // Owned by the caller and moved on by each pick, so that the next one starts elsewhere. The
    // test sets it back to 0 to know where a walk begins.
    w.perturb = &perturb;
    w.ctx = &ctx;
    // The lambdas capture nothing; their state comes in through the context pointer.
    w.reserved = [](void *c, int port) { return ((Ctx *)c)->reserved.count(port) > 0; };
    w.check = [](void *c, int port) {
        auto *x = (Ctx *)c;
        x->tried.push_back(port);
        return x->busy.count(port) ? INET_PORT_BUSY : INET_PORT_FREE;
    };
    ctx.reserved = {32770};
    for (int p = 32768; p <= 32779; p += 2)
        if (p != 32776)
            ctx.busy.insert(p);
    bool tw;
    EXPECT_EQ(inet_connect_port_pick(&w, &tw), 32776);
    for (int port : ctx.tried) {
        EXPECT_EQ(port % 2, 0);
    }
    EXPECT_EQ(std::count(ctx.tried.begin(), ctx.tried.end(), 32770), 0);
    // 4 ports tried (32768, 32772, 32774, 32776; 32770 reserved): slot += 2 + 4.
    EXPECT_EQ(perturb, 6u);
    // All even ports busy: the odd ones come next.
    ctx.busy.insert(32776);
    ctx.tried.clear();
    perturb = 0;
    int got = inet_connect_port_pick(&w, &tw);
    EXPECT_EQ(got % 2, 1);
    // With the offset at 0 the odd half starts at its first port, low + 1.
    EXPECT_EQ(got, 32769);
    // Everything busy.
    for (int p = 32768; p <= 32779; p++)
        ctx.busy.insert(p);
    // A negative error and not a port: both halves were walked to the end without a free one.
    EXPECT_EQ(inet_connect_port_pick(&w, &tw), -EADDRNOTAVAIL);
    // The random part of the slot step: 2 * rand(0..7) when above the tries.
    ctx.busy.clear();
    perturb = 0;
    // Left empty until now, so the earlier step came from the number of tries alone. Here the
    // first port is free, one try at most, and 2 * 7 = 14 outweighs it.
    w.rand8 = [](void *) { return 7u; };
    inet_connect_port_pick(&w, &tw);
    EXPECT_EQ(perturb, 2u + 14u);
}

// The bucket sums up its owners, so that a bind can often be decided without looking at each of
// them. Every update can narrow what the summary still permits, and the steps below build on the
// state left by the previous ones.
TEST(PortWalk, FastReuseStates)
{
    inet_bind_bucket tb = {};
    inet_bind_owner a = {.reuse = true, .reuseport = true, .listening = false, .uid = 1000, .rcv_saddr = 5};
    // The first owner of an empty bucket sets both flags from its own options.
    inet_csk_update_fastreuse(&tb, &a);
    EXPECT_EQ(tb.fastreuse, 1);
    EXPECT_EQ(tb.fastreuseport, FASTREUSEPORT_ANY);
    inet_bind_owner b = a;
    EXPECT_TRUE(inet_csk_bind_fast(&tb, &b));
    inet_csk_update_fastreuse(&tb, &b);
    EXPECT_EQ(tb.fastreuseport, FASTREUSEPORT_STRICT);
    inet_bind_owner other_addr = a;
    other_addr.reuse = false; // only port reuse can let it in
    other_addr.rcv_saddr = 6;
    EXPECT_FALSE(inet_csk_bind_fast(&tb, &other_addr)) << "strict compares the first owner's address";
    inet_bind_owner other_user = a;
    other_user.uid = 0;
    // Address reuse is switched off here as well; with it on, the bucket's other flag would admit
    // the socket whatever its user.
    other_user.reuse = false;
    EXPECT_FALSE(inet_csk_bind_fast(&tb, &other_user));
    inet_bind_owner listener = a;
    listener.listening = true;
    listener.reuseport = false;
    // Address reuse is still on in this copy, so listening alone clears the first flag; the second
    // falls because port reuse is off.
    inet_csk_update_fastreuse(&tb, &listener);
    EXPECT_EQ(tb.fastreuse, 0);
    EXPECT_EQ(tb.fastreuseport, 0);
}

// Two sockets can conflict only if their addresses and devices overlap, and 0 means any for both.
// The reuse rows leave both at 0, so they overlap and the flags alone decide.
TEST(BindConflict, ReuseRulesTable)
{
    // o joins a port that e holds.
    struct row {
        const char *what;
        inet_bind_owner o, e;
        bool conflict;
    };
    const u32 A = 0x0100000a, B = 0x0200000a;
    const row rows[] = {
        {"plain sockets on one address", {.rcv_saddr = A}, {.rcv_saddr = A}, true},
        {"any address overlaps a specific one", {.rcv_saddr = 0}, {.rcv_saddr = A}, true},
        {"two specific addresses do not overlap", {.rcv_saddr = A}, {.rcv_saddr = B}, false},
        {"different devices do not overlap", {.rcv_saddr = A, .bound_dev_if = 2}, {.rcv_saddr = A, .bound_dev_if = 3},
         false},
        {"one unbound device overlaps", {.rcv_saddr = A, .bound_dev_if = 0}, {.rcv_saddr = A, .bound_dev_if = 3}, true},
        {"address reuse on both, holder not listening", {.reuse = true}, {.reuse = true}, false},
        {"address reuse beside a listener", {.reuse = true}, {.reuse = true, .listening = true}, true},
        {"address reuse asked by one side only", {.reuse = true}, {.reuse = false}, true},
        {"port reuse, same user", {.reuseport = true, .uid = 1000}, {.reuseport = true, .uid = 1000}, false},
        {"port reuse beside a listener of the same user", {.reuseport = true, .uid = 1000},
         {.reuseport = true, .listening = true, .uid = 1000}, false},
        {"port reuse, another user", {.reuseport = true, .uid = 1000}, {.reuseport = true, .uid = 1001}, true},
        {"port reuse asked by one side only", {.reuseport = true, .uid = 1000}, {.uid = 1000}, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(inet_bind_conflict(&r.o, &r.e), r.conflict) << r.what;
}

TEST(TablesAndRequests, SizesPruningAndSaturatingBackoff)
{
    // One bucket per 128 KiB of memory: 2^30 / 2^17 = 8192. The next line would give 2^23 and is
    // held at 524288.
    EXPECT_EQ(inet_ehash_size(1ull << 30), 8192u);
    EXPECT_EQ(inet_ehash_size(1ull << 40), 524288u);
    EXPECT_EQ(inet_bhash_size(524288), 65536u);
    EXPECT_EQ(inet_lhash2_size(1ull << 30), 512u);
    EXPECT_EQ(inet_default_max_tw(524288), 262144);
    // A marker is the value shifted left with the low bit set, 7 * 2 + 1 = 15. The odd value tells
    // the end of a chain from a pointer to an aligned entry.
    EXPECT_EQ(inet_nulls_marker(7), 15u);
    EXPECT_TRUE(inet_is_a_nulls(inet_nulls_marker(0)));
    EXPECT_EQ(inet_get_nulls_value(inet_nulls_marker(1234)), 1234u);
    // A backlog of 4 with 5 pending requests, none retransmitted yet: the
    // limit drops, never below 2.
    EXPECT_EQ(inet_reqsk_prune_thresh(5, 0, 4, 5), 2);
    // With five young requests, twice that number already exceeds the queue of 5, so the limit is
    // not lowered.
    EXPECT_EQ(inet_reqsk_prune_thresh(5, 5, 4, 5), 5);
    EXPECT_EQ(inet_reqsk_prune_thresh(3, 0, 4, 5), 5) << "not overfull";
    // The young count is doubled at each step and compared with the queue: 20, 40 and 80 are all
    // below 100, so the limit drops from 5 to 2.
    EXPECT_EQ(inet_reqsk_prune_thresh(100, 10, 16, 5), 2);
    // Here 60 is below 100 and 120 is not: one step down, to 4.
    EXPECT_EQ(inet_reqsk_prune_thresh(100, 30, 16, 5), 4);
    // Counts up to 255 saturate at 120 s instead of shifting out.
    for (int n : {0, 1, 6, 7, 31, 32, 33, 64, 255}) {
        // 100 << 6 = 6400 is still below the limit and 100 << 7 = 12800 is not, so 7 is the first
        // saturated count. The condition also keeps the test itself from shifting by the width of
        // the type or more.
        EXPECT_EQ(inet_reqsk_timeout(100, n, 12000), n >= 7 ? 12000u : (100ul << n)) << n;
    }
    // 0xFFFEFFFF + 65537 wraps to exactly 0. The step of 65537 puts the new connection beyond any
    // unscaled window of the old one.
    EXPECT_EQ(inet_tw_reuse_isn(0xFFFEFFFFu), 1u) << "0 becomes 1";
    EXPECT_EQ(inet_tw_reuse_isn(100), 100u + 65537u);
    // 400 jiffies are 4 s, the last value that still counts as short.
    EXPECT_TRUE(inet_twsk_kill_flag(400));
    EXPECT_FALSE(inet_twsk_kill_flag(401));
    bool expire, resend;
    // The request has been acknowledged and accept is deferred for 3 time-outs. The SYN-ACK is
    // sent again only from 3 - 1 = 2 on, so this count resends and the next call, with 1, does
    // not.
    inet_syn_ack_recalc(2, 5, 3, true, 5, &expire, &resend);
    EXPECT_FALSE(expire);
    EXPECT_TRUE(resend);
    inet_syn_ack_recalc(1, 5, 3, true, 5, &expire, &resend);
    EXPECT_FALSE(resend) << "an acknowledged deferred request waits quietly";
}

// CUBIC's cube root against the exact one.
TEST(Cubic, CubeRootIsCloseToExact)
{
    // Exact cubes and their neighbours, then sizes up to 63 bits. 2681735677 is the cube factor
    // checked further down, so times 30 it is the argument for a window 30 segments below its old
    // maximum.
    for (u64 a : {0ull, 1ull, 7ull, 8ull, 63ull, 64ull, 1000ull, 27000ull, 1ull << 30, 123456789ull,
                  2681735677ull * 30, 1ull << 50, 1ull << 62, ~0ull >> 1}) {
        double exact = std::cbrt((double)a);
        u32 r = cubic_root(a);
        // The added 1.0 covers the truncation to an integer, which for small roots is far more
        // than 2 percent.
        EXPECT_NEAR((double)r, exact, exact * 0.02 + 1.0) << a;
    }
}

class CubicConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp_cong_registry_init();
        // The registry is shared by the tests of this program, and registering a name twice fails
        // with -EEXIST.
        if (!tcp_ca_find("cubic")) {
            ASSERT_EQ(cubictcp_register(), 0);
        }
        sk = tcp_sock_alloc(&init_net);
        // Set directly, past the selection by name, so the private state has to be initialised by
        // the call that follows.
        inet_csk(sk)->icsk_ca_ops = &cubictcp;
        tcp_init_congestion_control(sk);
        saved = jiffies_64;
    }
    void TearDown() override
    {
        sock_put(sk);
        jiffies_64 = saved;
    }
    struct sock *sk;
    u64 saved;
};

TEST_F(CubicConn, DerivedConstantsAndSsthresh)
{
    // With beta = 717/1024: 8 * (1024 + 717) / 3 / (1024 - 717) = 15 in integer steps. The cube
    // factor is 2^40 / 410.
    EXPECT_EQ(beta_scale, 15u);
    EXPECT_EQ(cube_rtt_scale, 410u);
    EXPECT_EQ(cube_factor, 2681735677ull);
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = (bictcp *)inet_csk_ca(sk);
    tp->snd_cwnd = 100;
    ca->last_max_cwnd = 200;
    // 100 * 717 / 1024 = 70. The window was below the previous maximum of 200, so the remembered
    // maximum is lowered to 100 * 1741 / 2048 = 85, which leaves room for other flows.
    EXPECT_EQ(cubictcp_recalc_ssthresh(sk), 70u);
    EXPECT_EQ(ca->last_max_cwnd, 85u) << "fast convergence";
    ca->last_max_cwnd = 50;
    EXPECT_EQ(cubictcp_recalc_ssthresh(sk), 70u);
    // Now the window exceeds the old maximum, so it is remembered as it is.
    EXPECT_EQ(ca->last_max_cwnd, 100u);
    tp->snd_cwnd = 2;
    // 2 * 717 / 1024 would be 1; the threshold never goes below 2.
    EXPECT_EQ(cubictcp_recalc_ssthresh(sk), 2u);
    EXPECT_EQ(cubic_param_set("bic_scale", 1), -EPERM);
    // Writes the value already in use, so the constants stay valid for the other tests.
    EXPECT_EQ(cubic_param_set("beta", 717), 0);
}

TEST_F(CubicConn, WindowFollowsTheCubicCurve)
{
    tcp_sock *tp = tcp_sk(sk);
    bictcp *ca = (bictcp *)inet_csk_ca(sk);
    // Equal to the window, so growth starts in congestion avoidance and not in slow start.
    tp->snd_ssthresh = 70;
    tp->snd_cwnd = 70;
    ca->last_max_cwnd = 100;
    // Without this the window would not grow, as the connection would count as not using what it
    // has.
    tp->is_cwnd_limited = 1;
    tp->packets_out = 70;
    unsigned long epoch = jiffies;
    // K = cbrt(Wmax (1 - beta) / C) s with C = 0.4: cbrt(30 / 0.4) = 4.22 s.
    double K = std::cbrt(30.0 / 0.4);
    // 900 ticks are 9 s, so the run covers the flattening part before K = 4.22 s and the
    // steepening part after it. At t = 0 the curve gives 100 - 30 = 70, the starting window.
    for (int step = 0; step < 900; step++) {
        jiffies_64 = jiffies_64 + (1);
        // About a tenth of the window is acknowledged in each tick, enough ACKs for the window to
        // keep up with the curve.
        cubictcp_cong_avoid(sk, 0, tp->snd_cwnd / 10 + 1);
        double t = (double)(jiffies - epoch) / HZ;
        double w = 0.4 * std::pow(t - K, 3) + 100;
        if (step > 20 && step % 50 == 0) {
            EXPECT_NEAR((double)tp->snd_cwnd, w, 0.06 * w + 2) << "t=" << t;
        }
    }
    // K is stored in units of 1/1024 s, about 4318 here.
    EXPECT_NEAR((double)ca->bic_K / 1024, K, 0.05);
}

TEST_F(CubicConn, NoPreviousLossGrowsAtLeastOnePer20Acks)
{
    tcp_sock *tp = tcp_sk(sk);
    tp->snd_ssthresh = 10;
    tp->snd_cwnd = 1000;
    tp->is_cwnd_limited = 1;
    u32 start = tp->snd_cwnd;
    for (int i = 0; i < 2000; i++) {
        jiffies_64 = jiffies_64 + (1);
        cubictcp_cong_avoid(sk, 0, 1);
    }
    // One segment per 20 ACKs makes 100 for 2000; the 1 allows for an unfinished last step.
    EXPECT_GE(tp->snd_cwnd - start, 2000u / 20 - 1);
    bictcp *ca = (bictcp *)inet_csk_ca(sk);
    EXPECT_LE(ca->cnt, 20u);
    // The count is the ACKs needed for one more segment, so the minimum of 2 limits growth to half
    // a segment per ACK.
    EXPECT_GE(ca->cnt, 2u);
}

TEST(Reno, HalvesNeverBelowTwoAndGrows)
{
    Peer p;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    tcp_sock *tp = tcp_sk(sk);
    // Half the window rounded down, but at least 2: 3 gives 2 and not 1, 101 gives 50.
    for (auto [cwnd, want] : std::vector<std::pair<u32, u32>>{{3, 2}, {2, 2}, {1, 2}, {10, 5}, {101, 50}}) {
        tp->snd_cwnd = cwnd;
        EXPECT_EQ(tcp_reno_ssthresh(sk), want);
    }
    tp->snd_cwnd = 4;
    tp->snd_ssthresh = 6;
    tp->is_cwnd_limited = 1;
    tcp_reno_cong_avoid(sk, 0, 5); // slow start to 6, then one ACK of avoidance
    EXPECT_EQ(tp->snd_cwnd, 6u);
    for (int i = 0; i < 6; i++)
        tcp_reno_cong_avoid(sk, 0, 1);
    // Six ACKs fill a window of 6, which adds one segment. Even with the three ACKs left over from
    // slow start, 9 fall short of the 6 + 7 = 13 for a second step.
    EXPECT_EQ(tp->snd_cwnd, 7u);
    tp->prior_cwnd = 9;
    // Undo returns the window from before the reduction, since 9 is larger than the current 7.
    EXPECT_EQ(tcp_reno_undo_cwnd(sk), 9u);
}

// Goes through the shared registry in order: registration, the default, the allowed list,
// selection on a socket and the module hook. The steps depend on each other, and the last ones
// take back what later tests could trip over.
TEST(CongRegistry, RefusalsDefaultRestrictedAndModuleNames)
{
    Peer p;
    if (!tcp_ca_find("cubic"))
        cubictcp_register();
    static tcp_congestion_ops bad = {};
    strcpy(bad.name, "bad");
    bad.cong_avoid = tcp_reno_cong_avoid;
    EXPECT_EQ(tcp_register_congestion_control(&bad), -EINVAL) << "no ssthresh or undo";
    // A copy of Reno, so the clash is by name and not by address.
    static tcp_congestion_ops dup = tcp_reno;
    EXPECT_EQ(tcp_register_congestion_control(&dup), -EEXIST);
    // Static, because the registry and the socket refer to it by pointer. It provides cong_control
    // in place of cong_avoid, which is enough to register.
    static tcp_congestion_ops vegas = {};
    vegas.ssthresh = tcp_reno_ssthresh;
    vegas.undo_cwnd = tcp_reno_undo_cwnd;
    vegas.cong_control = [](struct sock *, const rate_sample *) {};
    strcpy(vegas.name, "slowpoke");
    ASSERT_EQ(tcp_register_congestion_control(&vegas), 0);
    EXPECT_NE(tcp_ca_get_key_by_name("slowpoke"), 0u);
    char buf[128];
    tcp_cong_available_list(buf, sizeof buf);
    EXPECT_STREQ(buf, "reno cubic slowpoke");
    ASSERT_EQ(tcp_cong_default_set("cubic"), 0);
    tcp_cong_allowed_list(buf, sizeof buf);
    // Making an algorithm the default also allows it to unprivileged users; one that is merely
    // registered, like slowpoke, stays restricted.
    EXPECT_STREQ(buf, "reno cubic");
    // Allocated only now, as a new socket takes the default of that moment.
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    EXPECT_STREQ(inet_csk(sk)->icsk_ca_ops->name, "cubic");
    // The last argument is the admin right: the same restricted name is refused without it and
    // accepted with it.
    EXPECT_EQ(tcp_cong_socket_select(sk, "slowpoke", false, false), -EPERM);
    EXPECT_EQ(tcp_cong_socket_select(sk, "slowpoke", false, true), 0);
    EXPECT_EQ(tcp_cong_allowed_set("reno nosuch"), -ENOENT);
    // The new list replaces the old one and adds nothing to it, so even reno is refused
    // afterwards.
    ASSERT_EQ(tcp_cong_allowed_set("slowpoke"), 0);
    EXPECT_EQ(tcp_cong_socket_select(sk, "reno", false, false), -EPERM) << "no longer allowed";
    static std::string asked;
    tcp_cong_request_module = [](const char *m) {
        asked = m;
        return -ENOENT;
    };
    // The third argument permits a module request. The hook is asked for the name with a tcp_
    // prefix, and as it loads nothing the selection ends with -ENOENT.
    EXPECT_EQ(tcp_cong_socket_select(sk, "missing", true, true), -ENOENT);
    EXPECT_EQ(asked, "tcp_missing");
    // The hook is global; left in place it would answer the requests of later tests.
    tcp_cong_request_module = nullptr;
    tcp_cong_allowed_set("reno cubic");
    // The socket must leave slowpoke before that is unregistered, as it still points to its
    // operations.
    tcp_cong_socket_select(sk, "reno", false, true);
    tcp_unregister_congestion_control(&vegas);
}

} // namespace
