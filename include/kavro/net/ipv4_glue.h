// Glue between IPv4/TCP and other subsystems: the IPsec receive-handler
// registry and ESP-in-UDP classification, the re-route key of packets a
// filter changed, the socket-map operation variants and the write rules
// for congestion-control programs.
#pragma once

#include <kavro/skbuff.h>
#include <kavro/types.h>

#ifndef IPPROTO_ESP
#define IPPROTO_ESP 50
#endif
#ifndef IPPROTO_AH
#define IPPROTO_AH 51
#endif
#ifndef IPPROTO_COMP
#define IPPROTO_COMP 108
#endif

struct xfrm4_protocol {
    int (*handler)(sk_buff *skb);
    int (*input_handler)(sk_buff *skb, int nexthdr, u32 spi, int encap_type);
    int (*cb_handler)(sk_buff *skb, int err);
    int (*err_handler)(sk_buff *skb, u32 info);
    xfrm4_protocol *next;
    int priority;
};

// The protocol table of the IPv4 layer, as the registry uses it.
struct xfrm4_proto_table_ops {
    int (*add)(u8 protocol);
    int (*del)(u8 protocol);
    // Port unreachable for a packet every handler declined.
    void (*port_unreachable)(sk_buff *skb);
};
extern const xfrm4_proto_table_ops *xfrm4_table_ops;

int xfrm4_protocol_register(xfrm4_protocol *handler, unsigned char protocol);
int xfrm4_protocol_deregister(xfrm4_protocol *handler, unsigned char protocol);
// Receive dispatch: the first handler's result other than -EINVAL.
int xfrm4_protocol_rcv(sk_buff *skb, unsigned char protocol);
int xfrm4_protocol_err(sk_buff *skb, unsigned char protocol, u32 info);
// A decapsulated packet (data at its ESP header) to the input handlers of
// protocol nexthdr, in the same order and with the same fall-back.
int xfrm4_rcv_encap(sk_buff *skb, int nexthdr, u32 spi, int encap_type);
// The IPv4 protocol table behind the registry (set at start-up).
void xfrm4_protocol_init(void);

// ESP-in-UDP: what to do with a datagram on an encapsulating socket.
#define UDP_ENCAP_ESPINUDP_NON_IKE 1
#define UDP_ENCAP_ESPINUDP 2
enum xfrm4_encap_verdict { XFRM4_ENCAP_UDP, XFRM4_ENCAP_DROP, XFRM4_ENCAP_ESP };
// payload: the bytes after the UDP header (len of them). On ESP, *strip is
// the bytes to remove from the start of the UDP header.
enum xfrm4_encap_verdict xfrm4_udp_encap_classify(int encap_type, const u8 *payload, unsigned int len,
                                                  unsigned int *strip);

// ESP-in-UDP receive on a socket of encapsulation type encap_type (skb's
// transport header at the UDP header): 1 for ordinary UDP delivery, 0
// when the packet was taken (dropped as a keep-alive or too short, or
// handed to IPsec input as ESP without its UDP header and marker).
int xfrm4_udp_encap_rcv(int encap_type, sk_buff *skb);

struct net;
struct sock;
struct dst_entry;
struct flowi4;
// Routes a locally made packet again after a filter changed its
// addresses or mark (addr_type 0: classify the source on the output
// device's table). 0 or the lookup's (or the route's) error; -ENOMEM
// when the new device's headroom could not be made.
int ip_route_me_harder(net *n, struct sock *sk, sk_buff *skb, unsigned int addr_type);
// An output route for a filled flow key: 0 and *dst, or the error.
int nf_ip_route(net *n, dst_entry **dst, flowi4 *fl4, bool strict);

// The flow key of a re-routed packet.
struct nf_reroute_key {
    u32 daddr, saddr;
    u8 tos;
    int oif;
    u32 mark;
    bool any_src;
};
enum { RTN_UNSPEC_K, RTN_UNICAST_K, RTN_LOCAL_K, RTN_OTHER_K };
void nf_ip_reroute_key(u32 daddr, u32 saddr, u8 hdr_tos, int addr_type, int sk_bound_dev, int l3mdev, u32 mark,
                       bool sk_transparent_or_hdrincl, nf_reroute_key *key);

// Socket-map variants: which copy of the protocol operations a socket
// gets, by the programs its map entry carries.
enum { TCP_BPF_BASE, TCP_BPF_TX, TCP_BPF_RX, TCP_BPF_TXRX, TCP_BPF_NUM_CFGS };
enum { TCP_BPF_IPV4, TCP_BPF_IPV6, TCP_BPF_NUM_PROTS };
int tcp_bpf_config(bool has_msg_parser, bool has_verdict);

struct proto;
struct sock;
// What the protocol override needs of a socket's socket-map entry: the
// programs it carries, and the operations and write-space callback the
// socket had before it joined the map (kept for the way back).
struct sk_psock_proto {
    bool has_msg_parser;
    bool has_verdict;
    const proto *saved_proto;
    void (*saved_write_space)(struct sock *sk);
};
// The IPv4 TCP operations the TCP variants copy (set at start-up; the
// IPv6 and UDP copies are made from the first socket that needs them).
void tcp_bpf_init(const proto *tcp_v4);
// Attach (restore false): the socket's operations pointer becomes the
// variant of its family for the entry's programs, the old pointer and
// write-space callback saved in the entry. Restore: with an upper-layer
// protocol, its update operation gets the saved pair; otherwise both are
// put back. 0, or -EINVAL (an IPv6 protocol whose receive, send or close
// are not TCP's own; no IPv4 base yet; a family other than the two).
int tcp_bpf_update_proto(struct sock *sk, sk_psock_proto *psock, bool restore);
int udp_bpf_update_proto(struct sock *sk, sk_psock_proto *psock, bool restore);
// The variant of a family and configuration once built (else null).
const proto *tcp_bpf_variant(int family_index, int config);
const proto *udp_bpf_variant(int family_index);

// The struct tcp_sock fields a congestion-control program may write, by
// offset and size. 0 or -EACCES with the message in msg.
struct bpf_tcp_field {
    unsigned int off;
    unsigned int size;
};
int bpf_tcp_ca_btf_struct_access(const bpf_tcp_field *fields, unsigned int nfields, bool is_tcp_sock,
                                 unsigned int off, unsigned int size, char *msg, unsigned int msglen);
// The writable fields of this build's tcp_sock.
unsigned int bpf_tcp_ca_writable_fields(bpf_tcp_field *out, unsigned int max);
