// The device model: buses, drivers, devices and classes, their sysfs
// directories and uevents, probing and managed resources.
#pragma once

#include <kavro/cred.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/sysfs.h>
#include <kavro/types.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include <kavro/gfp.h>

struct device;
struct device_driver;
struct device_private;
struct driver_private;
struct subsys_private;
struct module;

struct device_attribute {
    attribute attr;
    ssize_t_k (*show)(device *dev, device_attribute *attr, char *buf);
    ssize_t_k (*store)(device *dev, device_attribute *attr, const char *buf, size_t count);
};

struct bus_type {
    const char *name;
    const char *dev_name; // "<dev_name><id>" for devices without a name
    const attribute_group **bus_groups;
    const attribute_group **dev_groups;
    const attribute_group **drv_groups;
    // > 0 matches, 0 does not, -EPROBE_DEFER defers, other < 0 fails.
    int (*match)(device *dev, device_driver *drv);
    int (*uevent)(const device *dev, kobj_uevent_env *env);
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    void (*remove)(device *dev);
    void (*shutdown)(device *dev);
    subsys_private *p;
};

enum probe_type {
    PROBE_DEFAULT_STRATEGY,
    PROBE_PREFER_ASYNCHRONOUS,
    PROBE_FORCE_SYNCHRONOUS,
};

// of_device_id (a compatible string of the device tree a driver binds
// to) is the device tree's own record.
#include <kavro/of_irq.h>

struct device_driver {
    const char *name;
    bus_type *bus;
    module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    probe_type probe_type_of;
    const of_device_id *of_match_table;
    int (*probe)(device *dev);
    void (*sync_state)(device *dev);
    int (*remove)(device *dev);
    void (*shutdown)(device *dev);
    const attribute_group **groups;
    const attribute_group **dev_groups;
    driver_private *p;
};

struct device_type {
    const char *name;
    const attribute_group **groups;
    int (*uevent)(const device *dev, kobj_uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
    void (*release)(device *dev);
};

struct class_type_record {
    const char *name;
    const attribute_group **class_groups;
    const attribute_group **dev_groups;
    int (*dev_uevent)(const device *dev, kobj_uevent_env *env);
    char *(*devnode)(const device *dev, umode_t *mode);
    void (*class_release)(class_type_record *cls);
    void (*dev_release)(device *dev);
    subsys_private *p;
    // Called for each of the class's devices at power-off, before the
    // bus's or driver's shutdown.
    int (*shutdown_pre)(device *dev);
};
using class_t = class_type_record;

struct device {
    kobject kobj;
    device *parent;
    device_private *p;
    const char *init_name;
    const device_type *type;
    bus_type *bus;
    device_driver *driver;
    void *platform_data;
    void *driver_data; // dev_set_drvdata
    mutex mutex_lock; // device_lock
    int of_node;      // the flat device tree's node offset, -1 for none
    kdev_t devt;      // 0 for none
    u32 id;
    spinlock_t devres_lock;
    list_head devres_head;
    const class_type_record *class_of;
    const attribute_group **groups;
    void (*release)(device *dev);
    const char *driver_override;
    bool offline_disabled : 1;
    bool offline : 1;
};

static inline void device_lock(device *dev) { mutex_lock(&dev->mutex_lock); }
static inline void device_unlock(device *dev) { mutex_unlock(&dev->mutex_lock); }

// A supplier/consumer link: the consumer probes once the supplier is bound.
enum device_link_state {
    DL_STATE_NONE = -1,
    DL_STATE_DORMANT = 0,
    DL_STATE_AVAILABLE,
    DL_STATE_CONSUMER_PROBE,
    DL_STATE_ACTIVE,
    DL_STATE_SUPPLIER_UNBIND,
};
#define DL_FLAG_AUTOREMOVE_CONSUMER 0x2u
#define DL_FLAG_PM_RUNTIME 0x4u
#define DL_FLAG_AUTOREMOVE_SUPPLIER 0x10u
#define DL_FLAG_MANAGED 0x40u
#define DL_FLAG_SYNC_STATE_ONLY 0x80u
#define DL_FLAG_INFERRED 0x100u

struct device_link {
    device *supplier;
    list_head s_node;
    device *consumer;
    list_head c_node;
    int status;
    u32 flags;
    // Its device of class "devlink", "<bus>:<supplier>--<bus>:<consumer>".
    device *link_dev;
};
// The status's sysfs name ("not tracked", "dormant", ...).
const char *device_link_status_name(int status);

static inline void *dev_get_drvdata(const device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(device *dev, void *data) { dev->driver_data = data; }
static inline device *kobj_to_dev(kobject *kobj) { return container_of(kobj, device, kobj); }

extern "C" {
const char *dev_name(const device *dev);
int dev_set_name(device *dev, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

void device_initialize(device *dev);
int device_add(device *dev);
int device_register(device *dev);
void device_del(device *dev);
void device_unregister(device *dev);
device *get_device(device *dev);
void put_device(device *dev);
int device_create_file(device *dev, const device_attribute *attr);
void device_remove_file(device *dev, const device_attribute *attr);
device *device_find_child(device *parent, void *data, int (*match)(device *dev, void *data));
void device_shutdown(void);

int bus_register(bus_type *bus);
void bus_unregister(bus_type *bus);
int bus_for_each_dev(bus_type *bus, device *start, void *data, int (*fn)(device *dev, void *data));
device *bus_find_device_by_name(bus_type *bus, device *start, const char *name);

int driver_register(device_driver *drv);
void driver_unregister(device_driver *drv);
int device_attach(device *dev);
void device_release_driver(device *dev);
// Runs the deferred probes again (after a driver bound).
void driver_deferred_probe_trigger(void);

int class_register(class_type_record *cls);
void class_unregister(class_type_record *cls);
class_type_record *class_create(const char *name);
void class_destroy(class_type_record *cls);
// A device of a class with a device number: its node "dev" attribute and
// the uevent with MAJOR, MINOR and DEVNAME.
device *device_create(const class_type_record *cls, device *parent, kdev_t devt, void *drvdata, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void device_destroy(const class_type_record *cls, kdev_t devt);

// Managed resources: released in reverse order when the driver unbinds or
// its probe fails.
void *devm_kmalloc(device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(device *dev, const void *p);
int devm_add_action(device *dev, void (*action)(void *), void *data);
int devm_add_action_or_reset(device *dev, void (*action)(void *), void *data);
void *devm_ioremap(device *dev, phys_addr_t offset, size_t size);
int devm_request_irq(device *dev, unsigned int irq, irq_handler_t handler, unsigned long flags,
                     const char *name, void *dev_id);

device *device_create_with_groups(const class_type_record *cls, device *parent, kdev_t devt, void *drvdata,
                                  const attribute_group **groups, const char *fmt, ...)
    __attribute__((format(printf, 6, 7)));
// The node name under /dev: the type's or class's devnode, else the
// device's name with '!' as '/'. *tmp is what to free.
const char *device_get_devnode(const device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid, char **tmp);
int device_for_each_child(device *parent, void *data, int (*fn)(device *dev, void *data));
device *device_find_child_by_name(device *parent, const char *name);
int class_for_each_device(const class_type_record *cls, device *start, void *data, int (*fn)(device *dev, void *data));
device *class_find_device(const class_type_record *cls, device *start, const void *data,
                          int (*match)(device *dev, const void *data));
device *class_find_device_by_devt(const class_type_record *cls, kdev_t devt);
device *bus_find_device(bus_type *bus, device *start, const void *data, int (*match)(device *dev, const void *data));
int bus_for_each_drv(bus_type *bus, device_driver *start, void *data, int (*fn)(device_driver *drv, void *data));
device_driver *driver_find(const char *name, bus_type *bus);
// Sets (or, with length 0 or a leading newline, clears) a driver
// override from text up to its first newline; -EINVAL for lengths of
// 4095 and more.
int driver_set_override(device *dev, const char **override, const char *s, size_t len);
// -EPROBE_DEFER until the late start (and a timeout) has passed, then
// -ETIMEDOUT.
int driver_deferred_probe_check_state(device *dev);
void wait_for_device_probe(void);
device_link *device_link_add(device *consumer, device *supplier, u32 flags);
void device_link_del(device_link *link);
char *devm_kstrdup(device *dev, const char *s, gfp_t gfp);
char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Records a deferral reason for -EPROBE_DEFER, else prints "error %pe: ...".
int dev_err_probe(const device *dev, int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The driver core's start: sysfs, /sys/devices, bus, class, dev, the
// platform bus.
int driver_init(void);

// "<driver> <device>: message".
void dev_printk(const char *level, const device *dev, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
}

#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) do { } while (0)
