// IPv4 multicast routing, as far as it goes without a routing daemon: the
// table of a name space (default table 253) with no virtual interfaces
// and no cache entries, its /proc files, and the routing-netlink route
// get and dump of the multicast family with their request checks. The
// daemon socket takes the options that need no forwarding path.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/net/ip.h>
#include <kavro/sock.h>
#include <kavro/net/ip_fib.h>
#include <kavro/proc_fs.h>
#include <kavro/rtnetlink.h>
#include <kavro/seq_file.h>
#include <uapi/kavro/in.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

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

// ---- the daemon's socket options ----

namespace {

enum {
    MRT_INIT = 200,
    MRT_DONE,
    MRT_ADD_VIF,
    MRT_DEL_VIF,
    MRT_ADD_MFC,
    MRT_DEL_MFC,
    MRT_VERSION,
    MRT_ASSERT,
    MRT_PIM,
    MRT_TABLE,
    MRT_ADD_MFC_PROXY,
    MRT_DEL_MFC_PROXY,
    MRT_FLUSH,
};

// The one table: its daemon socket and modes (under the routing lock).
struct mr_table {
    sock *daemon;
    int assert_mode;
    int pim_mode;
} mrt;

} // namespace

int ip_mroute_setsockopt(sock *sk, int optname, const void *val, unsigned int optlen)
{
    if (sk->sk_type != SOCK_RAW || sk->sk_protocol != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    int v = 0;
    rtnl_lock();
    int ret = 0;
    if (optname != MRT_INIT && sk != mrt.daemon && !capable(CAP_NET_ADMIN)) {
        ret = -EACCES;
        goto out;
    }
    switch (optname) {
    case MRT_INIT:
        if (optlen != sizeof(int)) {
            ret = -EINVAL;
            break;
        }
        if (mrt.daemon) {
            ret = -EADDRINUSE;
            break;
        }
        mrt.daemon = sk;
        break;
    case MRT_DONE:
        if (sk != mrt.daemon) {
            ret = -EACCES;
            break;
        }
        mrt = {};
        break;
    case MRT_ASSERT:
    case MRT_PIM:
    case MRT_TABLE:
        if (optlen != sizeof(int)) {
            ret = -EINVAL;
            break;
        }
        memcpy(&v, val, sizeof v);
        if (optname == MRT_ASSERT)
            mrt.assert_mode = v ? 1 : 0;
        else if (optname == MRT_PIM)
            mrt.pim_mode = v;
        else if ((u32)v != RT_TABLE_DEFAULT)
            ret = sk == mrt.daemon ? -EBUSY : -ENOENT;
        break;
    case MRT_FLUSH:
        break;
    case MRT_ADD_VIF:
    case MRT_DEL_VIF:
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY:
        // No multicast forwarding path: nothing to attach a vif or entry to.
        ret = -EOPNOTSUPP;
        break;
    default:
        ret = -ENOPROTOOPT;
    }
out:
    rtnl_unlock();
    return ret;
}

void ip_mroute_sk_release(sock *sk)
{
    rtnl_lock();
    if (mrt.daemon == sk)
        mrt = {};
    rtnl_unlock();
}

int ip_mroute_getsockopt(sock *sk, int optname, void *val, int *optlen)
{
    if (sk->sk_type != SOCK_RAW || sk->sk_protocol != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    int v;
    switch (optname) {
    case MRT_VERSION:
        v = 0x0305;
        break;
    case MRT_ASSERT:
        v = mrt.assert_mode;
        break;
    case MRT_PIM:
        v = mrt.pim_mode;
        break;
    default:
        return -ENOPROTOOPT;
    }
    if (*optlen < 0)
        return -EINVAL;
    int len = *optlen < (int)sizeof v ? *optlen : (int)sizeof v;
    memcpy(val, &v, (size_t)len);
    *optlen = len;
    return 0;
}

void ipmr_start(void)
{
    static_assert(MAXVIFS == 32, "32 virtual interfaces");
    proc_create_single_data("net/ip_mr_vif", 0444, nullptr, ipmr_vif_show, nullptr);
    proc_create_single_data("net/ip_mr_cache", 0444, nullptr, ipmr_mfc_show, nullptr);
    rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, ipmr_rtm_getroute, ipmr_rtm_dumproute, 0);
}
