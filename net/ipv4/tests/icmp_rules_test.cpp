// ICMP's limiters (the global bucket, and with the destination's peer
// record on a burst of port unreachables), which offenders may get
// an error, the reply TOS, the quote length and the receive-side checks.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include <kavro/net/inetpeer.h>

#include "../icmp_rules.h"

namespace {

u32 rnd_zero() { return 0; }
u32 rnd_two() { return 2; }

TEST(IcmpGlobal, BurstThenRefillByElapsedTime)
{
    icmp_global_bucket b;
    icmp_global_bucket_init(&b, 50, 1000);
    // With no random cost the credit is never used up: everything passes.
    for (int i = 0; i < 200; i++)
        EXPECT_TRUE(icmp_global_allow_at(&b, 1000, 1000, 50, rnd_zero));
    // Taking two per message, 50 credits last 25 messages.
    icmp_global_bucket_init(&b, 50, 1000);
    int sent = 0;
    for (int i = 0; i < 100; i++)
        sent += icmp_global_allow_at(&b, 1000, 1000, 50, rnd_two);
    EXPECT_EQ(sent, 25);
    // One jiffy later: no refill yet (more than one must pass).
    EXPECT_FALSE(icmp_global_allow_at(&b, 1001, 1000, 50, rnd_two));
    // Two jiffies: 1000/s x 2/100 = 20 credits, 10 messages.
    sent = 0;
    for (int i = 0; i < 100; i++)
        sent += icmp_global_allow_at(&b, 1002, 1000, 50, rnd_two);
    EXPECT_EQ(sent, 10);
    // A long pause refills only up to the burst.
    sent = 0;
    for (int i = 0; i < 100; i++)
        sent += icmp_global_allow_at(&b, 100000, 1000, 50, rnd_two);
    EXPECT_EQ(sent, 25);
}

TEST(IcmpGlobal, RateTooLowForOneCreditKeepsTheStamp)
{
    icmp_global_bucket b;
    icmp_global_bucket_init(&b, 1, 0);
    EXPECT_TRUE(icmp_global_allow_at(&b, 0, 10, 1, rnd_two)); // credit 1 -> 0
    // 10/s: 5 jiffies give 0.5 credit, nothing; the stamp stays so that
    // the time still counts later.
    EXPECT_FALSE(icmp_global_allow_at(&b, 5, 10, 1, rnd_two));
    EXPECT_TRUE(icmp_global_allow_at(&b, 10, 10, 1, rnd_two));
}

unsigned long fake_now;
unsigned long fake_clock() { return fake_now; }

TEST(IcmpLimits, BurstOfPortUnreachablesToOneDestination)
{
    // Both limiters as the error path applies them, over the destination's
    // peer record: 100 errors at once, then one every jiffy for 3 s.
    unsigned long (*saved)(void) = inet_peer_clock;
    inet_peer_clock = fake_clock;
    fake_now = 6000;
    inet_peer_base base;
    inet_peer_base_init(&base);
    inet_peer *peer = inet_getpeer(&base, 0x0700000a, 0, 1);
    ASSERT_NE(peer, nullptr);
    icmp_global_bucket g;
    icmp_global_bucket_init(&g, 50, fake_now);
    auto try_send = [&]() {
        if (!icmp_type_limited(ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0x1818, false))
            return true;
        return icmp_global_allow_at(&g, fake_now, 1000, 50, rnd_two) && inet_peer_xrlim_allow(peer, 100);
    };
    int burst = 0;
    for (int i = 0; i < 100; i++)
        burst += try_send();
    EXPECT_EQ(burst, 6);
    int later = 0;
    unsigned long t0 = fake_now;
    for (fake_now = t0 + 1; fake_now <= t0 + 300; fake_now++)
        later += try_send();
    EXPECT_EQ(later, 3); // one per second
    // Fragmentation needed is never limited.
    EXPECT_FALSE(icmp_type_limited(ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 0x1818, false));
    inet_putpeer(peer);
    inetpeer_invalidate_tree(&base);
    inet_peer_clock = saved;
}

TEST(IcmpLimits, WhichTypesAreLimited)
{
    struct Case {
        unsigned int type, code;
        int mask;
        bool loopback, limited;
    } cases[] = {
        {3, 3, 0x1818, false, true},   {3, 4, 0x1818, false, false}, {4, 0, 0x1818, false, true},
        {11, 0, 0x1818, false, true},  {12, 0, 0x1818, false, true}, {0, 0, 0x1818, false, false},
        {5, 1, 0x1818, false, false},  {19, 0, -1, false, false},    {42, 0, -1, false, false},
        {3, 3, 0x1818, true, false},   {0, 0, 0x1, false, true},     {3, 3, 0, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(icmp_type_limited(c.type, c.code, c.mask, c.loopback), c.limited) << c.type << "/" << c.code;
}

std::vector<u8> ipv4(u8 proto, u16 frag, unsigned int payload, u8 first_byte = 0)
{
    std::vector<u8> p(20 + payload, 0);
    p[0] = 0x45;
    p[6] = (u8)(frag >> 8);
    p[7] = (u8)frag;
    p[9] = proto;
    if (payload)
        p[20] = first_byte;
    return p;
}

TEST(IcmpSend, NoErrorsAboutErrorsFragmentsOrBroadcasts)
{
    struct Case {
        const char *what;
        std::vector<u8> pkt;
        unsigned int len_cut; // 0: whole packet
        bool route, l2b, rtb;
        unsigned int type;
        icmp_send_refusal want;
    } cases[] = {
        {"udp", ipv4(17, 0, 8), 0, true, false, false, 3, ICMP_SEND_OK},
        {"no route", ipv4(17, 0, 8), 0, false, false, false, 3, ICMP_SEND_NO_ROUTE},
        {"short header", ipv4(17, 0, 8), 19, true, false, false, 3, ICMP_SEND_SHORT},
        {"link broadcast", ipv4(17, 0, 8), 0, true, true, false, 3, ICMP_SEND_BCAST},
        {"route broadcast", ipv4(17, 0, 8), 0, true, false, true, 3, ICMP_SEND_BCAST},
        {"later fragment", ipv4(17, 0x2001, 8), 0, true, false, false, 3, ICMP_SEND_FRAGMENT},
        {"first fragment", ipv4(17, 0x2000, 8), 0, true, false, false, 11, ICMP_SEND_OK},
        {"about unreachable", ipv4(1, 0, 8, 3), 0, true, false, false, 3, ICMP_SEND_ABOUT_ERROR},
        {"about redirect", ipv4(1, 0, 8, 5), 0, true, false, false, 11, ICMP_SEND_ABOUT_ERROR},
        {"about unknown type", ipv4(1, 0, 8, 19), 0, true, false, false, 3, ICMP_SEND_ABOUT_ERROR},
        {"about echo", ipv4(1, 0, 8, 8), 0, true, false, false, 3, ICMP_SEND_OK},
        {"echo reply to error", ipv4(1, 0, 8, 3), 0, true, false, false, 0, ICMP_SEND_OK},
        {"icmp type missing", ipv4(1, 0, 0), 0, true, false, false, 3, ICMP_SEND_SHORT},
    };
    for (Case &c : cases) {
        icmp_offender o = {c.pkt.data(), c.len_cut ? c.len_cut : (unsigned int)c.pkt.size(), c.route, c.l2b, c.rtb};
        EXPECT_EQ(icmp_send_check(&o, c.type), c.want) << c.what;
    }
    // A header length past the bytes present.
    std::vector<u8> p = ipv4(17, 0, 0);
    p[0] = 0x4f;
    icmp_offender o = {p.data(), (unsigned int)p.size(), true, false, false};
    EXPECT_EQ(icmp_send_check(&o, 3), ICMP_SEND_SHORT);
}

TEST(IcmpSend, ReplyTosAndQuoteLength)
{
    EXPECT_EQ(icmp_reply_tos(0x10, ICMP_DEST_UNREACH), 0xd0);
    EXPECT_EQ(icmp_reply_tos(0xff, ICMP_TIME_EXCEEDED), 0xde);
    EXPECT_EQ(icmp_reply_tos(0x00, ICMP_PARAMETERPROB), 0xc0);
    EXPECT_EQ(icmp_reply_tos(0xb8, ICMP_ECHOREPLY), 0xb8);
    // 576 - 20 - 8 = 548 bytes of a big datagram; less with options or a
    // smaller route MTU; a short datagram whole.
    EXPECT_EQ(icmp_quote_len(1500, 1500, 0), 548u);
    EXPECT_EQ(icmp_quote_len(1500, 0, 0), 548u);
    EXPECT_EQ(icmp_quote_len(1500, 1500, 8), 540u);
    EXPECT_EQ(icmp_quote_len(1500, 300, 0), 272u);
    EXPECT_EQ(icmp_quote_len(100, 1500, 0), 100u);
    EXPECT_EQ(icmp_quote_len(100, 20, 0), 0u);
}

TEST(IcmpRcv, LengthTypeAndInnerHeader)
{
    auto err = [](u8 type, unsigned int inner_len, u8 vihl) {
        std::vector<u8> m(8 + inner_len, 0);
        m[0] = type;
        if (inner_len)
            m[8] = vihl;
        return m;
    };
    struct Case {
        const char *what;
        std::vector<u8> msg;
        icmp_rcv_verdict want;
    } cases[] = {
        {"7 bytes", std::vector<u8>(7, 0), ICMP_RCV_SHORT},
        {"echo 8", std::vector<u8>{8, 0, 0, 0, 0, 0, 0, 0}, ICMP_RCV_OK},
        {"type 19", std::vector<u8>{19, 0, 0, 0, 0, 0, 0, 0}, ICMP_RCV_UNKNOWN},
        {"ext echo", std::vector<u8>{42, 0, 0, 0, 0, 0, 0, 0}, ICMP_RCV_OK},
        {"unreach good", err(3, 28, 0x45), ICMP_RCV_OK},
        {"unreach no transport bytes", err(3, 27, 0x45), ICMP_RCV_BAD_INNER},
        {"unreach no inner", err(3, 0, 0), ICMP_RCV_BAD_INNER},
        {"unreach ihl 4", err(3, 28, 0x44), ICMP_RCV_BAD_INNER},
        {"unreach version 6", err(3, 28, 0x65), ICMP_RCV_BAD_INNER},
        {"unreach options past end", err(3, 30, 0x46), ICMP_RCV_BAD_INNER},
        {"unreach options present", err(3, 32, 0x46), ICMP_RCV_OK},
        {"time exceeded short", err(11, 10, 0x45), ICMP_RCV_BAD_INNER},
        {"param problem good", err(12, 28, 0x45), ICMP_RCV_OK},
        {"discarded error type", err(1, 0, 0), ICMP_RCV_OK},
    };
    for (Case &c : cases) {
        // Exact-size heap copies catch a read past the end.
        std::vector<u8> copy(c.msg);
        EXPECT_EQ(icmp_rcv_check(copy.data(), (unsigned int)copy.size()), c.want) << c.what;
    }
}

} // namespace
