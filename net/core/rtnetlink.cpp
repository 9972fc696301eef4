// Routing netlink: the routing lock, the (family, message type) handler
// table, the receive path of protocol 0 that checks rights and dispatches
// each request or dump, the per-namespace routing socket and the sending
// helpers. The link messages themselves are in rtnl_link.cpp.
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/ethtool.h>
#include <kavro/inetdevice.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/net.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rtnetlink.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sock.h>

#include "rtnl_internal.h"

#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif

// ---------------------------------------------------------------------------
// The routing lock itself lives with the device core, whose unregistration
// to-do list its release runs.

bool refcount_dec_and_rtnl_lock(int *count)
{
    if (__atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL) != 0)
        return false;
    rtnl_lock();
    return true;
}

// ---------------------------------------------------------------------------
// The handler table: 130 families, each a table of 104 message types.

namespace {

struct rtnl_link {
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    module *owner;
    unsigned int flags;
};

rtnl_link **rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Index clamps computed without a branch, so that a mispredicted bound
// check cannot read outside the tables.
unsigned int clamp_family(unsigned int family)
{
    unsigned int in = 0u - (unsigned int)(family <= RTNL_FAMILY_MAX);
    return family & in;
}

rtnl_link *rtnl_get_link(int protocol, int msgtype)
{
    rtnl_link **tab = rcu_dereference(rtnl_msg_handlers[clamp_family((unsigned int)protocol)]);
    if (!tab)
        tab = rcu_dereference(rtnl_msg_handlers[0]);
    if (!tab)
        return nullptr;
    return rcu_dereference(tab[msgtype]);
}

int rtnl_msgtype_index(int msgtype) { return msgtype - RTM_BASE; }

// A family or type outside the table is a programming error.
void rtnl_check_slot(int protocol, int msgindex)
{
    if (protocol < 0 || protocol > RTNL_FAMILY_MAX || msgindex < 0 || msgindex >= RTM_NR_MSGTYPES)
        panic("rtnetlink: handler slot out of range: protocol %d, message type %d\n", protocol,
              msgindex + RTM_BASE);
}

int rtnl_register_internal(module *owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                           unsigned int flags)
{
    int msgindex = rtnl_msgtype_index(msgtype);
    rtnl_check_slot(protocol, msgindex);

    rtnl_lock();
    int ret = -ENOBUFS;
    rtnl_link **tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        tab = (rtnl_link **)kcalloc(RTM_NR_MSGTYPES, sizeof(*tab), GFP_KERNEL);
        if (!tab)
            goto unlock;
        // The table is only published once, and only freed by
        // rtnl_unregister_all.
        rcu_assign_pointer(rtnl_msg_handlers[protocol], tab);
    }
    {
        rtnl_link *old = tab[msgindex];
        rtnl_link *link = (rtnl_link *)kmalloc(sizeof *link, GFP_KERNEL);
        if (!link)
            goto unlock;
        if (old)
            *link = *old;
        else
            *link = {};
        WARN_ON(link->owner && link->owner != owner);
        link->owner = owner;
        WARN_ON(doit && link->doit && link->doit != doit);
        if (doit)
            link->doit = doit;
        WARN_ON(dumpit && link->dumpit && link->dumpit != dumpit);
        if (dumpit)
            link->dumpit = dumpit;
        link->flags |= flags;
        // Publish the filled record; readers see it whole.
        rcu_assign_pointer(tab[msgindex], link);
        ret = 0;
        rtnl_unlock();
        // Readers may still hold the old record: it goes after a grace period.
        if (old) {
            synchronize_rcu();
            kfree(old);
        }
        return ret;
    }
unlock:
    rtnl_unlock();
    return ret;
}

} // namespace

int rtnl_register_module(module *owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags)
{
    return rtnl_register_internal(owner, protocol, msgtype, doit, dumpit, flags);
}

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
    int err = rtnl_register_internal(nullptr, protocol, msgtype, doit, dumpit, flags);
    if (err)
        printk(KERN_ERR "Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
               msgtype);
}

int rtnl_unregister(int protocol, int msgtype)
{
    int msgindex = rtnl_msgtype_index(msgtype);
    rtnl_check_slot(protocol, msgindex);
    rtnl_lock();
    rtnl_link **tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        rtnl_unlock();
        return -ENOENT;
    }
    rtnl_link *link = tab[msgindex];
    rcu_assign_pointer(tab[msgindex], (rtnl_link *)nullptr);
    rtnl_unlock();
    if (link) {
        synchronize_rcu();
        kfree(link);
    }
    return 0;
}

void rtnl_unregister_all(int protocol)
{
    rtnl_check_slot(protocol, 0);
    rtnl_lock();
    rtnl_link **tab = rtnl_msg_handlers[protocol];
    if (!tab) {
        rtnl_unlock();
        return;
    }
    rcu_assign_pointer(rtnl_msg_handlers[protocol], (rtnl_link **)nullptr);
    rtnl_unlock();
    synchronize_rcu();
    for (int i = 0; i < RTM_NR_MSGTYPES; i++)
        kfree(tab[i]);
    kfree(tab);
}

int __rtnl_register_many(const rtnl_msg_handler *handlers, int n)
{
    for (int i = 0; i < n; i++) {
        const rtnl_msg_handler &h = handlers[i];
        int err = rtnl_register_internal(h.owner, h.protocol, h.msgtype, h.doit, h.dumpit, h.flags);
        if (err) {
            // Undo the ones already done, last first.
            while (--i >= 0)
                rtnl_unregister(handlers[i].protocol, handlers[i].msgtype);
            return err;
        }
    }
    return 0;
}

void __rtnl_unregister_many(const rtnl_msg_handler *handlers, int n)
{
    for (int i = n - 1; i >= 0; i--)
        rtnl_unregister(handlers[i].protocol, handlers[i].msgtype);
}

// ---------------------------------------------------------------------------
// Dumps: batches filled by the dump function under the routing lock as the
// requester drains its queue, closed by NLMSG_DONE with the result.

int rtnl_dump_run(sk_buff *in_skb, const nlmsghdr *nlh, rtnl_dumpit_func dumpit, u32 min_dump_alloc)
{
    netlink_dump_control c = {};
    c.dump = dumpit;
    c.min_dump_alloc = min_dump_alloc;
    c.lock = rtnl_lock;
    c.unlock = rtnl_unlock;
    return netlink_dump_start(rtnl_net_sock(rtnl_request_net(in_skb)), in_skb, nlh, &c);
}

// The dump of family 0 for address, route and netconf types: every
// family's dump of the type in turn (cb->family says where to go on).
int rtnl_dump_all(sk_buff *skb, netlink_callback *cb)
{
    int type = cb->nlh->nlmsg_type - RTM_BASE;
    int s_idx = cb->family;
    int idx;
    int ret = 0;
    if (s_idx == 0)
        s_idx = 1;
    for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
        if (idx < s_idx || idx == AF_PACKET)
            continue;
        rtnl_link **tab = rcu_dereference(rtnl_msg_handlers[idx]);
        if (!tab)
            continue;
        rtnl_link *link = rcu_dereference(tab[type]);
        if (!link || !link->dumpit)
            continue;
        if (idx > s_idx) {
            memset(cb->args, 0, sizeof cb->args);
            s_idx = idx;
        }
        ret = link->dumpit(skb, cb);
        if (ret)
            break;
    }
    cb->family = (u16)idx;
    return skb->len ? (int)skb->len : ret;
}

// ---------------------------------------------------------------------------
// The receive path.

namespace {

int (*module_loader)(const char *name);

} // namespace

void rtnl_set_module_loader(int (*load)(const char *name))
{
    __atomic_store_n(&module_loader, load, __ATOMIC_RELEASE);
}

int rtnl_request_module(const char *fmt, const char *arg)
{
    int (*load)(const char *) = __atomic_load_n(&module_loader, __ATOMIC_ACQUIRE);
    if (!load)
        return -ENOENT;
    char name[96];
    KAVRO_PRINTFN(snprintf)(name, sizeof name, fmt, arg);
    return load(name);
}

int rtnetlink_rcv_msg(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    int type = nlh->nlmsg_type;
    if (type > RTM_MAX)
        return -EOPNOTSUPP;
    type -= RTM_BASE;
    // A message without a body is accepted and ignored.
    if (nlmsg_len(nlh) < 1)
        return 0;
    int family = *(const u8 *)nlmsg_data(nlh);
    int kind = type & 3;
    if (kind != RTNL_KIND_GET && !NETLINK_CB(skb)->sender_net_admin)
        return -EPERM;

    if (kind == RTNL_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP)) {
        rtnl_dumpit_func dumpit = nullptr;
        rcu_read_lock();
        rtnl_link *link = rtnl_get_link(family, type);
        if (!link || !link->dumpit) {
            family = 0;
            link = rtnl_get_link(0, type);
        }
        if (link)
            dumpit = link->dumpit;
        rcu_read_unlock();
        if (!dumpit)
            return -EOPNOTSUPP;
        u32 min_dump_alloc = 0;
        if (type == RTM_GETLINK - RTM_BASE)
            min_dump_alloc = rtnl_calcit(skb, nlh);
        // Built-in handlers have no owner module whose reference could fail.
        return rtnl_dump_run(skb, nlh, dumpit, min_dump_alloc);
    }

    rcu_read_lock();
    rtnl_link *link = rtnl_get_link(family, type);
    if (!link || !link->doit) {
        family = 0;
        link = rtnl_get_link(0, type);
    }
    if (!link || !link->doit) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
    }
    if (link->flags & RTNL_FLAG_DOIT_UNLOCKED) {
        rtnl_doit_func doit = link->doit;
        rcu_read_unlock();
        return doit(skb, nlh, extack);
    }
    rcu_read_unlock();

    rtnl_lock();
    // The handler may have gone while the lock was taken.
    int err = -EOPNOTSUPP;
    link = rtnl_get_link(family, type);
    if (link && link->doit)
        err = link->doit(skb, nlh, extack);
    rtnl_unlock();
    return err;
}

// ---------------------------------------------------------------------------
// The routing socket of the namespace, and sending.

namespace {

struct sock *rtnl_sk;

void rtnetlink_rcv(sk_buff *skb) { netlink_rcv_skb(skb, rtnetlink_rcv_msg); }

int rtnetlink_bind_check(net *n, int group) { return rtnetlink_bind(n, group, capable(CAP_NET_ADMIN)); }

} // namespace

int rtnetlink_bind(net *n, int group, bool net_admin)
{
    // The multicast-routing cache report groups are for administrators.
    if ((group == RTNLGRP_IPV4_MROUTE_R || group == RTNLGRP_IPV6_MROUTE_R) && !net_admin)
        return -EPERM;
    return 0;
}

net *rtnl_request_net(sk_buff *skb)
{
    struct sock *sk = NETLINK_CB(skb)->sk;
    return sk && sk->sk_net ? sk->sk_net : &init_net;
}

struct sock *rtnl_net_sock(const net *) { return rtnl_sk; }

int rtnl_unicast(sk_buff *skb, net *n, u32 pid)
{
    struct sock *rtnl = rtnl_net_sock(n);
    if (!rtnl) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = rtnl;
    // 0 once queued: a handler's reply must not read as a result.
    int err = netlink_unicast(rtnl, skb, pid, 1);
    return err < 0 ? err : 0;
}

void rtnl_notify(sk_buff *skb, net *n, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags)
{
    struct sock *rtnl = rtnl_net_sock(n);
    if (!rtnl) {
        kfree_skb(skb);
        return;
    }
    bool echo = nlh && (nlh->nlmsg_flags & NLM_F_ECHO) && pid;
    if (echo) {
        sk_buff *copy = skb_clone(skb, flags);
        if (copy)
            rtnl_unicast(copy, n, pid);
    }
    *NETLINK_CB(skb) = {};
    NETLINK_CB(skb)->sk = rtnl;
    NETLINK_CB(skb)->dst_group = group;
    // The requester got its echo; the group copy skips it then.
    netlink_broadcast(rtnl, skb, echo ? pid : 0, group, flags);
}

int rtnetlink_send(sk_buff *skb, net *n, u32 pid, u32 group, int echo)
{
    nlmsghdr fake = {};
    fake.nlmsg_flags = echo ? NLM_F_ECHO : 0;
    rtnl_notify(skb, n, pid, group, &fake, GFP_KERNEL);
    return 0;
}

void rtnl_set_sk_err(net *n, u32 group, int error)
{
    struct sock *rtnl = rtnl_net_sock(n);
    if (rtnl)
        netlink_set_err(rtnl, 0, group, -error > 0 ? -error : error);
}

bool rtnl_has_listeners(const net *n, u32 group)
{
    struct sock *rtnl = rtnl_net_sock(n);
    return rtnl && netlink_has_listeners(rtnl, group);
}

int rtnetlink_net_init(net *n)
{
    netlink_kernel_cfg cfg = {RTNLGRP_MAX, NL_CFG_F_NONROOT_RECV, rtnetlink_rcv, rtnetlink_bind_check};
    struct sock *sk = netlink_kernel_create(n, NETLINK_ROUTE, &cfg);
    if (!sk)
        return -ENOMEM;
    rtnl_sk = sk;
    return 0;
}

int rtnetlink_init()
{
    static bool done;
    if (done)
        return 0;
    done = true;
    if (af_netlink_init() || rtnetlink_net_init(&init_net))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    rtnl_link_init();
    return 0;
}

namespace {
// After the device core (subsys level): the routing socket, the link
// handlers, then the IPv4 addresses and ethtool, which build on them.
int rtnetlink_initcall()
{
    rtnetlink_init();
    devinet_init();
    return ethnl_init();
}
} // namespace

fs_initcall(rtnetlink_initcall);
