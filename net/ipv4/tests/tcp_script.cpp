/*
 * Plays the remote end of TCP connections in memory, with no network beneath. Segments described
 * by a test are built into packets and handed to the receive path, while whatever the stack sends
 * goes through the capture hooks, is parsed back into the same form and queues in one shared list
 * until a test takes it. The clock moves tick by tick when a test asks, running the timers of the
 * watched sockets. Tables, clock and capture list are global and are reset for each peer, so two
 * peers must not be alive together.
 */
#include "tcp_script.h"

#include <kavro/gfp.h>
#include <kavro/net/tcp_cong.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/rcupdate.h>

namespace tcptest {

namespace {

// Segments may leave from two threads at once (the backlog tests).
std::mutex captured_lock;
std::vector<Seg> captured;

// Expects skb->data at the TCP header. There is no IP header to read, so tos is left for the
// caller to fill in.
Seg parse(const sk_buff *skb)
{
    Seg s;
    const tcphdr *th = (const tcphdr *)skb->data;
    s.flags = th->flags;
    s.seq = be32_to_cpu(th->seq);
    s.ack = be32_to_cpu(th->ack_seq);
    s.win = be16_to_cpu(th->window);
    s.sport = be16_to_cpu(th->source);
    s.dport = be16_to_cpu(th->dest);
    unsigned hl = th->doff * 4u;
    const u8 *p = skb->data + 20, *end = skb->data + hl;
    s.opts.assign(p, end);
    while (p < end) {
        if (*p == 0)
            break;
        if (*p == 1) {
            p++;
            continue;
        }
        u8 k = p[0], l = p[1];
        // A length of 0 would leave p where it is and loop for ever, and a length past the header
        // would read payload as options.
        if (l < 2 || p + l > end)
            break;
        if (k == 2)
            s.mss = get_unaligned_be16(p + 2);
        if (k == 3)
            s.wscale = p[2];
        if (k == 4)
            s.sack_perm = true;
        if (k == 8) {
            s.has_ts = true;
            s.tsval = get_unaligned_be32(p + 2);
            s.tsecr = get_unaligned_be32(p + 6);
        }
        // Blocks start after kind and length, 8 bytes each: length 10 holds one, length 18 two.
        if (k == 5)
            for (int i = 0; 2 + 8 * i + 8 <= l; i++)
                s.sacks.push_back({get_unaligned_be32(p + 2 + 8 * i), get_unaligned_be32(p + 6 + 8 * i)});
        p += l;
    }
    s.data.assign((const char *)skb->data + hl, skb->len - hl);
    return s;
}

// Owns the packet, so everything needed is copied out before it is freed. SYN-ACKs and socketless
// replies come here with a null sk and keep the tos of a new Seg.
int capture_xmit(struct sock *sk, sk_buff *skb)
{
    Seg s = parse(skb);
    if (sk)
        s.tos = inet_sk(sk)->tos;
    kfree_skb(skb);
    std::lock_guard<std::mutex> g(captured_lock);
    captured.push_back(std::move(s));
    return 0;
}
int capture_synack(const struct sock *, const request_sock *, sk_buff *skb) { return capture_xmit(nullptr, skb); }
int capture_reply(net *, const sk_buff *, sk_buff *skb) { return capture_xmit(nullptr, skb); }

const inet_connection_sock_af_ops test_ops = {
    .queue_xmit = capture_xmit,
    .send_check = nullptr,
    .net_header_len = 20,
    .syn_recv_sock = nullptr,
    .send_synack = capture_synack,
};
const tcp_reply_ops test_reply_ops = {capture_reply};

} // namespace

// Letters come out from the lowest bit up, whatever order the flags were combined in: 0x12 has
// bits 1 and 4 set and gives "SA".
std::string flags_str(u8 f)
{
    std::string s;
    const char *names[] = {"F", "S", "R", "P", "A", "U", "E", "C"};
    for (int i = 0; i < 8; i++)
        if (f & (1 << i))
            s += names[i];
    return s;
}

std::vector<u8> opt_mss(u16 mss) { return {2, 4, (u8)(mss >> 8), (u8)mss}; }
// The leading 1 is a no-op that pads the three-byte option to four.
std::vector<u8> opt_ws(u8 ws) { return {1, 3, 3, ws}; }
std::vector<u8> opt_sack_perm() { return {1, 1, 4, 2}; }
std::vector<u8> opt_ts(u32 v, u32 e)
{
    return {1, 1, 8, 10, (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v,
            (u8)(e >> 24), (u8)(e >> 16), (u8)(e >> 8), (u8)e};
}
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
    std::vector<u8> r;
    for (auto &p : parts)
        r.insert(r.end(), p.begin(), p.end());
    return r;
}

Peer::Peer() : ops(&test_ops)
{
    // Sockets that were in the tables are freed after a grace period.
    static const bool rcu_ready = [] {
        // The initialiser of a function-local static runs once per process, however many peers are
        // made.
        rcu_init();
        return true;
    }();
    (void)rcu_ready;
    tcp_v4_tables_reset();
    tcp_cong_registry_init();
    tcp_metrics_init(4);
    tcp_v4_reply_ops = &test_reply_ops;
    captured.clear();
    jiffies_64 = INITIAL_JIFFIES;
}

Peer::~Peer()
{
    for (auto *sk : watched)
        sock_put(sk);
    tcp_v4_tables_reset();
    tcp_metrics_flush_all();
    tcp_v4_reply_ops = nullptr;
    captured.clear();
}

// The swap leaves the list empty, so a segment is returned once; calling this and ignoring the
// result discards what was sent so far.
std::vector<Seg> Peer::take()
{
    std::vector<Seg> r;
    std::lock_guard<std::mutex> g(captured_lock);
    r.swap(captured);
    return r;
}

// Addresses are stored as given, so they must already be in network order; ports are converted
// here.
sk_buff *Peer::build(const Seg &s, u32 saddr, u16 sport, u32 daddr, u16 dport, bool good_csum)
{
    std::vector<u8> opts = s.opts;
    // The header length is counted in 32-bit words: 10 bytes of options grow to 12, making hl 32
    // and doff 8.
    while (opts.size() % 4)
        opts.push_back(0);
    unsigned hl = 20 + (unsigned)opts.size();
    unsigned len = hl + (unsigned)s.data.size();
    sk_buff *skb = alloc_skb(64 + 20 + len, GFP_KERNEL);
    skb_reserve(skb, 64);
    iphdr *iph = (iphdr *)skb_put_zero(skb, 20);
    // Must come before the pull below, which moves skb->data on to the TCP header.
    skb_reset_network_header(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->protocol = 6;
    iph->tos = s.tos;
    iph->saddr = saddr;
    iph->daddr = daddr;
    iph->tot_len = cpu_to_be16((u16)(20 + len));
    skb_pull(skb, 20);
    tcphdr *th = (tcphdr *)skb_put_zero(skb, 20);
    th->source = cpu_to_be16(sport);
    th->dest = cpu_to_be16(dport);
    th->seq = cpu_to_be32(s.seq);
    th->ack_seq = cpu_to_be32(s.ack);
    th->doff = (u8)(hl / 4);
    th->flags = s.flags;
    th->window = cpu_to_be16(s.win);
    if (!opts.empty())
        skb_put_data(skb, opts.data(), (unsigned)opts.size());
    if (!s.data.empty())
        skb_put_data(skb, s.data.data(), (unsigned)s.data.size());
    // Summed last, over complete options and data and with the check field still zero.
    th->check = inet_tcp_csum(saddr, daddr, skb->data, skb->len);
    if (!good_csum)
        th->check ^= 0x0101;
    skb->ip_summed = CHECKSUM_NONE;
    return skb;
}

void Peer::in(const Seg &s, u16 sport) { tcp_v4_rcv(build(s, REMOTE_ADDR, sport)); }

struct sock *Peer::listener(int backlog)
{
    struct sock *sk = tcp_sock_alloc(&init_net);
    inet_sock *inet = inet_sk(sk);
    inet->inet_rcv_saddr = inet->inet_saddr = LOCAL_ADDR;
    inet->inet_sport = cpu_to_be16(LOCAL_PORT);
    inet->inet_num = LOCAL_PORT;
    inet_csk(sk)->icsk_af_ops = ops;
    EXPECT_EQ(tcp_listen_start(sk, backlog), 0);
    lsk = sk;
    watch(sk);
    return sk;
}

struct sock *Peer::established(bool ts, u32 rseq, u16 rport)
{
    // Later calls reuse the listener, so further connections need another rport.
    if (!lsk)
        listener();
    Seg syn;
    syn.flags = TCPHDR_SYN;
    syn.seq = rseq;
    syn.opts = ts ? cat({opt_mss(1460), opt_sack_perm(), opt_ts(100, 0), opt_ws(7)})
                  : cat({opt_mss(1460), opt_sack_perm(), opt_ws(7)});
    in(syn, rport);
    auto out = take();
    EXPECT_EQ(out.size(), 1u);
    if (out.empty())
        return nullptr;
    EXPECT_EQ(out[0].flags, TCPHDR_SYN | TCPHDR_ACK);
    server_iss = out[0].seq;
    Seg ack;
    ack.flags = TCPHDR_ACK;
    // The SYN itself uses up one sequence number.
    ack.seq = rseq + 1;
    ack.ack = server_iss + 1;
    ack.win = 1000; // scaled by 2^7
    if (ts)
        ack.opts = opt_ts(101, out[0].tsval);
    in(ack, rport);
    int err;
    struct sock *child = tcp_accept(lsk, &err);
    EXPECT_EQ(err, 0);
    if (child) {
        EXPECT_EQ(child->sk_state, TCP_ESTABLISHED);
        watch(child);
    }
    // Drops leftovers of the handshake, so the test starts with an empty list.
    take();
    return child;
}

struct sock *Peer::connecting(u32 *iss)
{
    struct sock *sk = tcp_sock_alloc(&init_net);
    inet_sock *inet = inet_sk(sk);
    inet->inet_saddr = inet->inet_rcv_saddr = LOCAL_ADDR;
    inet->inet_sport = cpu_to_be16(LOCAL_PORT);
    inet->inet_daddr = REMOTE_ADDR;
    inet->inet_dport = cpu_to_be16(REMOTE_PORT);
    inet_csk(sk)->icsk_af_ops = ops;
    EXPECT_EQ(tcp_connect(sk), 0);
    auto out = take();
    EXPECT_EQ(out.size(), 1u);
    if (!out.empty() && iss)
        *iss = out[0].seq;
    watch(sk);
    return sk;
}

// Gives up the list's reference, after which sk may be gone; a socket not in the list is left
// alone.
void Peer::unwatch(struct sock *sk)
{
    auto it = std::find(watched.begin(), watched.end(), sk);
    if (it != watched.end()) {
        watched.erase(it);
        sock_put(sk);
    }
}

// Single ticks let a timer that is set again during the advance fire at its own time.
void Peer::advance(unsigned long n)
{
    for (unsigned long i = 0; i < n; i++) {
        jiffies_64 = jiffies_64 + 1;
        // Walks a copy, so a change to the list while timers run cannot invalidate the loop.
        for (auto *sk : std::vector<struct sock *>(watched))
            tcp_run_due_timers(sk);
        inet_twsk_run_due(nullptr);
    }
}

} // namespace tcptest

// The tests' random numbers: fixed, so that every run sees the same
// secrets and ports.
extern "C" void get_random_bytes(void *buf, size_t len)
{
    // The state carries over between calls and peers, so the bytes depend on how many were drawn
    // before. It must not start at zero, which the shifts would never leave.
    static u32 x = 0x2545F491;
    u8 *p = (u8 *)buf;
    for (size_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = (u8)x;
    }
}
