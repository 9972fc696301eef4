// The memory-mapped transport's device record and entry points, shared
// with its start-up glue and its host tests.
#pragma once

#include <kavro/platform_device.h>
#include <kavro/virtio_config.h>

struct virtio_mmio_device {
    virtio_device vdev;
    platform_device *pdev;
    void *base;
    unsigned int version;
    int irq;
    bool irq_requested;
    device_dma dma;
};

irqreturn_t vm_interrupt(int irq, void *opaque);
int virtio_mmio_probe(platform_device *pdev);
int virtio_mmio_remove(platform_device *pdev);
// Registers the platform driver "virtio-mmio".
int virtio_mmio_init(void);
// The parameter virtio_mmio.device: adds one device from "<size>@<base>:
// <irq>[:<id>]" (0 or -EINVAL), and lists those added, one line each.
int virtio_mmio_cmdline_add(const char *val);
int virtio_mmio_cmdline_show(char *buffer);
