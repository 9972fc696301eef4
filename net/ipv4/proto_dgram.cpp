// What UDP, raw and ping sockets share: the receive queue with its
// accounting, the wait for a datagram, the copy out, the common ioctls and
// the socket line of their /proc/net listings.
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/fs.h>
#include <kavro/net/arp.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>
#include <uapi/kavro/sockios.h>

#include "proto_internal.h"

#ifndef SIOCINQ
#define SIOCINQ 0x541B
#endif
#ifndef SIOCOUTQ
#define SIOCOUTQ 0x5411
#endif

int proto_queue_rcv_skb(sock *sk, sk_buff *skb)
{
    if ((unsigned int)sk_rmem_alloc_get(sk) + skb->truesize > (unsigned int)sk->sk_rcvbuf)
        return -ENOMEM;
    skb_dst_drop(skb);
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD) && sk->sk_data_ready)
        sk->sk_data_ready(sk);
    return 0;
}

sk_buff *proto_recv_datagram(sock *sk, unsigned int flags, int *err)
{
    long timeo = sock_rcvtimeo(sk, flags & MSG_DONTWAIT);
    for (;;) {
        unsigned long irqf;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, irqf);
        sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb) {
            if (flags & MSG_PEEK)
                skb_get(skb);
            else
                __skb_unlink(skb, &sk->sk_receive_queue);
        }
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, irqf);
        if (skb)
            return skb;
        *err = sock_error(sk);
        if (*err)
            return nullptr;
        if (sk->sk_shutdown & RCV_SHUTDOWN) {
            *err = 0;
            return nullptr;
        }
        if (!timeo) {
            *err = -EAGAIN;
            return nullptr;
        }
        long r = wait_event_interruptible_timeout(*sk_sleep(sk),
                                                  !skb_queue_empty(&sk->sk_receive_queue) || sk->sk_err ||
                                                      (sk->sk_shutdown & RCV_SHUTDOWN),
                                                  timeo);
        if (r < 0) {
            *err = sock_intr_errno(timeo);
            return nullptr;
        }
        if (r == 0 && skb_queue_empty(&sk->sk_receive_queue)) {
            *err = -EAGAIN;
            return nullptr;
        }
        timeo = r;
    }
}

int proto_copy_datagram(const sk_buff *skb, unsigned int offset, msghdr_k *msg, unsigned int len)
{
    u8 buf[256];
    while (len) {
        unsigned int n = len < sizeof buf ? len : (unsigned int)sizeof buf;
        if (skb_copy_bits(skb, (int)offset, buf, (int)n))
            return -EFAULT;
        if (copy_to_iter(buf, n, &msg->msg_iter) != n)
            return -EFAULT;
        offset += n;
        len -= n;
    }
    return 0;
}

void proto_fill_sin(msghdr_k *msg, u32 addr, u16 port, int *addr_len)
{
    if (!msg->msg_name)
        return;
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = addr;
    memcpy(msg->msg_name, &sin, sizeof sin);
    *addr_len = (int)sizeof sin;
}

void proto_free_datagram(sock *sk, sk_buff *skb)
{
    (void)sk;
    kfree_skb(skb);
}

int proto_recvmsg_ip(sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_recv_error(sk, msg, (int)len, addr_len);
    int err = 0;
    sk_buff *skb = proto_recv_datagram(sk, (unsigned int)flags, &err);
    if (!skb)
        return err;
    unsigned int copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = (unsigned int)len;
    }
    err = proto_copy_datagram(skb, 0, msg, copied);
    if (!err) {
        proto_fill_sin(msg, ip_hdr(skb)->saddr, 0, addr_len);
        if (inet_sk(sk)->cmsg_flags)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        if (flags & MSG_TRUNC)
            copied = skb->len;
    }
    proto_free_datagram(sk, skb);
    return err ? err : (int)copied;
}

int proto_ioctl_common(sock *sk, int cmd, unsigned long arg)
{
    switch (cmd) {
    case SIOCOUTQ: {
        int amount = sk_wmem_alloc_get(sk);
        return copy_to_user((void *)arg, &amount, sizeof amount) ? -EFAULT : 0;
    }
    case SIOCINQ: {
        int amount = 0;
        unsigned long irqf;
        spin_lock_irqsave(&sk->sk_receive_queue.lock, irqf);
        sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        if (skb)
            amount = (int)skb->len;
        spin_unlock_irqrestore(&sk->sk_receive_queue.lock, irqf);
        return copy_to_user((void *)arg, &amount, sizeof amount) ? -EFAULT : 0;
    }
    case SIOCSARP:
    case SIOCDARP:
    case SIOCGARP:
        return arp_ioctl(sock_net(sk), (unsigned int)cmd, (void *)arg);
    default:
        return -ENOIOCTLCMD;
    }
}

void proto_seq_sock_line(seq_file *m, int slot, sock *sk, u16 local_port, u16 remote_port, bool wide_slot)
{
    inet_sock *inet = inet_sk(sk);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    u32 uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : 0;
    seq_printf(m, wide_slot ? "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u"
                            : "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
               slot, inet->inet_rcv_saddr, local_port, inet->inet_daddr, remote_port, sk->sk_state,
               sk_wmem_alloc_get(sk), sk_rmem_alloc_get(sk), 0, 0ul, 0, uid, 0, ino,
               __atomic_load_n(&sk->sk_refcnt, __ATOMIC_RELAXED), (void *)sk, 0u);
}

// The transports start after the family: raw first (ICMP's control
// socket is one), then the receivers in the order ICMP, UDP, IGMP, and ARP.
namespace {

int inet_proto_initcall()
{
    raw_start();
    ping_start();
    icmp_start();
    udp_start();
    igmp_start();
    arp_start();
    return 0;
}
rootfs_initcall(inet_proto_initcall);

} // namespace
