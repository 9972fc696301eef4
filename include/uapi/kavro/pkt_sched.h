/* Traffic-control messages as user space sees them: the tcmsg header, the
 * TCA_* attributes, the statistics records and the options of the built-in
 * disciplines. Plain C so that user-space code can include it. */
#pragma once

#include <stdint.h>

/* Routing-netlink message types of disciplines. */
#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38

struct tcmsg {
    unsigned char tcm_family;
    unsigned char tcm__pad1;
    unsigned short tcm__pad2;
    int tcm_ifindex;
    uint32_t tcm_handle;
    uint32_t tcm_parent;
    uint32_t tcm_info; /* the discipline's reference count in replies */
};

enum {
    TCA_UNSPEC,
    TCA_KIND,
    TCA_OPTIONS,
    TCA_STATS,
    TCA_XSTATS,
    TCA_RATE,
    TCA_FCNT,
    TCA_STATS2,
    TCA_STAB,
    TCA_PAD,
    TCA_DUMP_INVISIBLE,
    TCA_CHAIN,
    TCA_HW_OFFLOAD,
    TCA_INGRESS_BLOCK,
    TCA_EGRESS_BLOCK,
    TCA_DUMP_FLAGS,
    __TCA_MAX
};
#define TCA_MAX (__TCA_MAX - 1)

/* Handles: major number in the high 16 bits. */
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U
#define TC_H_CLSACT TC_H_INGRESS

#define TC_PRIO_MAX 15

/* Statistics: the old record (TCA_STATS) and the parts of TCA_STATS2. */
struct tc_stats {
    uint64_t bytes;
    uint32_t packets;
    uint32_t drops;
    uint32_t overlimits;
    uint32_t bps;
    uint32_t pps;
    uint32_t qlen;
    uint32_t backlog;
};

enum {
    TCA_STATS_UNSPEC,
    TCA_STATS_BASIC,
    TCA_STATS_RATE_EST,
    TCA_STATS_QUEUE,
    TCA_STATS_APP,
    TCA_STATS_RATE_EST64,
    TCA_STATS_PAD,
    TCA_STATS_BASIC_HW,
    TCA_STATS_PKT64,
    __TCA_STATS_MAX,
};

struct gnet_stats_basic {
    uint64_t bytes;
    uint32_t packets;
};

struct gnet_stats_queue {
    uint32_t qlen;
    uint32_t backlog;
    uint32_t drops;
    uint32_t requeues;
    uint32_t overlimits;
};

/* pfifo_fast (and prio) options. */
#define TCQ_PRIO_BANDS 16
struct tc_prio_qopt {
    int bands;
    unsigned char priomap[TC_PRIO_MAX + 1];
};

/* pfifo, bfifo, pfifo_head_drop. */
struct tc_fifo_qopt {
    uint32_t limit;
};

/* fq_codel. */
enum {
    TCA_FQ_CODEL_UNSPEC,
    TCA_FQ_CODEL_TARGET,
    TCA_FQ_CODEL_LIMIT,
    TCA_FQ_CODEL_INTERVAL,
    TCA_FQ_CODEL_ECN,
    TCA_FQ_CODEL_FLOWS,
    TCA_FQ_CODEL_QUANTUM,
    TCA_FQ_CODEL_CE_THRESHOLD,
    TCA_FQ_CODEL_DROP_BATCH_SIZE,
    TCA_FQ_CODEL_MEMORY_LIMIT,
    __TCA_FQ_CODEL_MAX
};
#define TCA_FQ_CODEL_MAX (__TCA_FQ_CODEL_MAX - 1)

enum { TCA_FQ_CODEL_XSTATS_QDISC, TCA_FQ_CODEL_XSTATS_CLASS };

struct tc_fq_codel_qd_stats {
    uint32_t maxpacket;
    uint32_t drop_overlimit;
    uint32_t ecn_mark;
    uint32_t new_flow_count;
    uint32_t new_flows_len;
    uint32_t old_flows_len;
    uint32_t ce_mark;
    uint32_t memory_usage;
    uint32_t drop_overmemory;
};

/* One flow, given as a class. */
struct tc_fq_codel_cl_stats {
    int32_t deficit;
    uint32_t ldelay; /* in-queue delay of the last packet dequeued, us */
    uint32_t count;
    uint32_t lastcount;
    uint32_t dropping;
    int32_t drop_next; /* us from now until the next CoDel drop */
};

struct tc_fq_codel_xstats {
    uint32_t type;
    union {
        struct tc_fq_codel_qd_stats qdisc_stats;
        struct tc_fq_codel_cl_stats class_stats;
    };
};

#ifdef __cplusplus
static_assert(sizeof(struct tcmsg) == 20, "tcmsg is 20 bytes");
static_assert(sizeof(struct tc_prio_qopt) == 20, "the priority options are 20 bytes");
static_assert(sizeof(struct gnet_stats_queue) == 20, "queue statistics are 20 bytes");
static_assert(sizeof(struct tc_fq_codel_xstats) == 40, "fq_codel statistics are 40 bytes");
#endif
