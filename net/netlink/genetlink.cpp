// Generic netlink: families multiplexed over protocol 16 by message type,
// their registration, the request dispatch with attribute parsing and
// permissions, and the controller family "nlctrl".
#include <kavro/capability.h>
#include <kavro/errno.h>
#include <kavro/mutex.h>
#include <kavro/netlink.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif

namespace {

constexpr unsigned int kMaxFamilies = 64;
constexpr int kFirstDynamicId = GENL_ID_CTRL + 1;
constexpr unsigned int kCtrlNotifyGroup = 16;
constexpr unsigned int kLastGroup = 32;

DEFINE_MUTEX(genl_mutex);
genl_family *families[kMaxFamilies];
unsigned int next_group = kCtrlNotifyGroup + 1;
struct sock *genl_sock;

int family_index(int id) { return id - GENL_ID_CTRL; }

bool valid_name(const char *name)
{
    size_t n = strnlen(name, GENL_NAMSIZ);
    return n > 0 && n < GENL_NAMSIZ;
}

int put_family(sk_buff *skb, const genl_family *f, u32 portid, u32 seq, int flags, u8 cmd);

void ctrl_notify(const genl_family *f, u8 cmd)
{
    if (!genl_sock || !netlink_has_listeners(genl_sock, kCtrlNotifyGroup))
        return;
    sk_buff *skb = nlmsg_new(1024, GFP_KERNEL);
    if (!skb)
        return;
    if (put_family(skb, f, 0, 0, 0, cmd) < 0) {
        kfree_skb(skb);
        return;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->dst_group = kCtrlNotifyGroup;
    NETLINK_CB(skb)->sk = genl_sock;
    netlink_broadcast(genl_sock, skb, 0, kCtrlNotifyGroup, GFP_KERNEL);
}

} // namespace

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

const genl_family *genl_family_find_byid(unsigned int id)
{
    int i = family_index((int)id);
    if (i < 0 || (unsigned int)i >= kMaxFamilies)
        return nullptr;
    return families[i];
}

const genl_family *genl_family_find_byname(const char *name)
{
    for (genl_family *f : families)
        if (f && !strncmp(f->name, name, GENL_NAMSIZ))
            return f;
    return nullptr;
}

int genl_register_family(genl_family *family)
{
    if (!valid_name(family->name))
        return -EINVAL;
    for (unsigned int i = 0; i < family->n_ops; i++)
        for (unsigned int j = i + 1; j < family->n_ops; j++)
            if (family->ops[i].cmd == family->ops[j].cmd)
                return -EINVAL;
    genl_lock();
    int err = 0;
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto out;
    }
    if (!strcmp(family->name, "nlctrl")) {
        family->id = GENL_ID_CTRL;
    } else {
        family->id = 0;
        for (int id = kFirstDynamicId; family_index(id) < (int)kMaxFamilies; id++)
            if (!families[family_index(id)]) {
                family->id = id;
                break;
            }
        if (!family->id) {
            err = -ENOMEM;
            goto out;
        }
    }
    if (family->n_mcgrps) {
        if (family->id == GENL_ID_CTRL) {
            family->mcgrp_offset = kCtrlNotifyGroup;
        } else {
            if (next_group + family->n_mcgrps - 1 > kLastGroup) {
                err = -ENOMEM;
                goto out;
            }
            family->mcgrp_offset = next_group;
            next_group += family->n_mcgrps;
        }
    }
    families[family_index(family->id)] = family;
out:
    genl_unlock();
    if (!err)
        ctrl_notify(family, CTRL_CMD_NEWFAMILY);
    return err;
}

int genl_unregister_family(const genl_family *family)
{
    genl_lock();
    int i = family_index(family->id);
    bool found = i >= 0 && (unsigned int)i < kMaxFamilies && families[i] == family;
    if (found)
        families[i] = nullptr;
    genl_unlock();
    if (!found)
        return -ENOENT;
    ctrl_notify(family, CTRL_CMD_DELFAMILY);
    return 0;
}

void *genlmsg_put(sk_buff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, (int)(GENL_HDRLEN + family->hdrsize), flags);
    if (!nlh)
        return nullptr;
    genlmsghdr *h = (genlmsghdr *)nlmsg_data(nlh);
    h->cmd = cmd;
    h->version = (u8)family->version;
    h->reserved = 0;
    return (u8 *)h + GENL_HDRLEN;
}

int genlmsg_unicast(sk_buff *skb, u32 portid)
{
    if (!genl_sock) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = genl_sock;
    int r = netlink_unicast(genl_sock, skb, portid, 1);
    return r < 0 ? r : 0;
}

int genlmsg_multicast(const genl_family *family, sk_buff *skb, u32 portid, unsigned int group)
{
    if (!genl_sock || group >= family->n_mcgrps) {
        kfree_skb(skb);
        return -EINVAL;
    }
    group += family->mcgrp_offset;
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = genl_sock;
    NETLINK_CB(skb)->dst_group = group;
    return netlink_broadcast(genl_sock, skb, portid, group, GFP_KERNEL);
}

bool genl_has_listeners(const genl_family *family, unsigned int group)
{
    return genl_sock && group < family->n_mcgrps && netlink_has_listeners(genl_sock, family->mcgrp_offset + group);
}

namespace {

int put_family(sk_buff *skb, const genl_family *f, u32 portid, u32 seq, int flags, u8 cmd)
{
    u8 *start = skb->tail;
    void *hdr = genlmsg_put(skb, portid, seq, genl_family_find_byid(GENL_ID_CTRL), flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    nlmsghdr *nlh = (nlmsghdr *)start;
    if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, f->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)f->id) ||
        nla_put_u32(skb, CTRL_ATTR_VERSION, f->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, f->hdrsize) ||
        nla_put_u32(skb, CTRL_ATTR_MAXATTR, f->maxattr))
        goto fail;
    if (f->n_ops) {
        nlattr *ops = nla_nest_start(skb, CTRL_ATTR_OPS);
        if (!ops)
            goto fail;
        for (unsigned int i = 0; i < f->n_ops; i++) {
            nlattr *op = nla_nest_start(skb, (int)i + 1);
            u32 opflags = f->ops[i].flags & GENL_ADMIN_PERM;
            if (f->ops[i].doit)
                opflags |= 0x02; // can do
            if (f->ops[i].dumpit)
                opflags |= 0x04; // can dump
            if (f->ops[i].policy)
                opflags |= 0x08;
            if (!op || nla_put_u32(skb, CTRL_ATTR_OP_ID, f->ops[i].cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, opflags))
                goto fail;
            nla_nest_end(skb, op);
        }
        nla_nest_end(skb, ops);
    }
    if (f->n_mcgrps) {
        nlattr *grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
        if (!grps)
            goto fail;
        for (unsigned int i = 0; i < f->n_mcgrps; i++) {
            nlattr *g = nla_nest_start(skb, (int)i + 1);
            if (!g || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, f->mcgrp_offset + i) ||
                nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, f->mcgrps[i].name))
                goto fail;
            nla_nest_end(skb, g);
        }
        nla_nest_end(skb, grps);
    }
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

const nla_policy ctrl_policy_family[CTRL_ATTR_FAMILY_NAME + 1] = {
    {},
    {NLA_U16, 0, 0, {}},
    {NLA_NUL_STRING, 0, GENL_NAMSIZ - 1, {}},
};

int ctrl_getfamily(sk_buff *skb, genl_info *info)
{
    const genl_family *f = nullptr;
    if (info->attrs[CTRL_ATTR_FAMILY_ID])
        f = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
        char name[GENL_NAMSIZ];
        nla_strscpy(name, info->attrs[CTRL_ATTR_FAMILY_NAME], sizeof name);
        const genl_family *byname = genl_family_find_byname(name);
        if (f && f != byname)
            return -EINVAL;
        f = byname;
    } else if (!info->attrs[CTRL_ATTR_FAMILY_ID]) {
        return -EINVAL;
    }
    if (!f)
        return -ENOENT;
    sk_buff *msg = nlmsg_new(1024, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    if (put_family(msg, f, info->snd_portid, info->snd_seq, 0, CTRL_CMD_NEWFAMILY)) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    *NETLINK_CB(msg) = {};
    NETLINK_CB(msg)->sk = genl_sock;
    int r = netlink_unicast(genl_sock, msg, info->snd_portid, 1);
    return r < 0 ? r : 0;
}

int ctrl_dumpfamily(sk_buff *skb, genl_info *info)
{
    for (genl_family *f : families) {
        if (!f)
            continue;
        sk_buff *msg = nlmsg_new(1024, GFP_KERNEL);
        if (!msg)
            return -ENOMEM;
        if (put_family(msg, f, info->snd_portid, info->snd_seq, NLM_F_MULTI, CTRL_CMD_NEWFAMILY)) {
            kfree_skb(msg);
            return -EMSGSIZE;
        }
        *NETLINK_CB(msg) = {};
        NETLINK_CB(msg)->sk = genl_sock;
        netlink_unicast(genl_sock, msg, info->snd_portid, 1);
    }
    return 0;
}

int ctrl_getpolicy(sk_buff *skb, genl_info *info) { return -EOPNOTSUPP; }

const genl_ops ctrl_ops[] = {
    {ctrl_getfamily, nullptr, ctrl_dumpfamily, nullptr, ctrl_policy_family, CTRL_ATTR_FAMILY_NAME, CTRL_CMD_GETFAMILY,
     0, 0, 0},
    {nullptr, nullptr, ctrl_getpolicy, nullptr, nullptr, 10, CTRL_CMD_GETPOLICY, 0, 0, 0},
};
const genl_multicast_group ctrl_groups[] = {{"notify", 0}};

genl_family genl_ctrl = {
    GENL_ID_CTRL, 0, "nlctrl", 2, CTRL_ATTR_MCAST_GROUPS, 0, 1, 0, 2, 0, 1, nullptr, nullptr, nullptr,
    ctrl_ops, nullptr, ctrl_groups, nullptr,
};

// Ends a dump with NLMSG_DONE carrying the result.
void send_done(genl_info *info, int result)
{
    sk_buff *msg = nlmsg_new(sizeof(int), GFP_KERNEL);
    if (!msg)
        return;
    nlmsghdr *nlh = nlmsg_put(msg, info->snd_portid, info->snd_seq, NLMSG_DONE, sizeof(int), NLM_F_MULTI);
    memcpy(nlmsg_data(nlh), &result, sizeof result);
    *NETLINK_CB(msg) = {};
    NETLINK_CB(msg)->sk = genl_sock;
    netlink_unicast(genl_sock, msg, info->snd_portid, 1);
}

int genl_rcv_msg(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    const genl_family *f = genl_family_find_byid(nlh->nlmsg_type);
    if (!f)
        return -ENOENT;
    unsigned int hdrlen = GENL_HDRLEN + f->hdrsize;
    if (nlh->nlmsg_len < (unsigned int)NLMSG_HDRLEN + hdrlen) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    genlmsghdr *gh = (genlmsghdr *)nlmsg_data(nlh);
    const genl_ops *op = nullptr;
    for (unsigned int i = 0; i < f->n_ops; i++)
        if (f->ops[i].cmd == gh->cmd)
            op = &f->ops[i];
    if (!op)
        return -EOPNOTSUPP;
    if ((op->flags & GENL_ADMIN_PERM) && !NETLINK_CB(skb)->sender_net_admin)
        return -EPERM;
    bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    if (dump ? !op->dumpit : !op->doit)
        return -EOPNOTSUPP;
    unsigned int maxattr = op->policy ? op->maxattr : f->maxattr;
    const nla_policy *policy = op->policy ? op->policy : f->policy;
    nlattr **attrs = nullptr;
    if (maxattr) {
        attrs = (nlattr **)kcalloc(maxattr + 1, sizeof *attrs, GFP_KERNEL);
        if (!attrs)
            return -ENOMEM;
        int err = __nla_parse(attrs, (int)maxattr, (const nlattr *)((u8 *)gh + hdrlen),
                              (int)(nlh->nlmsg_len - NLMSG_HDRLEN - hdrlen), policy, NLV_LIBERAL, extack);
        if (err && !dump) {
            kfree(attrs);
            return err;
        }
    }
    genl_info info = {nlh->nlmsg_seq, NETLINK_CB(skb)->portid, nlh, gh, attrs, extack, skb};
    int err;
    if (dump) {
        err = op->dumpit(skb, &info);
        send_done(&info, err);
        err = 0;
    } else {
        if (f->pre_doit && (err = f->pre_doit(op, skb, &info)) != 0)
            goto out;
        err = op->doit(skb, &info);
        if (f->post_doit)
            f->post_doit(op, skb, &info);
    }
out:
    kfree(attrs);
    return err;
}

void genl_rcv(sk_buff *skb)
{
    genl_lock();
    netlink_rcv_skb(skb, genl_rcv_msg);
    genl_unlock();
}

} // namespace

int genl_init()
{
    netlink_kernel_cfg cfg = {kLastGroup, NL_CFG_F_NONROOT_RECV, genl_rcv};
    genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, &cfg);
    if (!genl_sock || genl_register_family(&genl_ctrl)) {
        printk(KERN_EMERG "GENL: Cannot initialize generic netlink\n");
        __builtin_trap();
    }
    return 0;
}
