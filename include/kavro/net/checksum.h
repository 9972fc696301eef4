// The Internet checksum (one's-complement sum of 16-bit words): partial
// sums over buffers and packets, folding, the pseudo-header sums of the
// transports and the incremental updates of a changed header field.
// Partial sums are 32-bit accumulators in the byte order of the data, so a
// folded result can be stored in a header as it is.
#pragma once

#include <kavro/types.h>

struct sk_buff;

typedef u32 wsum; // unfolded 32-bit sum
typedef u16 sum16; // folded, complemented 16-bit sum

// Adds len bytes at buf to sum; an odd length pads with a zero byte.
wsum csum_partial(const void *buf, int len, wsum sum);
// Copies len bytes and returns their sum added to sum.
wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, wsum sum);

static inline wsum csum_add(wsum a, wsum b)
{
    u32 r = a + b;
    return r + (r < b);
}
static inline wsum csum_sub(wsum a, wsum b) { return csum_add(a, ~b); }
// The sum of a block that starts at an odd offset of the whole.
static inline wsum csum_shift(wsum sum, int offset)
{
    return (offset & 1) ? ((sum << 8) | (sum >> 24)) : sum;
}
static inline wsum csum_block_add(wsum a, wsum b, int offset) { return csum_add(a, csum_shift(b, offset)); }
static inline wsum csum_block_sub(wsum a, wsum b, int offset) { return csum_sub(a, csum_shift(b, offset)); }
static inline sum16 csum_fold(wsum sum)
{
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (sum16)~sum;
}
static inline wsum csum_unfold(sum16 n) { return (wsum)n; }

// The complemented sum of an IPv4 header of ihl words (0 when correct).
sum16 ip_fast_csum(const void *iph, unsigned int ihl);
static inline sum16 ip_compute_csum(const void *buf, int len) { return csum_fold(csum_partial(buf, len, 0)); }

// The transports' pseudo header: addresses and ports in network order,
// len and proto in host order.
wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum);
static inline sum16 csum_tcpudp_magic(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// Incremental updates of a stored checksum *sum when a field changes
// (RFC 1624), the values in network order.
static inline void csum_replace4(sum16 *sum, u32 from, u32 to)
{
    wsum tmp = csum_sub(~csum_unfold(*sum), from);
    *sum = csum_fold(csum_add(tmp, to));
}
static inline void csum_replace2(sum16 *sum, u16 from, u16 to)
{
    csum_replace4(sum, (u32)from, (u32)to);
}

// The sum of len bytes of a packet from offset (linear and paged parts).
wsum skb_checksum(const sk_buff *skb, int offset, int len, wsum sum);
// Verifies a received packet's checksum over its whole data starting from
// the pseudo sum psum: 0 when it checks; sets CHECKSUM_UNNECESSARY then.
sum16 __skb_checksum_complete(sk_buff *skb);
// The folded sum of a complete checksum packet against psum.
sum16 skb_checksum_complete_with(sk_buff *skb, wsum psum);
// Copies len bytes from a packet's offset to to and returns their sum.
wsum skb_copy_and_csum_bits(const sk_buff *skb, int offset, u8 *to, int len);
