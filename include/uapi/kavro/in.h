/* The IPv4 socket interface as programs see it: addresses, protocol
 * numbers, the level-0 socket options and their records, control-message
 * records and the extended error of the error queue. Plain C. */
#pragma once

#include <stdint.h>

/* Fixes the numbers and byte layouts that a program and the kernel must agree on for IPv4 sockets.
   An option number, used at level SOL_IP, decides which record the option buffer holds: IP_PKTINFO
   goes with in_pktinfo, the membership options with the ip_mreq family, and the MCAST_ options
   with the group records. Options and records therefore change together. C++ builds check several
   record sizes at the end, while plain C builds skip those checks. */
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_IGMP 2
#define IPPROTO_IPIP 4
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17
#define IPPROTO_IPV6 41
#define IPPROTO_GRE 47
#define IPPROTO_ESP 50
#define IPPROTO_AH 51
#define IPPROTO_SCTP 132
#define IPPROTO_UDPLITE 136
#define IPPROTO_RAW 255
/* One past the largest value of the 8-bit protocol field, so a table indexed by protocol needs 256
   entries. */
#define IPPROTO_MAX 256

#define SOL_IP 0

struct in_addr {
    uint32_t s_addr; /* network order */
};

struct sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port; /* network order */
    struct in_addr sin_addr;
    /* Pads 2 + 2 + 4 = 8 bytes of real content to the 16 bytes of a generic socket address. */
    unsigned char sin_zero[8];
};

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xffffffffu
#define INADDR_NONE 0xffffffffu
/* Needs htonl before it goes into s_addr. A little-endian machine then holds 0x0100007f there,
   which lies in memory as 127, 0, 0, 1. */
#define INADDR_LOOPBACK 0x7f000001u /* host order */

/* Level-0 options. */
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_ORIGDSTADDR 20
/* Both names are one number, so a switch cannot have a case for each. */
#define IP_RECVORIGDSTADDR IP_ORIGDSTADDR
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_CHECKSUM 23
#define IP_BIND_ADDRESS_NO_PORT 24
#define IP_RECVFRAGSIZE 25
#define IP_RECVERR_RFC4884 26
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50
#define IP_LOCAL_PORT_RANGE 51
/* The multicast-routing range. */
#define MRT_BASE 200
#define MRT_MAX 212

/* Path-MTU discovery modes (IP_MTU_DISCOVER). */
#define IP_PMTUDISC_DONT 0
#define IP_PMTUDISC_WANT 1
#define IP_PMTUDISC_DO 2
#define IP_PMTUDISC_PROBE 3
#define IP_PMTUDISC_INTERFACE 4
#define IP_PMTUDISC_OMIT 5

/* Largest IP option block a socket may set. */
#define IP_MAX_OPTLEN 40

struct in_pktinfo {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};

struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
};

/* Starts with the same two addresses as ip_mreq and adds an index, so a length of 8 or 12 bytes
   tells the two forms apart. */
struct ip_mreqn {
    struct in_addr imr_multiaddr;
    struct in_addr imr_address;
    int imr_ifindex;
};

struct ip_mreq_source {
    uint32_t imr_multiaddr;
    uint32_t imr_interface;
    uint32_t imr_sourceaddr;
};

/* Source filters and protocol-independent group requests (options 41 to
 * 48). The address records have the generic 128-byte socket address room. */
struct ip_msfilter {
    uint32_t imsf_multiaddr;
    uint32_t imsf_interface;
    uint32_t imsf_fmode;
    uint32_t imsf_numsrc;
    uint32_t imsf_slist[1];
};
/* The struct already counts one source, which is taken off before numsrc are added: 0 sources give
   16 bytes and 3 give 28. The macro does not limit numsrc, so bound it first or the product can
   wrap in a 32-bit size_t. */
#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) - sizeof(uint32_t) + (numsrc) * sizeof(uint32_t))
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

/* The alignment of 4 lets the room follow a 32-bit field without a gap. An alignment of 8 would
   put gr_group at offset 8 and break the 132-byte group_req. */
struct inet_sockaddr_room {
    uint16_t ss_family;
    unsigned char ss_data[126];
} __attribute__((aligned(4)));

struct group_req {
    uint32_t gr_interface;
    struct inet_sockaddr_room gr_group;
};
struct group_source_req {
    uint32_t gsr_interface;
    struct inet_sockaddr_room gsr_group;
    struct inet_sockaddr_room gsr_source;
};
struct group_filter {
    uint32_t gf_interface;
    struct inet_sockaddr_room gf_group;
    uint32_t gf_fmode;
    uint32_t gf_numsrc;
    struct inet_sockaddr_room gf_slist[1];
};
#define GROUP_REQ_SIZE sizeof(struct group_req)
#define GROUP_SOURCE_REQ_SIZE sizeof(struct group_source_req)
/* Works like IP_MSFILTER_SIZE with 128-byte entries: 2 sources give 268 - 128 + 256 = 396 bytes. */
#define GROUP_FILTER_SIZE(numsrc) \
    (sizeof(struct group_filter) - sizeof(struct inet_sockaddr_room) + (numsrc) * sizeof(struct inet_sockaddr_room))

/* The error-queue record (IP_RECVERR control message). */
struct sock_extended_err {
    uint32_t ee_errno;
    uint8_t ee_origin;
    uint8_t ee_type;
    uint8_t ee_code;
    /* Fills the fourth single byte so that ee_info starts at offset 8. */
    uint8_t ee_pad;
    uint32_t ee_info;
    uint32_t ee_data;
};
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2
#define SO_EE_ORIGIN_ICMP6 3

#ifdef __cplusplus
static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 socket address is 16 bytes");
static_assert(sizeof(struct in_pktinfo) == 12, "packet info is 12 bytes");
static_assert(sizeof(struct sock_extended_err) == 16, "extended error is 16 bytes");
/* The sums are 4 + 128, then 4 + 2 * 128, then 4 + 128 + 4 + 4 + 128 with the one built-in source. */
static_assert(sizeof(struct group_req) == 132 && sizeof(struct group_source_req) == 260 &&
                  sizeof(struct group_filter) == 268,
              "group records of the 32-bit layout");
#endif
