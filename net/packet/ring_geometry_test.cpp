// Ring requests: each rule of the geometry refuses with EINVAL on its own,
// and the frame counts must match the blocks exactly.
#include <gtest/gtest.h>

#include <kavro/errno.h>

#include "ring_geometry.h"

namespace {

// One row of the table in GeometryRules: the request with its version and reserve, then the return
// value and the frames per block that packet_ring_geometry must leave behind.
struct GeometryCase {
    const char *what;
    int version;
    unsigned int reserve;
    tpacket_req3 req;
    int result;
    unsigned int frames_per_block;
};

TEST(PacketRing, HeaderLengthsPerVersion)
{
    // The header is rounded up to 16 and the 20-byte address record added: 32 + 20 = 52 for
    // version 2, 48 + 20 = 68 for version 3.
    EXPECT_EQ(packet_frame_hdrlen(TPACKET_V2), 52u);
    EXPECT_EQ(packet_frame_hdrlen(TPACKET_V3), 68u);
    EXPECT_EQ(packet_hdr_size(TPACKET_V2), 32);
    EXPECT_EQ(packet_hdr_size(TPACKET_V3), 48);
    // The version 1 header starts with an unsigned long, so these sizes hold only where long has 4
    // bytes: 24 rounds up to 32, and 32 + 20 = 52.
    if (sizeof(long) == 4) {
        EXPECT_EQ(packet_frame_hdrlen(TPACKET_V1), 52u);
        EXPECT_EQ(packet_hdr_size(TPACKET_V1), 24);
    }
    EXPECT_EQ(packet_frame_hdrlen(3), 0u);
    EXPECT_EQ(packet_hdr_size(3), -1);
    EXPECT_EQ(packet_hdr_size(-1), -1);
    EXPECT_EQ(BLK_HDR_LEN, 48u);
}

TEST(PacketRing, GeometryRules)
{
    // With reserve 12 the minimum is 52 + 12 = 64, which a 64-byte frame just meets; reserve 13
    // makes it 65. For version 3, a private area of 3976 needs 48 + 3976 + 68 = 4092 of the 4096
    // bytes, while 3981 rounds up to 3984 and needs 4100.
    const GeometryCase cases[] = {
        {"plain v2 ring", TPACKET_V2, 0, {4096, 4, 2048, 8, 0, 0, 0}, 0, 2},
        {"one frame filling the block", TPACKET_V2, 0, {8192, 2, 8192, 2, 0, 0, 0}, 0, 1},
        {"frame count short", TPACKET_V2, 0, {4096, 4, 2048, 7, 0, 0, 0}, -EINVAL, 0},
        {"frame count over", TPACKET_V2, 0, {4096, 4, 2048, 9, 0, 0, 0}, -EINVAL, 0},
        {"block not a page multiple", TPACKET_V2, 0, {6000, 4, 2048, 8, 0, 0, 0}, -EINVAL, 0},
        {"block size zero", TPACKET_V2, 0, {0, 4, 2048, 8, 0, 0, 0}, -EINVAL, 0},
        {"block size negative as int", TPACKET_V2, 0, {0x80000000u, 1, 2048, 1, 0, 0, 0}, -EINVAL, 0},
        {"frame not a multiple of 16", TPACKET_V2, 0, {4096, 1, 2056, 1, 0, 0, 0}, -EINVAL, 0},
        {"frame below the header", TPACKET_V2, 0, {4096, 1, 48, 85, 0, 0, 0}, -EINVAL, 0},
        {"frame of exactly header+reserve rounded", TPACKET_V2, 12, {4096, 1, 64, 64, 0, 0, 0}, 0, 64},
        {"reserve pushes the minimum over the frame", TPACKET_V2, 13, {4096, 1, 64, 64, 0, 0, 0}, -EINVAL, 0},
        {"frame larger than the block", TPACKET_V2, 0, {4096, 1, 8192, 0, 0, 0, 0}, -EINVAL, 0},
        {"blocks times frames overflow", TPACKET_V2, 0, {4096, 0x40000000u, 16, 0, 0, 0, 0}, -EINVAL, 0},
        {"freeing asks for no frames", TPACKET_V2, 0, {0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"freeing with frames", TPACKET_V2, 0, {4096, 0, 2048, 2, 0, 0, 0}, -EINVAL, 0},
        {"v3 block holds descriptor and a frame", TPACKET_V3, 0, {4096, 2, 2048, 4, 60, 0, 0}, 0, 2},
        {"v3 private area too big", TPACKET_V3, 0, {4096, 1, 2048, 2, 60, 4096 - 48 - 68 + 1, 0}, -EINVAL, 0},
        {"v3 private area just fits", TPACKET_V3, 0, {4096, 1, 2048, 2, 60, 4096 - 48 - 68 - 4, 0}, 0, 2},
        {"v3 huge private area", TPACKET_V3, 0, {4096, 1, 2048, 2, 60, 0xffffffffu, 0}, -EINVAL, 0},
        {"unknown version", 3, 0, {4096, 1, 2048, 2, 0, 0, 0}, -EINVAL, 0},
    };
    for (const GeometryCase &c : cases) {
        // Starts at a value no row expects, so a refusal that left the output unwritten would fail
        // the second check.
        unsigned int fpb = 99;
        EXPECT_EQ(packet_ring_geometry(c.version, c.reserve, &c.req, &fpb), c.result) << c.what;
        EXPECT_EQ(fpb, c.frames_per_block) << c.what;
    }
}

} // namespace
