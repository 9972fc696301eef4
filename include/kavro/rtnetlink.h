// Routing netlink as the rest of the kernel calls it: handler
// registration, notifications and link messages. The routing lock itself
// is declared with the device core (netdevice.h).
#pragma once

#include <kavro/netdevice.h>
#include <kavro/netlink.h>

struct nlmsghdr;
struct netlink_callback;
struct module;
struct netlink_ext_ack;

typedef int (*rtnl_doit_func)(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
typedef int (*rtnl_dumpit_func)(sk_buff *skb, netlink_callback *cb);

// The link message types the device core sends.
#ifndef RTM_NEWLINK
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#endif

// Handler flags.
#define RTNL_FLAG_DOIT_UNLOCKED 0x01
#define RTNL_FLAG_BULK_DEL_SUPPORTED 0x02

// Registers the handlers of (family, message type); 0 or -ENOBUFS/-EINVAL.
int rtnl_register_module(module *owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags);
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

// Multicasts a message to a routing-netlink group of the name space.
void rtnl_notify(sk_buff *skb, net *n, u32 pid, u32 group, nlmsghdr *nlh, gfp_t flags);
void rtnl_set_sk_err(net *n, u32 group, int error);
int rtnl_unicast(sk_buff *skb, net *n, u32 pid);
int rtnetlink_send(sk_buff *skb, net *n, u32 pid, u32 group, int echo);
// Sends a link message about dev (RTM_NEWLINK with the changed flags).
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags);

// Kinds of link a device may be created as ("ip link add ... type K").
struct rtnl_link_ops {
    list_head list;
    const char *kind;
    size_t priv_size;
    void (*setup)(net_device *dev);
    unsigned int maxtype;
    int (*validate)(void *tb[], void *data[], netlink_ext_ack *extack);
    int (*newlink)(net *src_net, net_device *dev, void *tb[], void *data[], netlink_ext_ack *extack);
    int (*changelink)(net_device *dev, void *tb[], void *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head);
    size_t (*get_size)(const net_device *dev);
    int (*fill_info)(sk_buff *skb, const net_device *dev);
    unsigned int (*get_num_tx_queues)(void);
    unsigned int (*get_num_rx_queues)(void);
};
int rtnl_link_register(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
