// ethtool's shared tables and helpers: the feature names, the link-mode,
// message-class and wake-on-LAN names, the feature update after a change,
// and the helpers drivers call.
#include <kavro/errno.h>
#include <kavro/ethtool.h>
#include <kavro/kernel.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>

#include <stdarg.h>

#include "common.h"

// One name per feature bit; an empty name is a bit with no feature.
const char netdev_features_strings[NETDEV_FEATURE_COUNT][ETH_GSTRING_LEN] = {
    "tx-scatter-gather",           "tx-checksum-ipv4",
    "",                            "tx-checksum-ip-generic",
    "tx-checksum-ipv6",            "highdma",
    "tx-scatter-gather-fraglist",  "tx-vlan-hw-insert",
    "rx-vlan-hw-parse",            "rx-vlan-filter",
    "vlan-challenged",             "tx-generic-segmentation",
    "tx-lockless",                 "netns-local",
    "rx-gro",                      "rx-lro",
    "tx-tcp-segmentation",         "tx-gso-robust",
    "tx-tcp-ecn-segmentation",     "tx-tcp6-segmentation",
    "tx-tcp-mangleid-segmentation", "tx-fcoe-segmentation",
    "tx-gre-segmentation",         "tx-gre-csum-segmentation",
    "tx-ipxip4-segmentation",      "tx-ipxip6-segmentation",
    "tx-udp_tnl-segmentation",     "tx-udp_tnl-csum-segmentation",
    "tx-gso-partial",              "tx-tunnel-remcsum-segmentation",
    "tx-sctp-segmentation",        "tx-esp-segmentation",
    "rx-checksum",                 "tx-udp-segmentation",
    "tx-gso-list",                 "tx-checksum-fcoe-crc",
    "tx-checksum-sctp",            "loopback",
    "fcoe-mtu",                    "rx-ntuple-filter",
    "rx-all",                      "rx-hashing",
    "tx-nocache-copy",             "rx-fcs",
    "tx-vlan-stag-hw-insert",      "rx-vlan-stag-hw-parse",
    "rx-vlan-stag-filter",         "l2-fwd-offload",
    "hw-tc-offload",               "esp-hw-offload",
    "esp-tx-csum-hw-offload",      "rx-udp_tunnel-port-offload",
    "tls-hw-tx-offload",           "tls-hw-rx-offload",
    "rx-gro-hw",                   "tls-hw-record",
    "rx-gro-list",                 "macsec-hw-offload",
    "rx-udp-gro-forwarding",       "hsr-tag-ins-offload",
    "hsr-tag-rm-offload",          "hsr-fwd-offload",
    "hsr-dup-offload",             "",
};

// The position in the table is the link mode's bit number: "Autoneg" is entry 6 and names bit 6.
// New names go at the end, as moving one would rename the bits after it.
const char link_mode_names[ETHTOOL_LINK_MODE_COUNT][ETH_GSTRING_LEN] = {
    "10baseT/Half",      "10baseT/Full",      "100baseT/Half",      "100baseT/Full",
    "1000baseT/Half",    "1000baseT/Full",    "Autoneg",            "TP",
    "AUI",               "MII",               "FIBRE",              "BNC",
    "10000baseT/Full",   "Pause",             "Asym_Pause",         "2500baseX/Full",
    "Backplane",         "1000baseKX/Full",   "10000baseKX4/Full",  "10000baseKR/Full",
    "10000baseR_FEC",    "20000baseMLD2/Full", "20000baseKR2/Full", "40000baseKR4/Full",
    "40000baseCR4/Full", "40000baseSR4/Full", "40000baseLR4/Full",  "56000baseKR4/Full",
    "56000baseCR4/Full", "56000baseSR4/Full", "56000baseLR4/Full",  "25000baseCR/Full",
};

// Indexed by bit number in the message mask: "link" is entry 2, the class with value 1 << 2.
const char netif_msg_class_names[NETIF_MSG_CLASS_COUNT][ETH_GSTRING_LEN] = {
    "drv",   "probe",  "link",      "timer",     "ifdown",  "ifup", "rx_err", "tx_err",
    "tx_queued", "intr", "tx_done", "rx_status", "pktdata", "hw",   "wol",
};

// Also in bit order: "magic" is entry 5 and names the mode with value 1 << 5.
const char wol_mode_names[WOL_MODE_COUNT][ETH_GSTRING_LEN] = {
    "phy", "ucast", "mcast", "bcast", "arp", "magic", "magicsecure", "filter",
};

u64 ethtool_changeable_features() { return ~NETIF_F_NEVER_CHANGE; }

// Brings dev->features in line with what was asked for (under the routing
// lock): the changeable bits follow wanted_features, the driver may fix
// them up and applies them; listeners hear of a change.
int ethtool_update_features(net_device *dev)
{
    // Bits outside hw_features keep their present value; those inside come from wanted_features.
    // With features 1001, hw_features 0011 and wanted_features 0010 this gives 1000 | 0010 = 1010.
    netdev_features_t features = (dev->features & ~dev->hw_features) | (dev->wanted_features & dev->hw_features);
    // The driver's answer replaces the whole set, so it can also drop bits that cannot be used
    // together.
    if (dev->netdev_ops && dev->netdev_ops->ndo_fix_features)
        features = dev->netdev_ops->ndo_fix_features(dev, features);
    // Returns 0 without calling the driver or the listeners; 1 means that the features changed,
    // and a negative value is the driver's error.
    if (features == dev->features)
        return 0;
    int err = 0;
    if (dev->netdev_ops && dev->netdev_ops->ndo_set_features)
        err = dev->netdev_ops->ndo_set_features(dev, features);
    // Leaves dev->features as it was, so it goes on showing the last set that was accepted. A
    // driver without ndo_set_features leaves err at 0, and the new set is simply recorded.
    if (err < 0) {
        netdev_err(dev, "set_features() failed (%d); wanted %llx, left %llx\n", err,
                   (unsigned long long)features, (unsigned long long)dev->features);
        return err;
    }
    // Stored before the notifiers run, so that listeners who read dev->features see the new set.
    dev->features = features;
    call_netdevice_notifiers(NETDEV_FEAT_CHANGE, dev);
    return 1;
}

// The caller must hold the routing lock. Returns the driver's own result, or -EOPNOTSUPP with ks
// untouched when the driver has no such operation.
int __ethtool_get_link_ksettings(net_device *dev, ethtool_link_ksettings *ks)
{
    ASSERT_RTNL();
    if (!dev->ethtool_ops || !dev->ethtool_ops->get_link_ksettings)
        return -EOPNOTSUPP;
    // Cleared first, so that fields the driver does not fill read as zero and not as leftovers
    // from the caller's memory.
    memset(ks, 0, sizeof *ks);
    return dev->ethtool_ops->get_link_ksettings(dev, ks);
}

// A ready-made operation for drivers whose carrier state already tells whether the link is up.
u32 ethtool_op_get_link(net_device *dev) { return netif_carrier_ok(dev) ? 1 : 0; }

int ethtool_op_get_ts_info(net_device *dev, ethtool_ts_info *info)
{
    (void)dev;
    // Software timestamps: transmit, receive and the software clock.
    info->so_timestamping = (1 << 1) | (1 << 3) | (1 << 4);
    // -1 means that the device has no hardware clock; 0 would name a real one.
    info->phc_index = -1;
    return 0;
}

// Writes one name into a string table and moves the caller's pointer on to the next slot, so a
// driver can call it once per name in a row.
void ethtool_sprintf(u8 **data, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Text that does not fit is cut and still ends in a NUL. The pointer then moves by a full slot
    // however short the text is, which keeps later names aligned.
    KAVRO_PRINTFN(vsnprintf)((char *)*data, ETH_GSTRING_LEN, fmt, args);
    va_end(args);
    *data += ETH_GSTRING_LEN;
}

// Reports no virtual clocks: a count of 0 and a null list, so the caller gets no array to free.
int ethtool_get_phc_vclocks(net_device *dev, int **vclock_index)
{
    (void)dev;
    *vclock_index = nullptr;
    return 0;
}

int ethtool_check_ops(const ethtool_ops *ops)
{
    // A driver that cannot set coalescing has nothing to declare here.
    (void)ops;
    return 0;
}

// Lists the commands open to everyone; whatever is not named needs the administrator. A new
// command is thus restricted until it is added here.
bool ethtool_ioctl_needs_admin(u32 ethcmd)
{
    switch (ethcmd) {
    case ETHTOOL_GSET:
    case ETHTOOL_GDRVINFO:
    case ETHTOOL_GMSGLVL:
    case ETHTOOL_GLINK:
    case ETHTOOL_GCOALESCE:
    case ETHTOOL_GRINGPARAM:
    case ETHTOOL_GPAUSEPARAM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GSTRINGS:
    case ETHTOOL_GSTATS:
    case ETHTOOL_GTSO:
    case ETHTOOL_GPERMADDR:
    case ETHTOOL_GUFO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GFLAGS:
    case ETHTOOL_GPFLAGS:
    case ETHTOOL_GRXFH:
    case ETHTOOL_GGRO:
    case ETHTOOL_GRXRINGS:
    case ETHTOOL_GRXCLSRLCNT:
    case ETHTOOL_GRXCLSRULE:
    case ETHTOOL_GRXCLSRLALL:
    case ETHTOOL_GSSET_INFO:
    case ETHTOOL_GRXFHINDIR:
    case ETHTOOL_GFEATURES:
    case ETHTOOL_GCHANNELS:
    case ETHTOOL_GET_TS_INFO:
    case ETHTOOL_GEEE:
    case ETHTOOL_GRSSH:
    case ETHTOOL_GTUNABLE:
    case ETHTOOL_GPHYSTATS:
    case ETHTOOL_GLINKSETTINGS:
    case ETHTOOL_PHY_GTUNABLE:
    case ETHTOOL_GFECPARAM:
        return false;
    // Some reads end up here as well: ETHTOOL_GWOL is not in the list, and its reply can carry the
    // wake-up password.
    default:
        return true;
    }
}

// The number of strings in a set, or a negative error. Callers use it to size the buffer for
// ethtool_string_fill, which needs ETH_GSTRING_LEN bytes for each string. For the four shared sets
// dev is not used and may be null.
int ethtool_string_count(net_device *dev, int sset)
{
    switch (sset) {
    case ETH_SS_FEATURES:
        return NETDEV_FEATURE_COUNT;
    case ETH_SS_LINK_MODES:
        return ETHTOOL_LINK_MODE_COUNT;
    case ETH_SS_MSG_CLASSES:
        return NETIF_MSG_CLASS_COUNT;
    case ETH_SS_WOL_MODES:
        return WOL_MODE_COUNT;
    default:
        // Asks for get_strings as well as the count, because ethtool_string_fill calls it without
        // a check of its own.
        if (dev && dev->ethtool_ops && dev->ethtool_ops->get_sset_count && dev->ethtool_ops->get_strings)
            return dev->ethtool_ops->get_sset_count(dev, sset);
        return -EOPNOTSUPP;
    }
}

// Call it only after ethtool_string_count has accepted the same device and set, with room for that
// many strings: data carries no length, so nothing here can limit the copy.
void ethtool_string_fill(net_device *dev, int sset, u8 *data)
{
    switch (sset) {
    case ETH_SS_FEATURES:
        // The table has NETDEV_FEATURE_COUNT rows of ETH_GSTRING_LEN bytes, so its size is exactly
        // the count times the slot size. Rows with an empty name are copied too, which keeps each
        // string at its bit number.
        memcpy(data, netdev_features_strings, sizeof netdev_features_strings);
        break;
    case ETH_SS_LINK_MODES:
        memcpy(data, link_mode_names, sizeof link_mode_names);
        break;
    case ETH_SS_MSG_CLASSES:
        memcpy(data, netif_msg_class_names, sizeof netif_msg_class_names);
        break;
    case ETH_SS_WOL_MODES:
        memcpy(data, wol_mode_names, sizeof wol_mode_names);
        break;
    default:
        // A driver's own set: the driver must write as many slots as its get_sset_count reported.
        dev->ethtool_ops->get_strings(dev, (u32)sset, data);
        break;
    }
}
