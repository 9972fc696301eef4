// ethtool in the kernel: the driver hooks of a network device, the link
// settings record, the device ioctl and the helpers drivers use.
#pragma once

#include <kavro/types.h>
#include <uapi/ethtool.h>

struct net_device;
struct net;
struct ifreq;
struct netlink_ext_ack;

// Link modes as bits of 3-word masks (supported, advertising, peer).
#define ETHTOOL_LINK_MODE_MASK_NWORDS 1
struct ethtool_link_ksettings {
    ethtool_link_settings base;
    struct {
        u32 supported[ETHTOOL_LINK_MODE_MASK_NWORDS];
        u32 advertising[ETHTOOL_LINK_MODE_MASK_NWORDS];
        u32 lp_advertising[ETHTOOL_LINK_MODE_MASK_NWORDS];
    } link_modes;
    u32 lanes;
};

struct ethtool_ts_info {
    u32 cmd;
    u32 so_timestamping;
    s32 phc_index;
    u32 tx_types;
    u32 tx_reserved[3];
    u32 rx_filters;
    u32 rx_reserved[3];
};

// The driver hooks; null ones are not supported by the driver.
struct ethtool_ops {
    u32 supported_coalesce_params;
    void (*get_drvinfo)(net_device *dev, ethtool_drvinfo *info);
    int (*get_regs_len)(net_device *dev);
    u32 (*get_msglevel)(net_device *dev);
    void (*set_msglevel)(net_device *dev, u32 value);
    int (*nway_reset)(net_device *dev);
    u32 (*get_link)(net_device *dev);
    void (*get_strings)(net_device *dev, u32 stringset, u8 *data);
    void (*get_ethtool_stats)(net_device *dev, void *stats, u64 *data);
    u32 (*get_priv_flags)(net_device *dev);
    int (*set_priv_flags)(net_device *dev, u32 flags);
    int (*get_sset_count)(net_device *dev, int sset);
    int (*get_ts_info)(net_device *dev, ethtool_ts_info *info);
    int (*get_link_ksettings)(net_device *dev, ethtool_link_ksettings *ks);
    int (*set_link_ksettings)(net_device *dev, const ethtool_link_ksettings *ks);
    void (*get_ringparam)(net_device *dev, ethtool_ringparam *ring);
    void (*get_channels)(net_device *dev, ethtool_channels *ch);
};

// The coalescing parameters a driver that sets coalescing must declare.
#define ETHTOOL_COALESCE_ALL_PARAMS 0x3fffffu

// The ioctl: ifr names the device, useraddr is the command buffer.
int dev_ethtool(net *n, ifreq *ifr, void *useraddr);
// Whether the ioctl command needs CAP_NET_ADMIN (the 36 read-only ones do not).
bool ethtool_ioctl_needs_admin(u32 ethcmd);

// Helpers for drivers and other subsystems.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks);
u32 ethtool_op_get_link(net_device *dev);
int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info);
void ethtool_sprintf(u8 **data, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int ethtool_get_phc_vclocks(net_device *dev, int **vclock_index);
// Refuses (-EINVAL, with a warning) drivers that set coalescing without
// declaring the parameters they support.
int ethtool_check_ops(const ethtool_ops *ops);

// The feature-name string set: one name per feature bit.
#define NETDEV_FEATURE_COUNT 64
extern const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN];
// Feature bits that ethtool may change, and those that never change.
u64 ethtool_changeable_features();

// Start-up: the generic-netlink family and the device notifier.
int ethnl_init();
