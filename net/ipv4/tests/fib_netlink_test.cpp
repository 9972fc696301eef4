// The routing tables through the routing socket on the host: the routes an
// address brings (local, broadcast, prefix) and takes away, promotion
// moving the prefix route to the promoted address, route requests with
// "File exists", ENOENT and ESRCH, route get of an unreachable route and
// of a gateway route, the three default rules and "Invalid tos", a THROW
// route passing a rule's lookup on, and nexthop groups with their texts.
#include <gtest/gtest.h>

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/inetdevice.h>
#include <kavro/net/ip.h>
#include <kavro/net/ip_fib.h>
#include <kavro/net/route.h>
#include <kavro/net/route_core.h>
#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/nsproxy.h>
#include <kavro/sched.h>
#include <kavro/sock.h>
#include <kavro/rtnetlink.h>
#include <kavro/sysctl.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/sockios.h>

#include <map>
#include <string>
#include <vector>

#include "../../core/rtnl_internal.h"
#include "../ipv4_internal.h"
#include "../../tests/sock_test_env.h"

// The socket calls take their pointer arguments as long, and the C-style cast converts a pointer
// to that.
#define L(x) ((long)(x))

// The grace-period machinery the tables free their nodes through.
extern "C" void rcu_init(void);
namespace {
struct RcuEnvironment : ::testing::Environment {
    void SetUp() override { rcu_init(); }
};
// The initializer registers the environment before main runs the tests, so rcu_init() comes ahead
// of the suite setup that builds the tables. GoogleTest owns and deletes the object; the variable
// exists to make the call happen.
const auto *g_rcu_env = ::testing::AddGlobalTestEnvironment(new RcuEnvironment);
} // namespace

namespace {

// A transmit handler that returns NETDEV_TX_OK has taken the buffer over, so it must free it here
// or each sent packet would leak.
netdev_tx_t drop_xmit(sk_buff *skb, net_device *)
{
    kfree_skb(skb);
    return NETDEV_TX_OK;
}
int ok_open(net_device *) { return 0; }
const net_device_ops test_ops = {
    .ndo_open = ok_open,
    .ndo_stop = ok_open,
    .ndo_start_xmit = drop_xmit,
};
// Passed to alloc_netdev as its setup callback, so the operations are in place before the device
// is registered or opened.
void test_setup(net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &test_ops;
}

// Puts the first octet in the lowest byte, which on a little-endian host is network order in
// memory: ip(10, 0, 2, 15) is 0x0f02000a. The value can go into an attribute or a header field
// without a swap.
u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }

// A netlink request under construction: the constructor writes the headers, attr() appends, and
// done() fills in the total length. Send nothing that has not gone through done(), since the
// length is 0 until then.
struct Msg {
    std::vector<u8> b;
    // Requests carry NLM_F_ACK, so a change that succeeds is answered too and talk() can tell
    // success from silence. The family header is padded to the netlink alignment, as the first
    // attribute has to start on it.
    Msg(u16 type, u16 flags, const void *fam, size_t famlen)
    {
        b.resize(16);
        nlmsghdr h = {0, type, (u16)(NLM_F_REQUEST | NLM_F_ACK | flags), 1, 0};
        memcpy(b.data(), &h, 16);
        size_t at = b.size();
        b.resize(at + NLMSG_ALIGN(famlen));
        memcpy(b.data() + at, fam, famlen);
    }
    // The attribute's own length leaves the padding out while the buffer grows by the padded size:
    // a u16 gives a length of 6 in 8 bytes. resize() zeroes the padding and may move the storage,
    // so positions are kept as offsets.
    Msg &attr(u16 type, const void *p, size_t n)
    {
        nlattr a = {(u16)(4 + n), type};
        size_t at = b.size();
        b.resize(at + NLA_ALIGN(4 + n));
        memcpy(b.data() + at, &a, 4);
        memcpy(b.data() + at + 4, p, n);
        return *this;
    }
    Msg &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    Msg &u16a(u16 type, u16 v) { return attr(type, &v, 2); }
    // Patches the length, the first field of the header, and returns the message's own buffer, so
    // the Msg must outlive the use of it. Calling it again without new attributes gives the same
    // request, which lets a test send one twice.
    std::vector<u8> &done()
    {
        u32 len = (u32)b.size();
        memcpy(b.data(), &len, 4);
        return b;
    }
};

struct Reply {
    std::vector<std::vector<u8>> msgs;
    // Starts at 1, which is neither success nor a negative errno, so a request that got no answer
    // fails the comparison whichever result a test expects.
    int error = 1;
    std::string text;
};

// A route of a dump, as text: "type dst/len table proto scope [via gw] [dev n] [src s]".
std::string route_text(const std::vector<u8> &m)
{
    // m is a whole message with its 16-byte netlink header, as talk() stores it. The route header
    // is read without a length check, so m must hold at least both headers.
    const rtmsg *r = (const rtmsg *)(m.data() + 16);
    int off = 16 + (int)NLMSG_ALIGN(sizeof(rtmsg));
    auto get = [&](int type, u32 *v) {
        const nlattr *a = nla_find((const nlattr *)(m.data() + off), (int)m.size() - off, type);
        if (a)
            memcpy(v, nla_data(a), 4);
        return a != nullptr;
    };
    char buf[160];
    u32 dst = 0, gw = 0, oif = 0, src = 0, table = 0;
    get(RTA_DST, &dst);
    get(RTA_TABLE, &table);
    int n = snprintf(buf, sizeof buf, "%d %u.%u.%u.%u/%d t%u p%d s%d", r->rtm_type, dst & 255, dst >> 8 & 255,
                     dst >> 16 & 255, dst >> 24, r->rtm_dst_len, table, r->rtm_protocol, r->rtm_scope);
    if (get(RTA_GATEWAY, &gw))
        n += snprintf(buf + n, sizeof buf - n, " via %u.%u.%u.%u", gw & 255, gw >> 8 & 255, gw >> 16 & 255, gw >> 24);
    // Prints just the word, without the index, because the index depends on how many devices
    // earlier tests registered and the expected texts are fixed strings.
    if (get(RTA_OIF, &oif))
        n += snprintf(buf + n, sizeof buf - n, " dev");
    if (get(RTA_PREFSRC, &src))
        snprintf(buf + n, sizeof buf - n, " src %u.%u.%u.%u", src & 255, src >> 8 & 255, src >> 16 & 255, src >> 24);
    return buf;
}

// Gives each test a fresh device that is up and a routing socket of its own. The routing tables
// are shared by the whole suite, and tests compare complete dumps of the main and local tables, so
// a test has to take back the addresses and routes it put there.
class FibNetlink : public ::testing::Test {
protected:
    // Runs once, from the bottom up: sockets and the device core, then the routing socket, then
    // the IPv4 device code and its settings, and the routing tables last.
    static void SetUpTestSuite()
    {
        sock_test_setup();
        net_dev_init();
        ASSERT_EQ(rtnetlink_init(), 0);
        devinet_init();
        // The IPv4 settings of the name space ("all", "default").
        ASSERT_EQ(ipv4_net_state_init(), 0);
        fib_start();
    }
    net_device *dev = nullptr;
    long fd = -1;
    void SetUp() override
    {
        dev = alloc_netdev(0, "fib%d", NET_NAME_ENUM, test_setup);
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(register_netdev(dev), 0);
        // Opening a device is done under the RTNL lock, whereas register_netdev() above is called
        // without it.
        rtnl_lock();
        ASSERT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        fd = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
        ASSERT_GE(fd, 0);
        // Asks for extended acknowledgements; without this option the error texts that talk()
        // collects would stay empty.
        int one = 1;
        sys_setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, L(&one), sizeof one, 0);
    }
    void TearDown() override
    {
        sys_close(fd);
        unregister_netdev(dev);
        free_netdev(dev);
    }
    // Sends one request and gathers what comes back until a read finds the socket empty. Reading
    // without waiting counts on the request being answered during the send, with further dump
    // batches produced as the reads drain the queue.
    Reply talk(std::vector<u8> &msg)
    {
        EXPECT_EQ(sys_sendto(fd, L(msg.data()), msg.size(), 0, 0, 0), (long)msg.size());
        Reply r;
        // Static to keep 64 KiB off the stack. The next read overwrites it, so messages are copied
        // out into the Reply.
        static u8 buf[65536];
        for (;;) {
            long n = sys_recvfrom(fd, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
            if (n <= 0)
                break;
            // One read may return several messages back to back, each starting at the aligned end
            // of the one before. Fewer than 16 bytes left cannot hold another header.
            for (long off = 0; off + 16 <= n;) {
                nlmsghdr *h = (nlmsghdr *)(buf + off);
                if (h->nlmsg_type == NLMSG_ERROR) {
                    r.error = ((nlmsgerr *)nlmsg_data(h))->error;
                    if (h->nlmsg_flags & NLM_F_ACK_TLVS) {
                        // Finds where the extended attributes start, behind the error code and the
                        // echoed request. A failure echoes the whole request unless the answer is
                        // capped; otherwise just its 16-byte header is there. Success gives 16 +
                        // 20 = 36, a failed 28-byte request 16 + 32 = 48.
                        int skip = 16 + (int)NLMSG_ALIGN(4 + (r.error && !(h->nlmsg_flags & NLM_F_CAPPED)
                                                                      ? ((nlmsgerr *)nlmsg_data(h))->msg.nlmsg_len
                                                                      : 16));
                        const nlattr *m =
                            nla_find((const nlattr *)((u8 *)h + skip), (int)h->nlmsg_len - skip, NLMSGERR_ATTR_MSG);
                        if (m)
                            r.text = (const char *)nla_data(m);
                    }
                } else if (h->nlmsg_type != NLMSG_DONE) {
                    // Keeps the netlink header with the message, which is why readers of msgs
                    // begin at offset 16.
                    r.msgs.emplace_back((u8 *)h, (u8 *)h + h->nlmsg_len);
                } else {
                    // A finished dump ends in NLMSG_DONE rather than in an acknowledgement, so it
                    // is turned into error 0 here.
                    r.error = 0;
                }
                off += NLMSG_ALIGN(h->nlmsg_len);
            }
        }
        return r;
    }
    // Adds or deletes an address on the test's device, or on another one given as on, and returns
    // the acknowledged error. Adding is exclusive, so a duplicate is an error and not an update.
    int addr(u16 type, u32 a, int plen, u32 *err_out = nullptr, net_device *on = nullptr)
    {
        ifaddrmsg ifm = {AF_INET, (u8)plen, 0, 0, (u32)(on ? on : dev)->ifindex};
        Msg m(type, type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0, &ifm, sizeof ifm);
        m.u32a(IFA_LOCAL, a).u32a(IFA_ADDRESS, a);
        if (plen < 31)
            m.u32a(IFA_BROADCAST, a | ~(u32)__builtin_bswap32(~0u << (32 - plen)));
        (void)err_out;
        return talk(m.done()).error;
    }
    // Sends a route change. A deletion names neither protocol nor type and gives the scope as
    // RT_SCOPE_NOWHERE, which leaves these open, so prefix and table pick the route out.
    Reply route(u16 type, u16 flags, u8 rtype, u32 dst, int plen, u32 gw = 0, u8 table = RT_TABLE_MAIN)
    {
        rtmsg r = {AF_INET, (u8)plen, 0, 0, table, (u8)(type == RTM_DELROUTE ? 0 : RTPROT_BOOT),
                   (u8)(type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE), rtype, 0};
        Msg m(type, flags, &r, sizeof r);
        // A default route has length 0 and carries no destination; a gateway of 0 likewise stands
        // for none and is left out.
        if (plen)
            m.u32a(RTA_DST, dst);
        if (gw)
            m.u32a(RTA_GATEWAY, gw);
        return talk(m.done());
    }
    // The request names no table, so the selection by table happens here on the answers. The order
    // of the dump is kept, and the tests compare it along with the contents.
    std::vector<std::string> dump(u8 table)
    {
        rtmsg r = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 0};
        Msg m(RTM_GETROUTE, NLM_F_DUMP, &r, sizeof r);
        Reply rep = talk(m.done());
        std::vector<std::string> out;
        for (auto &msg : rep.msgs) {
            const rtmsg *h = (const rtmsg *)(msg.data() + 16);
            if (h->rtm_table == table)
                out.push_back(route_text(msg));
        }
        return out;
    }
};

TEST_F(FibNetlink, AddressRoutesComeAndGo)
{
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    // The text reads as a unicast route in the main table (254), set by the kernel (protocol 2)
    // with link scope (253). The local table below has the address itself with host scope (254)
    // and the broadcast address with link scope.
    EXPECT_EQ(dump(RT_TABLE_MAIN), std::vector<std::string>({"1 10.0.2.0/24 t254 p2 s253 dev src 10.0.2.15"}));
    EXPECT_EQ(dump(RT_TABLE_LOCAL), std::vector<std::string>({"2 10.0.2.15/32 t255 p2 s254 dev src 10.0.2.15",
                                                              "3 10.0.2.255/32 t255 p2 s253 dev src 10.0.2.15"}));
    // Deleting the only address must take all three routes with it, the one in main as well as the
    // two in local.
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
    EXPECT_TRUE(dump(RT_TABLE_MAIN).empty());
    EXPECT_TRUE(dump(RT_TABLE_LOCAL).empty());
}

// A loopback device comes up with 127.0.0.1/8 of host scope, once however
// often it comes up; a deleted one comes back with the next up.
TEST_F(FibNetlink, LoopbackComesUpWithItsAddress)
{
    net_device *lo = alloc_netdev(0, "lofib", NET_NAME_USER, test_setup);
    ASSERT_NE(lo, nullptr);
    // test_setup makes an Ethernet device; this flag, set before registration, is what marks it as
    // loopback.
    lo->flags |= IFF_LOOPBACK;
    ASSERT_EQ(register_netdev(lo), 0);
    // Lists the device's addresses with prefix length and scope. The list is walked under the RTNL
    // lock, and the strings are copies that stay valid after the unlock.
    auto addrs = [&] {
        std::vector<std::string> out;
        rtnl_lock();
        for (in_ifaddr *ifa = __in_dev_get_rtnl(lo)->ifa_list; ifa; ifa = ifa->ifa_next) {
            u32 a = ifa->ifa_local;
            char buf[64];
            snprintf(buf, sizeof buf, "%u.%u.%u.%u/%u s%u", a & 255, a >> 8 & 255, a >> 16 & 255, a >> 24,
                     ifa->ifa_prefixlen, ifa->ifa_scope);
            out.push_back(buf);
        }
        rtnl_unlock();
        return out;
    };
    // Closes first so that the open is a real transition to up. In the first cycle the device is
    // still down and the close has nothing to do.
    auto cycle = [&] {
        rtnl_lock();
        dev_close(lo);
        EXPECT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    };
    EXPECT_TRUE(addrs().empty());
    cycle();
    EXPECT_EQ(addrs(), std::vector<std::string>({"127.0.0.1/8 s254"}));
    // The address is still there from the first cycle, so coming up again must not add a second
    // one.
    cycle();
    EXPECT_EQ(addrs(), std::vector<std::string>({"127.0.0.1/8 s254"}));
    // The fifth argument directs the request at lo instead of the fixture's device.
    EXPECT_EQ(addr(RTM_DELADDR, ip(127, 0, 0, 1), 8, nullptr, lo), 0);
    EXPECT_TRUE(addrs().empty());
    cycle();
    EXPECT_EQ(addrs(), std::vector<std::string>({"127.0.0.1/8 s254"}));
    unregister_netdev(lo);
    free_netdev(lo);
}

// A dump far larger than the reader's receive buffer: it goes on batch by
// batch as the reader drains, every entry arrives once, and NLMSG_DONE
// ends it.
TEST_F(FibNetlink, DumpsLargerThanTheReceiveBufferResume)
{
    // The addresses sit on a second device, behind one with an address
    // of its own: a batch may stop inside the second device's list.
    net_device *second = alloc_netdev(0, "fib%d", NET_NAME_ENUM, test_setup);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(register_netdev(second), 0);
    rtnl_lock();
    ASSERT_EQ(dev_open(second, nullptr), 0);
    rtnl_unlock();
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 63, 0, 1), 32), 0);
    constexpr int kAddrs = 2000;
    // Maps each expected address to the number of times it was seen. The case loop copies this
    // map, so both dumps start counting from 0.
    std::map<u32, int> want;
    want[ip(10, 63, 0, 1)] = 0;
    for (int i = 0; i < kAddrs; i++) {
        u32 a = ip(10, 64 + i / 250, i % 250 + 1, 7);
        ASSERT_EQ(addr(RTM_NEWADDR, a, 32, nullptr, second), 0) << i;
        want[a] = 0;
    }
    long small = sys_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, 0, 0, 0);
    ASSERT_GE(small, 0);
    // A small receive buffer makes the kernel side stop after a few messages and wait for the
    // reader, which is the situation under test.
    int rcvbuf = 4096;
    ASSERT_EQ(sys_setsockopt(small, SOL_SOCKET, SO_RCVBUF, L(&rcvbuf), sizeof rcvbuf, 0), 0);
    struct Case {
        const char *what;
        u16 type;
        std::vector<u8> body;
    } cases[] = {
        {"addresses", RTM_GETADDR, std::vector<u8>(sizeof(ifaddrmsg))},
        {"routes", RTM_GETROUTE, std::vector<u8>(sizeof(rtmsg))},
    };
    for (Case &c : cases) {
        // The address family is the first byte of both ifaddrmsg and rtmsg, so one line fills in
        // either body; the rest stays zero.
        c.body[0] = AF_INET;
        Msg m(c.type, NLM_F_DUMP, c.body.data(), c.body.size());
        std::vector<u8> &req = m.done();
        ASSERT_EQ(sys_sendto(small, L(req.data()), req.size(), 0, 0, 0), (long)req.size());
        std::map<u32, int> seen = want;
        int done = 0, reads = 0;
        static u8 buf[32768];
        while (!done) {
            long n = sys_recvfrom(small, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0);
            // The reads do not wait, so a dump that fails to resume shows as an error here instead
            // of hanging the test. The limit on the reads below catches one that never ends.
            ASSERT_GT(n, 0) << c.what << ": the dump stopped after " << reads << " reads";
            ASSERT_LT(reads, 1000) << c.what << ": the dump does not end";
            reads++;
            for (long off = 0; off + 16 <= n; off += NLMSG_ALIGN(((nlmsghdr *)(buf + off))->nlmsg_len)) {
                nlmsghdr *h = (nlmsghdr *)(buf + off);
                if (h->nlmsg_type == NLMSG_DONE) {
                    // The end message carries the dump's final status as an int, and must be the
                    // last thing in its batch.
                    EXPECT_EQ(*(int *)nlmsg_data(h), 0) << c.what;
                    EXPECT_EQ(off + NLMSG_ALIGN(h->nlmsg_len), n) << c.what;
                    done++;
                    // Still runs the loop's step, which moves off past the end message and so
                    // leaves the inner loop.
                    continue;
                }
                ASSERT_NE(h->nlmsg_type, NLMSG_ERROR) << c.what;
                EXPECT_EQ(h->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
                // Attributes begin behind the family header, whose size differs: 16 + 8 = 24 for
                // addresses, 16 + 12 = 28 for routes.
                int hdr = 16 + (int)NLMSG_ALIGN(c.type == RTM_GETADDR ? sizeof(ifaddrmsg) : sizeof(rtmsg));
                const nlattr *a = nla_find((const nlattr *)((u8 *)h + hdr), (int)h->nlmsg_len - hdr,
                                           c.type == RTM_GETADDR ? (int)IFA_LOCAL : (int)RTA_DST);
                u32 v = a ? nla_get_u32(a) : 0;
                // The dump covers the whole name space, so entries that this test did not add may
                // turn up and are passed over.
                auto it = seen.find(v);
                if (it != seen.end())
                    it->second++;
            }
        }
        EXPECT_EQ(done, 1) << c.what;
        // Shows that the dump was really interrupted; if everything came in one read, the counts
        // below would prove nothing about resuming.
        EXPECT_GE(reads, 4) << c.what << ": in several batches";
        int missing = 0, twice = 0;
        for (auto &e : seen) {
            // An entry counted 0 times was skipped between batches, one counted more than once was
            // sent again after a resume.
            missing += e.second == 0;
            twice += e.second > 1;
        }
        EXPECT_EQ(missing, 0) << c.what;
        EXPECT_EQ(twice, 0) << c.what;
        // Nothing may follow the end message, and leftovers would be taken for answers to the next
        // request on this socket.
        EXPECT_EQ(sys_recvfrom(small, L(buf), sizeof buf, MSG_DONTWAIT, 0, 0), -EAGAIN) << c.what;
    }
    sys_close(small);
    // The 2000 addresses are not deleted one by one; they go with their device.
    unregister_netdev(second);
    free_netdev(second);
}

// A device's settings directory is its name space's: seen from there
// only, each name space its own device of a name, moving with the device,
// following a rename, gone with it.
TEST_F(FibNetlink, DeviceSettingsBelongToTheDevicesNameSpace)
{
    // The new name space comes with a reference, which put_net() gives back at the end of the
    // test.
    net *peer = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
    ASSERT_FALSE(IS_ERR(peer));
    nsproxy *saved = current->nsproxy;
    nsproxy inside = {1, peer, {}};
    // Looks a settings path up as a task in name space n would see it, since the lookup goes by
    // the current task's name space.
    auto seen_from = [&](net *n, const std::string &path) {
        current->nsproxy = n == &init_net ? saved : &inside;
        const ctl_table *t = sysctl_lookup(path.c_str());
        current->nsproxy = saved;
        return t != nullptr;
    };
    // Copied out because the rename below changes dev->name, and the old name is needed to put it
    // back.
    std::string name = dev->name;
    std::string conf = "net/ipv4/conf/" + name + "/forwarding";
    EXPECT_TRUE(seen_from(&init_net, conf));
    EXPECT_FALSE(seen_from(peer, conf)) << "not from another name space";
    EXPECT_TRUE(seen_from(&init_net, "net/ipv4/conf/all/forwarding"));
    EXPECT_TRUE(seen_from(peer, "net/ipv4/conf/all/forwarding")) << "every name space has its own \"all\"";

    rtnl_lock();
    ASSERT_EQ(dev_change_net_namespace(dev, peer, nullptr), 0);
    rtnl_unlock();
    EXPECT_FALSE(seen_from(&init_net, conf)) << "gone with the device";
    EXPECT_TRUE(seen_from(peer, conf)) << "there with it";

    rtnl_lock();
    ASSERT_EQ(dev_change_name(dev, "moved0"), 0);
    rtnl_unlock();
    EXPECT_FALSE(seen_from(peer, conf));
    EXPECT_TRUE(seen_from(peer, "net/ipv4/conf/moved0/forwarding")) << "renamed with it";

    rtnl_lock();
    // The name is restored while the device is still in the peer, then the device moves home. Both
    // must come before put_net(), as the fixture's teardown still unregisters this device.
    ASSERT_EQ(dev_change_name(dev, name.c_str()), 0);
    ASSERT_EQ(dev_change_net_namespace(dev, &init_net, nullptr), 0);
    rtnl_unlock();
    EXPECT_TRUE(seen_from(&init_net, conf)) << "back home";
    EXPECT_FALSE(seen_from(peer, conf));
    put_net(peer);
}

TEST_F(FibNetlink, PromotionMovesThePrefixRoute)
{
    in_device *in = __in_dev_get_rtnl(dev);
    ASSERT_NE(in, nullptr);
    // The first pass runs without promotion, the second with it, over the same sequence of
    // requests.
    for (int promote = 0; promote < 2; promote++) {
        in->cnf.promote_secondaries = promote;
        ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 5, 0, 1), 24), 0);
        ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 5, 0, 2), 24), 0);
        ASSERT_EQ(addr(RTM_DELADDR, ip(10, 5, 0, 1), 24), 0);
        if (promote) {
            EXPECT_EQ(dump(RT_TABLE_MAIN), std::vector<std::string>({"1 10.5.0.0/24 t254 p2 s253 dev src 10.5.0.2"}));
            std::vector<std::string> local = dump(RT_TABLE_LOCAL);
            EXPECT_EQ(local, std::vector<std::string>({"2 10.5.0.2/32 t255 p2 s254 dev src 10.5.0.2",
                                                       "3 10.5.0.255/32 t255 p2 s253 dev src 10.5.0.2"}));
            // Needed in the promoting pass alone, where the second address is still present.
            ASSERT_EQ(addr(RTM_DELADDR, ip(10, 5, 0, 2), 24), 0);
        }
        // Without promotion the secondary went with its primary.
        EXPECT_TRUE(dump(RT_TABLE_MAIN).empty()) << promote;
        EXPECT_TRUE(dump(RT_TABLE_LOCAL).empty()) << promote;
    }
    in->cnf.promote_secondaries = 0;
}

TEST_F(FibNetlink, RouteRequestsAndGet)
{
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    EXPECT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RTN_UNICAST, 0, 0, ip(10, 0, 2, 2)).error, 0);
    // The same request again: NLM_F_EXCL turns the existing route into an error.
    EXPECT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, RTN_UNICAST, 0, 0, ip(10, 0, 2, 2)).error, -EEXIST);
    // Replacing without NLM_F_CREATE needs a route to replace, and none exists for this prefix.
    EXPECT_EQ(route(RTM_NEWROUTE, NLM_F_REPLACE, RTN_UNICAST, ip(192, 0, 2, 128), 25, ip(10, 0, 2, 2)).error, -ENOENT);
    Reply bad = route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNICAST, ip(192, 0, 2, 1), 24, ip(10, 0, 2, 2));
    EXPECT_EQ(bad.error, -EINVAL);
    EXPECT_EQ(bad.text, "Invalid prefix for given prefix length");
    Reply unreachable_gw = route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNICAST, ip(198, 51, 100, 0), 24, ip(10, 9, 9, 9));
    EXPECT_NE(unreachable_gw.error, 0);
    EXPECT_EQ(unreachable_gw.text, "Nexthop has invalid gateway");
    // Just the two good routes are listed, so the refused requests left nothing behind. The
    // default route shows no source because the request gave none.
    EXPECT_EQ(dump(RT_TABLE_MAIN), std::vector<std::string>({"1 0.0.0.0/0 t254 p3 s0 via 10.0.2.2 dev",
                                                             "1 10.0.2.0/24 t254 p2 s253 dev src 10.0.2.15"}));
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNREACHABLE, ip(192, 0, 2, 0), 24).error, 0);

    // Route get: through the gateway, on the subnet, and to the unreachable route.
    struct {
        u32 dst;
        int err;
        // Serves as a yes or no: nonzero means the answer must name the gateway 10.0.2.2.
        u32 gw;
    } cases[] = {{ip(8, 8, 8, 8), 0, ip(10, 0, 2, 2)}, {ip(10, 0, 2, 99), 0, 0}, {ip(192, 0, 2, 1), -EHOSTUNREACH, 0}};
    for (auto &c : cases) {
        rtmsg r = {AF_INET, 32, 0, 0, 0, 0, 0, 0, 0};
        Msg m(RTM_GETROUTE, 0, &r, sizeof r);
        m.u32a(RTA_DST, c.dst);
        Reply rep = talk(m.done());
        EXPECT_EQ(rep.error, c.err) << c.dst;
        if (c.err)
            continue;
        ASSERT_EQ(rep.msgs.size(), 1u);
        std::string t = route_text(rep.msgs[0]);
        // The answer gives the source chosen for the destination, so it is present even through
        // the default route, which has none of its own.
        EXPECT_NE(t.find(" src 10.0.2.15"), std::string::npos) << t;
        EXPECT_EQ(t.find(" via 10.0.2.2") != std::string::npos, c.gw != 0) << t;
    }
    // The address is still in place here, so the unreachable route and the default route must be
    // deleted by request; the prefix route goes with the address at the end.
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, ip(192, 0, 2, 0), 24).error, 0);
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, ip(192, 0, 2, 0), 24).error, -ESRCH);
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, 0, 0).error, 0);
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
    EXPECT_TRUE(dump(RT_TABLE_MAIN).empty());
}

TEST_F(FibNetlink, RulesDefaultsTosAndThrow)
{
    fib_rule_hdr h = {AF_INET, 0, 0, 0, 0, 0, 0, 0, 0};
    Msg d(RTM_GETRULE, NLM_F_DUMP, &h, sizeof h);
    Reply rules = talk(d.done());
    ASSERT_EQ(rules.msgs.size(), 3u);
    std::vector<std::pair<u32, u32>> got;
    for (auto &m : rules.msgs) {
        int off = 16 + (int)NLMSG_ALIGN(sizeof h);
        const nlattr *pr = nla_find((const nlattr *)(m.data() + off), (int)m.size() - off, FRA_PRIORITY);
        const nlattr *tb = nla_find((const nlattr *)(m.data() + off), (int)m.size() - off, FRA_TABLE);
        // A missing attribute counts as 0, so the first rule compares equal whether or not its
        // priority of 0 is sent.
        got.push_back({pr ? nla_get_u32(pr) : 0, tb ? nla_get_u32(tb) : 0});
    }
    // Pairs of priority and table in the order of evaluation: local (255), main (254), then
    // default (253).
    EXPECT_EQ(got, (std::vector<std::pair<u32, u32>>{{0, 255}, {32766, 254}, {32767, 253}}));

    // A TOS of 3 sets the two low bits, which IP uses for congestion notification and not for the
    // type of service.
    fib_rule_hdr bad = {AF_INET, 0, 0, 3, 100, 0, 0, FR_ACT_TO_TBL, 0};
    Msg a(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &bad, sizeof bad);
    Reply r = talk(a.done());
    EXPECT_EQ(r.error, -EINVAL);
    EXPECT_EQ(r.text, "Invalid tos");

    // A rule for TOS 0x10 to table 100, which throws 192.0.2.0/24 back to
    // the rules that follow: main then answers.
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNICAST, 0, 0, ip(10, 0, 2, 2)).error, 0);
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_THROW, ip(192, 0, 2, 0), 24, 0, 100).error, 0);
    // Catches what the throw route does not cover, so in table 100 a lookup is either passed on or
    // prohibited.
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_PROHIBIT, 0, 0, 0, 100).error, 0);
    fib_rule_hdr good = {AF_INET, 0, 0, 0x10, 100, 0, 0, FR_ACT_TO_TBL, 0};
    Msg g(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, &good, sizeof good);
    // Places the rule behind the local table at 0 and ahead of main at 32766; after main, the
    // default route there would answer first.
    g.u32a(FRA_PRIORITY, 100);
    ASSERT_EQ(talk(g.done()).error, 0);
    struct {
        u32 dst;
        u8 tos;
        int err;
        u8 type;
    } cases[] = {{ip(192, 0, 2, 7), 0x10, 0, RTN_UNICAST},
                 {ip(198, 51, 100, 7), 0x10, -EACCES, RTN_PROHIBIT},
                 {ip(198, 51, 100, 7), 0, 0, RTN_UNICAST}};
    for (auto &c : cases) {
        flowi4 fl = {};
        fl.daddr = c.dst;
        fl.flowi4_tos = c.tos;
        fib_result res = {};
        // The result refers to entries of the tables, which are freed after a grace period, so the
        // lookup is made inside a read section.
        rcu_read_lock();
        int err = fib_lookup(&init_net, &fl, &res, 0);
        rcu_read_unlock();
        EXPECT_EQ(err, c.err) << c.dst;
        // The type is checked for the failing row as well: a prohibited lookup still reports which
        // kind of route stopped it.
        EXPECT_EQ(res.type, c.type) << c.dst;
    }
    Msg del(RTM_DELRULE, 0, &good, sizeof good);
    del.u32a(FRA_PRIORITY, 100);
    EXPECT_EQ(talk(del.done()).error, 0);
    // The identical request once more, now that its rule is gone.
    EXPECT_EQ(talk(del.done()).error, -ENOENT);
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, 0, 0).error, 0);
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
}

TEST_F(FibNetlink, NexthopGroupsAndTheirTexts)
{
    nhmsg single = {AF_INET, 0, 0, 0, 0};
    // Two plain next hops that name just the device, to be the members of the groups below.
    for (u32 id : {1u, 2u}) {
        Msg m(RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL, &single, sizeof single);
        m.u32a(NHA_ID, id).u32a(NHA_OIF, (u32)dev->ifindex);
        ASSERT_EQ(talk(m.done()).error, 0) << id;
    }
    nhmsg grp = {0, 0, 0, 0, 0};
    // Creates a group from member ids. A negative buckets leaves the resilient attribute out
    // altogether, which differs from asking for 0 buckets.
    auto group = [&](u32 id, std::vector<u32> members, u16 type, int buckets) {
        std::vector<nexthop_grp> g;
        for (u32 mid : members)
            g.push_back({mid, 0, 0, 0});
        Msg m(RTM_NEWNEXTHOP, NLM_F_CREATE | NLM_F_EXCL, &grp, sizeof grp);
        m.u32a(NHA_ID, id).attr(NHA_GROUP, g.data(), g.size() * sizeof(nexthop_grp)).u16a(NHA_GROUP_TYPE, type);
        if (buckets >= 0) {
            // The nested attribute is built by hand: length 6 for the 4-byte header and a u16,
            // then two zero bytes that pad it to 8. Its outer attribute is added by attr().
            u8 nest[8];
            nlattr a = {6, NHA_RES_GROUP_BUCKETS};
            u16 b = (u16)buckets;
            memcpy(nest, &a, 4);
            memcpy(nest + 4, &b, 2);
            nest[6] = nest[7] = 0;
            m.attr(NHA_RES_GROUP | NLA_F_NESTED, nest, 8);
        }
        return talk(m.done());
    };
    // Member 1 is listed twice, which must be refused before the group comes into being.
    Reply twice = group(10, {1, 2, 1}, NEXTHOP_GRP_TYPE_MPATH, -1);
    EXPECT_EQ(twice.error, -EINVAL);
    EXPECT_EQ(twice.text, "Nexthop id can not be used twice in a group");
    Reply nobuckets = group(11, {1, 2}, NEXTHOP_GRP_TYPE_RES, -1);
    EXPECT_EQ(nobuckets.error, -EINVAL);
    EXPECT_EQ(nobuckets.text, "Number of buckets not specified for nexthop group insertion");
    // The one group of this test that is created; the deletions at the end name it and its two
    // members.
    ASSERT_EQ(group(12, {1, 2}, NEXTHOP_GRP_TYPE_RES, 8).error, 0);
    // The idle timer reads back as 120 s.
    Msg get(RTM_GETNEXTHOP, 0, &grp, sizeof grp);
    get.u32a(NHA_ID, 12);
    Reply r = talk(get.done());
    ASSERT_EQ(r.msgs.size(), 1u);
    int off = 16 + (int)NLMSG_ALIGN(sizeof(nhmsg));
    const nlattr *res = nla_find((const nlattr *)(r.msgs[0].data() + off), (int)r.msgs[0].size() - off, NHA_RES_GROUP);
    ASSERT_NE(res, nullptr);
    // The timer sits inside the resilient group's attribute, so this second search runs over the
    // payload of the first. The request did not set it, which makes 120 the default.
    const nlattr *idle = nla_find((const nlattr *)nla_data(res), nla_len(res), NHA_RES_GROUP_IDLE_TIMER);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(nla_get_u32(idle), 120u);
    // A group inside a group is refused.
    Reply nested = group(13, {12}, NEXTHOP_GRP_TYPE_MPATH, -1);
    EXPECT_EQ(nested.text, "Resilient group can not be a nexthop within a group");
    // The group goes first, while both of its members still exist, and the members after it.
    for (u32 id : {12u, 1u, 2u}) {
        Msg m(RTM_DELNEXTHOP, 0, &grp, sizeof grp);
        m.u32a(NHA_ID, id);
        EXPECT_EQ(talk(m.done()).error, 0) << id;
    }
}

TEST_F(FibNetlink, NetconfOfADeviceAllAndDefault)
{
    in_device *in = __in_dev_get_rtnl(dev);
    ASSERT_NE(in, nullptr);
    // Two different nonzero values, so that an answer that mixed the fields up would be noticed.
    in->cnf.forwarding = 1;
    in->cnf.rp_filter = 2;
    netconfmsg ncm = {AF_INET};
    // The device: every value, with its index.
    Msg get(RTM_GETNETCONF, 0, &ncm, sizeof ncm);
    get.u32a(NETCONFA_IFINDEX, (u32)dev->ifindex);
    Reply r = talk(get.done());
    ASSERT_EQ(r.error, 0);
    ASSERT_EQ(r.msgs.size(), 1u);
    int off = 16 + (int)NLMSG_ALIGN(sizeof ncm);
    // Reads signed, since the indexes standing for "all" and "default" are negative. A missing
    // attribute gives -100, which none of the expected values equals.
    auto val = [&](const std::vector<u8> &m, int type) {
        const nlattr *a = nla_find((const nlattr *)(m.data() + off), (int)m.size() - off, type);
        return a ? (long)nla_get_s32(a) : -100L;
    };
    EXPECT_EQ(val(r.msgs[0], NETCONFA_IFINDEX), dev->ifindex);
    EXPECT_EQ(val(r.msgs[0], NETCONFA_FORWARDING), 1);
    EXPECT_EQ(val(r.msgs[0], NETCONFA_RP_FILTER), 2);
    EXPECT_EQ(val(r.msgs[0], NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN), 0);
    // An unknown device.
    Msg none(RTM_GETNETCONF, 0, &ncm, sizeof ncm);
    none.u32a(NETCONFA_IFINDEX, 9999);
    EXPECT_EQ(talk(none.done()).error, -ENODEV);
    // The dump ends with "all" and "default".
    Msg dump(RTM_GETNETCONF, NLM_F_DUMP, &ncm, sizeof ncm);
    Reply d = talk(dump.done());
    ASSERT_GE(d.msgs.size(), 2u);
    // How many devices come first depends on what is registered, so the last two entries are
    // addressed from the end.
    EXPECT_EQ(val(d.msgs[d.msgs.size() - 2], NETCONFA_IFINDEX), NETCONFA_IFINDEX_ALL);
    EXPECT_EQ(val(d.msgs.back(), NETCONFA_IFINDEX), NETCONFA_IFINDEX_DEFAULT);
    in->cnf.forwarding = 0;
    in->cnf.rp_filter = 0;
}

// The classic address requests: reads are open to everyone, changes need
// network administration; setting an address brings its routes, and the
// listing gives 32-byte records.
TEST_F(FibNetlink, AddressIoctlsNeedAdministrationToChange)
{
    // Builds a request for a device name and an address. The address goes 2 bytes into sa_data,
    // behind the port of a sockaddr_in.
    auto req = [&](const char *name, u32 a) {
        ifreq r = {};
        snprintf(r.ifr_name, IFNAMSIZ, "%s", name);
        r.ifr_addr.sa_family = AF_INET;
        memcpy(r.ifr_addr.sa_data + 2, &a, 4);
        return r;
    };
    ifreq set = req(dev->name, ip(192, 168, 7, 1));
    // A copy of the initial credentials without capabilities. It must stay alive while the
    // override is on, and override_creds_all(nullptr) has to end the override before the steps
    // that need the privilege.
    cred weak = init_cred;
    weak.cap_effective = 0;
    override_creds_all(&weak);
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &set), -EPERM);
    ifreq nm = req(dev->name, ip(255, 255, 0, 0));
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &nm), -EPERM);
    ifreq get = req(dev->name, 0);
    // The error shows how far the read came: past the permission check, to a device that has no
    // address yet.
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &get), -EADDRNOTAVAIL) << "a read is let through";
    override_creds_all(nullptr);

    // The same request that was refused above, now with the privilege restored.
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &set), 0);
    // Class C by default, with its broadcast route and prefix route.
    EXPECT_EQ(dump(RT_TABLE_MAIN), std::vector<std::string>({"1 192.168.7.0/24 t254 p2 s253 dev src 192.168.7.1"}));
    override_creds_all(&weak);
    get = req(dev->name, 0);
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCGIFNETMASK, &get), 0);
    u32 mask;
    memcpy(&mask, get.ifr_netmask.sa_data + 2, 4);
    EXPECT_EQ(mask, ip(255, 255, 255, 0));
    override_creds_all(nullptr);
    // A mask with a gap in it matches no prefix length.
    ifreq bad = req(dev->name, ip(255, 0, 255, 0));
    EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &bad), -EINVAL);
    // nm was filled in before the address existed and is reused here. The mask changes from /24 to
    // /16, and the prefix route must be replaced to match.
    ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &nm), 0);
    EXPECT_EQ(dump(RT_TABLE_MAIN), std::vector<std::string>({"1 192.168.0.0/16 t254 p2 s253 dev src 192.168.7.1"}));

    // With a null buffer the call reports the size that a full listing needs.
    int need = devinet_ifconf(&init_net, nullptr, 0);
    ASSERT_GE(need, 32);
    std::vector<char> buf((size_t)need);
    ASSERT_EQ(devinet_ifconf(&init_net, buf.data(), need), need);
    bool found = false;
    // Steps through 32-byte records: the device name in the first 16 bytes, then a socket address
    // whose IPv4 address starts 4 bytes in, at offset 20.
    for (int off = 0; off < need; off += 32) {
        u32 a;
        memcpy(&a, buf.data() + off + 16 + 4, 4);
        found |= !strcmp(buf.data() + off, dev->name) && a == ip(192, 168, 7, 1);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(devinet_ifconf(&init_net, buf.data(), 31), 0) << "no partial record";
    // The prefix length has to be 16 by now, after the change of mask.
    ASSERT_EQ(addr(RTM_DELADDR, ip(192, 168, 7, 1), 16), 0);
    EXPECT_TRUE(dump(RT_TABLE_MAIN).empty());
}

// Multicast routes without a daemon: the request checks, and nothing to find.
TEST_F(FibNetlink, MulticastRouteGetChecksItsRequest)
{
    struct {
        // The rows fail one check after another: a TOS, a partial prefix, a destination sent with
        // length 0, and a table that does not exist. The last request is well formed and finds no
        // route, so it has an error but no text.
        u8 dst_len, tos;
        u32 table;
        int err;
        const char *text;
    } cases[] = {
        {32, 1, 0, -EINVAL, "ipv4: Invalid values in header for multicast route get request"},
        {16, 0, 0, -EINVAL, "ipv4: Invalid values in header for multicast route get request"},
        {0, 0, 0, -EINVAL, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
        {32, 0, 7, -ENOENT, "ipv4: MR table does not exist"},
        {32, 0, 0, -ENOENT, ""},
    };
    for (auto &c : cases) {
        rtmsg r = {128, c.dst_len, 0, c.tos, 0, 0, 0, 0, 0};
        Msg m(RTM_GETROUTE, 0, &r, sizeof r);
        m.u32a(RTA_DST, ip(239, 1, 2, 3));
        if (c.table)
            m.u32a(RTA_TABLE, c.table);
        Reply rep = talk(m.done());
        EXPECT_EQ(rep.error, c.err) << c.text;
        EXPECT_EQ(rep.text, c.text);
    }
}

// A learned path MTU: a report below min_pmtu stores 552 (locked) for the
// destination on its next hop, which route get shows; a larger report is
// ignored; other destinations keep the device's MTU.
TEST_F(FibNetlink, PathMtuReportsAreClampedAndKept)
{
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNICAST, 0, 0, ip(10, 0, 2, 2)).error, 0);
    // Imitates the report for a packet this host sent: the header runs from our address to the
    // remote one, and the learned value is filed under that destination.
    auto report = [&](u32 mtu) {
        sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        iphdr *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
        // skb_put() hands out uninitialized space, so the header is cleared before its fields are
        // set.
        memset(iph, 0, sizeof *iph);
        iph->version = 4;
        iph->ihl = 5;
        iph->protocol = 17;
        iph->saddr = ip(10, 0, 2, 15);
        iph->daddr = ip(203, 0, 113, 5);
        ipv4_update_pmtu(skb, &init_net, mtu, 0, 17);
        kfree_skb(skb);
    };
    // Asks route get for the MTU metric. 0 means that the route has none, -1 that there was not
    // exactly one answer, so a failed request cannot pass for "nothing learned".
    auto mtu_of = [&](u32 dst) {
        rtmsg r = {AF_INET, 32, 0, 0, 0, 0, 0, 0, 0};
        Msg m(RTM_GETROUTE, 0, &r, sizeof r);
        m.u32a(RTA_DST, dst);
        Reply rep = talk(m.done());
        EXPECT_EQ(rep.error, 0);
        if (rep.msgs.size() != 1)
            return -1L;
        const std::vector<u8> &msg = rep.msgs[0];
        int off = 16 + (int)NLMSG_ALIGN(sizeof(rtmsg));
        const nlattr *mx = nla_find((const nlattr *)(msg.data() + off), (int)msg.size() - off, RTA_METRICS);
        if (!mx)
            return 0L;
        // The MTU is nested within the metrics attribute, hence the second search.
        const nlattr *mtu = nla_find((const nlattr *)nla_data(mx), nla_len(mx), RTAX_MTU);
        return mtu ? (long)nla_get_u32(mtu) : 0L;
    };
    EXPECT_EQ(mtu_of(ip(203, 0, 113, 5)), 0);
    report(300);
    EXPECT_EQ(mtu_of(ip(203, 0, 113, 5)), 552);
    // 1600 is above the 552 already stored, and a report may lower the path MTU but not raise it.
    report(1600);
    EXPECT_EQ(mtu_of(ip(203, 0, 113, 5)), 552);
    EXPECT_EQ(mtu_of(ip(203, 0, 113, 6)), 0);
    // The route entry carries it, locked.
    flowi4 fl = {};
    fl.daddr = ip(203, 0, 113, 5);
    // Returns a held route, given back by ip_rt_put() below, and fills the chosen source address
    // into fl, which is checked as well.
    rtable *rt = ip_route_output_key(&init_net, &fl);
    ASSERT_FALSE(IS_ERR(rt));
    EXPECT_EQ(dst_mtu(&rt->dst), 552u);
    EXPECT_TRUE(rt->rt_mtu_locked);
    EXPECT_EQ(rt->rt_gw4, ip(10, 0, 2, 2));
    EXPECT_EQ(fl.saddr, ip(10, 0, 2, 15));
    ip_rt_put(rt);
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, 0, 0).error, 0);
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
}

// The route cache of a next hop: output lookups of the same next hop get
// one shared entry (held once more per lookup); a flush, a learned path MTU
// (an exception for one destination) and the route's deletion each end the
// sharing, and a deleted route's entry is let go by the cache.
TEST_F(FibNetlink, OutputRoutesAreCachedPerNextHop)
{
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    ASSERT_EQ(route(RTM_NEWROUTE, NLM_F_CREATE, RTN_UNICAST, ip(198, 51, 100, 0), 24, ip(10, 0, 2, 2)).error, 0);
    // Returns the route with a reference that the caller must drop with ip_rt_put(), or nullptr
    // after a failed lookup; the reference counts below depend on these drops.
    auto lookup = [&](u32 dst, u8 flags = 0) {
        flowi4 fl = {};
        fl.daddr = dst;
        fl.flowi4_flags = flags;
        rtable *rt = ip_route_output_key(&init_net, &fl);
        EXPECT_FALSE(IS_ERR(rt));
        return IS_ERR(rt) ? nullptr : rt;
    };
    rtable *a = lookup(ip(198, 51, 100, 7));
    rtable *b = lookup(ip(198, 51, 100, 8));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b) << "two destinations behind one next hop share its entry";
    EXPECT_EQ(a->rt_gw4, ip(10, 0, 2, 2));
    EXPECT_EQ(a->dst.__refcnt, 3) << "the cache's and the two callers'";
    rtable *known = lookup(ip(198, 51, 100, 7), FLOWI_FLAG_KNOWN_NH);
    ASSERT_NE(known, nullptr);
    EXPECT_NE(known, a) << "a caller that names its next hop gets its own";
    ip_rt_put(known);
    // Leaves two references on the entry, the cache's and the one held through a.
    ip_rt_put(b);

    // A flush: the old entry fails its check and a new one is cached.
    int before = a->rt_genid;
    fib_cache_flush_hook(&init_net);
    // The check of a stale entry gives nullptr, which tells its holder to look the route up again.
    EXPECT_EQ(a->dst.ops->check(&a->dst, 0), nullptr);
    rtable *c = lookup(ip(198, 51, 100, 7));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_NE(c->rt_genid, before);
    // Of the three references b's was dropped above and the cache's when the new entry took its
    // place, which leaves a's.
    EXPECT_EQ(a->dst.__refcnt, 1) << "the cache let the stale entry go";
    ip_rt_put(a);

    // A learned path MTU for one destination: that one gets an entry of its
    // own with the MTU, the others keep sharing.
    fib_result res = {};
    flowi4 key = {};
    key.daddr = ip(198, 51, 100, 7);
    rcu_read_lock();
    ASSERT_EQ(fib_lookup(&init_net, &key, &res, 0), 0);
    // Records an MTU of 1280 for the one destination, not locked, to expire in 600 seconds.
    // res.nhc belongs to the route, so it is used before the read section ends.
    fib_nexthop_exception_update(res.nhc, ip(198, 51, 100, 7), 0, 1280, false, jiffies + 600 * HZ);
    rcu_read_unlock();
    rtable *own = lookup(ip(198, 51, 100, 7));
    rtable *other = lookup(ip(198, 51, 100, 9));
    rtable *other2 = lookup(ip(198, 51, 100, 10));
    ASSERT_TRUE(own && other && other2);
    EXPECT_NE(own, other);
    EXPECT_EQ(dst_mtu(&own->dst), 1280u);
    EXPECT_EQ(other, other2);
    // A neighbouring address behind the same gateway still has the device's MTU.
    EXPECT_EQ(dst_mtu(&other->dst), dev->mtu);
    ip_rt_put(own);
    ip_rt_put(other2);

    // Deleting the route frees its next hop, whose cache lets its entry go.
    int held = other->dst.__refcnt;
    EXPECT_EQ(route(RTM_DELROUTE, 0, 0, ip(198, 51, 100, 0), 24).error, 0);
    // Compared with a count taken just before the deletion, so it does not matter whether c refers
    // to the same entry. The references held here keep the entry readable.
    EXPECT_EQ(other->dst.__refcnt, held - 1);
    ip_rt_put(c);
    ip_rt_put(other);
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
}

// The multicast-routing options: raw IGMP sockets only, one daemon, and
// the options after init for the daemon (or an administrator) alone.
TEST_F(FibNetlink, MulticastRoutingOptionsOfTheDaemon)
{
    // Bare zeroed objects and not open sockets: the options are called directly, with type and
    // protocol filled in.
    sock daemon{}, other{}, udp{};
    daemon.sk_type = other.sk_type = 3; // raw
    daemon.sk_protocol = other.sk_protocol = 2;
    udp.sk_type = 2;
    udp.sk_protocol = 17;
    int one = 1;
    // Its size is what matters: the option wants a full int, and two bytes are refused.
    short two = 1;
    EXPECT_EQ(ip_mroute_setsockopt(&udp, 200, &one, sizeof one), -EOPNOTSUPP);
    EXPECT_EQ(ip_mroute_setsockopt(&daemon, 200, &two, sizeof two), -EINVAL);
    ASSERT_EQ(ip_mroute_setsockopt(&daemon, 200, &one, sizeof one), 0);
    // The table belongs to daemon from the call above, so a second socket cannot claim it.
    EXPECT_EQ(ip_mroute_setsockopt(&other, 200, &one, sizeof one), -EADDRINUSE);
    cred weak = init_cred;
    weak.cap_effective = 0;
    override_creds_all(&weak);
    // Without the capability the outcome depends on the socket alone: a stranger is refused, while
    // the daemon may still set the option.
    EXPECT_EQ(ip_mroute_setsockopt(&other, 208, &one, sizeof one), -EACCES);
    EXPECT_EQ(ip_mroute_setsockopt(&daemon, 208, &one, sizeof one), 0);
    override_creds_all(nullptr);
    // len goes in as the size of the buffer and is passed by address, as getsockopt does.
    int v = 0, len = sizeof v;
    ASSERT_EQ(ip_mroute_getsockopt(&daemon, 206, &v, &len), 0);
    EXPECT_EQ(v, 0x0305);
    ASSERT_EQ(ip_mroute_getsockopt(&daemon, 208, &v, &len), 0);
    EXPECT_EQ(v, 1);
    // The override has ended by now, so this refusal holds even for an administrator.
    EXPECT_EQ(ip_mroute_setsockopt(&other, 201, &one, sizeof one), -EACCES) << "only the daemon is done";
    // A closing daemon socket frees the table for another.
    ip_mroute_sk_release(&daemon);
    EXPECT_EQ(ip_mroute_setsockopt(&other, 200, &one, sizeof one), 0);
    // Gives the table up again before the stack objects go out of scope, since a later test would
    // otherwise find it taken by a socket that is gone.
    EXPECT_EQ(ip_mroute_setsockopt(&other, 201, &one, sizeof one), 0);
}

// Input decisions in their order: martian sources and destinations are
// refused and counted, broadcasts and local addresses delivered, other
// destinations answered as unreachable while the device does not forward.
TEST_F(FibNetlink, InputLookupStepsAndMartians)
{
    ASSERT_EQ(addr(RTM_NEWADDR, ip(10, 0, 2, 15), 24), 0);
    in_device *in = __in_dev_get_rtnl(dev);
    ASSERT_NE(in, nullptr);
    struct {
        const char *what;
        u32 saddr, daddr;
        int forwarding;
        // The return value of the lookup itself. An unreachable destination is a successful lookup
        // with 0 here, and its errno stands in carried.
        int err;
        u8 type;
        int carried; // the error an unreachable answer carries
        // A pointer to member lets each row name the statistic it must raise; nullptr means that
        // none is checked.
        unsigned long rt_cache_stat_counters::*counter;
    } cases[] = {
        {"multicast source", ip(224, 0, 0, 9), ip(10, 0, 2, 15), 0, -EINVAL, 0, 0, &rt_cache_stat_counters::in_martian_src},
        {"source 0", 0, ip(10, 0, 2, 15), 0, -EINVAL, 0, 0, &rt_cache_stat_counters::in_martian_src},
        {"destination 0", ip(10, 0, 2, 2), 0, 0, -EINVAL, 0, 0, &rt_cache_stat_counters::in_martian_dst},
        {"loopback destination", ip(10, 0, 2, 2), ip(127, 0, 0, 1), 0, -EINVAL, 0, 0,
         &rt_cache_stat_counters::in_martian_dst},
        {"loopback source", ip(127, 0, 0, 1), ip(10, 0, 2, 15), 0, -EINVAL, 0, 0,
         &rt_cache_stat_counters::in_martian_src},
        {"limited broadcast", ip(10, 0, 2, 2), 0xffffffffu, 0, 0, RTN_BROADCAST, 0, &rt_cache_stat_counters::in_brd},
        {"subnet broadcast", ip(10, 0, 2, 2), ip(10, 0, 2, 255), 0, 0, RTN_BROADCAST, 0, &rt_cache_stat_counters::in_brd},
        {"local", ip(10, 0, 2, 2), ip(10, 0, 2, 15), 0, 0, RTN_LOCAL, 0, nullptr},
        {"not forwarding", ip(10, 0, 2, 2), ip(10, 0, 2, 77), 0, 0, RTN_UNREACHABLE, -EHOSTUNREACH,
         &rt_cache_stat_counters::in_no_route},
        {"no route, forwarding", ip(10, 0, 2, 2), ip(198, 51, 100, 1), 1, 0, RTN_UNREACHABLE, -ENETUNREACH,
         &rt_cache_stat_counters::in_no_route},
        {"forwarded", ip(10, 0, 2, 2), ip(10, 0, 2, 77), 1, 0, RTN_UNICAST, 0, nullptr},
    };
    for (auto &c : cases) {
        in->cnf.forwarding = c.forwarding;
        // The counters keep running from one row and test to the next, so the increase is compared
        // and not the value.
        unsigned long before = c.counter ? rt_cache_stat.*c.counter : 0;
        rt_in res;
        rcu_read_lock();
        int err = route_input_resolve(&init_net, c.daddr, c.saddr, 0, dev, true, &res);
        rcu_read_unlock();
        EXPECT_EQ(err, c.err) << c.what;
        if (c.counter) {
            EXPECT_EQ(rt_cache_stat.*c.counter, before + 1) << c.what;
        }
        // After an error there is no result to look at, so the checks below are for the rows that
        // expect 0.
        if (err)
            continue;
        EXPECT_EQ(res.res.type, c.type) << c.what;
        EXPECT_EQ(res.error, c.carried) << c.what;
        // Of the types in the table, unicast is the one that leads to forwarding; local, broadcast
        // and unreachable results must not.
        EXPECT_EQ(res.forward, c.type == RTN_UNICAST) << c.what;
    }
    in->cnf.forwarding = 0;
    ASSERT_EQ(addr(RTM_DELADDR, ip(10, 0, 2, 15), 24), 0);
}

} // namespace
