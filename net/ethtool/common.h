// What the two front ends of ethtool share.
#pragma once

#include <kavro/ethtool.h>
#include <kavro/netdevice.h>

#define ETHTOOL_LINK_MODE_COUNT 32
#define NETIF_MSG_CLASS_COUNT 15
#define WOL_MODE_COUNT 8

extern const char link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_GSTRING_LEN];
extern const char netif_msg_class_names[NETIF_MSG_CLASS_COUNT][ETH_GSTRING_LEN];
extern const char wol_mode_names[WOL_MODE_COUNT][ETH_GSTRING_LEN];

// Features that never change: the ones a driver states about itself.
#define NETIF_F_NEVER_CHANGE (NETIF_F_HIGHDMA | NETIF_F_LLTX | NETIF_F_NETNS_LOCAL)
// Every feature bit that has a name, the set ethtool controls.
#define NETIF_F_ETHTOOL_BITS (~0ULL)

int ethtool_update_features(net_device *dev);
// The string sets of a device: the global ones and the driver's own.
int ethtool_string_count(net_device *dev, int sset);
void ethtool_string_fill(net_device *dev, int sset, u8 *data);
