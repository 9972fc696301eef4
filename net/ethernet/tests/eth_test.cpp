// Ethernet helpers: the receive classifier (the device's hook first, the
// destination class, short frames, the 802.3 kinds), the header builder,
// the address rules and the device-tree MAC rules with their increments.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <kavro/errno.h>
#include <kavro/etherdevice.h>

#include "../eth_of.h"

namespace {

// The device address in these tests. Its first byte, 0x02, has the multicast bit clear, so it is a
// valid unicast address, and frames sent to it should stay PACKET_HOST.
const u8 kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// The address is written straight into dev_addr, which skips the address rules under test. The
// device is never registered; each test frees it with free_netdev.
net_device *eth_dev()
{
    net_device *dev = alloc_etherdev(0);
    memcpy(dev->dev_addr, kOwn, 6);
    return dev;
}

// Puts all bytes in the linear area, so skb_headlen equals len and the classifier sees the whole
// frame.
sk_buff *frame(const std::vector<u8> &bytes)
{
    sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    // The 32 bytes of headroom let eth_header push its 14-byte header in front of the data.
    skb_reserve(skb, 32);
    // An empty vector's data() may be null, so nothing is copied for the zero-length frame.
    if (!bytes.empty())
        skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
    return skb;
}

std::vector<u8> eth_frame(const u8 *dst, u16 type, std::vector<u8> payload)
{
    std::vector<u8> f(dst, dst + 6);
    // A fixed source address, then the type with its high byte first, as on the wire.
    f.insert(f.end(), {0x02, 0, 0, 0, 0, 9, (u8)(type >> 8), (u8)type});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(Eth, SetupDefaults)
{
    net_device *dev = alloc_etherdev(0);
    // The name is still the pattern, because a number is filled in only when a device is
    // registered.
    EXPECT_STREQ(dev->name, "eth%d");
    EXPECT_EQ(dev->type, ARPHRD_ETHER);
    EXPECT_EQ(dev->mtu, 1500u);
    EXPECT_EQ(dev->min_mtu, 68u);
    EXPECT_EQ(dev->max_mtu, 1500u);
    EXPECT_EQ(dev->hard_header_len, 14);
    EXPECT_EQ(dev->addr_len, 6);
    EXPECT_EQ(dev->tx_queue_len, 1000u);
    // IFF_BROADCAST is 0x2 and IFF_MULTICAST 0x1000.
    EXPECT_EQ(dev->flags, 0x1002u);
    EXPECT_TRUE(dev->priv_flags & IFF_TX_SKB_SHARING);
    EXPECT_TRUE(is_broadcast_ether_addr(dev->broadcast));
    EXPECT_EQ(dev->header_ops, &eth_header_ops);
    free_netdev(dev);
}

TEST(Eth, ClassifiesDestinationsAndTypes)
{
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 mcast[6] = {0x01, 0x00, 0x5e, 0, 0, 1};
    const u8 other[6] = {0x02, 0, 0, 0, 0, 2};
    // The type value 46 is 0x002e, whose high byte 0 is below 6, so those frames take the 802.3
    // path; 0x0600 is the lowest value taken as a type. With one payload byte or none the 0xffff
    // marker cannot be tested, and the answer is LLC.
    struct {
        const char *what;
        std::vector<u8> bytes;
        u8 pkt_type;
        u16 proto; // host order
        unsigned int len_after;
    } cases[] = {
        {"to us, IPv4", eth_frame(kOwn, 0x0800, {1, 2, 3, 4}), PACKET_HOST, 0x0800, 4},
        {"broadcast ARP", eth_frame(bcast, 0x0806, {0, 0}), PACKET_BROADCAST, 0x0806, 2},
        {"multicast", eth_frame(mcast, 0x86dd, {0, 0}), PACKET_MULTICAST, 0x86dd, 2},
        {"other host", eth_frame(other, 0x0800, {0, 0}), PACKET_OTHERHOST, 0x0800, 2},
        {"802.3 raw", eth_frame(kOwn, 46, {0xff, 0xff, 0}), PACKET_HOST, ETH_P_802_3, 3},
        {"802.3 LLC", eth_frame(kOwn, 46, {0xaa, 0xaa, 3}), PACKET_HOST, ETH_P_802_2, 3},
        {"802.3, one payload byte", eth_frame(kOwn, 46, {0xff}), PACKET_HOST, ETH_P_802_2, 1},
        {"802.3, no payload", eth_frame(kOwn, 46, {}), PACKET_HOST, ETH_P_802_2, 0},
        {"type 0x0600", eth_frame(kOwn, 0x0600, {}), PACKET_HOST, 0x0600, 0},
    };
    net_device *dev = eth_dev();
    for (auto &c : cases) {
        sk_buff *skb = frame(c.bytes);
        u16 proto = eth_type_trans(skb, dev);
        // The classifier returns network order, while the table holds host order.
        EXPECT_EQ(be16_to_cpu(proto), c.proto) << c.what;
        EXPECT_EQ(skb->pkt_type, c.pkt_type) << c.what;
        EXPECT_EQ(skb->len, c.len_after) << c.what;
        EXPECT_EQ(skb->dev, dev);
        // Shows that the MAC header mark stayed at the frame's start while data moved on by 14
        // bytes.
        EXPECT_EQ(skb_mac_header(skb) + ETH_HLEN, skb->data) << c.what;
        kfree_skb(skb);
    }
    // None of the frames was a runt: the one with no payload still has its full 14-byte header.
    EXPECT_EQ(dev->rx_length_errors, 0u);
    free_netdev(dev);
}

TEST(Eth, ShortFramesKeepTheirClassReachNoProtocolAndCount)
{
    const u8 bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const u8 other[6] = {0x02, 0, 0, 0, 0, 2};
    // The lengths lie on both sides of two limits: from 6 bytes the destination can be classified,
    // and below 14 the header is incomplete. The 3-byte frame therefore keeps PACKET_HOST,
    // although its bytes do not make up the device address.
    struct {
        std::vector<u8> bytes;
        u8 pkt_type;
    } cases[] = {
        {std::vector<u8>(bcast, bcast + 6), PACKET_BROADCAST},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 9}, PACKET_BROADCAST}, // 12 bytes
        {{0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 9, 0x08}, PACKET_OTHERHOST},           // 13 bytes
        {std::vector<u8>(other, other + 6), PACKET_OTHERHOST},
        {{0x02, 0, 0}, PACKET_HOST}, // no whole destination: not classified
        {{}, PACKET_HOST},
    };
    net_device *dev = eth_dev();
    // One device serves the whole loop, so its error counter must grow by exactly one a frame.
    unsigned long n = 0;
    for (auto &c : cases) {
        sk_buff *skb = frame(c.bytes);
        unsigned int len = skb->len;
        EXPECT_EQ(eth_type_trans(skb, dev), 0) << len << " bytes reach no protocol";
        EXPECT_EQ(skb->pkt_type, c.pkt_type) << len;
        EXPECT_EQ(skb->len, len) << "not pulled";
        EXPECT_EQ(dev->rx_length_errors, ++n);
        kfree_skb(skb);
    }
    // The counter must also show up in the device's general statistics, not just in its own field.
    rtnl_link_stats64 st;
    dev_get_stats(dev, &st);
    EXPECT_EQ(st.rx_length_errors, n);
    free_netdev(dev);
}

// Filled by mangle, so that the test can check both how often the hook ran and what it saw.
std::vector<std::string> hook_calls;
void mangle(net_device *dev, sk_buff *skb)
{
    // The hook sees the frame before classification and may rewrite it.
    hook_calls.push_back(std::string(dev->name) + (skb->pkt_type == PACKET_HOST ? " unclassified" : " classified"));
    // Redirects the frame to the device's own address; a classifier that had looked earlier would
    // report PACKET_OTHERHOST.
    memcpy(skb->data, kOwn, 6);
}

TEST(Eth, ReceiveHookRunsFirstAndItsChangesCount)
{
    net_device *dev = eth_dev();
    dev->eth_mangle_rx = mangle;
    const u8 other[6] = {0x02, 0, 0, 0, 0, 2};
    sk_buff *skb = frame(eth_frame(other, 0x0800, {0, 0}));
    // Sets the starting class openly, since both the hook's record and the final check depend on
    // it.
    skb->pkt_type = PACKET_HOST;
    eth_type_trans(skb, dev);
    // An assertion that stops the test, because the next line reads element 0.
    ASSERT_EQ(hook_calls.size(), 1u);
    EXPECT_EQ(hook_calls[0], "eth%d unclassified");
    EXPECT_EQ(skb->pkt_type, PACKET_HOST) << "classified after the hook rewrote the destination";
    kfree_skb(skb);
    free_netdev(dev);
}

TEST(Eth, ForeignDestinationHonoursTheLocalMask)
{
    net_device *dev = eth_dev();
    u8 near[6];
    memcpy(near, kOwn, 6);
    // Turns the last byte from 0x01 into 0x11, a single-bit difference. With a zero mask that is
    // enough to make the destination foreign.
    near[5] ^= 0x10;
    sk_buff *skb = frame(eth_frame(near, 0x0800, {0, 0}));
    eth_type_trans(skb, dev);
    EXPECT_EQ(skb->foreign_dst, 1);
    kfree_skb(skb);
    // The mask covers the bit that differs: not foreign (the class is still "other host").
    dev->local_addr_mask[2] = (u16)(0x10 << 8);
    // A fresh frame is needed: the first was pulled and already has foreign_dst set, a bit the
    // classifier sets but does not clear.
    skb = frame(eth_frame(near, 0x0800, {0, 0}));
    eth_type_trans(skb, dev);
    EXPECT_EQ(skb->foreign_dst, 0);
    EXPECT_EQ(skb->pkt_type, PACKET_OTHERHOST);
    kfree_skb(skb);
    free_netdev(dev);
}

TEST(Eth, HeaderBuilder)
{
    net_device *dev = eth_dev();
    const u8 dst[6] = {0x02, 0, 0, 0, 0, 7};
    // The rows without a destination differ only in flags: a plain device gets -14, as the address
    // is still to be resolved, while no-ARP and loop-back devices get 14 and a zero destination.
    struct {
        unsigned short type;
        const u8 *daddr;
        unsigned int flags;
        int result;
        u16 field;
    } cases[] = {
        {ETH_P_IP, dst, 0, 14, 0x0800},
        {ETH_P_802_3, dst, 0, 14, 100}, // the length goes in the type field
        {ETH_P_802_2, dst, 0, 14, 100},
        {ETH_P_IP, nullptr, 0, -14, 0x0800},
        {ETH_P_IP, nullptr, IFF_NOARP, 14, 0x0800},
        {ETH_P_IP, nullptr, IFF_LOOPBACK, 14, 0x0800},
    };
    for (auto &c : cases) {
        // Assigned afresh on each pass, so that IFF_NOARP from one row does not leak into the
        // next.
        dev->flags = 0x1002 | c.flags;
        sk_buff *skb = frame(std::vector<u8>(100, 0));
        EXPECT_EQ(eth_header(skb, dev, c.type, c.daddr, nullptr, 100), c.result);
        // After the push, data points at the new header: destination at 0, source at 6, type at
        // 12.
        const u8 *h = skb->data;
        EXPECT_EQ(get_unaligned_be16(h + 12), c.field);
        EXPECT_EQ(memcmp(h + 6, kOwn, 6), 0) << "the source defaults to the device address";
        // In the -14 case the destination bytes are left unwritten, so there is nothing to
        // compare.
        if (c.result > 0 && !c.daddr) {
            EXPECT_TRUE(is_zero_ether_addr(h));
        }
        kfree_skb(skb);
    }
    free_netdev(dev);
}

TEST(Eth, AddressChangeRules)
{
    net_device *dev = eth_dev();
    // A running device refuses a change unless it allows live ones. The last two addresses are
    // refused for their content, one being multicast (lowest bit of the first byte set) and the
    // other all zero.
    struct {
        u8 addr[6];
        bool running;
        bool live;
        int result;
    } cases[] = {
        {{0x02, 1, 2, 3, 4, 5}, false, false, 0},
        {{0x02, 1, 2, 3, 4, 5}, true, false, -EBUSY},
        {{0x02, 1, 2, 3, 4, 5}, true, true, 0},
        {{0x01, 1, 2, 3, 4, 5}, false, false, -EADDRNOTAVAIL},
        {{0, 0, 0, 0, 0, 0}, false, false, -EADDRNOTAVAIL},
    };
    for (auto &c : cases) {
        dev->state = c.running ? (1UL << __LINK_STATE_START) : 0;
        dev->priv_flags = c.live ? IFF_LIVE_ADDR_CHANGE : 0;
        sockaddr_k sa = {ARPHRD_ETHER, {}};
        memcpy(sa.sa_data, c.addr, 6);
        // A successful row changes the address, so it is put back before each attempt.
        memcpy(dev->dev_addr, kOwn, 6);
        EXPECT_EQ(eth_mac_addr(dev, &sa), c.result);
        // A refused change must leave the old address whole, and an accepted one must store the
        // new one.
        EXPECT_EQ(memcmp(dev->dev_addr, c.result ? kOwn : c.addr, 6), 0);
    }
    dev->state = 0;
    memset(dev->dev_addr, 0, 6);
    EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);
    char buf[32];
    // Six pairs of digits, five colons and a newline make 12 + 5 + 1 = 18; the NUL is not counted.
    EXPECT_EQ(sysfs_format_mac(buf, kOwn, 6), 18);
    EXPECT_STREQ(buf, "02:00:00:00:00:01\n");
    free_netdev(dev);
}

// A tree of one node as a map of properties.
struct FakeTree {
    std::map<std::string, std::vector<u8>> props;
    std::map<std::string, std::vector<u8>> cells;
    // When not 0, it is returned for every cell, whatever the map holds.
    int cell_error = 0;
};

// The node number is ignored, as there is only one node. The pointer leads into the map's own
// vector, so it holds only until that property is replaced or removed.
const void *fake_get(void *ctx, int, const char *name, int *len)
{
    auto &p = ((FakeTree *)ctx)->props;
    auto it = p.find(name);
    if (it == p.end())
        return nullptr;
    *len = (int)it->second.size();
    return it->second.data();
}
bool fake_u32(void *ctx, int node, const char *name, u32 *out)
{
    int len;
    const void *p = fake_get(ctx, node, name, &len);
    // A property of another size counts as absent, the rule live_read_u32 follows too.
    if (!p || len != 4)
        return false;
    *out = get_unaligned_be32(p);
    return true;
}
void fake_remove(void *ctx, int, const char *name) { ((FakeTree *)ctx)->props.erase(name); }
int fake_set(void *ctx, int, const char *name, const void *val, int len)
{
    ((FakeTree *)ctx)->props[name] = std::vector<u8>((const u8 *)val, (const u8 *)val + len);
    return 0;
}
// Checks cell_error first, so that a test can imitate a provider that is not ready yet.
int fake_cell(void *ctx, int, const char *cell, const u8 **buf, size_t *len)
{
    FakeTree *t = (FakeTree *)ctx;
    if (t->cell_error)
        return t->cell_error;
    auto it = t->cells.find(cell);
    if (it == t->cells.end())
        return -ENOENT;
    *buf = it->second.data();
    *len = it->second.size();
    return 0;
}

// Property numbers are stored big-endian: be32(0x1cd) is 00 00 01 cd.
std::vector<u8> be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }
// Gives a braced byte list a type. Its parentheses also keep the commas from splitting the
// arguments of EXPECT_EQ.
std::vector<u8> mac(std::initializer_list<u8> b) { return b; }

// Runs the rules on the fake tree and returns the address as text, or "error" and the code, so one
// string comparison covers both outcomes. The tree is changed by it: a successful lookup records
// the address and drops the increments.
std::string lookup(FakeTree &t, int *err = nullptr, int node = 0)
{
    // The initialisers follow the member order of of_mac_tree.
    of_mac_tree tree = {&t, fake_get, fake_u32, fake_remove, fake_set, fake_cell};
    u8 a[6] = {};
    int e = of_get_mac_address_in(&tree, node, a);
    if (err)
        *err = e;
    if (e)
        return "error " + std::to_string(e);
    char s[18];
    snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return s;
}

TEST(EthOf, MacIncrements)
{
    // The low three bytes start as 0x3344ff. An increment of 0x1cd at byte 4 is shifted by 8 bits:
    // 0x3344ff + 0x1cd00 = 0x3511ff, hence 35:11:ff. Positions 2 and 6 lie outside 3..5 and give
    // -EINVAL.
    struct {
        std::vector<u8> inc_byte; // empty: absent
        u32 inc;
        const char *want;
    } cases[] = {
        {{}, 1, "00:11:22:33:45:00"},          // carry from byte 5 into byte 4
        {be32(3), 1, "00:11:22:34:44:ff"},      // byte 3 (bytes 0..2 never change)
        {be32(4), 0x1cd, "00:11:22:35:11:ff"}, // carry out of byte 4 into 3
        {be32(5), 0x1000001, "00:11:22:33:45:00"}, // bits past 24 are lost
        {be32(2), 1, "error -22"},
        {be32(6), 1, "error -22"},
    };
    for (auto &c : cases) {
        // A new tree for each row, since a lookup uses up the increment.
        FakeTree t;
        t.props["mac-address"] = mac({0x00, 0x11, 0x22, 0x33, 0x44, 0xff});
        t.props["mac-address-increment"] = be32(c.inc);
        if (!c.inc_byte.empty())
            t.props["mac-address-increment-byte"] = c.inc_byte;
        EXPECT_EQ(lookup(t), c.want);
    }
    // A carry out of byte 3 is lost; bytes 0..2 never change.
    FakeTree t;
    t.props["mac-address"] = mac({0x00, 0x11, 0x22, 0xff, 0xff, 0xff});
    t.props["mac-address-increment"] = be32(1);
    // 0xffffff + 1 = 0x1000000, and the top bit does not fit into the three bytes written back.
    EXPECT_EQ(lookup(t), "00:11:22:00:00:00");
}

TEST(EthOf, SecondLookupGivesTheSameAddressWithoutAnotherIncrement)
{
    FakeTree t;
    t.props["mac-address"] = mac({0x00, 0x11, 0x22, 0x33, 0x44, 0xff});
    t.props["mac-address-increment"] = be32(1);
    EXPECT_EQ(lookup(t), "00:11:22:33:45:00");
    EXPECT_EQ(t.props.count("mac-address-increment"), 0u);
    // Had the increment stayed in the node, this would end in 45:01.
    EXPECT_EQ(lookup(t), "00:11:22:33:45:00");
}

TEST(EthOf, PropertyOrderAndValidity)
{
    FakeTree t;
    t.props["mac-address"] = mac({0, 0, 0, 0, 0, 0});            // all zero: skipped
    t.props["local-mac-address"] = mac({0x02, 1, 1, 1, 1, 1});
    t.props["address"] = mac({0x02, 2, 2, 2, 2, 2});
    EXPECT_EQ(lookup(t), "02:01:01:01:01:01");
    FakeTree u;
    u.props["mac-address"] = mac({0x01, 1, 1, 1, 1, 1});         // multicast: skipped
    u.props["local-mac-address"] = mac({0x02, 1, 1, 1, 1});       // 5 bytes: skipped
    u.props["address"] = mac({0x02, 2, 2, 2, 2, 2});
    EXPECT_EQ(lookup(u), "02:02:02:02:02:02");
    // The recorded address replaces the unusable multicast value under the first name tried, so
    // the next lookup finds it at once.
    EXPECT_EQ(u.props["mac-address"], mac({0x02, 2, 2, 2, 2, 2})) << "recorded in the node";
    FakeTree none;
    // -2 is -ENOENT, from the cells tried after the properties; -19 below is -ENODEV, returned for
    // the negative node before any property is used as an address.
    EXPECT_EQ(lookup(none), "error -2");
    EXPECT_EQ(lookup(none, nullptr, -1), "error -19") << "no node";
}

TEST(EthOf, NonVolatileCells)
{
    FakeTree t;
    t.cells["mac-address-ascii"] = std::vector<u8>((const u8 *)"00:11:22:33:44:55", (const u8 *)"00:11:22:33:44:55" + 17);
    EXPECT_EQ(lookup(t), "00:11:22:33:44:55");
    FakeTree bin;
    bin.cells["mac-address"] = mac({0x02, 9, 9, 9, 9, 9});
    // Seventeen zeros are no valid text address, so the test would fail if this cell were read
    // instead of the binary one.
    bin.cells["mac-address-ascii"] = std::vector<u8>(17, '0');
    EXPECT_EQ(lookup(bin), "02:09:09:09:09:09") << "binary first";
    FakeTree defer;
    defer.cell_error = -EPROBE_DEFER;
    // -EPROBE_DEFER ends the search at once, so the caller can try again later instead of taking a
    // lesser source.
    EXPECT_EQ(lookup(defer), "error -517");
    FakeTree zero;
    zero.cells["mac-address"] = mac({0, 0, 0, 0, 0, 0});
    // A well-formed cell that holds an invalid address is an error; the search does not go on to
    // the text cell.
    EXPECT_EQ(lookup(zero), "error -22");

    u8 a[6];
    // The text must be exactly 17 characters, so 16 and 18 fail on length alone. The dashed form
    // has the right length, but the scan stops after one byte instead of six.
    struct {
        const char *cell;
        std::string bytes;
        int result;
    } cases[] = {
        {"mac-address-ascii", "00:11:22:33:44:55", 0},
        {"mac-address-ascii", "00:11:22:33:44:5", -EINVAL},
        {"mac-address-ascii", "00:11:22:33:44:55:", -EINVAL},
        {"mac-address-ascii", "00-11-22-33-44-55", -EINVAL},
        {"mac-address", std::string("\x02\x01\x02\x03\x04\x05", 6), 0},
        {"mac-address", std::string("\x02\x01\x02\x03\x04", 5), -EINVAL},
    };
    for (auto &c : cases)
        EXPECT_EQ(nvmem_mac_from_cell(c.cell, (const u8 *)c.bytes.data(), c.bytes.size(), a), c.result)
            << c.cell << " " << c.bytes;
}

} // namespace
