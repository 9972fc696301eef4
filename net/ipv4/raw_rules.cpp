// Checks of raw and ping sends.
#include "raw_rules.h"

#include <kavro/errno.h>

#define RAW_MSG_OOB 1
#define RAW_AF_INET 2

int raw_hdrincl_check(const u8 *data, unsigned int len)
{
    if (!data || len < 20)
        return -EINVAL;
    unsigned int ihl = data[0] & 0x0f;
    if (ihl < 5 || ihl * 4u > len)
        return -EINVAL;
    return 0;
}

int raw_send_check(unsigned long len, unsigned int flags, int addr_family, int addr_len, bool connected)
{
    if (len > 0xFFFF)
        return -EMSGSIZE;
    if (flags & RAW_MSG_OOB)
        return -EOPNOTSUPP;
    if (addr_len >= 0) {
        // The family is read only from an address long enough to hold one.
        if (addr_len < 16)
            return -EINVAL;
        if (addr_family != RAW_AF_INET)
            return -EAFNOSUPPORT;
        return 0;
    }
    return connected ? 0 : -EDESTADDRREQ;
}

int ping_msg_check(const u8 *icmp, unsigned long len)
{
    if (!icmp || len < 8)
        return -EINVAL;
    if (icmp[0] != 8 || icmp[1] != 0)
        return -EINVAL;
    return 0;
}
