// The driver core's private records and the calls its files share.
#pragma once

#include <kavro/device.h>
#include <kavro/list.h>
#include <kavro/mutex.h>

struct work_struct;

// A bus's or class's private side: its kset in sysfs, the member lists.
struct subsys_private {
    kset subsys;
    kset *devices_kset;
    kset *drivers_kset;
    list_head klist_devices;
    list_head klist_drivers;
    mutex mutex_of; // the "subsys mutex": the lists
    bus_type *bus;
    class_type_record *cls;
    bool drivers_autoprobe;
    list_head glue_dirs; // classes: the directories under parents
};

struct driver_private {
    kobject kobj;
    list_head klist_devices; // bound devices
    list_head knode_bus;
    device_driver *driver;
};

enum dl_dev_state {
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};

struct device_private {
    list_head knode_parent;
    list_head klist_children;
    list_head knode_driver;
    list_head knode_bus;
    list_head knode_class;
    list_head deferred_probe;
    char *deferred_probe_reason;
    device *dev;
    bool dead;
    bool can_match;
    bool registered;
    dl_dev_state links_status;
    list_head suppliers;
    list_head consumers;
};

static inline driver_private *to_driver(kobject *kobj) { return container_of(kobj, driver_private, kobj); }
static inline subsys_private *to_subsys_private(kobject *kobj) { return container_of(kobj, subsys_private, subsys.kobj); }

extern kset *devices_kset;
extern kobject *dev_kobj;
extern kobject *sysfs_dev_char_kobj;
extern kobject *sysfs_dev_block_kobj;
extern mutex device_links_lock;

int devices_init(void);
int buses_init(void);
int classes_init(void);
int platform_bus_init(void);
int devlink_class_init(void);

int device_private_init(device *dev);
int device_add_groups(device *dev, const attribute_group **groups);
void device_remove_groups(device *dev, const attribute_group **groups);

// Bus side.
int bus_add_device(device *dev);
void bus_probe_device(device *dev);
void bus_remove_device(device *dev);
int bus_add_driver(device_driver *drv);
void bus_remove_driver(device_driver *drv);
int driver_match_device(device_driver *drv, device *dev);

// Probing.
int driver_probe_device(device_driver *drv, device *dev);
int device_driver_attach(device_driver *drv, device *dev);
void device_driver_detach(device *dev);
int driver_attach(device_driver *drv);
// Probing asynchronously: the driver asks for it (its probe type, or
// "driver_async_probe="); the attach of a new driver, and a new device's
// first probe by such a driver, run through the asynchronous runner.
bool driver_allows_async_probing(const device_driver *drv);
void driver_attach_async(device_driver *drv);
extern "C" void device_initial_probe(device *dev);
void driver_detach(device_driver *drv);
void driver_deferred_probe_add(device *dev);
void driver_deferred_probe_del(device *dev);
bool device_is_bound(device *dev);

// Device links.
int device_links_check_suppliers(device *dev);
void device_links_driver_bound(device *dev);
void device_links_no_driver(device *dev);
void device_links_unbind_consumers(device *dev);
void device_links_remove_all(device *dev);

// Managed resources.
int devres_release_all(device *dev);

// Snapshots of a list of devices, each with a reference: walks that call
// out (probe) must not hold the list's lock.
struct device_snapshot {
    device **devs;
    size_t n;
};
int snapshot_bus_devices(subsys_private *sp, device_snapshot *out);
void snapshot_release(device_snapshot *s);

char *dm_kvasprintf(gfp_t gfp, const char *fmt, va_list args);

// The device tree: matching a node's compatible strings (best first), its
// uevent variables and module alias ("of:N<name>T<type>C<compatible>...").
const of_device_id *of_match_device(const of_device_id *matches, const device *dev);
int of_uevent_vars(const device *dev, kobj_uevent_env *env);
int of_device_uevent_modalias(const device *dev, kobj_uevent_env *env);
int of_device_modalias_text(const device *dev, char *buf, size_t size);

// The names of a device's managed resources, oldest first.
int devres_for_each_name(device *dev, void (*fn)(const char *name, void *data), void *data);
