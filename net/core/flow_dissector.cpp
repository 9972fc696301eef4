// The flow dissector as far as the packet hash needs it: the addresses,
// the protocol and, for unfragmented TCP, UDP, UDP-Lite and SCTP, the
// ports of an IPv4 or IPv6 packet, put in a canonical order and hashed
// with a key drawn once.
#include <kavro/byteorder.h>
#include <kavro/random.h>
#include <kavro/siphash.h>
#include <kavro/skbuff.h>
#include <kavro/string.h>
#include <uapi/kavro/if_ether.h>

#include "flow_dissector.h"

// Turns the headers of a packet into a 32-bit flow hash that is the same for both directions. The
// dissector fills a key record, the canonical step orders it in place, and the hash step runs
// keyed siphash over a packed copy. Two entry points share this path: one stores the result in the
// packet, the other only returns it. The random key is drawn on first use and then kept, so that
// hashes stay comparable.
static siphash_key_t hashrnd;
static bool hashrnd_ready;

static bool l4_has_ports(u8 proto) { return proto == 6 || proto == 17 || proto == 132 || proto == 136; }

bool flow_dissect_keys(const u8 *nh, unsigned int len, u16 proto, flow_keys *keys)
{
    // The hash covers all 16 bytes of each address, so the 12 that IPv4 leaves unused must be
    // zero. After an early failure only the protocol is set.
    memset(keys, 0, sizeof *keys);
    keys->n_proto = proto;
    unsigned int thoff;
    if (proto == cpu_to_be16(ETH_P_IP)) {
        if (len < 20 || (nh[0] >> 4) != 4)
            return false;
        // The low nibble counts 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
        unsigned int ihl = (nh[0] & 15u) * 4;
        if (ihl < 20 || ihl > len)
            return false;
        keys->addr_len = 4;
        memcpy(keys->src, nh + 12, 4);
        memcpy(keys->dst, nh + 16, 4);
        keys->ip_proto = nh[9];
        // A fragment other than the first carries no ports; the first
        // is hashed like the others of its datagram.
        if (get_unaligned_be16(nh + 6) & 0x3fff)
            return true;
        thoff = ihl;
    } else if (proto == cpu_to_be16(ETH_P_IPV6)) {
        if (len < 40 || (nh[0] >> 4) != 6)
            return false;
        keys->addr_len = 16;
        memcpy(keys->src, nh + 8, 16);
        memcpy(keys->dst, nh + 24, 16);
        keys->ip_proto = nh[6];
        // Extension headers are not walked; a packet whose next header is one gets no ports.
        thoff = 40;
    } else {
        return false;
    }
    // Too short for both ports is still a success: with thoff 20 and len 23 they stay 0.
    if (l4_has_ports(keys->ip_proto) && thoff + 4 <= len) {
        keys->src_port = get_unaligned_be16(nh + thoff);
        keys->dst_port = get_unaligned_be16(nh + thoff + 2);
        keys->has_ports = true;
    }
    return true;
}

void flow_keys_canonical(flow_keys *keys)
{
    if (memcmp(keys->dst, keys->src, keys->addr_len) < 0) {
        u8 t[16];
        memcpy(t, keys->src, 16);
        memcpy(keys->src, keys->dst, 16);
        memcpy(keys->dst, t, 16);
        u16 p = keys->src_port;
        keys->src_port = keys->dst_port;
        keys->dst_port = p;
    }
    // Ports are ordered apart from the addresses: 51000 to 443 and 443 to 51000 both end as 443,
    // 51000.
    if (keys->dst_port < keys->src_port) {
        u16 p = keys->src_port;
        keys->src_port = keys->dst_port;
        keys->dst_port = p;
    }
}

u32 flow_hash_from_keys(flow_keys *keys)
{
    if (!hashrnd_ready) {
        get_random_bytes(&hashrnd, sizeof hashrnd);
        hashrnd_ready = true;
    }
    flow_keys_canonical(keys);
    // The fields fill 40 bytes without padding; has_ports is left out of the hash.
    struct {
        u8 src[16];
        u8 dst[16];
        u16 src_port, dst_port;
        u16 n_proto;
        u8 ip_proto, addr_len;
    } words;
    memset(&words, 0, sizeof words);
    memcpy(words.src, keys->src, 16);
    memcpy(words.dst, keys->dst, 16);
    words.src_port = keys->src_port;
    words.dst_port = keys->dst_port;
    words.n_proto = keys->n_proto;
    words.ip_proto = keys->ip_proto;
    words.addr_len = keys->addr_len;
    u32 hash = (u32)__siphash_unaligned(&words, sizeof words, &hashrnd);
    return hash ? hash : 1;
}

u32 __skb_get_hash(sk_buff *skb)
{
    flow_keys keys;
    const u8 *nh = skb->network_header != SKB_OFFSET_UNSET ? skb_network_header(skb) : skb->data;
    // A header outside the data gives length 0, so dissection fails and only the protocol tells
    // packets apart.
    unsigned int len = nh >= skb->data && nh <= skb_tail_pointer(skb) ? (unsigned int)(skb_tail_pointer(skb) - nh) : 0;
    flow_dissect_keys(nh, len, skb->protocol, &keys);
    skb->hash = flow_hash_from_keys(&keys);
    skb->l4_hash = keys.has_ports;
    skb->sw_hash = 1;
    return skb->hash;
}

// Leaves the packet's stored hash fields untouched.
u32 __skb_get_hash_symmetric(const sk_buff *skb)
{
    flow_keys keys;
    const u8 *nh = skb->network_header != SKB_OFFSET_UNSET ? skb_network_header(skb) : skb->data;
    unsigned int len = nh >= skb->data && nh <= skb_tail_pointer(skb) ? (unsigned int)(skb_tail_pointer(skb) - nh) : 0;
    flow_dissect_keys(nh, len, skb->protocol, &keys);
    return flow_hash_from_keys(&keys);
}
