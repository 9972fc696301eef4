// IGMP message checks and query decoding (RFC 1112, 2236, 3376).
#include "igmp_query.h"

#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/string.h>

int igmp_msg_check(const u8 *msg, unsigned int len)
{
    if (!msg || len < 8)
        return -EINVAL;
    switch (msg[0]) {
    case IGMP_HOST_MEMBERSHIP_QUERY:
        if (len >= 12) {
            unsigned int nsrcs = get_unaligned_be16(msg + 10);
            if (12u + 4u * nsrcs > len)
                return -EINVAL;
        }
        return 0;
    case IGMPV3_HOST_MEMBERSHIP_REPORT: {
        unsigned int ngrec = get_unaligned_be16(msg + 6);
        unsigned int off = 8;
        for (unsigned int i = 0; i < ngrec; i++) {
            // type, aux words, source count, group, sources, aux data
            if (len - off < 8)
                return -EINVAL;
            unsigned int aux = msg[off + 1];
            unsigned int nsrcs = get_unaligned_be16(msg + off + 2);
            unsigned int rec = 8u + 4u * nsrcs + 4u * aux;
            if (rec > len - off)
                return -EINVAL;
            off += rec;
        }
        return 0;
    }
    default:
        return 0;
    }
}

void igmp_querier_init(igmp_querier *q, int sysctl_qrv, unsigned long now)
{
    q->qrv = sysctl_qrv > 0 ? sysctl_qrv : 1;
    q->qi = IGMP_QUERY_INTERVAL_J;
    q->qri = IGMP_QUERY_RESPONSE_INTERVAL_J;
    q->maxdelay = 0;
    q->v1_seen = now;
    q->v2_seen = now;
}

int igmp_querier_version(const igmp_querier *q, int force_all, int force_dev, unsigned long now)
{
    int force = force_all ? force_all : force_dev;
    if (force_all == 1 || force_dev == 1)
        return 1;
    if (force_all == 2 || force_dev == 2)
        return 2;
    if (force == 3)
        return 3;
    if (time_before(now, q->v1_seen))
        return 1;
    if (time_before(now, q->v2_seen))
        return 2;
    return 3;
}

igmp_query_action igmp_heard_query(igmp_querier *q, const u8 *msg, unsigned int len, unsigned long now, int sysctl_qrv)
{
    igmp_query_action a = {};
    a.kind = IGMP_QUERY_IGNORE;
    if (!msg || len < 8)
        return a;
    u32 group;
    memcpy(&group, msg + 4, 4);
    u8 code = msg[1];
    if (len == 8) {
        unsigned long present = (unsigned long)q->qrv * q->qi + q->qri;
        if (code == 0) {
            // A version 1 router: answer every group within 10 s.
            q->v1_seen = now + present;
            a.max_delay = IGMP_QUERY_RESPONSE_INTERVAL_J;
            a.group = 0;
        } else {
            q->v2_seen = now + present;
            a.max_delay = (unsigned long)code * (HZ / 10);
            a.group = group;
        }
        a.clear_changes = true;
        a.kind = IGMP_QUERY_GROUPS;
        return a;
    }
    if (len < 12)
        return a;
    if (time_before(now, q->v1_seen)) {
        a.kind = IGMP_QUERY_GROUPS;
        a.max_delay = IGMP_QUERY_RESPONSE_INTERVAL_J;
        a.group = 0;
        return a;
    }
    if (time_before(now, q->v2_seen)) {
        a.kind = IGMP_QUERY_GROUPS;
        a.max_delay = (unsigned long)igmpv3_decode(code) * (HZ / 10);
        if (!a.max_delay)
            a.max_delay = 1;
        a.group = group;
        return a;
    }
    unsigned int nsrcs = get_unaligned_be16(msg + 10);
    if (12u + 4u * nsrcs > len)
        return a;
    a.max_delay = (unsigned long)igmpv3_decode(code) * (HZ / 10);
    if (!a.max_delay)
        a.max_delay = 1;
    q->maxdelay = a.max_delay;
    unsigned int qrv = msg[8] & 0x07;
    q->qrv = qrv ? (int)qrv : (sysctl_qrv > 0 ? sysctl_qrv : 1);
    unsigned long qi = (unsigned long)igmpv3_decode(msg[9]) * HZ;
    q->qi = qi ? qi : IGMP_QUERY_INTERVAL_J;
    if (q->qri >= q->qi)
        q->qri = (q->qi / HZ - 1) * HZ;
    if (!group) {
        // A general query with sources makes no sense: ignored.
        if (nsrcs)
            return a;
        a.kind = IGMP_QUERY_GENERAL3;
        return a;
    }
    a.kind = IGMP_QUERY_GROUPS;
    a.group = group;
    a.nsrcs = nsrcs;
    a.srcs = nsrcs ? msg + 12 : nullptr;
    return a;
}

bool igmp_timer_pick(bool running, unsigned long expires, unsigned long now, unsigned long max_delay, u32 rnd,
                     unsigned long *when)
{
    unsigned long t = now + (max_delay ? rnd % max_delay : 0) + 2;
    if (running && time_before(expires, t))
        return false;
    *when = t;
    return true;
}
