// ICMP: the receiver and its dispatch by type, echo and timestamp answers,
// the errors the rest of IPv4 sends (icmp_send) under the global and the
// per-destination limits, and the delivery of received errors to the
// transports and raw sockets.
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/inetpeer.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/route.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <uapi/kavro/socket.h>

#include "icmp_rules.h"
#include "proto_internal.h"

namespace {

icmp_global_bucket icmp_global;
bool icmp_global_ready;
spinlock_t icmp_ready_lock;

u32 rnd3() { return get_random_u32(); }

// One control socket per name space sends the replies and errors; sends
// are serialised on its lock (they run in softirq context too).
struct icmp_ctl {
    net *n;
    sock *sk;
    spinlock_t lock;
    icmp_ctl *next;
};
icmp_ctl *icmp_ctls;
spinlock_t icmp_ctls_lock;

icmp_ctl *icmp_ctl_get(net *n)
{
    proto_lock_bh(&icmp_ctls_lock);
    for (icmp_ctl *c = icmp_ctls; c; c = c->next) {
        if (c->n == n) {
            proto_unlock_bh(&icmp_ctls_lock);
            return c;
        }
    }
    proto_unlock_bh(&icmp_ctls_lock);
    return nullptr;
}

int icmp_ctl_create(net *n)
{
    if (icmp_ctl_get(n))
        return 0;
    icmp_ctl *c = (icmp_ctl *)kzalloc(sizeof *c, GFP_KERNEL);
    if (!c)
        return -ENOMEM;
    int err = inet_ctl_sock_create(&c->sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, n);
    if (err < 0) {
        kfree(c);
        return err;
    }
    // Replies are sent whatever the socket's own limits say, and the
    // control socket sees no input.
    inet_sk(c->sk)->uc_ttl = -1;
    inet_sk(c->sk)->pmtudisc = IP_PMTUDISC_DONT;
    raw_unhash_sk(c->sk);
    c->n = n;
    spin_lock_init(&c->lock);
    proto_lock_bh(&icmp_ctls_lock);
    c->next = icmp_ctls;
    icmp_ctls = c;
    proto_unlock_bh(&icmp_ctls_lock);
    return 0;
}

// A message to send: the ICMP header and data in one kernel buffer.
struct icmp_bxm {
    u8 *msg;
    unsigned int len;
};

int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, sk_buff *skb)
{
    (void)odd;
    (void)skb;
    icmp_bxm *b = (icmp_bxm *)from;
    if (offset < 0 || (unsigned int)offset + (unsigned int)len > b->len)
        return -EFAULT;
    memcpy(to, b->msg + offset, (size_t)len);
    return 0;
}

void icmp_count_out(net *n, unsigned int type)
{
    ICMPMSGOUT_INC_STATS(n, type);
    ICMP_INC_STATS(n, ICMP_MIB_OUTMSGS);
}

// Sends msg (checksum filled in here) on route rt with the flow fl4.
void icmp_push(net *n, icmp_bxm *b, flowi4 *fl4, rtable **rtp, ipcm_cookie *ipc, u8 tos)
{
    icmp_ctl *c = icmp_ctl_get(n);
    if (!c)
        return;
    icmphdr *h = (icmphdr *)b->msg;
    h->checksum = 0;
    h->checksum = ip_compute_csum(b->msg, (int)b->len);
    local_bh_disable();
    spin_lock(&c->lock);
    inet_sk(c->sk)->tos = tos;
    int err = ip_append_data(c->sk, fl4, icmp_glue_bits, b, (int)b->len, 0, ipc, rtp, MSG_DONTWAIT);
    if (err) {
        ICMP_INC_STATS(n, ICMP_MIB_OUTERRORS);
        ip_flush_pending_frames(c->sk);
    } else {
        icmp_count_out(n, h->type);
        ip_push_pending_frames(c->sk, fl4);
    }
    spin_unlock(&c->lock);
    local_bh_enable();
}

// The per-destination limit: tokens in the destination's peer record; a
// missing record lets the message go.
bool icmp_peer_allow(net *n, u32 daddr, int timeout)
{
    inet_peer *peer = inet_getpeer_v4(n, daddr, 1);
    bool ok = inet_peer_xrlim_allow(peer, timeout);
    if (peer)
        inet_putpeer(peer);
    return ok;
}

// The global limit, then the per-destination one, for the types they cover.
bool icmpv4_xrlim_allow(net *n, const rtable *rt, unsigned int type, unsigned int code, u32 daddr)
{
    netns_ipv4 *v = net_ipv4(n);
    bool loop = rt && rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK);
    if (!icmp_type_limited(type, code, v ? v->sysctl_icmp_ratemask : 0x1818, loop))
        return true;
    if (!icmp_global_allow()) {
        ICMP_INC_STATS(n, ICMP_MIB_RATELIMITGLOBAL);
        return false;
    }
    if (!icmp_peer_allow(n, daddr, v ? v->sysctl_icmp_ratelimit : HZ)) {
        ICMP_INC_STATS(n, ICMP_MIB_RATELIMITHOST);
        return false;
    }
    return true;
}

// Answers an echo, timestamp or extended echo request with the 8-byte
// header hdr and data: the reply goes back the way the request came, from
// the address it was sent to.
void icmp_reply_hdr(sk_buff *skb, const u8 *hdr, const u8 *data, unsigned int len)
{
    rtable *rt = skb_rtable(skb);
    net *n = dev_net(rt->dst.dev);
    const iphdr *iph = ip_hdr(skb);
    u8 type = hdr[0];
    icmp_bxm b;
    b.len = 8 + len;
    b.msg = (u8 *)kmalloc(b.len, GFP_ATOMIC);
    if (!b.msg)
        return;
    memcpy(b.msg, hdr, 8);
    if (len)
        memcpy(b.msg + 8, data, len);
    u32 daddr = iph->saddr;
    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL) || ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) ||
        (rt->rt_flags & RTCF_BROADCAST))
        saddr = 0; // answering a broadcast: our own address
    ip_options_rcu opts;
    memset(&opts, 0, sizeof opts);
    ipcm_cookie ipc;
    memset(&ipc, 0, sizeof ipc);
    ipc.ttl = -1;
    ipc.tos = -1;
    ipc.addr = saddr;
    if (!__ip_options_echo(n, &opts.opt, skb, &IPCB(skb)->opt) && opts.opt.optlen) {
        ipc.opt = &opts;
        if (opts.opt.srr)
            daddr = opts.opt.faddr;
    }
    netns_ipv4 *v = net_ipv4(n);
    u32 mark = v && v->sysctl_fwmark_reflect ? skb->mark : 0;
    flowi4 fl4;
    flowi4_init_output(&fl4, 0, mark, (u8)(iph->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, daddr,
                       saddr, 0, 0, 0);
    fl4.fl4_icmp_type = type;
    rtable *out = ip_route_output_key(n, &fl4);
    if (IS_ERR(out)) {
        kfree(b.msg);
        return;
    }
    if (icmpv4_xrlim_allow(n, out, type, 0, daddr))
        icmp_push(n, &b, &fl4, &out, &ipc, iph->tos);
    ip_rt_put(out);
    kfree(b.msg);
}

// The request's header with the reply's type and code 0.
void icmp_reply(sk_buff *skb, u8 type, const u8 *data, unsigned int len)
{
    u8 hdr[8];
    memcpy(hdr, icmp_hdr(skb), 8);
    hdr[0] = type;
    hdr[1] = 0;
    icmp_reply_hdr(skb, hdr, data, len);
}

// ---------------------------------------------------------------------------
// Receive handlers. skb->data is the ICMP header; they return whether the
// packet was good (a bad one counts InErrors).

bool icmp_discard(sk_buff *) { return true; }

bool icmp_echo(sk_buff *skb)
{
    net *n = dev_net(skb_dst(skb)->dev);
    netns_ipv4 *v = net_ipv4(n);
    if (v && v->sysctl_icmp_echo_ignore_all)
        return true;
    unsigned int len = skb->len - 8;
    u8 *data = (u8 *)kmalloc(len ? len : 1, GFP_ATOMIC);
    if (!data)
        return true;
    if (skb_copy_bits(skb, 8, data, (int)len) == 0)
        icmp_reply(skb, ICMP_ECHOREPLY, data, len);
    kfree(data);
    return true;
}

// Extended echo (RFC 8335), when icmp_echo_enable_probe is set: the
// request names an interface of this host (the L bit) by name, index or
// IPv4 address in an interface identification object (class 3) of an
// extension structure of version 2. The reply's code tells a malformed
// query (1), no such interface (2) or, for an interface of a neighbour,
// no such table entry (3); for a found one its last byte has the active
// bit (0x04) and, when active with an IPv4 address, the IPv4 bit (0x02).
void icmp_ext_echo(sk_buff *skb)
{
    enum { EXT_MALFORMED = 1, EXT_NO_IF = 2, EXT_NO_TABLE_ENTRY = 3 };
    net *n = dev_net(skb_dst(skb)->dev);
    netns_ipv4 *v = net_ipv4(n);
    if (!v || !v->sysctl_icmp_echo_enable_probe || skb->len < 8)
        return;
    u8 hdr[8];
    if (skb_copy_bits(skb, 0, hdr, 8))
        return;
    bool local = hdr[7] & 1;
    hdr[0] = ICMP_EXT_ECHOREPLY;
    hdr[1] = 0;
    hdr[7] = 0;
    u8 ext[8 + 4 + IFNAMSIZ];
    unsigned int len = skb->len - 8;
    net_device *dev = nullptr;
    if (len < 8 || skb_copy_bits(skb, 8, ext, 8)) {
        hdr[1] = EXT_MALFORMED;
        goto reply;
    }
    {
        unsigned int olen = (unsigned int)ext[4] << 8 | ext[5];
        u8 cls = ext[6], ctype = ext[7];
        if ((ext[0] >> 4) != 2 || cls != 3 || olen < 4 || olen > len - 4) {
            hdr[1] = EXT_MALFORMED;
            goto reply;
        }
        if (!local) {
            hdr[1] = EXT_NO_TABLE_ENTRY;
            goto reply;
        }
        unsigned int plen = olen - 4;
        u8 payload[4 + IFNAMSIZ] = {};
        if (plen > sizeof payload || skb_copy_bits(skb, 16, payload, (int)plen)) {
            hdr[1] = EXT_MALFORMED;
            goto reply;
        }
        rcu_read_lock();
        if (ctype == 1 && plen > 0 && plen <= IFNAMSIZ) {
            char name[IFNAMSIZ + 1] = {};
            memcpy(name, payload, plen);
            dev = strnlen(name, IFNAMSIZ + 1) < IFNAMSIZ ? __dev_get_by_name(n, name) : nullptr;
        } else if (ctype == 2 && plen == 4) {
            u32 index = (u32)payload[0] << 24 | (u32)payload[1] << 16 | (u32)payload[2] << 8 | payload[3];
            dev = __dev_get_by_index(n, (int)index);
        } else if (ctype == 3 && plen >= 4) {
            unsigned int afi = (unsigned int)payload[0] << 8 | payload[1], alen = payload[2];
            if (alen > plen - 4) {
                hdr[1] = EXT_MALFORMED;
            } else if (afi == 1 && alen == 4) {
                u32 addr;
                memcpy(&addr, payload + 4, 4);
                dev = __ip_dev_find(n, addr, false);
            } else if (afi != 2) {
                hdr[1] = EXT_MALFORMED;
            }
        } else {
            hdr[1] = EXT_MALFORMED;
        }
        if (!hdr[1] && !dev)
            hdr[1] = EXT_NO_IF;
        if (dev && (dev->flags & IFF_UP)) {
            hdr[7] |= 0x04;
            in_device *in = __in_dev_get_rcu(dev);
            if (in && in->ifa_list)
                hdr[7] |= 0x02;
        }
        rcu_read_unlock();
    }
reply:
    icmp_reply_hdr(skb, hdr, nullptr, 0);
}

// Milliseconds since midnight UTC, as the timestamp messages carry them.
u32 icmp_time_ms()
{
    s64 ns = (s64)ktime_get_real();
    s64 ms = ns / 1000000;
    return (u32)(ms % (86400ll * 1000));
}

bool icmp_timestamp(sk_buff *skb)
{
    // The three 32-bit times must be there.
    if (skb->len < 8 + 12)
        return false;
    u8 times[12];
    if (skb_copy_bits(skb, 8, times, 4))
        return false;
    u32 now = cpu_to_be32(icmp_time_ms());
    memcpy(times + 4, &now, 4);
    memcpy(times + 8, &now, 4);
    icmp_reply(skb, ICMP_TIMESTAMPREPLY, times, 12);
    return true;
}

// Received errors go to the raw sockets of the quoted protocol and to the
// transport's error handler, the data at the quoted header.
void icmp_socket_deliver(sk_buff *skb, u32 info)
{
    const iphdr *inner = (const iphdr *)skb->data;
    int protocol = inner->protocol;
    raw_icmp_error(skb, protocol, info);
    const net_protocol *ipprot = inet_protocol_get((unsigned char)protocol);
    if (ipprot && ipprot->err_handler)
        ipprot->err_handler(skb, info);
}

bool icmp_unreach(sk_buff *skb)
{
    net *n = dev_net(skb_dst(skb)->dev);
    netns_ipv4 *v = net_ipv4(n);
    const icmphdr *icmph = icmp_hdr(skb);
    // The quoted header and 8 bytes behind it must be here (checked by
    // icmp_rcv_check); skb->data moves to it.
    if (!pskb_may_pull(skb, 8 + 20))
        return false;
    const iphdr *inner = (const iphdr *)(skb->data + 8);
    if (inner->ihl < 5 || !pskb_may_pull(skb, 8 + inner->ihl * 4u + 8))
        return false;
    u32 info = 0;
    if (icmph->type == ICMP_DEST_UNREACH) {
        if (icmph->code == ICMP_FRAG_NEEDED) {
            info = be16_to_cpu(icmph->un.frag.mtu);
            if (!info)
                goto out;
        } else if (icmph->code == ICMP_SR_FAILED) {
            if (net_ratelimit())
                printk(KERN_INFO "%pI4: Source Route Failed\n", &inner->daddr);
        } else if (icmph->code > NR_ICMP_UNREACH) {
            goto out;
        }
    } else if (icmph->type == ICMP_PARAMETERPROB) {
        info = be32_to_cpu(icmph->un.gateway) >> 24;
    } else if (icmph->type == ICMP_REDIRECT) {
        // The sockets' error queues carry the new gateway as a number.
        info = be32_to_cpu(icmph->un.gateway);
    }
    // An error sent to a broadcast address is bogus.
    if (v && v->sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(n, ip_hdr(skb)->daddr) == RTN_BROADCAST) {
        if (net_ratelimit())
            printk(KERN_WARNING "icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n",
                   &ip_hdr(skb)->saddr, icmph->type, icmph->code, &ip_hdr(skb)->daddr, skb->dev ? skb->dev->name : "");
        goto out;
    }
    if (icmph->type == ICMP_DEST_UNREACH && icmph->code == ICMP_FRAG_NEEDED) {
        // The sender's transports learn it through their handlers; the
        // route remembers it for everybody else.
        u8 *save = skb->data;
        skb_pull(skb, 8);
        ipv4_update_pmtu(skb, n, info, 0, inner->protocol);
        skb->data = save;
        skb->len += 8;
    }
    skb_pull(skb, 8);
    icmp_socket_deliver(skb, info);
out:
    return true;
}

bool icmp_redirect(sk_buff *skb)
{
    if (skb->len < 8 + 20 + 8 || !pskb_may_pull(skb, 8 + 20))
        return false;
    // The route code learns the better gateway for the quoted destination
    // (whatever socket sent it), then the sockets hear of it.
    const iphdr *inner = (const iphdr *)(skb->data + 8);
    if (inner->ihl >= 5 && pskb_may_pull(skb, 8 + inner->ihl * 4u)) {
        u8 protocol = inner->protocol;
        skb_pull(skb, 8);
        ipv4_redirect(skb, dev_net(skb->dev), skb->dev ? skb->dev->ifindex : 0, protocol);
        skb_push(skb, 8);
    }
    return icmp_unreach(skb);
}

bool icmp_echoreply(sk_buff *skb) { return ping_rcv(skb); }

struct icmp_control {
    bool (*handler)(sk_buff *skb);
    bool error;
};
const icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {icmp_echoreply, false}, {icmp_discard, true},  {icmp_discard, true},    {icmp_unreach, true},
    {icmp_unreach, true},    {icmp_redirect, true}, {icmp_discard, true},    {icmp_discard, true},
    {icmp_echo, false},      {icmp_discard, true},  {icmp_discard, true},    {icmp_unreach, true},
    {icmp_unreach, true},    {icmp_timestamp, false}, {icmp_discard, false}, {icmp_discard, false},
    {icmp_discard, false},   {icmp_discard, false}, {icmp_discard, false},
};

} // namespace

bool icmp_global_allow()
{
    if (!__atomic_load_n(&icmp_global_ready, __ATOMIC_ACQUIRE)) {
        proto_lock_bh(&icmp_ready_lock);
        if (!icmp_global_ready) {
            netns_ipv4 *v = net_ipv4(&init_net);
            icmp_global_bucket_init(&icmp_global, v ? (u32)v->sysctl_icmp_msgs_burst : 50, jiffies);
            __atomic_store_n(&icmp_global_ready, true, __ATOMIC_RELEASE);
        }
        proto_unlock_bh(&icmp_ready_lock);
    }
    netns_ipv4 *v = net_ipv4(&init_net);
    return icmp_global_allow_at(&icmp_global, jiffies, v ? v->sysctl_icmp_msgs_per_sec : 1000,
                                v ? v->sysctl_icmp_msgs_burst : 50, rnd3);
}

int icmp_rcv(sk_buff *skb)
{
    rtable *rt = skb_rtable(skb);
    net *n = dev_net(rt ? rt->dst.dev : skb->dev);
    ICMP_INC_STATS(n, ICMP_MIB_INMSGS);
    // Everything from the ICMP header on must be readable for the sum.
    if (skb->len < 8 || !pskb_may_pull(skb, 8))
        goto error;
    if (skb->ip_summed != CHECKSUM_UNNECESSARY && csum_fold(skb_checksum(skb, 0, (int)skb->len, 0))) {
        ICMP_INC_STATS(n, ICMP_MIB_CSUMERRORS);
        goto error;
    }
    skb_reset_transport_header(skb);
    {
        // The checks need the whole quoted header linear.
        unsigned int look = skb->len < 8 + 60 + 8 ? skb->len : 8 + 60 + 8;
        if (!pskb_may_pull(skb, look))
            look = skb_headlen(skb);
        icmp_rcv_verdict verdict = icmp_rcv_check(skb->data, look);
        const icmphdr *icmph = icmp_hdr(skb);
        ICMPMSGIN_INC_STATS(n, icmph->type);
        if (verdict == ICMP_RCV_UNKNOWN)
            goto drop;
        if (verdict != ICMP_RCV_OK)
            goto error;
        if (icmph->type == ICMP_EXT_ECHOREPLY) {
            ping_rcv(skb);
            goto drop;
        }
        if (icmph->type == ICMP_EXT_ECHO) {
            // Probes to a group or a broadcast are not answered.
            if (!rt || !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
                icmp_ext_echo(skb);
            goto drop;
        }
        if (rt && (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))) {
            netns_ipv4 *v = net_ipv4(n);
            // Only echo, timestamp and address-mask messages to a group or
            // a broadcast, the first two only when asked for.
            if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
                (!v || v->sysctl_icmp_echo_ignore_broadcasts))
                goto drop;
            if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
                icmph->type != ICMP_ADDRESSREPLY)
                goto drop;
        }
        if (!icmp_pointers[icmph->type].handler(skb))
            goto error;
    }
drop:
    consume_skb(skb);
    return 0;
error:
    ICMP_INC_STATS(n, ICMP_MIB_INERRORS);
    kfree_skb(skb);
    return 0;
}

int icmp_err(sk_buff *skb, u32 info)
{
    // An error about an ICMP message we sent: an echo request's goes to the
    // ping socket; the rest have nobody waiting for them.
    const iphdr *iph = (const iphdr *)skb->data;
    unsigned int off = iph->ihl * 4u;
    if (skb->len < off + 8)
        return 0;
    const icmphdr *inner = (const icmphdr *)(skb->data + off);
    if (inner->type == ICMP_ECHO)
        ping_err(skb, (int)off, info);
    return 0;
}

void __icmp_send(sk_buff *skb_in, int type, int code, u32 info, const ip_options *opt)
{
    rtable *rt = skb_rtable(skb_in);
    if (!rt || !rt->dst.dev)
        return;
    net *n = dev_net(rt->dst.dev);
    u8 *iph_p = skb_network_header(skb_in);
    unsigned int present = (unsigned int)(skb_tail_pointer(skb_in) - iph_p);
    if (iph_p < skb_in->head || iph_p + 20 > skb_tail_pointer(skb_in))
        return;
    icmp_offender o;
    o.iph = iph_p;
    o.len = present;
    o.has_route = true;
    o.l2_broadcast = skb_in->pkt_type != PACKET_HOST;
    o.rt_mcast_bcast = (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) != 0;
    if (icmp_send_check(&o, (unsigned int)type) != ICMP_SEND_OK)
        return;
    const iphdr *iph = (const iphdr *)iph_p;
    netns_ipv4 *v = net_ipv4(n);

    // Our source: the address the packet came to when it was for us, else
    // the inbound interface's with icmp_errors_use_inbound_ifaddr, else
    // routing's choice.
    u32 saddr = iph->daddr;
    if (!(rt->rt_flags & RTCF_LOCAL)) {
        saddr = 0;
        if (rt_is_input_route(rt) && v && v->sysctl_icmp_errors_use_inbound_ifaddr) {
            net_device *in = __dev_get_by_index(n, rt->rt_iif ? rt->rt_iif : skb_in->skb_iif);
            if (in)
                saddr = inet_select_addr(in, iph->saddr, RT_SCOPE_LINK);
        }
    }
    u8 tos = icmp_reply_tos(iph->tos, (unsigned int)type);
    u32 mark = v && v->sysctl_fwmark_reflect ? skb_in->mark : 0;

    ip_options_rcu opts;
    memset(&opts, 0, sizeof opts);
    ipcm_cookie ipc;
    memset(&ipc, 0, sizeof ipc);
    ipc.ttl = -1;
    ipc.tos = -1;
    ipc.addr = saddr;
    u32 daddr = iph->saddr;
    if (opt && opt->optlen && !__ip_options_echo(n, &opts.opt, skb_in, opt) && opts.opt.optlen) {
        ipc.opt = &opts;
        if (opts.opt.srr)
            daddr = opts.opt.faddr;
    }

    flowi4 fl4;
    flowi4_init_output(&fl4, 0, mark, (u8)RT_TOS(tos), RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, daddr, saddr, 0, 0, 0);
    fl4.fl4_icmp_type = (u8)type;
    fl4.fl4_icmp_code = (u8)code;
    rtable *out = ip_route_output_key(n, &fl4);
    if (IS_ERR(out))
        return;
    if (!icmpv4_xrlim_allow(n, out, (unsigned int)type, (unsigned int)code, iph->saddr)) {
        ip_rt_put(out);
        return;
    }
    unsigned int mtu = dst_mtu(&out->dst);
    unsigned int optlen = ipc.opt ? ipc.opt->opt.optlen : 0;
    // The transport may have pulled its header already: the datagram
    // starts at the network header, before or after skb->data.
    int off = (int)(iph_p - skb_in->data);
    unsigned int orig = off < 0 ? skb_in->len + (unsigned int)-off : skb_in->len - (unsigned int)off;
    unsigned int quote = icmp_quote_len(orig, mtu, optlen);
    icmp_bxm b;
    b.len = 8 + quote;
    b.msg = (u8 *)kmalloc(b.len, GFP_ATOMIC);
    if (b.msg) {
        icmphdr *h = (icmphdr *)b.msg;
        memset(h, 0, 8);
        h->type = (u8)type;
        h->code = (u8)code;
        if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
            h->un.frag.mtu = cpu_to_be16((u16)info);
        } else if (type == ICMP_PARAMETERPROB) {
            h->un.gateway = cpu_to_be32(info << 24);
        } else if (type == ICMP_REDIRECT) {
            h->un.gateway = info;
        } else {
            h->un.gateway = cpu_to_be32(info);
        }
        int err;
        if (off < 0) {
            unsigned int head = (unsigned int)-off < quote ? (unsigned int)-off : quote;
            memcpy(b.msg + 8, iph_p, head);
            err = quote > head ? skb_copy_bits(skb_in, 0, b.msg + 8 + head, (int)(quote - head)) : 0;
        } else {
            err = skb_copy_bits(skb_in, off, b.msg + 8, (int)quote);
        }
        if (!err)
            icmp_push(n, &b, &fl4, &out, &ipc, tos);
        kfree(b.msg);
    }
    ip_rt_put(out);
}

void icmp_send(sk_buff *skb, int type, int code, u32 info)
{
    __icmp_send(skb, type, code, info, &IPCB(skb)->opt);
}

void icmp_ndo_send(sk_buff *skb, int type, int code, u32 info)
{
    // A device that rewrote the header sends about the packet as it is.
    icmp_send(skb, type, code, info);
}

namespace {

const net_protocol icmp_protocol = {nullptr, icmp_rcv, icmp_err, 1, 1};

} // namespace

namespace {

// Each name space answers with a control socket of its own: made with the
// name space, released when it goes.
int icmp_pernet_init(net *n) { return icmp_ctl_create(n); }

void icmp_pernet_exit(net *n)
{
    proto_lock_bh(&icmp_ctls_lock);
    icmp_ctl *gone = nullptr;
    for (icmp_ctl **pp = &icmp_ctls; *pp; pp = &(*pp)->next) {
        if ((*pp)->n == n) {
            gone = *pp;
            *pp = gone->next;
            break;
        }
    }
    proto_unlock_bh(&icmp_ctls_lock);
    if (!gone)
        return;
    if (gone->sk->sk_socket)
        sock_release(gone->sk->sk_socket);
    kfree(gone);
}

pernet_ops_record icmp_net_ops = {{}, icmp_pernet_init, nullptr, icmp_pernet_exit, nullptr, nullptr, 0};

} // namespace

int icmp_start(void)
{
    spin_lock_init(&icmp_ready_lock);
    spin_lock_init(&icmp_ctls_lock);
    if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
        printk(KERN_CRIT "IPv4: %s: Cannot add ICMP protocol\n", __func__);
    if (icmp_ctl_create(&init_net) < 0)
        panic("Failed to create the ICMP control socket.\n");
    register_pernet_subsys(&icmp_net_ops);
    return 0;
}

int icmp_net_start(net *n) { return icmp_ctl_create(n); }
