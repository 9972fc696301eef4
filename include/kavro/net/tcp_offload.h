// TCP segmentation and receive offload rules.
#pragma once

#include <kavro/net/tcp.h>

// Cuts skb (data at the TCP header) into segments of at most mss payload
// bytes appended to out; the count, or -EINVAL for a header shorter than
// 20 bytes (or past the data), -ENOMEM.
int tcp4_gso_segment(const sk_buff *skb, unsigned int mss, u32 saddr, u32 daddr, sk_buff_head *out);

enum tcp_gro_verdict {
    TCP_GRO_FLUSH,      // not mergeable: the held packet goes up, this one is held anew
    TCP_GRO_MERGE,      // merged, more may follow
    TCP_GRO_MERGE_LAST, // merged, then the flow is flushed
};
// Whether a received segment (len payload bytes) continues the held one
// (held_len payload bytes of held_mss-sized segments).
enum tcp_gro_verdict tcp_gro_decide(const tcphdr *held, unsigned int held_len, unsigned int held_mss,
                                    const tcphdr *th, unsigned int len);
