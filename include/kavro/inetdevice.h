// IPv4 state of a network device: its addresses (primaries first, then
// secondaries), their lifetimes, and the address event chains.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <uapi/rtnetlink.h>
#include <stddef.h>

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

// The per-interface IPv4 settings (net.ipv4.conf.<name>), in the order
// of the files; `state` has bit i set once entry i was written on this
// interface ("all" and "default" writes no longer spread to it).
#define IPV4_DEVCONF_MAX 32
struct ipv4_devconf {
    int forwarding;
    int mc_forwarding;
    int bc_forwarding;
    int accept_redirects;
    int secure_redirects;
    int shared_media;
    int rp_filter;
    int send_redirects;
    int accept_source_route;
    int accept_local;
    int src_valid_mark;
    int proxy_arp;
    int medium_id;
    int bootp_relay;
    int log_martians;
    int tag;
    int arp_filter;
    int arp_announce;
    int arp_ignore;
    int arp_accept;
    int arp_notify;
    int proxy_arp_pvlan;
    int force_igmp_version;
    int igmpv2_unsolicited_report_interval;
    int igmpv3_unsolicited_report_interval;
    int ignore_routes_with_linkdown;
    int drop_gratuitous_arp;
    int disable_xfrm;
    int disable_policy;
    int promote_secondaries;
    int route_localnet;
    int drop_unicast_in_l2_multicast;
    u64 state;
    struct ctl_table_header *sysctl;
};
static_assert(IPV4_DEVCONF_MAX < 64, "one state bit per entry");
// The entries in file order, as ints of the record.
static inline int *ipv4_devconf_data(ipv4_devconf *c) { return &c->forwarding; }
static_assert(offsetof(ipv4_devconf, drop_unicast_in_l2_multicast) == (IPV4_DEVCONF_MAX - 1) * sizeof(int),
              "the entries are consecutive ints");

struct in_device {
    net_device *dev;
    int refcnt;
    bool dead;
    in_ifaddr *ifa_list; // primaries first
    ipv4_devconf cnf;
    rcu_head rcu;
};

// The settings' owner (the IPv4 settings code) installs these at its
// start-up: called when a device gets its IPv4 state (copy "default",
// register the device's files) and when it loses it.
struct inetdev_conf_ops {
    void (*init)(in_device *in_dev);
    void (*destroy)(in_device *in_dev);
    // The device was renamed: its settings directory follows.
    void (*rename)(in_device *in_dev);
};
extern const inetdev_conf_ops *inetdev_conf_hooks;

// A setting of a device as the data path reads it: the device's own, and
// the forms that combine it with the name space's "all" entry.
struct netns_ipv4;
netns_ipv4 *net_ipv4(const net *n);
const ipv4_devconf *ipv4_devconf_all(const net *n);
#define IN_DEV_CONF_GET(in_dev, attr) ((in_dev)->cnf.attr)
#define IN_DEV_ALLCONF(in_dev, attr) (ipv4_devconf_all(dev_net((in_dev)->dev))->attr)
#define IN_DEV_ANDCONF(in_dev, attr) (IN_DEV_ALLCONF(in_dev, attr) && IN_DEV_CONF_GET(in_dev, attr))
#define IN_DEV_ORCONF(in_dev, attr) (IN_DEV_ALLCONF(in_dev, attr) || IN_DEV_CONF_GET(in_dev, attr))
#define IN_DEV_MAXCONF(in_dev, attr)                                                    \
    (IN_DEV_ALLCONF(in_dev, attr) > IN_DEV_CONF_GET(in_dev, attr) ? IN_DEV_ALLCONF(in_dev, attr) \
                                                                  : IN_DEV_CONF_GET(in_dev, attr))
#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET(in_dev, forwarding)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF(in_dev, mc_forwarding)
#define IN_DEV_BFORWARD(in_dev) IN_DEV_ANDCONF(in_dev, bc_forwarding)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF(in_dev, rp_filter)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF(in_dev, src_valid_mark)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF(in_dev, accept_source_route)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF(in_dev, accept_local)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF(in_dev, bootp_relay)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF(in_dev, log_martians)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF(in_dev, proxy_arp)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_ORCONF(in_dev, proxy_arp_pvlan)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF(in_dev, shared_media)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF(in_dev, send_redirects)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF(in_dev, secure_redirects)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF(in_dev, route_localnet)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF(in_dev, promote_secondaries)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF(in_dev, arp_filter)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_MAXCONF(in_dev, arp_accept)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF(in_dev, arp_announce)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF(in_dev, arp_ignore)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF(in_dev, arp_notify)
#define IN_DEV_DROP_GRATUITOUS_ARP(in_dev) IN_DEV_ORCONF(in_dev, drop_gratuitous_arp)
#define IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev) IN_DEV_ANDCONF(in_dev, ignore_routes_with_linkdown)
// Redirects are accepted when "all" and the device agree while forwarding,
// or when either asks for them otherwise.
#define IN_DEV_RX_REDIRECTS(in_dev)                                                                   \
    (IN_DEV_FORWARD(in_dev) ? IN_DEV_ANDCONF(in_dev, accept_redirects) : IN_DEV_ORCONF(in_dev, accept_redirects))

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

// The classic address requests on inet sockets (SIOCGIFADDR, SIOCSIFADDR,
// the destination, broadcast and netmask pairs; "name:n" labels make
// aliases). Changes need network administration (-EPERM); queries are open.
struct ifreq;
int devinet_ioctl(net *n, unsigned int cmd, ifreq *ifr);
// The interface listing: 32-byte records {name[16], IPv4 socket address}
// for every address, written to buf (kernel memory, len bytes) or, with
// buf null, only counted. Returns the bytes used.
int devinet_ifconf(net *n, char *buf, int len);

// Netconf: tells the IPv4 netconf group that value type (NETCONFA_*) of
// ifindex (a device, NETCONFA_IFINDEX_ALL or _DEFAULT) changed; the
// request handlers register with the routing tables.
void inet_netconf_notify_devconf(net *n, int event, int type, int ifindex, const ipv4_devconf *c);
void devinet_netconf_start(void);

// Start-up: the routing-netlink handlers and the device events.
void devinet_init();
// Runs the lifetime check now (tests; the periodic work calls it).
void devinet_check_lifetime(unsigned long now);
