/* Packet sockets as user space sees them: the link-level address, the
 * options of level 263, the ring requests and frame headers, statistics and
 * status bits. Plain C so that user-space code can include it. */
#pragma once

#include <stdint.h>

#define SOL_PACKET 263

struct sockaddr_ll {
    unsigned short sll_family;
    uint16_t sll_protocol; /* network byte order */
    int sll_ifindex;
    unsigned short sll_hatype;
    unsigned char sll_pkttype;
    /* How many bytes of sll_addr are in use, 6 for Ethernet; the rest carry no address. */
    unsigned char sll_halen;
    unsigned char sll_addr[8];
};

/* The historic link-level socket's address: a device name. */
struct sockaddr_pkt {
    unsigned short spkt_family;
    /* With the family this fills the 16 bytes of a generic socket address, and the protocol after
       it brings the record to 18. The field is 2 bytes shorter than IFNAMSIZ. */
    unsigned char spkt_device[14];
    uint16_t spkt_protocol;
};

/* Link-layer packet types. */
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5
#define PACKET_USER 6
#define PACKET_KERNEL 7

/* Options. */
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RECV_OUTPUT 3
/* Option number 4 is left out; the values are fixed by the interface and must not be closed up. */
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
/* Picks the frame header layout from enum tpacket_versions. It has to be set before a ring is
   requested, since the ring's frames are laid out for that version. */
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TX_TIMESTAMP 16
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define PACKET_QDISC_BYPASS 20
#define PACKET_ROLLOVER_STATS 21
#define PACKET_FANOUT_DATA 22
#define PACKET_IGNORE_OUTGOING 23
#define PACKET_RECV_TYPE 24

/* The mode goes in the low bits and the FLAG values are ORed in above it. The option's argument
   carries both in its upper 16 bits and the group id in the lower 16: group 7 with CPU and the
   rollover flag is 0x10020007. */
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define PACKET_FANOUT_RND 4
#define PACKET_FANOUT_QM 5
#define PACKET_FANOUT_CBPF 6
#define PACKET_FANOUT_EBPF 7
#define PACKET_FANOUT_FLAG_ROLLOVER 0x1000
#define PACKET_FANOUT_FLAG_UNIQUEID 0x2000
#define PACKET_FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#define PACKET_FANOUT_FLAG_DEFRAG 0x8000

struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};

/* Starts with the two counters of tpacket_stats, so the shorter record is a prefix of this one. */
struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt;
};

struct tpacket_rollover_stats {
    /* The forced alignment gives the same layout on machines where a 64-bit integer would
       otherwise be aligned to only 4 bytes. */
    uint64_t tp_all __attribute__((aligned(8)));
    uint64_t tp_huge __attribute__((aligned(8)));
    uint64_t tp_failed __attribute__((aligned(8)));
};

struct tpacket_auxdata {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac;
    uint16_t tp_net;
    /* Meaningful only with TP_STATUS_VLAN_VALID in tp_status, because 0 is also a possible tag
       value. */
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
};

/* Status toward user space. */
#define TP_STATUS_KERNEL 0
/* The ownership bit of a receive frame: set when the frame is handed to the program, which writes
   TP_STATUS_KERNEL to give it back after reading. */
#define TP_STATUS_USER (1 << 0)
#define TP_STATUS_COPY (1 << 1)
#define TP_STATUS_LOSING (1 << 2)
#define TP_STATUS_CSUMNOTREADY (1 << 3)
#define TP_STATUS_VLAN_VALID (1 << 4)
#define TP_STATUS_BLK_TMO (1 << 5)
#define TP_STATUS_VLAN_TPID_VALID (1 << 6)
#define TP_STATUS_CSUM_VALID (1 << 7)
/* Toward the kernel on transmit. */
#define TP_STATUS_AVAILABLE 0
/* Transmit frames reuse the low bits with other meanings, so a status can be read only with the
   ring's direction in mind: bit 0 here passes the frame to the kernel. */
#define TP_STATUS_SEND_REQUEST (1 << 0)
#define TP_STATUS_SENDING (1 << 1)
#define TP_STATUS_WRONG_FORMAT (1 << 2)
#define TP_STATUS_TS_SOFTWARE (1 << 29)
/* Unsigned because shifting a signed 1 into bit 31 does not fit a 32-bit int. */
#define TP_STATUS_TS_RAW_HARDWARE (1u << 31)

struct tpacket_hdr {
    /* The width follows the machine's long, so this header is 24 bytes on 32-bit ARM and 32 on a
       64-bit system with 8-byte longs. The later versions use fixed-width fields instead. */
    unsigned long tp_status;
    unsigned int tp_len;
    unsigned int tp_snaplen;
    unsigned short tp_mac;
    unsigned short tp_net;
    unsigned int tp_sec;
    unsigned int tp_usec;
};

#define TPACKET_ALIGNMENT 16
/* Rounds up to a multiple of 16, turning 24 into 32 and leaving 32 alone. The mask works only
   while the alignment is a power of two. */
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
#define TPACKET_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket2_hdr {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac;
    uint16_t tp_net;
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint8_t tp_padding[4];
};

struct tpacket_hdr_variant1 {
    uint32_t tp_rxhash;
    uint32_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint16_t tp_padding;
};

struct tpacket3_hdr {
    /* Byte distance from this header to the next one in the same block, 0 in the last. Frames here
       vary in length, so a reader follows this instead of stepping by a fixed frame size. */
    uint32_t tp_next_offset;
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint32_t tp_snaplen;
    uint32_t tp_len;
    uint32_t tp_status;
    uint16_t tp_mac;
    uint16_t tp_net;
    union {
        struct tpacket_hdr_variant1 hv1;
    };
    uint8_t tp_padding[8];
};

struct tpacket_bd_ts {
    unsigned int ts_sec;
    union {
        unsigned int ts_usec;
        unsigned int ts_nsec;
    };
};

struct tpacket_hdr_v1 {
    /* Ownership passes for the whole block through this word, not frame by frame as in versions 1
       and 2. */
    uint32_t block_status;
    uint32_t num_pkts;
    uint32_t offset_to_first_pkt;
    uint32_t blk_len;
    uint64_t seq_num __attribute__((aligned(8)));
    struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};

union tpacket_bd_header_u {
    struct tpacket_hdr_v1 bh1;
};

struct tpacket_block_desc {
    uint32_t version;
    uint32_t offset_to_priv;
    union tpacket_bd_header_u hdr;
};

#define TPACKET2_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))
#define TPACKET3_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))

enum tpacket_versions { TPACKET_V1, TPACKET_V2, TPACKET_V3 };

/* The numbers must agree: tp_frame_nr is the frames per block times tp_block_nr. Blocks of 4096
   bytes with frames of 2048 hold 2 each, so 64 blocks need tp_frame_nr 128. */
struct tpacket_req {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
};

struct tpacket_req3 {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
    /* Time in milliseconds after which a block that is not full is handed over anyway, so that
       sparse traffic does not wait for it to fill. */
    unsigned int tp_retire_blk_tov;
    unsigned int tp_sizeof_priv;
    unsigned int tp_feature_req_word;
};

struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_ll) == 20, "the link-level address is 20 bytes");
static_assert(sizeof(struct tpacket2_hdr) == 32, "version 2 frame header is 32 bytes");
static_assert(sizeof(struct tpacket3_hdr) == 48, "version 3 frame header is 48 bytes");
static_assert(sizeof(struct tpacket_block_desc) == 48, "the block descriptor is 48 bytes");
/* Follows from the rounding: 32 + 20 = 52 and 48 + 20 = 68, both header sizes already being
   multiples of 16. */
static_assert(TPACKET2_HDRLEN == 52 && TPACKET3_HDRLEN == 68, "frame header lengths");
#endif
