// The plain FIFOs: limited in packets (pfifo), in bytes (bfifo), or in
// packets dropping the oldest when full (pfifo_head_drop).
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include <kavro/sch_generic.h>

// Queues packets in arrival order under one limit, which each enqueue routine reads in its own
// unit: bytes against the backlog, or packets against the queue length. The three disciplines
// differ only in that routine; FIFO_OPS gives them the same dequeue, reset, dump and init.
// fifo_init also serves as the change operation, and fifo_set_limit relies on this to adjust a
// child made by fifo_create_dflt.
static int bfifo_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    if (likely(sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_drop(skb, sch, to_free);
}

static int pfifo_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    if (likely(sch->q.qlen < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_drop(skb, sch, to_free);
}

static int pfifo_tail_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    // With a limit of 0 the queue is empty, so there would be no oldest packet to evict below.
    if (unlikely(sch->limit == 0))
        return qdisc_drop(skb, sch, to_free);
    if (likely(sch->q.qlen < sch->limit))
        return qdisc_enqueue_tail(skb, sch);

    // Full: the oldest packet makes room for the new one.
    unsigned int prev_backlog = sch->qstats.backlog;
    sk_buff *head = __qdisc_dequeue_head(&sch->q);
    qdisc_qstats_backlog_dec(sch, head);
    qdisc_drop(head, sch, to_free);
    qdisc_enqueue_tail(skb, sch);
    // The packet count is unchanged, so only the byte difference is passed up: evicting 1500 bytes
    // for a packet of 100 reports 1400, and a larger newcomer gives a negative number.
    qdisc_tree_reduce_backlog(sch, 0, (int)(prev_backlog - sch->qstats.backlog));
    return NET_XMIT_CN;
}

static sk_buff *fifo_dequeue(Qdisc *sch) { return qdisc_dequeue_head(sch); }

static void fifo_reset(Qdisc *sch)
{
    __qdisc_reset_queue(&sch->q);
    sch->qstats.backlog = 0;
}

static bool fifo_is_bfifo(const Qdisc *sch) { return sch->ops == &bfifo_qdisc_ops; }

static int __fifo_init(Qdisc *sch, nlattr *opt, netlink_ext_ack *extack)
{
    net_device *dev = qdisc_dev(sch);
    u32 mtu = dev->mtu + dev->hard_header_len;
    if (!opt) {
        // The default is the device's queue length in packets; for bfifo it is turned into bytes,
        // so 1000 packets at 1500 + 14 bytes give 1514000.
        u32 limit = dev->tx_queue_len;
        if (fifo_is_bfifo(sch))
            limit *= mtu;
        sch->limit = limit;
    } else {
        if (nla_len(opt) < (int)sizeof(tc_fifo_qopt))
            return -EINVAL;
        tc_fifo_qopt ctl;
        memcpy(&ctl, nla_data(opt), sizeof(ctl));
        sch->limit = ctl.limit;
    }
    // A bypassing packet skips the enqueue check, so the flag is set only if the limit admits one
    // full-sized packet. It is cleared otherwise, because a change may lower an earlier limit.
    bool bypass = fifo_is_bfifo(sch) ? sch->limit >= mtu : sch->limit >= 1;
    if (bypass)
        sch->flags |= TCQ_F_CAN_BYPASS;
    else
        sch->flags &= ~TCQ_F_CAN_BYPASS;
    return 0;
}

static int fifo_init(Qdisc *sch, nlattr *opt, netlink_ext_ack *extack)
{
    // The offload request of devices with traffic-control offload: no
    // device here offers one.
    return __fifo_init(sch, opt, extack);
}

static int fifo_dump(Qdisc *sch, sk_buff *skb)
{
    tc_fifo_qopt opt = {sch->limit};
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

#define FIFO_OPS(name, id, enq)                                                                               \
    const Qdisc_ops name = {                                                                                   \
        nullptr, nullptr, id, 0, 0, enq, fifo_dequeue, qdisc_peek_head, fifo_init, fifo_reset, nullptr,       \
        fifo_init, nullptr, nullptr, nullptr, fifo_dump, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, \
    }

FIFO_OPS(pfifo_qdisc_ops, "pfifo", pfifo_enqueue);
FIFO_OPS(bfifo_qdisc_ops, "bfifo", bfifo_enqueue);
FIFO_OPS(pfifo_head_drop_qdisc_ops, "pfifo_head_drop", pfifo_tail_enqueue);

// Sets a FIFO child's limit through its change operation.
int fifo_set_limit(Qdisc *q, unsigned int limit)
{
    // Other disciplines are left alone and 0 is returned, so success does not prove that a limit
    // was set.
    if (q->ops != &pfifo_qdisc_ops && q->ops != &bfifo_qdisc_ops && q->ops != &pfifo_head_drop_qdisc_ops)
        return 0;
    if (!q->ops->change)
        return 0;
    alignas(4) u8 buf[NLA_HDRLEN + sizeof(tc_fifo_qopt)];
    nlattr *nla = (nlattr *)(void *)buf;
    nla->nla_type = TCA_OPTIONS;
    // The length covers header and payload, which lets the attribute pass the size check in
    // __fifo_init.
    nla->nla_len = (u16)(NLA_HDRLEN + sizeof(tc_fifo_qopt));
    tc_fifo_qopt opt = {limit};
    memcpy(buf + NLA_HDRLEN, &opt, sizeof(opt));
    return q->ops->change(q, nla, nullptr);
}

// Failure comes back as an ERR_PTR, never as null. If the limit cannot be set, the new child is
// released here.
Qdisc *fifo_create_dflt(Qdisc *sch, const Qdisc_ops *ops, unsigned int limit, netlink_ext_ack *extack)
{
    Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1), extack);
    if (!q)
        return (Qdisc *)ERR_PTR(-ENOMEM);
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_put(q);
        return (Qdisc *)ERR_PTR(err);
    }
    return q;
}
