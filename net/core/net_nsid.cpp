// Name-space ids over routing netlink: RTM_NEWNSID gives a peer name space
// (named by a process in it) an id in the requester's name space,
// RTM_GETNSID reads one (as seen from the requester or from a target named
// by its own id) or dumps them all. A peer is named by a process in it or
// by an open name-space file.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#include <string.h>

#include "rtnl_internal.h"

// Without the process core (host builds) no process names a name space;
// the kernel's process code gives the real lookup.
__attribute__((weak)) net *get_net_ns_by_pid(int pid)
{
    (void)pid;
    // An error pointer and not null, because peer_of tests the result with IS_ERR and hands the
    // code on to the requester.
    return (net *)ERR_PTR(-ESRCH);
}

namespace {

struct rtgenmsg_k {
    u8 rtgen_family;
};

// The two ids are signed because a negative one has a meaning: as NETNSA_NSID in RTM_NEWNSID it
// asks for any free id.
const nla_policy rtnl_net_policy[NETNSA_MAX + 1] = {
    [NETNSA_NONE] = {},
    [NETNSA_NSID] = {NLA_S32},
    [NETNSA_PID] = {NLA_U32},
    [NETNSA_FD] = {NLA_U32},
    [NETNSA_TARGET_NSID] = {NLA_S32},
    [NETNSA_CURRENT_NSID] = {},
};

// The one-byte header is padded to 4 bytes, so attributes start 4 bytes into the message body.
const int hdrlen = (int)NLMSG_ALIGN(sizeof(rtgenmsg_k));

// Room for the padded header and two 32-bit attributes: 4 + 2 * 8 = 20 bytes. The second attribute
// is used only when rtnl_net_fill gets add_ref.
size_t rtnl_net_get_size() { return NLMSG_ALIGN(sizeof(rtgenmsg_k)) + nla_total_size(4) * 2; }

int rtnl_net_fill(sk_buff *skb, u32 portid, u32 seq, int flags, int cmd, int nsid, bool add_ref, int ref_nsid)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(rtgenmsg_k), flags);
    if (!nlh)
        return -EMSGSIZE;
    // Clears the padding as well as the family byte, so no stale buffer bytes reach the receiver.
    memset(nlmsg_data(nlh), 0, NLMSG_ALIGN(sizeof(rtgenmsg_k)));
    if (nla_put_s32(skb, NETNSA_NSID, nsid) || (add_ref && nla_put_s32(skb, NETNSA_CURRENT_NSID, ref_nsid))) {
        // Takes the half-built message off again; in a dump the complete messages before it in the
        // same skb stay valid.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Best effort: with no memory or no room the listeners hear nothing, but the id stays assigned and
// the request still succeeds.
void rtnl_net_notifyid(net *n, int cmd, int id, u32 portid, const nlmsghdr *nlh)
{
    sk_buff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
    if (!msg)
        return;
    if (rtnl_net_fill(msg, portid, nlh ? nlh->nlmsg_seq : 0, 0, cmd, id, false, 0)) {
        kfree_skb(msg);
        return;
    }
    rtnl_notify(msg, n, portid, RTNLGRP_NSID, nlh, GFP_KERNEL);
}

// The peer a request names (process or file), with a reference.
net *peer_of(nlattr **tb, netlink_ext_ack *extack, nlattr **which)
{
    // A process wins over a file when the request carries both. which is left untouched when
    // neither is given.
    net *peer;
    if (tb[NETNSA_PID]) {
        *which = tb[NETNSA_PID];
        peer = get_net_ns_by_pid((int)nla_get_u32(tb[NETNSA_PID]));
    } else if (tb[NETNSA_FD]) {
        *which = tb[NETNSA_FD];
        peer = get_net_ns_by_fd((int)nla_get_u32(tb[NETNSA_FD]));
    } else {
        NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
        return (net *)ERR_PTR(-EINVAL);
    }
    if (IS_ERR(peer)) {
        NL_SET_BAD_ATTR(extack, *which);
        NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
    }
    return peer;
}

// Rights were checked in rtnetlink_rcv_msg. The handler runs without the routing lock; the
// nsid_lock taken in peernet2id_assign makes the test for an existing id and the allocation one
// step.
int rtnl_net_newid(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[NETNSA_MAX + 1];
    int err = __nla_parse(tb, NETNSA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, rtnl_net_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    if (nlmsg_len(nlh) < (int)sizeof(rtgenmsg_k))
        return -EINVAL;
    if (!tb[NETNSA_NSID]) {
        NL_SET_ERR_MSG(extack, "nsid is missing");
        return -EINVAL;
    }
    int nsid = nla_get_s32(tb[NETNSA_NSID]);
    nlattr *which = nullptr;
    net *peer = peer_of(tb, extack, &which);
    if (IS_ERR(peer))
        return (int)PTR_ERR(peer);
    // With nsid 5 the allocation range is 5 up to but not including 6, so a taken 5 comes back as
    // -ENOSPC and is reported below as -EEXIST. For a negative nsid -ENOSPC is passed on
    // unchanged.
    err = peernet2id_assign(n, peer, nsid);
    if (err == -EEXIST) {
        NL_SET_BAD_ATTR(extack, which);
        NL_SET_ERR_MSG(extack, "Peer netns already has a nsid assigned");
    } else if (err == -ENOSPC && nsid >= 0) {
        err = -EEXIST;
        NL_SET_BAD_ATTR(extack, tb[NETNSA_NSID]);
        NL_SET_ERR_MSG(extack, "The specified nsid is already used");
    } else if (err >= 0) {
        rtnl_net_notifyid(n, RTM_NEWNSID, err, NETLINK_CB(skb)->portid, nlh);
        // The assigned id, which may be 0 or more, must not be returned as the handler's result.
        err = 0;
    }
    // The id table stores a plain pointer without a reference; __put_net removes the entry when
    // the peer goes. So the reference from peer_of is dropped on success too.
    put_net(peer);
    return err;
}

// Fills tb for rtnl_net_getid. Sockets without strict checking get only the liberal parse; the
// others also have the header length and the set of attributes checked.
int rtnl_net_valid_getid_req(sk_buff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack)
{
    const nlattr *attrs = (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen);
    int len = nlmsg_len(nlh) - hdrlen;
    if (!NETLINK_CB(skb)->strict_check)
        return __nla_parse(tb, NETNSA_MAX, attrs, len, rtnl_net_policy, NLV_LIBERAL, extack);
    if (nlmsg_len(nlh) < (int)sizeof(rtgenmsg_k)) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, NETNSA_MAX, attrs, len, rtnl_net_policy, NLV_STRICT, extack);
    if (err)
        return err;
    for (int i = 0; i <= NETNSA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case NETNSA_PID:
        case NETNSA_FD:
        case NETNSA_NSID:
        case NETNSA_TARGET_NSID:
            break;
        // Reached by NETNSA_CURRENT_NSID, for one, which belongs in replies only.
        default:
            NL_SET_ERR_MSG(extack, "Unsupported attribute in peer netns getid request");
            return -EINVAL;
        }
    }
    return 0;
}

// Replies with the id of the peer as seen from target, which is the requester's own name space
// unless the request names another. A peer without an id is no error: the reply then carries
// NETNSA_NSID_NOT_ASSIGNED.
int rtnl_net_getid(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[NETNSA_MAX + 1];
    int err = rtnl_net_valid_getid_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    net *peer;
    nlattr *which = nullptr;
    if (tb[NETNSA_PID] || tb[NETNSA_FD]) {
        peer = peer_of(tb, extack, &which);
    } else if (tb[NETNSA_NSID]) {
        which = tb[NETNSA_NSID];
        // Null stands for a negative or unknown id and for a name space whose last reference has
        // gone; it becomes -ENOENT so that one IS_ERR test serves both branches.
        peer = get_net_ns_by_id(n, nla_get_s32(tb[NETNSA_NSID]));
        if (!peer)
            peer = (net *)ERR_PTR(-ENOENT);
        if (IS_ERR(peer)) {
            NL_SET_BAD_ATTR(extack, which);
            NL_SET_ERR_MSG(extack, "Peer netns reference is invalid");
        }
    } else {
        NL_SET_ERR_MSG(extack, "Peer netns reference is missing");
        return -EINVAL;
    }
    if (IS_ERR(peer))
        return (int)PTR_ERR(peer);
    net *target = n;
    bool add_ref = false;
    if (tb[NETNSA_TARGET_NSID]) {
        // The target's id is looked up in the requester's name space, and a reference is taken
        // that add_ref records.
        target = get_net_ns_by_id(n, nla_get_s32(tb[NETNSA_TARGET_NSID]));
        if (!target) {
            NL_SET_BAD_ATTR(extack, tb[NETNSA_TARGET_NSID]);
            NL_SET_ERR_MSG(extack, "Target netns reference is invalid");
            put_net(peer);
            return -ENOENT;
        }
        add_ref = true;
    }
    // If the peer is 3 in the target and the target is 7 in the requester's name space, the reply
    // has NETNSA_NSID 3 and NETNSA_CURRENT_NSID 7.
    int id = peernet2id(target, peer);
    int ref = add_ref ? peernet2id(n, target) : 0;
    sk_buff *msg = nlmsg_new(rtnl_net_get_size(), GFP_KERNEL);
    if (!msg) {
        err = -ENOMEM;
    } else if (rtnl_net_fill(msg, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, RTM_NEWNSID, id, add_ref, ref)) {
        kfree_skb(msg);
        err = -EMSGSIZE;
    } else {
        // rtnl_unicast takes over the message, even on failure, so only the branch above frees it.
        err = rtnl_unicast(msg, n, NETLINK_CB(skb)->portid);
    }
    // Without add_ref the target is the requester's name space, for which no reference was taken
    // here.
    if (add_ref)
        put_net(target);
    put_net(peer);
    return err;
}

// The dump: every id of the requester's name space (or of a target's, with
// the target's id in the requester's added).
int rtnl_net_dumpid(sk_buff *skb, netlink_callback *cb)
{
    net *n = rtnl_request_net(cb->skb);
    net *target = n;
    bool add_ref = false;
    int ref = 0;
    const nlmsghdr *nlh = cb->nlh;
    // Attributes are read only for strict sockets; for others a target id is ignored and the
    // requester's own table is dumped.
    if (cb->strict_check && nlmsg_len(nlh) >= (int)sizeof(rtgenmsg_k)) {
        nlattr *tb[NETNSA_MAX + 1];
        int err = __nla_parse(tb, NETNSA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                              nlmsg_len(nlh) - hdrlen, rtnl_net_policy, NLV_STRICT, cb->extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= NETNSA_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != NETNSA_TARGET_NSID) {
                NL_SET_ERR_MSG(cb->extack, "Unsupported attribute in dump request");
                return -EINVAL;
            }
            target = get_net_ns_by_id(n, nla_get_s32(tb[i]));
            if (!target) {
                NL_SET_BAD_ATTR(cb->extack, tb[i]);
                NL_SET_ERR_MSG(cb->extack, "Invalid target network namespace id");
                return -EINVAL;
            }
            add_ref = true;
            ref = peernet2id(n, target);
        }
    }
    // args[0] carries the number of entries already sent from one batch to the next.
    int idx = 0, s_idx = (int)cb->args[0];
    int err = 0;
    // Keeps the table still during the walk. Nothing below may sleep; rtnl_net_fill only writes
    // into the skb it is given.
    spin_lock(&target->nsid_lock);
    int id;
    void *peer;
    idr_for_each_entry(&target->netns_ids, peer, id) {
        if (idx++ < s_idx)
            continue;
        err = rtnl_net_fill(skb, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWNSID, id,
                            add_ref, ref);
        if (err < 0) {
            // The entry that did not fit is counted back. If entries 0 to 4 fit and 5 fails, idx
            // goes to 6 and back to 5, and the next call resumes at entry 5.
            idx--;
            break;
        }
    }
    spin_unlock(&target->nsid_lock);
    cb->args[0] = idx;
    if (add_ref)
        put_net(target);
    // A full skb is a normal end of a batch, so the error counts only if not one message fitted.
    // Once all entries are sent the length is 0, which ends the dump.
    return err < 0 && !skb->len ? err : (int)skb->len;
}

} // namespace

void rtnl_nsid_init()
{
    // Under AF_UNSPEC the handlers also serve requests of families that have none of their own,
    // through the fallback in rtnetlink_rcv_msg. The flag frees only the doit handlers from the
    // routing lock; rtnl_dump_run still passes it for the dump.
    rtnl_register(AF_UNSPEC, RTM_NEWNSID, rtnl_net_newid, nullptr, RTNL_FLAG_DOIT_UNLOCKED);
    rtnl_register(AF_UNSPEC, RTM_GETNSID, rtnl_net_getid, rtnl_net_dumpid, RTNL_FLAG_DOIT_UNLOCKED);
}
