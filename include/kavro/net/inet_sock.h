// The inet socket family: the transport record (`proto`), the inet socket
// over `sock`, the socket-type switch (protosw), the IP protocol table,
// and the generic inet socket operations the transports build on.
#pragma once

#include <kavro/list.h>
#include <kavro/net.h>
#include <kavro/net/ip.h>
#include <kavro/net/route.h>
#include <kavro/sock.h>
#include <kavro/types.h>
#include <uapi/kavro/in.h>

struct proto;
struct ip_mc_socklist;
struct seq_file;

// ---------------------------------------------------------------------------
// The transport record of a socket: its object size and its operations
// (a missing one means "not supported" unless said otherwise).
struct proto {
    const char *name;
    unsigned int obj_size; // the full socket record
    int (*init)(sock *sk);
    void (*destroy)(sock *sk);
    void (*close)(sock *sk, long timeout);
    int (*pre_connect)(sock *sk, void *uaddr, int addr_len);
    int (*connect)(sock *sk, void *uaddr, int addr_len); // > 0: deferred to the first send
    int (*disconnect)(sock *sk, int flags);
    sock *(*accept)(sock *sk, int flags, int *err, bool kern);
    int (*listen)(sock *sk, int backlog);
    void (*shutdown)(sock *sk, int how);
    int (*ioctl)(sock *sk, int cmd, unsigned long arg);
    int (*setsockopt)(sock *sk, int level, int optname, const void *uval, unsigned int optlen);
    int (*getsockopt)(sock *sk, int level, int optname, void *uval, int *ulen);
    int (*sendmsg)(sock *sk, msghdr_k *msg, size_t len);
    int (*recvmsg)(sock *sk, msghdr_k *msg, size_t len, int flags, int *addr_len);
    // Own bind (raw sockets); else inet_bind's rules and get_port.
    int (*bind)(sock *sk, void *uaddr, int addr_len);
    int (*backlog_rcv)(sock *sk, sk_buff *skb);
    void (*release_cb)(sock *sk);
    // Lets go of a socket the user's call held, running what arrived while
    // it was held, also what came as the lock was let go (else release_cb,
    // then the unlock).
    void (*release_sock)(sock *sk);
    int (*hash)(sock *sk);
    void (*unhash)(sock *sk);
    void (*rehash)(sock *sk);
    // Takes port snum (0: choose one): 0 or -EADDRINUSE.
    int (*get_port)(sock *sk, unsigned short snum);
    unsigned int (*poll)(file *f, socket *sock, poll_table_struct *wait);
    // Sockets in use (/proc/net/sockstat).
    int inuse;
    long *memory_allocated; // pages
    long *sysctl_mem;       // three limits, pages
    int *sysctl_wmem;
    int *sysctl_rmem;
    int max_header;
    unsigned int slab_flags;
    list_head node; // proto_register list
};

int proto_register(proto *prot);
void proto_unregister(proto *prot);
// Calls fn for every registered transport (/proc/net/protocols, sockstat).
void proto_for_each(void (*fn)(proto *prot, void *arg), void *arg);

// ---------------------------------------------------------------------------
// Corked datagrams.

#define IPCORK_OPT 1     // the cork holds a copy of options
#define IPCORK_ALLFRAG 2 // fragment even when it fits

struct inet_cork {
    unsigned int flags;
    u32 addr; // the first hop (source routes)
    ip_options *opt;
    unsigned int fragsize;
    int length; // bytes queued, headers excluded
    dst_entry *dst;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    char priority;
    u16 gso_size;
    u32 mark;
};
struct inet_cork_full {
    inet_cork base;
    flowi4 fl;
};

// Control-message flags (inet_sock cmsg_flags), bit order of the options.
#define IP_CMSG_PKTINFO (1u << 0)
#define IP_CMSG_TTL (1u << 1)
#define IP_CMSG_TOS (1u << 2)
#define IP_CMSG_RECVOPTS (1u << 3)
#define IP_CMSG_RETOPTS (1u << 4)
#define IP_CMSG_PASSSEC (1u << 5)
#define IP_CMSG_ORIGDSTADDR (1u << 6)
#define IP_CMSG_CHECKSUM (1u << 7)
#define IP_CMSG_RECVFRAGSIZE (1u << 8)

// The inet socket: `sock` first, then the IPv4 fields; transports extend
// it (their record starts with an inet_sock).
struct inet_sock {
    sock sk;
    const proto *sk_prot;
    dst_entry *sk_dst_cache; // the cached route (a held reference)
    u32 sk_dst_cookie;
    sk_buff_head sk_write_queue; // corked datagram pieces
    int sk_forward_alloc;
    unsigned char sk_reuse;  // SK_CAN_REUSE and friends
    unsigned char sk_reuseport;
    unsigned char sk_no_check_tx : 1, sk_no_check_rx : 1, sk_userlocks_addr : 1, sk_userlocks_port : 1;
    unsigned int sk_hash;
    // Addresses and ports (network order). inet_num: the local port in
    // host order once bound, 0 when none.
    u32 inet_saddr;     // source of sent datagrams
    u32 inet_rcv_saddr; // bound address
    u32 inet_daddr;
    u16 inet_sport;
    u16 inet_dport;
    u16 inet_num;
    u16 inet_id; // identifier counter of a connected socket
    s16 uc_ttl;  // -1: ip_default_ttl
    u16 cmsg_flags;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;
    u8 rcv_tos;
    u8 convert_csum;
    u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1, nodefrag : 1;
    u8 bind_address_no_port : 1, recverr_rfc4884 : 1, defer_connect : 1;
    int uc_index; // IP_UNICAST_IF
    int mc_index; // IP_MULTICAST_IF
    u32 mc_addr;
    ip_mc_socklist *mc_list;
    ip_options_rcu *inet_opt;
    inet_cork_full cork;
};

static inline inet_sock *inet_sk(const sock *sk) { return (inet_sock *)sk; }
static inline const proto *sk_prot(const sock *sk) { return inet_sk(sk)->sk_prot; }
static inline net *sock_net(const sock *sk) { return sk->sk_net ? sk->sk_net : &init_net; }

// The socket's cached route: held references in and out.
static inline dst_entry *__sk_dst_get(const sock *sk) { return inet_sk(sk)->sk_dst_cache; }
dst_entry *sk_dst_get(sock *sk);
void sk_dst_set(sock *sk, dst_entry *dst);
void sk_dst_reset(sock *sk);
// The cached route if still valid (else dropped): not held.
dst_entry *__sk_dst_check(sock *sk, u32 cookie);
void sk_setup_caps(sock *sk, dst_entry *dst);

// Whether the socket may bind or send from an address that is not local.
bool inet_can_nonlocal_bind(const net *n, const inet_sock *inet);

// The IP_MTU_DISCOVER mode in effect for the socket's sends.
static inline bool ip_dont_fragment(const sock *sk, const dst_entry *dst)
{
    u8 pmtudisc = inet_sk(sk)->pmtudisc;
    return pmtudisc == IP_PMTUDISC_DO || (pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU));
}
static inline bool ip_sk_use_pmtu(const sock *sk) { return inet_sk(sk)->pmtudisc < IP_PMTUDISC_PROBE; }
static inline bool ip_sk_ignore_df(const sock *sk)
{
    return inet_sk(sk)->pmtudisc < IP_PMTUDISC_DO || inet_sk(sk)->pmtudisc == IP_PMTUDISC_OMIT;
}
// The TTL a socket's unicast datagram gets on dst.
int ip_select_ttl(const inet_sock *inet, const dst_entry *dst);
// The MTU a socket's datagrams are cut to.
unsigned int ip_sk_mtu(const sock *sk, const dst_entry *dst);

// ---------------------------------------------------------------------------
// The socket-type switch.

#define INET_PROTOSW_REUSE 0x01     // sockets may reuse addresses by default
#define INET_PROTOSW_PERMANENT 0x02 // cannot be removed or overridden
#define INET_PROTOSW_ICSK 0x04      // connection-oriented (inet_connection_sock)

struct inet_protosw {
    list_head list;
    unsigned short type;     // SOCK_*
    unsigned short protocol; // IPPROTO_*, 0: any
    proto *prot;
    const socket_proto_ops_table *ops;
    unsigned char flags;
};

void inet_register_protosw(inet_protosw *p);
void inet_unregister_protosw(inet_protosw *p);

// ---------------------------------------------------------------------------
// The IP protocol table: one receiver per protocol number.

struct net_protocol {
    int (*early_demux)(sk_buff *skb);
    int (*handler)(sk_buff *skb);
    // ICMP errors about a packet of this protocol (skb at the quoted header).
    int (*err_handler)(sk_buff *skb, u32 info);
    unsigned int no_policy : 1, icmp_strict_tag_validation : 1;
};

#define MAX_INET_PROTOS 256
// Compare-and-swap into the slot: 0, or -1 when occupied (add) or holding
// another entry (del).
int inet_add_protocol(const net_protocol *prot, unsigned char num);
int inet_del_protocol(const net_protocol *prot, unsigned char num);
const net_protocol *inet_protocol_get(unsigned char num);

// ---------------------------------------------------------------------------
// Generic inet socket operations (the transports' tables point here).

int inet_release(socket *sock);
int inet_bind(socket *sock, void *uaddr, int addr_len);
int __inet_bind(sock *sk, void *uaddr, int addr_len, u32 flags);
#define BIND_WITH_LOCK 1
#define BIND_FORCE_ADDRESS_NO_PORT 2
#define BIND_FROM_BPF 4
int inet_dgram_connect(socket *sock, void *uaddr, int addr_len, int flags);
int inet_stream_connect(socket *sock, void *uaddr, int addr_len, int flags);
int inet_accept(socket *sock, socket *newsock, int flags, bool kern);
int inet_listen(socket *sock, int backlog);
int inet_getname(socket *sock, void *uaddr, int peer);
int inet_ioctl(socket *sock, unsigned int cmd, unsigned long arg);
int inet_shutdown(socket *sock, int how);
int inet_sendmsg(socket *sock, msghdr_k *msg, size_t size);
int inet_recvmsg(socket *sock, msghdr_k *msg, size_t size, int flags);
unsigned int datagram_poll(file *f, socket *sock, poll_table_struct *wait);
int inet_setsockopt(socket *sock, int level, int optname, const void *uval, unsigned int optlen);
int inet_getsockopt(socket *sock, int level, int optname, void *uval, int *ulen);
// Connects a datagram socket: route, source and destination set.
int ip4_datagram_connect(sock *sk, void *uaddr, int addr_len);
int __ip4_datagram_connect(sock *sk, void *uaddr, int addr_len);
int ip4_datagram_release_cb(sock *sk);
// Binds a datagram socket to a port before its first send.
int inet_autobind(sock *sk);
// Drops the last reference of a closed socket (transports' close).
void sk_common_release(sock *sk);
// The address check and set of bind, without the port (raw sockets).
int inet_bind_address_check(sock *sk, u32 addr);

// The three operation tables of the family.
extern const socket_proto_ops_table inet_stream_ops;
extern const socket_proto_ops_table inet_dgram_ops;
extern const socket_proto_ops_table inet_sockraw_ops;

// A kernel socket of the family for a protocol's own sends (ICMP, TCP
// resets): the socket record or an error pointer.
int inet_ctl_sock_create(sock **sk, unsigned short family, unsigned short type, unsigned char protocol, net *n);

// Whether an unprivileged bind of port is allowed in n.
bool inet_port_requires_bind_service(net *n, unsigned short port);

// The start-up of the IPv4 stack (its order is fixed).
int inet_init(void);
