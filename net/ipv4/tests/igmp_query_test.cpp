// IGMP: the version 3 floating-point codes, the message checks, query
// handling by length (versions 1, 2 and 3, the router-present deadlines,
// ignored queries) and the report timer choice.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include <kavro/jiffies.h>

#include "../igmp_query.h"

namespace {

TEST(IgmpCode, PlainBelow128FloatingAbove)
{
    struct Case {
        u8 code;
        unsigned int value;
    } cases[] = {
        {0, 0}, {1, 1}, {100, 100}, {127, 127},
        {0x80, 0x10 << 3}, {0x8A, 208}, {0x8F, 0x1f << 3}, {0xFF, 0x1fu << 10}, {0xA3, 0x13 << 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(igmpv3_decode(c.code), c.value) << (int)c.code;
}

std::vector<u8> query(unsigned int len, u8 code, u32 group = 0, u8 qrv = 0, u8 qqic = 0, u16 nsrcs = 0)
{
    std::vector<u8> m(len, 0);
    m[0] = IGMP_HOST_MEMBERSHIP_QUERY;
    m[1] = code;
    if (len >= 8)
        memcpy(&m[4], &group, 4);
    if (len >= 12) {
        m[8] = qrv;
        m[9] = qqic;
        m[10] = (u8)(nsrcs >> 8);
        m[11] = (u8)nsrcs;
    }
    return m;
}

TEST(IgmpCheck, ShortMessagesAndSourceCountsPastTheEnd)
{
    EXPECT_EQ(igmp_msg_check(nullptr, 0), -EINVAL);
    std::vector<u8> seven(7, 0x11);
    EXPECT_EQ(igmp_msg_check(seven.data(), 7), -EINVAL);
    std::vector<u8> q = query(8, 100);
    EXPECT_EQ(igmp_msg_check(q.data(), 8), 0);
    q = query(12 + 8, 0x8A, 0x010000e0, 2, 125, 2);
    EXPECT_EQ(igmp_msg_check(q.data(), (unsigned int)q.size()), 0);
    q = query(12 + 4, 0x8A, 0x010000e0, 2, 125, 2);
    EXPECT_EQ(igmp_msg_check(q.data(), (unsigned int)q.size()), -EINVAL);

    // A version 3 report: two records, the second's sources cut short.
    std::vector<u8> r = {0x22, 0, 0, 0, 0, 0, 0, 2,
                         1, 0, 0, 1, 0xe0, 0, 0, 5, 10, 0, 0, 1,
                         2, 1, 0, 2, 0xe0, 0, 0, 6, 10, 0, 0, 1, 10, 0, 0, 2, 0, 0, 0, 0};
    EXPECT_EQ(igmp_msg_check(r.data(), (unsigned int)r.size()), 0);
    std::vector<u8> cut(r.begin(), r.end() - 1);
    EXPECT_EQ(igmp_msg_check(cut.data(), (unsigned int)cut.size()), -EINVAL);
    // A record count beyond the records present.
    r[7] = 3;
    EXPECT_EQ(igmp_msg_check(r.data(), (unsigned int)r.size()), -EINVAL);
}

TEST(IgmpQuery, Version1KeepsTheInterfaceAtVersion1For260Seconds)
{
    igmp_querier q;
    unsigned long now = 5000;
    igmp_querier_init(&q, 2, now);
    EXPECT_EQ(igmp_querier_version(&q, 0, 0, now), 3);
    std::vector<u8> m = query(8, 0, 0x050000e0);
    igmp_query_action a = igmp_heard_query(&q, m.data(), 8, now, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GROUPS);
    EXPECT_EQ(a.group, 0u); // a version 1 query is always general
    EXPECT_EQ(a.max_delay, 1000u);
    EXPECT_TRUE(a.clear_changes);
    EXPECT_EQ(igmp_querier_version(&q, 0, 0, now + 26000 - 1), 1);
    EXPECT_EQ(igmp_querier_version(&q, 0, 0, now + 26000), 3);
    // While version 1 is present a version 3 query is read as general.
    std::vector<u8> v3 = query(12, 0x8A, 0x070000e0);
    a = igmp_heard_query(&q, v3.data(), 12, now + 100, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GROUPS);
    EXPECT_EQ(a.group, 0u);
    EXPECT_EQ(a.max_delay, 1000u);
    EXPECT_FALSE(a.clear_changes);
    // Forcing overrides the querier in either setting.
    EXPECT_EQ(igmp_querier_version(&q, 0, 2, now + 100), 2);
    EXPECT_EQ(igmp_querier_version(&q, 3, 0, now + 100), 3);
    EXPECT_EQ(igmp_querier_version(&q, 0, 1, now + 30000), 1);
}

TEST(IgmpQuery, Version2TenthsOfASecondAndItsGroup)
{
    igmp_querier q;
    igmp_querier_init(&q, 2, 0);
    std::vector<u8> m = query(8, 100, 0x050000e0);
    igmp_query_action a = igmp_heard_query(&q, m.data(), 8, 10, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GROUPS);
    EXPECT_EQ(a.group, 0x050000e0u);
    EXPECT_EQ(a.max_delay, 1000u);
    EXPECT_EQ(igmp_querier_version(&q, 0, 0, 20), 2);
    // A version 3 query while version 2 is present: the v3 code, at least 1.
    std::vector<u8> v3 = query(12, 0, 0x060000e0);
    a = igmp_heard_query(&q, v3.data(), 12, 20, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GROUPS);
    EXPECT_EQ(a.group, 0x060000e0u);
    EXPECT_EQ(a.max_delay, 1u);
}

TEST(IgmpQuery, Version3CodesRobustnessAndInterval)
{
    igmp_querier q;
    igmp_querier_init(&q, 2, 0);
    // Code 0x8A: 208 tenths = 2080 jiffies; QRV 5; QQIC 0x8A s.
    std::vector<u8> m = query(12, 0x8A, 0, 5, 0x8A);
    igmp_query_action a = igmp_heard_query(&q, m.data(), 12, 1, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GENERAL3);
    EXPECT_EQ(a.max_delay, 2080u);
    EXPECT_EQ(q.maxdelay, 2080u);
    EXPECT_EQ(q.qrv, 5);
    EXPECT_EQ(q.qi, 20800u);
    EXPECT_EQ(q.qri, 1000u);
    // Code 0 gives 1 jiffy; QRV 0 falls back to the setting; QQIC 0 to
    // 125 s; a tiny query interval pulls the response interval under it.
    m = query(12, 0, 0, 0, 0);
    a = igmp_heard_query(&q, m.data(), 12, 2, 3);
    EXPECT_EQ(a.max_delay, 1u);
    EXPECT_EQ(q.qrv, 3);
    EXPECT_EQ(q.qi, 12500u);
    m = query(12, 10, 0, 2, 5);
    igmp_heard_query(&q, m.data(), 12, 3, 2);
    EXPECT_EQ(q.qi, 500u);
    EXPECT_EQ(q.qri, 400u);
}

TEST(IgmpQuery, IgnoredAndGroupQueries)
{
    igmp_querier q;
    igmp_querier_init(&q, 2, 0);
    for (unsigned int len : {9u, 10u, 11u}) {
        std::vector<u8> m = query(len, 10);
        EXPECT_EQ(igmp_heard_query(&q, m.data(), len, 1, 2).kind, IGMP_QUERY_IGNORE) << len;
    }
    // A general query with sources is ignored; so is one whose sources are
    // not all there.
    std::vector<u8> m = query(16, 10, 0, 2, 0, 1);
    EXPECT_EQ(igmp_heard_query(&q, m.data(), 16, 1, 2).kind, IGMP_QUERY_IGNORE);
    m = query(16, 10, 0x050000e0, 2, 0, 2);
    EXPECT_EQ(igmp_heard_query(&q, m.data(), 16, 1, 2).kind, IGMP_QUERY_IGNORE);
    // A group-and-source query names its sources.
    m = query(20, 10, 0x050000e0, 2, 0, 2);
    igmp_query_action a = igmp_heard_query(&q, m.data(), 20, 1, 2);
    EXPECT_EQ(a.kind, IGMP_QUERY_GROUPS);
    EXPECT_EQ(a.group, 0x050000e0u);
    EXPECT_EQ(a.nsrcs, 2u);
    EXPECT_EQ(a.srcs, m.data() + 12);
}

TEST(IgmpTimer, ArmedUnlessDueEarlier)
{
    unsigned long when = 0;
    EXPECT_TRUE(igmp_timer_pick(false, 0, 1000, 100, 250, &when));
    EXPECT_EQ(when, 1000u + 50 + 2);
    // Already due at 1010: kept.
    EXPECT_FALSE(igmp_timer_pick(true, 1010, 1000, 100, 250, &when));
    // Due later than the new choice: moved earlier.
    EXPECT_TRUE(igmp_timer_pick(true, 2000, 1000, 100, 250, &when));
    EXPECT_EQ(when, 1052u);
    // A delay of 1 always gives now + 2.
    EXPECT_TRUE(igmp_timer_pick(false, 0, 1000, 1, 12345, &when));
    EXPECT_EQ(when, 1002u);
}

} // namespace
