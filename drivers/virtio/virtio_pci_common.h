// The PCI transport of virtio: the device records of its modern
// (capability layout) and legacy (I/O BAR 0) register sets, and the entry
// points shared by the driver "virtio-pci", its two probes and the tests.
#pragma once

#include <kavro/interrupt.h>
#include <kavro/pci.h>
#include <kavro/virtio_config.h>

#define PCI_VENDOR_ID_REDHAT_QUMRANET 0x1af4
#define VIRTIO_PCI_ABI_VERSION 0

// Vendor-specific capability: byte offsets and the structure types.
#define VIRTIO_PCI_CAP_VNDR 0
#define VIRTIO_PCI_CAP_NEXT 1
#define VIRTIO_PCI_CAP_LEN 2
#define VIRTIO_PCI_CAP_CFG_TYPE 3
#define VIRTIO_PCI_CAP_BAR 4
#define VIRTIO_PCI_CAP_ID 5
#define VIRTIO_PCI_CAP_OFFSET 8
#define VIRTIO_PCI_CAP_LENGTH 12
#define VIRTIO_PCI_NOTIFY_CAP_MULT 16
#define VIRTIO_PCI_CAP64_OFFSET_HI 16
#define VIRTIO_PCI_CAP64_LENGTH_HI 20
#define VIRTIO_PCI_CAP_COMMON_CFG 1
#define VIRTIO_PCI_CAP_NOTIFY_CFG 2
#define VIRTIO_PCI_CAP_ISR_CFG 3
#define VIRTIO_PCI_CAP_DEVICE_CFG 4
#define VIRTIO_PCI_CAP_PCI_CFG 5
#define VIRTIO_PCI_CAP_SHARED_MEMORY_CFG 8

// The common configuration structure (56 bytes).
#define VIRTIO_PCI_COMMON_DFSELECT 0
#define VIRTIO_PCI_COMMON_DF 4
#define VIRTIO_PCI_COMMON_GFSELECT 8
#define VIRTIO_PCI_COMMON_GF 12
#define VIRTIO_PCI_COMMON_MSIX 16
#define VIRTIO_PCI_COMMON_NUMQ 18
#define VIRTIO_PCI_COMMON_STATUS 20
#define VIRTIO_PCI_COMMON_CFGGENERATION 21
#define VIRTIO_PCI_COMMON_Q_SELECT 22
#define VIRTIO_PCI_COMMON_Q_SIZE 24
#define VIRTIO_PCI_COMMON_Q_MSIX 26
#define VIRTIO_PCI_COMMON_Q_ENABLE 28
#define VIRTIO_PCI_COMMON_Q_NOFF 30
#define VIRTIO_PCI_COMMON_Q_DESCLO 32
#define VIRTIO_PCI_COMMON_Q_DESCHI 36
#define VIRTIO_PCI_COMMON_Q_AVAILLO 40
#define VIRTIO_PCI_COMMON_Q_AVAILHI 44
#define VIRTIO_PCI_COMMON_Q_USEDLO 48
#define VIRTIO_PCI_COMMON_Q_USEDHI 52
#define VIRTIO_PCI_COMMON_CFG_SIZE 56

// The legacy registers in BAR 0.
#define VIRTIO_PCI_HOST_FEATURES 0
#define VIRTIO_PCI_GUEST_FEATURES 4
#define VIRTIO_PCI_QUEUE_PFN 8
#define VIRTIO_PCI_QUEUE_NUM 12
#define VIRTIO_PCI_QUEUE_SEL 14
#define VIRTIO_PCI_QUEUE_NOTIFY 16
#define VIRTIO_PCI_STATUS 18
#define VIRTIO_PCI_ISR 19
// The device configuration follows at 20 while MSI-X is off.
#define VIRTIO_PCI_CONFIG_OFF 20
#define VIRTIO_PCI_QUEUE_ADDR_SHIFT 12
#define VIRTIO_PCI_VRING_ALIGN 4096

#define VIRTIO_PCI_ISR_QUEUE 0x1
#define VIRTIO_PCI_ISR_CONFIG 0x2
#define VIRTIO_MSI_NO_VECTOR 0xffff

struct virtio_pci_modern_device {
    struct pci_dev *pci_dev;
    u8 *common;
    u8 *device; // null without a device-configuration area
    u8 *notify_base; // null when each queue's word is mapped on its own
    u8 *isr;
    size_t notify_len;
    size_t device_len;
    int notify_map_cap;
    u32 notify_offset_multiplier;
    int modern_bars;
    virtio_device_id id;
};

struct virtio_pci_legacy_device {
    struct pci_dev *pci_dev;
    u8 *ioaddr;
    u8 *isr;
    virtio_device_id id;
};

struct virtio_pci_device {
    virtio_device vdev;
    struct pci_dev *pci_dev;
    bool is_legacy;
    virtio_pci_legacy_device ldev;
    virtio_pci_modern_device mdev;
    u8 *isr;
    bool intx_enabled;
    device_dma dma;
    virtqueue *(*setup_vq)(virtio_pci_device *vp_dev, unsigned int index, vq_callback_t callback, const char *name,
                           bool ctx);
    void (*del_vq)(virtqueue *vq);
};

static inline virtio_pci_device *to_vp_device(virtio_device *vdev)
{
    return container_of(vdev, virtio_pci_device, vdev);
}

// The transport operations of the modern register set.
int vp_modern_probe(virtio_pci_modern_device *mdev);
void vp_modern_remove(virtio_pci_modern_device *mdev);
u64 vp_modern_get_features(virtio_pci_modern_device *mdev);
u64 vp_modern_get_driver_features(virtio_pci_modern_device *mdev);
void vp_modern_set_features(virtio_pci_modern_device *mdev, u64 features);
u32 vp_modern_generation(virtio_pci_modern_device *mdev);
u8 vp_modern_get_status(virtio_pci_modern_device *mdev);
void vp_modern_set_status(virtio_pci_modern_device *mdev, u8 status);
u16 vp_modern_queue_vector(virtio_pci_modern_device *mdev, u16 index, u16 vector);
u16 vp_modern_config_vector(virtio_pci_modern_device *mdev, u16 vector);
void vp_modern_queue_address(virtio_pci_modern_device *mdev, u16 index, u64 desc_addr, u64 driver_addr,
                             u64 device_addr);
void vp_modern_set_queue_enable(virtio_pci_modern_device *mdev, u16 index, bool enable);
bool vp_modern_get_queue_enable(virtio_pci_modern_device *mdev, u16 index);
void vp_modern_set_queue_size(virtio_pci_modern_device *mdev, u16 index, u16 size);
u16 vp_modern_get_queue_size(virtio_pci_modern_device *mdev, u16 index);
u16 vp_modern_get_num_queues(virtio_pci_modern_device *mdev);
void *vp_modern_map_vq_notify(virtio_pci_modern_device *mdev, u16 index);

// The two register sets' probes: -ENODEV hands the device to the other.
int virtio_pci_modern_probe(virtio_pci_device *vp_dev);
void virtio_pci_modern_remove(virtio_pci_device *vp_dev);
int virtio_pci_legacy_probe(virtio_pci_device *vp_dev);
void virtio_pci_legacy_remove(virtio_pci_device *vp_dev);

// Shared by both: the INTx handler (the ISR byte clears on read), queue
// set-up and removal, the bus name, notification.
irqreturn_t vp_interrupt(int irq, void *opaque);
int vp_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                const char *const names[], const bool *ctx, irq_affinity *desc);
void vp_del_vqs(virtio_device *vdev);
const char *vp_bus_name(virtio_device *vdev);
bool vp_notify(virtqueue *vq);
void vp_synchronize_vectors(virtio_device *vdev);
// The DMA side of the device: 64-bit streaming, `coherent_mask` for rings.
void vp_set_dma(virtio_pci_device *vp_dev, u64 coherent_mask);

// The driver "virtio-pci" and the parameter virtio_pci.force_legacy.
extern pci_driver virtio_pci_driver;
extern bool virtio_pci_force_legacy;
int virtio_pci_probe(pci_dev *pci_dev, const pci_device_id *id);
void virtio_pci_remove(pci_dev *pci_dev);
int virtio_pci_init(void);
