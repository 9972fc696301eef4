// stand-in until ipcore lands
#pragma once
#include <kavro/types.h>
enum { RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST, RTN_BLACKHOLE,
       RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW, RTN_NAT, RTN_XRESOLVE, __RTN_MAX };
#define RTN_MAX (__RTN_MAX - 1)
enum { RTAX_UNSPEC, RTAX_LOCK, RTAX_MTU, RTAX_WINDOW, RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND,
       RTAX_ADVMSS, RTAX_REORDERING, RTAX_HOPLIMIT, RTAX_INITCWND, RTAX_FEATURES, RTAX_RTO_MIN, RTAX_INITRWND,
       RTAX_QUICKACK, RTAX_CC_ALGO, RTAX_FASTOPEN_NO_COOKIE, __RTAX_MAX };
#define RTAX_MAX (__RTAX_MAX - 1)
#define IPTOS_RT_MASK 0x1c
#define RT_TOS(tos) ((tos) & IPTOS_RT_MASK)
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02
struct flowi4 {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_uid;
    u32 saddr;
    u32 daddr;
    u16 fl4_sport;
    u16 fl4_dport;
    u8 fl4_icmp_type;
    u8 fl4_icmp_code;
};
