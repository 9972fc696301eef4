// The class devices of network devices under /sys/class/net: the device
// attributes, the "statistics" group, one directory per receive and
// transmit queue under "queues", and the INTERFACE/IFINDEX uevent keys.
#include "dev_internal.h"

#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/init.h>
#include <kavro/kobject.h>
#include <kavro/slab.h>
#include <kavro/sysfs.h>

// Set once the class is registered. Until then netdev_register_kobject returns success without
// making a directory.
static bool net_class_ready;

static net_device *attr_dev(device *d) { return to_net_dev(d); }

// Writes parse one unsigned number and run under the routing lock; the
// caller needs the network administrator's right.
static ssize_t_k netdev_store(device *d, const char *buf, size_t len, int (*set)(net_device *, unsigned long))
{
    // Checked before parsing, so a caller without the right gets -EPERM whatever was written.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    char *end;
    // Base 0 lets the prefix choose the radix: 1500 and 0x5dc give the same value, and a leading 0
    // means octal.
    unsigned long v = simple_strtoul(buf, &end, 0);
    if (end == buf)
        return -EINVAL;
    // Skips the newline that echo adds. What follows must be the end of the input: "1500\n"
    // passes, while "1500 9" stops at the 9 and gives -EINVAL.
    while (*end == '\n' || *end == ' ')
        end++;
    if ((size_t)(end - buf) < len && *end)
        return -EINVAL;
    // Both outcomes leave the routing lock held, so the single rtnl_unlock below matches either
    // one.
    if (!rtnl_trylock())
        rtnl_lock();
    net_device *dev = attr_dev(d);
    // The state is tested under the lock because the sysfs file can be open while the device is
    // being unregistered; the setter is not called for a device that is not fully registered.
    int ret = dev->reg_state == NETREG_REGISTERED ? set(dev, v) : -EINVAL;
    rtnl_unlock();
    // A non-negative setter result becomes the full length, since a shorter count would make the
    // writer send the remainder as a second write.
    return ret < 0 ? ret : (ssize_t_k)len;
}

// Builds field##_show, the name that RO and RW later paste together, so field has to equal the
// sysfs file name. The expression is evaluated with dev in scope and without a lock, which makes
// the result a momentary value.
#define SHOW_FMT(field, fmt, expr)                                                                                 \
    static ssize_t_k field##_show(device *d, device_attribute *, char *buf)                                        \
    {                                                                                                            \
        net_device *dev = attr_dev(d);                                                                           \
        return sysfs_emit(buf, fmt, expr);                                                                       \
    }

SHOW_FMT(dev_id, "%#x\n", dev->dev_id)
SHOW_FMT(dev_port, "%d\n", dev->dev_port)
SHOW_FMT(addr_assign_type, "%d\n", dev->addr_assign_type)
SHOW_FMT(addr_len, "%d\n", dev->addr_len)
SHOW_FMT(ifindex, "%d\n", dev->ifindex)
SHOW_FMT(type, "%d\n", dev->type)
SHOW_FMT(link_mode, "%d\n", dev->link_mode)
SHOW_FMT(iflink, "%d\n", dev_get_iflink(dev))
SHOW_FMT(mtu, "%d\n", dev->mtu)
SHOW_FMT(flags, "%#x\n", dev->flags)
SHOW_FMT(tx_queue_len, "%d\n", dev->tx_queue_len)
SHOW_FMT(gro_flush_timeout, "%lu\n", dev->gro_flush_timeout)
SHOW_FMT(napi_defer_hard_irqs, "%d\n", dev->napi_defer_hard_irqs)
SHOW_FMT(netdev_group, "%d\n", dev->group)
SHOW_FMT(proto_down, "%d\n", dev->proto_down)
SHOW_FMT(threaded, "%d\n", dev->threaded)
SHOW_FMT(carrier_up_count, "%u\n", dev->carrier_up_count)
SHOW_FMT(carrier_down_count, "%u\n", dev->carrier_down_count)
SHOW_FMT(carrier_changes, "%u\n", dev->carrier_up_count + dev->carrier_down_count)

// The name's assignment is only known for names the kernel gave.
static ssize_t_k name_assign_type_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    // The read itself fails here, so user space sees an error and not a number it could take for a
    // real assignment type.
    if (dev->name_assign_type == NET_NAME_UNKNOWN)
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", dev->name_assign_type);
}

static ssize_t_k address_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    // The device's own address length sets how many bytes are printed, so link types with longer
    // or shorter addresses work too.
    return sysfs_format_mac(buf, dev->dev_addr, dev->addr_len);
}

static ssize_t_k broadcast_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}

// Attributes that need a running device.
static ssize_t_k carrier_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    // A 0 therefore means a running device without carrier, while a stopped device gives an error.
    return sysfs_emit(buf, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

static ssize_t_k dormant_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netif_dormant(dev) ? 1 : 0);
}

static ssize_t_k testing_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%d\n", netif_testing(dev) ? 1 : 0);
}

// Link speed and duplex come from the ethtool code; none here knows them.
static ssize_t_k speed_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    // -1 stands for an unknown speed. The running test comes first, so a stopped device fails in
    // the same way as in carrier_show.
    return sysfs_emit(buf, "%d\n", -1);
}

static ssize_t_k duplex_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    if (!netif_running(dev))
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", "unknown");
}

// Indexed by the IF_OPER_ value, from unknown at 0 to up at 6. The order must follow those
// constants, because operstate_show uses the number directly.
static const char *const operstates[] = {
    "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up",
};

static ssize_t_k operstate_show(device *d, device_attribute *, char *buf)
{
    net_device *dev = attr_dev(d);
    // Read once into a local without a lock, so the tests and the table lookup below all work on
    // the same value even if the state changes meanwhile.
    unsigned char op = __atomic_load_n(&dev->operstate, __ATOMIC_RELAXED);
    if (op == IF_OPER_UP && !netif_running(dev))
        op = IF_OPER_DOWN;
    // A stopped device reads as "down" whatever state is stored, so a stale "dormant" or "up" does
    // not show.
    if (!netif_running(dev))
        op = IF_OPER_DOWN;
    // Guards the table lookup: a value of 7 or more has no name and fails the read.
    if (op >= sizeof operstates / sizeof operstates[0])
        return -EINVAL;
    return sysfs_emit(buf, "%s\n", operstates[op]);
}

static ssize_t_k ifalias_show(device *d, device_attribute *, char *buf)
{
    char tmp[IFALIASZ];
    // The alias is copied into a local buffer first. An empty alias or an error both end as a
    // zero-length read, without even a newline.
    int n = dev_get_alias(attr_dev(d), tmp, sizeof tmp);
    return n > 0 ? sysfs_emit(buf, "%s\n", tmp) : 0;
}

static ssize_t_k phys_port_id_show(device *d, device_attribute *, char *)
{
    u8 id[33];
    int err = dev_get_phys_port_id(attr_dev(d), id);
    return err ? err : -EOPNOTSUPP;
}

static ssize_t_k phys_port_name_show(device *d, device_attribute *, char *buf)
{
    char name[IFNAMSIZ];
    // An error from the lookup goes to the reader unchanged, so the name buffer is printed only
    // after success.
    int err = dev_get_phys_port_name(attr_dev(d), name, sizeof name);
    return err ? err : sysfs_emit(buf, "%s\n", name);
}

static ssize_t_k phys_switch_id_show(device *d, device_attribute *, char *)
{
    u8 id[33];
    int err = dev_get_port_parent_id(attr_dev(d), id, false);
    return err ? err : -EOPNOTSUPP;
}

// Writable attributes.
static int set_carrier(net_device *dev, unsigned long v)
{
    // Called by netdev_store with the routing lock held, so the device cannot be stopped between
    // this test and the change, as opening and closing take that lock too.
    if (!netif_running(dev))
        return -EINVAL;
    return dev_change_carrier(dev, v != 0);
}
static int set_mtu(net_device *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); }
static int set_flags(net_device *dev, unsigned long v) { return dev_change_flags(dev, (unsigned int)v, nullptr); }
static int set_tx_queue_len(net_device *dev, unsigned long v) { return dev_change_tx_queue_len(dev, v); }
static int set_gro_flush_timeout(net_device *dev, unsigned long v)
{
    dev->gro_flush_timeout = v;
    return 0;
}
static int set_napi_defer_hard_irqs(net_device *dev, unsigned long v)
{
    // The value ends up as an int. 2147483647 is still accepted, and 2147483648 gives -ERANGE
    // where the cast would have turned it negative.
    if (v > 0x7fffffff)
        return -ERANGE;
    dev->napi_defer_hard_irqs = (int)v;
    return 0;
}
static int set_group(net_device *dev, unsigned long v)
{
    // The group change reports no result, so the write succeeds once parsing and the registration
    // test have passed.
    dev_set_group(dev, (int)v);
    return 0;
}
static int set_proto_down(net_device *dev, unsigned long v) { return dev_change_proto_down(dev, v != 0); }
static int set_threaded(net_device *dev, unsigned long v)
{
    // Stricter than the other switches, where any non-zero number means on: here 2 is refused.
    if (v > 1)
        return -EINVAL;
    return dev_set_threaded(dev, v != 0);
}

// Builds field##_store around netdev_store, so a setter receives a parsed number and runs with the
// permission checked, the routing lock held and the device registered. It returns zero or more for
// success and a negative errno for failure.
#define STORE(field, setter)                                                                                       \
    static ssize_t_k field##_store(device *d, device_attribute *, const char *buf, size_t len)                   \
    {                                                                                                            \
        return netdev_store(d, buf, len, setter);                                                                \
    }
// The first argument must match the attribute's file name; the setter's name is free, as
// netdev_group with set_group shows.
STORE(carrier, set_carrier)
STORE(mtu, set_mtu)
STORE(flags, set_flags)
STORE(tx_queue_len, set_tx_queue_len)
STORE(gro_flush_timeout, set_gro_flush_timeout)
STORE(napi_defer_hard_irqs, set_napi_defer_hard_irqs)
STORE(netdev_group, set_group)
STORE(proto_down, set_proto_down)
STORE(threaded, set_threaded)

static ssize_t_k ifalias_store(device *d, device_attribute *, const char *buf, size_t len)
{
    // An alias is text, so netdev_store's number parsing does not fit, and the permission check
    // and locking are repeated here.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    size_t count = len;
    // One trailing newline is dropped and does not become part of the alias: "uplink\n" has length
    // 7 and passes 6 characters on. An empty write keeps count at 0 and does not index before the
    // buffer.
    if (count && buf[count - 1] == '\n')
        count--;
    if (!rtnl_trylock())
        rtnl_lock();
    int ret = dev_set_alias(attr_dev(d), buf, count);
    rtnl_unlock();
    // Returns the original length, newline included, so that the writer sees all its bytes
    // consumed.
    return ret < 0 ? ret : (ssize_t_k)len;
}

// The one name becomes the variable, the file name and the show function. The store slot is null,
// in line with the 0444 mode.
#define RO(name) device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
// Also needs a name##_store function, from STORE or written by hand as for ifalias.
#define RW(name) device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
static RO(dev_id);
static RO(dev_port);
static RO(addr_assign_type);
static RO(addr_len);
static RO(ifindex);
static RO(type);
static RO(link_mode);
static RO(iflink);
static RO(name_assign_type);
static RO(address);
static RO(broadcast);
static RW(carrier);
static RO(speed);
static RO(duplex);
static RO(testing);
static RO(dormant);
static RO(operstate);
static RO(carrier_changes);
static RO(carrier_up_count);
static RO(carrier_down_count);
static RW(mtu);
static RW(flags);
static RW(tx_queue_len);
static RW(gro_flush_timeout);
static RW(napi_defer_hard_irqs);
static RW(ifalias);
static RW(netdev_group);
static RW(proto_down);
static RO(phys_port_id);
static RO(phys_port_name);
static RO(phys_switch_id);
static RW(threaded);

// An attribute defined above shows up in sysfs only if it is listed here too. The closing null
// ends the walk and must stay last.
static attribute *net_class_attrs[] = {
    &dev_attr_dev_id.attr,           &dev_attr_dev_port.attr,          &dev_attr_addr_assign_type.attr,
    &dev_attr_addr_len.attr,         &dev_attr_ifindex.attr,           &dev_attr_type.attr,
    &dev_attr_link_mode.attr,        &dev_attr_iflink.attr,            &dev_attr_name_assign_type.attr,
    &dev_attr_address.attr,          &dev_attr_broadcast.attr,         &dev_attr_carrier.attr,
    &dev_attr_speed.attr,            &dev_attr_duplex.attr,            &dev_attr_testing.attr,
    &dev_attr_dormant.attr,          &dev_attr_operstate.attr,         &dev_attr_carrier_changes.attr,
    &dev_attr_carrier_up_count.attr, &dev_attr_carrier_down_count.attr, &dev_attr_mtu.attr,
    &dev_attr_flags.attr,            &dev_attr_tx_queue_len.attr,      &dev_attr_gro_flush_timeout.attr,
    &dev_attr_napi_defer_hard_irqs.attr, &dev_attr_ifalias.attr,       &dev_attr_netdev_group.attr,
    &dev_attr_proto_down.attr,       &dev_attr_phys_port_id.attr,      &dev_attr_phys_port_name.attr,
    &dev_attr_phys_switch_id.attr,   &dev_attr_threaded.attr,          nullptr,
};
// Without a group name the files go straight into the device's own directory.
static const attribute_group net_class_group = {nullptr, nullptr, nullptr, net_class_attrs, nullptr};
static const attribute_group *net_class_groups[] = {&net_class_group, nullptr};

// The statistics group: the 24 counters.
#define STAT(field)                                                                                                \
    static ssize_t_k field##_show(device *d, device_attribute *, char *buf)                                        \
    {                                                                                                            \
        rtnl_link_stats64 st;                                                                                    \
        dev_get_stats(attr_dev(d), &st);                                                                         \
        return sysfs_emit(buf, "%llu\n", (unsigned long long)st.field);                                          \
    }                                                                                                            \
    static RO(field);
// Each use makes both a show function and its read-only attribute. A read collects the whole
// counter set and prints one field, so values read from two files may come from different moments.
STAT(rx_packets)
STAT(tx_packets)
STAT(rx_bytes)
STAT(tx_bytes)
STAT(rx_errors)
STAT(tx_errors)
STAT(rx_dropped)
STAT(tx_dropped)
STAT(multicast)
STAT(collisions)
STAT(rx_length_errors)
STAT(rx_over_errors)
STAT(rx_crc_errors)
STAT(rx_frame_errors)
STAT(rx_fifo_errors)
STAT(rx_missed_errors)
STAT(tx_aborted_errors)
STAT(tx_carrier_errors)
STAT(tx_fifo_errors)
STAT(tx_heartbeat_errors)
STAT(tx_window_errors)
STAT(rx_compressed)
STAT(tx_compressed)
STAT(rx_nohandler)

static attribute *netstat_attrs[] = {
    &dev_attr_rx_packets.attr,          &dev_attr_tx_packets.attr,        &dev_attr_rx_bytes.attr,
    &dev_attr_tx_bytes.attr,            &dev_attr_rx_errors.attr,         &dev_attr_tx_errors.attr,
    &dev_attr_rx_dropped.attr,          &dev_attr_tx_dropped.attr,        &dev_attr_multicast.attr,
    &dev_attr_collisions.attr,          &dev_attr_rx_length_errors.attr,  &dev_attr_rx_over_errors.attr,
    &dev_attr_rx_crc_errors.attr,       &dev_attr_rx_frame_errors.attr,   &dev_attr_rx_fifo_errors.attr,
    &dev_attr_rx_missed_errors.attr,    &dev_attr_tx_aborted_errors.attr, &dev_attr_tx_carrier_errors.attr,
    &dev_attr_tx_fifo_errors.attr,      &dev_attr_tx_heartbeat_errors.attr, &dev_attr_tx_window_errors.attr,
    &dev_attr_rx_compressed.attr,       &dev_attr_tx_compressed.attr,     &dev_attr_rx_nohandler.attr,
    nullptr,
};
// The group name makes a subdirectory, which keeps files such as multicast apart from the device's
// own attributes.
static const attribute_group netstat_group = {"statistics", nullptr, nullptr, netstat_attrs, nullptr};

// ---------------------------------------------------------------------------
// Queue directories.

struct queue_attribute {
    // Embedded by value, so that container_of can get from the plain attribute sysfs passes in
    // back to this record and its handlers.
    attribute attr;
    // The handlers take the queue's kobject and find the receive or transmit queue around it
    // themselves.
    ssize_t_k (*show)(kobject *kobj, char *buf);
    // Null for a read-only file; queue_attr_store then answers -EIO.
    ssize_t_k (*store)(kobject *kobj, const char *buf, size_t len);
};

static ssize_t_k queue_attr_show(kobject *kobj, attribute *attr, char *buf)
{
    queue_attribute *qa = container_of(attr, queue_attribute, attr);
    return qa->show ? qa->show(kobj, buf) : -EIO;
}

static ssize_t_k queue_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
    queue_attribute *qa = container_of(attr, queue_attribute, attr);
    if (!qa->store)
        return -EIO;
    // The one permission check for all queue files. The store handlers rely on it and do not test
    // again, so they should not be reached by another path.
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    return qa->store(kobj, buf, len);
}

// Shared by the receive and transmit kobject types, since the dispatch depends on the attribute
// and not on the kind of queue.
static const sysfs_ops queue_sysfs_ops = {queue_attr_show, queue_attr_store};

// Serves the CPU and queue mask files, which read as an empty mask whatever was written to them.
static ssize_t_k show_zero_mask(kobject *, char *buf) { return sysfs_emit(buf, "%x\n", 0); }
static ssize_t_k show_zero(kobject *, char *buf) { return sysfs_emit(buf, "%u\n", 0u); }
// The steering maps are not kept: a valid mask or count is accepted as is.
static ssize_t_k store_accept(kobject *, const char *, size_t len) { return (ssize_t_k)len; }

static ssize_t_k tx_timeout_show(kobject *kobj, char *buf)
{
    // The kobject is a member of netdev_queue, so the queue is found by address arithmetic. That
    // holds for transmit queue directories only; a receive queue's kobject would give a wrong
    // pointer.
    netdev_queue *q = container_of(kobj, netdev_queue, kobj);
    return sysfs_emit(buf, "%lu\n", q->trans_timeout);
}

static ssize_t_k tx_maxrate_show(kobject *kobj, char *buf)
{
    netdev_queue *q = container_of(kobj, netdev_queue, kobj);
    return sysfs_emit(buf, "%lu\n", q->tx_maxrate);
}

static ssize_t_k tx_maxrate_store(kobject *kobj, const char *buf, size_t len)
{
    netdev_queue *q = container_of(kobj, netdev_queue, kobj);
    char *end;
    // Always decimal here, unlike the device attributes, so a leading 0 or 0x has no special
    // meaning.
    unsigned long rate = simple_strtoul(buf, &end, 10);
    if (end == buf)
        return -EINVAL;
    net_device *dev = q->dev;
    const net_device_ops *ops = dev->netdev_ops;
    // The file exists for each transmit queue, even where the driver has no rate hook; such a
    // write is refused before the lock is taken.
    if (!ops || !ops->ndo_set_tx_maxrate)
        return -EOPNOTSUPP;
    if (!rtnl_trylock())
        rtnl_lock();
    // The driver gets the queue's index and not its pointer, and is called with the routing lock
    // held.
    int err = ops->ndo_set_tx_maxrate(dev, (int)q->index, (u32)rate);
    rtnl_unlock();
    if (err)
        return err;
    // Recorded after the driver has accepted the rate, so a refused write leaves tx_maxrate
    // reading the old value.
    q->tx_maxrate = rate;
    return (ssize_t_k)len;
}

// Byte queue limits: the limit words accept "max" for the largest limit.
#define DQL_MAX_LIMIT ((0x7fffffffu / 16))

static netdev_queue *txq_of(kobject *kobj) { return container_of(kobj, netdev_queue, kobj); }

static ssize_t_k bql_set(const char *buf, size_t len, unsigned int *value)
{
    // Both spellings are needed because echo adds a newline and strcmp compares the whole string.
    // sysfs ends the buffer with a null byte, which the string functions here depend on.
    if (!strcmp(buf, "max") || !strcmp(buf, "max\n")) {
        *value = DQL_MAX_LIMIT;
        return (ssize_t_k)len;
    }
    char *end;
    unsigned long v = simple_strtoul(buf, &end, 10);
    // Refuses input without digits, trailing text other than a newline, and values above the
    // limit. The limit is 2147483647 / 16 = 134217727, so 134217727 is accepted and 134217728 is
    // not. On failure *value keeps its old content.
    if (end == buf || (*end && *end != '\n') || v > DQL_MAX_LIMIT)
        return -EINVAL;
    *value = (unsigned int)v;
    return (ssize_t_k)len;
}

// Gives each field a show and store pair working on the dql_ member of the queue. All of them go
// through bql_set, so hold_time has the same upper bound and also accepts "max".
#define BQL_ATTR(field)                                                                                            \
    static ssize_t_k bql_##field##_show(kobject *k, char *buf)                                                     \
    {                                                                                                            \
        return sysfs_emit(buf, "%u\n", txq_of(k)->dql_##field);                                                  \
    }                                                                                                            \
    static ssize_t_k bql_##field##_store(kobject *k, const char *buf, size_t len)                                   \
    {                                                                                                            \
        return bql_set(buf, len, &txq_of(k)->dql_##field);                                                       \
    }
BQL_ATTR(limit)
BQL_ATTR(limit_max)
BQL_ATTR(limit_min)
BQL_ATTR(hold_time)

static queue_attribute rps_cpus_attr = {{"rps_cpus", 0644}, show_zero_mask, store_accept};
static queue_attribute rps_flow_cnt_attr = {{"rps_flow_cnt", 0644}, show_zero, store_accept};
static attribute *rx_queue_attrs[] = {&rps_cpus_attr.attr, &rps_flow_cnt_attr.attr, nullptr};
static const attribute_group rx_queue_group = {nullptr, nullptr, nullptr, rx_queue_attrs, nullptr};
// Attached through the kobject type, so the files appear with the directory when the kobject is
// added and need no separate creation step.
static const attribute_group *rx_queue_groups[] = {&rx_queue_group, nullptr};

static queue_attribute tx_timeout_attr = {{"tx_timeout", 0444}, tx_timeout_show, nullptr};
static queue_attribute tx_maxrate_attr = {{"tx_maxrate", 0644}, tx_maxrate_show, tx_maxrate_store};
// No traffic classes are configured on any queue.
static ssize_t_k traffic_class_show(kobject *, char *) { return -EINVAL; }
static queue_attribute traffic_class_attr = {{"traffic_class", 0444}, traffic_class_show, nullptr};
static queue_attribute xps_cpus_attr = {{"xps_cpus", 0644}, show_zero_mask, store_accept};
static queue_attribute xps_rxqs_attr = {{"xps_rxqs", 0644}, show_zero_mask, store_accept};
static attribute *tx_queue_attrs[] = {&tx_timeout_attr.attr, &tx_maxrate_attr.attr, &traffic_class_attr.attr,
                                      &xps_cpus_attr.attr,   &xps_rxqs_attr.attr,   nullptr};
static const attribute_group tx_queue_group = {nullptr, nullptr, nullptr, tx_queue_attrs, nullptr};

static queue_attribute bql_hold_time_attr = {{"hold_time", 0644}, bql_hold_time_show, bql_hold_time_store};
// No in-flight count is kept, so this file reads 0 and has no store handler.
static queue_attribute bql_inflight_attr = {{"inflight", 0444}, show_zero, nullptr};
static queue_attribute bql_limit_attr = {{"limit", 0644}, bql_limit_show, bql_limit_store};
static queue_attribute bql_limit_max_attr = {{"limit_max", 0644}, bql_limit_max_show, bql_limit_max_store};
static queue_attribute bql_limit_min_attr = {{"limit_min", 0644}, bql_limit_min_show, bql_limit_min_store};
static attribute *bql_attrs[] = {&bql_hold_time_attr.attr, &bql_inflight_attr.attr, &bql_limit_attr.attr,
                                 &bql_limit_max_attr.attr, &bql_limit_min_attr.attr, nullptr};
static const attribute_group bql_group = {"byte_queue_limits", nullptr, nullptr, bql_attrs, nullptr};
// The unnamed group puts its files directly in tx-N, and the named one adds byte_queue_limits
// below it.
static const attribute_group *tx_queue_groups[] = {&tx_queue_group, &bql_group, nullptr};

// Frees nothing, because the kobject is part of a slot in dev->_rx or dev->_tx and does not own
// that memory. It still has to exist, since the kobject code complains about a type without a
// release function.
static void queue_release(kobject *) {}
static const kobject_type_record rx_queue_ktype = {queue_release, &queue_sysfs_ops, rx_queue_groups, nullptr,
                                                   nullptr, nullptr};
static const kobject_type_record tx_queue_ktype = {queue_release, &queue_sysfs_ops, tx_queue_groups, nullptr,
                                                   nullptr, nullptr};

static kobject *queues_kobj(net_device *dev) { return dev->queues_kobj; }

int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num)
{
    // A null parent means the device has no queues directory, for instance because it is in
    // another name space; a change of queue count is then simply accepted.
    kobject *parent = queues_kobj(dev);
    if (!parent)
        return 0;
    int i;
    // One function both grows and shrinks. Going from 2 to 4 adds rx-2 and rx-3 and leaves the
    // lower loop idle; going from 4 to 2 skips this loop with i at 4, and the lower loop removes
    // rx-3 and then rx-2.
    for (i = old_num; i < new_num; i++) {
        netdev_rx_queue *q = &dev->_rx[i];
        // The slot may still hold a kobject from before an earlier shrink, and kobject_init
        // complains about an object that is already initialised.
        memset(&q->kobj, 0, sizeof q->kobj);
        int err = kobject_init_and_add(&q->kobj, &rx_queue_ktype, parent, "rx-%u", (unsigned int)i);
        if (err) {
            // A failed kobject_init_and_add still leaves a reference, which has to be put. The
            // failed entry gets no kobject_del, unlike the complete ones below.
            kobject_put(&q->kobj);
            new_num = old_num;
            // Undoes just this call's additions. Growing from 2 to 5 with a failure at 4 removes
            // rx-3 and rx-2, while rx-0 and rx-1 stay.
            while (--i >= old_num) {
                kobject_del(&dev->_rx[i].kobj);
                kobject_put(&dev->_rx[i].kobj);
            }
            return err;
        }
    }
    // Starts from the highest index, so the directories that remain are numbered from 0 without
    // gaps.
    while (--i >= new_num) {
        kobject_del(&dev->_rx[i].kobj);
        kobject_put(&dev->_rx[i].kobj);
    }
    return 0;
}

int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num)
{
    kobject *parent = queues_kobj(dev);
    if (!parent)
        return 0;
    int i;
    for (i = old_num; i < new_num; i++) {
        netdev_queue *q = &dev->_tx[i];
        memset(&q->kobj, 0, sizeof q->kobj);
        // These defaults are set again each time the directory is made, so a limit_max or
        // hold_time written before the queue was removed does not survive its return.
        q->dql_limit_max = DQL_MAX_LIMIT;
        q->dql_hold_time = 1000;
        int err = kobject_init_and_add(&q->kobj, &tx_queue_ktype, parent, "tx-%u", (unsigned int)i);
        if (err) {
            kobject_put(&q->kobj);
            // Same rollback as for the receive queues: entries from old_num up to the failed one
            // are taken out, and earlier ones are untouched.
            while (--i >= old_num) {
                kobject_del(&dev->_tx[i].kobj);
                kobject_put(&dev->_tx[i].kobj);
            }
            return err;
        }
    }
    // Runs only when shrinking, because after growth i equals new_num and the first decrement
    // already ends it.
    while (--i >= new_num) {
        kobject_del(&dev->_tx[i].kobj);
        kobject_put(&dev->_tx[i].kobj);
    }
    return 0;
}

static void netdev_queue_kobjects_remove(net_device *dev)
{
    kobject *qk = queues_kobj(dev);
    if (!qk)
        return;
    // A new count of 0 removes all queue directories before their parent goes. The old count comes
    // from real_num_rx_queues and real_num_tx_queues, so these must still match the directories
    // that exist.
    net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, 0);
    netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, 0);
    kobject_del(qk);
    kobject_put(qk);
    // Later queue updates find a null parent and return without touching the removed directory.
    dev->queues_kobj = nullptr;
}

// ---------------------------------------------------------------------------
// The class and the device's directory.

static int netdev_uevent(const device *d, kobj_uevent_env *env)
{
    const net_device *dev = container_of(d, net_device, dev);
    // A failure here, such as a full environment buffer, is passed on, and the second key is then
    // not added.
    int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
    if (ret)
        return ret;
    return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Called by the driver core when the last reference to the class device is dropped, which may be
// well after unregistering if a sysfs file was still open.
static void netdev_release(device *d) { netdev_release_memory(to_net_dev(d)); }

// Ties the class to the attribute groups, the uevent keys and the release function; a device gets
// all three through d->class_of.
static class_type_record net_class = {
    "net", nullptr, net_class_groups, netdev_uevent, nullptr, nullptr, netdev_release, nullptr,
};

// Only the initial name space's devices are in sysfs: the class directory
// has one name for each, and other name spaces reuse names (lo first).
int netdev_register_kobject(net_device *dev)
{
    // Returning 0 lets registration go on without sysfs. sysfs_registered stays false, and that is
    // how the rename, unregister and release functions know there is nothing to do here.
    if (!net_class_ready || !net_eq(dev_net(dev), &init_net))
        return 0;
    device *d = &dev->dev;
    device_initialize(d);
    // Class and groups must be in place before device_add, which creates the files from them and
    // sends the add event through netdev_uevent.
    d->class_of = &net_class;
    dev->sysfs_groups[0] = &netstat_group;
    d->groups = dev->sysfs_groups;
    int err = dev_set_name(d, "%s", dev->name);
    if (err)
        return err;
    err = device_add(d);
    if (err)
        return err;
    // The directory sits below the device's own kobject, so the device has to be added first.
    kobject *qk = kobject_create_and_add("queues", &d->kobj);
    if (!qk) {
        device_del(d);
        return -ENOMEM;
    }
    // Stored before the two update calls, which look up their parent here and would quietly do
    // nothing if it were still null.
    dev->queues_kobj = qk;
    err = net_rx_queue_update_kobjects(dev, 0, (int)dev->real_num_rx_queues);
    if (!err)
        err = netdev_queue_update_kobjects(dev, 0, (int)dev->real_num_tx_queues);
    if (err) {
        netdev_queue_kobjects_remove(dev);
        device_del(d);
        return err;
    }
    // Set last, after the device and its queue directories are all in place.
    dev->sysfs_registered = true;
    return 0;
}

void netdev_unregister_kobject(net_device *dev)
{
    if (!dev->sysfs_registered)
        return;
    // The queue directories go before the device directory that contains them. sysfs_registered is
    // left set on purpose, as netdev_sysfs_release still needs it to choose between put_device and
    // a direct free.
    netdev_queue_kobjects_remove(dev);
    // Removes the device from sysfs but keeps the reference from device_initialize, which
    // netdev_sysfs_release drops later.
    device_del(&dev->dev);
}

int netdev_sysfs_rename(net_device *dev)
{
    if (!dev->sysfs_registered)
        return 0;
    // The new name is taken from dev->name, so the caller has to store it there before calling
    // this.
    return kobject_rename(&dev->dev.kobj, dev->name);
}

void netdev_sysfs_release(net_device *dev)
{
    // The class device holds the memory until its last reference goes.
    if (dev->sysfs_registered)
        put_device(&dev->dev);
    else
        netdev_release_memory(dev);
}

void netdev_sysfs_owner_change(net_device *dev) { (void)dev; }

int netdev_kobject_init(void)
{
    int err = class_register(&net_class);
    // On failure the flag stays false, and later devices register without sysfs directories.
    if (!err)
        net_class_ready = true;
    return err;
}
// After the driver core, before the first device.
postcore_initcall(netdev_kobject_init);
