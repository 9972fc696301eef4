// The IPv4 netconf messages: a device's (or "all"'s, or "default"'s)
// forwarding, rp_filter, mc_forwarding, bc_forwarding, proxy_arp and
// ignore_routes_with_linkdown, answered to RTM_GETNETCONF, dumped, and
// sent to the netconf group when a value changes.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

#include "../core/rtnl_internal.h"

namespace {

// Builds netconf messages from the ipv4_devconf records and hands them to a requester, a dump
// buffer or a multicast group. All three paths meet in fill_devconf, which writes one message for
// one index; devconf_of picks the record for the get handler and for the "all" and "default"
// entries of a dump. netconf_msgsize sizes the buffers that the get handler and the notifier
// allocate, so its conditions must stay in step with those of fill_devconf. devinet_netconf_start
// registers the two request handlers; the notifier is called directly with a record the caller
// supplies.
const nla_policy devconf_ipv4_policy[NETCONFA_MAX + 1] = {
    [NETCONFA_UNSPEC] = {},
    [NETCONFA_IFINDEX] = {NLA_U32, 0, 0, {}},
    [NETCONFA_FORWARDING] = {NLA_U32, 0, 0, {}},
    [NETCONFA_RP_FILTER] = {NLA_U32, 0, 0, {}},
    [NETCONFA_MC_FORWARDING] = {},
    [NETCONFA_PROXY_NEIGH] = {NLA_U32, 0, 0, {}},
    [NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN] = {NLA_U32, 0, 0, {}},
    [NETCONFA_INPUT] = {},
    [NETCONFA_BC_FORWARDING] = {},
};

size_t netconf_msgsize(int type)
{
    // The index is always sent, so it is counted outside the conditions. Each u32 attribute takes
    // 8 bytes, 4 of header and 4 of value: beyond the aligned header, one setting needs 16 bytes
    // and NETCONFA_ALL needs 8 + 6 * 8 = 56. A new setting has to be added both here and in
    // fill_devconf.
    size_t size = NLMSG_ALIGN(sizeof(netconfmsg)) + nla_total_size(4);
    bool all = type == NETCONFA_ALL;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_BC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    if (all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN)
        size += nla_total_size(4);
    return size;
}

int fill_devconf(sk_buff *skb, int ifindex, const ipv4_devconf *c, u32 portid, u32 seq, int event, unsigned int flags,
                 int type)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(netconfmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    netconfmsg *ncm = (netconfmsg *)nlmsg_data(nlh);
    ncm->ncm_family = AF_INET;
    bool all = type == NETCONFA_ALL;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex))
        goto fail;
    // Without a record the message still goes out, carrying just the family and the index.
    if (!c)
        goto out;
    if (((all || type == NETCONFA_FORWARDING) && nla_put_s32(skb, NETCONFA_FORWARDING, c->forwarding)) ||
        ((all || type == NETCONFA_RP_FILTER) && nla_put_s32(skb, NETCONFA_RP_FILTER, c->rp_filter)) ||
        ((all || type == NETCONFA_MC_FORWARDING) && nla_put_s32(skb, NETCONFA_MC_FORWARDING, c->mc_forwarding)) ||
        ((all || type == NETCONFA_BC_FORWARDING) && nla_put_s32(skb, NETCONFA_BC_FORWARDING, c->bc_forwarding)) ||
        ((all || type == NETCONFA_PROXY_NEIGH) && nla_put_s32(skb, NETCONFA_PROXY_NEIGH, c->proxy_arp)) ||
        ((all || type == NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN) &&
         nla_put_s32(skb, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, c->ignore_routes_with_linkdown)))
        goto fail;
out:
    nlmsg_end(skb, nlh);
    return 0;
fail:
    // Cancelling cuts the half-written message off the buffer, so in a dump the complete messages
    // before it can still be sent.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// The settings record an index names: a device, "all" or "default".
const ipv4_devconf *devconf_of(net *n, int ifindex)
{
    netns_ipv4 *v = net_ipv4(n);
    // The two special indexes are negative numbers, not devices, so they are sorted out before the
    // device lookup. The result is null for an unknown device, a device without IPv4 state, or a
    // name space without IPv4 data.
    if (ifindex == NETCONFA_IFINDEX_ALL)
        return v ? v->devconf_all : nullptr;
    if (ifindex == NETCONFA_IFINDEX_DEFAULT)
        return v ? v->devconf_dflt : nullptr;
    in_device *in_dev = inetdev_by_index(n, ifindex);
    return in_dev ? &in_dev->cnf : nullptr;
}

int inet_netconf_get_devconf(sk_buff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(in_skb);
    // This check comes before the attribute length is computed below; a shorter message would make
    // that length negative.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(netconfmsg))) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for netconf get request");
        return -EINVAL;
    }
    nlattr *tb[NETCONFA_MAX + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(netconfmsg));
    bool strict = NETLINK_CB(in_skb)->strict_check;
    int err = __nla_parse(tb, NETCONFA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, devconf_ipv4_policy, strict ? NLV_STRICT : NLV_LIBERAL, extack);
    if (err)
        return err;
    // The policy accepts the other attributes by type, so a strict request needs this second pass
    // to refuse whatever is not the index. A request that is not strict may carry them, and they
    // are ignored.
    if (strict) {
        for (int i = 0; i <= NETCONFA_MAX; i++) {
            if (tb[i] && i != NETCONFA_IFINDEX) {
                NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in netconf get request");
                return -EINVAL;
            }
        }
    }
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    const ipv4_devconf *c = devconf_of(n, ifindex);
    if (!c)
        return -ENODEV;
    sk_buff *skb = nlmsg_new(netconf_msgsize(NETCONFA_ALL), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    err = fill_devconf(skb, ifindex, c, NETLINK_CB(in_skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, 0, NETCONFA_ALL);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    // The buffer belongs to rtnl_unicast from here on, also when it fails, so there is no
    // kfree_skb after it.
    err = rtnl_unicast(skb, n, NETLINK_CB(in_skb)->portid);
    return err < 0 ? err : 0;
}

int inet_netconf_dump_devconf(sk_buff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = rtnl_request_net(cb->skb);
    if (cb->strict_check) {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(netconfmsg))) {
            NL_SET_ERR_MSG(cb->extack, "ipv4: Invalid header for netconf dump request");
            return -EINVAL;
        }
        if (nlmsg_len(nlh) > (int)NLMSG_ALIGN(sizeof(netconfmsg))) {
            NL_SET_ERR_MSG(cb->extack, "ipv4: Invalid data after header in netconf dump request");
            return -EINVAL;
        }
    }
    // args[0]: entries done (devices, then "all", then "default").
    long idx = 0;
    net_device *dev;
    for_each_netdev(n, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            continue;
        // Resuming works by count: idx numbers the devices that have IPv4 state, and those below
        // args[0] were sent earlier. If the fourth entry does not fit, idx is already 4, so idx -
        // 1 = 3 is stored and the next call skips three and retries the fourth.
        if (idx++ < cb->args[0])
            continue;
        if (fill_devconf(skb, dev->ifindex, &in_dev->cnf, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF,
                         NLM_F_MULTI, NETCONFA_ALL) < 0) {
            cb->args[0] = idx - 1;
            return (int)skb->len;
        }
    }
    static const int special[] = {NETCONFA_IFINDEX_ALL, NETCONFA_IFINDEX_DEFAULT};
    for (int which : special) {
        if (idx++ < cb->args[0])
            continue;
        const ipv4_devconf *c = devconf_of(n, which);
        if (!c)
            continue;
        if (fill_devconf(skb, which, c, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, RTM_NEWNETCONF, NLM_F_MULTI,
                         NETCONFA_ALL) < 0) {
            cb->args[0] = idx - 1;
            return (int)skb->len;
        }
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

} // namespace

// Tells the netconf group that one value (NETCONFA_*) of ifindex changed.
void inet_netconf_notify_devconf(net *n, int event, int type, int ifindex, const ipv4_devconf *c)
{
    sk_buff *skb = nlmsg_new(netconf_msgsize(type), GFP_KERNEL);
    if (!skb) {
        // The caller gets no result, so a lost message is reported as an error on the listening
        // sockets; a listener then knows that it missed a change.
        rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, -ENOBUFS);
        return;
    }
    if (fill_devconf(skb, ifindex, c, 0, 0, event, 0, type) < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(n, RTNLGRP_IPV4_NETCONF, -EMSGSIZE);
        return;
    }
    rtnl_notify(skb, n, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_KERNEL);
}

void devinet_netconf_start(void)
{
    rtnl_register(AF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, 0);
}
