// The ethtool device ioctl: the command word, its rights (36 read-only
// commands are open to everyone, the rest need CAP_NET_ADMIN) and the
// commands mapped onto the driver hooks.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/ethtool.h>
#include <kavro/kernel.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>

#include "common.h"

#ifndef CAP_NET_ADMIN
// Serves one ethtool command per call for the device named in an ifreq. dev_ethtool finds the
// device, reads the command word from user memory and checks the caller's rights, then
// __dev_ethtool switches on the command to a helper or straight to a driver hook. The helpers
// exchange fixed structs with user memory, some with an array placed directly behind the struct.
// Feature commands write only dev->wanted_features and leave it to ethtool_update_features to act
// on the wish. Nothing under dev_ethtool takes the routing lock itself; it is already held there.
#define CAP_NET_ADMIN 12
#endif

namespace {

// The driver hook is the first source, the names of the parent device and its driver the second;
// with neither the command is unsupported.
int ethtool_get_drvinfo(net_device *dev, void *useraddr)
{
    // Zeroed because the whole struct is copied out: a field that no source fills must read as 0,
    // not as old stack content.
    ethtool_drvinfo info = {};
    info.cmd = ETHTOOL_GDRVINFO;
    const ethtool_ops *ops = dev->ethtool_ops;
    if (ops && ops->get_drvinfo) {
        ops->get_drvinfo(dev, &info);
    } else if (dev->dev.parent && dev->dev.parent->driver) {
        KAVRO_PRINTFN(snprintf)(info.bus_info, sizeof info.bus_info, "%s", dev_name(dev->dev.parent));
        KAVRO_PRINTFN(snprintf)(info.driver, sizeof info.driver, "%s", dev->dev.parent->driver->name);
    } else {
        return -EOPNOTSUPP;
    }
    // The core fills in the counts the driver reports elsewhere.
    if (ops && ops->get_sset_count) {
        // A negative count means the driver lacks that string set; the field then keeps what it
        // held before, 0 or the hook's own value.
        int rc = ops->get_sset_count(dev, ETH_SS_TEST);
        if (rc >= 0)
            info.testinfo_len = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_STATS);
        if (rc >= 0)
            info.n_stats = (u32)rc;
        rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
        if (rc >= 0)
            info.n_priv_flags = (u32)rc;
    }
    if (ops && ops->get_regs_len) {
        int ret = ops->get_regs_len(dev);
        if (ret > 0)
            info.regdump_len = (u32)ret;
    }
    if (copy_to_user(useraddr, &info, sizeof info))
        return -EFAULT;
    return 0;
}

// The reply repeats the command word in front of the value. copy_to_user returns the number of
// bytes left uncopied, so a nonzero result becomes -EFAULT.
int put_value(void *useraddr, u32 cmd, u32 data)
{
    ethtool_value v = {cmd, data};
    return copy_to_user(useraddr, &v, sizeof v) ? -EFAULT : 0;
}

// Reads the whole command and value pair but hands on only the value; *data stays unwritten on
// failure.
int get_value(void *useraddr, u32 *data)
{
    ethtool_value v;
    if (copy_from_user(&v, useraddr, sizeof v))
        return -EFAULT;
    *data = v.data;
    return 0;
}

// The old per-offload commands map onto feature bits.
netdev_features_t ethtool_get_feature_mask(u32 eth_cmd)
{
    // The get and set command of an offload share a case, so both speak of the same bits. An
    // unlisted command gives 0, which the setter turns into -EOPNOTSUPP.
    switch (eth_cmd) {
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_STXCSUM:
        return NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | (1ULL << 4) | (1ULL << 35) | (1ULL << 36);
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_SRXCSUM:
        return NETIF_F_RXCSUM;
    case ETHTOOL_GSG:
    case ETHTOOL_SSG:
        return NETIF_F_SG | NETIF_F_FRAGLIST;
    case ETHTOOL_GTSO:
    case ETHTOOL_STSO:
        return NETIF_F_TSO | (1ULL << 18) | NETIF_F_TSO6 | (1ULL << 20);
    case ETHTOOL_GGSO:
    case ETHTOOL_SGSO:
        return 1ULL << 11;
    case ETHTOOL_GGRO:
    case ETHTOOL_SGRO:
        return NETIF_F_GRO;
    default:
        return 0;
    }
}

int ethtool_get_one_feature(net_device *dev, void *useraddr, u32 ethcmd)
{
    netdev_features_t mask = ethtool_get_feature_mask(ethcmd);
    // One active bit of the group is enough to report 1: with only NETIF_F_TSO6 on, ETHTOOL_GTSO
    // still answers 1.
    return put_value(useraddr, ethcmd, !!(dev->features & mask));
}

int ethtool_set_one_feature(net_device *dev, void *useraddr, u32 ethcmd)
{
    u32 data;
    if (get_value(useraddr, &data))
        return -EFAULT;
    // Cut down to what the device can toggle, so partial support switches just that part of the
    // group, and no support at all is an error.
    netdev_features_t mask = ethtool_get_feature_mask(ethcmd) & dev->hw_features;
    if (!mask)
        return -EOPNOTSUPP;
    if (data)
        dev->wanted_features |= mask;
    else
        dev->wanted_features &= ~mask;
    int err = ethtool_update_features(dev);
    // A result of 0 says that the wish was stored and the update ran, not that the bits are now
    // active.
    return err < 0 ? err : 0;
}

// Built from the active features, not the wanted ones.
u32 ethtool_flags_of(const net_device *dev)
{
    u32 flags = 0;
    if (dev->features & NETIF_F_LRO)
        flags |= ETH_FLAG_LRO;
    if (dev->features & NETIF_F_HW_VLAN_CTAG_TX)
        flags |= ETH_FLAG_TXVLAN;
    if (dev->features & (1ULL << 8))
        flags |= ETH_FLAG_RXVLAN;
    if (dev->features & (1ULL << 39))
        flags |= ETH_FLAG_NTUPLE;
    if (dev->features & (1ULL << 41))
        flags |= ETH_FLAG_RXHASH;
    return flags;
}

int ethtool_get_features(net_device *dev, void *useraddr)
{
    constexpr u32 kBlocks = NETDEV_FEATURE_COUNT / 32;
    ethtool_gfeatures cmd;
    if (copy_from_user(&cmd, useraddr, sizeof cmd))
        return -EFAULT;
    ethtool_get_features_block features[kBlocks];
    // Splits each 64-bit set into 32-bit blocks, lowest first: feature bit 39 lands in block 1 as
    // bit 7.
    for (u32 i = 0; i < kBlocks; i++) {
        features[i].available = (u32)(dev->hw_features >> (32 * i));
        features[i].requested = (u32)(dev->wanted_features >> (32 * i));
        features[i].active = (u32)(dev->features >> (32 * i));
        features[i].never_changed = (u32)(NETIF_F_NEVER_CHANGE >> (32 * i));
    }
    // The caller's size limits how many blocks are written behind the header, while the size sent
    // back is the full number. A caller passing 0 thus learns how many to ask for.
    u32 copy_size = cmd.size < kBlocks ? cmd.size : kBlocks;
    cmd.size = kBlocks;
    if (copy_to_user(useraddr, &cmd, sizeof cmd))
        return -EFAULT;
    if (copy_to_user((u8 *)useraddr + sizeof cmd, features, copy_size * sizeof features[0]))
        return -EFAULT;
    return 0;
}

// Unlike the old per-offload setters this returns a non-negative set of ETHTOOL_F_ flags on
// success, so callers must test for a negative value to see failure.
int ethtool_set_features(net_device *dev, void *useraddr)
{
    constexpr u32 kBlocks = NETDEV_FEATURE_COUNT / 32;
    ethtool_sfeatures cmd;
    if (copy_from_user(&cmd, useraddr, sizeof cmd))
        return -EFAULT;
    // The size must match exactly, since the next copy reads the complete array whatever the
    // caller allocated.
    if (cmd.size != kBlocks)
        return -EINVAL;
    ethtool_set_features_block features[kBlocks];
    if (copy_from_user(features, (u8 *)useraddr + sizeof cmd, sizeof features))
        return -EFAULT;
    netdev_features_t valid = 0, wanted = 0;
    for (u32 i = 0; i < kBlocks; i++) {
        // The cast comes before the shift: shifting a 32-bit value by 32 is undefined.
        valid |= (netdev_features_t)features[i].valid << (32 * i);
        wanted |= (netdev_features_t)features[i].requested << (32 * i);
    }
    if (valid & ~NETIF_F_ETHTOOL_BITS) {
        printk(KERN_WARNING "%s: attempt to change non-ethtool features\n", dev->name);
        return -EINVAL;
    }
    int ret = 0;
    // Bits the device cannot toggle are dropped and flagged; the remaining ones are still applied.
    if (valid & ~dev->hw_features) {
        valid &= dev->hw_features;
        ret |= ETHTOOL_F_UNSUPPORTED;
    }
    // Only bits in valid are replaced. With wanted_features 1100, valid 0110 and requested 0010
    // (binary), the result is 1000 | 0010 = 1010.
    dev->wanted_features = (dev->wanted_features & ~valid) | (wanted & valid);
    int err = ethtool_update_features(dev);
    if (err < 0)
        return err;
    // After the update, a requested bit whose active state still differs from the wish is reported
    // through the flag.
    if ((dev->wanted_features ^ dev->features) & valid)
        ret |= ETHTOOL_F_WISH;
    return ret;
}

int ethtool_get_sset_info(net_device *dev, void *useraddr)
{
    ethtool_sset_info info;
    if (copy_from_user(&info, useraddr, sizeof info))
        return -EFAULT;
    u64 sset_mask = info.sset_mask;
    if (!sset_mask)
        return 0;
    // One slot for each possible mask bit, so n cannot run past the end.
    u32 data[64];
    int n = 0;
    info.sset_mask = 0;
    for (int i = 0; i < 64; i++) {
        if (!(sset_mask & (1ULL << i)))
            continue;
        int rc = ethtool_string_count(dev, i);
        if (rc >= 0) {
            // The returned mask tells which counts follow, packed without gaps in rising bit
            // order. Asking for 0x12 when only set 4 exists gives mask 0x10 and a single count. A
            // set with 0 strings is still reported.
            info.sset_mask |= 1ULL << i;
            data[n++] = (u32)rc;
        }
    }
    if (copy_to_user(useraddr, &info, sizeof info))
        return -EFAULT;
    if (copy_to_user((u8 *)useraddr + sizeof info, data, (size_t)n * sizeof(u32)))
        return -EFAULT;
    return 0;
}

int ethtool_get_strings(net_device *dev, void *useraddr)
{
    ethtool_gstrings gstrings;
    if (copy_from_user(&gstrings, useraddr, sizeof gstrings))
        return -EFAULT;
    int count = ethtool_string_count(dev, (int)gstrings.string_set);
    if (count < 0)
        return count;
    // Bounds the allocation below, as the count may come from the driver.
    if (count > 4096)
        return -ENOMEM;
    gstrings.len = (u32)count;
    u8 *data = nullptr;
    if (count) {
        data = (u8 *)kzalloc((size_t)count * ETH_GSTRING_LEN, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        // The fill gets no length, so it has to write no more strings than ethtool_string_count
        // just announced.
        ethtool_string_fill(dev, (int)gstrings.string_set, data);
    }
    int ret = 0;
    // An empty set sends only the header with len 0; data is then null, which kfree accepts.
    if (copy_to_user(useraddr, &gstrings, sizeof gstrings) ||
        (count && copy_to_user((u8 *)useraddr + sizeof gstrings, data, (size_t)count * ETH_GSTRING_LEN)))
        ret = -EFAULT;
    kfree(data);
    return ret;
}

int ethtool_get_perm_addr(net_device *dev, void *useraddr)
{
    ethtool_perm_addr epaddr;
    if (copy_from_user(&epaddr, useraddr, sizeof epaddr))
        return -EFAULT;
    // The caller states its buffer size first. A larger buffer is fine, and the size is then
    // lowered to the real address length.
    if (epaddr.size < dev->addr_len)
        return -ETOOSMALL;
    epaddr.size = dev->addr_len;
    if (copy_to_user(useraddr, &epaddr, sizeof epaddr))
        return -EFAULT;
    if (copy_to_user((u8 *)useraddr + sizeof epaddr, dev->perm_addr, dev->addr_len))
        return -EFAULT;
    return 0;
}

int ethtool_get_link_ksettings(net_device *dev, void *useraddr)
{
    ethtool_link_settings req;
    if (copy_from_user(&req, useraddr, sizeof req))
        return -EFAULT;
    ethtool_link_ksettings ks;
    // Queried before the handshake, so a device that cannot report its settings fails the size
    // probe too.
    int err = __ethtool_get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    // The handshake: a caller that does not know the mask size learns it
    // as a negative count and asks again.
    if (req.link_mode_masks_nwords != ETHTOOL_LINK_MODE_MASK_NWORDS) {
        // Clears the caller's values, leaving the command and the negative count as the only
        // content of the probe's answer.
        memset(&req, 0, sizeof req);
        req.cmd = ETHTOOL_GLINKSETTINGS;
        req.link_mode_masks_nwords = -(s8)ETHTOOL_LINK_MODE_MASK_NWORDS;
        return copy_to_user(useraddr, &req, sizeof req) ? -EFAULT : 0;
    }
    ks.base.cmd = ETHTOOL_GLINKSETTINGS;
    ks.base.link_mode_masks_nwords = ETHTOOL_LINK_MODE_MASK_NWORDS;
    if (copy_to_user(useraddr, &ks.base, sizeof ks.base) ||
        copy_to_user((u8 *)useraddr + sizeof ks.base, &ks.link_modes, sizeof ks.link_modes))
        return -EFAULT;
    return 0;
}

int ethtool_get_settings(net_device *dev, void *useraddr)
{
    ethtool_link_ksettings ks;
    int err = __ethtool_get_link_ksettings(dev, &ks);
    if (err < 0)
        return err;
    ethtool_cmd cmd = {};
    cmd.cmd = ETHTOOL_GSET;
    // This older struct carries one 32-bit word for each mode set, so only modes 0 to 31 appear.
    cmd.supported = ks.link_modes.supported[0];
    cmd.advertising = ks.link_modes.advertising[0];
    cmd.lp_advertising = ks.link_modes.lp_advertising[0];
    // The speed is split over two 16-bit fields: 100000 is 0x186a0, giving speed 0x86a0 and
    // speed_hi 1.
    cmd.speed = (u16)ks.base.speed;
    cmd.speed_hi = (u16)(ks.base.speed >> 16);
    cmd.duplex = ks.base.duplex;
    cmd.port = ks.base.port;
    cmd.phy_address = ks.base.phy_address;
    cmd.autoneg = ks.base.autoneg;
    cmd.transceiver = ks.base.transceiver;
    return copy_to_user(useraddr, &cmd, sizeof cmd) ? -EFAULT : 0;
}

int ethtool_get_ts_info(net_device *dev, void *useraddr)
{
    ethtool_ts_info info = {};
    info.cmd = ETHTOOL_GET_TS_INFO;
    // A driver without its own hook is answered by the generic helper.
    int err = dev->ethtool_ops && dev->ethtool_ops->get_ts_info ? dev->ethtool_ops->get_ts_info(dev, &info)
                                                                : ethtool_op_get_ts_info(dev, &info);
    if (err)
        return err;
    return copy_to_user(useraddr, &info, sizeof info) ? -EFAULT : 0;
}

// A missing ops table or hook gives -EOPNOTSUPP before user memory is touched, except where a
// helper has its own fallback.
int __dev_ethtool(net_device *dev, void *useraddr, u32 ethcmd, u32 sub_cmd)
{
    const ethtool_ops *ops = dev->ethtool_ops;
    switch (ethcmd) {
    case ETHTOOL_GRINGPARAM: {
        if (!ops || !ops->get_ringparam)
            return -EOPNOTSUPP;
        ethtool_ringparam ring = {};
        ops->get_ringparam(dev, &ring);
        // Set after the hook has run, so the command word is right even if the driver overwrote
        // the struct.
        ring.cmd = ETHTOOL_GRINGPARAM;
        return copy_to_user(useraddr, &ring, sizeof ring) ? -EFAULT : 0;
    }
    case ETHTOOL_GCHANNELS: {
        if (!ops || !ops->get_channels)
            return -EOPNOTSUPP;
        ethtool_channels ch = {};
        ops->get_channels(dev, &ch);
        ch.cmd = ETHTOOL_GCHANNELS;
        return copy_to_user(useraddr, &ch, sizeof ch) ? -EFAULT : 0;
    }
    case ETHTOOL_GDRVINFO:
        return ethtool_get_drvinfo(dev, useraddr);
    case ETHTOOL_GLINK:
        if (!ops || !ops->get_link)
            return -EOPNOTSUPP;
        return put_value(useraddr, ethcmd, ops->get_link(dev));
    case ETHTOOL_GMSGLVL:
        if (!ops || !ops->get_msglevel)
            return -EOPNOTSUPP;
        return put_value(useraddr, ethcmd, ops->get_msglevel(dev));
    case ETHTOOL_SMSGLVL: {
        if (!ops || !ops->set_msglevel)
            return -EOPNOTSUPP;
        u32 data;
        if (get_value(useraddr, &data))
            return -EFAULT;
        ops->set_msglevel(dev, data);
        return 0;
    }
    case ETHTOOL_NWAY_RST:
        if (!ops || !ops->nway_reset)
            return -EOPNOTSUPP;
        return ops->nway_reset(dev);
    case ETHTOOL_GSET:
        return ethtool_get_settings(dev, useraddr);
    case ETHTOOL_GLINKSETTINGS:
        return ethtool_get_link_ksettings(dev, useraddr);
    case ETHTOOL_GSSET_INFO:
        return ethtool_get_sset_info(dev, useraddr);
    case ETHTOOL_GSTRINGS:
        return ethtool_get_strings(dev, useraddr);
    case ETHTOOL_GFEATURES:
        return ethtool_get_features(dev, useraddr);
    case ETHTOOL_SFEATURES:
        return ethtool_set_features(dev, useraddr);
    case ETHTOOL_GTXCSUM:
    case ETHTOOL_GRXCSUM:
    case ETHTOOL_GSG:
    case ETHTOOL_GTSO:
    case ETHTOOL_GGSO:
    case ETHTOOL_GGRO:
        return ethtool_get_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_STXCSUM:
    case ETHTOOL_SRXCSUM:
    case ETHTOOL_SSG:
    case ETHTOOL_STSO:
    case ETHTOOL_SGSO:
    case ETHTOOL_SGRO:
        return ethtool_set_one_feature(dev, useraddr, ethcmd);
    case ETHTOOL_GUFO:
        return put_value(useraddr, ethcmd, 0);
    case ETHTOOL_GFLAGS:
        return put_value(useraddr, ethcmd, ethtool_flags_of(dev));
    case ETHTOOL_GPFLAGS:
        if (!ops || !ops->get_priv_flags)
            return -EOPNOTSUPP;
        return put_value(useraddr, ethcmd, ops->get_priv_flags(dev));
    case ETHTOOL_SPFLAGS: {
        if (!ops || !ops->set_priv_flags)
            return -EOPNOTSUPP;
        u32 data;
        if (get_value(useraddr, &data))
            return -EFAULT;
        return ops->set_priv_flags(dev, data);
    }
    case ETHTOOL_GPERMADDR:
        return ethtool_get_perm_addr(dev, useraddr);
    case ETHTOOL_GET_TS_INFO:
        return ethtool_get_ts_info(dev, useraddr);
    default:
        (void)sub_cmd;
        return -EOPNOTSUPP;
    }
}

} // namespace

int dev_ethtool(net *n, ifreq *ifr, void *useraddr)
{
    rtnl_lock();
    int rc;
    // Declared here without initialisers because C++ does not let a goto jump past an initialised
    // variable.
    u32 ethcmd, sub_cmd;
    net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
    if (!dev) {
        rc = -ENODEV;
        goto out;
    }
    if (copy_from_user(&ethcmd, useraddr, sizeof ethcmd)) {
        rc = -EFAULT;
        goto out;
    }
    // Ordinary commands are judged by their own word; a per-queue command is judged by the rights
    // of the command it carries.
    sub_cmd = ethcmd;
    // The per-queue command carries its real command in the next word.
    if (ethcmd == ETHTOOL_PERQUEUE && copy_from_user(&sub_cmd, (u8 *)useraddr + sizeof ethcmd, sizeof sub_cmd)) {
        rc = -EFAULT;
        goto out;
    }
    if (ethtool_ioctl_needs_admin(sub_cmd) && !capable(CAP_NET_ADMIN)) {
        rc = -EPERM;
        goto out;
    }
    // Both words go on: ethcmd picks the case, while sub_cmd served the rights check.
    rc = __dev_ethtool(dev, useraddr, ethcmd, sub_cmd);
out:
    // Every path leaves through here, so an early failure also drops the lock.
    rtnl_unlock();
    return rc;
}
