// The Internet checksum over buffers and packets. The 32-bit accumulator
// adds 16-bit words in memory order (so results stay in network order on
// either byte order) and carries back at the end.
#include <kavro/net/checksum.h>
#include <kavro/skbuff.h>
#include <string.h>

namespace {

u32 add_words(const u8 *p, int len, u64 acc)
{
    // Two bytes at a time, in memory order, as a native 16-bit word.
    while (len >= 2) {
        u16 w;
        memcpy(&w, p, 2);
        acc += w;
        p += 2;
        len -= 2;
    }
    if (len) {
        u16 w = 0;
        memcpy(&w, p, 1);
        acc += w;
    }
    while (acc >> 32)
        acc = (acc & 0xffffffffu) + (acc >> 32);
    return (u32)acc;
}

} // namespace

wsum csum_partial(const void *buf, int len, wsum sum)
{
    if (len <= 0)
        return sum;
    return add_words((const u8 *)buf, len, sum);
}

wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, wsum sum)
{
    if (len > 0)
        memcpy(dst, src, (size_t)len);
    return csum_partial(dst, len, sum);
}

sum16 ip_fast_csum(const void *iph, unsigned int ihl) { return csum_fold(csum_partial(iph, (int)ihl * 4, 0)); }

wsum csum_tcpudp_nofold(u32 saddr, u32 daddr, u32 len, u8 proto, wsum sum)
{
    u64 s = sum;
    s += saddr;
    s += daddr;
    // Length and protocol as the pseudo header's words in network order.
    u8 tail[4] = {0, proto, (u8)(len >> 8), (u8)len};
    u32 w;
    memcpy(&w, tail, 4);
    s += (w & 0xffff) + (w >> 16);
    while (s >> 32)
        s = (s & 0xffffffffu) + (s >> 32);
    return (u32)s;
}

wsum skb_checksum(const sk_buff *skb, int offset, int len, wsum sum)
{
    int start = (int)skb_headlen(skb);
    int pos = 0; // bytes summed so far, for odd-offset blocks
    if (offset < start) {
        int copy = start - offset < len ? start - offset : len;
        sum = csum_partial(skb->data + offset, copy, sum);
        len -= copy;
        offset += copy;
        pos += copy;
    }
    const skb_shared_info *sh = skb_shinfo(skb);
    for (unsigned int i = 0; i < sh->nr_frags && len > 0; i++) {
        const skb_frag &f = sh->frags[i];
        int end = start + (int)f.len;
        if (offset < end) {
            int copy = end - offset < len ? end - offset : len;
            wsum s = csum_partial(f.page->data + f.offset + (offset - start), copy, 0);
            sum = csum_block_add(sum, s, pos);
            len -= copy;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (const sk_buff *frag = sh->frag_list; frag && len > 0; frag = frag->next) {
        int end = start + (int)frag->len;
        if (offset < end) {
            int copy = end - offset < len ? end - offset : len;
            wsum s = skb_checksum(frag, offset - start, copy, 0);
            sum = csum_block_add(sum, s, pos);
            len -= copy;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return sum;
}

sum16 skb_checksum_complete_with(sk_buff *skb, wsum psum)
{
    sum16 r = csum_fold(skb_checksum(skb, 0, (int)skb->len, psum));
    if (!r)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    return r;
}

sum16 __skb_checksum_complete(sk_buff *skb)
{
    wsum psum = skb->ip_summed == CHECKSUM_COMPLETE ? 0 : skb->csum;
    return skb_checksum_complete_with(skb, psum);
}

wsum skb_copy_and_csum_bits(const sk_buff *skb, int offset, u8 *to, int len)
{
    if (skb_copy_bits(skb, offset, to, len) < 0)
        return 0;
    return csum_partial(to, len, 0);
}
