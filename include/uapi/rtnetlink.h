/* Routing netlink as user space sees it (protocol 0): the message types,
 * the link and address headers, their attribute numbers and the multicast
 * groups. Plain C so that user-space code can include it. */
#pragma once

#include <stdint.h>

#include <uapi/kavro/if.h>

/* Message types come in groups of four from 16: new, delete, get, set. */
enum {
    RTM_BASE = 16,
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
    RTM_GETLINK = 18,
    RTM_SETLINK = 19,
    RTM_NEWADDR = 20,
    RTM_DELADDR = 21,
    RTM_GETADDR = 22,
    RTM_NEWROUTE = 24,
    RTM_DELROUTE = 25,
    RTM_GETROUTE = 26,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH = 29,
    RTM_GETNEIGH = 30,
    RTM_NEWRULE = 32,
    RTM_DELRULE = 33,
    RTM_GETRULE = 34,
    RTM_NEWQDISC = 36,
    RTM_DELQDISC = 37,
    RTM_GETQDISC = 38,
    RTM_NEWTCLASS = 40,
    RTM_DELTCLASS = 41,
    RTM_GETTCLASS = 42,
    RTM_NEWTFILTER = 44,
    RTM_DELTFILTER = 45,
    RTM_GETTFILTER = 46,
    RTM_NEWACTION = 48,
    RTM_DELACTION = 49,
    RTM_GETACTION = 50,
    RTM_GETNEIGHTBL = 66,
    RTM_SETNEIGHTBL = 67,
    RTM_NEWNETCONF = 80,
    RTM_DELNETCONF = 81,
    RTM_GETNETCONF = 82,
    RTM_NEWNSID = 88,
    RTM_DELNSID = 89,
    RTM_GETNSID = 90,
    RTM_NEWSTATS = 92,
    RTM_GETSTATS = 94,
    RTM_NEWCHAIN = 100,
    RTM_DELCHAIN = 101,
    RTM_GETCHAIN = 102,
    RTM_NEWNEXTHOP = 104,
    RTM_DELNEXTHOP = 105,
    RTM_GETNEXTHOP = 106,
    RTM_NEWLINKPROP = 108,
    RTM_DELLINKPROP = 109,
    RTM_GETLINKPROP = 110,
    RTM_NEWNEXTHOPBUCKET = 116,
    RTM_DELNEXTHOPBUCKET = 117,
    RTM_GETNEXTHOPBUCKET = 118,
    RTM_MAX = 119,
};
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE) /* 104 */

/* Address families with routing-netlink handlers (0..129). */
#define RTNL_FAMILY_IPMR 128
#define RTNL_FAMILY_IP6MR 129
#define RTNL_FAMILY_MAX 129

/* Multicast groups (bit n-1 of the legacy bind mask is group n). */
enum {
    RTNLGRP_NONE = 0,
    RTNLGRP_LINK = 1,
    RTNLGRP_NOTIFY = 2,
    RTNLGRP_NEIGH = 3,
    RTNLGRP_TC = 4,
    RTNLGRP_IPV4_IFADDR = 5,
    RTNLGRP_IPV4_MROUTE = 6,
    RTNLGRP_IPV4_ROUTE = 7,
    RTNLGRP_IPV4_RULE = 8,
    RTNLGRP_IPV6_IFADDR = 9,
    RTNLGRP_IPV6_MROUTE = 10,
    RTNLGRP_IPV6_ROUTE = 11,
    RTNLGRP_IPV6_IFINFO = 12,
    RTNLGRP_IPV6_PREFIX = 18,
    RTNLGRP_IPV6_RULE = 19,
    RTNLGRP_ND_USEROPT = 20,
    RTNLGRP_IPV4_NETCONF = 24,
    RTNLGRP_IPV6_NETCONF = 25,
    RTNLGRP_MDB = 26,
    RTNLGRP_NSID = 28,
    RTNLGRP_IPV4_MROUTE_R = 30,
    RTNLGRP_IPV6_MROUTE_R = 31,
    RTNLGRP_NEXTHOP = 32,
    RTNLGRP_BRVLAN = 33,
};
#define RTNLGRP_MAX 33
#define RTMGRP_LINK 1
#define RTMGRP_IPV4_IFADDR 0x10

/* The link message header (16 bytes after the netlink header). */
struct ifinfomsg {
    uint8_t ifi_family;
    uint8_t __ifi_pad;
    uint16_t ifi_type;
    int32_t ifi_index;
    uint32_t ifi_flags;
    uint32_t ifi_change;
};

/* Link attributes. */
enum {
    IFLA_UNSPEC,
    IFLA_ADDRESS,
    IFLA_BROADCAST,
    IFLA_IFNAME,
    IFLA_MTU,
    IFLA_LINK,
    IFLA_QDISC,
    IFLA_STATS,
    IFLA_COST,
    IFLA_PRIORITY,
    IFLA_MASTER,
    IFLA_WIRELESS,
    IFLA_PROTINFO,
    IFLA_TXQLEN,
    IFLA_MAP,
    IFLA_WEIGHT,
    IFLA_OPERSTATE,
    IFLA_LINKMODE,
    IFLA_LINKINFO,
    IFLA_NET_NS_PID,
    IFLA_IFALIAS,
    IFLA_NUM_VF,
    IFLA_VFINFO_LIST,
    IFLA_STATS64,
    IFLA_VF_PORTS,
    IFLA_PORT_SELF,
    IFLA_AF_SPEC,
    IFLA_GROUP,
    IFLA_NET_NS_FD,
    IFLA_EXT_MASK,
    IFLA_PROMISCUITY,
    IFLA_NUM_TX_QUEUES,
    IFLA_NUM_RX_QUEUES,
    IFLA_CARRIER,
    IFLA_PHYS_PORT_ID,
    IFLA_CARRIER_CHANGES,
    IFLA_PHYS_SWITCH_ID,
    IFLA_LINK_NETNSID,
    IFLA_PHYS_PORT_NAME,
    IFLA_PROTO_DOWN,
    IFLA_GSO_MAX_SEGS,
    IFLA_GSO_MAX_SIZE,
    IFLA_PAD,
    IFLA_XDP,
    IFLA_EVENT,
    IFLA_NEW_NETNSID,
    IFLA_TARGET_NETNSID,
    IFLA_CARRIER_UP_COUNT,
    IFLA_CARRIER_DOWN_COUNT,
    IFLA_NEW_IFINDEX,
    IFLA_MIN_MTU,
    IFLA_MAX_MTU,
    IFLA_PROP_LIST,
    IFLA_ALT_IFNAME,
    IFLA_PERM_ADDRESS,
    IFLA_PROTO_DOWN_REASON,
    IFLA_PARENT_DEV_NAME,
    IFLA_PARENT_DEV_BUS_NAME,
    __IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1) /* 57 */

/* Inside IFLA_LINKINFO. */
enum {
    IFLA_INFO_UNSPEC,
    IFLA_INFO_KIND,
    IFLA_INFO_DATA,
    IFLA_INFO_XSTATS,
    IFLA_INFO_SLAVE_KIND,
    IFLA_INFO_SLAVE_DATA,
};
#define IFLA_INFO_MAX 5

/* IFLA_EVENT values. */
enum {
    IFLA_EVENT_NONE,
    IFLA_EVENT_REBOOT,
    IFLA_EVENT_FEATURES,
    IFLA_EVENT_BONDING_FAILOVER,
    IFLA_EVENT_NOTIFY_PEERS,
    IFLA_EVENT_IGMP_RESEND,
    IFLA_EVENT_BONDING_OPTIONS,
};

/* Operational states and link modes: <uapi/kavro/if.h>. */

/* Extension mask bits (IFLA_EXT_MASK). */
#define RTEXT_FILTER_VF (1 << 0)

/* Link statistics: the 24 counters, 32 bits wide (IFLA_STATS); the 64-bit
 * record of IFLA_STATS64 has the same fields in the same order. */
struct rtnl_link_stats {
    uint32_t rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
        tx_window_errors, rx_compressed, tx_compressed, rx_nohandler;
};

/* The interface map (IFLA_MAP). */
struct rtnl_link_ifmap {
    uint64_t mem_start;
    uint64_t mem_end;
    uint64_t base_addr;
    uint16_t irq;
    uint8_t dma;
    uint8_t port;
};

/* The address message header (8 bytes after the netlink header). */
struct ifaddrmsg {
    uint8_t ifa_family;
    uint8_t ifa_prefixlen;
    uint8_t ifa_flags;
    uint8_t ifa_scope;
    uint32_t ifa_index;
};

/* Address attributes. */
enum {
    IFA_UNSPEC,
    IFA_ADDRESS,
    IFA_LOCAL,
    IFA_LABEL,
    IFA_BROADCAST,
    IFA_ANYCAST,
    IFA_CACHEINFO,
    IFA_MULTICAST,
    IFA_FLAGS,
    IFA_RT_PRIORITY,
    IFA_TARGET_NETNSID,
    IFA_PROTO,
    __IFA_MAX
};
#define IFA_MAX (__IFA_MAX - 1)

/* Address flags (ifa_flags, and all 32 bits in IFA_FLAGS). */
#define IFA_F_SECONDARY 0x01
#define IFA_F_NODAD 0x02
#define IFA_F_OPTIMISTIC 0x04
#define IFA_F_DADFAILED 0x08
#define IFA_F_HOMEADDRESS 0x10
#define IFA_F_DEPRECATED 0x20
#define IFA_F_TENTATIVE 0x40
#define IFA_F_PERMANENT 0x80
#define IFA_F_MANAGETEMPADDR 0x100
#define IFA_F_NOPREFIXROUTE 0x200
#define IFA_F_MCAUTOJOIN 0x400
#define IFA_F_STABLE_PRIVACY 0x800

/* Lifetimes of an address (IFA_CACHEINFO), seconds; stamps in
 * hundredths of a second since boot. */
struct ifa_cacheinfo {
    uint32_t ifa_prefered;
    uint32_t ifa_valid;
    uint32_t cstamp;
    uint32_t tstamp;
};
#define INFINITY_LIFE_TIME 0xFFFFFFFFu

/* Address scopes. */
enum {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255,
};

/* Route types. */
enum {
    RTN_UNSPEC,
    RTN_UNICAST,
    RTN_LOCAL,
    RTN_BROADCAST,
    RTN_ANYCAST,
    RTN_MULTICAST,
    RTN_BLACKHOLE,
    RTN_UNREACHABLE,
    RTN_PROHIBIT,
    RTN_THROW,
    RTN_NAT,
    RTN_XRESOLVE,
    __RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

/* Route metrics (RTA_METRICS nests), 1-based. */
enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    RTAX_QUICKACK,
    RTAX_CC_ALGO,
    RTAX_FASTOPEN_NO_COOKIE,
    __RTAX_MAX
};
#define RTAX_MAX (__RTAX_MAX - 1)

/* Name-space id messages (RTM_NEWNSID, RTM_GETNSID): a family byte padded
   to 4, then these attributes. */
enum {
    NETNSA_NONE,
    NETNSA_NSID,         /* s32 */
    NETNSA_PID,          /* u32: a process in the peer name space */
    NETNSA_FD,           /* u32: a name-space file of the peer */
    NETNSA_TARGET_NSID,  /* s32: answer as seen from this one */
    NETNSA_CURRENT_NSID, /* s32 */
    __NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
#define NETNSA_NSID_NOT_ASSIGNED (-1)

/* Statistics messages (RTM_GETSTATS, RTM_NEWSTATS). */
struct if_stats_msg {
    uint8_t family;
    uint8_t pad1;
    uint16_t pad2;
    uint32_t ifindex;
    uint32_t filter_mask; /* a bit per attribute: 1 << (type - 1) */
};

/* Attributes of a statistics message. */
enum {
    IFLA_STATS_UNSPEC,
    IFLA_STATS_LINK_64,
    IFLA_STATS_LINK_XSTATS,
    IFLA_STATS_LINK_XSTATS_SLAVE,
    IFLA_STATS_LINK_OFFLOAD_XSTATS,
    IFLA_STATS_AF_SPEC,
    __IFLA_STATS_MAX,
};
#define IFLA_STATS_MAX (__IFLA_STATS_MAX - 1)
#define IFLA_STATS_FILTER_BIT(attr) (1u << ((attr) - 1))

/* Attributes of a statistics request: per-group filters. */
enum {
    IFLA_STATS_GETSET_UNSPEC,
    IFLA_STATS_GET_FILTERS,
    IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS,
    __IFLA_STATS_GETSET_MAX,
};
#define IFLA_STATS_GETSET_MAX (__IFLA_STATS_GETSET_MAX - 1)

#ifdef __cplusplus
static_assert(sizeof(struct if_stats_msg) == 12, "statistics header is 12 bytes");
static_assert(sizeof(struct ifinfomsg) == 16, "link header is 16 bytes");
static_assert(sizeof(struct ifaddrmsg) == 8, "address header is 8 bytes");
static_assert(IFLA_MAX == 57, "58 link attributes");
static_assert(RTM_NR_MSGTYPES == 104, "104 message types");
#endif
