// Queueing disciplines as the device core sees them: the instance and
// type records, and the calls that attach, detach and run them. The
// disciplines themselves live in net/sched/.
#pragma once

#include <kavro/netdevice.h>

struct Qdisc;
struct Qdisc_class_ops;
struct nlattr;
struct netlink_ext_ack;
struct gnet_dump;

// Enqueue results beyond NET_XMIT_*.
#define __NET_XMIT_STOLEN 0x00010000
#define __NET_XMIT_BYPASS 0x00020000

// Instance flags.
#define TCQ_F_BUILTIN 1
#define TCQ_F_INGRESS 2
#define TCQ_F_CAN_BYPASS 4
#define TCQ_F_MQROOT 8
#define TCQ_F_ONETXQUEUE 0x10
#define TCQ_F_WARN_NONWC (1 << 16)
#define TCQ_F_CPUSTATS 0x20
#define TCQ_F_NOPARENT 0x40
#define TCQ_F_INVISIBLE 0x80
#define TCQ_F_NOLOCK 0x100
#define TCQ_F_OFFLOADED 0x200

// The type record of a discipline (25 words).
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
using qdisc_ops_table = Qdisc_ops;

// An instance; the type's private area follows (qdisc_priv).
struct Qdisc {
    int (*enqueue)(sk_buff *skb, Qdisc *sch, sk_buff **to_free);
    sk_buff *(*dequeue)(Qdisc *sch);
    unsigned int flags;
    u32 limit;
    const Qdisc_ops *ops;
    netdev_queue *dev_queue;
    u32 handle;
    u32 parent;
    int refcnt;
    unsigned long state; // __QDISC_STATE_*
    Qdisc *next_sched;   // the CPU's output queue
    sk_buff_head gso_skb; // the requeue list
    sk_buff_head q;
    u32 qlen;
    u32 backlog; // bytes
    u64 bytes;   // sent
    u32 packets;
    u32 drops;
    u32 requeues;
    u32 overlimits;
    spinlock_t busylock;
    spinlock_t seqlock;
    list_head list; // the device's disciplines
};
enum {
    __QDISC_STATE_SCHED = 0,
    __QDISC_STATE_DEACTIVATED = 1,
    __QDISC_STATE_MISSED = 2,
    __QDISC_STATE_DRAINING = 3,
};
static inline void *qdisc_priv(Qdisc *q) { return (char *)q + ((sizeof(Qdisc) + 63) & ~(size_t)63); }
static inline net_device *qdisc_dev(const Qdisc *q) { return q->dev_queue->dev; }

int register_qdisc(Qdisc_ops *qops);
int unregister_qdisc(Qdisc_ops *qops);

// Device life (net/sched/sch_generic.cpp): every new device gets the
// no-op discipline; activation attaches the default root, deactivation
// swaps the no-op one back in.
void dev_init_scheduler(net_device *dev);
void dev_shutdown(net_device *dev);
void dev_activate(net_device *dev);
void dev_deactivate(net_device *dev);
void dev_deactivate_many(list_head *head);
// The transmit road through a root discipline that has an enqueue
// operation (dev_queue_xmit calls it with RCU held, bottom halves off).
int __dev_xmit_skb(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq);
// Runs a discipline (the transmit softirq calls it for the CPU's output queue).
void __qdisc_run(Qdisc *q);
void qdisc_run(Qdisc *q);
// Called when the transmit-queue length of a running device changes.
int dev_qdisc_change_tx_queue_len(net_device *dev);
void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx);

// What the queueing layer keeps in a packet's control buffer: the length
// computed at transmit (with the segments an offload packet becomes).
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 tc_classid;
    unsigned char data[20];
};
static inline qdisc_skb_cb *qdisc_skb_cb_of(sk_buff *skb) { return skb_cb<qdisc_skb_cb>(skb); }
static inline unsigned int qdisc_pkt_len(sk_buff *skb) { return qdisc_skb_cb_of(skb)->pkt_len; }
