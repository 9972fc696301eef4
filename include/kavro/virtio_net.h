// The virtio network device: feature bits, configuration layout and the
// header in front of every frame.
#pragma once

#include <kavro/types.h>

#define VIRTIO_NET_F_CSUM 0
#define VIRTIO_NET_F_GUEST_CSUM 1
#define VIRTIO_NET_F_MTU 3
#define VIRTIO_NET_F_MAC 5
#define VIRTIO_NET_F_MRG_RXBUF 15
#define VIRTIO_NET_F_STATUS 16
#define VIRTIO_NET_F_CTRL_VQ 17

// Configuration: the MAC address, then the status word.
#define VIRTIO_NET_CONFIG_MAC 0
#define VIRTIO_NET_CONFIG_STATUS 6
#define VIRTIO_NET_S_LINK_UP 1
#define VIRTIO_NET_S_ANNOUNCE 2

// In front of each frame on both queues: 10 bytes for legacy devices
// without merged receive buffers, 12 (with the buffer count) otherwise.
struct virtio_net_hdr {
    u8 flags;
    u8 gso_type;
    u16 hdr_len;
    u16 gso_size;
    u16 csum_start;
    u16 csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10, "the legacy header is 10 bytes");

struct virtio_net_hdr_mrg_rxbuf {
    virtio_net_hdr hdr;
    u16 num_buffers;
};
static_assert(sizeof(virtio_net_hdr_mrg_rxbuf) == 12, "the modern header is 12 bytes");

// What becomes of a received buffer of `len` bytes (header included),
// given the header size and the largest frame taken: the frame length, or
// a negative verdict.
enum virtnet_rx_verdict {
    VIRTNET_RX_RUNT = -1,      // no header and Ethernet header
    VIRTNET_RX_OVERSIZE = -2,  // more than the largest frame
};
static inline int virtnet_rx_frame_len(unsigned int len, unsigned int hdr_len, unsigned int max_frame)
{
    // An Ethernet header is 14 bytes.
    if (len < hdr_len + 14)
        return VIRTNET_RX_RUNT;
    if (len - hdr_len > max_frame)
        return VIRTNET_RX_OVERSIZE;
    return (int)(len - hdr_len);
}

// Registers the driver "virtio_net".
int virtio_net_driver_init(void);
