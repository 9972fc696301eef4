// IPv4 route lookups: the output and input decisions made from the FIB
// (sources chosen, martians refused, broadcast, multicast and local
// results told apart), and the routing-netlink route get.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/ip_fib.h>
#include <kavro/net/nexthop.h>
#include <kavro/net/route_core.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

#include "../core/rtnl_internal.h"

namespace {

// Turns a flow's addresses, TOS and device into a routing decision, and answers netlink queries
// with the same code. route_output_resolve serves packets sent from here and fills in the caller's
// flow as it goes. route_input_resolve serves arriving packets and has fib_validate_source_res
// judge their source. Both clear their result first and use fib_multipath_hash_flow to pick among
// several next hops. inet_rtm_getroute checks a request, runs one of the two under rcu_read_lock,
// and has fill_route or fib_dump_info write the reply.
constexpr u32 kLoopback = 0x0100007fu; // 127.0.0.1, network order

bool is_zeronet(u32 a) { return (a & 0x000000ffu) == 0; }
bool is_loopback(u32 a) { return (a & 0x000000ffu) == 0x7f; }
// Tests the top four bits of the first octet, so 224 to 239 match: 239 is 0xef, and 0xef & 0xf0 is
// 0xe0.
bool is_multicast(u32 a) { return (a & 0x000000f0u) == 0xe0; }
bool is_local_multicast(u32 a) { return (a & 0x00ffffffu) == 0x0000e0u; } // 224.0.0.0/24
bool is_lbcast(u32 a) { return a == 0xffffffffu; }

bool route_localnet(const in_device *in_dev) { return IN_DEV_ROUTE_LOCALNET(in_dev); }
bool dev_forwards(const in_device *in_dev) { return IN_DEV_FORWARD(in_dev); }
bool dev_bc_forwards(const in_device *in_dev) { return IN_DEV_BFORWARD(in_dev); }

u32 result_prefsrc(const fib_result *res)
{
    // The route's own preferred source wins. Otherwise an address is picked from the next hop's
    // device, and without such a device the result is 0.
    if (res->fi && res->fi->fib_prefsrc)
        return res->fi->fib_prefsrc;
    if (!res->nhc || !res->nhc->nh_dev)
        return 0;
    return inet_select_addr(res->nhc->nh_dev, res->nhc->nh_gw4, res->fi ? (int)res->fi->fib_scope : (int)RT_SCOPE_UNIVERSE);
}

} // namespace

rt_cache_stat_counters rt_cache_stat;

int route_output_resolve(net *n, flowi4 *fl4, rt_out *o)
{
    memset(o, 0, sizeof *o);
    // Route key: routing TOS bits; bit 0 of the TOS asks for on-link scope.
    u8 tos = fl4->flowi4_tos;
    fl4->flowi4_iif = 1;
    fl4->flowi4_tos = (u8)(tos & IPTOS_RT_MASK);
    fl4->flowi4_scope = (tos & 1) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    o->res.type = RTN_UNICAST;
    net_device *dev_out = nullptr;
    int orig_oif = fl4->flowi4_oif;

    if (fl4->saddr) {
        if (is_multicast(fl4->saddr) || is_lbcast(fl4->saddr) || is_zeronet(fl4->saddr))
            return -EINVAL;
        // Without a device, a group or broadcast destination does not say where to send. The
        // device that owns the source address is taken and the FIB is not asked.
        if (!fl4->flowi4_oif && (is_multicast(fl4->daddr) || is_lbcast(fl4->daddr))) {
            dev_out = __ip_dev_find(n, fl4->saddr, false);
            if (!dev_out)
                return -ENETUNREACH;
            fl4->flowi4_oif = dev_out->ifindex;
            goto make_route;
        }
        // The source must be an address of this host unless the flow carries FLOWI_FLAG_ANYSRC,
        // which raw_sendmsg sets for caller-built headers.
        if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && !__ip_dev_find(n, fl4->saddr, false))
            return -ENETUNREACH;
    }
    if (fl4->flowi4_oif) {
        dev_out = __dev_get_by_index(n, fl4->flowi4_oif);
        if (!dev_out)
            return -ENODEV;
        if (!(dev_out->flags & IFF_UP) || !__in_dev_get_rcu(dev_out))
            return -ENETUNREACH;
        // Here the named device settles the matter and the FIB is skipped. IGMP leaves this way
        // even with no destination, which the checks after make_route then refuse with -EINVAL.
        if (is_local_multicast(fl4->daddr) || is_lbcast(fl4->daddr) || fl4->flowi4_proto == 2 /* IGMP */) {
            if (!fl4->saddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
            goto make_route;
        }
        // Only a group or missing destination gets its source here. For a unicast one the route
        // found below may have a preferred source, so the choice waits.
        if (!fl4->saddr) {
            if (is_multicast(fl4->daddr))
                fl4->saddr = inet_select_addr(dev_out, 0, fl4->flowi4_scope);
            else if (!fl4->daddr)
                fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
        }
    }
    if (!fl4->daddr) {
        fl4->daddr = fl4->saddr;
        if (!fl4->daddr)
            fl4->daddr = fl4->saddr = kLoopback;
        dev_out = n->loopback_dev;
        fl4->flowi4_oif = dev_out ? dev_out->ifindex : 1;
        o->res.type = RTN_LOCAL;
        o->flags |= RTCF_LOCAL_FLAG;
        goto make_route;
    }
    {
        // The extra braces keep err out of scope at make_route, since C++ forbids a goto into the
        // scope of an initialised variable that it skips.
        int err = fib_lookup(n, fl4, &o->res, 0);
        if (err) {
            // Cleared so that nothing is read as a match: inet_rtm_getroute reports the main table
            // on a null table and no gateway on a null fi.
            o->res.fi = nullptr;
            o->res.table = nullptr;
            if (fl4->flowi4_oif && dev_out) {
                // Taken as on-link through the interface asked for.
                if (!fl4->saddr)
                    fl4->saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
                o->res.type = RTN_UNICAST;
                goto make_route;
            }
            o->error = err;
            return err;
        }
    }
    // Traffic to one of our own addresses goes through the loop-back device, whatever device was
    // asked for. Without a preferred source, the destination address serves as the source too.
    if (o->res.type == RTN_LOCAL) {
        if (!fl4->saddr)
            fl4->saddr = o->res.fi && o->res.fi->fib_prefsrc ? o->res.fi->fib_prefsrc : fl4->daddr;
        dev_out = n->loopback_dev;
        fl4->flowi4_oif = dev_out ? dev_out->ifindex : 1;
        o->flags |= RTCF_LOCAL_FLAG;
        goto make_route;
    }
    // A route with a nexthop object lets that object choose; one with several plain next hops goes
    // through fib_select_multipath. A single next hop stays as the lookup left it. The mask keeps
    // 31 bits, so the cast to int cannot go negative.
    if (o->res.fi && o->res.fi->fib_nhs > 1 && !o->res.fi->nh)
        fib_select_multipath(&o->res, (int)(fib_multipath_hash_flow(n, fl4) & 0x7fffffff));
    else if (o->res.fi && o->res.fi->nh)
        o->res.nhc = nexthop_select_path(o->res.fi->nh, (int)(fib_multipath_hash_flow(n, fl4) & 0x7fffffff));
    if (!o->res.nhc || !o->res.nhc->nh_dev)
        return -ENETUNREACH;
    dev_out = o->res.nhc->nh_dev;
    fl4->flowi4_oif = dev_out->ifindex;
    // The source comes last because it can depend on which next hop was selected.
    if (!fl4->saddr)
        fl4->saddr = result_prefsrc(&o->res);

make_route:
    (void)orig_oif;
    if (!dev_out)
        return -ENETUNREACH;
    in_device *in_dev = __in_dev_get_rcu(dev_out);
    if (!in_dev)
        return -EINVAL;
    // A 127.x source may leave only through the loop-back device, or through one whose
    // route_localnet setting allows it.
    if (is_loopback(fl4->saddr) && !(dev_out->flags & IFF_LOOPBACK) && !route_localnet(in_dev))
        return -EINVAL;
    if (is_lbcast(fl4->daddr)) {
        o->res.type = RTN_BROADCAST;
        o->res.fi = nullptr;
        o->flags |= RTCF_BROADCAST_FLAG | RTCF_LOCAL_FLAG;
    } else if (is_multicast(fl4->daddr)) {
        o->res.type = RTN_MULTICAST;
        o->flags |= RTCF_MULTICAST_FLAG;
        if (o->res.prefixlen < 4)
            o->res.fi = nullptr;
    } else if (!fl4->daddr) {
        return -EINVAL;
    }
    if (dev_out->flags & IFF_LOOPBACK)
        o->flags |= RTCF_LOCAL_FLAG;
    o->dev = dev_out;
    return 0;
}

namespace {

void log_martian_source(net_device *dev, u32 daddr, u32 saddr)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    // Each call is counted, but printed only if the device logs martians. The rate limit is asked
    // last, so devices with logging off do not use it up.
    rt_cache_stat.in_martian_src++;
    if (in_dev && IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
        printk(KERN_WARNING "IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
}

void log_martian_destination(net_device *dev, u32 daddr, u32 saddr)
{
    in_device *in_dev = __in_dev_get_rcu(dev);
    rt_cache_stat.in_martian_dst++;
    if (in_dev && IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
        printk(KERN_WARNING "IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
}

} // namespace

// Returns 0 for an acceptable source, -EINVAL for one that is unusable, and -EXDEV when there is
// no route back or it leaves through another device. route_input_resolve turns any negative result
// into -EINVAL.
int fib_validate_source_res(net *n, u32 src, u32 dst, u8 tos, int oif, net_device *dev, bool *on_link)
{
    in_device *idev = __in_dev_get_rcu(dev);
    *on_link = false;
    if (!idev)
        return -EINVAL;
    bool accept_local = IN_DEV_ACCEPT_LOCAL(idev), rpf = IN_DEV_RPFILTER(idev) != 0;
    if (!rpf) {
        // Without reverse-path filtering only a local source is refused.
        if (!accept_local && inet_addr_type(n, src) == RTN_LOCAL)
            return -EINVAL;
        return 0;
    }
    flowi4 fl = {};
    // The lookup runs backwards, with the packet's source as destination, to ask how a reply would
    // leave. A packet that came in on device 2 passes when the route to its sender also goes out
    // of device 2.
    fl.daddr = src;
    fl.saddr = dst;
    fl.flowi4_tos = tos;
    fl.flowi4_iif = oif ? oif : 1;
    fl.flowi4_scope = RT_SCOPE_UNIVERSE;
    fib_result res = {};
    if (fib_lookup(n, &fl, &res, 0))
        return -EXDEV;
    // A source that resolves to a broadcast or other special route is refused. One of our own
    // addresses gets past this test only with accept_local.
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local))
        return -EINVAL;
    if (res.nhc && res.nhc->nh_dev == dev) {
        *on_link = res.nhc->nh_scope >= RT_SCOPE_HOST;
        return 0;
    }
    return -EXDEV;
}

// Failure has two forms. A negative return refuses the packet; a return of 0 with o->error set and
// type RTN_UNREACHABLE is a result that carries an error. Callers must look at both, as
// inet_rtm_getroute does.
int route_input_resolve(net *n, u32 daddr, u32 saddr, u8 tos, net_device *dev, bool is_ipv4, rt_in *o)
{
    memset(o, 0, sizeof *o);
    in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return -EINVAL;
    if (is_multicast(saddr) || is_lbcast(saddr)) {
        log_martian_source(dev, daddr, saddr);
        return -EINVAL;
    }
    if (is_lbcast(daddr) || (!saddr && !daddr))
        goto brd_input;
    if (is_zeronet(saddr)) {
        log_martian_source(dev, daddr, saddr);
        return -EINVAL;
    }
    if (is_zeronet(daddr)) {
        log_martian_destination(dev, daddr, saddr);
        return -EINVAL;
    }
    // 127.x addresses are not expected from a device, as destination here or as source below,
    // unless its route_localnet setting allows them.
    if (is_loopback(daddr) && !route_localnet(in_dev)) {
        log_martian_destination(dev, daddr, saddr);
        return -EINVAL;
    }
    if (is_loopback(saddr) && !route_localnet(in_dev)) {
        log_martian_source(dev, daddr, saddr);
        return -EINVAL;
    }
    {
        flowi4 fl = {};
        fl.flowi4_iif = dev->ifindex;
        fl.daddr = daddr;
        fl.saddr = saddr;
        fl.flowi4_tos = (u8)(tos & IPTOS_RT_MASK);
        fl.flowi4_scope = RT_SCOPE_UNIVERSE;
        o->fl = fl;
        int err = fib_lookup(n, &fl, &o->res, 0);
        if (err) {
            o->res.fi = nullptr;
            o->res.table = nullptr;
            // A plain miss depends on the device: -ENETUNREACH if it forwards, -EHOSTUNREACH if
            // not. Any other lookup error replaces that, so -EACCES is kept as -EACCES.
            o->error = dev_forwards(in_dev) ? -ENETUNREACH : -EHOSTUNREACH;
            if (err != -EAGAIN && err != -ENETUNREACH)
                o->error = err;
            rt_cache_stat.in_no_route++;
            o->res.type = RTN_UNREACHABLE;
            o->local = true;
            return 0;
        }
    }
    if (o->res.type == RTN_BROADCAST) {
        // A subnet broadcast is delivered here unless the device forwards broadcasts. The jump
        // also passes over the dev_forwards test below.
        if (dev_bc_forwards(in_dev))
            goto make_forward;
        goto brd_input;
    }
    if (o->res.type == RTN_LOCAL) {
        // What the loop-back device carries was sent here: no reverse path to check.
        bool on_link;
        int err = (dev->flags & IFF_LOOPBACK) ? 0 : fib_validate_source_res(n, saddr, daddr, tos, 0, dev, &on_link);
        if (err < 0) {
            log_martian_source(dev, daddr, saddr);
            return -EINVAL;
        }
        o->local = true;
        return 0;
    }
    // A packet for another host is no martian on a device that does not forward; it ends as an
    // unreachable result with a return of 0.
    if (!dev_forwards(in_dev)) {
        o->error = -EHOSTUNREACH;
        rt_cache_stat.in_no_route++;
        o->res.type = RTN_UNREACHABLE;
        o->local = true;
        return 0;
    }
    // Broadcast and local results have left by now, so anything but unicast cannot be forwarded.
    if (o->res.type != RTN_UNICAST) {
        log_martian_destination(dev, daddr, saddr);
        return -EINVAL;
    }
make_forward : {
    if (o->res.fi && o->res.fi->fib_nhs > 1 && !o->res.fi->nh)
        fib_select_multipath(&o->res, (int)(fib_multipath_hash_flow(n, &o->fl) & 0x7fffffff));
    else if (o->res.fi && o->res.fi->nh)
        o->res.nhc = nexthop_select_path(o->res.fi->nh, (int)(fib_multipath_hash_flow(n, &o->fl) & 0x7fffffff));
    if (!o->res.nhc || !o->res.nhc->nh_dev || !__in_dev_get_rcu(o->res.nhc->nh_dev)) {
        if (net_ratelimit())
            printk(KERN_CRIT "IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }
    bool on_link;
    // The source check follows the next hop choice because the reverse lookup takes the chosen
    // hop's nh_oif.
    int err = fib_validate_source_res(n, saddr, daddr, tos, o->res.nhc->nh_oif, dev, &on_link);
    if (err < 0) {
        log_martian_source(dev, daddr, saddr);
        return -EINVAL;
    }
    o->forward = true;
    o->dev_out = o->res.nhc->nh_dev;
    return 0;
}
brd_input:
    if (!is_ipv4)
        return -EINVAL;
    // A 0.x source has no route back that could be checked, so only other sources go through the
    // reverse lookup.
    if (!is_zeronet(saddr)) {
        bool on_link;
        if (fib_validate_source_res(n, saddr, 0, tos, 0, dev, &on_link) < 0) {
            log_martian_source(dev, daddr, saddr);
            return -EINVAL;
        }
    }
    o->res.type = RTN_BROADCAST;
    // Local broadcast delivery uses no route entry. A route get with RTM_F_FIB_MATCH therefore
    // finds no fi here and answers "No route found".
    o->res.fi = nullptr;
    o->local = true;
    rt_cache_stat.in_brd++;
    return 0;
}

// A fixed flow hash (layer 3) for multipath choices.
u32 fib_multipath_hash_flow(net *n, const flowi4 *fl4)
{
    (void)n;
    // Only the two addresses are hashed, so all flows from one host to another take the same path,
    // whatever their ports. The order counts: swapping source and destination generally gives
    // another value.
    u32 a = fl4->saddr, b = fl4->daddr, c = 0;
    // Two-word mixing of the addresses.
    a += 0xdeadbeefu;
    b += 0xdeadbeefu;
    c ^= b;
    // Each pair of shifts is a rotation, as 14 + 18 = 32, so no bits are lost before the
    // subtraction.
    c -= (b << 14) | (b >> 18);
    a ^= c;
    a -= (c << 11) | (c >> 21);
    b ^= a;
    b -= (a << 25) | (a >> 7);
    c ^= b;
    c -= (b << 16) | (b >> 16);
    // Dropping the lowest bit leaves 31 bits, which fit a non-negative int.
    return c >> 1;
}

// ---- route get ----

namespace {

// The entries with a type are the attributes inet_rtm_getroute reads. A new one needs its type
// here, a case in the strict switch of valid_getroute_req and a read in the handler.
const nla_policy rtm_get_policy[RTA_MAX + 1] = {
    [RTA_UNSPEC] = {},
    [RTA_DST] = {NLA_U32, 0, 0, {}},
    [RTA_SRC] = {NLA_U32, 0, 0, {}},
    [RTA_IIF] = {NLA_U32, 0, 0, {}},
    [RTA_OIF] = {NLA_U32, 0, 0, {}},
    [RTA_GATEWAY] = {},
    [RTA_PRIORITY] = {},
    [RTA_PREFSRC] = {},
    [RTA_METRICS] = {},
    [RTA_MULTIPATH] = {},
    [RTA_PROTOINFO] = {},
    [RTA_FLOW] = {},
    [RTA_CACHEINFO] = {},
    [RTA_SESSION] = {},
    [RTA_MP_ALGO] = {},
    [RTA_TABLE] = {},
    [RTA_MARK] = {NLA_U32, 0, 0, {}},
    [RTA_MFC_STATS] = {},
    [RTA_VIA] = {},
    [RTA_NEWDST] = {},
    [RTA_PREF] = {},
    [RTA_ENCAP_TYPE] = {},
    [RTA_ENCAP] = {},
    [RTA_EXPIRES] = {},
    [RTA_PAD] = {},
    [RTA_UID] = {NLA_U32, 0, 0, {}},
    [RTA_TTL_PROPAGATE] = {},
    [RTA_IP_PROTO] = {NLA_U8, 0, 0, {}},
    [RTA_SPORT] = {NLA_U16, 0, 0, {}},
    [RTA_DPORT] = {NLA_U16, 0, 0, {}},
    [RTA_NH_ID] = {},
};

int valid_getroute_req(sk_buff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack, bool strict)
{
    // Checked before anything else, because the code below and the caller read the rtmsg without
    // testing its length again.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for route get request");
        return -EINVAL;
    }
    int hdrlen = (int)NLMSG_ALIGN(sizeof(rtmsg));
    const nlattr *head = (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen);
    // Without strict checking the header fields are not examined and the attributes are parsed
    // liberally, so the checks below bind only senders that asked for them.
    if (!strict)
        return __nla_parse(tb, RTA_MAX, head, nlmsg_len(nlh) - hdrlen, rtm_get_policy, NLV_LIBERAL, extack);
    const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
    // The query is about single addresses, so a prefix length is 0 or 32. Table, protocol, scope
    // and type must be zero in the request.
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
        rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for route get request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH)) {
        NL_SET_ERR_MSG(extack, "ipv4: Unsupported rtm_flags for route get request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, RTA_MAX, head, nlmsg_len(nlh) - hdrlen, rtm_get_policy, NLV_STRICT, extack);
    if (err)
        return err;
    // An address attribute needs its prefix length in the header: RTA_DST with rtm_dst_len 0 is
    // refused.
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        NL_SET_ERR_MSG(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    // In strict mode an attribute that would have no effect is an error instead of being ignored
    // silently.
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_IIF:
        case RTA_OIF:
        case RTA_SRC:
        case RTA_DST:
        case RTA_IP_PROTO:
        case RTA_SPORT:
        case RTA_DPORT:
        case RTA_MARK:
        case RTA_UID:
            break;
        default:
            NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in route get request");
            return -EINVAL;
        }
    }
    (void)skb;
    return 0;
}

int fill_route(sk_buff *skb, u32 portid, u32 seq, u32 dst, u32 src, const flowi4 *fl4, u32 type, u32 tb_id,
               net_device *dev, u32 gw, unsigned int rtflags, int iif, u32 mtu, int error, u32 uid)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), 0);
    if (!nlh)
        return -EMSGSIZE;
    rtmsg *r = (rtmsg *)nlmsg_data(nlh);
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = src ? 32 : 0;
    r->rtm_tos = fl4->flowi4_tos;
    // The header field has 8 bits. Table 254 fits; table 1000 is shown as RT_TABLE_COMPAT, and its
    // real number is in RTA_TABLE.
    r->rtm_table = (u8)(tb_id < 256 ? tb_id : RT_TABLE_COMPAT);
    r->rtm_type = (u8)type;
    r->rtm_scope = RT_SCOPE_UNIVERSE;
    r->rtm_protocol = RTPROT_UNSPEC;
    // Only the flags above the low 16 bits are passed on. RTM_F_CLONED marks the reply as a
    // resolved result, not a table entry.
    r->rtm_flags = (rtflags & ~0xffffu) | RTM_F_CLONED;
    rta_cacheinfo ci = {};
    ci.rta_error = (u32)error;
    // The chain stops at the first attribute that does not fit. Optional values are left out when
    // zero, and the preferred source is given only for output queries, where iif is 0.
    if (nla_put_u32(skb, RTA_TABLE, tb_id) || nla_put_u32(skb, RTA_DST, dst) || (src && nla_put_u32(skb, RTA_SRC, src)) ||
        (dev && nla_put_u32(skb, RTA_OIF, (u32)dev->ifindex)) ||
        (!iif && fl4->saddr && nla_put_u32(skb, RTA_PREFSRC, fl4->saddr)) ||
        (gw && nla_put_u32(skb, RTA_GATEWAY, gw)) || (iif && nla_put_u32(skb, RTA_IIF, (u32)iif)) ||
        nla_put_u32(skb, RTA_UID, uid) || (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark)))
        goto fail;
    if (mtu) {
        nlattr *mx = nla_nest_start(skb, RTA_METRICS);
        if (!mx || nla_put_u32(skb, RTAX_MTU, mtu))
            goto fail;
        nla_nest_end(skb, mx);
    }
    if (nla_put(skb, RTA_CACHEINFO, sizeof ci, &ci))
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Takes the half-written message out of the buffer again, so the caller never sees a partial
    // reply.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

} // namespace

int inet_rtm_getroute(sk_buff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(in_skb);
    nlattr *tb[RTA_MAX + 1];
    bool strict = NETLINK_CB(in_skb)->strict_check;
    int err = valid_getroute_req(in_skb, nlh, tb, extack, strict);
    if (err < 0)
        return err;
    const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
    // A missing attribute becomes 0, which the resolve functions read as "not given".
    u32 src = tb[RTA_SRC] ? nla_get_u32(tb[RTA_SRC]) : 0;
    u32 dst = tb[RTA_DST] ? nla_get_u32(tb[RTA_DST]) : 0;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    // The caller's own uid stands in for a missing one only on output queries. A simulated
    // arriving packet has no sending user, so it gets the all-ones value.
    u32 uid = tb[RTA_UID] ? nla_get_u32(tb[RTA_UID]) : (iif ? 0xffffffffu : (u32)current_uid());
    flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    // The mask clears bit 0, the bit route_output_resolve reads as a wish for on-link scope, so a
    // query sent through here always looks up with universe scope.
    fl4.flowi4_tos = rtm->rtm_tos & 0x1e; // the TOS field without ECN
    fl4.flowi4_oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    fl4.flowi4_mark = mark;
    fl4.flowi4_uid = uid;
    if (tb[RTA_IP_PROTO])
        fl4.flowi4_proto = nla_get_u8(tb[RTA_IP_PROTO]);
    if (tb[RTA_SPORT])
        fl4.fl4_sport = nla_get_u16(tb[RTA_SPORT]);
    if (tb[RTA_DPORT])
        fl4.fl4_dport = nla_get_u16(tb[RTA_DPORT]);

    // The device, fib_info and next hop found below are used until the reply is written, so the
    // read lock spans it all. Each early return up to the unlock must release it.
    rcu_read_lock();
    u32 type, tb_id = RT_TABLE_MAIN, gw = 0;
    net_device *dev = nullptr;
    unsigned int flags = 0;
    int error = 0;
    fib_result res = {};
    if (iif) {
        net_device *idev = __dev_get_by_index(n, iif);
        if (!idev) {
            rcu_read_unlock();
            NL_SET_ERR_MSG(extack, "ipv4: Invalid iif");
            return -ENODEV;
        }
        rt_in in;
        err = route_input_resolve(n, dst, src, rtm->rtm_tos, idev, true, &in);
        // An unreachable result comes back as 0 with in.error set; merging the two makes the
        // requester get the error in place of a route.
        if (!err && in.error)
            err = in.error;
        if (err) {
            rcu_read_unlock();
            return err;
        }
        res = in.res;
        type = in.res.type;
        // A forwarded packet is shown with the device it would leave by, a local one with the
        // device it came in on.
        dev = in.forward ? in.dev_out : idev;
        if (in.forward && in.res.nhc)
            gw = in.res.nhc->nh_gw4;
        if (in.local)
            flags |= RTCF_LOCAL_FLAG;
        fl4.flowi4_tos = (u8)(rtm->rtm_tos & IPTOS_RT_MASK);
    } else {
        rt_out out;
        err = route_output_resolve(n, &fl4, &out);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        res = out.res;
        type = out.res.type;
        dev = out.dev;
        flags = out.flags;
        // A gateway makes sense only for a unicast result that still has its fib_info. On-link
        // fallbacks and broadcasts have had fi cleared, so gw stays 0 for them.
        if (out.res.nhc && out.res.fi && out.res.type == RTN_UNICAST) {
            // A redirect's gateway for this destination goes before the route's.
            u32 learned = route_learned_gateway(out.res.nhc, dst);
            gw = learned ? learned : out.res.nhc->nh_gw4;
        }
        (void)error;
    }
    // Without a table from the lookup, the reply names RT_TABLE_MAIN, set above.
    if (res.table)
        tb_id = res.table->tb_id;
    sk_buff *skb = nlmsg_new(512, GFP_KERNEL);
    if (!skb) {
        rcu_read_unlock();
        return -ENOBUFS;
    }
    // With this flag the reply is the table entry that matched, with its own prefix; otherwise
    // fill_route describes the one destination as a /32. An entry can be shown only if fi survived
    // the resolve step.
    if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
        if (!res.fi) {
            rcu_read_unlock();
            kfree_skb(skb);
            NL_SET_ERR_MSG(extack, "ipv4: No route found");
            return -EHOSTUNREACH;
        }
        err = fib_dump_info(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWROUTE, tb_id, res.type, res.prefix,
                            res.prefixlen, fl4.flowi4_tos, res.fi, 0);
    } else {
        err = fill_route(skb, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, dst, src, &fl4, type, tb_id, dev, gw,
                         flags, iif, route_learned_mtu(n, dst, res.nhc), 0, uid);
    }
    rcu_read_unlock();
    // The buffer is still ours when filling fails. After rtnl_unicast it is not touched again, and
    // a positive result from there is reported as 0.
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    err = rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
    return err < 0 ? err : 0;
}

