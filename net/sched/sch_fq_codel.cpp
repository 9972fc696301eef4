// fq_codel: packets are hashed into flows served by deficit round robin,
// new flows before old ones (RFC 8290), each flow's queue kept short by
// CoDel. When the packet count or the memory of the queued packets exceeds
// its limit, the fattest flow loses packets from its head.
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include <kavro/siphash.h>
#include <kavro/slab.h>
#include <kavro/timekeeping.h>

#include "sch_fq_codel.h"

// Per packet in the control buffer: the enqueue time and the memory it
// took (its true size).
struct fq_codel_skb_cb {
    // Stamped by fq_codel_enqueue_at and read through fq_codel_enqueue_time, so that CoDel can
    // subtract it from the current time to get the packet's delay in the queue.
    codel_time_t enqueue_time;
    u32 mem_usage;
};
static fq_codel_skb_cb *fq_cb(const sk_buff *skb) { return (fq_codel_skb_cb *)(void *)qdisc_skb_cb_of(skb)->priv; }

// One unit is 1024 ns, and the 32-bit value wraps after about 73 minutes. Times may therefore be
// compared only by their signed difference, as the codel_time helpers do.
static codel_time_t codel_get_time() { return (codel_time_t)((u64)ktime_get() >> CODEL_SHIFT); }

static siphash_key_t fq_codel_hash_key;

// A hash of the packet's first bytes when the device core gave none.
static u32 fq_codel_hash(sk_buff *skb)
{
    if (!skb->hash) {
        // Hashing starts at the network header if that lies between data and tail, and at the
        // start of the data otherwise.
        unsigned int off = skb->network_header != SKB_OFFSET_UNSET &&
                                   skb->head + skb->network_header >= skb->data &&
                                   skb->head + skb->network_header <= skb->tail
                               ? (unsigned int)(skb->head + skb->network_header - skb->data)
                               : 0;
        unsigned int n = skb_headlen(skb) > off ? skb_headlen(skb) - off : 0;
        if (n > 40)
            n = 40;
        u32 h = (u32)__siphash_unaligned(skb->data + off, n, &fq_codel_hash_key);
        // 0 means that no hash is set, so a computed 0 is stored as 1 and the packet is not hashed
        // again.
        skb->hash = h ? h : 1;
    }
    return skb->hash;
}

// Returns the flow index plus one. A priority whose major part is this discipline's handle and
// whose minor part is between 1 and flows_cnt names the flow directly; anything else goes by hash.
unsigned int fq_codel_classify(sk_buff *skb, Qdisc *sch, int *qerr)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    if (TC_H_MAJ(skb->priority) == sch->handle && TC_H_MIN(skb->priority) > 0 &&
        TC_H_MIN(skb->priority) <= q->flows_cnt)
        return TC_H_MIN(skb->priority);
    *qerr = NET_XMIT_SUCCESS | __NET_XMIT_BYPASS;
    // Scales the 32-bit hash to the flow range without a division: hash 0x80000000 with 1024 flows
    // gives 512, returned as 513.
    return (unsigned int)(((u64)fq_codel_hash(skb) * q->flows_cnt) >> 32) + 1;
}

// The flow must not be empty. The tail pointer is left as it was, so it means something only while
// head is set.
static sk_buff *dequeue_head(fq_codel_flow *flow)
{
    sk_buff *skb = flow->head;
    flow->head = skb->next;
    skb->next = nullptr;
    return skb;
}

static void flow_queue_add(fq_codel_flow *flow, sk_buff *skb)
{
    // An empty flow is recognised by head alone, since tail may still point to a packet that has
    // already left.
    if (!flow->head)
        flow->head = skb;
    else
        flow->tail->next = skb;
    flow->tail = skb;
    skb->next = nullptr;
}

// Drops from the head of the flow with the largest backlog until half of
// it is gone or max_packets were dropped; returns that flow's index.
static unsigned int fq_codel_drop(Qdisc *sch, unsigned int max_packets, sk_buff **to_free)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    u32 maxbacklog = 0;
    unsigned int idx = 0;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        // The strict comparison lets the lowest index win a tie. Some flow must hold bytes,
        // because the loop below takes its first packet without checking for null.
        if (q->backlogs[i] > maxbacklog) {
            maxbacklog = q->backlogs[i];
            idx = i;
        }
    }
    // With a backlog of 10000 and packets of 1500 bytes the threshold is 5000, so the loop stops
    // after four packets (6000 bytes), or earlier at max_packets.
    u32 threshold = maxbacklog >> 1;
    fq_codel_flow *flow = &q->flows[idx];
    unsigned int len = 0, mem = 0, i = 0;
    do {
        sk_buff *skb = dequeue_head(flow);
        len += qdisc_pkt_len(skb);
        // Length and memory are read before the packet is handed to the to_free list.
        mem += fq_cb(skb)->mem_usage;
        __qdisc_drop(skb, to_free);
    } while (++i < max_packets && len < threshold && flow->head);

    flow->dropped += i;
    // The flow, the memory total and the discipline's own counters are all lowered here. The
    // ancestors are not told; that is left to fq_codel_enqueue_at, which knows whether they
    // counted the new packet.
    q->backlogs[idx] -= len;
    q->memory_usage -= mem;
    sch->qstats.drops += i;
    sch->qstats.backlog -= len;
    sch->q.qlen -= i;
    return idx;
}

// Adds the packet first and enforces the limits afterwards, so a full queue may take the loss from
// another flow. The time is a parameter, and fq_codel_enqueue passes the current one.
int fq_codel_enqueue_at(sk_buff *skb, Qdisc *sch, sk_buff **to_free, codel_time_t now)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    int ret = 0;
    unsigned int idx = fq_codel_classify(skb, sch, &ret);
    if (idx == 0) {
        if (ret & __NET_XMIT_BYPASS)
            qdisc_qstats_drop(sch);
        __qdisc_drop(skb, to_free);
        return ret;
    }
    idx--;

    fq_cb(skb)->enqueue_time = now;
    fq_codel_flow *flow = &q->flows[idx];
    flow_queue_add(flow, skb);
    // Kept in a local because the drop below may take this very packet, while the correction for
    // the ancestors still needs its length.
    unsigned int pkt_len = qdisc_pkt_len(skb);
    q->backlogs[idx] += pkt_len;
    qdisc_qstats_backlog_inc(sch, skb);

    // A flow on neither list enters as new with a full quantum. One that is already chained keeps
    // its place and deficit, so sending more does not move it forward.
    if (list_empty(&flow->flowchain)) {
        list_add_tail(&flow->flowchain, &q->new_flows);
        q->new_flow_count++;
        flow->deficit = (int)q->quantum;
    }
    // The size charged is remembered in the packet, so that the same amount is taken off when it
    // leaves, even if truesize has changed by then.
    fq_cb(skb)->mem_usage = skb->truesize;
    q->memory_usage += skb->truesize;
    bool memory_limited = q->memory_usage > q->memory_limit;
    if (++sch->q.qlen <= sch->limit && !memory_limited)
        return NET_XMIT_SUCCESS;

    // Both snapshots already include the new packet; subtracting the values after the drop turns
    // them into the packets and bytes removed.
    unsigned int prev_backlog = sch->qstats.backlog;
    unsigned int prev_qlen = sch->q.qlen;
    unsigned int fattest = fq_codel_drop(sch, q->drop_batch_size, to_free);
    prev_qlen -= sch->q.qlen;
    prev_backlog -= sch->qstats.backlog;
    q->drop_overlimit += prev_qlen;
    if (memory_limited)
        q->drop_overmemory += prev_qlen;

    // Our own flow lost packets: the new one may have been among them, and
    // the ancestors never counted it.
    if (fattest == idx) {
        // NET_XMIT_CN tells the parent not to count the new packet, so it is left out of the
        // reduction. If three packets with 3000 bytes went and the new one has 500, the ancestors
        // lose 2 packets and 2500 bytes.
        qdisc_tree_reduce_backlog(sch, (int)prev_qlen - 1, (int)(prev_backlog - pkt_len));
        return NET_XMIT_CN;
    }
    // The new packet stayed in its own flow and the parent will count it, so the whole loss is
    // passed up.
    qdisc_tree_reduce_backlog(sch, (int)prev_qlen, (int)prev_backlog);
    return NET_XMIT_SUCCESS;
}

static int fq_codel_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    return fq_codel_enqueue_at(skb, sch, to_free, codel_get_time());
}

// CoDel's view of one flow.
struct fq_codel_ctx {
    Qdisc *sch;
    fq_codel_flow *flow;
};

// Hands CoDel the next packet of this one flow and takes it out of every counter at once, whether
// it is then sent or dropped.
static sk_buff *fq_codel_codel_dequeue(void *ctx, codel_vars *vars)
{
    fq_codel_ctx *c = (fq_codel_ctx *)ctx;
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(c->sch);
    fq_codel_flow *flow = c->flow;
    if (!flow->head)
        return nullptr;
    sk_buff *skb = dequeue_head(flow);
    // The backlogs lie in an array of their own, indexed by the flow's position in q->flows.
    q->backlogs[flow - q->flows] -= qdisc_pkt_len(skb);
    q->memory_usage -= fq_cb(skb)->mem_usage;
    c->sch->q.qlen--;
    qdisc_qstats_backlog_dec(c->sch, skb);
    return skb;
}

// Queue length, backlog and memory were already lowered when CoDel dequeued the packet, so only
// the free and the drop count remain. Lowering them here would count the packet twice.
static void fq_codel_codel_drop(void *ctx, sk_buff *skb)
{
    fq_codel_ctx *c = (fq_codel_ctx *)ctx;
    kfree_skb(skb);
    qdisc_qstats_drop(c->sch);
}

static codel_time_t fq_codel_enqueue_time(const sk_buff *skb) { return fq_cb(skb)->enqueue_time; }
// This is the backlog of the whole discipline, not of the flow: CoDel holds back when no more than
// one mtu is queued across all flows.
static u32 fq_codel_backlog(void *ctx) { return ((fq_codel_ctx *)ctx)->sch->qstats.backlog; }

static const codel_queue_ops fq_codel_codel_ops = {fq_codel_codel_dequeue, fq_codel_codel_drop,
                                                   fq_codel_enqueue_time, fq_codel_backlog};

// Serves the first new flow, or the first old one if there is none, and repeats until a flow
// yields a packet or both lists are empty.
sk_buff *fq_codel_dequeue_at(Qdisc *sch, codel_time_t now)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    for (;;) {
        list_head *head = &q->new_flows;
        if (list_empty(head)) {
            head = &q->old_flows;
            if (list_empty(head))
                return nullptr;
        }
        fq_codel_flow *flow = list_first_entry(head, fq_codel_flow, flowchain);
        // A flow that has used up its share gets another quantum and goes to the back of the old
        // flows. With a quantum of 1514, a 3000-byte packet leaves -1486, and one refill brings
        // the flow back to 28, enough to send again.
        if (flow->deficit <= 0) {
            flow->deficit += (int)q->quantum;
            list_move_tail(&flow->flowchain, &q->old_flows);
            continue;
        }
        fq_codel_ctx ctx{sch, flow};
        // The control state belongs to the flow, while the parameters and statistics are shared by
        // all flows of the discipline.
        sk_buff *skb = codel_dequeue(&ctx, &fq_codel_codel_ops, &q->cparams, &flow->cvars, &q->cstats, now,
                                     qdisc_pkt_len);
        if (!skb) {
            // An emptied new flow waits once among the old ones, so that a
            // flow cannot stay new by emptying itself again and again.
            if (head == &q->new_flows)
                list_move_tail(&flow->flowchain, &q->old_flows);
            else
                list_del_init(&flow->flowchain);
            continue;
        }
        qdisc_bstats_update(sch, skb);
        // The deficit may go below zero, so a packet larger than the remaining share is still sent
        // whole and paid for in later rounds.
        flow->deficit -= (int)qdisc_pkt_len(skb);
        // CoDel's drops left the queue other than by dequeue.
        if (q->cstats.drop_count) {
            // These two counters hold what has not been reported yet, and clearing them afterwards
            // keeps the ancestors from being charged twice.
            qdisc_tree_reduce_backlog(sch, (int)q->cstats.drop_count, (int)q->cstats.drop_len);
            q->cstats.drop_count = 0;
            q->cstats.drop_len = 0;
        }
        return skb;
    }
}

static sk_buff *fq_codel_dequeue(Qdisc *sch) { return fq_codel_dequeue_at(sch, codel_get_time()); }

static void fq_codel_flow_purge(fq_codel_flow *flow)
{
    while (flow->head)
        kfree_skb(dequeue_head(flow));
}

static void fq_codel_reset(Qdisc *sch)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    // The list heads are emptied without unlinking the flows, so each flowchain must be reset as
    // well. Otherwise the flow would still look chained, and the next enqueue would not put it on
    // a list to be served.
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    for (unsigned int i = 0; q->flows && i < q->flows_cnt; i++) {
        fq_codel_flow *flow = &q->flows[i];
        fq_codel_flow_purge(flow);
        INIT_LIST_HEAD(&flow->flowchain);
        codel_vars_init(&flow->cvars);
    }
    if (q->backlogs)
        memset(q->backlogs, 0, q->flows_cnt * sizeof(u32));
    q->memory_usage = 0;
    sch->q.qlen = 0;
    sch->qstats.backlog = 0;
}

static const nla_policy fq_codel_policy[TCA_FQ_CODEL_MAX + 1] = {
    [TCA_FQ_CODEL_UNSPEC] = {},
    [TCA_FQ_CODEL_TARGET] = {NLA_U32},
    [TCA_FQ_CODEL_LIMIT] = {NLA_U32},
    [TCA_FQ_CODEL_INTERVAL] = {NLA_U32},
    [TCA_FQ_CODEL_ECN] = {NLA_U32},
    [TCA_FQ_CODEL_FLOWS] = {NLA_U32},
    [TCA_FQ_CODEL_QUANTUM] = {NLA_U32},
    [TCA_FQ_CODEL_CE_THRESHOLD] = {NLA_U32},
    [TCA_FQ_CODEL_DROP_BATCH_SIZE] = {NLA_U32},
    [TCA_FQ_CODEL_MEMORY_LIMIT] = {NLA_U32},
};

// Microseconds to units of 1024 ns, rounded down: 5000 becomes 4882.
static u32 us_to_codel(u32 us) { return (u32)(((u64)us * NSEC_PER_USEC) >> CODEL_SHIFT); }

// Applies the options given and leaves the others as they are. It also runs from fq_codel_init,
// before the flow table exists.
static int fq_codel_change(Qdisc *sch, nlattr *opt, netlink_ext_ack *extack)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    if (!opt)
        return -EINVAL;
    nlattr *tb[TCA_FQ_CODEL_MAX + 1];
    int err = nla_parse_nested(tb, TCA_FQ_CODEL_MAX, opt, fq_codel_policy, NLV_LIBERAL, extack);
    if (err < 0)
        return err;

    // Everything that can fail is checked before anything changes.
    u32 flows_cnt = q->flows_cnt;
    if (tb[TCA_FQ_CODEL_FLOWS]) {
        // The tables are sized by this count, so it can be set only until they are allocated.
        if (q->flows)
            return -EINVAL;
        flows_cnt = nla_get_u32(tb[TCA_FQ_CODEL_FLOWS]);
        if (!flows_cnt || flows_cnt > FQ_CODEL_MAX_FLOWS)
            return -EINVAL;
    }
    u32 quantum = q->quantum;
    if (tb[TCA_FQ_CODEL_QUANTUM]) {
        quantum = nla_get_u32(tb[TCA_FQ_CODEL_QUANTUM]);
        // Too small a quantum is raised silently, while too large a one is refused.
        if (quantum < FQ_CODEL_MIN_QUANTUM)
            quantum = FQ_CODEL_MIN_QUANTUM;
        if (quantum > FQ_CODEL_MAX_QUANTUM) {
            NL_SET_ERR_MSG_ATTR(extack, tb[TCA_FQ_CODEL_QUANTUM], "Invalid quantum");
            return -EINVAL;
        }
    }

    sch_tree_lock(sch);
    q->flows_cnt = flows_cnt;
    q->quantum = quantum;
    if (tb[TCA_FQ_CODEL_TARGET])
        q->cparams.target = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_TARGET]));
    if (tb[TCA_FQ_CODEL_CE_THRESHOLD])
        q->cparams.ce_threshold = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_CE_THRESHOLD]));
    if (tb[TCA_FQ_CODEL_INTERVAL])
        q->cparams.interval = us_to_codel(nla_get_u32(tb[TCA_FQ_CODEL_INTERVAL]));
    if (tb[TCA_FQ_CODEL_LIMIT])
        sch->limit = nla_get_u32(tb[TCA_FQ_CODEL_LIMIT]);
    if (tb[TCA_FQ_CODEL_ECN])
        q->cparams.ecn = !!nla_get_u32(tb[TCA_FQ_CODEL_ECN]);
    if (tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]) {
        u32 b = nla_get_u32(tb[TCA_FQ_CODEL_DROP_BATCH_SIZE]);
        // A batch of 0 is stored as 1; fq_codel_drop removes at least one packet in any case.
        q->drop_batch_size = b ? b : 1;
    }
    if (tb[TCA_FQ_CODEL_MEMORY_LIMIT]) {
        u32 m = nla_get_u32(tb[TCA_FQ_CODEL_MEMORY_LIMIT]);
        q->memory_limit = m < (1u << 31) ? m : (1u << 31);
    }

    // Trim to the new limits.
    unsigned int dropped_pkts = 0, dropped_len = 0;
    // Without a flow table nothing can be queued, so the trim is skipped during init. Packets are
    // taken through the normal dequeue, which keeps all counters in step, and are then freed
    // instead of sent.
    while (q->flows && (sch->q.qlen > sch->limit || q->memory_usage > q->memory_limit)) {
        sk_buff *skb = fq_codel_dequeue(sch);
        // CoDel may drop the last packets itself, so the dequeue can come back empty although the
        // limit was exceeded.
        if (!skb)
            break;
        dropped_pkts++;
        dropped_len += qdisc_pkt_len(skb);
        kfree_skb(skb);
    }
    // What CoDel dropped on the way was already reported by the dequeue.
    qdisc_tree_reduce_backlog(sch, (int)dropped_pkts, (int)dropped_len);
    sch_tree_unlock(sch);
    return 0;
}

// Also copes with an init that failed before or during allocation: the flow loop is skipped when
// there is no table, and kfree accepts null.
static void fq_codel_destroy(Qdisc *sch)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    if (q->flows) {
        for (unsigned int i = 0; i < q->flows_cnt; i++)
            fq_codel_flow_purge(&q->flows[i]);
    }
    kfree(q->backlogs);
    kfree(q->flows);
    q->backlogs = nullptr;
    q->flows = nullptr;
}

static int fq_codel_init(Qdisc *sch, nlattr *opt, netlink_ext_ack *extack)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    net_device *dev = qdisc_dev(sch);
    u32 mtu = dev->mtu + dev->hard_header_len;

    sch->limit = FQ_CODEL_DEFAULT_LIMIT;
    q->flows_cnt = FQ_CODEL_DEFAULT_FLOWS;
    q->memory_limit = FQ_CODEL_DEFAULT_MEMORY;
    q->drop_batch_size = FQ_CODEL_DEFAULT_DROP_BATCH;
    // One full-sized packet with its link-layer header per round, unless the options say
    // otherwise.
    q->quantum = mtu;
    INIT_LIST_HEAD(&q->new_flows);
    INIT_LIST_HEAD(&q->old_flows);
    codel_params_init(&q->cparams);
    q->cparams.mtu = mtu;
    // Must follow codel_params_init, which turns ECN off; that call does not set mtu either.
    q->cparams.ecn = true;
    if (!fq_codel_hash_key.key[0] && !fq_codel_hash_key.key[1]) {
        fq_codel_hash_key.key[0] = 0x736f6d6570736575ull ^ (u64)(unsigned long)sch;
        fq_codel_hash_key.key[1] = 0x646f72616e646f6dull;
    }

    // Runs after the defaults, so that options override them, and before the allocation, so that
    // the flow count can still be chosen.
    if (opt) {
        int err = fq_codel_change(sch, opt, extack);
        if (err)
            return err;
    }

    q->flows = (fq_codel_flow *)kcalloc(q->flows_cnt, sizeof(fq_codel_flow), GFP_KERNEL);
    q->backlogs = (u32 *)kcalloc(q->flows_cnt, sizeof(u32), GFP_KERNEL);
    if (!q->flows || !q->backlogs) {
        kfree(q->flows);
        kfree(q->backlogs);
        q->flows = nullptr;
        q->backlogs = nullptr;
        // With a count of 0, loops over the flows do nothing once the tables are gone.
        q->flows_cnt = 0;
        return -ENOMEM;
    }
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        INIT_LIST_HEAD(&q->flows[i].flowchain);
        codel_vars_init(&q->flows[i].cvars);
    }
    if (sch->limit >= 1)
        sch->flags |= TCQ_F_CAN_BYPASS;
    else
        sch->flags &= ~TCQ_F_CAN_BYPASS;
    return 0;
}

// The inverse of us_to_codel, also rounding down, so a value can come back one lower: 5000 is
// stored as 4882 and shown as 4999.
static u32 codel_to_us(codel_time_t t) { return (u32)(((u64)t << CODEL_SHIFT) / NSEC_PER_USEC); }

static int fq_codel_dump(Qdisc *sch, sk_buff *skb)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    // The options nest goes out without the nested flag, as tc reads it.
    nlattr *opts = (nlattr *)skb_tail_pointer(skb);
    // An empty attribute opens the nest, and nla_nest_end fills in its length once the members
    // have been added.
    if (nla_put(skb, TCA_OPTIONS, 0, nullptr))
        return -EMSGSIZE;
    if (nla_put_u32(skb, TCA_FQ_CODEL_TARGET, codel_to_us(q->cparams.target)) ||
        nla_put_u32(skb, TCA_FQ_CODEL_LIMIT, sch->limit) ||
        nla_put_u32(skb, TCA_FQ_CODEL_INTERVAL, codel_to_us(q->cparams.interval)) ||
        nla_put_u32(skb, TCA_FQ_CODEL_ECN, q->cparams.ecn) ||
        nla_put_u32(skb, TCA_FQ_CODEL_QUANTUM, q->quantum) ||
        nla_put_u32(skb, TCA_FQ_CODEL_DROP_BATCH_SIZE, q->drop_batch_size) ||
        nla_put_u32(skb, TCA_FQ_CODEL_MEMORY_LIMIT, q->memory_limit) ||
        nla_put_u32(skb, TCA_FQ_CODEL_FLOWS, q->flows_cnt))
        goto nla_put_failure;
    // The threshold is shown only when one is set; leaving it out tells the reader that this
    // marking is off.
    if (q->cparams.ce_threshold != CODEL_DISABLED_THRESHOLD &&
        nla_put_u32(skb, TCA_FQ_CODEL_CE_THRESHOLD, codel_to_us(q->cparams.ce_threshold)))
        goto nla_put_failure;
    return nla_nest_end(skb, opts);
nla_put_failure:
    // Cuts the message back to where the nest began, so that no half-written options remain.
    nla_nest_cancel(skb, opts);
    return -EMSGSIZE;
}

static int fq_codel_dump_stats(Qdisc *sch, gnet_dump *d)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    tc_fq_codel_xstats st{};
    st.type = TCA_FQ_CODEL_XSTATS_QDISC;
    // The lock keeps enqueue and dequeue from changing the counters or relinking flows while both
    // lists are walked.
    sch_tree_lock(sch);
    st.qdisc_stats.maxpacket = q->cstats.maxpacket;
    st.qdisc_stats.drop_overlimit = q->drop_overlimit;
    st.qdisc_stats.ecn_mark = q->cstats.ecn_mark;
    st.qdisc_stats.new_flow_count = q->new_flow_count;
    st.qdisc_stats.ce_mark = q->cstats.ce_mark;
    st.qdisc_stats.memory_usage = q->memory_usage;
    st.qdisc_stats.drop_overmemory = q->drop_overmemory;
    for (list_head *pos = q->new_flows.next; pos != &q->new_flows; pos = pos->next)
        st.qdisc_stats.new_flows_len++;
    for (list_head *pos = q->old_flows.next; pos != &q->old_flows; pos = pos->next)
        st.qdisc_stats.old_flows_len++;
    sch_tree_unlock(sch);
    return gnet_stats_copy_app(d, &st, sizeof(st));
}

static sk_buff *fq_codel_peek(Qdisc *sch)
{
    // Peeking would have to run CoDel; the classful parents that peek are
    // not built in, and none of the built-ins asks.
    return nullptr;
}

// Its classes are the flows (minor number = flow + 1); none can hold a
// child discipline, and only those holding packets are listed.
static Qdisc *fq_codel_leaf(Qdisc *sch, unsigned long cl) { return nullptr; }

static unsigned long fq_codel_find(Qdisc *sch, u32 classid)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    u32 minor = TC_H_MIN(classid);
    if (TC_H_MAJ(classid) != sch->handle || minor == 0 || minor > q->flows_cnt)
        return 0;
    // A flow is found while it is chained on either list, which includes one that has been emptied
    // but not yet removed by a dequeue. As minor numbers start at 1, 0 is free to mean not found.
    return list_empty(&q->flows[minor - 1].flowchain) ? 0 : minor;
}

static void fq_codel_walk(Qdisc *sch, qdisc_walker *arg)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    if (arg->stop)
        return;
    for (unsigned int i = 0; i < q->flows_cnt; i++) {
        if (list_empty(&q->flows[i].flowchain))
            continue;
        // Passes the same number that fq_codel_find returns; a false result ends the walk.
        if (!tc_qdisc_stats_dump(sch, i + 1, arg))
            break;
    }
}

static int fq_codel_dump_class(Qdisc *sch, unsigned long cl, sk_buff *skb, tcmsg *tcm)
{
    // Only the minor part is added, so the major part must already be in the message.
    tcm->tcm_handle |= TC_H_MIN(cl);
    return 0;
}

// Reads the difference as signed, so a time that has already passed comes out negative: 0xffffffff
// is -1 unit, shown as -1 microsecond.
static s32 codel_signed_us(codel_time_t t) { return (s32)(((s64)(s32)t << CODEL_SHIFT) / (s64)NSEC_PER_USEC); }

static int fq_codel_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump *d)
{
    fq_codel_sched_data *q = (fq_codel_sched_data *)qdisc_priv(sch);
    // Class 0 wraps to the largest index and is refused by the range check.
    u32 idx = (u32)cl - 1;
    if (idx >= q->flows_cnt)
        return -EINVAL;
    gnet_stats_queue_k qs{};
    tc_fq_codel_xstats xstats{};
    xstats.type = TCA_FQ_CODEL_XSTATS_CLASS;
    sch_tree_lock(sch);
    const fq_codel_flow *flow = &q->flows[idx];
    xstats.class_stats.deficit = flow->deficit;
    xstats.class_stats.ldelay = codel_to_us(flow->cvars.ldelay);
    xstats.class_stats.count = flow->cvars.count;
    xstats.class_stats.lastcount = flow->cvars.lastcount;
    xstats.class_stats.dropping = flow->cvars.dropping;
    // drop_next has a meaning only in the dropping state, where it is shown relative to now.
    if (flow->cvars.dropping)
        xstats.class_stats.drop_next = codel_signed_us(flow->cvars.drop_next - codel_get_time());
    // A flow keeps no packet count of its own, so its packets are counted under the lock.
    for (const sk_buff *skb = flow->head; skb; skb = skb->next)
        qs.qlen++;
    qs.backlog = q->backlogs[idx];
    qs.drops = flow->dropped;
    sch_tree_unlock(sch);
    // Sent and byte totals are not kept per flow, so zeros are reported for them.
    gnet_stats_basic_sync none{};
    if (gnet_stats_copy_basic(d, &none) < 0 || gnet_stats_copy_queue(d, &qs) < 0)
        return -1;
    return gnet_stats_copy_app(d, &xstats, sizeof(xstats));
}

// register_qdisc refuses class operations that lack find or leaf, so fq_codel_leaf must be present
// although it returns null.
static const Qdisc_class_ops fq_codel_class_ops = {
    0,
    nullptr,
    nullptr,
    fq_codel_leaf,
    fq_codel_find,
    nullptr,
    fq_codel_walk,
    fq_codel_dump_class,
    fq_codel_dump_class_stats,
};

// The size given here reserves the private area that qdisc_priv returns as fq_codel_sched_data.
const Qdisc_ops fq_codel_qdisc_ops = {
    nullptr,
    &fq_codel_class_ops,
    "fq_codel",
    (int)sizeof(fq_codel_sched_data),
    0,
    fq_codel_enqueue,
    fq_codel_dequeue,
    fq_codel_peek,
    fq_codel_init,
    fq_codel_reset,
    fq_codel_destroy,
    fq_codel_change,
    nullptr,
    nullptr,
    nullptr,
    fq_codel_dump,
    fq_codel_dump_stats,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
