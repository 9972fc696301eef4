// The IPv4 host tests' set-up: the socket and device cores, routing
// netlink, the interface addresses, two Ethernet test devices with
// addresses, the loop-back device, and the IPv4 start-up.
#pragma once

#include <kavro/inetdevice.h>
#include <kavro/netdevice.h>

void ipv4_test_setup();
// 10.0.0.1/24 and 10.0.1.1/24; lo has 127.0.0.1/8.
net_device *ipv4_test_dev();
net_device *ipv4_test_dev2();
ipv4_devconf *ipv4_devconf_all_for_test();
// What the test devices were given to send.
int ipv4_test_sent(net_device *dev);
// The last frame a test device was given (link-layer header first).
const u8 *ipv4_test_last_frame(net_device *dev, unsigned int *len);
