// The PCI transport's driver "virtio-pci": binds to every device of the
// virtio vendor, tries the modern register set and falls back to the
// legacy one (the other way round with virtio_pci.force_legacy), and then
// registers the virtio device. Interrupts are INTx: one shared line whose
// ISR byte tells queue work from a configuration change.
#include "virtio_pci_common.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include "virtio_pci_io.h"

// Probing fills one virtio_pci_device per PCI device, and the chosen register set stores its isr
// pointer and its setup_vq and del_vq hooks there. The shared queue and interrupt routines work
// through those fields and need not know which set is in use. Until registration a failed probe
// frees the record directly; after that it is reference counted and goes through its release
// callback.
bool virtio_pci_force_legacy;

#ifdef KAVRO_HOST
const vp_host_model *vp_host_regs;
#endif

namespace {

const pci_device_id virtio_pci_id_table[] = {
    {PCI_VENDOR_ID_REDHAT_QUMRANET, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

// Frees the whole record, since vdev is embedded in it; nothing may touch vp_dev after the last
// put_device.
void virtio_pci_release_dev(device *dev)
{
    kfree(to_vp_device(dev_to_virtio(dev)));
}

virtqueue *vp_setup_vq(virtio_device *vdev, unsigned int index, vq_callback_t callback, const char *name, bool ctx)
{
    virtio_pci_device *vp_dev = to_vp_device(vdev);
    return vp_dev->setup_vq(vp_dev, index, callback, name, ctx);
}

} // namespace

irqreturn_t vp_interrupt(int irq, void *opaque)
{
    // The byte is read once and kept, because a second read would find it cleared: with the value
    // 3, both the configuration change and the queues are served from this copy.
    virtio_pci_device *vp_dev = (virtio_pci_device *)opaque;
    // Reading the ISR byte acknowledges the interrupt.
    u8 isr = vp_ioread8(vp_dev->isr);
    // Zero means another device on the shared line raised the interrupt.
    if (!isr)
        return IRQ_NONE;
    if (isr & VIRTIO_PCI_ISR_CONFIG)
        virtio_config_changed(&vp_dev->vdev);
    irqreturn_t ret = IRQ_HANDLED;
    virtqueue *vq;
    // The ISR byte does not say which queue has work, so every queue is polled, even when only the
    // configuration bit is set.
    list_for_each_entry(vq, &vp_dev->vdev.vqs, list)
        ret |= vring_interrupt(irq, vq);
    return ret;
}

bool vp_notify(virtqueue *vq)
{
    // The queue's notify word takes the queue index.
    vp_iowrite16((u16)vq->index, (volatile void *)vq->priv);
    return true;
}

void vp_synchronize_vectors(virtio_device *vdev)
{
    virtio_pci_device *vp_dev = to_vp_device(vdev);
    // Without a requested line there is no handler to wait for.
    if (vp_dev->intx_enabled)
        synchronize_irq(vp_dev->pci_dev->irq);
}

void vp_del_vqs(virtio_device *vdev)
{
    virtio_pci_device *vp_dev = to_vp_device(vdev);
    virtqueue *vq, *n;
    list_for_each_entry_safe(vq, n, &vdev->vqs, list)
        vp_dev->del_vq(vq);
    if (vp_dev->intx_enabled) {
        free_irq(vp_dev->pci_dev->irq, vp_dev);
        // Clearing the flag keeps a repeated call from freeing the line twice.
        vp_dev->intx_enabled = false;
    }
}

int vp_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                const char *const names[], const bool *ctx, irq_affinity *)
{
    virtio_pci_device *vp_dev = to_vp_device(vdev);
    if (!vp_dev->pci_dev->irq)
        return -EINVAL;
    // The line is shared, so vp_dev also serves as the cookie that free_irq needs to find this
    // handler.
    int err = request_irq(vp_dev->pci_dev->irq, vp_interrupt, IRQF_SHARED, dev_name(&vdev->dev), vp_dev);
    if (err)
        return err;
    // Set before any queue exists, so that the error path below also frees the line.
    vp_dev->intx_enabled = true;
    unsigned int queue_idx = 0;
    for (unsigned int i = 0; i < nvqs; i++) {
        // An unnamed slot uses up no queue index: names {"a", null, "b"} give device queues 0 and
        // 1, stored in vqs[0] and vqs[2].
        if (!names[i]) {
            vqs[i] = nullptr;
            continue;
        }
        vqs[i] = vp_setup_vq(vdev, queue_idx++, callbacks[i], names[i], ctx ? ctx[i] : false);
        if (IS_ERR(vqs[i])) {
            err = (int)PTR_ERR(vqs[i]);
            // Deletes the queues set up so far too, so earlier entries of vqs must not be used
            // after an error.
            vp_del_vqs(vdev);
            return err;
        }
    }
    return 0;
}

const char *vp_bus_name(virtio_device *vdev)
{
    return pci_name(to_vp_device(vdev)->pci_dev);
}

// Needs vp_dev->pci_dev to be set. The legacy probe passes a 44-bit mask: the highest such address
// shifted right by 12 still fits the 32-bit page-number register.
void vp_set_dma(virtio_pci_device *vp_dev, u64 coherent_mask)
{
    vp_dev->dma.driver_name = "virtio-pci";
    vp_dev->dma.dev_name = pci_name(vp_dev->pci_dev);
    vp_dev->dma.seg_boundary_mask = ~0ul;
    vp_dev->dma.pool = &io_tlb_default_mem;
    vp_dev->dma.dma_mask = DMA_BIT_MASK(64);
    vp_dev->dma.coherent_dma_mask = coherent_mask;
    vp_dev->vdev.dma = &vp_dev->dma;
}

int virtio_pci_probe(pci_dev *pci_dev, const pci_device_id *)
{
    virtio_pci_device *vp_dev = (virtio_pci_device *)kzalloc(sizeof(*vp_dev), GFP_KERNEL);
    if (!vp_dev)
        return -ENOMEM;
    pci_set_drvdata(pci_dev, vp_dev);
    vp_dev->vdev.dev.parent = &pci_dev->dev;
    vp_dev->vdev.dev.of_node = -1;
    vp_dev->vdev.dev.release = virtio_pci_release_dev;
    vp_dev->pci_dev = pci_dev;

    int rc = pci_enable_device(pci_dev);
    if (rc) {
        pci_set_drvdata(pci_dev, nullptr);
        kfree(vp_dev);
        return rc;
    }
    // A device id of 0x1041, for example, lies above the legacy range, so the legacy probe returns
    // -ENODEV and the modern one runs. Errors outside the listed ones, such as a failed region
    // request, end the probe.
    if (virtio_pci_force_legacy) {
        rc = virtio_pci_legacy_probe(vp_dev);
        // The device may be modern-only.
        if (rc == -ENODEV || rc == -ENOMEM)
            rc = virtio_pci_modern_probe(vp_dev);
    } else {
        rc = virtio_pci_modern_probe(vp_dev);
        if (rc == -ENODEV)
            rc = virtio_pci_legacy_probe(vp_dev);
    }
    if (rc) {
        pci_disable_device(pci_dev);
        pci_set_drvdata(pci_dev, nullptr);
        kfree(vp_dev);
        return rc;
    }
    // The device must be able to master the bus before registration, as a virtio driver may then
    // set up rings that it reads by DMA.
    pci_set_master(pci_dev);
    rc = register_virtio_device(&vp_dev->vdev);
    if (rc) {
        if (vp_dev->is_legacy)
            virtio_pci_legacy_remove(vp_dev);
        else
            virtio_pci_modern_remove(vp_dev);
        pci_disable_device(pci_dev);
        pci_set_drvdata(pci_dev, nullptr);
        // The release frees the record.
        put_device(&vp_dev->vdev.dev);
    }
    return rc;
}

void virtio_pci_remove(pci_dev *pci_dev)
{
    virtio_pci_device *vp_dev = (virtio_pci_device *)pci_get_drvdata(pci_dev);
    if (!vp_dev)
        return;
    // The record lives until the virtio device's last reference goes.
    get_device(&vp_dev->vdev.dev);
    // Comes before the register set is removed, because resetting the device and deleting queues
    // still access its registers.
    unregister_virtio_device(&vp_dev->vdev);
    if (vp_dev->is_legacy)
        virtio_pci_legacy_remove(vp_dev);
    else
        virtio_pci_modern_remove(vp_dev);
    pci_disable_device(pci_dev);
    pci_set_drvdata(pci_dev, nullptr);
    put_device(&vp_dev->vdev.dev);
}

pci_driver virtio_pci_driver = {
    .name = "virtio-pci",
    .id_table = virtio_pci_id_table,
    .probe = virtio_pci_probe,
    .remove = virtio_pci_remove,
    .driver = {},
};

int virtio_pci_init(void)
{
    return pci_register_driver(&virtio_pci_driver);
}

module_param_cb("virtio_pci", force_legacy, param_ops_bool, &virtio_pci_force_legacy, 0444);
