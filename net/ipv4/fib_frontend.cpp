// The IPv4 routing tables of a name space: the table hash (local 255,
// main 254, default 253 and numbered ones), route-information records
// shared by identical routes, the routing-netlink route requests and
// dumps, the routes the kernel installs for each address, the device
// events that take routes away, and the /proc/net texts.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/kernel.h>
#include <kavro/net/fib_rules.h>
#include <kavro/net/ip_fib.h>
#include <kavro/net/nexthop.h>
#include <kavro/net/route_core.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

#include "../core/rtnl_internal.h"

// Turns netlink requests, address changes and device events into entries of per-name-space route
// tables, and answers lookups from them. A change arrives as a fib_config, filled by
// rtm_to_fib_config or fib_magic; fib_create_info checks it and returns a new or shared fib_info,
// and fib_table_insert puts that into a table, notifies listeners and flushes the cache through
// this hook. Deletion goes through match_delete and sends its message before the record is
// released. The tables and the record hash live in netns_fib, reached through net_fib, so
// fib_start must register the per-name-space data before handlers can run.
void (*fib_cache_flush_hook)(net *n);

namespace {

unsigned int fib_net_id;

constexpr u32 kLimitedBroadcast = 0xffffffffu;

// Addresses are held in network order on a little-endian machine, so the first octet is the lowest
// byte, and the masks here and in the next test look reversed.
bool ipv4_is_zeronet(u32 a) { return (a & 0x000000ffu) == 0; }           // 0.0.0.0/8 (network order)
// First octets 224 to 239 match: 239 is 0xef and 0xef & 0xf0 is 0xe0, while 240 is 0xf0 and does
// not.
bool ipv4_is_multicast(u32 a) { return (a & 0x000000f0u) == 0x000000e0u; } // 224.0.0.0/4
bool ipv4_is_lbcast(u32 a) { return a == kLimitedBroadcast; }

void flush_cache(net *n)
{
    if (fib_cache_flush_hook)
        fib_cache_flush_hook(n);
}

// The mask replaces a modulo and needs FIB_TABLE_HASHSZ to be a power of two. Different ids can
// share a bucket, so a search must still compare tb_id.
u32 table_hash(u32 id) { return id & (FIB_TABLE_HASHSZ - 1); }

} // namespace

// The slot number comes from fib_net_id, which registering fib_net_ops fills in; before that the
// lookup has no meaningful slot to read.
netns_fib *net_fib(const net *n) { return (netns_fib *)net_generic(n, fib_net_id); }

fib_table *fib_get_table(net *n, u32 id)
{
    netns_fib *f = net_fib(n);
    if (!f)
        return nullptr;
    // Id 0 stands for "not given" and means the main table, here and in fib_new_table, so a
    // request that names no table reads and writes the same one.
    if (!id)
        id = RT_TABLE_MAIN;
    fib_table *tb;
    hlist_for_each_entry_rcu(tb, &f->tables[table_hash(id)], tb_hlist)
        if (tb->tb_id == id)
            return tb;
    return nullptr;
}

fib_table *fib_new_table(net *n, u32 id)
{
    if (!id)
        id = RT_TABLE_MAIN;
    // Looking first makes the call repeatable: an id has one table per name space, and callers
    // such as fib_magic can ask for it before each insertion.
    fib_table *tb = fib_get_table(n, id);
    if (tb)
        return tb;
    netns_fib *f = net_fib(n);
    if (!f)
        return nullptr;
    tb = fib_trie_table(id);
    if (!tb)
        return nullptr;
    if (id == RT_TABLE_LOCAL)
        f->local = tb;
    else if (id == RT_TABLE_MAIN)
        f->main = tb;
    // The table is linked last, when it is fully set up, because RCU readers in fib_get_table may
    // see it as soon as it is in the list.
    hlist_add_head_rcu(&tb->tb_hlist, &f->tables[table_hash(id)]);
    return tb;
}

int fib_lookup(net *n, const flowi4 *flp, fib_result *res, unsigned int flags)
{
    netns_fib *f = net_fib(n);
    if (!f)
        return -ENETUNREACH;
    if (f->has_custom_rules)
        return fib4_rules_lookup(n, flp, res, flags);
    // Without rules of its own the name space looks in local, main and
    // default, as the three default rules would.
    static const u32 order[] = {RT_TABLE_LOCAL, RT_TABLE_MAIN, RT_TABLE_DEFAULT};
    for (u32 id : order) {
        fib_table *tb = fib_get_table(n, id);
        if (!tb)
            continue;
        // -EAGAIN means that this table has no answer, and it alone moves the search to the next
        // table. Success or another error ends it, so an address found in the local table is never
        // looked up in main.
        int err = fib_table_lookup(tb, flp, res, (int)flags | FIB_LOOKUP_NOREF);
        if (err != -EAGAIN)
            return err;
    }
    return -ENETUNREACH;
}

unsigned int inet_addr_type_table(net *n, u32 addr, u32 tb_id)
{
    // These classes follow from the address itself, so they are settled before a table is
    // consulted, and no route can change them.
    if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    fib_table *tb = fib_get_table(n, tb_id ? tb_id : RT_TABLE_LOCAL);
    // An address without a route in the table counts as unicast. With the local table this gives
    // the useful reading "not one of ours": RTN_LOCAL comes back just for addresses with a local
    // route, which is what the prefsrc check in fib_create_info relies on.
    unsigned int ret = RTN_UNICAST;
    if (tb) {
        flowi4 fl = {};
        fl.daddr = addr;
        fib_result res = {};
        rcu_read_lock();
        if (!fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF))
            ret = res.type;
        rcu_read_unlock();
    }
    return ret;
}

unsigned int inet_addr_type(net *n, u32 addr) { return inet_addr_type_table(n, addr, RT_TABLE_LOCAL); }

unsigned int inet_dev_addr_type(net *n, const net_device *dev, u32 addr)
{
    (void)dev; // no layer-3 domains: every device uses the local table
    return inet_addr_type_table(n, addr, RT_TABLE_LOCAL);
}

unsigned int inet_addr_type_dev_table(net *n, const net_device *dev, u32 addr)
{
    return inet_dev_addr_type(n, dev, addr);
}

// ---- route-information records ----

namespace {

u32 info_hash(const fib_info *fi)
{
    // Each field mixed in here is also compared by same_info, so equal records always land in the
    // same bucket. The two shifts fold the high bits down before the mask keeps the low ones;
    // FIB_INFO_HASHSZ has to be a power of two.
    u32 h = fi->fib_nhs ^ fi->fib_protocol ^ fi->fib_scope ^ fi->fib_prefsrc ^ fi->fib_priority;
    for (int i = 0; i < fi->fib_nhs; i++)
        h ^= (u32)fi->nhv[i].nh_oif;
    h ^= h >> 16;
    h ^= h >> 8;
    return h & (FIB_INFO_HASHSZ - 1);
}

bool same_metrics(const dst_metrics *a, const dst_metrics *b)
{
    return a == b || !memcmp(a->metrics, b->metrics, sizeof a->metrics);
}

bool same_info(const fib_info *a, const fib_info *b)
{
    // The bits in RTNH_COMPARE_MASK are left out of the comparison, here and for each next hop. A
    // dead record never matches, so a new route cannot be attached to one that is being taken
    // away.
    if (a->fib_nhs != b->fib_nhs || a->fib_protocol != b->fib_protocol || a->fib_scope != b->fib_scope ||
        a->fib_prefsrc != b->fib_prefsrc || a->fib_priority != b->fib_priority || a->fib_type != b->fib_type ||
        a->fib_tb_id != b->fib_tb_id || a->nh != b->nh || (a->fib_flags ^ b->fib_flags) & ~RTNH_COMPARE_MASK ||
        !same_metrics(a->fib_metrics, b->fib_metrics) || a->fib_dead || b->fib_dead)
        return false;
    for (int i = 0; i < a->fib_nhs; i++) {
        const fib_nh &x = a->nhv[i], &y = b->nhv[i];
        if (x.nh_oif != y.nh_oif || x.nh_gw4 != y.nh_gw4 || x.nh_scope != y.nh_scope ||
            x.nh_weight != y.nh_weight || x.nh_tclassid != y.nh_tclassid ||
            ((x.nh_flags ^ y.nh_flags) & ~RTNH_COMPARE_MASK))
            return false;
    }
    return true;
}

void release_info(fib_info *fi)
{
    // A record that failed its checks, or turned out to be a duplicate, was never hashed. The test
    // keeps such a record from lowering info_cnt, which was not raised for it.
    if (!hlist_unhashed(&fi->fib_hash)) {
        hlist_del_init_rcu(&fi->fib_hash);
        netns_fib *f = net_fib(fi->fib_net);
        if (f)
            f->info_cnt--;
    }
    if (fi->nh)
        nexthop_put(fi->nh);
    fi->nh = nullptr;
    for (int i = 0; i < fi->fib_nhs; i++)
        fib_nexthop_exceptions_free(&fi->nhv[i]);
}

// Fills a next hop from the request and checks it: a gateway must be
// reachable through a unicast (or local) route, a device must exist and,
// for a link route, be up.
int fib_check_nh(net *n, fib_config *cfg, fib_nh *nh, netlink_ext_ack *extack)
{
    if (nh->nh_gw4) {
        // Scope numbers grow as the reach shrinks: 0 is universe, 253 link, 254 host. A
        // destination on the link or on this host is reached directly, so a gateway makes sense
        // just for scopes below 253.
        if (cfg->fc_scope >= RT_SCOPE_LINK) {
            NL_SET_ERR_MSG(extack, "Nexthop has invalid scope");
            return -EINVAL;
        }
        // With the onlink flag the caller vouches that the gateway is on the device's link, so no
        // route to it is looked up. The device must then be named explicitly, since no lookup can
        // supply it.
        if (nh->nh_flags & RTNH_F_ONLINK) {
            net_device *dev = __dev_get_by_index(n, nh->nh_oif);
            if (!nh->nh_oif || !dev) {
                NL_SET_ERR_MSG(extack, "Nexthop device required for onlink");
                return -ENODEV;
            }
            if (!(dev->flags & IFF_UP)) {
                NL_SET_ERR_MSG(extack, "Nexthop device is not up");
                return -ENETDOWN;
            }
            if (inet_addr_type(n, nh->nh_gw4) != RTN_UNICAST) {
                NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
                return -EINVAL;
            }
            nh->nh_dev = dev;
            nh->nh_scope = RT_SCOPE_LINK;
            if (!netif_carrier_ok(dev))
                nh->nh_flags |= RTNH_F_LINKDOWN;
            return 0;
        }
        flowi4 fl = {};
        fl.daddr = nh->nh_gw4;
        // The gateway itself has to be reachable at link scope or narrower. For a universe route,
        // fc_scope + 1 is 1, which is below 253, so the lookup asks for 253.
        fl.flowi4_scope = (u8)(cfg->fc_scope + 1 > RT_SCOPE_LINK ? cfg->fc_scope + 1 : RT_SCOPE_LINK);
        fl.flowi4_oif = nh->nh_oif;
        fib_result res = {};
        // The table the route is meant for is asked first, and the ordinary lookup is the
        // fallback. Starting from -EAGAIN sends a route with no table, or with a table that does
        // not exist, straight to the fallback.
        fib_table *tb = cfg->fc_table ? fib_get_table(n, cfg->fc_table) : nullptr;
        int err = tb ? fib_table_lookup(tb, &fl, &res, FIB_LOOKUP_NOREF) : -EAGAIN;
        if (err)
            err = fib_lookup(n, &fl, &res, FIB_LOOKUP_IGNORE_LINKSTATE);
        if (err || (res.type != RTN_UNICAST && res.type != RTN_LOCAL) || !res.nhc || !res.nhc->nh_dev) {
            NL_SET_ERR_MSG(extack, "Nexthop has invalid gateway");
            // -EAGAIN is a signal between lookups, not an answer for a user, so it is turned into
            // -EINVAL. The same value covers a route that was found but has an unsuitable type or
            // no device.
            return err && err != -EAGAIN ? err : -EINVAL;
        }
        net_device *dev = res.nhc->nh_dev;
        if (!(dev->flags & IFF_UP)) {
            NL_SET_ERR_MSG(extack, "Nexthop device is not up");
            return -ENETDOWN;
        }
        nh->nh_dev = dev;
        // The device found through the gateway is written back. A route given with a gateway alone
        // has nh_oif 0 until this point, and info_hash and same_info later depend on the filled-in
        // value.
        nh->nh_oif = dev->ifindex;
        nh->nh_scope = res.scope;
        if (!netif_carrier_ok(dev))
            nh->nh_flags |= RTNH_F_LINKDOWN;
        return 0;
    }
    // Both flags describe a gateway, so they are refused on a next hop that has none.
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        NL_SET_ERR_MSG(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
        return -EINVAL;
    }
    net_device *dev = __dev_get_by_index(n, nh->nh_oif);
    if (!dev) {
        NL_SET_ERR_MSG(extack, "No egress device for nexthop gateway");
        return -ENODEV;
    }
    // Host scope is exempt so that the local route of an address can be installed while its device
    // is still down; fib_add_ifaddr counts on this.
    if (!(dev->flags & IFF_UP) && cfg->fc_scope != RT_SCOPE_HOST) {
        NL_SET_ERR_MSG(extack, "Device for nexthop is not up");
        return -ENETDOWN;
    }
    nh->nh_dev = dev;
    nh->nh_scope = RT_SCOPE_HOST;
    if (!netif_carrier_ok(dev))
        nh->nh_flags |= RTNH_F_LINKDOWN;
    return 0;
}

// Counts the paths of RTA_MULTIPATH (0 when malformed).
int count_paths(const void *mp, int len)
{
    int n = 0;
    const u8 *p = (const u8 *)mp;
    while (len >= (int)sizeof(rtnexthop)) {
        const rtnexthop *rtnh = (const rtnexthop *)p;
        // A length below the header size would let the walk stand still or step into the middle of
        // an entry, and one above len would read past the attribute.
        if (rtnh->rtnh_len < sizeof(rtnexthop) || rtnh->rtnh_len > len)
            return 0;
        n++;
        int step = RTNH_ALIGN(rtnh->rtnh_len);
        p += step;
        len -= step;
    }
    // Aligning the last entry may take len below zero, which is fine: an entry of 14 bytes with 14
    // left steps by 16 and leaves -2. A positive rest is a fragment too short for a header and
    // makes the whole attribute malformed.
    return len > 0 ? 0 : n;
}

int fill_paths(fib_info *fi, const fib_config *cfg, netlink_ext_ack *extack)
{
    const u8 *p = (const u8 *)cfg->fc_mp;
    int len = cfg->fc_mp_len;
    // The loop relies on count_paths having walked the same bytes: fib_nhs is its result, and the
    // entry lengths were checked there, so they are not checked again.
    for (int i = 0; i < fi->fib_nhs; i++) {
        const rtnexthop *rtnh = (const rtnexthop *)p;
        fib_nh *nh = &fi->nhv[i];
        // The low byte of the flags belongs to the path and the upper bits to the route as a
        // whole, so they are joined from two sources. fib_dump_info splits them the same way.
        nh->nh_flags = (cfg->fc_flags & ~0xffu) | rtnh->rtnh_flags;
        nh->nh_oif = rtnh->rtnh_ifindex;
        // The message carries the weight less one, so hops 0 means weight 1 and a weight can never
        // be 0. fib_dump_info subtracts the one again.
        nh->nh_weight = rtnh->rtnh_hops + 1;
        int alen = rtnh->rtnh_len - (int)sizeof(rtnexthop);
        if (alen > 0) {
            nlattr *tb[RTA_MAX + 1];
            int err = __nla_parse(tb, RTA_MAX, (const nlattr *)(rtnh + 1), alen, nullptr, NLV_LIBERAL, extack);
            if (err < 0)
                return err;
            if (tb[RTA_GATEWAY]) {
                if (nla_len(tb[RTA_GATEWAY]) < 4) {
                    NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_GATEWAY");
                    return -EINVAL;
                }
                nh->nh_gw4 = nla_get_u32(tb[RTA_GATEWAY]);
                nh->nh_gw_family = AF_INET;
            }
            if (tb[RTA_VIA]) {
                NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
                return -EINVAL;
            }
            if (tb[RTA_FLOW])
                nh->nh_tclassid = nla_get_u32(tb[RTA_FLOW]);
        }
        int step = RTNH_ALIGN(rtnh->rtnh_len);
        p += step;
        len -= step;
    }
    if (len > 0) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthops");
        return -EINVAL;
    }
    return 0;
}

} // namespace

// Makes (or finds) the record of a route request.
fib_info *fib_create_info(fib_config *cfg, netlink_ext_ack *extack)
{
    net *n = cfg->fc_net;
    // The type is used as an index into fib_props just below, so its range has to be checked
    // first.
    if (cfg->fc_type > RTN_MAX) {
        NL_SET_ERR_MSG(extack, "Invalid route type");
        return (fib_info *)ERR_PTR(-EINVAL);
    }
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
        NL_SET_ERR_MSG(extack, "Invalid scope");
        return (fib_info *)ERR_PTR(-EINVAL);
    }
    nexthop *nho = nullptr;
    int nhs = 1;
    if (cfg->fc_nh_id) {
        if (cfg->fc_mp || cfg->fc_gw4 || cfg->fc_oif) {
            NL_SET_ERR_MSG(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return (fib_info *)ERR_PTR(-EINVAL);
        }
        nho = nexthop_find_by_id(n, cfg->fc_nh_id);
        if (!nho) {
            NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
            return (fib_info *)ERR_PTR(-EINVAL);
        }
        int err = fib_check_nexthop(nho, cfg->fc_scope, extack);
        if (err)
            return (fib_info *)ERR_PTR(err);
        // With a nexthop object the paths live in that object and the record has none of its own.
        // Code that reads nhv must therefore look at fib_nhs or nh first.
        nhs = 0;
    } else if (cfg->fc_mp) {
        nhs = count_paths(cfg->fc_mp, cfg->fc_mp_len);
        if (!nhs) {
            NL_SET_ERR_MSG(extack, "Invalid nexthop configuration - extra data after nexthop");
            return (fib_info *)ERR_PTR(-EINVAL);
        }
    }
    // These types drop or refuse a packet, or pass it on to another lookup, so there is nowhere to
    // send it and a gateway, device or path list would contradict the type.
    bool no_nh_type = cfg->fc_type == RTN_BLACKHOLE || cfg->fc_type == RTN_UNREACHABLE ||
                      cfg->fc_type == RTN_PROHIBIT || cfg->fc_type == RTN_THROW;
    if (no_nh_type && (cfg->fc_gw4 || cfg->fc_oif || cfg->fc_mp)) {
        NL_SET_ERR_MSG(extack, "Gateway, device and multipath can not be specified for this route type");
        return (fib_info *)ERR_PTR(-EINVAL);
    }
    if (cfg->fc_scope == RT_SCOPE_HOST) {
        if (nhs > 1) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
            return (fib_info *)ERR_PTR(-EINVAL);
        }
        if (cfg->fc_gw4) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
            return (fib_info *)ERR_PTR(-EINVAL);
        }
    }
    // This is the first step that may allocate, which is why the checks above can return without
    // cleaning up.
    dst_metrics *mx = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
    if (IS_ERR(mx))
        return (fib_info *)mx;
    // At least one slot is allocated even when nhs is 0, because a route type without a next hop
    // writes to nhv[0] further down, also when the request named a nexthop object.
    fib_info *fi = fib_info_alloc(nhs ? nhs : 1);
    if (!fi) {
        if (mx != &dst_default_metrics)
            kfree(mx);
        return (fib_info *)ERR_PTR(-ENOBUFS);
    }
    INIT_HLIST_NODE(&fi->fib_hash);
    fi->fib_nhs = nhs;
    fi->fib_net = n;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_type = cfg->fc_type;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_tb_id = cfg->fc_table;
    fi->fib_metrics = mx;
    fi->nh = nho;
    // The reference is taken before the steps that can fail, so that dropping the record on an
    // error releases it again through release_info.
    if (nho)
        nexthop_get(nho);
    int err = 0;
    if (cfg->fc_mp) {
        err = fill_paths(fi, cfg, extack);
    } else if (nhs) {
        fib_nh *nh = &fi->nhv[0];
        nh->nh_oif = cfg->fc_oif;
        nh->nh_gw4 = cfg->fc_gw4;
        nh->nh_gw_family = cfg->fc_gw4 ? AF_INET : 0;
        nh->nh_flags = cfg->fc_flags;
        nh->nh_tclassid = cfg->fc_flow;
    }
    if (!err && !no_nh_type && nhs) {
        for (int i = 0; !err && i < nhs; i++)
            err = fib_check_nh(n, cfg, &fi->nhv[i], extack);
    } else if (!err && no_nh_type) {
        fi->nhv[0].nh_scope = RT_SCOPE_NOWHERE;
    }
    // A preferred source must be an address of this host. The exception is the local route of that
    // very address: when it is being added, the table cannot know the address yet. That is why
    // fib_add_ifaddr installs the local route before the others.
    if (!err && fi->fib_prefsrc && !(cfg->fc_type == RTN_LOCAL && fi->fib_prefsrc == cfg->fc_dst) &&
        inet_addr_type_table(n, fi->fib_prefsrc, RT_TABLE_LOCAL) != RTN_LOCAL) {
        NL_SET_ERR_MSG(extack, "Invalid prefsrc address");
        err = -EINVAL;
    }
    if (err) {
        fib_info_put(fi);
        return (fib_info *)ERR_PTR(err);
    }
    fib_rebalance(fi);
    netns_fib *f = net_fib(n);
    fib_info *ofi;
    // The hash covers the device indexes, so it can be computed just after fib_check_nh has filled
    // them in.
    u32 h = info_hash(fi);
    hlist_for_each_entry(ofi, &f->info_hash[h], fib_hash) {
        // Identical routes share one record. The new one is dropped, and the old one gains a
        // reference, so in both cases the caller owns exactly one reference and must put it.
        if (same_info(ofi, fi)) {
            fib_info_put(fi);
            fib_info_hold(ofi);
            return ofi;
        }
    }
    hlist_add_head_rcu(&fi->fib_hash, &f->info_hash[h]);
    f->info_cnt++;
    return fi;
}

dst_metrics *ip_fib_metrics_init(const void *data, int len, netlink_ext_ack *extack)
{
    // Routes without metrics share the static default block. It is not allocated, so code that
    // frees metrics has to compare against it first, as fib_create_info does.
    if (!data || len <= 0)
        return &dst_default_metrics;
    dst_metrics *m = (dst_metrics *)kzalloc(sizeof *m, GFP_KERNEL);
    if (!m)
        return (dst_metrics *)ERR_PTR(-ENOMEM);
    m->refcnt = 1;
    const nlattr *nla = (const nlattr *)data;
    int rem = len;
    bool ecn_ca = false;
    for (; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
        int type = nla_type(nla);
        if (!type)
            continue;
        if (type > RTAX_MAX) {
            NL_SET_ERR_MSG(extack, "Invalid metric type");
            kfree(m);
            return (dst_metrics *)ERR_PTR(-EINVAL);
        }
        u32 val;
        // The algorithm arrives as a name and is stored as a number, 1 for reno and 2 for cubic.
        // put_metrics turns it back into the name, so both places have to know the same numbers.
        if (type == RTAX_CC_ALGO) {
            // The congestion controls this kernel always has.
            if (!nla_strcmp(nla, "reno"))
                val = 1;
            else if (!nla_strcmp(nla, "cubic"))
                val = 2;
            else {
                NL_SET_ERR_MSG(extack, "Unknown tcp congestion algorithm");
                kfree(m);
                return (dst_metrics *)ERR_PTR(-EINVAL);
            }
        } else {
            if (nla_len(nla) != 4) {
                NL_SET_ERR_MSG(extack, "Invalid attribute in metrics");
                kfree(m);
                return (dst_metrics *)ERR_PTR(-EINVAL);
            }
            val = nla_get_u32(nla);
        }
        // Oversized values are lowered rather than refused: the segment size stops at 65495,
        // leaving 40 bytes for the IP and TCP headers, the MTU at 65520 and the hop limit at 255.
        if (type == RTAX_ADVMSS && val > 65535 - 40)
            val = 65535 - 40;
        if (type == RTAX_MTU && val > 65535 - 15)
            val = 65535 - 15;
        if (type == RTAX_HOPLIMIT && val > 255)
            val = 255;
        if (type == RTAX_FEATURES && (val & ~RTAX_FEATURE_MASK)) {
            NL_SET_ERR_MSG(extack, "Unknown flag set in feature mask in metrics attribute");
            kfree(m);
            return (dst_metrics *)ERR_PTR(-EINVAL);
        }
        // Type 0 was skipped above, so the index runs from 0 to RTAX_MAX - 1. A metric given twice
        // keeps its last value.
        m->metrics[type - 1] = val;
    }
    // The loop stops at an attribute that does not fit in what is left, so remaining bytes mean a
    // cut-off or malformed one.
    if (rem > 0) {
        NL_SET_ERR_MSG(extack, "Invalid attribute in metrics");
        kfree(m);
        return (dst_metrics *)ERR_PTR(-EINVAL);
    }
    (void)ecn_ca;
    return m;
}

// ---- notifications and messages ----

namespace {

size_t fib_nlmsg_size(const fib_info *fi)
{
    // This is an upper estimate, not the exact size. The metrics part allows 8 bytes for each
    // metric, a 4-byte header and a 4-byte value, plus 32 more, which leaves room for an algorithm
    // name.
    size_t s = NLMSG_ALIGN(sizeof(rtmsg)) + nla_total_size(4) * 6 + nla_total_size(4 * RTAX_MAX * 2 + 32);
    if (fi && fi->fib_nhs > 1)
        s += (size_t)fi->fib_nhs * (NLMSG_ALIGN(sizeof(rtnexthop)) + nla_total_size(4) * 2);
    return s;
}

int put_metrics(sk_buff *skb, const dst_metrics *m)
{
    if (!m || m == &dst_default_metrics)
        return 0;
    nlattr *mx = nla_nest_start(skb, RTA_METRICS);
    if (!mx)
        return -EMSGSIZE;
    for (int i = 0; i < RTAX_MAX; i++) {
        // Zero means "not set", so such metrics are left out of the message. On an error the open
        // nest is simply abandoned, because fib_dump_info cancels the whole message.
        if (!m->metrics[i])
            continue;
        if (i + 1 == RTAX_CC_ALGO) {
            if (nla_put_string(skb, RTAX_CC_ALGO, m->metrics[i] == 1 ? "reno" : "cubic"))
                return -EMSGSIZE;
        } else if (nla_put_u32(skb, i + 1, m->metrics[i])) {
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, mx);
    return 0;
}

} // namespace

int fib_dump_info(sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, u32 dst, int dst_len, u8 tos,
                  fib_info *fi, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    rtmsg *rtm = (rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (u8)dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    // The header field has 8 bits. A table id such as 1000 does not fit, so RT_TABLE_COMPAT goes
    // there and the true id is in RTA_TABLE, which is always sent.
    rtm->rtm_table = (u8)(tb_id < 256 ? tb_id : RT_TABLE_COMPAT);
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags & ~0xffu;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    // A default route has length 0 and carries no RTA_DST; zero priority and source are left out
    // in the same way, so a reader takes a missing attribute as 0.
    if (nla_put_u32(skb, RTA_TABLE, tb_id) || (dst_len && nla_put_u32(skb, RTA_DST, dst)) ||
        (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority)) ||
        put_metrics(skb, fi->fib_metrics) || (fi->fib_prefsrc && nla_put_u32(skb, RTA_PREFSRC, fi->fib_prefsrc)))
        goto fail;
    if (fi->nh) {
        if (nla_put_u32(skb, RTA_NH_ID, nexthop_id(fi->nh)))
            goto fail;
    } else if (fi->fib_nhs == 1) {
        const fib_nh *nh = &fi->nhv[0];
        rtm->rtm_flags |= nh->nh_flags & 0xffu;
        if ((nh->nh_gw4 && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw4)) ||
            (nh->nh_oif && nla_put_u32(skb, RTA_OIF, (u32)nh->nh_oif)) ||
            (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid)))
            goto fail;
    } else if (fi->fib_nhs > 1) {
        nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
        if (!mp)
            goto fail;
        for (int i = 0; i < fi->fib_nhs; i++) {
            const fib_nh *nh = &fi->nhv[i];
            // The space for the path header is reserved first and its length filled in last,
            // because the length includes the attributes that follow it.
            rtnexthop *rtnh = (rtnexthop *)nla_reserve_nohdr(skb, sizeof(*rtnh));
            if (!rtnh)
                goto fail;
            u8 *start = (u8 *)rtnh;
            rtnh->rtnh_flags = (u8)(nh->nh_flags & 0xffu);
            rtnh->rtnh_hops = (u8)(nh->nh_weight - 1);
            rtnh->rtnh_ifindex = nh->nh_oif;
            if (nh->nh_gw4 && nla_put_u32(skb, RTA_GATEWAY, nh->nh_gw4))
                goto fail;
            rtnh->rtnh_len = (u16)(skb->tail - start);
        }
        nla_nest_end(skb, mp);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

namespace {

void rtmsg_fib(int event, u32 key, const fib_alias *fa, int dst_len, u32 tb_id, const fib_config *cfg)
{
    net *n = cfg->fc_net;
    // Routes the kernel makes itself have no request message, so they are announced with sequence
    // number 0.
    u32 seq = cfg->fc_nlinfo_nlh ? cfg->fc_nlinfo_nlh->nlmsg_seq : 0;
    sk_buff *skb = nlmsg_new(fib_nlmsg_size(fa->fa_info), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = fib_dump_info(skb, cfg->fc_nlinfo_portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
                            fa->fa_info, 0);
        if (err < 0) {
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, cfg->fc_nlinfo_portid, RTNLGRP_IPV4_ROUTE, cfg->fc_nlinfo_nlh, GFP_KERNEL);
            return;
        }
    }
    // Reached when the buffer could not be allocated or filled. The route change itself stands;
    // the listeners are told that they missed a message.
    rtnl_set_sk_err(n, RTNLGRP_IPV4_ROUTE, err);
}

struct find_ctx {
    u32 key;
    int dst_len;
    fib_info *fi;
    u8 tos;
    fib_alias *found;
};

int find_alias_of(fib_table *, u32 key_host, fib_alias *fa, void *arg)
{
    find_ctx *c = (find_ctx *)arg;
    // The walk gives keys in host order while the request has network order, hence the swap.
    // fa_slen counts the host bits, so a /24 is stored as 8. Returning 1 ends the walk.
    if (key_host == __builtin_bswap32(c->key) && fa->fa_slen == 32 - c->dst_len && fa->fa_info == c->fi &&
        fa->fa_tos == c->tos) {
        c->found = fa;
        return 1;
    }
    return 0;
}

} // namespace

int fib_table_insert(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack)
{
    if (cfg->fc_dst_len > 32) {
        NL_SET_ERR_MSG(extack, "Invalid prefix length");
        return -EINVAL;
    }
    // The prefix check below works in host order, where the network bits are on top. For a /24 the
    // mask is 0xffffff00, so key 0x0a010105 leaves 5 and is refused, while 0x0a010100 passes.
    // Length 0 is handled apart, since a shift by 32 is undefined; its mask is 0, so just
    // destination 0 passes.
    u32 key = __builtin_bswap32(cfg->fc_dst);
    if (cfg->fc_dst_len < 32 && (key & ~(cfg->fc_dst_len ? ~0u << (32 - cfg->fc_dst_len) : 0u))) {
        NL_SET_ERR_MSG(extack, "Invalid prefix for given prefix length");
        return -EINVAL;
    }
    cfg->fc_net = n;
    fib_info *fi = fib_create_info(cfg, extack);
    if (IS_ERR(fi))
        return (int)PTR_ERR(fi);
    fib_insert_req req = {cfg->fc_dst, cfg->fc_dst_len, cfg->fc_tos, cfg->fc_type, cfg->fc_nlflags, tb->tb_id};
    fib_info *replaced = nullptr;
    int err = fib_table_insert_alias(tb, &req, fi, &replaced, extack);
    if (!err) {
        // Insertion does not return the alias, so the table is walked for the one with this
        // prefix, TOS and record, and the notification is built from that entry.
        find_ctx c = {cfg->fc_dst, cfg->fc_dst_len, fi, cfg->fc_tos, nullptr};
        fib_table_walk(tb, find_alias_of, &c);
        if (c.found)
            rtmsg_fib(RTM_NEWROUTE, cfg->fc_dst, c.found, cfg->fc_dst_len, tb->tb_id, cfg);
        // The table hands over the record it replaced, and the reference that came with it is
        // dropped here.
        if (replaced)
            fib_info_put(replaced);
        flush_cache(n);
    }
    // This drops the reference from fib_create_info on success and failure alike. A route that
    // stays in the table is kept alive by the table's own reference.
    fib_info_put(fi);
    return err;
}

namespace {

bool nh_matches(const fib_info *fi, const fib_config *cfg)
{
    // A nexthop id decides alone. Otherwise device and gateway are compared with the first path,
    // so a multipath route can be named by its first path but not by a later one. A request that
    // gives none of these matches any route.
    if (cfg->fc_nh_id)
        return fi->nh && nexthop_id(fi->nh) == cfg->fc_nh_id;
    if (cfg->fc_oif || cfg->fc_gw4) {
        if (fi->nh || fi->fib_nhs < 1)
            return false;
        const fib_nh *nh = &fi->nhv[0];
        if (cfg->fc_oif && nh->nh_oif != cfg->fc_oif)
            return false;
        if (cfg->fc_gw4 && nh->nh_gw4 != cfg->fc_gw4)
            return false;
    }
    return true;
}

struct del_match {
    fib_config *cfg;
    fib_alias removed;
};

bool match_delete(const fib_alias *fa, void *arg)
{
    del_match *d = (del_match *)arg;
    const fib_config *cfg = d->cfg;
    const fib_info *fi = fa->fa_info;
    // A field left at zero in the request matches any value; the scope uses RT_SCOPE_NOWHERE for
    // that, because 0 is a real scope (universe). The fewer fields are given, the more routes
    // qualify.
    if (cfg->fc_type && fa->fa_type != cfg->fc_type)
        return false;
    if (cfg->fc_scope != RT_SCOPE_NOWHERE && fi->fib_scope != cfg->fc_scope)
        return false;
    if (cfg->fc_prefsrc && fi->fib_prefsrc != cfg->fc_prefsrc)
        return false;
    if (cfg->fc_protocol && fi->fib_protocol != cfg->fc_protocol)
        return false;
    if (cfg->fc_priority && fi->fib_priority != cfg->fc_priority)
        return false;
    if (!nh_matches(fi, cfg))
        return false;
    // The alias is copied while it still exists, so fib_table_delete can describe it after it has
    // left the table.
    d->removed = *fa;
    return true;
}

} // namespace

int fib_table_delete(net *n, fib_table *tb, fib_config *cfg, netlink_ext_ack *extack)
{
    if (cfg->fc_dst_len > 32) {
        NL_SET_ERR_MSG(extack, "Invalid prefix length");
        return -EINVAL;
    }
    cfg->fc_net = n;
    del_match d = {cfg, {}};
    fib_info *removed = nullptr;
    int err = fib_table_delete_alias(tb, cfg->fc_dst, cfg->fc_dst_len, cfg->fc_tos, match_delete, &d, &removed);
    if (err)
        return err;
    // The copied alias still points to the removed record, so the message must be built before the
    // reference is put.
    rtmsg_fib(RTM_DELROUTE, cfg->fc_dst, &d.removed, cfg->fc_dst_len, tb->tb_id, cfg);
    fib_info_put(removed);
    flush_cache(n);
    return 0;
}

// ---- routing netlink ----

namespace {

const nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
    [RTA_UNSPEC] = {NLA_REJECT, 0, 0, {}},
    [RTA_DST] = {NLA_U32, 0, 0, {}},
    [RTA_SRC] = {NLA_U32, 0, 0, {}},
    [RTA_IIF] = {NLA_U32, 0, 0, {}},
    [RTA_OIF] = {NLA_U32, 0, 0, {}},
    [RTA_GATEWAY] = {NLA_U32, 0, 0, {}},
    [RTA_PRIORITY] = {NLA_U32, 0, 0, {}},
    [RTA_PREFSRC] = {NLA_U32, 0, 0, {}},
    [RTA_METRICS] = {NLA_NESTED, 0, 0, {}},
    [RTA_MULTIPATH] = {NLA_UNSPEC, 0, sizeof(rtnexthop), {}},
    [RTA_PROTOINFO] = {},
    [RTA_FLOW] = {NLA_U32, 0, 0, {}},
    [RTA_CACHEINFO] = {},
    [RTA_SESSION] = {},
    [RTA_MP_ALGO] = {},
    [RTA_TABLE] = {NLA_U32, 0, 0, {}},
    [RTA_MARK] = {NLA_U32, 0, 0, {}},
    [RTA_MFC_STATS] = {},
    [RTA_VIA] = {NLA_UNSPEC, 0, 2, {}},
    [RTA_NEWDST] = {},
    [RTA_PREF] = {},
    [RTA_ENCAP_TYPE] = {NLA_U16, 0, 0, {}},
    [RTA_ENCAP] = {NLA_NESTED, 0, 0, {}},
    [RTA_EXPIRES] = {},
    [RTA_PAD] = {},
    [RTA_UID] = {NLA_U32, 0, 0, {}},
    [RTA_TTL_PROPAGATE] = {},
    [RTA_IP_PROTO] = {NLA_U8, 0, 0, {}},
    [RTA_SPORT] = {NLA_U16, 0, 0, {}},
    [RTA_DPORT] = {NLA_U16, 0, 0, {}},
    [RTA_NH_ID] = {NLA_U32, 0, 0, {}},
};

int rtm_to_fib_config(net *n, sk_buff *skb, nlmsghdr *nlh, fib_config *cfg, netlink_ext_ack *extack)
{
    // Attributes that are absent leave their fields at zero, which the later code reads as "not
    // given".
    memset(cfg, 0, sizeof *cfg);
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr *tb[RTA_MAX + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(rtmsg));
    int err = __nla_parse(tb, RTA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, rtm_ipv4_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
    if (rtm->rtm_type > RTN_MAX) {
        NL_SET_ERR_MSG(extack, "Invalid route type");
        return -EINVAL;
    }
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_tos = rtm->rtm_tos;
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_scope = rtm->rtm_scope;
    cfg->fc_type = rtm->rtm_type;
    cfg->fc_flags = rtm->rtm_flags;
    cfg->fc_nlflags = nlh->nlmsg_flags;
    // The configuration points into the request: this header, the metrics and the path list are
    // not copied. It must not be used after the request buffer is gone.
    cfg->fc_nlinfo_nlh = nlh;
    cfg->fc_nlinfo_portid = NETLINK_CB(skb)->portid;
    cfg->fc_net = n;
    if (tb[RTA_DST])
        cfg->fc_dst = nla_get_u32(tb[RTA_DST]);
    if (tb[RTA_OIF])
        cfg->fc_oif = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_GATEWAY]) {
        if (tb[RTA_VIA]) {
            NL_SET_ERR_MSG(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
            return -EINVAL;
        }
        cfg->fc_gw4 = nla_get_u32(tb[RTA_GATEWAY]);
    }
    if (tb[RTA_VIA]) {
        int len = nla_len(tb[RTA_VIA]);
        const rtvia *via = (const rtvia *)nla_data(tb[RTA_VIA]);
        if (len < 2) {
            NL_SET_ERR_MSG(extack, "Invalid attribute length for RTA_VIA");
            return -EINVAL;
        }
        if (via->rtvia_family == AF_INET) {
            // The attribute is a 2-byte family followed by the address, so IPv4 takes 2 + 4 = 6
            // bytes and IPv6, family 10, takes 2 + 16 = 18.
            if (len != 6) {
                NL_SET_ERR_MSG(extack, "Invalid IPv4 address in RTA_VIA");
                return -EINVAL;
            }
            memcpy(&cfg->fc_gw4, via->rtvia_addr, 4);
        } else if (via->rtvia_family == 10) {
            NL_SET_ERR_MSG(extack, len != 18 ? "Invalid IPv6 address in RTA_VIA" : "Unsupported address family in RTA_VIA");
            return -EINVAL;
        } else {
            NL_SET_ERR_MSG(extack, "Unsupported address family in RTA_VIA");
            return -EINVAL;
        }
    }
    if (tb[RTA_PRIORITY])
        cfg->fc_priority = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_PREFSRC])
        cfg->fc_prefsrc = nla_get_u32(tb[RTA_PREFSRC]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = nla_data(tb[RTA_METRICS]);
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = nla_data(tb[RTA_MULTIPATH]);
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    if (tb[RTA_FLOW])
        cfg->fc_flow = nla_get_u32(tb[RTA_FLOW]);
    // The attribute overrides the 8-bit table number from the header, which makes ids above 255
    // usable.
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_ENCAP] && !tb[RTA_ENCAP_TYPE]) {
        NL_SET_ERR_MSG(extack, "LWT encap type not specified");
        return -EINVAL;
    }
    if (tb[RTA_NH_ID]) {
        if (tb[RTA_GATEWAY] || tb[RTA_OIF] || tb[RTA_MULTIPATH] || tb[RTA_ENCAP]) {
            NL_SET_ERR_MSG(extack, "Nexthop specification and nexthop id are mutually exclusive");
            return -EINVAL;
        }
        cfg->fc_nh_id = nla_get_u32(tb[RTA_NH_ID]);
    }
    if (cfg->fc_dst_len > 32) {
        NL_SET_ERR_MSG(extack, "Invalid prefix length");
        return -EINVAL;
    }
    return 0;
}

int inet_rtm_delroute(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    if (cfg.fc_nh_id && !nexthop_find_by_id(n, cfg.fc_nh_id)) {
        NL_SET_ERR_MSG(extack, "Nexthop id does not exist");
        return -EINVAL;
    }
    // Deleting must not create a table, so this looks one up where inet_rtm_newroute uses
    // fib_new_table.
    fib_table *tb = fib_get_table(n, cfg.fc_table);
    if (!tb) {
        NL_SET_ERR_MSG(extack, "FIB table does not exist");
        return -ESRCH;
    }
    return fib_table_delete(n, tb, &cfg, extack);
}

int inet_rtm_newroute(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    fib_config cfg;
    int err = rtm_to_fib_config(n, skb, nlh, &cfg, extack);
    if (err < 0)
        return err;
    fib_table *tb = fib_new_table(n, cfg.fc_table);
    if (!tb)
        return -ENOBUFS;
    return fib_table_insert(n, tb, &cfg, extack);
}

// The filter of a dump request.
struct dump_filter {
    u32 table_id;
    bool filter_set;
    bool dump_routes;
    bool dump_exceptions;
    u8 protocol, scope, rt_type;
    u32 flags;
    int oif;
};

int ip_valid_fib_dump_req(net *n, const nlmsghdr *nlh, dump_filter *filter, netlink_callback *cb)
{
    netlink_ext_ack *extack = cb->extack;
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for FIB dump request");
        return -EINVAL;
    }
    const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
    // A strict dump can filter by table, protocol, type and device; prefix lengths, TOS and scope
    // have no meaning there and must be zero.
    if (rtm->rtm_dst_len || rtm->rtm_src_len || rtm->rtm_tos || rtm->rtm_scope) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for FIB dump request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & ~(RTM_F_CLONED | RTM_F_PREFIX)) {
        NL_SET_ERR_MSG(extack, "Invalid flags for FIB dump request");
        return -EINVAL;
    }
    if (rtm->rtm_flags & RTM_F_CLONED)
        filter->dump_routes = false;
    else
        filter->dump_exceptions = false;
    filter->flags = rtm->rtm_flags;
    filter->protocol = rtm->rtm_protocol;
    filter->scope = rtm->rtm_scope;
    filter->rt_type = rtm->rtm_type;
    filter->table_id = rtm->rtm_table;
    nlattr *tb[RTA_MAX + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(rtmsg));
    int err = __nla_parse(tb, RTA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, rtm_ipv4_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= RTA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case RTA_TABLE:
            // As in a route request, the attribute replaces the table number of the header.
            filter->table_id = nla_get_u32(tb[i]);
            break;
        case RTA_OIF:
            filter->oif = (int)nla_get_u32(tb[i]);
            if (!__dev_get_by_index(n, filter->oif))
                return -ENODEV;
            break;
        default:
            NL_SET_ERR_MSG(extack, "Unsupported attribute in dump request");
            return -EINVAL;
        }
    }
    // The flag saves dump_one the separate tests when the request asks for everything.
    if (filter->flags || filter->protocol || filter->scope || filter->rt_type || filter->oif || filter->table_id)
        filter->filter_set = true;
    return 0;
}

struct dump_ctx {
    sk_buff *skb;
    netlink_callback *cb;
    const dump_filter *filter;
    // Aliases of the current table that earlier calls have dealt with; idx counts from 0 in each
    // call, and entries below skip are passed over.
    long skip;
    long idx;
    bool full;
};

int dump_one(fib_table *tb, u32 key_host, fib_alias *fa, void *arg)
{
    dump_ctx *d = (dump_ctx *)arg;
    // Entries are counted before the filters run, so a position means the same whether or not the
    // entry is printed. If the eleventh does not fit, idx goes from 11 back to 10, and the next
    // call skips ten and starts with the eleventh.
    if (d->idx++ < d->skip)
        return 0;
    const dump_filter *f = d->filter;
    fib_info *fi = fa->fa_info;
    if (fa->tb_id != tb->tb_id)
        return 0;
    if (f->filter_set) {
        if ((f->rt_type && fa->fa_type != f->rt_type) || (f->protocol && fi->fib_protocol != f->protocol))
            return 0;
        // Just the first path is compared with the wanted device, and routes that use a nexthop
        // object do not pass a device filter.
        if (f->oif && (fi->nh || fi->fib_nhs < 1 || fi->nhv[0].nh_oif != f->oif))
            return 0;
    }
    if (fib_dump_info(d->skb, NETLINK_CB(d->cb->skb)->portid, d->cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                      fa->fa_type, __builtin_bswap32(key_host), 32 - fa->fa_slen, fa->fa_tos, fi, NLM_F_MULTI) < 0) {
        d->idx--;
        d->full = true;
        return 1;
    }
    return 0;
}

int inet_dump_fib(sk_buff *skb, netlink_callback *cb)
{
    net *n = rtnl_request_net(cb->skb);
    dump_filter filter = {};
    filter.dump_routes = true;
    filter.dump_exceptions = true;
    const nlmsghdr *nlh = cb->nlh;
    if (cb->strict_check) {
        int err = ip_valid_fib_dump_req(n, nlh, &filter, cb);
        if (err < 0)
            return err;
    } else if (nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
        const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
        if (rtm->rtm_flags & RTM_F_CLONED)
            filter.dump_routes = false;
    }
    // Cached routes are kept per next hop, not in a table to dump.
    if (!filter.dump_routes)
        return (int)skb->len;
    netns_fib *f = net_fib(n);
    if (!f)
        return (int)skb->len;
    if (filter.table_id) {
        fib_table *tb = fib_get_table(n, filter.table_id);
        if (!tb) {
            if (filter.filter_set)
                return (int)skb->len;
            NL_SET_ERR_MSG(cb->extack, "ipv4: FIB table does not exist");
            return -ENOENT;
        }
    }
    // args[0]: table bucket, args[1]: table within it, args[2]: aliases done.
    long s_h = cb->args[0], s_e = cb->args[1];
    // The saved table position applies to the bucket where the last call stopped, so it is cleared
    // as soon as the loop moves to the next one.
    for (long h = s_h; h < FIB_TABLE_HASHSZ; h++, s_e = 0) {
        long e = 0;
        fib_table *tb;
        hlist_for_each_entry_rcu(tb, &f->tables[h], tb_hlist) {
            if (e < s_e) {
                e++;
                continue;
            }
            if (filter.table_id && tb->tb_id != filter.table_id) {
                e++;
                continue;
            }
            dump_ctx d = {skb, cb, &filter, cb->args[2], 0, false};
            fib_table_walk(tb, dump_one, &d);
            if (d.full) {
                cb->args[0] = h;
                cb->args[1] = e;
                cb->args[2] = d.idx;
                return (int)skb->len;
            }
            // The alias position belongs to the table just finished; the next table has to start
            // from its first entry.
            cb->args[2] = 0;
            e++;
        }
    }
    // A further call finds no bucket left and adds nothing, which ends the dump.
    cb->args[0] = FIB_TABLE_HASHSZ;
    return (int)skb->len;
}

// ---- the routes of the addresses ----

// A route change the kernel makes itself (protocol kernel).
void fib_magic(int cmd, int type, u32 dst, int dst_len, const in_ifaddr *ifa, u32 rt_priority)
{
    net *n = dev_net(ifa->ifa_dev->dev);
    // Routes to other hosts go to main; local and broadcast routes go to the local table, which
    // fib_lookup searches first.
    u32 tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    fib_config cfg = {};
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = (u8)type;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)dst_len;
    cfg.fc_priority = rt_priority;
    cfg.fc_prefsrc = ifa->ifa_local;
    cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
    // These flags matter for insertion. Append lets a second route to the same prefix stand beside
    // an existing one, as when two devices are on the same subnet.
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.fc_table = tb_id;
    cfg.fc_net = n;
    // Host scope also lets fib_check_nh accept a device that is down. A deletion builds the same
    // scope, as match_delete compares it.
    cfg.fc_scope = type != RTN_LOCAL ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    fib_table *tb = cmd == RTM_NEWROUTE ? fib_new_table(n, tb_id) : fib_get_table(n, tb_id);
    if (!tb)
        return;
    if (cmd == RTM_NEWROUTE)
        fib_table_insert(n, tb, &cfg, nullptr);
    else
        fib_table_delete(n, tb, &cfg, nullptr);
}

// The primary of the subnet a secondary belongs to.
const in_ifaddr *primary_of(const in_ifaddr *ifa)
{
    if (!(ifa->ifa_flags & IFA_F_SECONDARY))
        return ifa;
    const in_ifaddr *p;
    in_dev_for_each_ifa_rtnl(p, ifa->ifa_dev) {
        // Primary and secondary must agree in both mask and subnet; an address with the same
        // prefix but another mask is a different subnet.
        if (!(p->ifa_flags & IFA_F_SECONDARY) && p->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, p))
            return p;
    }
    return nullptr;
}

void fib_add_ifaddr(const in_ifaddr *ifa)
{
    net_device *dev = ifa->ifa_dev->dev;
    const in_ifaddr *prim = primary_of(ifa);
    u32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
    if (!prim) {
        printk(KERN_WARNING "%s: bug: prim == NULL\n", "fib_add_ifaddr");
        return;
    }
    // The local route comes first because the following ones use the primary's address as source,
    // and fib_create_info accepts a source just when it is already local. It is added even if the
    // device is down; the rest waits for NETDEV_UP.
    fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
    if (!(dev->flags & IFF_UP))
        return;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != kLimitedBroadcast)
        fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim, 0);
    if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
        (prefix != addr || ifa->ifa_prefixlen < 32)) {
        if (!(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
            fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
                      prim, ifa->ifa_rt_priority);
        // A /31 or /32 has no address to spare for broadcast. For a /24 with prefix 0x0a010100 in
        // host order, the route is for 0x0a0101ff.
        if (ifa->ifa_prefixlen < 31)
            fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim, 0);
    }
    // A primary (new, or promoted) takes the secondaries of its subnet:
    // their routes carry its address as source.
    if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
        const in_ifaddr *sec;
        in_dev_for_each_ifa_rtnl(sec, ifa->ifa_dev) {
            if ((sec->ifa_flags & IFA_F_SECONDARY) && sec->ifa_mask == ifa->ifa_mask &&
                inet_ifa_match(sec->ifa_address, ifa))
                fib_add_ifaddr(sec);
        }
    }
}

// Whether another address of the name space (other than gone) still
// implies route (type, dst) on dev.
bool still_implied(net *n, const in_ifaddr *gone, int type, u32 dst, const net_device *dev)
{
    net_device *d;
    for_each_netdev(n, d) {
        in_device *in_dev = __in_dev_get_rtnl(d);
        if (!in_dev)
            continue;
        const in_ifaddr *ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev) {
            if (ifa == gone)
                continue;
            // A local address counts on whichever device it sits, so this test comes before the
            // device check; fib_del_ifaddr passes a null device for it. Broadcast addresses count
            // on the given device alone.
            if (type == RTN_LOCAL && ifa->ifa_local == dst)
                return true;
            if (d != dev)
                continue;
            if (type == RTN_BROADCAST &&
                (ifa->ifa_broadcast == dst || (ifa->ifa_prefixlen < 31 && (ifa->ifa_address | ~ifa->ifa_mask) == dst)))
                return true;
        }
    }
    return false;
}

struct src_pred {
    net_device *dev;
    u32 src;
};

bool kernel_route_with_src(fib_alias *fa, void *arg)
{
    const src_pred *p = (const src_pred *)arg;
    const fib_info *fi = fa->fa_info;
    // Routes added by users are spared by the protocol test, and so are multipath routes and those
    // with a nexthop object, which fib_magic does not make.
    return fi->fib_protocol == RTPROT_KERNEL && fi->fib_prefsrc == p->src && !fi->nh && fi->fib_nhs == 1 &&
           fi->nhv[0].nh_dev == p->dev;
}

void put_info(fib_info *fi);

void fib_del_ifaddr(const in_ifaddr *ifa)
{
    net_device *dev = ifa->ifa_dev->dev;
    net *n = dev_net(dev);
    const in_ifaddr *prim = primary_of(ifa);
    // When no primary is left for a secondary, its own address stands in, so the deletions below
    // still have a device and a name space to work with.
    if (!prim)
        prim = ifa;
    u32 mask = ifa->ifa_mask, prefix = ifa->ifa_address & mask;
    if (!(ifa->ifa_flags & IFA_F_SECONDARY) && !ipv4_is_zeronet(prefix) &&
        (prefix != ifa->ifa_local || ifa->ifa_prefixlen < 32) && !(ifa->ifa_flags & IFA_F_NOPREFIXROUTE))
        fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen, prim,
                  ifa->ifa_rt_priority);
    // The local and broadcast routes go when nothing else implies them;
    // they carry the primary's source, so delete whatever source they have.
    in_ifaddr any = *prim;
    // Source 0 makes match_delete skip the source comparison. The change is made on a copy, so the
    // address in the device's list keeps its value.
    any.ifa_local = 0;
    if (ifa->ifa_broadcast && ifa->ifa_broadcast != kLimitedBroadcast &&
        !still_implied(n, ifa, RTN_BROADCAST, ifa->ifa_broadcast, dev))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, &any, 0);
    if (ifa->ifa_prefixlen < 31 && !still_implied(n, ifa, RTN_BROADCAST, prefix | ~mask, dev))
        fib_magic(RTM_DELROUTE, RTN_BROADCAST, prefix | ~mask, 32, &any, 0);
    if (!still_implied(n, ifa, RTN_LOCAL, ifa->ifa_local, nullptr))
        fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, &any, 0);
    if (ifa->ifa_flags & IFA_F_SECONDARY)
        return;
    // A primary's address was the source of its secondaries' routes: those
    // go, and come back with the source of whatever is primary now.
    src_pred p = {dev, ifa->ifa_local};
    fib_table *local = fib_get_table(n, RT_TABLE_LOCAL);
    if (local && fib_table_flush_if(local, kernel_route_with_src, &p, put_info))
        flush_cache(n);
    const in_ifaddr *other;
    in_dev_for_each_ifa_rtnl(other, ifa->ifa_dev) {
        // Secondaries that have no primary now are passed over, since fib_add_ifaddr has no source
        // address for their routes.
        if (other != ifa && primary_of(other) && (other->ifa_flags & IFA_F_SECONDARY))
            fib_add_ifaddr(other);
    }
}

int fib_inetaddr_event(notifier_block *, unsigned long event, void *ptr)
{
    in_ifaddr *ifa = (in_ifaddr *)ptr;
    switch (event) {
    case NETDEV_UP:
        fib_add_ifaddr(ifa);
        flush_cache(dev_net(ifa->ifa_dev->dev));
        break;
    case NETDEV_DOWN:
        fib_del_ifaddr(ifa);
        flush_cache(dev_net(ifa->ifa_dev->dev));
        break;
    }
    return NOTIFY_DONE;
}

struct dev_pred {
    net_device *dev;
};

bool uses_dev(fib_alias *fa, void *arg)
{
    const fib_info *fi = fa->fa_info;
    net_device *dev = ((dev_pred *)arg)->dev;
    if (fi->nh)
        return nexthop_uses_dev(fi->nh, dev);
    // One path through the device is enough, so a multipath route is removed as a whole even if
    // its other paths use devices that are still up.
    for (int i = 0; i < fi->fib_nhs; i++)
        if (fi->nhv[i].nh_dev == dev)
            return true;
    return false;
}

// Gives fib_info_put the shape of the callback that fib_table_flush_if takes; it is declared
// further up because fib_del_ifaddr needs it earlier.
void put_info(fib_info *fi) { fib_info_put(fi); }

int fib_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    switch (event) {
    case NETDEV_UP: {
        if (!in_dev)
            break;
        in_ifaddr *ifa;
        // Going down removed the routes through the device, the local ones included, so they are
        // built again from the address list. Results of single insertions are not looked at.
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
            fib_add_ifaddr(ifa);
        flush_cache(dev_net(dev));
        break;
    }
    case NETDEV_DOWN:
    case NETDEV_UNREGISTER:
        fib_sync_down_dev(dev);
        nexthop_sync_down_dev(dev);
        flush_cache(dev_net(dev));
        break;
    case NETDEV_CHANGE: {
        // Carrier: next hops through the device are marked link-down.
        netns_fib *f = net_fib(dev_net(dev));
        for (int h = 0; f && h < FIB_INFO_HASHSZ; h++) {
            fib_info *fi;
            // Records are shared, so marking one updates all routes that use it. Records with a
            // nexthop object have no paths of their own and are not touched here.
            hlist_for_each_entry(fi, &f->info_hash[h], fib_hash)
                for (int i = 0; i < fi->fib_nhs; i++)
                    if (fi->nhv[i].nh_dev == dev) {
                        if (netif_carrier_ok(dev))
                            fi->nhv[i].nh_flags &= ~RTNH_F_LINKDOWN;
                        else
                            fi->nhv[i].nh_flags |= RTNH_F_LINKDOWN;
                    }
        }
        flush_cache(dev_net(dev));
        break;
    }
    }
    return NOTIFY_DONE;
}

notifier_block fib_inetaddr_notifier = {fib_inetaddr_event, nullptr, 0};
notifier_block fib_netdev_notifier = {fib_netdev_event, nullptr, 0};

bool nh_ignores_linkdown(const fib_nh *nh)
{
    in_device *in_dev = nh->nh_dev ? __in_dev_get_rcu(nh->nh_dev) : nullptr;
    return in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev);
}

} // namespace

int fib_sync_down_dev(net_device *dev)
{
    netns_fib *f = net_fib(dev_net(dev));
    if (!f)
        return 0;
    dev_pred p = {dev};
    int removed = 0;
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        // Any table may hold a route through the device, so all buckets are visited. The sum of
        // removed entries is returned.
        hlist_for_each_entry(tb, &f->tables[h], tb_hlist)
            removed += fib_table_flush_if(tb, uses_dev, &p, put_info);
    }
    return removed;
}

// ---- /proc/net ----

namespace {

unsigned int fib_flag_trans(int type, u32 mask, const fib_info *fi)
{
    unsigned int flags = 0;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = 0x0200; // RTF_REJECT
    // The bits add up: a default route through a gateway shows 0x0001 + 0x0002 = 0003, and a host
    // route without one 0x0001 + 0x0004 = 0005.
    if (fi && !fi->nh && fi->fib_nhs >= 1 && fi->nhv[0].nh_gw4)
        flags |= 0x0002; // RTF_GATEWAY
    if (mask == 0xffffffffu)
        flags |= 0x0004; // RTF_HOST
    flags |= 0x0001;     // RTF_UP
    return flags;
}

struct route_show_ctx {
    seq_file *m;
};

int route_show_one(fib_table *tb, u32 key_host, fib_alias *fa, void *arg)
{
    seq_file *m = ((route_show_ctx *)arg)->m;
    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST || fa->tb_id != tb->tb_id)
        return 0;
    const fib_info *fi = fa->fa_info;
    int plen = 32 - fa->fa_slen;
    // Length 0 is treated apart because a shift by 32 is undefined. Mask and prefix are swapped to
    // network order and printed as plain numbers, so on a little-endian machine a /24 mask reads
    // 00FFFFFF.
    u32 mask = __builtin_bswap32(plen ? ~0u << (32 - plen) : 0);
    u32 prefix = __builtin_bswap32(key_host);
    const fib_nh *nh = fi && !fi->nh && fi->fib_nhs >= 1 ? &fi->nhv[0] : nullptr;
    unsigned int flags = fib_flag_trans(fa->fa_type, mask, fi);
    char line[160];
    // The MTU column is derived from the advertised segment size: 1460 is printed as 1460 + 40 =
    // 1500, and an unset value stays 0. The round-trip time is divided by 8 for output.
    u32 mtu = fi && fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_ADVMSS - 1] : 0;
    u32 window = fi && fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_WINDOW - 1] : 0;
    u32 rtt = fi && fi->fib_metrics ? fi->fib_metrics->metrics[RTAX_RTT - 1] : 0;
    KAVRO_PRINTFN(snprintf)(line, sizeof line, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                            nh && nh->nh_dev ? nh->nh_dev->name : "*", prefix, nh ? nh->nh_gw4 : 0u, flags, 0, 0u,
                            fi ? (int)fi->fib_priority : 0, mask, (int)(mtu ? mtu + 40 : 0), window, rtt >> 3);
    // Lines are padded to 127 characters plus the newline, as the heading is, so each short enough
    // line takes 128 bytes.
    seq_printf(m, "%-127s\n", line);
    return 0;
}

int route_proc_show(seq_file *m, void *)
{
    char head[160];
    KAVRO_PRINTFN(snprintf)(head, sizeof head, "%s",
                            "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    seq_printf(m, "%-127s\n", head);
    rcu_read_lock();
    fib_table *tb = fib_get_table(seq_file_net(m), RT_TABLE_MAIN);
    route_show_ctx c = {m};
    if (tb)
        fib_table_walk(tb, route_show_one, &c);
    rcu_read_unlock();
    return 0;
}

void show_table_name(seq_file *m, u32 id)
{
    if (id == RT_TABLE_LOCAL)
        seq_puts(m, "Local:\n");
    else if (id == RT_TABLE_MAIN)
        seq_puts(m, "Main:\n");
    else
        seq_printf(m, "Id %d:\n", (int)id);
}

int fib_trie_proc_show(seq_file *m, void *)
{
    netns_fib *f = net_fib(seq_file_net(m));
    rcu_read_lock();
    for (int h = 0; f && h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry_rcu(tb, &f->tables[h], tb_hlist) {
            show_table_name(m, tb->tb_id);
            fib_trie_show(m, tb);
        }
    }
    rcu_read_unlock();
    return 0;
}

int fib_triestat_proc_show(seq_file *m, void *)
{
    netns_fib *f = net_fib(seq_file_net(m));
    seq_printf(m, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (__PTRDIFF_TYPE__)fib_trie_leaf_size(),
               (__PTRDIFF_TYPE__)fib_trie_tnode_size());
    rcu_read_lock();
    for (int h = 0; f && h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry_rcu(tb, &f->tables[h], tb_hlist) {
            seq_putc(m, '\n');
            show_table_name(m, tb->tb_id);
            fib_triestat_show_table(m, tb);
        }
    }
    rcu_read_unlock();
    return 0;
}

int fib_net_init(net *n)
{
    netns_fib *f = net_fib(n);
    f->owner = n;
    INIT_LIST_HEAD(&f->rules);
    inet_peer_base_init(&f->peers);
    f->rt_genid = 0;
    f->min_pmtu = ip_rt_min_pmtu;
    f->mtu_expires = ip_rt_mtu_expires;
    // Local and main exist from the start; other tables, default included, appear when a route is
    // first put into them.
    if (!fib_new_table(n, RT_TABLE_LOCAL) || !fib_new_table(n, RT_TABLE_MAIN))
        return -ENOMEM;
    return fib4_rules_net_init(n);
}

void fib_net_exit(net *n)
{
    netns_fib *f = net_fib(n);
    if (!f)
        return;
    fib4_rules_net_exit(n);
    inetpeer_invalidate_tree(&f->peers);
    for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        while (f->tables[h].first) {
            fib_table *tb = hlist_entry(f->tables[h].first, fib_table, tb_hlist);
            // The table is unlinked before it is freed, and the loop takes the new head each time,
            // so it never follows a pointer in freed memory.
            hlist_del_init(&tb->tb_hlist);
            fib_trie_free(tb);
        }
    }
}

// Gives the id variable and the size of netns_fib, from which each name space gets its own block;
// net_fib reads it back through that id.
pernet_ops_record fib_net_ops = {{nullptr, nullptr}, fib_net_init, nullptr, fib_net_exit, nullptr, &fib_net_id,
                                 sizeof(netns_fib)};

} // namespace

void fib_start(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    // The hook is set before a route can be made, so a record that is released always gives back
    // its hash entry and nexthop reference.
    fib_info_set_release_hook(release_info);
    route_dst_start();
    fib_nh_ignores_linkdown = nh_ignores_linkdown;
    // This fills fib_net_id, so it stands before the notifiers and request handlers, which call
    // net_fib as soon as they run.
    register_pernet_subsys(&fib_net_ops);
    register_netdevice_notifier(&fib_netdev_notifier);
    register_inetaddr_notifier(&fib_inetaddr_notifier);
    rtnl_register(AF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr, 0);
    rtnl_register(AF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr, 0);
    rtnl_register(AF_INET, RTM_GETROUTE, inet_rtm_getroute, inet_dump_fib, RTNL_FLAG_DOIT_UNLOCKED);
    fib4_rules_start();
    nexthop_start();
    devinet_netconf_start();
    ipmr_start();
    proc_create_single_data("net/route", 0444, nullptr, route_proc_show, nullptr);
    proc_create_single_data("net/fib_trie", 0444, nullptr, fib_trie_proc_show, nullptr);
    proc_create_single_data("net/fib_triestat", 0444, nullptr, fib_triestat_proc_show, nullptr);
}

namespace {
// After routing netlink and the address code (fs level): the tables, the
// rules, the nexthop objects, the route requests and the /proc files.
int fib_initcall()
{
    fib_start();
    return 0;
}
} // namespace
device_initcall(fib_initcall);
