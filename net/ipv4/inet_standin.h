// stand-in until ipcore lands
// The few IPv4 socket and header types that TCP builds on, until the inet
// layer's own headers replace them: the inet socket over `sock`, the IPv4
// header and the Internet checksum with the pseudo header.
#pragma once

#include <kavro/byteorder.h>
#include <kavro/sock.h>
#include <kavro/types.h>

struct inet_sock {
    struct sock sk;
    u32 inet_saddr;     // network order
    u32 inet_rcv_saddr; // network order
    u32 inet_daddr;     // network order
    u16 inet_sport;     // network order
    u16 inet_dport;     // network order
    u16 inet_num;       // host order
    u8 tos;
    u8 uc_ttl;
    int sk_bound_dev_if;
    u8 transparent : 1;
    u8 hdrincl : 1;
};
static inline inet_sock *inet_sk(const struct sock *sk) { return (inet_sock *)sk; }

struct iphdr {
    u8 ihl : 4, version : 4;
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
static_assert(sizeof(iphdr) == 20, "IPv4 header");
static inline iphdr *ip_hdr(const sk_buff *skb) { return (iphdr *)skb_network_header(skb); }

// One's-complement sum of a buffer folded to 16 bits (not inverted), and
// the TCP/UDP check over the IPv4 pseudo header.
static inline u32 inet_csum_add(u32 sum, const void *buf, unsigned int len)
{
    const u8 *p = (const u8 *)buf;
    while (len > 1) {
        sum += (u32)((p[0] << 8) | p[1]);
        p += 2;
        len -= 2;
    }
    if (len)
        sum += (u32)(p[0] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}
// The checksum field value (network order) of a segment of len bytes.
static inline u16 inet_tcp_csum(u32 saddr, u32 daddr, const void *seg, unsigned int len)
{
    u8 ph[12];
    memcpy(ph, &saddr, 4);
    memcpy(ph + 4, &daddr, 4);
    ph[8] = 0;
    ph[9] = 6;
    ph[10] = (u8)(len >> 8);
    ph[11] = (u8)len;
    u32 s = inet_csum_add(0, ph, 12);
    s = inet_csum_add(s, seg, len);
    return cpu_to_be16((u16)~s);
}
