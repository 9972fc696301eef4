// Hook blobs: order by priority with the newest first among equals, the
// 1024-entry bound, removal through placeholders, verdict handling and the
// namespace's hook points.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/netfilter.h>
#include <kavro/slab.h>

#include <string>
#include <vector>

// Old blobs wait for a grace period that never ends here (the engine runs
// as in early boot, without its thread): a reader of an old blob can always
// finish its walk.
extern "C" void rcu_init(void);
namespace {
struct RcuEnvironment : ::testing::Environment {
    void SetUp() override { rcu_init(); }
};
const auto *g_rcu_env = ::testing::AddGlobalTestEnvironment(new RcuEnvironment);
netns_nf g_hooks;
struct fake_dev {
    net *n;
    nf_hook_entries *ingress;
};
} // namespace

// The test's namespace and devices.
netns_nf *nf_net_hooks(net *n) { return n == &init_net ? &g_hooks : nullptr; }
nf_hook_entries **nf_dev_ingress_slot(net_device *dev) { return &((fake_dev *)dev)->ingress; }
net *nf_dev_net(net_device *dev) { return ((fake_dev *)dev)->n; }

namespace {

std::string g_trace;

unsigned int trace_hook(void *priv, sk_buff *skb, const nf_hook_state *state)
{
    g_trace += (const char *)priv;
    return NF_ACCEPT;
}
unsigned int verdict_hook(void *priv, sk_buff *skb, const nf_hook_state *state)
{
    g_trace += "v";
    return (unsigned int)(unsigned long)priv;
}

nf_hook_ops ops(int prio, const char *tag, u8 pf = NFPROTO_IPV4, unsigned int hook = NF_INET_LOCAL_IN)
{
    return nf_hook_ops{trace_hook, nullptr, (void *)tag, pf, 0, hook, prio};
}

std::string run(const nf_hook_entries *e)
{
    g_trace.clear();
    if (!e)
        return "";
    sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    nf_hook_state st{};
    EXPECT_EQ(nf_hook_slow(skb, &st, e, 0), 1);
    kfree_skb(skb);
    return g_trace;
}

class HookCore : public ::testing::Test {
  protected:
    void TearDown() override
    {
        EXPECT_EQ(skb_records_in_use(), 0);
    }
};

TEST_F(HookCore, LowerPriorityRunsFirstAndEqualPriorityNewestFirst)
{
    nf_hook_ops a = ops(10, "a"), b = ops(-5, "b"), c = ops(10, "c"), d = ops(20, "d"), e = ops(10, "e");
    for (nf_hook_ops *o : {&a, &b, &c, &d, &e})
        ASSERT_EQ(nf_register_net_hook(&init_net, o), 0);
    nf_hook_entries *blob = g_hooks.hooks_ipv4[NF_INET_LOCAL_IN];
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->num_hook_entries, 5);
    EXPECT_EQ(run(blob), "becad");
    // The back pointers follow the run order.
    nf_hook_ops **back = nf_hook_entries_get_hook_ops(blob);
    EXPECT_EQ(back[0], &b);
    EXPECT_EQ(back[4], &d);

    nf_unregister_net_hook(&init_net, &c);
    EXPECT_EQ(run(g_hooks.hooks_ipv4[NF_INET_LOCAL_IN]), "bead");
    for (nf_hook_ops *o : {&a, &b, &d, &e})
        nf_unregister_net_hook(&init_net, o);
    // The last removal empties the point.
    EXPECT_EQ(g_hooks.hooks_ipv4[NF_INET_LOCAL_IN], nullptr);
}

TEST_F(HookCore, BlobSizeIsTwelvePerEntryPlusSixteenOnTheTarget)
{
    if (sizeof(void *) == 4) {
        EXPECT_EQ(nf_hook_entries_size(7), 12u * 7 + 16);
    }
    EXPECT_EQ(nf_hook_entries_size(0), sizeof(nf_hook_entries) + sizeof(nf_hook_entries_rcu_head));
}

TEST_F(HookCore, The1025thHookAtOnePointIsTooBig)
{
    std::vector<nf_hook_ops> many(NF_MAX_HOOKS + 1, ops(0, "x", NFPROTO_IPV6, NF_INET_FORWARD));
    for (unsigned int i = 0; i < NF_MAX_HOOKS; i++) {
        many[i].priority = (int)i;
        ASSERT_EQ(nf_register_net_hook(&init_net, &many[i]), 0) << i;
    }
    EXPECT_EQ(nf_register_net_hook(&init_net, &many[NF_MAX_HOOKS]), -E2BIG);
    EXPECT_EQ(g_hooks.hooks_ipv6[NF_INET_FORWARD]->num_hook_entries, NF_MAX_HOOKS);
    // A placeholder does not count: after one removal the next fits.
    nf_hook_entries_delete_raw(&g_hooks.hooks_ipv6[NF_INET_FORWARD], &many[3]);
    EXPECT_EQ(nf_hook_entries_insert_raw(&g_hooks.hooks_ipv6[NF_INET_FORWARD], &many[NF_MAX_HOOKS]), 0);
    for (unsigned int i = 0; i <= NF_MAX_HOOKS; i++)
        if (i != 3)
            nf_unregister_net_hook(&init_net, &many[i]);
    EXPECT_EQ(g_hooks.hooks_ipv6[NF_INET_FORWARD], nullptr);
}

TEST_F(HookCore, RemovalLeavesAnAcceptAllPlaceholderForReadersOfTheOldBlob)
{
    nf_hook_ops a = ops(1, "a"), b = ops(2, "b");
    a.hooknum = b.hooknum = NF_INET_POST_ROUTING;
    ASSERT_EQ(nf_register_net_hook(&init_net, &a), 0);
    ASSERT_EQ(nf_register_net_hook(&init_net, &b), 0);
    nf_hook_entries *old = g_hooks.hooks_ipv4[NF_INET_POST_ROUTING];
    nf_unregister_net_hook(&init_net, &a);
    // A reader still walking the old blob (not freed before the grace
    // period) finds "a" turned into an accept-all entry, not a hole.
    EXPECT_EQ(old->num_hook_entries, 2);
    EXPECT_EQ(run(old), "b");
    EXPECT_EQ(run(g_hooks.hooks_ipv4[NF_INET_POST_ROUTING]), "b");
    EXPECT_EQ(g_hooks.hooks_ipv4[NF_INET_POST_ROUTING]->num_hook_entries, 1);
    nf_unregister_net_hook(&init_net, &b);
}

struct VerdictCase {
    unsigned int verdict;
    int result;
    const char *trace; // hooks that ran: "v" the verdict hook, "z" the one after
};

TEST_F(HookCore, VerdictsDecideTheResultOfTheWalk)
{
    const VerdictCase cases[] = {
        {NF_ACCEPT, 1, "vz"},
        {NF_DROP, -EPERM, "v"},
        {NF_DROP_ERR(-EHOSTUNREACH), -EHOSTUNREACH, "v"},
        {NF_STOLEN, 0, "v"},
        {NF_STOP, 0, "v"},
        // No queue handler: bypass goes on, otherwise the packet is freed.
        {NF_QUEUE_NR(3) | NF_VERDICT_FLAG_QUEUE_BYPASS, 1, "vz"},
        {NF_QUEUE_NR(3), 0, "v"},
    };
    for (const VerdictCase &c : cases) {
        nf_hook_ops v{verdict_hook, nullptr, (void *)(unsigned long)c.verdict, NFPROTO_ARP, 0, 1, 0};
        nf_hook_ops z = ops(1, "z", NFPROTO_ARP, 1);
        ASSERT_EQ(nf_register_net_hook(&init_net, &v), 0);
        ASSERT_EQ(nf_register_net_hook(&init_net, &z), 0);
        g_trace.clear();
        sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        nf_hook_state st{};
        int r = nf_hook_slow(skb, &st, g_hooks.hooks_arp[1], 0);
        EXPECT_EQ(r, c.result) << std::hex << c.verdict;
        EXPECT_EQ(g_trace, c.trace) << std::hex << c.verdict;
        if (c.verdict == NF_STOLEN || c.verdict == NF_STOP || r == 1)
            kfree_skb(skb); // the stand-in hooks keep nothing
        nf_unregister_net_hook(&init_net, &v);
        nf_unregister_net_hook(&init_net, &z);
    }
    EXPECT_EQ(skb_records_in_use(), 0);
}

struct PointCase {
    u8 pf;
    unsigned int hook;
    bool with_dev;
    int result;
};

TEST_F(HookCore, HookPointsAndIngressDevices)
{
    fake_dev own{&init_net, nullptr};
    net other{};
    fake_dev foreign{&other, nullptr};
    const PointCase cases[] = {
        {NFPROTO_IPV4, 4, false, 0},   {NFPROTO_IPV4, 5, false, -EINVAL},  {NFPROTO_ARP, 2, false, 0},
        {NFPROTO_ARP, 3, false, -EINVAL}, {NFPROTO_BRIDGE, 4, false, 0}, {NFPROTO_NETDEV, 0, false, -EINVAL},
        {NFPROTO_NETDEV, 0, true, 0},  {NFPROTO_NETDEV, 1, true, -EINVAL}, {NFPROTO_INET, NF_INET_INGRESS, true, 0},
        {NFPROTO_INET, NF_INET_INGRESS, false, -EINVAL},
    };
    for (const PointCase &c : cases) {
        nf_hook_ops o = ops(0, "i", c.pf, c.hook);
        o.dev = c.with_dev ? (net_device *)&own : nullptr;
        EXPECT_EQ(nf_register_net_hook(&init_net, &o), c.result) << (int)c.pf << " " << c.hook;
        if (c.result == 0) {
            if (c.with_dev) {
                EXPECT_EQ(run(own.ingress), "i");
            }
            nf_unregister_net_hook(&init_net, &o);
        }
    }
    EXPECT_EQ(own.ingress, nullptr);
    // A device of another namespace cannot take the hook.
    nf_hook_ops o = ops(0, "i", NFPROTO_NETDEV, 0);
    o.dev = (net_device *)&foreign;
    EXPECT_EQ(nf_register_net_hook(&init_net, &o), -EINVAL);
}

TEST_F(HookCore, InetRegistersOnBothFamilies)
{
    nf_hook_ops o = ops(0, "i", NFPROTO_INET, NF_INET_PRE_ROUTING);
    ASSERT_EQ(nf_register_net_hook(&init_net, &o), 0);
    EXPECT_EQ(run(g_hooks.hooks_ipv4[0]), "i");
    EXPECT_EQ(run(g_hooks.hooks_ipv6[0]), "i");
    nf_unregister_net_hook(&init_net, &o);
    EXPECT_EQ(g_hooks.hooks_ipv4[0], nullptr);
    EXPECT_EQ(g_hooks.hooks_ipv6[0], nullptr);
}

} // namespace

// The socket-buffer settings live with the sysctl tables in the kernel.
extern "C" {
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
}
