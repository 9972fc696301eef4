// The AMBA bus: PrimeCell peripherals, identified by the peripheral id in
// their last four registers and matched against (id & mask).
#pragma once

#include <kavro/device.h>
#include <kavro/ioport.h>

#define AMBA_NR_IRQS 9

struct amba_id {
    unsigned int id;
    unsigned int mask;
    void *data;
};

struct amba_device {
    device dev;
    resource res;
    u64 dma_mask;
    unsigned int periphid;
    int irq[AMBA_NR_IRQS];
    const char *driver_override;
};

struct amba_driver {
    device_driver drv;
    int (*probe)(amba_device *adev, const amba_id *id);
    void (*remove)(amba_device *adev);
    void (*shutdown)(amba_device *adev);
    const amba_id *id_table;
};

// Subtracts the offset of the embedded dev member, so the argument must point at the dev inside an
// amba_device; a device embedded in anything else yields a wild pointer.
static inline amba_device *to_amba_device(device *dev) { return container_of(dev, amba_device, dev); }
// The pointer lives in the embedded device, so code holding only &adev->dev sees the same value
// through dev_get_drvdata.
static inline void *amba_get_drvdata(amba_device *adev) { return dev_get_drvdata(&adev->dev); }
static inline void amba_set_drvdata(amba_device *adev, void *data) { dev_set_drvdata(&adev->dev, data); }

// These four macros split periphid into adjacent fields that cover all 32 bits: 0x00241011 gives
// part 0x011, manf 0x41, rev 2 and config 0.
#define amba_part(d) ((d)->periphid & 0xfff)
#define amba_manf(d) (((d)->periphid >> 12) & 0xff)
#define amba_rev(d) (((d)->periphid >> 20) & 0x0f)
#define amba_config(d) (((d)->periphid >> 24) & 0xff)

extern bus_type amba_bustype;

extern "C" {
int amba_driver_register(amba_driver *drv);
void amba_driver_unregister(amba_driver *drv);
amba_device *amba_device_alloc(const char *name, phys_addr_t base, size_t size);
int amba_device_add(amba_device *dev, resource *parent);
void amba_device_put(amba_device *dev);
void amba_device_unregister(amba_device *dev);
}
