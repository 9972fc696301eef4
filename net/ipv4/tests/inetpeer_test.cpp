// The peer store and its limiters on a fake clock: records found again
// by address and domain, unused ones collected when the store is full;
// the ICMP bucket (100 at once give 6, then one a second), the redirect
// back-off (9 at growing spacing, then silence until 2048 quiet jiffies)
// and the unreachable answers (bursts of 5, one a second).
#include <gtest/gtest.h>

#include <vector>

#include <kavro/jiffies.h>
#include <kavro/net/inetpeer.h>

namespace {

unsigned long fake_now = 1000000;
unsigned long fake_clock() { return fake_now; }

struct Store {
    inet_peer_base base;
    unsigned long (*saved)(void);
    Store()
    {
        saved = inet_peer_clock;
        inet_peer_clock = fake_clock;
        inet_peer_base_init(&base);
    }
    ~Store()
    {
        inetpeer_invalidate_tree(&base);
        inet_peer_clock = saved;
    }
};

u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

TEST(InetPeer, SameKeyGivesTheSameRecordAndDomainsStayApart)
{
    Store s;
    inet_peer *a = inet_getpeer(&s.base, ip(10, 0, 0, 1), 0, 1);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(inet_getpeer(&s.base, ip(10, 0, 0, 1), 0, 1), a);
    EXPECT_EQ(inet_getpeer(&s.base, ip(10, 0, 0, 2), 0, 0), nullptr);
    inet_peer *b = inet_getpeer(&s.base, ip(10, 0, 0, 1), 7, 1);
    EXPECT_NE(b, a);
    EXPECT_EQ(s.base.total, 2);
    for (inet_peer *p : {a, a, b})
        inet_putpeer(p);
}

TEST(InetPeer, FullStoreCollectsIdleRecordsButNotHeldOnes)
{
    Store s;
    int saved = inet_peer_threshold;
    inet_peer_threshold = 8;
    inet_peer *held = inet_getpeer(&s.base, ip(192, 0, 2, 1), 0, 1);
    for (int i = 2; i < 8; i++)
        inet_putpeer(inet_getpeer(&s.base, ip(192, 0, 2, i), 0, 1));
    EXPECT_EQ(s.base.total, 7);
    fake_now += 1; // younger than any lifetime: nothing goes yet
    inet_putpeer(inet_getpeer(&s.base, ip(192, 0, 2, 100), 0, 1));
    EXPECT_EQ(s.base.total, 8);
    fake_now += (unsigned long)inet_peer_maxttl + 1;
    inet_putpeer(inet_getpeer(&s.base, ip(192, 0, 2, 101), 0, 1));
    EXPECT_EQ(s.base.total, 2); // the held one and the new one
    EXPECT_EQ(inet_getpeer(&s.base, ip(192, 0, 2, 1), 0, 0), held);
    inet_putpeer(held);
    inet_putpeer(held);
    inet_peer_threshold = saved;
}

TEST(InetPeer, ThresholdFollowsMemoryWithinItsBounds)
{
    int saved = inet_peer_threshold;
    struct {
        unsigned long mem;
        int want;
    } cases[] = {{16ul << 20, 4096}, {256ul << 20, 20971}, {2048ul << 20, 65664}};
    for (auto &c : cases) {
        inet_peer_set_threshold(c.mem);
        EXPECT_EQ(inet_peer_threshold, c.want) << c.mem;
    }
    inet_peer_threshold = saved;
}

TEST(InetPeer, IcmpBucketGivesSixThenOneASecond)
{
    Store s;
    inet_peer *p = inet_getpeer(&s.base, ip(198, 51, 100, 7), 0, 1);
    int allowed = 0;
    for (int i = 0; i < 100; i++)
        allowed += inet_peer_xrlim_allow(p, HZ);
    EXPECT_EQ(allowed, 6);
    // Then one per second of waiting, never more.
    std::vector<int> per_step;
    for (int step = 0; step < 5; step++) {
        fake_now += HZ / 2;
        per_step.push_back(inet_peer_xrlim_allow(p, HZ) + inet_peer_xrlim_allow(p, HZ));
    }
    EXPECT_EQ(per_step, (std::vector<int>{0, 1, 0, 1, 0}));
    inet_putpeer(p);
}

TEST(InetPeer, RedirectBackOffThenSilence)
{
    Store s;
    inet_peer *p = inet_getpeer(&s.base, ip(10, 1, 1, 1), 0, 1);
    std::vector<unsigned long> sent;
    bool silenced_at_ninth = false;
    unsigned long start = fake_now;
    // One forwarded packet a jiffy for twelve seconds.
    for (int t = 0; t < 1200; t++, fake_now++) {
        bool just;
        if (ip_rt_redirect_allow(p, fake_now, &just)) {
            sent.push_back(fake_now - start);
            if (just)
                silenced_at_ninth = sent.size() == 9;
        }
    }
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_TRUE(silenced_at_ninth);
    // Each gap is more than redirect_load << (redirects so far).
    for (size_t i = 1; i < sent.size(); i++) {
        unsigned long gap = sent[i] - sent[i - 1];
        EXPECT_EQ(gap, (2ul << i) + 1) << i;
    }
    // Still silent while packets keep coming; 2048 quiet jiffies reset it.
    bool just;
    fake_now += 2000;
    EXPECT_FALSE(ip_rt_redirect_allow(p, fake_now, &just));
    fake_now += 2048;
    EXPECT_FALSE(ip_rt_redirect_allow(p, fake_now, &just));
    fake_now += 2049;
    EXPECT_TRUE(ip_rt_redirect_allow(p, fake_now, &just));
    inet_putpeer(p);
}

TEST(InetPeer, UnreachableAnswersBurstFiveThenOneASecond)
{
    Store s;
    inet_peer *p = inet_getpeer(&s.base, ip(203, 0, 113, 9), 0, 1);
    int burst = 0;
    for (int i = 0; i < 50; i++)
        burst += ip_rt_error_allow(p, fake_now);
    EXPECT_EQ(burst, 5);
    int later = 0;
    for (int t = 0; t < 10 * HZ; t += HZ / 10) {
        fake_now += HZ / 10;
        later += ip_rt_error_allow(p, fake_now);
    }
    EXPECT_EQ(later, 10);
    inet_putpeer(p);
}

} // namespace
