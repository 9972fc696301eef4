// The modern register set of the PCI transport: vendor-specific
// capabilities name the BAR areas of the common configuration, the ISR
// byte, the notification words and the device configuration; each area is
// checked against its capability and its BAR before it is mapped.
#include "virtio_pci_common.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/timer.h>

#include "virtio_pci_io.h"

namespace {

// Drives a virtio PCI device through its modern registers. Probing walks the PCI capabilities,
// claims the BARs they name and maps the areas into virtio_pci_modern_device, which the other
// functions share. virtio_pci_modern_probe then installs the config operations and the queue hooks
// that the generic virtio code calls. Queue registers sit behind one selector register, so a
// select and the accesses that follow it must not be interleaved with another queue's. Queues are
// set up first and enabled together afterwards; removal unmaps the areas before the BARs are
// released.
constexpr size_t vp_page_size = 4096;
constexpr unsigned int vp_ring_align = 64;

virtio_pci_modern_device *mdev_of(virtio_device *vdev) { return &to_vp_device(vdev)->mdev; }
u8 *common(virtio_pci_modern_device *mdev, unsigned int off) { return mdev->common + off; }

// The first vendor-specific capability of `cfg_type` whose BAR is real
// and non-empty; the BAR joins `bars`. 0 when there is none.
int find_capability(pci_dev *dev, u8 cfg_type, unsigned long ioresource_types, int *bars)
{
    // Position 0 ends the walk. It can also stand for "not found" in the result, because PCI
    // capabilities lie behind the standard configuration header and never at offset 0.
    for (u8 pos = pci_find_capability(dev, PCI_CAP_ID_VNDR); pos > 0;
         pos = pci_find_next_capability(dev, pos, PCI_CAP_ID_VNDR)) {
        u8 type, bar;
        pci_read_config_byte(dev, pos + VIRTIO_PCI_CAP_CFG_TYPE, &type);
        pci_read_config_byte(dev, pos + VIRTIO_PCI_CAP_BAR, &bar);
        // Reserved BAR numbers.
        if (bar >= PCI_STD_NUM_BARS)
            continue;
        // A matching type on an unimplemented BAR (length 0), or on one of the wrong resource
        // kind, is passed over and the walk goes on, so a later capability of the same type can
        // still be chosen.
        if (type == cfg_type && pci_resource_len(dev, bar) && (pci_resource_flags(dev, bar) & ioresource_types)) {
            *bars |= 1 << bar;
            // The result is a configuration-space offset, to which callers add the
            // VIRTIO_PCI_CAP_* field offsets. The bits gathered in *bars later select the regions
            // to request, for example 1 << 4 for BAR 4.
            return pos;
        }
    }
    return 0;
}

// Maps the area of the capability at `off`, from `start` within it, at
// least `minlen` and at most `size` bytes, at an `align`ed offset. The
// mapped length goes to *len.
u8 *map_capability(virtio_pci_modern_device *mdev, int off, size_t minlen, u32 align, u32 start, u32 size,
                   size_t *len)
{
    // The fields are read from the device again here, so they are checked afresh instead of
    // relying on what find_capability saw.
    pci_dev *dev = mdev->pci_dev;
    u8 bar;
    u32 offset, length;
    pci_read_config_byte(dev, off + VIRTIO_PCI_CAP_BAR, &bar);
    pci_read_config_dword(dev, off + VIRTIO_PCI_CAP_OFFSET, &offset);
    pci_read_config_dword(dev, off + VIRTIO_PCI_CAP_LENGTH, &length);
    // The BAR must be among those in modern_bars, the mask the regions are requested with; a
    // number outside it would mean mapping a BAR this driver has not claimed.
    if (bar >= PCI_STD_NUM_BARS || !(mdev->modern_bars & (1 << bar)))
        return nullptr;
    // This has to come before the unsigned subtraction below: with length 16 and start 32, length
    // - start would wrap to a huge value and pass the minimum check.
    if (length <= start) {
        dev_err(&dev->dev, "virtio_pci: bad capability len %u (>%u expected)\n", length, start);
        return nullptr;
    }
    if (length - start < minlen) {
        dev_err(&dev->dev, "virtio_pci: bad capability len %u (>=%zu expected)\n", length, minlen);
        return nullptr;
    }
    length -= start;
    // Both values are 32-bit, so a sum past 4G wraps to something smaller than offset. For example
    // 0x1000 + 0xfffff000 gives 0.
    if (start + offset < offset) {
        dev_err(&dev->dev, "virtio_pci: map wrap-around %u+%u\n", start, offset);
        return nullptr;
    }
    offset += start;
    // The mask works because align is a power of two: offset 8194 with align 4 leaves 8194 & 3 = 2
    // and is refused. The start has already been added, so the final address is what gets tested.
    if (offset & (align - 1)) {
        dev_err(&dev->dev, "virtio_pci: offset %u not aligned to %u\n", offset, align);
        return nullptr;
    }
    if (length > size)
        length = size;
    // The length is stored before the remaining checks, so it means something to the caller only
    // when the returned pointer is not null.
    if (len)
        *len = length;
    u64 bar_len = pci_resource_len(dev, bar);
    // The first comparison catches a wrapped sum, the second an area whose required part ends
    // behind the BAR: 56 bytes at 16352 end at 16408, past a 16384-byte BAR.
    if (minlen + offset < minlen || minlen + offset > bar_len) {
        dev_err(&dev->dev, "virtio_pci: map virtio %zu@%u out of range on bar %i length %lu\n", minlen, offset,
                bar, (unsigned long)bar_len);
        return nullptr;
    }
    u8 *p = (u8 *)pci_iomap_range(dev, bar, offset, length);
    if (!p)
        dev_err(&dev->dev, "virtio_pci: unable to map virtio %u@%u on bar %i\n", length, offset, bar);
    return p;
}

// Null is accepted, so the error path and vp_modern_remove can pass areas that were never mapped,
// such as an absent device configuration.
void unmap(virtio_pci_modern_device *mdev, u8 *p)
{
    if (p)
        pci_iounmap(mdev->pci_dev, p);
}

// ---- configuration operations ----

u64 vp_get_features(virtio_device *vdev) { return vp_modern_get_features(mdev_of(vdev)); }

int vp_finalize_features(virtio_device *vdev)
{
    // This may change vdev->features, so it runs before both the VERSION_1 test and the write to
    // the device, which must see the final set.
    vring_transport_features(vdev);
    if (!__virtio_test_bit(vdev, VIRTIO_F_VERSION_1)) {
        dev_err(&vdev->dev, "virtio: device uses modern interface but does not have VIRTIO_F_VERSION_1\n");
        return -EINVAL;
    }
    vp_modern_set_features(mdev_of(vdev), vdev->features);
    return 0;
}

// The device configuration in accesses of the field's width.
void vp_get(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len)
{
    virtio_pci_modern_device *mdev = mdev_of(vdev);
    u8 *out = (u8 *)buf;
    // Widening to size_t keeps offset + len from wrapping in 32 bits. A read that would cross the
    // end is zeroed as a whole, not in part, and so is a read from a device without a
    // configuration area.
    if (!mdev->device || (size_t)offset + len > mdev->device_len) {
        memset(buf, 0, len);
        return;
    }
    u8 *base = mdev->device + offset;
    if (len == 2) {
        // The value goes through a local and memcpy because the caller's buffer need not be
        // aligned for its width.
        u16 v = vp_ioread16(base);
        memcpy(out, &v, 2);
    } else if (len == 4 || len == 8) {
        // An 8-byte field takes two 32-bit reads, low half first, so it is not read atomically. A
        // caller that needs a consistent value compares the generation before and after.
        for (unsigned int i = 0; i < len; i += 4) {
            u32 v = vp_ioread32(base + i);
            memcpy(out + i, &v, 4);
        }
    } else {
        // Other lengths, such as a 6-byte MAC address, are copied byte by byte in the order they
        // have in the area.
        for (unsigned int i = 0; i < len; i++)
            out[i] = vp_ioread8(base + i);
    }
}

void vp_set(virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len)
{
    virtio_pci_modern_device *mdev = mdev_of(vdev);
    const u8 *in = (const u8 *)buf;
    // An out-of-range write is dropped without a message; the caller gets no sign of it.
    if (!mdev->device || (size_t)offset + len > mdev->device_len)
        return;
    u8 *base = mdev->device + offset;
    if (len == 2) {
        u16 v;
        memcpy(&v, in, 2);
        vp_iowrite16(v, base);
    } else if (len == 4 || len == 8) {
        for (unsigned int i = 0; i < len; i += 4) {
            u32 v;
            memcpy(&v, in + i, 4);
            vp_iowrite32(v, base + i);
        }
    } else {
        for (unsigned int i = 0; i < len; i++)
            vp_iowrite8(in[i], base + i);
    }
}

u32 vp_generation(virtio_device *vdev) { return vp_modern_generation(mdev_of(vdev)); }
u8 vp_get_status(virtio_device *vdev) { return vp_modern_get_status(mdev_of(vdev)); }

void vp_set_status(virtio_device *vdev, u8 status)
{
    // Zero is the reset, through vp_reset.
    WARN_ON(status == 0);
    // The warning does not stop the write, so a zero still reaches the register, but without the
    // wait that vp_reset adds.
    vp_modern_set_status(mdev_of(vdev), status);
}

void vp_reset(virtio_device *vdev)
{
    virtio_pci_modern_device *mdev = mdev_of(vdev);
    // Writing 0 asks for the reset. The loop below polls with a sleep between reads and gives up
    // after 1000 rounds, so a dead device cannot hang the caller forever.
    vp_modern_set_status(mdev, 0);
    // The reset is done when the status reads 0 again.
    for (int i = 0; i < 1000 && vp_modern_get_status(mdev); i++)
        msleep(1);
    // Interrupt handlers may still be running on another CPU; waiting for them after the reset
    // lets the caller tear down queues they might touch.
    vp_synchronize_vectors(vdev);
}

virtqueue *setup_vq(virtio_pci_device *vp_dev, unsigned int index, vq_callback_t callback, const char *name,
                    bool ctx)
{
    virtio_pci_modern_device *mdev = &vp_dev->mdev;
    // The index is checked before it is narrowed to u16 for the selector; otherwise 0x10000 would
    // alias queue 0.
    if (index >= vp_modern_get_num_queues(mdev))
        return (virtqueue *)ERR_PTR(-EINVAL);
    u16 num = vp_modern_get_queue_size(mdev, (u16)index);
    // No queue there, or one already in use.
    if (!num || vp_modern_get_queue_enable(mdev, (u16)index))
        return (virtqueue *)ERR_PTR(-ENOENT);
    // The device's size is what is asked for. The ring may come out with another size, which is
    // why the size is read back from the queue below and written to the device.
    virtqueue *vq = vring_create_virtqueue(index, num, vp_ring_align, &vp_dev->vdev, true, true, ctx, vp_notify,
                                           callback, name);
    if (!vq)
        return (virtqueue *)ERR_PTR(-ENOMEM);
    vq->num_max = num;
    // Size and addresses go in while the queue is still disabled. Enabling is left to
    // vp_modern_find_vqs.
    vp_modern_set_queue_size(mdev, (u16)index, (u16)virtqueue_get_vring_size(vq));
    vp_modern_queue_address(mdev, (u16)index, virtqueue_get_desc_addr(vq), virtqueue_get_avail_addr(vq),
                            virtqueue_get_used_addr(vq));
    // priv is the address vp_notify writes to. It points into the shared notification area or at a
    // mapping of this queue's own, depending on how the probe mapped the area.
    vq->priv = vp_modern_map_vq_notify(mdev, (u16)index);
    if (!vq->priv) {
        vring_del_virtqueue(vq);
        return (virtqueue *)ERR_PTR(-ENOMEM);
    }
    return vq;
}

void del_vq(virtqueue *vq)
{
    virtio_pci_device *vp_dev = to_vp_device(vq->vdev);
    // Without a shared area, priv is a mapping made for this queue and must be undone here. With
    // one, priv points into it and vp_modern_remove unmaps the whole. This comes before the queue
    // is deleted, since vq is not valid afterwards.
    if (!vp_dev->mdev.notify_base)
        pci_iounmap(vp_dev->pci_dev, vq->priv);
    vring_del_virtqueue(vq);
}

int vp_modern_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                       const char *const names[], const bool *ctx, irq_affinity *desc)
{
    int rc = vp_find_vqs(vdev, nvqs, vqs, callbacks, names, ctx, desc);
    if (rc)
        return rc;
    // The queues go live only once all are set up.
    virtqueue *vq;
    // vp_find_vqs has put the queues it created on vdev->vqs. The list is walked rather than
    // vqs[], and vq->index gives the hardware queue number.
    list_for_each_entry(vq, &vdev->vqs, list)
        vp_modern_set_queue_enable(mdev_of(vdev), (u16)vq->index, true);
    return 0;
}

// A shared-memory capability of type 8 with the region id `id`: its BAR,
// offset and length (64-bit, in two halves each).
bool find_shm_cap(pci_dev *dev, u8 id, u8 *bar, u64 *offset, u64 *len)
{
    for (u8 pos = pci_find_capability(dev, PCI_CAP_ID_VNDR); pos > 0;
         pos = pci_find_next_capability(dev, pos, PCI_CAP_ID_VNDR)) {
        u8 type, cap_bar, cap_id;
        pci_read_config_byte(dev, pos + VIRTIO_PCI_CAP_CFG_TYPE, &type);
        pci_read_config_byte(dev, pos + VIRTIO_PCI_CAP_BAR, &cap_bar);
        pci_read_config_byte(dev, pos + VIRTIO_PCI_CAP_ID, &cap_id);
        // Several shared-memory capabilities can exist side by side, told apart by their id, so
        // the walk continues until type and id both match.
        if (cap_bar >= PCI_STD_NUM_BARS || type != VIRTIO_PCI_CAP_SHARED_MEMORY_CFG || cap_id != id)
            continue;
        u32 off_lo, off_hi, len_lo, len_hi;
        pci_read_config_dword(dev, pos + VIRTIO_PCI_CAP_OFFSET, &off_lo);
        pci_read_config_dword(dev, pos + VIRTIO_PCI_CAP64_OFFSET_HI, &off_hi);
        pci_read_config_dword(dev, pos + VIRTIO_PCI_CAP_LENGTH, &len_lo);
        pci_read_config_dword(dev, pos + VIRTIO_PCI_CAP64_LENGTH_HI, &len_hi);
        *bar = cap_bar;
        *offset = ((u64)off_hi << 32) | off_lo;
        *len = ((u64)len_hi << 32) | len_lo;
        return true;
    }
    return false;
}

bool vp_get_shm_region(virtio_device *vdev, virtio_shm_region *region, u8 id)
{
    pci_dev *dev = to_vp_device(vdev)->pci_dev;
    u8 bar;
    u64 offset, len;
    if (!find_shm_cap(dev, id, &bar, &offset, &len))
        return false;
    u64 bar_len = pci_resource_len(dev, bar);
    // This comes first, so that the range checks below deal with a real region in a real BAR.
    if (!len || !bar_len) {
        dev_err(&dev->dev, "%s: shm cap with bad size offset: %d size: %d\n", __func__, (int)offset, (int)len);
        return false;
    }
    // Offset and length are full 64-bit values from the device, so their sum can wrap and then
    // look small enough for the BAR check that follows.
    if (offset + len < offset) {
        dev_err(&dev->dev, "%s: cap offset+len overflow detected\n", __func__);
        return false;
    }
    if (offset + len > bar_len) {
        dev_err(&dev->dev, "%s: bar shorter than cap offset+len\n", __func__);
        return false;
    }
    region->len = len;
    // The region is handed out as a physical address and is not mapped here; mapping is up to the
    // caller.
    region->addr = (u64)pci_resource_start(dev, bar) + offset;
    return true;
}

const virtio_config_ops virtio_pci_config_ops = {
    .get = vp_get,
    .set = vp_set,
    .generation = vp_generation,
    .get_status = vp_get_status,
    .set_status = vp_set_status,
    .reset = vp_reset,
    .find_vqs = vp_modern_find_vqs,
    .del_vqs = vp_del_vqs,
    .get_features = vp_get_features,
    .finalize_features = vp_finalize_features,
    .bus_name = vp_bus_name,
    .set_vq_affinity = nullptr,
    .get_vq_affinity = nullptr,
    .get_shm_region = vp_get_shm_region,
};

} // namespace

// ---- the modern device ----

u64 vp_modern_get_features(virtio_pci_modern_device *mdev)
{
    // The 64 feature bits are seen through a 32-bit window: select 0 shows bits 0 to 31, select 1
    // bits 32 to 63. Halves of 0x21 and 0x1 give 0x100000021.
    vp_iowrite32(0, common(mdev, VIRTIO_PCI_COMMON_DFSELECT));
    u64 features = vp_ioread32(common(mdev, VIRTIO_PCI_COMMON_DF));
    vp_iowrite32(1, common(mdev, VIRTIO_PCI_COMMON_DFSELECT));
    features |= (u64)vp_ioread32(common(mdev, VIRTIO_PCI_COMMON_DF)) << 32;
    return features;
}

u64 vp_modern_get_driver_features(virtio_pci_modern_device *mdev)
{
    vp_iowrite32(0, common(mdev, VIRTIO_PCI_COMMON_GFSELECT));
    u64 features = vp_ioread32(common(mdev, VIRTIO_PCI_COMMON_GF));
    vp_iowrite32(1, common(mdev, VIRTIO_PCI_COMMON_GFSELECT));
    features |= (u64)vp_ioread32(common(mdev, VIRTIO_PCI_COMMON_GF)) << 32;
    return features;
}

void vp_modern_set_features(virtio_pci_modern_device *mdev, u64 features)
{
    // Each select must be written before its half, or both halves would land in the same window.
    // VIRTIO_F_VERSION_1 is bit 32, so it travels as bit 0 of the second write.
    vp_iowrite32(0, common(mdev, VIRTIO_PCI_COMMON_GFSELECT));
    vp_iowrite32((u32)features, common(mdev, VIRTIO_PCI_COMMON_GF));
    vp_iowrite32(1, common(mdev, VIRTIO_PCI_COMMON_GFSELECT));
    vp_iowrite32((u32)(features >> 32), common(mdev, VIRTIO_PCI_COMMON_GF));
}

u32 vp_modern_generation(virtio_pci_modern_device *mdev)
{
    return vp_ioread8(common(mdev, VIRTIO_PCI_COMMON_CFGGENERATION));
}

u8 vp_modern_get_status(virtio_pci_modern_device *mdev)
{
    return vp_ioread8(common(mdev, VIRTIO_PCI_COMMON_STATUS));
}

void vp_modern_set_status(virtio_pci_modern_device *mdev, u8 status)
{
    vp_iowrite8(status, common(mdev, VIRTIO_PCI_COMMON_STATUS));
}

u16 vp_modern_queue_vector(virtio_pci_modern_device *mdev, u16 index, u16 vector)
{
    // The selector is device state that stays set between calls. The queue functions here
    // therefore write it themselves instead of counting on an earlier call.
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    vp_iowrite16(vector, common(mdev, VIRTIO_PCI_COMMON_Q_MSIX));
    // The device answers with the vector it took (NO_VECTOR: none).
    return vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_Q_MSIX));
}

u16 vp_modern_config_vector(virtio_pci_modern_device *mdev, u16 vector)
{
    vp_iowrite16(vector, common(mdev, VIRTIO_PCI_COMMON_MSIX));
    // As with the queue vectors, reading back tells whether the device accepted the vector, so the
    // caller has to compare the result with what it asked for.
    return vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_MSIX));
}

void vp_modern_queue_address(virtio_pci_modern_device *mdev, u16 index, u64 desc_addr, u64 driver_addr,
                             u64 device_addr)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    vp_iowrite64_twopart(desc_addr, common(mdev, VIRTIO_PCI_COMMON_Q_DESCLO), common(mdev, VIRTIO_PCI_COMMON_Q_DESCHI));
    vp_iowrite64_twopart(driver_addr, common(mdev, VIRTIO_PCI_COMMON_Q_AVAILLO),
                         common(mdev, VIRTIO_PCI_COMMON_Q_AVAILHI));
    vp_iowrite64_twopart(device_addr, common(mdev, VIRTIO_PCI_COMMON_Q_USEDLO),
                         common(mdev, VIRTIO_PCI_COMMON_Q_USEDHI));
}

void vp_modern_set_queue_enable(virtio_pci_modern_device *mdev, u16 index, bool enable)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    vp_iowrite16(enable ? 1 : 0, common(mdev, VIRTIO_PCI_COMMON_Q_ENABLE));
}

bool vp_modern_get_queue_enable(virtio_pci_modern_device *mdev, u16 index)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    return vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_Q_ENABLE)) != 0;
}

void vp_modern_set_queue_size(virtio_pci_modern_device *mdev, u16 index, u16 size)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    vp_iowrite16(size, common(mdev, VIRTIO_PCI_COMMON_Q_SIZE));
}

u16 vp_modern_get_queue_size(virtio_pci_modern_device *mdev, u16 index)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    return vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_Q_SIZE));
}

u16 vp_modern_get_num_queues(virtio_pci_modern_device *mdev)
{
    return vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_NUMQ));
}

void *vp_modern_map_vq_notify(virtio_pci_modern_device *mdev, u16 index)
{
    vp_iowrite16(index, common(mdev, VIRTIO_PCI_COMMON_Q_SELECT));
    u16 off = vp_ioread16(common(mdev, VIRTIO_PCI_COMMON_Q_NOFF));
    // The product is formed in 64 bits, because a 16-bit offset times a 32-bit multiplier can
    // exceed 32 bits.
    u64 at = (u64)off * mdev->notify_offset_multiplier;
    if (mdev->notify_base) {
        // The word must lie inside the mapped area.
        if (at + 2 > mdev->notify_len) {
            dev_warn(&mdev->pci_dev->dev, "bad notification offset %u (x %u) for queue %u > %zd", off,
                     mdev->notify_offset_multiplier, index, (__PTRDIFF_TYPE__)mdev->notify_len);
            return nullptr;
        }
        // Offset 3 with multiplier 4 gives byte 12. In a 16-byte area its word ends at 14 and
        // fits, while offset 4 would end at 18 and is refused above.
        return mdev->notify_base + at;
    }
    // map_capability takes a 32-bit start, so a larger value would be cut off and reach a wrong
    // word.
    if (at > 0xffffffffull)
        return nullptr;
    // Two bytes are mapped for this queue alone, with the product as the start inside the
    // capability. The caller owns the mapping, and del_vq releases it.
    return map_capability(mdev, mdev->notify_map_cap, 2, 2, (u32)at, 2, nullptr);
}

int vp_modern_probe(virtio_pci_modern_device *mdev)
{
    pci_dev *dev = mdev->pci_dev;
    // Ids from 0x1040 on are modern-only; below, transitional devices
    // carry the virtio id in the subsystem id.
    if (dev->device < 0x1000 || dev->device > 0x107f)
        return -ENODEV;
    // Id 0x1000 takes the subsystem device id, while 0x1041 gives 0x1041 - 0x1040 = 1.
    if (dev->device < 0x1040)
        mdev->id.device = dev->subsystem_device;
    else
        mdev->id.device = dev->device - 0x1040u;
    mdev->id.vendor = dev->subsystem_vendor;

    int common_cap = find_capability(dev, VIRTIO_PCI_CAP_COMMON_CFG, IORESOURCE_IO | IORESOURCE_MEM,
                                     &mdev->modern_bars);
    if (!common_cap) {
        // -ENODEV tells the caller that this is no modern device, which leaves room for the legacy
        // probe; later failures use other codes. Nothing has been claimed yet at this point.
        dev_info(&dev->dev, "virtio_pci: leaving for legacy driver\n");
        return -ENODEV;
    }
    int isr = find_capability(dev, VIRTIO_PCI_CAP_ISR_CFG, IORESOURCE_IO | IORESOURCE_MEM, &mdev->modern_bars);
    int notify = find_capability(dev, VIRTIO_PCI_CAP_NOTIFY_CFG, IORESOURCE_IO | IORESOURCE_MEM,
                                 &mdev->modern_bars);
    if (!isr || !notify) {
        dev_err(&dev->dev, "virtio_pci: missing capabilities %i/%i/%i\n", common_cap, isr, notify);
        return -EINVAL;
    }
    // Optional: not every device has a configuration.
    int device_cap = find_capability(dev, VIRTIO_PCI_CAP_DEVICE_CFG, IORESOURCE_IO | IORESOURCE_MEM,
                                     &mdev->modern_bars);
    // The regions are requested once the searches have filled the mask and before the first
    // mapping. A BAR shared by several areas is a single bit and is requested once.
    int err = pci_request_selected_regions(dev, mdev->modern_bars, "virtio-pci-modern");
    if (err)
        return err;

    err = -EINVAL;
    mdev->common = map_capability(mdev, common_cap, VIRTIO_PCI_COMMON_CFG_SIZE, 4, 0, VIRTIO_PCI_COMMON_CFG_SIZE,
                                  nullptr);
    if (!mdev->common)
        goto err_map_common;
    mdev->isr = map_capability(mdev, isr, 1, 1, 0, 1, nullptr);
    if (!mdev->isr)
        goto err_map_isr;
    {
        u32 notify_length, notify_offset;
        pci_read_config_dword(dev, notify + VIRTIO_PCI_NOTIFY_CAP_MULT, &mdev->notify_offset_multiplier);
        pci_read_config_dword(dev, notify + VIRTIO_PCI_CAP_LENGTH, &notify_length);
        pci_read_config_dword(dev, notify + VIRTIO_PCI_CAP_OFFSET, &notify_offset);
        // A small area is mapped whole; a large one a word per queue.
        if ((u64)notify_length + (notify_offset % vp_page_size) <= vp_page_size) {
            // The offset within the page counts too: 4096 bytes at offset 0x3000 fit one page, the
            // same length at 0x3001 does not. notify_len is kept for the bounds check in
            // vp_modern_map_vq_notify.
            mdev->notify_base = map_capability(mdev, notify, 2, 2, 0, notify_length, &mdev->notify_len);
            if (!mdev->notify_base)
                goto err_map_notify;
        } else {
            // notify_base stays null, which is how vp_modern_map_vq_notify and del_vq recognise
            // per-queue mappings. The area's offset and length are not checked until a queue is
            // mapped.
            mdev->notify_map_cap = notify;
        }
    }
    if (device_cap) {
        // A minimum of 0 leaves the required size open, though an empty area still fails. At most
        // one page is mapped, and device_len bounds what vp_get and vp_set may reach.
        mdev->device = map_capability(mdev, device_cap, 0, 4, 0, vp_page_size, &mdev->device_len);
        if (!mdev->device)
            goto err_map_device;
    }
    return 0;

err_map_device:
    // The labels fall through in reverse order of mapping, so a failure undoes just the steps
    // before it. With per-queue notification notify_base is null and unmap skips it.
    unmap(mdev, mdev->notify_base);
err_map_notify:
    unmap(mdev, mdev->isr);
err_map_isr:
    unmap(mdev, mdev->common);
err_map_common:
    mdev->common = mdev->isr = mdev->notify_base = mdev->device = nullptr;
    pci_release_selected_regions(dev, mdev->modern_bars);
    return err;
}

void vp_modern_remove(virtio_pci_modern_device *mdev)
{
    unmap(mdev, mdev->device);
    unmap(mdev, mdev->notify_base);
    unmap(mdev, mdev->isr);
    unmap(mdev, mdev->common);
    mdev->common = mdev->isr = mdev->notify_base = mdev->device = nullptr;
    // The regions are given back last, when none of this driver's mappings use them any more.
    pci_release_selected_regions(mdev->pci_dev, mdev->modern_bars);
}

int virtio_pci_modern_probe(virtio_pci_device *vp_dev)
{
    virtio_pci_modern_device *mdev = &vp_dev->mdev;
    mdev->pci_dev = vp_dev->pci_dev;
    int err = vp_modern_probe(mdev);
    if (err)
        return err;
    // The modern ring addresses are 64-bit registers, so the full DMA mask is asked for. From here
    // on the probe can no longer fail.
    vp_set_dma(vp_dev, DMA_BIT_MASK(64));
    vp_dev->vdev.id = mdev->id;
    vp_dev->vdev.config = &virtio_pci_config_ops;
    // The interrupt handler reads the ISR byte through vp_dev, so it need not know which register
    // set is in use.
    vp_dev->isr = mdev->isr;
    vp_dev->setup_vq = setup_vq;
    vp_dev->del_vq = del_vq;
    vp_dev->is_legacy = false;
    return 0;
}

void virtio_pci_modern_remove(virtio_pci_device *vp_dev)
{
    vp_modern_remove(&vp_dev->mdev);
}
