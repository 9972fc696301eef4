// The link-state watcher: carrier, dormant and testing changes queue the
// device once; a work item recomputes the operational state, turns the
// device's queueing on or off and sends the state-change messages. Urgent
// events run at once, the others at most once a second.
#include <kavro/jiffies.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/workqueue.h>

#include "rtnl_internal.h"

namespace {

DEFINE_SPINLOCK(lweventlist_lock);
LIST_HEAD(lweventlist);
unsigned long linkwatch_nextevent;
bool linkwatch_urgent_pending;
bool linkwatch_ready;
work_struct linkwatch_work;
wheel_timer linkwatch_timer;

bool test_and_set_pending(net_device *dev)
{
    return __atomic_fetch_or(&dev->state, 1UL << __LINK_STATE_LINKWATCH_PENDING, __ATOMIC_SEQ_CST) &
           (1UL << __LINK_STATE_LINKWATCH_PENDING);
}

void clear_pending(net_device *dev)
{
    __atomic_and_fetch(&dev->state, ~(1UL << __LINK_STATE_LINKWATCH_PENDING), __ATOMIC_SEQ_CST);
}

bool linkwatch_urgent_event(net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return false;
    if (dev->priv_flags & IFF_TEAM_PORT)
        return false;
    if (!netif_carrier_ok(dev))
        return false;
    // Urgent when a queue still runs another discipline than its own.
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        netdev_queue *q = netdev_get_tx_queue(dev, i);
        if (q->qdisc != q->qdisc_sleeping)
            return true;
    }
    return false;
}

void linkwatch_do_dev(net_device *dev)
{
    // Seen again: clear the pending bit before the state is read.
    clear_pending(dev);
    netif_set_operstate(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        call_netdevice_notifiers(NETDEV_CHANGE, dev);
        rtmsg_ifinfo(RTM_NEWLINK, dev, 0, GFP_KERNEL);
    }
}

void __linkwatch_run_queue(bool urgent_only)
{
    // Batches are planned a second apart from here.
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    linkwatch_urgent_pending = false;
    LIST_HEAD(wrk);
    spin_lock(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        net_device *dev = list_first_entry(&wrk, net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock(&lweventlist_lock);
        linkwatch_do_dev(dev);
        dev_put(dev);
        spin_lock(&lweventlist_lock);
    }
    bool more = !list_empty(&lweventlist);
    spin_unlock(&lweventlist_lock);
    if (more)
        linkwatch_schedule(false);
}

void linkwatch_event(work_struct *)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies) && linkwatch_urgent_pending);
    rtnl_unlock();
}

void linkwatch_timer_fn(wheel_timer *) { schedule_work(&linkwatch_work); }

void linkwatch_init_once()
{
    if (linkwatch_ready)
        return;
    INIT_WORK(&linkwatch_work, linkwatch_event);
    timer_setup(&linkwatch_timer, linkwatch_timer_fn, 0);
    linkwatch_nextevent = jiffies;
    linkwatch_ready = true;
}

} // namespace

unsigned long linkwatch_delay(unsigned long nextevent, unsigned long now, bool urgent)
{
    if (urgent)
        return 0;
    unsigned long delay = nextevent - now;
    // A plan more than a second away (or past) means now.
    if (delay > HZ)
        delay = 0;
    return delay;
}

void linkwatch_schedule(bool urgent)
{
    linkwatch_init_once();
    if (urgent)
        linkwatch_urgent_pending = true;
    unsigned long delay = linkwatch_delay(linkwatch_nextevent, jiffies, urgent);
    if (!delay)
        schedule_work(&linkwatch_work);
    else
        mod_timer(&linkwatch_timer, jiffies + delay);
}

void linkwatch_fire_event(net_device *dev)
{
    // Before the system workqueue exists (host tests of the device core
    // alone) the state is applied at once.
    if (!system_wq) {
        netif_set_operstate(dev);
        return;
    }
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_pending(dev)) {
        dev_hold(dev);
        spin_lock(&lweventlist_lock);
        if (list_empty(&dev->link_watch_list))
            list_add_tail(&dev->link_watch_list, &lweventlist);
        spin_unlock(&lweventlist_lock);
    } else if (!urgent) {
        return;
    }
    linkwatch_schedule(urgent);
}

void linkwatch_forget_dev(net_device *dev)
{
    bool clean = false;
    spin_lock(&lweventlist_lock);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock(&lweventlist_lock);
    // Its last event runs now.
    if (clean) {
        linkwatch_do_dev(dev);
        dev_put(dev);
    }
}

void linkwatch_run_queue()
{
    __linkwatch_run_queue(false);
}
