// mq: the root of a device with several transmit queues, one default child
// per queue; it queues nothing itself.
#include <kavro/errno.h>
#include <kavro/netdevice.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>

// Builds one child per transmit queue and then hands the children over to the queues, so a class
// number here is a queue index plus one. mq_init creates the children into the qdiscs array,
// mq_attach moves them to each queue's qdisc_sleeping and frees the array, and mq_destroy releases
// an array that was never attached. After the attach, the class methods and the statistics reach a
// child through its queue and no longer through the private area. Init therefore has to come
// before attach, and a later graft swaps a single queue's child while the device is deactivated.
struct mq_sched {
    Qdisc **qdiscs;
};

static void mq_destroy(Qdisc *sch)
{
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    net_device *dev = qdisc_dev(sch);
    // A null array means that mq_attach has already given the children to the queues, or that
    // mq_init stopped before allocating it; either way there is nothing to put here.
    if (!priv->qdiscs)
        return;
    // The scan ends at the first empty slot because mq_init fills the array in order. If creating
    // child 3 of 8 failed, slots 0 to 2 are put and the rest are still zero from kcalloc.
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_put(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

static int mq_init(Qdisc *sch, nlattr *opt, netlink_ext_ack *extack)
{
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    // The children map one to one onto the device's queues, which makes sense only at the root.
    // qdisc_create stores sch->parent before it calls init, so the test sees the real parent.
    if (sch->parent != TC_H_ROOT)
        return -EOPNOTSUPP;
    if (dev->num_tx_queues < 2)
        return -EOPNOTSUPP;
    priv->qdiscs = (Qdisc **)kcalloc(dev->num_tx_queues, sizeof(Qdisc *), GFP_KERNEL);
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        netdev_queue *dev_queue = netdev_get_tx_queue(dev, ntx);
        // The child's parent is this handle's major number with the queue index plus one as minor:
        // under handle 8001:0, queue 0 gets parent 8001:1. The handle must be set before init
        // runs.
        Qdisc *qdisc = qdisc_create_dflt(dev_queue, default_qdisc_ops,
                                         TC_H_MAKE(TC_H_MAJ(sch->handle), TC_H_MIN(ntx + 1)), extack);
        if (!qdisc)
            return -ENOMEM;
        // Stored at once, so that mq_destroy finds this child if a later one can't be created.
        priv->qdiscs[ntx] = qdisc;
        qdisc->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    }
    sch->flags |= TCQ_F_MQROOT;
    return 0;
}

// Each queue takes its child; the children of queues beyond the real count
// stay out of the handle list.
static void mq_attach(Qdisc *sch)
{
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        Qdisc *qdisc = priv->qdiscs[ntx];
        netdev_queue *txq = netdev_get_tx_queue(dev, ntx);
        Qdisc *old = txq->qdisc_sleeping;
        txq->qdisc_sleeping = qdisc;
        // The active pointer stays on the no-op discipline for now; qdisc_graft calls this with
        // the device deactivated and activates it again afterwards if it was up.
        rcu_assign_pointer(txq->qdisc, &noop_qdisc);
        if (old && old != &noop_qdisc)
            qdisc_put(old);
        if (ntx < dev->real_num_tx_queues)
            qdisc_hash_add(qdisc, false);
    }
    // Only the array is freed, since the children now belong to the queues. Clearing the pointer
    // keeps mq_destroy from putting them a second time.
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

static void mq_change_real_num_tx(Qdisc *sch, unsigned int new_real_tx)
{
    net_device *dev = qdisc_dev(sch);
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        // noop_qdisc is one object shared between queues, so it must not enter or leave the handle
        // list on behalf of this device.
        if (!q || q == &noop_qdisc)
            continue;
        if (i < new_real_tx)
            qdisc_hash_add(q, false);
        else
            qdisc_hash_del(q);
    }
}

// The sums of the children.
static int mq_dump(Qdisc *sch, sk_buff *skb)
{
    net_device *dev = qdisc_dev(sch);
    // The totals are rebuilt from zero on each call; without the reset a second dump would add the
    // children again. tc_fill_qdisc reads them right after this returns.
    sch->q.qlen = 0;
    sch->qstats = gnet_stats_queue_k{};
    sch->bstats = gnet_stats_basic_sync{};
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        Qdisc *q = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
        if (!q)
            continue;
        qdisc_lock_bh(qdisc_lock(q));
        sch->q.qlen += q->q.qlen;
        sch->qstats.backlog += q->qstats.backlog;
        sch->qstats.drops += q->qstats.drops;
        sch->qstats.requeues += q->qstats.requeues;
        sch->qstats.overlimits += q->qstats.overlimits;
        sch->bstats.bytes += q->bstats.bytes;
        sch->bstats.packets += q->bstats.packets;
        for (unsigned int cpu = 0; q->cpu_qstats && cpu < NR_CPUS; cpu++) {
            sch->q.qlen += q->cpu_qstats[cpu].qlen;
            sch->qstats.backlog += q->cpu_qstats[cpu].backlog;
            sch->qstats.drops += q->cpu_qstats[cpu].drops;
            sch->qstats.requeues += q->cpu_qstats[cpu].requeues;
            sch->bstats.bytes += q->cpu_bstats[cpu].bytes;
            sch->bstats.packets += q->cpu_bstats[cpu].packets;
        }
        qdisc_unlock_bh(qdisc_lock(q));
    }
    return 0;
}

static netdev_queue *mq_select_queue(Qdisc *sch, tcmsg *tcm)
{
    net_device *dev = qdisc_dev(sch);
    unsigned long ntx = TC_H_MIN(tcm->tcm_parent);
    // Minor 0 names mq itself, and minors 1 to num_tx_queues name queues, so with 8 queues minor 8
    // is index 7 and minor 9 gives null.
    if (ntx == 0 || ntx > dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, (unsigned int)(ntx - 1));
}

static int mq_graft(Qdisc *sch, unsigned long cl, Qdisc *n, Qdisc **old, netlink_ext_ack *extack)
{
    net_device *dev = qdisc_dev(sch);
    if (cl == 0 || cl > dev->num_tx_queues)
        return -EINVAL;
    netdev_queue *dev_queue = netdev_get_tx_queue(dev, (unsigned int)(cl - 1));
    bool up = (dev->flags & IFF_UP) != 0;
    if (up)
        dev_deactivate(dev);
    *old = dev_queue->qdisc_sleeping;
    // Removing a child leaves the no-op discipline, never a null pointer. The previous child goes
    // back through old, and the caller puts it.
    dev_queue->qdisc_sleeping = n ? n : &noop_qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    if (n)
        n->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    if (up)
        dev_activate(dev);
    return 0;
}

static Qdisc *mq_leaf(Qdisc *sch, unsigned long cl)
{
    net_device *dev = qdisc_dev(sch);
    if (cl == 0 || cl > dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, (unsigned int)(cl - 1))->qdisc_sleeping;
}

static unsigned long mq_find(Qdisc *sch, u32 classid)
{
    net_device *dev = qdisc_dev(sch);
    unsigned int ntx = TC_H_MIN(classid);
    // Only the minor is checked, as the caller has already found this discipline by the major.
    // Zero means no such class, which is why numbering starts at 1.
    return ntx && ntx <= dev->num_tx_queues ? ntx : 0;
}

static void mq_walk(Qdisc *sch, qdisc_walker *arg)
{
    net_device *dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        if (!tc_qdisc_stats_dump(sch, ntx + 1, arg))
            break;
    }
}

// A class is a transmit queue; its leaf is the queue's discipline.
static int mq_dump_class(Qdisc *sch, unsigned long cl, sk_buff *skb, tcmsg *tcm)
{
    Qdisc *leaf = mq_leaf(sch, cl);
    tcm->tcm_parent = TC_H_ROOT;
    // The OR relies on tc_fill_tclass having set tcm_handle to the discipline's handle: 8001:0 and
    // class 3 give 8001:3.
    tcm->tcm_handle |= TC_H_MIN(cl);
    tcm->tcm_info = leaf ? leaf->handle : 0;
    return 0;
}

static int mq_dump_class_stats(Qdisc *sch, unsigned long cl, gnet_dump *d)
{
    Qdisc *leaf = mq_leaf(sch, cl);
    gnet_stats_basic_sync b{};
    gnet_stats_queue_k q{};
    // Without a leaf the zeroed counters are still sent, so the message keeps its shape.
    if (leaf) {
        qdisc_lock_bh(qdisc_lock(leaf));
        qdisc_stats_sum(leaf, &b, &q);
        qdisc_unlock_bh(qdisc_lock(leaf));
    }
    if (gnet_stats_copy_basic(d, &b) < 0 || gnet_stats_copy_queue(d, &q) < 0)
        return -1;
    return 0;
}

static const Qdisc_class_ops mq_class_ops = {0,       mq_select_queue, mq_graft,      mq_leaf,
                                             mq_find, nullptr,         mq_walk,       mq_dump_class,
                                             mq_dump_class_stats};

// Filled by position, so the order of the entries has to follow the declaration of Qdisc_ops; the
// same holds for mq_class_ops.
const Qdisc_ops mq_qdisc_ops = {
    nullptr, &mq_class_ops, "mq", (int)sizeof(mq_sched), 0, nullptr, nullptr, nullptr, mq_init, nullptr,
    mq_destroy, nullptr, mq_attach, nullptr, mq_change_real_num_tx, mq_dump, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,
};
