// Network devices: the device record, its operation tables, registration
// and naming, the per-CPU receive machinery (NAPI, the backlog, packet
// handlers), transmission, the device event chain and the routing lock.
#pragma once

#include <kavro/byteorder.h>
#include <kavro/device.h>
#include <kavro/hrtimer.h>
#include <kavro/list.h>
#include <kavro/net_namespace.h>
#include <kavro/notifier.h>
#include <kavro/skbuff.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/types.h>
#include <uapi/kavro/if.h>
#include <uapi/kavro/if_arp.h>
#include <uapi/kavro/if_ether.h>

struct net_device;
struct napi_context;
struct Qdisc;
struct ethtool_ops;
struct rtnl_link_ops;
struct task_struct;
struct seq_file;
struct netlink_ext_ack;

#define MAX_ADDR_LEN 32
#define NETDEV_NAME_TEMPLATE_MAX 32768 // dev_alloc_name numbers stay below
#define GRO_HASH_BUCKETS 8
#define NAPI_POLL_WEIGHT 64
#define XMIT_RECURSION_LIMIT 8

typedef u64 netdev_features_t;
// Feature bits the core looks at.
#define NETIF_F_SG (1ULL << 0)
#define NETIF_F_IP_CSUM (1ULL << 1)
#define NETIF_F_HW_CSUM (1ULL << 3)
#define NETIF_F_HIGHDMA (1ULL << 5)
#define NETIF_F_FRAGLIST (1ULL << 6)
#define NETIF_F_HW_VLAN_CTAG_TX (1ULL << 7)
#define NETIF_F_LLTX (1ULL << 12)  // lockless transmit
#define NETIF_F_NETNS_LOCAL (1ULL << 13)
#define NETIF_F_GRO (1ULL << 14)
#define NETIF_F_LRO (1ULL << 15)
#define NETIF_F_TSO (1ULL << 16)
#define NETIF_F_GSO_ROBUST (1ULL << 17)
#define NETIF_F_TSO6 (1ULL << 19)
#define NETIF_F_RXCSUM (1ULL << 32)
#define NETIF_F_LOOPBACK (1ULL << 37)
#define NETIF_F_RXALL (1ULL << 40)

// Transmit results of drivers and the queueing layer.
typedef int netdev_tx_t;
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
static inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

// Receive results.
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

// The device state word.
enum netdev_state_t {
    __LINK_STATE_START = 0, // running (opened)
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
    __LINK_STATE_TESTING = 5,
};

// Private flags.
#define IFF_802_1Q_VLAN (1U << 0)
#define IFF_EBRIDGE (1U << 1)
#define IFF_BONDING (1U << 2)
#define IFF_ISATAP (1U << 3)
#define IFF_WAN_HDLC (1U << 4)
#define IFF_XMIT_DST_RELEASE (1U << 5) // release the route before transmit
#define IFF_DONT_BRIDGE (1U << 6)
#define IFF_DISABLE_NETPOLL (1U << 7)
#define IFF_MACVLAN_PORT (1U << 8)
#define IFF_BRIDGE_PORT (1U << 9)
#define IFF_OVS_DATAPATH (1U << 10)
#define IFF_TX_SKB_SHARING (1U << 11) // transmit buffers may be shared
#define IFF_UNICAST_FLT (1U << 12)
#define IFF_TEAM_PORT (1U << 13)
#define IFF_SUPP_NOFCS (1U << 14)
#define IFF_LIVE_ADDR_CHANGE (1U << 15) // the address may change while running
#define IFF_MACVLAN (1U << 16)
#define IFF_XMIT_DST_RELEASE_PERM (1U << 17)
#define IFF_L3MDEV_MASTER (1U << 18)
#define IFF_NO_QUEUE (1U << 19) // no queueing discipline of its own
#define IFF_OPENVSWITCH (1U << 20)
#define IFF_L3MDEV_SLAVE (1U << 21)
#define IFF_TEAM (1U << 22)
#define IFF_RXFH_CONFIGURED (1U << 23)
#define IFF_PHONY_HEADROOM (1U << 24)
#define IFF_MACSEC (1U << 25)
#define IFF_NO_RX_HANDLER (1U << 26)
#define IFF_FAILOVER (1U << 27)
#define IFF_FAILOVER_SLAVE (1U << 28)
#define IFF_L3MDEV_RX_HANDLER (1U << 29)
#define IFF_LIVE_RENAME_OK (1U << 30)
#define IFF_TX_SKB_NO_LINEAR (1U << 31)

// How the name and the address were given (sysfs name_assign_type,
// addr_assign_type).
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

// Registration states.
enum {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
    NETREG_RELEASED,
    NETREG_DUMMY,
};

// The 24 counters of a device, in the order of the statistics group and
// the routing-netlink record.
struct rtnl_link_stats64 {
    u64 rx_packets;
    u64 tx_packets;
    u64 rx_bytes;
    u64 tx_bytes;
    u64 rx_errors;
    u64 tx_errors;
    u64 rx_dropped;
    u64 tx_dropped;
    u64 multicast;
    u64 collisions;
    u64 rx_length_errors;
    u64 rx_over_errors;
    u64 rx_crc_errors;
    u64 rx_frame_errors;
    u64 rx_fifo_errors;
    u64 rx_missed_errors;
    u64 tx_aborted_errors;
    u64 tx_carrier_errors;
    u64 tx_fifo_errors;
    u64 tx_heartbeat_errors;
    u64 tx_window_errors;
    u64 rx_compressed;
    u64 tx_compressed;
    u64 rx_nohandler;
};
static_assert(sizeof(rtnl_link_stats64) == 24 * 8, "24 counters");
// The counters a driver keeps in the device record itself (same order).
using net_device_stats = rtnl_link_stats64;

// One hardware address of a device's unicast or multicast list.
struct netdev_hw_addr {
    list_head list;
    u8 addr[MAX_ADDR_LEN];
    u8 type;
    bool global_use;
    int refcount;
    int synced;
};
struct netdev_hw_addr_list {
    list_head list;
    int count;
};
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_UNICAST 3
#define NETDEV_HW_ADDR_T_MULTICAST 4

// Transmit queue state bits.
enum {
    __QUEUE_STATE_DRV_XOFF = 0,   // stopped by the driver
    __QUEUE_STATE_STACK_XOFF = 1, // stopped by the stack
    __QUEUE_STATE_FROZEN = 2,
};

struct netdev_queue {
    net_device *dev;
    Qdisc *qdisc;       // the current discipline (RCU)
    Qdisc *qdisc_sleeping; // the configured one, kept while deactivated
    kobject kobj;
    unsigned long tx_maxrate;
    unsigned long trans_timeout;
    spinlock_t _xmit_lock;
    int xmit_lock_owner; // -1 when free
    unsigned long trans_start;
    unsigned long state;
    unsigned int index;
    // Byte queue limits as the queue's sysfs directory shows them.
    unsigned int dql_limit;
    unsigned int dql_limit_max;
    unsigned int dql_limit_min;
    unsigned int dql_hold_time; // milliseconds
};

struct netdev_rx_queue {
    net_device *dev;
    kobject kobj;
    unsigned int index;
};

// Link-layer header operations.
struct header_ops {
    int (*create)(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr, const void *saddr,
                  unsigned int len);
    int (*parse)(const sk_buff *skb, unsigned char *haddr);
    int (*cache)(const void *neigh, void *hh, u16 type);
    void (*cache_update)(void *hh, const net_device *dev, const unsigned char *haddr);
    bool (*validate)(const char *ll_header, unsigned int len);
    u16 (*parse_protocol)(const sk_buff *skb);
};

struct ifla_vf_info;
struct netdev_bpf;

// The driver's operations.
struct net_device_ops {
    int (*ndo_init)(net_device *dev);
    void (*ndo_uninit)(net_device *dev);
    int (*ndo_open)(net_device *dev);
    int (*ndo_stop)(net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(sk_buff *skb, net_device *dev);
    netdev_features_t (*ndo_features_check)(sk_buff *skb, net_device *dev, netdev_features_t features);
    u16 (*ndo_select_queue)(net_device *dev, sk_buff *skb, net_device *sb_dev);
    void (*ndo_change_rx_flags)(net_device *dev, int flags);
    void (*ndo_set_rx_mode)(net_device *dev);
    int (*ndo_set_mac_address)(net_device *dev, void *addr); // a sockaddr_k
    int (*ndo_validate_addr)(net_device *dev);
    int (*ndo_do_ioctl)(net_device *dev, ifreq *ifr, int cmd);
    int (*ndo_eth_ioctl)(net_device *dev, ifreq *ifr, int cmd);
    int (*ndo_siocbond)(net_device *dev, ifreq *ifr, int cmd);
    int (*ndo_siocwandev)(net_device *dev, void *ifs);
    int (*ndo_siocdevprivate)(net_device *dev, ifreq *ifr, void *data, int cmd);
    int (*ndo_set_config)(net_device *dev, ifmap *map);
    int (*ndo_change_mtu)(net_device *dev, int new_mtu);
    void (*ndo_tx_timeout)(net_device *dev, unsigned int txqueue);
    void (*ndo_get_stats64)(net_device *dev, rtnl_link_stats64 *storage);
    net_device_stats *(*ndo_get_stats)(net_device *dev);
    int (*ndo_setup_tc)(net_device *dev, int type, void *type_data);
    netdev_features_t (*ndo_fix_features)(net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(net_device *dev, netdev_features_t features);
    int (*ndo_change_carrier)(net_device *dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(net_device *dev, void *ppid);
    int (*ndo_get_port_parent_id)(net_device *dev, void *ppid);
    int (*ndo_get_phys_port_name)(net_device *dev, char *name, size_t len);
    int (*ndo_get_iflink)(const net_device *dev);
    int (*ndo_change_proto_down)(net_device *dev, bool proto_down);
    int (*ndo_set_tx_maxrate)(net_device *dev, int queue_index, u32 maxrate);
    int (*ndo_bpf)(net_device *dev, netdev_bpf *bpf);
};

// Receive handler of a device (bridges): its verdicts.
enum rx_handler_result {
    RX_HANDLER_CONSUMED,
    RX_HANDLER_ANOTHER,
    RX_HANDLER_EXACT,
    RX_HANDLER_PASS,
};
typedef rx_handler_result rx_handler_func_t(sk_buff **pskb);

struct net_device {
    char name[IFNAMSIZ];
    hlist_node name_hlist; // in the name space's name hash
    list_head name_alt;    // alternative names (netdev_name_node)
    char *ifalias;         // null or a string of at most IFALIASZ - 1
    u32 mem_end;
    u32 mem_start;
    u32 base_addr;
    unsigned long state;
    list_head dev_list;   // in the name space's device list
    list_head napi_list;  // the device's NAPIs
    list_head unreg_list;
    list_head close_list;
    list_head todo_list;
    list_head link_watch_list;
    hlist_node index_hlist;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    int ifindex;
    int group;
    unsigned int flags;      // IFF_*
    unsigned int priv_flags; // IFF_* private
    unsigned short gflags;
    unsigned int mtu;
    unsigned int min_mtu;
    unsigned int max_mtu;
    unsigned short type; // ARPHRD_*
    unsigned short hard_header_len;
    unsigned char min_header_len;
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    unsigned char operstate; // IF_OPER_*
    unsigned char link_mode; // IF_LINK_MODE_*
    unsigned char if_port;
    unsigned char dma;
    unsigned char irq;
    unsigned char addr_assign_type;
    unsigned char name_assign_type;
    unsigned char addr_len;
    unsigned short dev_id;
    unsigned short dev_port;
    bool proto_down;
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char dev_addr[MAX_ADDR_LEN];
    unsigned char broadcast[MAX_ADDR_LEN];
    u16 local_addr_mask[3]; // bits of the address that may differ and still be "ours"
    netdev_hw_addr_list uc;
    netdev_hw_addr_list mc;
    netdev_hw_addr_list dev_addrs;
    spinlock_t addr_list_lock; // the address lists
    int uc_promisc;
    unsigned int promiscuity;
    unsigned int allmulti;
    // Transmit.
    netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    Qdisc *qdisc; // the root discipline
    unsigned int tx_queue_len;
    spinlock_t tx_global_lock;
    netdev_queue *ingress_queue;
    void *miniq_egress;  // egress classification (traffic control)
    void *miniq_ingress;
    wheel_timer watchdog_timer;
    int watchdog_timeo;
    // Receive.
    netdev_rx_queue *_rx;
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;
    rx_handler_func_t *rx_handler;
    void *rx_handler_data;
    // The receive hook of Ethernet devices: called first by eth_type_trans.
    void (*eth_mangle_rx)(net_device *dev, sk_buff *skb);
    // Operations.
    const net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct header_ops *header_ops;
    const struct rtnl_link_ops *rtnl_link_ops;
    // Counters: the driver's own, and the core's atomic drops.
    net_device_stats stats;
    unsigned long tx_dropped; // atomic
    unsigned long rx_dropped; // atomic
    unsigned long rx_nohandler; // atomic
    unsigned long rx_length_errors; // atomic: runts the Ethernet classifier saw
    unsigned int carrier_up_count; // atomic
    unsigned int carrier_down_count; // atomic
    unsigned long gro_flush_timeout;
    int napi_defer_hard_irqs;
    unsigned int gso_max_size;
    u16 gso_max_segs;
    void *netpoll;
    net *nd_net;
    int refcnt; // atomic: dev_hold / dev_put
    unsigned char reg_state;
    bool dismantle;
    bool needs_free_netdev;
    unsigned int threaded : 1;
    unsigned int name_warned : 1; // the NAPI weight warning was given
    unsigned int weight_warned : 1;
    void (*priv_destructor)(net_device *dev);
    void *ml_priv;
    device dev; // the class device under /sys/class/net
    const attribute_group *sysfs_groups[4];
    const attribute_group *sysfs_rx_queue_group;
    kobject *queues_kobj;  // /sys/class/net/<name>/queues
    bool sysfs_registered;
    unsigned int priv_len;
    // The driver's private area follows, aligned to NETDEV_ALIGN.
};
#define NETDEV_ALIGN 32
#define to_net_dev(d) container_of(d, net_device, dev)

static inline void *netdev_priv(const net_device *dev)
{
    return (char *)dev + ((sizeof(net_device) + NETDEV_ALIGN - 1) & ~(size_t)(NETDEV_ALIGN - 1));
}
static inline net *dev_net(const net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(net_device *dev, net *n) { dev->nd_net = n; }
static inline netdev_queue *netdev_get_tx_queue(const net_device *dev, unsigned int index) { return &dev->_tx[index]; }
#define SET_NETDEV_DEV(net, pdev) ((net)->dev.parent = (pdev))

static inline void dev_hold(net_device *dev)
{
    if (dev)
        __atomic_add_fetch(&dev->refcnt, 1, __ATOMIC_RELAXED);
}
static inline void dev_put(net_device *dev)
{
    if (dev)
        __atomic_sub_fetch(&dev->refcnt, 1, __ATOMIC_RELEASE);
}
static inline int netdev_refcnt_read(const net_device *dev) { return __atomic_load_n(&dev->refcnt, __ATOMIC_RELAXED); }

// The address helpers of drivers.
static inline void dev_addr_set(net_device *dev, const u8 *addr) { memcpy(dev->dev_addr, addr, dev->addr_len); }
static inline void eth_hw_addr_set(net_device *dev, const u8 *addr) { memcpy(dev->dev_addr, addr, 6); }

// ---------------------------------------------------------------------------
// Allocation and registration.

// Allocates a device with `sizeof_priv` bytes of private area, a name
// (a "%d" template is resolved at registration), the set-up callback run
// on the fresh record, and the given numbers of queues (at least 1 each).
net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                             void (*setup)(net_device *), unsigned int txqs, unsigned int rxqs);
#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
    alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1)
#define alloc_netdev_mq(sizeof_priv, name, name_assign_type, setup, count) \
    alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, count, count)
void free_netdev(net_device *dev);
// Under the routing lock.
int register_netdevice(net_device *dev);
void unregister_netdevice_queue(net_device *dev, list_head *head);
void unregister_netdevice_many(list_head *head);
static inline void unregister_netdevice(net_device *dev) { unregister_netdevice_queue(dev, nullptr); }
// Take the routing lock themselves.
int register_netdev(net_device *dev);
void unregister_netdev(net_device *dev);
// Moves a device to another name space (under the routing lock); the
// name pattern is used when the name is taken there.
int dev_change_net_namespace(net_device *dev, net *n, const char *pat);

int netif_set_real_num_tx_queues(net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(net_device *dev, unsigned int rxq);

// Naming.
bool dev_valid_name(const char *name);
// The number chosen for a "%d" template (writing the name into dev->name),
// -EINVAL for a bad template, -ENFILE when no name is free, -ENOMEM.
int dev_alloc_name(net_device *dev, const char *name);
int dev_get_valid_name(net *n, net_device *dev, const char *name);
int dev_change_name(net_device *dev, const char *newname);
int dev_set_alias(net_device *dev, const char *alias, size_t len);
int dev_get_alias(const net_device *dev, char *name, size_t len);

// Lookups. The _rcu forms take no reference (call under RCU or the
// routing lock); the others hold the device (release with dev_put).
net_device *__dev_get_by_name(net *n, const char *name);
net_device *dev_get_by_name_rcu(net *n, const char *name);
net_device *dev_get_by_name(net *n, const char *name);
net_device *__dev_get_by_index(net *n, int ifindex);
net_device *dev_get_by_index_rcu(net *n, int ifindex);
net_device *dev_get_by_index(net *n, int ifindex);
net_device *dev_getbyhwaddr_rcu(net *n, unsigned short type, const char *hwaddr);
net_device *dev_get_by_flags_rcu(net *n, unsigned short flags, unsigned short mask);
int netdev_get_name(net *n, char *name, int ifindex);
// A fresh index for the name space.
int dev_new_index(net *n);

#define for_each_netdev(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)
#define for_each_netdev_safe(n, d, nxt) list_for_each_entry_safe(d, nxt, &(n)->dev_base_head, dev_list)
#define for_each_netdev_rcu(n, d) list_for_each_entry(d, &(n)->dev_base_head, dev_list)

// ---------------------------------------------------------------------------
// Configuration (under the routing lock).

int dev_open(net_device *dev, netlink_ext_ack *extack);
void dev_close(net_device *dev);
void dev_close_many(list_head *head, bool unlink);
unsigned int dev_get_flags(const net_device *dev);
int __dev_change_flags(net_device *dev, unsigned int flags, netlink_ext_ack *extack);
int dev_change_flags(net_device *dev, unsigned int flags, netlink_ext_ack *extack);
void __dev_notify_flags(net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(net_device *dev, int inc);
int dev_set_allmulti(net_device *dev, int inc);
int dev_validate_mtu(net_device *dev, int mtu, netlink_ext_ack *extack);
int dev_set_mtu_ext(net_device *dev, int mtu, netlink_ext_ack *extack);
int dev_set_mtu(net_device *dev, int mtu);
int __dev_set_mtu(net_device *dev, int mtu);
int dev_change_tx_queue_len(net_device *dev, unsigned long new_len);
void dev_set_group(net_device *dev, int group);
int dev_pre_changeaddr_notify(net_device *dev, const char *addr, netlink_ext_ack *extack);
int dev_set_mac_address(net_device *dev, void *sa, netlink_ext_ack *extack); // sa: sockaddr_k
int dev_change_carrier(net_device *dev, bool new_carrier);
int dev_change_proto_down(net_device *dev, bool proto_down);
int dev_get_phys_port_id(net_device *dev, void *ppid);
int dev_get_port_parent_id(net_device *dev, void *ppid, bool recurse);
int dev_get_phys_port_name(net_device *dev, char *name, size_t len);
int dev_get_iflink(const net_device *dev);
void dev_set_rx_mode(net_device *dev);
void __dev_set_rx_mode(net_device *dev);
void dev_load(net *n, const char *name);

// The device ioctls: the table (SIOC*), and the socket layer's entry.
int dev_ioctl(net *n, unsigned int cmd, ifreq *ifr, void *data, bool *need_copyout);
long netdev_ioctl_dispatch(net *n, unsigned int cmd, void *arg);
// SIOCETHTOOL goes to the ethtool code (net/ethtool), which checks the
// rights of each of its commands.
int dev_ethtool(net *n, ifreq *ifr, void *useraddr);

// The device's counters: the driver's 64-bit ones (or its record), plus
// the core's drops.
rtnl_link_stats64 *dev_get_stats(net_device *dev, rtnl_link_stats64 *storage);

// Multicast and unicast address lists.
int dev_mc_add(net_device *dev, const unsigned char *addr);
int dev_mc_add_global(net_device *dev, const unsigned char *addr);
int dev_mc_del(net_device *dev, const unsigned char *addr);
int dev_mc_del_global(net_device *dev, const unsigned char *addr);
int dev_uc_add(net_device *dev, const unsigned char *addr);
int dev_uc_del(net_device *dev, const unsigned char *addr);
void dev_mc_flush(net_device *dev);
static inline void netif_addr_lock_bh(net_device *dev) { spin_lock(&dev->addr_list_lock); }
static inline void netif_addr_unlock_bh(net_device *dev) { spin_unlock(&dev->addr_list_lock); }
void dev_uc_flush(net_device *dev);
#define netdev_for_each_mc_addr(ha, d) list_for_each_entry(ha, &(d)->mc.list, list)
#define netdev_mc_count(d) ((d)->mc.count)

// ---------------------------------------------------------------------------
// Carrier, operational state and queues.

static inline bool netif_running(const net_device *dev) { return dev->state & (1UL << __LINK_STATE_START); }
static inline bool netif_carrier_ok(const net_device *dev) { return !(dev->state & (1UL << __LINK_STATE_NOCARRIER)); }
static inline bool netif_device_present(const net_device *dev) { return dev->state & (1UL << __LINK_STATE_PRESENT); }
static inline bool netif_dormant(const net_device *dev) { return dev->state & (1UL << __LINK_STATE_DORMANT); }
static inline bool netif_testing(const net_device *dev) { return dev->state & (1UL << __LINK_STATE_TESTING); }
static inline bool netif_oper_up(const net_device *dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void netif_dormant_on(net_device *dev);
void netif_dormant_off(net_device *dev);
void netif_testing_on(net_device *dev);
void netif_testing_off(net_device *dev);
void netif_device_detach(net_device *dev);
void netif_device_attach(net_device *dev);
// The operational state from carrier, dormancy and testing (RFC 2863).
unsigned char netif_default_operstate(const net_device *dev);
// Applies the operational state now (the link watcher calls it batched).
void netif_set_operstate(net_device *dev);
// Tells the link watcher the device's link changed (netcore default: at once;
// routing netlink may batch it).
void linkwatch_fire_event(net_device *dev);

static inline bool netif_tx_queue_stopped(const netdev_queue *q) { return q->state & (1UL << __QUEUE_STATE_DRV_XOFF); }
static inline bool netif_xmit_stopped(const netdev_queue *q)
{
    return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF));
}
static inline bool netif_xmit_frozen_or_stopped(const netdev_queue *q)
{
    return q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF) |
                       (1UL << __QUEUE_STATE_FROZEN));
}
static inline void netif_tx_start_queue(netdev_queue *q)
{
    __atomic_and_fetch(&q->state, ~(1UL << __QUEUE_STATE_DRV_XOFF), __ATOMIC_SEQ_CST);
}
static inline void netif_tx_stop_queue(netdev_queue *q)
{
    __atomic_or_fetch(&q->state, 1UL << __QUEUE_STATE_DRV_XOFF, __ATOMIC_SEQ_CST);
}
void netif_tx_wake_queue(netdev_queue *q);
void netif_tx_start_all_queues(net_device *dev);
void netif_tx_wake_all_queues(net_device *dev);
void netif_tx_stop_all_queues(net_device *dev);
static inline void netif_start_queue(net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_stop_queue(net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const net_device *dev) { return netif_xmit_stopped(netdev_get_tx_queue(dev, 0)); }

static inline void __netif_tx_lock(netdev_queue *txq, int cpu)
{
    spin_lock(&txq->_xmit_lock);
    txq->xmit_lock_owner = cpu;
}
static inline void __netif_tx_unlock(netdev_queue *txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock(&txq->_xmit_lock);
}
static inline bool __netif_tx_trylock(netdev_queue *txq, int cpu)
{
    bool ok = spin_trylock(&txq->_xmit_lock);
    if (ok)
        txq->xmit_lock_owner = cpu;
    return ok;
}
void netif_tx_lock(net_device *dev);
void netif_tx_unlock(net_device *dev);
void netif_tx_lock_bh(net_device *dev);
void netif_tx_unlock_bh(net_device *dev);

// ---------------------------------------------------------------------------
// Transmit.

int dev_queue_xmit(sk_buff *skb);
int dev_queue_xmit_accel(sk_buff *skb, net_device *sb_dev);
int __dev_direct_xmit(sk_buff *skb, u16 queue_id);
static inline int dev_direct_xmit(sk_buff *skb, u16 queue_id) { return __dev_direct_xmit(skb, queue_id); }
int dev_loopback_xmit(net *n, sock *sk, sk_buff *skb);
netdev_queue *netdev_core_pick_tx(net_device *dev, sk_buff *skb, net_device *sb_dev);
u16 netdev_pick_tx(net_device *dev, sk_buff *skb, net_device *sb_dev);
// Hands a list of packets to the driver (the qdisc runner uses it); the
// first packet not taken is left in *skbp. Called with the queue's lock held.
sk_buff *dev_hard_start_xmit(sk_buff *first, net_device *dev, netdev_queue *txq, int *ret);
sk_buff *validate_xmit_skb_list(sk_buff *skb, net_device *dev, bool *again);
// The queueing layer asks for the transmit softirq to run the discipline.
void __netif_schedule(Qdisc *q);
// Frees a transmitted packet from any context.
void dev_kfree_skb_any(sk_buff *skb);
void dev_kfree_skb_irq(sk_buff *skb);
static inline void dev_kfree_skb(sk_buff *skb) { kfree_skb(skb); }
static inline void dev_consume_skb_any(sk_buff *skb) { dev_kfree_skb_any(skb); }
// Builds the link-layer header through the device's header operations.
static inline int dev_hard_header(sk_buff *skb, net_device *dev, unsigned short type, const void *daddr,
                                  const void *saddr, unsigned int len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
static inline bool dev_has_header(const net_device *dev) { return dev->header_ops && dev->header_ops->create; }
// Per-CPU transmit recursion (no-queue devices).
bool dev_xmit_recursion(void);

// ---------------------------------------------------------------------------
// Receive.

// A protocol receiver: type ETH_P_ALL (network order) sees every packet.
struct packet_type_record {
    u16 type; // network order
    bool ignore_outgoing;
    net_device *dev; // null: every device
    int (*func)(sk_buff *skb, net_device *dev, packet_type_record *pt, net_device *orig_dev);
    void (*list_func)(sk_buff_head *list, packet_type_record *pt, net_device *orig_dev);
    bool (*id_match)(packet_type_record *pt, sock *sk);
    net *af_packet_net; // null: every name space
    void *af_packet_priv;
    list_head list;
};
using packet_type = packet_type_record;

void dev_add_pack(packet_type_record *pt);
void __dev_remove_pack(packet_type_record *pt);
void dev_remove_pack(packet_type_record *pt); // waits for receivers
// Calls fn for every registered handler (ETH_P_ALL ones first), under RCU.
void dev_for_each_pack(void (*fn)(packet_type_record *pt, void *arg), void *arg);

int netif_rx(sk_buff *skb);
int netif_rx_ni(sk_buff *skb);
int netif_rx_any_context(sk_buff *skb);
int netif_receive_skb(sk_buff *skb);
void netif_receive_skb_list(sk_buff_head *head);
int netif_receive_skb_core(sk_buff *skb);
int netdev_rx_handler_register(net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(net_device *dev);
bool netdev_is_rx_handler_busy(net_device *dev);

// Packet types of a received frame (sk_buff pkt_type).
#define PACKET_HOST 0
#define PACKET_BROADCAST 1
#define PACKET_MULTICAST 2
#define PACKET_OTHERHOST 3
#define PACKET_OUTGOING 4
#define PACKET_LOOPBACK 5


// ---------------------------------------------------------------------------
// NAPI.

enum {
    NAPI_STATE_SCHED = 0,          // owned by a poller
    NAPI_STATE_MISSED = 1,         // schedule asked while owned
    NAPI_STATE_DISABLE = 2,        // disable pending
    NAPI_STATE_NPSVC = 3,          // netpoll in service
    NAPI_STATE_LISTED = 4,         // on the device list
    NAPI_STATE_NO_BUSY_POLL = 5,
    NAPI_STATE_IN_BUSY_POLL = 6,
    NAPI_STATE_PREFER_BUSY_POLL = 7,
    NAPI_STATE_THREADED = 8,       // polled by a kernel thread
    NAPI_STATE_SCHED_THREADED = 9, // the thread owns it
};
#define NAPIF_STATE_SCHED (1UL << NAPI_STATE_SCHED)
#define NAPIF_STATE_MISSED (1UL << NAPI_STATE_MISSED)
#define NAPIF_STATE_DISABLE (1UL << NAPI_STATE_DISABLE)
#define NAPIF_STATE_NPSVC (1UL << NAPI_STATE_NPSVC)
#define NAPIF_STATE_LISTED (1UL << NAPI_STATE_LISTED)
#define NAPIF_STATE_NO_BUSY_POLL (1UL << NAPI_STATE_NO_BUSY_POLL)
#define NAPIF_STATE_IN_BUSY_POLL (1UL << NAPI_STATE_IN_BUSY_POLL)
#define NAPIF_STATE_PREFER_BUSY_POLL (1UL << NAPI_STATE_PREFER_BUSY_POLL)
#define NAPIF_STATE_THREADED (1UL << NAPI_STATE_THREADED)
#define NAPIF_STATE_SCHED_THREADED (1UL << NAPI_STATE_SCHED_THREADED)
// The names the task uses for the same bits.
#define NAPI_SCHEDULED NAPI_STATE_SCHED
#define NAPI_MISSED NAPI_STATE_MISSED
#define NAPI_DISABLE_PENDING NAPI_STATE_DISABLE
#define NAPI_NETPOLL_SERVICE NAPI_STATE_NPSVC
#define NAPI_LISTED NAPI_STATE_LISTED
#define NAPI_NO_BUSY_POLL NAPI_STATE_NO_BUSY_POLL
#define NAPI_IN_BUSY_POLL NAPI_STATE_IN_BUSY_POLL
#define NAPI_PREFER_BUSY_POLL NAPI_STATE_PREFER_BUSY_POLL
#define NAPI_THREADED NAPI_STATE_THREADED
#define NAPI_THREAD_OWNED NAPI_STATE_SCHED_THREADED

// The first NAPI id handed out (lower ones name CPUs in busy polling).
#define MIN_NAPI_ID 5

struct gro_list {
    sk_buff_head list;
    int count;
};

struct napi_context {
    list_head poll_list;
    unsigned long state;
    int weight;
    int defer_hard_irqs_count;
    unsigned long gro_bitmask;
    int (*poll)(napi_context *n, int budget);
    int poll_owner; // netpoll: -1 when unowned
    net_device *dev;
    gro_list gro_hash[GRO_HASH_BUCKETS];
    sk_buff *skb; // napi_gro_frags
    sk_buff_head rx_list; // received-normal list
    int rx_count;
    hrtimer_record timer;
    list_head dev_list;
    hlist_node napi_hash_node;
    unsigned int napi_id;
    task_struct *thread;
};
using napi_struct = napi_context;

// GRO verdicts.
enum gro_result {
    GRO_MERGED,
    GRO_MERGED_FREE,
    GRO_HELD,
    GRO_NORMAL,
    GRO_CONSUMED,
};
typedef gro_result gro_result_t;

void netif_napi_add(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight);
void netif_napi_add_weight(net_device *dev, napi_context *napi, int (*poll)(napi_context *, int), int weight);
void netif_napi_del(napi_context *napi);
void __netif_napi_del(napi_context *napi);
void napi_enable(napi_context *n);
void napi_disable(napi_context *n);
bool napi_schedule_prep(napi_context *n);
void __napi_schedule(napi_context *n);
void __napi_schedule_irqoff(napi_context *n);
static inline bool napi_schedule(napi_context *n)
{
    if (napi_schedule_prep(n)) {
        __napi_schedule(n);
        return true;
    }
    return false;
}
static inline void napi_schedule_irqoff(napi_context *n)
{
    if (napi_schedule_prep(n))
        __napi_schedule_irqoff(n);
}
bool napi_complete_done(napi_context *n, int work_done);
static inline bool napi_complete(napi_context *n) { return napi_complete_done(n, 0); }
static inline bool napi_disable_pending(const napi_context *n) { return n->state & NAPIF_STATE_DISABLE; }
void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
                    bool prefer_busy_poll, u16 budget);
int dev_set_threaded(net_device *dev, bool threaded);
napi_context *napi_by_id(unsigned int napi_id);
gro_result_t napi_gro_receive(napi_context *napi, sk_buff *skb);
gro_result_t napi_gro_frags(napi_context *napi);
sk_buff *napi_get_frags(napi_context *napi);
void napi_gro_flush(napi_context *napi, bool flush_old);

// ---------------------------------------------------------------------------
// The per-CPU receive and transmit state.

#define FLOW_LIMIT_HISTORY 128
struct sd_flow_limit {
    u64 count;           // packets the limiter dropped
    unsigned int num_buckets;
    unsigned int history_head;
    u16 history[FLOW_LIMIT_HISTORY];
    u8 buckets[];
};

struct softnet_data {
    list_head poll_list;
    sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    unsigned int received_rps; // steered in
    unsigned int refill_count;
    softnet_data *rps_ipi_list; // CPUs to kick
    sd_flow_limit *flow_limit;
    Qdisc *output_queue;
    Qdisc **output_queue_tailp;
    sk_buff *completion_queue;
    u16 recursion; // transmit recursion depth
    u8 more;
    unsigned int input_queue_head;
    call_single_data csd; // the kick of a remote CPU
    softnet_data *rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_tail;
    unsigned int dropped;
    sk_buff_head input_pkt_queue;
    napi_context backlog;
    bool kick_pending;
};
softnet_data *softnet_data_of(unsigned int cpu);
unsigned int softnet_backlog_len(const softnet_data *sd);

// ---------------------------------------------------------------------------
// Device events.

enum netdev_cmd {
    NETDEV_UP = 1,
    NETDEV_DOWN,
    NETDEV_REBOOT,
    NETDEV_CHANGE,
    NETDEV_REGISTER,
    NETDEV_UNREGISTER,
    NETDEV_CHANGEMTU,
    NETDEV_CHANGEADDR,
    NETDEV_PRE_CHANGEADDR,
    NETDEV_GOING_DOWN,
    NETDEV_CHANGENAME,
    NETDEV_FEAT_CHANGE,
    NETDEV_BONDING_FAILOVER,
    NETDEV_PRE_UP,
    NETDEV_PRE_TYPE_CHANGE,
    NETDEV_POST_TYPE_CHANGE,
    NETDEV_POST_INIT,
    NETDEV_RELEASE,
    NETDEV_NOTIFY_PEERS,
    NETDEV_JOIN,
    NETDEV_CHANGEUPPER,
    NETDEV_RESEND_IGMP,
    NETDEV_PRECHANGEMTU,
    NETDEV_CHANGEINFODATA,
    NETDEV_BONDING_INFO,
    NETDEV_PRECHANGEUPPER,
    NETDEV_CHANGELOWERSTATE,
    NETDEV_UDP_TUNNEL_PUSH_INFO,
    NETDEV_UDP_TUNNEL_DROP_INFO,
    NETDEV_CHANGE_TX_QUEUE_LEN,
    NETDEV_CVLAN_FILTER_PUSH_INFO,
    NETDEV_CVLAN_FILTER_DROP_INFO,
    NETDEV_SVLAN_FILTER_PUSH_INFO,
    NETDEV_SVLAN_FILTER_DROP_INFO,
    NETDEV_OFFLOAD_XSTATS_ENABLE,
    NETDEV_OFFLOAD_XSTATS_DISABLE,
    NETDEV_OFFLOAD_XSTATS_REPORT_USED,
    NETDEV_OFFLOAD_XSTATS_REPORT_DELTA,
};
const char *netdev_cmd_to_name(netdev_cmd cmd);

// What a callback of the chain receives.
struct netdev_notifier_info {
    net_device *dev;
    netlink_ext_ack *extack;
};
struct netdev_notifier_change_info {
    netdev_notifier_info info;
    unsigned int flags_changed;
};
struct netdev_notifier_info_ext {
    netdev_notifier_info info;
    union {
        u32 mtu;
    } ext;
};
struct netdev_notifier_pre_changeaddr_info {
    netdev_notifier_info info;
    const unsigned char *dev_addr;
};
static inline net_device *netdev_notifier_info_to_dev(const void *info)
{
    return ((const netdev_notifier_info *)info)->dev;
}

// Registering replays REGISTER and UP for the devices already present.
int register_netdevice_notifier(notifier_block *nb);
int unregister_netdevice_notifier(notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, netdev_notifier_info *info);

// ---------------------------------------------------------------------------
// The routing lock: the outer lock of all network configuration.

void rtnl_lock(void);
int rtnl_lock_killable(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
bool lockdep_rtnl_is_held(void);
#define ASSERT_RTNL()                                                                    \
    do {                                                                                 \
        if (unlikely(!rtnl_is_locked()))                                                 \
            printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", __FILE__, __LINE__);   \
    } while (0)
// Frees a packet after the lock is released (deferred list).
void rtnl_kfree_skbs(sk_buff *head, sk_buff *tail);

// ---------------------------------------------------------------------------
// Settings (net.core) and messages.

extern int netdev_max_backlog;
extern int netdev_budget;
extern unsigned int netdev_budget_usecs;
extern int weight_p;     // dev_weight
extern int dev_weight_rx_bias;
extern int dev_weight_tx_bias;
extern int dev_rx_weight;
extern int dev_tx_weight;
extern int gro_normal_batch;
extern int netdev_tstamp_prequeue;
extern unsigned int netdev_unregister_timeout_secs;
extern int sysctl_backlog_threaded;
extern int netdev_flow_limit_table_len;
int net_ratelimit(void);

// Driver messages with the device name in front.
#define netdev_err(dev, fmt, ...) printk(KERN_ERR "%s: " fmt, (dev)->name, ##__VA_ARGS__)
#define netdev_warn(dev, fmt, ...) printk(KERN_WARNING "%s: " fmt, (dev)->name, ##__VA_ARGS__)
#define netdev_info(dev, fmt, ...) printk(KERN_INFO "%s: " fmt, (dev)->name, ##__VA_ARGS__)
#define netdev_notice(dev, fmt, ...) printk(KERN_NOTICE "%s: " fmt, (dev)->name, ##__VA_ARGS__)
#define netdev_dbg(dev, fmt, ...) do { } while (0)
// The name for messages: "(unnamed net_device)" before it has one.
const char *netdev_name(const net_device *dev);

// Start-up of the device core (the subsys level).
int net_dev_init(void);
