// The legacy register set of the PCI transport: transitional devices of
// PCI revision 0, with their registers in I/O BAR 0, 32 feature bits and
// rings given by page number.
#include "virtio_pci_common.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>

#include "virtio_pci_io.h"

namespace {

virtio_pci_legacy_device *ldev_of(virtio_device *vdev) { return &to_vp_device(vdev)->ldev; }
u8 *reg(virtio_device *vdev, unsigned int off) { return ldev_of(vdev)->ioaddr + off; }

u64 vp_get_features(virtio_device *vdev) { return vp_ioread32(reg(vdev, VIRTIO_PCI_HOST_FEATURES)); }

int vp_finalize_features(virtio_device *vdev)
{
    vring_transport_features(vdev);
    // The register has 32 bits; the core offers no more to a device that
    // showed no more.
    vp_iowrite32((u32)vdev->features, reg(vdev, VIRTIO_PCI_GUEST_FEATURES));
    return 0;
}

// The device configuration, byte by byte.
void vp_get(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len)
{
    u8 *base = reg(vdev, VIRTIO_PCI_CONFIG_OFF + offset);
    u8 *out = (u8 *)buf;
    for (unsigned int i = 0; i < len; i++)
        out[i] = vp_ioread8(base + i);
}

void vp_set(virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len)
{
    u8 *base = reg(vdev, VIRTIO_PCI_CONFIG_OFF + offset);
    const u8 *in = (const u8 *)buf;
    for (unsigned int i = 0; i < len; i++)
        vp_iowrite8(in[i], base + i);
}

u32 vp_generation(virtio_device *) { return 0; }
u8 vp_get_status(virtio_device *vdev) { return vp_ioread8(reg(vdev, VIRTIO_PCI_STATUS)); }

void vp_set_status(virtio_device *vdev, u8 status)
{
    WARN_ON(status == 0);
    vp_iowrite8(status, reg(vdev, VIRTIO_PCI_STATUS));
}

void vp_reset(virtio_device *vdev)
{
    vp_iowrite8(0, reg(vdev, VIRTIO_PCI_STATUS));
    // The read flushes the write: the device is reset once it returns.
    vp_ioread8(reg(vdev, VIRTIO_PCI_STATUS));
    vp_synchronize_vectors(vdev);
}

virtqueue *setup_vq(virtio_pci_device *vp_dev, unsigned int index, vq_callback_t callback, const char *name,
                    bool ctx)
{
    virtio_device *vdev = &vp_dev->vdev;
    vp_iowrite16((u16)index, reg(vdev, VIRTIO_PCI_QUEUE_SEL));
    u16 num = vp_ioread16(reg(vdev, VIRTIO_PCI_QUEUE_NUM));
    // No queue there, or one already in use.
    if (!num || vp_ioread32(reg(vdev, VIRTIO_PCI_QUEUE_PFN)))
        return (virtqueue *)ERR_PTR(-ENOENT);
    // The device fixes the size: the ring cannot shrink.
    virtqueue *vq = vring_create_virtqueue(index, num, VIRTIO_PCI_VRING_ALIGN, vdev, true, false, ctx, vp_notify,
                                           callback, name);
    if (!vq)
        return (virtqueue *)ERR_PTR(-ENOMEM);
    vq->num_max = num;
    u64 q_pfn = (u64)virtqueue_get_desc_addr(vq) >> VIRTIO_PCI_QUEUE_ADDR_SHIFT;
    if (q_pfn >> 32) {
        dev_err(&vp_dev->pci_dev->dev, "virtio_pci: ring of queue %u above the legacy page-number range\n", index);
        vring_del_virtqueue(vq);
        return (virtqueue *)ERR_PTR(-E2BIG);
    }
    vp_iowrite32((u32)q_pfn, reg(vdev, VIRTIO_PCI_QUEUE_PFN));
    vq->priv = reg(vdev, VIRTIO_PCI_QUEUE_NOTIFY);
    return vq;
}

void del_vq(virtqueue *vq)
{
    virtio_device *vdev = vq->vdev;
    vp_iowrite16((u16)vq->index, reg(vdev, VIRTIO_PCI_QUEUE_SEL));
    vp_iowrite32(0, reg(vdev, VIRTIO_PCI_QUEUE_PFN));
    vring_del_virtqueue(vq);
}

const virtio_config_ops virtio_pci_config_ops = {
    .get = vp_get,
    .set = vp_set,
    .generation = vp_generation,
    .get_status = vp_get_status,
    .set_status = vp_set_status,
    .reset = vp_reset,
    .find_vqs = vp_find_vqs,
    .del_vqs = vp_del_vqs,
    .get_features = vp_get_features,
    .finalize_features = vp_finalize_features,
    .bus_name = vp_bus_name,
    .set_vq_affinity = nullptr,
    .get_vq_affinity = nullptr,
    .get_shm_region = nullptr,
};

} // namespace

int virtio_pci_legacy_probe(virtio_pci_device *vp_dev)
{
    pci_dev *dev = vp_dev->pci_dev;
    virtio_pci_legacy_device *ldev = &vp_dev->ldev;
    ldev->pci_dev = dev;
    // Only transitional ids have the legacy registers.
    if (dev->device < 0x1000 || dev->device > 0x103f)
        return -ENODEV;
    if (dev->revision != VIRTIO_PCI_ABI_VERSION) {
        pr_err("virtio_pci: expected ABI version %d, got %d\n", VIRTIO_PCI_ABI_VERSION, dev->revision);
        return -ENODEV;
    }
    int err = pci_request_region(dev, 0, "virtio-pci-legacy");
    if (err)
        return err;
    ldev->ioaddr = (u8 *)pci_iomap(dev, 0, 0);
    if (!ldev->ioaddr) {
        pci_release_region(dev, 0);
        return -ENOMEM;
    }
    ldev->isr = ldev->ioaddr + VIRTIO_PCI_ISR;
    ldev->id.vendor = dev->subsystem_vendor;
    ldev->id.device = dev->subsystem_device;
    // Rings are given by a 32-bit page number: 44 bits of address for
    // coherent memory.
    vp_set_dma(vp_dev, DMA_BIT_MASK(32 + VIRTIO_PCI_QUEUE_ADDR_SHIFT));
    vp_dev->vdev.id = ldev->id;
    vp_dev->vdev.config = &virtio_pci_config_ops;
    vp_dev->isr = ldev->isr;
    vp_dev->setup_vq = setup_vq;
    vp_dev->del_vq = del_vq;
    vp_dev->is_legacy = true;
    return 0;
}

void virtio_pci_legacy_remove(virtio_pci_device *vp_dev)
{
    virtio_pci_legacy_device *ldev = &vp_dev->ldev;
    if (ldev->ioaddr)
        pci_iounmap(ldev->pci_dev, ldev->ioaddr);
    ldev->ioaddr = nullptr;
    pci_release_region(ldev->pci_dev, 0);
}
