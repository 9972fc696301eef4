// The packet-level part of the IGMP host side: the floating-point codes of
// version 3, the checks a received message must pass, the querier state of
// an interface and the decision a query leads to. No locks, no devices: the
// receiver applies the result to its group records.
#pragma once

#include <kavro/types.h>

#define IGMP_HOST_MEMBERSHIP_QUERY 0x11
#define IGMP_HOST_MEMBERSHIP_REPORT 0x12
#define IGMP_DVMRP 0x13
#define IGMP_PIM 0x14
#define IGMPV2_HOST_MEMBERSHIP_REPORT 0x16
#define IGMP_HOST_LEAVE_MESSAGE 0x17
#define IGMPV3_HOST_MEMBERSHIP_REPORT 0x22

// Jiffies (100 per second).
#define IGMP_QUERY_INTERVAL_J 12500u          // 125 s
#define IGMP_QUERY_RESPONSE_INTERVAL_J 1000u  // 10 s

// Codes and QQIC: plain below 128, else (mantissa | 0x10) << (exponent + 3).
static inline unsigned int igmpv3_decode(u8 code)
{
    if (code < 128)
        return code;
    return ((code & 0x0fu) | 0x10u) << (((code >> 4) & 0x07u) + 3);
}

// A received message: at least the 8-byte header; a version 3 query its
// sources; a version 3 report every record with its sources and auxiliary
// data. The sum is checked separately. 0 or -EINVAL.
int igmp_msg_check(const u8 *msg, unsigned int len);

// The querier state of one interface.
struct igmp_querier {
    int qrv;                // robustness
    unsigned long qi;       // query interval
    unsigned long qri;      // query response interval
    unsigned long maxdelay; // the last version 3 maximum delay
    unsigned long v1_seen;  // deadlines of the older routers' presence
    unsigned long v2_seen;
};
void igmp_querier_init(igmp_querier *q, int sysctl_qrv, unsigned long now);
// The version in use: forced by either setting, else the older router
// present, else 3.
int igmp_querier_version(const igmp_querier *q, int force_all, int force_dev, unsigned long now);

enum igmp_query_kind {
    IGMP_QUERY_IGNORE = 0,
    IGMP_QUERY_GROUPS,   // start the timers of every group (group 0) or of one
    IGMP_QUERY_GENERAL3, // arm the interface's general-query timer
};
struct igmp_query_action {
    igmp_query_kind kind;
    unsigned long max_delay; // jiffies, at least 1
    u32 group;               // network order; 0: all groups
    bool clear_changes;      // v1/v2: stop the change reports, drop the deleted records
    unsigned int nsrcs;      // a version 3 group query's sources
    const u8 *srcs;
};
// Reads a query of len bytes (the length tells the version) at now.
igmp_query_action igmp_heard_query(igmp_querier *q, const u8 *msg, unsigned int len, unsigned long now, int sysctl_qrv);

// A report timer for a group: armed at now + (rnd mod max_delay) + 2 unless
// it already runs and is due earlier. Returns whether to (re)arm and when.
bool igmp_timer_pick(bool running, unsigned long expires, unsigned long now, unsigned long max_delay, u32 rnd,
                     unsigned long *when);
