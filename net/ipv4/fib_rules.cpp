// IPv4 policy-routing rules: an ordered list per name space of selectors
// (source, destination, TOS, mark, interfaces, protocol, ports, uids) and
// actions (look up a table, go to another rule, do nothing, refuse). A
// table that has no route for the flow (or a THROW route) passes the
// lookup on to the next rule. The routing-netlink rule requests of the
// inet family live here too.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/kernel.h>
#include <kavro/net/fib_rules.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <uapi/kavro/route.h>
#include <uapi/kavro/socket.h>

#include "../core/rtnl_internal.h"

namespace {

// Decides which routing table answers a flow. Each name space keeps one list sorted by preference;
// fib4_rules_lookup walks it under RCU, tests rules with rule_matches and acts on those that fit.
// Netlink requests build a rule with rule_new, fill it through parse_rule and publish it with
// rule_insert; a deleted rule is unlinked first and freed after a grace period.
// fib4_rules_net_init installs the default rules of a name space, and fib4_rules_start registers
// the request handlers.
u32 prefix_mask(int len) { return len ? __builtin_bswap32(~0u << (32 - len)) : 0; }

// Selectors are tested in turn and combined with AND; one left at its default value accepts every
// flow. The verdict is kept in ret instead of returned early, because an inverting rule has to
// flip it at the end.
bool rule_matches(const fib4_rule *r, net *n, const flowi4 *flp)
{
    bool ret = true;
    // The interface is compared by its current name, looked up from the flow's index. A flow
    // without an input interface (index 0) cannot match a rule that names one.
    if (r->iifname[0]) {
        net_device *dev = flp->flowi4_iif ? __dev_get_by_index(n, flp->flowi4_iif) : nullptr;
        if (!dev || strcmp(dev->name, r->iifname))
            ret = false;
    }
    if (ret && r->oifname[0]) {
        net_device *dev = flp->flowi4_oif ? __dev_get_by_index(n, flp->flowi4_oif) : nullptr;
        if (!dev || strcmp(dev->name, r->oifname))
            ret = false;
    }
    // Only bits set in mark_mask count. With mark 0x10 and mask 0xf0 a flow marked 0x13 matches,
    // since the xor 0x03 has no bit in the mask, while 0x23 gives 0x33 and fails. A zero mask
    // accepts any mark.
    if (ret && ((r->mark ^ flp->flowi4_mark) & r->mark_mask))
        ret = false;
    // Addresses and masks are all in network order, so no swap is needed. A prefix length of 0
    // gives mask 0 and accepts every address.
    if (ret && ((flp->saddr ^ r->src) & r->srcmask))
        ret = false;
    if (ret && ((flp->daddr ^ r->dst) & r->dstmask))
        ret = false;
    if (ret && r->tos && r->tos != flp->flowi4_tos)
        ret = false;
    if (ret && r->ip_proto && r->ip_proto != flp->flowi4_proto)
        ret = false;
    // An upper port of 0 means no port selector; parse_rule never stores a range that ends in 0.
    // The flow carries ports in network order, the rule in host order, and both ends of the range
    // are included.
    if (ret && r->sport_hi) {
        u16 p = __builtin_bswap16(flp->fl4_sport);
        if (p < r->sport_lo || p > r->sport_hi)
            ret = false;
    }
    if (ret && r->dport_hi) {
        u16 p = __builtin_bswap16(flp->fl4_dport);
        if (p < r->dport_lo || p > r->dport_hi)
            ret = false;
    }
    // The range 0 to 0xffffffff stands for no uid selector, so rule_new has to set uid_hi
    // explicitly.
    if (ret && (r->uid_lo || r->uid_hi != 0xffffffffu) && (flp->flowi4_uid < r->uid_lo || flp->flowi4_uid > r->uid_hi))
        ret = false;
    // Inversion applies to the combined result, not to each selector. An inverted rule with no
    // selectors therefore matches nothing.
    return (r->flags & FIB_RULE_INVERT) ? !ret : ret;
}

// Returns an unlinked rule that matches every flow, or null when memory runs out. Zeroed memory
// already means "any" for most selectors; the fields set below are those where zero would carry a
// meaning.
fib4_rule *rule_new(u32 pref, u32 table)
{
    fib4_rule *r = (fib4_rule *)kzalloc(sizeof *r, GFP_KERNEL);
    if (!r)
        return nullptr;
    INIT_LIST_HEAD(&r->list);
    r->pref = pref;
    r->table = table;
    r->action = FR_ACT_TO_TBL;
    // -1 turns suppression off. Zero would be a real limit: it discards results with prefix length
    // 0, that is, default routes.
    r->suppress_prefixlen = -1;
    r->suppress_ifgroup = -1;
    r->uid_hi = 0xffffffffu;
    return r;
}

// Keeps the list in ascending preference, which both the lookup order and the forward-only goto
// depend on. A rule goes before the first one with a greater preference, so equal preferences stay
// in insertion order: a second 32766 lands after the first and before 32767.
void rule_insert(netns_fib *f, fib4_rule *r)
{
    fib4_rule *pos;
    list_for_each_entry(pos, &f->rules, list) {
        if (pos->pref > r->pref) {
            list_add_tail_rcu(&r->list, &pos->list);
            return;
        }
    }
    list_add_tail_rcu(&r->list, &f->rules);
}

} // namespace

// Returns 0 with res filled, or a negative error. The result holds no reference on its fib_info,
// so the caller must stay in the RCU read section for as long as it uses res.
int fib4_rules_lookup(net *n, const flowi4 *flp, fib_result *res, unsigned int flags)
{
    netns_fib *f = net_fib(n);
    if (!f)
        return -ENETUNREACH;
    fib4_rule *r;
    const fib4_rule *jump_to = nullptr;
    list_for_each_entry_rcu(r, &f->rules, list) {
        // After a goto, rules are skipped without being tested until the walk reaches the target
        // itself, which is then tested like any other rule.
        if (jump_to) {
            if (r != jump_to)
                continue;
            jump_to = nullptr;
        }
        if (!rule_matches(r, n, flp))
            continue;
        switch (r->action) {
        case FR_ACT_TO_TBL: {
            fib_table *tb = fib_get_table(n, r->table);
            // A rule may name a table that does not exist; the walk then moves on as if the table
            // had no route.
            if (!tb)
                continue;
            int err = fib_table_lookup(tb, flp, res, (int)flags | FIB_LOOKUP_NOREF);
            // -EAGAIN means no route or a THROW route, so the next rule is tried. Any other error,
            // such as that of a blackhole route, ends the lookup below.
            if (err == -EAGAIN)
                continue;
            // A result with too short a prefix is suppressed.
            if (!err && r->suppress_prefixlen >= 0 && res->prefixlen <= r->suppress_prefixlen)
                continue;
            return err;
        }
        case FR_ACT_GOTO: {
            fib4_rule *t;
            list_for_each_entry_rcu(t, &f->rules, list)
                if (t->pref == r->target) {
                    jump_to = t;
                    break;
                }
            // A target at or before this rule is dropped, as is a missing one, and the walk
            // continues with the next rule. Since jumps only go forward, a lookup cannot loop.
            if (!jump_to || jump_to->pref <= r->pref)
                jump_to = nullptr;
            continue;
        }
        case FR_ACT_NOP:
            continue;
        case FR_ACT_BLACKHOLE:
            return -EINVAL;
        case FR_ACT_UNREACHABLE:
            return -ENETUNREACH;
        case FR_ACT_PROHIBIT:
            return -EACCES;
        default:
            continue;
        }
    }
    return -ENETUNREACH;
}

// Installs the local table at preference 0, main at 32766 and default at 32767. The rule list head
// must be initialised beforehand, because rule_insert walks it.
int fib4_rules_net_init(net *n)
{
    netns_fib *f = net_fib(n);
    static const struct {
        u32 pref, table;
    } defaults[] = {{0, RT_TABLE_LOCAL}, {0x7FFE, RT_TABLE_MAIN}, {0x7FFF, RT_TABLE_DEFAULT}};
    for (auto &d : defaults) {
        fib4_rule *r = rule_new(d.pref, d.table);
        if (!r) {
            // Frees the default rules already inserted, so a failed start leaves the list empty.
            fib4_rules_net_exit(n);
            return -ENOMEM;
        }
        rule_insert(f, r);
    }
    f->has_custom_rules = false;
    return 0;
}

// Frees the rules at once, without a grace period, so no lookup may still be walking this list.
void fib4_rules_net_exit(net *n)
{
    netns_fib *f = net_fib(n);
    fib4_rule *r, *tmp;
    list_for_each_entry_safe(r, tmp, &f->rules, list) {
        list_del(&r->list);
        kfree(r);
    }
}

// ---- routing netlink ----

namespace {

// Interface names are limited to IFNAMSIZ - 1 characters to leave room for the terminator. The
// lengths of the uid and port ranges are the sizes parse_rule copies out of those attributes.
const nla_policy fra_policy[FRA_MAX + 1] = {
    [FRA_UNSPEC] = {},
    [FRA_DST] = {NLA_U32, 0, 0, {}},
    [FRA_SRC] = {NLA_U32, 0, 0, {}},
    [FRA_IIFNAME] = {NLA_STRING, 0, IFNAMSIZ - 1, {}},
    [FRA_GOTO] = {NLA_U32, 0, 0, {}},
    [FRA_UNUSED2] = {},
    [FRA_PRIORITY] = {NLA_U32, 0, 0, {}},
    [FRA_UNUSED3] = {},
    [FRA_UNUSED4] = {},
    [FRA_UNUSED5] = {},
    [FRA_FWMARK] = {NLA_U32, 0, 0, {}},
    [FRA_FLOW] = {NLA_U32, 0, 0, {}},
    [FRA_TUN_ID] = {NLA_U64, 0, 0, {}},
    [FRA_SUPPRESS_IFGROUP] = {NLA_U32, 0, 0, {}},
    [FRA_SUPPRESS_PREFIXLEN] = {NLA_U32, 0, 0, {}},
    [FRA_TABLE] = {NLA_U32, 0, 0, {}},
    [FRA_FWMASK] = {NLA_U32, 0, 0, {}},
    [FRA_OIFNAME] = {NLA_STRING, 0, IFNAMSIZ - 1, {}},
    [FRA_PAD] = {},
    [FRA_L3MDEV] = {NLA_U8, 0, 0, {}},
    [FRA_UID_RANGE] = {NLA_UNSPEC, 0, sizeof(fib_rule_uid_range), {}},
    [FRA_PROTOCOL] = {NLA_U8, 0, 0, {}},
    [FRA_IP_PROTO] = {NLA_U8, 0, 0, {}},
    [FRA_SPORT_RANGE] = {NLA_UNSPEC, 0, sizeof(fib_rule_port_range), {}},
    [FRA_DPORT_RANGE] = {NLA_UNSPEC, 0, sizeof(fib_rule_port_range), {}},
};

// Used for both adding and deleting. It overwrites only what the request carries, so r must arrive
// with its defaults set, and tb lets the caller see which attributes were present. On error r may
// be partly filled and still belongs to the caller.
int parse_rule(net *n, nlmsghdr *nlh, fib4_rule *r, nlattr **tb, bool *have_pref, netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(fib_rule_hdr))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    const fib_rule_hdr *frh = (const fib_rule_hdr *)nlmsg_data(nlh);
    int hdrlen = (int)NLMSG_ALIGN(sizeof(fib_rule_hdr));
    int err = __nla_parse(tb, FRA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen), nlmsg_len(nlh) - hdrlen,
                          fra_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    if (frh->action > FR_ACT_MAX)
        return -EINVAL;
    // Lengths over 32 would make the shift in prefix_mask negative, and a length without its
    // address would have nothing to compare with.
    if (frh->src_len > 32 || frh->dst_len > 32 || (frh->src_len && !tb[FRA_SRC]) || (frh->dst_len && !tb[FRA_DST]))
        return -EINVAL;
    if (!fib4_rule_tos_valid(frh->tos)) {
        NL_SET_ERR_MSG(extack, "Invalid tos");
        return -EINVAL;
    }
    r->action = frh->action;
    r->flags = frh->flags;
    r->tos = frh->tos;
    // The header field has only 8 bits, so a table id above 255 has to come in the attribute,
    // which wins when both are given.
    r->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    *have_pref = tb[FRA_PRIORITY] != nullptr;
    if (tb[FRA_PRIORITY])
        r->pref = nla_get_u32(tb[FRA_PRIORITY]);
    r->src_len = frh->src_len;
    r->dst_len = frh->dst_len;
    if (tb[FRA_SRC])
        r->src = nla_get_u32(tb[FRA_SRC]);
    if (tb[FRA_DST])
        r->dst = nla_get_u32(tb[FRA_DST]);
    r->srcmask = prefix_mask(r->src_len);
    r->dstmask = prefix_mask(r->dst_len);
    r->src &= r->srcmask;
    r->dst &= r->dstmask;
    if (tb[FRA_IIFNAME])
        nla_strscpy(r->iifname, tb[FRA_IIFNAME], IFNAMSIZ);
    if (tb[FRA_OIFNAME])
        nla_strscpy(r->oifname, tb[FRA_OIFNAME], IFNAMSIZ);
    // A nonzero mark without a mask compares all 32 bits; mark 0 alone leaves the mask 0 and
    // matches any mark. An explicit mask replaces this default, so it must be read afterwards.
    if (tb[FRA_FWMARK]) {
        r->mark = nla_get_u32(tb[FRA_FWMARK]);
        r->mark_mask = r->mark ? 0xffffffffu : 0;
    }
    if (tb[FRA_FWMASK])
        r->mark_mask = nla_get_u32(tb[FRA_FWMASK]);
    if (tb[FRA_GOTO])
        r->target = nla_get_u32(tb[FRA_GOTO]);
    if (tb[FRA_SUPPRESS_PREFIXLEN])
        r->suppress_prefixlen = (int)nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN]);
    if (tb[FRA_SUPPRESS_IFGROUP])
        r->suppress_ifgroup = (int)nla_get_u32(tb[FRA_SUPPRESS_IFGROUP]);
    if (tb[FRA_FLOW])
        r->tclassid = nla_get_u32(tb[FRA_FLOW]);
    if (tb[FRA_PROTOCOL])
        r->proto = nla_get_u8(tb[FRA_PROTOCOL]);
    if (tb[FRA_IP_PROTO])
        r->ip_proto = nla_get_u8(tb[FRA_IP_PROTO]);
    if (tb[FRA_UID_RANGE]) {
        fib_rule_uid_range u;
        memcpy(&u, nla_data(tb[FRA_UID_RANGE]), sizeof u);
        if (u.start > u.end)
            return -EINVAL;
        r->uid_lo = u.start;
        r->uid_hi = u.end;
    }
    for (int which = 0; which < 2; which++) {
        nlattr *a = tb[which ? FRA_DPORT_RANGE : FRA_SPORT_RANGE];
        if (!a)
            continue;
        fib_rule_port_range pr;
        memcpy(&pr, nla_data(a), sizeof pr);
        // Start 0 is refused and the end may not lie below the start, so a stored upper port is
        // nonzero and can serve as the "range present" sign.
        if (!pr.start || pr.start > pr.end)
            return -EINVAL;
        (which ? r->dport_lo : r->sport_lo) = pr.start;
        (which ? r->dport_hi : r->sport_hi) = pr.end;
    }
    if (r->action == FR_ACT_GOTO && !tb[FRA_GOTO])
        return -EINVAL;
    (void)n;
    return 0;
}

bool same_rule(const fib4_rule *a, const fib4_rule *b, bool have_pref)
{
    return (!have_pref || a->pref == b->pref) && a->table == b->table && a->action == b->action &&
           a->tos == b->tos && a->src == b->src && a->src_len == b->src_len && a->dst == b->dst &&
           a->dst_len == b->dst_len && a->mark == b->mark && a->mark_mask == b->mark_mask &&
           !strcmp(a->iifname, b->iifname) && !strcmp(a->oifname, b->oifname) && a->target == b->target &&
           a->suppress_prefixlen == b->suppress_prefixlen && a->tclassid == b->tclassid && a->ip_proto == b->ip_proto &&
           a->sport_lo == b->sport_lo && a->sport_hi == b->sport_hi && a->dport_lo == b->dport_lo &&
           a->dport_hi == b->dport_hi && a->uid_lo == b->uid_lo && a->uid_hi == b->uid_hi;
}

// Writes one rule as a message. If it does not fit, the partial message is cancelled and -EMSGSIZE
// returned, so skb still ends on a whole message.
int fill_rule(sk_buff *skb, const fib4_rule *r, u32 portid, u32 seq, int type, int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    fib_rule_hdr *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof *frh);
    frh->family = AF_INET;
    // Ids from 256 up do not fit the header byte and are shown there as RT_TABLE_COMPAT; the
    // FRA_TABLE attribute carries the full value.
    frh->table = (u8)(r->table < 256 ? r->table : RT_TABLE_COMPAT);
    frh->action = r->action;
    frh->flags = r->flags;
    frh->tos = r->tos;
    frh->src_len = r->src_len;
    frh->dst_len = r->dst_len;
    // Most attributes are left out when they hold their default. Mark and mask go out together if
    // either is nonzero, so a rule for mark 0 under a nonzero mask remains visible.
    if (nla_put_u32(skb, FRA_TABLE, r->table) || nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, (u32)r->suppress_prefixlen) ||
        (r->pref && nla_put_u32(skb, FRA_PRIORITY, r->pref)) ||
        (r->iifname[0] && nla_put_string(skb, FRA_IIFNAME, r->iifname)) ||
        (r->oifname[0] && nla_put_string(skb, FRA_OIFNAME, r->oifname)) ||
        ((r->mark || r->mark_mask) && nla_put_u32(skb, FRA_FWMARK, r->mark)) ||
        ((r->mark_mask || r->mark) && nla_put_u32(skb, FRA_FWMASK, r->mark_mask)) ||
        (r->target && nla_put_u32(skb, FRA_GOTO, r->target)) ||
        (r->suppress_ifgroup != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, (u32)r->suppress_ifgroup)) ||
        nla_put_u8(skb, FRA_PROTOCOL, r->proto) || (r->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, r->ip_proto)) ||
        (r->dst_len && nla_put_u32(skb, FRA_DST, r->dst)) || (r->src_len && nla_put_u32(skb, FRA_SRC, r->src)) ||
        (r->tclassid && nla_put_u32(skb, FRA_FLOW, r->tclassid))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    if (r->uid_lo || r->uid_hi != 0xffffffffu) {
        fib_rule_uid_range u = {r->uid_lo, r->uid_hi};
        if (nla_put(skb, FRA_UID_RANGE, sizeof u, &u)) {
            nlmsg_cancel(skb, nlh);
            return -EMSGSIZE;
        }
    }
    for (int which = 0; which < 2; which++) {
        u16 lo = which ? r->dport_lo : r->sport_lo, hi = which ? r->dport_hi : r->sport_hi;
        fib_rule_port_range pr = {lo, hi};
        if (hi && nla_put(skb, which ? FRA_DPORT_RANGE : FRA_SPORT_RANGE, sizeof pr, &pr)) {
            nlmsg_cancel(skb, nlh);
            return -EMSGSIZE;
        }
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// The rule change stands even if the message cannot be built; listeners of the group get a socket
// error instead, telling them that they missed an event.
void notify_rule(net *n, const fib4_rule *r, int event, const nlmsghdr *nlh, u32 portid)
{
    sk_buff *skb = nlmsg_new(256, GFP_KERNEL);
    if (!skb) {
        rtnl_set_sk_err(n, RTNLGRP_IPV4_RULE, -ENOBUFS);
        return;
    }
    if (fill_rule(skb, r, portid, nlh ? nlh->nlmsg_seq : 0, event, 0) < 0) {
        kfree_skb(skb);
        rtnl_set_sk_err(n, RTNLGRP_IPV4_RULE, -EMSGSIZE);
        return;
    }
    rtnl_notify(skb, n, portid, RTNLGRP_IPV4_RULE, nlh, GFP_KERNEL);
}

// Every step that can fail comes before rule_insert, so an error path only has to free a rule no
// reader has seen.
int fib_nl_newrule(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    netns_fib *f = net_fib(n);
    if (!f)
        return -EAFNOSUPPORT;
    fib4_rule *r = rule_new(0, 0);
    if (!r)
        return -ENOMEM;
    nlattr *tb[FRA_MAX + 1];
    bool have_pref = false;
    int err = parse_rule(n, nlh, r, tb, &have_pref, extack);
    if (!err && r->action == FR_ACT_TO_TBL && !r->table)
        err = -EINVAL;
    if (err) {
        kfree(r);
        return err;
    }
    // With the first nonzero preference at 32766 the new rule gets 32765, and the next one 32764,
    // so later rules are tried earlier. If no rule has a nonzero preference, it stays 0.
    if (!have_pref) {
        // Just before the first rule after priority 0.
        fib4_rule *pos;
        list_for_each_entry(pos, &f->rules, list)
            if (pos->pref) {
                r->pref = pos->pref - 1;
                break;
            }
    }
    // This runs after the preference is settled, as the preference is part of the comparison.
    if (nlh->nlmsg_flags & NLM_F_EXCL) {
        fib4_rule *pos;
        list_for_each_entry(pos, &f->rules, list)
            if (same_rule(pos, r, true)) {
                kfree(r);
                return -EEXIST;
            }
    }
    if (r->action == FR_ACT_TO_TBL && !fib_new_table(n, r->table)) {
        kfree(r);
        return -ENOBUFS;
    }
    rule_insert(f, r);
    f->has_custom_rules = true;
    notify_rule(n, r, RTM_NEWRULE, nlh, NETLINK_CB(skb)->portid);
    // Cached routes were chosen under the old rule list and have to be dropped once the new one is
    // in force.
    if (fib_cache_flush_hook)
        fib_cache_flush_hook(n);
    return 0;
}

void rule_free_rcu(rcu_head *h) { kfree(container_of(h, fib4_rule, rcu)); }

// Removes the first rule that fits the request and returns; further matches stay. -ENOENT means
// that none fitted.
int fib_nl_delrule(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    netns_fib *f = net_fib(n);
    if (!f)
        return -EAFNOSUPPORT;
    fib4_rule want;
    // This stack copy needs the same non-zero defaults as rule_new, because parse_rule sets only
    // what the request carries.
    memset(&want, 0, sizeof want);
    want.suppress_prefixlen = -1;
    want.suppress_ifgroup = -1;
    want.uid_hi = 0xffffffffu;
    nlattr *tb[FRA_MAX + 1];
    bool have_pref = false;
    int err = parse_rule(n, nlh, &want, tb, &have_pref, extack);
    if (err)
        return err;
    fib4_rule *r;
    list_for_each_entry(r, &f->rules, list) {
        // Fields not given match anything.
        if (have_pref && r->pref != want.pref)
            continue;
        if (want.table && r->table != want.table)
            continue;
        if (want.action && r->action != want.action)
            continue;
        if (want.tos && r->tos != want.tos)
            continue;
        // Prefixes are compared even when the request has none: without a source or destination it
        // matches only rules that have none either.
        if (want.src_len != r->src_len || want.src != r->src || want.dst_len != r->dst_len || want.dst != r->dst)
            continue;
        if ((tb[FRA_IIFNAME] && strcmp(r->iifname, want.iifname)) ||
            (tb[FRA_OIFNAME] && strcmp(r->oifname, want.oifname)))
            continue;
        if (tb[FRA_FWMARK] && r->mark != want.mark)
            continue;
        // A permanent rule ends the search with an error, even if a later rule would fit as well.
        if (r->flags & FIB_RULE_PERMANENT)
            return -EPERM;
        // Unlinking comes first so that new lookups miss the rule. Its memory stays valid for the
        // notification and for readers already on it until the grace period ends.
        list_del_rcu(&r->list);
        notify_rule(n, r, RTM_DELRULE, nlh, NETLINK_CB(skb)->portid);
        call_rcu(&r->rcu, rule_free_rcu);
        if (fib_cache_flush_hook)
            fib_cache_flush_hook(n);
        return 0;
    }
    return -ENOENT;
}

// Resumable dump: cb->args[0] holds the number of rules already sent. If the buffer fills after 25
// rules, the next call skips 25 and goes on with the rule that did not fit.
int fib_nl_dumprule(sk_buff *skb, netlink_callback *cb)
{
    net *n = rtnl_request_net(cb->skb);
    netns_fib *f = net_fib(n);
    if (!f)
        return (int)skb->len;
    long idx = 0;
    fib4_rule *r;
    list_for_each_entry(r, &f->rules, list) {
        if (idx < cb->args[0]) {
            idx++;
            continue;
        }
        if (fill_rule(skb, r, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI) < 0)
            break;
        idx++;
    }
    cb->args[0] = idx;
    return (int)skb->len;
}

} // namespace

void fib4_rules_start(void)
{
    rtnl_register(AF_INET, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
    rtnl_register(AF_INET, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
    rtnl_register(AF_INET, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
}
