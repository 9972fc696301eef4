// The generic queueing layer: the built-in no-op, no-queue and default
// disciplines, instances and their life on a device, the qdisc runner that
// drains a discipline into the driver, and the transmit watchdog.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sch_generic.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/softirq.h>

#include <string.h>

// ---------------------------------------------------------------------------
// Locks of an instance: every instance has its own root lock; a child uses
// its root's.

spinlock_t *qdisc_lock(Qdisc *q) { return &q->root_lock_own; }

// The configured root is read from the queue, so any instance sharing that queue finds the same
// one. An instance without a queue, or on a queue with no configured discipline, falls back to
// itself.
static Qdisc *qdisc_root_sleeping(Qdisc *q)
{
    netdev_queue *txq = q->dev_queue;
    return txq && txq->qdisc_sleeping ? txq->qdisc_sleeping : q;
}

spinlock_t *qdisc_root_sleeping_lock(Qdisc *q) { return qdisc_lock(qdisc_root_sleeping(q)); }

// Locks by qdisc_sleeping, not by the active pointer: while the device is deactivated the active
// pointer names noop_qdisc, whose lock would not protect the configured tree. The pairing needs
// qdisc_sleeping to stay the same until sch_tree_unlock, which looks the lock up again.
void sch_tree_lock(Qdisc *q) { qdisc_lock_bh(qdisc_root_sleeping_lock(q)); }
void sch_tree_unlock(Qdisc *q) { qdisc_unlock_bh(qdisc_root_sleeping_lock(q)); }


// ---------------------------------------------------------------------------
// noop: everything is dropped, nothing comes out.

static int noop_enqueue(sk_buff *skb, Qdisc *qdisc, sk_buff **to_free)
{
    // The packet goes on the to_free list instead of being freed here, so a caller that holds a
    // root lock can free it after letting go.
    __qdisc_drop(skb, to_free);
    return NET_XMIT_CN;
}

// Doubles as the peek operation in both tables below: returning null removes nothing, so the two
// mean the same here.
static sk_buff *noop_dequeue(Qdisc *qdisc) { return nullptr; }

const Qdisc_ops noop_qdisc_ops = {
    nullptr, nullptr, "noop", 0, 0, noop_enqueue, noop_dequeue, noop_dequeue, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Gives noop_qdisc a dev_queue to point at, so code that follows q->dev_queue finds a valid queue;
// noop_qdisc_fixup points it back at noop_qdisc.
static netdev_queue noop_netdev_queue;

// Built in and never freed; its lists and locks are set up with the first
// device.
constinit Qdisc noop_qdisc = {
    noop_enqueue, noop_dequeue, TCQ_F_BUILTIN, 0, &noop_qdisc_ops, {&noop_qdisc.list, &noop_qdisc.list}, 0, 0,
    &noop_netdev_queue, nullptr, nullptr, 1,
};

// The static instance's self-referencing parts.
static void noop_qdisc_fixup()
{
    // Both dev_init_scheduler and dev_activate come through here for each device. A second pass
    // would reinitialise locks and lists already in use, so only the first does the work.
    static bool done;
    if (done)
        return;
    done = true;
    INIT_LIST_HEAD(&noop_qdisc.list);
    skb_queue_head_init(&noop_qdisc.gso_skb);
    spin_lock_init(&noop_qdisc.q.lock);
    spin_lock_init(&noop_qdisc.busylock);
    spin_lock_init(&noop_qdisc.seqlock);
    spin_lock_init(&noop_qdisc.root_lock_own);
    noop_netdev_queue.qdisc = &noop_qdisc;
    noop_netdev_queue.qdisc_sleeping = &noop_qdisc;
    // -1 means no CPU owns the transmit lock; 0 would name a real CPU.
    noop_netdev_queue.xmit_lock_owner = -1;
    spin_lock_init(&noop_netdev_queue._xmit_lock);
}

// ---------------------------------------------------------------------------
// noqueue: no enqueue operation, so the transmit path hands packets
// straight to the driver.

static int noqueue_init(Qdisc *qdisc, nlattr *opt, netlink_ext_ack *extack)
{
    // qdisc_alloc has already copied noop_enqueue from the table, and init runs after it, so the
    // null set here is what the transmit path sees.
    qdisc->enqueue = nullptr;
    return 0;
}

const Qdisc_ops noqueue_qdisc_ops = {
    nullptr, nullptr, "noqueue", 0, 0, noop_enqueue, noop_dequeue, noop_dequeue, noqueue_init, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// ---------------------------------------------------------------------------
// pfifo_fast: three bands, each a ring of tx_queue_len slots with its own
// producer lock; band 0 is served first. Statistics are kept per CPU.

static const u8 sch_default_prio2band[TC_PRIO_MAX + 1] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
#define PFIFO_FAST_BANDS 3

// The occupied slots run from head for count entries, wrapping at size. With size 4, head 3 and
// count 2 the packets sit in slots 3 and 0, and the next one goes to (3 + 2) % 4 = 1. Takers use
// producer_lock as well, so ring, size, head and count change together under it.
struct pfifo_band {
    spinlock_t producer_lock;
    sk_buff **ring;
    u32 size;
    u32 head; // next to take
    u32 count;
};

// Lives in the zeroed area qdisc_alloc adds behind the Qdisc, so a band that init never reached
// has a null ring and a count of 0.
struct pfifo_fast_priv {
    pfifo_band bands[PFIFO_FAST_BANDS];
};

// The modulo keeps the index inside the NR_CPUS entries qdisc_alloc made. Only instances whose ops
// carry TCQ_F_CPUSTATS have this array.
static gnet_stats_queue_k *this_cpu_qstats(Qdisc *q) { return &q->cpu_qstats[smp_processor_id() % NR_CPUS]; }

static int pfifo_fast_enqueue(sk_buff *skb, Qdisc *qdisc, sk_buff **to_free)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    // The mask keeps the index within the table: priority 6 goes to band 0, priority 2 to band 2,
    // and priority 22 becomes 22 & 15 = 6, so band 0 again.
    pfifo_band *b = &priv->bands[sch_default_prio2band[skb->priority & TC_PRIO_MAX]];
    unsigned int pkt_len = qdisc_pkt_len(skb);

    spin_lock(&b->producer_lock);
    // Decided under the lock and remembered, so the counters and the drop can be handled after the
    // lock is released.
    bool full = b->count >= b->size;
    if (!full) {
        b->ring[(b->head + b->count) % b->size] = skb;
        // The slot is filled before the count is raised with release order. It pairs with the
        // acquire load in pfifo_fast_dequeue, which reads the count without the lock.
        __atomic_store_n(&b->count, b->count + 1, __ATOMIC_RELEASE);
    }
    spin_unlock(&b->producer_lock);

    gnet_stats_queue_k *st = this_cpu_qstats(qdisc);
    if (full) {
        st->drops++;
        __qdisc_drop(skb, to_free);
        return NET_XMIT_DROP;
    }
    __atomic_add_fetch(&st->qlen, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&st->backlog, pkt_len, __ATOMIC_RELAXED);
    return NET_XMIT_SUCCESS;
}

// Takes the oldest packet of a band, or with peek returns it and leaves it in place. A peeked
// pointer carries no reference: once the lock is released another taker may remove that packet, so
// it is good for a test of emptiness and little more.
static sk_buff *pfifo_band_take(pfifo_band *b, bool peek)
{
    sk_buff *skb = nullptr;
    spin_lock(&b->producer_lock);
    if (b->count) {
        skb = b->ring[b->head];
        if (!peek) {
            b->ring[b->head] = nullptr;
            b->head = (b->head + 1) % b->size;
            b->count--;
        }
    }
    spin_unlock(&b->producer_lock);
    return skb;
}

static sk_buff *pfifo_fast_dequeue(Qdisc *qdisc)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        // Passes over an empty band without touching its lock. This is only a hint;
        // pfifo_band_take checks the count again under the lock, and a band emptied in between
        // yields null and the search moves on.
        if (!__atomic_load_n(&priv->bands[band].count, __ATOMIC_ACQUIRE))
            continue;
        sk_buff *skb = pfifo_band_take(&priv->bands[band], false);
        if (!skb)
            continue;
        gnet_stats_queue_k *st = this_cpu_qstats(qdisc);
        // The CPU that dequeues need not be the one that enqueued, so a single CPU's qlen or
        // backlog means nothing alone. A packet queued on CPU 0 and taken on CPU 1 leaves +1 and
        // -1, and only the sum over the CPUs, 0, is the real length.
        __atomic_sub_fetch(&st->qlen, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&st->backlog, qdisc_pkt_len(skb), __ATOMIC_RELAXED);
        gnet_stats_basic_sync *bs = &qdisc->cpu_bstats[smp_processor_id() % NR_CPUS];
        // Bytes and packets are counted when a packet leaves, not when it is queued, so packets
        // dropped by a full band do not appear in them. A packet that bypasses the bands is
        // counted in __dev_xmit_skb instead.
        bs->bytes += qdisc_pkt_len(skb);
        bs->packets++;
        return skb;
    }
    return nullptr;
}

static sk_buff *pfifo_fast_peek(Qdisc *qdisc)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        if (sk_buff *skb = pfifo_band_take(&priv->bands[band], true))
            return skb;
    return nullptr;
}

// Frees what the bands hold but keeps the rings, so the instance can be used again.
static void pfifo_fast_reset(Qdisc *qdisc)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        pfifo_band *b = &priv->bands[band];
        // Reset also runs on an instance whose init failed part way. A band after the failing one
        // has no ring and its lock was not set up, so it must not be taken.
        if (!b->ring)
            continue;
        while (sk_buff *skb = pfifo_band_take(b, false))
            kfree_skb(skb);
    }
    // The loop above takes packets without the accounting of pfifo_fast_dequeue, so the lengths
    // are cleared here. Drops and requeues are totals and stay.
    for (unsigned int cpu = 0; qdisc->cpu_qstats && cpu < NR_CPUS; cpu++) {
        qdisc->cpu_qstats[cpu].qlen = 0;
        qdisc->cpu_qstats[cpu].backlog = 0;
    }
}

static int pfifo_fast_init(Qdisc *qdisc, nlattr *opt, netlink_ext_ack *extack)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    net_device *dev = qdisc_dev(qdisc);
    unsigned int qlen = dev->tx_queue_len;
    // A size of 0 would make the slot arithmetic, which works modulo size, divide by zero.
    if (!qlen)
        return -EINVAL;
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        pfifo_band *b = &priv->bands[band];
        spin_lock_init(&b->producer_lock);
        b->ring = (sk_buff **)kcalloc(qlen, sizeof(sk_buff *), GFP_KERNEL);
        // Rings made for earlier bands are left in place: qdisc_create_dflt answers a failed init
        // with qdisc_put, and the destroy operation frees them.
        if (!b->ring)
            return -ENOMEM;
        b->size = qlen;
    }
    // Lockless: no root lock is taken around enqueue and dequeue.
    qdisc->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

static void pfifo_fast_destroy(Qdisc *qdisc)
{
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(qdisc);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        // Frees only the arrays. The packets must already be gone, which is why qdisc_destroy
        // calls reset first; kfree accepts the null ring of a band that init never reached.
        kfree(priv->bands[band].ring);
        priv->bands[band].ring = nullptr;
    }
}

// Resizes each band's ring, keeping what it holds that still fits.
static int pfifo_fast_change_tx_queue_len(Qdisc *sch, unsigned int new_len)
{
    if (!new_len)
        return -EINVAL;
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(sch);
    // All new rings are allocated before any band is touched, so running out of memory returns
    // with every band as it was.
    sk_buff **rings[PFIFO_FAST_BANDS];
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        rings[band] = (sk_buff **)kcalloc(new_len, sizeof(sk_buff *), GFP_KERNEL);
        if (!rings[band]) {
            // Frees the rings made before the failing one: a failure at band 2 frees those of
            // bands 1 and 0.
            while (band--)
                kfree(rings[band]);
            return -ENOMEM;
        }
    }
    for (int band = 0; band < PFIFO_FAST_BANDS; band++) {
        pfifo_band *b = &priv->bands[band];
        // Held for the whole move, so no packet is added or taken while it is split between the
        // old ring and the new.
        spin_lock(&b->producer_lock);
        sk_buff **old = b->ring;
        u32 n = 0;
        while (b->count) {
            sk_buff *skb = old[b->head];
            b->head = (b->head + 1) % b->size;
            b->count--;
            // Packets are moved oldest first, so when the ring shrinks the newest ones go. With 5
            // packets held and a new length of 3, the first three land in slots 0 to 2, and the
            // last two are freed and counted as drops.
            if (n < new_len) {
                rings[band][n++] = skb;
            } else {
                gnet_stats_queue_k *st = this_cpu_qstats(sch);
                st->qlen--;
                st->backlog -= qdisc_pkt_len(skb);
                st->drops++;
                kfree_skb(skb);
            }
        }
        b->ring = rings[band];
        b->size = new_len;
        // The packets were packed from slot 0, so head restarts there whatever it was in the old
        // ring.
        b->head = 0;
        b->count = n;
        spin_unlock(&b->producer_lock);
        // Nobody can still be reading the old array: the ring pointer is followed only under
        // producer_lock, and it was replaced before the unlock.
        kfree(old);
    }
    return 0;
}

static int pfifo_fast_dump(Qdisc *qdisc, sk_buff *skb)
{
    tc_prio_qopt opt{};
    opt.bands = PFIFO_FAST_BANDS;
    memcpy(&opt.priomap, sch_default_prio2band, TC_PRIO_MAX + 1);
    // A message with no room left gives -1; otherwise the result is the message length so far.
    if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

// TCQ_F_NOLOCK makes the transmit path and the runner leave out the root lock, so the bands rely
// on their own locks. TCQ_F_CPUSTATS makes qdisc_alloc create the per-CPU arrays, which enqueue
// and dequeue use without a null test; the operations cannot work without that flag.
const Qdisc_ops pfifo_fast_ops = {
    nullptr, nullptr, "pfifo_fast", (int)sizeof(pfifo_fast_priv), TCQ_F_NOLOCK | TCQ_F_CPUSTATS,
    pfifo_fast_enqueue, pfifo_fast_dequeue, pfifo_fast_peek, pfifo_fast_init, pfifo_fast_reset,
    pfifo_fast_destroy, nullptr, nullptr, pfifo_fast_change_tx_queue_len, nullptr, pfifo_fast_dump, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The band a priority goes to (for the tests and the dump).
int pfifo_fast_band_of(u32 priority) { return sch_default_prio2band[priority & TC_PRIO_MAX]; }

// ---------------------------------------------------------------------------
// Instances.

Qdisc *qdisc_alloc(netdev_queue *dev_queue, const Qdisc_ops *ops, netlink_ext_ack *extack)
{
    if (!dev_queue) {
        NL_SET_ERR_MSG(extack, "No device queue given");
        return (Qdisc *)ERR_PTR(-EINVAL);
    }
    // One zeroed block holds the Qdisc and the discipline's private data. Disciplines may count on
    // fields they have not set yet being zero, as the pfifo_fast cleanup does.
    size_t size = sizeof(Qdisc) + (size_t)ops->priv_size;
    Qdisc *sch = (Qdisc *)kzalloc(size, GFP_KERNEL);
    if (!sch)
        return (Qdisc *)ERR_PTR(-ENOBUFS);
    if (ops->static_flags & TCQ_F_CPUSTATS) {
        sch->cpu_bstats = (gnet_stats_basic_sync *)kcalloc(NR_CPUS, sizeof(gnet_stats_basic_sync), GFP_KERNEL);
        sch->cpu_qstats = (gnet_stats_queue_k *)kcalloc(NR_CPUS, sizeof(gnet_stats_queue_k), GFP_KERNEL);
        // Either array may be the one that failed. kfree ignores null, so both are released
        // without finding out which.
        if (!sch->cpu_bstats || !sch->cpu_qstats) {
            kfree(sch->cpu_bstats);
            kfree(sch->cpu_qstats);
            kfree(sch);
            return (Qdisc *)ERR_PTR(-ENOBUFS);
        }
    }
    INIT_LIST_HEAD(&sch->list);
    skb_queue_head_init(&sch->gso_skb);
    spin_lock_init(&sch->q.lock);
    spin_lock_init(&sch->busylock);
    spin_lock_init(&sch->seqlock);
    spin_lock_init(&sch->root_lock_own);
    sch->ops = ops;
    sch->flags = ops->static_flags;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    // This first reference belongs to the caller, and qdisc_put gives it up.
    sch->refcnt = 1;
    sch->dev_hold = dev_queue->dev;
    // The device stays held as long as the instance lives. qdisc_destroy drops the hold, not
    // qdisc_free, so calling qdisc_free alone on a finished instance would leave the device held.
    dev_hold(sch->dev_hold);
    return sch;
}

// Releases memory only. Packets, private resources and the device hold have to be dealt with
// before, as qdisc_destroy does.
void qdisc_free(Qdisc *q)
{
    kfree(q->cpu_bstats);
    kfree(q->cpu_qstats);
    kfree(q);
}

// Allocates and initialises an instance, returning null for every failure, so callers test for
// null and not for an error pointer. The caller owns one reference.
Qdisc *qdisc_create_dflt(netdev_queue *dev_queue, const Qdisc_ops *ops, u32 parentid, netlink_ext_ack *extack)
{
    Qdisc *sch = qdisc_alloc(dev_queue, ops, extack);
    if (IS_ERR(sch))
        return nullptr;
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr, extack) == 0)
        return sch;
    // This runs the discipline's reset and destroy on an instance whose init failed, so both
    // operations must cope with half-made private data.
    qdisc_put(sch);
    return nullptr;
}

// Empties the discipline, the requeued packets and the generic queue, but leaves the instance
// alive. Requeued packets sit outside the discipline's own storage, so its reset operation cannot
// reach them.
void qdisc_reset(Qdisc *qdisc)
{
    if (qdisc->ops->reset)
        qdisc->ops->reset(qdisc);
    while (sk_buff *skb = __skb_dequeue(&qdisc->gso_skb))
        kfree_skb_list(skb);
    __qdisc_reset_queue(&qdisc->q);
    qdisc->qstats.qlen = 0;
    qdisc->qstats.backlog = 0;
}

// Reset must come before destroy: pfifo_fast's destroy frees the rings, and its reset skips a band
// with no ring, so in the other order the queued packets would leak.
static void qdisc_destroy(Qdisc *qdisc)
{
    const Qdisc_ops *ops = qdisc->ops;
    qdisc_hash_del(qdisc);
    if (ops->reset)
        ops->reset(qdisc);
    if (ops->destroy)
        ops->destroy(qdisc);
    while (sk_buff *skb = __skb_dequeue(&qdisc->gso_skb))
        kfree_skb_list(skb);
    __qdisc_reset_queue(&qdisc->q);
    dev_put(qdisc->dev_hold);
    // Every caller may sleep (the routing lock is held): wait for the
    // transmissions that may still hold the instance, then free it.
    synchronize_rcu();
    qdisc_free(qdisc);
}

// Accepts null, and leaves built-in instances alone, since they are not counted. Dropping the last
// reference waits for a grace period in qdisc_destroy, so the caller must be able to sleep. The
// acquire-release order makes what other holders wrote visible before the teardown starts.
void qdisc_put(Qdisc *qdisc)
{
    if (!qdisc)
        return;
    if ((qdisc->flags & TCQ_F_BUILTIN) || __atomic_sub_fetch(&qdisc->refcnt, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    qdisc_destroy(qdisc);
}

// ---------------------------------------------------------------------------
// Device life.

const Qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

// Sets only qdisc_sleeping; transition_one_qdisc later makes it the active discipline. If creation
// fails the queue keeps what it had, which after dev_init_scheduler is noop_qdisc.
static void attach_one_default_qdisc(net_device *dev, netdev_queue *dev_queue)
{
    const Qdisc_ops *ops = default_qdisc_ops;
    if (dev->priv_flags & IFF_NO_QUEUE)
        ops = &noqueue_qdisc_ops;
    else if (dev->type == 0x118) // CAN devices
        ops = &pfifo_fast_ops;
    Qdisc *qdisc = qdisc_create_dflt(dev_queue, ops, TC_H_ROOT, nullptr);
    if (!qdisc)
        return;
    // With a single transmit queue the target of every packet is known beforehand, which lets
    // dequeue_skb test for a stopped queue before it takes a packet out.
    if (!(dev->priv_flags & IFF_NO_QUEUE) && dev->num_tx_queues < 2)
        qdisc->flags |= TCQ_F_ONETXQUEUE | TCQ_F_NOPARENT;
    dev_queue->qdisc_sleeping = qdisc;
}

static void attach_default_qdiscs(net_device *dev)
{
    netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    if (dev->real_num_tx_queues <= 1 || (dev->priv_flags & IFF_NO_QUEUE)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        dev->qdisc = txq->qdisc_sleeping;
        // Two pointers now name the instance, the queue's and the device's, and dev_shutdown puts
        // each of them. Without the second reference the first put would free it too early.
        if (dev->qdisc != &noop_qdisc)
            __atomic_add_fetch(&dev->qdisc->refcnt, 1, __ATOMIC_RELAXED);
    } else {
        // With several queues in use the root is one mq instance, and the reference from its
        // creation becomes the device's own. Its attach operation takes care of the individual
        // queues.
        Qdisc *qdisc = qdisc_create_dflt(txq, &mq_qdisc_ops, TC_H_ROOT, nullptr);
        if (qdisc) {
            dev->qdisc = qdisc;
            qdisc->ops->attach(qdisc);
        }
    }

    // The root could not be made: fall back to no queue at all.
    if (!dev->qdisc || dev->qdisc == &noop_qdisc) {
        pr_info("%s: default qdisc (%s) fail, fallback to %s\n", dev->name, default_qdisc_ops->id,
                noqueue_qdisc_ops.id);
        for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
            netdev_queue *q = netdev_get_tx_queue(dev, i);
            // Some queues may have got an instance although the root failed. They give up their
            // reference before the pointer is overwritten.
            if (q->qdisc_sleeping != &noop_qdisc)
                qdisc_put(q->qdisc_sleeping);
            q->qdisc_sleeping = &noop_qdisc;
        }
        dev->priv_flags |= IFF_NO_QUEUE;
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        dev->qdisc = txq->qdisc_sleeping;
        if (dev->qdisc != &noop_qdisc)
            __atomic_add_fetch(&dev->qdisc->refcnt, 1, __ATOMIC_RELAXED);
    }
    if (dev->qdisc && dev->qdisc != &noop_qdisc)
        qdisc_hash_add(dev->qdisc, false);
}

// Makes the configured discipline the one the transmit path uses. The deactivated bit is cleared
// before the pointer is published, otherwise a sender could load the new pointer, still see the
// bit and drop its packet. Passing a null need_watchdog, as for the ingress queue, leaves the
// watchdog out of it.
static void transition_one_qdisc(net_device *dev, netdev_queue *dev_queue, bool *need_watchdog)
{
    Qdisc *new_qdisc = dev_queue->qdisc_sleeping;
    if (!(new_qdisc->flags & TCQ_F_BUILTIN))
        __atomic_fetch_and(&new_qdisc->state, ~(1ul << __QDISC_STATE_DEACTIVATED), __ATOMIC_RELEASE);
    rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
    if (need_watchdog && new_qdisc != &noop_qdisc) {
        dev_queue->trans_start = 0;
        *need_watchdog = true;
    }
}

static void dev_watchdog(wheel_timer *t);

void netdev_watchdog_up(net_device *dev)
{
    // Without a timeout operation the timer is not armed, and dev_watchdog relies on this when it
    // calls the operation untested.
    if (!dev->netdev_ops || !dev->netdev_ops->ndo_tx_timeout)
        return;
    // A driver that gives no period gets 5 * HZ ticks, that is five seconds.
    if (dev->watchdog_timeo <= 0)
        dev->watchdog_timeo = 5 * HZ;
    mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_timeo);
}

// Sets up default disciplines only when the device has no root yet, so one configured earlier
// survives being taken down and brought up again.
void dev_activate(net_device *dev)
{
    noop_qdisc_fixup();
    // No root yet, and the device can queue: give it the default.
    if (dev->qdisc == &noop_qdisc || !dev->qdisc)
        attach_default_qdiscs(dev);
    bool need_watchdog = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        transition_one_qdisc(dev, netdev_get_tx_queue(dev, i), &need_watchdog);
    if (dev->ingress_queue)
        transition_one_qdisc(dev, dev->ingress_queue, nullptr);
    // Each queue's start time is set to now before the timer is armed. Left at the 0 from
    // transition_one_qdisc, a stopped queue could be reported as overdue at the first check.
    if (need_watchdog) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netdev_get_tx_queue(dev, i)->trans_start = jiffies;
        netdev_watchdog_up(dev);
    }
}

// Marks the discipline first and then swaps in noop_qdisc. New senders get noop_qdisc, while one
// that loaded the old pointer earlier can still see the bit under the root lock in __dev_xmit_skb
// and drop its packet. qdisc_sleeping is left alone, so dev_activate can bring the same instance
// back.
static void dev_deactivate_queue(netdev_queue *dev_queue)
{
    Qdisc *qdisc = dev_queue->qdisc;
    if (qdisc && !(qdisc->flags & TCQ_F_BUILTIN))
        __atomic_fetch_or(&qdisc->state, 1ul << __QDISC_STATE_DEACTIVATED, __ATOMIC_RELEASE);
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
}

static void dev_reset_queue(netdev_queue *dev_queue)
{
    // The active pointer already names noop_qdisc by now, so the instance with the packets is
    // found through qdisc_sleeping.
    Qdisc *qdisc = dev_queue->qdisc_sleeping;
    if (!qdisc)
        return;
    qdisc_lock_bh(qdisc_lock(qdisc));
    qdisc_reset(qdisc);
    qdisc_unlock_bh(qdisc_lock(qdisc));
}

static bool some_qdisc_is_busy(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q && (__atomic_load_n(&q->state, __ATOMIC_ACQUIRE) & (1ul << __QDISC_STATE_SCHED)) &&
            !(q->flags & TCQ_F_BUILTIN))
            return true;
    }
    return false;
}

// Works in passes over the whole list: every device is switched to noop_qdisc first, so that a
// single grace period serves them all, however many there are. Resetting before that wait would
// let a sender still using the old pointer add packets to an emptied queue.
void dev_deactivate_many(list_head *head)
{
    net_device *dev;
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_deactivate_queue(netdev_get_tx_queue(dev, i));
        if (dev->ingress_queue)
            dev_deactivate_queue(dev->ingress_queue);
        del_timer_sync(&dev->watchdog_timer);
    }
    // Wait for transmissions that loaded the old disciplines.
    synchronize_rcu();
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_reset_queue(netdev_get_tx_queue(dev, i));
        if (dev->ingress_queue)
            dev_reset_queue(dev->ingress_queue);
    }
    list_for_each_entry(dev, head, close_list) {
        // A runner still scheduled on some CPU finishes on its own; the
        // reset queues give it nothing more to send.
        int spins = 0;
        while (some_qdisc_is_busy(dev) && spins++ < 1000)
            cpu_relax();
    }
}

void dev_deactivate(net_device *dev)
{
    LIST_HEAD(single);
    // The device is linked through close_list, so it must not be on another list by that member
    // when this is called.
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    list_del(&single);
}

static void dev_init_scheduler_queue(net_device *dev, netdev_queue *dev_queue)
{
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    dev_queue->qdisc_sleeping = &noop_qdisc;
}

// Leaves the device with noop_qdisc everywhere, so packets are dropped until activation.
// dev_activate recognises noop_qdisc in dev->qdisc as a device without a root, and the timer has
// to be set up here before netdev_watchdog_up can arm it.
void dev_init_scheduler(net_device *dev)
{
    noop_qdisc_fixup();
    dev->qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        dev_init_scheduler_queue(dev, netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue)
        dev_init_scheduler_queue(dev, dev->ingress_queue);
    timer_setup(&dev->watchdog_timer, dev_watchdog, 0);
}

static void shutdown_scheduler_queue(netdev_queue *dev_queue)
{
    Qdisc *qdisc = dev_queue->qdisc_sleeping;
    if (qdisc) {
        // Both pointers are moved to noop_qdisc before the reference is dropped, so new senders
        // cannot pick up an instance that is about to go; those already using it are covered by
        // the grace period in qdisc_destroy.
        rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
        dev_queue->qdisc_sleeping = &noop_qdisc;
        qdisc_put(qdisc);
    }
}

void dev_shutdown(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(netdev_get_tx_queue(dev, i));
    if (dev->ingress_queue)
        shutdown_scheduler_queue(dev->ingress_queue);
    // The device's own reference, separate from those the queues have just given up.
    qdisc_put(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    // dev_deactivate_many stops this timer, so one still pending means the device was shut down
    // without being deactivated first.
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// Stops at the first queue that fails and returns its error; queues handled before it keep the new
// length. Disciplines without the operation are passed over.
int dev_qdisc_change_tx_queue_len(net_device *dev)
{
    int ret = 0;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        Qdisc *q = netdev_get_tx_queue(dev, i)->qdisc_sleeping;
        if (q && q->ops->change_tx_queue_len)
            ret = q->ops->change_tx_queue_len(q, dev->tx_queue_len);
        if (ret)
            break;
    }
    return ret;
}

void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx)
{
    if (dev->qdisc && dev->qdisc->ops->change_real_num_tx)
        dev->qdisc->ops->change_real_num_tx(dev->qdisc, new_real_tx);
}

// ---------------------------------------------------------------------------
// Statistics shared by the dumps.

int gnet_stats_start_copy(sk_buff *skb, gnet_dump *d)
{
    memset(d, 0, sizeof *d);
    d->skb = skb;
    d->tail = nla_nest_start(skb, TCA_STATS2);
    return d->tail ? 0 : -EMSGSIZE;
}

int gnet_stats_copy_basic(gnet_dump *d, const gnet_stats_basic_sync *b)
{
    // Besides going into the nest, the counters are kept in d, because gnet_stats_finish_copy
    // writes them once more in the older layout.
    d->basic = *b;
    gnet_stats_basic basic{};
    basic.bytes = b->bytes;
    basic.packets = (u32)b->packets;
    return nla_put(d->skb, TCA_STATS_BASIC, sizeof(basic), &basic) ? -EMSGSIZE : 0;
}

int gnet_stats_copy_queue(gnet_dump *d, const gnet_stats_queue_k *q)
{
    d->queue = *q;
    gnet_stats_queue queue = {q->qlen, q->backlog, q->drops, q->requeues, q->overlimits};
    return nla_put(d->skb, TCA_STATS_QUEUE, sizeof(queue), &queue) ? -EMSGSIZE : 0;
}

int gnet_stats_copy_app(gnet_dump *d, const void *st, int len)
{
    // The limit protects the fixed buffer in d that the data is copied to below.
    if (len < 0 || len > (int)sizeof(d->xstats))
        return -EINVAL;
    if (nla_put(d->skb, TCA_STATS_APP, len, st))
        return -EMSGSIZE;
    // Copied only after the attribute was written, so after a failure xstats_len still says there
    // is nothing to repeat.
    memcpy(d->xstats, st, (size_t)len);
    d->xstats_len = len;
    return 0;
}

int gnet_stats_finish_copy(gnet_dump *d)
{
    // The nest is closed first, so that TCA_XSTATS and TCA_STATS land beside it and not inside it,
    // where readers of the older form look for them.
    if (nla_nest_end(d->skb, d->tail) < 0)
        return -EMSGSIZE;
    if (d->xstats_len && nla_put(d->skb, TCA_XSTATS, d->xstats_len, d->xstats))
        return -EMSGSIZE;
    tc_stats old{};
    old.bytes = d->basic.bytes;
    old.packets = (u32)d->basic.packets;
    old.drops = d->queue.drops;
    old.overlimits = d->queue.overlimits;
    old.qlen = d->queue.qlen;
    old.backlog = d->queue.backlog;
    return nla_put(d->skb, TCA_STATS, sizeof(old), &old) ? -EMSGSIZE : 0;
}

// ---------------------------------------------------------------------------
// The transmit watchdog.

// The driver's name as messages give it: that of the driver bound to the
// device's parent, or nothing.
static const char *netdev_drivername(const net_device *dev)
{
    const device *parent = dev->dev.parent;
    return parent && parent->driver && parent->driver->name ? parent->driver->name : "";
}

// Runs every watchdog_timeo ticks while the device is present, running and
// has its carrier: the first transmit queue found stopped for longer than
// that is reported and handed to the driver's timeout operation.
static void dev_watchdog(wheel_timer *t)
{
    net_device *dev = container_of(t, net_device, watchdog_timer);
    // Held across the scan and the driver's timeout operation, so that operation must not take the
    // device's transmit lock again.
    netif_tx_lock_bh(dev);
    if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        unsigned int i = 0;
        bool timedout = false;
        for (; i < dev->num_tx_queues; i++) {
            netdev_queue *txq = netdev_get_tx_queue(dev, i);
            // With a period of 500 ticks and a start time of 1000, a stopped queue counts as late
            // from tick 1501. time_after keeps the comparison right when jiffies wraps.
            if (netif_xmit_stopped(txq) &&
                time_after(jiffies, txq->trans_start + (unsigned long)dev->watchdog_timeo)) {
                timedout = true;
                txq->trans_timeout++;
                // Leaves i at the late queue for the message and the driver. Other late queues
                // wait for a later pass.
                break;
            }
        }
        if (timedout) {
            printk(KERN_ERR "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                   netdev_drivername(dev), i);
            dev->netdev_ops->ndo_tx_timeout(dev, i);
        }
        // Rearmed only inside the condition: once the device is gone, down or without carrier the
        // timer runs out, and netdev_watchdog_up has to start it again.
        mod_timer(&dev->watchdog_timer, jiffies + (unsigned long)dev->watchdog_timeo);
    }
    netif_tx_unlock_bh(dev);
}

// Does one pass at once in the caller's context, with the same rearming as when the timer fires.
void dev_watchdog_check(net_device *dev) { dev_watchdog(&dev->watchdog_timer); }

// ---------------------------------------------------------------------------
// The qdisc runner.

// Takes the requeued packet first, then the discipline's next one; a
// stopped queue keeps the requeued packet.
static sk_buff *dequeue_skb(Qdisc *q, bool *validate, int *packets)
{
    *packets = 1;
    if (sk_buff *skb = skb_peek(&q->gso_skb)) {
        netdev_queue *txq = q->dev_queue;
        // The packet has only been peeked at, so returning here leaves it first in line and keeps
        // the sending order.
        if (netif_xmit_frozen_or_stopped(txq))
            return nullptr;
        __skb_unlink(skb, &q->gso_skb);
        *validate = false;
        if (!(q->flags & TCQ_F_NOLOCK))
            q->qstats.qlen--;
        return skb;
    }
    *validate = true;
    // Leaves the packet in the discipline, which can still reorder or drop it, instead of taking
    // it out only to requeue it. With several queues the target is not known until the packet is
    // out.
    if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue))
        return nullptr;
    return q->dequeue(q);
}

static void dev_requeue_skb(sk_buff *skb, Qdisc *q)
{
    spinlock_t *lock = (q->flags & TCQ_F_NOLOCK) ? &q->busylock : qdisc_lock(q);
    spin_lock(lock);
    while (skb) {
        // A refused packet may be a list of segments joined by next. They are queued one by one at
        // the tail, which keeps their order, and next must be read before it is cleared.
        sk_buff *next = skb->next;
        skb->next = nullptr;
        __skb_queue_tail(&q->gso_skb, skb);
        if (q->flags & TCQ_F_CPUSTATS)
            this_cpu_qstats(q)->requeues++;
        else
            q->qstats.requeues++, q->qstats.qlen++;
        skb = next;
    }
    spin_unlock(lock);
    // Asks the transmit softirq for another round, since the runner stops after a refusal.
    __netif_schedule(q);
}

// Sends one packet or list. True means it is finished with and the runner may go on; false means
// it was put back on gso_skb. root_lock is null for lockless disciplines; otherwise it is held on
// entry and on return but not in between, so the discipline may change during the call.
bool sch_direct_xmit(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq, spinlock_t *root_lock,
                     bool validate)
{
    int ret = NETDEV_TX_BUSY;
    bool again = false;
    // Validation and the driver call can take long, so other CPUs may enqueue meanwhile.
    if (root_lock)
        spin_unlock(root_lock);
    if (validate)
        skb = validate_xmit_skb_list(skb, dev, &again);
    if (likely(skb)) {
        __netif_tx_lock(txq, (int)smp_processor_id());
        // Tested under the transmit lock, because the queue may have been stopped since the packet
        // was dequeued.
        if (!netif_xmit_frozen_or_stopped(txq))
            skb = dev_hard_start_xmit(skb, dev, txq, &ret);
        else
            ret = NETDEV_TX_BUSY;
        __netif_tx_unlock(txq);
    } else {
        // Validation left nothing to send, so the packet counts as dealt with and the runner
        // carries on with the next one.
        if (root_lock)
            spin_lock(root_lock);
        return true;
    }
    if (root_lock)
        spin_lock(root_lock);
    if (!dev_xmit_complete(ret)) {
        // The driver refused: keep the packet for the next round.
        if (ret != NETDEV_TX_BUSY)
            printk(KERN_WARNING "BUG %s code %d qlen %u\n", dev->name, ret, q->q.qlen);
        dev_requeue_skb(skb, q);
        return false;
    }
    return true;
}

static bool qdisc_restart(Qdisc *q, int *packets)
{
    bool validate;
    sk_buff *skb = dequeue_skb(q, &validate, packets);
    if (unlikely(!skb))
        return false;
    spinlock_t *root_lock = (q->flags & TCQ_F_NOLOCK) ? nullptr : qdisc_lock(q);
    net_device *dev = qdisc_dev(q);
    // A mapping beyond the device's queues falls back to queue 0: with 4 queues, 3 stays 3 and 7
    // becomes 0.
    netdev_queue *txq = netdev_get_tx_queue(dev, skb->queue_mapping < dev->num_tx_queues ? skb->queue_mapping : 0);
    return sch_direct_xmit(skb, q, dev, txq, root_lock, validate);
}

void __qdisc_run(Qdisc *q)
{
    // The transmit weight (dev_weight x dev_weight_tx_bias): packets a
    // runner sends before it yields to the softirq.
    int quota = dev_tx_weight;
    int packets;
    while (qdisc_restart(q, &packets)) {
        // dequeue_skb sets packets to 1, so each round costs one unit. With a weight of 64 the
        // runner stops after the 64th successful send. The loop ends sooner when nothing can be
        // dequeued or the driver refuses.
        quota -= packets;
        if (quota <= 0) {
            // Leave the rest to the transmit softirq.
            __netif_schedule(q);
            break;
        }
    }
}

// Runs a discipline unless another CPU already does.
static bool qdisc_run_begin(Qdisc *q) { return spin_trylock(&q->seqlock); }
static void qdisc_run_end(Qdisc *q) { spin_unlock(&q->seqlock); }

// Does nothing if the run lock is already taken. The root lock is taken here because __qdisc_run
// expects it held for disciplines that are not lockless; sch_direct_xmit releases and retakes it
// around each send.
void qdisc_run(Qdisc *q)
{
    if (qdisc_run_begin(q)) {
        if (!(q->flags & TCQ_F_NOLOCK))
            spin_lock(qdisc_lock(q));
        __qdisc_run(q);
        if (!(q->flags & TCQ_F_NOLOCK))
            spin_unlock(qdisc_lock(q));
        qdisc_run_end(q);
    }
}

// Enqueues into the root of txq and runs it; an empty, idle, bypassable
// discipline hands the packet straight to the driver.
int __dev_xmit_skb(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq)
{
    sk_buff *to_free = nullptr;
    int rc;

    if (q->flags & TCQ_F_NOLOCK) {
        if ((q->flags & TCQ_F_CAN_BYPASS) && qdisc_is_empty(q) && qdisc_run_begin(q)) {
            // Nobody else runs it and it is empty: straight to the driver.
            if (unlikely(q->state & (1ul << __QDISC_STATE_DEACTIVATED))) {
                // The run lock must be given back on this early return too, or the discipline
                // could not be run again.
                qdisc_run_end(q);
                kfree_skb(skb);
                return NET_XMIT_DROP;
            }
            // Checked again now that this CPU is the runner, as a packet may have arrived since
            // the first test. The requeued list needs its own test because peek sees only the
            // bands; sending past a waiting packet would put the new one ahead of it.
            if (q->ops->peek(q) == nullptr && skb_queue_empty(&q->gso_skb)) {
                // A bypassing packet does not pass through the discipline's dequeue, where its
                // bytes and packets would be counted, so that happens here.
                gnet_stats_basic_sync *bs = &q->cpu_bstats[smp_processor_id() % NR_CPUS];
                bs->bytes += qdisc_pkt_len(skb);
                bs->packets++;
                if (sch_direct_xmit(skb, q, dev, txq, nullptr, true))
                    __qdisc_run(q);
                qdisc_run_end(q);
                return NET_XMIT_SUCCESS;
            }
            qdisc_run_end(q);
        }
        rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
        qdisc_run(q);
        if (unlikely(to_free))
            kfree_skb_list(to_free);
        return rc;
    }

    spinlock_t *root_lock = qdisc_lock(q);
    spin_lock(root_lock);
    // Read under the root lock. A sender that loaded this discipline before dev_deactivate_queue
    // swapped it out drops its packet here instead of queueing it.
    if (unlikely(q->state & (1ul << __QDISC_STATE_DEACTIVATED))) {
        __qdisc_drop(skb, &to_free);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && skb_queue_empty(&q->gso_skb) &&
               qdisc_run_begin(q)) {
        qdisc_bstats_update(q, skb);
        if (sch_direct_xmit(skb, q, dev, txq, root_lock, true))
            __qdisc_run(q);
        qdisc_run_end(q);
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = q->enqueue(skb, q, &to_free) & NET_XMIT_MASK;
        // The run lock is only tried, not waited for. qdisc_run takes it before the root lock,
        // while here the root lock is already held, so waiting could leave two CPUs blocked on
        // each other.
        if (qdisc_run_begin(q)) {
            __qdisc_run(q);
            qdisc_run_end(q);
        }
    }
    spin_unlock(root_lock);
    // Dropped packets are freed after the unlock, which keeps that work out of the time the root
    // lock is held.
    if (unlikely(to_free))
        kfree_skb_list(to_free);
    return rc;
}
