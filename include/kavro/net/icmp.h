// ICMP as the rest of the IPv4 stack uses it: the header, the message
// types and codes, and the error sender (the ICMP code owns the bodies).
#pragma once

#include <kavro/skbuff.h>
#include <kavro/types.h>

struct ip_options;

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
        u8 reserved[4];
    } un;
};
static_assert(sizeof(icmphdr) == 8, "ICMP header is 8 bytes");

static inline icmphdr *icmp_hdr(const sk_buff *skb) { return (icmphdr *)skb_transport_header(skb); }

// Types.
#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_INFO_REQUEST 15
#define ICMP_INFO_REPLY 16
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18
// Destination unreachable codes.
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define ICMP_NET_UNKNOWN 6
#define ICMP_HOST_UNKNOWN 7
#define ICMP_HOST_ISOLATED 8
#define ICMP_NET_ANO 9
#define ICMP_HOST_ANO 10
#define ICMP_NET_UNR_TOS 11
#define ICMP_HOST_UNR_TOS 12
#define ICMP_PKT_FILTERED 13
#define ICMP_PREC_VIOLATION 14
#define ICMP_PREC_CUTOFF 15
#define NR_ICMP_UNREACH 15
// Redirect codes.
#define ICMP_REDIR_NET 0
#define ICMP_REDIR_HOST 1
#define ICMP_REDIR_NETTOS 2
#define ICMP_REDIR_HOSTTOS 3
// Time exceeded codes.
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

// Sends an ICMP error about skb (an input packet with its IP header at
// the network header) quoting it; info is the MTU, pointer or gateway in
// host order. opt: the received options (for a reversed source route).
void __icmp_send(sk_buff *skb, int type, int code, u32 info, const ip_options *opt);
void icmp_send(sk_buff *skb, int type, int code, u32 info);
// The receive entries of the ICMP protocol.
int icmp_rcv(sk_buff *skb);
int icmp_err(sk_buff *skb, u32 info);
// Whether an ICMP error to this destination/type may go now.
bool icmp_global_allow();
