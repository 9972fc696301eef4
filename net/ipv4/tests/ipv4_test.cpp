// The IPv4 layer on the host: checksums, the receive checks and their
// counters, the option compiler, reassembly, the net.ipv4 settings with
// their bounds and spreading, the statistics files, the inet family's
// registration rules, bind and the IP socket options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/inetdevice.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/netdevice.h>
#include <kavro/printk_ring.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>

#include "../ipv4_internal.h"
#include "../../tests/sock_test_env.h"
#include "ipv4_test_env.h"

namespace {

// ---------------------------------------------------------------------------
// Checksums.

u16 ref_sum(const std::vector<u8> &b)
{
    u32 s = 0;
    // Sums big-endian 16-bit words. An odd last byte is the high half of its word, with zero as
    // the low half: bytes 01 02 03 count as 0102 + 0300 = 0402.
    for (size_t i = 0; i < b.size(); i += 2)
        s += (u32)(b[i] << 8 | (i + 1 < b.size() ? b[i + 1] : 0));
    // Folds the carries back in until the sum fits 16 bits: 2ddf0 becomes ddf0 + 2 = ddf2. The
    // result is in host order, so callers compare it with be16_to_cpu of the kernel's sum.
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

TEST(Checksum, FoldedSumsMatchTheDefinitionForEveryLengthAndAlignment)
{
    // RFC 1071's example: 0001 f203 f4f5 f6f7 sums to ddf2.
    const u8 rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    sum16 c = ip_compute_csum(rfc, sizeof rfc);
    // The function returns the complement of the folded sum: ffff - ddf2 = 220d.
    EXPECT_EQ(be16_to_cpu(c), 0x220d);
    std::vector<u8> buf(300);
    for (size_t i = 0; i < buf.size(); i++)
        buf[i] = (u8)(i * 37 + 11);
    // The step of 7 is odd, so the lengths 0, 7, 14 up to 259 alternate between even and odd, and
    // each is tried at starting offsets 0, 1 and 2. The furthest byte used is 261, within the 300
    // of buf.
    for (size_t off = 0; off < 3; off++)
        for (size_t len = 0; len < 260; len += 7) {
            std::vector<u8> part(buf.begin() + (long)off, buf.begin() + (long)(off + len));
            EXPECT_EQ(be16_to_cpu(ip_compute_csum(buf.data() + off, (int)len)), ref_sum(part))
                << "off " << off << " len " << len;
        }
}

TEST(Checksum, HeaderSumPseudoHeaderAndIncrementalUpdate)
{
    // The checksum field, bytes 10 and 11, starts as zero. The total length of 0x73 goes beyond
    // these 20 bytes, which does not matter because the header sum covers the header alone.
    u8 hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    iphdr *iph = (iphdr *)hdr;
    ip_send_check(iph);
    EXPECT_EQ(be16_to_cpu(iph->check), 0xb861);
    // Summing the header with its checksum in place gives ffff, whose complement is 0. The second
    // argument counts 32-bit words, so 5 stands for 20 bytes.
    EXPECT_EQ(ip_fast_csum(hdr, 5), 0) << "a correct header sums to zero";
    // TTL decrement patched incrementally equals a fresh sum.
    ip_decrease_ttl(iph);
    // The patched value has to be saved before ip_send_check overwrites it. That call starts with
    // a filled checksum field and must still give the right sum, so the old value may not be
    // counted in.
    u16 patched = iph->check;
    ip_send_check(iph);
    EXPECT_EQ(patched, iph->check);
    // csum_replace4 after changing an address.
    u32 old = iph->daddr, now = cpu_to_be32(0x0a000001);
    // The old address was read before this store, since csum_replace4 needs both values to work
    // out the difference. Both are in network order, like the header field itself.
    iph->daddr = now;
    csum_replace4(&iph->check, old, now);
    EXPECT_EQ(ip_fast_csum(hdr, 5), 0);
    // The pseudo header over a UDP datagram: sum with it folds to zero.
    std::vector<u8> udp = {0x04, 0xd2, 0x16, 0x2e, 0x00, 0x0b, 0x00, 0x00, 'a', 'b', 'c'};
    u32 s = cpu_to_be32(0xc0a80001), d = cpu_to_be32(0xc0a800c7);
    // Bytes 6 and 7 of the datagram, its checksum field, are zero in this first pass. Once ck is
    // stored there, the same sum takes it in and comes to zero. The length of 11 is odd, so the
    // padding of the last byte is covered too.
    sum16 ck = csum_tcpudp_magic(s, d, (u32)udp.size(), IPPROTO_UDP, csum_partial(udp.data(), (int)udp.size(), 0));
    memcpy(&udp[6], &ck, 2);
    EXPECT_EQ(csum_tcpudp_magic(s, d, (u32)udp.size(), IPPROTO_UDP, csum_partial(udp.data(), (int)udp.size(), 0)),
              0);
}

TEST(Checksum, PacketSumCoversPagedPartsAtOddOffsets)
{
    // 1000 bytes are split into 101 in the linear part and 899 in a page, starting at byte 3 of
    // the page. The paged bytes begin at an odd place in the packet, so the high and low halves of
    // their words are swapped against a sum taken from the page's own start.
    std::vector<u8> all(1000);
    for (size_t i = 0; i < all.size(); i++)
        all[i] = (u8)(i ^ (i >> 3));
    sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb_put_data(skb, all.data(), 101); // odd linear part
    skb_page *pg = skb_page_alloc(GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    memcpy(pg->data + 3, all.data() + 101, all.size() - 101);
    skb_fill_page_desc(skb, 0, pg, 3, (u32)(all.size() - 101));
    // The test accounts for the 899 paged bytes itself. They must go into both len and data_len,
    // because the difference of the two is the size of the linear part, here 1000 - 899 = 101.
    skb->len += (unsigned int)(all.size() - 101);
    skb->data_len += (unsigned int)(all.size() - 101);
    // The offsets begin at the packet's start, inside the linear part, on its last byte, exactly
    // at the page and inside the page. Sums are compared after folding, since two unfolded sums of
    // the same bytes may differ in their carries.
    for (int off : {0, 1, 100, 101, 333}) {
        int len = (int)all.size() - off;
        EXPECT_EQ(csum_fold(skb_checksum(skb, off, len, 0)), csum_fold(csum_partial(all.data() + off, len, 0)))
            << off;
    }
    kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Packets.

std::vector<u8> ip_packet(u32 saddr, u32 daddr, u8 proto, size_t payload, u16 id = 1, u16 frag = 0,
                          const std::vector<u8> &opts = {})
{
    // The options must come as whole 32-bit words, at most 40 bytes, because ihl counts words in
    // four bits: 8 bytes of options give a header of 28 and an ihl of 7. Addresses are passed in
    // network order, id and frag in host order.
    size_t hl = 20 + opts.size();
    std::vector<u8> p(hl + payload);
    iphdr *iph = (iphdr *)p.data();
    iph->version = 4;
    iph->ihl = (u8)(hl / 4);
    iph->tot_len = cpu_to_be16((u16)p.size());
    iph->id = cpu_to_be16(id);
    // frag holds the flags and the offset together, with the offset in units of 8 bytes: IP_MF | 2
    // is a middle fragment starting at byte 16.
    iph->frag_off = cpu_to_be16(frag);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    if (!opts.empty())
        memcpy(p.data() + 20, opts.data(), opts.size());
    for (size_t i = hl; i < p.size(); i++)
        p[i] = (u8)(i * 7);
    // The sum comes after the other header fields because it covers them. A caller that changes
    // the header later has to call ip_send_check again; one that changes only the payload does
    // not.
    ip_send_check(iph);
    return p;
}

// Gives the address in network order, ready for saddr and daddr and for comparison with values
// read from a header.
u32 A(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

class Ipv4 : public ::testing::Test {
protected:
    // This runs once for each suite, and Reasm inherits it, so a full run calls ipv4_test_setup
    // twice. Devices and settings live on from test to test, which is why tests that change a
    // setting put it back.
    static void SetUpTestSuite() { ipv4_test_setup(); }
    // Marks the end of the log before each test, so that log_text returns only what the test
    // itself caused.
    void SetUp() override { log_mark = printk_next_seq(); }
    u64 log_mark = 0;
    std::string log_text()
    {
        std::string out;
        u64 seq = log_mark, found;
        log_record_info info;
        char text[1024];
        while (seq < printk_next_seq() && printk_read_record(seq, &found, &info, text, sizeof text)) {
            out += text;
            out += '\n';
            // Goes on after the record that was actually read. It can lie beyond the number asked
            // for, and seq + 1 could then return the same record twice.
            seq = found + 1;
        }
        return out;
    }
    // The counters keep running over the whole program, so tests take a value beforehand and
    // compare the difference.
    static unsigned long ipstat(int f) { return snmp_fold_field(net_mib(&init_net)->ip, f); }
    static sk_buff *to_skb(const std::vector<u8> &p, size_t extra = 0)
    {
        // extra adds zero bytes behind the packet that its total length does not count, like the
        // padding of a short frame. The further 64 bytes are headroom, reserved before any data is
        // put in.
        sk_buff *skb = alloc_skb((unsigned int)(p.size() + extra + 64), GFP_KERNEL);
        skb_reserve(skb, 64);
        skb_put_data(skb, p.data(), (unsigned int)p.size());
        skb_put_zero(skb, (unsigned int)extra);
        skb->dev = ipv4_test_dev();
        skb->protocol = cpu_to_be16(0x0800);
        skb_reset_network_header(skb);
        return skb;
    }
};

// ---------------------------------------------------------------------------
// Receive checks: one counter per fault, in order.

TEST_F(Ipv4, ReceiveChecksCountOneCounterPerFault)
{
    // The base packet is 36 bytes long, 20 of header and 16 of payload. The cases below each
    // damage a copy of it, apart from the one that needs a longer header.
    std::vector<u8> good = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 16);
    struct Case {
        const char *what;
        std::vector<u8> bytes;
        size_t extra; // trailing bytes past the total length
        int counter;  // -1: accepted
    };
    std::vector<Case> cases;
    cases.push_back({"runt of 19 bytes", std::vector<u8>(good.begin(), good.begin() + 19), 0,
                     IPSTATS_MIB_INHDRERRORS});
    {
        auto b = good;
        // The checksum is not renewed after this change, yet the case expects INHDRERRORS and an
        // unchanged CSUMERRORS: the version has to be looked at before the sum. The two header
        // length cases below depend on the same order.
        b[0] = 0x65; // version 6
        cases.push_back({"version 6", b, 0, IPSTATS_MIB_INHDRERRORS});
    }
    {
        auto b = good;
        b[0] = 0x44; // IHL 4
        cases.push_back({"header length 4", b, 0, IPSTATS_MIB_INHDRERRORS});
    }
    {
        auto b = good;
        b[0] = 0x4f; // 60-byte header in a 36-byte packet
        cases.push_back({"header past the data", b, 0, IPSTATS_MIB_INHDRERRORS});
    }
    {
        auto b = good;
        b[12] ^= 1; // source changed, sum not
        cases.push_back({"bad checksum", b, 0, IPSTATS_MIB_CSUMERRORS});
    }
    {
        auto b = good;
        iphdr *iph = (iphdr *)b.data();
        iph->tot_len = cpu_to_be16(100);
        // The header is summed again so that the packet passes the checksum test and the length of
        // 100 against 36 bytes present is the one fault left.
        ip_send_check(iph);
        cases.push_back({"total length past the packet", b, 0, IPSTATS_MIB_INTRUNCATEDPKTS});
    }
    {
        // Total length 20 with a header of 6 words: a header error.
        auto b = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 0, 1, 0, {1, 1, 1, 0});
        iphdr *iph = (iphdr *)b.data();
        // The four option bytes make the header 24 bytes long, so a total length of 20 would end
        // inside it.
        iph->tot_len = cpu_to_be16(20);
        ip_send_check(iph);
        cases.push_back({"total under the header", b, 0, IPSTATS_MIB_INHDRERRORS});
    }
    // Ten bytes of padding make the buffer 46 bytes long; the accepted packet must be cut back to
    // 36.
    cases.push_back({"good, padded", good, 10, -1});
    for (const Case &c : cases) {
        unsigned long before[__IPSTATS_MIB_MAX];
        for (int i = 0; i < __IPSTATS_MIB_MAX; i++)
            before[i] = ipstat(i);
        sk_buff *skb = to_skb(c.bytes, c.extra);
        // The call takes over the buffer. When it returns null there is nothing left to free here;
        // when it accepts, the caller owns the returned packet and frees it.
        sk_buff *out = ip_rcv_core(skb, &init_net);
        EXPECT_EQ(ipstat(IPSTATS_MIB_INPKTS), before[IPSTATS_MIB_INPKTS] + 1) << c.what;
        if (c.counter < 0) {
            ASSERT_NE(out, nullptr) << c.what;
            EXPECT_EQ(out->len, good.size()) << "trimmed to the total length";
            EXPECT_EQ(skb_transport_offset(out), 20);
            kfree_skb(out);
            continue;
        }
        EXPECT_EQ(out, nullptr) << c.what;
        // All three fault counters are compared, not just the expected one, so a packet counted
        // under two faults fails the test.
        for (int i : {(int)IPSTATS_MIB_INHDRERRORS, (int)IPSTATS_MIB_CSUMERRORS, (int)IPSTATS_MIB_INTRUNCATEDPKTS})
            EXPECT_EQ(ipstat(i), before[i] + (i == c.counter ? 1 : 0)) << c.what << " counter " << i;
    }
}

TEST_F(Ipv4, EcnFieldIsCountedPerCodepoint)
{
    // The four counters are addressed as IPSTATS_MIB_NOECTPKTS plus the codepoint, so they must
    // stay next to each other and in codepoint order.
    unsigned long before[4];
    for (int i = 0; i < 4; i++)
        before[i] = ipstat(IPSTATS_MIB_NOECTPKTS + i);
    for (int ecn = 0; ecn < 4; ecn++) {
        auto b = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 4);
        iphdr *iph = (iphdr *)b.data();
        // The codepoint is the low two bits of tos. The bit 0x10 above them is set to show that
        // the rest of the byte does not disturb the choice of counter.
        iph->tos = (u8)(0x10 | ecn);
        ip_send_check(iph);
        kfree_skb(ip_rcv_core(to_skb(b), &init_net));
    }
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(ipstat(IPSTATS_MIB_NOECTPKTS + i), before[i] + 1) << i;
}

// ---------------------------------------------------------------------------
// Options.

struct OptCase {
    const char *what;
    std::vector<u8> opts; // padded by the case to whole words
    int ret;
    u32 pointer; // offset of the faulty byte from the header start
};

TEST_F(Ipv4, OptionCompilerRejectsBadOptionsWithTheFaultyByte)
{
    // Options begin at offset 20, so 20 to 23 are the type, length, pointer and flag bytes of a
    // first option. In "second source route" the first takes 7 bytes, 20 to 26, and the fault is
    // the type byte at 27. In "record route slot cut short" a slot at pointer 4 would need bytes 4
    // to 7 of an option of length 6.
    const std::vector<OptCase> cases = {
        {"no-ops and end", {1, 1, 1, 0}, 0, 0},
        {"length byte missing", {1, 1, 1, 7}, -EINVAL, 23},
        {"length 1", {7, 1, 0, 0}, -EINVAL, 20},
        {"length past the options", {7, 12, 4, 0}, -EINVAL, 20},
        {"record route length 2", {7, 2, 0, 0}, -EINVAL, 21},
        {"record route pointer 3", {7, 7, 3, 0, 0, 0, 0, 0}, -EINVAL, 22},
        {"record route slot cut short", {7, 6, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
        {"timestamp length 3", {68, 3, 5, 0}, -EINVAL, 21},
        {"timestamp pointer 4", {68, 8, 4, 0, 0, 0, 0, 0}, -EINVAL, 22},
        {"timestamp unknown flag", {68, 8, 5, 2, 0, 0, 0, 0}, -EINVAL, 23},
        {"timestamp overflow 15", {68, 8, 9, 0xf0, 0, 0, 0, 0}, -EINVAL, 23},
        {"second source route", {131, 7, 8, 1, 2, 3, 4, 131, 7, 8, 1, 2, 3, 4, 0, 0}, -EINVAL, 27},
        {"loose source route", {131, 7, 4, 10, 0, 0, 9, 0}, 0, 0},
        {"router alert", {148, 4, 0, 0}, 0, 0},
        {"router alert short", {148, 3, 0, 0}, -EINVAL, 21},
    };
    for (const OptCase &c : cases) {
        std::vector<u8> o = c.opts;
        while (o.size() & 3)
            o.push_back(0);
        auto p = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 4, 1, 0, o);
        sk_buff *skb = to_skb(p);
        // With a packet given, the compiler reads the options from the packet's header, so the
        // control block needs no copy of them. It must be zeroed and told the length, because
        // positions left from earlier use would look like options found.
        memset(IPCB(skb), 0, sizeof(inet_skb_parm));
        ip_options *opt = &IPCB(skb)->opt;
        opt->optlen = (u8)o.size();
        u32 info = 0xdead;
        int r = __ip_options_compile(&init_net, opt, skb, &info);
        EXPECT_EQ(r, c.ret) << c.what;
        // The fault position is compared on failure only; the 0 in the rows that succeed is a
        // filler.
        if (c.ret) {
            EXPECT_EQ(info, c.pointer) << c.what;
        }
        if (!strcmp(c.what, "loose source route")) {
            // Recorded positions count from the start of the IP header, so an option that comes
            // first is at 20. Zero can therefore mean that the option is absent.
            EXPECT_EQ(opt->srr, 20);
            EXPECT_FALSE(opt->is_strictroute);
        }
        if (!strcmp(c.what, "router alert")) {
            EXPECT_EQ(opt->router_alert, 20);
        }
        kfree_skb(skb);
    }
}

TEST_F(Ipv4, RecordRouteAndTimestampTakeTheirSlots)
{
    // A received record route gets our address and its pointer moves on;
    // a full timestamp counts the hop in its overflow nibble.
    std::vector<u8> o = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 1, 68, 8, 9, 0x30, 0, 0, 0, 0};
    // The record route takes offsets 20 to 30, a no-op fills 31 and the timestamp starts at 32.
    // The route's pointer at 22 goes from 4 to 8, one address further. The timestamp's pointer 9
    // is past its length 8, so it has no slot left and the overflow nibble at 35 goes from 3 to 4:
    // 0x30 becomes 0x40.
    auto p = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 4, 1, 0, o);
    sk_buff *skb = to_skb(p);
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (u8)o.size();
    ASSERT_EQ(__ip_options_compile(&init_net, opt, skb, nullptr), 0);
    u8 *h = skb_network_header(skb);
    EXPECT_EQ(opt->rr, 20);
    EXPECT_TRUE(opt->rr_needaddr);
    EXPECT_EQ(h[22], 8) << "the record-route pointer moved to the next slot";
    EXPECT_EQ(opt->ts, 32);
    EXPECT_EQ(h[35], 0x40) << "overflow counted";
    kfree_skb(skb);
}

TEST_F(Ipv4, SocketOptionsBlockDropsTheFirstHopOfASourceRoute)
{
    ip_options_rcu *opt = nullptr;
    const u8 lsrr[] = {131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2};
    // Without a packet, the options come from the caller's bytes and the result is a newly
    // allocated block, which the caller frees with kfree.
    ASSERT_EQ(ip_options_get(&init_net, &opt, lsrr, sizeof lsrr), 0);
    ASSERT_NE(opt, nullptr);
    EXPECT_EQ(opt->opt.optlen, 12) << "padded to words";
    EXPECT_EQ(opt->opt.faddr, A(10, 0, 0, 1));
    EXPECT_EQ(opt->data[3], 10);
    EXPECT_EQ(opt->data[6], 2) << "the remaining hop moved up";
    kfree(opt);
    // A sent source route needs whole addresses and pointer 4.
    const u8 bad[] = {131, 8, 4, 10, 0, 0, 1, 9};
    // Cleared because it still holds the freed block; only then does a null after the failed call
    // show that nothing was handed out. In bad, a length of 8 leaves 5 bytes after the 3-byte
    // option head, which is not a whole number of addresses.
    opt = nullptr;
    EXPECT_EQ(ip_options_get(&init_net, &opt, bad, sizeof bad), -EINVAL);
    EXPECT_EQ(opt, nullptr);
    // One byte more than the 40 that a header can carry.
    u8 big[41] = {};
    EXPECT_EQ(ip_options_get(&init_net, &opt, big, sizeof big), -EINVAL);
}

TEST_F(Ipv4, SourceRouteNeedsAllAndTheDeviceToAllowIt)
{
    // "default" gives new devices accept_source_route 1, "all" has 0: a
    // source-routed packet is not taken until "all" says so too.
    in_device *in_dev = __in_dev_get_rtnl(ipv4_test_dev());
    ASSERT_NE(in_dev, nullptr);
    EXPECT_EQ(in_dev->cnf.accept_source_route, 1);
    EXPECT_FALSE(IN_DEV_SOURCE_ROUTE(in_dev));
    // The setting in effect is the AND of "all" and the device's own value. The test goes through
    // 0 and 1, 1 and 1, then 1 and 0, and sets both back at the end because other tests use the
    // same device.
    ipv4_devconf_all_for_test()->accept_source_route = 1;
    EXPECT_TRUE(IN_DEV_SOURCE_ROUTE(in_dev));
    in_dev->cnf.accept_source_route = 0;
    EXPECT_FALSE(IN_DEV_SOURCE_ROUTE(in_dev));
    in_dev->cnf.accept_source_route = 1;
    ipv4_devconf_all_for_test()->accept_source_route = 0;
}

// ---------------------------------------------------------------------------
// Reassembly.

struct Frag {
    // In bytes, and a multiple of 8, because the header field holds offset / 8.
    int offset;
    int len;
    bool more;
};

// Runs the fragments of one datagram; the number of completions and the
// length of the completed datagram.
struct ReasmResult {
    int completed = 0;
    // Taken from the header's total length, so it includes the 20 header bytes; data below holds
    // the payload alone.
    unsigned int total = 0;
    std::vector<u8> data;
};

class Reasm : public Ipv4 {
protected:
    // Each call of run takes a new datagram ID, so its fragments cannot join a queue that an
    // earlier call left behind.
    u16 next_id = 100;
    ReasmResult run(const std::vector<Frag> &frags, u32 src = 0)
    {
        ReasmResult r;
        u16 id = next_id++;
        if (!src)
            src = A(10, 0, 0, 9);
        for (const Frag &f : frags) {
            auto p = ip_packet(src, A(10, 0, 0, 1), 253, (size_t)f.len, id,
                               (u16)((f.offset / 8) | (f.more ? IP_MF : 0)));
            // Payload bytes are their offset in the datagram.
            for (int i = 0; i < f.len; i++)
                p[20 + (size_t)i] = (u8)(f.offset + i);
            sk_buff *skb = to_skb(p);
            // Zero means that skb now holds the whole datagram and belongs to the caller. With any
            // other result the fragment has been kept or dropped by reassembly and must not be
            // touched here.
            if (ip_defrag(&init_net, skb, IP_DEFRAG_LOCAL_DELIVER) == 0) {
                r.completed++;
                r.total = be16_to_cpu(ip_hdr(skb)->tot_len);
                r.data.assign(skb->data + 20, skb->data + skb->len);
                // The joined datagram has a new total length and no fragment bits, so its header
                // needs a new checksum as well.
                EXPECT_EQ(ip_fast_csum(skb->data, 5), 0);
                EXPECT_FALSE(ip_is_fragment(ip_hdr(skb)));
                kfree_skb(skb);
            }
        }
        return r;
    }
    // Unfinished queues would outlive the test and upset later checks of the queue count and the
    // memory in use.
    void TearDown() override { ip_frag_expire_all(&init_net); }
};

TEST_F(Reasm, DatagramsComeTogetherInAnyOrder)
{
    // The pieces make 16 + 16 + 5 = 37 payload bytes. Only the last may have a length that is not
    // a multiple of 8. Each byte equals its offset, so a piece put in the wrong place shows up in
    // the comparison below.
    for (auto order : std::vector<std::vector<Frag>>{
             {{0, 16, true}, {16, 16, true}, {32, 5, false}},
             {{32, 5, false}, {0, 16, true}, {16, 16, true}},
             {{16, 16, true}, {32, 5, false}, {0, 16, true}},
         }) {
        ReasmResult r = run(order);
        EXPECT_EQ(r.completed, 1);
        EXPECT_EQ(r.total, 20u + 37u);
        ASSERT_EQ(r.data.size(), 37u);
        for (size_t i = 0; i < r.data.size(); i++)
            EXPECT_EQ(r.data[i], (u8)i);
    }
    EXPECT_EQ(ip_frag_nqueues(&init_net), 0u);
}

TEST_F(Reasm, FaultyFragmentsFailTheirQueue)
{
    struct Case {
        const char *what;
        std::vector<Frag> frags;
        int completed;
        bool overlap;
    };
    // In the partial overlap, 8 to 23 runs into the 0 to 15 already held. The two totals are 24
    // and 32, from two fragments that both claim to be last. The fragment past the known total
    // starts at 24, where the datagram should end. In the last case 65528 + 16 = 65544 is over the
    // limit. An exact duplicate is the one repeat that does no harm.
    const std::vector<Case> cases = {
        {"duplicate dropped, datagram completes", {{0, 16, true}, {0, 16, true}, {16, 8, false}}, 1, false},
        {"partial overlap kills", {{0, 16, true}, {8, 16, true}, {24, 8, false}}, 0, true},
        {"non-last end not a multiple of 8", {{0, 12, true}, {16, 8, false}}, 0, false},
        {"two different totals", {{16, 8, false}, {16, 16, false}, {0, 16, true}}, 0, false},
        {"a fragment past the known total", {{16, 8, false}, {24, 8, true}, {0, 16, true}}, 0, false},
        {"end past 65535", {{65528, 16, false}}, 0, false},
    };
    for (const Case &c : cases) {
        unsigned long ov = ipstat(IPSTATS_MIB_REASM_OVERLAPS), fails = ipstat(IPSTATS_MIB_REASMFAILS);
        ReasmResult r = run(c.frags);
        EXPECT_EQ(r.completed, c.completed) << c.what;
        EXPECT_EQ(ipstat(IPSTATS_MIB_REASM_OVERLAPS), ov + (c.overlap ? 1 : 0)) << c.what;
        if (!c.completed) {
            EXPECT_GT(ipstat(IPSTATS_MIB_REASMFAILS), fails) << c.what;
        }
        // Clears what a failed case may have left, so the next one starts with no queues.
        ip_frag_expire_all(&init_net);
    }
}

TEST_F(Reasm, OversizedDatagramIsDroppedWithItsMessage)
{
    // 65528 + 8 bytes of payload behind a 20-byte header: 65556 > 65535.
    std::vector<Frag> frags;
    // The pieces are 1480 bytes long up to offset 65120, and one of 408 fills the rest up to
    // 65528. All have more-fragments set, and 408 is a multiple of 8 as that requires.
    for (int off = 0; off < 65528; off += 1480)
        frags.push_back({off, off + 1480 <= 65528 ? 1480 : 65528 - off, true});
    // This piece ends at 65528 + 7 = 65535, so the payload alone still fits. Only the 20-byte
    // header takes the datagram over the limit, which comes out when the pieces are joined, with
    // one failure counted and one message.
    frags.push_back({65528, 7, false});
    unsigned long fails = ipstat(IPSTATS_MIB_REASMFAILS);
    ReasmResult r = run(frags);
    EXPECT_EQ(r.completed, 0);
    EXPECT_EQ(ipstat(IPSTATS_MIB_REASMFAILS), fails + 1);
    EXPECT_NE(log_text().find("IPv4: Oversized IP packet from 10.0.0.9"), std::string::npos) << log_text();
}

TEST_F(Reasm, ExpiryAndMemoryLimit)
{
    unsigned long timeouts = ipstat(IPSTATS_MIB_REASMTIMEOUT);
    // A lone first fragment leaves its queue waiting, which gives the expiry below exactly one
    // queue to time out.
    run({{0, 16, true}});
    EXPECT_EQ(ip_frag_nqueues(&init_net), 1u);
    EXPECT_GT(ip_frag_mem(&init_net), 0);
    ip_frag_expire_all(&init_net);
    EXPECT_EQ(ipstat(IPSTATS_MIB_REASMTIMEOUT), timeouts + 1);
    EXPECT_EQ(ip_frag_nqueues(&init_net), 0u);
    EXPECT_EQ(ip_frag_mem(&init_net), 0);

    // Above the high threshold no new queue is made.
    netns_ipv4 *v = net_ipv4(&init_net);
    long high = v->sysctl_ipfrag_high_thresh;
    // Memory in use was just checked to be 0, which is not above 1, so the first datagram still
    // gets its queue. That queue takes the use over the limit and the second datagram is refused.
    // The failure count is read between the two for this reason.
    v->sysctl_ipfrag_high_thresh = 1;
    run({{0, 16, true}});
    unsigned long fails = ipstat(IPSTATS_MIB_REASMFAILS);
    run({{0, 16, true}});
    EXPECT_EQ(ipstat(IPSTATS_MIB_REASMFAILS), fails + 1);
    EXPECT_EQ(ip_frag_nqueues(&init_net), 1u) << "the first queue only";
    v->sysctl_ipfrag_high_thresh = high;
}

TEST_F(Reasm, TooManyFragmentsFromTheSourceInBetweenRestartTheQueue)
{
    netns_ipv4 *v = net_ipv4(&init_net);
    int dist = v->sysctl_ipfrag_max_dist;
    // Five datagrams of the same source come between the two fragments, more than the 3 allowed.
    // Without the restart the pieces 0 to 15 and 16 to 23 would complete the datagram and the last
    // call would return 0.
    v->sysctl_ipfrag_max_dist = 3;
    u32 src = A(10, 0, 0, 77);
    u16 id = next_id++;
    auto frag = [&](u16 fid, int off, int len, bool more) {
        auto p = ip_packet(src, A(10, 0, 0, 1), 253, (size_t)len, fid, (u16)((off / 8) | (more ? IP_MF : 0)));
        return ip_defrag(&init_net, to_skb(p), IP_DEFRAG_LOCAL_DELIVER);
    };
    EXPECT_EQ(frag(id, 0, 16, true), -EINPROGRESS);
    // The IDs start 1000 above the tested one, so none of these fragments falls into its queue.
    for (int i = 0; i < 5; i++)
        frag((u16)(id + 1000 + i), 0, 8, true); // other datagrams of the source
    // The queue started over: the last fragment alone cannot complete it.
    EXPECT_EQ(frag(id, 16, 8, false), -EINPROGRESS);
    v->sysctl_ipfrag_max_dist = dist;
}

// ---------------------------------------------------------------------------
// Settings.

long wr(const char *path, const char *text)
{
    // Each write starts at position 0 and so replaces the whole value. The result is the number of
    // bytes taken or a negative error.
    loff_t_k pos = 0;
    return sysctl_write(path, text, strlen(text), &pos);
}
std::string rd(const char *path)
{
    char buf[256];
    loff_t_k pos = 0;
    long n = sysctl_read(path, buf, sizeof buf, &pos);
    // An error becomes text, so a failed read shows its number in the comparison with the expected
    // value.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, (size_t)n);
}

TEST_F(Ipv4, SettingsKeepTheirBounds)
{
    struct Case {
        const char *path;
        const char *value;
        long result; // bytes written or the error
        const char *after;
    };
    // The rows run in order on the live settings. A refused write must leave the old value
    // readable, and an accepted change is followed by a row that puts the starting value back. The
    // two ipfrag rows fail against each other: low may not pass high, nor high drop below low.
    const std::vector<Case> cases = {
        {"net/ipv4/ip_default_ttl", "0", -EINVAL, "64\n"},
        {"net/ipv4/ip_default_ttl", "256", -EINVAL, "64\n"},
        {"net/ipv4/ip_default_ttl", "255", 3, "255\n"},
        {"net/ipv4/ip_default_ttl", "64", 2, "64\n"},
        {"net/ipv4/tcp_min_snd_mss", "47", -EINVAL, "48\n"},
        {"net/ipv4/tcp_min_snd_mss", "48", 2, "48\n"},
        {"net/ipv4/ip_forward", "2", -EINVAL, "0\n"},
        {"net/ipv4/tcp_syn_retries", "128", -EINVAL, "6\n"},
        {"net/ipv4/icmp_ratelimit", "250", 3, "250\n"},
        {"net/ipv4/icmp_ratelimit", "1000", 4, "1000\n"},
        {"net/ipv4/tcp_fin_timeout", "30", 2, "30\n"},
        {"net/ipv4/tcp_fin_timeout", "60", 2, "60\n"},
        {"net/ipv4/fib_sync_mem", "65535", -EINVAL, "524288\n"},
        {"net/ipv4/tcp_adv_win_scale", "-32", -EINVAL, "1\n"},
        {"net/ipv4/tcp_adv_win_scale", "-31", 3, "-31\n"},
        {"net/ipv4/tcp_adv_win_scale", "1", 1, "1\n"},
        {"net/ipv4/ipfrag_low_thresh", "5000000", -EINVAL, "3145728\n"},
        {"net/ipv4/ipfrag_high_thresh", "100", -EINVAL, "4194304\n"},
        {"net/ipv4/ping_group_range", "0 2147483648", -EINVAL, "1\t0\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wr(c.path, c.value), c.result) << c.path << " <- " << c.value;
        EXPECT_EQ(rd(c.path), c.after) << c.path;
    }
    EXPECT_EQ(net_ipv4(&init_net)->sysctl_tcp_fin_timeout, 60 * HZ) << "kept in jiffies";
}

TEST_F(Ipv4, MemoryLimitsFollowTheBufferPages)
{
    netns_ipv4 *v = net_ipv4(&init_net);
    for (const long *mem : {v->sysctl_tcp_mem, v->sysctl_udp_mem}) {
        EXPECT_GE(mem[1], 128);
        // Divides before multiplying, and so must the code under test: for 130 pages this gives 32
        // * 3 = 96, while 130 * 3 / 4 would be 97.
        EXPECT_EQ(mem[0], mem[1] / 4 * 3);
        EXPECT_EQ(mem[2], mem[1] / 2 * 3);
    }
    EXPECT_GE(v->sysctl_udp_mem[1], v->sysctl_tcp_mem[1]) << "an eighth against a sixteenth";
    EXPECT_GE(v->sysctl_tcp_wmem[2], 65536);
    EXPECT_LE(v->sysctl_tcp_wmem[2], 4194304);
    EXPECT_GE(v->sysctl_tcp_rmem[2], 131072);
    EXPECT_LE(v->sysctl_tcp_rmem[2], 6291456);
    EXPECT_EQ(rd("net/ipv4/tcp_rmem"), "4096\t131072\t" + std::to_string(v->sysctl_tcp_rmem[2]) + "\n");
}

TEST_F(Ipv4, LocalPortRangeNeverReachesPrivilegedPorts)
{
    const char *p = "net/ipv4/ip_local_port_range";
    EXPECT_EQ(rd(p), "32768\t60999\n");
    EXPECT_EQ(wr(p, "2000 1000"), -EINVAL);
    EXPECT_EQ(rd(p), "32768\t60999\n") << "the old range stays";
    EXPECT_EQ(wr(p, "1000 2000"), -EINVAL) << "below ip_unprivileged_port_start";
    EXPECT_EQ(wr(p, "1024 2048"), 9);
    EXPECT_EQ(rd(p), "1024\t2048\n");
    // Both ends are even here and in the range before, so each of the two writes calls for the
    // message. It must still appear a single time, which the second search checks by starting just
    // after the first hit.
    EXPECT_EQ(wr(p, "1026 2050"), 9);
    std::string log = log_text();
    const std::string msg = "ip_local_port_range: prefer different parity for start/end values.";
    size_t first = log.find(msg);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(msg, first + 1), std::string::npos) << "once";
    // The unprivileged start may not pass the low end of the range.
    EXPECT_EQ(wr("net/ipv4/ip_unprivileged_port_start", "1027"), -EINVAL);
    // With the range starting at 1026, 1027 is refused and 1000 is accepted. The writes after this
    // restore the range and the unprivileged start for later tests.
    EXPECT_EQ(wr("net/ipv4/ip_unprivileged_port_start", "1000"), 4);
    EXPECT_EQ(wr(p, "32768 60999"), 11);
    EXPECT_EQ(wr("net/ipv4/ip_unprivileged_port_start", "1024"), 4);
    int lo, hi;
    inet_get_local_port_range(&init_net, &lo, &hi);
    EXPECT_EQ(lo, 32768);
    EXPECT_EQ(hi, 60999);
}

TEST_F(Ipv4, ReservedPortsAndFastOpenKeyRoundTrip)
{
    // The 17 bytes include the newline. Single ports and ranges can be mixed, and they read back
    // in the same form.
    EXPECT_EQ(wr("net/ipv4/ip_local_reserved_ports", "8080,40000-40002\n"), 17);
    EXPECT_EQ(rd("net/ipv4/ip_local_reserved_ports"), "8080,40000-40002\n");
    EXPECT_TRUE(inet_is_local_reserved_port(&init_net, 40001));
    EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 40003));
    EXPECT_EQ(wr("net/ipv4/ip_local_reserved_ports", "5-3"), -EINVAL);
    EXPECT_EQ(wr("net/ipv4/ip_local_reserved_ports", ""), 0);
    EXPECT_FALSE(inet_is_local_reserved_port(&init_net, 8080));
    // Two keys of four hexadecimal words each. Short words are accepted on writing and read back
    // padded to eight digits; a key of three words is refused.
    EXPECT_EQ(wr("net/ipv4/tcp_fastopen_key", "1-2-3-4,a-b-c-d"), 15);
    EXPECT_EQ(rd("net/ipv4/tcp_fastopen_key"),
              "00000001-00000002-00000003-00000004,0000000a-0000000b-0000000c-0000000d\n");
    EXPECT_EQ(wr("net/ipv4/tcp_fastopen_key", "1-2-3"), -EINVAL);
}

TEST_F(Ipv4, AllAndDefaultSpreadToDevicesThatKeptTheirValue)
{
    net_device *a = ipv4_test_dev();
    net_device *b = ipv4_test_dev2();
    in_device *ia = __in_dev_get_rtnl(a), *ib = __in_dev_get_rtnl(b);
    ASSERT_TRUE(ia && ib);
    std::string pa = std::string("net/ipv4/conf/") + a->name + "/rp_filter";
    // A value written to a device itself is no longer replaced by later writes to "default". So
    // the next write of 1 reaches b, which kept its value, while a stays at 2.
    EXPECT_EQ(wr(pa.c_str(), "2"), 1) << "a sets its own";
    EXPECT_EQ(wr("net/ipv4/conf/default/rp_filter", "1"), 1);
    EXPECT_EQ(ia->cnf.rp_filter, 2) << "a changed it itself";
    EXPECT_EQ(ib->cnf.rp_filter, 1);
    EXPECT_EQ(wr("net/ipv4/conf/all/log_martians", "1"), 1);
    EXPECT_EQ(ib->cnf.log_martians, 1);
    // ip_forward is conf/all/forwarding and reaches every device.
    EXPECT_EQ(wr("net/ipv4/ip_forward", "1"), 1);
    EXPECT_EQ(rd("net/ipv4/conf/all/forwarding"), "1\n");
    EXPECT_EQ(ia->cnf.forwarding, 1);
    EXPECT_EQ(ib->cnf.forwarding, 1);
    EXPECT_EQ(rd("net/ipv4/conf/default/forwarding"), "1\n");
    // The setting is one value under two names, so switching it off here must show in ip_forward
    // and reach the devices as well.
    EXPECT_EQ(wr("net/ipv4/conf/all/forwarding", "0"), 1);
    EXPECT_EQ(rd("net/ipv4/ip_forward"), "0\n");
    EXPECT_EQ(ib->cnf.forwarding, 0);
    EXPECT_EQ(wr("net/ipv4/conf/default/rp_filter", "0"), 1);
    EXPECT_EQ(wr("net/ipv4/conf/all/log_martians", "0"), 1);
    // The device a needs a write of its own, because the write to "default" above passes it by.
    EXPECT_EQ(wr(pa.c_str(), "0"), 1);
    EXPECT_EQ(rd("net/ipv4/conf/all/accept_source_route"), "0\n");
    EXPECT_EQ(rd("net/ipv4/conf/default/accept_source_route"), "1\n");
    EXPECT_EQ(rd("net/ipv4/conf/default/igmpv2_unsolicited_report_interval"), "10000\n");
    EXPECT_EQ(wr("net/ipv4/conf/all/mc_forwarding", "1"), -EACCES) << "read-only";
}

// ---------------------------------------------------------------------------
// Statistics files.

std::string show(int (*fn)(seq_file *, void *))
{
    // Shared by all calls, so the text is copied into the returned string before the next call
    // overwrites it. The length comes from m.count, not from a terminating zero.
    static char buf[32768];
    seq_file m = {};
    seq_init_buffer(&m, buf, sizeof buf);
    fn(&m, nullptr);
    return std::string(buf, m.count);
}

std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < s.size()) {
        // Expects every line, the last one included, to end in a newline, as the statistics files
        // do: the next line is taken to start one past the newline found here.
        size_t nl = s.find('\n', at);
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

size_t words(const std::string &l)
{
    // Counts the spaces, which is the number of fields behind the tag: "Ip: 2 64" gives 2. An
    // empty value or a doubled space would upset the count.
    size_t n = 0;
    for (size_t i = 0; i < l.size(); i++)
        if (l[i] == ' ')
            n++;
    return n;
}

TEST_F(Ipv4, SnmpAndNetstatPairNamesWithValues)
{
    std::vector<std::string> snmp = lines(show(ipv4_snmp_show));
    ASSERT_GE(snmp.size(), 10u);
    // rfind with position 0 matches only at the start of the string, so this is a prefix test and
    // further fields may follow.
    EXPECT_EQ(snmp[0].rfind("Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams "
                            "InUnknownProtos InDiscards InDelivers OutRequests OutDiscards OutNoRoutes "
                            "ReasmTimeout ReasmReqds ReasmOKs ReasmFails FragOKs FragFails FragCreates",
                            0),
              0u)
        << snmp[0];
    // Needs ip_forward at 0 and the default TTL at 64, so it depends on the earlier tests having
    // put both back.
    EXPECT_EQ(snmp[1].rfind("Ip: 2 64 ", 0), 0u) << snmp[1];
    EXPECT_EQ(snmp[2].rfind("Icmp: InMsgs InErrors InCsumErrors InDestUnreachs", 0), 0u);
    // Every names line has its values line with as many fields.
    for (size_t i = 0; i + 1 < snmp.size(); i += 2) {
        std::string tag = snmp[i].substr(0, snmp[i].find(':'));
        EXPECT_EQ(snmp[i + 1].substr(0, tag.size()), tag);
        EXPECT_EQ(words(snmp[i]), words(snmp[i + 1])) << snmp[i];
    }
    bool tcp = false, udplite = false;
    // Searches the whole list instead of fixed places, so lines may be added before these two
    // without breaking the test.
    for (size_t i = 0; i < snmp.size(); i++) {
        if (snmp[i].rfind("Tcp: 1 200 120000 -1 ", 0) == 0)
            tcp = true;
        if (snmp[i].rfind("UdpLite: InDatagrams NoPorts InErrors OutDatagrams", 0) == 0)
            udplite = true;
    }
    EXPECT_TRUE(tcp);
    EXPECT_TRUE(udplite);
    std::vector<std::string> ns = lines(show(ipv4_netstat_show));
    ASSERT_EQ(ns.size(), 4u);
    EXPECT_EQ(ns[0].rfind("TcpExt: SyncookiesSent SyncookiesRecv", 0), 0u);
    EXPECT_EQ(words(ns[0]), words(ns[1]));
    // An exact count: a counter added to or removed from TcpExt needs this number changed too.
    EXPECT_EQ(words(ns[0]), 125u);
    EXPECT_EQ(ns[2], "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts "
                     "InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets OutBcastOctets InCsumErrors "
                     "InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts ReasmOverlaps");
    EXPECT_EQ(words(ns[2]), words(ns[3]));
}

} // namespace

// ---------------------------------------------------------------------------
// Forwarding.

namespace {

TEST_F(Ipv4, ForwardingDecrementsTtlAndHoldsToTheMtu)
{
    net_device *in = ipv4_test_dev(), *out = ipv4_test_dev2();
    ASSERT_EQ(wr("net/ipv4/ip_forward", "1"), 1);
    // Sends one datagram in through the first device. Its destination is not this host's own
    // address, so it can only be forwarded or dropped. The header is summed again because the TTL
    // differs from the one ip_packet wrote.
    auto forward = [&](u8 ttl, size_t payload, bool df) {
        auto p = ip_packet(A(10, 0, 0, 9), A(10, 0, 1, 2), 253, payload, 33, df ? IP_DF : 0);
        iphdr *iph = (iphdr *)p.data();
        iph->ttl = ttl;
        ip_send_check(iph);
        sk_buff *skb = to_skb(p);
        skb->dev = in;
        skb->pkt_type = PACKET_HOST;
        return ip_rcv(skb, in, nullptr, in);
    };
    unsigned long fwd = ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS), hdr = ipstat(IPSTATS_MIB_INHDRERRORS);
    int sent = ipv4_test_sent(out);
    forward(2, 32, false);
    ASSERT_EQ(ipv4_test_sent(out), sent + 1);
    EXPECT_EQ(ipstat(IPSTATS_MIB_OUTFORWDATAGRAMS), fwd + 1);
    unsigned int len;
    const u8 *frame = ipv4_test_last_frame(out, &len);
    // 14 bytes of link header, 20 of IP header and 32 of payload.
    ASSERT_EQ(len, 14u + 52u);
    iphdr fh;
    // Copied out because a header 14 bytes into a frame need not be aligned for reading in place.
    memcpy(&fh, frame + 14, sizeof fh); // behind the 14-byte link header
    EXPECT_EQ(fh.ttl, 1) << "one hop less";
    EXPECT_EQ(ip_fast_csum(&fh, 5), 0) << "the sum follows the TTL";

    // Forwarding would bring the TTL down to 0, so the packet is dropped and counted as a header
    // error.
    forward(1, 32, false);
    EXPECT_EQ(ipv4_test_sent(out), sent + 1) << "TTL 1 is not forwarded";
    EXPECT_EQ(ipstat(IPSTATS_MIB_INHDRERRORS), hdr + 1);

    // A 1500-byte datagram with DF to a 1400-byte link is refused; without
    // DF it leaves in two fragments.
    rtnl_lock();
    // The device's MTU is changed with the rtnl lock held, and set back to 1500 in the same way
    // below.
    ASSERT_EQ(dev_set_mtu(out, 1400), 0);
    rtnl_unlock();
    unsigned long fails = ipstat(IPSTATS_MIB_FRAGFAILS);
    forward(64, 1480, true);
    EXPECT_EQ(ipv4_test_sent(out), sent + 1);
    EXPECT_EQ(ipstat(IPSTATS_MIB_FRAGFAILS), fails + 1);
    forward(64, 1480, false);
    EXPECT_EQ(ipv4_test_sent(out), sent + 3);
    frame = ipv4_test_last_frame(out, &len);
    memcpy(&fh, frame + 14, sizeof fh);
    // 1400 - 20 = 1380, rounded down to 1376 because offsets count in eights. The frame looked at
    // is the second fragment: its offset field is 172 and its total length 20 + 104 = 124.
    EXPECT_EQ(be16_to_cpu(fh.frag_off) & IP_OFFSET, 1376 / 8) << "(MTU - header) rounded down to eights";
    EXPECT_EQ(be16_to_cpu(fh.tot_len), 20 + 1480 - 1376);
    rtnl_lock();
    dev_set_mtu(out, 1500);
    rtnl_unlock();

    ASSERT_EQ(wr("net/ipv4/ip_forward", "0"), 1);
    // The same kind of packet that left at the start, now with forwarding off, must not raise the
    // count of frames sent.
    forward(64, 32, false);
    EXPECT_EQ(ipv4_test_sent(out), sent + 3) << "not forwarding";
}

} // namespace

// ---------------------------------------------------------------------------
// Bad input: mutated datagrams through the receive path's checks.

int ipv4_options_fuzz_one(const u8 *data, size_t size);

namespace {

struct Lcg {
    u32 s;
    u32 next()
    {
        // A fixed seed gives the same inputs in each run, so a failure can be repeated. The low
        // bits of such a generator repeat after very few steps, so the lowest eight are dropped;
        // callers use the result modulo small numbers.
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

TEST_F(Ipv4, MutatedDatagramsNeverBreakTheReceiver)
{
    Lcg rng{1};
    // The last two seeds carry the same ID and addresses. One is the first 16 bytes with more to
    // come, the other 8 bytes at offset 2 * 8 = 16, so left unharmed they complete a datagram, and
    // reassembly gets finished datagrams as well as stray pieces.
    const std::vector<std::vector<u8>> seeds = {
        ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 24),
        ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 16, 7, 0, {7, 7, 4, 0, 0, 0, 0, 68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 16, 9, IP_MF, {131, 11, 4, 10, 0, 0, 3, 10, 0, 0, 4, 0}),
        ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), 253, 8, 9, 2, {148, 4, 0, 0}),
    };
    unsigned long accepted = 0;
    for (int iter = 0; iter < 20000; iter++) {
        std::vector<u8> p = seeds[rng.next() % seeds.size()];
        int flips = 1 + (int)(rng.next() % 6);
        for (int i = 0; i < flips; i++)
            p[rng.next() % p.size()] = (u8)rng.next();
        // A quarter of the packets are cut to a random length from 0 up to their full size. This
        // comes after the byte changes, which take an index modulo the size and so need a packet
        // that is not empty.
        if (rng.next() % 4 == 0)
            p.resize(rng.next() % (p.size() + 1));
        // Most mutations break the sum; fix it half of the time so that the
        // later checks and the options see them.
        if (p.size() >= 20 && (rng.next() & 1)) {
            unsigned int ihl = (p[0] & 15u) * 4;
            // The header length may itself have been changed, so a sum is only made if that many
            // bytes are there.
            if (ihl >= 20 && ihl <= p.size()) {
                p[10] = p[11] = 0;
                u16 c = ip_fast_csum(p.data(), ihl / 4);
                memcpy(&p[10], &c, 2);
            }
        }
        sk_buff *skb = to_skb(p);
        sk_buff *ok = ip_rcv_core(skb, &init_net);
        if (!ok)
            continue;
        accepted++;
        const iphdr *iph = ip_hdr(ok);
        // What later stages rely on once a packet is accepted: a header of at least 20 bytes that
        // lies within the packet, and a packet cut to exactly its total length.
        ASSERT_GE(iph->ihl, 5);
        ASSERT_LE(iph->ihl * 4u, ok->len);
        ASSERT_EQ(be16_to_cpu(iph->tot_len), ok->len);
        if (iph->ihl > 5) {
            ip_options *opt = &IPCB(ok)->opt;
            // The length of the options is the header length less the fixed 20 bytes, at most 60 -
            // 20 = 40.
            opt->optlen = (u8)(iph->ihl * 4 - 20);
            u32 info = 0;
            if (__ip_options_compile(&init_net, opt, ok, &info)) {
                // A reported fault must lie inside the header, since the position is an offset
                // from the header's start.
                ASSERT_LT(info, iph->ihl * 4u);
            }
        }
        if (ip_is_fragment(ip_hdr(ok))) {
            int r = ip_defrag(&init_net, ok, IP_DEFRAG_LOCAL_DELIVER);
            if (r == 0)
                kfree_skb(ok);
            continue;
        }
        kfree_skb(ok);
    }
    ip_frag_expire_all(&init_net);
    // Guards the test itself: if nearly every packet were refused, the loop would prove nothing
    // about the options and reassembly.
    EXPECT_GT(accepted, 100u) << "the mutations reach past the first checks";
    // After the expiry no fragment may still be charged, so memory that a failed queue did not
    // give back shows up here.
    EXPECT_EQ(ip_frag_mem(&init_net), 0);
}

TEST(Ipv4Fuzz, OptionCompilerCorpus)
{
    // The first byte of each input is the length of the options and the rest are the options, so
    // {1, 7} is a lone type byte with no length behind it. The function cuts a length that exceeds
    // the data down to what is there.
    const std::vector<std::vector<u8>> corpus = {
        {},
        {0},
        {1, 7},
        {3, 7, 3, 4},
        {8, 7, 7, 4, 0, 0, 0, 0, 0},
        {12, 68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0},
        {12, 68, 12, 13, 0xf3, 0, 0, 0, 0, 0, 0, 0, 0},
        {11, 131, 11, 4, 10, 0, 0, 1, 10, 0, 0, 2},
        {14, 131, 7, 4, 1, 2, 3, 4, 137, 7, 4, 1, 2, 3, 4},
        {40, 1, 1, 1, 1, 148, 4, 0, 0, 134, 6, 0, 0, 0, 0, 130, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff},
        {4, 0xff, 0xff, 0xff, 0xff},
    };
    // A broken rule stops the program inside the function, which otherwise returns 0. The real
    // check is that the call returns.
    for (const auto &in : corpus)
        EXPECT_EQ(ipv4_options_fuzz_one(in.data(), in.size()), 0);
    Lcg rng{7};
    for (int i = 0; i < 20000; i++) {
        // n runs from 0 to 41, so the longest input is the length byte and the full 40 bytes of
        // options.
        u8 buf[42];
        size_t n = rng.next() % sizeof buf;
        // About a third of the bytes are drawn from eight fixed values, so inputs get past the
        // first byte more often than purely random ones would. The modulo 8 keeps the literal's
        // closing zero out of the draw.
        for (size_t j = 0; j < n; j++)
            buf[j] = (u8)(rng.next() % 3 == 0 ? "\x00\x01\x07\x44\x83\x89\x94\x86"[rng.next() % 8] : rng.next());
        ipv4_options_fuzz_one(buf, n);
    }
}

// ---------------------------------------------------------------------------
// Extended echo.

// Probes (type 42) of an interface of this host by name, index and address
// are answered (type 43) only once icmp_echo_enable_probe is set, with the
// reply code and the active and IPv4 bits; malformed objects, unknown
// interfaces and probes of a neighbour's interface get their codes.
TEST_F(Ipv4, ExtendedEchoAnswersAboutLocalInterfaces)
{
    net_device *dev = ipv4_test_dev();
    auto probe = [&](u8 version, u8 cls, u8 ctype, const std::vector<u8> &payload, bool local, u8 *code,
                     u8 *state) {
        // Eight bytes of header: type, code, the sum to be filled in, identifier 0x1234, sequence
        // 7 and, in the last byte, the bit that asks about an interface of the receiver itself.
        std::vector<u8> icmp = {42, 0, 0, 0, 0x12, 0x34, 7, (u8)(local ? 1 : 0)};
        std::vector<u8> ext = {(u8)(version << 4), 0, 0, 0};
        // The object's length counts its own 4-byte head: the name "v4b", padded to 4 bytes, gives
        // 8.
        u16 olen = (u16)(4 + payload.size());
        std::vector<u8> obj = {(u8)(olen >> 8), (u8)olen, cls, ctype};
        obj.insert(obj.end(), payload.begin(), payload.end());
        ext.insert(ext.end(), obj.begin(), obj.end());
        // The extension has its own sum, which must be in place before the outer one is taken,
        // because the ICMP sum covers the extension too.
        u16 esum = ip_compute_csum(ext.data(), (int)ext.size());
        memcpy(&ext[2], &esum, 2);
        icmp.insert(icmp.end(), ext.begin(), ext.end());
        u16 sum = ip_compute_csum(icmp.data(), (int)icmp.size());
        memcpy(&icmp[2], &sum, 2);
        auto p = ip_packet(A(10, 0, 0, 2), A(10, 0, 0, 1), IPPROTO_ICMP, icmp.size());
        // Replaces the pattern that ip_packet put in the payload. The IP checksum stays valid as
        // it covers the header only.
        memcpy(p.data() + 20, icmp.data(), icmp.size());
        sk_buff *skb = to_skb(p);
        skb->pkt_type = PACKET_HOST;
        int sent = ipv4_test_sent(dev);
        ip_rcv(skb, dev, nullptr, dev);
        // Without exactly one new frame the probe counts as unanswered, and code and state keep
        // their old values.
        if (ipv4_test_sent(dev) != sent + 1)
            return false;
        unsigned int len;
        const u8 *frame = ipv4_test_last_frame(dev, &len);
        const u8 *reply = frame + 14 + 20;
        EXPECT_EQ(len, 14u + 20u + 8u) << "the reply is the header alone";
        EXPECT_EQ(reply[0], 43);
        EXPECT_EQ(reply[4] << 8 | reply[5], 0x1234) << "identifier";
        EXPECT_EQ(reply[6], 7) << "sequence";
        EXPECT_EQ(ip_compute_csum(reply, 8), 0);
        *code = reply[1];
        *state = reply[7];
        return true;
    };
    auto name = [](const char *n) {
        std::vector<u8> v(n, n + strlen(n));
        // Pads with zeros to a multiple of 4 and adds at least one: 3 characters become 4 bytes, 6
        // become 8, and 4 would become 8.
        v.resize((v.size() + 4) & ~3u);
        return v;
    };
    auto be32 = [](u32 x) { return std::vector<u8>{(u8)(x >> 24), (u8)(x >> 16), (u8)(x >> 8), (u8)x}; };
    u32 v4b = A(10, 0, 1, 1);
    // The address object starts with the family, 1 for IPv4, in two bytes, then the address length
    // of 4 and a zero byte. The address follows as it lies in memory, already in network order.
    std::vector<u8> by_addr = {0, 1, 4, 0};
    by_addr.insert(by_addr.end(), (u8 *)&v4b, (u8 *)&v4b + 4);
    netns_ipv4 *v = net_ipv4(&init_net);
    u8 code = 0xff, state = 0xff;
    ASSERT_EQ(v->sysctl_icmp_echo_enable_probe, 0);
    EXPECT_FALSE(probe(2, 3, 1, name("v4b"), true, &code, &state)) << "off by default";
    v->sysctl_icmp_echo_enable_probe = 1;
    struct Case {
        // The state 0x06 is the active and the IPv4 bit together; replies that report an error
        // carry 0. In "address longer than the object" the length says 8 while only 4 bytes
        // follow. The last row differs from the first in the local bit alone.
        const char *what;
        u8 version, cls, ctype;
        std::vector<u8> payload;
        bool local;
        u8 code, state;
    } cases[] = {
        {"by name", 2, 3, 1, name("v4b"), true, 0, 0x06},
        {"by index", 2, 3, 2, be32((u32)init_net.loopback_dev->ifindex), true, 0, 0x06},
        {"by address", 2, 3, 3, by_addr, true, 0, 0x06},
        {"unknown name", 2, 3, 1, name("nosuch"), true, 2, 0},
        {"unknown index", 2, 3, 2, be32(999), true, 2, 0},
        {"IPv6 address", 2, 3, 3, {0, 2, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true, 2, 0},
        {"version 1", 1, 3, 1, name("v4b"), true, 1, 0},
        {"other class", 2, 2, 1, name("v4b"), true, 1, 0},
        {"index of 2 bytes", 2, 3, 2, {0, 1}, true, 1, 0},
        {"address longer than the object", 2, 3, 3, {0, 1, 8, 0, 10, 0, 1, 1}, true, 1, 0},
        {"a neighbour's", 2, 3, 1, name("v4b"), false, 3, 0},
    };
    for (const Case &c : cases) {
        // A malformed probe or one for an unknown interface still has to be answered; the fault is
        // told by the reply's code and not by silence.
        ASSERT_TRUE(probe(c.version, c.cls, c.ctype, c.payload, c.local, &code, &state)) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(state, c.state) << c.what;
    }
    v->sysctl_icmp_echo_enable_probe = 0;
}

} // namespace
