// IPv4 state of a network device: its addresses (primaries first, then
// secondaries), their lifetimes, and the address event chains.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <uapi/rtnetlink.h>

struct in_device;

// One IPv4 address (network byte order throughout).
struct in_ifaddr {
    in_ifaddr *ifa_next;
    in_device *ifa_dev;
    rcu_head rcu;
    u32 ifa_local;     // the address itself
    u32 ifa_address;   // the peer on point-to-point links, else the local one
    u32 ifa_mask;
    u32 ifa_rt_priority;
    u32 ifa_broadcast;
    unsigned char ifa_scope;
    unsigned char ifa_prefixlen;
    unsigned char ifa_proto;
    u32 ifa_flags; // IFA_F_*
    char ifa_label[IFNAMSIZ];
    // Lifetimes in seconds (INFINITY_LIFE_TIME: forever); stamps in jiffies.
    u32 ifa_valid_lft;
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp; // created
    unsigned long ifa_tstamp; // lifetimes last set
};

// The configuration values of a device that addresses use.
struct ipv4_devconf {
    int promote_secondaries;
};

struct in_device {
    net_device *dev;
    int refcnt;
    bool dead;
    in_ifaddr *ifa_list; // primaries first
    ipv4_devconf cnf;
    rcu_head rcu;
};

// The device's IPv4 state (under the routing lock or RCU); null when none.
in_device *__in_dev_get_rtnl(const net_device *dev);
static inline in_device *__in_dev_get_rcu(const net_device *dev) { return __in_dev_get_rtnl(dev); }
in_device *inetdev_by_index(net *n, int ifindex);

#define in_dev_for_each_ifa_rtnl(ifa, in_dev) for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define in_dev_for_each_ifa_rcu(ifa, in_dev) in_dev_for_each_ifa_rtnl(ifa, in_dev)

static inline u32 inet_make_mask(int logmask)
{
    if (!logmask)
        return 0;
    u32 host = ~((1u << (32 - logmask)) - 1u);
    return __builtin_bswap32(host);
}
static inline int inet_mask_len(u32 mask) { return __builtin_popcount(mask); }
// Whether addr lies in the subnet of ifa.
static inline bool inet_ifa_match(u32 addr, const in_ifaddr *ifa)
{
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}

// Source selection: the address of dev best suited to reach dst at scope.
u32 inet_select_addr(const net_device *dev, u32 dst, int scope);
// The device that has local as one of its addresses (null: none).
net_device *__ip_dev_find(net *n, u32 addr, bool devref);

// Address events (NETDEV_UP, NETDEV_DOWN with the in_ifaddr).
int register_inetaddr_notifier(notifier_block *nb);
int unregister_inetaddr_notifier(notifier_block *nb);
// May veto a new address (NOTIFY_BAD with an error through the data).
struct in_validator_info {
    u32 ivi_addr;
    in_device *ivi_dev;
    netlink_ext_ack *extack;
};
int register_inetaddr_validator_notifier(notifier_block *nb);
int unregister_inetaddr_validator_notifier(notifier_block *nb);

// Start-up: the routing-netlink handlers and the device events.
void devinet_init();
// Runs the lifetime check now (tests; the periodic work calls it).
void devinet_check_lifetime(unsigned long now);
