// What the files of the device core share among themselves.
#pragma once

#include <kavro/kernel.h>
#include <kavro/netdevice.h>
#include <kavro/string.h>
#include <kavro/timer.h>

// An alternative name of a device (in the device's name_alt list).
struct netdev_name_node {
    list_head list;
    net_device *dev;
    char name[ALTIFNAMSIZ];
};

// Copies a device name: at most IFNAMSIZ - 1 bytes, the rest zero.
static inline void netdev_name_copy(char *dst, const char *src, size_t size = IFNAMSIZ)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

extern unsigned int devnet_rename_seq;

// Alternative names (dev.cpp).
netdev_name_node *netdev_alt_name_lookup(net *n, const char *name);
void netdev_alt_names_free(net_device *dev);
int netdev_name_node_alt_create(net_device *dev, const char *name);
int netdev_name_node_alt_destroy(net_device *dev, const char *name);

// The unregistration's last step, after the routing lock is released.
void netdev_run_todo(list_head *todo);
void netdev_release_memory(net_device *dev);

// sysfs (net-sysfs.cpp).
int netdev_register_kobject(net_device *dev);
void netdev_unregister_kobject(net_device *dev);
int netdev_sysfs_rename(net_device *dev);
void netdev_sysfs_release(net_device *dev);
void netdev_sysfs_owner_change(net_device *dev);
int netdev_queue_update_kobjects(net_device *dev, int old_num, int new_num);
int net_rx_queue_update_kobjects(net_device *dev, int old_num, int new_num);

// The transmit watchdog (the queueing layer's; started when the carrier comes).
void netdev_watchdog_up(net_device *dev);

// Receive delivery (dev_rx.cpp).
int __netif_receive_skb(sk_buff *skb);
void net_dev_rx_init(void);

// The proc files' record walkers (net-procfs.cpp).
struct seq_operations;
extern const seq_operations dev_seq_ops, softnet_seq_ops, dev_mc_seq_ops, ptype_seq_ops;
