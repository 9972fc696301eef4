// Stand-ins for calls whose owners land separately: the queueing layer
// (net/sched: removed when it lands). Each does the least the device core
// needs: no discipline is attached, so transmit goes straight to the
// driver.
#include "dev_internal.h"

#include <kavro/errno.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>

// Queueing layer.
void dev_init_scheduler(net_device *dev) { (void)dev; }
void dev_shutdown(net_device *dev) { (void)dev; }
void dev_activate(net_device *dev) { (void)dev; }
void dev_deactivate(net_device *dev) { (void)dev; }
void dev_deactivate_many(list_head *head) { (void)head; }
int __dev_xmit_skb(sk_buff *skb, Qdisc *q, net_device *dev, netdev_queue *txq)
{
    (void)q;
    (void)dev;
    (void)txq;
    kfree_skb(skb);
    return NET_XMIT_DROP;
}
void __qdisc_run(Qdisc *q) { (void)q; }
void qdisc_run(Qdisc *q) { (void)q; }
int dev_qdisc_change_tx_queue_len(net_device *dev)
{
    (void)dev;
    return 0;
}
void dev_qdisc_change_real_num_tx(net_device *dev, unsigned int new_real_tx)
{
    (void)dev;
    (void)new_real_tx;
}
void netdev_watchdog_up(net_device *dev) { (void)dev; }
