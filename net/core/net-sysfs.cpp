// The class devices of network devices under /sys/class/net.
#include "dev_internal.h"

int netdev_register_kobject(net_device *dev)
{
    (void)dev;
    return 0;
}

void netdev_unregister_kobject(net_device *dev) { (void)dev; }

int netdev_sysfs_rename(net_device *dev)
{
    (void)dev;
    return 0;
}

void netdev_sysfs_release(net_device *dev) { netdev_release_memory(dev); }

void netdev_sysfs_owner_change(net_device *dev) { (void)dev; }

int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num)
{
    (void)dev;
    (void)old_num;
    (void)new_num;
    return 0;
}

int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num)
{
    (void)dev;
    (void)old_num;
    (void)new_num;
    return 0;
}
