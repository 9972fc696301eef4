// The classic device ioctls on sockets: an interface request (16-byte
// name, 16-byte union) names a device; queries run under RCU, changes
// under the routing lock with the rights each command needs.
#include "dev_internal.h"

#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/net.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/sockios.h>

#define AF_UNSPEC_K 0

// Asks for the module that provides a missing device: "netdev-%s" for a
// network administrator, the bare name for one who may only load modules.
// This kernel loads no modules on request, so the device stays missing.
static int netdev_request_module(const char *fmt, const char *name)
{
    char module[IFNAMSIZ + 8];
    KAVRO_PRINTFN(snprintf)(module, sizeof module, fmt, name);
    return -ENOENT;
}

void dev_load(net *n, const char *name)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(n, name);
    rcu_read_unlock();
    int no_module = !dev;
    if (no_module && capable(CAP_NET_ADMIN))
        no_module = netdev_request_module("netdev-%s", name);
    if (no_module && capable(CAP_SYS_MODULE))
        netdev_request_module("%s", name);
}

static int dev_ifname(net *n, ifreq *ifr)
{
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    return netdev_get_name(n, ifr->ifr_name, ifr->ifr_ifindex);
}

// The queries, under RCU.
static int dev_ifsioc_locked(net *n, ifreq *ifr, unsigned int cmd)
{
    net_device *dev = dev_get_by_name_rcu(n, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = (short)dev_get_flags(dev);
        return 0;
    case SIOCGIFMETRIC:
        ifr->ifr_metric = 0;
        return 0;
    case SIOCGIFMTU:
        ifr->ifr_mtu = (int)dev->mtu;
        return 0;
    case SIOCGIFSLAVE:
        return -EINVAL;
    case SIOCGIFMAP:
        ifr->ifr_map.mem_start = dev->mem_start;
        ifr->ifr_map.mem_end = dev->mem_end;
        ifr->ifr_map.base_addr = (u16)dev->base_addr;
        ifr->ifr_map.irq = dev->irq;
        ifr->ifr_map.dma = dev->dma;
        ifr->ifr_map.port = dev->if_port;
        return 0;
    case SIOCGIFINDEX:
        ifr->ifr_ifindex = dev->ifindex;
        return 0;
    case SIOCGIFTXQLEN:
        ifr->ifr_qlen = (int)dev->tx_queue_len;
        return 0;
    default:
        printk(KERN_WARNING "dev_ifsioc_locked: unexpected query %#x\n", cmd);
        return -ENOTTY;
    }
}

static int dev_get_mac_address(sockaddr_k *sa, net *n, const char *name)
{
    rcu_read_lock();
    net_device *dev = dev_get_by_name_rcu(n, name);
    if (!dev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    memset(sa->sa_data, 0, sizeof sa->sa_data);
    if (dev->addr_len)
        memcpy(sa->sa_data, dev->dev_addr,
               dev->addr_len < sizeof sa->sa_data ? dev->addr_len : sizeof sa->sa_data);
    sa->sa_family = dev->type;
    rcu_read_unlock();
    return 0;
}

static int dev_setifmap(net_device *dev, ifreq *ifr)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_set_config)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_set_config(dev, &ifr->ifr_map);
}

static int dev_eth_ioctl(net_device *dev, ifreq *ifr, unsigned int cmd)
{
    const net_device_ops *ops = dev->netdev_ops;
    if (!ops || !ops->ndo_eth_ioctl)
        return -EOPNOTSUPP;
    if (!netif_device_present(dev))
        return -ENODEV;
    return ops->ndo_eth_ioctl(dev, ifr, (int)cmd);
}

// The changes and driver requests, under the routing lock.
static int dev_ifsioc(net *n, ifreq *ifr, void __user *data, unsigned int cmd)
{
    net_device *dev = __dev_get_by_name(n, ifr->ifr_name);
    if (!dev)
        return -ENODEV;
    const net_device_ops *ops = dev->netdev_ops;
    switch (cmd) {
    case SIOCSIFFLAGS:
        return dev_change_flags(dev, (unsigned int)(unsigned short)ifr->ifr_flags, nullptr);
    case SIOCSIFMETRIC:
        return -EOPNOTSUPP;
    case SIOCSIFMTU:
        return dev_set_mtu(dev, ifr->ifr_mtu);
    case SIOCSIFHWADDR:
        if (dev->addr_len > sizeof(sockaddr_k))
            return -EINVAL;
        return dev_set_mac_address(dev, &ifr->ifr_hwaddr, nullptr);
    case SIOCSIFHWBROADCAST:
        if (ifr->ifr_hwaddr.sa_family != dev->type)
            return -EINVAL;
        memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
               dev->addr_len < sizeof ifr->ifr_hwaddr.sa_data ? dev->addr_len : sizeof ifr->ifr_hwaddr.sa_data);
        call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
        return 0;
    case SIOCSIFMAP:
        return dev_setifmap(dev, ifr);
    case SIOCADDMULTI:
        if (!ops || !ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC_K)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_add_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCDELMULTI:
        if (!ops || !ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC_K)
            return -EINVAL;
        if (!netif_device_present(dev))
            return -ENODEV;
        return dev_mc_del_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
    case SIOCSIFTXQLEN:
        if (ifr->ifr_qlen < 0)
            return -EINVAL;
        return dev_change_tx_queue_len(dev, (unsigned long)ifr->ifr_qlen);
    case SIOCSIFNAME:
        ifr->ifr_newname[IFNAMSIZ - 1] = 0;
        return dev_change_name(dev, ifr->ifr_newname);
    case SIOCWANDEV:
        if (!ops || !ops->ndo_siocwandev)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return ops->ndo_siocwandev(dev, data);
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        if (!ops || !ops->ndo_siocbond)
            return -EOPNOTSUPP;
        if (!netif_device_present(dev))
            return -ENODEV;
        return ops->ndo_siocbond(dev, ifr, (int)cmd);
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
    case SIOCSHWTSTAMP:
    case SIOCGHWTSTAMP:
        return dev_eth_ioctl(dev, ifr, cmd);
    case SIOCBRADDIF:
    case SIOCBRDELIF:
        // No bridge here takes ports through this road.
        if (!netif_device_present(dev))
            return -ENODEV;
        return -EOPNOTSUPP;
    default:
        if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
            if (!ops || !ops->ndo_siocdevprivate)
                return -EOPNOTSUPP;
            if (!netif_device_present(dev))
                return -ENODEV;
            return ops->ndo_siocdevprivate(dev, ifr, data, (int)cmd);
        }
        return -EINVAL;
    }
}

// The whole table; *need_copyout tells whether the request goes back to
// the caller.
int dev_ioctl(net *n, unsigned int cmd, ifreq *ifr, void __user *data, bool *need_copyout)
{
    int ret;
    *need_copyout = true;
    if (cmd == SIOCGIFNAME)
        return dev_ifname(n, ifr);
    ifr->ifr_name[IFNAMSIZ - 1] = 0;
    // An alias suffix is not part of the device name.
    char *colon = strchr(ifr->ifr_name, ':');
    if (colon)
        *colon = 0;
    switch (cmd) {
    case SIOCGIFFLAGS:
    case SIOCGIFMETRIC:
    case SIOCGIFMTU:
    case SIOCGIFSLAVE:
    case SIOCGIFINDEX:
    case SIOCGIFTXQLEN:
    case SIOCGIFMAP:
        dev_load(n, ifr->ifr_name);
        rcu_read_lock();
        ret = dev_ifsioc_locked(n, ifr, cmd);
        rcu_read_unlock();
        break;
    case SIOCGIFHWADDR:
        dev_load(n, ifr->ifr_name);
        ret = dev_get_mac_address(&ifr->ifr_hwaddr, n, ifr->ifr_name);
        break;
    case SIOCETHTOOL:
        dev_load(n, ifr->ifr_name);
        // The ethtool code checks the rights of each of its commands.
        ret = dev_ethtool(n, ifr, (void __user *)(uintptr_t)ifr->ifr_data);
        break;
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSIFNAME:
        dev_load(n, ifr->ifr_name);
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        rtnl_lock();
        ret = dev_ifsioc(n, ifr, data, cmd);
        rtnl_unlock();
        break;
    case SIOCSIFMAP:
    case SIOCSIFTXQLEN:
        // The global administrator first, then the name space's.
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCSIFFLAGS:
    case SIOCSIFMETRIC:
    case SIOCSIFMTU:
    case SIOCSIFHWADDR:
    case SIOCSIFSLAVE:
    case SIOCADDMULTI:
    case SIOCDELMULTI:
    case SIOCSIFHWBROADCAST:
    case SIOCSMIIREG:
    case SIOCBONDENSLAVE:
    case SIOCBONDRELEASE:
    case SIOCBONDSETHWADDR:
    case SIOCBONDCHANGEACTIVE:
    case SIOCBRADDIF:
    case SIOCBRDELIF:
    case SIOCSHWTSTAMP:
        if (!capable(CAP_NET_ADMIN))
            return -EPERM;
        [[fallthrough]];
    case SIOCBONDSLAVEINFOQUERY:
    case SIOCBONDINFOQUERY:
        dev_load(n, ifr->ifr_name);
        rtnl_lock();
        ret = dev_ifsioc(n, ifr, data, cmd);
        rtnl_unlock();
        *need_copyout = false;
        break;
    default:
        if (cmd == SIOCWANDEV || cmd == SIOCGHWTSTAMP || (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)) {
            dev_load(n, ifr->ifr_name);
            rtnl_lock();
            ret = dev_ifsioc(n, ifr, data, cmd);
            rtnl_unlock();
            break;
        }
        return -ENOTTY;
    }
    if (colon)
        *colon = ':';
    return ret;
}

// The socket layer's entry: copies the request in, runs it, copies the
// answer out.
long netdev_ioctl_dispatch(net *n, unsigned int cmd, void __user *arg)
{
    if ((cmd < 0x8900 || cmd > 0x89ff) || (cmd >= SIOCPROTOPRIVATE && cmd < SIOCDEVPRIVATE))
        return -ENOIOCTLCMD;
    ifreq ifr;
    if (copy_from_user(&ifr, arg, sizeof ifr))
        return -EFAULT;
    bool need_copyout;
    int ret = dev_ioctl(n, cmd, &ifr, (void __user *)(uintptr_t)ifr.ifr_data, &need_copyout);
    if (ret == 0 && need_copyout && copy_to_user(arg, &ifr, sizeof ifr))
        return -EFAULT;
    return ret;
}

int dev_ioctl_init(void)
{
    sock_set_dev_ioctl(netdev_ioctl_dispatch);
    return 0;
}
