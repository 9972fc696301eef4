// The flow keys of a packet, for its hash.
#pragma once

#include <kavro/types.h>

struct sk_buff;

struct flow_keys {
    u16 n_proto; // network order
    u8 ip_proto;
    u8 addr_len; // 4, 16 or 0
    u8 src[16];
    u8 dst[16];
    u16 src_port, dst_port;
    bool has_ports;
};

// Fills `keys` from the network header at nh (len bytes inside the packet);
// false when the protocol is not one it knows or the header is short.
bool flow_dissect_keys(const u8 *nh, unsigned int len, u16 proto, flow_keys *keys);
// Orders addresses and ports so that both directions of a flow agree.
void flow_keys_canonical(flow_keys *keys);
// The hash of the keys (never 0).
u32 flow_hash_from_keys(flow_keys *keys);
u32 __skb_get_hash_symmetric(const sk_buff *skb);
