// The generic netlink family "tcp_metrics": GET of one destination's
// entry or a dump of the namespace's, and DEL (administrators only).
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/tcp_metrics.h>
#include <kavro/netlink.h>

#include <string.h>

// Answers generic netlink requests about the metrics cache by translating between attributes and
// the cache's lookup, walk and delete functions. Single lookups and dumps share
// tcp_metrics_fill_info, which writes one entry into a message, and both lookups and deletions
// read their addresses through tcp_metrics_nl_addrs. A dump may take several calls and keeps its
// position in cb->args[0] between them. tcp_metrics_nl_init must register the family before
// requests can arrive.
#define TCP_METRICS_CMD_GET 1
#define TCP_METRICS_CMD_DEL 2
#define TCP_METRICS_ATTR_MAX 13

// Declared ahead of its definition to give it C linkage.
extern "C" genl_family tcp_metrics_nl_family;

namespace {

// Carries no rules of its own, so tcp_metrics_nl_addrs checks the address lengths before it reads
// them.
const nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {};

net *request_net(sk_buff *skb)
{
    // The namespace is that of the requesting socket, with init_net when there is no socket or it
    // has none.
    struct sock *sk = NETLINK_CB(skb)->sk;
    return sk && sk->sk_net ? sk->sk_net : &init_net;
}

int tcp_metrics_nl_cmd_get(sk_buff *skb, genl_info *info);
int tcp_metrics_nl_dump(sk_buff *skb, netlink_callback *cb);
int tcp_metrics_nl_cmd_del(sk_buff *skb, genl_info *info);

// The initialisers are positional and depend on the field order of genl_ops. Only GET has a dump
// handler, and only DEL demands administrator rights. The family's n_ops must match the number of
// rows.
const genl_ops tcp_metrics_nl_ops[] = {
    {tcp_metrics_nl_cmd_get, nullptr, tcp_metrics_nl_dump, nullptr, nullptr, 0, TCP_METRICS_CMD_GET, 0, 0, 0},
    {tcp_metrics_nl_cmd_del, nullptr, nullptr, nullptr, nullptr, 0, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM, 0},
};

} // namespace

// The id of 0 is replaced by the generic netlink core at registration. parallel_ops lets handlers
// run without the core's global mutex, so they may overlap one another.
genl_family tcp_metrics_nl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .mcgrp_offset = 0,
    .netnsok = 1,
    .parallel_ops = 1,
    .n_ops = 2,
    .n_small_ops = 0,
    .n_mcgrps = 0,
    .policy = tcp_metrics_nl_policy,
    .pre_doit = nullptr,
    .post_doit = nullptr,
    .ops = tcp_metrics_nl_ops,
};

// Appends one entry to msg. On -EMSGSIZE the attributes already written stay behind, so the caller
// has to drop or trim the message, as both callers here do.
int tcp_metrics_fill_info(sk_buff *msg, const tcp_metrics_block *tm)
{
    if (tm->tcpm_daddr.family == 2) {
        u32 a;
        memcpy(&a, tm->tcpm_daddr.addr, 4);
        if (nla_put_u32(msg, TCP_METRICS_ATTR_ADDR_IPV4, a))
            return -EMSGSIZE;
    } else if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->tcpm_daddr.addr)) {
        return -EMSGSIZE;
    }
    if (tm->tcpm_saddr.family == 2) {
        u32 a;
        memcpy(&a, tm->tcpm_saddr.addr, 4);
        if (nla_put_u32(msg, TCP_METRICS_ATTR_SADDR_IPV4, a))
            return -EMSGSIZE;
    } else if (nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->tcpm_saddr.addr)) {
        return -EMSGSIZE;
    }
    // Unsigned subtraction gives the right age even if jiffies has wrapped since the stamp.
    u64 age = jiffies64_to_msecs((u64)(jiffies - tm->tcpm_stamp));
    if (nla_put_u64_64bit(msg, TCP_METRICS_ATTR_AGE, age, TCP_METRICS_ATTR_PAD))
        return -EMSGSIZE;
    tcp_metrics_attr vals[2 * TCP_METRIC_MAX_KERNEL];
    // An index yields at most two attributes, microseconds and milliseconds for the two time
    // metrics, so this array holds them all.
    unsigned int n = tcp_metrics_fill_vals(tm, vals, 2 * TCP_METRIC_MAX_KERNEL);
    if (n) {
        // An empty nest is left out. The nest goes out as plain type 6,
        // without the nested flag: the family's clients look its
        // top-level attributes up by their bare types.
        nlattr *nest = (nlattr *)skb_tail_pointer(msg);
        if (nla_put(msg, TCP_METRICS_ATTR_VALS, 0, nullptr))
            return -EMSGSIZE;
        for (unsigned int i = 0; i < n; i++)
            if (nla_put_u32(msg, vals[i].type, vals[i].value))
                return -EMSGSIZE;
        // The nest's length is only known now; this sets it from where the attributes end.
        nla_nest_end(msg, nest);
    }
    const tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
    if (tfom->mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom->mss))
        return -EMSGSIZE;
    // The time of the last loss has meaning only when losses were counted, so the two attributes
    // go out together.
    if (tfom->syn_loss) {
        u64 since = jiffies64_to_msecs((u64)(jiffies - tfom->last_syn_loss));
        if (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom->syn_loss) ||
            nla_put_u64_64bit(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, since, TCP_METRICS_ATTR_PAD))
            return -EMSGSIZE;
    }
    if (tfom->cookie.len > 0 &&
        nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom->cookie.len, tfom->cookie.val))
        return -EMSGSIZE;
    return 0;
}

// The addresses of a request: 0, -EINVAL (a bad IPv6 length), -EAFNOSUPPORT
// (IPv6, which has no entries here), or 1 when none was given.
int tcp_metrics_nl_addrs(nlattr **attrs, u32 *daddr, u32 *saddr, bool *have_saddr)
{
    *have_saddr = false;
    if (!attrs)
        return 1;
    static const int v6[] = {TCP_METRICS_ATTR_ADDR_IPV6, TCP_METRICS_ATTR_SADDR_IPV6};
    // IPv6 lengths are checked first, so a malformed address gives -EINVAL even if a usable IPv4
    // one is present.
    for (int t : v6)
        if (attrs[t] && nla_len(attrs[t]) != 16)
            return -EINVAL;
    if (attrs[TCP_METRICS_ATTR_SADDR_IPV4]) {
        if (nla_len(attrs[TCP_METRICS_ATTR_SADDR_IPV4]) != 4)
            return -EINVAL;
        *saddr = nla_get_u32(attrs[TCP_METRICS_ATTR_SADDR_IPV4]);
        *have_saddr = true;
    }
    if (attrs[TCP_METRICS_ATTR_ADDR_IPV4]) {
        if (nla_len(attrs[TCP_METRICS_ATTR_ADDR_IPV4]) != 4)
            return -EINVAL;
        *daddr = nla_get_u32(attrs[TCP_METRICS_ATTR_ADDR_IPV4]);
        return 0;
    }
    if (attrs[TCP_METRICS_ATTR_ADDR_IPV6])
        return -EAFNOSUPPORT;
    // A request with only a source address ends up here too, so it counts as naming no
    // destination.
    return 1;
}

// Builds the reply for one destination. The caller owns the returned message; on failure the
// result is null and *err holds the reason.
sk_buff *tcp_metrics_nl_get_reply(net *n, nlattr **attrs, u32 portid, u32 seq, int *err)
{
    u32 daddr = 0, saddr = 0;
    bool have_saddr;
    int r = tcp_metrics_nl_addrs(attrs, &daddr, &saddr, &have_saddr);
    // A lookup needs a destination, so the "none given" result of 1 becomes -EINVAL here, whereas
    // tcp_metrics_nl_del takes it as a flush.
    if (r) {
        *err = r < 0 ? r : -EINVAL;
        return nullptr;
    }
    const tcp_metrics_block *found = tcp_metrics_find_v4(n, daddr, have_saddr ? &saddr : nullptr);
    if (!found) {
        *err = -ESRCH;
        return nullptr;
    }
    sk_buff *msg = nlmsg_new(512, GFP_KERNEL);
    if (!msg) {
        *err = -ENOMEM;
        return nullptr;
    }
    void *hdr = genlmsg_put(msg, portid, seq, &tcp_metrics_nl_family, 0, TCP_METRICS_CMD_GET);
    if (!hdr || tcp_metrics_fill_info(msg, found)) {
        kfree_skb(msg);
        *err = -EMSGSIZE;
        return nullptr;
    }
    // Writes the final length into the header, which sits at msg->data as this is the only message
    // in the buffer.
    nlmsg_end(msg, (nlmsghdr *)msg->data);
    *err = 0;
    return msg;
}

int tcp_metrics_nl_del(net *n, nlattr **attrs)
{
    u32 daddr = 0, saddr = 0;
    bool have_saddr;
    int r = tcp_metrics_nl_addrs(attrs, &daddr, &saddr, &have_saddr);
    if (r < 0)
        return r;
    if (r == 1)
        return tcp_metrics_del_v4(n, nullptr, nullptr); // flush the namespace
    return tcp_metrics_del_v4(n, &daddr, have_saddr ? &saddr : nullptr);
}

namespace {

int tcp_metrics_nl_cmd_get(sk_buff *skb, genl_info *info)
{
    int err;
    sk_buff *msg = tcp_metrics_nl_get_reply(request_net(skb), info->attrs, info->snd_portid, info->snd_seq, &err);
    if (!msg)
        return err;
    // Sending hands the message over, so it must not be freed here.
    return genlmsg_unicast(msg, info->snd_portid);
}

// One batch of the dump: the entries from cb->args[0] on, as many as fit.
struct dump_ctx {
    sk_buff *skb;
    const genl_info *info;
    // skip is the number of entries sent by earlier batches, idx the position in the current walk.
    long skip, idx;
    bool full;
};

int tcp_metrics_nl_dump(sk_buff *skb, netlink_callback *cb)
{
    // The walk starts from the beginning in each batch and passes over what was already sent. If
    // four of ten entries fit, the fifth is undone, 4 is saved, and the next call skips four.
    dump_ctx c = {skb, genl_info_dump(cb), cb->args[0], 0, false};
    tcp_metrics_for_each(request_net(cb->skb), [](const tcp_metrics_block *tm, void *arg) {
        dump_ctx *d = (dump_ctx *)arg;
        // Once full is set idx no longer moves, because the test stops before the increment.
        if (d->full || d->idx++ < d->skip)
            return;
        // The tail is noted before the header is added, so that a half-written entry can be cut
        // off again from there.
        nlmsghdr *nlh = (nlmsghdr *)d->skb->tail;
        void *hdr = genlmsg_put(d->skb, d->info->snd_portid, d->info->snd_seq, &tcp_metrics_nl_family, NLM_F_MULTI,
                                TCP_METRICS_CMD_GET);
        if (!hdr || tcp_metrics_fill_info(d->skb, tm)) {
            if (hdr)
                nlmsg_cancel(d->skb, nlh);
            d->full = true;
            // Takes back the increment for the entry that did not fit, so the next batch starts
            // with it.
            d->idx--;
            return;
        }
        nlmsg_end(d->skb, nlh);
    }, &c);
    cb->args[0] = c.idx;
    // Returning 0 ends the dump, while a positive length asks for another call.
    if (!c.full)
        return 0;
    // An entry that does not fit even an empty buffer would never make progress, so that case is
    // reported as an error.
    return skb->len ? (int)skb->len : -EMSGSIZE;
}

int tcp_metrics_nl_cmd_del(sk_buff *skb, genl_info *info) { return tcp_metrics_nl_del(request_net(skb), info->attrs); }

} // namespace

void tcp_metrics_nl_init(void)
{
    if (genl_register_family(&tcp_metrics_nl_family))
        panic("Could not register tcp_metrics generic netlink\n");
}
