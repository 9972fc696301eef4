// The unicast and multicast hardware address lists of devices, with one
// reference per user and a global-use flag for the ioctl users.
#include "dev_internal.h"

#include <kavro/errno.h>
#include <kavro/slab.h>

static netdev_hw_addr *ha_find(netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, u8 type)
{
    netdev_hw_addr *ha;
    list_for_each_entry(ha, &list->list, list) {
        if (ha->type == type && !memcmp(ha->addr, addr, (size_t)addr_len))
            return ha;
    }
    return nullptr;
}

static int ha_add(net_device *dev, netdev_hw_addr_list *list, const unsigned char *addr, u8 type, bool global)
{
    int addr_len = dev->addr_len;
    if (addr_len > MAX_ADDR_LEN)
        return -EINVAL;
    netif_addr_lock_bh(dev);
    netdev_hw_addr *ha = ha_find(list, addr, addr_len, type);
    if (ha) {
        if (global) {
            // One global reference per address.
            if (ha->global_use) {
                netif_addr_unlock_bh(dev);
                return 0;
            }
            ha->global_use = true;
        }
        ha->refcount++;
        netif_addr_unlock_bh(dev);
        return 0;
    }
    ha = (netdev_hw_addr *)kzalloc(sizeof *ha, GFP_ATOMIC);
    if (!ha) {
        netif_addr_unlock_bh(dev);
        return -ENOMEM;
    }
    memcpy(ha->addr, addr, (size_t)addr_len);
    ha->type = type;
    ha->refcount = 1;
    ha->global_use = global;
    list_add_tail(&ha->list, &list->list);
    list->count++;
    netif_addr_unlock_bh(dev);
    __dev_set_rx_mode(dev);
    return 0;
}

static int ha_del(net_device *dev, netdev_hw_addr_list *list, const unsigned char *addr, u8 type, bool global)
{
    netif_addr_lock_bh(dev);
    netdev_hw_addr *ha = ha_find(list, addr, dev->addr_len, type);
    if (!ha || (global && !ha->global_use)) {
        netif_addr_unlock_bh(dev);
        return -ENOENT;
    }
    if (global)
        ha->global_use = false;
    if (--ha->refcount) {
        netif_addr_unlock_bh(dev);
        return 0;
    }
    list_del(&ha->list);
    list->count--;
    netif_addr_unlock_bh(dev);
    kfree(ha);
    __dev_set_rx_mode(dev);
    return 0;
}

static void ha_flush(net_device *dev, netdev_hw_addr_list *list)
{
    netif_addr_lock_bh(dev);
    netdev_hw_addr *ha, *tmp;
    list_for_each_entry_safe(ha, tmp, &list->list, list) {
        list_del(&ha->list);
        kfree(ha);
    }
    list->count = 0;
    netif_addr_unlock_bh(dev);
}

int dev_mc_add(net_device *dev, const unsigned char *addr)
{
    return ha_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_add_global(net_device *dev, const unsigned char *addr)
{
    return ha_add(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_mc_del(net_device *dev, const unsigned char *addr)
{
    return ha_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, false);
}
int dev_mc_del_global(net_device *dev, const unsigned char *addr)
{
    return ha_del(dev, &dev->mc, addr, NETDEV_HW_ADDR_T_MULTICAST, true);
}
int dev_uc_add(net_device *dev, const unsigned char *addr)
{
    return ha_add(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
int dev_uc_del(net_device *dev, const unsigned char *addr)
{
    return ha_del(dev, &dev->uc, addr, NETDEV_HW_ADDR_T_UNICAST, false);
}
void dev_mc_flush(net_device *dev) { ha_flush(dev, &dev->mc); }
void dev_uc_flush(net_device *dev) { ha_flush(dev, &dev->uc); }
