// The virtio bus: paravirtual devices found by a transport (memory-mapped
// or PCI), their drivers, and the virtqueues through which the two exchange
// buffers.
#pragma once

#include <kavro/device.h>
#include <kavro/dma-mapping.h>
#include <kavro/list.h>
#include <kavro/scatterlist.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct virtio_config_ops;
struct virtio_device;

#define VIRTIO_DEV_ANY_ID 0xffffffffu

struct virtio_device_id {
    u32 device;
    u32 vendor;
};

// One ring as its driver sees it; the ring state proper lives behind it
// (virtio_ring.cpp).
struct virtqueue {
    list_head list;
    void (*callback)(virtqueue *vq);
    const char *name;
    virtio_device *vdev;
    unsigned int index;
    unsigned int num_free;
    unsigned int num_max;
    void *priv;
};

struct virtio_device {
    int index;
    bool failed;
    bool config_enabled;
    bool config_change_pending;
    spinlock_t config_lock;
    spinlock_t vqs_list_lock;
    device dev;
    virtio_device_id id;
    const virtio_config_ops *config;
    list_head vqs;
    u64 features;
    // The transport's DMA side, used for rings and buffers once
    // ACCESS_PLATFORM is accepted; null when the transport has none.
    device_dma *dma;
    void *priv;
};

static inline virtio_device *dev_to_virtio(device *d) { return container_of(d, virtio_device, dev); }

// The driver record (`virtio_driver_record`): slot order as the bus
// expects it.
struct virtio_driver {
    device_driver driver;
    const virtio_device_id *id_table;
    const unsigned int *feature_table;
    unsigned int feature_table_size;
    const unsigned int *feature_table_legacy;
    unsigned int feature_table_size_legacy;
    int (*validate)(virtio_device *dev);
    int (*probe)(virtio_device *dev);
    void (*scan)(virtio_device *dev);
    void (*remove)(virtio_device *dev);
    void (*config_changed)(virtio_device *dev);
    int (*freeze)(virtio_device *dev);
    int (*restore)(virtio_device *dev);
};
using virtio_driver_record = virtio_driver;

static inline virtio_driver *drv_to_virtio(device_driver *drv) { return container_of(drv, virtio_driver, driver); }

extern bus_type virtio_bus;

// ---- the bus ----
int register_virtio_driver(virtio_driver *drv);
void unregister_virtio_driver(virtio_driver *drv);
int register_virtio_device(virtio_device *dev);
void unregister_virtio_device(virtio_device *dev);
bool is_virtio_device(device *dev);
void virtio_add_status(virtio_device *dev, unsigned int status);
void virtio_config_changed(virtio_device *dev);
void virtio_check_driver_offered_feature(const virtio_device *vdev, unsigned int fbit);
void virtio_break_device(virtio_device *dev);
size_t virtio_max_dma_size(const virtio_device *vdev);
// Resets the device and waits until its status reads 0.
void virtio_reset_device(virtio_device *dev);
// The text of the sysfs "modalias" file and the MODALIAS variable.
int virtio_modalias(const virtio_device *dev, char *buf, size_t size);
// Starts the bus (core level); 0 or a negative error.
int virtio_init(void);

// ---- virtqueues ----
typedef bool (*vq_notify_t)(virtqueue *vq);
typedef void (*vq_callback_t)(virtqueue *vq);

// Keeps from the transport feature bits 28..37 only those the rings
// support.
void vring_transport_features(virtio_device *vdev);

virtqueue *vring_create_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align, virtio_device *vdev,
                                  bool weak_barriers, bool may_reduce_num, bool ctx, vq_notify_t notify,
                                  vq_callback_t callback, const char *name);
// A split ring on memory the caller laid out and keeps.
virtqueue *vring_new_virtqueue(unsigned int index, unsigned int num, unsigned int vring_align, virtio_device *vdev,
                               bool weak_barriers, bool ctx, void *pages, vq_notify_t notify, vq_callback_t callback,
                               const char *name);
struct vring;
virtqueue *__vring_new_virtqueue(unsigned int index, vring *vr, virtio_device *vdev, bool weak_barriers, bool ctx,
                                 vq_notify_t notify, vq_callback_t callback, const char *name);
void vring_del_virtqueue(virtqueue *vq);

// Adds a buffer of `out_sgs` device-readable lists followed by `in_sgs`
// device-writable ones; `data` comes back from get_buf. 0, -ENOSPC (too
// few free descriptors), -EIO (broken queue), -ENOMEM, -EINVAL.
int virtqueue_add_sgs(virtqueue *vq, scatterlist *sgs[], unsigned int out_sgs, unsigned int in_sgs, void *data,
                      gfp_t gfp);
int virtqueue_add_outbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, gfp_t gfp);
int virtqueue_add_inbuf(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, gfp_t gfp);
int virtqueue_add_inbuf_ctx(virtqueue *vq, scatterlist sg[], unsigned int num, void *data, void *ctx, gfp_t gfp);
bool virtqueue_kick_prepare(virtqueue *vq);
bool virtqueue_notify(virtqueue *vq);
bool virtqueue_kick(virtqueue *vq);
// The next used buffer's token and the length the device wrote, or null.
void *virtqueue_get_buf(virtqueue *vq, unsigned int *len);
void *virtqueue_get_buf_ctx(virtqueue *vq, unsigned int *len, void **ctx);
void virtqueue_disable_cb(virtqueue *vq);
// Re-enables callbacks; the opaque value goes to virtqueue_poll.
unsigned int virtqueue_enable_cb_prepare(virtqueue *vq);
bool virtqueue_poll(virtqueue *vq, unsigned int last_used_idx);
// False when buffers arrived meanwhile (the caller should poll again).
bool virtqueue_enable_cb(virtqueue *vq);
bool virtqueue_enable_cb_delayed(virtqueue *vq);
void *virtqueue_detach_unused_buf(virtqueue *vq);
// The interrupt entry: IRQ_NONE when no used entry is new.
irqreturn_t vring_interrupt(int irq, void *vq);
unsigned int virtqueue_get_vring_size(const virtqueue *vq);
bool virtqueue_is_broken(const virtqueue *vq);
const vring *virtqueue_get_vring(const virtqueue *vq);
// Marks one queue broken (or usable again, for a transport resetting it).
void __virtqueue_break(virtqueue *vq);
void __virtqueue_unbreak(virtqueue *vq);
dma_addr_t virtqueue_get_desc_addr(const virtqueue *vq);
dma_addr_t virtqueue_get_avail_addr(const virtqueue *vq);
dma_addr_t virtqueue_get_used_addr(const virtqueue *vq);
