// Receive offload (GRO): packets of one flow that arrive in one NAPI poll
// are merged into one before the protocols see them. The core keeps the
// held packets in the NAPI's 8 buckets (by packet hash) and flushes them
// when the poll completes; what "one flow" is and how headers merge is the
// protocols' business, given through an offload record per link-level
// protocol (and, inside IPv4, per transport protocol by the same pattern).
#pragma once

#include <kavro/list.h>
#include <kavro/netdevice.h>
#include <kavro/skbuff.h>

// The control block of a packet while GRO holds or examines it (in cb).
struct napi_gro_cb {
    unsigned int data_offset; // where the next header starts, from data
    unsigned int count;       // packets merged into this one
    unsigned long age;        // jiffies when it was first held
    u16 proto;                // the link-level protocol, for completion
    u8 same_flow;             // set by the protocols: same flow as a held one
    u8 flush;                 // set by the protocols: deliver now, hold nothing
    u8 free;                  // the merged-away packet may be freed
};
static_assert(sizeof(napi_gro_cb) <= 48, "the GRO record fits the control block");
static inline napi_gro_cb *NAPI_GRO_CB(const sk_buff *skb) { return (napi_gro_cb *)(void *)skb->cb; }

// Per link-level protocol: gro_receive looks at the held packets of the
// bucket (head, each with same_flow preset when device and link header
// match) and the new one; it may merge (skb_gro_receive, setting
// same_flow), ask for a flush, and returns a held packet to deliver now
// or null. gro_complete fixes a merged packet's headers before delivery.
// gso_segment cuts an offload packet (data at this protocol's header) into
// a chain of segments (data at the same place), or an error pointer.
struct offload_callbacks {
    sk_buff *(*gso_segment)(sk_buff *skb, netdev_features_t features);
    sk_buff *(*gro_receive)(sk_buff_head *head, sk_buff *skb);
    int (*gro_complete)(sk_buff *skb, int nhoff);
};
struct packet_offload {
    u16 type; // network order
    u16 priority;
    offload_callbacks callbacks;
    list_head list;
};
void dev_add_offload(packet_offload *po);
void dev_remove_offload(packet_offload *po);
const packet_offload *gro_find_receive_by_type(u16 type);

// Inside IPv4, per transport protocol: the handlers IPv4's own offload
// record passes to (data at the transport header; for gro_receive the
// held packets whose addresses match have same_flow set, and
// NAPI_GRO_CB(skb)->data_offset is the transport header).
struct net_offload {
    offload_callbacks callbacks;
};
// 0, or -EEXIST when the protocol has handlers already.
int inet_add_offload(const net_offload *prot, unsigned char protocol);
// 0, or -ENOENT when prot is not the protocol's.
int inet_del_offload(const net_offload *prot, unsigned char protocol);
const net_offload *inet_offload_get(unsigned char protocol);
// IPv4's record on the device core and TCP's handlers; at the family's start.
void ipv4_offload_init(void);

// Software segmentation: skb (data at the link header or network header)
// cut into a chain of packets, data where it was, by the handlers of
// skb->protocol; an error pointer when it cannot be cut.
sk_buff *skb_gso_segment(sk_buff *skb, netdev_features_t features);

// Appends skb's payload (after its headers, at NAPI_GRO_CB(skb)->data_offset)
// to the held packet p: 0, or -E2BIG when p has no room left (the caller
// then flushes p and holds skb in its place).
int skb_gro_receive(sk_buff *p, sk_buff *skb);

// At most this many packets are held per bucket; the oldest goes first.
#define MAX_GRO_SKBS 8
