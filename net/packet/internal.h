// The packet socket record and the pieces shared by its files.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/sock.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <uapi/kavro/if_packet.h>

#include "ring_geometry.h"

// A new socket receives every packet type except looped-back frames.
#define PACKET_RECV_TYPE_DEFAULT 0xFFFFFFDFu
#define PACKET_RECV_TYPE_LOOPBACK_BIT (1u << PACKET_LOOPBACK)

struct packet_fanout;

// The block-mode (version 3) receive state: the block being filled, where
// its next packet goes, and the timer that hands a partly filled block to
// the user.
struct packet_block_queue {
    unsigned int cur;         // the block being filled
    unsigned int nxt_offset;  // where its next packet goes (0: block closed)
    unsigned int prev_offset; // its last packet (0: none yet)
    unsigned int blk_size;
    unsigned int priv_size;   // the user's private area after the descriptor
    u64 seq_num;
    bool frozen;              // the next block is still the user's
    unsigned int retire_tov;  // in ticks
    wheel_timer retire_timer;
};

struct packet_ring_buffer {
    u8 **pg_vec;   // one contiguous block per entry (pages split, each counted)
    unsigned int pg_vec_len;
    unsigned int pg_vec_order;
    unsigned int pg_vec_pages; // pages of a block
    unsigned int frames_per_block;
    unsigned int frame_size;
    unsigned int frame_max; // frames - 1
    unsigned int head;
    int pending;
    packet_block_queue bq; // version 3 receive rings
};

struct packet_sock {
    struct sock sk; // first: the generic socket
    int ifindex;
    u16 num; // protocol, network order
    bool running;
    spinlock_t bind_lock;
    mutex pg_vec_lock;
    packet_type_record prot_hook;
    packet_ring_buffer rx_ring;
    packet_ring_buffer tx_ring;
    int mapped;
    int tp_version;
    unsigned int tp_hdrlen;
    unsigned int tp_reserve;
    unsigned int tp_loss : 1;
    unsigned int tp_tx_has_off : 1;
    unsigned int auxdata : 1;
    unsigned int origdev : 1;
    unsigned int has_vnet_hdr : 1;
    unsigned int ignore_outgoing : 1;
    unsigned int qdisc_bypass : 1;
    unsigned int losing : 1; // the next user frame gets the losing bit
    int tp_tstamp;
    unsigned int copy_thresh;
    unsigned int recv_type_mask;
    // Statistics: packets counts drops too; drops_atomic is the receive
    // path's counter, taken by exchange when read.
    unsigned int stats_packets;
    unsigned int stats_drops;
    unsigned int stats_freeze_q_cnt;
    unsigned int drops_atomic;
    packet_fanout *fanout;
    u64 rollover_all, rollover_huge, rollover_failed;
    list_head list; // all packet sockets
};

static inline packet_sock *pkt_sk(struct sock *sk) { return (packet_sock *)sk; }

// The receive path's view of a packet: the sender's link-level address
// and the length before trimming.
struct packet_skb_cb {
    sockaddr_ll sa_ll;
    unsigned int origlen;
};
static inline packet_skb_cb *PACKET_SKB_CB(sk_buff *skb) { return (packet_skb_cb *)(void *)skb->cb; }

// Whether a socket with this mask takes a frame of this packet type.
static inline bool packet_type_wanted(unsigned int mask, unsigned int pkt_type)
{
    return pkt_type < 32 && ((mask >> pkt_type) & 1u);
}
// What setting option 24 stores.
static inline unsigned int packet_recv_type_store(unsigned int v) { return v & ~PACKET_RECV_TYPE_LOOPBACK_BIT; }

// Registers the family and /proc/net/packet (once, at start-up).
int af_packet_init();
