// Ring geometry of packet sockets.
#include <kavro/errno.h>

#include "ring_geometry.h"

// Checks a ring request against the header layout of its packet version and works out the frames
// per block. packet_ring_geometry takes its minimum frame size from packet_frame_hdrlen, whose 0
// for an unknown version becomes -EINVAL.
unsigned int packet_frame_hdrlen(int version)
{
    switch (version) {
    case TPACKET_V1:
        return (unsigned int)TPACKET_HDRLEN;
    case TPACKET_V2:
        return (unsigned int)TPACKET2_HDRLEN;
    case TPACKET_V3:
        return (unsigned int)TPACKET3_HDRLEN;
    default:
        return 0;
    }
}

int packet_hdr_size(int version)
{
    switch (version) {
    case TPACKET_V1:
        return (int)sizeof(tpacket_hdr);
    case TPACKET_V2:
        return (int)sizeof(tpacket2_hdr);
    case TPACKET_V3:
        return (int)sizeof(tpacket3_hdr);
    default:
        return -1;
    }
}

int packet_ring_geometry(int version, unsigned int reserve, const tpacket_req3 *req, unsigned int *frames_per_block)
{
    *frames_per_block = 0;
    if (!req->tp_block_nr)
        return req->tp_frame_nr ? -EINVAL : 0;
    unsigned int hdrlen = packet_frame_hdrlen(version);
    if (!hdrlen)
        return -EINVAL;
    if ((int)req->tp_block_size <= 0 || req->tp_block_size % PACKET_PAGE_SIZE)
        return -EINVAL;
    // Summed in 64 bits so that a huge reserve cannot wrap round to a small minimum.
    u64 min_frame_size = (u64)hdrlen + reserve;
    if (version >= TPACKET_V3 && req->tp_block_size < blk_plus_priv(req->tp_sizeof_priv) + min_frame_size)
        return -EINVAL;
    if (req->tp_frame_size < min_frame_size || req->tp_frame_size % TPACKET_ALIGNMENT)
        return -EINVAL;
    unsigned int fpb = req->tp_block_size / req->tp_frame_size;
    // A frame larger than the block gives 0 here; with tp_frame_nr 0 it would otherwise pass the
    // count check below.
    if (fpb == 0)
        return -EINVAL;
    // Keeps the 32-bit product in the next check from wrapping onto a matching frame count.
    if (fpb > 0xffffffffu / req->tp_block_nr)
        return -EINVAL;
    if (fpb * req->tp_block_nr != req->tp_frame_nr)
        return -EINVAL;
    *frames_per_block = fpb;
    return 0;
}
