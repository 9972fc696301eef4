// Links, addresses and ethtool through the routing and generic sockets on
// the host: get and dump with the fill order, set up/down, MTU limits with
// their texts, rename and notifications to group 1; IPv4 addresses with
// duplicates, secondaries, deletion, promotion and lifetimes; the ethtool
// ioctl's rights and bit sets; and a mutation run over the messages ip
// sends.
#include <gtest/gtest.h>

#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/ethtool.h>
#include <kavro/inetdevice.h>
#include <kavro/netdevice.h>
#include <kavro/net_namespace.h>
#include <kavro/netlink.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../core/rtnl_internal.h"
#include "../ethtool/common.h"
#include "../ethtool/netlink.h"
#include "sock_test_env.h"

// Each test gets a freshly registered Ethernet-style device, sends it requests assembled by
// Builder over the socket fd, and compares the Reply that drain collects from the answers. A
// second socket, mon, hears link and IPv4 address notifications; a test empties it before the
// change it wants to watch, so that earlier notices are not counted. The link watch, ethtool and
// bit set tests call the functions directly instead. State outside the fixture, such as the module
// loader hook and the process's name space, is set by the test that needs it and put back before
// that test ends.
#define L(x) ((long)(x))

// The name space the environment's process 4242 is in (rtnl_test_env.cpp).
extern net *rtnl_test_pid_net;

namespace {

// The buffer belongs to the driver once it answers NETDEV_TX_OK, so it has to be freed here or it
// would leak.
netdev_tx_t drop_xmit(sk_buff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
// Serves as both open and stop, since the device has nothing to start or release.
int ok_open(net_device *) { return 0; }
const net_device_ops test_ops = {
    .ndo_open = ok_open,
    .ndo_stop = ok_open,
    .ndo_start_xmit = drop_xmit,
};
void test_drvinfo(net_device *, ethtool_drvinfo *info) { strcpy(info->driver, "rtnltest"); }
// Leaves r->cmd alone; the ioctl test checks that the command word is still in place afterwards.
// The receive values differ from each other so that a swap of maximum and current would be
// noticed.
void test_rings(net_device *, ethtool_ringparam *r)
{
    r->rx_max_pending = 512;
    r->rx_pending = 256;
    r->tx_max_pending = r->tx_pending = 128;
}
// Channel reporting is left out on purpose, so the ioctl test can see a request for it answered
// with -EOPNOTSUPP.
const ethtool_ops test_ethtool = {
    .get_drvinfo = test_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_ringparam = test_rings,
};
void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
    dev->ethtool_ops = &test_ethtool;
    // Only these two features may be switched by the user. NETIF_F_HIGHDMA is active below but
    // missing here, which makes it the fixed bit that the ioctl test fails to clear.
    dev->hw_features = NETIF_F_SG | NETIF_F_GRO;
    dev->features = NETIF_F_SG | NETIF_F_GRO | NETIF_F_HIGHDMA;
    dev->wanted_features = dev->features;
}

// A message builder: header, family header, attributes.
struct Builder {
    // The message as it will be sent. Its length field stays 0 until done() fills it in.
    std::vector<u8> b;
    Builder(u16 type, u16 flags, const void *fam, size_t famlen, u32 seq = 1)
    {
        b.resize(16);
        nlmsghdr h = {0, type, (u16)(NLM_F_REQUEST | flags), seq, 0};
        memcpy(b.data(), &h, 16);
        put_raw(fam, famlen);
    }
    // Pads to four bytes, and resize fills the padding with zeros. A one-byte family header
    // therefore takes 4 bytes and gives a 20-byte message.
    void put_raw(const void *p, size_t n)
    {
        size_t at = b.size();
        b.resize(at + NLMSG_ALIGN(n));
        memcpy(b.data() + at, p, n);
    }
    // The attribute's own length leaves out the padding, while the buffer grows by the padded
    // size. The string "nosuch" has 7 bytes with its NUL, so the length says 11 and 12 bytes are
    // used. Returning the builder allows calls to be chained.
    Builder &attr(u16 type, const void *p, size_t n)
    {
        nlattr a = {(u16)(4 + n), type};
        size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + n));
        memcpy(b.data() + at, &a, 4);
        memcpy(b.data() + at + 4, p, n);
        return *this;
    }
    Builder &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    Builder &str(u16 type, const char *s) { return attr(type, s, strlen(s) + 1); }
    // Call it after the last attribute, because it writes the current size into the length field,
    // the first four bytes of the header. The result refers to the builder's own buffer and is
    // valid only as long as the builder lives.
    std::vector<u8> &done()
    {
        u32 len = (u32)b.size();
        memcpy(b.data(), &len, 4);
        return b;
    }
};

struct Reply {
    std::vector<std::vector<u8>> msgs;
    // Results are 0 or a negative error, so 1 can mark "nothing received" and an expected 0 proves
    // that an acknowledgement really came.
    int error = 1; // 1: no acknowledgement seen
    int done = 1;  // a dump's result; 1: none seen
    std::string text;
};

class RtnlLink : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        sock_test_setup();
        net_dev_init();
        ASSERT_EQ(rtnetlink_init(), 0);
        devinet_init();
        ASSERT_EQ(ethnl_init(), 0);
    }
    net_device *dev = nullptr;
    long fd = -1, mon = -1;
    void SetUp() override
    {
        // The %d in the name becomes a number, so a test must read dev->name and not assume one.
        dev = alloc_netdev(0, "rt%d", NET_NAME_ENUM, test_setup);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(register_netdev(dev), 0);
        fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
        ASSERT_GE(fd, 0);
        int one = 1;
        // Turns on the error texts that many tests compare through Reply::text.
        sys_setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, L(&one), sizeof one, 0);
        // A listener of groups 1 (links) and 5 (IPv4 addresses).
        mon = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
        // The address takes a bit mask of groups, not group numbers: RTMGRP_LINK is the bit for
        // group 1 and RTMGRP_IPV4_IFADDR the bit for group 5.
        sockaddr_nl sa = {AF_NETLINK, 0, 0, RTMGRP_LINK | RTMGRP_IPV4_IFADDR};
        ASSERT_EQ(sys_bind(mon, L(&sa), sizeof sa, 0, 0, 0), 0);
    }
    void TearDown() override
    {
        sys_close(fd);
        sys_close(mon);
        // Unregistering must come before freeing. The free is explicit because test_setup does not
        // set needs_free_netdev, unlike kind_setup below. A test must therefore leave this device
        // registered.
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // Takes the message by value so that a temporary can be passed; talk wants a named vector.
    Reply talk_v(std::vector<u8> msg) { return talk(fd, msg); }
    Reply talk(long sock, std::vector<u8> &msg)
    {
        // The full size returned here only says that the message was taken. A refusal of the
        // request itself comes back as an NLMSG_ERROR reply.
        EXPECT_EQ(sys_sendto(sock, L(msg.data()), msg.size(), 0, 0, 0), (long)msg.size());
        return drain(sock);
    }
    // Reads until the socket has nothing more to give and never waits. If several acknowledgements
    // or dump results are queued, the last one wins, so a test should drain between requests it
    // wants to tell apart.
    Reply drain(long sock)
    {
        Reply r;
        u8 buf[32768];
        for (;;) {
            long n = sys_recvfrom(sock, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
            if (n <= 0)
                break;
            // One receive can hold several messages, each starting at an aligned offset.
            for (long off = 0; off + 16 <= n;) {
                nlmsghdr *h = (nlmsghdr *)(buf + off);
                if (h->nlmsg_type == NLMSG_ERROR) {
                    r.error = ((nlmsgerr *)nlmsg_data(h))->error;
                    if (h->nlmsg_flags & NLM_F_ACK_TLVS) {
                        // The attributes follow the error code and the echoed request. On an error
                        // that is not capped the whole request is echoed, otherwise only its
                        // 16-byte header. For a 32-byte request that is 16 + 36 = 52 bytes to
                        // skip, against 16 + 20 = 36 in the short form.
                        int skip = 16 + (int)NLMSG_ALIGN(4 + (r.error && !(h->nlmsg_flags & NLM_F_CAPPED)
                                                                      ? ((nlmsgerr *)nlmsg_data(h))->msg.nlmsg_len
                                                                      : 16));
                        const nlattr *m =
                            nla_find((const nlattr *)((u8 *)h + skip), (int)h->nlmsg_len - skip, NLMSGERR_ATTR_MSG);
                        if (m)
                            r.text = (const char *)nla_data(m);
                    }
                } else if (h->nlmsg_type == NLMSG_DONE) {
                    // A dump's result, with its text when it failed.
                    if (h->nlmsg_len >= 20) {
                        // The result code is the first 4 bytes after the 16-byte header, so any
                        // attributes of a dump's end start at byte 20.
                        r.done = *(const int *)nlmsg_data(h);
                        if (h->nlmsg_flags & NLM_F_ACK_TLVS) {
                            const nlattr *m = nla_find((const nlattr *)((u8 *)h + 20), (int)h->nlmsg_len - 20,
                                                       NLMSGERR_ATTR_MSG);
                            if (m)
                                r.text = (const char *)nla_data(m);
                        }
                    }
                } else {
                    // Cut to nlmsg_len without the padding, because the attribute helpers take the
                    // end of the message from the vector's size.
                    r.msgs.emplace_back((u8 *)h, (u8 *)h + h->nlmsg_len);
                }
                off += NLMSG_ALIGN(h->nlmsg_len);
            }
        }
        return r;
    }
    std::vector<u8> link_msg(u16 type, u16 flags, u32 ifflags = 0, u32 change = 0)
    {
        // The request names the device by index. In ifflags only the bits also set in change are
        // meant to be altered.
        ifinfomsg ifm = {0, 0, 0, dev->ifindex, ifflags, change};
        Builder b(type, flags, &ifm, sizeof ifm);
        return b.done();
    }
};

// The attribute types of a link message in order.
std::vector<int> attr_order(const std::vector<u8> &m)
{
    std::vector<int> types;
    const nlattr *a;
    int rem;
    // 32 bytes are skipped: 16 of netlink header and 16 of ifinfomsg.
    nla_for_each_attr(a, m.data() + 32, (int)m.size() - 32, rem) types.push_back(nla_type(a));
    return types;
}

// The offset depends on the family header: 32 for links, 20 for name-space ids and 28 for
// statistics. The result is null when the attribute is absent, and it points into m, so m has to
// outlive it.
const nlattr *attr_of(const std::vector<u8> &m, int off, int type)
{
    return nla_find((const nlattr *)(m.data() + off), (int)m.size() - off, type);
}

TEST_F(RtnlLink, GetLinkFillsInOrder)
{
    auto req = link_msg(RTM_GETLINK, NLM_F_ACK);
    Reply r = talk(fd, req);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.msgs.size(), 1u);
    const auto &m = r.msgs[0];
    const ifinfomsg *ifm = (const ifinfomsg *)(m.data() + 16);
    EXPECT_EQ(ifm->ifi_index, dev->ifindex);
    EXPECT_EQ(ifm->ifi_type, ARPHRD_ETHER);
    std::vector<int> order = attr_order(m);
    // Only the first fourteen places are fixed; the attributes after them may vary in order and
    // number.
    std::vector<int> head(order.begin(), order.begin() + 14);
    EXPECT_EQ(head, (std::vector<int>{IFLA_IFNAME, IFLA_TXQLEN, IFLA_OPERSTATE, IFLA_LINKMODE, IFLA_MTU,
                                      IFLA_MIN_MTU, IFLA_MAX_MTU, IFLA_GROUP, IFLA_PROMISCUITY, IFLA_NUM_TX_QUEUES,
                                      IFLA_GSO_MAX_SEGS, IFLA_GSO_MAX_SIZE, IFLA_NUM_RX_QUEUES, IFLA_CARRIER}));
    EXPECT_STREQ((const char *)nla_data(attr_of(m, 32, IFLA_IFNAME)), dev->name);
    // 68 and 1500 are the limits that ether_setup gives, and the MTU test below steps just outside
    // both.
    EXPECT_EQ(nla_get_u32(attr_of(m, 32, IFLA_MIN_MTU)), 68u);
    EXPECT_EQ(nla_get_u32(attr_of(m, 32, IFLA_MAX_MTU)), 1500u);
    EXPECT_EQ(nla_len(attr_of(m, 32, IFLA_ADDRESS)), 6);
    EXPECT_EQ(nla_len(attr_of(m, 32, IFLA_STATS64)), (int)sizeof(rtnl_link_stats64));
    EXPECT_EQ(attr_of(m, 32, IFLA_EVENT), nullptr) << "no event, no attribute";

    // By name, and an unknown one.
    ifinfomsg byname = {};
    // An index of 0 leaves the name as the only way to find the device.
    Builder b(RTM_GETLINK, NLM_F_ACK, &byname, sizeof byname);
    b.str(IFLA_IFNAME, dev->name);
    r = talk(fd, b.done());
    EXPECT_EQ(r.msgs.size(), 1u);
    Builder nb(RTM_GETLINK, 0, &byname, sizeof byname);
    nb.str(IFLA_IFNAME, "nosuch");
    EXPECT_EQ(talk(fd, nb.done()).error, -ENODEV);
    ifinfomsg neg = {0, 0, 0, -3, 0, 0};
    Builder ng(RTM_NEWLINK, 0, &neg, sizeof neg);
    // The negative index is tried with RTM_NEWLINK and without any attribute, so the refusal can
    // only be about the header.
    r = talk(fd, ng.done());
    EXPECT_EQ(r.error, -EINVAL);
    EXPECT_EQ(r.text, "ifindex can't be negative");
}

TEST_F(RtnlLink, StrictGetAndDumpChecks)
{
    int one = 1;
    sys_setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, L(&one), sizeof one, 0);
    // In strict mode a get may carry nothing but the index in its header, so the IFF_UP flag alone
    // spoils it.
    auto bad = link_msg(RTM_GETLINK, 0, IFF_UP, 0);
    Reply r = talk(fd, bad);
    EXPECT_EQ(r.error, -EINVAL);
    EXPECT_EQ(r.text, "Invalid values in header for get link request");
    ifinfomsg ifm = {0, 0, 0, dev->ifindex, 0, 0};
    Builder mtu(RTM_GETLINK, 0, &ifm, sizeof ifm);
    // A harmless attribute in itself, but strict checking refuses it because a get has no use for
    // an MTU.
    mtu.u32a(IFLA_MTU, 1000);
    r = talk(fd, mtu.done());
    EXPECT_EQ(r.text, "Unsupported attribute in get link request");
    // link_msg fills in the device's index, which a strict dump does not accept, so no link may
    // come back.
    auto dump = link_msg(RTM_GETLINK, NLM_F_DUMP);
    r = talk(fd, dump);
    EXPECT_TRUE(r.msgs.empty());
    ifinfomsg z = {};
    Builder d2(RTM_GETLINK, NLM_F_DUMP, &z, sizeof z);
    d2.u32a(IFLA_MTU, 1);
    r = talk(fd, d2.done());
    EXPECT_TRUE(r.msgs.empty());
    // Without strict checking an old tool's one-byte request dumps.
    one = 0;
    sys_setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, L(&one), sizeof one, 0);
    u8 fam = AF_PACKET;
    // One family byte, padded to 4, is far less than the 16 bytes of a full link header. This form
    // is accepted only with strict checking off.
    Builder d3(RTM_GETLINK, NLM_F_DUMP, &fam, 1);
    r = talk(fd, d3.done());
    bool found = false;
    for (auto &m : r.msgs)
        found = found || ((const ifinfomsg *)(m.data() + 16))->ifi_index == dev->ifindex;
    EXPECT_TRUE(found);
}

TEST_F(RtnlLink, UpDownMtuAndRenameNotify)
{
    // Throws away whatever was announced before, so that the messages read next belong to the
    // change made here.
    drain(mon);
    // Flag and mask both carry IFF_UP: the mask selects the bit and the flag gives its new value.
    // The request further down, with flag 0 and the same mask, takes the device down.
    auto up = link_msg(RTM_NEWLINK, NLM_F_ACK, IFF_UP, IFF_UP);
    EXPECT_EQ(talk(fd, up).error, 0);
    EXPECT_TRUE(dev->flags & IFF_UP);
    Reply n = drain(mon);
    ASSERT_FALSE(n.msgs.empty()) << "group 1 hears of it";
    // The newest notification is the one to look at, since bringing a device up may cause more
    // than one.
    const ifinfomsg *ifm = (const ifinfomsg *)(n.msgs.back().data() + 16);
    EXPECT_TRUE(ifm->ifi_flags & IFF_UP);

    ifinfomsg base = {0, 0, 0, dev->ifindex, 0, 0};
    Builder big(RTM_SETLINK, NLM_F_ACK, &base, sizeof base);
    // One above the 1500 reported by the get test; 67 below is one under the minimum of 68.
    big.u32a(IFLA_MTU, 1501);
    Reply r = talk(fd, big.done());
    EXPECT_EQ(r.error, -EINVAL);
    EXPECT_EQ(r.text, "mtu greater than device maximum");
    // No NLM_F_ACK is set, and the text still arrives: errors are reported whether or not an
    // acknowledgement was asked for.
    Builder small(RTM_SETLINK, 0, &base, sizeof base);
    small.u32a(IFLA_MTU, 67);
    r = talk(fd, small.done());
    EXPECT_EQ(r.text, "mtu less than device minimum");
    Builder ok(RTM_SETLINK, NLM_F_ACK, &base, sizeof base);
    ok.u32a(IFLA_MTU, 1280);
    drain(mon);
    EXPECT_EQ(talk(fd, ok.done()).error, 0);
    EXPECT_EQ(dev->mtu, 1280u);
    n = drain(mon);
    ASSERT_FALSE(n.msgs.empty());
    EXPECT_EQ(nla_get_u32(attr_of(n.msgs.back(), 32, IFLA_MTU)), 1280u);

    auto down = link_msg(RTM_NEWLINK, NLM_F_ACK, 0, IFF_UP);
    EXPECT_EQ(talk(fd, down).error, 0);
    EXPECT_FALSE(dev->flags & IFF_UP);
    Builder rn(RTM_NEWLINK, NLM_F_ACK, &base, sizeof base);
    // With an index in the header the name is no longer a search key but the new name to give.
    rn.str(IFLA_IFNAME, "renamed0");
    EXPECT_EQ(talk(fd, rn.done()).error, 0);
    EXPECT_STREQ(dev->name, "renamed0");
    // An existing device with NLM_F_EXCL, or NLM_F_REPLACE.
    auto excl = link_msg(RTM_NEWLINK, NLM_F_EXCL);
    EXPECT_EQ(talk(fd, excl).error, -EEXIST);
    auto repl = link_msg(RTM_NEWLINK, NLM_F_REPLACE);
    EXPECT_EQ(talk(fd, repl).error, -EOPNOTSUPP);
    // Creating an unknown kind.
    ifinfomsg zero = {};
    // Neither an index nor a name is given, so no existing device is meant and NLM_F_CREATE leads
    // to a creation, which then fails on the kind.
    Builder kind(RTM_NEWLINK, NLM_F_CREATE, &zero, sizeof zero);
    u8 li[16];
    // "bogus" and its NUL take 6 bytes, so with the 4-byte header the inner attribute is 10 long
    // and fills 12 in the nest.
    nlattr k = {4 + 6, IFLA_INFO_KIND};
    memcpy(li, &k, 4);
    memcpy(li + 4, "bogus", 6);
    kind.attr(IFLA_LINKINFO | NLA_F_NESTED, li, NLA_ALIGN(10));
    r = talk(fd, kind.done());
    EXPECT_EQ(r.error, -EOPNOTSUPP);
    EXPECT_EQ(r.text, "Unknown device type");
    // Short header.
    u8 fam = 0;
    // One byte, padded to 4, cannot hold an ifinfomsg, and the request is refused before any
    // device is looked up.
    Builder shortm(RTM_SETLINK, 0, &fam, 1);
    r = talk(fd, shortm.done());
    EXPECT_EQ(r.text, "Invalid header length");
}

// A link kind whose "module" the loader brings in on request.
void kind_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
    // Devices of this kind are created by the request handler and no test keeps them to free, so
    // the core has to free them when they are unregistered.
    dev->needs_free_netdev = true;
}
// Stays empty until fake_loader fills it in, so the kind is unknown at first.
rtnl_link_ops late_kind = {};
int module_requests;
int fake_loader(const char *name)
{
    module_requests++;
    // The loader is asked for the kind with "rtnl-link-" in front. Any other name is reported as
    // not found, after the request has been counted.
    if (strcmp(name, "rtnl-link-latekind"))
        return -ENOENT;
    late_kind.kind = "latekind";
    late_kind.setup = kind_setup;
    // Registers the kind the way a real module would on being loaded, so that a second lookup for
    // the same request can succeed.
    return __rtnl_link_register(&late_kind);
}

TEST_F(RtnlLink, UnknownKindLoadsItsModuleOnceThenCreates)
{
    rtnl_set_module_loader(fake_loader);
    // Sends a creation with only a kind, neither name nor index, so the kernel side has to choose
    // the device name.
    auto create = [&](const char *kind) {
        ifinfomsg zero = {};
        Builder b(RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, &zero, sizeof zero);
        u8 li[32] = {};
        size_t n = strlen(kind) + 1;
        nlattr k = {(u16)(4 + n), IFLA_INFO_KIND};
        memcpy(li, &k, 4);
        memcpy(li + 4, kind, n);
        b.attr(IFLA_LINKINFO | NLA_F_NESTED, li, NLA_ALIGN(4 + n));
        return talk(fd, b.done());
    };
    module_requests = 0;
    Reply r = create("otherkind");
    EXPECT_EQ(r.error, -EOPNOTSUPP);
    EXPECT_EQ(r.text, "Unknown device type");
    // One failed load must end the request; asking again for the same missing kind would count 2.
    EXPECT_EQ(module_requests, 1);
    module_requests = 0;
    r = create("latekind");
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(module_requests, 1);
    // No name given: the kind and a number.
    rtnl_lock();
    net_device *made = __dev_get_by_name(&init_net, "latekind0");
    rtnl_unlock();
    ASSERT_NE(made, nullptr);
    // The device points at late_kind itself, so both devices have to be deleted before the kind is
    // unregistered below.
    EXPECT_EQ(made->rtnl_link_ops, &late_kind);
    // Loaded now: no second request; and it deletes through its kind.
    module_requests = 0;
    // Gives latekind1, as number 0 is taken.
    r = create("latekind");
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(module_requests, 0);
    for (const char *name : {"latekind0", "latekind1"}) {
        ifinfomsg del = {};
        Builder d(RTM_DELLINK, NLM_F_ACK, &del, sizeof del);
        d.str(IFLA_IFNAME, name);
        EXPECT_EQ(talk(fd, d.done()).error, 0) << name;
    }
    rtnl_lock();
    EXPECT_EQ(__dev_get_by_name(&init_net, "latekind0"), nullptr);
    __rtnl_link_unregister(&late_kind);
    rtnl_unlock();
    // Puts the hook back, so that later tests do not reach this loader and its counter.
    rtnl_set_module_loader(nullptr);
    // A device without a kind cannot be deleted this way.
    auto del = link_msg(RTM_DELLINK, 0);
    // The fixture's device was registered directly and has no link kind, so there is no delete
    // operation to call, and it stays for TearDown.
    EXPECT_EQ(talk(fd, del).error, -EOPNOTSUPP);
}

// Address requests.
std::vector<u8> addr_msg(u16 type, u16 flags, int ifindex, const char *a, int plen, u32 seq = 1)
{
    ifaddrmsg ifa = {AF_INET, (u8)plen, 0, 0, (u32)ifindex};
    Builder b(type, flags, &ifa, sizeof ifa, seq);
    u32 ip = 0;
    unsigned int p[4];
    sscanf(a, "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]);
    ip = p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24;
    // Local and peer address are the same, as for an ordinary address on a shared network.
    b.u32a(IFA_LOCAL, ip).u32a(IFA_ADDRESS, ip);
    return b.done();
}

// Keeps the order of the list, which the tests compare too. The second value is the flag bit
// itself, 1 for a secondary and 0 for a primary.
std::vector<std::pair<std::string, u32>> addresses(in_device *in)
{
    std::vector<std::pair<std::string, u32>> out;
    for (in_ifaddr *ifa = in->ifa_list; ifa; ifa = ifa->ifa_next) {
        char s[20];
        u32 v = ifa->ifa_local;
        snprintf(s, sizeof s, "%u.%u.%u.%u", v & 255, v >> 8 & 255, v >> 16 & 255, v >> 24);
        out.push_back({s, ifa->ifa_flags & IFA_F_SECONDARY});
    }
    return out;
}

TEST_F(RtnlLink, AddressesSecondariesAndDeletion)
{
    in_device *in = __in_dev_get_rtnl(dev);
    ASSERT_NE(in, nullptr);
    int idx = dev->ifindex;
    drain(mon);
    auto a1 = addr_msg(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, idx, "10.0.0.1", 24);
    EXPECT_EQ(talk(fd, a1).error, 0);
    // The same address with the same prefix, sent with NLM_F_EXCL, is a duplicate and must leave
    // the list as it was.
    EXPECT_EQ(talk(fd, a1).error, -EEXIST);
    auto a2 = addr_msg(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, idx, "10.0.0.2", 24);
    EXPECT_EQ(talk(fd, a2).error, 0);
    auto a3 = addr_msg(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, idx, "192.168.1.1", 24);
    EXPECT_EQ(talk(fd, a3).error, 0);
    EXPECT_EQ(addresses(in), (std::vector<std::pair<std::string, u32>>{
                                 {"10.0.0.1", 0}, {"192.168.1.1", 0}, {"10.0.0.2", 1}}));
    Reply n = drain(mon);
    // Four requests were sent, but the refused duplicate is not announced.
    EXPECT_EQ(n.msgs.size(), 3u) << "one RTM_NEWADDR each to group 5";
    // Source selection prefers the destination's subnet.
    u32 dst = 192 | 168 << 8 | 1 << 16 | 9u << 24;
    EXPECT_EQ(inet_select_addr(dev, dst, RT_SCOPE_UNIVERSE), (u32)(192 | 168 << 8 | 1 << 16 | 1u << 24));

    // A dump through family 0 finds them (every family's address dump).
    ifaddrmsg any = {};
    Builder d(RTM_GETADDR, NLM_F_DUMP, &any, sizeof any);
    Reply r = talk(fd, d.done());
    // Other devices in the same name space may have addresses too, so only those with this
    // device's index are counted.
    int mine = 0;
    for (auto &m : r.msgs)
        mine += ((const ifaddrmsg *)(m.data() + 16))->ifa_index == (u32)idx;
    EXPECT_EQ(mine, 3);

    // Deleting the primary takes its secondary along.
    auto del = addr_msg(RTM_DELADDR, NLM_F_ACK, idx, "10.0.0.1", 24);
    drain(mon);
    EXPECT_EQ(talk(fd, del).error, 0);
    EXPECT_EQ(addresses(in), (std::vector<std::pair<std::string, u32>>{{"192.168.1.1", 0}}));
    n = drain(mon);
    // One deletion request, two notifications: the primary and the secondary that goes with it are
    // each announced.
    EXPECT_EQ(n.msgs.size(), 2u);
    r = talk(fd, del);
    EXPECT_EQ(r.error, -EADDRNOTAVAIL);

    // With promotion the secondary becomes the primary.
    in->cnf.promote_secondaries = 1;
    EXPECT_EQ(talk(fd, a1).error, 0);
    EXPECT_EQ(talk(fd, a2).error, 0);
    EXPECT_EQ(talk(fd, del).error, 0);
    // 10.0.0.1 came back after 192.168.1.1; its secondary takes its place.
    EXPECT_EQ(addresses(in), (std::vector<std::pair<std::string, u32>>{{"192.168.1.1", 0}, {"10.0.0.2", 0}}));
    in->cnf.promote_secondaries = 0;

    // Unprivileged requests are refused before anything is looked at.
    auto bad = addr_msg(RTM_NEWADDR, 0, 9999, "10.1.0.1", 40);
    // Index 9999 does not exist either, so -EINVAL shows that the prefix is checked before the
    // device. The next request has a valid prefix and gets as far as -ENODEV.
    EXPECT_EQ(talk(fd, bad).error, -EINVAL) << "prefix length above 32";
    auto nodev = addr_msg(RTM_NEWADDR, 0, 9999, "10.1.0.1", 8);
    EXPECT_EQ(talk(fd, nodev).error, -ENODEV);
}

TEST_F(RtnlLink, AddressLifetimes)
{
    in_device *in = __in_dev_get_rtnl(dev);
    ASSERT_NE(in, nullptr);
    ifaddrmsg ifa = {AF_INET, 24, 0, 0, (u32)dev->ifindex};
    Builder b(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, &ifa, sizeof ifa);
    u32 ip = 10 | 5 << 8 | 1u << 24;
    // Preferred for 5 seconds and valid for 10. The two steps are kept apart so that each can be
    // observed on its own.
    ifa_cacheinfo ci = {5, 10, 0, 0};
    b.u32a(IFA_LOCAL, ip).attr(IFA_CACHEINFO, &ci, sizeof ci);
    EXPECT_EQ(talk(fd, b.done()).error, 0);
    ASSERT_NE(in->ifa_list, nullptr);
    // A finite valid lifetime must clear this flag, otherwise the expiry check would leave the
    // address in place.
    EXPECT_FALSE(in->ifa_list->ifa_flags & IFA_F_PERMANENT);
    unsigned long t0 = in->ifa_list->ifa_tstamp;
    // The time is passed in as an argument, so no real waiting is needed: 6 seconds lie past the
    // preferred lifetime but within the valid one, and 11 lie past both.
    devinet_check_lifetime(t0 + 6 * HZ);
    ASSERT_NE(in->ifa_list, nullptr);
    EXPECT_TRUE(in->ifa_list->ifa_flags & IFA_F_DEPRECATED);
    devinet_check_lifetime(t0 + 11 * HZ);
    EXPECT_EQ(in->ifa_list, nullptr) << "valid lifetime over";
    // A preferred lifetime above the valid one is refused.
    ci = {20, 10, 0, 0};
    // 20 seconds preferred against 10 valid: an address cannot be preferred for longer than it
    // exists.
    Builder bad(RTM_NEWADDR, NLM_F_CREATE, &ifa, sizeof ifa);
    bad.u32a(IFA_LOCAL, ip).attr(IFA_CACHEINFO, &ci, sizeof ci);
    EXPECT_EQ(talk(fd, bad.done()).error, -EINVAL);
}

TEST_F(RtnlLink, LinkWatchBatchesToASecond)
{
    // The arguments are the planned time, the present time and whether the event is urgent; the
    // result is how long to wait.
    EXPECT_EQ(linkwatch_delay(1000, 1000, true), 0u);
    EXPECT_EQ(linkwatch_delay(1050, 1000, false), 50u);
    // 100 ticks is the longest wait allowed. One tick more, as in the next line, is taken for a
    // stale or wrapped plan and runs at once.
    EXPECT_EQ(linkwatch_delay(1100, 1000, false), 100u);
    EXPECT_EQ(linkwatch_delay(1101, 1000, false), 0u) << "more than a second away counts as now";
    EXPECT_EQ(linkwatch_delay(900, 1000, false), 0u) << "a plan in the past counts as now";
    // Carrier off and on: the queued event sets the operational state.
    rtnl_lock();
    dev_open(dev, nullptr);
    rtnl_unlock();
    // The carrier change only queues an event. The operational state follows when the queue is
    // run, which here happens by hand and with the routing lock held.
    netif_carrier_off(dev);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    EXPECT_EQ(dev->operstate, IF_OPER_DOWN);
    netif_carrier_on(dev);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    EXPECT_EQ(dev->operstate, IF_OPER_UP);
    rtnl_lock();
    // Takes the device down again before TearDown unregisters it.
    dev_close(dev);
    rtnl_unlock();
}

TEST_F(RtnlLink, EthtoolIoctlRightsAndFeatures)
{
    // The 36 read-only commands and a few that need the right.
    int open = 0;
    // Counts over the whole range and not from a list, so a command that becomes open by accident
    // changes the total.
    for (u32 c = 0; c < 0x100; c++)
        open += !ethtool_ioctl_needs_admin(c);
    EXPECT_EQ(open, 36);
    EXPECT_FALSE(ethtool_ioctl_needs_admin(ETHTOOL_GDRVINFO));
    EXPECT_FALSE(ethtool_ioctl_needs_admin(ETHTOOL_GFEATURES));
    EXPECT_TRUE(ethtool_ioctl_needs_admin(ETHTOOL_SFEATURES));
    EXPECT_TRUE(ethtool_ioctl_needs_admin(ETHTOOL_GWOL)) << "wake-on-LAN settings are private";
    EXPECT_TRUE(ethtool_ioctl_needs_admin(ETHTOOL_PERQUEUE));

    ifreq ifr = {};
    strcpy(ifr.ifr_name, dev->name);
    ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, &info), 0);
    EXPECT_STREQ(info.driver, "rtnltest");
    strcpy(ifr.ifr_name, "nosuch");
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, &info), -ENODEV);
    strcpy(ifr.ifr_name, dev->name);

    // Features: GRO off through the ioctl, a fixed bit refused.
    u32 sf[2 + 4] = {ETHTOOL_SFEATURES, 2, (u32)NETIF_F_GRO, 0, 0, 0};
    // After the command and the number of 32-bit blocks, each block has a mask of the bits to
    // change followed by their new values. Here the mask names GRO and the value is 0, so GRO is
    // switched off and the rest stays.
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, sf), 0);
    EXPECT_FALSE(dev->features & NETIF_F_GRO);
    sf[2] = (u32)NETIF_F_HIGHDMA;
    // The answer is a positive flag and not an error code: the call worked, but a bit it named
    // cannot be changed.
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, sf), ETHTOOL_F_UNSUPPORTED);
    EXPECT_TRUE(dev->features & NETIF_F_HIGHDMA);
    // The 7 is there to be overwritten; a handler that forgot to store its answer would leave it
    // in place.
    ethtool_value gro = {ETHTOOL_GGRO, 7};
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, &gro), 0);
    EXPECT_EQ(gro.data, 0u);
    // The string sets the features are named by.
    u32 ss[4 + 2] = {ETHTOOL_GSSET_INFO, 0};
    u64 want = 1ULL << ETH_SS_FEATURES | 1ULL << ETH_SS_STATS;
    // The 64-bit mask of sets sits at words 2 and 3 of a 32-bit array, so it is copied and not
    // accessed through a wider pointer.
    memcpy(&ss[2], &want, 8);
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, ss), 0);
    u64 got;
    memcpy(&got, &ss[2], 8);
    // A set without strings has its bit cleared in the answer. The counts that follow belong to
    // the remaining bits in order, so ss[4] is the number of features.
    EXPECT_EQ(got, 1ULL << ETH_SS_FEATURES) << "the driver has no statistics";
    EXPECT_EQ(ss[4], (u32)NETDEV_FEATURE_COUNT);
    // Ring sizes from the driver; channels it does not report.
    ethtool_ringparam ring = {ETHTOOL_GRINGPARAM};
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, &ring), 0);
    EXPECT_EQ(ring.rx_max_pending, 512u);
    EXPECT_EQ(ring.rx_pending, 256u);
    EXPECT_EQ(ring.tx_pending, 128u);
    // The driver fills the rest of the same structure, and the command word must come back
    // unchanged.
    EXPECT_EQ(ring.cmd, (u32)ETHTOOL_GRINGPARAM);
    ethtool_channels ch = {ETHTOOL_GCHANNELS};
    EXPECT_EQ(dev_ethtool(&init_net, &ifr, &ch), -EOPNOTSUPP);
}

TEST_F(RtnlLink, BitsetsCompactAndVerbose)
{
    // Bits 0, 2 and 32 are set, and the mask also covers bit 1. That bit is selected but off, a
    // state that both forms have to carry, and bit 32 shows that the second word is handled.
    u32 val[2] = {0x5, 0x1}, mask[2] = {0x7, 0x1};
    for (bool compact : {true, false}) {
        sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
        ASSERT_EQ(ethnl_put_bitset32(skb, 1, val, mask, 64, netdev_features_strings, compact), 0);
        u32 v2[2], m2[2];
        netlink_ext_ack ea = {};
        // The buffer holds nothing but the set, so its data starts directly with the attribute and
        // no message header has to be skipped.
        ASSERT_EQ(ethnl_parse_bitset(v2, m2, 64, (nlattr *)skb->data, netdev_features_strings, &ea), 0) << ea.msg;
        EXPECT_EQ(v2[0], val[0]);
        EXPECT_EQ(v2[1], val[1]);
        EXPECT_EQ(m2[0], mask[0]);
        EXPECT_EQ(m2[1], mask[1]);
        kfree_skb(skb);
    }
    // A verbose set that names a bit the table does not know.
    sk_buff *skb = alloc_skb(512, GFP_KERNEL);
    // The nesting is set, then list of bits, then one bit with just a name. The ends below go from
    // the inside out, since each nest takes its length from what has been added up to that point.
    nlattr *set = nla_nest_start(skb, 1);
    nlattr *bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
    nlattr *bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
    nla_put_string(skb, ETHTOOL_A_BITSET_BIT_NAME, "no-such-feature");
    nla_nest_end(skb, bit);
    nla_nest_end(skb, bits);
    nla_nest_end(skb, set);
    u32 v2[2], m2[2];
    netlink_ext_ack ea = {};
    EXPECT_EQ(ethnl_parse_bitset(v2, m2, 64, set, netdev_features_strings, &ea), -EOPNOTSUPP);
    EXPECT_STREQ(ea.msg, "bit name not found");
    kfree_skb(skb);
}

// Statistics messages: one device's 64-bit counters, a dump of all, and
// the header checks with their texts.
TEST_F(RtnlLink, StatsGetDumpAndChecks)
{
    // Written straight into the device's counters. Two different fields with different values show
    // that the conversion to the 64-bit structure does not mix them up.
    dev->stats.tx_packets = 5;
    dev->stats.rx_bytes = 777;
    const u32 link64 = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
    if_stats_msg one = {0, 0, 0, (u32)dev->ifindex, link64};
    Builder g(RTM_GETSTATS, NLM_F_ACK, &one, sizeof one);
    Reply r = talk(fd, g.done());
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.msgs.size(), 1u);
    const auto &m = r.msgs[0];
    // The message must state its exact size.
    EXPECT_EQ(((const nlmsghdr *)m.data())->nlmsg_len, m.size());
    EXPECT_EQ(((const nlmsghdr *)m.data())->nlmsg_type, RTM_NEWSTATS);
    const if_stats_msg *ifsm = (const if_stats_msg *)(m.data() + 16);
    EXPECT_EQ(ifsm->ifindex, (u32)dev->ifindex);
    EXPECT_EQ(ifsm->filter_mask, link64);
    // The attributes start after 16 bytes of netlink header and 12 of statistics header, at byte
    // 28.
    const nlattr *st = attr_of(m, 16 + (int)NLMSG_ALIGN(sizeof(if_stats_msg)), IFLA_STATS_LINK_64);
    ASSERT_NE(st, nullptr);
    ASSERT_EQ(nla_len(st), (int)sizeof(rtnl_link_stats64));
    rtnl_link_stats64 s64;
    memcpy(&s64, nla_data(st), sizeof s64);
    EXPECT_EQ(s64.tx_packets, 5u);
    EXPECT_EQ(s64.rx_bytes, 777u);
    // Compared with the start of the message, since the vector's own address is not the point.
    // With the attributes at 28 and a 4-byte attribute header, the counters begin at byte 32.
    EXPECT_EQ((uintptr_t)nla_data(st) % 8, (uintptr_t)m.data() % 8) << "the counters are 8-byte aligned";

    // The dump gives every device, ours among them.
    if_stats_msg all = {0, 0, 0, 0, link64 | IFLA_STATS_FILTER_BIT(IFLA_STATS_AF_SPEC)};
    Builder d(RTM_GETSTATS, NLM_F_DUMP, &all, sizeof all);
    r = talk(fd, d.done());
    EXPECT_EQ(r.done, 0);
    bool found = false;
    for (auto &x : r.msgs) {
        const if_stats_msg *h = (const if_stats_msg *)(x.data() + 16);
        if (h->ifindex == (u32)dev->ifindex) {
            found = true;
            // Looked for even though this test registers no address family: the attribute has to
            // be there, with or without parts inside.
            EXPECT_NE(attr_of(x, 16 + (int)NLMSG_ALIGN(sizeof(if_stats_msg)), IFLA_STATS_AF_SPEC), nullptr);
        }
    }
    EXPECT_TRUE(found);

    // hdrlen says how much of hdr is really sent, which allows a truncated header. An empty text
    // means that the error must come without one.
    struct Case {
        const char *what;
        bool strict, dump;
        if_stats_msg hdr;
        size_t hdrlen;
        int error;
        const char *text;
    } cases[] = {
        {"short header", false, true, {}, 4, -EINVAL, "Invalid header for stats dump"},
        {"no filter", false, true, {0, 0, 0, 0, 0}, 12, -EINVAL, "Filter mask must be set for stats dump"},
        {"padding set", true, true, {0, 1, 0, 0, link64}, 12, -EINVAL,
         "Invalid values in header for stats dump request"},
        {"device in a dump", true, true, {0, 0, 0, 1, link64}, 12, -EINVAL,
         "Invalid values in header for stats dump request"},
        {"unknown group", true, true, {0, 0, 0, 0, IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)}, 12, -EINVAL,
         "Invalid stats requested through filter mask"},
        {"get without a device", false, false, {0, 0, 0, 0, link64}, 12, -EINVAL, ""},
        {"get of an unknown device", false, false, {0, 0, 0, 9999, link64}, 12, -ENODEV, ""},
    };
    for (const Case &c : cases) {
        int strict = c.strict;
        // The socket remembers the option, so each case sets it explicitly to on or off.
        sys_setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, L(&strict), sizeof strict, 0);
        Builder b(RTM_GETSTATS, (u16)(NLM_F_ACK | (c.dump ? NLM_F_DUMP : 0)), &c.hdr, c.hdrlen);
        r = talk(fd, b.done());
        // A failed dump reports in NLMSG_DONE and a failed get in NLMSG_ERROR, so the place to
        // look depends on the case.
        EXPECT_EQ(c.dump ? r.done : r.error, c.error) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_TRUE(r.msgs.empty()) << c.what;
    }
    int off = 0;
    sys_setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, L(&off), sizeof off, 0);
}

// An address family's part of link messages: filled in IFLA_AF_SPEC,
// checked and applied by link requests, and in statistics messages.
struct TestAf {
    // Static like the functions, because the operations table holds plain function pointers with
    // no place for an object.
    static u32 value;
    // Whatever goes wrong while adding the value, the caller is told -EMSGSIZE, meaning that the
    // message had no room for it.
    static int fill(sk_buff *skb, const net_device *, u32) { return nla_put_u32(skb, 1, value) ? -EMSGSIZE : 0; }
    // Has to cover everything that fill adds: one 4-byte value with its attribute header, 8 bytes
    // in all.
    static size_t size(const net_device *, u32) { return (size_t)nla_total_size(4); }
    static int validate(const net_device *, const nlattr *a, netlink_ext_ack *extack)
    {
        const nlattr *v = nla_find((const nlattr *)nla_data(a), nla_len(a), 1);
        // Presence and length are tested before the value is read. Zero is refused too, which
        // gives the test an easy way to provoke the error.
        if (!v || nla_len(v) != 4 || nla_get_u32(v) == 0) {
            NL_SET_ERR_MSG(extack, "test family wants a value");
            return -EINVAL;
        }
        return 0;
    }
    static int set(net_device *, const nlattr *a, netlink_ext_ack *)
    {
        // Uses the attribute without looking for null, so it depends on validate having accepted
        // the same part first.
        value = nla_get_u32(nla_find((const nlattr *)nla_data(a), nla_len(a), 1));
        return 0;
    }
    // Type 2 and value + 1 keep the statistics apart from the link part: with 31 stored,
    // statistics must show 32.
    static int fill_stats(sk_buff *skb, const net_device *) { return nla_put_u32(skb, 2, value + 1) ? -EMSGSIZE : 0; }
    static size_t stats_size(const net_device *) { return (size_t)nla_total_size(4); }
};
u32 TestAf::value = 7;

TEST_F(RtnlLink, AddressFamilyPartsOfLinkMessages)
{
    rtnl_af_ops ops = {};
    ops.family = 42;
    ops.fill_link_af = TestAf::fill;
    ops.get_link_af_size = TestAf::size;
    ops.validate_link_af = TestAf::validate;
    ops.set_link_af = TestAf::set;
    ops.fill_stats_af = TestAf::fill_stats;
    ops.get_stats_af_size = TestAf::stats_size;
    rtnl_af_register(&ops);
    // Goes down through the nested attributes to one number. The negative results tell where the
    // search stopped: -1 without the outer attribute, -2 without family 42 and -3 without the
    // value.
    auto part = [](const std::vector<u8> &m, int off, int spec_type, int attr) -> long {
        const nlattr *spec = attr_of(m, off, spec_type);
        if (!spec)
            return -1;
        const nlattr *fam = nla_find((const nlattr *)nla_data(spec), nla_len(spec), 42);
        if (!fam)
            return -2;
        const nlattr *v = nla_find((const nlattr *)nla_data(fam), nla_len(fam), attr);
        return v ? (long)nla_get_u32(v) : -3;
    };
    auto req = link_msg(RTM_GETLINK, 0);
    Reply r = talk(fd, req);
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(part(r.msgs[0], 32, IFLA_AF_SPEC, 1), 7);

    auto set_af = [&](u32 v, int family) {
        ifinfomsg ifm = {0, 0, 0, dev->ifindex, 0, 0};
        Builder b(RTM_SETLINK, NLM_F_ACK, &ifm, sizeof ifm);
        // IFLA_AF_SPEC { family { 1: v } }
        u8 inner[8];
        // Lengths are built from the inside out: 4 bytes of value make an attribute of 8, and with
        // the header of the family around it 12.
        nlattr a = {8, 1};
        memcpy(inner, &a, 4);
        memcpy(inner + 4, &v, 4);
        u8 fam[12];
        nlattr f = {12, (u16)family};
        memcpy(fam, &f, 4);
        memcpy(fam + 4, inner, 8);
        b.attr(IFLA_AF_SPEC | NLA_F_NESTED, fam, sizeof fam);
        return talk(fd, b.done());
    };
    r = set_af(0, 42);
    EXPECT_EQ(r.error, -EINVAL);
    EXPECT_EQ(r.text, "test family wants a value");
    // Validation has to finish before anything is applied, so the 7 from the start must survive
    // the refusal.
    EXPECT_EQ(TestAf::value, 7u) << "a refused part changes nothing";
    r = set_af(31, 42);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(TestAf::value, 31u);
    r = set_af(5, 43);
    EXPECT_EQ(r.error, 0) << "a family nobody registered is ignored";
    EXPECT_EQ(TestAf::value, 31u);

    if_stats_msg one = {0, 0, 0, (u32)dev->ifindex, IFLA_STATS_FILTER_BIT(IFLA_STATS_AF_SPEC)};
    Builder g(RTM_GETSTATS, 0, &one, sizeof one);
    r = talk(fd, g.done());
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(part(r.msgs[0], 16 + (int)NLMSG_ALIGN(sizeof(if_stats_msg)), IFLA_STATS_AF_SPEC, 2), 32);
    rtnl_af_unregister(&ops);
    // The same request as at the beginning, now with the family gone. The whole attribute must
    // disappear and not remain as an empty nest.
    r = talk(fd, req);
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(attr_of(r.msgs[0], 32, IFLA_AF_SPEC), nullptr) << "no family, no part";
}

// Name-space ids: given to a peer named by a process, read back by
// process and by id, dumped, and the refusals with their texts.

TEST_F(RtnlLink, NamespaceIdsByProcess)
{
    net *peer = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
    ASSERT_FALSE(IS_ERR(peer));
    // From here on process 4242 stands for the new name space, so a request can name its peer by
    // process without a second process being started.
    rtnl_test_pid_net = peer;
    u8 fam[4] = {AF_UNSPEC};
    auto msg = [&](u16 type, u16 flags, std::initializer_list<std::pair<u16, u32>> attrs) {
        // The single family byte is padded to 4, so the attributes in these requests start at byte
        // 20.
        Builder b(type, (u16)(NLM_F_ACK | flags), fam, 1);
        for (auto &a : attrs)
            b.u32a(a.first, a.second);
        // done() refers to the builder's buffer, which ends with this lambda, so a copy has to be
        // returned.
        return std::vector<u8>(b.done());
    };
    Reply r = talk_v(msg(RTM_NEWNSID, 0, {{NETNSA_NSID, 7}, {NETNSA_PID, 4242}}));
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(peernet2id(&init_net, peer), 7);

    // Each row is refused without changing anything, so the peer still has id 7 when the reads
    // below ask for it.
    struct Case {
        const char *what;
        u16 type;
        std::vector<std::pair<u16, u32>> attrs;
        int error;
        const char *text;
    } cases[] = {
        {"a second id for the peer", RTM_NEWNSID, {{NETNSA_NSID, 8}, {NETNSA_PID, 4242}}, -EEXIST,
         "Peer netns already has a nsid assigned"},
        {"no peer", RTM_NEWNSID, {{NETNSA_NSID, 9}}, -EINVAL, "Peer netns reference is missing"},
        {"no such process", RTM_NEWNSID, {{NETNSA_NSID, 9}, {NETNSA_PID, 1}}, -ESRCH,
         "Peer netns reference is invalid"},
        {"a descriptor", RTM_NEWNSID, {{NETNSA_NSID, 9}, {NETNSA_FD, 0}}, -EINVAL,
         "Peer netns reference is invalid"},
        {"no id", RTM_NEWNSID, {{NETNSA_PID, 4242}}, -EINVAL, "nsid is missing"},
        {"get without a peer", RTM_GETNSID, {}, -EINVAL, "Peer netns reference is missing"},
        {"get from an unknown target", RTM_GETNSID, {{NETNSA_PID, 4242}, {NETNSA_TARGET_NSID, 3}}, -ENOENT,
         "Target netns reference is invalid"},
    };
    for (const Case &c : cases) {
        Builder b(c.type, NLM_F_ACK, fam, 1);
        for (auto &a : c.attrs)
            b.u32a(a.first, a.second);
        r = talk(fd, b.done());
        EXPECT_EQ(r.error, c.error) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
    }
    // An id in use for another peer.
    net *other = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
    ASSERT_FALSE(IS_ERR(other));
    // Process 4242 now stands for the second name space, so id 7 is asked for a peer that has none
    // yet. The error is the same as for a second id, and only the text tells the two apart.
    rtnl_test_pid_net = other;
    r = talk_v(msg(RTM_NEWNSID, 0, {{NETNSA_NSID, 7}, {NETNSA_PID, 4242}}));
    EXPECT_EQ(r.error, -EEXIST);
    EXPECT_EQ(r.text, "The specified nsid is already used");
    rtnl_test_pid_net = peer;

    // Read by process and by id; the dump lists it.
    for (auto attrs : {std::initializer_list<std::pair<u16, u32>>{{NETNSA_PID, 4242}},
                       std::initializer_list<std::pair<u16, u32>>{{NETNSA_NSID, 7}}}) {
        r = talk_v(msg(RTM_GETNSID, 0, attrs));
        EXPECT_EQ(r.error, 0);
        ASSERT_EQ(r.msgs.size(), 1u);
        const nlattr *id = attr_of(r.msgs[0], 20, NETNSA_NSID);
        ASSERT_NE(id, nullptr);
        EXPECT_EQ(nla_get_s32(id), 7);
    }
    r = talk_v(msg(RTM_GETNSID, NLM_F_DUMP, {}));
    EXPECT_EQ(r.done, 0);
    // Exactly one entry: the second name space was refused its id and so has nothing to list.
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(nla_get_s32(attr_of(r.msgs[0], 20, NETNSA_NSID)), 7);
    // Cleared before the references are dropped, so that process 4242 no longer leads to a name
    // space that is about to go.
    rtnl_test_pid_net = nullptr;
    put_net(other);
    put_net(peer);
    r = talk_v(msg(RTM_GETNSID, NLM_F_DUMP, {}));
    EXPECT_TRUE(r.msgs.empty()) << "a name space that went takes its id along";
}

// What ip sends, then mutated: nothing may crash, leak or corrupt.
TEST_F(RtnlLink, MutatedRequestsAreHandledSafely)
{
    // The starting messages are all well-formed, so that a small edit often still gets past the
    // first checks and reaches deeper code.
    std::vector<std::vector<u8>> seeds;
    {
        ifinfomsg z = {AF_PACKET, 0, 0, 0, 0, 0};
        Builder b(RTM_GETLINK, NLM_F_DUMP, &z, sizeof z);
        b.u32a(IFLA_EXT_MASK, RTEXT_FILTER_VF);
        seeds.push_back(b.done());
    }
    {
        ifinfomsg z = {0, 0, 0, dev->ifindex, IFF_UP, IFF_UP};
        Builder b(RTM_NEWLINK, NLM_F_ACK, &z, sizeof z);
        b.u32a(IFLA_MTU, 1400).str(IFLA_IFNAME, dev->name);
        seeds.push_back(b.done());
    }
    {
        ifinfomsg z = {};
        Builder b(RTM_GETLINK, NLM_F_ACK, &z, sizeof z);
        b.str(IFLA_IFNAME, dev->name).u32a(IFLA_EXT_MASK, 9);
        seeds.push_back(b.done());
    }
    {
        if_stats_msg z = {0, 0, 0, 0, IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64)};
        Builder b(RTM_GETSTATS, NLM_F_DUMP, &z, sizeof z);
        seeds.push_back(b.done());
    }
    // Adding and deleting use the same address, so across the rounds it can come and go
    // repeatedly.
    seeds.push_back(addr_msg(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, dev->ifindex, "10.3.0.1", 24));
    seeds.push_back(addr_msg(RTM_DELADDR, NLM_F_ACK, dev->ifindex, "10.3.0.1", 24));
    {
        ifaddrmsg z = {AF_INET, 0, 0, 0, 0};
        Builder b(RTM_GETADDR, NLM_F_DUMP, &z, sizeof z);
        seeds.push_back(b.done());
    }
    // A short fixed run by default; RTNL_FUZZ_ROUNDS=N (and RTNL_FUZZ_SEED)
    // for a longer one by hand.
    const char *env_rounds = getenv("RTNL_FUZZ_ROUNDS"), *env_seed = getenv("RTNL_FUZZ_SEED");
    int rounds = env_rounds ? atoi(env_rounds) : 3000;
    // A fixed default seed makes each run use the same sequence, so a failure can be repeated.
    std::mt19937 rng(env_seed ? (unsigned)atoi(env_seed) : 20u);
    for (int round = 0; round < rounds; round++) {
        // A copy, so the edits of one round do not pile up in the seeds.
        std::vector<u8> m = seeds[rng() % seeds.size()];
        int edits = 1 + (int)(rng() % 4);
        for (int e = 0; e < edits; e++) {
            // The message never gets shorter than 16 bytes, so the remainder is always defined.
            size_t at = rng() % m.size();
            switch (rng() % 4) {
            case 0:
                m[at] = (u8)rng();
                break;
            case 1:
                m[at] ^= (u8)(1u << (rng() % 8));
                break;
            case 2:
                // Cuts the message off at a random place but keeps room for the header. The length
                // field is not corrected, so it may claim more than is sent.
                m.resize(at < 16 ? 16 : at);
                break;
            default:
                // An extra byte shifts everything behind it, which puts lengths and types of later
                // attributes out of step with the data.
                m.insert(m.begin() + (long)at, (u8)rng());
                break;
            }
        }
        if (m.size() < 16)
            m.resize(16);
        // Keep it on this device and out of the device's name space.
        nlmsghdr *h = (nlmsghdr *)m.data();
        // A deletion is turned into a get, because a mutated name or index could otherwise remove
        // a device the run still needs.
        if (h->nlmsg_type == RTM_DELLINK)
            h->nlmsg_type = RTM_GETLINK;
        // The result is ignored on purpose: a mutated request may be accepted or refused, and
        // either is fine here.
        sys_sendto(fd, L(m.data()), m.size(), 0, 0, 0);
        // Emptied after each round so that unread replies do not fill the socket and hold back
        // later ones.
        drain(fd);
    }
    drain(mon);
    // The device is still there and answers.
    auto req = link_msg(RTM_GETLINK, NLM_F_ACK);
    // Asked by index, since a mutated request may have given the device another name.
    EXPECT_EQ(talk(fd, req).error, 0);
    // Leave it as the fixture expects it.
    rtnl_lock();
    // Depending on the edits the device may have been left up or down, so it is closed only if it
    // is up.
    if (dev->flags & IFF_UP)
        dev_close(dev);
    rtnl_unlock();
}

} // namespace
