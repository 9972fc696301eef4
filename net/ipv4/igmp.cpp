// IGMP host side: the multicast groups of each interface (joined by sockets
// or by the kernel), the device's link-layer filter, reports of versions 1,
// 2 and 3 (unsolicited, on queries, leaves), the query decoding, socket
// memberships with their source filters, /proc/net/igmp and mcfilter.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/list.h>
#include <kavro/net/arp.h>
#include <kavro/net/igmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/route.h>
#include <kavro/netdevice.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/random.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <uapi/kavro/if_ether.h>

#include "igmp_query.h"
#include "proto_internal.h"

// The groups every host is in, the routers, and the version 3 reports.
#define IGMP_ALL_HOSTS cpu_to_be32(0xE0000001u)
#define IGMP_ALL_ROUTER cpu_to_be32(0xE0000002u)
#define IGMPV3_ALL_MCR cpu_to_be32(0xE0000016u)

// Types 1 and 2 state a group's current filter mode. The CHANGE types announce a switch, and a
// leave is sent as a change to include with no sources.
#define IGMPV3_MODE_IS_INCLUDE 1
#define IGMPV3_MODE_IS_EXCLUDE 2
#define IGMPV3_CHANGE_TO_INCLUDE 3
#define IGMPV3_CHANGE_TO_EXCLUDE 4

#define IGMP_MAX_SOURCES 64 // per group record of a device

// A socket's source filter for one membership.
struct ip_sf_socklist {
    unsigned int sl_count;
    u32 sl_addr[];
};

// One membership of a socket.
struct ip_mc_socklist {
    // New memberships go in at the head, so a search that does not name an interface meets the
    // most recent join first.
    ip_mc_socklist *next;
    u32 multiaddr;
    int ifindex;
    int sfmode; // MCAST_INCLUDE or MCAST_EXCLUDE
    ip_sf_socklist *sflist;
    // Capacity of sflist in addresses. sl_count is the part in use and may fall back to 0 while
    // the allocation stays for reuse.
    unsigned int sfmax;
};

namespace {

// One source address of a group, counted over the sockets that name it. The count array is indexed
// by MCAST_INCLUDE or MCAST_EXCLUDE, and the entry goes away when both counts reach 0.
struct igmp_src {
    u32 addr;
    unsigned long count[2]; // sockets that include / exclude it
};

// One group on one device, shared by the sockets and kernel users that joined it.
// __ip_mc_inc_group creates it for the first user, and __ip_mc_dec_group frees it with the last.
// igmp_dev_remove frees it whatever users still says.
struct ip_mc_list {
    list_head node;
    struct igmp_dev *idev;
    u32 multiaddr;
    int users;
    unsigned long sfcount[2]; // users in exclude / include mode
    unsigned int nsrcs;
    igmp_src srcs[IGMP_MAX_SOURCES];
    wheel_timer timer;
    // Set when igmp_start_timer arms the timer, cleared on expiry or when another host's report
    // cancels ours. It tells igmp_timer_pick whether timer.expires still describes a pending
    // report.
    bool tm_running;
    // Reports still to be sent without being asked. A join sets it from the robustness sysctl,
    // each expiry of the timer lowers it, and a query that asks for clear_changes zeroes it.
    int unsolicit_count;
    // 1 once this host's timer has sent a report for the group, 0 again when another member's
    // report made ours needless. A version 2 leave goes out only while it is 1.
    int reporter;
};

// The IGMP state of one device: what is known of its querier, its groups, and the timer that
// answers a version 3 general query for all of them together.
struct igmp_dev {
    list_head node;
    net_device *dev;
    igmp_querier q;
    list_head groups;
    int ngroups;
    wheel_timer gq_timer;
    bool gq_running;
};

LIST_HEAD(igmp_devs);
spinlock_t igmp_lock; // the device list, groups and socket lists
// Lets the packet and socket paths return early, without touching igmp_lock before it has been set
// up.
bool igmp_ready;

// Called from igmp_start and from the membership calls alike, so that whichever comes first
// prepares the lock. Later calls return at once and leave a lock in use alone.
void igmp_init_once()
{
    if (igmp_ready)
        return;
    spin_lock_init(&igmp_lock);
    igmp_ready = true;
}

// Bottom halves go off before the lock is taken, because the receive handler and the timer
// callbacks take the same lock. One of them running on this CPU while the lock is held would spin
// forever. The lock does not nest: helpers that expect it held must not call lock() again.
void lock() { local_bh_disable(); spin_lock(&igmp_lock); }
void unlock() { spin_unlock(&igmp_lock); local_bh_enable(); }

// The caller holds igmp_lock, which also keeps the returned record alive. The pointer must not be
// used after unlock().
igmp_dev *igmp_dev_find(const net_device *dev)
{
    igmp_dev *d;
    list_for_each_entry(d, &igmp_devs, node)
    {
        if (d->dev == dev)
            return d;
    }
    return nullptr;
}

netns_ipv4 *nv(const net_device *dev) { return net_ipv4(dev_net(dev)); }

// The version to speak on the device at this moment, worked out from the querier state, the
// setting for all interfaces and the interface's own. A missing configuration counts as 0. Since
// jiffies takes part, ask again for each report instead of keeping the answer.
int force_version(const igmp_dev *d)
{
    in_device *in = __in_dev_get_rcu(d->dev);
    netns_ipv4 *v = nv(d->dev);
    int all = v && v->devconf_all ? v->devconf_all->force_igmp_version : 0;
    return igmp_querier_version(&d->q, all, in ? in->cnf.force_igmp_version : 0, jiffies);
}

// Whether membership of the group is announced at all. The all-hosts group is never reported, and
// link-local groups are silent when the sysctl is off. Such groups are still joined and still get
// their entry in the device filter.
bool reports_for(const igmp_dev *d, u32 group)
{
    if (group == IGMP_ALL_HOSTS)
        return false;
    netns_ipv4 *v = nv(d->dev);
    if (ipv4_is_local_multicast(group) && v && !v->sysctl_igmp_link_local_mcast_reports)
        return false;
    return true;
}

// Builds and sends one IGMP message of len bytes (from msg) to dst on the
// device: IP header with Router Alert, TTL 1, TOS 0xC0, priority 7.
void igmp_xmit(net_device *dev, u32 dst, const u8 *msg, unsigned int len)
{
    if (!(dev->flags & IFF_UP) || (dev->flags & IFF_LOOPBACK))
        return;
    // Headroom for the link-layer header plus 16 spare bytes. It is reserved before any data is
    // put, so that dev_hard_header can later place its header in front without moving the packet.
    unsigned int hlen = dev->hard_header_len + 16;
    sk_buff *skb = alloc_skb(hlen + 24 + len + dev->needed_tailroom, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, (int)hlen);
    skb_reset_network_header(skb);
    u8 *p = (u8 *)skb_put(skb, 24 + len);
    iphdr *iph = (iphdr *)p;
    memset(iph, 0, 24);
    iph->version = 4;
    // Six words are 24 bytes: the plain 20-byte header and the 4-byte Router Alert option. The 24
    // in the sizes and offsets of this function is the same number, so a change to the options
    // must change them all.
    iph->ihl = 6;
    iph->tos = 0xc0;
    iph->tot_len = cpu_to_be16((u16)(24 + len));
    iph->frag_off = cpu_to_be16(IP_DF);
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = inet_select_addr(dev, 0, RT_SCOPE_LINK);
    iph->daddr = dst;
    __ip_select_ident(dev_net(dev), iph, 1);
    p[20] = 0x94; // Router Alert
    p[21] = 4;
    p[22] = 0;
    p[23] = 0;
    // The header sum covers all six words, so the identification and the option bytes have to be
    // in place by now. The check field itself is still 0 from the memset, as the sum requires.
    iph->check = ip_fast_csum(iph, 6);
    skb_set_transport_header(skb, 24);
    memcpy(p + 24, msg, len);
    // The IGMP checksum sits at byte 2 of the message and covers the whole message, itself
    // included, so it is zeroed before summing. This happens in the packet's copy: the caller's
    // buffer is left unchanged.
    u16 *csum = (u16 *)(p + 24 + 2);
    *csum = 0;
    *csum = ip_compute_csum(p + 24, (int)len);
    skb->priority = 7;
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    u8 ha[MAX_ADDR_LEN];
    arp_mc_map(dst, ha, dev);
    // Until dev_queue_xmit takes the packet it belongs to this function, so a failed link-layer
    // header means freeing it here.
    if (dev_hard_header(skb, dev, ETH_P_IP, ha, nullptr, skb->len) < 0) {
        kfree_skb(skb);
        return;
    }
    dev_queue_xmit(skb);
}

// A version 1 or 2 report, or a leave.
void igmp_send_report(igmp_dev *d, u32 group, int type)
{
    // Bytes 2 and 3 stay 0 because igmp_xmit fills in the checksum.
    u8 msg[8] = {(u8)type, 0, 0, 0};
    memcpy(msg + 4, &group, 4);
    // A report goes to the group itself, so that other members hear it and hold back theirs, as
    // igmp_rcv does here. A leave concerns the routers alone.
    u32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? IGMP_ALL_ROUTER : group;
    igmp_xmit(d->dev, dst, msg, 8);
}

// Appends the version 3 record of g with type rtype to buf (size room).
unsigned int igmpv3_record(const ip_mc_list *g, int rtype, u8 *buf, unsigned int room)
{
    // One excluding user is enough to make the whole group's record an exclude one. Example: A
    // excludes S1 and S2, B excludes S2. Then sfcount[MCAST_EXCLUDE] is 2, S1 has count 1 and S2
    // has count 2, so only S2 is listed.
    unsigned int want = g->sfcount[MCAST_EXCLUDE] ? MCAST_EXCLUDE : MCAST_INCLUDE;
    unsigned int n = 0;
    for (unsigned int i = 0; i < g->nsrcs; i++) {
        // In exclude mode only the sources every excluder names; in include
        // mode every included source.
        if (want == MCAST_EXCLUDE ? g->srcs[i].count[MCAST_EXCLUDE] == g->sfcount[MCAST_EXCLUDE]
                                  : g->srcs[i].count[MCAST_INCLUDE] != 0)
            n++;
    }
    // A record is 8 bytes plus 4 per source, so three sources take 20. As no record is shorter
    // than 8, a return of 0 can only mean that it did not fit, and buf is untouched in that case.
    unsigned int len = 8 + 4 * n;
    if (len > room)
        return 0;
    buf[0] = (u8)rtype;
    buf[1] = 0;
    put_unaligned_be16((u16)n, buf + 2);
    memcpy(buf + 4, &g->multiaddr, 4);
    unsigned int k = 0;
    // The second pass must pick sources by exactly the same test as the count above. Otherwise the
    // number in the record and the addresses behind it would disagree, or the copy would run past
    // the room that was checked.
    for (unsigned int i = 0; i < g->nsrcs; i++) {
        bool take = want == MCAST_EXCLUDE ? g->srcs[i].count[MCAST_EXCLUDE] == g->sfcount[MCAST_EXCLUDE]
                                          : g->srcs[i].count[MCAST_INCLUDE] != 0;
        if (take)
            memcpy(buf + 8 + 4 * k++, &g->srcs[i].addr, 4);
    }
    return len;
}

// A version 3 report of one group (g) or of all (null) in their current
// state; the packet is cut to the device MTU (capped at 65535), smaller
// when memory is short, down to 256 bytes.
void igmpv3_send_report(igmp_dev *d, ip_mc_list *only, int rtype_override)
{
    // Halving starts from the MTU: 1500, 750, 375, and then it gives up, since 187 is under 256. A
    // device whose MTU is below 256 gets no version 3 report at all, because the loop never
    // allocates.
    unsigned int size = d->dev->mtu < 65535 ? d->dev->mtu : 65535;
    u8 *buf = nullptr;
    while (size >= 256 && !(buf = (u8 *)kmalloc(size, GFP_ATOMIC)))
        size /= 2;
    if (!buf)
        return;
    unsigned int room = size - 24; // after our IP header
    // Records start behind the 8-byte report header, whose bytes 6 and 7 take the number of
    // records when the packet is sent.
    unsigned int off = 8, ngrec = 0;
    memset(buf, 0, 8);
    buf[0] = IGMPV3_HOST_MEMBERSHIP_REPORT;
    // Sends what has been gathered and starts over in the same buffer. That works because
    // igmp_xmit copies the message, so the header prepared above stays valid and just the record
    // count is rewritten. With no records nothing is sent.
    auto flush = [&]() {
        if (!ngrec)
            return;
        put_unaligned_be16((u16)ngrec, buf + 6);
        igmp_xmit(d->dev, IGMPV3_ALL_MCR, buf, off);
        off = 8;
        ngrec = 0;
    };
    ip_mc_list *g;
    list_for_each_entry(g, &d->groups, node)
    {
        if (only && g != only)
            continue;
        if (!reports_for(d, g->multiaddr))
            continue;
        int rtype = rtype_override ? rtype_override
                                   : (g->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE);
        unsigned int len = igmpv3_record(g, rtype, buf + off, room - off);
        // No fit may just mean that the packet is full, so it is sent and the record tried again
        // in an empty one. If it fails there too, the group is skipped: a 256-byte buffer leaves
        // 224 bytes for records, which is at most 54 sources.
        if (!len) {
            flush();
            len = igmpv3_record(g, rtype, buf + off, room - off);
            if (!len)
                continue;
        }
        off += len;
        ngrec++;
    }
    flush();
    kfree(buf);
}

// Sends the group's present state in the form the current querier understands. Versions 1 and 2
// have a message per group, while version 3 gets a report holding this group's record alone. The
// caller holds igmp_lock.
void igmp_group_report(ip_mc_list *g)
{
    igmp_dev *d = g->idev;
    switch (force_version(d)) {
    case 1:
        igmp_send_report(d, g->multiaddr, IGMP_HOST_MEMBERSHIP_REPORT);
        break;
    case 2:
        igmp_send_report(d, g->multiaddr, IGMPV2_HOST_MEMBERSHIP_REPORT);
        break;
    default:
        igmpv3_send_report(d, g, 0);
        break;
    }
}

void igmp_start_timer(ip_mc_list *g, unsigned long max_delay)
{
    unsigned long when;
    // igmp_timer_pick weighs the pending expiry against the new limit. When it declines, the timer
    // keeps its old time and when is not used.
    if (igmp_timer_pick(g->tm_running, g->timer.expires, jiffies, max_delay, get_random_u32(), &when)) {
        g->tm_running = true;
        mod_timer(&g->timer, when);
    }
}

void igmp_timer_expire(wheel_timer *t)
{
    ip_mc_list *g = container_of(t, ip_mc_list, timer);
    lock();
    // Cleared before anything else, so that the restart further down is treated as a fresh timer
    // and not compared with the expiry that has just passed.
    g->tm_running = false;
    if (g->users > 0) {
        igmp_group_report(g);
        g->reporter = 1;
        // Unsolicited reports repeat by restarting the timer. With a count of 2 from the join, the
        // first expiry reports and leaves 1, the second reports and leaves 0, and the timer then
        // rests. A report sent in answer to a query uses up one of them too.
        if (g->unsolicit_count > 0) {
            g->unsolicit_count--;
            in_device *in = __in_dev_get_rcu(g->idev->dev);
            int v = force_version(g->idev);
            unsigned long interval = msecs_to_jiffies(
                (unsigned int)(in ? (v == 3 ? in->cnf.igmpv3_unsolicited_report_interval
                                            : in->cnf.igmpv2_unsolicited_report_interval)
                                  : 1000));
            // The interval is an upper limit for the random delay. A setting that comes out as 0
            // ticks is raised to 1, so igmp_timer_pick is not given an empty range here.
            if (g->unsolicit_count)
                igmp_start_timer(g, interval ? interval : 1);
        }
    }
    unlock();
}

// The delayed answer to a version 3 general query. A null group makes igmpv3_send_report walk the
// whole device and pack as many records into each packet as fit.
void igmp_gq_expire(wheel_timer *t)
{
    igmp_dev *d = container_of(t, igmp_dev, gq_timer);
    lock();
    d->gq_running = false;
    igmpv3_send_report(d, nullptr, 0);
    unlock();
}

ip_mc_list *group_find(igmp_dev *d, u32 addr)
{
    ip_mc_list *g;
    list_for_each_entry(g, &d->groups, node)
    {
        if (g->multiaddr == addr)
            return g;
    }
    return nullptr;
}

// A user more for the group on the device (under igmp_lock).
ip_mc_list *__ip_mc_inc_group(igmp_dev *d, u32 addr, int mode)
{
    ip_mc_list *g = group_find(d, addr);
    if (g) {
        // A further user changes only the counts. The link-layer filter already lets the group in,
        // and no new report is started.
        g->users++;
        g->sfcount[mode]++;
        return g;
    }
    // Allocated with GFP_ATOMIC because igmp_lock is held and sleeping is not allowed. The other
    // allocations under the lock follow the same rule.
    g = (ip_mc_list *)kzalloc(sizeof *g, GFP_ATOMIC);
    if (!g)
        return nullptr;
    g->idev = d;
    g->multiaddr = addr;
    g->users = 1;
    g->sfcount[mode] = 1;
    timer_setup(&g->timer, igmp_timer_expire, 0);
    list_add_tail(&g->node, &d->groups);
    d->ngroups++;
    u8 ha[MAX_ADDR_LEN];
    arp_mc_map(addr, ha, d->dev);
    // Added once per group, however many users follow, and matched by the one dev_mc_del when the
    // last user leaves.
    dev_mc_add(d->dev, ha);
    if (reports_for(d, addr)) {
        netns_ipv4 *v = nv(d->dev);
        g->unsolicit_count = v ? v->sysctl_igmp_qrv : 2;
        // A limit of one tick sends the first report almost at once, but through the timer, so
        // that igmp_timer_expire handles the first report and the repeats alike.
        igmp_start_timer(g, 1);
    }
    return g;
}

// Takes one user off the group. The mode must be the one under which that user is counted now,
// which is why every change of a socket's mode also moves its count between the sfcount entries.
void __ip_mc_dec_group(igmp_dev *d, u32 addr, int mode)
{
    ip_mc_list *g = group_find(d, addr);
    if (!g)
        return;
    if (g->sfcount[mode])
        g->sfcount[mode]--;
    if (--g->users > 0)
        return;
    // The last user leaves: tell the routers.
    if (reports_for(d, addr)) {
        int ver = force_version(d);
        // This has to come before the group is unlinked, because igmpv3_send_report finds it by
        // walking the device's list. Version 2 sends a leave only if this host was the last to
        // report, and version 1 has no leave message.
        if (ver == 3)
            igmpv3_send_report(d, g, IGMPV3_CHANGE_TO_INCLUDE);
        else if (ver == 2 && g->reporter)
            igmp_send_report(d, addr, IGMP_HOST_LEAVE_MESSAGE);
    }
    del_timer(&g->timer);
    list_del(&g->node);
    d->ngroups--;
    u8 ha[MAX_ADDR_LEN];
    arp_mc_map(addr, ha, d->dev);
    dev_mc_del(d->dev, ha);
    kfree(g);
}

// The source counts of a group follow the sockets' filters.
void group_src_adjust(ip_mc_list *g, u32 src, int mode, int delta)
{
    for (unsigned int i = 0; i < g->nsrcs; i++) {
        if (g->srcs[i].addr == src) {
            // The cast lets -1 work on an unsigned counter: adding it wraps around, so 3 becomes
            // 2.
            g->srcs[i].count[mode] += (unsigned long)(long)delta;
            // A source that nobody names any more is overwritten by the last entry, which keeps
            // the array dense without shifting. The order of the sources therefore means nothing.
            if (!g->srcs[i].count[0] && !g->srcs[i].count[1])
                g->srcs[i] = g->srcs[--g->nsrcs];
            return;
        }
    }
    // Taking away a source that is not listed changes nothing. A new one is entered with count 1
    // while the table has room.
    if (delta > 0 && g->nsrcs < IGMP_MAX_SOURCES) {
        g->srcs[g->nsrcs].addr = src;
        g->srcs[g->nsrcs].count[0] = g->srcs[g->nsrcs].count[1] = 0;
        g->srcs[g->nsrcs].count[mode] = 1;
        g->nsrcs++;
    }
}

igmp_dev *igmp_dev_add(net_device *dev)
{
    // Registration and every later up event both lead here, and so may a join, so an existing
    // record is returned unchanged.
    igmp_dev *d = igmp_dev_find(dev);
    if (d)
        return d;
    d = (igmp_dev *)kzalloc(sizeof *d, GFP_ATOMIC);
    if (!d)
        return nullptr;
    d->dev = dev;
    netns_ipv4 *v = nv(dev);
    // The record must be complete before the all-hosts join below, which uses d->dev and appends
    // to d->groups.
    igmp_querier_init(&d->q, v ? v->sysctl_igmp_qrv : 2, jiffies);
    INIT_LIST_HEAD(&d->groups);
    timer_setup(&d->gq_timer, igmp_gq_expire, 0);
    list_add_tail(&d->node, &igmp_devs);
    // Every multicast-capable interface is in the all-hosts group.
    __ip_mc_inc_group(d, IGMP_ALL_HOSTS, MCAST_EXCLUDE);
    return d;
}

// Drops the device's state without sending leaves or touching the link-layer filter. The sockets
// keep their own membership entries: when ml_drop later finds no device for one, it frees just the
// socket's part.
void igmp_dev_remove(net_device *dev)
{
    igmp_dev *d = igmp_dev_find(dev);
    if (!d)
        return;
    del_timer(&d->gq_timer);
    while (!list_empty(&d->groups)) {
        ip_mc_list *g = list_first_entry(&d->groups, ip_mc_list, node);
        del_timer(&g->timer);
        list_del(&g->node);
        kfree(g);
    }
    list_del(&d->node);
    kfree(d);
}

// ---------------------------------------------------------------------------
// Receive.

void igmp_apply_query(igmp_dev *d, const igmp_query_action &a)
{
    if (a.clear_changes) {
        // Older routers: no state-change reports are pending any more.
        ip_mc_list *g;
        list_for_each_entry(g, &d->groups, node) g->unsolicit_count = 0;
    }
    if (a.kind == IGMP_QUERY_GENERAL3) {
        unsigned long when;
        // A general version 3 query is answered by one timer for the whole device instead of one
        // per group.
        if (igmp_timer_pick(d->gq_running, d->gq_timer.expires, jiffies, a.max_delay, get_random_u32(), &when)) {
            d->gq_running = true;
            mod_timer(&d->gq_timer, when);
        }
        return;
    }
    if (a.kind != IGMP_QUERY_GROUPS)
        return;
    ip_mc_list *g;
    list_for_each_entry(g, &d->groups, node)
    {
        // Group 0 stands for a query about all groups, so nothing is filtered out. Otherwise only
        // the record with that address gets its timer started.
        if (a.group && g->multiaddr != a.group)
            continue;
        if (!reports_for(d, g->multiaddr))
            continue;
        igmp_start_timer(g, a.max_delay);
    }
}

// Consumes the packet on every path and always returns 0. Length, checksum and message form are
// checked before the lock is taken.
int igmp_rcv(sk_buff *skb)
{
    net_device *dev = skb->dev;
    unsigned int len = skb->len;
    // The whole message is made linear, since the checks and the query decoding read it through
    // skb->data up to len.
    if (len < 8 || !pskb_may_pull(skb, len))
        goto drop;
    // Summed together with its own checksum field, an intact message folds to 0.
    if (csum_fold(skb_checksum(skb, 0, (int)len, 0)))
        goto drop;
    if (igmp_msg_check(skb->data, len))
        goto drop;
    {
        // The block around this part keeps its variables out of reach of the goto above, which may
        // not jump over an initialisation into their scope.
        lock();
        igmp_dev *d = igmp_dev_find(dev);
        if (d) {
            const u8 *m = skb->data;
            switch (m[0]) {
            case IGMP_HOST_MEMBERSHIP_QUERY: {
                netns_ipv4 *v = nv(dev);
                igmp_query_action a = igmp_heard_query(&d->q, m, len, jiffies, v ? v->sysctl_igmp_qrv : 2);
                igmp_apply_query(d, a);
                break;
            }
            case IGMP_HOST_MEMBERSHIP_REPORT:
            case IGMPV2_HOST_MEMBERSHIP_REPORT: {
                // Another member answered for the group: ours can wait.
                u32 group;
                memcpy(&group, m + 4, 4);
                ip_mc_list *g = group_find(d, group);
                // Only a pending report can be called off. Our own report looped back must not
                // count as another member's, or this host would silence itself. With reporter at
                // 0, a later version 2 leave is left to the other member.
                if (g && g->tm_running && skb->pkt_type != PACKET_LOOPBACK) {
                    del_timer(&g->timer);
                    g->tm_running = false;
                    g->reporter = 0;
                }
                break;
            }
            default:
                break;
            }
        }
        unlock();
    }
drop:
    kfree_skb(skb);
    return 0;
}

int igmp_netdev_event(notifier_block *, unsigned long event, void *ptr)
{
    net_device *dev = netdev_notifier_info_to_dev(ptr);
    switch (event) {
    // Registration and up both add the record because IFF_MULTICAST may be set only by the time
    // the device comes up. Going down removes nothing, so the groups are still there at the next
    // up.
    case NETDEV_REGISTER:
    case NETDEV_UP:
        if (dev->flags & IFF_MULTICAST) {
            lock();
            igmp_dev_add(dev);
            unlock();
        }
        break;
    case NETDEV_UNREGISTER:
        lock();
        igmp_dev_remove(dev);
        unlock();
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block igmp_notifier = {igmp_netdev_event, nullptr, 0};
const net_protocol igmp_protocol = {nullptr, igmp_rcv, nullptr, 1, 0};

int igmp_seq_show(seq_file *m, void *)
{
    seq_puts(m, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    lock();
    igmp_dev *d;
    list_for_each_entry(d, &igmp_devs, node)
    {
        if (dev_net(d->dev) != seq_file_net(m))
            continue;
        int ver = force_version(d);
        seq_printf(m, "%d\t%-10s: %5d %7s\n", d->dev->ifindex, d->dev->name, d->ngroups,
                   ver == 1 ? "V1" : ver == 2 ? "V2" : "V3");
        ip_mc_list *g;
        list_for_each_entry(g, &d->groups, node)
        {
            // The test for a later expiry comes first because the subtraction is unsigned: a timer
            // already due would show as a huge remaining time instead of 0.
            unsigned long left = g->tm_running && time_after(g->timer.expires, jiffies) ? g->timer.expires - jiffies : 0;
            // The group is printed as stored, in network order, so 0xE0000001 appears as 010000E0
            // on a little-endian machine. mcfilter converts its addresses first.
            seq_printf(m, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", g->multiaddr, g->users, g->tm_running ? 1 : 0,
                       (unsigned long)jiffies_to_clock_t(left), g->reporter);
        }
    }
    unlock();
    return 0;
}

int mcfilter_seq_show(seq_file *m, void *)
{
    seq_puts(m, "Idx Device        MCA        SRC    INC    EXC\n");
    lock();
    igmp_dev *d;
    list_for_each_entry(d, &igmp_devs, node)
    {
        if (dev_net(d->dev) != seq_file_net(m))
            continue;
        ip_mc_list *g;
        list_for_each_entry(g, &d->groups, node)
        {
            // One line per source, so a group without source filters does not appear here.
            for (unsigned int i = 0; i < g->nsrcs; i++)
                seq_printf(m, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", d->dev->ifindex, d->dev->name,
                           be32_to_cpu(g->multiaddr), be32_to_cpu(g->srcs[i].addr), g->srcs[i].count[MCAST_INCLUDE],
                           g->srcs[i].count[MCAST_EXCLUDE]);
        }
    }
    unlock();
    return 0;
}

// The device of a membership request: by index, by address, else the
// route to the group.
net_device *ip_mc_find_dev(net *n, const ip_mreqn *imr)
{
    if (imr->imr_ifindex)
        return __dev_get_by_index(n, imr->imr_ifindex);
    if (imr->imr_address.s_addr)
        return __ip_dev_find(n, imr->imr_address.s_addr, false);
    flowi4 fl4;
    // With neither index nor address given, only the destination is filled in and the routing
    // table chooses the interface a packet to the group would leave by.
    flowi4_init_output(&fl4, 0, 0, 0, RT_SCOPE_UNIVERSE, 0, 0, imr->imr_multiaddr.s_addr, 0, 0, 0, 0);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return nullptr;
    // Read before ip_rt_put, since the route may not be touched once its reference is given back.
    net_device *dev = rt->dst.dev;
    ip_rt_put(rt);
    return dev;
}

} // namespace

int ip_mc_join_group(sock *sk, const ip_mreqn *imr)
{
    igmp_init_once();
    u32 addr = imr->imr_multiaddr.s_addr;
    if (!ipv4_is_multicast(addr))
        return -EINVAL;
    net *n = sock_net(sk);
    net_device *dev = ip_mc_find_dev(n, imr);
    if (!dev)
        return -ENODEV;
    inet_sock *inet = inet_sk(sk);
    netns_ipv4 *v = net_ipv4(n);
    int max = v ? v->sysctl_igmp_max_memberships : 20;
    int count = 0;
    lock();
    for (ip_mc_socklist *i = inet->mc_list; i; i = i->next) {
        // A membership is the pair of group and interface. The same group on another interface is
        // a separate one and counts towards the limit as well.
        if (i->multiaddr == addr && i->ifindex == dev->ifindex) {
            unlock();
            return -EADDRINUSE;
        }
        count++;
    }
    if (count >= max) {
        unlock();
        return -ENOBUFS;
    }
    // The record may not exist yet, for instance when the device lacked IFF_MULTICAST at
    // registration, so a join creates it on demand.
    igmp_dev *d = igmp_dev_find(dev);
    if (!d)
        d = igmp_dev_add(dev);
    ip_mc_socklist *ml = d ? (ip_mc_socklist *)kzalloc(sizeof *ml, GFP_ATOMIC) : nullptr;
    if (!ml) {
        unlock();
        return -ENOBUFS;
    }
    ml->multiaddr = addr;
    ml->ifindex = dev->ifindex;
    // Exclude mode without a list lets every source through, which is what a plain join asks for.
    ml->sfmode = MCAST_EXCLUDE;
    if (!__ip_mc_inc_group(d, addr, MCAST_EXCLUDE)) {
        kfree(ml);
        unlock();
        return -ENOBUFS;
    }
    // Linked in only after the group has accepted the user, so the failure paths above have
    // nothing to take back from the socket's list.
    ml->next = inet->mc_list;
    inet->mc_list = ml;
    unlock();
    return 0;
}

namespace {

// Ends one membership that the caller has already unlinked, under igmp_lock, and frees it. The
// device is found by index because the entry holds no pointer to it.
void ml_drop(ip_mc_socklist *ml)
{
    igmp_dev *d = nullptr;
    igmp_dev *i;
    list_for_each_entry(i, &igmp_devs, node)
    {
        if (i->dev->ifindex == ml->ifindex)
            d = i;
    }
    if (d) {
        ip_mc_list *g = group_find(d, ml->multiaddr);
        // The sources come off before the user does: __ip_mc_dec_group may free the group, and the
        // leave it sends should no longer list this socket's sources.
        if (g && ml->sflist)
            for (unsigned int k = 0; k < ml->sflist->sl_count; k++)
                group_src_adjust(g, ml->sflist->sl_addr[k], ml->sfmode, -1);
        __ip_mc_dec_group(d, ml->multiaddr, ml->sfmode);
    }
    kfree(ml->sflist);
    kfree(ml);
}

} // namespace

int ip_mc_leave_group(sock *sk, const ip_mreqn *imr)
{
    igmp_init_once();
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    u32 addr = imr->imr_multiaddr.s_addr;
    // Without index and address, dev stays null and the loop below accepts the group on any
    // interface. Unlike a join, a leave does not ask the routing table.
    net_device *dev = (imr->imr_ifindex || imr->imr_address.s_addr) ? ip_mc_find_dev(n, imr) : nullptr;
    if ((imr->imr_ifindex || imr->imr_address.s_addr) && !dev)
        return -ENODEV;
    lock();
    // Walking with a pointer to the link lets the entry be cut out the same way whether it is the
    // head or in the middle.
    for (ip_mc_socklist **p = &inet->mc_list; *p; p = &(*p)->next) {
        ip_mc_socklist *ml = *p;
        if (ml->multiaddr != addr || (dev && ml->ifindex != dev->ifindex))
            continue;
        *p = ml->next;
        ml_drop(ml);
        unlock();
        return 0;
    }
    unlock();
    return -EADDRNOTAVAIL;
}

// Adds or removes one source in a membership's filter, where omode is the mode the caller's option
// implies. The membership must exist already. The socket's list and the group's source counts are
// changed together under one hold of the lock.
int ip_mc_source(int add, int omode, sock *sk, const ip_mreq_source *mreqs, int ifindex)
{
    igmp_init_once();
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    u32 group = mreqs->imr_multiaddr;
    u32 src = mreqs->imr_sourceaddr;
    if (!ipv4_is_multicast(group))
        return -EINVAL;
    ip_mreqn imr;
    memset(&imr, 0, sizeof imr);
    imr.imr_multiaddr.s_addr = group;
    imr.imr_address.s_addr = mreqs->imr_interface;
    imr.imr_ifindex = ifindex;
    net_device *dev = ip_mc_find_dev(n, &imr);
    if (!dev)
        return -ENODEV;
    netns_ipv4 *v = net_ipv4(n);
    unsigned int max_msf = v ? (unsigned int)v->sysctl_igmp_max_msf : 10;
    lock();
    ip_mc_socklist *ml = inet->mc_list;
    for (; ml; ml = ml->next)
        if (ml->multiaddr == group && ml->ifindex == dev->ifindex)
            break;
    int err = -EADDRNOTAVAIL;
    if (!ml)
        goto done;
    {
        igmp_dev *d = igmp_dev_find(dev);
        ip_mc_list *g = d ? group_find(d, group) : nullptr;
        if (ml->sfmode != omode) {
            // A change of mode starts from an empty filter (RFC 3678).
            if (!add) {
                err = -EINVAL;
                goto done;
            }
            // The old sources are taken off under the old mode, so this has to run before sfmode
            // changes.
            if (ml->sflist && g)
                for (unsigned int k = 0; k < ml->sflist->sl_count; k++)
                    group_src_adjust(g, ml->sflist->sl_addr[k], ml->sfmode, -1);
            if (ml->sflist)
                ml->sflist->sl_count = 0;
            // The user moves from one mode count to the other, so the total is unchanged and the
            // later leave lowers the right one.
            if (g && g->sfcount[ml->sfmode]) {
                g->sfcount[ml->sfmode]--;
                g->sfcount[omode]++;
            }
            ml->sfmode = omode;
        }
        unsigned int i = 0;
        unsigned int cnt = ml->sflist ? ml->sflist->sl_count : 0;
        for (; i < cnt; i++)
            if (ml->sflist->sl_addr[i] == src)
                break;
        if (!add) {
            if (i == cnt) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
            // The last address fills the gap. Removing the last one itself just copies it onto
            // itself and shortens the list.
            ml->sflist->sl_addr[i] = ml->sflist->sl_addr[--ml->sflist->sl_count];
            if (g)
                group_src_adjust(g, src, ml->sfmode, -1);
            err = 0;
            goto done;
        }
        // Adding a source twice succeeds but is counted once, so one removal is enough to undo it.
        if (i < cnt) {
            err = 0; // already there
            goto done;
        }
        // The limit is per membership: with the fallback of 10, the eleventh source is refused.
        if (cnt >= max_msf) {
            err = -ENOBUFS;
            goto done;
        }
        // The list is allocated at the full limit the first time. It is replaced again only when
        // the sysctl has been raised since and the old capacity is used up.
        if (!ml->sflist || ml->sfmax <= cnt) {
            unsigned int nmax = max_msf;
            ip_sf_socklist *nl = (ip_sf_socklist *)kmalloc(sizeof(ip_sf_socklist) + nmax * 4, GFP_ATOMIC);
            if (!nl) {
                err = -ENOBUFS;
                goto done;
            }
            nl->sl_count = cnt;
            if (cnt)
                memcpy(nl->sl_addr, ml->sflist->sl_addr, cnt * 4);
            kfree(ml->sflist);
            ml->sflist = nl;
            ml->sfmax = nmax;
        }
        ml->sflist->sl_addr[ml->sflist->sl_count++] = src;
        if (g)
            group_src_adjust(g, src, ml->sfmode, 1);
        err = 0;
    }
done:
    unlock();
    return err;
}

// Decides whether this socket takes a multicast packet from rmt_addr that arrived on dif. The
// first membership that matches decides, and without one the socket's mc_all flag does.
bool ip_mc_sf_allow(const sock *sk, u32 loc_addr, u32 rmt_addr, int dif)
{
    if (!igmp_ready)
        return true;
    const inet_sock *inet = inet_sk(sk);
    if (ipv4_is_local_multicast(loc_addr))
        return true;
    bool ret = inet->mc_all;
    lock();
    for (ip_mc_socklist *ml = inet->mc_list; ml; ml = ml->next) {
        // An index of 0 on either side matches any interface.
        if (ml->multiaddr != loc_addr || (ml->ifindex && dif && ml->ifindex != dif))
            continue;
        // Start from the answer for an unlisted source, then turn it round if the sender is
        // listed. Include {S1} gives false for S2 and true for S1, while exclude {S1} gives the
        // reverse.
        ret = ml->sfmode == MCAST_EXCLUDE;
        if (ml->sflist)
            for (unsigned int i = 0; i < ml->sflist->sl_count; i++)
                if (ml->sflist->sl_addr[i] == rmt_addr) {
                    ret = ml->sfmode == MCAST_INCLUDE;
                    break;
                }
        break;
    }
    unlock();
    return ret;
}

void ip_mc_drop_socket(sock *sk)
{
    if (!igmp_ready)
        return;
    inet_sock *inet = inet_sk(sk);
    lock();
    // Each entry is unlinked before ml_drop frees it, and the lock is held throughout, so no
    // reader sees the list half torn down.
    while (inet->mc_list) {
        ip_mc_socklist *ml = inet->mc_list;
        inet->mc_list = ml->next;
        ml_drop(ml);
    }
    unlock();
}

// Whether the device has joined the group. The source address plays no part in the answer, as
// source filters belong to the single sockets and are applied in ip_mc_sf_allow.
bool ip_check_mc_rcu(net_device *dev, u32 mc_addr, u32 src_addr, u8 proto)
{
    (void)src_addr;
    if (!igmp_ready)
        return false;
    // IGMP itself is always taken, so that queries reach us.
    if (proto == IPPROTO_IGMP)
        return true;
    lock();
    igmp_dev *d = igmp_dev_find(dev);
    bool found = d && group_find(d, mc_addr);
    unlock();
    return found;
}

int igmp_start(void)
{
    // The lock must be ready before the handler is registered, since igmp_rcv takes it and a
    // packet can arrive right after.
    igmp_init_once();
    if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add IGMP protocol\n", __func__);
    register_netdevice_notifier(&igmp_notifier);
    proc_create_single_data("net/igmp", 0444, nullptr, igmp_seq_show, nullptr);
    proc_create_single_data("net/mcfilter", 0444, nullptr, mcfilter_seq_show, nullptr);
    return 0;
}

// ---------------------------------------------------------------------------
// The membership options (35 to 48), their lengths already checked.

namespace {

// Reads the IPv4 address out of a protocol-neutral socket address and refuses other families. It
// works on a copy, so the code does not view the storage as another type.
bool sin_addr_of(const inet_sockaddr_room *ss, u32 *addr)
{
    if (ss->ss_family != AF_INET)
        return false;
    sockaddr_in sin;
    memcpy(&sin, ss, sizeof sin);
    *addr = sin.sin_addr.s_addr;
    return true;
}

// An ifindex of 0 matches any interface and yields the most recently joined membership of the
// group.
ip_mc_socklist *ml_find(inet_sock *inet, u32 group, int ifindex)
{
    for (ip_mc_socklist *ml = inet->mc_list; ml; ml = ml->next)
        if (ml->multiaddr == group && (!ifindex || ml->ifindex == ifindex))
            return ml;
    return nullptr;
}

// A source option: joins first when an include-mode add finds no
// membership (RFC 3678).
int mc_source_opt(sock *sk, int optname, u32 group, u32 iface_addr, int ifindex, u32 source)
{
    // Blocking a source adds it to an exclude list and unblocking removes it, so block counts as
    // an add here just as joining a source does.
    bool add = optname == IP_ADD_SOURCE_MEMBERSHIP || optname == IP_BLOCK_SOURCE ||
               optname == MCAST_JOIN_SOURCE_GROUP || optname == MCAST_BLOCK_SOURCE;
    int omode = (optname == IP_BLOCK_SOURCE || optname == IP_UNBLOCK_SOURCE || optname == MCAST_BLOCK_SOURCE ||
                 optname == MCAST_UNBLOCK_SOURCE)
                    ? MCAST_EXCLUDE
                    : MCAST_INCLUDE;
    if (add && omode == MCAST_INCLUDE) {
        ip_mreqn imr;
        memset(&imr, 0, sizeof imr);
        imr.imr_multiaddr.s_addr = group;
        imr.imr_address.s_addr = iface_addr;
        imr.imr_ifindex = ifindex;
        int err = ip_mc_join_group(sk, &imr);
        // Being a member already is fine here, since the source is then added to that membership.
        // A fresh join starts in exclude mode, and ip_mc_source below switches it to include.
        if (err && err != -EADDRINUSE)
            return err;
    }
    ip_mreq_source mreqs = {group, iface_addr, source};
    int err = ip_mc_source(add, omode, sk, &mreqs, ifindex);
    // Dropping the last included source leaves the group.
    if (!err && !add && omode == MCAST_INCLUDE) {
        ip_mc_socklist *ml = ml_find(inet_sk(sk), group, ifindex);
        if (ml && ml->sfmode == MCAST_INCLUDE && (!ml->sflist || !ml->sflist->sl_count)) {
            ip_mreqn imr;
            memset(&imr, 0, sizeof imr);
            imr.imr_multiaddr.s_addr = group;
            // The index comes from the membership found, so that exactly this one is left even if
            // the caller gave no interface.
            imr.imr_ifindex = ml->ifindex;
            ip_mc_leave_group(sk, &imr);
        }
    }
    return err;
}

// A whole filter: the mode and the list replace the socket's.
int mc_set_filter(sock *sk, u32 group, u32 iface_addr, int ifindex, int fmode, unsigned int n, const u32 *srcs)
{
    netns_ipv4 *v = net_ipv4(sock_net(sk));
    unsigned int max_msf = v ? (unsigned int)v->sysctl_igmp_max_msf : 10;
    if (fmode != MCAST_INCLUDE && fmode != MCAST_EXCLUDE)
        return -EINVAL;
    if (n > max_msf)
        return -ENOBUFS;
    inet_sock *inet = inet_sk(sk);
    ip_mc_socklist *ml = ml_find(inet, group, ifindex);
    if (!ml)
        return -EADDRNOTAVAIL;
    // Drop the old list by removing each source, then add the new ones.
    while (ml->sflist && ml->sflist->sl_count) {
        // Taking the last address each time shortens the list by one per round, so the loop ends.
        // The membership's own index settles the device, and iface_addr is then not consulted.
        ip_mreq_source m = {group, iface_addr, ml->sflist->sl_addr[ml->sflist->sl_count - 1]};
        int err = ip_mc_source(0, ml->sfmode, sk, &m, ml->ifindex);
        if (err)
            return err;
    }
    if (!n) {
        // An empty include filter is a leave; an empty exclude one is a join.
        if (fmode == MCAST_INCLUDE) {
            ip_mreqn imr;
            memset(&imr, 0, sizeof imr);
            imr.imr_multiaddr.s_addr = group;
            imr.imr_ifindex = ml->ifindex;
            return ip_mc_leave_group(sk, &imr);
        }
        if (ml->sfmode != MCAST_EXCLUDE) {
            lock();
            igmp_dev *d = nullptr, *i;
            list_for_each_entry(i, &igmp_devs, node) if (i->dev->ifindex == ml->ifindex) d = i;
            ip_mc_list *g = d ? group_find(d, group) : nullptr;
            // The same move between the mode counts as in ip_mc_source, needed here because no
            // source is added that would bring it about.
            if (g && g->sfcount[ml->sfmode]) {
                g->sfcount[ml->sfmode]--;
                g->sfcount[MCAST_EXCLUDE]++;
            }
            ml->sfmode = MCAST_EXCLUDE;
            unlock();
        }
        return 0;
    }
    for (unsigned int k = 0; k < n; k++) {
        ip_mreq_source m = {group, iface_addr, srcs[k]};
        // The old list is empty by now, so the first add carries out any change of mode and the
        // others find the mode already right.
        int err = ip_mc_source(1, fmode, sk, &m, ml->ifindex);
        if (err)
            return err;
    }
    return 0;
}

} // namespace

int ip_mc_setsockopt(sock *sk, int optname, const void *val, unsigned int optlen)
{
    switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        ip_mreqn imr;
        memset(&imr, 0, sizeof imr);
        // Two layouts are accepted. The shorter ip_mreq has no index, and the memset leaves that
        // at 0, so the address or the route picks the interface.
        if (optlen >= sizeof(ip_mreqn))
            memcpy(&imr, val, sizeof imr);
        else
            memcpy(&imr, val, sizeof(ip_mreq));
        return optname == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &imr) : ip_mc_leave_group(sk, &imr);
    }
    case IP_BLOCK_SOURCE:
    case IP_UNBLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        ip_mreq_source m;
        memcpy(&m, val, sizeof m);
        return mc_source_opt(sk, optname, m.imr_multiaddr, m.imr_interface, 0, m.imr_sourceaddr);
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        group_req gr;
        memcpy(&gr, val, sizeof gr);
        ip_mreqn imr;
        memset(&imr, 0, sizeof imr);
        if (!sin_addr_of(&gr.gr_group, &imr.imr_multiaddr.s_addr))
            return -EINVAL;
        imr.imr_ifindex = (int)gr.gr_interface;
        return optname == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &imr) : ip_mc_leave_group(sk, &imr);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
        group_source_req gsr;
        memcpy(&gsr, val, sizeof gsr);
        u32 group, source;
        if (!sin_addr_of(&gsr.gsr_group, &group) || !sin_addr_of(&gsr.gsr_source, &source))
            return -EINVAL;
        return mc_source_opt(sk, optname, group, 0, (int)gsr.gsr_interface, source);
    }
    case IP_MSFILTER: {
        ip_msfilter f;
        // Only the fixed part is copied at first. The source count in it is then checked against
        // optlen before the list behind it is read.
        memcpy(&f, val, IP_MSFILTER_SIZE(0));
        if (f.imsf_numsrc > 0x10000 || optlen < IP_MSFILTER_SIZE(f.imsf_numsrc))
            return f.imsf_numsrc > 0x10000 ? -ENOBUFS : -EINVAL;
        const u32 *srcs = (const u32 *)((const u8 *)val + offsetof(ip_msfilter, imsf_slist));
        u32 copy[64];
        // The copy is held to the 64 places of the array. A count of 100 copies 64 and is refused
        // right after, so a shortened list never reaches mc_set_filter.
        unsigned int n = f.imsf_numsrc < 64 ? f.imsf_numsrc : 64;
        memcpy(copy, srcs, n * 4);
        if (f.imsf_numsrc > 64)
            return -ENOBUFS;
        return mc_set_filter(sk, f.imsf_multiaddr, f.imsf_interface, 0, (int)f.imsf_fmode, n, copy);
    }
    case MCAST_MSFILTER: {
        group_filter gf;
        memcpy(&gf, val, GROUP_FILTER_SIZE(0));
        if (gf.gf_numsrc > 0x10000 || optlen < GROUP_FILTER_SIZE(gf.gf_numsrc))
            return gf.gf_numsrc > 0x10000 ? -ENOBUFS : -EINVAL;
        u32 group;
        if (!sin_addr_of(&gf.gf_group, &group))
            return -EINVAL;
        if (gf.gf_numsrc > 64)
            return -ENOBUFS;
        u32 copy[64];
        const inet_sockaddr_room *list =
            (const inet_sockaddr_room *)((const u8 *)val + offsetof(group_filter, gf_slist));
        for (unsigned int k = 0; k < gf.gf_numsrc; k++) {
            inet_sockaddr_room ss;
            // Each entry is copied out before use, since the option buffer need not be aligned for
            // the structure. One address that is not IPv4 refuses the whole filter before any of
            // it is applied.
            memcpy(&ss, &list[k], sizeof ss);
            if (!sin_addr_of(&ss, &copy[k]))
                return -EINVAL;
        }
        return mc_set_filter(sk, group, 0, (int)gf.gf_interface, (int)gf.gf_fmode, gf.gf_numsrc, copy);
    }
    default:
        return -ENOPROTOOPT;
    }
}

int ip_mc_getsockopt(sock *sk, int optname, void *val, int *optlen)
{
    if (optname != IP_MSFILTER)
        return -ENOPROTOOPT;
    if (*optlen < (int)IP_MSFILTER_SIZE(0))
        return -EINVAL;
    // The buffer serves both ways: the caller names the group in it, and the mode, count and
    // sources are written back over it.
    ip_msfilter f;
    memcpy(&f, val, IP_MSFILTER_SIZE(0));
    lock();
    ip_mc_socklist *ml = ml_find(inet_sk(sk), f.imsf_multiaddr, 0);
    if (!ml) {
        unlock();
        return -EADDRNOTAVAIL;
    }
    unsigned int count = ml->sflist ? ml->sflist->sl_count : 0;
    unsigned int room = ((unsigned int)*optlen - (unsigned int)offsetof(ip_msfilter, imsf_slist)) / 4;
    unsigned int copy = count < room ? count : room;
    f.imsf_fmode = (u32)ml->sfmode;
    // The full count is reported even when fewer addresses fit, so the caller can see that the
    // list was cut. With 5 sources and room for 2, the count says 5 and two addresses follow.
    f.imsf_numsrc = count;
    memcpy(val, &f, IP_MSFILTER_SIZE(0));
    if (copy)
        memcpy((u8 *)val + offsetof(ip_msfilter, imsf_slist), ml->sflist->sl_addr, copy * 4);
    *optlen = (int)(offsetof(ip_msfilter, imsf_slist) + copy * 4);
    if (*optlen < (int)IP_MSFILTER_SIZE(0))
        *optlen = (int)IP_MSFILTER_SIZE(0);
    unlock();
    return 0;
}
