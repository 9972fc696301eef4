// The network device core: the routing lock, the device event chain,
// naming, lookups, allocation, registration and unregistration, and the
// configuration calls (open, close, flags, MTU, address, name, carrier).
#include "dev_internal.h"

#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/softirq.h>
#include <kavro/timer.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/jiffies.h>
#include <kavro/netlink.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/rtnetlink.h>
#include <kavro/sch_generic.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// The sequence of renames: lookups by index retry when a rename ran.
unsigned int devnet_rename_seq;

// ---------------------------------------------------------------------------
// The routing lock, with the devices whose unregistration finishes once it
// is released.

static DEFINE_MUTEX(rtnl_mutex);
static LIST_HEAD(net_todo_list);
static sk_buff *defer_kfree_skb_list;

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
bool lockdep_rtnl_is_held(void) { return mutex_is_locked(&rtnl_mutex); }

void rtnl_kfree_skbs(sk_buff *head, sk_buff *tail)
{
    if (head && tail) {
        tail->next = defer_kfree_skb_list;
        defer_kfree_skb_list = head;
    }
}

void rtnl_unlock(void)
{
    sk_buff *head = defer_kfree_skb_list;
    defer_kfree_skb_list = nullptr;
    LIST_HEAD(todo);
    list_splice_init(&net_todo_list, &todo);
    mutex_unlock(&rtnl_mutex);
    while (head) {
        sk_buff *next = head->next;
        kfree_skb(head);
        head = next;
    }
    if (!list_empty(&todo))
        netdev_run_todo(&todo);
}

// ---------------------------------------------------------------------------
// The device event chain (changed and called under the routing lock).

static notifier_block *netdev_chain;

static const char *const netdev_cmd_names[] = {
    nullptr, "UP", "DOWN", "REBOOT", "CHANGE", "REGISTER", "UNREGISTER", "CHANGEMTU", "CHANGEADDR",
    "PRE_CHANGEADDR", "GOING_DOWN", "CHANGENAME", "FEAT_CHANGE", "BONDING_FAILOVER", "PRE_UP",
    "PRE_TYPE_CHANGE", "POST_TYPE_CHANGE", "POST_INIT", "RELEASE", "NOTIFY_PEERS", "JOIN", "CHANGEUPPER",
    "RESEND_IGMP", "PRECHANGEMTU", "CHANGEINFODATA", "BONDING_INFO", "PRECHANGEUPPER", "CHANGELOWERSTATE",
    "UDP_TUNNEL_PUSH_INFO", "UDP_TUNNEL_DROP_INFO", "CHANGE_TX_QUEUE_LEN", "CVLAN_FILTER_PUSH_INFO",
    "CVLAN_FILTER_DROP_INFO", "SVLAN_FILTER_PUSH_INFO", "SVLAN_FILTER_DROP_INFO", "OFFLOAD_XSTATS_ENABLE",
    "OFFLOAD_XSTATS_DISABLE", "OFFLOAD_XSTATS_REPORT_USED", "OFFLOAD_XSTATS_REPORT_DELTA",
};

const char *netdev_cmd_to_name(netdev_cmd cmd)
{
    if ((unsigned int)cmd < sizeof netdev_cmd_names / sizeof netdev_cmd_names[0] && netdev_cmd_names[cmd])
        return netdev_cmd_names[cmd];
    return "UNKNOWN_NETDEV_EVENT";
}

static int call_netdevice_notifier(notifier_block *nb, unsigned long val, net_device *dev)
{
    netdev_notifier_info info = {dev, nullptr};
    return nb->notifier_call(nb, val, &info);
}

int register_netdevice_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_register(&netdev_chain, nb);
    if (err) {
        rtnl_unlock();
        return err;
    }
    // The new callback hears of the devices already there.
    net *n;
    for_each_net(n) {
        net_device *dev;
        for_each_netdev(n, dev) {
            int r = call_netdevice_notifier(nb, NETDEV_REGISTER, dev);
            err = notifier_to_errno(r);
            if (err)
                goto rollback;
            if (dev->flags & IFF_UP)
                call_netdevice_notifier(nb, NETDEV_UP, dev);
        }
    }
    rtnl_unlock();
    return 0;
rollback:
    notifier_chain_unregister(&netdev_chain, nb);
    rtnl_unlock();
    return err;
}

int unregister_netdevice_notifier(notifier_block *nb)
{
    rtnl_lock();
    int err = notifier_chain_unregister(&netdev_chain, nb);
    if (!err) {
        // It hears the devices go as if they were unregistered.
        net *n;
        for_each_net(n) {
            net_device *dev;
            for_each_netdev(n, dev) {
                if (dev->flags & IFF_UP) {
                    call_netdevice_notifier(nb, NETDEV_GOING_DOWN, dev);
                    call_netdevice_notifier(nb, NETDEV_DOWN, dev);
                }
                call_netdevice_notifier(nb, NETDEV_UNREGISTER, dev);
            }
        }
    }
    rtnl_unlock();
    return err;
}

int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info *info)
{
    ASSERT_RTNL();
    return notifier_call_chain(netdev_chain, val, info);
}

int call_netdevice_notifiers(unsigned long val, net_device *dev)
{
    netdev_notifier_info info = {dev, nullptr};
    return call_netdevice_notifiers_info(val, &info);
}

static int call_netdevice_notifiers_extack(unsigned long val, net_device *dev, netlink_ext_ack *extack)
{
    netdev_notifier_info info = {dev, extack};
    return call_netdevice_notifiers_info(val, &info);
}

// ---------------------------------------------------------------------------
// Names and lookups.

const char *netdev_name(const net_device *dev)
{
    if (!dev->name[0] || strchr(dev->name, '%'))
        return "(unnamed net_device)";
    return dev->name;
}

static unsigned int name_hash(const char *name)
{
    u32 h = 2166136261u;
    for (size_t i = 0; i < IFNAMSIZ && name[i]; i++)
        h = (h ^ (u8)name[i]) * 16777619u;
    return h & (NETDEV_HASHENTRIES - 1);
}

static hlist_head *dev_name_hash(net *n, const char *name) { return &n->dev_name_head[name_hash(name)]; }
static hlist_head *dev_index_hash(net *n, int ifindex)
{
    return &n->dev_index_head[(unsigned int)ifindex & (NETDEV_HASHENTRIES - 1)];
}

bool dev_valid_name(const char *name)
{
    if (*name == '\0')
        return false;
    if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
        return false;
    if (!strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (; *name; name++) {
        if (*name == '/' || *name == ':' || *name == ' ' || (*name >= '\t' && *name <= '\r'))
            return false;
    }
    return true;
}

net_device *__dev_get_by_name(net *n, const char *name)
{
    net_device *dev;
    hlist_for_each_entry(dev, dev_name_hash(n, name), name_hlist) {
        if (!strncmp(dev->name, name, IFNAMSIZ))
            return dev;
    }
    netdev_name_node *alt = netdev_alt_name_lookup(n, name);
    return alt ? alt->dev : nullptr;
}

net_device *dev_get_by_name_rcu(net *n, const char *name) { return __dev_get_by_name(n, name); }

net_device *dev_get_by_name(net *n, const char *name)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(n, name);
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

net_device *__dev_get_by_index(net *n, int ifindex)
{
    net_device *dev;
    hlist_for_each_entry(dev, dev_index_hash(n, ifindex), index_hlist) {
        if (dev->ifindex == ifindex)
            return dev;
    }
    return nullptr;
}

net_device *dev_get_by_index_rcu(net *n, int ifindex) { return __dev_get_by_index(n, ifindex); }

net_device *dev_get_by_index(net *n, int ifindex)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_index_rcu(n, ifindex);
    dev_hold(dev);
    rcu_read_unlock();
    return dev;
}

int netdev_get_name(net *n, char *name, int ifindex)
{
    for (;;) {
        unsigned int seq = __atomic_load_n(&devnet_rename_seq, __ATOMIC_ACQUIRE);
        if (seq & 1)
            continue;
        rcu_read_lock();
        net_device *dev = dev_get_by_index_rcu(n, ifindex);
        if (!dev) {
            rcu_read_unlock();
            return -ENODEV;
        }
        memcpy(name, dev->name, IFNAMSIZ);
        rcu_read_unlock();
        if (__atomic_load_n(&devnet_rename_seq, __ATOMIC_ACQUIRE) == seq)
            return 0;
    }
}

net_device *dev_getbyhwaddr_rcu(net *n, unsigned short type, const char *hwaddr)
{
    net_device *dev;
    for_each_netdev_rcu(n, dev) {
        if (dev->type == type && !memcmp(dev->dev_addr, hwaddr, dev->addr_len))
            return dev;
    }
    return nullptr;
}

net_device *dev_get_by_flags_rcu(net *n, unsigned short flags, unsigned short mask)
{
    net_device *dev;
    for_each_netdev_rcu(n, dev) {
        if (((dev->flags ^ flags) & mask) == 0)
            return dev;
    }
    return nullptr;
}

int dev_new_index(net *n)
{
    int ifindex = (int)n->ifindex;
    for (;;) {
        if (++ifindex <= 0)
            ifindex = 1;
        if (!__dev_get_by_index(n, ifindex)) {
            n->ifindex = (unsigned int)ifindex;
            return ifindex;
        }
    }
}

// Parses `name` under the template `fmt` (one "%d"): the number, or -1 when
// it does not fit or does not print back the same.
static int template_number(const char *fmt, const char *name)
{
    const char *p = strchr(fmt, '%');
    size_t pre = (size_t)(p - fmt);
    if (strncmp(name, fmt, pre))
        return -1;
    const char *digits = name + pre;
    if (*digits < '0' || *digits > '9')
        return -1;
    long v = 0;
    const char *q = digits;
    while (*q >= '0' && *q <= '9' && v < NETDEV_NAME_TEMPLATE_MAX) {
        v = v * 10 + (*q - '0');
        q++;
    }
    if (v >= NETDEV_NAME_TEMPLATE_MAX)
        return -1;
    char buf[IFNAMSIZ];
    snprintf(buf, sizeof buf, fmt, (int)v);
    return strncmp(buf, name, IFNAMSIZ) ? -1 : (int)v;
}

// The lowest free number of the template `fmt` in the name space, written
// into `res`: the number, -EINVAL, -ENFILE or -ENOMEM.
static int __dev_alloc_name(net *n, const char *fmt, char *res)
{
    const char *p = strchr(fmt, '%');
    if (p) {
        if (p[1] != 'd' || strchr(p + 2, '%'))
            return -EINVAL;
        // One page of bits covers the numbers below 32768.
        unsigned long *inuse = (unsigned long *)kzalloc(NETDEV_NAME_TEMPLATE_MAX / 8, GFP_ATOMIC);
        if (!inuse)
            return -ENOMEM;
        const unsigned int bits_per = 8 * sizeof(unsigned long);
        net_device *d;
        for_each_netdev(n, d) {
            int i = template_number(fmt, d->name);
            if (i >= 0)
                inuse[i / bits_per] |= 1UL << (i % bits_per);
            netdev_name_node *alt;
            list_for_each_entry(alt, &d->name_alt, list) {
                i = template_number(fmt, alt->name);
                if (i >= 0)
                    inuse[i / bits_per] |= 1UL << (i % bits_per);
            }
        }
        int i = 0;
        while (i < NETDEV_NAME_TEMPLATE_MAX && (inuse[i / bits_per] >> (i % bits_per) & 1))
            i++;
        kfree(inuse);
        if (i >= NETDEV_NAME_TEMPLATE_MAX)
            return -ENFILE;
        char buf[IFNAMSIZ];
        snprintf(buf, sizeof buf, fmt, i);
        // All numbers used, or the digits do not fit: the name exists.
        if (!__dev_get_by_name(n, buf)) {
            memcpy(res, buf, IFNAMSIZ);
            return i;
        }
        return -ENFILE;
    }
    if (__dev_get_by_name(n, fmt))
        return -EEXIST;
    netdev_name_copy(res, fmt, IFNAMSIZ);
    return 0;
}

static int dev_prep_valid_name(net *n, net_device *dev, const char *want, char *res)
{
    if (!dev_valid_name(want))
        return -EINVAL;
    if (strchr(want, '%'))
        return __dev_alloc_name(n, want, res);
    if (__dev_get_by_name(n, want))
        return -EEXIST;
    if (res != want)
        netdev_name_copy(res, want, IFNAMSIZ);
    (void)dev;
    return 0;
}

int dev_alloc_name(net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    int ret = __dev_alloc_name(dev_net(dev), name, buf);
    if (ret >= 0)
        memcpy(dev->name, buf, IFNAMSIZ);
    return ret;
}

int dev_get_valid_name(net *n, net_device *dev, const char *name)
{
    char buf[IFNAMSIZ];
    int ret = dev_prep_valid_name(n, dev, name, buf);
    if (ret >= 0)
        memcpy(dev->name, buf, IFNAMSIZ);
    return ret < 0 ? ret : 0;
}

static void list_netdevice(net_device *dev)
{
    net *n = dev_net(dev);
    ASSERT_RTNL();
    list_add_tail_rcu(&dev->dev_list, &n->dev_base_head);
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(n, dev->name));
    hlist_add_head_rcu(&dev->index_hlist, dev_index_hash(n, dev->ifindex));
    n->dev_base_seq++;
}

static void unlist_netdevice(net_device *dev)
{
    ASSERT_RTNL();
    list_del_rcu(&dev->dev_list);
    hlist_del_init_rcu(&dev->name_hlist);
    hlist_del_init_rcu(&dev->index_hlist);
    dev_net(dev)->dev_base_seq++;
}

int dev_change_name(net_device *dev, const char *newname)
{
    ASSERT_RTNL();
    net *n = dev_net(dev);
    // A running device may be renamed only when it says so.
    if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_RENAME_OK))
        return -EBUSY;
    if (!strncmp(newname, dev->name, IFNAMSIZ))
        return 0;
    char oldname[IFNAMSIZ];
    memcpy(oldname, dev->name, IFNAMSIZ);
    char buf[IFNAMSIZ];
    int err = dev_prep_valid_name(n, dev, newname, buf);
    if (err < 0)
        return err;
    __atomic_add_fetch(&devnet_rename_seq, 1, __ATOMIC_RELEASE);
    unsigned char old_assign_type = dev->name_assign_type;
    memcpy(dev->name, buf, IFNAMSIZ);
    dev->name_assign_type = NET_NAME_RENAMED;
    err = netdev_sysfs_rename(dev);
    if (err) {
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        __atomic_add_fetch(&devnet_rename_seq, 1, __ATOMIC_RELEASE);
        return err;
    }
    __atomic_add_fetch(&devnet_rename_seq, 1, __ATOMIC_RELEASE);
    printk(KERN_INFO "%s: renamed from %s%s\n", dev->name, oldname, (dev->flags & IFF_UP) ? " (while UP)" : "");
    hlist_del_init_rcu(&dev->name_hlist);
    synchronize_rcu();
    hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(n, dev->name));
    int ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
    if (ret) {
        // A callback refused: the old name comes back (once).
        memcpy(dev->name, oldname, IFNAMSIZ);
        dev->name_assign_type = old_assign_type;
        hlist_del_init_rcu(&dev->name_hlist);
        synchronize_rcu();
        hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(n, dev->name));
        int e = netdev_sysfs_rename(dev);
        if (e)
            printk(KERN_ERR "%s: name change rollback failed: %d\n", dev->name, e);
        notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
        return ret;
    }
    return 0;
}

int dev_set_alias(net_device *dev, const char *alias, size_t len)
{
    if (len >= IFALIASZ)
        return -EINVAL;
    char *old = dev->ifalias;
    char *na = nullptr;
    if (len) {
        na = (char *)kmalloc(len + 1, GFP_KERNEL);
        if (!na)
            return -ENOMEM;
        memcpy(na, alias, len);
        na[len] = 0;
    }
    rcu_assign_pointer(dev->ifalias, na);
    synchronize_rcu();
    kfree(old);
    return (int)len;
}

int dev_get_alias(const net_device *dev, char *name, size_t len)
{
    rcu_read_lock();
    const char *a = rcu_dereference(dev->ifalias);
    int ret = 0;
    if (a)
        ret = snprintf(name, len, "%s", a);
    rcu_read_unlock();
    return ret;
}

// ---------------------------------------------------------------------------
// Allocation.

net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs)
{
    if (strlen(name) >= IFNAMSIZ) {
        printk(KERN_ERR "alloc_netdev: Device name is too long: %s\n", name);
        return nullptr;
    }
    if (txqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero queues\n");
        return nullptr;
    }
    if (rxqs < 1) {
        printk(KERN_ERR "alloc_netdev: Unable to allocate device with zero RX queues\n");
        return nullptr;
    }
    size_t head = (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1);
    net_device *dev = (net_device *)kzalloc(head + (size_t)sizeof_priv, GFP_KERNEL);
    if (!dev)
        return nullptr;
    dev->priv_len = (unsigned int)sizeof_priv;
    dev->_tx = (netdev_queue *)kcalloc(txqs, sizeof(netdev_queue), GFP_KERNEL);
    dev->_rx = (netdev_rx_queue *)kcalloc(rxqs, sizeof(netdev_rx_queue), GFP_KERNEL);
    if (!dev->_tx || !dev->_rx) {
        kfree(dev->_tx);
        kfree(dev->_rx);
        kfree(dev);
        return nullptr;
    }
    dev->num_tx_queues = dev->real_num_tx_queues = txqs;
    dev->num_rx_queues = dev->real_num_rx_queues = rxqs;
    for (unsigned int i = 0; i < txqs; i++) {
        netdev_queue *q = &dev->_tx[i];
        q->dev = dev;
        q->index = i;
        spin_lock_init(&q->_xmit_lock);
        q->xmit_lock_owner = -1;
    }
    for (unsigned int i = 0; i < rxqs; i++) {
        dev->_rx[i].dev = dev;
        dev->_rx[i].index = i;
    }
    INIT_HLIST_NODE(&dev->name_hlist);
    INIT_HLIST_NODE(&dev->index_hlist);
    INIT_LIST_HEAD(&dev->name_alt);
    INIT_LIST_HEAD(&dev->dev_list);
    INIT_LIST_HEAD(&dev->napi_list);
    INIT_LIST_HEAD(&dev->unreg_list);
    INIT_LIST_HEAD(&dev->close_list);
    INIT_LIST_HEAD(&dev->todo_list);
    INIT_LIST_HEAD(&dev->link_watch_list);
    INIT_LIST_HEAD(&dev->uc.list);
    INIT_LIST_HEAD(&dev->mc.list);
    INIT_LIST_HEAD(&dev->dev_addrs.list);
    spin_lock_init(&dev->tx_global_lock);
    spin_lock_init(&dev->addr_list_lock);
    dev->nd_net = &init_net;
    dev->gso_max_size = 65536;
    dev->gso_max_segs = 65535;
    dev->group = 0;
    dev->priv_flags = IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM;
    dev->operstate = IF_OPER_UNKNOWN;
    setup(dev);
    if (!dev->tx_queue_len) {
        dev->priv_flags |= IFF_NO_QUEUE;
        dev->tx_queue_len = 1000; // DEFAULT_TX_QUEUE_LEN
    }
    netdev_name_copy(dev->name, name, IFNAMSIZ);
    dev->name_assign_type = name_assign_type;
    return dev;
}

static void netdev_free_memory(net_device *dev)
{
    kfree(dev->_tx);
    kfree(dev->_rx);
    kfree(dev->ifalias);
    kfree(dev);
}

void free_netdev(net_device *dev)
{
    // Unregistration still running: the last step frees it.
    if (dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        dev->needs_free_netdev = true;
        return;
    }
    napi_context *p, *nx;
    list_for_each_entry_safe(p, nx, &dev->napi_list, dev_list)
        netif_napi_del(p);
    netdev_alt_names_free(dev);
    if (dev->reg_state == NETREG_UNINITIALIZED) {
        netdev_free_memory(dev);
        return;
    }
    dev->reg_state = NETREG_RELEASED;
    // The class device holds the record until its last reference goes.
    netdev_sysfs_release(dev);
}

// The class device's release: the memory goes with it.
void netdev_release_memory(net_device *dev) { netdev_free_memory(dev); }

// ---------------------------------------------------------------------------
// Registration.

int register_netdevice(net_device *dev)
{
    net *n = dev_net(dev);
    ASSERT_RTNL();
    if (dev->reg_state != NETREG_UNINITIALIZED) {
        printk(KERN_ERR "%s: register_netdevice: the device is registered already\n", netdev_name(dev));
        return -EINVAL;
    }
    int ret = dev_get_valid_name(n, dev, dev->name);
    if (ret < 0)
        return ret;
    if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
        ret = dev->netdev_ops->ndo_init(dev);
        if (ret) {
            if (ret > 0)
                ret = -EIO;
            return ret;
        }
    }
    if (!dev->ifindex) {
        dev->ifindex = dev_new_index(n);
    } else if (__dev_get_by_index(n, dev->ifindex)) {
        ret = -EBUSY;
        goto err_uninit;
    }
    dev->wanted_features = dev->features & dev->hw_features;
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_POST_INIT, dev));
    if (ret)
        goto err_uninit;
    ret = netdev_register_kobject(dev);
    if (ret)
        goto err_uninit;
    dev->reg_state = NETREG_REGISTERED;
    // The registration's own reference, dropped when unregistration ends.
    dev_hold(dev);
    dev->state |= 1UL << __LINK_STATE_PRESENT;
    if (!netif_carrier_ok(dev) || netif_dormant(dev) || netif_testing(dev))
        dev->operstate = netif_default_operstate(dev);
    dev_init_scheduler(dev);
    list_netdevice(dev);
    memcpy(dev->perm_addr, dev->dev_addr, dev->addr_len);
    ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_REGISTER, dev));
    if (ret) {
        // A callback refused the device: it goes again at once.
        unregister_netdevice_queue(dev, nullptr);
        return ret;
    }
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    return 0;
err_uninit:
    if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
        dev->netdev_ops->ndo_uninit(dev);
    if (dev->priv_destructor)
        dev->priv_destructor(dev);
    return ret;
}

int register_netdev(net_device *dev)
{
    if (rtnl_lock_killable())
        return -EINTR;
    int err = register_netdevice(dev);
    rtnl_unlock();
    return err;
}

void unregister_netdevice_queue(net_device *dev, list_head *head)
{
    ASSERT_RTNL();
    if (head) {
        list_move_tail(&dev->unreg_list, head);
        return;
    }
    LIST_HEAD(single);
    list_add(&dev->unreg_list, &single);
    unregister_netdevice_many(&single);
}

void unregister_netdevice_many(list_head *head)
{
    ASSERT_RTNL();
    if (list_empty(head))
        return;
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        if (dev->reg_state == NETREG_UNINITIALIZED) {
            printk(KERN_ERR "network todo '%s' but state %d\n", netdev_name(dev), dev->reg_state);
            list_del(&dev->unreg_list);
        }
    }
    // Running devices are closed first, all together.
    LIST_HEAD(close_head);
    list_for_each_entry(dev, head, unreg_list) {
        if (dev->flags & IFF_UP)
            list_add_tail(&dev->close_list, &close_head);
    }
    dev_close_many(&close_head, true);
    list_for_each_entry(dev, head, unreg_list) {
        unlist_netdevice(dev);
        dev->reg_state = NETREG_UNREGISTERING;
    }
    synchronize_rcu();
    list_for_each_entry(dev, head, unreg_list) {
        dev_shutdown(dev);
        call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
        rtmsg_ifinfo(RTM_DELLINK, dev, ~0u, GFP_KERNEL);
        dev_uc_flush(dev);
        dev_mc_flush(dev);
        netdev_alt_names_free(dev);
        if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
            dev->netdev_ops->ndo_uninit(dev);
        netdev_unregister_kobject(dev);
    }
    synchronize_rcu();
    list_for_each_entry_safe(dev, tmp, head, unreg_list) {
        list_del_init(&dev->unreg_list);
        list_add_tail(&dev->todo_list, &net_todo_list);
    }
}

void unregister_netdev(net_device *dev)
{
    rtnl_lock();
    unregister_netdevice(dev);
    rtnl_unlock();
}

// After the routing lock is released: wait for the last users of each
// unregistered device, then finish it.
void netdev_run_todo(list_head *todo)
{
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, todo, todo_list) {
        list_del_init(&dev->todo_list);
        dev_put(dev);
        unsigned long warned = jiffies;
        while (netdev_refcnt_read(dev) > 0) {
            if (time_after(jiffies, warned + netdev_unregister_timeout_secs * HZ)) {
                printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n",
                       dev->name, netdev_refcnt_read(dev));
                warned = jiffies;
            }
            msleep(10);
        }
        dev->reg_state = NETREG_UNREGISTERED;
        if (dev->priv_destructor)
            dev->priv_destructor(dev);
        if (dev->needs_free_netdev)
            free_netdev(dev);
    }
}

// ---------------------------------------------------------------------------
// Opening, closing and flags.

static int __dev_open(net_device *dev, netlink_ext_ack *extack)
{
    const net_device_ops *ops = dev->netdev_ops;
    ASSERT_RTNL();
    if (!netif_device_present(dev))
        return -ENODEV;
    int ret = notifier_to_errno(call_netdevice_notifiers_extack(NETDEV_PRE_UP, dev, extack));
    if (ret)
        return ret;
    __atomic_or_fetch(&dev->state, 1UL << __LINK_STATE_START, __ATOMIC_SEQ_CST);
    if (ops && ops->ndo_validate_addr)
        ret = ops->ndo_validate_addr(dev);
    if (!ret && ops && ops->ndo_open)
        ret = ops->ndo_open(dev);
    if (ret) {
        __atomic_and_fetch(&dev->state, ~(1UL << __LINK_STATE_START), __ATOMIC_SEQ_CST);
        return ret;
    }
    dev->flags |= IFF_UP;
    dev_set_rx_mode(dev);
    dev_activate(dev);
    return 0;
}

int dev_open(net_device *dev, netlink_ext_ack *extack)
{
    if (dev->flags & IFF_UP)
        return 0;
    int ret = __dev_open(dev, extack);
    if (ret < 0)
        return ret;
    rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
    call_netdevice_notifiers(NETDEV_UP, dev);
    return ret;
}

static void __dev_close_many(list_head *head)
{
    net_device *dev;
    ASSERT_RTNL();
    list_for_each_entry(dev, head, close_list) {
        call_netdevice_notifiers(NETDEV_GOING_DOWN, dev);
        __atomic_and_fetch(&dev->state, ~(1UL << __LINK_STATE_START), __ATOMIC_SEQ_CST);
    }
    dev_deactivate_many(head);
    list_for_each_entry(dev, head, close_list) {
        const net_device_ops *ops = dev->netdev_ops;
        if (ops && ops->ndo_stop)
            ops->ndo_stop(dev);
        dev->flags &= ~IFF_UP;
    }
}

void dev_close_many(list_head *head, bool unlink)
{
    net_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        if (!(dev->flags & IFF_UP))
            list_del_init(&dev->close_list);
    }
    __dev_close_many(head);
    list_for_each_entry_safe(dev, tmp, head, close_list) {
        rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING, GFP_KERNEL);
        call_netdevice_notifiers(NETDEV_DOWN, dev);
        if (unlink)
            list_del_init(&dev->close_list);
    }
}

void dev_close(net_device *dev)
{
    if (dev->flags & IFF_UP) {
        LIST_HEAD(single);
        list_add(&dev->close_list, &single);
        dev_close_many(&single, true);
    }
}

unsigned int dev_get_flags(const net_device *dev)
{
    unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
                         (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
    if (netif_running(dev)) {
        if (netif_oper_up(dev))
            flags |= IFF_RUNNING;
        if (netif_carrier_ok(dev))
            flags |= IFF_LOWER_UP;
        if (netif_dormant(dev))
            flags |= IFF_DORMANT;
    }
    return flags;
}

static int __dev_set_promiscuity(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    dev->flags |= IFF_PROMISC;
    dev->promiscuity += (unsigned int)inc;
    if (dev->promiscuity == 0) {
        // Overflow back to zero: the increment is refused.
        if (inc < 0) {
            dev->flags &= ~IFF_PROMISC;
        } else {
            dev->promiscuity -= (unsigned int)inc;
            printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed. promiscuity feature of "
                                "device might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags != old_flags) {
        printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name,
               (dev->flags & IFF_PROMISC) ? "entered" : "left");
        if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_PROMISC);
        if (notify)
            __dev_notify_flags(dev, old_flags, IFF_PROMISC);
    }
    return 0;
}

int dev_set_promiscuity(net_device *dev, int inc)
{
    unsigned int old_flags = dev->flags;
    int err = __dev_set_promiscuity(dev, inc, true);
    if (err < 0)
        return err;
    if (dev->flags != old_flags)
        dev_set_rx_mode(dev);
    return err;
}

static int __dev_set_allmulti(net_device *dev, int inc, bool notify)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    ASSERT_RTNL();
    dev->flags |= IFF_ALLMULTI;
    dev->allmulti += (unsigned int)inc;
    if (dev->allmulti == 0) {
        if (inc < 0) {
            dev->flags &= ~IFF_ALLMULTI;
        } else {
            dev->allmulti -= (unsigned int)inc;
            printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed. allmulti feature of device "
                                "might be broken.\n",
                   dev->name);
            return -EOVERFLOW;
        }
    }
    if (dev->flags ^ old_flags) {
        if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_ALLMULTI);
        dev_set_rx_mode(dev);
        if (notify)
            __dev_notify_flags(dev, old_flags, dev->gflags ^ old_gflags);
    }
    return 0;
}

int dev_set_allmulti(net_device *dev, int inc) { return __dev_set_allmulti(dev, inc, true); }

int __dev_change_flags(net_device *dev, unsigned int flags, netlink_ext_ack *extack)
{
    unsigned int old_flags = dev->flags;
    ASSERT_RTNL();
    // Only these flags are the caller's to set; the others stay.
    dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST | IFF_PORTSEL |
                           IFF_AUTOMEDIA)) |
                 (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
    if ((old_flags ^ flags) & IFF_MULTICAST) {
        if (dev->netdev_ops && dev->netdev_ops->ndo_change_rx_flags)
            dev->netdev_ops->ndo_change_rx_flags(dev, IFF_MULTICAST);
    }
    dev_set_rx_mode(dev);
    int ret = 0;
    if ((old_flags ^ flags) & IFF_UP) {
        if (old_flags & IFF_UP)
            dev_close(dev);
        else
            ret = __dev_open(dev, extack);
    }
    if ((flags ^ dev->gflags) & IFF_PROMISC) {
        int inc = (flags & IFF_PROMISC) ? 1 : -1;
        unsigned int old = dev->flags;
        dev->gflags ^= IFF_PROMISC;
        if (__dev_set_promiscuity(dev, inc, false) >= 0 && dev->flags != old)
            dev_set_rx_mode(dev);
    }
    if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
        int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
        dev->gflags ^= IFF_ALLMULTI;
        __dev_set_allmulti(dev, inc, false);
    }
    return ret;
}

void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges)
{
    unsigned int changes = dev->flags ^ old_flags;
    if (gchanges)
        rtmsg_ifinfo(RTM_NEWLINK, dev, gchanges, GFP_ATOMIC);
    if (changes & IFF_UP) {
        if (dev->flags & IFF_UP)
            call_netdevice_notifiers(NETDEV_UP, dev);
        else
            call_netdevice_notifiers(NETDEV_DOWN, dev);
    }
    if ((dev->flags & IFF_UP) && (changes & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_VOLATILE))) {
        netdev_notifier_change_info info = {{dev, nullptr}, changes};
        call_netdevice_notifiers_info(NETDEV_CHANGE, &info.info);
    }
}

int dev_change_flags(net_device *dev, unsigned int flags, netlink_ext_ack *extack)
{
    unsigned int old_flags = dev->flags, old_gflags = dev->gflags;
    int ret = __dev_change_flags(dev, flags, extack);
    if (ret < 0)
        return ret;
    unsigned int changes = (old_flags ^ dev->flags) | (old_gflags ^ dev->gflags);
    __dev_notify_flags(dev, old_flags, changes);
    return ret;
}

// ---------------------------------------------------------------------------
// MTU, queue length, group, address, carrier.

int __dev_set_mtu(net_device *dev, int new_mtu)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_change_mtu)
        return ops->ndo_change_mtu(dev, new_mtu);
    __atomic_store_n(&dev->mtu, (unsigned int)new_mtu, __ATOMIC_RELAXED);
    return 0;
}

int dev_validate_mtu(net_device *dev, int new_mtu, netlink_ext_ack *extack)
{
    if (new_mtu < 0 || new_mtu < (int)dev->min_mtu) {
        NL_SET_ERR_MSG(extack, "mtu less than device minimum");
        return -EINVAL;
    }
    if (dev->max_mtu > 0 && (unsigned int)new_mtu > dev->max_mtu) {
        NL_SET_ERR_MSG(extack, "mtu greater than device maximum");
        return -EINVAL;
    }
    return 0;
}

int dev_set_mtu_ext(net_device *dev, int new_mtu, netlink_ext_ack *extack)
{
    if (new_mtu == (int)dev->mtu)
        return 0;
    int err = dev_validate_mtu(dev, new_mtu, extack);
    if (err)
        return err;
    if (!netif_device_present(dev))
        return -ENODEV;
    netdev_notifier_info_ext pre = {{dev, extack}, {(u32)new_mtu}};
    err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRECHANGEMTU, &pre.info));
    if (err)
        return err;
    unsigned int orig_mtu = dev->mtu;
    err = __dev_set_mtu(dev, new_mtu);
    if (!err) {
        netdev_notifier_info_ext info = {{dev, nullptr}, {orig_mtu}};
        err = notifier_to_errno(call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &info.info));
        if (err) {
            // A callback refused: the old MTU comes back.
            __dev_set_mtu(dev, (int)orig_mtu);
            netdev_notifier_info_ext back = {{dev, nullptr}, {(u32)new_mtu}};
            call_netdevice_notifiers_info(NETDEV_CHANGEMTU, &back.info);
        }
    }
    return err;
}

int dev_set_mtu(net_device *dev, int new_mtu) { return dev_set_mtu_ext(dev, new_mtu, nullptr); }

int dev_change_tx_queue_len(net_device *dev, unsigned long new_len)
{
    unsigned int orig_len = dev->tx_queue_len;
    if (new_len != (unsigned int)new_len)
        return -ERANGE;
    if (new_len == orig_len)
        return 0;
    dev->tx_queue_len = (unsigned int)new_len;
    int res = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGE_TX_QUEUE_LEN, dev));
    if (!res)
        res = dev_qdisc_change_tx_queue_len(dev);
    if (res) {
        printk(KERN_ERR "%s: refused to change device tx_queue_len\n", dev->name);
        dev->tx_queue_len = orig_len;
        return res;
    }
    return 0;
}

void dev_set_group(net_device *dev, int new_group) { dev->group = new_group; }

int dev_pre_changeaddr_notify(net_device *dev, const char *addr, netlink_ext_ack *extack)
{
    netdev_notifier_pre_changeaddr_info info = {{dev, extack}, (const unsigned char *)addr};
    return notifier_to_errno(call_netdevice_notifiers_info(NETDEV_PRE_CHANGEADDR, &info.info));
}

int dev_set_mac_address(net_device *dev, void *p, netlink_ext_ack *extack)
{
    const net_device_ops *ops = dev->netdev_ops;
    sockaddr_k *sa = (sockaddr_k *)p;
    if (!ops || !ops->ndo_set_mac_address)
        return -EOPNOTSUPP;
    if (sa->sa_family != dev->type)
        return -EINVAL;
    if (!netif_device_present(dev))
        return -ENODEV;
    int err = dev_pre_changeaddr_notify(dev, sa->sa_data, extack);
    if (err)
        return err;
    err = ops->ndo_set_mac_address(dev, sa);
    if (err)
        return err;
    dev->addr_assign_type = NET_ADDR_SET;
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return 0;
}

int dev_change_carrier(net_device *dev, bool new_carrier)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_change_carrier)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_change_carrier(dev, new_carrier);
}

int dev_change_proto_down(net_device *dev, bool proto_down)
{
    if (!netif_device_present(dev))
        return -ENODEV;
    if (proto_down)
        netif_carrier_off(dev);
    else
        netif_carrier_on(dev);
    dev->proto_down = proto_down;
    return 0;
}

int dev_get_phys_port_id(net_device *dev, void *ppid)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_get_phys_port_id)
        return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_id(dev, ppid);
}

int dev_get_port_parent_id(net_device *dev, void *ppid, bool recurse)
{
    (void)recurse;
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_get_port_parent_id)
        return -EOPNOTSUPP;
    return ops->ndo_get_port_parent_id(dev, ppid);
}

int dev_get_phys_port_name(net_device *dev, char *name, size_t len)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_get_phys_port_name)
        return -EOPNOTSUPP;
    return ops->ndo_get_phys_port_name(dev, name, len);
}

int dev_get_iflink(const net_device *dev)
{
    if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
        return dev->netdev_ops->ndo_get_iflink(dev);
    return dev->ifindex;
}

void __dev_set_rx_mode(net_device *dev)
{
    if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
        return;
    if (dev->netdev_ops && dev->netdev_ops->ndo_set_rx_mode)
        dev->netdev_ops->ndo_set_rx_mode(dev);
}

void dev_set_rx_mode(net_device *dev)
{
    netif_addr_lock_bh(dev);
    __dev_set_rx_mode(dev);
    netif_addr_unlock_bh(dev);
}

unsigned char netif_default_operstate(const net_device *dev)
{
    if (netif_testing(dev))
        return IF_OPER_TESTING;
    if (!netif_carrier_ok(dev))
        return dev_get_iflink(dev) == dev->ifindex ? IF_OPER_DOWN : IF_OPER_LOWERLAYERDOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

void netif_set_operstate(net_device *dev)
{
    unsigned char operstate = netif_default_operstate(dev);
    if (operstate == IF_OPER_UP && dev->link_mode == IF_LINK_MODE_DORMANT)
        operstate = IF_OPER_DORMANT;
    if (operstate == IF_OPER_UP && dev->link_mode == IF_LINK_MODE_TESTING)
        operstate = IF_OPER_TESTING;
    __atomic_store_n(&dev->operstate, operstate, __ATOMIC_RELAXED);
}

void netif_carrier_on(net_device *dev)
{
    if (__atomic_fetch_and(&dev->state, ~(1UL << __LINK_STATE_NOCARRIER), __ATOMIC_SEQ_CST) &
        (1UL << __LINK_STATE_NOCARRIER)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        __atomic_add_fetch(&dev->carrier_up_count, 1, __ATOMIC_RELAXED);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(net_device *dev)
{
    if (!(__atomic_fetch_or(&dev->state, 1UL << __LINK_STATE_NOCARRIER, __ATOMIC_SEQ_CST) &
          (1UL << __LINK_STATE_NOCARRIER))) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        __atomic_add_fetch(&dev->carrier_down_count, 1, __ATOMIC_RELAXED);
        linkwatch_fire_event(dev);
    }
}

static void netif_state_bit(net_device *dev, int bit, bool on)
{
    unsigned long old = on ? __atomic_fetch_or(&dev->state, 1UL << bit, __ATOMIC_SEQ_CST)
                           : __atomic_fetch_and(&dev->state, ~(1UL << bit), __ATOMIC_SEQ_CST);
    if (((old >> bit) & 1) != (unsigned long)on)
        linkwatch_fire_event(dev);
}

void netif_dormant_on(net_device *dev) { netif_state_bit(dev, __LINK_STATE_DORMANT, true); }
void netif_dormant_off(net_device *dev) { netif_state_bit(dev, __LINK_STATE_DORMANT, false); }
void netif_testing_on(net_device *dev) { netif_state_bit(dev, __LINK_STATE_TESTING, true); }
void netif_testing_off(net_device *dev) { netif_state_bit(dev, __LINK_STATE_TESTING, false); }

void netif_device_detach(net_device *dev)
{
    if ((__atomic_fetch_and(&dev->state, ~(1UL << __LINK_STATE_PRESENT), __ATOMIC_SEQ_CST) &
         (1UL << __LINK_STATE_PRESENT)) &&
        netif_running(dev))
        netif_tx_stop_all_queues(dev);
}

void netif_device_attach(net_device *dev)
{
    if (!(__atomic_fetch_or(&dev->state, 1UL << __LINK_STATE_PRESENT, __ATOMIC_SEQ_CST) &
          (1UL << __LINK_STATE_PRESENT)) &&
        netif_running(dev)) {
        netif_tx_wake_all_queues(dev);
        netdev_watchdog_up(dev);
    }
}

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    unsigned int old = dev->real_num_tx_queues;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = netdev_queue_update_kobjects(dev, (int)old, (int)txq);
        if (rc)
            return rc;
        dev_qdisc_change_real_num_tx(dev, txq);
    }
    dev->real_num_tx_queues = txq;
    return 0;
}

int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (ops && ops->ndo_get_stats64) {
        memset(storage, 0, sizeof *storage);
        ops->ndo_get_stats64(dev, storage);
    } else if (ops && ops->ndo_get_stats) {
        *storage = *ops->ndo_get_stats(dev);
    } else {
        *storage = dev->stats;
    }
    storage->rx_dropped += __atomic_load_n(&dev->rx_dropped, __ATOMIC_RELAXED);
    storage->tx_dropped += __atomic_load_n(&dev->tx_dropped, __ATOMIC_RELAXED);
    storage->rx_nohandler += __atomic_load_n(&dev->rx_nohandler, __ATOMIC_RELAXED);
    unsigned long runts = __atomic_load_n(&dev->rx_length_errors, __ATOMIC_RELAXED);
    storage->rx_length_errors += runts;
    storage->rx_errors += runts;
    return storage;
}

// Moving a device between name spaces.
int dev_change_net_namespace(net_device *dev, net *n, const char *pat)
{
    ASSERT_RTNL();
    if (dev->features & NETIF_F_NETNS_LOCAL)
        return -EINVAL;
    if (dev->reg_state != NETREG_REGISTERED)
        return -EINVAL;
    if (net_eq(dev_net(dev), n))
        return 0;
    // The name must be free there, or the pattern gives a free one.
    char newname[IFNAMSIZ];
    memcpy(newname, dev->name, IFNAMSIZ);
    if (__dev_get_by_name(n, dev->name)) {
        if (!pat)
            return -EEXIST;
        int err = __dev_alloc_name(n, pat, newname);
        if (err < 0)
            return err;
    }
    int new_ifindex = __dev_get_by_index(n, dev->ifindex) ? 0 : dev->ifindex;
    dev_close(dev);
    unlist_netdevice(dev);
    synchronize_rcu();
    call_netdevice_notifiers(NETDEV_UNREGISTER, dev);
    rtmsg_ifinfo(RTM_DELLINK, dev, ~0u, GFP_KERNEL);
    dev_uc_flush(dev);
    dev_mc_flush(dev);
    dev_net_set(dev, n);
    memcpy(dev->name, newname, IFNAMSIZ);
    dev->ifindex = new_ifindex ? new_ifindex : dev_new_index(n);
    netdev_sysfs_owner_change(dev);
    list_netdevice(dev);
    call_netdevice_notifiers(NETDEV_REGISTER, dev);
    rtmsg_ifinfo(RTM_NEWLINK, dev, ~0u, GFP_KERNEL);
    synchronize_rcu();
    return 0;
}

// ---------------------------------------------------------------------------
// Alternative names.

netdev_name_node *netdev_alt_name_lookup(net *n, const char *name)
{
    net_device *dev;
    for_each_netdev(n, dev) {
        netdev_name_node *alt;
        list_for_each_entry(alt, &dev->name_alt, list) {
            if (!strncmp(alt->name, name, ALTIFNAMSIZ))
                return alt;
        }
    }
    return nullptr;
}

int netdev_name_node_alt_create(net_device *dev, const char *name)
{
    net *n = dev_net(dev);
    if (strnlen(name, ALTIFNAMSIZ) >= ALTIFNAMSIZ || !*name)
        return -EINVAL;
    if (__dev_get_by_name(n, name))
        return -EEXIST;
    netdev_name_node *alt = (netdev_name_node *)kzalloc(sizeof *alt, GFP_KERNEL);
    if (!alt)
        return -ENOMEM;
    alt->dev = dev;
    netdev_name_copy(alt->name, name, ALTIFNAMSIZ);
    list_add_tail(&alt->list, &dev->name_alt);
    return 0;
}

int netdev_name_node_alt_destroy(net_device *dev, const char *name)
{
    netdev_name_node *alt;
    list_for_each_entry(alt, &dev->name_alt, list) {
        if (!strncmp(alt->name, name, ALTIFNAMSIZ)) {
            list_del(&alt->list);
            synchronize_rcu();
            kfree(alt);
            return 0;
        }
    }
    return -ENOENT;
}

void netdev_alt_names_free(net_device *dev)
{
    netdev_name_node *alt, *tmp;
    list_for_each_entry_safe(alt, tmp, &dev->name_alt, list) {
        list_del(&alt->list);
        kfree(alt);
    }
}

// The rate limit of network messages (net.core.message_cost, message_burst).
ratelimit_state net_ratelimit_state = RATELIMIT_STATE_INIT(5 * HZ, 10);

int net_ratelimit(void) { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

// ---------------------------------------------------------------------------
// Start-up: the name spaces, the per-CPU state and the softirqs.

void net_tx_action(softirq_action *);
int dev_ioctl_init(void);
static bool net_dev_ready;

// A dying name space: devices bound to it go with it, the others move
// back to the initial name space (under a "dev%d" name when theirs is taken).
static void default_device_exit(net *n)
{
    if (n == &init_net)
        return;
    rtnl_lock();
    LIST_HEAD(kill);
    net_device *dev, *aux;
    for_each_netdev_safe(n, dev, aux) {
        if (dev == n->loopback_dev)
            continue;
        if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->rtnl_link_ops) {
            unregister_netdevice_queue(dev, &kill);
            continue;
        }
        int err = dev_change_net_namespace(dev, &init_net, "dev%d");
        if (err) {
            printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
            unregister_netdevice_queue(dev, &kill);
        }
    }
    unregister_netdevice_many(&kill);
    rtnl_unlock();
}

static pernet_ops_record default_device_ops = {
    .exit = default_device_exit,
};

int net_dev_init(void)
{
    if (net_dev_ready)
        return 0;
    net_dev_ready = true;
    net_ns_init();
    net_dev_rx_init();
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    register_pernet_device(&default_device_ops);
    dev_ioctl_init();
    return 0;
}
subsys_initcall(net_dev_init);
