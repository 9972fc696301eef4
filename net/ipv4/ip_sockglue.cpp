// The IP-level socket options (level 0) of inet sockets, the send-side and
// receive-side control messages, the error queue (IP_RECVERR) and the list
// of raw sockets that take packets with the Router Alert option.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/mutex.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/netdevice.h>
#include <kavro/rcupdate.h>
#include <kavro/scm.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/socket.h>
#include <string.h>

#include "ipv4_internal.h"

// Translates between the IP-level options and control messages of user programs and the inet_sock
// fields that the transmit and receive paths read. ip_setsockopt and ip_getsockopt move data
// across the user boundary through a kernel buffer; do_ip_setsockopt and do_ip_getsockopt do the
// work, mostly under the socket lock. ip_cmsg_send fills a cookie for one send, while
// ip_cmsg_recv_offset reports what cmsg_flags asks for. Errors are queued as packets on
// sk_error_queue and fetched by ip_recv_error. Router Alert sockets sit on one global list,
// changed under a mutex and walked under RCU.
int rt_tos2priority(u8 tos)
{
    static const u8 prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
    // Four TOS bits are kept and the lowest is dropped, so the index stays within 0 to 15; 0x10
    // and 0x11 both give index 8.
    return prio[IPTOS_TOS(tos) >> 1];
}

// ---------------------------------------------------------------------------
// Router Alert sockets.

namespace {

struct ip_ra_chain {
    ip_ra_chain *next;
    // A counted reference, taken on insertion and dropped after removal, so the socket cannot
    // vanish while it is listed.
    sock *sk;
    rcu_head rcu;
};
ip_ra_chain *ra_chain;
DEFINE_MUTEX(ra_mutex);

// Sockets that asked for the checksum control message.
int ipv4_checksum_users;

} // namespace

// Adds the socket to the Router Alert list or removes it. Adding twice gives -EADDRINUSE, while
// removing an unlisted socket succeeds. Sockets of protocol IPPROTO_RAW are refused along with
// non-raw ones; ip_call_ra_chain matches inet_num against the packet's protocol.
int ip_ra_control(sock *sk, unsigned char on)
{
    if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num == IPPROTO_RAW)
        return -EINVAL;
    mutex_lock(&ra_mutex);
    // rap points at the link leading to the current entry, so unlinking needs no special case for
    // the head. When the loop runs out it points at the final null link, where a new entry is
    // appended.
    ip_ra_chain **rap = &ra_chain;
    for (ip_ra_chain *ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk == sk) {
            if (on) {
                mutex_unlock(&ra_mutex);
                return -EADDRINUSE;
            }
            // Unlink, wait, then free: readers that already reached the entry may use it and its
            // socket until synchronize_rcu returns. The mutex is released before the wait, so
            // other list changes are not held up.
            __atomic_store_n(rap, ra->next, __ATOMIC_RELEASE);
            mutex_unlock(&ra_mutex);
            synchronize_rcu();
            sock_put(sk);
            kfree(ra);
            return 0;
        }
    }
    if (!on) {
        mutex_unlock(&ra_mutex);
        return 0;
    }
    ip_ra_chain *n = (ip_ra_chain *)kzalloc(sizeof *n, GFP_KERNEL);
    if (!n) {
        mutex_unlock(&ra_mutex);
        return -ENOMEM;
    }
    n->sk = sk;
    sock_hold(sk);
    n->next = nullptr;
    // The entry is complete before this release store makes it visible; it pairs with the acquire
    // loads in ip_call_ra_chain.
    __atomic_store_n(rap, n, __ATOMIC_RELEASE);
    mutex_unlock(&ra_mutex);
    return 0;
}

// Offers a packet to each listed socket whose protocol, namespace and bound device match. True
// means the skb was delivered or taken by reassembly and the caller must not use it; false leaves
// it with the caller.
bool ip_call_ra_chain(sk_buff *skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    sock *last = nullptr;
    net_device *dev = skb->dev;
    net *n = dev_net(dev);
    rcu_read_lock();
    for (ip_ra_chain *ra = __atomic_load_n(&ra_chain, __ATOMIC_ACQUIRE); ra;
         ra = __atomic_load_n(&ra->next, __ATOMIC_ACQUIRE)) {
        sock *sk = ra->sk;
        inet_sock *inet = inet_sk(sk);
        if (inet->inet_num != protocol || sock_net(sk) != n ||
            (inet->sk.sk_bound_dev_if && inet->sk.sk_bound_dev_if != dev->ifindex))
            continue;
        // Raw sockets are to see whole datagrams. A non-zero result means there is nothing to
        // deliver yet; after a successful reassembly the header is no longer a fragment's, so
        // later rounds skip this step.
        if (ip_is_fragment(ip_hdr(skb))) {
            if (ip_defrag(n, skb, IP_DEFRAG_CALL_RA_CHAIN)) {
                rcu_read_unlock();
                return true;
            }
        }
        // Delivery lags one match behind: a socket gets a clone only when another match follows,
        // and the last one gets the original. Three matches cost two clones.
        if (last) {
            sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
            if (copy)
                raw_rcv(last, copy);
        }
        last = sk;
    }
    rcu_read_unlock();
    if (last) {
        raw_rcv(last, skb);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Send-side control messages.

int ip_cmsg_send(sock *sk, msghdr_k *msg, ipcm_cookie *ipc, bool allow_ipv6)
{
    (void)allow_ipv6;
    // Messages of other levels are passed over, but an unknown IP-level type fails the call.
    // Cookie fields set before a failure stay set, including options that the caller then has to
    // free.
    const u8 *p = (const u8 *)msg->msg_control;
    size_t left = msg->msg_controllen;
    net *n = sock_net(sk);
    while (left >= sizeof(cmsghdr)) {
        cmsghdr c;
        // Copied out rather than read in place, so the alignment of the control buffer does not
        // matter.
        memcpy(&c, p, sizeof c);
        // A length shorter than the header would make dlen wrap below, and one beyond left would
        // lead to reads past the buffer.
        if (c.cmsg_len < sizeof(cmsghdr) || c.cmsg_len > left)
            return -EINVAL;
        const u8 *data = p + CMSG_HDRLEN;
        unsigned int dlen = c.cmsg_len - (unsigned int)CMSG_HDRLEN;
        if (c.cmsg_level == SOL_IP) {
            switch (c.cmsg_type) {
            case IP_RETOPTS: {
                ip_options_rcu *opt = nullptr;
                // Anything longer than MAX_IPOPTLEN is passed as MAX_IPOPTLEN + 1, so it stays
                // recognisable as too long and a huge length cannot turn negative as an int.
                int err = ip_options_get(n, &opt, data, dlen > MAX_IPOPTLEN ? MAX_IPOPTLEN + 1 : (int)dlen);
                if (err)
                    return err;
                // A repeated message replaces the earlier options, so ipc->opt must be null or a
                // heap record on entry. The new record belongs to the cookie.
                kfree(ipc->opt);
                ipc->opt = opt;
                break;
            }
            case IP_PKTINFO: {
                if (c.cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
                    return -EINVAL;
                in_pktinfo info;
                memcpy(&info, data, sizeof info);
                // Index 0 states no preference and leaves the interface already in the cookie,
                // which ipcm_init_sk takes from the socket's binding.
                if (info.ipi_ifindex)
                    ipc->oif = info.ipi_ifindex;
                ipc->addr = info.ipi_spec_dst.s_addr;
                break;
            }
            case IP_TTL: {
                if (c.cmsg_len != CMSG_LEN(sizeof(int)))
                    return -EINVAL;
                int val;
                memcpy(&val, data, sizeof val);
                // Unlike the IP_TTL socket option, this refuses -1; a sender that wants the
                // default leaves the message out.
                if (val < 1 || val > 255)
                    return -EINVAL;
                ipc->ttl = (s16)val;
                break;
            }
            case IP_TOS: {
                int val;
                // The value may come as a full int or as a single byte, and the exact message
                // length tells which.
                if (c.cmsg_len == CMSG_LEN(sizeof(int)))
                    memcpy(&val, data, sizeof val);
                else if (c.cmsg_len == CMSG_LEN(sizeof(u8)))
                    val = data[0];
                else
                    return -EINVAL;
                if (val < 0 || val > 255)
                    return -EINVAL;
                ipc->tos = (s16)val;
                ipc->priority = (char)rt_tos2priority((u8)val);
                break;
            }
            default:
                return -EINVAL;
            }
        }
        size_t step = CMSG_ALIGN(c.cmsg_len);
        // The last message may lack its padding, so a step that reaches or passes the end finishes
        // the walk. Subtracting it would wrap left, which is unsigned.
        if (step >= left)
            break;
        p += step;
        left -= step;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Receive-side control messages.

void ip_cmsg_recv_offset(msghdr_k *msg, sock *sk, sk_buff *skb, int tlen, int offset)
{
    inet_sock *inet = inet_sk(sk);
    // A local copy: most blocks clear their bit and return as soon as none is left, so a socket
    // asking for little skips the later tests.
    unsigned int flags = inet->cmsg_flags;
    const iphdr *iph = ip_hdr(skb);
    if (flags & IP_CMSG_PKTINFO) {
        in_pktinfo info = {};
        info.ipi_ifindex = IPCB(skb)->iif ? IPCB(skb)->iif : skb->skb_iif;
        rtable *rt = skb_rtable(skb);
        // A datagram sent to a unicast address of this host can be answered from that address.
        // Broadcast and multicast addresses cannot serve as a source, so one is selected on the
        // receiving device to suit the sender.
        if (rt && (rt->rt_flags & RTCF_LOCAL) && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
            info.ipi_spec_dst.s_addr = iph->daddr;
        else if (skb->dev)
            info.ipi_spec_dst.s_addr = inet_select_addr(skb->dev, iph->saddr, RT_SCOPE_UNIVERSE);
        info.ipi_addr.s_addr = iph->daddr;
        put_cmsg(msg, SOL_IP, IP_PKTINFO, sizeof info, &info);
        flags &= ~IP_CMSG_PKTINFO;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_TTL) {
        int ttl = iph->ttl;
        put_cmsg(msg, SOL_IP, IP_TTL, sizeof ttl, &ttl);
        flags &= ~IP_CMSG_TTL;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_TOS) {
        u8 tos = iph->tos;
        put_cmsg(msg, SOL_IP, IP_TOS, 1, &tos);
        flags &= ~IP_CMSG_TOS;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_RECVOPTS) {
        // The options follow directly behind the fixed 20-byte header. A packet without options
        // produces no message.
        if (IPCB(skb)->opt.optlen)
            put_cmsg(msg, SOL_IP, IP_RECVOPTS, IPCB(skb)->opt.optlen, (const u8 *)iph + sizeof(iphdr));
        flags &= ~IP_CMSG_RECVOPTS;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_RETOPTS) {
        ip_options_rcu reply;
        if (IPCB(skb)->opt.optlen && !ip_options_echo(sock_net(sk), &reply.opt, skb) && reply.opt.optlen)
            put_cmsg(msg, SOL_IP, IP_RETOPTS, reply.opt.optlen, reply.data);
        flags &= ~IP_CMSG_RETOPTS;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_PASSSEC) {
        flags &= ~IP_CMSG_PASSSEC;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_ORIGDSTADDR) {
        // The transport's destination port: the second 16 bits behind the
        // header, when the packet holds them.
        unsigned int at = (unsigned int)(skb_network_offset(skb) + iph->ihl * 4);
        u16 ports[2];
        if (skb_network_offset(skb) + iph->ihl * 4 + 4 <= (int)skb_headlen(skb) + 0 &&
            skb_copy_bits(skb, (int)at, ports, 4) == 0) {
            sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = iph->daddr;
            // The port is already in network order in the packet, so it is passed on unswapped.
            sin.sin_port = ports[1];
            put_cmsg(msg, SOL_IP, IP_ORIGDSTADDR, sizeof sin, &sin);
        }
        flags &= ~IP_CMSG_ORIGDSTADDR;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_CHECKSUM) {
        // A message is written only if skb->csum holds a sum over the packet; in the other states
        // the program gets none.
        if (skb->ip_summed == CHECKSUM_COMPLETE) {
            wsum csum = skb->csum;
            int tend = skb_transport_offset(skb) + tlen;
            // Takes the contribution of the offset bytes that start tlen behind the transport
            // header out of the sum.
            if (offset != 0 && tend >= 0 && tend + offset <= (int)skb_headlen(skb))
                csum = csum_sub(csum, csum_partial(skb->data + tend, offset, 0));
            put_cmsg(msg, SOL_IP, IP_CHECKSUM, sizeof csum, &csum);
        }
        flags &= ~IP_CMSG_CHECKSUM;
        if (!flags)
            return;
    }
    if (flags & IP_CMSG_RECVFRAGSIZE) {
        // Zero means no fragment size was recorded for this packet, and nothing is reported.
        if (IPCB(skb)->frag_max_size) {
            int val = IPCB(skb)->frag_max_size;
            put_cmsg(msg, SOL_IP, IP_RECVFRAGSIZE, sizeof val, &val);
        }
    }
}

// ---------------------------------------------------------------------------
// The error queue.

namespace {

// An error packet's record (after the IPv4 block).
struct sock_exterr_skb {
    // Kept in front so that the IP control data survives in a queued error: ip_recv_error passes
    // the same skb to ip_cmsg_recv.
    inet_skb_parm h;
    sock_extended_err ee;
    u16 addr_offset; // of the offender's address from the network header
    u16 port;
};
static_assert(sizeof(sock_exterr_skb) <= 48, "fits the control buffer");
sock_exterr_skb *SKB_EXT_ERR(sk_buff *skb) { return skb_cb<sock_exterr_skb>(skb); }

// Charges an error packet to the socket's receive buffer and queues it. On -ENOMEM the skb stays
// with the caller, who must free it; on 0 the queue has taken it.
int sock_queue_err_skb(sock *sk, sk_buff *skb)
{
    if (sk_rmem_alloc_get(sk) + (int)skb->truesize >= sk->sk_rcvbuf)
        return -ENOMEM;
    // The previous owner's charge must be settled before the skb is charged to this socket.
    skb_orphan(skb);
    skb_set_owner_r(skb, sk);
    // An error may wait in the queue for long and would otherwise hold its route all that time.
    skb_dst_drop(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    sk->sk_err = (int)SKB_EXT_ERR(skb)->ee.ee_errno;
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

} // namespace

// Records a received ICMP error if the socket enabled IP_RECVERR. The skb stays with the caller;
// what is queued is a clone whose data begins at payload.
void ip_icmp_error(sock *sk, sk_buff *skb, int err, u16 port, u32 info, u8 *payload)
{
    if (!inet_sk(sk)->recverr)
        return;
    sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
    if (!copy)
        return;
    sock_exterr_skb *serr = SKB_EXT_ERR(copy);
    const icmphdr *ic = icmp_hdr(skb);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_ICMP;
    serr->ee.ee_type = ic->type;
    serr->ee.ee_code = ic->code;
    serr->ee.ee_pad = 0;
    serr->ee.ee_info = info;
    serr->ee.ee_data = 0;
    // The quoted header's destination is the address the error is about.
    serr->addr_offset = (u16)((u8 *)&((iphdr *)(void *)(skb_transport_header(skb) + sizeof(icmphdr)))->daddr -
                              skb_network_header(skb));
    serr->port = port;
    // A payload pointer outside the clone's range cannot become its new start, so the clone is
    // freed. One exactly at the end is accepted and gives an empty record.
    if (payload >= copy->data && payload <= copy->data + copy->len) {
        __skb_pull(copy, (unsigned int)(payload - copy->data));
        if (!sock_queue_err_skb(sk, copy))
            return;
    }
    kfree_skb(copy);
}

// Queues an error found on this host, such as the oversized datagram in __ip_append_data, where
// info carries the size limit. There is no packet to quote, so a bare IP header is built to hold
// the destination address.
void ip_local_error(sock *sk, int err, u32 daddr, u16 port, u32 info)
{
    if (!inet_sk(sk)->recverr)
        return;
    sk_buff *skb = alloc_skb(sizeof(iphdr), GFP_ATOMIC);
    if (!skb)
        return;
    skb_put(skb, sizeof(iphdr));
    skb_reset_network_header(skb);
    iphdr *iph = ip_hdr(skb);
    memset(iph, 0, sizeof *iph);
    iph->daddr = daddr;
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    memset(serr, 0, sizeof *serr);
    serr->ee.ee_errno = (u32)err;
    serr->ee.ee_origin = SO_EE_ORIGIN_LOCAL;
    serr->ee.ee_info = info;
    serr->addr_offset = (u16)offsetof(iphdr, daddr);
    serr->port = port;
    // Takes the header out of the data length, so a reader gets zero payload bytes, while the
    // network header still leads to the address.
    __skb_pull(skb, (unsigned int)(skb_tail_pointer(skb) - skb->data));
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

// Hands out one queued error: payload into the message, address into msg_name and the details as
// an IP_RECVERR control message. Returns the payload bytes copied, which may be 0, or -EAGAIN on
// an empty queue.
int ip_recv_error(sock *sk, msghdr_k *msg, int len, int *addr_len)
{
    sk_buff *skb = skb_dequeue(&sk->sk_error_queue);
    if (!skb)
        return -EAGAIN;
    int copied = (int)skb->len;
    // MSG_TRUNC tells the reader that the payload was longer; the rest goes away with the skb.
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = 0;
    if (copied > 0) {
        u8 *tmp = (u8 *)kmalloc((size_t)copied, GFP_KERNEL);
        if (!tmp) {
            err = -ENOMEM;
        } else {
            if (skb_copy_bits(skb, 0, tmp, copied) < 0 ||
                copy_to_iter(tmp, (size_t)copied, &msg->msg_iter) != (size_t)copied)
                err = -EFAULT;
            kfree(tmp);
        }
    }
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_exterr_skb *serr = SKB_EXT_ERR(skb);
    if (msg->msg_name) {
        sockaddr_in *sin = (sockaddr_in *)msg->msg_name;
        memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        // For an ICMP error with a 20-byte outer header the offset is 20 + 8 + 16 = 44: outer
        // header, ICMP header, then daddr in the quoted header. For a local error it is 16.
        memcpy(&sin->sin_addr.s_addr, skb_network_header(skb) + serr->addr_offset, 4);
        sin->sin_port = serr->port;
        if (addr_len)
            *addr_len = (int)sizeof *sin;
    }
    struct {
        sock_extended_err ee;
        sockaddr_in offender;
    } errhdr;
    static_assert(sizeof errhdr == 32, "the error record and the offender");
    // The record goes to the program byte for byte, so all of it is cleared first. For local
    // errors the offender stays zero.
    memset(&errhdr, 0, sizeof errhdr);
    errhdr.ee = serr->ee;
    if (serr->ee.ee_origin == SO_EE_ORIGIN_ICMP) {
        errhdr.offender.sin_family = AF_INET;
        // The offender is the host that sent the ICMP message, hence the outer header's source;
        // msg_name carries the address the failed datagram was sent to.
        errhdr.offender.sin_addr.s_addr = ip_hdr(skb)->saddr;
        if (inet_sk(sk)->cmsg_flags)
            ip_cmsg_recv(msg, skb, sk);
    }
    put_cmsg(msg, SOL_IP, IP_RECVERR, sizeof errhdr, &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    // The next queued error (if any) becomes the socket's pending one.
    spin_lock(&sk->sk_error_queue.lock);
    // The lock keeps the head of the queue in place while its errno is read.
    sk_buff *next = skb_peek(&sk->sk_error_queue);
    sk->sk_err = next ? (int)SKB_EXT_ERR(next)->ee.ee_errno : 0;
    spin_unlock(&sk->sk_error_queue.lock);
    kfree_skb(skb);
    return copied;
}

// ---------------------------------------------------------------------------
// Setting options.

namespace {

// Lists the options whose value do_ip_setsockopt reads into val before its switch. An integer
// option missing here would be handled as 0, so a new one has to be added in both places.
bool is_int_option(int optname)
{
    switch (optname) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS: case IP_RETOPTS:
    case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL: case IP_RECVTOS:
    case IP_FREEBIND: case IP_PASSSEC: case IP_TRANSPARENT: case IP_ORIGDSTADDR: case IP_MINTTL:
    case IP_NODEFRAG: case IP_CHECKSUM: case IP_BIND_ADDRESS_NO_PORT: case IP_RECVFRAGSIZE:
    case IP_RECVERR_RFC4884: case IP_MULTICAST_TTL: case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL:
    case IP_UNICAST_IF:
        return true;
    default:
        return false;
    }
}

// The mask is cut to 16 bits, so bit must lie within the low 16.
void set_flag(inet_sock *inet, unsigned int bit, int val)
{
    if (val)
        inet->cmsg_flags |= (u16)bit;
    else
        inet->cmsg_flags &= (u16)~bit;
}

// Memberships and filters: the least lengths of their records.
unsigned int mc_min_len(int optname)
{
    // Filters of variable length are measured as if they had no sources; the source list is not
    // covered by this minimum.
    switch (optname) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP:
        return sizeof(ip_mreq);
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP:
        return sizeof(ip_mreq_source);
    case IP_MSFILTER:
        return IP_MSFILTER_SIZE(0);
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP:
        return GROUP_REQ_SIZE;
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP:
        return GROUP_SOURCE_REQ_SIZE;
    case MCAST_MSFILTER:
        return GROUP_FILTER_SIZE(0);
    default:
        return 0;
    }
}

} // namespace

// Works on a kernel copy of the value. Multicast routing, Router Alert and membership options
// leave before the common locking; the others change the socket under its lock.
int do_ip_setsockopt(sock *sk, int level, int optname, const void *optval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_setsockopt(sk, optname, optval, optlen);
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    int val = 0;
    if (is_int_option(optname)) {
        // Fewer than four bytes are read as one unsigned byte, so a single 0xff means 255 and not
        // -1. An empty value leaves val at 0.
        if (optlen >= sizeof(int))
            memcpy(&val, optval, sizeof(int));
        else if (optlen >= 1)
            val = *(const u8 *)optval;
    }
    // Router Alert changes a shared list, not the socket.
    if (optname == IP_ROUTER_ALERT)
        return ip_ra_control(sk, val ? 1 : 0);
    if (optname >= IP_ADD_MEMBERSHIP && optname <= MCAST_MSFILTER) {
        if (optlen < mc_min_len(optname))
            return -EINVAL;
        // RTNL comes before the socket lock, as in the filter case of do_ip_getsockopt; the
        // opposite order in one place could deadlock.
        rtnl_lock();
        lock_sock(sk);
        int err = ip_mc_setsockopt(sk, optname, optval, optlen);
        release_sock(sk);
        rtnl_unlock();
        return err;
    }

    int err = 0;
    lock_sock(sk);
    // Cases report failure through err and break rather than return, so that release_sock at the
    // end is reached.
    switch (optname) {
    case IP_OPTIONS: {
        if (optlen > MAX_IPOPTLEN) {
            err = -EINVAL;
            break;
        }
        ip_options_rcu *opt = nullptr;
        err = ip_options_get(n, &opt, (const u8 *)optval, (int)optlen);
        if (err)
            break;
        ip_options_rcu *old = inet->inet_opt;
        // An empty record is stored as null, so setting zero-length options clears them and
        // __ip_queue_xmit sees none.
        if (opt && !opt->opt.optlen) {
            kfree(opt);
            opt = nullptr;
        }
        __atomic_store_n(&inet->inet_opt, opt, __ATOMIC_RELEASE);
        if (old) {
            // Senders read the record under RCU.
            synchronize_rcu();
            kfree(old);
        }
        break;
    }
    case IP_PKTINFO: set_flag(inet, IP_CMSG_PKTINFO, val); break;
    case IP_RECVTTL: set_flag(inet, IP_CMSG_TTL, val); break;
    case IP_RECVTOS: set_flag(inet, IP_CMSG_TOS, val); break;
    case IP_RECVOPTS: set_flag(inet, IP_CMSG_RECVOPTS, val); break;
    case IP_RETOPTS: set_flag(inet, IP_CMSG_RETOPTS, val); break;
    case IP_PASSSEC: set_flag(inet, IP_CMSG_PASSSEC, val); break;
    case IP_ORIGDSTADDR: set_flag(inet, IP_CMSG_ORIGDSTADDR, val); break;
    case IP_CHECKSUM:
        if (val) {
            // The counter counts sockets, not calls, so it moves only when the flag changes:
            // switching on twice and off once adds 1, then nothing, then takes 1 away.
            if (!(inet->cmsg_flags & IP_CMSG_CHECKSUM)) {
                __atomic_add_fetch(&ipv4_checksum_users, 1, __ATOMIC_RELAXED);
                inet->cmsg_flags |= IP_CMSG_CHECKSUM;
            }
        } else if (inet->cmsg_flags & IP_CMSG_CHECKSUM) {
            __atomic_sub_fetch(&ipv4_checksum_users, 1, __ATOMIC_RELAXED);
            inet->cmsg_flags &= (u16)~IP_CMSG_CHECKSUM;
        }
        break;
    case IP_RECVFRAGSIZE:
        if (sk->sk_type != SOCK_RAW && sk->sk_type != SOCK_DGRAM) {
            err = -EINVAL;
            break;
        }
        set_flag(inet, IP_CMSG_RECVFRAGSIZE, val);
        break;
    case IP_TOS:
        if (sk->sk_type == SOCK_STREAM) {
            // The ECN bits belong to the connection.
            val &= ~INET_ECN_MASK;
            // For example, asking for 0xb9 while the socket holds 0x02 stores 0xb8 | 0x02 = 0xba.
            val |= inet->tos & INET_ECN_MASK;
        }
        // The cached route was looked up with the old TOS, so a change drops it and the next
        // transmit looks up another. An unchanged value keeps the route.
        if (inet->tos != (u8)val) {
            inet->tos = (u8)val;
            sk->sk_priority = (u32)rt_tos2priority((u8)val);
            sk_dst_reset(sk);
        }
        break;
    case IP_TTL:
        // -1 goes back to the namespace default, which do_ip_getsockopt resolves when reading; 0
        // is refused.
        if (optlen < 1 || (val != -1 && (val < 1 || val > 255))) {
            err = -EINVAL;
            break;
        }
        inet->uc_ttl = (s16)val;
        break;
    case IP_HDRINCL:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->hdrincl = val ? 1 : 0;
        break;
    case IP_NODEFRAG:
        if (sk->sk_type != SOCK_RAW) {
            err = -ENOPROTOOPT;
            break;
        }
        inet->nodefrag = val ? 1 : 0;
        break;
    case IP_BIND_ADDRESS_NO_PORT:
        inet->bind_address_no_port = val ? 1 : 0;
        break;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT) {
            err = -EINVAL;
            break;
        }
        inet->pmtudisc = (u8)val;
        break;
    case IP_RECVERR:
        // Switching off also discards the queued errors; ip_icmp_error and ip_local_error record
        // nothing while the flag is clear.
        inet->recverr = val ? 1 : 0;
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        break;
    case IP_RECVERR_RFC4884:
        if (val < 0 || val > 1) {
            err = -EINVAL;
            break;
        }
        inet->recverr_rfc4884 = (u8)val;
        break;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM || optlen < 1) {
            err = -EINVAL;
            break;
        }
        // -1 selects a TTL of 1. An explicit 0 is valid and keeps the datagrams on this host, see
        // ip_mc_output.
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255) {
            err = -EINVAL;
            break;
        }
        inet->mc_ttl = (u8)val;
        break;
    case IP_MULTICAST_LOOP:
        if (optlen < 1) {
            err = -EINVAL;
            break;
        }
        inet->mc_loop = val ? 1 : 0;
        break;
    case IP_UNICAST_IF: {
        if (optlen != sizeof(int)) {
            err = -EINVAL;
            break;
        }
        // The index arrives in network byte order: interface 3 comes as the bytes 0, 0, 0, 3.
        // do_ip_getsockopt swaps it back.
        int ifindex = (int)be32_to_cpu((u32)val);
        if (ifindex == 0) {
            inet->uc_index = 0;
            break;
        }
        net_device *dev = dev_get_by_index(n, ifindex);
        if (!dev) {
            err = -EADDRNOTAVAIL;
            break;
        }
        // The lookup only proves that the device exists; the socket keeps the index and no
        // reference.
        dev_put(dev);
        if (inet->sk.sk_bound_dev_if && inet->sk.sk_bound_dev_if != ifindex) {
            err = -EINVAL;
            break;
        }
        inet->uc_index = ifindex;
        break;
    }
    case IP_MULTICAST_IF: {
        if (sk->sk_type == SOCK_STREAM) {
            err = -EINVAL;
            break;
        }
        ip_mreqn mreq = {};
        // The three record formats are told apart by length, longest first. The shorter two leave
        // imr_ifindex at 0, so the interface is then found by its address.
        if (optlen >= sizeof(ip_mreqn))
            memcpy(&mreq, optval, sizeof(ip_mreqn));
        else if (optlen >= sizeof(ip_mreq))
            memcpy(&mreq, optval, sizeof(ip_mreq));
        else if (optlen >= sizeof(in_addr))
            memcpy(&mreq.imr_address, optval, sizeof(in_addr));
        else {
            err = -EINVAL;
            break;
        }
        if (!mreq.imr_ifindex) {
            // Neither an index nor an address: the earlier choice is cleared.
            if (mreq.imr_address.s_addr == INADDR_ANY) {
                inet->mc_index = 0;
                inet->mc_addr = 0;
                break;
            }
            net_device *dev = __ip_dev_find(n, mreq.imr_address.s_addr, false);
            if (!dev) {
                err = -EADDRNOTAVAIL;
                break;
            }
            mreq.imr_ifindex = dev->ifindex;
        } else {
            net_device *dev = dev_get_by_index(n, mreq.imr_ifindex);
            if (!dev) {
                err = -EADDRNOTAVAIL;
                break;
            }
            dev_put(dev);
        }
        // A socket bound to a device may not send its multicast through another one.
        if (inet->sk.sk_bound_dev_if && mreq.imr_ifindex != inet->sk.sk_bound_dev_if) {
            err = -EINVAL;
            break;
        }
        inet->mc_index = mreq.imr_ifindex;
        inet->mc_addr = mreq.imr_address.s_addr;
        break;
    }
    case IP_MULTICAST_ALL:
        if (optlen < 1 || val < 0 || val > 1) {
            err = -EINVAL;
            break;
        }
        inet->mc_all = (u8)val;
        break;
    case IP_FREEBIND:
        if (optlen < 1) {
            err = -EINVAL;
            break;
        }
        inet->freebind = val ? 1 : 0;
        break;
    case IP_IPSEC_POLICY:
    case IP_XFRM_POLICY:
        // No transform policies in this kernel: refused, never ignored.
        err = capable(CAP_NET_ADMIN) ? -EOPNOTSUPP : -EPERM;
        break;
    case IP_TRANSPARENT:
        if (optlen < 1) {
            err = -EINVAL;
            break;
        }
        // Only switching on needs a capability, and either of the two is enough; switching off is
        // open to everyone.
        if (val && !capable(CAP_NET_RAW) && !capable(CAP_NET_ADMIN)) {
            err = -EPERM;
            break;
        }
        inet->transparent = val ? 1 : 0;
        break;
    case IP_MINTTL:
        if (optlen < 1 || val < 0 || val > 255) {
            err = -EINVAL;
            break;
        }
        inet->min_ttl = (u8)val;
        break;
    default:
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    return err;
}

// Copies the user's value into the kernel for do_ip_setsockopt. Up to 64 bytes use the stack,
// longer values are allocated, and the length is capped at the larger of sysctl_optmem_max and 64,
// which bounds the allocation.
int ip_setsockopt(sock *sk, int level, int optname, const void *uval, unsigned int optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    unsigned int max = (unsigned int)(sysctl_optmem_max > 64 ? sysctl_optmem_max : 64);
    unsigned int n = optlen < max ? optlen : max;
    u8 small[64];
    u8 *buf = n <= sizeof small ? small : (u8 *)kmalloc(n, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    int err = 0;
    if (n && copy_from_user(buf, uval, n))
        err = -EFAULT;
    if (!err)
        err = do_ip_setsockopt(sk, level, optname, buf, optlen < max ? optlen : n);
    if (buf != small)
        kfree(buf);
    return err;
}

// ---------------------------------------------------------------------------
// Reading options.

int do_ip_getsockopt(sock *sk, int level, int optname, void *optval, int *optlen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    if (optname >= MRT_BASE && optname <= MRT_MAX)
        return ip_mroute_getsockopt(sk, optname, optval, optlen);
    int len = *optlen;
    if (len < 0)
        return -EINVAL;
    inet_sock *inet = inet_sk(sk);
    int val;
    lock_sock(sk);
    switch (optname) {
    case IP_OPTIONS: {
        unsigned int ol = inet->inet_opt ? inet->inet_opt->opt.optlen : 0;
        // Copies no more than the caller has room for; the reported length is what was copied, 0
        // if the socket has no options.
        unsigned int copy = (unsigned int)len < ol ? (unsigned int)len : ol;
        if (copy)
            memcpy(optval, inet->inet_opt->data, copy);
        *optlen = (int)copy;
        release_sock(sk);
        return 0;
    }
    case IP_PKTINFO: val = (inet->cmsg_flags & IP_CMSG_PKTINFO) != 0; break;
    case IP_RECVTTL: val = (inet->cmsg_flags & IP_CMSG_TTL) != 0; break;
    case IP_RECVTOS: val = (inet->cmsg_flags & IP_CMSG_TOS) != 0; break;
    case IP_RECVOPTS: val = (inet->cmsg_flags & IP_CMSG_RECVOPTS) != 0; break;
    case IP_RETOPTS: val = (inet->cmsg_flags & IP_CMSG_RETOPTS) != 0; break;
    case IP_PASSSEC: val = (inet->cmsg_flags & IP_CMSG_PASSSEC) != 0; break;
    case IP_ORIGDSTADDR: val = (inet->cmsg_flags & IP_CMSG_ORIGDSTADDR) != 0; break;
    case IP_CHECKSUM: val = (inet->cmsg_flags & IP_CMSG_CHECKSUM) != 0; break;
    case IP_RECVFRAGSIZE: val = (inet->cmsg_flags & IP_CMSG_RECVFRAGSIZE) != 0; break;
    case IP_TOS: val = inet->tos; break;
    // A stored -1 is not shown to the caller, who gets the default in force now.
    case IP_TTL: val = inet->uc_ttl == -1 ? ip_default_ttl(sock_net(sk)) : inet->uc_ttl; break;
    case IP_HDRINCL: val = inet->hdrincl; break;
    case IP_NODEFRAG: val = inet->nodefrag; break;
    case IP_BIND_ADDRESS_NO_PORT: val = inet->bind_address_no_port; break;
    case IP_MTU_DISCOVER: val = inet->pmtudisc; break;
    case IP_MTU: {
        // The MTU is known only through the cached route, so a socket without one gets -ENOTCONN.
        dst_entry *dst = __sk_dst_get(sk);
        if (!dst) {
            release_sock(sk);
            return -ENOTCONN;
        }
        val = (int)dst_mtu(dst);
        break;
    }
    case IP_RECVERR: val = inet->recverr; break;
    case IP_RECVERR_RFC4884: val = inet->recverr_rfc4884; break;
    case IP_MULTICAST_TTL: val = inet->mc_ttl; break;
    case IP_MULTICAST_LOOP: val = inet->mc_loop; break;
    case IP_UNICAST_IF: val = (int)cpu_to_be32((u32)inet->uc_index); break;
    case IP_MULTICAST_IF: {
        // Only the address is reported; an interface chosen by index alone reads back as address
        // 0.
        u32 addr = inet->mc_addr;
        unsigned int copy = (unsigned int)len < 4u ? (unsigned int)len : 4u;
        memcpy(optval, &addr, copy);
        *optlen = (int)copy;
        release_sock(sk);
        return 0;
    }
    case IP_MSFILTER:
    case MCAST_MSFILTER: {
        // The socket lock is dropped and taken again behind RTNL to keep the lock order of
        // do_ip_setsockopt. The socket may change in between.
        release_sock(sk);
        rtnl_lock();
        lock_sock(sk);
        int err = ip_mc_getsockopt(sk, optname, optval, optlen);
        release_sock(sk);
        rtnl_unlock();
        return err;
    }
    case IP_MULTICAST_ALL: val = inet->mc_all; break;
    case IP_PKTOPTIONS:
        // Stream sockets only; no segment's messages are kept here.
        release_sock(sk);
        if (sk->sk_type != SOCK_STREAM)
            return -ENOPROTOOPT;
        *optlen = 0;
        return 0;
    case IP_FREEBIND: val = inet->freebind; break;
    case IP_TRANSPARENT: val = inet->transparent; break;
    case IP_MINTTL: val = inet->min_ttl; break;
    default:
        release_sock(sk);
        return -ENOPROTOOPT;
    }
    release_sock(sk);
    // A buffer of one to three bytes gets a single byte if the value fits: a TTL of 64 read with
    // length 1 returns one byte and length 1.
    if (len < (int)sizeof(int) && len > 0 && val >= 0 && val <= 255) {
        *(u8 *)optval = (u8)val;
        *optlen = 1;
    } else {
        // A value that does not fit one byte is written as a full int even for a short length, so
        // optval must have room for four bytes whatever *optlen says. The buffer of ip_getsockopt
        // has it.
        if (len < (int)sizeof(int) && len > 0)
            len = (int)sizeof(int);
        if (len > (int)sizeof(int))
            len = (int)sizeof(int);
        memcpy(optval, &val, (size_t)len);
        *optlen = len;
    }
    return 0;
}

int ip_getsockopt(sock *sk, int level, int optname, void *uval, int *ulen)
{
    if (level != SOL_IP)
        return -ENOPROTOOPT;
    int len;
    if (get_user(len, ulen))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    unsigned int max = (unsigned int)(sysctl_optmem_max > 64 ? sysctl_optmem_max : 64);
    unsigned int cap = (unsigned int)len < max ? (unsigned int)len : max;
    u8 small[64];
    u8 *buf = cap <= sizeof small ? small : (u8 *)kmalloc(cap, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    // Cleared so that bytes the handler leaves unset do not carry old kernel memory to the
    // program.
    memset(buf, 0, cap <= sizeof small ? sizeof small : cap);
    // Filters come with the caller's record in them.
    if ((optname == IP_MSFILTER || optname == MCAST_MSFILTER) && cap && copy_from_user(buf, uval, cap)) {
        if (buf != small)
            kfree(buf);
        return -EFAULT;
    }
    int klen = (int)cap;
    int err = do_ip_getsockopt(sk, level, optname, buf, &klen);
    if (!err) {
        // The handler can report more than was asked for: an MTU of 1500 read with length 2 comes
        // back with klen 4 and is cut to 2, so the copy stays within the user's buffer.
        if (klen > (int)cap)
            klen = (int)cap;
        if ((klen && copy_to_user(uval, buf, (size_t)klen)) || put_user(klen, ulen))
            err = -EFAULT;
    }
    if (buf != small)
        kfree(buf);
    return err;
}

// Like the IP_TOS option, lets the priority follow the value and drops the cached route on a
// change. This and the setters below take the socket lock themselves, so the caller must not hold
// it.
void ip_sock_set_tos(sock *sk, int val)
{
    lock_sock(sk);
    inet_sock *inet = inet_sk(sk);
    if (inet->tos != (u8)val) {
        inet->tos = (u8)val;
        sk->sk_priority = (u32)rt_tos2priority((u8)val);
        sk_dst_reset(sk);
    }
    release_sock(sk);
}

void ip_sock_set_freebind(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->freebind = 1;
    release_sock(sk);
}

// Until this flag is set, ip_icmp_error and ip_local_error return early and queue nothing.
void ip_sock_set_recverr(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->recverr = 1;
    release_sock(sk);
}

// An invalid mode is refused before the lock is taken and leaves the socket as it was.
int ip_sock_set_mtu_discover(sock *sk, int val)
{
    if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
        return -EINVAL;
    lock_sock(sk);
    inet_sk(sk)->pmtudisc = (u8)val;
    release_sock(sk);
    return 0;
}

// Sets the same bit as the IP_PKTINFO option, so ip_cmsg_recv_offset adds the address message to
// what is received.
void ip_sock_set_pktinfo(sock *sk)
{
    lock_sock(sk);
    inet_sk(sk)->cmsg_flags |= IP_CMSG_PKTINFO;
    release_sock(sk);
}
