// One input through the receivers' header checks (ARP on several device
// types, ICMP with its quoted header, UDP and UDP-Lite lengths, IGMP
// messages and queries, caller-built raw headers); run by libFuzzer and,
// on a fixed corpus, by the unit tests.
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <uapi/kavro/if_arp.h>

#include <string.h>

#include "../arp_check.h"
#include "../icmp_rules.h"
#include "../igmp_query.h"
#include "../raw_rules.h"
#include "../udp_portsel.h"

int ipv4_proto_fuzz_one(const u8 *data, size_t size)
{
    // An exact-size copy so that any read past the end is caught.
    u8 *buf = new u8[size ? size : 1];
    if (size)
        memcpy(buf, data, size);
    unsigned int len = (unsigned int)size;

    static const struct {
        u16 type;
        unsigned int alen;
    } devs[] = {{ARPHRD_ETHER, 6}, {ARPHRD_IEEE1394, 16}, {ARPHRD_AX25, 7}, {ARPHRD_TUNNEL, 4}};
    for (const auto &d : devs) {
        arp_view v;
        if (arp_hdr_check(d.type, d.alen, buf, len, &v) == 0) {
            if (len < arp_hdr_len(d.type, d.alen) || v.sha != buf + 8)
                __builtin_trap();
        }
    }

    icmp_rcv_verdict iv = icmp_rcv_check(buf, len);
    if (iv == ICMP_RCV_OK && len < 8)
        __builtin_trap();
    icmp_offender o = {buf, len, true, false, false};
    (void)icmp_send_check(&o, ICMP_DEST_UNREACH);

    for (int li = 0; li < 2; li++) {
        bool lite = li == 1;
        unsigned int ulen = 0, cov = 0;
        if (udp_hdr_check(buf, len, lite, &ulen, &cov) == 0 && (ulen > len || cov > ulen || cov < 8))
            __builtin_trap();
    }

    if (igmp_msg_check(buf, len) == 0 && len < 8)
        __builtin_trap();
    igmp_querier q;
    igmp_querier_init(&q, 2, 1000);
    igmp_query_action a = igmp_heard_query(&q, buf, len, 1000, 2);
    if (a.kind != IGMP_QUERY_IGNORE && !a.max_delay)
        __builtin_trap();
    if (a.nsrcs && (a.srcs < buf || a.srcs + 4 * a.nsrcs > buf + len))
        __builtin_trap();

    if (raw_hdrincl_check(buf, len) == 0 && (len < 20 || (buf[0] & 15) * 4u > len))
        __builtin_trap();
    delete[] buf;
    return 0;
}

#ifdef IPV4_PROTO_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const u8 *data, size_t size) { return ipv4_proto_fuzz_one(data, size); }
#else
#include <gtest/gtest.h>
#include <vector>

TEST(ProtoFuzzCorpus, FixedInputsRunClean)
{
    std::vector<std::vector<u8>> corpus = {
        {},
        {0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01},
        {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0x4f},
        {0x11, 0x8a, 0, 0, 0, 0, 0, 0, 2, 0x8a, 0xff, 0xff},
        {0x22, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 0xff, 0xff, 0xff},
        {0x45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0xff, 0xff, 0, 0},
    };
    // And every prefix of a full ARP packet and a v3 query with sources.
    std::vector<u8> full = {0, 1, 8, 0, 6, 4, 0, 2, 1, 2, 3, 4, 5, 6, 10, 0, 2, 2, 7, 8, 9, 10, 11, 12, 10, 0, 2, 15};
    std::vector<u8> q3 = {0x11, 0x64, 0, 0, 0xe0, 0, 0, 5, 2, 125, 0, 2, 10, 0, 0, 1, 10, 0, 0, 2};
    for (const auto *s : {&full, &q3})
        for (size_t n = 0; n <= s->size(); n++)
            corpus.emplace_back(s->begin(), s->begin() + (long)n);
    for (const auto &in : corpus)
        EXPECT_EQ(ipv4_proto_fuzz_one(in.data(), in.size()), 0);
}
#endif
