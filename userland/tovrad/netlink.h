// The daemon's route-netlink requests. Every request asks for an
// acknowledgement; a kernel error is logged with its text and returned as
// a negative errno.
#pragma once
#include "core.h"

#include <functional>
#include <string>

namespace tovrad {

int nl_open();
void nl_close();
// Counts requests sent: the tests check that an identical reload sends none.
extern unsigned long nl_requests_sent;
// With debugging on, every request is logged by its purpose.
extern bool nl_debug;

// Between nl_enter and nl_leave the process is in the network namespace of
// the descriptor and every request (and name lookup) is that namespace's;
// they do not nest.
int nl_enter(int nsfd);
void nl_leave();
// Moves the device into the namespace of the descriptor, renamed to
// `newname` there unless it is empty.
int nl_move_link(const std::string &name, int nsfd, const std::string &newname);

int nl_link_index(const std::string &name);
int nl_set_link_up(const std::string &name, bool up);

// Link settings sent in one request; unset fields are left alone.
struct link_settings {
    int mtu = -1;
    int txqueuelen = -1;
    std::string macaddr; // "aa:bb:cc:dd:ee:ff"
    int promisc = -1, multicast = -1; // flag values, -1 leaves them
};
int nl_set_link(const std::string &name, const link_settings &s);

// A device to create by kind: "bridge", "vlan" (`link`, `vid`, `ad` for
// 802.1ad), "macvlan" (`link`, `macvlan_mode`), "veth" (`peer_name`,
// `peer_macaddr`); `macaddr` for the new device itself.
struct link_spec {
    std::string kind;
    std::string link;
    int vid = 0;
    bool ad = false;
    uint32_t macvlan_mode = 0;
    std::string macaddr;
    std::string peer_name, peer_macaddr;
};
int nl_create_link(const std::string &name, const link_spec &spec);
int nl_delete_link(const std::string &name);
int nl_set_master(const std::string &name, const std::string &master);
int nl_address(const std::string &dev, const addr_entry &a, bool add);
int nl_route(const std::string &dev, const route_entry &r, bool add);
// A permanent neighbour entry; `proxy` makes it a proxy entry, `router`
// marks an IPv6 router.
int nl_neigh(const std::string &dev, const neigh_entry &n, bool add);

// The link monitor: a second socket in the link group. nl_monitor_dump asks
// for every link; nl_monitor_read hands each link record that arrived (dump
// answers and notifications alike) to the callback: index, name, flags and
// whether the link exists (false for a deletion).
int nl_monitor_open();
int nl_monitor_dump(int fd);
void nl_monitor_read(int fd, const std::function<void(int, const std::string &, uint32_t, bool)> &cb);
constexpr uint32_t LINK_FLAG_UP = 0x1, LINK_FLAG_PROMISC = 0x100, LINK_FLAG_MULTICAST = 0x1000,
                   LINK_FLAG_LOWER_UP = 0x10000;

} // namespace tovrad
