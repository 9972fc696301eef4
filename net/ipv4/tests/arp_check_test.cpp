// ARP: the header check by device type (hardware and protocol types,
// operations, address lengths, truncation at every byte) and the
// arp_ignore levels.
#include <gtest/gtest.h>

#include <string.h>
#include <vector>

#include <uapi/kavro/if_arp.h>

#include "../arp_check.h"

namespace {

// Lays the fields out in wire order, high byte first. hln and pln set both the length bytes in the
// header and the number of address bytes that follow, so a packet with an odd length stays
// consistent with itself: 6 and 4 give 8 + 2 * (6 + 4) = 28 bytes.
std::vector<u8> arp(u16 hrd, u16 pro, u8 hln, u8 pln, u16 op, bool with_tha = true)
{
    std::vector<u8> p = {(u8)(hrd >> 8), (u8)hrd, (u8)(pro >> 8), (u8)pro, hln, pln, (u8)(op >> 8), (u8)op};
    for (unsigned int i = 0; i < hln; i++)
        p.push_back((u8)(0xa0 + i));
    u8 sip[4] = {10, 0, 2, 2}, tip[4] = {10, 0, 2, 15};
    // The index wraps at 4, so a pln of 16 repeats the address four times instead of reading past
    // the array.
    for (unsigned int i = 0; i < pln; i++)
        p.push_back(sip[i % 4]);
    if (with_tha)
        for (unsigned int i = 0; i < hln; i++)
            p.push_back((u8)(0xb0 + i));
    for (unsigned int i = 0; i < pln; i++)
        p.push_back(tip[i % 4]);
    return p;
}

TEST(ArpCheck, AcceptedPacketsAndTheirFields)
{
    std::vector<u8> p = arp(ARPHRD_ETHER, 0x0800, 6, 4, ARPOP_REPLY);
    arp_view v;
    ASSERT_EQ(arp_hdr_check(ARPHRD_ETHER, 6, p.data(), (unsigned int)p.size(), &v), 0);
    EXPECT_EQ(v.op, ARPOP_REPLY);
    EXPECT_EQ(v.sha, p.data() + 8);
    // The view points into p rather than holding a copy: the target hardware address follows 8
    // fixed bytes, 6 of sender hardware and 4 of sender protocol address, 8 + 6 + 4 = 18.
    EXPECT_EQ(v.tha, p.data() + 18);
    const u8 sip[4] = {10, 0, 2, 2}, tip[4] = {10, 0, 2, 15};
    EXPECT_EQ(memcmp(&v.sip, sip, 4), 0);
    EXPECT_EQ(memcmp(&v.tip, tip, 4), 0);
    // Trailing padding (a minimum-size frame) is fine.
    p.resize(46, 0);
    EXPECT_EQ(arp_hdr_check(ARPHRD_ETHER, 6, p.data(), (unsigned int)p.size(), &v), 0);
    // IEEE 1394 carries no target hardware address.
    std::vector<u8> f = arp(ARPHRD_IEEE1394, 0x0800, 16, 4, ARPOP_REQUEST, false);
    ASSERT_EQ(arp_hdr_check(ARPHRD_IEEE1394, 16, f.data(), (unsigned int)f.size(), &v), 0);
    EXPECT_EQ(v.tha, nullptr);
    // Without the target hardware address the target protocol address moves up to 8 + 16 + 4 = 28
    // and ends the packet at 32 bytes.
    EXPECT_EQ(memcmp(&v.tip, tip, 4), 0);
}

TEST(ArpCheck, RefusedByDeviceTypeOperationAndLengths)
{
    // dev_type and dev_alen describe the receiving device, pkt what arrives on it. The "hln 20"
    // and "pln 16" packets are 56 and 52 bytes long, more than the 28 needed, so their refusal
    // comes from the length fields and not from truncation.
    struct Case {
        const char *what;
        u16 dev_type;
        unsigned int dev_alen;
        std::vector<u8> pkt;
        int rc;
    } cases[] = {
        {"ether on ether", ARPHRD_ETHER, 6, arp(1, 0x0800, 6, 4, 1), 0},
        {"802 type on ether", ARPHRD_ETHER, 6, arp(6, 0x0800, 6, 4, 1), 0},
        {"ether on fddi", ARPHRD_FDDI, 6, arp(1, 0x0800, 6, 4, 2), 0},
        {"other protocol", ARPHRD_ETHER, 6, arp(1, 0x86dd, 6, 4, 1), -EINVAL},
        {"other hardware", ARPHRD_ETHER, 6, arp(24, 0x0800, 6, 4, 1), -EINVAL},
        {"ax25 own type", ARPHRD_AX25, 7, arp(3, 0x00cc, 7, 4, 1), 0},
        {"ax25 ip protocol", ARPHRD_AX25, 7, arp(3, 0x0800, 7, 4, 1), -EINVAL},
        {"netrom own type", ARPHRD_NETROM, 7, arp(0, 0x00cc, 7, 4, 1), 0},
        {"tunnel own type", ARPHRD_TUNNEL, 4, arp(768, 0x0800, 4, 4, 1), 0},
        {"tunnel ether type", ARPHRD_TUNNEL, 4, arp(1, 0x0800, 4, 4, 1), -EINVAL},
        {"rarp request", ARPHRD_ETHER, 6, arp(1, 0x0800, 6, 4, 3), -EINVAL},
        {"op 0", ARPHRD_ETHER, 6, arp(1, 0x0800, 6, 4, 0), -EINVAL},
        {"hln 5", ARPHRD_ETHER, 6, arp(1, 0x0800, 5, 4, 1), -EINVAL},
        {"hln 20", ARPHRD_ETHER, 6, arp(1, 0x0800, 20, 4, 1), -EINVAL},
        {"pln 16", ARPHRD_ETHER, 6, arp(1, 0x0800, 6, 16, 1), -EINVAL},
    };
    for (Case &c : cases) {
        arp_view v;
        EXPECT_EQ(arp_hdr_check(c.dev_type, c.dev_alen, c.pkt.data(), (unsigned int)c.pkt.size(), &v), c.rc) << c.what;
    }
}

TEST(ArpCheck, EveryTruncationIsDropped)
{
    std::vector<u8> p = arp(ARPHRD_ETHER, 0x0800, 6, 4, ARPOP_REQUEST);
    ASSERT_EQ(p.size(), 28u);
    EXPECT_EQ(arp_hdr_len(ARPHRD_ETHER, 6), 28u);
    for (size_t n = 0; n < p.size(); n++) {
        // The bytes past the cut are left out of the copy, so they are not there to be read. With
        // n = 0 data() may be null, and the length has to be refused before the first access.
        std::vector<u8> cut(p.begin(), p.begin() + (long)n);
        arp_view v;
        EXPECT_EQ(arp_hdr_check(ARPHRD_ETHER, 6, cut.data(), (unsigned int)n, &v), -EINVAL) << n;
    }
}

TEST(ArpIgnore, Levels)
{
    struct Case {
        // As the rows have it, level 1 wants the address on the device, level 2 the same subnet as
        // well, level 3 refuses host scope, 4 and 7 answer, and 8 stays silent even for an
        // on-device, same-subnet request.
        int level;
        bool on_dev, same_subnet, host_scope, answer;
    } cases[] = {
        {0, false, false, true, true}, {1, true, false, false, true},  {1, false, true, false, false},
        {2, true, true, false, true},  {2, true, false, false, false}, {3, false, false, false, true},
        {3, true, true, true, false},  {4, false, false, true, true},  {7, false, false, true, true},
        {8, true, true, false, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(arp_ignore_allows(c.level, c.on_dev, c.same_subnet, c.host_scope), c.answer) << c.level;
}

} // namespace
