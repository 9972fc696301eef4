// Statistics messages of routing netlink: RTM_GETSTATS for one device or
// a dump of all, answered with RTM_NEWSTATS carrying the groups the filter
// mask asks for. Built here: the 64-bit link counters and the address
// families' part; the driver and offload groups have nothing to give and
// are left out.
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#include <string.h>

#include "rtnl_internal.h"

namespace {

// Indexed by attribute type, so it needs MAX + 1 slots. It serves for checking alone:
// valid_stats_req discards the parsed table.
const nla_policy stats_get_policy[IFLA_STATS_GETSET_MAX + 1] = {
    [IFLA_STATS_GETSET_UNSPEC] = {},
    [IFLA_STATS_GET_FILTERS] = {NLA_NESTED},
    [IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS] = {NLA_U8},
};

// Sizes the reply buffer for rtnl_stats_get. It has to count each group that fill_statsinfo writes
// for the same mask bits; a group added there but not here can leave the fill without room and
// fail the request with -EMSGSIZE.
size_t stats_msg_size(const net_device *dev, u32 filter_mask)
{
    size_t size = NLMSG_ALIGN(sizeof(if_stats_msg));
    if (filter_mask & IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64))
        size += nla_total_size((int)sizeof(rtnl_link_stats64)) + nla_total_size(0); // and its padding
    if (filter_mask & IFLA_STATS_FILTER_BIT(IFLA_STATS_AF_SPEC))
        size += rtnl_stats_af_size(dev);
    return size;
}

// Appends one complete message for dev or nothing: when room runs out, the partial message is cut
// off again and earlier messages in skb stay intact. The dump relies on this to send what already
// fitted.
int fill_statsinfo(sk_buff *skb, net_device *dev, int type, u32 pid, u32 seq, unsigned int flags, u32 filter_mask)
{
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(if_stats_msg), flags);
    if (!nlh)
        return -EMSGSIZE;
    if_stats_msg *ifsm = (if_stats_msg *)nlmsg_data(nlh);
    memset(ifsm, 0, sizeof *ifsm);
    ifsm->ifindex = (u32)dev->ifindex;
    ifsm->filter_mask = filter_mask;
    if (filter_mask & IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64)) {
        // Reserved in place so the counters are written straight into the message. An empty pad
        // attribute may go first to align them, which stats_msg_size allows for.
        nlattr *a = nla_reserve_64bit(skb, IFLA_STATS_LINK_64, sizeof(rtnl_link_stats64), IFLA_STATS_UNSPEC);
        if (!a)
            goto fail;
        dev_get_stats(dev, (rtnl_link_stats64 *)nla_data(a));
    }
    if (filter_mask & IFLA_STATS_FILTER_BIT(IFLA_STATS_AF_SPEC)) {
        nlattr *spec = nla_nest_start(skb, IFLA_STATS_AF_SPEC);
        if (!spec || rtnl_fill_stats_af(skb, dev))
            goto fail;
        nla_nest_end(skb, spec);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// The header's checks, then the request's attributes (the per-group
// filters, which name nothing built here and are only checked).
int valid_stats_req(const nlmsghdr *nlh, bool strict_check, bool is_dump, netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(if_stats_msg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for stats dump");
        return -EINVAL;
    }
    const if_stats_msg *ifsm = (const if_stats_msg *)nlmsg_data(nlh);
    // Without strict checking, stray padding, a device index on a dump and unknown mask bits are
    // let through and select nothing.
    if (strict_check) {
        if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for stats dump request");
            return -EINVAL;
        }
        // A filter bit is 1 shifted left by the type less one, so the bit for MAX + 1 is the first
        // undefined one. Were MAX 5, masks from 32 up would be refused.
        if (ifsm->filter_mask >= IFLA_STATS_FILTER_BIT(IFLA_STATS_MAX + 1)) {
            NL_SET_ERR_MSG(extack, "Invalid stats requested through filter mask");
            return -EINVAL;
        }
    }
    if (!ifsm->filter_mask) {
        NL_SET_ERR_MSG(extack, "Filter mask must be set for stats dump");
        return -EINVAL;
    }
    int hdrlen = (int)NLMSG_ALIGN(sizeof(if_stats_msg));
    nlattr *tb[IFLA_STATS_GETSET_MAX + 1];
    int err = __nla_parse(tb, IFLA_STATS_GETSET_MAX, (const nlattr *)((const u8 *)ifsm + hdrlen),
                          nlmsg_len(nlh) - hdrlen, stats_get_policy, strict_check ? NLV_STRICT : NLV_LIBERAL,
                          extack);
    if (err < 0) {
        if (extack && !extack->msg)
            NL_SET_ERR_MSG(extack, "Invalid attributes after stats header");
        return err;
    }
    return 0;
}

int rtnl_stats_get(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    int err = valid_stats_req(nlh, NETLINK_CB(skb)->strict_check, false, extack);
    if (err)
        return err;
    const if_stats_msg *ifsm = (const if_stats_msg *)nlmsg_data(nlh);
    net_device *dev = ifsm->ifindex > 0 ? __dev_get_by_index(n, (int)ifsm->ifindex) : nullptr;
    // Index zero is a malformed request, told apart from an index that matches no device
    // (-ENODEV).
    if (!ifsm->ifindex)
        return -EINVAL;
    if (!dev)
        return -ENODEV;
    sk_buff *out = nlmsg_new(stats_msg_size(dev, ifsm->filter_mask), GFP_KERNEL);
    if (!out)
        return -ENOBUFS;
    err = fill_statsinfo(out, dev, RTM_NEWSTATS, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, ifsm->filter_mask);
    if (err) {
        kfree_skb(out);
        return err;
    }
    return rtnl_unicast(out, n, NETLINK_CB(skb)->portid);
}

// Runs repeatedly for one dump: each call fills one skb and leaves in cb->args[0] the list
// position to resume from.
int rtnl_stats_dump(sk_buff *skb, netlink_callback *cb)
{
    net *n = rtnl_request_net(cb->skb);
    int err = valid_stats_req(cb->nlh, cb->strict_check, true, cb->extack);
    if (err)
        return err;
    u32 filter_mask = ((const if_stats_msg *)nlmsg_data(cb->nlh))->filter_mask;
    long idx = 0, s_idx = cb->args[0];
    net_device *dev;
    for_each_netdev(n, dev) {
        if (idx >= s_idx) {
            if (fill_statsinfo(skb, dev, RTM_NEWSTATS, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                               NLM_F_MULTI, filter_mask) < 0) {
                // Not even one message fitted, so another call would make no progress; report the
                // error instead.
                if (!skb->len)
                    return -EMSGSIZE;
                // idx stays on the device that did not fit. If positions 0 to 4 went in and 5 did
                // not, args[0] becomes 5 and the next call starts there.
                break;
            }
        }
        idx++;
    }
    cb->args[0] = idx;
    // A non-zero length brings another call; once the list is exhausted nothing is added and 0
    // ends the dump.
    return (int)skb->len;
}

} // namespace

void rtnl_stats_init() { rtnl_register(AF_UNSPEC, RTM_GETSTATS, rtnl_stats_get, rtnl_stats_dump, 0); }
