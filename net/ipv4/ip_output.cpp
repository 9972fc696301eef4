// IPv4 transmit: finishing and sending local datagrams through the
// local-out and post-routing hooks, the neighbour layer, fragmentation to
// the path MTU, the socket transmit of the transports, replies with
// explicit addresses, and corked datagrams built piece by piece.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/net/arp.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/netfilter.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>
#include <uapi/kavro/if_ether.h>
#include <uapi/kavro/socket.h>
#include <string.h>

#include "ipv4_internal.h"

// Turns payload into finished IPv4 datagrams and hands them to the neighbour layer. Connected
// senders enter at __ip_queue_xmit and senders with explicit addresses at ip_build_and_send_pkt;
// corked ones gather pieces on a queue, which __ip_make_skb joins. These paths meet in
// ip_local_out, which sets length and checksum and passes the local-out hook before the route's
// output runs. ip_output and ip_mc_output go on through the post-routing hook to ip_finish_output,
// which cuts what exceeds the MTU. The cork owns its route reference and option copy until a
// datagram is built or the queue is flushed.
void ip_send_check(iphdr *iph)
{
    // The checksum field lies inside the bytes being summed, so it must be zero first; a stale
    // value would be added into the new sum.
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}

namespace {

// Link-layer headroom rounded up to a multiple of 16: a header length of 14 with no extra headroom
// gives (14 + 15) & ~15 = 16, and 20 gives 32. Without a device the result is 0.
unsigned int ll_reserved_space(const net_device *dev)
{
    unsigned int h = dev ? (unsigned int)dev->hard_header_len + dev->needed_headroom : 0;
    return (h + 15u) & ~15u;
}

int ip_finish_output2(net *n, sock *sk, sk_buff *skb)
{
    (void)sk;
    rtable *rt = skb_rtable(skb);
    net_device *dev = rt->dst.dev;
    if (rt->rt_type == RTN_MULTICAST)
        IP_UPD_PO_STATS(n, IPSTATS_MIB_OUTMCASTPKTS, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        IP_UPD_PO_STATS(n, IPSTATS_MIB_OUTBCASTPKTS, skb->len);
    unsigned int hh_len = ll_reserved_space(dev);
    // The link header is pushed in front of the IP header later, so short headroom means growing
    // the buffer now. Growing may move the data, which is why the destination below is read
    // through a fresh ip_hdr call.
    if (skb_headroom(skb) < hh_len && pskb_expand_head(skb, (int)hh_len, 0, GFP_ATOMIC)) {
        IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    u32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    int err = ipv4_neigh_output(dev, nexthop, skb);
    // Positive results are folded into 0. ip_do_fragment stops at any non-zero result of its
    // output function, so a positive code passed up here would abandon the remaining fragments.
    return err > 0 ? 0 : err;
}

int ip_finish_output(net *n, sock *sk, sk_buff *skb)
{
    unsigned int mtu = sk && ip_sk_use_pmtu(sk) ? dst_mtu(skb_dst(skb)) : dst_mtu(skb_dst(skb));
    // A socket that does not use the path MTU is measured against the device's own MTU, so a
    // smaller learned path value does not cause cutting here.
    if (sk && !ip_sk_use_pmtu(sk) && skb_dst(skb)->dev)
        mtu = skb_dst(skb)->dev->mtu;
    // GSO packets pass whole although they are longer than the MTU, because they are split into
    // segments further down.
    if (skb->len > mtu && !skb_is_gso(skb))
        return ip_fragment(n, sk, skb, mtu, ip_finish_output2);
    return ip_finish_output2(n, sk, skb);
}

int ip_post_routing(net *n, sock *sk, sk_buff *skb)
{
    if (IPCB(skb)->flags & IPSKB_REROUTED)
        return ip_finish_output(n, sk, skb);
    return nf_hook_ipv4(NF_INET_POST_ROUTING, n, sk, skb, nullptr, skb_dst(skb)->dev, ip_finish_output);
}

} // namespace

// Finishes the header and runs the local-out hook. A return of 1 is a request, not an error: the
// caller must still run dst_output. Any other value means the hook path took over the skb.
int __ip_local_out(net *n, sock *sk, sk_buff *skb)
{
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16((u16)skb->len);
    ip_send_check(iph);
    skb->protocol = cpu_to_be16(ETH_P_IP);
    netns_nf *nf = nf_net_hooks(n);
    if (nf && __atomic_load_n(&nf->hooks_ipv4[NF_INET_LOCAL_OUT], __ATOMIC_ACQUIRE)) {
        int ret = nf_hook_ipv4(NF_INET_LOCAL_OUT, n, sk, skb, nullptr, skb_dst(skb)->dev, dst_output);
        // The hook ran the output itself.
        return ret == 1 ? 0 : ret;
    }
    return 1;
}

// Runs dst_output only on the 1 from __ip_local_out, which has already turned a hook result of 1
// into 0, so a packet the hook path sent is not transmitted twice.
int ip_local_out(net *n, sock *sk, sk_buff *skb)
{
    int err = __ip_local_out(n, sk, skb);
    if (err == 1)
        err = dst_output(n, sk, skb);
    return err;
}

int ip_output(net *n, sock *sk, sk_buff *skb)
{
    net_device *dev = skb_dst(skb)->dev;
    IP_UPD_PO_STATS(n, IPSTATS_MIB_OUTPKTS, skb->len);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return ip_post_routing(n, sk, skb);
}

int ip_mc_output(net *n, sock *sk, sk_buff *skb)
{
    rtable *rt = skb_rtable(skb);
    net_device *dev = rt->dst.dev;
    IP_UPD_PO_STATS(n, IPSTATS_MIB_OUTPKTS, skb->len);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    // Local listeners get a copy of multicast (unless the socket turned
    // looping off) and of broadcast datagrams.
    bool loop = (rt->rt_flags & RTCF_BROADCAST) ||
                ((rt->rt_flags & RTCF_MULTICAST) && (!sk || inet_sk(sk)->mc_loop));
    // On a loopback device no extra copy is made, since the transmitted datagram itself comes back
    // to the local listeners.
    if (loop && !(dev->flags & IFF_LOOPBACK)) {
        sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
        // If cloning fails, only the local listeners miss the datagram; the transmission goes on.
        if (copy) {
            skb_dst_drop(copy);
            dev_loopback_xmit(n, sk, copy);
        }
    }
    // TTL 0 confines multicast to this host. The looped copy has been handed over above, so the
    // original ends here; testing earlier would cost the local listeners their copy.
    if (ip_hdr(skb)->ttl == 0 && (rt->rt_flags & RTCF_MULTICAST)) {
        kfree_skb(skb);
        return 0;
    }
    return ip_post_routing(n, sk, skb);
}

// ---------------------------------------------------------------------------
// Fragmentation.

namespace {

// Copies the IP metadata of the original to a fragment.
void ip_copy_metadata(sk_buff *to, sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    to->skb_iif = from->skb_iif;
    to->mark = from->mark;
    to->dev = from->dev;
    to->tstamp = from->tstamp;
    skb_dst_drop(to);
    skb_dst_copy(to, from);
    // The control block goes along too, so IPCB flags, option length and frag_max_size are the
    // same in the fragment as in the original.
    memcpy(to->cb, from->cb, sizeof to->cb);
}

} // namespace

// Decides whether cutting is allowed: DF, or a recorded frag_max_size above this MTU, forbids it.
// The sender then gets an ICMP message carrying the MTU, and the skb is freed here, so the caller
// must not touch it after an error.
int ip_fragment(net *n, sock *sk, sk_buff *skb, unsigned int mtu, int (*output)(net *, sock *, sk_buff *))
{
    iphdr *iph = ip_hdr(skb);
    if ((iph->frag_off & cpu_to_be16(IP_DF)) || (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)) {
        IP_INC_STATS(n, IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, mtu);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    return ip_do_fragment(n, sk, skb, output);
}

// Cuts skb into fragments and passes each to output, which takes ownership of it. The original is
// consumed on every path, success or failure. A non-zero output result ends the loop, and
// fragments already sent are not called back.
int ip_do_fragment(net *n, sock *sk, sk_buff *skb, int (*output)(net *, sock *, sk_buff *))
{
    rtable *rt = skb_rtable(skb);
    unsigned int mtu = sk && !ip_sk_use_pmtu(sk) && rt->dst.dev ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
    if (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size < mtu)
        mtu = IPCB(skb)->frag_max_size;
    // Linearising may move the data, so the header pointer is taken only afterwards.
    if (ip_skb_linearize(skb)) {
        IP_INC_STATS(n, IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -ENOMEM;
    }
    iphdr *iph = ip_hdr(skb);
    unsigned int hlen = iph->ihl * 4u;
    // Fragment offsets count units of eight bytes, so at least one unit must fit behind the
    // header. Without this test a tiny MTU would make room 0 and the loop would never advance.
    if (mtu < hlen + 8) {
        IP_INC_STATS(n, IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EINVAL;
    }
    // Payload per fragment: what fits behind the header, in eights.
    unsigned int room = (mtu - hlen) & ~7u;
    unsigned int left = skb->len - hlen;
    unsigned int ptr = hlen;
    // The skb can itself be a fragment. Its own offset is the starting point, and its MF bit is
    // kept on the last piece, so the new pieces fall into the right place of the whole datagram.
    unsigned int offset = (be16_to_cpu(iph->frag_off) & IP_OFFSET) << 3;
    bool more_after = be16_to_cpu(iph->frag_off) & IP_MF;
    unsigned int ll_rs = ll_reserved_space(rt->dst.dev);
    int err = 0;
    bool first = true;
    // ihl has four bits, so a header is at most 15 * 4 = 60 bytes.
    u8 firsthdr[60];
    memcpy(firsthdr, iph, hlen);
    // Later fragments carry only the options marked for copying.
    sk_buff *hdrsrc = skb;
    // With room 1480, a payload of 4000 bytes becomes pieces of 1480, 1480 and 1040 bytes with
    // offset fields 0, 185 and 370; MF is set on the first two.
    while (left > 0) {
        unsigned int len = left > room ? room : left;
        unsigned int this_hlen = hlen;
        sk_buff *frag = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC);
        if (!frag) {
            err = -ENOMEM;
            break;
        }
        ip_copy_metadata(frag, skb);
        skb_reserve(frag, (int)ll_rs);
        skb_put(frag, len + this_hlen);
        skb_reset_network_header(frag);
        frag->transport_header = (u16)(frag->network_header + this_hlen);
        // Starting from the original's header gives all fragments the same identification, by
        // which the receiver joins them. Offset, length and checksum are then rewritten.
        memcpy(skb_network_header(frag), first ? firsthdr : skb_network_header(hdrsrc), this_hlen);
        if (skb_copy_bits(skb, (int)ptr, skb_transport_header(frag), (int)len) < 0) {
            kfree_skb(frag);
            err = -EFAULT;
            break;
        }
        iphdr *fh = ip_hdr(frag);
        u16 fo = (u16)(offset >> 3);
        if (left > len || more_after)
            fo |= IP_MF;
        fh->frag_off = cpu_to_be16(fo);
        fh->tot_len = cpu_to_be16((u16)(len + this_hlen));
        ip_send_check(fh);
        if (first) {
            // Blank the non-copied options in the original's header for
            // the fragments after this one.
            ip_options_fragment(skb);
            first = false;
        }
        ptr += len;
        offset += len;
        left -= len;
        err = output(n, sk, frag);
        if (err)
            break;
        IP_INC_STATS(n, IPSTATS_MIB_FRAGCREATES);
    }
    if (!err && !left)
        IP_INC_STATS(n, IPSTATS_MIB_FRAGOKS);
    else
        IP_INC_STATS(n, IPSTATS_MIB_FRAGFAILS);
    consume_skb(skb);
    return err;
}

// ---------------------------------------------------------------------------
// Socket transmit.

namespace {

// DF chooses the source of the identification, so frag_off must be filled in before this call. A
// connected socket reserves segs values: with inet_id 100 and three segments the header gets 100
// and the next datagram 103. Other DF datagrams carry 0, since nothing has to reassemble them.
void ip_select_ident_segs(net *n, sk_buff *skb, sock *sk, int segs)
{
    iphdr *iph = ip_hdr(skb);
    if (iph->frag_off & cpu_to_be16(IP_DF)) {
        // Atomic datagrams of a connected socket use its counter.
        if (sk && inet_sk(sk)->inet_daddr) {
            inet_sock *inet = inet_sk(sk);
            iph->id = cpu_to_be16(inet->inet_id);
            inet->inet_id = (u16)(inet->inet_id + segs);
        } else {
            iph->id = 0;
        }
        return;
    }
    __ip_select_ident(n, iph, segs);
}

} // namespace

// Sends a segment for a connected socket and frees the skb on its error paths. When a route is
// already at hand nothing here fills fl4, so the caller must pass it with the addresses in place.
// A tos of 0xff means the socket's own value.
int __ip_queue_xmit(sock *sk, sk_buff *skb, flowi4 *fl4, u8 tos)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    ip_options *inet_opt = inet->inet_opt ? &inet->inet_opt->opt : nullptr;
    rtable *rt = skb_rtable(skb);
    if (!rt) {
        rt = (rtable *)__sk_dst_check(sk, 0);
        if (!rt) {
            u32 daddr = inet->inet_daddr;
            // With a source route the packet first travels to the option's first hop, so that
            // address is looked up; the final destination goes into the options below.
            if (inet_opt && inet_opt->srr)
                daddr = inet_opt->faddr;
            rt = ip_route_output_ports(n, fl4, sk, daddr, inet->inet_saddr, inet->inet_dport, inet->inet_sport,
                                       (u8)sk->sk_protocol, RT_TOS(tos == 0xff ? inet->tos : tos),
                                       inet->sk.sk_bound_dev_if);
            if (IS_ERR(rt)) {
                IP_INC_STATS(n, IPSTATS_MIB_OUTNOROUTES);
                kfree_skb(skb);
                return -EHOSTUNREACH;
            }
            sk_setup_caps(sk, &rt->dst);
        }
        // The segment holds the route of its own: it may wait in a queue
        // after the socket dropped its cached one.
        skb_dst_set(skb, dst_clone(&rt->dst));
    }
    // A strict source route demands that the first hop be a direct neighbour, which a route
    // through a gateway cannot honour.
    if (inet_opt && inet_opt->is_strictroute && rt->rt_uses_gateway) {
        IP_INC_STATS(n, IPSTATS_MIB_OUTNOROUTES);
        kfree_skb(skb);
        return -EHOSTUNREACH;
    }
    unsigned int optlen = inet_opt ? inet_opt->optlen : 0;
    skb_push(skb, (unsigned int)sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    // Header length in 32-bit words: 8 option bytes give 5 + 2 = 7, a 28-byte header. Option
    // lengths must therefore be multiples of four.
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = tos == 0xff ? inet->tos : tos;
    iph->frag_off = 0;
    if (ip_dont_fragment(sk, &rt->dst))
        iph->frag_off = cpu_to_be16(IP_DF);
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    iph->protocol = (u8)sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    if (optlen) {
        IPCB(skb)->opt.optlen = (u8)optlen;
        ip_options_build(skb, inet_opt, inet->inet_daddr, rt, 0);
    }
    // Has to follow the setting of frag_off, as the choice depends on DF. A GSO packet reserves
    // one value per segment.
    ip_select_ident_segs(n, skb, sk, skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out(n, sk, skb);
}

// Takes both addresses from the caller rather than from the socket. There is no route lookup, so
// skb must already carry its route.
int ip_build_and_send_pkt(sk_buff *skb, const sock *sk, u32 saddr, u32 daddr, ip_options_rcu *opt, u8 tos)
{
    const inet_sock *inet = inet_sk(sk);
    rtable *rt = skb_rtable(skb);
    net *n = sock_net(sk);
    unsigned int optlen = opt ? opt->opt.optlen : 0;
    skb_push(skb, (unsigned int)sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = tos;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    iph->daddr = opt && opt->opt.srr ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? cpu_to_be16(IP_DF) : 0;
    // A DF datagram gets 0 here even on a connected socket; this path does not draw on the
    // socket's counter.
    if (iph->frag_off)
        iph->id = 0;
    else
        __ip_select_ident(n, iph, 1);
    if (optlen) {
        IPCB(skb)->opt.optlen = (u8)optlen;
        ip_options_build(skb, &opt->opt, daddr, rt, 0);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out(n, (sock *)sk, skb);
}

// ---------------------------------------------------------------------------
// Corked datagrams: the pending queue holds the payload in linear pieces;
// pushing builds one datagram (cut to the MTU on the way out).

void ipcm_init_sk(ipcm_cookie *ipc, const inet_sock *inet)
{
    memset(ipc, 0, sizeof *ipc);
    // In both fields -1 stands for "not given", since 0 is a valid TOS. ip_setup_cork turns an
    // absent TTL into 0, and __ip_make_skb replaces an absent TOS with the socket's.
    ipc->ttl = -1;
    ipc->tos = -1;
    ipc->oif = inet->sk.sk_bound_dev_if;
    ipc->addr = inet->inet_saddr;
    ipc->mark = inet->sk.sk_mark;
    ipc->priority = (char)inet->sk.sk_priority;
}

// The message iterator keeps its own position, so offset is ignored and the pieces must be
// requested in order. A short copy counts as a fault.
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb)
{
    (void)offset;
    (void)odd;
    (void)skb;
    msghdr_k *msg = (msghdr_k *)from;
    return copy_from_iter(to, (size_t)len, &msg->msg_iter) == (size_t)len ? 0 : -EFAULT;
}

namespace {

// Starts a cork from the cookie and takes over the caller's route reference. On success *rtp
// becomes null, so a caller releasing its rt later does not drop the reference twice; on failure
// the route stays with the caller.
int ip_setup_cork(sock *sk, inet_cork *cork, ipcm_cookie *ipc, rtable **rtp)
{
    rtable *rt = *rtp;
    if (!rt)
        return -EFAULT;
    ip_options_rcu *opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = (ip_options *)kmalloc(sizeof(ip_options) + MAX_IPOPTLEN, GFP_KERNEL);
            if (!cork->opt)
                return -ENOBUFS;
        }
        // The copy lets the cork outlive the cookie, whose options may sit on the caller's stack,
        // as in ip_unicast_reply_send.
        memcpy(cork->opt, &opt->opt, sizeof(ip_options) + opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    cork->fragsize = ip_sk_mtu(sk, &rt->dst);
    cork->gso_size = ipc->gso_size;
    cork->dst = &rt->dst;
    *rtp = nullptr; // the cork holds the reference now
    cork->length = 0;
    cork->ttl = (u8)(ipc->ttl < 0 ? 0 : ipc->ttl);
    cork->tos = ipc->tos;
    cork->priority = ipc->priority;
    cork->mark = ipc->mark;
    return 0;
}

// Frees the option copy and drops the route. Both pointers are cleared, so releasing the same cork
// again, for example by a flush after a push, finds nothing left to give back.
void ip_cork_release(inet_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    if (cork->dst) {
        dst_release(cork->dst);
        cork->dst = nullptr;
    }
}

// Appends to queue, pieces of at most 2048 payload bytes each.
int __ip_append_data(sock *sk, sk_buff_head *queue, inet_cork *cork, ip_getfrag_t getfrag, void *from,
                     int length, int transhdrlen, unsigned int flags)
{
    const int piece = 2048;
    unsigned int optlen = cork->opt ? cork->opt->optlen : 0;
    int fragheaderlen = (int)(sizeof(iphdr) + optlen);
    // The datagram, header included, must fit the 16-bit total length. Without options at most
    // 65535 - 20 = 65515 payload bytes can be gathered, so 65000 queued plus 600 more is refused
    // before anything is copied.
    if (cork->length + length > 0xFFFF - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, cork->addr ? cork->addr : inet_sk(sk)->cork.fl.daddr,
                       inet_sk(sk)->inet_dport, cork->fragsize - (unsigned int)fragheaderlen);
        return -EMSGSIZE;
    }
    int offset = 0;
    while (length > 0) {
        sk_buff *skb = skb_peek_tail(queue);
        int room = skb ? skb_tailroom(skb) : 0;
        if (!skb || room <= 0) {
            int alloc = length > piece ? piece : length;
            int err = 0;
            skb = sock_alloc_send_pskb(sk, (unsigned long)alloc, 0, (flags & MSG_DONTWAIT) != 0, &err);
            if (!skb)
                return err ? err : -ENOBUFS;
            skb->ip_summed = CHECKSUM_NONE;
            // The transport header of the first piece is its start.
            skb->transport_header = (u16)(skb->data - skb->head);
            __skb_queue_tail(queue, skb);
            room = skb_tailroom(skb);
        }
        int copy = length < room ? length : room;
        char *to = (char *)skb_put(skb, (unsigned int)copy);
        if (getfrag(from, to, offset, copy, 0, skb) < 0) {
            // Takes back the space claimed by skb_put, so the queue again matches cork->length.
            // Bytes from earlier rounds stay queued; clearing them is left to the caller, as
            // ip_make_skb does.
            __skb_trim(skb, skb->len - (unsigned int)copy);
            return -EFAULT;
        }
        offset += copy;
        length -= copy;
        cork->length += copy;
    }
    (void)transhdrlen;
    return 0;
}

} // namespace

int ip_append_data(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipcm_cookie *ipc, rtable **rtp, unsigned int flags)
{
    inet_sock *inet = inet_sk(sk);
    (void)fl4;
    if (flags & MSG_PROBE)
        return 0;
    // Only the append that finds the queue empty sets up the cork. Later ones ignore ipc and rtp,
    // so the first call's options, TTL and route hold for the whole datagram, and a route passed
    // later stays with its caller.
    if (skb_queue_empty(&inet->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0;
    }
    return __ip_append_data(sk, &inet->sk_write_queue, &inet->cork.base, getfrag, from, length, transhdrlen,
                            flags);
}

// Joins the queued pieces into one linear datagram with its header. The queue is emptied and the
// cork released whichever way this ends; null means nothing was queued or no memory was left.
sk_buff *__ip_make_skb(sock *sk, flowi4 *fl4, sk_buff_head *queue, inet_cork *cork)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    if (skb_queue_empty(queue)) {
        ip_cork_release(cork);
        return nullptr;
    }
    rtable *rt = (rtable *)cork->dst;
    ip_options *opt = (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
    unsigned int optlen = opt ? opt->optlen : 0;
    unsigned int hh = ll_reserved_space(rt->dst.dev);
    unsigned int total = (unsigned int)cork->length;
    sk_buff *skb = alloc_skb(hh + sizeof(iphdr) + optlen + total, GFP_KERNEL);
    if (!skb) {
        skb_queue_purge(queue);
        ip_cork_release(cork);
        IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
        return nullptr;
    }
    // Reserving the link and IP header space first lets the payload be appended behind it and the
    // headers be pushed in front without moving any data.
    skb_reserve(skb, (int)(hh + sizeof(iphdr) + optlen));
    sk_buff *piece;
    while ((piece = __skb_dequeue(queue)) != nullptr) {
        skb_put_data(skb, piece->data, piece->len);
        kfree_skb(piece);
    }
    skb_reset_transport_header(skb);
    skb_push(skb, (unsigned int)sizeof(iphdr) + optlen);
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = (u8)(5 + optlen / 4);
    iph->tos = (u8)(cork->tos != -1 ? cork->tos : inet->tos);
    // DF for path-MTU discovery, unless the datagram has to be cut.
    bool df = inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
              (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst));
    iph->frag_off = df ? cpu_to_be16(IP_DF) : 0;
    // A cork TTL of 0 means none was given: multicast destinations then get the socket's multicast
    // TTL, others the unicast choice.
    iph->ttl = cork->ttl ? cork->ttl
                         : (ipv4_is_multicast(fl4->daddr) ? inet->mc_ttl : (u8)ip_select_ttl(inet, &rt->dst));
    iph->protocol = (u8)sk->sk_protocol;
    iph->saddr = fl4->saddr;
    iph->daddr = fl4->daddr;
    memset(IPCB(skb), 0, sizeof(inet_skb_parm));
    if (opt) {
        IPCB(skb)->opt.optlen = (u8)optlen;
        ip_options_build(skb, opt, cork->addr, rt, 0);
    }
    ip_select_ident_segs(n, skb, sk, 1);
    skb->priority = cork->priority ? (u32)cork->priority : sk->sk_priority;
    skb->mark = cork->mark;
    // Charges the datagram to the socket and records it as skb->sk, which ip_send_skb passes down.
    skb_set_owner_w(skb, sk);
    // The datagram takes the cork's route reference.
    skb_dst_set(skb, cork->dst);
    // Left in place, this pointer would make ip_cork_release drop the reference the skb now relies
    // on.
    cork->dst = nullptr;
    ip_cork_release(cork);
    return skb;
}

// Positive transmit codes never reach the caller: NET_XMIT_CN is treated as success, others become
// -ENOBUFS.
int ip_send_skb(net *n, sk_buff *skb)
{
    int err = ip_local_out(n, skb->sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

int ip_push_pending_frames(sock *sk, flowi4 *fl4)
{
    inet_sock *inet = inet_sk(sk);
    sk_buff *skb = __ip_make_skb(sk, fl4, &inet->sk_write_queue, &inet->cork.base);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

// Abandons a datagram under construction, so the next append finds an empty queue and sets up a
// new cork.
void ip_flush_pending_frames(sock *sk)
{
    inet_sock *inet = inet_sk(sk);
    skb_queue_purge(&inet->sk_write_queue);
    ip_cork_release(&inet->cork.base);
}

// Builds a datagram in one call on a queue of its own and the caller's cork, leaving the socket's
// pending data alone. The result is a datagram, an ERR_PTR, or null for a probe or when
// __ip_make_skb returns none; callers must tell the three apart.
sk_buff *ip_make_skb(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                     ipcm_cookie *ipc, rtable **rtp, inet_cork *cork, unsigned int flags)
{
    if (flags & MSG_PROBE)
        return nullptr;
    sk_buff_head queue;
    skb_queue_head_init(&queue);
    // The caller's cork may hold leftovers. ip_setup_cork writes into any non-null opt, so a stale
    // pointer must be cleared first.
    cork->flags = 0;
    cork->addr = 0;
    cork->opt = nullptr;
    cork->dst = nullptr;
    int err = ip_setup_cork(sk, cork, ipc, rtp);
    if (err)
        return (sk_buff *)ERR_PTR(err);
    err = __ip_append_data(sk, &queue, cork, getfrag, from, length, transhdrlen, flags);
    if (err) {
        skb_queue_purge(&queue);
        ip_cork_release(cork);
        return (sk_buff *)ERR_PTR(err);
    }
    return __ip_make_skb(sk, fl4, &queue, cork);
}

// ---------------------------------------------------------------------------
// Replies without a socket of their own.

namespace {
// Serialises the corking of the control sockets' replies. They are sent
// from softirq context (a reset for a segment nobody takes) as well as from
// a task (a time-wait ACK from a socket's backlog at release), so the lock
// spins with bottom halves off: a sleeping socket lock would be taken in
// softirq context, and a softirq run at the transmit's bottom-half enable
// could try it again in the task that holds it.
DEFINE_SPINLOCK(reply_lock);
} // namespace

// Answers the packet in skb through a control socket, with daddr as the peer. Received options are
// echoed, and a source route among them changes the address that is looked up. If echoing or
// routing fails, no reply is sent and the caller is not told.
void ip_unicast_reply_send(sock *ctl_sk, sk_buff *skb, const ip_options *sopt, u32 daddr, u32 saddr,
                           const ip_reply_arg *arg)
{
    net *n = sock_net(ctl_sk);
    ip_options_rcu replyopts;
    memset(&replyopts, 0, sizeof replyopts);
    if (sopt && sopt->optlen && __ip_options_echo(n, &replyopts.opt, skb, sopt))
        return;
    u32 dst = daddr;
    if (replyopts.opt.optlen && replyopts.opt.srr)
        dst = replyopts.opt.faddr;
    flowi4 fl4;
    flowi4_init_output(&fl4, arg->bound_dev_if, 0, RT_TOS(arg->tos), RT_SCOPE_UNIVERSE, ip_hdr(skb)->protocol, 0,
                       dst, saddr, 0, 0, arg->uid);
    rtable *rt = ip_route_output_key(n, &fl4);
    if (IS_ERR(rt))
        return;
    inet_sock *inet = inet_sk(ctl_sk);
    ipcm_cookie ipc;
    ipcm_init_sk(&ipc, inet);
    ipc.addr = daddr;
    ipc.opt = replyopts.opt.optlen ? &replyopts : nullptr;
    ipc.oif = arg->bound_dev_if;
    struct reply_src {
        const ip_reply_arg *arg;
    } src = {arg};
    auto getfrag = [](void *from, char *to, int offset, int len, int, sk_buff *) -> int {
        const ip_reply_arg *a = ((reply_src *)from)->arg;
        // This source keeps no position, unlike the message iterator, so offset selects the bytes.
        memcpy(to, (const u8 *)a->data + offset, (size_t)len);
        return 0;
    };
    local_bh_disable();
    spin_lock(&reply_lock);
    // Written under the lock because the control socket is shared; __ip_make_skb falls back to
    // this TOS, as the cookie gives none.
    inet->tos = arg->tos;
    int err = ip_append_data(ctl_sk, &fl4, getfrag, &src, (int)arg->len, 0, &ipc, &rt, MSG_DONTWAIT);
    if (!err) {
        // Complete the transport checksum over the pseudo header.
        sk_buff *tail = skb_peek(&inet->sk_write_queue);
        if (tail && arg->csumoffset >= 0) {
            wsum csum = csum_partial(tail->data, (int)tail->len, 0);
            // csumoffset counts 16-bit units: 8 addresses byte 16, where a TCP header keeps its
            // checksum. A negative value skips this step.
            u16 *slot = (u16 *)(void *)(tail->data + arg->csumoffset * 2);
            *slot = csum_tcpudp_magic(fl4.saddr, fl4.daddr, arg->len, ip_hdr(skb)->protocol, csum);
        }
        ip_push_pending_frames(ctl_sk, &fl4);
    } else {
        ip_flush_pending_frames(ctl_sk);
    }
    spin_unlock(&reply_lock);
    local_bh_enable();
    // Still set only if the cork never took the route; a successful ip_setup_cork has cleared rt.
    ip_rt_put(rt);
}
