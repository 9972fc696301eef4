// The input path under mutated segments: headers, options and states.
// Each input is a segment (with a fixed-up checksum most of the time)
// delivered to a listener, a connecting socket and an established one;
// the sanitizers catch any read past the segment, the checks any broken
// invariant. A short deterministic run is part of the unit tests, seeded
// from the scripts' segments.
#include "tcp_script.h"

#include <stdlib.h>

using namespace tcptest;

namespace {

// One input: byte 0 picks the target state, byte 1 bit 0 keeps a bad
// checksum, the rest is the TCP segment.
void fuzz_one(const u8 *data, size_t size)
{
    if (size < 2)
        return;
    Peer p;
    struct sock *target = nullptr;
    switch (data[0] % 3) {
    case 0:
        p.listener();
        break;
    case 1:
        target = p.connecting();
        break;
    default:
        target = p.established(data[0] & 4);
        break;
    }
    size_t len = size - 2;
    sk_buff *skb = alloc_skb((unsigned)(64 + 20 + len), GFP_KERNEL);
    skb_reserve(skb, 64);
    iphdr *iph = (iphdr *)skb_put_zero(skb, 20);
    skb_reset_network_header(skb);
    iph->saddr = REMOTE_ADDR;
    iph->daddr = LOCAL_ADDR;
    skb_pull(skb, 20);
    if (len)
        skb_put_data(skb, data + 2, (unsigned)len);
    if (len >= 20) {
        tcphdr *th = (tcphdr *)skb->data;
        // Mostly aimed at our sockets, so that the state machine is reached.
        if (!(data[1] & 2)) {
            th->dest = cpu_to_be16(LOCAL_PORT);
            th->source = cpu_to_be16(REMOTE_PORT);
        }
        if (!(data[1] & 1)) {
            th->check = 0;
            th->check = inet_tcp_csum(REMOTE_ADDR, LOCAL_ADDR, skb->data, skb->len);
        }
    }
    skb->ip_summed = CHECKSUM_NONE;
    tcp_v4_rcv(skb);
    // Whatever came in, the clock still runs the socket without fault.
    p.advance(data[1] >> 2);
    for (auto &s : p.take())
        ASSERT_LE(s.opts.size(), 40u);
    if (target) {
        tcp_sock *tp = tcp_sk(target);
        EXPECT_FALSE(after(tp->snd_una, tp->snd_nxt));
    }
    int err;
    struct sock *child;
    while (p.lsk && (child = tcp_accept(p.lsk, &err)))
        p.watch(child);
}

std::vector<std::vector<u8>> seeds()
{
    std::vector<std::vector<u8>> out;
    auto add = [&](u8 sel, const Seg &s) {
        sk_buff *skb = Peer::build(s);
        std::vector<u8> v = {sel, 0};
        v.insert(v.end(), skb->data, skb->data + skb->len);
        kfree_skb(skb);
        out.push_back(v);
    };
    Seg syn;
    syn.flags = TCPHDR_SYN;
    syn.seq = 1000;
    syn.opts = cat({opt_mss(1460), opt_sack_perm(), opt_ts(100, 0), opt_ws(15)});
    add(0, syn);
    Seg ack;
    ack.flags = TCPHDR_ACK;
    ack.seq = 1001;
    ack.data = "payload";
    ack.opts = opt_ts(101, 0);
    add(2, ack);
    add(6, ack);
    Seg rst;
    rst.flags = TCPHDR_RST;
    rst.seq = 1002;
    add(2, rst);
    Seg fin;
    fin.flags = TCPHDR_FIN | TCPHDR_ACK;
    fin.seq = 1001;
    add(2, fin);
    Seg sa;
    sa.flags = TCPHDR_SYN | TCPHDR_ACK;
    sa.opts = cat({opt_mss(536), opt_ws(3)});
    add(1, sa);
    Seg sack;
    sack.flags = TCPHDR_ACK;
    sack.seq = 1001;
    sack.opts = {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2};
    add(2, sack);
    return out;
}

// TCP_FUZZ_RUNS (mutations per seed) and TCP_FUZZ_SEED make a long run
// (`make fuzz`); without them the short fixed run of the unit tests.
unsigned long env_number(const char *name, unsigned long dflt)
{
    const char *v = getenv(name);
    return v && *v ? strtoul(v, nullptr, 0) : dflt;
}

TEST(TcpInputFuzz, MutatedScriptSegments)
{
    // A fixed generator: the same inputs on every run of one seed.
    u32 state = (u32)env_number("TCP_FUZZ_SEED", 12345);
    const unsigned long runs = env_number("TCP_FUZZ_RUNS", 150);
    auto rnd = [&]() {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    for (auto &seed : seeds()) {
        fuzz_one(seed.data(), seed.size());
        for (unsigned long i = 0; i < runs; i++) {
            std::vector<u8> v = seed;
            int flips = 1 + (int)(rnd() % 4);
            for (int f = 0; f < flips; f++) {
                size_t at = rnd() % v.size();
                switch (rnd() % 4) {
                case 0:
                    v[at] ^= (u8)(1u << (rnd() % 8));
                    break;
                case 1:
                    v[at] = (u8)rnd();
                    break;
                case 2:
                    if (v.size() > 3)
                        v.resize(2 + rnd() % (v.size() - 2));
                    break;
                default:
                    v.push_back((u8)rnd());
                    break;
                }
            }
            // The data offset byte is the most interesting one.
            if (v.size() > 14 && (rnd() & 3) == 0)
                v[14] = (u8)((rnd() % 16) << 4);
            fuzz_one(v.data(), v.size());
            if (::testing::Test::HasFatalFailure())
                return;
        }
    }
}

} // namespace
