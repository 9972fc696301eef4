// The driver core's start: sysfs and the kernel's directory, then
// /sys/devices, /sys/dev, /sys/bus, /sys/class and the platform bus.
#include <kavro/sysfs.h>

#include "base.h"

extern "C" int driver_init(void)
{
    int err = sysfs_init();
    if (!err)
        err = ksysfs_init();
    if (!err)
        err = devices_init();
    if (!err)
        err = buses_init();
    if (!err)
        err = classes_init();
    if (!err)
        err = devlink_class_init();
    if (!err)
        err = platform_bus_init();
    if (err)
        printk(KERN_ERR "driver core: start failed with error %d\n", err);
    return err;
}
