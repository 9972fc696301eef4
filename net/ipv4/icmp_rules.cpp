// ICMP's packet-free rules: the limiters, the refusals of error generation,
// the quote length and the receive-side checks.
#include "icmp_rules.h"

#include <kavro/byteorder.h>

bool icmp_type_is_error(unsigned int type)
{
    // Types 1..7 and 9..12 are errors; 0, 8 and 13..18 are not.
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case 9: case 10: case 11: case 12:
        return true;
    default:
        return false;
    }
}

void icmp_global_bucket_init(icmp_global_bucket *b, u32 burst, unsigned long now)
{
    spin_lock_init(&b->lock);
    b->credit = burst;
    b->stamp = now;
}

bool icmp_global_allow_at(icmp_global_bucket *b, unsigned long now, int msgs_per_sec, int burst, u32 (*rnd)(void))
{
    // Lock-free fast refusal: empty and refilled a moment ago.
    if (!__atomic_load_n(&b->credit, __ATOMIC_RELAXED) &&
        (long)(now - __atomic_load_n(&b->stamp, __ATOMIC_RELAXED)) < 2)
        return false;
    u32 cap = burst > 0 ? (u32)burst : 0;
    bool ok = false;
    spin_lock(&b->lock);
    unsigned long delta = now - b->stamp;
    if (delta > 1) {
        if (delta > 100)
            delta = 100;
        u64 incr = (u64)(msgs_per_sec > 0 ? msgs_per_sec : 0) * delta / 100;
        if (incr) {
            b->stamp = now;
            u64 c = (u64)b->credit + incr;
            b->credit = c > cap ? cap : (u32)c;
        }
    }
    if (b->credit > cap)
        b->credit = cap;
    if (b->credit) {
        u32 take = rnd ? rnd() % 3 : 0;
        b->credit = b->credit > take ? b->credit - take : 0;
        ok = true;
    }
    spin_unlock(&b->lock);
    return ok;
}

bool icmp_type_limited(unsigned int type, unsigned int code, int ratemask, bool out_loopback)
{
    if (out_loopback || type > NR_ICMP_TYPES)
        return false;
    if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
        return false;
    return (ratemask >> type) & 1;
}

icmp_send_refusal icmp_send_check(const icmp_offender *o, unsigned int type)
{
    if (!o->has_route)
        return ICMP_SEND_NO_ROUTE;
    if (!o->iph || o->len < 20)
        return ICMP_SEND_SHORT;
    unsigned int ihl = (o->iph[0] & 0x0f) * 4u;
    if (ihl < 20 || ihl > o->len)
        return ICMP_SEND_SHORT;
    if (o->l2_broadcast || o->rt_mcast_bcast)
        return ICMP_SEND_BCAST;
    // Only the first fragment (offset 0) may provoke an error.
    if (get_unaligned_be16(o->iph + 6) & 0x1fff)
        return ICMP_SEND_FRAGMENT;
    if (icmp_type_is_error(type) && o->iph[9] == 1) {
        // An error about an ICMP message: only when that message is a known
        // non-error; its type must be present to tell.
        if (o->len < ihl + 1)
            return ICMP_SEND_SHORT;
        unsigned int inner = o->iph[ihl];
        if (inner > NR_ICMP_TYPES || icmp_type_is_error(inner))
            return ICMP_SEND_ABOUT_ERROR;
    }
    return ICMP_SEND_OK;
}

unsigned int icmp_quote_len(unsigned int offender_len, unsigned int route_mtu, unsigned int reply_opt_len)
{
    unsigned int room = 576;
    if (route_mtu && route_mtu < room)
        room = route_mtu;
    unsigned int head = 20 + reply_opt_len + 8;
    room = room > head ? room - head : 0;
    return offender_len < room ? offender_len : room;
}

icmp_rcv_verdict icmp_rcv_check(const u8 *icmp, unsigned int len)
{
    if (len < 8)
        return ICMP_RCV_SHORT;
    unsigned int type = icmp[0];
    if (type == ICMP_EXT_ECHO || type == ICMP_EXT_ECHOREPLY)
        return ICMP_RCV_OK;
    if (type > NR_ICMP_TYPES)
        return ICMP_RCV_UNKNOWN;
    if (!icmp_type_is_error(type))
        return ICMP_RCV_OK;
    // Errors that matter carry the offending IP header and 8 bytes behind it.
    if (type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
        type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB) {
        const u8 *in = icmp + 8;
        unsigned int left = len - 8;
        if (left < 20)
            return ICMP_RCV_BAD_INNER;
        unsigned int ihl = (in[0] & 0x0f) * 4u;
        if ((in[0] >> 4) != 4 || ihl < 20 || left < ihl + 8)
            return ICMP_RCV_BAD_INNER;
    }
    return ICMP_RCV_OK;
}
