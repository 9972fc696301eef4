// What the parts of routing netlink share among themselves.
#pragma once

#include <kavro/rtnetlink.h>

struct sock;

// The requester's namespace and the namespace's routing socket.
net *rtnl_request_net(sk_buff *skb);
struct sock *rtnl_net_sock(const net *n);
// Starts a dump on the requester: batches under the routing lock, one now
// and the others as the reader drains its queue, then NLMSG_DONE with the
// result (-EINTR once started).
int rtnl_dump_run(sk_buff *in_skb, const nlmsghdr *nlh, rtnl_dumpit_func dumpit, u32 min_dump_alloc);
// The least batch size of a link dump: the largest link message of the
// namespace's devices.
u32 rtnl_calcit(sk_buff *skb, nlmsghdr *nlh);
// Loads the module of the formatted name through the installed loader.
int rtnl_request_module(const char *fmt, const char *arg);
// The link handlers' registrations (at start, after the routing socket).
void rtnl_link_init();
// The statistics handlers' registration (from rtnl_link_init).
void rtnl_stats_init();
// The name-space id handlers' registration (from rtnl_link_init).
void rtnl_nsid_init();
int rtnetlink_net_init(net *n);
int rtnetlink_init();
int rtnl_dump_all(sk_buff *skb, netlink_callback *cb);
struct ifinfomsg;
int rtnl_configure_link(net_device *dev, const ifinfomsg *ifm);
net_device *rtnl_create_link(net *n, const char *ifname, unsigned char name_assign_type, const rtnl_link_ops *ops,
                             nlattr *tb[], netlink_ext_ack *extack);
// The IFLA_EVENT value of a device event (0: none).
u32 rtnl_event_of(unsigned long event);
// The link watcher: how long a non-urgent event waits (jiffies), planning
// a run, forgetting a device that goes away, and running the queue now.
unsigned long linkwatch_delay(unsigned long nextevent, unsigned long now, bool urgent);
void linkwatch_schedule(bool urgent);
void linkwatch_forget_dev(net_device *dev);
void linkwatch_run_queue();
