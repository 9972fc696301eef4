// The daemon's route-netlink requests. Every request asks for an
// acknowledgement; a kernel error is logged with its text and returned as
// a negative errno.
#pragma once
#include "core.h"

#include <string>

namespace tovrad {

int nl_open();
void nl_close();
// Counts requests sent: the tests check that an identical reload sends none.
extern unsigned long nl_requests_sent;
// With debugging on, every request is logged by its purpose.
extern bool nl_debug;

int nl_link_index(const std::string &name);
int nl_set_link_up(const std::string &name, bool up);
// Creates a device of `kind` ("bridge", "vlan"...); `link` is the lower
// device for VLANs, `vid` the VLAN id.
int nl_create_link(const std::string &name, const std::string &kind, const std::string &link,
                   int vid);
int nl_delete_link(const std::string &name);
int nl_set_master(const std::string &name, const std::string &master);
int nl_address(const std::string &dev, const addr_entry &a, bool add);
int nl_route(const std::string &dev, const route_entry &r, bool add);

} // namespace tovrad
