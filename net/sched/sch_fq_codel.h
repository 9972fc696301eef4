// fq_codel's state, shared with its tests: the flows, the scheduler's
// private area and the entries that take the time from the caller.
#pragma once

#include <kavro/list.h>
#include <kavro/sch_generic.h>

#include "codel.h"

struct fq_codel_flow {
    sk_buff *head;
    sk_buff *tail;
    list_head flowchain;
    int deficit;
    u32 dropped; // packets dropped by the fattest-flow policy
    codel_vars cvars;
};

struct fq_codel_sched_data {
    void *filter_list; // classifiers: none are built in
    tcf_block *block;
    fq_codel_flow *flows;
    u32 *backlogs;
    u32 flows_cnt;
    u32 quantum;
    u32 drop_batch_size;
    u32 memory_limit;
    codel_params cparams;
    codel_stats cstats;
    u32 memory_usage;
    u32 drop_overmemory;
    u32 drop_overlimit;
    u32 new_flow_count;
    list_head new_flows;
    list_head old_flows;
};

#define FQ_CODEL_DEFAULT_LIMIT 10240u
#define FQ_CODEL_DEFAULT_FLOWS 1024u
#define FQ_CODEL_DEFAULT_DROP_BATCH 64u
#define FQ_CODEL_DEFAULT_MEMORY (4u << 20)
#define FQ_CODEL_MIN_QUANTUM 256u
#define FQ_CODEL_MAX_QUANTUM (1u << 20)
#define FQ_CODEL_MAX_FLOWS 65536u

int fq_codel_enqueue_at(sk_buff *skb, Qdisc *sch, sk_buff **to_free, codel_time_t now);
sk_buff *fq_codel_dequeue_at(Qdisc *sch, codel_time_t now);
// The flow of a packet, 1-based; 0 drops it (the result in *qerr).
unsigned int fq_codel_classify(sk_buff *skb, Qdisc *sch, int *qerr);
