// Ping sockets: unprivileged ICMP echo for the groups of ping_group_range,
// the echo identifier as the socket's port, replies and errors matched by
// it, and /proc/net/icmp.
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/list.h>
#include <kavro/net/icmp.h>
#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net/route.h>
#include <kavro/net/snmp.h>
#include <kavro/netdevice.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/socket.h>

#include "proto_internal.h"
#include "raw_rules.h"

#define PING_HTABLE_SIZE 64
#define PING_HTABLE_MASK (PING_HTABLE_SIZE - 1)

namespace {

struct ping_sock {
    inet_sock inet;
    list_head node;
    bool hashed;
};
ping_sock *ping_sk(sock *sk) { return (ping_sock *)sk; }

list_head ping_table[PING_HTABLE_SIZE];
spinlock_t ping_lock;
u16 ping_port_rover;
bool ping_ready;

void ping_table_init()
{
    if (ping_ready)
        return;
    for (auto &h : ping_table)
        INIT_LIST_HEAD(&h);
    spin_lock_init(&ping_lock);
    ping_ready = true;
}

// Whether ident is taken in n by another socket (under ping_lock).
bool ping_ident_used(net *n, u16 ident, sock *self)
{
    ping_sock *p;
    list_for_each_entry(p, &ping_table[ident & PING_HTABLE_MASK], node)
    {
        if (&p->inet.sk != self && sock_net(&p->inet.sk) == n && p->inet.inet_num == ident)
            return true;
    }
    return false;
}

int ping_get_port(sock *sk, unsigned short ident)
{
    ping_table_init();
    net *n = sock_net(sk);
    proto_lock_bh(&ping_lock);
    if (!ident) {
        // All 65536 values from the one after the last handed out.
        u16 result = (u16)(ping_port_rover + 1);
        unsigned int i;
        for (i = 0; i < 65536; i++, result++) {
            if (!result)
                continue;
            if (!ping_ident_used(n, result, sk))
                break;
        }
        if (i == 65536) {
            proto_unlock_bh(&ping_lock);
            return -EADDRINUSE;
        }
        ping_port_rover = result;
        ident = result;
    } else if (ping_ident_used(n, ident, sk)) {
        proto_unlock_bh(&ping_lock);
        return -EADDRINUSE;
    }
    ping_sock *p = ping_sk(sk);
    inet_sk(sk)->inet_num = ident;
    inet_sk(sk)->inet_sport = cpu_to_be16(ident);
    if (!p->hashed) {
        list_add_tail(&p->node, &ping_table[ident & PING_HTABLE_MASK]);
        p->hashed = true;
        sock_hold(sk);
    }
    proto_unlock_bh(&ping_lock);
    return 0;
}

int ping_hash(sock *) { return 0; }

void ping_unhash(sock *sk)
{
    ping_sock *p = ping_sk(sk);
    proto_lock_bh(&ping_lock);
    bool was = p->hashed;
    if (was) {
        list_del(&p->node);
        p->hashed = false;
        inet_sk(sk)->inet_num = 0;
        inet_sk(sk)->inet_sport = 0;
    }
    proto_unlock_bh(&ping_lock);
    if (was)
        sock_put(sk);
}

// Allowed when the caller's group or one of its supplementary groups lies
// within ping_group_range.
bool ping_caller_allowed(net *n)
{
    const cred *c = current_cred();
    if (ping_group_allowed(n, c->egid))
        return true;
    if (c->group_info)
        for (unsigned int i = 0; i < c->group_info->ngroups; i++)
            if (ping_group_allowed(n, c->group_info->gid[i]))
                return true;
    return false;
}

int ping_init_sock(sock *sk)
{
    INIT_LIST_HEAD(&ping_sk(sk)->node);
    ping_sk(sk)->hashed = false;
    if (!ping_caller_allowed(sock_net(sk)))
        return -EACCES;
    return 0;
}

void ping_close(sock *sk, long)
{
    ping_unhash(sk);
    sk_common_release(sk);
}

int ping_bind(sock *sk, void *uaddr, int addr_len)
{
    sockaddr_in *addr = (sockaddr_in *)uaddr;
    if (addr_len < (int)sizeof(sockaddr_in))
        return -EINVAL;
    if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == 0))
        return -EAFNOSUPPORT;
    lock_sock(sk);
    int err = -EINVAL;
    inet_sock *inet = inet_sk(sk);
    if (inet->inet_num)
        goto out;
    // The check gives the address's type, or a negative error.
    err = inet_bind_address_check(sk, addr->sin_addr.s_addr);
    if (err < 0)
        goto out;
    inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
    err = ping_get_port(sk, be16_to_cpu(addr->sin_port));
    if (err) {
        inet->inet_rcv_saddr = inet->inet_saddr = 0;
        goto out;
    }
    if (addr->sin_addr.s_addr)
        inet->sk_userlocks_addr = 1;
    if (addr->sin_port)
        inet->sk_userlocks_port = 1;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
out:
    release_sock(sk);
    return err;
}

struct ping_msg {
    u8 *buf;
    unsigned int len;
};

int ping_glue(void *from, char *to, int offset, int len, int, sk_buff *)
{
    ping_msg *m = (ping_msg *)from;
    if (offset < 0 || (unsigned int)offset + (unsigned int)len > m->len)
        return -EFAULT;
    memcpy(to, m->buf + offset, (size_t)len);
    return 0;
}

int ping_sendmsg(sock *sk, msghdr_k *msg, size_t len)
{
    inet_sock *inet = inet_sk(sk);
    net *n = sock_net(sk);
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    u32 daddr;
    if (msg->msg_name) {
        const sockaddr_in *usin = (const sockaddr_in *)msg->msg_name;
        if (msg->msg_namelen < (int)sizeof(*usin))
            return -EINVAL;
        if (usin->sin_family != AF_INET)
            return -EAFNOSUPPORT;
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = inet->inet_daddr;
    }
    ping_msg m;
    m.len = (unsigned int)len;
    m.buf = (u8 *)kmalloc(len ? len : 1, GFP_KERNEL);
    if (!m.buf)
        return -ENOBUFS;
    int err = 0;
    if (copy_from_iter(m.buf, len, &msg->msg_iter) != len) {
        err = -EFAULT;
        goto out_free;
    }
    // Only echo requests; the identifier is the socket's.
    err = ping_msg_check(m.buf, len);
    if (err)
        goto out_free;
    if (!inet->inet_num) {
        lock_sock(sk);
        err = inet->inet_num ? 0 : ping_get_port(sk, 0);
        release_sock(sk);
        if (err)
            goto out_free;
    }
    {
        icmphdr *h = (icmphdr *)m.buf;
        h->un.echo.id = inet->inet_sport;
        h->checksum = 0;
        h->checksum = ip_compute_csum(m.buf, (int)m.len);

        ipcm_cookie ipc;
        ipcm_init_sk(&ipc, inet);
        if (msg->msg_controllen) {
            err = ip_cmsg_send(sk, msg, &ipc, false);
            if (err)
                goto out_free;
        }
        u32 saddr = ipc.addr;
        ipc.addr = daddr;
        if (!ipc.opt && inet->inet_opt)
            ipc.opt = inet->inet_opt;
        u32 faddr = daddr;
        if (ipc.opt && ipc.opt->opt.srr)
            faddr = ipc.opt->opt.faddr;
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
        if (!saddr)
            saddr = inet->inet_saddr;
        flowi4 fl4;
        flowi4_init_output(&fl4, oif, sk->sk_mark, (u8)RT_TOS(tos), RT_SCOPE_UNIVERSE, IPPROTO_ICMP, 0, faddr, saddr,
                           0, 0, 0);
        fl4.fl4_icmp_type = ICMP_ECHO;
        rtable *rt = ip_route_output_flow(n, &fl4, sk);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            if (err == -ENETUNREACH)
                IP_INC_STATS(n, IPSTATS_MIB_OUTNOROUTES);
            goto out_free;
        }
        if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
            ip_rt_put(rt);
            err = -EACCES;
            goto out_free;
        }
        lock_sock(sk);
        err = ip_append_data(sk, &fl4, ping_glue, &m, (int)m.len, 0, &ipc, &rt, msg->msg_flags);
        if (err) {
            ip_flush_pending_frames(sk);
        } else {
            ICMPMSGOUT_INC_STATS(n, ICMP_ECHO);
            ICMP_INC_STATS(n, ICMP_MIB_OUTMSGS);
            err = ip_push_pending_frames(sk, &fl4);
        }
        release_sock(sk);
        ip_rt_put(rt);
    }
out_free:
    kfree(m.buf);
    return err < 0 ? err : (int)len;
}

int ping_disconnect(sock *sk, int)
{
    inet_sock *inet = inet_sk(sk);
    sk->sk_state = TCP_CLOSE;
    inet->inet_daddr = 0;
    inet->inet_dport = 0;
    sk_dst_reset(sk);
    return 0;
}

int ping_ioctl(sock *sk, int cmd, unsigned long arg) { return proto_ioctl_common(sk, cmd, arg); }

// The socket for a reply or error: by identifier, bound address and device.
sock *ping_lookup(net *n, u16 ident, u32 daddr, int dif)
{
    if (!ping_ready)
        return nullptr;
    proto_lock_bh(&ping_lock);
    ping_sock *p;
    list_for_each_entry(p, &ping_table[ident & PING_HTABLE_MASK], node)
    {
        inet_sock *inet = &p->inet;
        if (sock_net(&inet->sk) != n || inet->inet_num != ident)
            continue;
        if (inet->inet_rcv_saddr && inet->inet_rcv_saddr != daddr)
            continue;
        if (inet->sk.sk_bound_dev_if && inet->sk.sk_bound_dev_if != dif)
            continue;
        sock_hold(&inet->sk);
        proto_unlock_bh(&ping_lock);
        return &inet->sk;
    }
    proto_unlock_bh(&ping_lock);
    return nullptr;
}

proto ping_prot;
inet_protosw ping_protosw;

int ping_seq_show(seq_file *m, void *)
{
    seq_printf(m, "%s\n",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops");
    ping_table_init();
    proto_lock_bh(&ping_lock);
    for (int b = 0; b < PING_HTABLE_SIZE; b++) {
        ping_sock *p;
        list_for_each_entry(p, &ping_table[b], node)
        {
            if (sock_net(&p->inet.sk) != seq_file_net(m))
                continue;
            proto_seq_sock_line(m, b, &p->inet.sk, p->inet.inet_num, 0, true);
            seq_putc(m, '\n');
        }
    }
    proto_unlock_bh(&ping_lock);
    return 0;
}

} // namespace

bool ping_rcv(sk_buff *skb)
{
    const icmphdr *icmph = icmp_hdr(skb);
    u16 ident = be16_to_cpu(icmph->un.echo.id);
    net *n = dev_net(skb->dev);
    sock *sk = ping_lookup(n, ident, ip_hdr(skb)->daddr, skb->skb_iif ? skb->skb_iif : skb->dev->ifindex);
    if (!sk)
        return true;
    sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
    if (clone) {
        // From the ICMP header on.
        skb_pull(clone, (unsigned int)(skb_transport_header(clone) - clone->data));
        if (proto_queue_rcv_skb(sk, clone))
            kfree_skb(clone);
    }
    sock_put(sk);
    return true;
}

void ping_err(sk_buff *skb, int offset, u32 info)
{
    // skb->data is our echo request's IP header; offset its ICMP header.
    const iphdr *iph = (const iphdr *)skb->data;
    const icmphdr *echo = (const icmphdr *)(skb->data + offset);
    const icmphdr *err_hdr = icmp_hdr(skb);
    net *n = dev_net(skb->dev);
    sock *sk = ping_lookup(n, be16_to_cpu(echo->un.echo.id), iph->saddr, 0);
    if (!sk)
        return;
    int err = 0;
    bool harderr = false;
    switch (err_hdr->type) {
    case ICMP_TIME_EXCEEDED:
        err = EHOSTUNREACH;
        break;
    case ICMP_SOURCE_QUENCH:
        err = EHOSTUNREACH;
        break;
    case ICMP_PARAMETERPROB:
        err = EPROTO;
        harderr = true;
        break;
    case ICMP_DEST_UNREACH:
        if (err_hdr->code == ICMP_FRAG_NEEDED) {
            ipv4_sk_update_pmtu(skb, sk, info);
            err = EMSGSIZE;
        } else {
            err = EHOSTUNREACH;
            harderr = true;
        }
        break;
    case ICMP_REDIRECT:
        ipv4_sk_redirect(skb, sk);
        break;
    default:
        break;
    }
    if (err) {
        inet_sock *inet = inet_sk(sk);
        if (inet->recverr)
            ip_icmp_error(sk, skb, err, 0, info, (u8 *)echo);
        else if (harderr && sk->sk_state == TCP_ESTABLISHED)
            sk->sk_err = err;
        if (sk->sk_err)
            sk_wake_up(sk, 1, nullptr);
    }
    sock_put(sk);
}

int ping_start(void)
{
    ping_table_init();
    ping_prot.name = "PING";
    ping_prot.obj_size = sizeof(ping_sock);
    ping_prot.init = ping_init_sock;
    ping_prot.close = ping_close;
    ping_prot.connect = ip4_datagram_connect;
    ping_prot.disconnect = ping_disconnect;
    ping_prot.ioctl = ping_ioctl;
    ping_prot.setsockopt = ip_setsockopt;
    ping_prot.getsockopt = ip_getsockopt;
    ping_prot.sendmsg = ping_sendmsg;
    ping_prot.recvmsg = proto_recvmsg_ip;
    ping_prot.bind = ping_bind;
    ping_prot.hash = ping_hash;
    ping_prot.unhash = ping_unhash;
    ping_prot.get_port = ping_get_port;
    int err = proto_register(&ping_prot);
    if (err)
        return err;
    ping_protosw.type = SOCK_DGRAM;
    ping_protosw.protocol = IPPROTO_ICMP;
    ping_protosw.prot = &ping_prot;
    ping_protosw.ops = &inet_sockraw_ops;
    ping_protosw.flags = INET_PROTOSW_REUSE;
    inet_register_protosw(&ping_protosw);
    proc_create_single_data("net/icmp", 0444, nullptr, ping_seq_show, nullptr);
    return 0;
}
