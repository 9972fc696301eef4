// IPv4 datagrams: the header, the per-packet control block, the options
// record, and the receive, forward, transmit, fragmentation and option
// entries of the IPv4 layer. Addresses and ports are in network order.
#pragma once

#include <kavro/byteorder.h>
#include <kavro/net/checksum.h>
#include <kavro/net/route.h>
#include <kavro/rcupdate.h>
#include <kavro/skbuff.h>
#include <kavro/types.h>
#include <stddef.h>
#include <uapi/kavro/in.h>

struct net;
struct net_device;
struct packet_type_record;
struct sock;
struct msghdr_k;
struct inet_sock;
struct inet_cork;

// A send that only checks (routes and headers) without sending.
#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif

struct iphdr {
    u8 ihl : 4, version : 4; // little-endian bit order
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(iphdr) == 20, "IPv4 header is 20 bytes");

// frag_off bits (host order).
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff

#define IPVERSION 4
#define MAXTTL 255
#define IPDEFTTL 64
#define IP_MAX_MTU 0xffffu
#define IPV4_MIN_MTU 68

// TOS and precedence.
#define IPTOS_TOS_MASK 0x1e
#define IPTOS_TOS(tos) ((tos) & IPTOS_TOS_MASK)
#define IPTOS_LOWDELAY 0x10
#define IPTOS_THROUGHPUT 0x08
#define IPTOS_RELIABILITY 0x04
#define IPTOS_PREC_MASK 0xe0
#define IPTOS_PREC(tos) ((tos) & IPTOS_PREC_MASK)
#define IPTOS_PREC_INTERNETCONTROL 0xc0
#define INET_ECN_MASK 3
#define INET_ECN_NOT_ECT 0
#define INET_ECN_ECT_1 1
#define INET_ECN_ECT_0 2
#define INET_ECN_CE 3

// Option types.
#define IPOPT_COPY 0x80
#define IPOPT_COPIED(o) ((o) & IPOPT_COPY)
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_SEC 130
#define IPOPT_LSRR 131
#define IPOPT_CIPSO 134
#define IPOPT_SSRR 137
#define IPOPT_RA 148
#define IPOPT_OPTVAL 0
#define IPOPT_OLEN 1
#define IPOPT_OFFSET 2
#define IPOPT_MINOFF 4
#define MAX_IPOPTLEN 40
// Timestamp flags (low nibble of byte 3).
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3

static inline iphdr *ip_hdr(const sk_buff *skb) { return (iphdr *)skb_network_header(skb); }
static inline unsigned int ip_hdrlen(const sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
static inline bool ip_is_fragment(const iphdr *iph) { return (iph->frag_off & cpu_to_be16(IP_MF | IP_OFFSET)) != 0; }
static inline bool ip_dont_fragment_hdr(const iphdr *iph) { return (iph->frag_off & cpu_to_be16(IP_DF)) != 0; }
// Decrements TTL and patches the checksum incrementally; the new TTL.
static inline int ip_decrease_ttl(iphdr *iph)
{
    u32 check = iph->check;
    check += cpu_to_be16(0x0100);
    iph->check = (u16)(check + (check >= 0xFFFF));
    return --iph->ttl;
}
// Computes the header checksum of a finished header.
void ip_send_check(iphdr *iph);

// Address classes (network order).
static inline bool ipv4_is_loopback(u32 addr) { return (addr & cpu_to_be32(0xff000000)) == cpu_to_be32(0x7f000000); }
static inline bool ipv4_is_multicast(u32 addr) { return (addr & cpu_to_be32(0xf0000000)) == cpu_to_be32(0xe0000000); }
static inline bool ipv4_is_local_multicast(u32 addr)
{
    return (addr & cpu_to_be32(0xffffff00)) == cpu_to_be32(0xe0000000);
}
static inline bool ipv4_is_lbcast(u32 addr) { return addr == 0xffffffffu; }
static inline bool ipv4_is_zeronet(u32 addr) { return (addr & cpu_to_be32(0xff000000)) == 0; }
static inline bool ipv4_is_private_10(u32 a) { return (a & cpu_to_be32(0xff000000)) == cpu_to_be32(0x0a000000); }
static inline bool ipv4_is_linklocal_169(u32 a) { return (a & cpu_to_be32(0xffff0000)) == cpu_to_be32(0xa9fe0000); }

// ---------------------------------------------------------------------------
// Options.

// The options of a packet (positions are offsets from the IP header) or of
// a socket (then the option bytes follow the record, optlen of them).
struct ip_options {
    u32 faddr;   // the first hop of a source route being sent
    u32 nexthop; // the next hop taken from a received source route
    u8 optlen;
    u8 srr;
    u8 rr;
    u8 ts;
    u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
    u8 router_alert;
    u8 cipso;
    u8 __pad2;
};
static_assert(sizeof(ip_options) == 16, "the options record is 16 bytes");

// The option bytes of a socket's (or a cork's) record: right behind it.
static inline u8 *ip_options_bytes(ip_options *opt) { return (u8 *)(opt + 1); }
static inline const u8 *ip_options_bytes(const ip_options *opt) { return (const u8 *)(opt + 1); }

// A socket's options, freed after a grace period when replaced; the
// bytes follow opt.
struct ip_options_rcu {
    rcu_head rcu;
    ip_options opt;
    u8 data[MAX_IPOPTLEN];
};
static_assert(offsetof(ip_options_rcu, data) == offsetof(ip_options_rcu, opt) + sizeof(ip_options),
              "the bytes follow the record");

// Per-packet IPv4 control block (first in skb->cb; transports put it
// first in theirs too).
struct inet_skb_parm {
    int iif;
    ip_options opt;
    u16 flags; // IPSKB_*
    u16 frag_max_size;
};
static_assert(sizeof(inet_skb_parm) == 24, "the IPv4 control block is 24 bytes");
#define IPSKB_FORWARDED 0x0001
#define IPSKB_XFRM_TUNNEL_SIZE 0x0002
#define IPSKB_XFRM_TRANSFORMED 0x0004
#define IPSKB_FRAG_COMPLETE 0x0008
#define IPSKB_REROUTED 0x0010
#define IPSKB_DOREDIRECT 0x0020
#define IPSKB_FRAG_PMTU 0x0040
#define IPSKB_L3SLAVE 0x0080
#define IPSKB_NOPOLICY 0x0100

static inline inet_skb_parm *IPCB(sk_buff *skb) { return skb_cb<inet_skb_parm>(skb); }

// Compiles the options of a received packet's header (skb set) or of a
// socket's block (skb null, bytes in opt->__data): 0, or -EINVAL with the
// offset of the faulty byte from the header start in *info (as for the
// ICMP parameter problem pointer). The plain form sends that ICMP itself.
int __ip_options_compile(net *n, ip_options *opt, sk_buff *skb, u32 *info);
int ip_options_compile(net *n, ip_options *opt, sk_buff *skb);
// The options for a reply to skb (the reversed source route, the
// record-route and timestamp slots for us): 0 or -EINVAL.
int __ip_options_echo(net *n, ip_options *dopt, sk_buff *skb, const ip_options *sopt);
static inline int ip_options_echo(net *n, ip_options *dopt, sk_buff *skb)
{
    return __ip_options_echo(n, dopt, skb, &IPCB(skb)->opt);
}
// Writes opt into the header being built behind iph (fills our address and
// time where needed; is_frag: only the options to copy).
void ip_options_build(sk_buff *skb, ip_options *opt, u32 daddr, rtable *rt, int is_frag);
// Blanks the options that are not copied into fragments after the first.
void ip_options_fragment(sk_buff *skb);
// Steps a received source route: 0, or -EINVAL (the packet is dropped).
int ip_options_rcv_srr(sk_buff *skb, net_device *dev);
// Updates the options of a packet being forwarded.
void ip_forward_options(sk_buff *skb);
// Builds a socket's options from optlen bytes of user data (kernel copy).
int ip_options_get(net *n, ip_options_rcu **optp, const u8 *data, int optlen);

// ---------------------------------------------------------------------------
// Receive.

int ip_rcv(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev);
void ip_list_rcv(sk_buff_head *list, packet_type_record *pt, net_device *orig_dev);
int ip_local_deliver(sk_buff *skb);
// Delivers to the protocol table (and the raw sockets); the local-in
// hook already ran.
void ip_protocol_deliver_rcu(net *n, sk_buff *skb, int proto);
int ip_forward(sk_buff *skb);
// Gives the raw sockets of protocol their copies of a local datagram
// (the raw socket code): whether one took it.
bool raw_local_deliver(sk_buff *skb, int protocol);
// Offers a packet with the Router Alert option to the raw sockets that
// asked: true when one took it.
bool ip_call_ra_chain(sk_buff *skb);
// Multicast and broadcast of the forwarding path.
int ip_mr_input(sk_buff *skb);

// ---------------------------------------------------------------------------
// Transmit.

int ip_local_out(net *n, sock *sk, sk_buff *skb);
int __ip_local_out(net *n, sock *sk, sk_buff *skb);
int ip_output(net *n, sock *sk, sk_buff *skb);
int ip_mc_output(net *n, sock *sk, sk_buff *skb);
// Sends a transport segment with the socket's route (looked up when
// missing or stale from fl4): options, TOS, TTL, DF from the socket.
int __ip_queue_xmit(sock *sk, sk_buff *skb, flowi4 *fl4, u8 tos);
static inline int ip_queue_xmit(sock *sk, sk_buff *skb, flowi4 *fl4) { return __ip_queue_xmit(sk, skb, fl4, 0xff); }
// Sends a reply built for explicit addresses (SYN-ACK and similar): skb's
// route is attached; the header is pushed in front of its data.
int ip_build_and_send_pkt(sk_buff *skb, const sock *sk, u32 saddr, u32 daddr, ip_options_rcu *opt, u8 tos);

// A reply without a full socket (TCP resets and ACKs): the payload and how
// its checksum is completed, sent from the per-name-space control socket.
struct ip_reply_arg {
    const void *data; // the transport header and payload, len bytes
    unsigned int len;
    wsum csum;        // the sum of the data's fixed part
    int csumoffset;   // where the folded sum goes, in 16-bit words
    int bound_dev_if;
    u8 tos;
    u32 uid;
};
void ip_unicast_reply_send(sock *ctl_sk, sk_buff *skb, const ip_options *sopt, u32 daddr, u32 saddr,
                           const ip_reply_arg *arg);

// Control-message values of a datagram send, from the socket and the
// message.
struct ipcm_cookie {
    u32 addr;      // IP_PKTINFO spec_dst (source), 0 none
    int oif;       // IP_PKTINFO interface, 0 none
    ip_options_rcu *opt; // IP_RETOPTS
    s16 ttl;       // -1: the socket's
    s16 tos;       // -1: the socket's
    u32 mark;
    u32 tsflags;
    char priority;
    u16 gso_size;
};
void ipcm_init_sk(ipcm_cookie *ipc, const inet_sock *inet);
// Parses the level-0 control messages of a send: 0 or a negative error.
int ip_cmsg_send(sock *sk, msghdr_k *msg, ipcm_cookie *ipc, bool allow_ipv6);

// getfrag: copies len bytes of the data source from at offset into to
// (odd: the running offset for checksums), 0 or -EFAULT.
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, sk_buff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, sk_buff *skb);
// Corked datagrams: appends length bytes (transhdrlen of them the
// transport header, first call only) to the socket's pending queue.
int ip_append_data(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   ipcm_cookie *ipc, rtable **rtp, unsigned int flags);
// Turns the pending queue into one datagram (null when empty) and sends it.
sk_buff *__ip_make_skb(sock *sk, flowi4 *fl4, sk_buff_head *queue, inet_cork *cork);
int ip_send_skb(net *n, sk_buff *skb);
int ip_push_pending_frames(sock *sk, flowi4 *fl4);
void ip_flush_pending_frames(sock *sk);
// The uncorked fast path: one datagram built on a private queue.
sk_buff *ip_make_skb(sock *sk, flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                     ipcm_cookie *ipc, rtable **rtp, inet_cork *cork, unsigned int flags);

// ---------------------------------------------------------------------------
// Fragments.

// Cuts skb into fragments that fit the MTU and sends each through output;
// 0 or a negative error (EMSGSIZE when DF forbids it, with ICMP 3/4 sent).
int ip_do_fragment(net *n, sock *sk, sk_buff *skb, int (*output)(net *, sock *, sk_buff *));
int ip_fragment(net *n, sock *sk, sk_buff *skb, unsigned int mtu, int (*output)(net *, sock *, sk_buff *));

// Reassembly users (separate queues).
enum ip_defrag_users {
    IP_DEFRAG_LOCAL_DELIVER,
    IP_DEFRAG_CALL_RA_CHAIN,
    IP_DEFRAG_CONNTRACK_IN,
    IP_DEFRAG_CONNTRACK_OUT = IP_DEFRAG_CONNTRACK_IN + 0x10000,
    IP_DEFRAG_CONNTRACK_BRIDGE_IN = IP_DEFRAG_CONNTRACK_OUT + 0x10000,
    IP_DEFRAG_VS_IN = IP_DEFRAG_CONNTRACK_BRIDGE_IN + 0x10000,
    IP_DEFRAG_VS_OUT,
    IP_DEFRAG_VS_FWD,
    IP_DEFRAG_AF_PACKET,
    IP_DEFRAG_MACVLAN,
};
// Queues a fragment: 0 when skb now holds the whole datagram, -EINPROGRESS
// when it was kept, another negative error when it was dropped.
int ip_defrag(net *n, sk_buff *skb, u32 user);
// Reassembles skb when it is a fragment (for packet taps); the packet to
// go on with, or null when it was kept.
sk_buff *ip_check_defrag(net *n, sk_buff *skb, u32 user);
// Fragment memory and queue count of n (/proc/net/sockstat).
long ip_frag_mem(const net *n);
unsigned int ip_frag_nqueues(const net *n);

// ---------------------------------------------------------------------------
// Packet filter hooks at the IPv4 points: runs the hooks of n at point
// hook and then okfn unless a hook took or dropped the packet.
int nf_hook_ipv4(unsigned int hook, net *n, sock *sk, sk_buff *skb, net_device *in, net_device *out,
                 int (*okfn)(net *, sock *, sk_buff *));

// ---------------------------------------------------------------------------
// Socket-side errors: queue an ICMP-reported or local error on the socket's
// error queue (IP_RECVERR), and read that queue.
void ip_icmp_error(sock *sk, sk_buff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_local_error(sock *sk, int err, u32 daddr, u16 dport, u32 info);
int ip_recv_error(sock *sk, msghdr_k *msg, int len, int *addr_len);
// The control messages asked for with received datagrams (tlen: the
// transport header length; offset: of the payload for the checksum).
void ip_cmsg_recv_offset(msghdr_k *msg, sock *sk, sk_buff *skb, int tlen, int offset);
static inline void ip_cmsg_recv(msghdr_k *msg, sk_buff *skb, sock *sk) { ip_cmsg_recv_offset(msg, sk, skb, 0, 0); }

// The level-0 socket options; other levels return -ENOPROTOOPT.
int ip_setsockopt(sock *sk, int level, int optname, const void *uval, unsigned int optlen);
int ip_getsockopt(sock *sk, int level, int optname, void *uval, int *ulen);
// The same on kernel values (in-kernel users and the tests).
int do_ip_setsockopt(sock *sk, int level, int optname, const void *val, unsigned int optlen);
int do_ip_getsockopt(sock *sk, int level, int optname, void *val, int *len);
void ip_sock_set_tos(sock *sk, int val);
void ip_sock_set_freebind(sock *sk);
void ip_sock_set_recverr(sock *sk);
int ip_sock_set_mtu_discover(sock *sk, int val);
void ip_sock_set_pktinfo(sock *sk);
// Router Alert: 1 adds the raw socket to the list (EADDRINUSE when in it),
// 0 removes it; the raw code removes closing sockets.
int ip_ra_control(sock *sk, unsigned char on);
// Hands a packet to one raw socket (the raw socket code owns it).
int raw_rcv(sock *sk, sk_buff *skb);
// Memberships and source filters (options 35 to 48), after the length
// checks, under the routing lock and the socket lock (the multicast code).
int ip_mc_setsockopt(sock *sk, int optname, const void *val, unsigned int optlen);
int ip_mc_getsockopt(sock *sk, int optname, void *val, int *optlen);
// The multicast-routing options (MRT_BASE..MRT_MAX, the routing code).
int ip_mroute_setsockopt(sock *sk, int optname, const void *val, unsigned int optlen);
int ip_mroute_getsockopt(sock *sk, int optname, void *val, int *optlen);
// The queueing priority of a TOS value.
int rt_tos2priority(u8 tos);
