// Shared between the IPv4 transports (ICMP, UDP, raw, ping, IGMP) only.
#pragma once

#include <kavro/net/inet_sock.h>
#include <kavro/net/ip.h>
#include <kavro/skbuff.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct net;
struct seq_file;

// The transports' tables are used from softirq context too.
static inline void proto_lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static inline void proto_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

// Receive queue of a datagram socket: charges skb to sk and queues it
// (0), or refuses it when the receive buffer is full (-ENOMEM; the caller
// frees and counts).
int proto_queue_rcv_skb(sock *sk, sk_buff *skb);
// The next datagram (unlinked unless MSG_PEEK), waiting as the socket's
// time-out and flags say; null with *err set otherwise.
sk_buff *proto_recv_datagram(sock *sk, unsigned int flags, int *err);
// Copies len bytes of skb from offset to the message.
int proto_copy_datagram(const sk_buff *skb, unsigned int offset, msghdr_k *msg, unsigned int len);
// The address of the sender for recvmsg (16 bytes).
void proto_fill_sin(msghdr_k *msg, u32 addr, u16 port, int *addr_len);
// Frees a datagram a peek left queued or a read took.
void proto_free_datagram(sock *sk, sk_buff *skb);
// recvmsg of a transport that queues datagrams from their own header on
// (raw from the IP header, ping from the ICMP header): the whole of it,
// MSG_TRUNC when the buffer is short, the sender and the IP control
// messages.
int proto_recvmsg_ip(sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len);
// The ioctls every IPv4 datagram transport answers: SIOCOUTQ, SIOCINQ and
// the ARP requests. -ENOIOCTLCMD for the others.
int proto_ioctl_common(sock *sk, int cmd, unsigned long arg);
// The listing line of /proc/net/udp, raw and icmp (without the slot).
void proto_seq_sock_line(seq_file *m, int slot, sock *sk, u16 local_port, u16 remote_port, bool wide_slot);

// Raw sockets.
bool raw_local_deliver(sk_buff *skb, int protocol);
void raw_icmp_error(sk_buff *skb, int protocol, u32 info);
void raw_unhash_sk(sock *sk);
int raw_start(void);

// Ping sockets.
bool ping_rcv(sk_buff *skb);
void ping_err(sk_buff *skb, int offset, u32 info);
int ping_start(void);

// ICMP.
int icmp_start(void);
int icmp_net_start(net *n);

// UDP.
int udp_start(void);

// IGMP.
int igmp_start(void);
