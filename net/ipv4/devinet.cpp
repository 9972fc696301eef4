// IPv4 addresses of network devices: the per-device state, adding
// (duplicates refused, same-subnet addresses become secondaries), deleting
// (secondaries follow their primary or are promoted), lifetimes, source
// selection, the address event chains and the routing-netlink address
// requests with their notifications to the IPv4 address group.
//
// Routes for the addresses come with the IPv4 routing tables: adding and
// deleting an address only tells the address chain and the group here.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/socket.h>
#include <uapi/kavro/sockios.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

#include "../core/rtnl_internal.h"

namespace {

// Every device's IPv4 state, under the routing lock.
struct in_dev_node {
    // Embedded, not pointed to, so every in_device pointer handed out points into its node and
    // dies when inetdev_destroy frees that node.
    in_device in;
    in_dev_node *next;
};
// Head of a singly linked list. inetdev_init pushes new state at the front and inetdev_destroy
// unlinks it.
in_dev_node *in_devs;

// Called after an address was linked or unlinked, with the in_ifaddr itself as argument. Its
// result is ignored, so it cannot stop the change.
notifier_block *inetaddr_chain;
// Called before an address is linked, with an in_validator_info. An error from here makes
// __inet_insert_ifa drop the address.
notifier_block *inetaddr_validator_chain;

constexpr u32 kInfinity = INFINITY_LIFE_TIME;

// Shared by the add, delete and dump parsers. The label limit of IFNAMSIZ - 1 leaves room for the
// terminating zero in ifa_label.
const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
    [IFA_UNSPEC] = {},
    [IFA_ADDRESS] = {NLA_U32, 0, 0, {}},
    [IFA_LOCAL] = {NLA_U32, 0, 0, {}},
    [IFA_LABEL] = {NLA_STRING, 0, IFNAMSIZ - 1, {}},
    [IFA_BROADCAST] = {NLA_U32, 0, 0, {}},
    [IFA_ANYCAST] = {},
    [IFA_CACHEINFO] = {NLA_UNSPEC, 0, sizeof(ifa_cacheinfo), {}},
    [IFA_MULTICAST] = {},
    [IFA_FLAGS] = {NLA_U32, 0, 0, {}},
    [IFA_RT_PRIORITY] = {NLA_U32, 0, 0, {}},
    [IFA_TARGET_NETNSID] = {NLA_S32, 0, 0, {}},
    [IFA_PROTO] = {NLA_U8, 0, 0, {}},
};

} // namespace

// May be null, so each use tests it first. The init and destroy hooks are then called
// unconditionally, while rename is optional.
const inetdev_conf_ops *inetdev_conf_hooks;

// Linear search under the routing lock. State marked dead is skipped, so while inetdev_destroy is
// still deleting addresses, notifiers that look the device up already get null.
in_device *__in_dev_get_rtnl(const net_device *dev)
{
    for (in_dev_node *n = in_devs; n; n = n->next)
        if (n->in.dev == dev && !n->in.dead)
            return &n->in;
    return nullptr;
}

in_device *inetdev_by_index(net *n, int ifindex)
{
    net_device *dev = __dev_get_by_index(n, ifindex);
    return dev ? __in_dev_get_rtnl(dev) : nullptr;
}

// Takes the routing lock itself, so the caller must not already hold it. The lock keeps the chain
// from changing while an insertion or deletion walks it.
int register_inetaddr_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_register(&inetaddr_chain, nb);
    rtnl_unlock();
    return err;
}

int unregister_inetaddr_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_unregister(&inetaddr_chain, nb);
    rtnl_unlock();
    return err;
}

// For subscribers that want to refuse an address; the ones on the plain chain only hear of changes
// already made.
int register_inetaddr_validator_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_register(&inetaddr_validator_chain, nb);
    rtnl_unlock();
    return err;
}

int unregister_inetaddr_validator_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_unregister(&inetaddr_validator_chain, nb);
    rtnl_unlock();
    return err;
}

namespace {

// Creates the state with an empty address list and one reference. Returns null when memory is
// short, and the device then has no IPv4 state, which lookups report as null.
in_device *inetdev_init(net_device *dev)
{
    in_dev_node *node = (in_dev_node *)kzalloc(sizeof *node, GFP_KERNEL);
    if (!node)
        return nullptr;
    node->in.dev = dev;
    node->in.refcnt = 1;
    node->next = in_devs;
    in_devs = node;
    // Runs after the node is linked, so a hook that looks the device up finds this state.
    if (inetdev_conf_hooks)
        inetdev_conf_hooks->init(&node->in);
    return &node->in;
}

// The memory is zeroed and later code counts on it: a zero ifa_cstamp means "not stamped yet", and
// zero optional fields are left out of messages.
in_ifaddr *inet_alloc_ifa() { return (in_ifaddr *)kzalloc(sizeof(in_ifaddr), GFP_KERNEL); }

void inet_free_ifa(in_ifaddr *ifa) { kfree(ifa); }

// ---- messages ----

size_t inet_nlmsg_size()
{
    // Has to cover every attribute inet_fill_ifaddr can put. A new attribute there needs its size
    // here, or rtmsg_ifa runs out of room and warns.
    return NLMSG_ALIGN(sizeof(ifaddrmsg)) + nla_total_size(4) /* ADDRESS */ + nla_total_size(4) /* LOCAL */ +
           nla_total_size(4) /* BROADCAST */ + nla_total_size(IFNAMSIZ) /* LABEL */ + nla_total_size(4) /* FLAGS */ +
           nla_total_size(1) /* PROTO */ + nla_total_size(4) /* RT_PRIORITY */ +
           nla_total_size(sizeof(ifa_cacheinfo));
}

// Turns a jiffies stamp into hundredths of a second since boot. With HZ at 1000, a stamp 2500
// ticks after INITIAL_JIFFIES gives 250.
u32 cstamp_delta(unsigned long cstamp) { return (u32)((cstamp - INITIAL_JIFFIES) * 100 / HZ); }

// Writes one address as a complete message, or leaves the buffer as it was and returns -EMSGSIZE.
// Notifications and dumps share it. It reads no list links, so it also works on an address that is
// already unlinked.
int inet_fill_ifaddr(sk_buff *skb, const in_ifaddr *ifa, int event, u32 portid, u32 seq, unsigned int flags)
{
    nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(ifaddrmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    ifaddrmsg *ifm = (ifaddrmsg *)nlmsg_data(nlh);
    ifm->ifa_family = AF_INET;
    ifm->ifa_prefixlen = ifa->ifa_prefixlen;
    // The header field holds only the low 8 bits; IFA_FLAGS below carries the full 32.
    ifm->ifa_flags = (u8)ifa->ifa_flags;
    ifm->ifa_scope = ifa->ifa_scope;
    ifm->ifa_index = (u32)ifa->ifa_dev->dev->ifindex;

    u32 preferred = ifa->ifa_preferred_lft, valid = ifa->ifa_valid_lft;
    if (!(ifa->ifa_flags & IFA_F_PERMANENT) && (preferred != kInfinity || valid != kInfinity)) {
        // What is left of each lifetime.
        u32 tval = (u32)((jiffies - ifa->ifa_tstamp) / HZ);
        if (preferred != kInfinity)
            preferred = preferred > tval ? preferred - tval : 0;
        if (valid != kInfinity)
            valid = valid > tval ? valid - tval : 0;
    }
    ifa_cacheinfo ci = {preferred, valid, cstamp_delta(ifa->ifa_cstamp), cstamp_delta(ifa->ifa_tstamp)};
    if ((ifa->ifa_address && nla_put_u32(skb, IFA_ADDRESS, ifa->ifa_address)) ||
        (ifa->ifa_local && nla_put_u32(skb, IFA_LOCAL, ifa->ifa_local)) ||
        (ifa->ifa_broadcast && nla_put_u32(skb, IFA_BROADCAST, ifa->ifa_broadcast)) ||
        (ifa->ifa_label[0] && nla_put_string(skb, IFA_LABEL, ifa->ifa_label)) ||
        (ifa->ifa_proto && nla_put_u8(skb, IFA_PROTO, ifa->ifa_proto)) ||
        nla_put_u32(skb, IFA_FLAGS, ifa->ifa_flags) ||
        (ifa->ifa_rt_priority && nla_put_u32(skb, IFA_RT_PRIORITY, ifa->ifa_rt_priority)) ||
        nla_put(skb, IFA_CACHEINFO, sizeof ci, &ci)) {
        // Removes the half-written message, so a dump can send what came before it and retry this
        // address in the next batch.
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// Tells the address group about one change. nlh and portid name the request behind it; for changes
// the kernel makes itself they are null and 0, and the sequence number is 0. The address must not
// be freed before this returns.
void rtmsg_ifa(int event, const in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid)
{
    net *n = dev_net(ifa->ifa_dev->dev);
    u32 seq = nlh ? nlh->nlmsg_seq : 0;
    sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
    int err = -ENOBUFS;
    if (skb) {
        err = inet_fill_ifaddr(skb, ifa, event, portid, seq, 0);
        if (err < 0) {
            // A fresh buffer of inet_nlmsg_size() that is still too small means the size function
            // and the fill function disagree.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            rtnl_notify(skb, n, portid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
            return;
        }
    }
    // Reached when no message could be built. The listeners get a socket error instead, so they
    // can tell that they missed a change.
    rtnl_set_sk_err(n, RTNLGRP_IPV4_IFADDR, err);
}

// ---- adding and deleting ----

void check_lifetime_soon();

// Takes ownership of ifa: it is either linked into the device's list or freed here, so after an
// error the caller must not touch it. ifa_dev and the lifetimes must be set beforehand, because
// the message sent from here reports them.
int __inet_insert_ifa(in_ifaddr *ifa, const nlmsghdr *nlh, u32 portid, netlink_ext_ack *extack)
{
    in_device *in_dev = ifa->ifa_dev;
    if (!ifa->ifa_local) {
        inet_free_ifa(ifa);
        return 0;
    }
    // Whether an address is secondary follows from the list, not from what the request or a copied
    // entry says.
    ifa->ifa_flags &= ~IFA_F_SECONDARY;
    in_ifaddr **last_primary = &in_dev->ifa_list;
    in_ifaddr **ifap;
    // Walks to the end even after a subnet match, since a duplicate may sit among the later
    // secondaries. Afterwards ifap is the link at the tail.
    for (ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        in_ifaddr *ifa1 = *ifap;
        // A larger scope number is a narrower scope. Secondaries are never counted here and are
        // added at the tail, so all primaries stay ahead of all secondaries. __inet_del_ifa
        // depends on that when it looks for a primary's secondaries only behind it.
        if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
            last_primary = &ifa1->ifa_next;
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
            if (ifa1->ifa_local == ifa->ifa_local) {
                inet_free_ifa(ifa);
                return -EEXIST;
            }
            // Addresses of one subnet must share a scope, because a secondary may later be
            // promoted into its primary's place.
            if (ifa1->ifa_scope != ifa->ifa_scope) {
                inet_free_ifa(ifa);
                return -EINVAL;
            }
            ifa->ifa_flags |= IFA_F_SECONDARY;
        }
    }
    // The validators may refuse the address.
    in_validator_info ivi = {ifa->ifa_local, in_dev, extack};
    // Asked before the address is linked, so a refusal leaves nothing to undo.
    int ret = notifier_call_chain(inetaddr_validator_chain, NETDEV_UP, &ivi);
    // A veto carries its error as NOTIFY_STOP_MASK | (NOTIFY_OK - error).
    ret &= ~NOTIFY_STOP_MASK;
    // For a veto with -EINVAL (-22) the chain returns the stop bit plus 1 + 22 = 23. Without the
    // bit that is 23, and 1 - 23 gives back -22.
    if (ret > NOTIFY_OK) {
        inet_free_ifa(ifa);
        return NOTIFY_OK - ret;
    }
    // Secondaries go to the end of the list, primaries after the last
    // primary of the same or a narrower scope.
    if (ifa->ifa_flags & IFA_F_SECONDARY)
        last_primary = ifap;
    ifa->ifa_next = *last_primary;
    *last_primary = ifa;
    // The next check may be up to kAddrCheckFrequency away, later than this address expires. The
    // work needs the routing lock, so it runs once the caller has released it and then sees the
    // new entry.
    check_lifetime_soon();
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, portid);
    notifier_call_chain(inetaddr_chain, NETDEV_UP, ifa);
    return 0;
}

// Unlinks and frees the address that ifap points at; ifap must be a link within in_dev's own list.
// Afterwards *ifap holds the promoted address or whatever followed. Other links the caller kept
// may lie in freed secondaries, so callers stop or start again from the head.
void __inet_del_ifa(in_device *in_dev, in_ifaddr **ifap, bool destroy, const nlmsghdr *nlh, u32 portid)
{
    in_ifaddr *ifa1 = *ifap;
    in_ifaddr *promote = nullptr;
    bool do_promote = in_dev->cnf.promote_secondaries;
    // A primary takes the secondaries of its subnet with it, unless they
    // are promoted: then the first of them becomes the primary.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
        in_ifaddr **ifap1 = &ifa1->ifa_next;
        while (in_ifaddr *ifa = *ifap1) {
            // Only secondaries with the same mask and subnet belong to this primary; everything
            // else is stepped over.
            if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
                !inet_ifa_match(ifa1->ifa_address, ifa)) {
                ifap1 = &ifa->ifa_next;
                continue;
            }
            if (!do_promote) {
                *ifap1 = ifa->ifa_next;
                // The message and the chain both read the address, so they come before the free.
                rtmsg_ifa(RTM_DELADDR, ifa, nlh, portid);
                notifier_call_chain(inetaddr_chain, NETDEV_DOWN, ifa);
                inet_free_ifa(ifa);
            } else {
                // Only the first match is promoted. The others stay secondaries, now of the
                // promoted address.
                if (!promote)
                    promote = ifa;
                ifap1 = &ifa->ifa_next;
            }
        }
    }
    *ifap = ifa1->ifa_next;
    // Listeners see the old primary go before the promoted address is announced as new, so the
    // subnet never appears to have two primaries.
    rtmsg_ifa(RTM_DELADDR, ifa1, nlh, portid);
    notifier_call_chain(inetaddr_chain, NETDEV_DOWN, ifa1);
    if (promote) {
        // The promoted address moves to the deleted primary's place.
        in_ifaddr **p;
        // Finds the link to the promoted address from the head, because the deletion above may
        // have changed that link. Deleting P from P, S1, S2 leaves S1, S2, with S1 as the primary.
        for (p = &in_dev->ifa_list; *p && *p != promote; p = &(*p)->ifa_next) {
        }
        // When the promoted address directly followed the deleted one, p is the same link as ifap.
        // It is therefore unlinked first, and *ifap is read again below.
        if (*p)
            *p = promote->ifa_next;
        promote->ifa_flags &= ~IFA_F_SECONDARY;
        promote->ifa_next = *ifap;
        *ifap = promote;
        rtmsg_ifa(RTM_NEWADDR, promote, nlh, portid);
        notifier_call_chain(inetaddr_chain, NETDEV_UP, promote);
    }
    (void)destroy;
    inet_free_ifa(ifa1);
}

// Tears down a device's state and frees it; in_dev is invalid on return. Addresses go first
// because their messages and notifiers still reach the device through ifa_dev.
void inetdev_destroy(in_device *in_dev)
{
    // Set before anything else, so lookups made by the hooks and notifiers below no longer find
    // this state.
    in_dev->dead = true;
    if (inetdev_conf_hooks)
        inetdev_conf_hooks->destroy(in_dev);
    // Deletes from the head until the list is empty. With promotion on, a secondary takes the
    // head's place, but each call still removes at least one entry, so the loop ends.
    while (in_dev->ifa_list)
        __inet_del_ifa(in_dev, &in_dev->ifa_list, true, nullptr, 0);
    for (in_dev_node **p = &in_devs; *p; p = &(*p)->next)
        if (&(*p)->in == in_dev) {
            in_dev_node *node = *p;
            *p = node->next;
            kfree(node);
            return;
        }
}

// ---- lifetimes ----

constexpr unsigned long kAddrCheckFrequency = 120 * HZ;
// The timer only queues the work. Expiry needs the routing lock, which may sleep, and a timer
// callback may not.
wheel_timer lifetime_timer;
work_struct lifetime_work;
// False until devinet_init has set up the timer, so an address added earlier does not arm an
// uninitialised one.
bool lifetime_ready;

// Stores both lifetimes, in seconds, and restarts their clock. The permanent and deprecated flags
// are derived here, so whatever the request put in those bits is discarded.
void set_ifa_lifetime(in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft)
{
    ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
    unsigned long timeout = valid_lft;
    if (timeout != kInfinity)
        ifa->ifa_valid_lft = (u32)timeout;
    else
        ifa->ifa_flags |= IFA_F_PERMANENT;
    if (valid_lft == kInfinity)
        ifa->ifa_valid_lft = kInfinity;
    timeout = prefered_lft;
    if (timeout != kInfinity) {
        // A preferred lifetime of 0 means deprecated from the start, without waiting for the next
        // check.
        if (!timeout)
            ifa->ifa_flags |= IFA_F_DEPRECATED;
        ifa->ifa_preferred_lft = (u32)timeout;
    } else {
        ifa->ifa_preferred_lft = kInfinity;
    }
    ifa->ifa_tstamp = jiffies;
    // Stamped once only, so replacing the lifetimes later keeps the creation time and moves just
    // ifa_tstamp.
    if (!ifa->ifa_cstamp)
        ifa->ifa_cstamp = ifa->ifa_tstamp;
}

// Deletes expired addresses, deprecates those past their preferred
// lifetime, and returns when the next one is due (jiffies).
unsigned long check_lifetime_at(unsigned long now)
{
    unsigned long next = now + kAddrCheckFrequency;
    for (in_dev_node *node = in_devs; node; node = node->next) {
        in_device *in_dev = &node->in;
        in_ifaddr **ifap = &in_dev->ifa_list;
        while (in_ifaddr *ifa = *ifap) {
            if (ifa->ifa_flags & IFA_F_PERMANENT) {
                ifap = &ifa->ifa_next;
                continue;
            }
            // Whole seconds, rounded down. With HZ at 100, stamp 1000 and a valid lifetime of 10,
            // the age is 9 at 1999 and 10 at 2000, exactly the tick computed as due below.
            unsigned long age = (now - ifa->ifa_tstamp) / HZ;
            if (ifa->ifa_valid_lft != kInfinity && age >= ifa->ifa_valid_lft) {
                // The deletion may take secondaries behind it: start over.
                __inet_del_ifa(in_dev, ifap, true, nullptr, 0);
                ifap = &in_dev->ifa_list;
                continue;
            }
            if (ifa->ifa_valid_lft != kInfinity) {
                unsigned long when = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
                if (time_before(when, next))
                    next = when;
            }
            if (ifa->ifa_preferred_lft != kInfinity) {
                if (age >= ifa->ifa_preferred_lft) {
                    // The flag makes sure the change is announced once and not on every later
                    // pass. Nothing is unlinked, so the walk simply goes on.
                    if (!(ifa->ifa_flags & IFA_F_DEPRECATED)) {
                        ifa->ifa_flags |= IFA_F_DEPRECATED;
                        rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
                    }
                } else {
                    unsigned long when = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
                    if (time_before(when, next))
                        next = when;
                }
            }
            ifap = &ifa->ifa_next;
        }
    }
    return next;
}

// Rearms the timer after every run, so the check keeps itself going once it was started.
void lifetime_work_fn(work_struct *)
{
    rtnl_lock();
    unsigned long next = check_lifetime_at(jiffies);
    rtnl_unlock();
    // At least a second later, so that a burst of expiries is one run.
    if (time_before(next, jiffies + HZ))
        next = jiffies + HZ;
    mod_timer(&lifetime_timer, next);
}

void lifetime_timer_fn(wheel_timer *) { schedule_work(&lifetime_work); }

// Makes the timer due now instead of working out the new deadline; the run that follows computes
// the next one over all addresses.
void check_lifetime_soon()
{
    if (lifetime_ready)
        mod_timer(&lifetime_timer, jiffies);
}

// ---- requests ----

in_ifaddr *find_matching_ifa(const in_ifaddr *ifa)
{
    in_ifaddr *ifa1;
    in_dev_for_each_ifa_rtnl(ifa1, ifa->ifa_dev) {
        if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa) &&
            ifa1->ifa_local == ifa->ifa_local)
            return ifa1;
    }
    return nullptr;
}

int parse_ifaddr(const nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack)
{
    // The length is checked first, since the attribute area is computed by subtracting the fixed
    // header from the message.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int hdrlen = (int)NLMSG_ALIGN(sizeof(ifaddrmsg));
    return __nla_parse(tb, IFA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                       nlmsg_len(nlh) - hdrlen, ifa_ipv4_policy, NLV_LIBERAL, extack);
}

// Builds an unlinked address from a request. It returns an error pointer, never null; on success
// the caller owns the entry and must insert or free it. The lifetimes come back separately because
// a replace applies them to the existing entry.
in_ifaddr *rtm_to_ifaddr(net *n, const nlmsghdr *nlh, u32 *pvalid_lft, u32 *pprefered_lft,
                         netlink_ext_ack *extack)
{
    nlattr *tb[IFA_MAX + 1];
    int err = parse_ifaddr(nlh, tb, extack);
    if (err < 0)
        return (in_ifaddr *)ERR_PTR(err);
    const ifaddrmsg *ifm = (const ifaddrmsg *)nlmsg_data(nlh);
    // Only IFA_LOCAL is mandatory. A prefix above 32 has no IPv4 mask.
    if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
        return (in_ifaddr *)ERR_PTR(-EINVAL);
    net_device *dev = __dev_get_by_index(n, (int)ifm->ifa_index);
    if (!dev)
        return (in_ifaddr *)ERR_PTR(-ENODEV);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return (in_ifaddr *)ERR_PTR(-ENOBUFS);
    in_ifaddr *ifa = inet_alloc_ifa();
    if (!ifa)
        return (in_ifaddr *)ERR_PTR(-ENOBUFS);
    // Without a peer address the two are the same; on a point-to-point link IFA_ADDRESS names the
    // other end.
    if (!tb[IFA_ADDRESS])
        tb[IFA_ADDRESS] = tb[IFA_LOCAL];
    ifa->ifa_prefixlen = ifm->ifa_prefixlen;
    ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
    // The 32-bit attribute wins, as the header field can carry only 8 bits of flags.
    ifa->ifa_flags = tb[IFA_FLAGS] ? nla_get_u32(tb[IFA_FLAGS]) : ifm->ifa_flags;
    ifa->ifa_scope = ifm->ifa_scope;
    ifa->ifa_dev = in_dev;
    ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
    ifa->ifa_address = nla_get_u32(tb[IFA_ADDRESS]);
    if (tb[IFA_BROADCAST])
        ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strscpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
    else
        memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (tb[IFA_RT_PRIORITY])
        ifa->ifa_rt_priority = nla_get_u32(tb[IFA_RT_PRIORITY]);
    if (tb[IFA_PROTO])
        ifa->ifa_proto = nla_get_u8(tb[IFA_PROTO]);
    *pvalid_lft = *pprefered_lft = kInfinity;
    if (tb[IFA_CACHEINFO]) {
        ifa_cacheinfo ci;
        memcpy(&ci, nla_data(tb[IFA_CACHEINFO]), sizeof ci);
        // Zero valid time would be an address already expired. Infinity is the largest value, so
        // an infinite preferred lifetime with a finite valid one is refused here too.
        if (!ci.ifa_valid || ci.ifa_prefered > ci.ifa_valid) {
            inet_free_ifa(ifa);
            return (in_ifaddr *)ERR_PTR(-EINVAL);
        }
        *pvalid_lft = ci.ifa_valid;
        *pprefered_lft = ci.ifa_prefered;
    }
    return ifa;
}

// Adds an address, or with NLM_F_REPLACE updates the one already there. An update changes only the
// metric, the protocol and the lifetimes; label, scope, broadcast and the other flags stay as they
// were.
int inet_rtm_newaddr(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    u32 valid_lft = kInfinity, prefered_lft = kInfinity;
    in_ifaddr *ifa = rtm_to_ifaddr(n, nlh, &valid_lft, &prefered_lft, extack);
    if (IS_ERR(ifa))
        return (int)PTR_ERR(ifa);
    in_ifaddr *ifa_existing = find_matching_ifa(ifa);
    if (!ifa_existing) {
        set_ifa_lifetime(ifa, valid_lft, prefered_lft);
        return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb)->portid, extack);
    }
    // Kept aside because the parsed entry is freed next. An attribute the request left out counts
    // as 0 and resets the field.
    u32 new_metric = ifa->ifa_rt_priority;
    u8 new_proto = ifa->ifa_proto;
    inet_free_ifa(ifa);
    // An existing address is touched only when the request asks for replacement and does not ask
    // for exclusive creation.
    if ((nlh->nlmsg_flags & NLM_F_EXCL) || !(nlh->nlmsg_flags & NLM_F_REPLACE))
        return -EEXIST;
    ifa = ifa_existing;
    ifa->ifa_rt_priority = new_metric;
    ifa->ifa_proto = new_proto;
    set_ifa_lifetime(ifa, valid_lft, prefered_lft);
    check_lifetime_soon();
    // Only the group is told. The address chain stays quiet, since no address came or went.
    rtmsg_ifa(RTM_NEWADDR, ifa, nlh, NETLINK_CB(skb)->portid);
    return 0;
}

// Deletes the first address that passes every filter given; an absent attribute filters nothing.
int inet_rtm_deladdr(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[IFA_MAX + 1];
    int err = parse_ifaddr(nlh, tb, extack);
    if (err < 0)
        return err;
    const ifaddrmsg *ifm = (const ifaddrmsg *)nlmsg_data(nlh);
    in_device *in_dev = inetdev_by_index(n, (int)ifm->ifa_index);
    if (!in_dev)
        return -ENODEV;
    for (in_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
        in_ifaddr *ifa = *ifap;
        if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
            continue;
        if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
                                !inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        __inet_del_ifa(in_dev, ifap, true, nlh, NETLINK_CB(skb)->portid);
        // Must not continue the loop, because the deletion may have freed entries behind this one.
        return 0;
    }
    return -EADDRNOTAVAIL;
}

// Used for dumps with strict checking: of the header fields tested, only the device index may be
// set, and no attribute is accepted.
int inet_valid_dump_ifaddr_req(const nlmsghdr *nlh, int *ifindex, netlink_ext_ack *extack)
{
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid header for address dump request");
        return -EINVAL;
    }
    const ifaddrmsg *ifm = (const ifaddrmsg *)nlmsg_data(nlh);
    if (ifm->ifa_prefixlen || ifm->ifa_flags || ifm->ifa_scope) {
        NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for address dump request");
        return -EINVAL;
    }
    *ifindex = (int)ifm->ifa_index;
    nlattr *tb[IFA_MAX + 1];
    int hdrlen = (int)NLMSG_ALIGN(sizeof(ifaddrmsg));
    int err = __nla_parse(tb, IFA_MAX, (const nlattr *)((const u8 *)nlmsg_data(nlh) + hdrlen),
                          nlmsg_len(nlh) - hdrlen, ifa_ipv4_policy, NLV_STRICT, extack);
    if (err < 0)
        return err;
    for (int i = 0; i <= IFA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == IFA_TARGET_NETNSID) {
            NL_SET_ERR_MSG(extack, "ipv4: Invalid target network namespace id");
            return -EINVAL;
        }
        NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in dump request");
        return -EINVAL;
    }
    return 0;
}

// Called once per batch. args[0] holds the device position and args[1] the address position to go
// on from. A batch stopped at device 2, address 1 saves 2 and 1; the next skips devices 0 and 1,
// starts at address 1 of device 2, and takes device 3 from its first address.
int inet_dump_ifaddr(sk_buff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = rtnl_request_net(cb->skb);
    int filter_ifindex = 0;
    if (cb->strict_check) {
        int err = inet_valid_dump_ifaddr_req(nlh, &filter_ifindex, cb->extack);
        if (err < 0)
            return err;
    }
    long s_idx = cb->args[0], s_ip_idx = cb->args[1];
    long idx = 0;
    net_device *dev;
    for_each_netdev(n, dev) {
        if (idx < s_idx)
            goto cont;
        if (filter_ifindex && dev->ifindex != filter_ifindex)
            goto cont;
        {
            in_device *in_dev = __in_dev_get_rtnl(dev);
            if (!in_dev)
                goto cont;
            long ip_idx = 0;
            in_ifaddr *ifa;
            in_dev_for_each_ifa_rtnl(ifa, in_dev) {
                if (ip_idx < s_ip_idx) {
                    ip_idx++;
                    continue;
                }
                // The buffer is full. This address was not written, so its own position is saved
                // and it comes first in the next batch.
                if (inet_fill_ifaddr(skb, ifa, RTM_NEWADDR, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq,
                                     NLM_F_MULTI) < 0) {
                    cb->args[0] = idx;
                    cb->args[1] = ip_idx;
                    return (int)skb->len;
                }
                ip_idx++;
            }
        }
    cont:
        // Only the device the previous batch stopped in goes on from an
        // address of its own; those skipped before it keep the mark.
        if (idx >= s_idx)
            s_ip_idx = 0;
        idx++;
    }
    // Now past the last device, so a further call skips them all and adds nothing, which ends the
    // dump.
    cb->args[0] = idx;
    cb->args[1] = 0;
    return (int)skb->len;
}

// ---- device events ----

int inetdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    in_device *in_dev = __in_dev_get_rtnl(dev);
    // State is created when the device registers. Other events for a device without state are
    // ignored, including when the allocation failed.
    if (!in_dev) {
        if (event == NETDEV_REGISTER)
            inetdev_init(dev);
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_UP:
        // The loopback device comes up with 127.0.0.1/8 of host scope, so
        // bringing it up is all a program has to do (already there: the
        // insertion finds the duplicate and does nothing).
        if (dev->flags & IFF_LOOPBACK) {
            in_ifaddr *ifa = inet_alloc_ifa();
            if (ifa) {
                ifa->ifa_dev = in_dev;
                // Addresses are kept in network order, so the constant is swapped into the bytes
                // 127, 0, 0, 1.
                ifa->ifa_local = ifa->ifa_address = __builtin_bswap32(0x7f000001);
                ifa->ifa_prefixlen = 8;
                ifa->ifa_mask = inet_make_mask(8);
                ifa->ifa_scope = RT_SCOPE_HOST;
                memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
                set_ifa_lifetime(ifa, kInfinity, kInfinity);
                // Ownership passes to the insertion, which also frees the entry when it is a
                // duplicate.
                __inet_insert_ifa(ifa, nullptr, 0, nullptr);
            }
        }
        break;
    case NETDEV_UNREGISTER:
        inetdev_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME: {
        // The settings directory follows the name.
        if (inetdev_conf_hooks && inetdev_conf_hooks->rename)
            inetdev_conf_hooks->rename(in_dev);
        // Labels follow the device name; aliases keep their suffix.
        in_ifaddr *ifa;
        // After a rename from eth0 to lan0, "eth0" becomes "lan0" and "eth0:1" becomes "lan0:1". A
        // result that is too long is cut to fit IFNAMSIZ. Each address is announced again with its
        // new label.
        in_dev_for_each_ifa_rtnl(ifa, in_dev) {
            char old[IFNAMSIZ];
            memcpy(old, ifa->ifa_label, IFNAMSIZ);
            const char *dot = strchr(old, ':');
            char label[IFNAMSIZ];
            if (dot)
                KAVRO_PRINTFN(snprintf)(label, IFNAMSIZ, "%s%s", dev->name, dot);
            else
                KAVRO_PRINTFN(snprintf)(label, IFNAMSIZ, "%s", dev->name);
            memcpy(ifa->ifa_label, label, IFNAMSIZ);
            rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
        }
        break;
    }
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block ip_netdev_notifier = {inetdev_event, nullptr, 0};

} // namespace

// Picks a source address on dev, in network order, or 0 when none fits. A primary in dst's subnet
// wins; otherwise the first primary of sufficient scope is used. With dst 0 that first one is
// returned at once.
u32 inet_select_addr(const net_device *dev, u32 dst, int scope)
{
    in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return 0;
    u32 addr = 0;
    // With route_localnet a host-scope address (127.0.0.0/8) may serve
    // link-scope destinations.
    int localnet_scope = in_dev->cnf.route_localnet ? (int)RT_SCOPE_LINK : (int)RT_SCOPE_HOST;
    in_ifaddr *ifa;
    in_dev_for_each_ifa_rtnl(ifa, in_dev) {
        if (ifa->ifa_flags & IFA_F_SECONDARY)
            continue;
        // Skips addresses narrower than the scope asked for. A host address (254) fails for link
        // scope (253), but with route_localnet it counts as 253 and passes.
        int min_scope = ifa->ifa_scope < localnet_scope ? (int)ifa->ifa_scope : localnet_scope;
        if (min_scope > scope)
            continue;
        if (!dst || inet_ifa_match(dst, ifa))
            return ifa->ifa_local;
        if (!addr)
            addr = ifa->ifa_local;
    }
    return addr;
}

// Finds the device that owns a local address in this namespace. With devref the caller gets a
// reference to drop later; without it, the pointer holds only as long as the caller keeps the
// device from going away.
net_device *__ip_dev_find(net *n, u32 addr, bool devref)
{
    for (in_dev_node *node = in_devs; node; node = node->next) {
        if (node->in.dead || dev_net(node->in.dev) != n)
            continue;
        in_ifaddr *ifa;
        in_dev_for_each_ifa_rtnl(ifa, &node->in) {
            if (ifa->ifa_local == addr) {
                if (devref)
                    dev_hold(node->in.dev);
                return node->in.dev;
            }
        }
    }
    return nullptr;
}


// ---- the classic address requests ----

namespace {

// In an IPv4 socket address the port takes the first two bytes of sa_data and the address the next
// four.
u32 sin_addr_of(const sockaddr_k *sa)
{
    u32 a;
    memcpy(&a, sa->sa_data + 2, 4);
    return a;
}

void set_sin(sockaddr_k *sa, u32 addr)
{
    memset(sa, 0, sizeof *sa);
    sa->sa_family = AF_INET;
    memcpy(sa->sa_data + 2, &addr, 4);
}

bool bad_mask(u32 mask, u32 addr)
{
    u32 hmask = __builtin_bswap32(mask);
    if (addr & ~mask)
        return true;
    // A mask is ones then zeros.
    return (~hmask & (~hmask + 1)) != 0;
}

} // namespace

// Checks the command, the privilege and the address family before taking the lock, then finds the
// address by label and reads or changes it. The result goes back in ifr.
int devinet_ioctl(net *n, unsigned int cmd, ifreq *ifr)
{
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    char label[IFNAMSIZ];
    // The full label, such as "eth0:1", is kept for matching addresses, while the name is cut at
    // the colon to find the device. Each path puts the colon back, so the caller's name returns
    // unchanged.
    memcpy(label, ifr->ifr_name, IFNAMSIZ);
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    bool set = false;
    switch (cmd) {
    case SIOCGIFADDR:
    case SIOCGIFBRDADDR:
    case SIOCGIFDSTADDR:
    case SIOCGIFNETMASK:
        break;
    case SIOCSIFADDR:
    case SIOCSIFBRDADDR:
    case SIOCSIFDSTADDR:
    case SIOCSIFNETMASK:
        // Changing an address is network administration.
        if (!capable(CAP_NET_ADMIN)) {
            if (colon)
                *colon = ':';
            return -EPERM;
        }
        if (ifr->ifr_addr.sa_family != AF_INET) {
            if (colon)
                *colon = ':';
            return -EINVAL;
        }
        set = true;
        break;
    default:
        if (colon)
            *colon = ':';
        return -EINVAL;
    }
    rtnl_lock();
    int ret = -ENODEV;
    net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
    if (colon)
        *colon = ':';
    in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    in_ifaddr **ifap = nullptr, *ifa = nullptr;
    if (!dev)
        goto out;
    if (in_dev) {
        // The exact label first, then (for a plain name) the address asked for.
        for (ifap = &in_dev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
            if (!strcmp(label, ifa->ifa_label))
                break;
    }
    ret = -EADDRNOTAVAIL;
    // Only SIOCSIFADDR may go on without an address, as it can create one. Every other command
    // below dereferences ifa.
    if (!ifa && cmd != SIOCSIFADDR)
        goto out;
    switch (cmd) {
    case SIOCGIFADDR:
        set_sin(&ifr->ifr_addr, ifa->ifa_local);
        ret = 0;
        break;
    case SIOCGIFBRDADDR:
        set_sin(&ifr->ifr_broadaddr, ifa->ifa_broadcast);
        ret = 0;
        break;
    case SIOCGIFDSTADDR:
        set_sin(&ifr->ifr_dstaddr, ifa->ifa_address);
        ret = 0;
        break;
    case SIOCGIFNETMASK:
        set_sin(&ifr->ifr_netmask, ifa->ifa_mask);
        ret = 0;
        break;
    case SIOCSIFADDR: {
        u32 addr = sin_addr_of(&ifr->ifr_addr);
        ret = -ENOBUFS;
        if (!in_dev)
            break;
        if (!ifa) {
            ifa = inet_alloc_ifa();
            if (!ifa)
                break;
            memcpy(ifa->ifa_label, label, IFNAMSIZ);
            ifa->ifa_dev = in_dev;
        } else {
            ret = 0;
            // Setting the same address again succeeds and changes nothing, so no messages are
            // sent.
            if (ifa->ifa_local == addr)
                break;
            // Frees the old entry, which is why a new one is allocated instead of editing ifa.
            __inet_del_ifa(in_dev, ifap, false, nullptr, 0);
            ifa = inet_alloc_ifa();
            if (!ifa) {
                ret = -ENOBUFS;
                break;
            }
            memcpy(ifa->ifa_label, label, IFNAMSIZ);
            ifa->ifa_dev = in_dev;
        }
        ifa->ifa_address = ifa->ifa_local = addr;
        if (!(dev->flags & IFF_POINTOPOINT)) {
            // The classful default of the address.
            u32 h = __builtin_bswap32(addr);
            int plen = (h >> 31) == 0 ? 8 : (h >> 30) == 2 ? 16 : (h >> 29) == 6 ? 24 : 32;
            ifa->ifa_prefixlen = (unsigned char)plen;
            ifa->ifa_mask = inet_make_mask(plen);
            if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
                ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
        } else {
            ifa->ifa_prefixlen = 32;
            ifa->ifa_mask = inet_make_mask(32);
        }
        set_ifa_lifetime(ifa, kInfinity, kInfinity);
        ret = __inet_insert_ifa(ifa, nullptr, 0, nullptr);
        break;
    }
    default: {
        // Destination, broadcast and netmask: the address is taken down,
        // changed and put back, so that its routes follow.
        u32 v = sin_addr_of(cmd == SIOCSIFDSTADDR   ? &ifr->ifr_dstaddr
                            : cmd == SIOCSIFBRDADDR ? &ifr->ifr_broadaddr
                                                    : &ifr->ifr_netmask);
        ret = 0;
        if ((cmd == SIOCSIFDSTADDR && ifa->ifa_address == v) || (cmd == SIOCSIFBRDADDR && ifa->ifa_broadcast == v))
            break;
        if (cmd == SIOCSIFNETMASK) {
            // Passing 0 as the address leaves only the shape of the mask to be tested.
            if (bad_mask(v, 0)) {
                ret = -EINVAL;
                break;
            }
            if (ifa->ifa_mask == v)
                break;
        }
        // Allocated before the old entry is removed, so running out of memory here leaves the
        // address in place.
        in_ifaddr *copy = inet_alloc_ifa();
        if (!copy) {
            ret = -ENOBUFS;
            break;
        }
        *copy = *ifa;
        // The copied link still points into the device's list. The lifetimes and stamps are kept,
        // so they go on running across the change.
        copy->ifa_next = nullptr;
        // Saved now, because the deletion frees ifa.
        u32 old_mask = ifa->ifa_mask;
        __inet_del_ifa(in_dev, ifap, false, nullptr, 0);
        if (cmd == SIOCSIFDSTADDR) {
            copy->ifa_address = v;
        } else if (cmd == SIOCSIFBRDADDR) {
            copy->ifa_broadcast = v;
        } else {
            copy->ifa_mask = v;
            copy->ifa_prefixlen = (unsigned char)inet_mask_len(v);
            if ((dev->flags & IFF_BROADCAST) && copy->ifa_prefixlen < 31 &&
                copy->ifa_broadcast == (copy->ifa_local | ~old_mask))
                copy->ifa_broadcast = copy->ifa_local | ~v;
        }
        ret = __inet_insert_ifa(copy, nullptr, 0, nullptr);
        break;
    }
    }
out:
    rtnl_unlock();
    (void)set;
    return ret;
}

// Writes one fixed-size record per address and returns the bytes used. With a null buf it returns
// the bytes needed for all of them.
int devinet_ifconf(net *n, char *buf, int len)
{
    constexpr int kRecord = 32;
    int done = 0;
    rtnl_lock();
    net_device *dev;
    for_each_netdev(n, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            continue;
        in_ifaddr *ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev) {
            if (!buf) {
                done += kRecord;
                continue;
            }
            // Only whole records are written: with len 70 and three addresses, two fit and 64 is
            // returned.
            if (len - done < kRecord)
                goto out;
            ifreq ifr;
            memset(&ifr, 0, sizeof ifr);
            memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
            set_sin(&ifr.ifr_addr, ifa->ifa_local);
            memcpy(buf + done, &ifr, kRecord);
            done += kRecord;
        }
    }
out:
    rtnl_unlock();
    return done;
}

// Runs one expiry pass for a time the caller supplies. It neither takes the routing lock nor
// rearms the timer, so the caller must hold the lock.
void devinet_check_lifetime(unsigned long now) { check_lifetime_at(now); }

void devinet_init()
{
    // Makes a second call harmless; registering the same notifier block twice would corrupt its
    // chain.
    static bool done;
    if (done)
        return;
    done = true;
    // The work and timer come before the notifier, because a loopback device coming up inserts an
    // address and that arms the timer.
    INIT_WORK(&lifetime_work, lifetime_work_fn);
    timer_setup(&lifetime_timer, lifetime_timer_fn, 0);
    lifetime_ready = true;
    register_netdevice_notifier(&ip_netdev_notifier);
    // Add and delete are plain request handlers; the get request has only a dump handler.
    rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr, 0);
    rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr, 0);
    rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr, 0);
}
