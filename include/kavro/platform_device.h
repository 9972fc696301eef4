// Platform devices: the memory-mapped devices of the device tree that no
// bus enumerates, and their drivers.
#pragma once

#include <kavro/device.h>
#include <kavro/ioport.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct platform_device_id {
    char name[20];
    unsigned long driver_data;
};

struct platform_device {
    const char *name;
    int id;
    bool id_auto;
    device dev;
    u32 num_resources;
    resource *resource_list;
    const platform_device_id *id_entry;
    const char *driver_override;
};

struct platform_driver {
    int (*probe)(platform_device *pdev);
    int (*remove)(platform_device *pdev);
    void (*shutdown)(platform_device *pdev);
    device_driver driver;
    const platform_device_id *id_table;
};

static inline platform_device *to_platform_device(device *dev) { return container_of(dev, platform_device, dev); }
static inline void *platform_get_drvdata(const platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

extern bus_type platform_bus_type;
extern device platform_bus;

extern "C" {
platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(platform_device *pdev, const resource *res, unsigned int num);
int platform_device_add(platform_device *pdev);
void platform_device_del(platform_device *pdev);
void platform_device_put(platform_device *pdev);
int platform_device_register(platform_device *pdev);
void platform_device_unregister(platform_device *pdev);
int platform_driver_register(platform_driver *drv);
void platform_driver_unregister(platform_driver *drv);
resource *platform_get_resource(platform_device *pdev, unsigned int type, unsigned int num);
// The interrupt number, or a negative error (-ENXIO, -EPROBE_DEFER).
int platform_get_irq(platform_device *pdev, unsigned int num);
int platform_get_irq_optional(platform_device *pdev, unsigned int num);
// By the resource's name: the device tree's "reg-names" and
// "interrupt-names" entries.
resource *platform_get_resource_byname(platform_device *pdev, unsigned int type, const char *name);
int platform_get_irq_byname(platform_device *pdev, const char *name);
int platform_get_irq_byname_optional(platform_device *pdev, const char *name);
int platform_irq_count(platform_device *pdev);
void *devm_platform_ioremap_resource(platform_device *pdev, unsigned int index);
// Creates the devices of the flat device tree's nodes below the root
// (simple-bus children too); "arm,primecell" nodes become AMBA devices.
int of_platform_default_populate(void);
}
