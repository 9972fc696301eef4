// Nexthop objects: next hops and groups of them that live apart from the
// routes using them, named by a 32-bit id (RTM_NEWNEXTHOP and friends).
#pragma once

#include <kavro/net/ip_fib.h>

struct nexthop;
struct netlink_ext_ack;

nexthop *nexthop_find_by_id(net *n, u32 id);
u32 nexthop_id(const nexthop *nh);
void nexthop_get(nexthop *nh);
void nexthop_put(nexthop *nh);
// Whether a route of scope may use nh (texts in extack).
int fib_check_nexthop(nexthop *nh, u8 scope, netlink_ext_ack *extack);
bool nexthop_uses_dev(const nexthop *nh, const net_device *dev);
// Removes the objects through dev (going down or away).
void nexthop_sync_down_dev(net_device *dev);
// The path of a group for a flow hash (31 bits); the single next hop otherwise.
fib_nh *nexthop_select_path(nexthop *nh, int hash);
void nexthop_start(void);

// The checks of a group's member list (testable on its own): members are
// {id, weight 1..256}; 0 or a negative error with the text in *msg.
struct nh_grp_entry_req {
    u32 id;
    u16 weight; // 1..256
    bool is_group;
    bool is_blackhole;
    bool is_fdb;
    bool is_resilient;
    u8 family;
};
int nexthop_check_group(const nh_grp_entry_req *members, int count, bool fdb_group, const char **msg);
