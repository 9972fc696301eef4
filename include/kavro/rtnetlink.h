// Routing netlink in the kernel: the routing lock, the (family, message
// type) handler table, notifications to the multicast groups and the link
// messages the device core sends.
#pragma once

#include <kavro/netdevice.h>
#include <kavro/netlink.h>
#include <kavro/types.h>
#include <uapi/rtnetlink.h>

struct net;
struct net_device;
struct module;

// Decrements *count and, when it reached zero, returns true with the
// routing lock held (the lock itself is declared with the device core).
bool refcount_dec_and_rtnl_lock(int *count);

typedef int (*rtnl_doit_func)(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
typedef int (*rtnl_dumpit_func)(sk_buff *skb, netlink_callback *cb);

// Handler flags: the request function runs without the routing lock;
// the delete request may remove several objects at once.
#define RTNL_FLAG_DOIT_UNLOCKED 0x1u
#define RTNL_FLAG_BULK_DEL_SUPPORTED 0x2u

// One array row of __rtnl_register_many.
struct rtnl_msg_handler {
    module *owner;
    int protocol;
    int msgtype;
    rtnl_doit_func doit;
    rtnl_dumpit_func dumpit;
    unsigned int flags;
};

// Boot-time registration: prints a line on failure.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags);
// 0 or -ENOBUFS.
int rtnl_register_module(module *owner, int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                         unsigned int flags);
int __rtnl_register_many(const rtnl_msg_handler *handlers, int n);
void __rtnl_unregister_many(const rtnl_msg_handler *handlers, int n);
// 0, or -ENOENT when the family has no table.
int rtnl_unregister(int protocol, int msgtype);
void rtnl_unregister_all(int protocol);

// The message kind from the type's low two bits.
enum rtnl_kind { RTNL_KIND_NEW, RTNL_KIND_DEL, RTNL_KIND_GET, RTNL_KIND_SET };
static inline rtnl_kind rtnl_msgtype_kind(int msgtype) { return (rtnl_kind)((msgtype - RTM_BASE) & 3); }

// The request path of protocol 0: checks, rights and dispatch of one message
// (the netlink receive loop acknowledges).
int rtnetlink_rcv_msg(sk_buff *skb, nlmsghdr *nlh, netlink_ext_ack *extack);
// Whether the routing socket of a namespace lets a socket bind to group.
int rtnetlink_bind(net *n, int group, bool net_admin);

// Sending.
// 0 once queued, or a negative error.
int rtnl_unicast(sk_buff *skb, net *n, u32 pid);
// To group, echoing to the requester when its header asked for an echo.
void rtnl_notify(sk_buff *skb, net *n, u32 pid, u32 group, const nlmsghdr *nlh, gfp_t flags);
// The name space a request came from (its sender's).
net *rtnl_request_net(sk_buff *skb);
void rtnl_set_sk_err(net *n, u32 group, int error);
// To group, and to pid as well when echo is set.
int rtnetlink_send(sk_buff *skb, net *n, u32 pid, u32 group, int echo);
bool rtnl_has_listeners(const net *n, u32 group);

// A link message for dev of type RTM_NEWLINK (or type) to group 1.
void rtmsg_ifinfo(int type, net_device *dev, unsigned int change, gfp_t flags);
// With the device event's IFLA_EVENT value.
void rtmsg_ifinfo_event(int type, net_device *dev, unsigned int change, u32 event, gfp_t flags);

// Module requests for unknown link kinds ("rtnl-link-%s") go to this loader
// once it is installed; until then a request finds nothing.
void rtnl_set_module_loader(int (*load)(const char *name));

// The link attribute policy (58 entries, types 0..57).
extern const nla_policy ifla_policy[IFLA_MAX + 1];

// Link kinds (virtual device drivers).
struct rtnl_link_ops {
    list_head list;
    const char *kind;
    size_t priv_size;
    net_device *(*alloc)(nlattr *tb[], const char *ifname, unsigned char name_assign_type,
                         unsigned int num_tx_queues, unsigned int num_rx_queues);
    void (*setup)(net_device *dev);
    bool netns_refund;
    unsigned int maxtype;
    const nla_policy *policy;
    int (*validate)(nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*newlink)(net *src_net, net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    int (*changelink)(net_device *dev, nlattr *tb[], nlattr *data[], netlink_ext_ack *extack);
    void (*dellink)(net_device *dev, list_head *head);
    size_t (*get_size)(const net_device *dev);
    int (*fill_info)(sk_buff *skb, const net_device *dev);
    size_t (*get_xstats_size)(const net_device *dev);
    int (*fill_xstats)(sk_buff *skb, const net_device *dev);
    unsigned int (*get_num_tx_queues)();
    unsigned int (*get_num_rx_queues)();
    unsigned int slave_maxtype;
    const nla_policy *slave_policy;
    int (*slave_changelink)(net_device *dev, net_device *slave_dev, nlattr *tb[], nlattr *data[],
                            netlink_ext_ack *extack);
    size_t (*get_slave_size)(const net_device *dev, const net_device *slave_dev);
    int (*fill_slave_info)(sk_buff *skb, const net_device *dev, const net_device *slave_dev);
    net *(*get_link_net)(const net_device *dev);
    size_t (*get_linkxstats_size)(const net_device *dev, int attr);
    int (*fill_linkxstats)(sk_buff *skb, const net_device *dev, int *prividx, int attr);
};
int rtnl_link_register(rtnl_link_ops *ops);
int __rtnl_link_register(rtnl_link_ops *ops);
void rtnl_link_unregister(rtnl_link_ops *ops);
void __rtnl_link_unregister(rtnl_link_ops *ops);
const rtnl_link_ops *rtnl_link_ops_get(const char *kind);

// Address-family link operations: each family's part of IFLA_AF_SPEC in
// link messages (fill and size), its checks and changes in link requests
// (validate, then set), and its part of IFLA_STATS_AF_SPEC in statistics
// messages. A fill returning -ENODATA leaves the family's part out. The
// list is changed under the routing lock.
struct rtnl_af_ops {
    list_head list;
    int family;
    int (*fill_link_af)(sk_buff *skb, const net_device *dev, u32 ext_filter_mask);
    size_t (*get_link_af_size)(const net_device *dev, u32 ext_filter_mask);
    int (*validate_link_af)(const net_device *dev, const nlattr *attr, netlink_ext_ack *extack);
    int (*set_link_af)(net_device *dev, const nlattr *attr, netlink_ext_ack *extack);
    int (*fill_stats_af)(sk_buff *skb, const net_device *dev);
    size_t (*get_stats_af_size)(const net_device *dev);
};
void rtnl_af_register(rtnl_af_ops *ops);
void rtnl_af_unregister(rtnl_af_ops *ops);
const rtnl_af_ops *rtnl_af_lookup(int family);
// Fills IFLA_STATS_AF_SPEC's families for a statistics message.
int rtnl_fill_stats_af(sk_buff *skb, const net_device *dev);
size_t rtnl_stats_af_size(const net_device *dev);
