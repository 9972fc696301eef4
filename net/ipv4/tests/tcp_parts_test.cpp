// Destination metrics, Fast Open, RACK and rate samples, the ULP registry,
// and the IPv4 glue tables (IPsec handlers, ESP-in-UDP, re-route key,
// congestion-program write rules).
#include "tcp_script.h"
#include <stddef.h>

#include <host_shim.h>
#include <kavro/errno.h>
#include <kavro/net/dst.h>
#include <kavro/net/ipv4_glue.h>
#include <kavro/poll.h>
#include <kavro/net/tcp_fastopen.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/net/tcp_rack.h>
#include <uapi/kavro/tcp.h>

using namespace tcptest;

namespace {

// Fixture for the destination metrics cache. The cache belongs to the shared init_net and some
// tests push jiffies_64 an hour ahead, so entries and clock are both put back after a test;
// otherwise the next one would find old entries for the same address pairs.
class Metrics : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before the assertion: TearDown also runs when SetUp fails, and it must have a
        // valid clock to restore.
        saved = jiffies_64;
        ASSERT_EQ(tcp_metrics_init(0), 0); // one chain: every entry collides
    }
    void TearDown() override
    {
        tcp_metrics_flush_all();
        jiffies_64 = saved;
    }
    u64 saved;
};

TEST_F(Metrics, HashLogFromMemoryAndBootParameter)
{
    // 131072 is 2^17, the edge between two table sizes: one less gives half the chains. A boot
    // parameter beats the memory size and is rounded up to a power of two, so 1000 and 1024 both
    // give 10 (1024 chains), and 1 gives a single chain.
    EXPECT_EQ(tcp_metrics_hash_log(131072, nullptr), 14);
    EXPECT_EQ(tcp_metrics_hash_log(131071, nullptr), 13);
    EXPECT_EQ(tcp_metrics_hash_log(1, "1"), 0);
    EXPECT_EQ(tcp_metrics_hash_log(1, "1000"), 10);
    EXPECT_EQ(tcp_metrics_hash_log(1, "1024"), 10);
    tcpm_addr a = {};
    a.family = 2;
    a.addr[0] = 10;
    for (unsigned log : {1u, 8u, 14u}) {
        // The hash serves as a chain index, so it must stay below the number of chains: with a log
        // of 1 the results allowed are 0 and 1.
        EXPECT_LT(tcp_metrics_hash(&init_net, &a, log), 1u << log);
    }
}

TEST_F(Metrics, SixthDestinationInAChainReusesTheOldestWithFastOpenCleared)
{
    tcp_metrics_route rt = {.rtt_ms = 10};
    tcp_metrics_block *first = nullptr;
    for (u32 d = 1; d <= 5; d++) {
        tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 1, d, &rt, true);
        ASSERT_NE(tm, nullptr);
        // Stamps run from jiffies + 1 to jiffies + 5, so the blocks have distinct ages and the
        // choice of the one to recycle is certain.
        tm->tcpm_stamp = jiffies + d; // d = 1 the oldest
        if (d == 1) {
            first = tm;
            // Nonzero Fast Open values go into the block that will be recycled, so that the checks
            // below can tell a cleared field from one that was never set.
            tm->tcpm_fastopen.mss = 1200;
            tm->tcpm_fastopen.cookie.len = 8;
        }
    }
    EXPECT_EQ(tcp_metrics_count(&init_net), 5);
    // With a single chain the five entries already share it, so creating a sixth takes over the
    // block with the smallest stamp instead of allocating. That is why the pointer equals first
    // and the count stays at 5.
    tcp_metrics_block *sixth = tcp_get_metrics_v4(&init_net, 1, 6, &rt, true);
    EXPECT_EQ(sixth, first);
    EXPECT_EQ(tcp_metrics_count(&init_net), 5);
    EXPECT_EQ(sixth->tcpm_fastopen.mss, 0);
    EXPECT_EQ(sixth->tcpm_fastopen.cookie.len, 0);
    // A lookup that may not create: destination 1 is gone, because its block now describes
    // destination 6. The cached data of one peer must not be handed to another.
    EXPECT_EQ(tcp_get_metrics_v4(&init_net, 1, 1, &rt, false), nullptr);
}

TEST_F(Metrics, RouteRefillStoresEighthsOfMicrosecondsAndReportsUsAndMs)
{
    tcp_metrics_route rt = {.rtt_ms = 25, .rttvar_ms = 0, .ssthresh = 30, .cwnd = 0, .reordering = 7};
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 1, 2, &rt, true);
    ASSERT_NE(tm, nullptr);
    // Times from the route are in milliseconds and are stored in eighths of a microsecond: 25 ms =
    // 25000 µs = 200000 eighths, which is 25 * 8000.
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 25u * 8000);
    tm->tcpm_vals[TCP_METRIC_RTTVAR] = 4000; // half a millisecond
    tcp_metrics_attr a[16];
    unsigned n = tcp_metrics_fill_vals(tm, a, 16);
    // RTT and RTTVAR each yield two attributes, one in µs and one in ms, and the slow-start
    // threshold and the reordering one each. The congestion window is 0 and yields none, so 2 + 2
    // + 1 + 1 = 6. The 4000 eighths of RTTVAR are 500 µs, which would round down to 0 ms and is
    // reported as 1.
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(a[0].type, TCP_METRIC_ATTR_RTT_US);
    EXPECT_EQ(a[0].value, 25000u);
    EXPECT_EQ(a[1].type, TCP_METRIC_ATTR_RTT_MS);
    EXPECT_EQ(a[1].value, 25u);
    EXPECT_EQ(a[2].type, TCP_METRIC_ATTR_RTTVAR_US);
    EXPECT_EQ(a[2].value, 500u);
    EXPECT_EQ(a[3].type, TCP_METRIC_ATTR_RTTVAR_MS);
    EXPECT_EQ(a[3].value, 1u) << "at least 1";
    EXPECT_EQ(a[4].type, TCP_METRIC_ATTR_SSTHRESH);
    EXPECT_EQ(a[5].type, TCP_METRIC_ATTR_REORDERING);
    EXPECT_EQ(a[5].value, 7u);
}

TEST_F(Metrics, RefreshedAfterAnHour)
{
    tcp_metrics_route rt = {.rtt_ms = 5};
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 1, 2, &rt, true);
    tm->tcpm_fastopen.mss = 1000;
    tcp_metrics_route rt2 = {.rtt_ms = 9};
    // One hour at 100 jiffies a second is 360000. At exactly that age the entry still counts as
    // fresh; one jiffy more makes the next lookup reload it from the route. The lookups pass false
    // for create, so refreshing does not depend on that argument.
    jiffies_64 = jiffies_64 + (360000);
    tcp_get_metrics_v4(&init_net, 1, 2, &rt2, false);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 5u * 8000) << "not yet an hour";
    jiffies_64 = jiffies_64 + (1);
    tcp_get_metrics_v4(&init_net, 1, 2, &rt2, false);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 9u * 8000);
    EXPECT_EQ(tm->tcpm_fastopen.mss, 1000) << "Fast Open data kept on refresh";
}

TEST_F(Metrics, InitFromCachedRttAndUpdateFormulas)
{
    Peer p;
    // Making the Peer resets the tables that SetUp had prepared, so the cache is set up once more
    // before the first lookup.
    tcp_metrics_init(0);
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    inet_sk(sk)->inet_saddr = 1;
    inet_sk(sk)->inet_daddr = 2;
    tcp_metrics_route rt = {};
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 1, 2, &rt, true);
    tm->tcpm_vals[TCP_METRIC_RTT] = 400000;
    tcp_sk(sk)->srtt_us = 1000;
    tcp_init_metrics_route(sk, &rt);
    // 400000 eighths of µs = 5 jiffies; RTO = 5 + max(10, 20).
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 25u);
    // A locked minimum of 50 ms is 5 jiffies and takes the place of the usual 20 in the maximum.
    // The lower bound of 10 then wins: 5 + max(10, 5) = 15 jiffies.
    rt.rto_min_locked = true;
    rt.rto_min_ms = 50;
    tcp_init_metrics_route(sk, &rt);
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 5u + 10u);

    // No sample and nothing cached: 3 s.
    tm->tcpm_vals[TCP_METRIC_RTT] = 0;
    tcp_sk(sk)->srtt_us = 0;
    tcp_init_metrics_route(sk, &rt);
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 300u);

    // Update: a smaller socket estimate replaces the cache; a larger one
    // moves it by an eighth.
    tcp_sock *tp = tcp_sk(sk);
    // The cached RTT is now above the socket's 40000, so it moves down by an eighth of the
    // difference: 80000 - 40000 / 8 = 75000. A single quick connection thus shifts the cache a
    // little without replacing it.
    tm->tcpm_vals[TCP_METRIC_RTT] = 80000;
    tp->srtt_us = 40000;
    tp->mdev_us = 1000;
    tp->snd_ssthresh = 20;
    tp->snd_cwnd = 30;
    inet_csk(sk)->icsk_ca_state = TCP_CA_Open;
    tcp_update_metrics_route(sk, &rt);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 80000u - 40000u / 8);
    // The deviation is half of the 40000 by which the two RTT values differ, far above the
    // socket's own mdev_us of 1000.
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTTVAR], 20000u);
    // The window is averaged with the cached one, which was still 0: (0 + 30) / 2 = 15.
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 15u);
    // Now the cached value lies below the socket's 40000, and the socket's estimate is taken over
    // whole: an RTT that is too low would cause early retransmissions, so a rise is learned at
    // once.
    tm->tcpm_vals[TCP_METRIC_RTT] = 10000;
    tcp_update_metrics_route(sk, &rt);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 40000u);
    // A connection that backed off clears the cached RTT.
    inet_csk(sk)->icsk_backoff = 1;
    tcp_update_metrics_route(sk, &rt);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 0u);
    // A peer counts as proven by its cached RTT, so clearing the RTT also takes that standing
    // away.
    EXPECT_FALSE(tcp_peer_is_proven(&init_net, 1, 2));
}

// A connection's end teaches the cache through the socket's own route:
// none without a route; with one, the entry takes the smoothed RTT and
// the route's metrics and locks (a locked window stays the route's).
TEST_F(Metrics, ConnectionEndLearnsThroughTheSocketsRoute)
{
    Peer p;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    inet_sk(sk)->inet_saddr = 1;
    inet_sk(sk)->inet_daddr = 2;
    tcp_sk(sk)->srtt_us = 8000;
    tcp_sk(sk)->mdev_us = 4000;
    tcp_sk(sk)->snd_cwnd = 20;
    // The socket has no cached route yet, so this call must leave the cache untouched. The lookup
    // below passes false for create, or it would make the very entry it checks for.
    tcp_update_metrics(sk);
    tcp_metrics_route none = {};
    EXPECT_EQ(tcp_get_metrics_v4(&init_net, 1, 2, &none, false), nullptr) << "no route, no entry";

    dst_entry dst = {};
    dst_metric_set(&dst, RTAX_CWND, 7);
    dst_metric_set(&dst, RTAX_RTO_MIN, 50);
    // The lock word has one bit per route metric, at the index of that metric in the RTAX
    // numbering.
    dst_metric_set(&dst, RTAX_LOCK, (1u << RTAX_CWND) | (1u << RTAX_RTO_MIN));
    tcp_metrics_route rt;
    tcp_metrics_route_of_dst(&dst, &rt);
    EXPECT_EQ(rt.cwnd, 7u);
    // The lock bits are translated from the RTAX numbering to the TCP_METRIC one. The lock on the
    // minimum RTO does not appear here, because it is carried in a flag of its own,
    // rto_min_locked.
    EXPECT_EQ(rt.locks, 1u << TCP_METRIC_CWND);
    EXPECT_TRUE(rt.rto_min_locked);
    EXPECT_EQ(rt.rto_min_ms, 50u);

    // dst lives on this function's stack while the socket stays with p, so the pointer has to be
    // cleared again before the test returns, as its last line does.
    inet_sk(sk)->sk_dst_cache = &dst;
    tcp_update_metrics(sk);
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 1, 2, &rt, false);
    ASSERT_NE(tm, nullptr);
    // A new entry has no RTT of its own, so the socket's 8000 is stored whole. The window stays at
    // the route's 7 instead of moving towards the socket's 20.
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_RTT], 8000u);
    EXPECT_EQ(tm->tcpm_vals[TCP_METRIC_CWND], 7u) << "locked by the route";
    // The next connection to the destination starts from the cache.
    tcp_sk(sk)->srtt_us = 0;
    tm->tcpm_vals[TCP_METRIC_RTT] = 400000;
    tcp_init_metrics(sk);
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 5u + 10u) << "crtt 5 + max(10, the route's locked 50 ms)";
    inet_sk(sk)->sk_dst_cache = nullptr;
}

TEST_F(Metrics, DeleteFlushesOrFailsWithEsrch)
{
    tcp_metrics_route rt = {.rtt_ms = 1};
    tcp_get_metrics_v4(&init_net, 1, 2, &rt, true);
    tcp_get_metrics_v4(&init_net, 3, 2, &rt, true);
    tcp_get_metrics_v4(&init_net, 1, 4, &rt, true);
    u32 d = 9;
    EXPECT_EQ(tcp_metrics_del_v4(&init_net, &d, nullptr), -ESRCH);
    d = 2;
    // Two entries lead to destination 2, from sources 1 and 3. Giving the source limits the
    // deletion to one of them, so 2 of the 3 entries remain. With neither address the call empties
    // the cache and reports success.
    u32 s = 3;
    EXPECT_EQ(tcp_metrics_del_v4(&init_net, &d, &s), 0);
    EXPECT_EQ(tcp_metrics_count(&init_net), 2);
    EXPECT_EQ(tcp_metrics_del_v4(&init_net, nullptr, nullptr), 0);
    EXPECT_EQ(tcp_metrics_count(&init_net), 0);
}

TEST(FastOpen, GetKeysOwnSocketOnlyNamespaceKeyToAdmin)
{
    Peer p;
    u8 key[16] = {1, 2, 3};
    ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, key, nullptr), 0);
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    u8 out[32];
    // The length goes in as the room in the buffer and comes back as the bytes written, so it is
    // set anew before each read.
    unsigned len = sizeof out;
    // The last argument says whether the caller has administrator rights. The socket has no key of
    // its own yet, so the read falls back to the namespace's key, which is shown to administrators
    // alone.
    EXPECT_EQ(tcp_getsockopt_value(sk, TCP_FASTOPEN_KEY, out, &len, false), -EPERM);
    len = sizeof out;
    ASSERT_EQ(tcp_getsockopt_value(sk, TCP_FASTOPEN_KEY, out, &len, true), 0);
    EXPECT_EQ(len, 16u);
    EXPECT_EQ(memcmp(out, key, 16), 0);
    u8 own[32];
    // 32 bytes are two 16-byte keys, a primary and a backup. Once the socket has its own, they can
    // be read back without administrator rights, since they reveal nothing about the namespace.
    memset(own, 0x5a, sizeof own);
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_FASTOPEN_KEY, own, 32, false), 0);
    len = sizeof out;
    ASSERT_EQ(tcp_getsockopt_value(sk, TCP_FASTOPEN_KEY, out, &len, false), 0);
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(memcmp(out, own, 32), 0);
    // A length of 20 is neither one key (16) nor two (32).
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_FASTOPEN_KEY, own, 20, false), -EINVAL);
}

TEST(FastOpen, ServerCookiesPrimaryBackupAndRequests)
{
    Peer p;
    u8 k1[16] = {1}, k2[16] = {2};
    ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, k2, nullptr), 0);
    // The expected cookies are generated directly from the raw keys, from the client's address and
    // then the server's, so that the replies of the server code can be compared byte for byte.
    tcp_fastopen_context old;
    memcpy(&old.key[0], k2, 16);
    tcp_fastopen_cookie old_cookie;
    tcp_fastopen_cookie_gen_v4(&old.key[0], REMOTE_ADDR, LOCAL_ADDR, &old_cookie);
    // Key rotation: k1 primary, k2 backup.
    ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, k1, k2), 0);
    tcp_fastopen_context cur;
    memcpy(&cur.key[0], k1, 16);
    tcp_fastopen_cookie fresh;
    tcp_fastopen_cookie_gen_v4(&cur.key[0], REMOTE_ADDR, LOCAL_ADDR, &fresh);

    tcp_fastopen_server_in in = {};
    in.sysctl_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
    in.syn_has_data = true;
    in.saddr = REMOTE_ADDR;
    in.daddr = LOCAL_ADDR;
    // The fields are the pending requests, the limit, and whether the oldest reset request has
    // expired. Here the queue is empty with room for 4, so the cookie alone decides.
    tcp_fastopen_queue q = {0, 4, false};
    tcp_fastopen_cookie reply;

    // Counters add up over the whole run, so tests note the value first and compare the growth.
    unsigned long alt = tcp_net(&init_net)->mib[TCPEXT_TCPFASTOPENPASSIVEALTKEY];
    in.foc = &old_cookie;
    EXPECT_TRUE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    ASSERT_EQ(reply.len, 8);
    EXPECT_EQ(memcmp(reply.val, fresh.val, 8), 0) << "a backup-key cookie is answered with the primary's";
    EXPECT_EQ(tcp_net(&init_net)->mib[TCPEXT_TCPFASTOPENPASSIVEALTKEY], alt + 1);

    in.foc = &fresh;
    EXPECT_TRUE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    // A reply length of -1 means that no cookie option is sent: the client already holds the one
    // made with the primary key.
    EXPECT_EQ(reply.len, -1);

    tcp_fastopen_cookie bad = fresh;
    bad.val[0] ^= 1;
    in.foc = &bad;
    EXPECT_FALSE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    EXPECT_EQ(memcmp(reply.val, fresh.val, 8), 0) << "the valid cookie comes back";

    tcp_fastopen_cookie req = {};
    // Length 0 is a request for a cookie, unlike -1, which stands for no option at all. The data
    // is refused but an 8-byte cookie is given.
    req.len = 0;
    in.foc = &req;
    EXPECT_FALSE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    EXPECT_EQ(reply.len, 8);

    in.sysctl_fastopen = TFO_CLIENT_ENABLE;
    in.foc = &fresh;
    EXPECT_FALSE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply)) << "server side off";

    // The queue: full, with the oldest not yet expired.
    in.sysctl_fastopen = TFO_SERVER_ENABLE;
    q = {4, 4, false};
    EXPECT_FALSE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    // With the queue at its limit of 4, an expired entry can be replaced and the request is
    // accepted. A limit of 0, tried next, refuses even when nothing is pending.
    q = {4, 4, true};
    EXPECT_TRUE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
    q = {0, 0, false};
    EXPECT_FALSE(tcp_try_fastopen_decide(&init_net, &in, &q, &reply));
}

// The Fast Open cookie option (kind 34) of captured options: its length
// (-1: none) and value.
int fastopen_option(const Seg &s, std::string *val = nullptr)
{
    // Walks the options by kind: 0 ends the list, 1 is a single padding byte, and the others carry
    // a length that counts their own two leading bytes. A cookie option of {34, 10, 8 bytes} gives
    // 8, and the bare request {34, 2} gives 0.
    const std::vector<u8> &o = s.opts;
    for (size_t i = 0; i < o.size();) {
        if (o[i] == 0)
            break;
        if (o[i] == 1) {
            i++;
            continue;
        }
        // A missing length byte ends the walk, and so does a length below 2: with a length of 0
        // the index would not move and the loop would not end.
        if (i + 1 >= o.size() || o[i + 1] < 2)
            break;
        if (o[i] == TCPOPT_FASTOPEN) {
            if (val)
                val->assign((const char *)&o[i + 2], o[i + 1] - 2u);
            return o[i + 1] - 2;
        }
        i += o[i + 1];
    }
    return -1;
}

// Builds a cookie option. The length byte includes the kind and itself, so an 8-byte cookie is
// written with 10.
std::vector<u8> opt_cookie(const u8 *val, u8 len)
{
    std::vector<u8> o = {TCPOPT_FASTOPEN, (u8)(2 + len)};
    o.insert(o.end(), val, val + len);
    return o;
}

// Reads one counter of the namespace. Tests compare it before and after a step, because it keeps
// growing from test to test.
unsigned long ext(int id) { return tcp_net(&init_net)->mib[id]; }

// Fixture for whole Fast Open connections through the scripted peer. SetUp turns on both the
// client and the server side and fixes the namespace key, which makes the cookie for the test's
// address pair known beforehand; tests can then present it, damage it or look for it in replies.
class FastOpenConn : public ::testing::Test {
protected:
    void SetUp() override
    {
        tcp_settings(&init_net)->sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_SERVER_ENABLE;
        u8 key[16] = {7, 7, 7};
        ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, key, nullptr), 0);
        tcp_fastopen_context ctx;
        memcpy(&ctx.key[0], key, 16);
        tcp_fastopen_cookie_gen_v4(&ctx.key[0], REMOTE_ADDR, LOCAL_ADDR, &cookie);
    }
    void TearDown() override { tcp_settings(&init_net)->sysctl_tcp_fastopen = 1; }
    Peer p; // made before SetUp, which its table reset would undo
    // A SYN from port rport with the given options and data.
    Seg syn(u32 rseq, std::vector<u8> opts, std::string data)
    {
        Seg s;
        s.flags = TCPHDR_SYN;
        s.seq = rseq;
        // The caller's options go last, after the usual ones, so a cookie option is found only by
        // walking past the others.
        s.opts = cat({opt_mss(1460), opt_sack_perm(), opt_ws(7), opts});
        s.data = std::move(data);
        return s;
    }
    tcp_fastopen_cookie cookie;
};

TEST_F(FastOpenConn, ServerTakesSynDataOnlyWithAValidCookie)
{
    struct sock *l = p.listener();
    // Room for four pending requests, so the first three SYNs below are judged by their cookies
    // and not by the queue.
    tcp_sk(l)->fastopen_qlen_max = 4;

    // Asking for a cookie: an ordinary SYN-ACK that carries one and does
    // not acknowledge the data.
    unsigned long reqd = ext(TCPEXT_TCPFASTOPENCOOKIEREQD);
    // The option {34, 2} has no value and so asks for a cookie. The SYN takes up sequence number
    // 1000, and an ACK of 1001 covers it but none of the 5 bytes of data.
    p.in(syn(1000, {TCPOPT_FASTOPEN, 2}, "early"), 40001);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
    EXPECT_EQ(out[0].ack, 1001u) << "the data waits for the handshake";
    std::string got;
    ASSERT_EQ(fastopen_option(out[0], &got), 8);
    EXPECT_EQ(got, std::string((const char *)cookie.val, 8));
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENCOOKIEREQD), reqd + 1);
    int err;
    EXPECT_EQ(tcp_accept(l, &err), nullptr);

    // A wrong cookie: the same, and the valid cookie comes back.
    unsigned long fail = ext(TCPEXT_TCPFASTOPENPASSIVEFAIL);
    u8 bad[8];
    memcpy(bad, cookie.val, 8);
    // One flipped bit is enough to make the cookie invalid while it keeps its correct length.
    bad[3] ^= 0x40;
    p.in(syn(2000, opt_cookie(bad, 8), "early"), 40002);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 2001u);
    EXPECT_EQ(fastopen_option(out[0]), 8);
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENPASSIVEFAIL), fail + 1);

    // The valid cookie: a child that can be accepted and read at once,
    // its SYN-ACK acknowledging the data.
    unsigned long passive = ext(TCPEXT_TCPFASTOPENPASSIVE);
    // The acknowledgement covers the SYN and the 5 bytes of "hello": 3000 + 1 + 5 = 3006.
    p.in(syn(3000, opt_cookie(cookie.val, 8), "hello"), 40003);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
    EXPECT_EQ(out[0].ack, 3006u);
    EXPECT_EQ(fastopen_option(out[0]), -1) << "a primary-key cookie needs no new one";
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENPASSIVE), passive + 1);
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 1);
    struct sock *child = tcp_accept(l, &err);
    ASSERT_NE(child, nullptr);
    p.watch(child);
    // The child is accepted while its handshake is still open. It holds its place in the
    // listener's Fast Open queue, and its data can be read, but it is not yet established.
    EXPECT_EQ(child->sk_state, TCP_SYN_RECV);
    EXPECT_TRUE(tcp_poll_mask(child) & POLLIN);
    char buf[16] = {};
    EXPECT_EQ(tcp_recv_data(child, buf, sizeof buf, false), 5);
    EXPECT_STREQ(buf, "hello");

    // Without the last ACK the child sends its SYN-ACK again after 1 s.
    EXPECT_TRUE(p.take().empty()) << "reading sends nothing before the handshake ends";
    p.advance(100);
    out = p.take();
    // The two ordinary requests from ports 40001 and 40002 are still waiting too and may repeat
    // their own SYN-ACKs, so only segments to the child's port are kept.
    out.erase(std::remove_if(out.begin(), out.end(), [](const Seg &s) { return s.dport != 40003; }), out.end());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
    EXPECT_EQ(out[0].ack, 3006u);

    // The handshake ends: established, out of the Fast Open queue.
    Seg ack;
    ack.flags = TCPHDR_ACK;
    // The client's next sequence number is 3006, after its SYN and its 5 bytes, and it
    // acknowledges the SYN of the child's SYN-ACK.
    ack.seq = 3006;
    ack.ack = out[0].seq + 1;
    p.in(ack, 40003);
    EXPECT_EQ(child->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 0);
    // The child was already queued when its SYN arrived. The end of the handshake must not queue
    // it a second time, or the application would accept the same connection twice.
    EXPECT_EQ(tcp_accept(l, &err), nullptr) << "queued once";
    // An extra reference is taken before the close, so that the listener does not vanish while p
    // still refers to it.
    sock_hold(l);
    tcp_close(l, 0); // the pending requests go with the listener
}

TEST_F(FastOpenConn, ServerQueueLimitAndListenerKeys)
{
    struct sock *l = p.listener();
    tcp_sk(l)->fastopen_qlen_max = 1;
    p.in(syn(1000, opt_cookie(cookie.val, 8), "a"), 40001);
    // 1000 + 1 for the SYN + 1 byte of data. This child now fills the queue of one, so the next
    // SYN is turned down although its cookie is valid.
    EXPECT_EQ(p.take().at(0).ack, 1002u);
    unsigned long over = ext(TCPEXT_TCPFASTOPENLISTENOVERFLOW);
    p.in(syn(2000, opt_cookie(cookie.val, 8), "b"), 40002);
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 2001u) << "the queue is full: an ordinary handshake";
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENLISTENOVERFLOW), over + 1);

    // The listener's own key replaces the namespace's.
    u8 own[16] = {9};
    ASSERT_EQ(tcp_setsockopt_value(l, TCP_FASTOPEN_KEY, own, 16, false), 0);
    // The limit is raised so that the refusal below can come from the key alone and not from the
    // full queue.
    tcp_sk(l)->fastopen_qlen_max = 4;
    p.in(syn(3000, opt_cookie(cookie.val, 8), "c"), 40003);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, 3001u) << "the namespace's cookie no longer works";
    tcp_fastopen_context ctx;
    memcpy(&ctx.key[0], own, 16);
    tcp_fastopen_cookie mine;
    // The cookie that the server should now hand out, computed from the listener's own key; the
    // refused client learns it from the SYN-ACK and can use it next time.
    tcp_fastopen_cookie_gen_v4(&ctx.key[0], REMOTE_ADDR, LOCAL_ADDR, &mine);
    std::string got;
    ASSERT_EQ(fastopen_option(out[0], &got), 8);
    EXPECT_EQ(got, std::string((const char *)mine.val, 8));
    int err;
    // Accepts until nothing is left and closes the children, because closing them is what gives
    // their places in the queue back.
    for (struct sock *c; (c = tcp_accept(l, &err));) {
        p.watch(c);
        tcp_done(c);
    }
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 0) << "a closed child leaves the queue";
    sock_hold(l);
    tcp_close(l, 0);
}

// A client whose first send gives the SYN its data; with data_first the
// data comes before the addresses, as a send with MSG_FASTOPEN does.
struct sock *fastopen_client(Peer &p, const char *data, bool data_first = false)
{
    // Giving the data before the addresses means that no cookie can be looked up at that point;
    // the choice of what the SYN carries has to wait for the connect. Both orders must lead to the
    // same SYN.
    struct sock *sk = tcp_sock_alloc(&init_net);
    if (data_first) {
        EXPECT_EQ(tcp_fastopen_request_data(sk, data, (unsigned)strlen(data)), (int)strlen(data));
    }
    inet_sock *inet = inet_sk(sk);
    inet->inet_saddr = inet->inet_rcv_saddr = LOCAL_ADDR;
    inet->inet_sport = cpu_to_be16(LOCAL_PORT);
    inet->inet_daddr = REMOTE_ADDR;
    inet->inet_dport = cpu_to_be16(REMOTE_PORT);
    inet_csk(sk)->icsk_af_ops = p.ops;
    p.watch(sk);
    if (!data_first) {
        EXPECT_EQ(tcp_fastopen_request_data(sk, data, (unsigned)strlen(data)), (int)strlen(data));
    }
    EXPECT_EQ(tcp_connect(sk), 0);
    return sk;
}

Seg synack(u32 seq, u32 ack, std::vector<u8> opts = {})
{
    Seg s;
    s.flags = TCPHDR_SYN | TCPHDR_ACK;
    s.seq = seq;
    s.ack = ack;
    s.opts = cat({opt_mss(1460), opts});
    return s;
}

TEST_F(FastOpenConn, ClientLearnsTheCookieThenSendsDataOnTheSyn)
{
    // No cookie yet: the SYN asks for one, the data follows the handshake.
    struct sock *a = fastopen_client(p, "first");
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN);
    // An option with no value, so the client asks for a cookie and keeps its data back: without
    // one the server would not take it.
    EXPECT_EQ(fastopen_option(out[0]), 0);
    EXPECT_TRUE(out[0].data.empty());
    u32 iss = out[0].seq;
    p.in(synack(5000, iss + 1, opt_cookie(cookie.val, 8)));
    EXPECT_EQ(a->sk_state, TCP_ESTABLISHED);
    out = p.take();
    ASSERT_GE(out.size(), 1u);
    EXPECT_EQ(out[0].seq, iss + 1);
    EXPECT_EQ(out[0].data, "first");
    u16 mss = 0;
    tcp_fastopen_cookie cached;
    // The cookie of the SYN-ACK went into the per-destination cache, where later sockets with the
    // same address pair find it.
    tcp_fastopen_cache_get(a, &mss, &cached);
    ASSERT_EQ(cached.len, 8);
    EXPECT_EQ(memcmp(cached.val, cookie.val, 8), 0);

    // With the cached cookie the data rides on the SYN; the SYN-ACK that
    // takes it counts an active open with data.
    tcp_done(a);
    unsigned long active = ext(TCPEXT_TCPFASTOPENACTIVE);
    // The clients in this test use the same addresses and ports, so the previous one is finished
    // before the next starts.
    struct sock *b = fastopen_client(p, "second", true);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN);
    EXPECT_EQ(out[0].data, "second");
    std::string got;
    ASSERT_EQ(fastopen_option(out[0], &got), 8);
    EXPECT_EQ(got, std::string((const char *)cookie.val, 8));
    iss = out[0].seq;
    // The acknowledgement covers the SYN and the 6 bytes of "second", so the client has nothing
    // left to send.
    p.in(synack(6000, iss + 1 + 6));
    EXPECT_EQ(b->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENACTIVE), active + 1);
    EXPECT_TRUE(tcp_sk(b)->syn_data_acked);
    for (const Seg &s : p.take())
        EXPECT_TRUE(s.data.empty()) << "nothing is sent again";
    tcp_done(b);

    // A server that takes the SYN only: the data goes again as data.
    struct sock *c = fastopen_client(p, "third");
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "third");
    iss = out[0].seq;
    // This acknowledges the SYN and none of the data, so the 5 bytes must be sent again from iss +
    // 1, in a segment without the SYN flag.
    p.in(synack(7000, iss + 1));
    EXPECT_EQ(c->sk_state, TCP_ESTABLISHED);
    out = p.take();
    bool resent = false;
    for (const Seg &s : out)
        resent |= s.seq == iss + 1 && s.data == "third" && !(s.flags & TCPHDR_SYN);
    EXPECT_TRUE(resent);
    tcp_done(c);
}

TEST_F(FastOpenConn, ClientOffOrPausedSendsNoData)
{
    tcp_settings(&init_net)->sysctl_tcp_fastopen = TFO_SERVER_ENABLE;
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    EXPECT_EQ(tcp_fastopen_request_data(sk, "x", 1), -EOPNOTSUPP);

    // The black-hole pause: no cookie option, no data.
    tcp_settings(&init_net)->sysctl_tcp_fastopen = TFO_CLIENT_ENABLE | TFO_CLIENT_NO_COOKIE;
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 3600;
    tcp_net(&init_net)->tfo_disable_count = 1;
    tcp_net(&init_net)->tfo_last_event = jiffies;
    struct sock *c = fastopen_client(p, "paused");
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].data.empty());
    EXPECT_EQ(fastopen_option(out[0]), -1);
    tcp_done(c);

    // Without the pause and with no cookie needed, the data goes at once.
    tcp_net(&init_net)->tfo_disable_count = 0;
    c = fastopen_client(p, "nocookie");
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "nocookie");
    EXPECT_EQ(fastopen_option(out[0]), -1);
    tcp_done(c);
    // TearDown puts back the Fast Open mode but not this time-out, so the test clears it itself.
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 0;
}

// A Fast Open child reset before its handshake ends keeps its place in
// the listener's queue until its time is up: the next Fast Open SYN gets
// an ordinary handshake meanwhile, and takes the place afterwards.
TEST_F(FastOpenConn, ResetChildKeepsItsPlaceUntilItsTimeIsUp)
{
    struct sock *l = p.listener();
    tcp_sk(l)->fastopen_qlen_max = 1;
    p.in(syn(1000, opt_cookie(cookie.val, 8), "a"), 40001);
    EXPECT_EQ(p.take().at(0).ack, 1002u) << "the SYN's data is taken";
    Seg rst;
    rst.flags = TCPHDR_RST;
    // Exactly the next sequence number the child expects, after the SYN (1000) and one byte of
    // data, so the reset is accepted.
    rst.seq = 1002;
    p.in(rst, 40001);
    // Holding the place limits what a client can gain by opening and resetting in quick
    // succession: a reset does not free room for the next request at once.
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 1) << "the reset child keeps its place";

    unsigned long over = ext(TCPEXT_TCPFASTOPENLISTENOVERFLOW);
    p.in(syn(2000, opt_cookie(cookie.val, 8), "b"), 40002);
    EXPECT_EQ(p.take().at(0).ack, 2001u) << "the queue is full: an ordinary handshake";
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENLISTENOVERFLOW), over + 1);

    p.advance(TCP_FASTOPEN_RST_HOLD);
    p.take(); // the other request's SYN-ACKs
    p.in(syn(3000, opt_cookie(cookie.val, 8), "c"), 40003);
    EXPECT_EQ(p.take().at(0).ack, 3002u) << "the expired place is taken over";
    // Still 1 and not 2: the new child replaced the expired entry instead of being added to it.
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 1);
    int err;
    for (struct sock *c; (c = tcp_accept(l, &err));) {
        p.watch(c);
        tcp_done(c);
    }
    EXPECT_EQ(tcp_sk(l)->fastopen_qlen, 0) << "a child closed without a reset leaves at once";
    sock_hold(l);
    tcp_close(l, 0);
}

// A Fast Open connect deferred until the first write is a connection under
// way: writable so that the write comes, neither readable nor hung up,
// and a read finds nothing yet rather than the end of the stream.
TEST_F(FastOpenConn, DeferredConnectIsUnderWayNotClosed)
{
    // A helper socket that only supplies the address pair under which the cookie is cached. The
    // cached cookie outlives it, as the connect below shows.
    struct sock *tmp = tcp_sock_alloc(&init_net);
    inet_sk(tmp)->inet_saddr = LOCAL_ADDR;
    inet_sk(tmp)->inet_daddr = REMOTE_ADDR;
    tcp_fastopen_cache_set(tmp, 1460, &cookie, false, 0);
    sock_put(tmp);
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    inet_sk(sk)->inet_saddr = LOCAL_ADDR;
    inet_sk(sk)->inet_daddr = REMOTE_ADDR;
    int one = 1;
    ASSERT_EQ(tcp_setsockopt_value(sk, TCP_FASTOPEN_CONNECT, &one, sizeof one, false), 0);
    bool defer = false;
    ASSERT_EQ(tcp_fastopen_defer_connect(sk, &defer), 0);
    ASSERT_TRUE(defer) << "a cached cookie defers the SYN";
    // An exact comparison, so it also shows that no readable, hang-up or error bit is set. A
    // caller waiting for writability must wake up, since its write is what sends the SYN.
    EXPECT_EQ(tcp_poll_mask(sk), (unsigned)(POLLOUT | POLLWRNORM));
    char buf[4];
    // A result of 0 would tell the reader that the stream has ended; -EAGAIN says that nothing has
    // come yet.
    EXPECT_EQ(tcp_recv_data(sk, buf, sizeof buf, false), -EAGAIN);
    EXPECT_TRUE(p.take().empty()) << "no SYN before the write";
}

TEST_F(FastOpenConn, UnansweredSynDataGoesAgainWithoutItsDataAndCountsABlackHole)
{
    struct sock *tmp = tcp_sock_alloc(&init_net);
    inet_sk(tmp)->inet_saddr = LOCAL_ADDR;
    inet_sk(tmp)->inet_daddr = REMOTE_ADDR;
    tcp_fastopen_cache_set(tmp, 1460, &cookie, false, 0);
    sock_put(tmp);
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 3600;
    unsigned long bh = ext(TCPEXT_TCPFASTOPENBLACKHOLE), fail = ext(TCPEXT_TCPFASTOPENACTIVEFAIL);

    struct sock *c = fastopen_client(p, "lost");
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "lost");
    u32 iss = out[0].seq;
    // The first time-out comes after 1 s (100 jiffies) and then doubles, to 200 and 400. The SYN
    // keeps its sequence number but drops the data, in case something on the path discards SYNs
    // that carry it.
    p.advance(100);
    out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCPHDR_SYN);
    EXPECT_EQ(out[0].seq, iss);
    EXPECT_TRUE(out[0].data.empty()) << "the retransmitted SYN goes without the data";
    p.advance(200 + 400); // the third time-out: two retransmissions unanswered
    EXPECT_EQ(p.take().size(), 2u);
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENBLACKHOLE), bh + 1);
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENACTIVEFAIL), fail + 1);
    EXPECT_EQ(tcp_net(&init_net)->tfo_disable_count, 1);

    // The answer comes at last: the data follows the handshake.
    p.in(synack(8000, iss + 1));
    EXPECT_EQ(c->sk_state, TCP_ESTABLISHED);
    bool sent = false;
    for (const Seg &s : p.take())
        sent |= s.seq == iss + 1 && s.data == "lost";
    EXPECT_TRUE(sent);
    tcp_done(c);
    // The namespace is shared: a count left here together with a time-out would pause Fast Open in
    // later tests.
    tcp_net(&init_net)->tfo_disable_count = 0;
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 0;
}

TEST_F(FastOpenConn, ShutdownChecksForAMiddleBoxThatEatsTheData)
{
    struct sock *tmp = tcp_sock_alloc(&init_net);
    inet_sk(tmp)->inet_saddr = LOCAL_ADDR;
    inet_sk(tmp)->inet_daddr = REMOTE_ADDR;
    tcp_fastopen_cache_set(tmp, 1460, &cookie, false, 0);
    sock_put(tmp);
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 3600;
    netns_tcp *t = tcp_net(&init_net);

    // Only a FIN out of order came back: a black-hole event.
    struct sock *c = fastopen_client(p, "eaten");
    u32 iss = p.take().at(0).seq;
    p.in(synack(9000, iss + 1 + 5));
    Seg fin;
    fin.flags = TCPHDR_FIN | TCPHDR_ACK;
    // The SYN-ACK used up 9000, so the client expects 9001. A FIN at 9101 leaves a gap of 100
    // bytes and stays in the out-of-order queue, as if the path had swallowed the server's data.
    fin.seq = 9001 + 100;
    fin.ack = iss + 6;
    p.in(fin);
    unsigned long bh = ext(TCPEXT_TCPFASTOPENBLACKHOLE);
    tcp_shutdown(c, 1); // the check runs at shutdown as at close
    tcp_done(c);
    EXPECT_EQ(t->tfo_disable_count, 1);
    EXPECT_EQ(ext(TCPEXT_TCPFASTOPENBLACKHOLE), bh + 1);

    // After the pause a connection that gets data back clears the count.
    jiffies_64 = jiffies_64 + 3600 * HZ + 1;
    p.take();
    c = fastopen_client(p, "again");
    auto out = p.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, "again") << "the pause is over";
    // The connection is marked as a trial after a pause, which lets its good outcome clear the
    // count below.
    EXPECT_TRUE(tcp_sk(c)->fastopen_check_blackhole);
    iss = out[0].seq;
    p.in(synack(10000, iss + 1 + 5));
    Seg data;
    data.flags = TCPHDR_ACK | TCPHDR_PSH;
    // In order this time, right after the SYN-ACK at 10000. Data that arrives proves that the path
    // lets it through, so the count falls back to 0.
    data.seq = 10001;
    data.ack = iss + 6;
    data.data = "reply";
    p.in(data);
    tcp_shutdown(c, 1); // the check runs at shutdown as at close
    tcp_done(c);
    EXPECT_EQ(t->tfo_disable_count, 0);
    tcp_settings(&init_net)->sysctl_tcp_fastopen_blackhole_timeout = 0;
}

TEST(FastOpen, BlackholePauseDoublesUpTo64Times)
{
    Peer p;
    tcp_fastopen_blackhole bh = {3600, 0, 0};
    bool check;
    EXPECT_FALSE(tcp_fastopen_active_should_disable(&bh, &check));
    for (int i = 0; i < 3; i++)
        tcp_fastopen_active_disable(&init_net, &bh);
    // The pause doubles with each event after the first: 3600 * 2 * 2 = 14400 s for three.
    EXPECT_EQ(tcp_fastopen_pause_secs(&bh), 14400u);
    EXPECT_TRUE(tcp_fastopen_active_should_disable(&bh, &check));
    jiffies_64 = jiffies_64 + (14400ull * HZ);
    EXPECT_FALSE(tcp_fastopen_active_should_disable(&bh, &check));
    EXPECT_TRUE(check);
    // Twenty events would mean a factor of 2^19; the factor stops at 64.
    bh.disable_count = 20;
    EXPECT_EQ(tcp_fastopen_pause_secs(&bh), 3600u * 64);
    tcp_fastopen_blackhole off = {0, 0, 0};
    tcp_fastopen_active_disable(&init_net, &off);
    EXPECT_EQ(off.disable_count, 0) << "no timeout: no events";
    tcp_fastopen_blackhole d = {10, 0, 0};
    // One unanswered retransmission may be plain loss and does not count. Two do, and so does a
    // set last argument, even with a count of 0.
    tcp_fastopen_active_detect_blackhole(&init_net, &d, 1, false);
    EXPECT_EQ(d.disable_count, 0);
    tcp_fastopen_active_detect_blackhole(&init_net, &d, 2, false);
    EXPECT_EQ(d.disable_count, 1);
    tcp_fastopen_active_detect_blackhole(&init_net, &d, 0, true);
    EXPECT_EQ(d.disable_count, 2);
}

TEST(Rack, ReorderingWindowStepsAndLossDetection)
{
    tcp_rack_state r = {};
    r.reo_wnd_steps = 1;
    tcp_rack_conn c = {};
    c.sysctl_recovery = TCP_RACK_LOSS_DETECTION;
    c.min_rtt_us = 40000;
    // The smoothed RTT is kept in eighths of a microsecond, so 50 ms is stored shifted left by 3.
    c.srtt_us = 50000 << 3;
    c.reordering = 3;
    c.reord_seen = true;
    // The window is a quarter of the minimum RTT times the steps: 40000 / 4 * 1 = 10000 µs. Ten
    // steps would make 100000, which the smoothed RTT cuts to 50000.
    EXPECT_EQ(tcp_rack_reo_wnd(&r, &c), 10000u);
    r.reo_wnd_steps = 10;
    EXPECT_EQ(tcp_rack_reo_wnd(&r, &c), 50000u) << "at most srtt";
    c.reord_seen = false;
    // Without reordering seen so far, the window falls to 0 to repair losses quickly, either when
    // recovery is already running or when as many packets are SACKed as the reordering degree (3).
    // TCP_RACK_NO_DUPTHRESH removes the second reason.
    c.in_recovery_or_loss = true;
    EXPECT_EQ(tcp_rack_reo_wnd(&r, &c), 0u);
    c.in_recovery_or_loss = false;
    c.sacked_out = 3;
    EXPECT_EQ(tcp_rack_reo_wnd(&r, &c), 0u);
    c.sysctl_recovery |= TCP_RACK_NO_DUPTHRESH;
    EXPECT_NE(tcp_rack_reo_wnd(&r, &c), 0u);

    // Steps grow with D-SACKs, once per RTT, never past 255.
    tcp_rack_state s = {};
    s.reo_wnd_steps = 1;
    u64 now = 1000000;
    u64 changed = 0;
    for (int i = 0; i < 400; i++) {
        // The 100 ms between rounds exceed the 50 ms RTT, so no D-SACK is discarded as too early.
        // 254 rounds would take the steps from 1 to 255; the remaining ones show that the count
        // does not wrap.
        now += 100000;
        tcp_rack_update_reo_wnd(&s, &c, true, true, 50000 << 3, now, &changed);
        ASSERT_EQ(changed, now) << "a change is recorded";
    }
    EXPECT_EQ(s.reo_wnd_steps, 255);
    EXPECT_EQ(s.reo_wnd_persist, 16);
    tcp_rack_state t = {};
    t.reo_wnd_steps = 5;
    // The last change was 10 µs ago, well within an RTT, so this D-SACK does not count. As t has
    // no persistence left, its steps fall from 5 back to 1.
    changed = now - 10;
    tcp_rack_update_reo_wnd(&t, &c, true, true, 50000 << 3, now, &changed);
    EXPECT_EQ(t.reo_wnd_steps, 1) << "a D-SACK within an RTT of the last change is discarded";
    EXPECT_EQ(changed, now - 10);
    c.sysctl_recovery |= TCP_RACK_STATIC_REO_WND;
    t.reo_wnd_steps = 5;
    changed = 0;
    tcp_rack_update_reo_wnd(&t, &c, true, true, 50000 << 3, now, &changed);
    EXPECT_EQ(t.reo_wnd_steps, 5);

    // Loss: packets sent before the delivered one and older than RTT + window.
    tcp_rack_state l = {};
    l.reo_wnd_steps = 1;
    tcp_rack_conn lc = {};
    // Gives a window of 40000 / 4 = 10000 µs for the loss checks below.
    lc.min_rtt_us = 40000;
    lc.srtt_us = 40000 << 3;
    lc.reord_seen = true;
    tcp_sent_pkt pk[3] = {};
    for (int i = 0; i < 3; i++) {
        pk[i].tx_us = 1000000 + (u64)i * 1000;
        pk[i].end_seq = 1000u * (u32)(i + 1);
        pk[i].in_list = true;
    }
    // The third is delivered 40 ms after it was sent.
    tcp_rack_advance(&l, &lc, false, pk[2].end_seq, pk[2].tx_us, pk[2].tx_us + 40000);
    EXPECT_EQ(l.rtt_us, 40000u);
    unsigned lost;
    // 10 ms window: the first two are not lost until 50 ms after sending.
    unsigned j = tcp_rack_mark_lost(&l, &lc, pk, 3, pk[2].tx_us + 40000, 300, &lost);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(j, 2u) << "9 ms left plus 2 ms, in whole jiffies";
    EXPECT_EQ(tcp_rack_mark_lost(&l, &lc, pk, 3, pk[2].tx_us + 60000, 300, &lost), 0u) << "not advanced again";
    // Detection runs only after a delivery has moved RACK forward. The earlier call used that mark
    // up, so it is set by hand to show that the same time now finds both losses. The third packet
    // is the delivered one and is not judged against itself.
    l.advanced = 1;
    j = tcp_rack_mark_lost(&l, &lc, pk, 3, pk[2].tx_us + 60000, 300, &lost);
    EXPECT_EQ(lost, 2u);
    EXPECT_TRUE(pk[0].lost && pk[1].lost);
    EXPECT_FALSE(pk[2].lost);
    // A fast ACK of a retransmitted packet is ignored.
    tcp_rack_state m = {};
    // The ACK comes 100 µs after the retransmission, far below the minimum RTT of 40000, so it
    // must belong to the original transmission and says nothing about the retransmitted one.
    tcp_rack_advance(&m, &lc, true, 5, 1000, 1000 + 100);
    EXPECT_EQ(m.advanced, 0);
}

TEST(RateSample, DeliveredOverIntervalAndAppLimited)
{
    tcp_rate_sock s = {};
    tcp_sent_pkt a = {}, b = {};
    a.end_seq = 100;
    b.end_seq = 200;
    // The first packet starts a sending round at 1000. The second goes out while that round is
    // still open and inherits its start, so both have the same first_tx_us.
    tcp_rate_skb_sent(&s, &a, 1000);
    tcp_rate_skb_sent(&s, &b, 2000);
    EXPECT_EQ(a.first_tx_us, 1000u);
    EXPECT_EQ(b.first_tx_us, 1000u);
    rate_sample rs = {};
    s.delivered += 2;
    tcp_rate_skb_delivered(&s, &a, &rs);
    tcp_rate_skb_delivered(&s, &b, &rs);
    EXPECT_EQ(rs.last_end_seq, 200u);
    // The sending side took from 1000 to 2000, which is 1000 µs. The ACK side took from 1000 to
    // 51000, and the longer of the two, 50000, becomes the interval, so that a burst of ACKs or
    // sends does not inflate the rate.
    EXPECT_EQ(rs.snd_interval_us, 1000u);
    tcp_rate_gen(&s, 2, 0, false, 500, 51000, &rs);
    EXPECT_EQ(rs.delivered, 2);
    EXPECT_EQ(rs.interval_us, 50000);
    EXPECT_EQ(s.rate_delivered, 2u);
    // Shorter than the minimum RTT: invalid.
    rate_sample r2 = {};
    tcp_sent_pkt c = {};
    tcp_rate_skb_sent(&s, &c, 60000);
    s.delivered++;
    tcp_rate_skb_delivered(&s, &c, &r2);
    // The minimum RTT given is 100000 µs, longer than the time that has passed since the packet
    // was sent, so the sample cannot be a real rate and is marked with -1.
    tcp_rate_gen(&s, 1, 0, false, 100000, 61000, &r2);
    EXPECT_EQ(r2.interval_us, -1);
    rate_sample r3 = {};
    tcp_rate_gen(&s, 1, 0, true, 0, 62000, &r3);
    EXPECT_EQ(r3.delivered, -1) << "reneging";
    // Application-limited: little unsent, under 449 bytes, room in cwnd.
    tcp_rate_sock q = {};
    q.delivered = 10;
    // The mark is the delivered count plus the packets in flight, 10 + 3 = 13: samples stay
    // application-limited until those packets are delivered.
    tcp_rate_check_app_limited(&q, 100, 1460, 448, 3, 10, 0, 0);
    EXPECT_EQ(q.app_limited, 13u);
    tcp_rate_sock q2 = {};
    tcp_rate_check_app_limited(&q2, 100, 1460, 449, 3, 10, 0, 0);
    EXPECT_EQ(q2.app_limited, 0u);
    tcp_rate_sock q3 = {};
    tcp_rate_check_app_limited(&q3, 0, 1460, 0, 0, 10, 0, 0);
    // Here delivered and in flight add up to 0, which would read as not limited, so 1 is stored
    // instead.
    EXPECT_EQ(q3.app_limited, 1u);
}

TEST(Ulp, RegistryErrors)
{
    Peer p;
    // Static so that the lambda, which must convert to a plain function pointer, can count without
    // capturing anything.
    static int inits;
    static tcp_ulp_ops ulp = {};
    strcpy(ulp.name, "fake");
    ulp.init = [](struct sock *) {
        inits++;
        return 0;
    };
    static tcp_ulp_ops other = {};
    strcpy(other.name, "other");
    ASSERT_EQ(tcp_register_ulp(&ulp), 0);
    ASSERT_EQ(tcp_register_ulp(&other), 0);
    static tcp_ulp_ops dup = {};
    strcpy(dup.name, "fake");
    // Names identify the protocols: another structure with the name "fake" is refused.
    EXPECT_EQ(tcp_register_ulp(&dup), -EEXIST);
    char buf[64];
    tcp_get_available_ulp(buf, sizeof buf);
    EXPECT_STREQ(buf, "fake other");
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_ULP, "nope", 4, true), -ENOENT);
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_ULP, "fake", 4, false), 0);
    EXPECT_EQ(inits, 1);
    // A socket takes a single upper-layer protocol; a second is refused even though it is
    // registered.
    EXPECT_EQ(tcp_setsockopt_value(sk, TCP_ULP, "other", 5, false), -EEXIST);
    struct sock *l = p.listener();
    EXPECT_EQ(tcp_setsockopt_value(l, TCP_ULP, "fake", 4, false), -ENOTCONN) << "no clone operation";
    // The socket lets go of its protocol before the operations are unregistered, since it still
    // points to them.
    tcp_cleanup_ulp(sk);
    tcp_unregister_ulp(&ulp);
    tcp_unregister_ulp(&other);
}

// Fixture that puts a table of recording operations under the IPsec protocol code. The operations
// are plain function pointers without a context argument, so what they record and the failures
// they should report live in static members, which SetUp has to reset for each test.
struct XfrmFixture : ::testing::Test {
    static int added, removed, unreachable;
    static bool fail_add, fail_del;
    static std::vector<int> calls;
    // In order: add a protocol entry, remove one, and report an unreachable port. Add and remove
    // can be told to fail through fail_add and fail_del; a failed add is not counted, a failed
    // remove is.
    xfrm4_proto_table_ops ops = {
        [](u8) { return fail_add ? -1 : (added++, 0); },
        [](u8) {
            removed++;
            return fail_del ? -1 : 0;
        },
        [](sk_buff *) { unreachable++; },
    };
    void SetUp() override
    {
        added = removed = unreachable = 0;
        fail_add = fail_del = false;
        calls.clear();
        xfrm4_table_ops = &ops;
    }
    // ops is a member of the test object and disappears with it, so the global pointer must not
    // keep it.
    void TearDown() override { xfrm4_table_ops = nullptr; }
};
int XfrmFixture::added, XfrmFixture::removed, XfrmFixture::unreachable;
bool XfrmFixture::fail_add, XfrmFixture::fail_del;
std::vector<int> XfrmFixture::calls;

TEST_F(XfrmFixture, HandlersByPriorityAndRegistrationErrors)
{
    xfrm4_protocol low = {}, high = {}, same = {};
    low.priority = 1;
    high.priority = 10;
    same.priority = 10;
    // Taking a packet means freeing it and returning 0. The other handler returns -EINVAL and
    // leaves the packet alone, because the next one in line still needs it.
    low.handler = [](sk_buff *skb) {
        calls.push_back(1);
        kfree_skb(skb);
        return 0;
    };
    high.handler = [](sk_buff *) {
        calls.push_back(10);
        return -EINVAL; // declines
    };
    // 17 is UDP, which has no handler list here.
    EXPECT_EQ(xfrm4_protocol_register(&low, 17), -EINVAL);
    ASSERT_EQ(xfrm4_protocol_register(&low, IPPROTO_ESP), 0);
    EXPECT_EQ(added, 1);
    ASSERT_EQ(xfrm4_protocol_register(&high, IPPROTO_ESP), 0);
    EXPECT_EQ(added, 1) << "the protocol entry is added once";
    // Priorities within a protocol must differ, as they alone set the order.
    EXPECT_EQ(xfrm4_protocol_register(&same, IPPROTO_ESP), -EEXIST);
    EXPECT_EQ(xfrm4_protocol_rcv(alloc_skb(16, GFP_KERNEL), IPPROTO_ESP), 0);
    // The higher priority was asked first although it was registered second, and its refusal
    // passed the packet on.
    EXPECT_EQ(calls, (std::vector<int>{10, 1}));
    EXPECT_EQ(unreachable, 0);
    EXPECT_EQ(xfrm4_protocol_deregister(&same, IPPROTO_ESP), -ENOENT);
    EXPECT_EQ(xfrm4_protocol_deregister(&low, IPPROTO_ESP), 0);
    // Only the decliner is left: port unreachable.
    EXPECT_EQ(xfrm4_protocol_rcv(alloc_skb(16, GFP_KERNEL), IPPROTO_ESP), 0);
    EXPECT_EQ(unreachable, 1);
    EXPECT_EQ(xfrm4_protocol_deregister(&high, IPPROTO_ESP), 0);
    // The protocol entry goes with the last handler: removing low earlier left high in place and
    // the entry with it.
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(xfrm4_protocol_deregister(&high, 99), -EINVAL);
    fail_add = true;
    host_printk_clear();
    EXPECT_EQ(xfrm4_protocol_register(&low, IPPROTO_AH), -EAGAIN);
    EXPECT_NE(host_printk_output().find("xfrm4_protocol_register: can't add protocol"), std::string::npos);
    // The last handler's removal fails to drop the protocol entry.
    fail_add = false;
    fail_del = true;
    // This succeeds with the same handler and priority, so the registration that failed above left
    // nothing in the list.
    ASSERT_EQ(xfrm4_protocol_register(&low, IPPROTO_AH), 0);
    host_printk_clear();
    EXPECT_EQ(xfrm4_protocol_deregister(&low, IPPROTO_AH), -EAGAIN);
    EXPECT_NE(host_printk_output().find("xfrm4_protocol_deregister: can't remove protocol"), std::string::npos);
}

// Decapsulated ESP goes to the input handlers in the same order as plain
// receive: the first that does not decline takes it; when all decline
// the sender learns of an unreachable port.
TEST_F(XfrmFixture, EncapsulatedInputGoesToTheInputHandlers)
{
    static std::vector<std::pair<u32, int>> seen;
    seen.clear();
    xfrm4_protocol first = {}, second = {};
    first.priority = 5;
    second.priority = 1;
    // The plain receive handlers decline everything, so a packet that is taken below must have
    // gone through input_handler.
    first.handler = second.handler = [](sk_buff *) { return -EINVAL; };
    first.input_handler = [](sk_buff *, int, u32, int) { return -EINVAL; };
    second.input_handler = [](sk_buff *skb, int nexthdr, u32 spi, int type) {
        seen.push_back({spi, type});
        EXPECT_EQ(nexthdr, IPPROTO_ESP);
        kfree_skb(skb);
        return 0;
    };
    ASSERT_EQ(xfrm4_protocol_register(&second, IPPROTO_ESP), 0);
    ASSERT_EQ(xfrm4_protocol_register(&first, IPPROTO_ESP), 0);
    EXPECT_EQ(xfrm4_rcv_encap(alloc_skb(16, GFP_KERNEL), IPPROTO_ESP, 0, UDP_ENCAP_ESPINUDP), 0);
    // The handler with priority 5 was asked first and declined, and the second received the SPI
    // and the encapsulation type unchanged. The call returns 0 in the later cases too, where the
    // packet is answered with an unreachable port.
    EXPECT_EQ(seen, (std::vector<std::pair<u32, int>>{{0, UDP_ENCAP_ESPINUDP}}));
    EXPECT_EQ(unreachable, 0);
    ASSERT_EQ(xfrm4_protocol_deregister(&second, IPPROTO_ESP), 0);
    EXPECT_EQ(xfrm4_rcv_encap(alloc_skb(16, GFP_KERNEL), IPPROTO_ESP, 0, UDP_ENCAP_ESPINUDP), 0);
    EXPECT_EQ(unreachable, 1) << "every handler declined";
    EXPECT_EQ(xfrm4_rcv_encap(alloc_skb(16, GFP_KERNEL), IPPROTO_AH, 0, UDP_ENCAP_ESPINUDP), 0);
    EXPECT_EQ(unreachable, 2) << "no handler at all";
    ASSERT_EQ(xfrm4_protocol_deregister(&first, IPPROTO_ESP), 0);
}

TEST(EspInUdp, ClassificationTable)
{
    // For type 2 the payload must exceed 8 bytes, and four leading zero bytes mark IKE; anything
    // else is ESP behind an 8-byte UDP header. Type 1 wants more than 16 bytes that start with
    // eight zero bytes, and these are stripped along with the UDP header: 8 + 8 = 16.
    struct Case {
        const char *name;
        int type;
        std::vector<u8> payload;
        xfrm4_encap_verdict v;
        unsigned strip;
    } cases[] = {
        {"not encapsulating", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}, XFRM4_ENCAP_UDP, 0},
        {"keep-alive", 2, {0xff}, XFRM4_ENCAP_DROP, 0},
        {"keep-alive non-IKE", 1, {0xff}, XFRM4_ENCAP_DROP, 0},
        {"type 2 ESP", 2, {0, 0, 1, 0, 9, 9, 9, 9, 9}, XFRM4_ENCAP_ESP, 8},
        {"type 2 IKE marker", 2, {0, 0, 0, 0, 9, 9, 9, 9, 9}, XFRM4_ENCAP_UDP, 0},
        {"type 2 too short", 2, {1, 2, 3, 4, 5, 6, 7, 8}, XFRM4_ENCAP_UDP, 0},
        {"type 1 ESP", 1, std::vector<u8>(17, 0), XFRM4_ENCAP_ESP, 16},
        {"type 1 short", 1, std::vector<u8>(16, 0), XFRM4_ENCAP_UDP, 0},
        {"type 1 no marker", 1, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, XFRM4_ENCAP_UDP, 0},
    };
    // strip starts out unset, so the comparison also shows that the classifier writes it for each
    // verdict, with 0 where nothing is to be removed.
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned strip;
        EXPECT_EQ(xfrm4_udp_encap_classify(c.type, c.payload.data(), (unsigned)c.payload.size(), &strip), c.v);
        EXPECT_EQ(strip, c.strip);
    }
}

TEST(Glue, RerouteKeyAndSockmapVariants)
{
    nf_reroute_key k;
    nf_ip_reroute_key(1, 2, 0xFF, RTN_OTHER_K, 0, 0, 7, false, &k);
    EXPECT_EQ(k.saddr, 0u) << "a source that is not ours or unicast is left open";
    // Of the 0xFF given, the bits 0x1E are kept for the route lookup.
    EXPECT_EQ(k.tos, 0x1E);
    EXPECT_EQ(k.mark, 7u);
    nf_ip_reroute_key(1, 2, 0x10, RTN_LOCAL_K, 3, 9, 0, false, &k);
    // The second argument is the source address, and for a local one it enters the key.
    EXPECT_EQ(k.saddr, 2u);
    EXPECT_TRUE(k.any_src);
    EXPECT_EQ(k.oif, 3);
    EXPECT_EQ(tcp_bpf_config(false, false), TCP_BPF_BASE);
    EXPECT_EQ(tcp_bpf_config(true, false), TCP_BPF_TX);
    EXPECT_EQ(tcp_bpf_config(false, true), TCP_BPF_RX);
    EXPECT_EQ(tcp_bpf_config(true, true), TCP_BPF_TXRX);
}

TEST(Glue, CongestionProgramWriteRules)
{
    bpf_tcp_field f[8];
    unsigned n = bpf_tcp_ca_writable_fields(f, 8);
    ASSERT_EQ(n, 6u);
    char msg[160];
    unsigned cwnd = (unsigned)offsetof(tcp_sock, snd_cwnd);
    // The window is a 4-byte member. A write of 4 bytes at its start fits; one of 8 would run into
    // the field behind it and is refused, with the member's end in the message.
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, true, cwnd, 4, msg, sizeof msg), 0);
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, true, cwnd, 8, msg, sizeof msg), -EACCES);
    char want[160];
    snprintf(want, sizeof want, "write access at off %u with size 8 beyond the member of tcp_sock ended at %u\n",
             cwnd, cwnd + 4);
    EXPECT_STREQ(msg, want);
    // A real member of tcp_sock, but not one of the six a program may write.
    unsigned rcv = (unsigned)offsetof(tcp_sock, rcv_nxt);
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, true, rcv, 4, msg, sizeof msg), -EACCES);
    snprintf(want, sizeof want, "no write support to tcp_sock at off %u\n", rcv);
    EXPECT_STREQ(msg, want);
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, false, 0, 1, msg, sizeof msg), -EACCES);
    EXPECT_STREQ(msg, "only read is supported\n");
    unsigned priv = (unsigned)offsetof(tcp_sock, inet_conn.icsk_ca_priv);
    // The private area is writable at any offset as long as the write ends inside it: 100 + 4 =
    // 104 still fits, 101 + 4 = 105 does not.
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, true, priv + 100, 4, msg, sizeof msg), 0);
    EXPECT_EQ(bpf_tcp_ca_btf_struct_access(f, n, true, priv + 101, 4, msg, sizeof msg), -EACCES);
}

namespace bpfproto {
// Small operations that are told apart by their addresses. rcv_other exists so that a table can
// differ from the base in its receive function alone.
int rcv(sock *, msghdr_k *, size_t, int, int *) { return 0; }
int rcv_other(sock *, msghdr_k *, size_t, int, int *) { return 1; }
int snd(sock *, msghdr_k *, size_t) { return 0; }
void cls(sock *, long) {}
void ws_own(struct sock *) {}
void ws_map(struct sock *) {}
// Record what the upper-layer protocol's update was given; its lambda has no captures and needs
// somewhere to write.
const proto *ulp_got_proto;
void (*ulp_got_ws)(struct sock *);
} // namespace bpfproto

// A socket that joins a socket map runs the variant of its family for the
// programs of its entry; leaving the map gives back what it had (through
// its upper-layer protocol when it has one), however often the entry's
// programs changed in between.
TEST(Glue, SockmapAttachSwapsTheOperationsAndDetachPutsThemBack)
{
    using namespace bpfproto;
    Peer p;
    static proto v4 = {};
    v4.name = "TCP";
    v4.recvmsg = rcv;
    v4.sendmsg = snd;
    v4.close = cls;
    // Builds the IPv4 variants as copies of v4, so it has to come after the operations are filled
    // in and before the socket joins a map.
    tcp_bpf_init(&v4);
    struct sock *sk = tcp_sock_alloc(&init_net);
    p.watch(sk);
    inet_sk(sk)->sk_prot = &v4;
    sk->sk_write_space = ws_own;
    struct {
        bool parser, verdict;
        int config;
    } cases[] = {{false, false, TCP_BPF_BASE}, {true, false, TCP_BPF_TX}, {false, true, TCP_BPF_RX},
                 {true, true, TCP_BPF_TXRX}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.config);
        // The saved fields start out null and are filled by the first update. The last argument of
        // the update chooses between joining (false) and restoring (true).
        sk_psock_proto ps = {c.parser, c.verdict, nullptr, nullptr};
        ASSERT_EQ(tcp_bpf_update_proto(sk, &ps, false), 0);
        const proto *var = tcp_bpf_variant(TCP_BPF_IPV4, c.config);
        ASSERT_NE(var, nullptr);
        EXPECT_EQ(sk_prot(sk), var);
        EXPECT_NE(var, &v4);
        EXPECT_EQ(var->recvmsg, rcv) << "a copy of the base";
        EXPECT_EQ(ps.saved_proto, &v4);
        EXPECT_EQ(ps.saved_write_space, ws_own);
        // The entry's programs change: another variant, the same way back.
        ps.has_verdict = !ps.has_verdict;
        // This second update finds a variant on the socket. It must not save that as the original,
        // or leaving the map would put a variant back; saved_proto therefore still has to be v4.
        ASSERT_EQ(tcp_bpf_update_proto(sk, &ps, false), 0);
        // Flipping the verdict program flips the receive bit: the base becomes RX, TX becomes
        // TXRX, and the other way round.
        EXPECT_EQ(sk_prot(sk), tcp_bpf_variant(TCP_BPF_IPV4, c.config ^ TCP_BPF_RX));
        EXPECT_EQ(ps.saved_proto, &v4);
        // Stands for the map installing its own callback, so that the restored ws_own below is a
        // visible change.
        sk->sk_write_space = ws_map;
        ASSERT_EQ(tcp_bpf_update_proto(sk, &ps, true), 0);
        EXPECT_EQ(sk_prot(sk), &v4);
        EXPECT_EQ(sk->sk_write_space, ws_own);
    }

    // With an upper-layer protocol the saved pair goes to its update.
    static tcp_ulp_ops ulp = {};
    ulp.update = [](struct sock *, void *prot, void (*ws)(struct sock *)) {
        ulp_got_proto = (const proto *)prot;
        ulp_got_ws = ws;
    };
    inet_csk(sk)->icsk_ulp_ops = &ulp;
    sk_psock_proto ps = {true, true, nullptr, nullptr};
    ASSERT_EQ(tcp_bpf_update_proto(sk, &ps, false), 0);
    sk->sk_write_space = ws_map;
    ASSERT_EQ(tcp_bpf_update_proto(sk, &ps, true), 0);
    EXPECT_EQ(ulp_got_proto, &v4);
    EXPECT_EQ(ulp_got_ws, ws_own);
    EXPECT_EQ(sk_prot(sk), tcp_bpf_variant(TCP_BPF_IPV4, TCP_BPF_TXRX)) << "the upper layer puts it back";
    // The recording update did not touch the socket, so the test removes the protocol and puts the
    // operations back by hand before the next part.
    inet_csk(sk)->icsk_ulp_ops = nullptr;
    inet_sk(sk)->sk_prot = &v4;

    // IPv6: variants only from operations that receive, send and close as
    // TCP does; others are refused and the socket keeps its own.
    static proto odd6 = v4, v6 = v4;
    odd6.recvmsg = rcv_other;
    sk->sk_family = 10;
    inet_sk(sk)->sk_prot = &odd6;
    sk_psock_proto ps6 = {false, true, nullptr, nullptr};
    EXPECT_EQ(tcp_bpf_update_proto(sk, &ps6, false), -EINVAL);
    EXPECT_EQ(sk_prot(sk), &odd6);
    // A refusal saves nothing, so a later detach has no half-finished state to restore.
    EXPECT_EQ(ps6.saved_proto, nullptr);
    inet_sk(sk)->sk_prot = &v6;
    ASSERT_EQ(tcp_bpf_update_proto(sk, &ps6, false), 0);
    EXPECT_EQ(sk_prot(sk), tcp_bpf_variant(TCP_BPF_IPV6, TCP_BPF_RX));
    EXPECT_NE(sk_prot(sk), tcp_bpf_variant(TCP_BPF_IPV4, TCP_BPF_RX));
    ASSERT_EQ(tcp_bpf_update_proto(sk, &ps6, true), 0);
    EXPECT_EQ(sk_prot(sk), &v6);
    sk->sk_family = 1;
    EXPECT_EQ(tcp_bpf_update_proto(sk, &ps6, false), -EINVAL) << "not an inet family";

    // UDP: one variant per family, the saved operations back on detach.
    sk->sk_family = 2;
    static proto udp = {};
    udp.name = "UDP";
    inet_sk(sk)->sk_prot = &udp;
    sk->sk_write_space = ws_own;
    sk_psock_proto pu = {false, true, nullptr, nullptr};
    ASSERT_EQ(udp_bpf_update_proto(sk, &pu, false), 0);
    EXPECT_EQ(sk_prot(sk), udp_bpf_variant(TCP_BPF_IPV4));
    EXPECT_STREQ(sk_prot(sk)->name, "UDP");
    sk->sk_write_space = ws_map;
    ASSERT_EQ(udp_bpf_update_proto(sk, &pu, true), 0);
    EXPECT_EQ(sk_prot(sk), &udp);
    EXPECT_EQ(sk->sk_write_space, ws_own);
    inet_sk(sk)->sk_prot = nullptr;
}

} // namespace

#include <kavro/netlink.h>

namespace {

// One u32 or raw attribute in a buffer of its own, as a request carries it.
struct Attr {
    std::vector<u8> buf;
    // The buffer is rounded up to the netlink alignment while nla_len keeps the exact length: 15
    // bytes of data give a length of 19 in a buffer of 20. The vector fills the padding with
    // zeros.
    Attr(u16 type, const void *data, u16 len) : buf(NLA_ALIGN(NLA_HDRLEN + len))
    {
        nlattr *a = (nlattr *)buf.data();
        a->nla_len = (u16)(NLA_HDRLEN + len);
        a->nla_type = type;
        memcpy(buf.data() + NLA_HDRLEN, data, len);
    }
    // Points into buf, so the Attr must outlive the table that holds the pointer.
    nlattr *get() { return (nlattr *)buf.data(); }
};

TEST_F(Metrics, NetlinkGetReplyOrderAndErrors)
{
    tcp_metrics_route rt = {.rtt_ms = 3, .ssthresh = 20};
    tcp_metrics_block *tm = tcp_get_metrics_v4(&init_net, 7, 9, &rt, true);
    tm->tcpm_fastopen.mss = 1400;
    tm->tcpm_fastopen.cookie.len = 4;
    // Indexed by attribute type, with null for the absent ones, as a parsed request would be.
    nlattr *attrs[TCP_METRICS_ATTR_PAD + 1] = {};
    u32 d = 9, s = 7;
    Attr da(TCP_METRICS_ATTR_ADDR_IPV4, &d, 4), sa(TCP_METRICS_ATTR_SADDR_IPV4, &s, 4);
    int err;
    EXPECT_EQ(tcp_metrics_nl_get_reply(&init_net, attrs, 1, 1, &err), nullptr);
    EXPECT_EQ(err, -EINVAL) << "no address";
    u8 v6[15] = {};
    Attr bad6(TCP_METRICS_ATTR_ADDR_IPV6, v6, 15);
    attrs[TCP_METRICS_ATTR_ADDR_IPV6] = bad6.get();
    EXPECT_EQ(tcp_metrics_nl_get_reply(&init_net, attrs, 1, 1, &err), nullptr);
    EXPECT_EQ(err, -EINVAL) << "an IPv6 address of another length";
    attrs[TCP_METRICS_ATTR_ADDR_IPV6] = nullptr;
    u32 other = 10;
    Attr oa(TCP_METRICS_ATTR_ADDR_IPV4, &other, 4);
    attrs[TCP_METRICS_ATTR_ADDR_IPV4] = oa.get();
    EXPECT_EQ(tcp_metrics_nl_get_reply(&init_net, attrs, 1, 1, &err), nullptr);
    EXPECT_EQ(err, -ESRCH);
    attrs[TCP_METRICS_ATTR_ADDR_IPV4] = da.get();
    attrs[TCP_METRICS_ATTR_SADDR_IPV4] = sa.get();
    sk_buff *msg = tcp_metrics_nl_get_reply(&init_net, attrs, 1, 1, &err);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(err, 0);
    // The attributes in their order.
    const u8 *p = msg->data + NLMSG_HDRLEN + GENL_HDRLEN;
    const u8 *end = msg->data + msg->len;
    std::vector<int> types;
    std::vector<int> nested;
    while (p + NLA_HDRLEN <= end) {
        const nlattr *a = (const nlattr *)p;
        // The bare types, as the family's clients read them (no flags).
        types.push_back(a->nla_type);
        if (a->nla_type == TCP_METRICS_ATTR_VALS) {
            // The values are an attribute whose payload is again a list of attributes, so it gets
            // a walk of its own, bounded by the outer length. Both walks step by the aligned
            // length, because the next header starts after the padding.
            const u8 *q = p + NLA_HDRLEN;
            while (q < p + a->nla_len) {
                nested.push_back(((const nlattr *)q)->nla_type);
                q += NLA_ALIGN(((const nlattr *)q)->nla_len);
            }
        }
        p += NLA_ALIGN(a->nla_len);
    }
    std::vector<int> want = {TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_PAD,
                             TCP_METRICS_ATTR_AGE, TCP_METRICS_ATTR_VALS, TCP_METRICS_ATTR_FOPEN_MSS,
                             TCP_METRICS_ATTR_FOPEN_COOKIE};
    // The 64-bit age may or may not need its pad attribute in front.
    if (types.size() == want.size() - 1)
        want.erase(want.begin() + 2);
    EXPECT_EQ(types, want);
    // Only the RTT and the slow-start threshold are set; metrics that are zero are left out of the
    // reply.
    EXPECT_EQ(nested, (std::vector<int>{TCP_METRIC_ATTR_RTT_US, TCP_METRIC_ATTR_RTT_MS, TCP_METRIC_ATTR_SSTHRESH}));
    kfree_skb(msg);

    // DEL: the destination, then ESRCH; without an address, a flush.
    attrs[TCP_METRICS_ATTR_SADDR_IPV4] = nullptr;
    EXPECT_EQ(tcp_metrics_nl_del(&init_net, attrs), 0);
    EXPECT_EQ(tcp_metrics_nl_del(&init_net, attrs), -ESRCH);
    tcp_get_metrics_v4(&init_net, 1, 2, &rt, true);
    nlattr *none[TCP_METRICS_ATTR_PAD + 1] = {};
    EXPECT_EQ(tcp_metrics_nl_del(&init_net, none), 0);
    EXPECT_EQ(tcp_metrics_count(&init_net), 0);
}

} // namespace

#include <kavro/err.h>
#include <kavro/net/tcp_offload.h>

namespace {

TEST(Offload, SegmentationSplitsByMssWithFlagsAndChecksums)
{
    Seg big;
    big.flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR;
    big.seq = 1000;
    // 2500 bytes at 1000 a segment give 1000, 1000 and 500, starting at sequence numbers 1000,
    // 2000 and 3000.
    big.data = std::string(2500, 'z');
    big.opts = opt_ts(1, 2);
    sk_buff *skb = Peer::build(big);
    skb_shinfo(skb)->gso_size = 1000;
    sk_buff *segs = tcp4_gso_segment(skb, 0);
    ASSERT_FALSE(IS_ERR(segs));
    std::vector<std::pair<u32, u8>> got;
    for (sk_buff *s = segs; s; s = s->next) {
        const tcphdr *th = (const tcphdr *)s->data;
        got.push_back({be32_to_cpu(th->seq), th->flags});
        // Each checks: the sum over the segment with its check field is 0.
        EXPECT_EQ(csum_tcpudp_magic(REMOTE_ADDR, LOCAL_ADDR, s->len, 6, csum_partial(s->data, (int)s->len, 0)), 0);
        // The limit applies to the payload, so the header with its options is taken off first.
        EXPECT_LE(s->len - th->doff * 4u, 1000u);
    }
    // CWR is a one-time signal and stays on the first segment. PSH and FIN refer to the end of the
    // data and move to the last, or the receiver would see the stream end too early.
    std::vector<std::pair<u32, u8>> want = {{1000, TCPHDR_ACK | TCPHDR_CWR},
                                            {2000, TCPHDR_ACK},
                                            {3000, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN}};
    EXPECT_EQ(got, want);
    // The segments are freed on their own; skb still belongs to the test, which shortens it next
    // and frees it at the end.
    kfree_skb_list(segs);
    // A header shorter than 20 bytes is refused.
    skb_trim(skb, 12);
    EXPECT_EQ(tcp4_gso_segment(skb, 0), ERR_PTR(-EINVAL));
    kfree_skb(skb);
}

TEST(Offload, ReceiveMergeRule)
{
    // Builds a 32-byte header: 8 words, of which 5 are fixed and 3 hold two padding bytes and the
    // 10-byte timestamp option.
    auto hdr = [](u32 seq, u8 flags, u32 ack = 7) {
        std::vector<u8> b(32, 0);
        tcphdr *th = (tcphdr *)b.data();
        th->seq = cpu_to_be32(seq);
        th->ack_seq = cpu_to_be32(ack);
        th->flags = flags;
        th->doff = 8;
        b[20] = 1;
        b[21] = 1;
        b[22] = 8;
        b[23] = 10; // timestamps
        return b;
    };
    auto held = hdr(100, TCPHDR_ACK);
    const tcphdr *h = (const tcphdr *)held.data();
    // The held segment starts at 100 and carries 1000 bytes, so the next must start at 1100. A
    // segment shorter than the segment size, or one with PSH or FIN, is still merged but closes
    // the packet, as nothing should be appended behind it.
    struct Case {
        const char *name;
        std::vector<u8> th;
        unsigned len;
        tcp_gro_verdict v;
    } cases[] = {
        {"continues", hdr(1100, TCPHDR_ACK), 1000, TCP_GRO_MERGE},
        {"gap", hdr(1200, TCPHDR_ACK), 1000, TCP_GRO_FLUSH},
        {"other ack", hdr(1100, TCPHDR_ACK, 8), 1000, TCP_GRO_FLUSH},
        {"too long", hdr(1100, TCPHDR_ACK), 1001, TCP_GRO_FLUSH},
        {"short ends", hdr(1100, TCPHDR_ACK), 500, TCP_GRO_MERGE_LAST},
        {"psh ends", hdr(1100, TCPHDR_ACK | TCPHDR_PSH), 1000, TCP_GRO_MERGE_LAST},
        {"fin ends", hdr(1100, TCPHDR_ACK | TCPHDR_FIN), 1000, TCP_GRO_MERGE_LAST},
        {"cwr flushes", hdr(1100, TCPHDR_ACK | TCPHDR_CWR), 1000, TCP_GRO_FLUSH},
        {"urg differs", hdr(1100, TCPHDR_ACK | TCPHDR_URG), 1000, TCP_GRO_FLUSH},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tcp_gro_decide(h, 1000, 1000, (const tcphdr *)c.th.data(), c.len), c.v);
    }
    auto other_opts = hdr(1100, TCPHDR_ACK);
    // Byte 24 lies in the timestamp value, so the header is valid and in sequence but its options
    // differ from the held ones; merging would lose that difference.
    other_opts[24] = 9;
    EXPECT_EQ(tcp_gro_decide(h, 1000, 1000, (const tcphdr *)other_opts.data(), 1000), TCP_GRO_FLUSH)
        << "option words must be equal";
}

} // namespace
