// Routing netlink's link messages: the link attribute policy, the link
// message built for a device, get, dump, set, new and delete link, the
// link kinds, and the notifications the device events send to group 1.
#include <kavro/bug.h>
#include <kavro/bug.h>
#include <kavro/capability.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/netdevice.h>
#include <kavro/nsproxy.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>
#include <uapi/kavro/socket.h>
#include <kavro/sock.h>

#include "rtnl_internal.h"

// ---------------------------------------------------------------------------
// Policies.

namespace {

// What len means depends on the type: an upper bound for strings and binaries, a lower bound for
// NLA_UNSPEC, and no extra bound when 0. So IFLA_IFNAME takes up to 15 characters, which leaves
// room for the terminating nul, while IFLA_MAP must hold at least a whole rtnl_link_ifmap.
constexpr nla_policy pol(u8 type, u16 len = 0)
{
    nla_policy p{};
    p.type = type;
    p.len = len;
    return p;
}

constexpr nla_policy reject()
{
    nla_policy p{};
    p.type = NLA_REJECT;
    return p;
}

} // namespace

// Shared by all the link requests below. Some entries refuse a value at parse time, so handlers
// don't check it again: IFLA_GSO_MAX_SIZE below 321 and IFLA_NEW_IFINDEX below 1 fail there.
// IFLA_PERM_ADDRESS is rejected because rtnl_fill_ifinfo only reports it; a request can't set it.
const nla_policy ifla_policy[IFLA_MAX + 1] = {
    [IFLA_UNSPEC] = pol(NLA_UNSPEC),
    [IFLA_ADDRESS] = pol(NLA_BINARY, MAX_ADDR_LEN),
    [IFLA_BROADCAST] = pol(NLA_BINARY, MAX_ADDR_LEN),
    [IFLA_IFNAME] = pol(NLA_STRING, IFNAMSIZ - 1),
    [IFLA_MTU] = pol(NLA_U32),
    [IFLA_LINK] = pol(NLA_U32),
    [IFLA_QDISC] = pol(NLA_UNSPEC),
    [IFLA_STATS] = pol(NLA_UNSPEC),
    [IFLA_COST] = pol(NLA_UNSPEC),
    [IFLA_PRIORITY] = pol(NLA_UNSPEC),
    [IFLA_MASTER] = pol(NLA_U32),
    [IFLA_WIRELESS] = pol(NLA_UNSPEC),
    [IFLA_PROTINFO] = pol(NLA_UNSPEC),
    [IFLA_TXQLEN] = pol(NLA_U32),
    [IFLA_MAP] = pol(NLA_UNSPEC, sizeof(rtnl_link_ifmap)),
    [IFLA_WEIGHT] = pol(NLA_U32),
    [IFLA_OPERSTATE] = pol(NLA_U8),
    [IFLA_LINKMODE] = pol(NLA_U8),
    [IFLA_LINKINFO] = pol(NLA_NESTED),
    [IFLA_NET_NS_PID] = pol(NLA_U32),
    [IFLA_IFALIAS] = pol(NLA_BINARY, IFALIASZ - 1),
    [IFLA_NUM_VF] = pol(NLA_UNSPEC),
    [IFLA_VFINFO_LIST] = pol(NLA_NESTED),
    [IFLA_STATS64] = pol(NLA_UNSPEC),
    [IFLA_VF_PORTS] = pol(NLA_NESTED),
    [IFLA_PORT_SELF] = pol(NLA_NESTED),
    [IFLA_AF_SPEC] = pol(NLA_NESTED),
    [IFLA_GROUP] = pol(NLA_U32),
    [IFLA_NET_NS_FD] = pol(NLA_U32),
    [IFLA_EXT_MASK] = pol(NLA_U32),
    [IFLA_PROMISCUITY] = pol(NLA_U32),
    [IFLA_NUM_TX_QUEUES] = pol(NLA_U32),
    [IFLA_NUM_RX_QUEUES] = pol(NLA_U32),
    [IFLA_CARRIER] = pol(NLA_U8),
    [IFLA_PHYS_PORT_ID] = pol(NLA_BINARY, MAX_ADDR_LEN),
    [IFLA_CARRIER_CHANGES] = pol(NLA_U32),
    [IFLA_PHYS_SWITCH_ID] = pol(NLA_BINARY, MAX_ADDR_LEN),
    [IFLA_LINK_NETNSID] = pol(NLA_S32),
    [IFLA_PHYS_PORT_NAME] = pol(NLA_UNSPEC),
    [IFLA_PROTO_DOWN] = pol(NLA_U8),
    [IFLA_GSO_MAX_SEGS] = pol(NLA_U32),
    [IFLA_GSO_MAX_SIZE] = NLA_POLICY_MIN(NLA_U32, 321),
    [IFLA_PAD] = pol(NLA_UNSPEC),
    [IFLA_XDP] = pol(NLA_NESTED),
    [IFLA_EVENT] = pol(NLA_U32),
    [IFLA_NEW_NETNSID] = pol(NLA_UNSPEC),
    [IFLA_TARGET_NETNSID] = pol(NLA_S32),
    [IFLA_CARRIER_UP_COUNT] = pol(NLA_U32),
    [IFLA_CARRIER_DOWN_COUNT] = pol(NLA_U32),
    [IFLA_NEW_IFINDEX] = NLA_POLICY_MIN(NLA_S32, 1),
    [IFLA_MIN_MTU] = pol(NLA_U32),
    [IFLA_MAX_MTU] = pol(NLA_U32),
    [IFLA_PROP_LIST] = pol(NLA_NESTED),
    [IFLA_ALT_IFNAME] = pol(NLA_STRING, ALTIFNAMSIZ - 1),
    [IFLA_PERM_ADDRESS] = reject(),
    [IFLA_PROTO_DOWN_REASON] = pol(NLA_NESTED),
    [IFLA_PARENT_DEV_NAME] = pol(NLA_NUL_STRING),
    [IFLA_PARENT_DEV_BUS_NAME] = pol(NLA_UNSPEC),
};

namespace {

// Checks only the outer layer of IFLA_LINKINFO. What is inside IFLA_INFO_DATA belongs to the kind,
// and rtnl_newlink parses it with the kind's own policy.
const nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
    [IFLA_INFO_UNSPEC] = pol(NLA_UNSPEC),
    [IFLA_INFO_KIND] = pol(NLA_STRING),
    [IFLA_INFO_DATA] = pol(NLA_NESTED),
    [IFLA_INFO_XSTATS] = pol(NLA_UNSPEC),
    [IFLA_INFO_SLAVE_KIND] = pol(NLA_STRING),
    [IFLA_INFO_SLAVE_DATA] = pol(NLA_NESTED),
};

// Attribute types of the nested IFLA_XDP.
constexpr int IFLA_XDP_ATTACHED = 2;
constexpr int IFLA_XDP_PROG_ID = 4;

} // namespace

// ---------------------------------------------------------------------------
// Link kinds.

namespace {

// Every registered kind, linked through the list member of its own ops structure. Registration and
// removal change it under the routing lock, and a pointer found in it holds only while that lock
// is kept.
LIST_HEAD(link_ops);

} // namespace

// A linear search by exact name; nullptr means the kind is not registered, which rtnl_newlink
// takes as the cue to try loading a module. The result points at the registered structure itself,
// not at a copy.
const rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
    rtnl_link_ops *ops;
    list_for_each_entry(ops, &link_ops, list)
        if (!strcmp(ops->kind, kind))
            return ops;
    return nullptr;
}

namespace {

// Only queues the device. The caller finishes the job with unregister_netdevice_many on the same
// list, as rtnl_dellink does.
void default_dellink(net_device *dev, list_head *head) { unregister_netdevice_queue(dev, head); }

} // namespace

// For callers that already hold the routing lock. The structure is linked in place and its dellink
// may be filled in, so it must be writable and must outlive the registration. A second kind of the
// same name gets -EEXIST and leaves the list as it was.
int __rtnl_link_register(rtnl_link_ops *ops)
{
    if (rtnl_link_ops_get(ops->kind))
        return -EEXIST;
    // A kind that makes devices can always delete them.
    if ((ops->alloc || ops->setup) && !ops->dellink)
        ops->dellink = default_dellink;
    list_add_tail(&ops->list, &link_ops);
    return 0;
}

int rtnl_link_register(rtnl_link_ops *ops)
{
    // The bound of 50 matches data_tb in rtnl_newlink, whose 51 slots hold attribute types 0 to
    // 50. A kind with a larger maxtype would make the parser write past that array.
    if (WARN_ON(ops->maxtype > 50 || ops->slave_maxtype > 41))
        return -EINVAL;
    rtnl_lock();
    int err = __rtnl_link_register(ops);
    rtnl_unlock();
    return err;
}

// Deletes every device of the kind in all namespaces, then forgets the kind. The devices gather on
// one list and go in a single batch. The caller holds the routing lock, and the callbacks must
// stay usable until this returns.
void __rtnl_link_unregister(rtnl_link_ops *ops)
{
    LIST_HEAD(list_kill);
    net *n;
    for_each_net(n) {
        net_device *dev, *nxt;
        for_each_netdev_safe(n, dev, nxt)
            if (dev->rtnl_link_ops == ops)
                ops->dellink(dev, &list_kill);
    }
    // The devices go before the kind leaves the list, because their rtnl_link_ops still point at
    // this structure while they are being unregistered.
    unregister_netdevice_many(&list_kill);
    list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_ops *ops)
{
    rtnl_lock();
    __rtnl_link_unregister(ops);
    rtnl_unlock();
}

// ---------------------------------------------------------------------------
// The link message of a device.

namespace {

// Room for the IFLA_LINKINFO that rtnl_link_fill writes. For the kind "dummy" without get_size: 8
// bytes for the nest, and 4 + 6 rounded up to 12 for the name, 20 in all. A kind with fill_info
// needs a get_size that covers its data, since the message buffer is allocated from this sum.
size_t rtnl_link_get_size(const net_device *dev)
{
    const rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    size_t size = nla_total_size(sizeof(nlattr)) + nla_total_size((int)strlen(ops->kind) + 1);
    if (ops->get_size)
        size += nla_total_size(sizeof(nlattr)) + ops->get_size(dev);
    return size;
}

// Gives nullptr for a device without a queueing discipline. Size and fill both ask here, so they
// agree on whether IFLA_QDISC is part of the message.
const char *qdisc_name(const net_device *dev)
{
    const Qdisc *q = dev->qdisc;
    return q && q->ops ? q->ops->id : nullptr;
}

// ---------------------------------------------------------------------------
// Address-family link operations.

list_head rtnl_af_list = LIST_HEAD_INIT(rtnl_af_list);

// Must cover what rtnl_fill_link_af writes: 4 bytes for the outer nest, then for each family with
// a size callback 4 more for its own nest plus what the callback reports. The outer 4 are counted
// even when no family is registered, which only overestimates.
size_t rtnl_link_af_size(const net_device *dev, u32 ext_filter_mask)
{
    size_t size = nla_total_size(0); // IFLA_AF_SPEC
    const rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_list, list) {
        if (ops->get_link_af_size)
            size += nla_total_size(0) + ops->get_link_af_size(dev, ext_filter_mask);
    }
    return size;
}

// IFLA_AF_SPEC with a nest per family that has something to say; none
// when no family is registered.
int rtnl_fill_link_af(sk_buff *skb, const net_device *dev, u32 ext_filter_mask)
{
    if (list_empty(&rtnl_af_list))
        return 0;
    nlattr *spec = nla_nest_start(skb, IFLA_AF_SPEC);
    // The failure returns here leave nests open. That is enough because rtnl_fill_ifinfo then
    // cancels the whole message, and everything in it goes.
    if (!spec)
        return -EMSGSIZE;
    const rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_list, list) {
        if (!ops->fill_link_af)
            continue;
        // The family number serves as the attribute type of the inner nest; validate_linkmsg and
        // do_setlink read it back the same way through nla_type.
        nlattr *af = nla_nest_start(skb, ops->family);
        if (!af)
            return -EMSGSIZE;
        int err = ops->fill_link_af(skb, dev, ext_filter_mask);
        // -ENODATA means the family has nothing to say about this device. Its empty nest is taken
        // back and the walk goes on; any other negative result fails the message.
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af);
            continue;
        }
        if (err < 0)
            return -EMSGSIZE;
        nla_nest_end(skb, af);
    }
    nla_nest_end(skb, spec);
    return 0;
}

// An upper bound on the payload, without the netlink header: nlmsg_new adds that for a single
// message, and rtnl_calcit adds it by hand. Each term is a 4-byte attribute header plus data
// rounded up to 4, so a u8 and a u32 both cost 8 and a name of IFNAMSIZ costs 20. An attribute
// added to rtnl_fill_ifinfo needs its term here, or the fill can run out of room and trip the
// WARN_ON in its callers.
size_t if_nlmsg_size(const net_device *dev, u32 ext_filter_mask)
{
    const char *qd = qdisc_name(dev);
    return NLMSG_ALIGN(sizeof(ifinfomsg)) + nla_total_size(4)                     // TARGET_NETNSID
           + nla_total_size(IFNAMSIZ)                                             // IFNAME
           + nla_total_size(4) + nla_total_size(1) + nla_total_size(1)            // TXQLEN, OPERSTATE, LINKMODE
           + nla_total_size(4) * 3                                                // MTU, MIN_MTU, MAX_MTU
           + nla_total_size(4) * 6                                                // GROUP .. NUM_RX_QUEUES
           + nla_total_size(4)                                                    // MASTER
           + nla_total_size(1)                                                    // CARRIER
           + (qd ? nla_total_size((int)strlen(qd) + 1) : 0)                       // QDISC
           + nla_total_size(4) * 3                                                // carrier counts
           + nla_total_size(1)                                                    // PROTO_DOWN
           + nla_total_size(4)                                                    // EVENT
           + (dev->ifalias ? nla_total_size((int)strlen(dev->ifalias) + 1) : 0)   // IFALIAS
           + nla_total_size(sizeof(rtnl_link_ifmap))                              // MAP
           + nla_total_size(sizeof(rtnl_link_stats64))                            // STATS64
           + nla_total_size(sizeof(rtnl_link_stats))                              // STATS
           + nla_total_size(MAX_ADDR_LEN) * 2                                     // ADDRESS, BROADCAST
           + nla_total_size(IFNAMSIZ)                                             // PHYS_PORT_NAME
           + nla_total_size(sizeof(nlattr)) + nla_total_size(1) + nla_total_size(4) // XDP
           + rtnl_link_get_size(dev)                                              // LINKINFO
           + nla_total_size(4)                                                    // LINK
           + nla_total_size(MAX_ADDR_LEN)                                         // PERM_ADDRESS
           + rtnl_link_af_size(dev, ext_filter_mask);                             // AF_SPEC
}

// Relies on both structures listing the same counters in the same order, one u64 for each u32. The
// loop is bounded by the smaller structure, so extra counters at the end of the 64-bit one are
// left out. Values wrap at 32 bits: 4294967301 is reported as 5, which is why IFLA_STATS64 is sent
// as well.
void copy_stats32(rtnl_link_stats *a, const rtnl_link_stats64 *b)
{
    const u64 *src = (const u64 *)b;
    u32 *dst = (u32 *)a;
    for (size_t i = 0; i < sizeof(*a) / sizeof(u32); i++)
        dst[i] = (u32)src[i];
}

// Writes nothing and succeeds for a device without a kind. On failure the outer nest is cancelled,
// which also drops an inner IFLA_INFO_DATA that was still open.
int rtnl_link_fill(sk_buff *skb, const net_device *dev)
{
    const rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops)
        return 0;
    nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
    if (!linkinfo)
        return -EMSGSIZE;
    if (nla_put_string(skb, IFLA_INFO_KIND, ops->kind))
        goto fail;
    if (ops->fill_info) {
        nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
        if (!data || ops->fill_info(skb, dev) < 0)
            goto fail;
        nla_nest_end(skb, data);
    }
    nla_nest_end(skb, linkinfo);
    return 0;
fail:
    nla_nest_cancel(skb, linkinfo);
    return -EMSGSIZE;
}

// Builds one complete link message, or none: any attribute that doesn't fit jumps to fail, which
// trims the buffer back to where the message began. A dump depends on this, as earlier messages in
// the same buffer must stay whole. It serves replies, dump entries and notifications alike, which
// differ only in type, pid, seq, flags and event.
int rtnl_fill_ifinfo(sk_buff *skb, net_device *dev, int type, u32 pid, u32 seq, u32 change, unsigned int flags,
                     u32 ext_filter_mask, u32 event, const int *tgt_netnsid)
{
    (void)ext_filter_mask;
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    ifinfomsg *ifm = (ifinfomsg *)nlmsg_data(nlh);
    ifm->ifi_family = 0;
    ifm->__ifi_pad = 0;
    ifm->ifi_type = dev->type;
    ifm->ifi_index = dev->ifindex;
    ifm->ifi_flags = dev_get_flags(dev);
    ifm->ifi_change = change;

    rtnl_link_stats64 st;
    // qd and iflink get their values before the first goto fail, because C++ rejects a jump past
    // the initialization of a variable that is still in scope at the label.
    const char *qd = qdisc_name(dev);
    int iflink = dev_get_iflink(dev);
    if (tgt_netnsid && nla_put_s32(skb, IFLA_TARGET_NETNSID, *tgt_netnsid))
        goto fail;
    // A device that isn't running is reported as IF_OPER_DOWN whatever its stored operstate says.
    if (nla_put_string(skb, IFLA_IFNAME, dev->name) || nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) ||
        nla_put_u8(skb, IFLA_OPERSTATE, netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN) ||
        nla_put_u8(skb, IFLA_LINKMODE, dev->link_mode) || nla_put_u32(skb, IFLA_MTU, dev->mtu) ||
        nla_put_u32(skb, IFLA_MIN_MTU, dev->min_mtu) || nla_put_u32(skb, IFLA_MAX_MTU, dev->max_mtu) ||
        nla_put_u32(skb, IFLA_GROUP, (u32)dev->group) || nla_put_u32(skb, IFLA_PROMISCUITY, dev->promiscuity) ||
        nla_put_u32(skb, IFLA_NUM_TX_QUEUES, dev->num_tx_queues) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SEGS, dev->gso_max_segs) ||
        nla_put_u32(skb, IFLA_GSO_MAX_SIZE, dev->gso_max_size) ||
        nla_put_u32(skb, IFLA_NUM_RX_QUEUES, dev->num_rx_queues) ||
        nla_put_u8(skb, IFLA_CARRIER, netif_carrier_ok(dev)))
        goto fail;
    if (qd && nla_put_string(skb, IFLA_QDISC, qd))
        goto fail;
    {
        // Each counter is read once into a local, so the total always equals the two parts sent
        // beside it even if the carrier changes meanwhile: 3 ups and 2 downs give 5 changes.
        u32 up = __atomic_load_n(&dev->carrier_up_count, __ATOMIC_RELAXED);
        u32 down = __atomic_load_n(&dev->carrier_down_count, __ATOMIC_RELAXED);
        if (nla_put_u32(skb, IFLA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, IFLA_CARRIER_UP_COUNT, up) ||
            nla_put_u32(skb, IFLA_CARRIER_DOWN_COUNT, down))
            goto fail;
    }
    if (nla_put_u8(skb, IFLA_PROTO_DOWN, dev->proto_down))
        goto fail;
    // Event 0 stands for none and leaves the attribute out, so replies and dumps don't carry
    // IFLA_EVENT.
    if (event && nla_put_u32(skb, IFLA_EVENT, event))
        goto fail;
    if (dev->ifalias && nla_put_string(skb, IFLA_IFALIAS, dev->ifalias))
        goto fail;
    {
        // Zeroed first, so that padding and fields not set below don't carry stack contents to the
        // reader.
        rtnl_link_ifmap map = {};
        map.mem_start = dev->mem_start;
        map.mem_end = dev->mem_end;
        map.base_addr = dev->base_addr;
        map.irq = dev->irq;
        map.dma = dev->dma;
        map.port = dev->if_port;
        if (nla_put(skb, IFLA_MAP, sizeof map, &map))
            goto fail;
    }
    // One snapshot feeds both the 64-bit and the 32-bit attribute, so the two agree apart from the
    // truncation.
    dev_get_stats(dev, &st);
    if (nla_put(skb, IFLA_STATS64, sizeof st, &st))
        goto fail;
    {
        rtnl_link_stats st32;
        copy_stats32(&st32, &st);
        if (nla_put(skb, IFLA_STATS, sizeof st32, &st32))
            goto fail;
    }
    if (dev->addr_len) {
        if (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->dev_addr) ||
            nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast))
            goto fail;
    }
    {
        char port_name[IFNAMSIZ];
        // The name is added only when the driver's callback returns 0; a driver that has none for
        // this device just loses the attribute, not the message.
        if (dev->netdev_ops && dev->netdev_ops->ndo_get_phys_port_name &&
            !dev->netdev_ops->ndo_get_phys_port_name(dev, port_name, sizeof port_name) &&
            nla_put_string(skb, IFLA_PHYS_PORT_NAME, port_name))
            goto fail;
    }
    {
        nlattr *xdp = nla_nest_start(skb, IFLA_XDP);
        if (!xdp || nla_put_u8(skb, IFLA_XDP_ATTACHED, 0))
            goto fail;
        nla_nest_end(skb, xdp);
    }
    if (rtnl_link_fill(skb, dev))
        goto fail;
    // Sent only when the device sits on top of another one. Its own index would tell the reader
    // nothing.
    if (iflink != dev->ifindex && nla_put_u32(skb, IFLA_LINK, (u32)iflink))
        goto fail;
    if (dev->addr_len && nla_put(skb, IFLA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
        goto fail;
    if (rtnl_fill_link_af(skb, dev, ext_filter_mask))
        goto fail;
    nlmsg_end(skb, nlh);
    return 0;
fail:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

} // namespace

// Adds the family at the tail without looking for duplicates; with two entries for one family,
// rtnl_af_lookup finds the first registered. Takes the routing lock itself. The structure is
// linked in place and must live until rtnl_af_unregister.
void rtnl_af_register(rtnl_af_ops *ops)
{
    rtnl_lock();
    list_add_tail(&ops->list, &rtnl_af_list);
    rtnl_unlock();
}

void rtnl_af_unregister(rtnl_af_ops *ops)
{
    rtnl_lock();
    list_del_init(&ops->list);
    rtnl_unlock();
}

// The pointer leads into the registered list, so it should be used under the routing lock, which
// keeps rtnl_af_unregister out. Gives nullptr for an unknown family.
const rtnl_af_ops *rtnl_af_lookup(int family)
{
    const rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_list, list) {
        if (ops->family == family)
            return ops;
    }
    return nullptr;
}

// The statistics counterpart of rtnl_link_af_size: 4 bytes for an outer nest, then a nest for each
// family that reports a size.
size_t rtnl_stats_af_size(const net_device *dev)
{
    size_t size = nla_total_size(0);
    const rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_list, list) {
        if (ops->get_stats_af_size)
            size += nla_total_size(0) + ops->get_stats_af_size(dev);
    }
    return size;
}

// Works like rtnl_fill_link_af but opens no outer nest, so the caller has to open and close one
// around it. On an error the family's nest is left open, and the caller must cancel what it
// started.
int rtnl_fill_stats_af(sk_buff *skb, const net_device *dev)
{
    const rtnl_af_ops *ops;
    list_for_each_entry(ops, &rtnl_af_list, list) {
        if (!ops->fill_stats_af)
            continue;
        nlattr *af = nla_nest_start(skb, ops->family);
        if (!af)
            return -EMSGSIZE;
        int err = ops->fill_stats_af(skb, dev);
        if (err == -ENODATA) {
            nla_nest_cancel(skb, af);
            continue;
        }
        if (err < 0)
            return -EMSGSIZE;
        nla_nest_end(skb, af);
    }
    return 0;
}

// Sends one link message to the listeners of RTNLGRP_LINK. It returns nothing to its caller; a
// failure goes to the listeners instead. An unregistered device is passed over, so changes made
// while rtnl_create_link sets up a device stay quiet until it is registered.
void rtmsg_ifinfo_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags)
{
    // A device going away still announces its deletion.
    if (type != RTM_DELLINK && dev->reg_state != NETREG_REGISTERED)
        return;
    net *n = dev_net(dev);
    size_t size = if_nlmsg_size(dev, 0);
    sk_buff *skb = nlmsg_new(size, flags);
    int err = -ENOBUFS;
    if (skb) {
        err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0, 0, event, nullptr);
        if (err < 0) {
            // The size above must cover every attribute.
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(skb);
        } else {
            // rtnl_notify takes over the buffer, so it is freed here only when the fill failed.
            rtnl_notify(skb, n, 0, RTNLGRP_LINK, nullptr, flags);
            return;
        }
    }
    // Reached when the allocation or the fill failed. The error is set on the group's sockets, so
    // a listener can tell that it missed a message and ask for a fresh dump.
    rtnl_set_sk_err(n, RTNLGRP_LINK, err);
}

void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags)
{
    rtmsg_ifinfo_event(type, dev, change, 0, flags);
}

// ---------------------------------------------------------------------------
// Requests.

namespace {

// Picks the device by index first, then by name, then by alternative name. A nullptr with *err at
// 0 means either that nothing matched or that the request named no device; the callers tell these
// apart themselves. Only a negative index sets *err, so callers must check that before the
// pointer.
net_device *find_device(net *n, const ifinfomsg *ifm, nlattr **tb, netlink_ext_ack *extack, int *err)
{
    *err = 0;
    if (ifm->ifi_index > 0)
        return __dev_get_by_index(n, ifm->ifi_index);
    if (ifm->ifi_index < 0) {
        NL_SET_ERR_MSG(extack, "ifindex can't be negative");
        *err = -EINVAL;
        return nullptr;
    }
    char name[ALTIFNAMSIZ];
    if (tb[IFLA_IFNAME]) {
        nla_strscpy(name, tb[IFLA_IFNAME], IFNAMSIZ);
        return __dev_get_by_name(n, name);
    }
    if (tb[IFLA_ALT_IFNAME]) {
        nla_strscpy(name, tb[IFLA_ALT_IFNAME], ALTIFNAMSIZ);
        return __dev_get_by_name(n, name);
    }
    return nullptr;
}

bool any_netns_attr(nlattr **tb)
{
    return tb[IFLA_NET_NS_PID] || tb[IFLA_NET_NS_FD] || tb[IFLA_TARGET_NETNSID];
}

// The callers refuse a count above 1, since the attributes could then name different namespaces.
int count_netns_attrs(nlattr **tb)
{
    return !!tb[IFLA_NET_NS_PID] + !!tb[IFLA_NET_NS_FD] + !!tb[IFLA_TARGET_NETNSID];
}

// The address lengths of a request must suit the device.
int validate_linkmsg(net_device *dev, nlattr **tb, netlink_ext_ack *extack)
{
    // dev is nullptr when rtnl_newlink checks a request for a device that doesn't exist yet. The
    // length checks are then skipped, and rtnl_create_link calls this again once it has a device.
    // A family's validate_link_af must therefore cope with a null device.
    if (dev) {
        // The copies made later take addr_len bytes from the attribute, so a shorter one would be
        // read past its end. With an addr_len of 6, 4 bytes are refused, while 8 are accepted and
        // the first 6 used.
        if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
            return -EINVAL;
        if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
            return -EINVAL;
    }
    if (tb[IFLA_AF_SPEC]) {
        // Each family checks its own part; a family nobody registered is
        // reported and ignored.
        nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
            if (!ops) {
                printk(KERN_WARNING "unexpected address family %u\n", nla_type(af));
                continue;
            }
            // A registered family without set_link_af fails the whole request here, before
            // do_setlink has changed anything.
            if (!ops->set_link_af)
                return -EOPNOTSUPP;
            if (ops->validate_link_af) {
                int err = ops->validate_link_af(dev, af, extack);
                if (err < 0)
                    return err;
            }
        }
    }
    return 0;
}

// A state change: the device event, then the link message.
void netdev_state_change(net_device *dev)
{
    // A device that is down changes state silently: no event and no message.
    if (dev->flags & IFF_UP) {
        call_netdevice_notifiers(NETDEV_CHANGE, dev);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
}

// Treats the requested state as a transition that may not apply. UP is taken only from DORMANT,
// TESTING or UNKNOWN, and only when the device is no longer flagged dormant or testing; DORMANT
// and TESTING are taken only from an operational state. So asking for UP on a device in
// IF_OPER_DOWN changes nothing and still returns 0.
int set_operstate(net_device *dev, unsigned char transition)
{
    unsigned char operstate = dev->operstate;
    switch (transition) {
    case IF_OPER_UP:
        if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_TESTING || operstate == IF_OPER_UNKNOWN) &&
            !netif_dormant(dev) && !netif_testing(dev))
            operstate = IF_OPER_UP;
        break;
    case IF_OPER_TESTING:
        if (netif_oper_up(dev))
            operstate = IF_OPER_TESTING;
        break;
    case IF_OPER_DORMANT:
        if (netif_oper_up(dev))
            operstate = IF_OPER_DORMANT;
        break;
    }
    if (dev->operstate != operstate) {
        // The new state is stored before the notification, because the link message reads
        // dev->operstate.
        __atomic_store_n(&dev->operstate, operstate, __ATOMIC_RELAXED);
        netdev_state_change(dev);
    }
    return 0;
}

unsigned int rtnl_dev_combine_flags(const net_device *dev, const ifinfomsg *ifm)
{
    unsigned int flags = ifm->ifi_flags;
    // ifi_change 0 means every flag (old tools).
    if (ifm->ifi_change)
        flags = (flags & ifm->ifi_change) | (dev_get_flags(dev) & ~ifm->ifi_change);
    return flags;
}

const char *const kInconsistent =
    "A link change request failed with some changes committed already. Interface %s may have been left with an "
    "inconsistent configuration, please check.\n";

// The common link change: each attribute through the device core.
int do_setlink(net_device *dev, const ifinfomsg *ifm, nlattr **tb, netlink_ext_ack *extack)
{
    bool changed = false;
    int err = 0;
    // The move comes first, so everything after it acts on the device in its new namespace. The
    // early returns in this block skip the warning at out, as nothing has been changed yet.
    if (any_netns_attr(tb)) {
        // A move to the name space of a process or of a name-space file;
        // the moving side needs the right over the target too.
        if (tb[IFLA_TARGET_NETNSID]) {
            NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
            return -EOPNOTSUPP;
        }
        if (count_netns_attrs(tb) > 1) {
            NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
            return -EINVAL;
        }
        // One namespace attribute is present, and IFLA_TARGET_NETNSID was ruled out above. So
        // without a pid the descriptor attribute must be there, and reading it can't hit a null
        // pointer.
        net *target = tb[IFLA_NET_NS_PID] ? get_net_ns_by_pid((int)nla_get_u32(tb[IFLA_NET_NS_PID]))
                                          : get_net_ns_by_fd((int)nla_get_u32(tb[IFLA_NET_NS_FD]));
        if (IS_ERR(target)) {
            NL_SET_ERR_MSG(extack, "Invalid target network namespace");
            return (int)PTR_ERR(target);
        }
        char pat[IFNAMSIZ];
        // A name sent along with the move is handed to it, so the device can take that name on
        // arrival.
        if (tb[IFLA_IFNAME])
            nla_strscpy(pat, tb[IFLA_IFNAME], IFNAMSIZ);
        err = capable(CAP_NET_ADMIN) ? dev_change_net_namespace(dev, target, tb[IFLA_IFNAME] ? pat : nullptr)
                                     : -EPERM;
        // Under the routing lock: a last reference goes from a worker.
        put_net_async(target);
        if (err)
            return err;
        changed = true;
    }
    if (tb[IFLA_MAP]) {
        if (!dev->netdev_ops || !dev->netdev_ops->ndo_set_config) {
            err = -EOPNOTSUPP;
            goto out;
        }
        rtnl_link_ifmap *u = (rtnl_link_ifmap *)nla_data(tb[IFLA_MAP]);
        // The message's fields are wider than those of ifmap and are cut to fit: a base_addr of
        // 0x10300 reaches the driver as 0x300.
        ifmap k = {};
        k.mem_start = (unsigned long)u->mem_start;
        k.mem_end = (unsigned long)u->mem_end;
        k.base_addr = (unsigned short)u->base_addr;
        k.irq = (unsigned char)u->irq;
        k.dma = u->dma;
        k.port = u->port;
        err = dev->netdev_ops->ndo_set_config(dev, &k);
        if (err < 0)
            goto out;
        changed = true;
    }
    if (tb[IFLA_ADDRESS]) {
        sockaddr_k sa = {};
        // The address goes into a fixed buffer on the stack, so a device whose addresses are
        // longer than sa_data is refused instead of overrunning it.
        if (dev->addr_len > sizeof sa.sa_data) {
            err = -EINVAL;
            goto out;
        }
        sa.sa_family = dev->type;
        memcpy(sa.sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        err = dev_set_mac_address(dev, &sa, extack);
        if (err)
            goto out;
        changed = true;
    }
    if (tb[IFLA_MTU]) {
        err = dev_set_mtu_ext(dev, (int)nla_get_u32(tb[IFLA_MTU]), extack);
        if (err < 0)
            goto out;
        changed = true;
    }
    if (tb[IFLA_GROUP]) {
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
        changed = true;
    }
    // A device found by index may be renamed by IFLA_IFNAME.
    if (ifm->ifi_index > 0 && tb[IFLA_IFNAME]) {
        char ifname[IFNAMSIZ];
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
        // The name the device already has is skipped, so a request that repeats it, or a move
        // above that already applied it, causes no second rename.
        if (strcmp(ifname, dev->name)) {
            err = dev_change_name(dev, ifname);
            if (err < 0)
                goto out;
            changed = true;
        }
    }
    if (tb[IFLA_IFALIAS]) {
        err = dev_set_alias(dev, (const char *)nla_data(tb[IFLA_IFALIAS]), (size_t)nla_len(tb[IFLA_IFALIAS]));
        if (err < 0)
            goto out;
        changed = true;
    }
    if (tb[IFLA_BROADCAST]) {
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
        // The copy bypasses the device core, so the event is raised by hand. rtnetlink_event
        // answers it with a link message carrying the new broadcast address.
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    }
    // Both fields at 0 mean that the request says nothing about flags. To clear flags, a request
    // must set their bits in ifi_change.
    if (ifm->ifi_flags || ifm->ifi_change) {
        err = dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), extack);
        if (err < 0)
            goto out;
        changed = true;
    }
    if (tb[IFLA_MASTER]) {
        // No device here can be enslaved yet.
        if (nla_get_u32(tb[IFLA_MASTER])) {
            err = -EOPNOTSUPP;
            goto out;
        }
    }
    if (tb[IFLA_CARRIER]) {
        err = dev_change_carrier(dev, nla_get_u8(tb[IFLA_CARRIER]));
        if (err)
            goto out;
        changed = true;
    }
    if (tb[IFLA_TXQLEN]) {
        err = dev_change_tx_queue_len(dev, nla_get_u32(tb[IFLA_TXQLEN]));
        if (err)
            goto out;
        changed = true;
    }
    if (tb[IFLA_GSO_MAX_SIZE]) {
        u32 max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
        if (dev->gso_max_size != max_size) {
            dev->gso_max_size = max_size;
            changed = true;
        }
    }
    if (tb[IFLA_GSO_MAX_SEGS]) {
        u32 max_segs = nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
        // The device field is 16 bits wide; without this limit 65536 would be stored as 0.
        if (max_segs > 65535) {
            err = -EINVAL;
            goto out;
        }
        if (dev->gso_max_segs != max_segs) {
            dev->gso_max_segs = (u16)max_segs;
            changed = true;
        }
    }
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE]) {
        unsigned char value = nla_get_u8(tb[IFLA_LINKMODE]);
        if (dev->link_mode != value) {
            dev->link_mode = value;
            changed = true;
        }
    }
    if (tb[IFLA_AF_SPEC]) {
        // validate_linkmsg checked every known family's part already.
        nlattr *af;
        int rem;
        nla_for_each_nested(af, tb[IFLA_AF_SPEC], rem) {
            const rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));
            // Unknown families are passed over quietly here, as validate_linkmsg has already
            // logged them.
            if (!ops || !ops->set_link_af)
                continue;
            err = ops->set_link_af(dev, af, extack);
            if (err < 0)
                goto out;
            changed = true;
        }
    }
    if (tb[IFLA_PROTO_DOWN] || tb[IFLA_PROTO_DOWN_REASON]) {
        if (!dev->netdev_ops || !dev->netdev_ops->ndo_change_proto_down) {
            NL_SET_ERR_MSG(extack, "Protodown not supported by device");
            err = -EOPNOTSUPP;
            goto out;
        }
        if (tb[IFLA_PROTO_DOWN]) {
            err = dev_change_proto_down(dev, nla_get_u8(tb[IFLA_PROTO_DOWN]));
            if (err)
                goto out;
            changed = true;
        }
    }
out:
    // Only a partly applied request is worth a warning; one that failed at its first change left
    // the device as it was. The rate limit keeps repeated bad requests from flooding the log.
    if (err < 0 && changed && net_ratelimit())
        printk(KERN_WARNING "A link change request failed with some changes committed already. Interface %s may "
                            "have been left with an inconsistent configuration, please check.\n",
               dev->name);
    (void)kInconsistent;
    return err;
}

// Changes one existing device. The steps run from harmless to lasting: header, attributes, lookup,
// validation, and only then do_setlink.
int rtnl_setlink(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    // Must come before the attributes are located. The netlink header and ifinfomsg take 16 bytes
    // each, so a message under 32 would give the parser a negative length; exactly 32 means no
    // attributes.
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr *tb[IFLA_MAX + 1];
    int err = __nla_parse(tb, IFLA_MAX, (nlattr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifinfomsg))),
                          nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(ifinfomsg)), ifla_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    if (count_netns_attrs(tb) > 1) {
        NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
        return -EINVAL;
    }
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_device *dev = find_device(n, ifm, tb, extack, &err);
    if (err)
        return err;
    if (!dev)
        return -ENODEV;
    err = validate_linkmsg(dev, tb, extack);
    if (err < 0)
        return err;
    return do_setlink(dev, ifm, tb, extack);
}

// Applies one request to each device of a group. The first failure ends the walk, and the devices
// already handled keep their changes. IFLA_GROUP is both the selector and an attribute do_setlink
// applies, so it sets the group the device already has.
int rtnl_group_changelink(net *n, int group, const ifinfomsg *ifm, nlattr **tb, netlink_ext_ack *extack)
{
    net_device *dev, *nxt;
    // The walk fetches the next device in advance, because do_setlink may move the current one to
    // another namespace and so off this list.
    for_each_netdev_safe(n, dev, nxt) {
        if (dev->group == group) {
            int err = validate_linkmsg(dev, tb, extack);
            if (err < 0)
                return err;
            err = do_setlink(dev, ifm, tb, extack);
            if (err < 0)
                return err;
        }
    }
    return 0;
}

} // namespace

// Allocates a device and sets it up from the request, but doesn't register it. The caller must
// register it or release it with free_netdev. Errors come back as ERR_PTR values and never as
// nullptr, so check with IS_ERR.
net_device *rtnl_create_link(net *n, const char *ifname, unsigned char name_assign_type, const rtnl_link_ops *ops,
                             nlattr *tb[], netlink_ext_ack *extack)
{
    unsigned int num_tx_queues = 1, num_rx_queues = 1;
    // A count in the request wins over the kind's own default, and without either it is 1. The
    // range check below covers all three sources, so a count of 0 from a kind's callback is
    // refused too.
    if (tb[IFLA_NUM_TX_QUEUES])
        num_tx_queues = nla_get_u32(tb[IFLA_NUM_TX_QUEUES]);
    else if (ops->get_num_tx_queues)
        num_tx_queues = ops->get_num_tx_queues();
    if (tb[IFLA_NUM_RX_QUEUES])
        num_rx_queues = nla_get_u32(tb[IFLA_NUM_RX_QUEUES]);
    else if (ops->get_num_rx_queues)
        num_rx_queues = ops->get_num_rx_queues();
    if (num_tx_queues < 1 || num_tx_queues > 4096) {
        NL_SET_ERR_MSG(extack, "Invalid number of transmit queues");
        return (net_device *)ERR_PTR(-EINVAL);
    }
    if (num_rx_queues < 1 || num_rx_queues > 4096) {
        NL_SET_ERR_MSG(extack, "Invalid number of receive queues");
        return (net_device *)ERR_PTR(-EINVAL);
    }
    net_device *dev;
    // alloc may answer with an error pointer or with nullptr; both are handled below, and the
    // latter becomes -ENOMEM.
    if (ops->alloc)
        dev = ops->alloc(tb, ifname, name_assign_type, num_tx_queues, num_rx_queues);
    else
        dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, num_tx_queues,
                               num_rx_queues);
    if (IS_ERR(dev))
        return dev;
    if (!dev)
        return (net_device *)ERR_PTR(-ENOMEM);
    // The lengths can be checked only now, since addr_len is known only once the kind has set up
    // the device. The address copies further down depend on it.
    int err = validate_linkmsg(dev, tb, extack);
    if (err < 0) {
        free_netdev(dev);
        return (net_device *)ERR_PTR(err);
    }
    dev_net_set(dev, n);
    // Ties the device to its kind, so that rtnl_dellink, rtnl_link_fill and __rtnl_link_unregister
    // can find their way from one to the other.
    dev->rtnl_link_ops = ops;
    // The fields are written directly here, not through the change functions do_setlink uses, as
    // nobody else knows the device yet. The MTU is still checked against the limits its setup left
    // in the device.
    if (tb[IFLA_MTU]) {
        u32 mtu = nla_get_u32(tb[IFLA_MTU]);
        err = dev_validate_mtu(dev, (int)mtu, extack);
        if (err) {
            free_netdev(dev);
            return (net_device *)ERR_PTR(err);
        }
        dev->mtu = mtu;
    }
    if (tb[IFLA_ADDRESS]) {
        memcpy(dev->dev_addr, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
        dev->addr_assign_type = NET_ADDR_SET;
    }
    if (tb[IFLA_BROADCAST])
        memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
    if (tb[IFLA_TXQLEN])
        dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
    if (tb[IFLA_OPERSTATE])
        set_operstate(dev, nla_get_u8(tb[IFLA_OPERSTATE]));
    if (tb[IFLA_LINKMODE])
        dev->link_mode = nla_get_u8(tb[IFLA_LINKMODE]);
    if (tb[IFLA_GROUP])
        dev_set_group(dev, (int)nla_get_u32(tb[IFLA_GROUP]));
    if (tb[IFLA_GSO_MAX_SIZE])
        dev->gso_max_size = nla_get_u32(tb[IFLA_GSO_MAX_SIZE]);
    if (tb[IFLA_GSO_MAX_SEGS])
        dev->gso_max_segs = (u16)nla_get_u32(tb[IFLA_GSO_MAX_SEGS]);
    return dev;
}

namespace {

// Serves three cases. An existing device is changed; without NLM_F_CREATE a request that names
// only a group changes that group; otherwise a new device is made. Validation comes before all
// three. An unknown kind may send control back to replay once, after a try at loading its module.
int rtnl_newlink(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[IFLA_MAX + 1];
    nlattr *linkinfo[IFLA_INFO_MAX + 1] = {};
    char kind[60] = "";
    const rtnl_link_ops *ops = nullptr;
    bool replayed = false;
replay:
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    int err = __nla_parse(tb, IFLA_MAX, (nlattr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifinfomsg))),
                          nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(ifinfomsg)), ifla_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    if (count_netns_attrs(tb) > 1) {
        NL_SET_ERR_MSG(extack, "multiple netns identifying attributes specified");
        return -EINVAL;
    }
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_device *dev = find_device(n, ifm, tb, extack, &err);
    if (err)
        return err;
    // dev may be nullptr here, which means that the device is still to be made.
    err = validate_linkmsg(dev, tb, extack);
    if (err < 0)
        return err;

    if (tb[IFLA_LINKINFO]) {
        err = nla_parse_nested(linkinfo, IFLA_INFO_MAX, tb[IFLA_LINKINFO], ifla_info_policy, NLV_LIBERAL, extack);
        if (err < 0)
            return err;
    } else {
        memset(linkinfo, 0, sizeof linkinfo);
    }
    if (linkinfo[IFLA_INFO_KIND]) {
        // Longer names are cut to 59 characters, and the cut name is then used for both the lookup
        // and the module request.
        nla_strscpy(kind, linkinfo[IFLA_INFO_KIND], sizeof kind);
        ops = rtnl_link_ops_get(kind);
    } else {
        kind[0] = 0;
        ops = nullptr;
    }
    nlattr *data_tb[51] = {};
    nlattr **data = nullptr;
    if (ops) {
        // rtnl_link_register has the same limit, but a kind registered through
        // __rtnl_link_register didn't pass it, so the size of data_tb is guarded here as well.
        if (ops->maxtype > 50)
            return -EINVAL;
        if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
            err = nla_parse_nested(data_tb, (int)ops->maxtype, linkinfo[IFLA_INFO_DATA], ops->policy, NLV_LIBERAL,
                                   extack);
            if (err < 0)
                return err;
            data = data_tb;
        }
        // data stays nullptr when the request has no IFLA_INFO_DATA or the kind takes no
        // attributes, so a kind's validate, changelink and newlink must accept that.
        if (ops->validate) {
            err = ops->validate(tb, data, extack);
            if (err < 0)
                return err;
        }
    }

    if (dev) {
        if (nlh->nlmsg_flags & NLM_F_EXCL)
            return -EEXIST;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            return -EOPNOTSUPP;
        if (linkinfo[IFLA_INFO_DATA]) {
            // Data for a kind can change a device only when the request names that device's own
            // kind; the kind of an existing device can't be switched this way.
            if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
                return -EOPNOTSUPP;
            err = ops->changelink(dev, tb, data, extack);
            if (err < 0)
                return err;
        }
        if (linkinfo[IFLA_INFO_SLAVE_DATA])
            return -EOPNOTSUPP; // no device here has a master
        // The common attributes follow the kind's own. If they fail, what changelink did stays in
        // place.
        return do_setlink(dev, ifm, tb, extack);
    }

    if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
        // Without NLM_F_CREATE a request that gave an index or a name means a device that isn't
        // there. Only a bare IFLA_GROUP goes on to the group change.
        if (ifm->ifi_index || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME] || !tb[IFLA_GROUP])
            return -ENODEV;
        return rtnl_group_changelink(n, (int)nla_get_u32(tb[IFLA_GROUP]), ifm, tb, extack);
    }

    if (tb[IFLA_MAP] || tb[IFLA_PROTINFO])
        return -EOPNOTSUPP;
    if (!ops) {
        // replayed allows one load for each request, so a kind that vanishes again after its
        // module was loaded ends in an error and not in a loop.
        if (kind[0] && !replayed) {
            // Load the kind's module with the lock released, then start over.
            rtnl_unlock();
            rtnl_request_module("rtnl-link-%s", kind);
            // Devices and kinds may have changed while the lock was free, so dev and ops are
            // stale. Jumping to replay looks both up again, and a device of that name made
            // meanwhile is then treated as existing.
            rtnl_lock();
            replayed = true;
            if (rtnl_link_ops_get(kind))
                goto replay;
        }
        NL_SET_ERR_MSG(extack, "Unknown device type");
        return -EOPNOTSUPP;
    }
    // A kind with neither callback only describes its devices and can't make one. Passing this
    // check also means that dellink is set, as registration fills it in for any kind that has
    // alloc or setup.
    if (!ops->alloc && !ops->setup)
        return -EOPNOTSUPP;
    if (any_netns_attr(tb)) {
        NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    if (tb[IFLA_LINK_NETNSID]) {
        NL_SET_ERR_MSG(extack, "Unknown network namespace id");
        return -EINVAL;
    }
    char ifname[IFNAMSIZ];
    unsigned char name_assign_type;
    if (tb[IFLA_IFNAME]) {
        nla_strscpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
        name_assign_type = NET_NAME_USER;
    } else {
        // For the kind "dummy" this gives the pattern "dummy%d"; registering the device replaces
        // %d with the first free number.
        KAVRO_PRINTFN(snprintf)(ifname, IFNAMSIZ, "%s%%d", ops->kind);
        name_assign_type = NET_NAME_ENUM;
    }
    dev = rtnl_create_link(n, ifname, name_assign_type, ops, tb, extack);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    // An index of 0 leaves the choice to registration. A negative one can't get here, as
    // find_device and the attribute policy refuse it.
    if (tb[IFLA_NEW_IFINDEX])
        dev->ifindex = nla_get_s32(tb[IFLA_NEW_IFINDEX]);
    else
        dev->ifindex = ifm->ifi_index;
    // A kind with its own newlink must register the device itself, because register_netdevice is
    // not called for it here.
    if (ops->newlink)
        err = ops->newlink(n, dev, tb, data, extack);
    else
        err = register_netdevice(dev);
    if (err < 0) {
        // The device never got registered, so it is simply freed. After registration that would no
        // longer do, hence the dellink path below.
        free_netdev(dev);
        return err;
    }
    // Flags are applied only now, after registration, and this call also announces the new device
    // to the listeners.
    err = rtnl_configure_link(dev, ifm);
    if (err < 0) {
        LIST_HEAD(list_kill);
        ops->dellink(dev, &list_kill);
        unregister_netdevice_many(&list_kill);
    }
    return err;
}

// Deletes one device through its kind. A device without a kind, such as one made by a hardware
// driver, gets -EOPNOTSUPP.
int rtnl_dellink(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nlattr *tb[IFLA_MAX + 1];
    int err = __nla_parse(tb, IFLA_MAX, (nlattr *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(ifinfomsg))),
                          nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(ifinfomsg)), ifla_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;
    if (any_netns_attr(tb)) {
        NL_SET_ERR_MSG(extack, "specified netns attribute not supported");
        return -EOPNOTSUPP;
    }
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_device *dev = find_device(n, ifm, tb, extack, &err);
    if (err)
        return err;
    if (!dev)
        return (ifm->ifi_index > 0 || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) ? -ENODEV : -EINVAL;
    const rtnl_link_ops *ops = dev->rtnl_link_ops;
    if (!ops || !ops->dellink)
        return -EOPNOTSUPP;
    // dellink only gathers devices on the list, and may add more than the one asked for, for
    // example both ends of a pair; they are then unregistered together.
    LIST_HEAD(list_kill);
    ops->dellink(dev, &list_kill);
    unregister_netdevice_many(&list_kill);
    return 0;
}

// Strict checks of a get request.
int rtnl_valid_getlink_req(sk_buff *skb, const nlmsghdr *nlh, nlattr **tb, netlink_ext_ack *extack)
{
    const u8 *body = (const u8 *)nlmsg_data(nlh);
    int attrlen = nlmsg_len(nlh) - (int)NLMSG_ALIGN(sizeof(ifinfomsg));
    if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        NL_SET_ERR_MSG(extack, "Invalid header for get link");
        return -EINVAL;
    }
    const nlattr *head = (const nlattr *)(body + NLMSG_ALIGN(sizeof(ifinfomsg)));
    // Without strict checking the header fields and unknown attributes are let through, so older
    // programs that leave junk there keep working.
    if (!NETLINK_CB(skb)->strict_check)
        return __nla_parse(tb, IFLA_MAX, head, attrlen, ifla_policy, NLV_LIBERAL, extack);
    const ifinfomsg *ifm = (const ifinfomsg *)body;
    // ifi_index is missing from this test on purpose: it selects the device and may hold any
    // value.
    if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
        NL_SET_ERR_MSG(extack, "Invalid values in header for get link request");
        return -EINVAL;
    }
    int err = __nla_parse(tb, IFLA_MAX, head, attrlen, ifla_policy, NLV_STRICT, extack);
    if (err)
        return err;
    // The strict parse checks the form of each attribute. This loop also refuses well-formed ones
    // that a get request would otherwise ignore, so the sender learns that they have no effect.
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_IFNAME:
        case IFLA_ALT_IFNAME:
        case IFLA_EXT_MASK:
        case IFLA_TARGET_NETNSID:
            break;
        default:
            NL_SET_ERR_MSG(extack, "Unsupported attribute in get link request");
            return -EINVAL;
        }
    }
    return 0;
}

// Answers one request with one message. The reply repeats the requester's port and sequence
// number, by which it matches the answer to its question.
int rtnl_getlink(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack)
{
    net *n = rtnl_request_net(skb);
    nlattr *tb[IFLA_MAX + 1];
    int err = rtnl_valid_getlink_req(skb, nlh, tb, extack);
    if (err < 0)
        return err;
    if (tb[IFLA_TARGET_NETNSID]) {
        // Only the requester's own namespace has an id of its own here.
        NL_SET_ERR_MSG(extack, "Invalid target network namespace id");
        return -EINVAL;
    }
    u32 ext_filter_mask = tb[IFLA_EXT_MASK] ? nla_get_u32(tb[IFLA_EXT_MASK]) : 0;
    const ifinfomsg *ifm = (const ifinfomsg *)nlmsg_data(nlh);
    net_device *dev = find_device(n, ifm, tb, extack, &err);
    if (err)
        return err;
    if (!dev)
        return (ifm->ifi_index > 0 || tb[IFLA_IFNAME] || tb[IFLA_ALT_IFNAME]) ? -ENODEV : -EINVAL;
    sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev, ext_filter_mask), GFP_KERNEL);
    if (!nskb)
        return -ENOBUFS;
    err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb)->portid, nlh->nlmsg_seq, 0, 0, ext_filter_mask,
                           0, nullptr);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(nskb);
        return err;
    }
    // rtnl_unicast takes over the buffer whether or not it succeeds, so there is no free after it.
    // A positive result is turned into 0, as the caller expects 0 or an error.
    err = rtnl_unicast(nskb, n, NETLINK_CB(skb)->portid);
    return err < 0 ? err : 0;
}

// What a link dump is narrowed to. A zero master_idx and a null kind_ops mean no filter.
struct dump_filter {
    int master_idx;
    const rtnl_link_ops *kind_ops;
    u32 ext_filter_mask;
};

// Fills tb for every accepted request, with nulls when there are no attributes, so the caller can
// walk it without further checks.
int rtnl_valid_dump_ifinfo_req(const nlmsghdr *nlh, bool strict_check, nlattr **tb, netlink_ext_ack *extack)
{
    int hdrlen = (int)NLMSG_ALIGN(sizeof(ifinfomsg));
    const u8 *body = (const u8 *)nlmsg_data(nlh);
    if (strict_check) {
        if (nlh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
            NL_SET_ERR_MSG(extack, "Invalid header for link dump");
            return -EINVAL;
        }
        const ifinfomsg *ifm = (const ifinfomsg *)body;
        if (ifm->__ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
            NL_SET_ERR_MSG(extack, "Invalid values in header for link dump request");
            return -EINVAL;
        }
        if (ifm->ifi_index) {
            NL_SET_ERR_MSG(extack, "Filter by device index not supported for link dumps");
            return -EINVAL;
        }
        return __nla_parse(tb, IFLA_MAX, (const nlattr *)(body + hdrlen), nlmsg_len(nlh) - hdrlen, ifla_policy,
                           NLV_STRICT, extack);
    }
    // Old tools send only the family byte (or a route header): the
    // attributes are read when a whole link header is there.
    if (nlmsg_len(nlh) < hdrlen) {
        memset(tb, 0, sizeof(nlattr *) * (IFLA_MAX + 1));
        return 0;
    }
    return __nla_parse(tb, IFLA_MAX, (const nlattr *)(body + hdrlen), nlmsg_len(nlh) - hdrlen, ifla_policy,
                       NLV_LIBERAL, extack);
}

// Runs once for each batch and reads the request again each time; only cb->args[0] carries over.
// It holds the list position of the next device, not an ifindex. If positions 0 to 4 fit and 5
// doesn't, 5 is stored and the next call starts there.
int rtnl_dump_ifinfo(sk_buff *skb, netlink_callback *cb)
{
    const nlmsghdr *nlh = cb->nlh;
    net *n = rtnl_request_net(cb->skb);
    nlattr *tb[IFLA_MAX + 1];
    dump_filter filter = {};
    int err = rtnl_valid_dump_ifinfo_req(nlh, cb->strict_check, tb, cb->extack);
    if (err < 0) {
        if (cb->strict_check)
            return err;
        // A lenient dump goes on without filters when its attributes don't parse; the table is
        // cleared so that no half-parsed entry is used.
        memset(tb, 0, sizeof tb);
    }
    for (int i = 0; i <= IFLA_MAX; i++) {
        if (!tb[i])
            continue;
        switch (i) {
        case IFLA_TARGET_NETNSID:
            NL_SET_ERR_MSG(cb->extack, "Invalid target network namespace id");
            return -EINVAL;
        case IFLA_EXT_MASK:
            filter.ext_filter_mask = nla_get_u32(tb[i]);
            break;
        case IFLA_MASTER:
            filter.master_idx = (int)nla_get_u32(tb[i]);
            break;
        case IFLA_LINKINFO: {
            nlattr *li[IFLA_INFO_MAX + 1];
            // A link info nest that doesn't parse, or has no kind, sets no filter and raises no
            // error, even in a strict dump.
            if (nla_parse_nested(li, IFLA_INFO_MAX, tb[i], ifla_info_policy, NLV_LIBERAL, nullptr) == 0 &&
                li[IFLA_INFO_KIND]) {
                char kind[60];
                nla_strscpy(kind, li[IFLA_INFO_KIND], sizeof kind);
                filter.kind_ops = rtnl_link_ops_get(kind);
                // An unknown kind matches no device.
                if (!filter.kind_ops) {
                    static const rtnl_link_ops none = {};
                    filter.kind_ops = &none;
                }
            }
            break;
        }
        default:
            if (cb->strict_check) {
                NL_SET_ERR_MSG(cb->extack, "Unsupported attribute in link dump request");
                return -EINVAL;
            }
        }
    }
    long idx = 0, s_idx = cb->args[0];
    net_device *dev;
    for_each_netdev(n, dev) {
        // Skipped and filtered devices still reach cont and are counted, so that idx stays the
        // position in the list whatever the filter.
        if (idx < s_idx)
            goto cont;
        // No device has a master here: a master filter matches none.
        if (filter.master_idx)
            goto cont;
        if (filter.kind_ops && dev->rtnl_link_ops != filter.kind_ops)
            goto cont;
        err = rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb)->portid, nlh->nlmsg_seq, 0, NLM_F_MULTI,
                               filter.ext_filter_mask, 0, nullptr);
        if (err < 0) {
            // A message that doesn't fit an empty buffer would fail the same way in every later
            // batch, so the error ends the dump. With earlier messages in the buffer, the break
            // keeps idx at this device and the next batch retries it.
            if (!skb->len)
                return err;
            break;
        }
    cont:
        idx++;
    }
    cb->args[0] = idx;
    // More to come when this batch stopped early.
    return dev && &dev->dev_list != &n->dev_base_head ? (int)skb->len : 0;
}

} // namespace

// Takes the routing lock itself, so it must be called without it. The netlink header is added
// because if_nlmsg_size counts only the payload. With no devices the result is just the header
// size.
u32 rtnl_calcit(sk_buff *skb, nlmsghdr *nlh)
{
    (void)nlh;
    net *n = rtnl_request_net(skb);
    size_t min_ifinfo_dump_size = 0;
    rtnl_lock();
    net_device *dev;
    for_each_netdev(n, dev) {
        size_t s = if_nlmsg_size(dev, 0);
        if (s > min_ifinfo_dump_size)
            min_ifinfo_dump_size = s;
    }
    rtnl_unlock();
    return (u32)NLMSG_ALIGN(min_ifinfo_dump_size + NLMSG_HDRLEN);
}

// The last step of making a device: applies the flags of the request, if there are any, and
// announces the device. ifm may be nullptr, and then only the announcement is made. The device
// must be registered by now, or rtmsg_ifinfo_event would drop the message.
int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm)
{
    unsigned int old_flags = dev->flags;
    if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
        // The variant with underscores doesn't announce the change by itself, so that a single
        // notification below covers both the flags and the new device.
        int err = __dev_change_flags(dev, rtnl_dev_combine_flags(dev, ifm), nullptr);
        if (err < 0)
            return err;
    }
    // The mask of all ones marks every flag as changed, which suits a device the listeners haven't
    // seen before.
    __dev_notify_flags(dev, old_flags, ~0u);
    return 0;
}

// ---------------------------------------------------------------------------
// Device events to group 1.

namespace {

// Only some events have a value of their own. The others, such as NETDEV_CHANGEMTU, map to
// IFLA_EVENT_NONE: their message is still sent, but without the IFLA_EVENT attribute.
u32 rtnl_get_event(unsigned long event)
{
    switch (event) {
    case NETDEV_REBOOT:
        return IFLA_EVENT_REBOOT;
    case NETDEV_FEAT_CHANGE:
        return IFLA_EVENT_FEATURES;
    case NETDEV_BONDING_FAILOVER:
        return IFLA_EVENT_BONDING_FAILOVER;
    case NETDEV_NOTIFY_PEERS:
        return IFLA_EVENT_NOTIFY_PEERS;
    case NETDEV_RESEND_IGMP:
        return IFLA_EVENT_IGMP_RESEND;
    case NETDEV_CHANGEINFODATA:
        return IFLA_EVENT_BONDING_OPTIONS;
    default:
        return IFLA_EVENT_NONE;
    }
}

// Turns device events into link messages. NETDEV_CHANGE is not in the list because
// netdev_state_change sends its own message right after raising it, and listing it here would send
// two. The result is NOTIFY_DONE in every case, so this handler never vetoes an event.
int rtnetlink_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    case NETDEV_REBOOT:
    case NETDEV_CHANGEMTU:
    case NETDEV_CHANGEADDR:
    case NETDEV_CHANGENAME:
    case NETDEV_FEAT_CHANGE:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_POST_TYPE_CHANGE:
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_CHANGEUPPER:
    case NETDEV_RESEND_IGMP:
    case NETDEV_CHANGEINFODATA:
    case NETDEV_CHANGELOWERSTATE:
    case NETDEV_CHANGE_TX_QUEUE_LEN:
        rtmsg_ifinfo_event(RTM_NEWLINK, dev, 0, rtnl_get_event(event), GFP_KERNEL);
        break;
    case NETDEV_UNREGISTER:
        // Its last link event runs now; the watcher lets go of it.
        linkwatch_forget_dev(dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block rtnetlink_dev_notifier = {rtnetlink_event, nullptr, 0};

} // namespace

u32 rtnl_event_of(unsigned long event) { return rtnl_get_event(event); }

// Must run after the routing socket exists, as device events may cause notifications from the
// moment the notifier is registered.
void rtnl_link_init()
{
    register_netdevice_notifier(&rtnetlink_dev_notifier);
    rtnl_register(AF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo, 0);
    rtnl_register(AF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr, 0);
    rtnl_register(AF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr, 0);
    // Address, route and netconf dumps that name no family go to rtnl_dump_all. They have no
    // handler for a single get, hence the nullptr.
    rtnl_register(AF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all, 0);
    rtnl_register(AF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all, 0);
    rtnl_register(AF_UNSPEC, RTM_GETNETCONF, nullptr, rtnl_dump_all, 0);
    rtnl_stats_init();
    rtnl_nsid_init();
}
