// Raw IPv4 sockets: a copy of every datagram of their protocol, sends with
// a kernel-built or (header inclusion) a caller-built IP header, the ICMP
// type filter and /proc/net/raw.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/route.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/socket.h>

#include "proto_internal.h"
#include "raw_rules.h"

// Keeps raw sockets in a hash table indexed by the low byte of their protocol number and moves
// datagrams between them and the IP layer. On receive, raw_local_deliver walks one bucket under
// raw_lock and queues clones to the matching sockets, and raw_icmp_error walks the same bucket for
// errors. On send, raw_sendmsg checks the arguments, settles addresses and device and gets a
// route. It then queues the data for a kernel-built header or passes a caller-built one to
// raw_send_hdrinc. raw_start prepares the table before it registers the operations.
#define RAW_HTABLE_SIZE 256
#define SOL_RAW 255
#define ICMP_FILTER 1
#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif

namespace {

// raw_sk casts a sock pointer straight to this type, so inet must stay the first member. The
// fields behind it exist because raw_start registers obj_size as the size of the whole struct.
struct raw_sock {
    inet_sock inet;
    list_head node;
    // Tells whether node is linked. It changes only under raw_lock, so a repeated hash or unhash
    // leaves the list alone.
    bool hashed;
    u32 icmp_filter; // bit t set: drop ICMP type t
};
raw_sock *raw_sk(sock *sk) { return (raw_sock *)sk; }

// The bucket is the protocol number & 255: 1 and 257 share bucket 1, so raw_match must still
// compare the full number.
list_head raw_table[RAW_HTABLE_SIZE];
// Guards the bucket links and the hashed flags. The delivery walk holds it while queueing clones,
// so nothing reached from raw_rcv may hash or unhash a raw socket.
spinlock_t raw_lock;
// Set once all list heads are initialised. The receive paths test it first, because walking a
// zeroed list head would follow a null pointer.
bool raw_table_ready;

void raw_table_init()
{
    if (raw_table_ready)
        return;
    for (auto &h : raw_table)
        INIT_LIST_HEAD(&h);
    spin_lock_init(&raw_lock);
    raw_table_ready = true;
}

int raw_hash_sk(sock *sk)
{
    raw_table_init();
    raw_sock *r = raw_sk(sk);
    proto_lock_bh(&raw_lock);
    if (!r->hashed) {
        // inet_num must already hold the protocol, as it picks the bucket. Adding at the tail
        // means sockets get their copies in the order they were hashed.
        list_add_tail(&r->node, &raw_table[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)]);
        r->hashed = true;
    }
    proto_unlock_bh(&raw_lock);
    return 0;
}

void raw_unhash(sock *sk)
{
    raw_sock *r = raw_sk(sk);
    proto_lock_bh(&raw_lock);
    if (r->hashed) {
        list_del(&r->node);
        r->hashed = false;
    }
    proto_unlock_bh(&raw_lock);
}

// Whether sk takes a datagram of protocol num from saddr to daddr on dif.
bool raw_match(sock *sk, net *n, unsigned short num, u32 raddr, u32 laddr, int dif)
{
    inet_sock *inet = inet_sk(sk);
    // A zero peer, local address or bound device matches anything; namespace and protocol must be
    // equal. A socket bound to device 3 with both addresses zero takes its protocol's datagrams
    // from any peer, but only on device 3.
    return sock_net(sk) == n && inet->inet_num == num && !(inet->inet_daddr && inet->inet_daddr != raddr) &&
           !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
           !(inet->sk.sk_bound_dev_if && inet->sk.sk_bound_dev_if != dif);
}

bool icmp_filtered(sock *sk, const sk_buff *skb)
{
    // The ICMP header is behind the IP header of the copy.
    unsigned int off = ip_hdrlen(skb);
    u8 type;
    // The offset counts from skb->data, which may already be past the IP header. With a 20-byte
    // header pulled, it is 20 + (-20) = 0. A message too short to hold a type counts as filtered.
    if (skb_copy_bits(skb, (int)off + (int)(skb_network_header(skb) - skb->data), &type, 1))
        return true;
    // Only types 0 to 31 have a bit, and the range test keeps the shift defined. A filter of 0x100
    // drops type 8, while type 40 passes under any filter.
    return type < 32 && ((raw_sk(sk)->icmp_filter >> type) & 1);
}

// ---------------------------------------------------------------------------
// The transport's operations.

int raw_init(sock *sk)
{
    // The family hashed the socket before this runs: its list link is
    // already in use.
    raw_sk(sk)->icmp_filter = 0;
    return 0;
}

void raw_close(sock *sk, long)
{
    // A closing socket leaves the Router Alert list.
    ip_ra_control(sk, 0);
    // Unlinked before the release, so that a delivery walk can no longer find the socket while it
    // is being torn down.
    raw_unhash(sk);
    sk_common_release(sk);
}

int raw_bind(sock *sk, void *uaddr, int addr_len)
{
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    // A connected socket cannot be bound; raw_disconnect puts the state back to TCP_CLOSE.
    if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    // The check gives the address's type, or a negative error.
    int err = inet_bind_address_check(sk, addr->sin_addr.s_addr);
    if (err < 0)
        return err;
    inet_sock *inet = inet_sk(sk);
    // raw_match compares inet_rcv_saddr with a datagram's destination, while inet_saddr is the
    // source for sends. They differ only for a group or broadcast address, which can be received
    // on but not sent from.
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    unsigned int type = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
    if (type == RTN_MULTICAST || type == RTN_BROADCAST)
        inet->inet_saddr = 0; // sends use the device's address
    sk_dst_reset(sk);
    return 0;
}

struct raw_frag {
    msghdr_k *msg;
};

// A caller-built header: the whole datagram from the message, the header
// checked before anything in it is used.
int raw_send_hdrinc(sock *sk, flowi4 *fl4, msghdr_k *msg, size_t length, rtable **rtp, unsigned int flags)
{
    net *n = sock_net(sk);
    rtable *rt = *rtp;
    net_device *dev = rt->dst.dev;
    // This path does not fragment. With a route MTU of 1500, a datagram of 1500 bytes passes and
    // one of 1501 fails.
    if (length > dst_mtu(&rt->dst)) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet_sk(sk)->inet_dport, dst_mtu(&rt->dst));
        return -EMSGSIZE;
    }
    if (length < 20)
        return -EINVAL;
    // A probe ends after the route and length checks with nothing built, and raw_sendmsg still
    // reports the full length.
    if (flags & MSG_PROBE)
        return 0;
    unsigned int hlen = dev->hard_header_len + 16;
    int err = 0;
    sk_buff *skb = sock_alloc_send_pskb(sk, length + hlen + dev->needed_tailroom + 15, 0, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    skb_reserve(skb, (int)hlen);
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    // The buffer now owns the route reference. The caller's pointer is cleared so that the final
    // ip_rt_put in raw_sendmsg does not drop it again; the returns above leave it with the caller.
    skb_dst_set(skb, &rt->dst);
    *rtp = nullptr;
    skb_reset_network_header(skb);
    u8 *data = (u8 *)skb_put(skb, (unsigned int)length);
    skb->protocol = cpu_to_be16(0x0800);
    if (copy_from_iter(data, length, &msg->msg_iter) != length) {
        kfree_skb(skb);
        return -EFAULT;
    }
    // Nothing past the data is looked at: a short header or one whose
    // length runs beyond it is refused before it is touched.
    if (raw_hdrincl_check(data, (unsigned int)length)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    iphdr *iph = (iphdr *)data;
    // ihl counts 32-bit words, so 5 puts the transport header 20 bytes in. The check above made
    // sure it lies within the data.
    skb->transport_header = (u16)(skb->network_header + iph->ihl * 4u);
    if (!iph->saddr)
        iph->saddr = fl4->saddr;
    // The checksum covers the other header fields and must be computed with its own field zero, so
    // it comes after the source, length and id are settled. The length fits 16 bits because
    // raw_send_check refuses more than 65535.
    iph->check = 0;
    iph->tot_len = cpu_to_be16((u16)length);
    if (!iph->id)
        __ip_select_ident(n, iph, 1);
    iph->check = ip_fast_csum(iph, iph->ihl);
    err = ip_local_out(n, sk, skb);
    // A positive result counts as sent; only a negative one reaches the caller and the discard
    // counter.
    if (err > 0)
        err = 0;
    if (err)
        IP_INC_STATS(n, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

int raw_sendmsg(sock *sk, msghdr_k *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    // -1 stands for no address at all, which raw_send_check tells apart from one that is too
    // short.
    int namelen = msg->msg_name ? msg->msg_namelen : -1;
    int family = 0;
    const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
    if (namelen >= 2)
        family = usin->sin_family;
    int err = raw_send_check(len, msg->msg_flags, family, namelen, sk->sk_state == TCP_ESTABLISHED);
    if (err)
        return err;
    // After raw_send_check there is either a full address or a connected socket, so one of the two
    // is there to use.
    u32 daddr = namelen >= 0 ? usin->sin_addr.s_addr : inet->inet_daddr;

    ipcm_cookie ipc;
    ipcm_init_sk(&ipc, inet);
    if (msg->msg_controllen) {
        err = ip_cmsg_send(sk, msg, &ipc, false);
        if (err)
            return err;
    }
    // ipc.addr holds the source up to here and the final destination from the next line on, so the
    // two lines cannot be swapped.
    u32 saddr = ipc.addr;
    ipc.addr = daddr;
    if (ipc.opt && inet->hdrincl)
        return -EINVAL; // options cannot go into a caller's header
    if (!ipc.opt && inet->inet_opt)
        ipc.opt = inet->inet_opt;
    if (ipc.opt && ipc.opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        // A source-routed datagram is routed to its first hop, while ipc.addr keeps the final
        // destination.
        daddr = ipc.opt->opt.faddr;
    }
    u8 tos = (u8)(ipc.tos >= 0 ? ipc.tos : inet->tos);
    int oif = ipc.oif ? ipc.oif : inet->sk.sk_bound_dev_if;
    if (ipv4_is_multicast(daddr)) {
        if (!oif || oif == inet->uc_index)
            oif = inet->mc_index;
        if (!saddr)
            saddr = inet->mc_addr;
    } else if (!oif) {
        oif = inet->uc_index;
    }
    flowi4 fl4;
    // A caller-built header may name any source, hence FLOWI_FLAG_ANYSRC, on which
    // route_output_resolve skips its test that the source is ours.
    flowi4_init_output(&fl4, oif, ipc.mark, (u8)RT_TOS(tos), RT_SCOPE_UNIVERSE,
                       inet->hdrincl ? IPPROTO_RAW : (u8)sk->sk_protocol, FLOWI_FLAG_ANYSRC * inet->hdrincl, daddr,
                       saddr, 0, 0, 0);
    rtable *rt = ip_route_output_flow(n, &fl4, sk);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
        ip_rt_put(rt);
        return -EACCES;
    }
    if (inet->hdrincl) {
        err = raw_send_hdrinc(sk, &fl4, msg, len, &rt, msg->msg_flags);
    } else {
        if (!ipc.addr)
            ipc.addr = fl4.daddr;
        // Pending data belongs to the socket, so append and push share its lock. With MSG_MORE the
        // data waits for a later send; a failed append drops everything queued, earlier pieces
        // included.
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg, (int)len, 0, &ipc, &rt, msg->msg_flags);
        if (err)
            ip_flush_pending_frames(sk);
        else if (!(msg->msg_flags & MSG_MORE))
            err = ip_push_pending_frames(sk, &fl4);
        release_sock(sk);
    }
    ip_rt_put(rt);
    return err < 0 ? err : (int)len;
}

int raw_setsockopt(sock *sk, int level, int optname, const void *optval, unsigned int optlen)
{
    if (level != SOL_RAW)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER || inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -ENOPROTOOPT;
    u32 filter = 0;
    // A longer value is cut to 4 bytes; a shorter one leaves the remaining bytes zero.
    if (optlen > sizeof filter)
        optlen = sizeof filter;
    if (copy_from_user(&filter, optval, optlen))
        return -EFAULT;
    raw_sk(sk)->icmp_filter = filter;
    return 0;
}

int raw_getsockopt(sock *sk, int level, int optname, void *optval, int *optlen)
{
    if (level != SOL_RAW)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != ICMP_FILTER || inet_sk(sk)->inet_num != IPPROTO_ICMP)
        return -ENOPROTOOPT;
    int len;
    if (copy_from_user(&len, optlen, sizeof len))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > (int)sizeof(u32))
        len = sizeof(u32);
    // The length goes back along with the value: a caller offering 16 bytes is told 4, one
    // offering 2 gets 2.
    if (copy_to_user(optlen, &len, sizeof len) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, (size_t)len))
        return -EFAULT;
    return 0;
}

int raw_ioctl(sock *sk, int cmd, unsigned long arg) { return proto_ioctl_common(sk, cmd, arg); }

int raw_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    // With no peer, raw_match accepts any source again. The bound local address stays.
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
    return 0;
}

proto raw_prot;

int raw_seq_show(seq_file *m, void *)
{
    seq_printf(m, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
    raw_table_init();
    proto_lock_bh(&raw_lock);
    for (int b = 0; b < RAW_HTABLE_SIZE; b++) {
        raw_sock *r;
        list_for_each_entry(r, &raw_table[b], node)
        {
            sock *sk = &r->inet.sk;
            if (sock_net(sk) != seq_file_net(m))
                continue;
            proto_seq_sock_line(m, b, sk, r->inet.inet_num, 0, false);
            seq_putc(m, '\n');
        }
    }
    proto_unlock_bh(&raw_lock);
    return 0;
}

inet_protosw raw_protosw;

} // namespace

void raw_unhash_sk(sock *sk) { raw_unhash(sk); }

int raw_rcv(sock *sk, sk_buff *skb)
{
    // Raw sockets see the datagram from its IP header on.
    skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
    // A buffer that could not be queued is freed here, so callers give up theirs whatever the
    // result.
    if (proto_queue_rcv_skb(sk, skb)) {
        kfree_skb(skb);
        return -1;
    }
    return 0;
}


bool raw_local_deliver(sk_buff *skb, int protocol)
{
    if (!raw_table_ready)
        return false;
    const iphdr *iph = ip_hdr(skb);
    net *n = dev_net(skb->dev);
    bool delivered = false;
    int dif = skb->skb_iif ? skb->skb_iif : (skb->dev ? skb->dev->ifindex : 0);
    proto_lock_bh(&raw_lock);
    raw_sock *r;
    list_for_each_entry(r, &raw_table[protocol & (RAW_HTABLE_SIZE - 1)], node)
    {
        sock *sk = &r->inet.sk;
        if (!raw_match(sk, n, (unsigned short)protocol, iph->saddr, iph->daddr, dif))
            continue;
        // Set before the filter and the clone, so the result says that a socket matched, not that
        // one got a copy.
        delivered = true;
        if (protocol == IPPROTO_ICMP && icmp_filtered(sk, skb))
            continue;
        // raw_rcv moves the data pointer and consumes its buffer, so each socket needs its own
        // clone. The allocation must not sleep under the spinlock.
        sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
        if (clone)
            raw_rcv(sk, clone);
    }
    proto_unlock_bh(&raw_lock);
    return delivered;
}

void raw_icmp_error(sk_buff *skb, int protocol, u32 info)
{
    if (!raw_table_ready)
        return;
    // skb->data is the quoted header: our datagram as we sent it.
    const iphdr *iph = (const iphdr *)skb->data;
    const icmphdr *icmph = icmp_hdr(skb);
    net *n = dev_net(skb->dev);
    proto_lock_bh(&raw_lock);
    raw_sock *r;
    list_for_each_entry(r, &raw_table[protocol & (RAW_HTABLE_SIZE - 1)], node)
    {
        sock *sk = &r->inet.sk;
        // The quoted datagram is one we sent, so the roles swap: its destination is the peer and
        // its source is our address.
        if (!raw_match(sk, n, (unsigned short)protocol, iph->daddr, iph->saddr, 0))
            continue;
        if (r->inet.recverr)
            ip_icmp_error(sk, skb, ECONNREFUSED, 0, info, (u8 *)skb->data + iph->ihl * 4u);
        else if (sk->sk_state == TCP_ESTABLISHED && icmph->type == ICMP_DEST_UNREACH)
            sk->sk_err = EHOSTUNREACH;
    }
    proto_unlock_bh(&raw_lock);
}

int raw_start(void)
{
    raw_table_init();
    raw_prot.name = "RAW";
    raw_prot.obj_size = sizeof(raw_sock);
    raw_prot.init = raw_init;
    raw_prot.close = raw_close;
    raw_prot.connect = ip4_datagram_connect;
    raw_prot.disconnect = raw_disconnect;
    raw_prot.ioctl = raw_ioctl;
    raw_prot.setsockopt = raw_setsockopt;
    raw_prot.getsockopt = raw_getsockopt;
    raw_prot.sendmsg = raw_sendmsg;
    raw_prot.recvmsg = proto_recvmsg_ip;
    raw_prot.bind = raw_bind;
    raw_prot.hash = raw_hash_sk;
    raw_prot.unhash = raw_unhash;
    int err = proto_register(&raw_prot);
    if (err)
        return err;
    raw_protosw.type = SOCK_RAW;
    // IPPROTO_IP is 0, the wildcard, so this one entry serves any protocol number.
    raw_protosw.protocol = IPPROTO_IP;
    raw_protosw.prot = &raw_prot;
    raw_protosw.ops = &inet_sockraw_ops;
    raw_protosw.flags = INET_PROTOSW_REUSE;
    inet_register_protosw(&raw_protosw);
    proc_create_single_data("net/raw", 0444, nullptr, raw_seq_show, nullptr);
    return 0;
}
