/* Routing-netlink route, rule and nexthop messages: the headers and the
 * attribute numbers of RTM_NEWROUTE/DELROUTE/GETROUTE, RTM_*RULE and
 * RTM_*NEXTHOP, and the netconf attributes. */
#pragma once

#include <stdint.h>

/* The route message header (12 bytes after the netlink header). */
struct rtmsg {
    uint8_t rtm_family;
    uint8_t rtm_dst_len;
    uint8_t rtm_src_len;
    uint8_t rtm_tos;
    /* One byte reaches only table 255; larger table ids travel in RTA_TABLE. */
    uint8_t rtm_table;
    uint8_t rtm_protocol;
    uint8_t rtm_scope;
    uint8_t rtm_type;
    uint32_t rtm_flags;
};

/* Route attributes. */
enum rtattr_type_t {
    /* Values follow from position, so a new attribute goes just before __RTA_MAX. One inserted
       earlier would renumber those after it and break existing programs. */
    RTA_UNSPEC,
    RTA_DST,
    RTA_SRC,
    RTA_IIF,
    RTA_OIF,
    RTA_GATEWAY,
    RTA_PRIORITY,
    RTA_PREFSRC,
    RTA_METRICS,
    RTA_MULTIPATH,
    RTA_PROTOINFO,
    RTA_FLOW,
    RTA_CACHEINFO,
    RTA_SESSION,
    RTA_MP_ALGO,
    RTA_TABLE,
    RTA_MARK,
    RTA_MFC_STATS,
    RTA_VIA,
    RTA_NEWDST,
    RTA_PREF,
    RTA_ENCAP_TYPE,
    RTA_ENCAP,
    RTA_EXPIRES,
    RTA_PAD,
    RTA_UID,
    RTA_TTL_PROPAGATE,
    RTA_IP_PROTO,
    RTA_SPORT,
    RTA_DPORT,
    RTA_NH_ID,
    __RTA_MAX
};
/* The highest valid number, 30 (RTA_NH_ID), not the count. An array indexed by attribute type
   needs RTA_MAX + 1 entries. */
#define RTA_MAX (__RTA_MAX - 1)

/* rtm_flags. */
#define RTM_F_NOTIFY 0x100
#define RTM_F_CLONED 0x200
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800
#define RTM_F_LOOKUP_TABLE 0x1000
#define RTM_F_FIB_MATCH 0x2000
#define RTM_F_OFFLOAD 0x4000
#define RTM_F_TRAP 0x8000
#define RTM_F_OFFLOAD_FAILED 0x20000000

/* rtm_protocol. */
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1
#define RTPROT_KERNEL 2
#define RTPROT_BOOT 3
#define RTPROT_STATIC 4

/* One path of RTA_MULTIPATH, its attributes following. */
struct rtnexthop {
    /* Counts this header and the path's attributes, so it is at least 8. A walk over the paths
       advances by RTNH_ALIGN of it and must reject smaller values, as a 0 would never advance. */
    uint16_t rtnh_len;
    uint8_t rtnh_flags;
    /* Holds the path's weight less one, so 0 means weight 1. */
    uint8_t rtnh_hops;
    int32_t rtnh_ifindex;
};
#define RTNH_ALIGNTO 4
/* Rounds up to a multiple of 4, which works because RTNH_ALIGNTO is a power of two: 13 becomes 16
   and 8 stays 8. */
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
/* Only the header is rounded, not the result: 5 bytes of attributes give 13. */
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))

/* RTA_VIA. */
struct rtvia {
    uint16_t rtvia_family;
    /* Has no length of its own: the size is the attribute's payload less the 2 family bytes, 4 for
       IPv4 and 16 for IPv6. */
    uint8_t rtvia_addr[];
};

/* RTA_CACHEINFO of a route. */
struct rta_cacheinfo {
    uint32_t rta_clntref;
    uint32_t rta_lastuse;
    int32_t rta_expires;
    uint32_t rta_error;
    uint32_t rta_used;
    uint32_t rta_id;
    uint32_t rta_ts;
    uint32_t rta_tsage;
};

/* The rule message header (same layout as rtmsg). */
struct fib_rule_hdr {
    uint8_t family;
    uint8_t dst_len;
    uint8_t src_len;
    uint8_t tos;
    uint8_t table;
    /* The two reserved bytes stand where rtmsg has its protocol and scope, which puts action in
       the place of rtm_type and flags at offset 8. */
    uint8_t res1;
    uint8_t res2;
    uint8_t action;
    uint32_t flags;
};

struct fib_rule_uid_range {
    uint32_t start;
    uint32_t end;
};
struct fib_rule_port_range {
    uint16_t start;
    uint16_t end;
};

/* Rule attributes. */
enum {
    FRA_UNSPEC,
    FRA_DST,
    FRA_SRC,
    FRA_IIFNAME,
    FRA_GOTO,
    /* The unused names hold their slots. Without this one FRA_PRIORITY would slip from 6 to 5. */
    FRA_UNUSED2,
    FRA_PRIORITY,
    FRA_UNUSED3,
    FRA_UNUSED4,
    FRA_UNUSED5,
    FRA_FWMARK,
    FRA_FLOW,
    FRA_TUN_ID,
    FRA_SUPPRESS_IFGROUP,
    FRA_SUPPRESS_PREFIXLEN,
    FRA_TABLE,
    FRA_FWMASK,
    FRA_OIFNAME,
    FRA_PAD,
    FRA_L3MDEV,
    FRA_UID_RANGE,
    FRA_PROTOCOL,
    FRA_IP_PROTO,
    FRA_SPORT_RANGE,
    FRA_DPORT_RANGE,
    __FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

/* Rule actions. */
enum {
    FR_ACT_UNSPEC,
    FR_ACT_TO_TBL,
    FR_ACT_GOTO,
    FR_ACT_NOP,
    /* Reserved values 4 and 5 keep FR_ACT_BLACKHOLE at 6. */
    FR_ACT_RES3,
    FR_ACT_RES4,
    FR_ACT_BLACKHOLE,
    FR_ACT_UNREACHABLE,
    FR_ACT_PROHIBIT,
    __FR_ACT_MAX
};
#define FR_ACT_MAX (__FR_ACT_MAX - 1)

/* Rule flags. */
#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004
#define FIB_RULE_IIF_DETACHED 0x00000008
/* A second name for the same bit, so testing either one tests the input interface. */
#define FIB_RULE_DEV_DETACHED FIB_RULE_IIF_DETACHED
#define FIB_RULE_OIF_DETACHED 0x00000010
#define FIB_RULE_FIND_SADDR 0x00010000

/* The nexthop message header (8 bytes). */
struct nhmsg {
    unsigned char nh_family;
    unsigned char nh_scope;
    unsigned char nh_protocol;
    unsigned char resvd;
    unsigned int nh_flags;
};

/* One member of NHA_GROUP. */
struct nexthop_grp {
    uint32_t id;
    /* A stored 0 means weight 1, so a weight of zero cannot be expressed. */
    uint8_t weight; /* weight - 1 */
    uint8_t weight_high;
    uint16_t resvd2;
};

enum {
    NEXTHOP_GRP_TYPE_MPATH,
    NEXTHOP_GRP_TYPE_RES,
    __NEXTHOP_GRP_TYPE_MAX,
};
/* Equals 1, the last valid type, so a range check rejects values greater than this, not equal to
   it. */
#define NEXTHOP_GRP_TYPE_MAX (__NEXTHOP_GRP_TYPE_MAX - 1)

/* Nexthop attributes. */
enum {
    NHA_UNSPEC,
    NHA_ID,
    NHA_GROUP,
    NHA_GROUP_TYPE,
    NHA_BLACKHOLE,
    NHA_OIF,
    NHA_GATEWAY,
    NHA_ENCAP_TYPE,
    NHA_ENCAP,
    NHA_GROUPS,
    NHA_MASTER,
    NHA_FDB,
    NHA_RES_GROUP,
    NHA_RES_BUCKET,
    __NHA_MAX,
};
#define NHA_MAX (__NHA_MAX - 1)

/* Inside NHA_RES_GROUP. */
enum {
    NHA_RES_GROUP_PAD = 0,
    NHA_RES_GROUP_BUCKETS,
    NHA_RES_GROUP_IDLE_TIMER,
    NHA_RES_GROUP_UNBALANCED_TIMER,
    NHA_RES_GROUP_UNBALANCED_TIME,
    __NHA_RES_GROUP_MAX,
};
#define NHA_RES_GROUP_MAX (__NHA_RES_GROUP_MAX - 1)

/* The netconf message header and its attributes. */
struct netconfmsg {
    /* The header is a single byte, but netlink aligns to 4, so the attributes start 4 bytes after
       the message header. */
    uint8_t ncm_family;
};
enum {
    NETCONFA_UNSPEC,
    NETCONFA_IFINDEX,
    NETCONFA_FORWARDING,
    NETCONFA_RP_FILTER,
    NETCONFA_MC_FORWARDING,
    NETCONFA_PROXY_NEIGH,
    NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN,
    NETCONFA_INPUT,
    NETCONFA_BC_FORWARDING,
    __NETCONFA_MAX
};
#define NETCONFA_MAX (__NETCONFA_MAX - 1)
/* Same value as NETCONFA_IFINDEX_ALL but a different subject: this one stands for all attributes,
   the other for all interfaces. */
#define NETCONFA_ALL -1
#define NETCONFA_IFINDEX_ALL -1
/* Real interface indexes are positive, so the negative values cannot clash with one. Keep such an
   index in a signed type when comparing. */
#define NETCONFA_IFINDEX_DEFAULT -2

#ifdef __cplusplus
/* These sizes fix where the attributes begin. A field added to a header would shift them, and a
   C++ build stops here. */
static_assert(sizeof(struct rtmsg) == 12, "route header is 12 bytes");
static_assert(sizeof(struct fib_rule_hdr) == 12, "rule header is 12 bytes");
static_assert(sizeof(struct nhmsg) == 8, "nexthop header is 8 bytes");
static_assert(sizeof(struct rtnexthop) == 8, "path header is 8 bytes");
#endif
