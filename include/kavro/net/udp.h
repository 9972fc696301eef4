// UDP as the rest of the stack sees it: the header and the memory limits.
#pragma once

#include <kavro/skbuff.h>
#include <kavro/types.h>

struct udphdr {
    u16 source;
    u16 dest;
    u16 len;
    u16 check;
};
static_assert(sizeof(udphdr) == 8, "UDP header is 8 bytes");

static inline udphdr *udp_hdr(const sk_buff *skb) { return (udphdr *)skb_transport_header(skb); }

// The receive hook of sockets with an encapsulation type (the UDP_ENCAP
// option): 1 hands the datagram on to ordinary delivery, 0 means the hook
// took it. Set by the IPsec glue at start-up; without it nothing is
// taken.
extern int (*udp_encap_rcv_hook)(int encap_type, sk_buff *skb);

// udp_mem defaults (pages) {3/4 L, L, 3/2 L} for L = max(buffer pages / 8, 128).
void udp_set_mem_defaults(long *mem, unsigned long buffer_pages);
