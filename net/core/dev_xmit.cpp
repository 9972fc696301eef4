// The transmit side of the device core: dev_queue_xmit through the root
// discipline or, for devices without a queue, straight to the driver; the
// taps that see outgoing packets; queue selection; the transmit softirq.
#include "dev_internal.h"

#include <kavro/byteorder.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/gro.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sch_generic.h>
#include <kavro/sched.h>
#include <kavro/softirq.h>

// A packet handed to dev_queue_xmit() gets a queue and then either enters that queue's discipline
// or goes through validate_xmit_skb() and dev_hard_start_xmit() to the driver. Just before the
// driver call xmit_one() shows it to the taps, whose list belongs to the receive side. Disciplines
// with work left and buffers freed with interrupts off are linked into the CPU's softnet_data, and
// net_tx_action() empties both lists later. The queue's lock and state bits decide whether the
// driver may be called.
bool ptype_all_empty(void);
list_head *ptype_all_list(void);

static softnet_data *this_sd(void) { return softnet_data_of(smp_processor_id()); }

bool dev_xmit_recursion(void) { return this_sd()->recursion > XMIT_RECURSION_LIMIT; }

// Outgoing packets go to every tap (ETH_P_ALL handler) that wants them.
static void dev_queue_xmit_nit(sk_buff *skb, net_device *dev)
{
    packet_type_record *pt;
    rcu_read_lock();
    list_for_each_entry_rcu(pt, ptype_all_list(), list) {
        if (pt->ignore_outgoing)
            continue;
        if (pt->dev && pt->dev != dev)
            continue;
        if (pt->af_packet_net && pt->af_packet_net != dev_net(dev))
            continue;
        // A socket does not see its own packets.
        if (skb->sk && ((pt->id_match && pt->id_match(pt, skb->sk)) || pt->af_packet_priv == (void *)skb->sk))
            continue;
        // Each tap gets a clone of its own, which it must free. If memory runs out, the remaining
        // taps miss this packet while the transmission goes on.
        sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            break;
        skb_reset_mac_header(skb2);
        // A network header outside the clone's data would mislead the taps, so it is moved to the
        // start of the data.
        if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2))
            skb_reset_network_header(skb2);
        skb2->transport_header = skb2->network_header;
        skb2->pkt_type = PACKET_OUTGOING;
        pt->func(skb2, dev, pt, dev);
    }
    rcu_read_unlock();
}

static int xmit_one(sk_buff *skb, net_device *dev, netdev_queue *txq)
{
    // The taps come first, because the driver may free the packet as soon as it has it.
    if (!ptype_all_empty())
        dev_queue_xmit_nit(skb, dev);
    int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK)
        txq->trans_start = jiffies;
    return rc;
}

// Sends a chain linked through skb->next and returns the part the driver did not take, or null
// when the whole chain is done. The caller still owns what is returned.
sk_buff *dev_hard_start_xmit(sk_buff *first, net_device *dev, netdev_queue *txq, int *ret)
{
    sk_buff *skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        sk_buff *next = skb->next;
        // Unlinked so that the driver sees a single packet; the link is restored if the packet is
        // refused.
        skb->next = nullptr;
        rc = xmit_one(skb, dev, txq);
        if (!dev_xmit_complete(rc)) {
            skb->next = next;
            break;
        }
        skb = next;
        // The driver may have stopped the queue with the last packet, so the rest goes back to the
        // caller as busy.
        if (skb && netif_tx_queue_stopped(txq)) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
    *ret = rc;
    return skb;
}

// Whether the device takes the offload packet as it is.
static bool skb_gso_ok(const sk_buff *skb, netdev_features_t features)
{
    u32 type = skb_shinfo(skb)->gso_type;
    if ((type & SKB_GSO_TCPV4) && !(features & NETIF_F_TSO))
        return false;
    if ((type & SKB_GSO_TCPV6) && !(features & NETIF_F_TSO6))
        return false;
    return true;
}

// An offload packet the device cannot segment itself is cut here into the
// packets it would have sent (checksums done in software); checksums are
// otherwise complete when packets reach the core. A packet of a kind no
// protocol segments passes as it is.
static sk_buff *validate_xmit_skb(sk_buff *skb, net_device *dev, bool *again)
{
    (void)again;
    netdev_features_t features = dev->features;
    if (dev->netdev_ops && dev->netdev_ops->ndo_features_check)
        features = dev->netdev_ops->ndo_features_check(skb, dev, features);
    if (!skb_is_gso(skb) || skb_gso_ok(skb, features))
        return skb;
    sk_buff *segs = skb_gso_segment(skb, features);
    if (IS_ERR(segs)) {
        if (PTR_ERR(segs) == -EPROTONOSUPPORT)
            return skb;
        __atomic_add_fetch(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
        kfree_skb(skb);
        return nullptr;
    }
    // The segments replace the original, which counts as used and not as dropped.
    consume_skb(skb);
    return segs;
}

// Keeps the order while packets are split: if A of the chain A, B becomes three segments, the
// result is A1, A2, A3, B. Packets that fail are left out, and null means that none remain.
sk_buff *validate_xmit_skb_list(sk_buff *skb, net_device *dev, bool *again)
{
    sk_buff *head = nullptr, **tailp = &head;
    while (skb) {
        sk_buff *next = skb->next;
        skb->next = nullptr;
        sk_buff *out = validate_xmit_skb(skb, dev, again);
        if (out) {
            *tailp = out;
            // One packet may have become several, so the tail moves to the last of them before the
            // next is linked.
            while (out->next)
                out = out->next;
            tailp = &out->next;
        }
        skb = next;
    }
    return head;
}

// The length the queueing layer accounts: offload packets count every
// segment's headers.
static void qdisc_pkt_len_init(sk_buff *skb)
{
    skb_shared_info *shinfo = skb_shinfo(skb);
    qdisc_skb_cb_of(skb)->pkt_len = skb->len;
    if (!shinfo->gso_size || !skb_transport_header_was_set(skb))
        return;
    // Three segments of 1460 bytes behind 54 bytes of headers make skb->len 4434. Adding two more
    // headers, 108 bytes, gives 4542, which is three frames of 1514.
    unsigned int hdr_len = (unsigned int)skb_transport_offset(skb);
    if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
        // The TCP header length is read straight from the packet, so its fixed 20 bytes must lie
        // in the linear part.
        if (skb_transport_offset(skb) + 20 > (int)skb_headlen(skb))
            return;
        // The upper four bits of byte 12 count 32-bit words, so 0x50 gives 5 words or 20 bytes.
        hdr_len += (unsigned int)(skb_transport_header(skb)[12] >> 4) * 4;
    } else if (shinfo->gso_type & SKB_GSO_UDP_L4) {
        hdr_len += 8;
    } else {
        return;
    }
    unsigned int gso_segs = shinfo->gso_segs;
    if (shinfo->gso_type & SKB_GSO_DODGY) {
        // Keeps the unsigned subtraction below from wrapping when there is no payload.
        if (skb->len <= hdr_len)
            return;
        // The segment count of such packets is not relied on but worked out, rounding up: 4381
        // bytes of payload at 1460 each make 4 segments.
        gso_segs = (skb->len - hdr_len + shinfo->gso_size - 1) / shinfo->gso_size;
    }
    // A count of zero would wrap in gso_segs - 1.
    if (gso_segs)
        qdisc_skb_cb_of(skb)->pkt_len += (gso_segs - 1) * hdr_len;
}

u16 netdev_pick_tx(net_device *dev, sk_buff *skb, net_device *sb_dev)
{
    (void)sb_dev;
    u32 hash = skb_get_hash(skb);
    // Scales the 32-bit hash to the queue range without a division: hash 0x80000000 with 8 queues
    // gives queue 4. The result is below the queue count, and a flow keeps its queue while that
    // count stays the same.
    return (u16)(((u64)hash * dev->real_num_tx_queues) >> 32);
}

netdev_queue *netdev_core_pick_tx(net_device *dev, sk_buff *skb, net_device *sb_dev)
{
    unsigned int index = 0;
    if (dev->real_num_tx_queues != 1) {
        const net_device_ops *ops = dev->netdev_ops;
        index = ops->ndo_select_queue ? ops->ndo_select_queue(dev, skb, sb_dev) : netdev_pick_tx(dev, skb, sb_dev);
        // A driver's choice beyond the active queues falls back to queue 0.
        if (index >= dev->real_num_tx_queues)
            index = 0;
    }
    skb_set_queue_mapping(skb, (u16)index);
    return netdev_get_tx_queue(dev, index);
}

// Drivers flagged NETIF_F_LLTX do their own locking. The result tells the caller whether there is
// a lock to release.
static bool hard_tx_lock(net_device *dev, netdev_queue *txq, int cpu)
{
    if (dev->features & NETIF_F_LLTX)
        return false;
    __netif_tx_lock(txq, cpu);
    return true;
}

static int __dev_queue_xmit(sk_buff *skb, net_device *sb_dev)
{
    net_device *dev = skb->dev;
    int rc = -ENOMEM;
    bool again = false;
    skb_reset_mac_header(skb);
    // Bottom halves stay off to the end, so the CPU number, the lock owner test and the recursion
    // count refer to one CPU.
    local_bh_disable();
    rcu_read_lock();
    // Comes before queueing, since the length is kept in the packet's control block for the
    // discipline.
    qdisc_pkt_len_init(skb);
    netdev_queue *txq = netdev_core_pick_tx(dev, skb, sb_dev);
    Qdisc *q = rcu_dereference(txq->qdisc);
    if (q && q->enqueue) {
        rc = __dev_xmit_skb(skb, q, dev, txq);
        goto out;
    }
    // No queue (loopback, tunnels): straight to the driver.
    if (dev->flags & IFF_UP) {
        int cpu = (int)smp_processor_id();
        // If this CPU already owns the queue's lock, the driver has led back to its own queue, and
        // taking the lock again would hang.
        if (__atomic_load_n(&txq->xmit_lock_owner, __ATOMIC_RELAXED) != cpu) {
            // Devices that skip the lock are not caught by the owner test, so nesting depth is
            // limited as well.
            if (dev_xmit_recursion())
                goto recursion_alert;
            skb = validate_xmit_skb(skb, dev, &again);
            if (!skb)
                goto out;
            bool locked = hard_tx_lock(dev, txq, cpu);
            if (!netif_xmit_stopped(txq)) {
                softnet_data *sd = this_sd();
                // Counts nested driver calls on this CPU, as when a tunnel's driver sends the
                // wrapped packet through another device.
                sd->recursion++;
                skb = dev_hard_start_xmit(skb, dev, txq, &rc);
                sd->recursion--;
                if (dev_xmit_complete(rc)) {
                    if (locked)
                        __netif_tx_unlock(txq);
                    goto out;
                }
            }
            if (locked)
                __netif_tx_unlock(txq);
            if (net_ratelimit())
                printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
        } else {
        recursion_alert:
            if (net_ratelimit())
                printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    // Reached when the device is down, the queue is stopped, a loop was found or the driver
    // refused. Segmentation may have left a chain, so the whole list is freed.
    rc = -ENETDOWN;
    rcu_read_unlock();
    local_bh_enable();
    __atomic_add_fetch(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb_list(skb);
    return rc;
out:
    rcu_read_unlock();
    local_bh_enable();
    return rc;
}

int dev_queue_xmit(sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }
int dev_queue_xmit_accel(sk_buff *skb, net_device *sb_dev) { return __dev_queue_xmit(skb, sb_dev); }

// Sends on a given queue without passing through its discipline, so the packet is not held for
// later when the queue is stopped.
int __dev_direct_xmit(sk_buff *skb, u16 queue_id)
{
    net_device *dev = skb->dev;
    int ret = NETDEV_TX_BUSY;
    bool again = false;
    if (!netif_running(dev) || !netif_carrier_ok(dev))
        goto drop;
    skb = validate_xmit_skb_list(skb, dev, &again);
    if (!skb)
        goto drop;
    {
        if (queue_id >= dev->real_num_tx_queues)
            queue_id = 0;
        skb_set_queue_mapping(skb, queue_id);
        netdev_queue *txq = netdev_get_tx_queue(dev, queue_id);
        local_bh_disable();
        bool locked = hard_tx_lock(dev, txq, (int)smp_processor_id());
        if (!netif_xmit_frozen_or_stopped(txq))
            ret = xmit_one(skb, dev, txq);
        if (locked)
            __netif_tx_unlock(txq);
        local_bh_enable();
    }
    if (!dev_xmit_complete(ret))
        kfree_skb(skb);
    return ret;
drop:
    __atomic_add_fetch(&dev->tx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb_list(skb);
    return NET_XMIT_DROP;
}

int dev_loopback_xmit(net *n, sock *sk, sk_buff *skb)
{
    (void)n;
    (void)sk;
    skb_reset_mac_header(skb);
    // The receive path takes the start of the data as the network header, so whatever lies in
    // front of it is pulled off.
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb->pkt_type = PACKET_LOOPBACK;
    // The packet does not leave the machine, so the receiver need not verify its checksum.
    if (skb->ip_summed == CHECKSUM_NONE)
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    netif_rx(skb);
    return 0;
}

// ---------------------------------------------------------------------------
// Queue state and the transmit softirq.

void __netif_schedule(Qdisc *q)
{
    // The SCHED bit lets a discipline sit on one CPU's list at a time, which matters because
    // next_sched is its only link.
    if (__atomic_fetch_or(&q->state, 1UL << __QDISC_STATE_SCHED, __ATOMIC_SEQ_CST) & (1UL << __QDISC_STATE_SCHED))
        return;
    unsigned long flags;
    local_irq_save(flags);
    softnet_data *sd = this_sd();
    q->next_sched = nullptr;
    *sd->output_queue_tailp = q;
    sd->output_queue_tailp = &q->next_sched;
    __raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void netif_tx_wake_queue(netdev_queue *q)
{
    // Only a queue that was really stopped gets its discipline scheduled; waking a running one
    // costs just the atomic operation.
    if (__atomic_fetch_and(&q->state, ~(1UL << __QUEUE_STATE_DRV_XOFF), __ATOMIC_SEQ_CST) &
        (1UL << __QUEUE_STATE_DRV_XOFF)) {
        rcu_read_lock();
        Qdisc *qd = rcu_dereference(q->qdisc);
        if (qd)
            __netif_schedule(qd);
        rcu_read_unlock();
    }
}

// Unlike netif_tx_wake_all_queues() this schedules no discipline.
void netif_tx_start_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}

void netif_tx_wake_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}

void netif_tx_stop_all_queues(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

// Keeps transmission off the whole device without holding each queue's lock. Taking each lock
// briefly waits for a sender in progress; later senders that test for FROZEN under the lock stay
// away from the driver.
void netif_tx_lock(net_device *dev)
{
    spin_lock(&dev->tx_global_lock);
    int cpu = (int)smp_processor_id();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, cpu);
        __atomic_or_fetch(&txq->state, 1UL << __QUEUE_STATE_FROZEN, __ATOMIC_SEQ_CST);
        __netif_tx_unlock(txq);
    }
}

void netif_tx_unlock(net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *txq = netdev_get_tx_queue(dev, i);
        __atomic_and_fetch(&txq->state, ~(1UL << __QUEUE_STATE_FROZEN), __ATOMIC_SEQ_CST);
        // Packets may have piled up in the discipline while the queue was frozen, so it is
        // scheduled again unless the queue is still stopped.
        if (!netif_xmit_stopped(txq) && txq->qdisc)
            __netif_schedule(txq->qdisc);
    }
    spin_unlock(&dev->tx_global_lock);
}

void netif_tx_lock_bh(net_device *dev)
{
    local_bh_disable();
    netif_tx_lock(dev);
}

void netif_tx_unlock_bh(net_device *dev)
{
    netif_tx_unlock(dev);
    local_bh_enable();
}

void dev_kfree_skb_irq(sk_buff *skb)
{
    if (!skb)
        return;
    // Only the holder of the last reference queues the buffer. Its count goes back to 1 so that
    // kfree_skb() in net_tx_action() can drop it in the normal way.
    if (__atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    skb->users = 1;
    unsigned long flags;
    local_irq_save(flags);
    softnet_data *sd = this_sd();
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    __raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

// Picks the deferred free when in a hard interrupt or with interrupts off, and frees directly
// otherwise.
void dev_kfree_skb_any(sk_buff *skb)
{
    if (in_hardirq() || irqs_disabled())
        dev_kfree_skb_irq(skb);
    else
        kfree_skb(skb);
}

void net_tx_action(softirq_action *)
{
    softnet_data *sd = this_sd();
    // An entry added after this unlocked test raises the softirq again, so it is handled in the
    // next run.
    if (sd->completion_queue) {
        local_irq_disable();
        sk_buff *clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            sk_buff *skb = clist;
            clist = clist->next;
            skb->next = nullptr;
            kfree_skb(skb);
        }
    }
    if (sd->output_queue) {
        local_irq_disable();
        Qdisc *head = sd->output_queue;
        sd->output_queue = nullptr;
        // Without this reset the next __netif_schedule() would append to the detached list and not
        // to the empty one.
        sd->output_queue_tailp = &sd->output_queue;
        local_irq_enable();
        rcu_read_lock();
        while (head) {
            Qdisc *q = head;
            // The link is read before SCHED is cleared, because another CPU may then schedule the
            // discipline and overwrite it.
            head = head->next_sched;
            // Cleared before the run, so a schedule arriving while it runs queues the discipline
            // again and is not lost.
            __atomic_and_fetch(&q->state, ~(1UL << __QDISC_STATE_SCHED), __ATOMIC_SEQ_CST);
            qdisc_run(q);
        }
        rcu_read_unlock();
    }
}
