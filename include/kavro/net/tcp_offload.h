// TCP segmentation and receive offload rules and handlers.
#pragma once

#include <kavro/gro.h>
#include <kavro/net/tcp.h>

// Cuts an offload packet (data at the TCP header, the network header the
// IPv4 one, gso_size set) into a chain of segments of at most gso_size
// payload bytes, data at their TCP headers; an error pointer (-EINVAL for a
// header shorter than 20 bytes or past the data, -ENOMEM).
sk_buff *tcp4_gso_segment(sk_buff *skb, netdev_features_t features);

enum tcp_gro_verdict {
    TCP_GRO_FLUSH,      // not mergeable: the held packet goes up, this one is held anew
    TCP_GRO_MERGE,      // merged, more may follow
    TCP_GRO_MERGE_LAST, // merged, then the flow is flushed
};
// Whether a received segment (len payload bytes) continues the held one
// (held_len payload bytes of held_mss-sized segments).
enum tcp_gro_verdict tcp_gro_decide(const tcphdr *held, unsigned int held_len, unsigned int held_mss,
                                    const tcphdr *th, unsigned int len);

// Receive offload for protocol 6 (NAPI_GRO_CB(skb)->data_offset at the TCP
// header): merges into the held packet of the segment's flow.
sk_buff *tcp4_gro_receive(sk_buff_head *head, sk_buff *skb);
// Finishes a merged packet (transport header set): segment size and count,
// checksum state, so that TCP input takes it as the segments it holds.
int tcp_gro_complete(sk_buff *skb);
int tcp4_gro_complete(sk_buff *skb, int thoff);
// Registers the handlers for protocol 6 (0, or -EEXIST).
int tcpv4_offload_init(void);
