// Queueing disciplines: the type record, the instance every transmit queue
// points to, enqueue results and the helpers the disciplines share.
#pragma once

#include <kavro/list.h>
#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/rcupdate.h>
#include <kavro/skbuff.h>
#include <kavro/softirq.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <uapi/kavro/pkt_sched.h>

struct net_device;
struct netdev_queue;
struct Qdisc;
struct module;
struct tcf_block;
struct Qdisc_ops;

// Enqueue results (NET_XMIT_SUCCESS 0, _DROP 1, _CN 2, with the device
// core's transmit results); the high bits qualify a drop internally.
#define __NET_XMIT_STOLEN 0x00010000
#define __NET_XMIT_BYPASS 0x00020000
#define net_xmit_drop_count(e) ((e) & __NET_XMIT_STOLEN ? 0 : 1)

// Instance flags.
#define TCQ_F_BUILTIN 0x1
#define TCQ_F_MQROOT 0x2
#define TCQ_F_CAN_BYPASS 0x4   // empty and idle: a packet may go straight to the driver
#define TCQ_F_INGRESS 0x8      // ingress or clsact, with its own lock
#define TCQ_F_ONETXQUEUE 0x10
#define TCQ_F_CPUSTATS 0x20    // per-CPU statistics
#define TCQ_F_NOPARENT 0x40
#define TCQ_F_INVISIBLE 0x80
#define TCQ_F_NOLOCK 0x100     // lockless
#define TCQ_F_OFFLOADED 0x200

// Instance states.
enum {
    __QDISC_STATE_SCHED = 0,
    __QDISC_STATE_DEACTIVATED = 1,
    __QDISC_STATE_MISSED = 2,
    __QDISC_STATE_DRAINING = 3,
};
using qdisc_ops_table = struct Qdisc_ops;

struct qdisc_skb_head {
    sk_buff *head;
    sk_buff *tail;
    u32 qlen;
    spinlock_t lock;
};

struct gnet_stats_basic_sync {
    u64 bytes;
    u64 packets;
};

struct gnet_stats_queue_k {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

// Where a dump_stats operation writes: the message and the open
// statistics nest, with what went into it for the old-style copies that
// follow the nest.
struct gnet_dump {
    sk_buff *skb;
    nlattr *tail;
    u8 xstats[64]; // the application record, repeated as TCA_XSTATS
    int xstats_len;
    gnet_stats_basic_sync basic;
    gnet_stats_queue_k queue;
};
// Opens the TCA_STATS2 nest; the copies add to it; finishing closes it and
// appends TCA_XSTATS (when an application record was given) and the old
// TCA_STATS record. All return 0 or -EMSGSIZE.
int gnet_stats_start_copy(sk_buff *skb, gnet_dump *d);
int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic_sync *b);
int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue_k *q);
int gnet_stats_copy_app(gnet_dump *d, const void *st, int len);
int gnet_stats_finish_copy(gnet_dump *d);

struct Qdisc_class_ops;

// The type record (`qdisc_ops_table`), in slot order.
struct Qdisc_ops {
    Qdisc_ops *next;
    const Qdisc_class_ops *cl_ops;
    char id[16];
    int priv_size;
    unsigned int static_flags;
    int (*enqueue)(sk_buff *skb, Qdisc *sch, sk_buff **to_free);
    sk_buff *(*dequeue)(Qdisc *sch);
    sk_buff *(*peek)(Qdisc *sch);
    int (*init)(Qdisc *sch, nlattr *arg, netlink_ext_ack *extack);
    void (*reset)(Qdisc *sch);
    void (*destroy)(Qdisc *sch);
    int (*change)(Qdisc *sch, nlattr *arg, netlink_ext_ack *extack);
    void (*attach)(Qdisc *sch);
    int (*change_tx_queue_len)(Qdisc *sch, unsigned int new_len);
    void (*change_real_num_tx)(Qdisc *sch, unsigned int new_real_tx);
    int (*dump)(Qdisc *sch, sk_buff *skb);
    int (*dump_stats)(Qdisc *sch, gnet_dump *d);
    void (*ingress_block_set)(Qdisc *sch, u32 block_index);
    void (*egress_block_set)(Qdisc *sch, u32 block_index);
    u32 (*ingress_block_get)(Qdisc *sch);
    u32 (*egress_block_get)(Qdisc *sch);
    module *owner;
};

// A walk over the classes of a discipline: fn is called for each class
// from the skip-th on; a negative return (or stop set) ends the walk.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(Qdisc *sch, unsigned long cl, qdisc_walker *arg);
};

// Calls the walker for one class; false when the walk is to end.
static inline bool tc_qdisc_stats_dump(Qdisc *sch, unsigned long cl, qdisc_walker *arg)
{
    if (arg->count >= arg->skip && arg->fn(sch, cl, arg) < 0) {
        arg->stop = 1;
        return false;
    }
    arg->count++;
    return true;
}

// Class operations: only what the classful built-ins answer.
struct Qdisc_class_ops {
    unsigned int flags;
    netdev_queue *(*select_queue)(Qdisc *sch, tcmsg *tcm);
    int (*graft)(Qdisc *sch, unsigned long cl, Qdisc *n, Qdisc **old, netlink_ext_ack *extack);
    Qdisc *(*leaf)(Qdisc *sch, unsigned long cl);
    unsigned long (*find)(Qdisc *sch, u32 classid);
    struct tcf_block *(*tcf_block)(Qdisc *sch, unsigned long arg, netlink_ext_ack *extack);
    void (*walk)(Qdisc *sch, qdisc_walker *arg);
    // Fills the class's part of a class message (its handle, parent and
    // options); the statistics come from dump_stats.
    int (*dump)(Qdisc *sch, unsigned long cl, sk_buff *skb, tcmsg *tcm);
    int (*dump_stats)(Qdisc *sch, unsigned long cl, gnet_dump *d);
};

struct Qdisc {
    int (*enqueue)(sk_buff *skb, Qdisc *sch, sk_buff **to_free);
    sk_buff *(*dequeue)(Qdisc *sch);
    unsigned int flags;
    u32 limit;
    const Qdisc_ops *ops;
    list_head list; // on the device's list of visible disciplines
    u32 handle;
    u32 parent;
    netdev_queue *dev_queue;
    gnet_stats_basic_sync *cpu_bstats;
    gnet_stats_queue_k *cpu_qstats;
    int refcnt;
    sk_buff_head gso_skb; // the requeue list
    qdisc_skb_head q;
    gnet_stats_basic_sync bstats;
    gnet_stats_queue_k qstats;
    unsigned long state;
    Qdisc *next_sched;
    spinlock_t busylock;
    spinlock_t seqlock;
    spinlock_t root_lock_own;
    rcu_head rcu;
    net_device *dev_hold;
    long privdata[] __attribute__((aligned(8)));
};

static inline void *qdisc_priv(Qdisc *q) { return q->privdata; }

// The control-buffer record of a packet inside a qdisc.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 tc_classid;
    u32 priv[4]; // the discipline's own (fq_codel: time stamp, memory)
};
static inline qdisc_skb_cb *qdisc_skb_cb_of(const sk_buff *skb) { return (qdisc_skb_cb *)(void *)skb->cb; }
static inline unsigned int qdisc_pkt_len(const sk_buff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }
// What the transmit path sets before enqueueing.
static inline void qdisc_skb_set_len(sk_buff *skb) { qdisc_skb_cb_of(skb)->pkt_len = skb->len; }

// Built-in instances and types.
extern Qdisc noop_qdisc;
extern const Qdisc_ops noop_qdisc_ops;
extern const Qdisc_ops noqueue_qdisc_ops;
extern const Qdisc_ops pfifo_fast_ops;
extern const Qdisc_ops mq_qdisc_ops;
extern const Qdisc_ops blackhole_qdisc_ops;
extern const Qdisc_ops pfifo_qdisc_ops;
extern const Qdisc_ops bfifo_qdisc_ops;
extern const Qdisc_ops pfifo_head_drop_qdisc_ops;
extern const Qdisc_ops fq_codel_qdisc_ops;
extern const Qdisc_ops *default_qdisc_ops;

static inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue ? q->dev_queue->dev : nullptr; }
spinlock_t *qdisc_lock(Qdisc *q);
spinlock_t *qdisc_root_sleeping_lock(Qdisc *q);
void sch_tree_lock(Qdisc *q);
void sch_tree_unlock(Qdisc *q);

// Life of an instance.
Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops, netlink_ext_ack *extack);
Qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const Qdisc_ops *ops, u32 parentid, netlink_ext_ack *extack);
void qdisc_reset(Qdisc *q);
void qdisc_put(Qdisc *q);
void qdisc_free(Qdisc *q);
void qdisc_tree_reduce_backlog(Qdisc *sch, int n, int len);
Qdisc *qdisc_lookup(net_device *dev, u32 handle);
void qdisc_hash_add(Qdisc *q, bool invisible);
void qdisc_hash_del(Qdisc *q);
// The statistics of an instance with its per-CPU parts added in.
void qdisc_stats_sum(const Qdisc *q, gnet_stats_basic_sync *b, gnet_stats_queue_k *s);
// A free automatic handle (8001: upward) on the device, or 0.
u32 qdisc_alloc_handle(net_device *dev);

// Device life and transmission.
void dev_init_scheduler(net_device *dev);
void dev_shutdown(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_deactivate_many(list_head *head);
void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx);
int dev_qdisc_change_tx_queue_len(net_device *dev);
// The transmit path through the root of txq: a NET_XMIT_* result.
int __dev_xmit_skb(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq);
void __qdisc_run(Qdisc *q);
void qdisc_run(Qdisc *q);
void __netif_schedule(Qdisc *q);
void netif_schedule_queue(netdev_queue *txq);
void net_tx_action();
// Hands one packet (list) to the driver under the queue's lock: true when
// the qdisc may go on.
bool sch_direct_xmit(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, spinlock_t *root_lock,
                     bool validate);
void dev_watchdog_check(net_device *dev);
// Arms the transmit watchdog of a running device with a timeout operation.
void netdev_watchdog_up(net_device *dev);

// Registration.
int register_qdisc(Qdisc_ops *qops);
int unregister_qdisc(Qdisc_ops *qops);
const Qdisc_ops *qdisc_lookup_ops_name(const char *kind);
int qdisc_set_default(const char *name);
void qdisc_get_default(char *name, size_t len);

// FIFO children.
int fifo_set_limit(Qdisc *q, unsigned int limit);
Qdisc *fifo_create_dflt(Qdisc *sch, const Qdisc_ops *ops, unsigned int limit, netlink_ext_ack *extack);

// Root locks are taken with bottom halves off.
static inline void qdisc_lock_bh(spinlock_t *l)
{
    local_bh_disable();
    spin_lock(l);
}
static inline void qdisc_unlock_bh(spinlock_t *l)
{
    spin_unlock(l);
    local_bh_enable();
}

// Queue helpers under the root lock.
static inline void qdisc_qstats_backlog_inc(Qdisc *sch, const sk_buff *skb) { sch->qstats.backlog += qdisc_pkt_len(skb); }
static inline void qdisc_qstats_backlog_dec(Qdisc *sch, const sk_buff *skb) { sch->qstats.backlog -= qdisc_pkt_len(skb); }
static inline void qdisc_qstats_drop(Qdisc *sch) { sch->qstats.drops++; }
static inline void qdisc_qstats_overlimit(Qdisc *sch) { sch->qstats.overlimits++; }
static inline void qdisc_bstats_update(Qdisc *sch, const sk_buff *skb)
{
    sch->bstats.bytes += qdisc_pkt_len(skb);
    sch->bstats.packets++;
}
static inline u32 qdisc_qlen(const Qdisc *q) { return q->q.qlen; }
static inline void __qdisc_enqueue_tail(sk_buff *skb, qdisc_skb_head *qh)
{
    skb->next = nullptr;
    if (qh->tail)
        qh->tail->next = skb;
    else
        qh->head = skb;
    qh->tail = skb;
    qh->qlen++;
}
static inline int qdisc_enqueue_tail(sk_buff *skb, Qdisc *sch)
{
    __qdisc_enqueue_tail(skb, &sch->q);
    qdisc_qstats_backlog_inc(sch, skb);
    return NET_XMIT_SUCCESS;
}
static inline sk_buff *__qdisc_dequeue_head(qdisc_skb_head *qh)
{
    sk_buff *skb = qh->head;
    if (skb) {
        qh->head = skb->next;
        qh->qlen--;
        if (!qh->head)
            qh->tail = nullptr;
        skb->next = nullptr;
    }
    return skb;
}
static inline sk_buff *qdisc_dequeue_head(Qdisc *sch)
{
    sk_buff *skb = __qdisc_dequeue_head(&sch->q);
    if (skb) {
        qdisc_qstats_backlog_dec(sch, skb);
        qdisc_bstats_update(sch, skb);
    }
    return skb;
}
static inline sk_buff *qdisc_peek_head(Qdisc *sch) { return sch->q.head; }
// Packets dropped under the root lock are collected and freed after it.
static inline void __qdisc_drop(sk_buff *skb, sk_buff **to_free)
{
    skb->next = *to_free;
    *to_free = skb;
}
static inline int qdisc_drop(sk_buff *skb, Qdisc *sch, sk_buff **to_free)
{
    __qdisc_drop(skb, to_free);
    qdisc_qstats_drop(sch);
    return NET_XMIT_DROP;
}
static inline void __qdisc_reset_queue(qdisc_skb_head *qh)
{
    sk_buff *skb = qh->head;
    qh->head = qh->tail = nullptr;
    qh->qlen = 0;
    kfree_skb_list(skb);
}
static inline bool qdisc_is_empty(const Qdisc *q) { return !q->q.qlen && skb_queue_empty(&q->gso_skb); }
static inline int qdisc_enqueue(sk_buff *skb, Qdisc *sch, sk_buff **to_free) { return sch->enqueue(skb, sch, to_free); }
