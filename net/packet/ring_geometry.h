// The geometry of a packet socket's memory-mapped ring, checked against the
// header version and reserve before any page is allocated.
#pragma once

#include <kavro/types.h>
#include <uapi/kavro/if_packet.h>

#define PACKET_PAGE_SIZE 4096u
#define BLK_HDR_LEN (((unsigned int)sizeof(tpacket_block_desc) + 7u) & ~7u)
static inline u64 blk_plus_priv(u64 sz_of_priv) { return BLK_HDR_LEN + ((sz_of_priv + 7u) & ~7ull); }

// The frame header length of a version (the header aligned to 16 plus the
// link-level address record); 0 for an unknown version.
unsigned int packet_frame_hdrlen(int version);
// The size of the frame header a version puts in user memory; -1 unknown.
int packet_hdr_size(int version);

// Checks a request: 0 with the frames per block, or -EINVAL. A request of
// no blocks (freeing the ring) must ask for no frames either.
int packet_ring_geometry(int version, unsigned int reserve, const tpacket_req3 *req, unsigned int *frames_per_block);
