// IPv4 routes as the rest of the stack uses them: the route entry over the
// destination cache entry, the output flow key, and the lookups. The
// routing code owns the bodies.
#pragma once

#include <kavro/err.h>
#include <kavro/net/dst.h>
#include <kavro/types.h>
#include <uapi/rtnetlink.h>

struct net;
struct net_device;
struct in_device;
struct sock;
struct sk_buff;

// rt_flags (the route cache flags of the published interface).
#define RTCF_NOTIFY 0x00010000
#define RTCF_REDIRECTED 0x00040000
#define RTCF_DOREDIRECT 0x01000000
#define RTCF_DIRECTSRC 0x04000000
#define RTCF_DNAT 0x08000000
#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

// The TOS bits a lookup uses.
#define IPTOS_RT_MASK 0x1c
#define RT_TOS(tos) ((tos) & IPTOS_RT_MASK)

struct rtable {
    dst_entry dst;
    int rt_genid;
    unsigned int rt_flags; // RTCF_*
    u16 rt_type;           // RTN_*
    u8 rt_is_input;        // built by an input lookup
    u8 rt_uses_gateway;
    int rt_iif;            // input interface (0 for output routes)
    u8 rt_gw_family;       // 0 or AF_INET
    u32 rt_gw4;            // the gateway (network order), 0 on-link
    u32 rt_mtu_locked : 1, rt_pmtu : 31; // learned path MTU (0: none)
};

static inline rtable *skb_rtable(const sk_buff *skb) { return (rtable *)skb_dst(skb); }
static inline bool rt_is_input_route(const rtable *rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const rtable *rt) { return rt->rt_is_input == 0; }
// The next hop for daddr: the gateway when the route has one.
static inline u32 rt_nexthop(const rtable *rt, u32 daddr) { return rt->rt_gw_family ? rt->rt_gw4 : daddr; }

// flowi4_flags.
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02

// The key of an output (or input) lookup.
struct flowi4 {
    int flowi4_oif;
    int flowi4_iif;
    u32 flowi4_mark;
    u8 flowi4_tos;
    u8 flowi4_scope;
    u8 flowi4_proto;
    u8 flowi4_flags;
    u32 flowi4_uid;
    u32 saddr; // network order
    u32 daddr;
    u16 fl4_sport; // network order
    u16 fl4_dport;
    u8 fl4_icmp_type;
    u8 fl4_icmp_code;
};

static inline void flowi4_init_output(flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto, u8 flags,
                                      u32 daddr, u32 saddr, u16 dport, u16 sport, u32 uid)
{
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = 1; // the loop-back index: a locally generated flow
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    fl4->flowi4_flags = flags;
    fl4->flowi4_uid = uid;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->fl4_dport = dport;
    fl4->fl4_sport = sport;
    fl4->fl4_icmp_type = 0;
    fl4->fl4_icmp_code = 0;
}

// ---------------------------------------------------------------------------
// Lookups (the routing code). Errors come back as ERR_PTR or negative.

// Routes a received packet: attaches the entry (without a reference) and
// sets its input function; 0 or a negative error (the caller drops).
int ip_route_input_noref(sk_buff *skb, u32 daddr, u32 saddr, u8 tos, net_device *dev);
// Output lookups: fills the missing source (and interface) in fl4.
rtable *ip_route_output_key(net *n, flowi4 *fl4);
rtable *ip_route_output_flow(net *n, flowi4 *fl4, const sock *sk);
rtable *ip_route_output_ports(net *n, flowi4 *fl4, const sock *sk, u32 daddr, u32 saddr, u16 dport, u16 sport,
                              u8 proto, u8 tos, int oif);
static inline void ip_rt_put(rtable *rt)
{
    if (rt)
        dst_release(&rt->dst);
}

// Learned path MTU and redirects for the flow of a packet's header.
void ipv4_update_pmtu(sk_buff *skb, net *n, u32 mtu, int oif, u8 protocol);
void ipv4_sk_update_pmtu(sk_buff *skb, sock *sk, u32 mtu);
void ipv4_redirect(sk_buff *skb, net *n, int oif, u8 protocol);
void ipv4_sk_redirect(sk_buff *skb, sock *sk);
// Sends the redirect a forwarded packet's route asked for (rate limited).
void ip_rt_send_redirect(sk_buff *skb);
// The address to record for this host in a record-route or timestamp
// option of a packet on route rt (4 bytes at addr).
void ip_rt_get_source(u8 *addr, sk_buff *skb, rtable *rt);

// Reverse-path and source checks of an input route: 0 or 1 (1: the source
// is on a directly reachable network), negative on failure.
int fib_validate_source(sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, net_device *dev, in_device *idev,
                        u32 *itag);
// The route type (RTN_*) of an address in the local table, or in the
// table of dev's layer-3 domain.
unsigned int inet_addr_type(net *n, u32 addr);
unsigned int inet_dev_addr_type(net *n, const net_device *dev, u32 addr);
unsigned int inet_addr_type_dev_table(net *n, const net_device *dev, u32 addr);

// The datagram identifier generator: sets iph->id for segs datagrams.
struct iphdr;
void __ip_select_ident(net *n, iphdr *iph, int segs);

// The per-source record of fragment arrivals (peer records): a held
// record for saddr or null, the next arrival count, and the release.
struct inet_peer;
inet_peer *inet_getpeer_v4(net *n, u32 saddr, int create);
u32 inet_peer_next_rid(inet_peer *peer);
void inet_putpeer(inet_peer *peer);
