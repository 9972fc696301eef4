// The receive side of the device core: the per-CPU backlog with its flow
// limiter and kicks of other CPUs, NAPI contexts and their scheduling, the
// receive softirq, polling threads, packet handlers and delivery.
#include "dev_internal.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kthread.h>
#include <kavro/mm_cpu.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/softirq.h>
#include <kavro/sysctl.h>
#include <kavro/timekeeping.h>

// net.core settings of the receive side.
int netdev_max_backlog = 1000;
int netdev_budget = 300;
unsigned int netdev_budget_usecs = 20000; // 2 ticks at 100 Hz
// Only the starting weight of each CPU's backlog context; backlog_poll() overwrites it with
// dev_rx_weight on its first run.
int weight_p = 64;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
int dev_rx_weight = 64;
int dev_tx_weight = 64;
int gro_normal_batch = 8;
int netdev_tstamp_prequeue = 1;
unsigned int netdev_unregister_timeout_secs = 10;
int netdev_flow_limit_table_len = 4096;
int sysctl_backlog_threaded;

// One slot per CPU. The poll list and the list of pending kicks are changed by the owning CPU with
// interrupts off, while other CPUs hand packets in through input_pkt_queue under that queue's
// lock.
static softnet_data softnet[NR_CPUS];

softnet_data *softnet_data_of(unsigned int cpu) { return &softnet[cpu]; }
// The caller must not be able to move to another CPU while it uses the result, so it runs with
// interrupts or bottom halves off.
static softnet_data *this_sd(void) { return &softnet[smp_processor_id()]; }

// Adds up both stages of the backlog, because packets that backlog_poll() has moved to
// process_queue still wait for delivery. No lock is taken, so the sum is a snapshot.
unsigned int softnet_backlog_len(const softnet_data *sd)
{
    return skb_queue_len(&sd->input_pkt_queue) + skb_queue_len(&sd->process_queue);
}

// Moves every packet of `from` to the tail of `to` (both owned by the caller).
static void queue_splice_tail_init(sk_buff_head *from, sk_buff_head *to)
{
    sk_buff *skb;
    while ((skb = __skb_dequeue(from)))
        __skb_queue_tail(to, skb);
}

// ---------------------------------------------------------------------------
// Packet handlers.

#define PTYPE_HASH_SIZE 16
// Works as a mask because the size is a power of two. Type 0x0806 lands in bucket 6 and 0x86DD in
// bucket 13; 0x0800 and 0x8100 share bucket 0, which is why delivery still compares the full type.
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)
static DEFINE_SPINLOCK(ptype_lock);
static LIST_HEAD(ptype_all);
static list_head ptype_base[PTYPE_HASH_SIZE];
static bool ptype_ready;

// Runs on first use from registration, iteration and delivery as well as from start-up, since a
// zeroed list head is not a valid empty list. Later calls return at once, so handlers registered
// before net_dev_rx_init() are not lost.
static void ptype_init(void)
{
    if (ptype_ready)
        return;
    for (auto &h : ptype_base)
        INIT_LIST_HEAD(&h);
    ptype_ready = true;
}

// The type alone picks the list, so pt->type must stay the same between dev_add_pack() and
// removal; otherwise the removal searches the wrong list.
static list_head *ptype_head(const packet_type_record *pt)
{
    ptype_init();
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        return &ptype_all;
    return &ptype_base[be16_to_cpu(pt->type) & PTYPE_HASH_MASK];
}

bool ptype_all_empty(void) { return list_empty(&ptype_all); }
list_head *ptype_all_list(void) { return &ptype_all; }

// The handler can be called as soon as it is linked, even before this returns, so the record must
// be filled in beforehand. The spinlock orders writers; readers walk the lists under RCU alone.
void dev_add_pack(packet_type_record *pt)
{
    list_head *head = ptype_head(pt);
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->list, head);
    spin_unlock(&ptype_lock);
}

// Unlinks without waiting: a reader on another CPU may still be inside pt->func. A caller that
// uses this form directly must let an RCU grace period pass before it frees or reuses the record.
void __dev_remove_pack(packet_type_record *pt)
{
    list_head *head = ptype_head(pt);
    spin_lock(&ptype_lock);
    packet_type_record *p;
    // The record is searched for first, so removing one that was never added ends in a warning and
    // does not write through stale links.
    list_for_each_entry(p, head, list) {
        if (p == pt) {
            list_del_rcu(&pt->list);
            spin_unlock(&ptype_lock);
            return;
        }
    }
    spin_unlock(&ptype_lock);
    printk(KERN_WARNING "dev_remove_pack: %p not found\n", (void *)pt);
}

// Waits for running readers, so the record may be freed on return. It can sleep and must not be
// called under a spinlock or inside an RCU read section.
void dev_remove_pack(packet_type_record *pt)
{
    __dev_remove_pack(pt);
    synchronize_rcu();
}

// Visits the ETH_P_ALL handlers first, then the hash buckets in order. The callback runs inside an
// RCU read section and so must not sleep.
void dev_for_each_pack(void (*fn)(packet_type_record *pt, void *arg), void *arg)
{
    ptype_init();
    rcu_read_lock();
    packet_type_record *pt;
    list_for_each_entry_rcu(pt, &ptype_all, list)
        fn(pt, arg);
    for (auto &h : ptype_base) {
        list_for_each_entry_rcu(pt, &h, list)
            fn(pt, arg);
    }
    rcu_read_unlock();
}

// A device has at most one receive handler; a second registration gets -EBUSY, as does a device
// flagged IFF_NO_RX_HANDLER. The RTNL lock keeps two registrations from both passing the test.
int netdev_rx_handler_register(net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
    ASSERT_RTNL();
    if (dev->rx_handler || (dev->priv_flags & IFF_NO_RX_HANDLER))
        return -EBUSY;
    // The data goes in before the handler is published, so a receiver that sees the handler also
    // sees its data.
    dev->rx_handler_data = rx_handler_data;
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device *dev)
{
    ASSERT_RTNL();
    rcu_assign_pointer(dev->rx_handler, (rx_handler_func_t *)nullptr);
    // Receivers that loaded the handler before it was cleared may still use its data, so the data
    // pointer is cleared only after they have finished.
    synchronize_rcu();
    dev->rx_handler_data = nullptr;
}

bool netdev_is_rx_handler_busy(net_device *dev) { return dev && dev->rx_handler; }

// ---------------------------------------------------------------------------
// Delivery.

static bool ptype_matches(const packet_type_record *pt, const sk_buff *skb)
{
    // A null device or namespace in the record is a wildcard; a set one must match.
    if (pt->dev && pt->dev != skb->dev)
        return false;
    if (pt->af_packet_net && pt->af_packet_net != dev_net(skb->dev))
        return false;
    return true;
}

// Takes an extra reference for the handler, which consumes one. The caller keeps its own reference
// for the next handler.
static int deliver_skb(sk_buff *skb, packet_type_record *pt, net_device *orig_dev)
{
    skb_get(skb);
    return pt->func(skb, skb->dev, pt, orig_dev);
}

// Delivers one packet and uses up the caller's reference on each path. The caller holds the RCU
// read lock, which keeps handlers and the device's receive handler valid during the walk.
int __netif_receive_skb(sk_buff *skb)
{
    net_device *orig_dev = skb->dev;
    // pt_prev trails one match behind the walk. With three matches the first two go through
    // deliver_skb() with an extra reference, and the last is called directly with the caller's
    // own, saving one pair of atomic operations.
    packet_type_record *pt, *pt_prev = nullptr;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;
    ptype_init();
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    // The distance between both headers, so a 14-byte Ethernet header gives mac_len 14.
    if (skb_mac_header_was_set(skb))
        skb->mac_len = (u16)(skb->network_header - skb->mac_header);
// Reached again when a receive handler has pointed the packet at another device: the taps and that
// device's own handler then see it too. orig_dev keeps the device it first came in on.
another_round:
    skb->skb_iif = skb->dev->ifindex;
    this_sd()->processed++;
    list_for_each_entry_rcu(pt, &ptype_all, list) {
        if (!ptype_matches(pt, skb))
            continue;
        if (pt_prev)
            ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = pt;
    }
    {
        rx_handler_func_t *rx_handler = rcu_dereference(skb->dev->rx_handler);
        if (rx_handler) {
            // The pending tap must run before the receive handler, which may consume the packet or
            // put another in its place through &skb.
            if (pt_prev) {
                ret = deliver_skb(skb, pt_prev, orig_dev);
                pt_prev = nullptr;
            }
            switch (rx_handler(&skb)) {
            case RX_HANDLER_CONSUMED:
                // The handler owns the packet now, so it must not be touched or freed here.
                return NET_RX_SUCCESS;
            case RX_HANDLER_ANOTHER:
                goto another_round;
            case RX_HANDLER_EXACT:
                deliver_exact = true;
                break;
            case RX_HANDLER_PASS:
                break;
            }
        }
    }
    {
        // Read after the receive handler has run, because the handler may have changed the packet
        // or its protocol.
        u16 type = skb->protocol;
        list_head *head = &ptype_base[be16_to_cpu(type) & PTYPE_HASH_MASK];
        list_for_each_entry_rcu(pt, head, list) {
            if (pt->type != type)
                continue;
            // Handlers bound to no device take only what no handler of a
            // receive handler asked to keep exact.
            if (!pt->dev ? deliver_exact : (pt->dev != skb->dev && pt->dev != orig_dev))
                continue;
            if (pt->af_packet_net && pt->af_packet_net != dev_net(skb->dev))
                continue;
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = pt;
        }
    }
    // The last match takes over the caller's reference, so nothing is freed on this path.
    if (pt_prev)
        return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    // Nobody wanted it.
    if (!deliver_exact)
        __atomic_add_fetch(&skb->dev->rx_dropped, 1, __ATOMIC_RELAXED);
    else
        __atomic_add_fetch(&skb->dev->rx_nohandler, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    // ret can be NET_RX_SUCCESS here when a tap took its copy before the receive handler ran and
    // no protocol handler matched afterwards.
    return ret == NET_RX_SUCCESS ? NET_RX_SUCCESS : NET_RX_DROP;
}

int netif_receive_skb_core(sk_buff *skb)
{
    rcu_read_lock();
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

int netif_receive_skb(sk_buff *skb)
{
    rcu_read_lock();
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

// Empties the list in order with the unlocked dequeue, so the caller must own it. Each packet gets
// an RCU read section of its own.
void netif_receive_skb_list(sk_buff_head *head)
{
    sk_buff *skb;
    while ((skb = __skb_dequeue(head)))
        netif_receive_skb(skb);
}

// ---------------------------------------------------------------------------
// The backlog.

// The flow limiter: with the queue at least half full, a flow holding more
// than half of the last 128 packets is dropped.
static bool skb_flow_limit(sk_buff *skb, unsigned int qlen, softnet_data *sd)
{
    // With the default limit of 1000 the check starts at 500 queued packets; below that the
    // history is not updated either.
    if (qlen < (unsigned int)(netdev_max_backlog >> 1))
        return false;
    sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (!fl)
        return false;
    // The mask needs num_buckets to be a power of two, and the u16 history entries need it to be
    // no more than 65536. Flows whose hashes share a bucket are counted together.
    unsigned int new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
    unsigned int old_flow = fl->history[fl->history_head];
    // The history is a ring: the oldest entry gives way to the new packet and its bucket loses
    // one. The packet is recorded even if it is then dropped, so a flow that keeps flooding stays
    // over the limit.
    fl->history[fl->history_head] = (u16)new_flow;
    fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
    if (fl->buckets[old_flow])
        fl->buckets[old_flow]--;
    // With 128 entries the threshold is 64: a flow that already holds 64 and replaces another
    // flow's entry reaches 65 and is dropped.
    if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
        fl->count++;
        return true;
    }
    return false;
}

// Schedules a CPU's backlog from the current CPU: directly when it is
// this CPU's or threaded, else by a kick at the end of the softirq.
static void napi_schedule_rps(softnet_data *sd)
{
    softnet_data *mysd = this_sd();
    if (sd != mysd && !(sd->backlog.state & NAPIF_STATE_THREADED)) {
        // The remote context is only linked into this CPU's list, and the raised softirq sends the
        // kicks later, so several can go out in one pass. One link field is enough because
        // backlog_enqueue() comes here only after winning the SCHED bit.
        sd->rps_ipi_next = mysd->rps_ipi_list;
        mysd->rps_ipi_list = sd;
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
        return;
    }
    __napi_schedule_irqoff(&sd->backlog);
}

// Queues a packet on the given CPU's backlog, or counts and frees it when the device is down, the
// queue is over its limit or the flow limiter objects. The packet is used up either way.
// Interrupts stay off throughout, which napi_schedule_rps() relies on.
int backlog_enqueue(sk_buff *skb, int cpu, unsigned int *qtail)
{
    softnet_data *sd = &softnet[cpu];
    unsigned long flags;
    spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
    unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
    // The comparison lets a packet in at exactly the limit, so with 1000 the input queue can reach
    // 1001. Packets already moved to process_queue are not counted.
    if (netif_running(skb->dev) && qlen <= (unsigned int)netdev_max_backlog && !skb_flow_limit(skb, qlen, sd)) {
        // Only the first packet into an empty input queue has to schedule. If SCHED is set
        // already, the poll is still running or pending and will look at the queue again.
        // Scheduling before queueing loses nothing, as the poll needs the same lock to find the
        // queue empty.
        if (!qlen && !(__atomic_fetch_or(&sd->backlog.state, NAPIF_STATE_SCHED, __ATOMIC_SEQ_CST) &
                       NAPIF_STATE_SCHED))
            napi_schedule_rps(sd);
        __skb_queue_tail(&sd->input_pkt_queue, skb);
        // Counts packets ever queued, as input_queue_head counts those delivered. The value handed
        // back through qtail lets a caller tell later whether this packet has been processed.
        sd->input_queue_tail++;
        if (qtail)
            *qtail = sd->input_queue_tail;
        spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
        return NET_RX_SUCCESS;
    }
    sd->dropped++;
    spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    __atomic_add_fetch(&skb->dev->rx_dropped, 1, __ATOMIC_RELAXED);
    kfree_skb(skb);
    return NET_RX_DROP;
}

// Sockets that asked for receive time stamps (the stamp is taken at
// enqueue when netdev_tstamp_prequeue is set).
int netstamp_wanted;

static void net_timestamp_check(sk_buff *skb)
{
    // A stamp that is already there is kept, so an earlier and more exact one is not overwritten.
    if (netdev_tstamp_prequeue && __atomic_load_n(&netstamp_wanted, __ATOMIC_RELAXED) && !skb->tstamp)
        skb->tstamp = (s64)ktime_get_real();
}

int netif_rx(sk_buff *skb)
{
    net_timestamp_check(skb);
    unsigned int qtail;
    return backlog_enqueue(skb, (int)smp_processor_id(), &qtail);
}

// For task context: with bottom halves off the task stays on the CPU whose backlog it picked, and
// the receive softirq can run when they are enabled again.
int netif_rx_ni(sk_buff *skb)
{
    local_bh_disable();
    int err = netif_rx(skb);
    local_bh_enable();
    return err;
}

int netif_rx_any_context(sk_buff *skb) { return in_interrupt() ? netif_rx(skb) : netif_rx_ni(skb); }

// Sends the kicks this CPU collected.
static void rps_trigger_softirq(void *data)
{
    // Runs on the kicked CPU through its csd. The sender has already set SCHED in
    // backlog_enqueue(), so the context is put on the poll list without another test.
    softnet_data *sd = (softnet_data *)data;
    unsigned long flags;
    local_irq_save(flags);
    __napi_schedule_irqoff(&sd->backlog);
    sd->received_rps++;
    local_irq_restore(flags);
}

static void net_rps_send_ipi(softnet_data *remsd)
{
    while (remsd) {
        // The link must be read before the kick: once kicked, the other CPU can finish its
        // backlog, and a new enqueue may then link the slot into another list.
        softnet_data *next = remsd->rps_ipi_next;
        if (mm_cpu_online(remsd->cpu))
            smp_call_function_single_async((int)remsd->cpu, &remsd->csd);
        remsd = next;
    }
}

// Entered with interrupts off and left with them on. The list is detached first, so the kicks go
// out with interrupts enabled while new entries start a fresh list.
static void net_rps_action_and_irq_enable(softnet_data *sd)
{
    softnet_data *remsd = sd->rps_ipi_list;
    if (remsd) {
        sd->rps_ipi_list = nullptr;
        local_irq_enable();
        net_rps_send_ipi(remsd);
    } else {
        local_irq_enable();
    }
}

// Delivers from process_queue without a lock and refills it from input_pkt_queue in one move, so
// enqueuing CPUs contend for the lock once per batch and not once per packet.
static int backlog_poll(napi_context *napi, int quota)
{
    softnet_data *sd = container_of(napi, softnet_data, backlog);
    bool again = true;
    int work = 0;
    // Kicks collected so far are sent before the packets are worked on, so other CPUs do not wait
    // for this poll to end.
    if (sd->rps_ipi_list) {
        local_irq_disable();
        net_rps_action_and_irq_enable(sd);
    }
    // Takes effect at the next poll, because napi_poll_one() read the weight before calling in
    // here.
    napi->weight = dev_rx_weight;
    while (again) {
        sk_buff *skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            rcu_read_lock();
            __netif_receive_skb(skb);
            rcu_read_unlock();
            sd->input_queue_head++;
            // Returning at the quota leaves SCHED set, so the context stays owned and
            // napi_poll_one() asks for another round. What is left in process_queue is delivered
            // first then.
            if (++work >= quota)
                return work;
        }
        local_irq_disable();
        spin_lock(&sd->input_pkt_queue.lock);
        sd->refill_count++;
        // Emptiness is tested and SCHED cleared under the queue lock. An enqueue therefore comes
        // either before, and its packet is seen here, or after, and it finds SCHED clear and
        // schedules again.
        if (skb_queue_empty(&sd->input_pkt_queue)) {
            // Only the scheduling bits go: a threaded backlog stays threaded.
            __atomic_and_fetch(&napi->state, ~(NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED), __ATOMIC_SEQ_CST);
            again = false;
        } else {
            queue_splice_tail_init(&sd->input_pkt_queue, &sd->process_queue);
        }
        spin_unlock(&sd->input_pkt_queue.lock);
        local_irq_enable();
    }
    return work;
}

// ---------------------------------------------------------------------------
// NAPI.

#define NAPI_HASH_SIZE 256
static hlist_head napi_hash[NAPI_HASH_SIZE];
static DEFINE_SPINLOCK(napi_hash_lock);
// The search steps up before it assigns, so the first id is above NR_CPUS. If the counter wraps to
// 0, napi_hash_add() moves it back to MIN_NAPI_ID.
static unsigned int napi_gen_id = NR_CPUS;

// The caller needs the RCU read lock or napi_hash_lock; the result is not pinned beyond that. Ids
// that share a bucket are told apart by the full comparison.
napi_context *napi_by_id(unsigned int napi_id)
{
    napi_context *napi;
    hlist_for_each_entry_rcu(napi, &napi_hash[napi_id % NAPI_HASH_SIZE], napi_hash_node) {
        if (napi->napi_id == napi_id)
            return napi;
    }
    return nullptr;
}

// Contexts flagged NO_BUSY_POLL get no new id and cannot be found by napi_by_id(). Search and
// insertion share one lock hold, so two contexts cannot pick the same id.
static void napi_hash_add(napi_context *napi)
{
    if (napi->state & NAPIF_STATE_NO_BUSY_POLL)
        return;
    spin_lock(&napi_hash_lock);
    // Ids below MIN_NAPI_ID stand for CPUs; ids in use are skipped.
    do {
        if (++napi_gen_id < MIN_NAPI_ID)
            napi_gen_id = MIN_NAPI_ID;
    } while (napi_by_id(napi_gen_id));
    napi->napi_id = napi_gen_id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % NAPI_HASH_SIZE]);
    spin_unlock(&napi_hash_lock);
}

static void napi_hash_del(napi_context *napi)
{
    spin_lock(&napi_hash_lock);
    hlist_del_init_rcu(&napi->napi_hash_node);
    spin_unlock(&napi_hash_lock);
}

// Called with interrupts off: a threaded NAPI wakes its thread, any other
// joins the CPU's poll list.
static void ____napi_schedule(softnet_data *sd, napi_context *napi)
{
    if (napi->state & NAPIF_STATE_THREADED) {
        // Pairs with the release store that publishes the thread. If there is no thread yet, the
        // context falls through to the poll list and is still served.
        task_struct *thread = __atomic_load_n(&napi->thread, __ATOMIC_ACQUIRE);
        if (thread) {
            // A thread that is not asleep may be about to test for work, and waking it would leave
            // no trace. The flag tells napi_thread_wait() that it owns the context; a sleeping
            // thread learns that from being woken.
            if (__atomic_load_n(&thread->__state, __ATOMIC_RELAXED) != TASK_INTERRUPTIBLE)
                __atomic_or_fetch(&napi->state, NAPIF_STATE_SCHED_THREADED, __ATOMIC_SEQ_CST);
            wake_up_process(thread);
            return;
        }
    }
    list_add_tail(&napi->poll_list, &sd->poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(napi_context *n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(this_sd(), n);
    local_irq_restore(flags);
}

void __napi_schedule_irqoff(napi_context *n) { ____napi_schedule(this_sd(), n); }

// Claims the context. True means the caller has set SCHED and must follow with __napi_schedule();
// false means the context is being disabled or someone else owns it. After a successful exchange
// val still holds the state from before.
bool napi_schedule_prep(napi_context *n)
{
    unsigned long val = __atomic_load_n(&n->state, __ATOMIC_RELAXED), nw;
    do {
        if (val & NAPIF_STATE_DISABLE)
            return false;
        nw = val | NAPIF_STATE_SCHED;
        // Already owned: the owner is told to look again.
        if (val & NAPIF_STATE_SCHED)
            nw |= NAPIF_STATE_MISSED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    return !(val & NAPIF_STATE_SCHED);
}

// Hands the collected packets up the stack as one batch. rx_count mirrors the list length, so it
// goes back to zero with it.
static void gro_normal_list(napi_context *napi)
{
    if (!napi->rx_count)
        return;
    netif_receive_skb_list(&napi->rx_list);
    napi->rx_count = 0;
}

// Called by the owner when a poll has run out of work. True means the context was released with no
// follow-up planned; false means another owner, the timer or a repeated poll carries on, so device
// interrupts should stay off.
bool napi_complete_done(napi_context *n, int work_done)
{
    unsigned long timeout = 0;
    bool ret = true;
    if (n->state & (NAPIF_STATE_NPSVC | NAPIF_STATE_IN_BUSY_POLL))
        return false;
    if (work_done) {
        if (n->gro_bitmask)
            timeout = n->dev->gro_flush_timeout;
        n->defer_hard_irqs_count = n->dev->napi_defer_hard_irqs;
    }
    // With napi_defer_hard_irqs 2 and gro_flush_timeout 20000, a poll that did work lowers the
    // count to 1, arms the timer for 20000 ns and returns false. An empty poll lowers it to 0 and
    // does the same. The next empty poll finds 0, flushes fully and returns true.
    if (n->defer_hard_irqs_count > 0) {
        n->defer_hard_irqs_count--;
        timeout = n->dev->gro_flush_timeout;
        if (timeout)
            ret = false;
    }
    // Flushing comes before SCHED is cleared, because the held packets and rx_list have no lock
    // and belong to whoever owns the context.
    if (n->gro_bitmask)
        napi_gro_flush(n, !!timeout);
    gro_normal_list(n);
    if (!list_empty(&n->poll_list)) {
        unsigned long flags;
        local_irq_save(flags);
        list_del_init(&n->poll_list);
        local_irq_restore(flags);
    }
    unsigned long val = __atomic_load_n(&n->state, __ATOMIC_RELAXED), nw;
    do {
        nw = val & ~(NAPIF_STATE_MISSED | NAPIF_STATE_SCHED | NAPIF_STATE_SCHED_THREADED |
                     NAPIF_STATE_PREFER_BUSY_POLL);
        // A missed schedule keeps the ownership for one more round.
        if (val & NAPIF_STATE_MISSED)
            nw |= NAPIF_STATE_SCHED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    if (val & NAPIF_STATE_MISSED) {
        // SCHED was kept by the exchange, so this goes straight to scheduling;
        // napi_schedule_prep() would refuse.
        __napi_schedule(n);
        return false;
    }
    if (timeout)
        hrtimer_start(&n->timer, (ktime_t)timeout, HRTIMER_MODE_REL_PINNED);
    return ret;
}

// Polls again after napi_complete_done() has deferred the interrupts. If SCHED is already set, the
// present owner does the work and the timer has nothing to add.
static hrtimer_restart napi_watchdog(hrtimer_record *timer)
{
    napi_context *napi = container_of(timer, napi_context, timer);
    if (!napi_disable_pending(napi) &&
        !(__atomic_fetch_or(&napi->state, NAPIF_STATE_SCHED, __ATOMIC_SEQ_CST) & NAPIF_STATE_SCHED)) {
        __atomic_and_fetch(&napi->state, ~NAPIF_STATE_PREFER_BUSY_POLL, __ATOMIC_SEQ_CST);
        __napi_schedule_irqoff(napi);
    }
    return HRTIMER_NORESTART;
}

static int napi_threaded_poll(void *data);

static int napi_kthread_create(napi_context *n)
{
    // The name contains the id, so netif_napi_add_weight() hashes the context before it creates
    // the thread.
    task_struct *t = kthread_run(napi_threaded_poll, n, "napi/%s-%d", n->dev->name, (int)n->napi_id);
    if (IS_ERR(t)) {
        int err = (int)PTR_ERR(t);
        printk(KERN_ERR "kthread_run failed with err %d\n", err);
        n->thread = nullptr;
        return err;
    }
    // Release order makes the thread's setup visible to ____napi_schedule() before the pointer is.
    __atomic_store_n(&n->thread, t, __ATOMIC_RELEASE);
    return 0;
}

static void napi_init_common(napi_context *napi)
{
    INIT_LIST_HEAD(&napi->poll_list);
    INIT_HLIST_NODE(&napi->napi_hash_node);
    hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    napi->timer.function = napi_watchdog;
    for (auto &b : napi->gro_hash) {
        skb_queue_head_init(&b.list);
        b.count = 0;
    }
    napi->gro_bitmask = 0;
    napi->skb = nullptr;
    skb_queue_head_init(&napi->rx_list);
    napi->rx_count = 0;
    // -1 means that nobody holds the owner word; netpoll_poll_lock() waits for exactly this value.
    napi->poll_owner = -1;
}

void netif_napi_add_weight(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight)
{
    // Setting LISTED in one atomic step lets just one caller go on. A second add would reset lists
    // and a timer that are in use.
    if (__atomic_fetch_or(&napi->state, NAPIF_STATE_LISTED, __ATOMIC_SEQ_CST) & NAPIF_STATE_LISTED) {
        printk(KERN_WARNING "%s: netif_napi_add: the NAPI is listed already\n", dev->name);
        return;
    }
    napi_init_common(napi);
    napi->poll = poll;
    // Too large a weight is reported once per device but still used.
    if (weight > NAPI_POLL_WEIGHT && !dev->weight_warned) {
        dev->weight_warned = 1;
        netdev_err(dev, "%s() called with weight %d\n", "netif_napi_add", weight);
    }
    napi->weight = weight;
    napi->dev = dev;
    // Created disabled: napi_enable clears these.
    __atomic_or_fetch(&napi->state, NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC, __ATOMIC_SEQ_CST);
    list_add_rcu(&napi->dev_list, &dev->napi_list);
    napi_hash_add(napi);
    // If the thread cannot be created the device falls back to softirq polling and the add itself
    // still succeeds.
    if (dev->threaded && napi_kthread_create(napi))
        dev->threaded = 0;
}

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight)
{
    netif_napi_add_weight(dev, napi, poll, weight);
}

// Gives up the ownership that adding or napi_disable() left behind. THREADED is set in the same
// exchange, so no schedule can see the context enabled but in the wrong mode.
void napi_enable(napi_context *n)
{
    unsigned long val = __atomic_load_n(&n->state, __ATOMIC_RELAXED), nw;
    do {
        nw = val & ~(NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC);
        if (n->dev->threaded && n->thread)
            nw |= NAPIF_STATE_THREADED;
    } while (!__atomic_compare_exchange_n(&n->state, &val, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
}

// Returns once no poll runs and none can start. It sleeps, so it needs task context. SCHED and
// NPSVC stay set afterwards, so a second call without napi_enable() in between would wait forever.
void napi_disable(napi_context *n)
{
    __atomic_or_fetch(&n->state, NAPIF_STATE_DISABLE, __ATOMIC_SEQ_CST);
    unsigned long val = __atomic_load_n(&n->state, __ATOMIC_RELAXED), nw;
    do {
        // Wait for the current owner to give it up.
        while (val & (NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC)) {
            msleep(1);
            val = __atomic_load_n(&n->state, __ATOMIC_RELAXED);
        }
        // Taking both bits makes this caller the owner. If the state changed since it was read,
        // the exchange fails and the wait starts over.
        nw = val | NAPIF_STATE_SCHED | NAPIF_STATE_NPSVC;
        nw &= ~(NAPIF_STATE_THREADED | NAPIF_STATE_PREFER_BUSY_POLL);
    } while (!__atomic_compare_exchange_n(&n->state, &val, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    // The last poll may have armed the timer while finishing, so it is cancelled only after
    // ownership is taken.
    hrtimer_cancel(&n->timer);
    // Safe to clear now, since SCHED and NPSVC keep others out until napi_enable().
    __atomic_and_fetch(&n->state, ~NAPIF_STATE_DISABLE, __ATOMIC_SEQ_CST);
}

// Repeated calls do nothing after the first. RCU readers may still hold the context on return, so
// the caller must wait a grace period before freeing it, as netif_napi_del() does.
void __netif_napi_del(napi_context *napi)
{
    if (!(__atomic_fetch_and(&napi->state, ~NAPIF_STATE_LISTED, __ATOMIC_SEQ_CST) & NAPIF_STATE_LISTED))
        return;
    napi_hash_del(napi);
    list_del_rcu(&napi->dev_list);
    if (napi->skb) {
        kfree_skb(napi->skb);
        napi->skb = nullptr;
    }
    // Packets still held for merging are passed up the stack and not lost with the context.
    napi_gro_flush(napi, false);
    gro_normal_list(napi);
    napi->gro_bitmask = 0;
    if (napi->thread) {
        kthread_stop(napi->thread);
        napi->thread = nullptr;
    }
}

void netif_napi_del(napi_context *napi)
{
    __netif_napi_del(napi);
    synchronize_rcu();
}

// The netpoll owner word: taken when the device has netpoll.
static void *netpoll_poll_lock(napi_context *napi)
{
    net_device *dev = napi->dev;
    if (dev && dev->netpoll) {
        // Spins until the owner word is free, so netpoll and the normal poll cannot run the same
        // context together. The returned pointer records that the lock was taken; unlocking goes
        // by it and not by dev->netpoll, which may change in between.
        int cpu = (int)smp_processor_id();
        for (;;) {
            int expect = -1;
            if (__atomic_compare_exchange_n(&napi->poll_owner, &expect, cpu, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                break;
        }
        return napi;
    }
    return nullptr;
}

static void netpoll_poll_unlock(void *have)
{
    if (have)
        __atomic_store_n(&((napi_context *)have)->poll_owner, -1, __ATOMIC_RELEASE);
}

// Runs one poll and decides who carries on. *repoll is true only if the full weight was used and
// the context is still ours; the caller then has to poll again, from the softirq list or in its
// thread.
int napi_poll_one(napi_context *n, bool *repoll)
{
    static bool exceeded_reported;
    static bool rescheduled_reported;
    int work = 0, weight = n->weight;
    *repoll = false;
    if (n->state & NAPIF_STATE_SCHED)
        work = n->poll(n, weight);
    if (work > weight && !exceeded_reported) {
        exceeded_reported = true;
        printk(KERN_ERR "NAPI poll function %pS returned %d, exceeding its budget of %d.\n", (void *)n->poll, work,
               weight);
    }
    // Less than the weight means that the poll function has completed the context itself. Another
    // CPU may own it by now, so it must not be touched again.
    if (work < weight)
        return work;
    // Still owned by us.
    if (napi_disable_pending(n)) {
        // napi_disable() is waiting for SCHED to clear, so the context is given up although work
        // remains.
        napi_complete(n);
        return work;
    }
    if (n->state & NAPIF_STATE_PREFER_BUSY_POLL) {
        // True means that no timer was armed, and as the full weight was used there is probably
        // more to do, so the context is scheduled again.
        if (napi_complete_done(n, work))
            napi_schedule(n);
        return work;
    }
    // Below 1000 ticks a second everything held goes up now.
    if (n->gro_bitmask)
        napi_gro_flush(n, HZ >= 1000);
    gro_normal_list(n);
    // Already on a poll list again, so asking for a repoll would link the same node twice and
    // damage both lists.
    if (!list_empty(&n->poll_list)) {
        if (!rescheduled_reported) {
            rescheduled_reported = true;
            printk(KERN_WARNING "%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        }
        return work;
    }
    *repoll = true;
    return work;
}

static int napi_poll(napi_context *n, list_head *repoll)
{
    // Unlinked before polling, so that a node found linked afterwards means the context was
    // rescheduled meanwhile.
    list_del_init(&n->poll_list);
    void *have = netpoll_poll_lock(n);
    bool do_repoll;
    int work = napi_poll_one(n, &do_repoll);
    if (do_repoll)
        list_add_tail(&n->poll_list, repoll);
    netpoll_poll_unlock(have);
    return work;
}

void net_rx_action(softirq_action *)
{
    softnet_data *sd = this_sd();
    unsigned long time_limit = jiffies + usecs_to_jiffies(netdev_budget_usecs);
    int budget = netdev_budget;
    LIST_HEAD(list);
    LIST_HEAD(repoll);
    local_irq_disable();
    // Working on a private list keeps interrupts enabled during the polls; contexts scheduled
    // meanwhile go to sd->poll_list.
    list_splice_init(&sd->poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (list_empty(&list)) {
            // Nothing is left to repoll and no kicks are waiting, so the closing steps can be
            // skipped.
            if (!sd->rps_ipi_list && list_empty(&repoll))
                return;
            break;
        }
        napi_context *n = list_first_entry(&list, napi_context, poll_list);
        budget -= napi_poll(n, &repoll);
        // With a budget of 300 and polls that each use 64, the fifth brings it to -20 and ends the
        // run. The limit is checked between polls, so it can be overshot by one poll.
        if (budget <= 0 || time_after_eq(jiffies, time_limit)) {
            sd->time_squeeze++;
            break;
        }
    }
    local_irq_disable();
    // Contexts not yet reached come first, then newly scheduled ones, and those that used up their
    // weight go last, so a busy device cannot starve the others.
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail_init(&repoll, &list);
    list_splice_init(&list, &sd->poll_list);
    if (!list_empty(&sd->poll_list))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    // Must come last, since it turns interrupts back on before sending the kicks.
    net_rps_action_and_irq_enable(sd);
}

// ---------------------------------------------------------------------------
// Polling threads.

static int napi_thread_wait(napi_context *napi)
{
    bool woken = false;
    // The state is set before the condition is tested. A wake-up that arrives between the test and
    // schedule() then puts the task back to running and is not slept through.
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        // Ownership shows either through the flag, set when the thread was seen awake, or through
        // having been woken from schedule().
        if ((napi->state & NAPIF_STATE_SCHED_THREADED) || woken) {
            if (!list_empty(&napi->poll_list))
                printk(KERN_WARNING "napi: a threaded NAPI is on a poll list\n");
            __set_current_state(TASK_RUNNING);
            return 0;
        }
        schedule();
        woken = true;
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return -1;
}

static int napi_threaded_poll(void *data)
{
    napi_context *napi = (napi_context *)data;
    while (!napi_thread_wait(napi)) {
        unsigned long last_qs = jiffies;
        for (;;) {
            bool repoll = false;
            // Bottom halves are off around a single poll and not the whole loop, so pending
            // softirqs can run between rounds.
            local_bh_disable();
            void *have = netpoll_poll_lock(napi);
            napi_poll_one(napi, &repoll);
            netpoll_poll_unlock(have);
            local_bh_enable();
            if (!repoll)
                break;
            // Under steady load this loop may not sleep for a long time, so a quiescent state is
            // reported about every 10 ticks to let RCU grace periods end.
            if (time_after(jiffies, last_qs + 10)) {
                rcu_all_qs();
                last_qs = jiffies;
            }
            cond_resched();
        }
    }
    return 0;
}

// Creates the missing threads first and then switches the contexts over. If one cannot be created,
// the whole device goes back to softirq polling and the error is returned. Threads that exist are
// kept and sleep until the mode is turned on again.
int dev_set_threaded(net_device *dev, bool threaded)
{
    int err = 0;
    if (dev->threaded == threaded)
        return 0;
    napi_context *napi;
    if (threaded) {
        list_for_each_entry(napi, &dev->napi_list, dev_list) {
            if (!napi->thread) {
                err = napi_kthread_create(napi);
                if (err) {
                    threaded = false;
                    break;
                }
            }
        }
    }
    dev->threaded = threaded;
    // The device flag and the threads must be visible before a THREADED bit sends work to them.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    list_for_each_entry(napi, &dev->napi_list, dev_list) {
        if (threaded)
            __atomic_or_fetch(&napi->state, NAPIF_STATE_THREADED, __ATOMIC_SEQ_CST);
        else
            __atomic_and_fetch(&napi->state, ~NAPIF_STATE_THREADED, __ATOMIC_SEQ_CST);
    }
    return err;
}

// The threaded backlog: applied separately from the setting's value.
static DEFINE_MUTEX(backlog_threaded_mutex);
// The mode in force, which can differ from sysctl_backlog_threaded when creating a thread has
// failed.
static u8 backlog_threaded_applied;

int backlog_threaded_apply(bool on)
{
    int err = 0;
    if (on == (bool)backlog_threaded_applied)
        return 0;
    if (on) {
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            softnet_data *sd = &softnet[cpu];
            // Threads outlive switching the mode off, so turning it on again reuses them.
            if (sd->backlog.thread)
                continue;
            task_struct *t = kthread_create(napi_threaded_poll, &sd->backlog, "napi/backlog-%d", (int)cpu);
            if (IS_ERR(t)) {
                err = (int)PTR_ERR(t);
                printk(KERN_ERR "kthread_run failed with err %d\n", err);
                sd->backlog.thread = nullptr;
                on = false;
                break;
            }
            __atomic_store_n(&sd->backlog.thread, t, __ATOMIC_RELEASE);
            // The thread is published before it first runs; its wake-up follows the release store.
            wake_up_process(t);
        }
    }
    backlog_threaded_applied = on;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
        softnet_data *sd = &softnet[cpu];
        unsigned long flags;
        // backlog_enqueue() reads the mode under this lock, so each enqueue sees the old or the
        // new mode throughout.
        spin_lock_irqsave(&sd->input_pkt_queue.lock, flags);
        if (on)
            sd->backlog.state |= NAPIF_STATE_THREADED;
        else
            sd->backlog.state &= ~NAPIF_STATE_THREADED;
        spin_unlock_irqrestore(&sd->input_pkt_queue.lock, flags);
    }
    return err;
}

// The net.core.backlog_threaded handler: 0..1 under its own mutex, then applied.
int backlog_threaded_sysctl(const ctl_table *table, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    mutex_lock(&backlog_threaded_mutex);
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Reads and rejected writes leave the mode alone.
    if (write && !ret)
        ret = backlog_threaded_apply(sysctl_backlog_threaded != 0);
    mutex_unlock(&backlog_threaded_mutex);
    return ret;
}

bool backlog_threaded_state(void) { return backlog_threaded_applied; }

// ---------------------------------------------------------------------------
// Start-up.

void net_dev_rx_init(void)
{
    ptype_init();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        softnet_data *sd = &softnet[cpu];
        memset(sd, 0, sizeof *sd);
        skb_queue_head_init(&sd->input_pkt_queue);
        skb_queue_head_init(&sd->process_queue);
        INIT_LIST_HEAD(&sd->poll_list);
        // An empty output queue has its tail pointer aimed at its own head, so __netif_schedule()
        // can append without a special case.
        sd->output_queue_tailp = &sd->output_queue;
        sd->cpu = cpu;
        sd->csd.func = rps_trigger_softirq;
        sd->csd.info = sd;
        // The backlog context has no device, is not hashed and does not use napi_complete_done();
        // backlog_poll() clears its scheduling bits itself.
        napi_init_common(&sd->backlog);
        sd->backlog.poll = backlog_poll;
        sd->backlog.weight = weight_p;
    }
    // Registered after the slots are set up, so the first receive softirq finds valid lists.
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
}
