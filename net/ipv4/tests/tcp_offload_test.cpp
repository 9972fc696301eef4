// TCP offload through the device core: received segments merged by the
// receive-offload layer (IPv4's record and TCP's handlers, as registered
// at the family's start) and an offload packet cut in software on its way
// to a device that cannot segment, each seen by a tap on the device.
#include <gtest/gtest.h>

#include <kavro/err.h>
#include <kavro/etherdevice.h>
#include <kavro/gro.h>
#include <kavro/net/ip.h>
#include <kavro/net/tcp.h>
#include <kavro/net/tcp_offload.h>
#include <kavro/softirq.h>
#include <uapi/kavro/if_ether.h>

#include <string>
#include <vector>

#include "ipv4_test_env.h"

namespace {

// Addresses and ports of the test flows (network order where on the wire).
constexpr u32 PEER = 0x0200000a;  // 10.0.0.2
constexpr u32 LOCAL = 0x0100000a; // 10.0.0.1

// The one's complement sum, written out here rather than taken from the
// checksum code under test.
u16 ones_sum(const std::vector<u8> &b, u32 seed = 0)
{
    u32 sum = seed;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        sum += (u32)b[i] << 8 | b[i + 1];
    if (b.size() & 1)
        sum += (u32)b.back() << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (u16)sum;
}

// Whether the TCP segment (header and payload) of an IPv4 datagram sums
// right with its pseudo-header.
bool tcp_sum_ok(const u8 *ip, unsigned int iplen)
{
    unsigned int ihl = (ip[0] & 15) * 4u;
    std::vector<u8> seg(ip + ihl, ip + iplen);
    u32 pseudo = 0;
    for (int i = 12; i < 20; i += 2)
        pseudo += (u32)ip[i] << 8 | ip[i + 1];
    pseudo += 6 + (u32)seg.size();
    return ones_sum(seg, pseudo) == 0xffff;
}

bool ip_sum_ok(const u8 *ip)
{
    std::vector<u8> h(ip, ip + (ip[0] & 15) * 4u);
    return ones_sum(h) == 0xffff;
}

struct Frame {
    u32 seq;
    unsigned int len;
    u8 flags = TCPHDR_ACK;
    u32 ack = 7;
    u16 sport = 4000;
    u32 tsval = 1;
    bool bad_sum = false;
};

// An Ethernet frame to dev from PEER:sport to LOCAL:80 with timestamps,
// its payload bytes numbered by sequence.
sk_buff *build_frame(net_device *dev, const Frame &f)
{
    unsigned int thl = 32, iplen = 20 + thl + f.len;
    sk_buff *skb = alloc_skb(66 + ETH_HLEN + iplen, GFP_KERNEL);
    skb_reserve(skb, 66); // the IPv4 header aligned
    u8 *eth = (u8 *)skb_put_zero(skb, ETH_HLEN + iplen);
    memcpy(eth, dev->dev_addr, 6);
    eth[6] = 0x02;
    eth[11] = 0x02;
    eth[12] = 0x08;
    iphdr *iph = (iphdr *)(eth + ETH_HLEN);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = 6;
    iph->tot_len = cpu_to_be16((u16)iplen);
    iph->saddr = PEER;
    iph->daddr = LOCAL;
    ip_send_check(iph);
    tcphdr *th = (tcphdr *)(iph + 1);
    th->source = cpu_to_be16(f.sport);
    th->dest = cpu_to_be16(80);
    th->seq = cpu_to_be32(f.seq);
    th->ack_seq = cpu_to_be32(f.ack);
    th->doff = (u8)(thl / 4);
    th->flags = f.flags;
    th->window = cpu_to_be16(1000);
    u8 *o = (u8 *)(th + 1);
    o[0] = o[1] = 1;
    o[2] = 8;
    o[3] = 10;
    put_unaligned_be32(f.tsval, o + 4);
    u8 *pay = (u8 *)th + thl;
    for (unsigned int i = 0; i < f.len; i++)
        pay[i] = (u8)(f.seq + i);
    th->check = inet_tcp_csum(PEER, LOCAL, th, thl + f.len);
    if (f.bad_sum)
        th->check ^= 0x5a5a;
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    return skb;
}

// What a tap on the device saw of each packet.
struct Seen {
    u32 seq;
    unsigned int len; // TCP payload bytes
    unsigned int segs;
    bool operator==(const Seen &o) const { return seq == o.seq && len == o.len && segs == o.segs; }
};
std::ostream &operator<<(std::ostream &os, const Seen &s)
{
    return os << "{" << s.seq << "," << s.len << "," << s.segs << "}";
}

struct Tap {
    packet_type_record pt = {};
    std::vector<Seen> seen;
    std::vector<std::string> faults;
    bool outgoing; // the transmit side's copies, else what was received

    static int rcv(sk_buff *skb, net_device *, packet_type_record *pt, net_device *)
    {
        Tap *t = (Tap *)pt->af_packet_priv;
        if ((skb->pkt_type == PACKET_OUTGOING) == t->outgoing)
            t->record(skb);
        kfree_skb(skb);
        return 0;
    }
    void record(sk_buff *skb)
    {
        std::vector<u8> b(skb->len);
        skb_copy_bits(skb, 0, b.data(), (int)skb->len);
        unsigned int off = outgoing ? ETH_HLEN : 0;
        if (b.size() < off + 40) {
            faults.push_back("short packet");
            return;
        }
        const u8 *ip = b.data() + off;
        unsigned int iplen = (unsigned int)ip[2] << 8 | ip[3];
        if (iplen != b.size() - off)
            faults.push_back("IPv4 length " + std::to_string(iplen) + " of " + std::to_string(b.size() - off));
        if (!ip_sum_ok(ip))
            faults.push_back("IPv4 header sum");
        const u8 *th = ip + 20;
        u32 seq = (u32)th[4] << 24 | (u32)th[5] << 16 | (u32)th[6] << 8 | th[7];
        unsigned int thl = (th[12] >> 4) * 4u;
        unsigned int len = iplen - 20 - thl;
        const u8 *pay = th + thl;
        for (unsigned int i = 0; i < len; i++) {
            if (pay[i] != (u8)(seq + i)) {
                faults.push_back("payload byte " + std::to_string(i) + " of seq " + std::to_string(seq));
                break;
            }
        }
        unsigned int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
        if (outgoing) {
            if (!tcp_sum_ok(ip, iplen))
                faults.push_back("TCP sum of seq " + std::to_string(seq));
            ids.push_back((u16)(ip[4] << 8 | ip[5]));
            tcpflags.push_back(th[13]);
        } else if (segs > 1) {
            // A merged packet: complete for TCP input, sums taken as checked.
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                faults.push_back("merged packet without checked sum");
            if (skb_shinfo(skb)->gso_size != 1000)
                faults.push_back("segment size " + std::to_string(skb_shinfo(skb)->gso_size));
            if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4))
                faults.push_back("not a TCP/IPv4 offload packet");
        }
        seen.push_back({seq, len, segs});
    }
    std::vector<u16> ids;
    std::vector<u8> tcpflags;

    Tap(net_device *dev, bool out) : outgoing(out)
    {
        pt.type = cpu_to_be16(ETH_P_ALL);
        pt.dev = dev;
        pt.func = rcv;
        pt.af_packet_priv = this;
        dev_add_pack(&pt);
    }
    ~Tap() { dev_remove_pack(&pt); }
};

int idle_poll(napi_context *, int) { return 0; }

class TcpOffload : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ipv4_test_setup(); }
};

TEST_F(TcpOffload, ProtocolSixHasHandlersFromTheFamilysStart)
{
    const net_offload *ops = inet_offload_get(6);
    ASSERT_NE(ops, nullptr);
    EXPECT_NE(ops->callbacks.gso_segment, nullptr);
    EXPECT_NE(ops->callbacks.gro_receive, nullptr);
    EXPECT_NE(ops->callbacks.gro_complete, nullptr);
    net_offload other = {};
    EXPECT_EQ(inet_add_offload(&other, 6), -EEXIST);
    EXPECT_EQ(inet_del_offload(&other, 6), -ENOENT);
    EXPECT_EQ(inet_offload_get(6), ops);
}

// Segments of one poll through napi_gro_receive, then the poll's flush:
// what reaches the stack, in order.
TEST_F(TcpOffload, ReceiveOffloadMergesByTheFlowRule)
{
    struct Case {
        const char *name;
        std::vector<Frame> in;
        std::vector<Seen> immediate; // delivered before the flush
        std::vector<Seen> after;     // delivered by the flush
    };
    auto F = [](u32 seq, unsigned len, u8 flags = TCPHDR_ACK) {
        Frame f;
        f.seq = seq;
        f.len = len;
        f.flags = flags;
        return f;
    };
    Frame other_ack = F(3000, 1000);
    other_ack.ack = 8;
    Frame other_ts = F(3000, 1000);
    other_ts.tsval = 2;
    Frame bad = F(3000, 1000);
    bad.bad_sum = true;
    Frame flow_b1 = F(50000, 1000), flow_b2 = F(51000, 1000);
    flow_b1.sport = flow_b2.sport = 4001;
    std::vector<Case> cases = {
        {"in order", {F(1000, 1000), F(2000, 1000), F(3000, 1000), F(4000, 1000)}, {}, {{1000, 4000, 4}}},
        {"a short one ends the merge", {F(1000, 1000), F(2000, 1000), F(3000, 500), F(3500, 1000)},
         {{1000, 2500, 3}}, {{3500, 1000, 1}}},
        {"PSH ends the merge", {F(1000, 1000), F(2000, 1000, TCPHDR_ACK | TCPHDR_PSH), F(3000, 1000)},
         {{1000, 2000, 2}}, {{3000, 1000, 1}}},
        {"FIN ends the merge", {F(1000, 1000), F(2000, 1000, TCPHDR_ACK | TCPHDR_FIN)}, {{1000, 2000, 2}}, {}},
        {"a gap", {F(1000, 1000), F(2000, 1000), F(4000, 1000)}, {{1000, 2000, 2}}, {{4000, 1000, 1}}},
        {"another ACK number", {F(1000, 1000), F(2000, 1000), other_ack}, {{1000, 2000, 2}}, {{3000, 1000, 1}}},
        {"other option words", {F(1000, 1000), F(2000, 1000), other_ts}, {{1000, 2000, 2}}, {{3000, 1000, 1}}},
        {"CWR flushes and goes up itself", {F(1000, 1000), F(2000, 1000), F(3000, 1000, TCPHDR_ACK | TCPHDR_CWR)},
         {{1000, 2000, 2}, {3000, 1000, 1}}, {}},
        {"a bare ACK follows the held data", {F(1000, 1000), F(2000, 1000), F(3000, 0)},
         {{1000, 2000, 2}, {3000, 0, 1}}, {}},
        {"a damaged one is not merged", {F(1000, 1000), F(2000, 1000), bad}, {{3000, 1000, 1}}, {{1000, 2000, 2}}},
        {"two flows side by side", {F(1000, 1000), flow_b1, F(2000, 1000), flow_b2}, {},
         {{1000, 2000, 2}, {50000, 2000, 2}}},
        {"a longer one than the held size", {F(1000, 500), F(1500, 1000)}, {{1000, 500, 1}}, {{1500, 1000, 1}}},
    };
    net_device *dev = ipv4_test_dev();
    netdev_features_t saved = dev->features;
    dev->features |= NETIF_F_GRO;
    int batch = gro_normal_batch;
    gro_normal_batch = 1;
    napi_context napi = {};
    netif_napi_add(dev, &napi, idle_poll, 64);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Tap tap(dev, false);
        local_bh_disable();
        for (const Frame &f : c.in)
            napi_gro_receive(&napi, build_frame(dev, f));
        std::vector<Seen> immediate = tap.seen;
        napi_gro_flush(&napi, false);
        local_bh_enable();
        EXPECT_EQ(immediate, c.immediate);
        std::vector<Seen> after(tap.seen.begin() + (long)immediate.size(), tap.seen.end());
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(tap.faults, std::vector<std::string>{});
        EXPECT_EQ(napi.gro_bitmask, 0ul);
    }
    netif_napi_del(&napi);
    gro_normal_batch = batch;
    dev->features = saved;
}

// An offload packet to a device without segmentation leaves as the
// segments it stands for: each a datagram of its own with the next
// identification, CWR on the first, PSH and FIN on the last, sums right.
TEST_F(TcpOffload, SoftwareSegmentationOnTheWayToTheDevice)
{
    net_device *dev = ipv4_test_dev();
    ASSERT_FALSE(dev->features & NETIF_F_TSO);
    for (unsigned int total : {2500u, 3000u, 1000u}) {
        SCOPED_TRACE(total);
        Frame f;
        f.seq = 70000;
        f.len = total;
        f.flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN | TCPHDR_CWR;
        sk_buff *skb = build_frame(dev, f);
        // As the IPv4 output hands it to the core: data at the link header.
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HLEN);
        skb_set_transport_header(skb, ETH_HLEN + 20);
        ((iphdr *)skb_network_header(skb))->id = cpu_to_be16(0xfffe);
        ip_send_check((iphdr *)skb_network_header(skb));
        skb_shinfo(skb)->gso_size = 1000;
        skb_shinfo(skb)->gso_segs = (u16)((total + 999) / 1000);
        skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
        Tap tap(dev, true);
        int sent = ipv4_test_sent(dev);
        ASSERT_EQ(dev_queue_xmit(skb), 0);
        unsigned int n = (total + 999) / 1000;
        EXPECT_EQ(ipv4_test_sent(dev) - sent, (int)n);
        std::vector<Seen> want;
        for (unsigned int i = 0; i < n; i++)
            want.push_back({70000 + 1000 * i, i + 1 < n ? 1000 : total - 1000 * i, 1});
        EXPECT_EQ(tap.seen, want);
        EXPECT_EQ(tap.faults, std::vector<std::string>{});
        ASSERT_EQ(tap.tcpflags.size(), n);
        for (unsigned int i = 0; i < n; i++) {
            u8 want_flags = TCPHDR_ACK | (i == 0 ? TCPHDR_CWR : 0) | (i + 1 == n ? TCPHDR_PSH | TCPHDR_FIN : 0);
            EXPECT_EQ(tap.tcpflags[i], want_flags) << "segment " << i;
            EXPECT_EQ(tap.ids[i], (u16)(0xfffe + i)) << "identification of segment " << i;
        }
    }
}

// A header the segmentation cannot read drops the packet, nothing is sent.
TEST_F(TcpOffload, SegmentationRefusesAShortHeader)
{
    net_device *dev = ipv4_test_dev();
    Frame f;
    f.seq = 1;
    f.len = 2000;
    sk_buff *skb = build_frame(dev, f);
    skb_push(skb, ETH_HLEN);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HLEN);
    tcphdr *th = (tcphdr *)(skb->data + ETH_HLEN + 20);
    th->doff = 4; // 16 bytes
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
    int sent = ipv4_test_sent(dev);
    dev_queue_xmit(skb);
    EXPECT_EQ(ipv4_test_sent(dev), sent);
}

} // namespace
