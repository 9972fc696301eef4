// What the network driver makes of a received length: runts (no room for
// the virtio and Ethernet headers, which includes a length the ring
// refused), full frames, and frames past the largest one.
#include <gtest/gtest.h>

#include <kavro/virtio_net.h>

TEST(VirtioNetRx, FrameLengths)
{
    struct {
        unsigned int len, hdr;
        int verdict;
    } rows[] = {
        {0, 12, VIRTNET_RX_RUNT},
        {12, 12, VIRTNET_RX_RUNT},
        {25, 12, VIRTNET_RX_RUNT},
        {26, 12, 14},
        {24, 10, 14},
        {23, 10, VIRTNET_RX_RUNT},
        {12 + 1518, 12, 1518},
        {12 + 1519, 12, VIRTNET_RX_OVERSIZE},
        {0xffffffffu, 12, VIRTNET_RX_OVERSIZE},
        {10 + 60, 10, 60},
    };
    for (auto &r : rows)
        EXPECT_EQ(virtnet_rx_frame_len(r.len, r.hdr, 1518), r.verdict) << r.len << "/" << r.hdr;
}
