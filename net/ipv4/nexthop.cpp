// Nexthop objects: single next hops (device, gateway, or blackhole) and
// groups of them (hash-threshold by weight, or resilient with a fixed
// bucket table), created, replaced, deleted and dumped through routing
// netlink and referenced by routes through their id.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/kernel.h>
#include <kavro/net/nexthop.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

#include "../core/rtnl_internal.h"

namespace {

constexpr unsigned long kDefaultIdleTimer = 120 * 100; // jiffies
constexpr int kMaxGroup = 256;

struct nh_grp_member {
    nexthop *nh;
    u16 weight;
    int upper_bound;
};

} // namespace

struct nexthop {
    list_head list; // the name space's objects, by id
    net *owner;
    u32 id;
    int refcnt;
    u8 protocol;
    u32 flags;
    bool is_group;
    bool blackhole;
    bool fdb;
    u8 family;
    fib_nh nh; // single next hop
    // Groups.
    u16 grp_type;
    int num;
    nh_grp_member *members;
    u16 num_buckets;
    unsigned long idle_timer;
    unsigned long unbalanced_timer;
    int *buckets; // resilient: member index per bucket
};

namespace {

struct nh_net {
    list_head objects;
    u32 last_id;
};
unsigned int nh_net_id;

nh_net *nhn(net *n) { return (nh_net *)net_generic(n, nh_net_id); }

void nh_free(nexthop *nh)
{
    for (int i = 0; i < nh->num; i++)
        nexthop_put(nh->members[i].nh);
    kfree(nh->members);
    kfree(nh->buckets);
    kfree(nh);
}

} // namespace

nexthop *nexthop_find_by_id(net *n, u32 id)
{
    nh_net *t = nhn(n);
    if (!t)
        return nullptr;
    nexthop *nh;
    list_for_each_entry(nh, &t->objects, list)
        if (nh->id == id)
            return nh;
    return nullptr;
}

u32 nexthop_id(const nexthop *nh) { return nh->id; }
void nexthop_get(nexthop *nh) { nh->refcnt++; }
void nexthop_put(nexthop *nh)
{
    if (--nh->refcnt == 0)
        nh_free(nh);
}

int fib_check_nexthop(nexthop *nh, u8 scope, netlink_ext_ack *extack)
{
    if (nh->fdb) {
        NL_SET_ERR_MSG(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    if (scope == RT_SCOPE_HOST) {
        if (nh->is_group) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have multiple nexthops");
            return -EINVAL;
        }
        if (nh->nh.nh_gw4) {
            NL_SET_ERR_MSG(extack, "Route with host scope can not have a gateway");
            return -EINVAL;
        }
    }
    if (!nh->is_group && !nh->blackhole && scope > nh->nh.nh_scope) {
        NL_SET_ERR_MSG(extack, "Scope mismatch with nexthop");
        return -EINVAL;
    }
    return 0;
}

bool nexthop_uses_dev(const nexthop *nh, const net_device *dev)
{
    if (!nh->is_group)
        return nh->nh.nh_dev == dev;
    for (int i = 0; i < nh->num; i++)
        if (nexthop_uses_dev(nh->members[i].nh, dev))
            return true;
    return false;
}

namespace {

void rebalance_group(nexthop *g)
{
    int total = 0;
    for (int i = 0; i < g->num; i++)
        total += g->members[i].weight;
    int w = 0;
    for (int i = 0; i < g->num; i++) {
        w += g->members[i].weight;
        g->members[i].upper_bound = (int)((((u64)w << 31) + (u64)total / 2) / (u64)total - 1);
    }
    if (g->buckets) {
        // Each member gets its weighted share of the buckets, in order.
        int b = 0;
        for (int i = 0; i < g->num && b < g->num_buckets; i++) {
            int share = (int)(((u64)g->num_buckets * (u64)g->members[i].weight + (u64)total / 2) / (u64)total);
            if (i == g->num - 1)
                share = g->num_buckets - b;
            for (int k = 0; k < share && b < g->num_buckets; k++)
                g->buckets[b++] = i;
        }
    }
}

bool member_usable(const nexthop *nh)
{
    return nh->blackhole || (!(nh->nh.nh_flags & RTNH_F_DEAD) && nh->nh.nh_dev && (nh->nh.nh_dev->flags & IFF_UP));
}

} // namespace

fib_nh *nexthop_select_path(nexthop *nh, int hash)
{
    if (!nh->is_group)
        return &nh->nh;
    if (nh->grp_type == NEXTHOP_GRP_TYPE_RES && nh->buckets && nh->num_buckets)
        return &nh->members[nh->buckets[(unsigned)hash % nh->num_buckets]].nh->nh;
    for (int i = 0; i < nh->num; i++) {
        if (hash > nh->members[i].upper_bound || !member_usable(nh->members[i].nh))
            continue;
        return &nh->members[i].nh->nh;
    }
    return nh->num ? &nh->members[0].nh->nh : nullptr;
}

namespace {

fib_nh *select_for_flow(nexthop *nh, const flowi4 *flp, int fib_flags)
{
    fib_nh *p = nexthop_select_path(nh, 0);
    if (!p || (!nh->blackhole && !fib_nh_usable(p, flp, fib_flags)))
        return nullptr;
    return p;
}

const nla_policy rtm_nh_policy[NHA_MAX + 1] = {
    [NHA_UNSPEC] = {},
    [NHA_ID] = {NLA_U32, 0, 0, {}},
    [NHA_GROUP] = {NLA_BINARY, 0, 0, {}},
    [NHA_GROUP_TYPE] = {NLA_U16, 0, 0, {}},
    [NHA_BLACKHOLE] = {NLA_FLAG, 0, 0, {}},
    [NHA_OIF] = {NLA_U32, 0, 0, {}},
    [NHA_GATEWAY] = {NLA_BINARY, 0, 16, {}},
    [NHA_ENCAP_TYPE] = {NLA_U16, 0, 0, {}},
    [NHA_ENCAP] = {NLA_NESTED, 0, 0, {}},
    [NHA_GROUPS] = {NLA_FLAG, 0, 0, {}},
    [NHA_MASTER] = {NLA_U32, 0, 0, {}},
    [NHA_FDB] = {NLA_FLAG, 0, 0, {}},
    [NHA_RES_GROUP] = {NLA_NESTED, 0, 0, {}},
    [NHA_RES_BUCKET] = {NLA_NESTED, 0, 0, {}},
};

const nla_policy rtm_nh_res_policy[NHA_RES_GROUP_MAX + 1] = {
    [NHA_RES_GROUP_PAD] = {},
    [NHA_RES_GROUP_BUCKETS] = {NLA_U16, 0, 0, {}},
    [NHA_RES_GROUP_IDLE_TIMER] = {NLA_U32, 0, 0, {}},
    [NHA_RES_GROUP_UNBALANCED_TIMER] = {NLA_U32, 0, 0, {}},
    [NHA_RES_GROUP_UNBALANCED_TIME] = {},
};

int nh_fill(sk_buff *skb, const nexthop *nh, int event, u32 portid, u32 seq, int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(nhmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    nhmsg *m = (nhmsg *)nlmsg_data(nlh);
    memset(m, 0, sizeof *m);
    m->nh_family = nh->is_group ? 0 : nh->family;
    m->nh_protocol = nh->protocol;
    m->nh_scope = nh->is_group ? 0 : nh->nh.nh_scope;
    m->nh_flags = nh->is_group ? 0 : (nh->nh.nh_flags & 0xffu);
    if (nla_put_u32(skb, NHA_ID, nh->id))
        goto fail;
    if (nh->is_group) {
        nlattr *a = nla_reserve(skb, NHA_GROUP, (int)sizeof(nexthop_grp) * nh->num);
        if (!a)
            goto fail;
        nexthop_grp *p = (nexthop_grp *)nla_data(a);
        for (int i = 0; i < nh->num; i++) {
            p[i].id = nh->members[i].nh->id;
            p[i].weight = (u8)(nh->members[i].weight - 1);
            p[i].weight_high = 0;
            p[i].resvd2 = 0;
        }
        if (nla_put_u16(skb, NHA_GROUP_TYPE, nh->grp_type))
            goto fail;
        if (nh->grp_type == NEXTHOP_GRP_TYPE_RES) {
            nlattr *res = nla_nest_start(skb, NHA_RES_GROUP);
            if (!res || nla_put_u16(skb, NHA_RES_GROUP_BUCKETS, nh->num_buckets) ||
                nla_put_u32(skb, NHA_RES_GROUP_IDLE_TIMER, (u32)(nh->idle_timer / 100)) ||
                nla_put_u32(skb, NHA_RES_GROUP_UNBALANCED_TIMER, (u32)(nh->unbalanced_timer / 100)))
                goto fail;
            nla_nest_end(skb, res);
        }
    } else if (nh->blackhole) {
        if (nla_put_flag(skb, NHA_BLACKHOLE))
            goto fail;
    } else {
        if (nh->nh.nh_oif && nla_put_u32(skb, NHA_OIF, (u32)nh->nh.nh_oif))
            goto fail;
        if (nh->nh.nh_gw4 && nla_put_u32(skb, NHA_GATEWAY, nh->nh.nh_gw4))
            goto fail;
    }
    if (nh->fdb && nla_put_flag(skb, NHA_FDB))
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void nh_notify(net *n, const nexthop *nh, int event, const nlmsghdr *nlh, u32 portid)
{
    sk_buff *skb = nlmsg_new(512 + 8 * (size_t)nh->num, GFP_KERNEL);
    if (!skb)
        return;
    if (nh_fill(skb, nh, event, portid, nlh ? nlh->nlmsg_seq : 0, 0) < 0) {
        kfree_skb(skb);
        return;
    }
    rtnl_notify(skb, n, portid, RTNLGRP_NEXTHOP, nlh, GFP_KERNEL);
}

int nh_check_header(const nlmsghdr *nlh, netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(nhmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    return 0;
}

int nh_parse(const nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack)
{
    int err = nh_check_header(nlh, extack);
    if (err)
        return err;
    int hdrlen = (int)NLMSG_ALIGN(sizeof(nhmsg));
    return __nla_parse(tb, NHA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen), nlmsg_len(nlh) - hdrlen,
                       rtm_nh_policy, NLV_LIBERAL, extack);
}

int build_group(net *n, nexthop *nh, nlattr **tb, netlink_ext_ack *extack)
{
    int len = nla_len(tb[NHA_GROUP]);
    if (len <= 0 || len % (int)sizeof(nexthop_grp)) {
        NL_SET_ERR_MSG(extack, "Invalid length for nexthop group attribute");
        return -EINVAL;
    }
    int count = len / (int)sizeof(nexthop_grp);
    if (count > kMaxGroup) {
        NL_SET_ERR_MSG(extack, "Invalid length for nexthop group attribute");
        return -EINVAL;
    }
    const nexthop_grp *g = (const nexthop_grp *)nla_data(tb[NHA_GROUP]);
    for (int i = 0; i < count; i++)
        if (g[i].resvd2 || g[i].weight_high) {
            NL_SET_ERR_MSG(extack, "Reserved fields in nexthop_grp must be 0");
            return -EINVAL;
        }
    for (int i = NHA_GROUP_TYPE + 1; i <= NHA_MAX; i++) {
        if (!tb[i] || i == NHA_FDB || i == NHA_RES_GROUP)
            continue;
        NL_SET_ERR_MSG(extack, "No other attributes can be set in nexthop groups");
        return -EINVAL;
    }
    nh_grp_entry_req req[kMaxGroup];
    for (int i = 0; i < count; i++) {
        nexthop *m = nexthop_find_by_id(n, g[i].id);
        if (!m) {
            NL_SET_ERR_MSG(extack, "Invalid nexthop id");
            return -EINVAL;
        }
        req[i] = {g[i].id, (u16)(g[i].weight + 1), m->is_group, m->blackhole, m->fdb,
                  m->is_group && m->grp_type == NEXTHOP_GRP_TYPE_RES, m->family};
    }
    const char *msg = nullptr;
    int err = nexthop_check_group(req, count, tb[NHA_FDB] != nullptr, &msg);
    if (err) {
        NL_SET_ERR_MSG(extack, msg);
        return err;
    }
    u16 type = tb[NHA_GROUP_TYPE] ? nla_get_u16(tb[NHA_GROUP_TYPE]) : (u16)NEXTHOP_GRP_TYPE_MPATH;
    if (type > NEXTHOP_GRP_TYPE_MAX) {
        NL_SET_ERR_MSG(extack, "Invalid group type");
        return -EINVAL;
    }
    nh->grp_type = type;
    if (type == NEXTHOP_GRP_TYPE_RES) {
        nlattr *rt[NHA_RES_GROUP_MAX + 1] = {};
        if (tb[NHA_RES_GROUP]) {
            err = nla_parse_nested(rt, NHA_RES_GROUP_MAX, tb[NHA_RES_GROUP], rtm_nh_res_policy, NLV_LIBERAL, extack);
            if (err < 0)
                return err;
        }
        if (!rt[NHA_RES_GROUP_BUCKETS] || !nla_get_u16(rt[NHA_RES_GROUP_BUCKETS])) {
            NL_SET_ERR_MSG(extack, "Number of buckets not specified for nexthop group insertion");
            return -EINVAL;
        }
        nh->num_buckets = nla_get_u16(rt[NHA_RES_GROUP_BUCKETS]);
        nh->idle_timer = kDefaultIdleTimer;
        for (int which = 0; which < 2; which++) {
            nlattr *a = rt[which ? NHA_RES_GROUP_UNBALANCED_TIMER : NHA_RES_GROUP_IDLE_TIMER];
            if (!a)
                continue;
            u32 secs = nla_get_u32(a);
            if (secs > 0x7fffffffu / 100) {
                NL_SET_ERR_MSG(extack, "Timer value too large");
                return -EINVAL;
            }
            (which ? nh->unbalanced_timer : nh->idle_timer) = secs * 100ul;
        }
        nh->buckets = (int *)kzalloc(sizeof(int) * nh->num_buckets, GFP_KERNEL);
        if (!nh->buckets)
            return -ENOMEM;
    }
    nh->members = (nh_grp_member *)kzalloc(sizeof(nh_grp_member) * (size_t)count, GFP_KERNEL);
    if (!nh->members)
        return -ENOMEM;
    for (int i = 0; i < count; i++) {
        nexthop *m = nexthop_find_by_id(n, g[i].id);
        nexthop_get(m);
        nh->members[i] = {m, (u16)(g[i].weight + 1), 0};
    }
    nh->num = count;
    nh->is_group = true;
    nh->fdb = tb[NHA_FDB] != nullptr;
    rebalance_group(nh);
    return 0;
}

int build_single(net *n, nexthop *nh, const nhmsg *m, nlattr **tb, netlink_ext_ack *extack)
{
    if (m->nh_family != AF_INET && m->nh_family != 10) {
        NL_SET_ERR_MSG(extack, "Invalid address family");
        return -EINVAL;
    }
    if (m->nh_flags & ~(RTNH_F_ONLINK)) {
        NL_SET_ERR_MSG(extack, (m->nh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN))
                                   ? "Invalid flags for nexthop - can not contain DEAD or LINKDOWN"
                                   : "Unsupported nexthop flags in ancillary header");
        return -EINVAL;
    }
    nh->family = m->nh_family;
    if (tb[NHA_FDB] && (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP])) {
        NL_SET_ERR_MSG(extack, "Fdb attribute can not be used with encap, oif or blackhole");
        return -EINVAL;
    }
    if (tb[NHA_BLACKHOLE]) {
        if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_FDB]) {
            NL_SET_ERR_MSG(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
            return -EINVAL;
        }
        nh->blackhole = true;
        nh->nh.nh_dev = n->loopback_dev;
        nh->nh.nh_scope = RT_SCOPE_NOWHERE;
        return 0;
    }
    nh->fdb = tb[NHA_FDB] != nullptr;
    if (!nh->fdb && !tb[NHA_OIF]) {
        NL_SET_ERR_MSG(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
        return -EINVAL;
    }
    if (tb[NHA_ENCAP] && !tb[NHA_ENCAP_TYPE]) {
        NL_SET_ERR_MSG(extack, "LWT encapsulation type is missing");
        return -EINVAL;
    }
    if (tb[NHA_ENCAP_TYPE] && !tb[NHA_ENCAP]) {
        NL_SET_ERR_MSG(extack, "LWT encapsulation attribute is missing");
        return -EINVAL;
    }
    if (tb[NHA_GATEWAY]) {
        int len = nla_len(tb[NHA_GATEWAY]);
        if (m->nh_family != AF_INET || len != 4) {
            NL_SET_ERR_MSG(extack, m->nh_family == AF_INET ? "Invalid gateway" : "Unknown address family for gateway");
            return -EINVAL;
        }
        memcpy(&nh->nh.nh_gw4, nla_data(tb[NHA_GATEWAY]), 4);
        nh->nh.nh_gw_family = AF_INET;
    } else if (m->nh_flags & RTNH_F_ONLINK) {
        NL_SET_ERR_MSG(extack, "ONLINK flag can not be set for nexthop without a gateway");
        return -EINVAL;
    }
    if (nh->fdb)
        return 0;
    u32 oif = nla_get_u32(tb[NHA_OIF]);
    net_device *dev = __dev_get_by_index(n, (int)oif);
    if (!oif || !dev) {
        NL_SET_ERR_MSG(extack, "Invalid device index");
        return -EINVAL;
    }
    if (!(dev->flags & IFF_UP)) {
        NL_SET_ERR_MSG(extack, "Nexthop device is not up");
        return -ENETDOWN;
    }
    if (!netif_carrier_ok(dev)) {
        NL_SET_ERR_MSG(extack, "Carrier for nexthop device is down");
        return -ENETDOWN;
    }
    nh->nh.nh_dev = dev;
    nh->nh.nh_oif = (int)oif;
    nh->nh.nh_flags = m->nh_flags;
    nh->nh.nh_scope = nh->nh.nh_gw4 ? RT_SCOPE_LINK : RT_SCOPE_HOST;
    nh->nh.nh_weight = 1;
    return 0;
}

int rtm_new_nexthop(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nh_net *t = nhn(n);
    nlattr *tb[NHA_MAX + 1];
    int err = nh_parse(nlh, tb, extack);
    if (err < 0)
        return err;
    const nhmsg *m = (const nhmsg *)nlmsg_data(nlh);
    if (m->nh_scope || m->resvd) {
        NL_SET_ERR_MSG(extack, "Invalid values in header");
        return -EINVAL;
    }
    if (tb[NHA_GROUP] && m->nh_family) {
        NL_SET_ERR_MSG(extack, "Invalid family for group");
        return -EINVAL;
    }
    u32 id = tb[NHA_ID] ? nla_get_u32(tb[NHA_ID]) : 0;
    if (tb[NHA_ID] && !id) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    nexthop *old = id ? nexthop_find_by_id(n, id) : nullptr;
    if (nlh->nlmsg_flags & NLM_F_REPLACE) {
        if (!id) {
            NL_SET_ERR_MSG(extack, "Replace requires nexthop id");
            return -EINVAL;
        }
        if (!old && !(nlh->nlmsg_flags & NLM_F_CREATE)) {
            NL_SET_ERR_MSG(extack, "Replace specified without create and no entry exists");
            return -ENOENT;
        }
    } else if (old) {
        return -EEXIST;
    }
    nexthop *nh = (nexthop *)kzalloc(sizeof *nh, GFP_KERNEL);
    if (!nh)
        return -ENOMEM;
    INIT_LIST_HEAD(&nh->list);
    nh->owner = n;
    nh->refcnt = 1;
    nh->protocol = m->nh_protocol;
    nh->nh.nh_weight = 1;
    err = tb[NHA_GROUP] ? build_group(n, nh, tb, extack) : build_single(n, nh, m, tb, extack);
    if (!err && old) {
        if (old->is_group && !nh->is_group) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop group with a nexthop.");
            err = -EINVAL;
        } else if (!old->is_group && nh->is_group) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop with a nexthop group.");
            err = -EINVAL;
        } else if (old->is_group && old->grp_type != nh->grp_type) {
            NL_SET_ERR_MSG(extack, "Can not replace a nexthop group with one of a different type.");
            err = -EINVAL;
        } else if (old->is_group && old->grp_type == NEXTHOP_GRP_TYPE_RES && old->num_buckets != nh->num_buckets) {
            NL_SET_ERR_MSG(extack, "Can not change number of buckets of a resilient nexthop group.");
            err = -EINVAL;
        }
    }
    if (err) {
        nh_free(nh);
        return err;
    }
    if (old) {
        // In place: routes keep pointing at the same object.
        nh->id = old->id;
        nexthop tmp = *old;
        old->protocol = nh->protocol;
        old->nh = nh->nh;
        old->blackhole = nh->blackhole;
        old->fdb = nh->fdb;
        old->family = nh->family;
        old->members = nh->members;
        old->num = nh->num;
        old->buckets = nh->buckets;
        old->idle_timer = nh->idle_timer;
        old->unbalanced_timer = nh->unbalanced_timer;
        nh->members = tmp.members;
        nh->num = tmp.num;
        nh->buckets = tmp.buckets;
        nh_free(nh);
        nh_notify(n, old, RTM_NEWNEXTHOP, nlh, NETLINK_CB(skb)->portid);
        if (fib_cache_flush_hook)
            fib_cache_flush_hook(n);
        return 0;
    }
    if (!id) {
        // The next unused id after the last one handed out.
        u32 tryid = t->last_id;
        for (u32 k = 0;; k++) {
            if (k == 0xffffffffu) {
                nh_free(nh);
                NL_SET_ERR_MSG(extack, "No unused id");
                return -EINVAL;
            }
            tryid = tryid == 0xffffffffu ? 1 : tryid + 1;
            if (!nexthop_find_by_id(n, tryid))
                break;
        }
        id = tryid;
        t->last_id = id;
    }
    nh->id = id;
    list_add_tail(&nh->list, &t->objects);
    nh_notify(n, nh, RTM_NEWNEXTHOP, nlh, NETLINK_CB(skb)->portid);
    return 0;
}

// Drops an object: groups lose it as a member, routes using it go.
void remove_nexthop(net *n, nexthop *nh, const nlmsghdr *nlh, u32 portid)
{
    nh_net *t = nhn(n);
    nexthop *g;
    list_for_each_entry(g, &t->objects, list) {
        if (!g->is_group)
            continue;
        for (int i = 0; i < g->num; i++) {
            if (g->members[i].nh != nh)
                continue;
            memmove(&g->members[i], &g->members[i + 1], sizeof(nh_grp_member) * (size_t)(g->num - i - 1));
            g->num--;
            nexthop_put(nh);
            i--;
        }
        if (g->num)
            rebalance_group(g);
    }
    list_del_init(&nh->list);
    nh->nh.nh_flags |= RTNH_F_DEAD;
    nh_notify(n, nh, RTM_DELNEXTHOP, nlh, portid);
    netns_fib *f = net_fib(n);
    for (int h = 0; f && h < FIB_TABLE_HASHSZ; h++) {
        fib_table *tb;
        hlist_for_each_entry(tb, &f->tables[h], tb_hlist)
            fib_table_flush_if(
                tb, [](fib_alias *fa, void *arg) { return fa->fa_info->nh == (nexthop *)arg; }, nh,
                [](fib_info *fi) { fib_info_put(fi); });
    }
    if (fib_cache_flush_hook)
        fib_cache_flush_hook(n);
    nexthop_put(nh);
}

int rtm_del_nexthop(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[NHA_MAX + 1];
    int err = nh_parse(nlh, tb, extack);
    if (err < 0)
        return err;
    if (!tb[NHA_ID]) {
        NL_SET_ERR_MSG(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    u32 id = nla_get_u32(tb[NHA_ID]);
    if (!id) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    nexthop *nh = nexthop_find_by_id(n, id);
    if (!nh)
        return -ENOENT;
    remove_nexthop(n, nh, nlh, NETLINK_CB(skb)->portid);
    return 0;
}

int rtm_get_nexthop(sk_buff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(in_skb);
    nlattr *tb[NHA_MAX + 1];
    int err = nh_parse(nlh, tb, extack);
    if (err < 0)
        return err;
    if (!tb[NHA_ID]) {
        NL_SET_ERR_MSG(extack, "Nexthop id is missing");
        return -EINVAL;
    }
    u32 id = nla_get_u32(tb[NHA_ID]);
    if (!id) {
        NL_SET_ERR_MSG(extack, "Invalid nexthop id");
        return -EINVAL;
    }
    nexthop *nh = nexthop_find_by_id(n, id);
    if (!nh)
        return -ENOENT;
    sk_buff *skb = nlmsg_new(512 + 8 * (size_t)nh->num, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = nh_fill(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, 0);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    err = rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
    return err < 0 ? err : 0;
}

int rtm_dump_nexthop(sk_buff *skb, netlink_callback *cb)
{
    net *n = rtnl_request_net(cb->skb);
    nh_net *t = nhn(n);
    int dev_idx = 0;
    bool groups_only = false, fdb_only = false;
    if (cb->nlh->nlmsg_len >= NLMSG_LENGTH(sizeof(nhmsg))) {
        const nhmsg *m = (const nhmsg *)nlmsg_data(cb->nlh);
        if (cb->strict_check && (m->nh_scope || m->nh_protocol || m->nh_flags)) {
            NL_SET_ERR_MSG(cb->extack, "Invalid values in header for nexthop dump request");
            return -EINVAL;
        }
        nlattr *tb[NHA_MAX + 1];
        if (nh_parse(cb->nlh, tb, cb->extack) == 0) {
            if (tb[NHA_OIF]) {
                dev_idx = (int)nla_get_u32(tb[NHA_OIF]);
                if (dev_idx <= 0) {
                    NL_SET_ERR_MSG(cb->extack, "Invalid device index");
                    return -EINVAL;
                }
            }
            if (tb[NHA_MASTER] && (int)nla_get_u32(tb[NHA_MASTER]) <= 0) {
                NL_SET_ERR_MSG(cb->extack, "Invalid master device index");
                return -EINVAL;
            }
            groups_only = tb[NHA_GROUPS] != nullptr;
            fdb_only = tb[NHA_FDB] != nullptr;
        }
    }
    long idx = 0;
    nexthop *nh;
    list_for_each_entry(nh, &t->objects, list) {
        if (idx++ < cb->args[0])
            continue;
        if ((groups_only && !nh->is_group) || (fdb_only && !nh->fdb) ||
            (dev_idx && (nh->is_group || nh->nh.nh_oif != dev_idx)))
            continue;
        if (nh_fill(skb, nh, RTM_NEWNEXTHOP, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, NLM_F_MULTI) < 0) {
            idx--;
            break;
        }
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

int nh_net_init(net *n)
{
    INIT_LIST_HEAD(&nhn(n)->objects);
    return 0;
}

void nh_net_exit(net *n)
{
    nh_net *t = nhn(n);
    while (!list_empty(&t->objects)) {
        nexthop *nh = list_first_entry(&t->objects, nexthop, list);
        list_del_init(&nh->list);
        nexthop_put(nh);
    }
}

pernet_ops_record nh_net_ops = {{nullptr, nullptr}, nh_net_init, nullptr, nh_net_exit, nullptr, &nh_net_id,
                                sizeof(nh_net)};

} // namespace

void nexthop_sync_down_dev(net_device *dev)
{
    net *n = dev_net(dev);
    nh_net *t = nhn(n);
    if (!t)
        return;
    bool again = true;
    while (again) {
        again = false;
        nexthop *nh;
        list_for_each_entry(nh, &t->objects, list) {
            if (!nh->is_group && !nh->blackhole && nh->nh.nh_dev == dev) {
                remove_nexthop(n, nh, nullptr, 0);
                again = true;
                break;
            }
        }
    }
}

void nexthop_start(void)
{
    register_pernet_subsys(&nh_net_ops);
    fib_nexthop_select = select_for_flow;
    rtnl_register(AF_UNSPEC, RTM_NEWNEXTHOP, rtm_new_nexthop, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELNEXTHOP, rtm_del_nexthop, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_GETNEXTHOP, rtm_get_nexthop, rtm_dump_nexthop, 0);
}
