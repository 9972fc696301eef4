// The decisions of the IPv4 route lookups before a route entry is built:
// what an output flow or a received packet resolves to (type, devices,
// chosen source, the FIB result). The route entries and the route get
// are built on these.
#pragma once

#include <kavro/net/ip_fib.h>

// Route flags of a decision (the RTCF_* values of the route entries).
#define RTCF_LOCAL_FLAG 0x80000000u
#define RTCF_BROADCAST_FLAG 0x10000000u
#define RTCF_MULTICAST_FLAG 0x20000000u

struct rt_out {
    fib_result res;
    net_device *dev;
    unsigned int flags;
    int error;
};

struct rt_in {
    fib_result res;
    flowi4 fl;
    net_device *dev_out; // forwarding: the next hop's device
    bool local;          // delivered here (or an unreachable answer when error is set)
    bool forward;
    int error; // carried by an unreachable input route
};

// The eight route statistics of /proc/net/stat/rt_cache (input slow path,
// multicast, no route, broadcast, martian destination and source, output
// slow path and multicast).
struct rt_cache_stat_counters {
    unsigned long in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src, out_slow_tot,
        out_slow_mc;
};
extern rt_cache_stat_counters rt_cache_stat;

// Output: fills the missing source and interface of fl4. 0 or an error.
int route_output_resolve(net *n, flowi4 *fl4, rt_out *o);
// Input of a packet to daddr from saddr on dev. 0 (with o->error for an
// unreachable answer) or an error (martians: -EINVAL).
int route_input_resolve(net *n, u32 daddr, u32 saddr, u8 tos, net_device *dev, bool is_ipv4, rt_in *o);
// Reverse-path check: 0, or a negative error; *on_link when the source is
// directly reachable.
int fib_validate_source_res(net *n, u32 src, u32 dst, u8 tos, int oif, net_device *dev, bool *on_link);
u32 fib_multipath_hash_flow(net *n, const flowi4 *fl4);
// The path MTU learned for daddr through nh (0: none).
u32 route_learned_mtu(net *n, u32 daddr, const fib_nh *nh);
// The gateway a redirect taught for daddr through nh (0: none).
u32 route_learned_gateway(const fib_nh *nh, u32 daddr);

// Learned gateways and path MTUs per next hop (expires in jiffies).
void fib_nexthop_exception_update(fib_nh *nh, u32 daddr, u32 gw, u32 pmtu, bool lock, unsigned long expires);
void fib_nexthop_exceptions_free(fib_nh *nh);
// Lets go of the entries cached in nh (its input and per-processor output
// routes).
void rt_cache_release(fib_nh *nh);
// Installs the route entries' cache flush (at the tables' start).
void route_dst_start(void);
u32 ip_idents_reserve(u32 hash, int segs);
// The start values of each name space's min_pmtu and mtu_expires.
extern const int ip_rt_min_pmtu;
extern const int ip_rt_mtu_expires;
extern int ip_rt_gc_timeout;
