// The parts of ICMP that need no packet: the global token bucket, which
// types the limits cover, which offending packets may get an error, the
// length of the quoted datagram, the TOS of a reply, and the checks made on
// a received message before anything trusts it.
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>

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
#define ICMP_EXT_ECHO 42
#define ICMP_EXT_ECHOREPLY 43

// Codes of destination unreachable.
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
// Codes of time exceeded.
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

// Whether a type is an error (the receive table's column): errors are never
// answered with errors.
bool icmp_type_is_error(unsigned int type);

// The global bucket shared by all destinations.
struct icmp_global_bucket {
    spinlock_t lock;
    u32 credit;
    unsigned long stamp; // jiffies of the last refill
};
void icmp_global_bucket_init(icmp_global_bucket *b, u32 burst, unsigned long now);
// rnd supplies the random 0..2 taken per message (a test passes a fixed one).
bool icmp_global_allow_at(icmp_global_bucket *b, unsigned long now, int msgs_per_sec, int burst, u32 (*rnd)(void));

// Whether a message of this type and code is limited at all: never on
// loopback, never above the table, never fragmentation needed, otherwise by
// the ratemask.
bool icmp_type_limited(unsigned int type, unsigned int code, int ratemask, bool out_loopback);

// What an error generator knows about the packet that provoked it.
struct icmp_offender {
    const u8 *iph;       // its IP header
    unsigned int len;    // bytes present from iph on
    bool has_route;
    bool l2_broadcast;   // received as a link-layer broadcast or multicast
    bool rt_mcast_bcast; // its route is broadcast or multicast
};
// 0: an error may be sent; otherwise the reason it may not (for tests).
enum icmp_send_refusal {
    ICMP_SEND_OK = 0,
    ICMP_SEND_NO_ROUTE,
    ICMP_SEND_SHORT,
    ICMP_SEND_BCAST,
    ICMP_SEND_FRAGMENT,
    ICMP_SEND_ABOUT_ERROR,
};
icmp_send_refusal icmp_send_check(const icmp_offender *o, unsigned int type);

// TOS of a reply: the offender's, for errors (tos & 0x1e) | 0xc0.
static inline u8 icmp_reply_tos(u8 tos, unsigned int type)
{
    return icmp_type_is_error(type) ? (u8)((tos & 0x1e) | 0xc0) : tos;
}
// Bytes of the offending datagram that the error quotes: what fits into 576
// (or a smaller route MTU) after the IP header with its options and the
// 8-byte ICMP header.
unsigned int icmp_quote_len(unsigned int offender_len, unsigned int route_mtu, unsigned int reply_opt_len);

// Checks on a received message, in the order they count.
enum icmp_rcv_verdict {
    ICMP_RCV_OK = 0,
    ICMP_RCV_SHORT,     // under 8 bytes: InErrors
    ICMP_RCV_CSUM,      // bad sum: InCsumErrors and InErrors
    ICMP_RCV_BAD_INNER, // an error whose quoted header is not a usable IPv4 header
    ICMP_RCV_UNKNOWN,   // a type above the table (not 42 or 43): dropped
};
// The sum is checked by the caller (it may already be known good); this
// looks at the length, the type and, for errors, the quoted header: version
// 4, a header length of at least 5 words that is present, and at least the
// first 8 bytes of the transport header behind it.
icmp_rcv_verdict icmp_rcv_check(const u8 *icmp, unsigned int len);
