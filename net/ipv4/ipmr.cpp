// IPv4 multicast routing, as far as it goes without a routing daemon: the
// table of a name space (default table 253) with no virtual interfaces
// and no cache entries, its /proc files, and the routing-netlink route
// get and dump of the multicast family with their request checks. The
// daemon's socket options come with the raw sockets.
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ip_fib.h>
#include <kavro/proc_fs.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file.h>
#include <uapi/kavro/route.h>

#include "../core/rtnl_internal.h"

namespace {

constexpr int MAXVIFS = 32;

int ipmr_vif_show(seq_file *m, void *)
{
    seq_puts(m, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
    // No virtual interface is configured without a routing daemon.
    return 0;
}

int ipmr_mfc_show(seq_file *m, void *)
{
    seq_puts(m, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
    return 0;
}

const nla_policy ipmr_get_policy[RTA_MAX + 1] = {
    [RTA_UNSPEC] = {},
    [RTA_DST] = {NLA_U32, 0, 0, {}},
    [RTA_SRC] = {NLA_U32, 0, 0, {}},
    [RTA_IIF] = {},
    [RTA_OIF] = {},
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
    [RTA_TABLE] = {NLA_U32, 0, 0, {}},
};

int ipmr_rtm_getroute(sk_buff *in_skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for multicast route get request");
        return -EINVAL;
    }
    const rtmsg *rtm = (const rtmsg *)nlmsg_data(nlh);
    if ((rtm->rtm_src_len && rtm->rtm_src_len != 32) || (rtm->rtm_dst_len && rtm->rtm_dst_len != 32) ||
        rtm->rtm_tos || rtm->rtm_table || rtm->rtm_protocol || rtm->rtm_scope || rtm->rtm_type || rtm->rtm_flags) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for multicast route get request");
        return -EINVAL;
    }
    nlattr *tb[RTA_MAX + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(rtmsg));
    int err = __nla_parse(tb, RTA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, ipmr_get_policy, NLV_STRICT, extack);
    if (err)
        return err;
    if ((tb[RTA_SRC] && !rtm->rtm_src_len) || (tb[RTA_DST] && !rtm->rtm_dst_len)) {
        NL_SET_ERR_MSG(extack, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4");
        return -EINVAL;
    }
    for (int i = 0; i <= RTA_MAX; i++) {
        if (tb[i] && i != RTA_SRC && i != RTA_DST && i != RTA_TABLE) {
            NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in multicast route get request");
            return -EINVAL;
        }
    }
    u32 table = tb[RTA_TABLE] ? nla_get_u32(tb[RTA_TABLE]) : RT_TABLE_DEFAULT;
    if (table != RT_TABLE_DEFAULT) {
        NL_SET_ERR_MSG(extack, "ipv4: MR table does not exist");
        return -ENOENT;
    }
    (void)in_skb;
    // The table holds no (source, group) entry.
    return -ENOENT;
}

int ipmr_rtm_dumproute(sk_buff *skb, netlink_callback *cb)
{
    (void)cb;
    return (int)skb->len;
}

} // namespace

void ipmr_start(void)
{
    static_assert(MAXVIFS == 32, "32 virtual interfaces");
    proc_create_single_data("net/ip_mr_vif", 0444, nullptr, ipmr_vif_show, nullptr);
    proc_create_single_data("net/ip_mr_cache", 0444, nullptr, ipmr_mfc_show, nullptr);
    rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, ipmr_rtm_getroute, ipmr_rtm_dumproute, 0);
}
