// The device core's files under /proc/net: dev (per-device counters),
// softnet_stat (per-CPU receive counters), dev_mcast (multicast
// addresses) and ptype (packet handlers).
#include "dev_internal.h"

#include <kavro/init.h>
#include <kavro/mm_cpu.h>
#include <kavro/proc_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/seq_file.h>

// The name space a reader of these files sees: the one of the
// /proc/<pid>/net directory the file was opened through.
static net *seq_net(seq_file *m) { return seq_file_net(m); }

// The device at position pos - 1 (pos 0 is the header).
static net_device *dev_at(net *n, loff_t_k pos)
{
    // The list is walked from its head on each call, since no pointer is kept between positions.
    // With pos 2 the first device compares 1 and the second compares 2, so the second is returned.
    // A pos past the last device gives null, which ends the listing.
    net_device *dev;
    loff_t_k i = 1;
    for_each_netdev_rcu(n, dev) {
        if (i++ == pos)
            return dev;
    }
    return nullptr;
}

static void *dev_seq_start(seq_file *m, loff_t_k *pos)
{
    // Taken before the header test so that each return path leaves the read lock held; seq_file
    // calls dev_seq_stop even after a null start, and that is where it is dropped. The lock keeps
    // the device pointer usable from here through show.
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN;
    return dev_at(seq_net(m), *pos);
}

static void *dev_seq_next(seq_file *m, void *v, loff_t_k *pos)
{
    (void)v;
    // The position has to advance even when no device is left, because seq_file uses it to resume
    // a later read.
    ++*pos;
    return dev_at(seq_net(m), *pos);
}

static void dev_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

void dev_seq_printf_stats(seq_file *m, net_device *dev)
{
    rtnl_link_stats64 temp;
    const rtnl_link_stats64 *s = dev_get_stats(dev, &temp);
    // Some columns fold several counters together: drop adds rx_missed_errors, so 3 dropped and 2
    // missed print as 5, while frame and carrier each sum four error counters. Programs parse this
    // by column, so the order and number of fields must stay as they are.
    seq_printf(m,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
               "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
               dev->name, (unsigned long long)s->rx_bytes, (unsigned long long)s->rx_packets,
               (unsigned long long)s->rx_errors, (unsigned long long)(s->rx_dropped + s->rx_missed_errors),
               (unsigned long long)s->rx_fifo_errors,
               (unsigned long long)(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors),
               (unsigned long long)s->rx_compressed, (unsigned long long)s->multicast,
               (unsigned long long)s->tx_bytes, (unsigned long long)s->tx_packets,
               (unsigned long long)s->tx_errors, (unsigned long long)s->tx_dropped,
               (unsigned long long)s->tx_fifo_errors, (unsigned long long)s->collisions,
               (unsigned long long)(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors +
                                    s->tx_heartbeat_errors),
               (unsigned long long)s->tx_compressed);
}

static int dev_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN)
        seq_puts(m, "Inter-|   Receive                                                |  Transmit\n"
                    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                    "drop fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(m, (net_device *)v);
    return 0;
}

const seq_operations dev_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_seq_show};

// softnet_stat: one line per online CPU.
static void *softnet_get_online(loff_t_k *pos)
{
    // The position is the CPU number itself and is moved forward in place past offline CPUs. With
    // CPUs 0 and 2 online, position 1 becomes 2, and the next step goes on from 3.
    while ((unsigned int)*pos < nr_cpu_ids) {
        if (mm_cpu_online((unsigned int)*pos))
            return softnet_data_of((unsigned int)*pos);
        ++*pos;
    }
    return nullptr;
}

static void *softnet_seq_start(seq_file *, loff_t_k *pos) { return softnet_get_online(pos); }
static void *softnet_seq_next(seq_file *, void *, loff_t_k *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}
// Nothing to undo, as softnet_seq_start takes no lock.
static void softnet_seq_stop(seq_file *, void *) {}

static int softnet_seq_show(seq_file *m, void *v)
{
    softnet_data *sd = (softnet_data *)v;
    unsigned int flow_limit_count = 0;
    // The flow limit table is reached through an RCU pointer, so its count is copied out inside
    // the read section. Without a table the column stays 0.
    rcu_read_lock();
    sd_flow_limit *fl = rcu_dereference(sd->flow_limit);
    if (fl)
        flow_limit_count = (unsigned int)fl->count;
    rcu_read_unlock();
    // The six constant zeros hold their columns' places so that the later ones keep their
    // positions. The CPU number comes last because offline CPUs have no line, and a line's place
    // in the file therefore does not tell its CPU.
    seq_printf(m, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->time_squeeze, 0u, 0u, 0u, 0u, 0u, 0u, sd->received_rps, flow_limit_count,
               softnet_backlog_len(sd), sd->cpu);
    return 0;
}

const seq_operations softnet_seq_ops = {softnet_seq_start, softnet_seq_stop, softnet_seq_next, softnet_seq_show};

// dev_mcast: one line per address of each device.
static int dev_mc_seq_show(seq_file *m, void *v)
{
    // This file has no heading, but it shares dev_seq_start, which yields the header token at
    // position 0; that token is not a device and must not reach the cast below.
    if (v == SEQ_START_TOKEN)
        return 0;
    net_device *dev = (net_device *)v;
    // The address lock keeps the list from changing during the walk. A device without multicast
    // addresses prints nothing.
    netif_addr_lock_bh(dev);
    netdev_hw_addr *ha;
    netdev_for_each_mc_addr(ha, dev)
    {
        // The address is printed as addr_len bytes of plain hex without separators, so
        // 01:00:5e:00:00:01 appears as 01005e000001.
        seq_printf(m, "%-4d %-15s %-5d %-5d %*phN\n", dev->ifindex, dev->name, ha->refcount, ha->global_use,
                   (int)dev->addr_len, ha->addr);
    }
    netif_addr_unlock_bh(dev);
    return 0;
}

const seq_operations dev_mc_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_mc_seq_show};

// ptype: the handlers this name space sees, ETH_P_ALL ones first.
struct ptype_pick {
    net *n;
    // Zero-based index among the handlers that pass the name space tests, compared with the
    // running count in at.
    loff_t_k want;
    loff_t_k at;
    packet_type_record *found;
};

static void ptype_pick_one(packet_type_record *pt, void *arg)
{
    ptype_pick *p = (ptype_pick *)arg;
    // The walk has no early stop, so once a handler is found the remaining callbacks fall through
    // here.
    if (p->found)
        return;
    // A null af_packet_net or a null dev ties the handler to no name space, and it is then listed
    // in each of them.
    if (pt->af_packet_net && pt->af_packet_net != p->n)
        return;
    if (pt->dev && dev_net(pt->dev) != p->n)
        return;
    // Hidden handlers returned above and do not advance the count. With want 1, the first visible
    // handler compares 0 and the second compares 1 and is kept.
    if (p->at++ == p->want)
        p->found = pt;
}

static void *ptype_get_idx(seq_file *m, loff_t_k pos)
{
    ptype_pick p = {seq_net(m), pos, 0, nullptr};
    dev_for_each_pack(ptype_pick_one, &p);
    return p.found;
}

static void *ptype_seq_start(seq_file *m, loff_t_k *pos)
{
    // Held until ptype_seq_stop, so that the handler found stays valid while it is shown.
    rcu_read_lock();
    // Position 0 is the header, which shifts handlers by one: position 1 asks for index 0.
    return *pos ? ptype_get_idx(m, *pos - 1) : SEQ_START_TOKEN;
}

static void *ptype_seq_next(seq_file *m, void *v, loff_t_k *pos)
{
    (void)v;
    ++*pos;
    return ptype_get_idx(m, *pos - 1);
}

static void ptype_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

static int ptype_seq_show(seq_file *m, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(m, "Type Device      Function\n");
        return 0;
    }
    packet_type_record *pt = (packet_type_record *)v;
    // The type is stored in network byte order, so the constant is converted for the comparison
    // and the value is converted back for printing; IPv4 shows as 0800. The space after ALL pads
    // it to the same four characters.
    if (pt->type == cpu_to_be16(ETH_P_ALL))
        seq_puts(m, "ALL ");
    else
        seq_printf(m, "%04x", be16_to_cpu(pt->type));
    seq_printf(m, " %-8s %ps\n", pt->dev ? pt->dev->name : "", (void *)pt->func);
    return 0;
}

const seq_operations ptype_seq_ops = {ptype_seq_start, ptype_seq_stop, ptype_seq_next, ptype_seq_show};

int dev_proc_init(void)
{
    // Runs ahead of the proc entries, which can be opened as soon as they are created.
    net_dev_init();
    proc_create_seq("net/dev", 0444, nullptr, &dev_seq_ops);
    proc_create_seq("net/softnet_stat", 0444, nullptr, &softnet_seq_ops);
    proc_create_seq("net/dev_mcast", 0444, nullptr, &dev_mc_seq_ops);
    proc_create_seq("net/ptype", 0444, nullptr, &ptype_seq_ops);
    return 0;
}
fs_initcall(dev_proc_init);
