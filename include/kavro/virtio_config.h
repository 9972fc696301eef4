// What a virtio transport offers the core and the drivers: the
// configuration operations, the device status bits, the feature bits the
// core and rings know, and the typed configuration-space accessors.
#pragma once

#include <kavro/bug.h>
#include <kavro/virtio.h>

// Device status, as the device sees it.
#define VIRTIO_CONFIG_S_ACKNOWLEDGE 1
#define VIRTIO_CONFIG_S_DRIVER 2
#define VIRTIO_CONFIG_S_DRIVER_OK 4
#define VIRTIO_CONFIG_S_FEATURES_OK 8
#define VIRTIO_CONFIG_S_NEEDS_RESET 0x40
#define VIRTIO_CONFIG_S_FAILED 0x80

// Feature bits of the rings and transports: bits 28..37.
#define VIRTIO_TRANSPORT_F_START 28
#define VIRTIO_TRANSPORT_F_END 38
#define VIRTIO_F_NOTIFY_ON_EMPTY 24
#define VIRTIO_F_ANY_LAYOUT 27
#define VIRTIO_RING_F_INDIRECT_DESC 28
#define VIRTIO_RING_F_EVENT_IDX 29
#define VIRTIO_F_VERSION_1 32
#define VIRTIO_F_ACCESS_PLATFORM 33
#define VIRTIO_F_RING_PACKED 34
#define VIRTIO_F_IN_ORDER 35
#define VIRTIO_F_ORDER_PLATFORM 36
#define VIRTIO_F_SR_IOV 37

// Device ids.
#define VIRTIO_ID_NET 1
#define VIRTIO_ID_BLOCK 2
#define VIRTIO_ID_CONSOLE 3
#define VIRTIO_ID_RNG 4
#define VIRTIO_ID_BALLOON 5
#define VIRTIO_ID_SCSI 8
#define VIRTIO_ID_9P 9

struct irq_affinity;
struct cpumask;

// One shared-memory region of a device.
struct virtio_shm_region {
    u64 addr;
    u64 len;
};

// The transport's operations, in slot order.
struct virtio_config_ops {
    void (*get)(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len);
    void (*set)(virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len);
    u32 (*generation)(virtio_device *vdev);
    u8 (*get_status)(virtio_device *vdev);
    void (*set_status)(virtio_device *vdev, u8 status);
    void (*reset)(virtio_device *vdev);
    int (*find_vqs)(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                    const char *const names[], const bool *ctx, irq_affinity *desc);
    void (*del_vqs)(virtio_device *vdev);
    u64 (*get_features)(virtio_device *vdev);
    int (*finalize_features)(virtio_device *vdev);
    const char *(*bus_name)(virtio_device *vdev);
    int (*set_vq_affinity)(virtqueue *vq, const cpumask *cpu_mask);
    const cpumask *(*get_vq_affinity)(virtio_device *vdev, int index);
    bool (*get_shm_region)(virtio_device *vdev, virtio_shm_region *region, u8 id);
};

static inline bool __virtio_test_bit(const virtio_device *vdev, unsigned int fbit)
{
    return fbit < 64 && (vdev->features & (1ull << fbit));
}
static inline void __virtio_set_bit(virtio_device *vdev, unsigned int fbit)
{
    if (fbit < 64)
        vdev->features |= 1ull << fbit;
}
static inline void __virtio_clear_bit(virtio_device *vdev, unsigned int fbit)
{
    if (fbit < 64)
        vdev->features &= ~(1ull << fbit);
}

// Whether a feature was accepted. A driver asking for a device feature it
// did not list is warned about.
static inline bool virtio_has_feature(const virtio_device *vdev, unsigned int fbit)
{
    if (fbit < VIRTIO_TRANSPORT_F_START)
        virtio_check_driver_offered_feature(vdev, fbit);
    return __virtio_test_bit(vdev, fbit);
}

static inline bool virtio_is_little_endian(const virtio_device *) { return true; }

static inline u8 virtio_get_status(virtio_device *vdev) { return vdev->config->get_status(vdev); }

static inline int virtio_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                                  const char *const names[], irq_affinity *desc)
{
    return vdev->config->find_vqs(vdev, nvqs, vqs, callbacks, names, nullptr, desc);
}

static inline virtqueue *virtio_find_single_vq(virtio_device *vdev, vq_callback_t c, const char *n)
{
    vq_callback_t callbacks[] = {c};
    const char *names[] = {n};
    virtqueue *vq;
    int err = vdev->config->find_vqs(vdev, 1, &vq, callbacks, names, nullptr, nullptr);
    return err ? (virtqueue *)(intptr_t)err : vq;
}

// Sets DRIVER_OK; the driver may call it before using its queues in probe.
static inline void virtio_device_ready(virtio_device *dev)
{
    unsigned int status = dev->config->get_status(dev);
    WARN_ON(status & VIRTIO_CONFIG_S_DRIVER_OK);
    dev->config->set_status(dev, (u8)(status | VIRTIO_CONFIG_S_DRIVER_OK));
}

// Reads a configuration field of `len` bytes at `offset`, repeating until
// the generation count is stable (a field wider than the transport's
// access may otherwise tear).
static inline void virtio_cread_bytes(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len)
{
    u32 old, gen = vdev->config->generation ? vdev->config->generation(vdev) : 0;
    do {
        old = gen;
        vdev->config->get(vdev, offset, buf, len);
        gen = vdev->config->generation ? vdev->config->generation(vdev) : 0;
    } while (gen != old);
}
static inline u8 virtio_cread8(virtio_device *vdev, unsigned int offset)
{
    u8 v;
    vdev->config->get(vdev, offset, &v, 1);
    return v;
}
static inline u16 virtio_cread16(virtio_device *vdev, unsigned int offset)
{
    u16 v;
    vdev->config->get(vdev, offset, &v, 2);
    return v;
}
static inline u32 virtio_cread32(virtio_device *vdev, unsigned int offset)
{
    u32 v;
    vdev->config->get(vdev, offset, &v, 4);
    return v;
}
static inline void virtio_cwrite32(virtio_device *vdev, unsigned int offset, u32 v)
{
    vdev->config->set(vdev, offset, &v, 4);
}
