// Driver settings of a network device through the device-control ioctl of
// a socket (the "ethtool" requests of netdevice(7)): receive offload, link
// speed, duplex and negotiation, flow control and energy-efficient
// Ethernet. Each call returns 0 or a negative errno (-EOPNOTSUPP where the
// driver has no such setting).
#pragma once
#include <string>

namespace tovrad {

int eth_get_gro(const std::string &dev, bool *on);
int eth_set_gro(const std::string &dev, bool on);

// Link settings: -1 leaves a field as it is. `speed` in Mb/s, `duplex` 1
// full, 0 half.
struct eth_link {
    int speed = -1, duplex = -1, autoneg = -1;
    int asym_pause = -1; // advertised asymmetric pause
};
int eth_get_link(const std::string &dev, eth_link *out);
int eth_set_link(const std::string &dev, const eth_link &l);

// Flow control: -1 leaves a field as it is.
struct eth_pause {
    int autoneg = -1, rx = -1, tx = -1;
};
int eth_get_pause(const std::string &dev, eth_pause *out);
int eth_set_pause(const std::string &dev, const eth_pause &p);

int eth_get_eee(const std::string &dev, bool *on);
int eth_set_eee(const std::string &dev, bool on);

} // namespace tovrad
