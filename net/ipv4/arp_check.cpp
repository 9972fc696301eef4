// ARP header checks and the answer rules that need no tables.
#include "arp_check.h"

#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/string.h>
#include <uapi/kavro/if_arp.h>

#define ARP_HDR 8

unsigned int arp_hdr_len(u16 dev_type, unsigned int dev_addr_len)
{
    if (dev_type == ARPHRD_IEEE1394)
        return ARP_HDR + dev_addr_len + 4 + 4;
    return ARP_HDR + 2 * (dev_addr_len + 4);
}

int arp_hdr_check(u16 dev_type, unsigned int dev_addr_len, const u8 *p, unsigned int len, arp_view *v)
{
    if (!p || len < ARP_HDR)
        return -EINVAL;
    v->hrd = get_unaligned_be16(p);
    v->pro = get_unaligned_be16(p + 2);
    v->hln = p[4];
    v->pln = p[5];
    v->op = get_unaligned_be16(p + 6);
    switch (dev_type) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        if ((v->hrd != ARPHRD_ETHER && v->hrd != ARPHRD_IEEE802) || v->pro != 0x0800)
            return -EINVAL;
        break;
    case ARPHRD_AX25:
    case ARPHRD_NETROM:
        if (v->hrd != dev_type || v->pro != 0x00CC)
            return -EINVAL;
        break;
    default:
        if (v->hrd != dev_type || v->pro != 0x0800)
            return -EINVAL;
        break;
    }
    if (v->op != ARPOP_REQUEST && v->op != ARPOP_REPLY)
        return -EINVAL;
    if (v->hln != dev_addr_len || v->pln != 4)
        return -EINVAL;
    if (len < arp_hdr_len(dev_type, dev_addr_len))
        return -EINVAL;
    const u8 *q = p + ARP_HDR;
    v->sha = q;
    q += v->hln;
    memcpy(&v->sip, q, 4);
    q += 4;
    if (dev_type == ARPHRD_IEEE1394) {
        v->tha = nullptr;
    } else {
        v->tha = q;
        q += v->hln;
    }
    memcpy(&v->tip, q, 4);
    return 0;
}

bool arp_ignore_allows(int level, bool on_dev, bool same_subnet, bool host_scope)
{
    switch (level) {
    case 0:
        return true;
    case 1:
        return on_dev;
    case 2:
        return on_dev && same_subnet;
    case 3:
        return !host_scope;
    case 8:
        return false;
    default:
        return true; // 4..7
    }
}
