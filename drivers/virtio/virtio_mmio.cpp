// The memory-mapped virtio transport ("virtio-mmio"): the legacy register
// layout (version 1, rings by page number) and version 2 (rings by
// address, queue-ready handshake, configuration generation), found in the
// device tree ("virtio,mmio") or given on the command line with
// virtio_mmio.device=<size>@<base>:<irq>[:<id>].
#include "virtio_mmio_internal.h"

#include <kavro/cmdline.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/moduleparam.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/virtio_mmio.h>

#include "virtio_mmio_io.h"

namespace {

// Drives virtio devices through a window of 32-bit registers. Probe checks the window, fills a
// virtio_mmio_device and registers its virtio device with the bus, which from then on comes back
// through virtio_mmio_config_ops for features, status, configuration and queues. Many registers
// act on whatever a selector register last chose, so a selector is written before the registers
// that depend on it. One interrupt per device serves configuration changes and all queues, and
// vm_interrupt sorts them out by the status register. Devices from the command line become
// platform devices under a common parent and reach the same probe.
constexpr unsigned int vm_page_size = 4096;
// Must stay the logarithm of vm_page_size: a version 1 device is told the size at probe and is
// later given ring addresses divided by it.
constexpr unsigned int vm_page_shift = 12;

// Valid only for a virtio_device embedded in a virtio_mmio_device, as those set up by
// virtio_mmio_probe are.
virtio_mmio_device *to_vm(virtio_device *vdev) { return container_of(vdev, virtio_mmio_device, vdev); }

volatile u8 *reg(virtio_mmio_device *vm, unsigned int off) { return (volatile u8 *)vm->base + off; }

// The 64 feature bits are read as two words, word 1 holding bits 32 to 63. VIRTIO_F_VERSION_1, bit
// 32, is thus bit 0 of word 1. The first word is kept in a u64 so that the shift by 32 does not
// lose it.
u64 vm_get_features(virtio_device *vdev)
{
    virtio_mmio_device *vm = to_vm(vdev);
    vm_writel(1, reg(vm, VIRTIO_MMIO_DEVICE_FEATURES_SEL));
    u64 features = vm_readl(reg(vm, VIRTIO_MMIO_DEVICE_FEATURES));
    features <<= 32;
    vm_writel(0, reg(vm, VIRTIO_MMIO_DEVICE_FEATURES_SEL));
    features |= vm_readl(reg(vm, VIRTIO_MMIO_DEVICE_FEATURES));
    return features;
}

int vm_finalize_features(virtio_device *vdev)
{
    virtio_mmio_device *vm = to_vm(vdev);
    // Drops the transport bits the ring code does not handle, so it has to run before the set is
    // checked and written to the device.
    vring_transport_features(vdev);
    // On this error no feature register has been written. A version 1 device may lack the bit.
    if (vm->version == 2 && !__virtio_test_bit(vdev, VIRTIO_F_VERSION_1)) {
        dev_err(&vdev->dev, "New virtio-mmio devices (version 2) must provide VIRTIO_F_VERSION_1 feature!\n");
        return -EINVAL;
    }
    vm_writel(1, reg(vm, VIRTIO_MMIO_DRIVER_FEATURES_SEL));
    vm_writel((u32)(vdev->features >> 32), reg(vm, VIRTIO_MMIO_DRIVER_FEATURES));
    vm_writel(0, reg(vm, VIRTIO_MMIO_DRIVER_FEATURES_SEL));
    vm_writel((u32)vdev->features, reg(vm, VIRTIO_MMIO_DRIVER_FEATURES));
    return 0;
}

// Version 1 reads the configuration byte by byte; version 2 in accesses of
// the field's width (1, 2, 4 or two of 4 bytes), others byte by byte.
void vm_get(virtio_device *vdev, unsigned int offset, void *buf, unsigned int len)
{
    virtio_mmio_device *vm = to_vm(vdev);
    volatile u8 *base = reg(vm, VIRTIO_MMIO_CONFIG + offset);
    u8 *out = (u8 *)buf;
    if (vm->version == 1 || (len != 2 && len != 4 && len != 8)) {
        for (unsigned int i = 0; i < len; i++)
            out[i] = vm_readb(base + i);
        return;
    }
    if (len == 2) {
        u16 v = vm_readw(base);
        // Copied rather than stored through a cast pointer, because buf need not be aligned for
        // the type.
        memcpy(out, &v, 2);
    } else {
        // A field of 8 bytes takes two reads, at +0 and +4, and the device may change it in
        // between. The generation counter lets a caller notice that and read again.
        for (unsigned int i = 0; i < len; i += 4) {
            u32 v = vm_readl(base + i);
            memcpy(out + i, &v, 4);
        }
    }
}

// Uses the same widths as vm_get: 2 bytes go out as one access, 8 as two words with the lower
// offset first, and an odd length such as 6 byte by byte.
void vm_set(virtio_device *vdev, unsigned int offset, const void *buf, unsigned int len)
{
    virtio_mmio_device *vm = to_vm(vdev);
    volatile u8 *base = reg(vm, VIRTIO_MMIO_CONFIG + offset);
    const u8 *in = (const u8 *)buf;
    if (vm->version == 1 || (len != 2 && len != 4 && len != 8)) {
        for (unsigned int i = 0; i < len; i++)
            vm_writeb(in[i], base + i);
        return;
    }
    if (len == 2) {
        u16 v;
        memcpy(&v, in, 2);
        vm_writew(v, base);
    } else {
        for (unsigned int i = 0; i < len; i += 4) {
            u32 v;
            memcpy(&v, in + i, 4);
            vm_writel(v, base + i);
        }
    }
}

// Version 1 has no such counter. The constant 0 makes a comparison before and after a read come
// out equal, so readers do not loop.
u32 vm_generation(virtio_device *vdev)
{
    virtio_mmio_device *vm = to_vm(vdev);
    return vm->version == 1 ? 0 : vm_readl(reg(vm, VIRTIO_MMIO_CONFIG_GENERATION));
}

u8 vm_get_status(virtio_device *vdev)
{
    return (u8)(vm_readl(reg(to_vm(vdev), VIRTIO_MMIO_STATUS)) & 0xff);
}

void vm_set_status(virtio_device *vdev, u8 status)
{
    // Zero is the reset, through vm_reset.
    WARN_ON(status == 0);
    vm_writel(status, reg(to_vm(vdev), VIRTIO_MMIO_STATUS));
}

// Only the device is reset. The rings in memory and the interrupt stay until vm_del_vqs.
void vm_reset(virtio_device *vdev)
{
    vm_writel(0, reg(to_vm(vdev), VIRTIO_MMIO_STATUS));
}

bool vm_notify(virtqueue *vq)
{
    virtio_mmio_device *vm = to_vm(vq->vdev);
    // The queue index is the value written, so this needs no selector and does not disturb a
    // set-up that is using QUEUE_SEL.
    vm_writel(vq->index, reg(vm, VIRTIO_MMIO_QUEUE_NOTIFY));
    return true;
}

// The device is told to let go of the queue before the ring memory is released; in the other order
// it could still access memory that has been freed.
void vm_del_vq(virtqueue *vq)
{
    virtio_mmio_device *vm = to_vm(vq->vdev);
    vm_writel(vq->index, reg(vm, VIRTIO_MMIO_QUEUE_SEL));
    if (vm->version == 1) {
        vm_writel(0, reg(vm, VIRTIO_MMIO_QUEUE_PFN));
    } else {
        vm_writel(0, reg(vm, VIRTIO_MMIO_QUEUE_READY));
        // The register is read back because a device may fail to leave the ready state; the
        // warning reports that, and the ring is released all the same.
        WARN_ON(vm_readl(reg(vm, VIRTIO_MMIO_QUEUE_READY)));
    }
    vring_del_virtqueue(vq);
}

void vm_del_vqs(virtio_device *vdev)
{
    virtio_mmio_device *vm = to_vm(vdev);
    virtqueue *vq, *n;
    // The safe form of the walk is needed because vm_del_vq removes the current entry.
    list_for_each_entry_safe(vq, n, &vdev->vqs, list)
        vm_del_vq(vq);
    // The flag makes this harmless when no interrupt was taken or when it is called twice. The
    // cookie has to be the same vm that was given to request_irq, since the line can be shared.
    if (vm->irq_requested) {
        free_irq(vm->irq, vm);
        vm->irq_requested = false;
    }
}

// Returns the queue or an error pointer, never null, so callers test with IS_ERR. The size and
// addresses are written before the write that activates the queue, which comes last in both
// layouts.
virtqueue *vm_setup_vq(virtio_device *vdev, unsigned int index, vq_callback_t callback, const char *name, bool ctx)
{
    virtio_mmio_device *vm = to_vm(vdev);
    vm_writel(index, reg(vm, VIRTIO_MMIO_QUEUE_SEL));
    // A queue already in use is not set up twice.
    if (vm_readl(reg(vm, vm->version == 1 ? VIRTIO_MMIO_QUEUE_PFN : VIRTIO_MMIO_QUEUE_READY)))
        return (virtqueue *)ERR_PTR(-ENOENT);
    // The largest size the device supports; 0 means that it has no queue with this index.
    unsigned int num = vm_readl(reg(vm, VIRTIO_MMIO_QUEUE_NUM_MAX));
    if (num == 0)
        return (virtqueue *)ERR_PTR(-ENOENT);

    virtqueue *vq = vring_create_virtqueue(index, num, vm_page_size, vdev, true, true, ctx, vm_notify, callback, name);
    if (!vq)
        return (virtqueue *)ERR_PTR(-ENOMEM);
    vq->num_max = num;
    // The size is taken from the ring and not from num, because the ring may have been created
    // smaller than the device's maximum.
    vm_writel(virtqueue_get_vring_size(vq), reg(vm, VIRTIO_MMIO_QUEUE_NUM));
    if (vm->version == 1) {
        // The device multiplies this by the page size to find the ring: address 0x12345000 is
        // passed as 0x12345.
        u64 q_pfn = (u64)virtqueue_get_desc_addr(vq) >> vm_page_shift;
        // The page-number register is 32 bits wide.
        if (q_pfn >> 32) {
            // The limit printed is 1 << (32 + 12 - 30) = 0x4000 GB, the reach of a 32-bit number
            // of 4096-byte pages.
            dev_err(&vdev->dev, "platform bug: legacy virtio-mmio must not be used with RAM above 0x%llxGB\n",
                    1ull << (32 + vm_page_shift - 30));
            // The device has not been given the ring yet, so releasing the memory is enough.
            vring_del_virtqueue(vq);
            return (virtqueue *)ERR_PTR(-E2BIG);
        }
        vm_writel(vm_page_size, reg(vm, VIRTIO_MMIO_QUEUE_ALIGN));
        // A page number other than zero activates the queue, so the size and alignment have to be
        // in place by now.
        vm_writel((u32)q_pfn, reg(vm, VIRTIO_MMIO_QUEUE_PFN));
    } else {
        u64 addr = virtqueue_get_desc_addr(vq);
        vm_writel((u32)addr, reg(vm, VIRTIO_MMIO_QUEUE_DESC_LOW));
        vm_writel((u32)(addr >> 32), reg(vm, VIRTIO_MMIO_QUEUE_DESC_HIGH));
        addr = virtqueue_get_avail_addr(vq);
        vm_writel((u32)addr, reg(vm, VIRTIO_MMIO_QUEUE_AVAIL_LOW));
        vm_writel((u32)(addr >> 32), reg(vm, VIRTIO_MMIO_QUEUE_AVAIL_HIGH));
        addr = virtqueue_get_used_addr(vq);
        vm_writel((u32)addr, reg(vm, VIRTIO_MMIO_QUEUE_USED_LOW));
        vm_writel((u32)(addr >> 32), reg(vm, VIRTIO_MMIO_QUEUE_USED_HIGH));
        // From here on the device may use the ring, so this must follow the six address writes.
        vm_writel(1, reg(vm, VIRTIO_MMIO_QUEUE_READY));
    }
    return vq;
}

int vm_find_vqs(virtio_device *vdev, unsigned int nvqs, virtqueue *vqs[], vq_callback_t callbacks[],
                const char *const names[], const bool *ctx, irq_affinity *)
{
    virtio_mmio_device *vm = to_vm(vdev);
    // Probe stores the result of platform_get_irq without checking it, so a missing interrupt, a
    // negative value, is turned down here.
    if (vm->irq <= 0)
        return -EINVAL;
    int err = request_irq((unsigned int)vm->irq, vm_interrupt, IRQF_SHARED, dev_name(&vdev->dev), vm);
    if (err)
        return err;
    // Set before any queue is made, so that vm_del_vqs gives the interrupt back if a later step
    // fails.
    vm->irq_requested = true;
    // Counts named queues only. With names {"a", null, "b"} the device's queues 0 and 1 go to
    // entries 0 and 2, and entry 1 becomes null.
    unsigned int queue_idx = 0;
    for (unsigned int i = 0; i < nvqs; i++) {
        if (!names[i]) {
            vqs[i] = nullptr;
            continue;
        }
        vqs[i] = vm_setup_vq(vdev, queue_idx++, callbacks[i], names[i], ctx ? ctx[i] : false);
        if (IS_ERR(vqs[i])) {
            // The error is taken out before the clean-up. vm_del_vqs walks the device's list,
            // which holds just the queues that were made, so entries already stored in vqs are
            // stale after this return.
            err = (int)PTR_ERR(vqs[i]);
            vm_del_vqs(vdev);
            return err;
        }
    }
    return 0;
}

const char *vm_bus_name(virtio_device *vdev)
{
    return dev_name(&to_vm(vdev)->pdev->dev);
}

// The region is filled in only when true is returned. Base and length are each put together from
// two 32-bit reads, so a base with low word 0x80000000 and high word 1 is 0x180000000.
bool vm_get_shm_region(virtio_device *vdev, virtio_shm_region *region, u8 id)
{
    virtio_mmio_device *vm = to_vm(vdev);
    if (vm->version == 1)
        return false;
    vm_writel(id, reg(vm, VIRTIO_MMIO_SHM_SEL));
    u64 len = vm_readl(reg(vm, VIRTIO_MMIO_SHM_LEN_LOW));
    len |= (u64)vm_readl(reg(vm, VIRTIO_MMIO_SHM_LEN_HIGH)) << 32;
    // All ones: no region of that id.
    if (len == ~0ull)
        return false;
    u64 addr = vm_readl(reg(vm, VIRTIO_MMIO_SHM_BASE_LOW));
    addr |= (u64)vm_readl(reg(vm, VIRTIO_MMIO_SHM_BASE_HIGH)) << 32;
    region->len = len;
    region->addr = addr;
    return true;
}

// The affinity hooks are null because a device has a single interrupt for all its queues.
const virtio_config_ops virtio_mmio_config_ops = {
    .get = vm_get,
    .set = vm_set,
    .generation = vm_generation,
    .get_status = vm_get_status,
    .set_status = vm_set_status,
    .reset = vm_reset,
    .find_vqs = vm_find_vqs,
    .del_vqs = vm_del_vqs,
    .get_features = vm_get_features,
    .finalize_features = vm_finalize_features,
    .bus_name = vm_bus_name,
    .set_vq_affinity = nullptr,
    .get_vq_affinity = nullptr,
    .get_shm_region = vm_get_shm_region,
};

// Frees the whole record, the virtio device being embedded in it. Once registration has been
// tried, the record must be given up by dropping the reference and not by a direct kfree.
void virtio_mmio_release_dev(device *dev)
{
    virtio_device *vdev = dev_to_virtio(dev);
    kfree(to_vm(vdev));
}

void *vm_map(platform_device *pdev)
{
#ifdef KAVRO_HOST
    resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    // The end of a resource is inclusive, hence the + 1: 0x1000 to 0x11ff is a size of 0x200.
    return res ? vm_host_regs->map(res->start, (size_t)(res->end - res->start + 1)) : nullptr;
#else
    return devm_platform_ioremap_resource(pdev, 0);
#endif
}

const of_device_id virtio_mmio_match[] = {
    {"", "", "virtio,mmio", nullptr},
    {"", "", "", nullptr},
};

platform_driver virtio_mmio_driver = {
    .probe = virtio_mmio_probe,
    .remove = virtio_mmio_remove,
    .shutdown = nullptr,
    .driver = {.name = "virtio-mmio", .of_match_table = virtio_mmio_match},
    .id_table = nullptr,
};

// ---- command-line devices ----

device vm_cmdline_parent = {};
// Set when the first command-line device is added. Until then the parent has no children to walk,
// and virtio_mmio_cmdline_show leaves it alone.
bool vm_cmdline_parent_registered;
int vm_cmdline_id;

// The parent is a static object, so there is nothing to free.
void vm_cmdline_parent_release(device *) {}

int vm_cmdline_set(const char *val, const kernel_param *)
{
    return virtio_mmio_cmdline_add(val);
}

struct cmdline_dump {
    char *buf;
    int len;
};

int vm_cmdline_get_device(device *dev, void *data)
{
    cmdline_dump *d = (cmdline_dump *)data;
    platform_device *pdev = to_platform_device(dev);
    resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    resource *irq = platform_get_resource(pdev, IORESOURCE_IRQ, 0);
    // Returning 0 lets the walk go on to the next child; another value would end it.
    if (!mem || !irq)
        return 0;
    // A page holds what sysfs shows.
    d->len += KAVRO_PRINTFN(snprintf)(d->buf + d->len, d->len < 4096 ? 4096 - (size_t)d->len : 0,
                                      "0x%llx@0x%llx:%llu:%d\n", (unsigned long long)(mem->end - mem->start + 1),
                                      (unsigned long long)mem->start, (unsigned long long)irq->start, pdev->id);
    // snprintf returns the length it would have needed, so len can pass the end of the page.
    // Pulling it back keeps the next child's write position in bounds, with a size of 0.
    if (d->len > 4096)
        d->len = 4096;
    return 0;
}

int vm_cmdline_get(char *buffer, const kernel_param *)
{
    return virtio_mmio_cmdline_show(buffer);
}

const kernel_param_ops vm_cmdline_param_ops = {0, vm_cmdline_set, vm_cmdline_get, nullptr};

} // namespace

#ifdef KAVRO_HOST
const vm_host_model *vm_host_regs;
#endif

// The status is acknowledged before the events are handled, so one that arrives during the
// handling raises the interrupt again. With neither bit set the result is IRQ_NONE, which a shared
// line needs to tell whose interrupt it was.
irqreturn_t vm_interrupt(int irq, void *opaque)
{
    virtio_mmio_device *vm = (virtio_mmio_device *)opaque;
    u32 status = vm_readl(reg(vm, VIRTIO_MMIO_INTERRUPT_STATUS));
    vm_writel(status, reg(vm, VIRTIO_MMIO_INTERRUPT_ACK));
    irqreturn_t ret = IRQ_NONE;
    if (status & VIRTIO_MMIO_INT_CONFIG) {
        virtio_config_changed(&vm->vdev);
        ret = IRQ_HANDLED;
    }
    if (status & VIRTIO_MMIO_INT_VRING) {
        virtqueue *vq;
        // The status does not say which queue has used buffers, so all are asked. Combining the
        // results with |= keeps IRQ_HANDLED even if later queues had nothing to do.
        list_for_each_entry(vq, &vm->vdev.vqs, list)
            ret |= vring_interrupt(irq, vq);
    }
    return ret;
}

// Magic, version and device id are checked before the record is allocated, so those early returns
// have nothing to undo. The magic comes first because the other registers mean nothing without it.
int virtio_mmio_probe(platform_device *pdev)
{
    resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!mem)
        return -EINVAL;
    void *base = vm_map(pdev);
    if (!base)
        return -ENOMEM;
    volatile u8 *regs = (volatile u8 *)base;
    u32 magic = vm_readl(regs + VIRTIO_MMIO_MAGIC_VALUE);
    if (magic != VIRTIO_MMIO_MAGIC) {
        dev_warn(&pdev->dev, "Wrong magic value 0x%08lx!\n", (unsigned long)magic);
        return -ENODEV;
    }
    u32 version = vm_readl(regs + VIRTIO_MMIO_VERSION);
    if (version < 1 || version > 2) {
        dev_err(&pdev->dev, "Version %ld not supported!\n", (long)version);
        return -ENXIO;
    }
    u32 device_id = vm_readl(regs + VIRTIO_MMIO_DEVICE_ID);
    // An empty slot: QEMU's board has many of them.
    if (device_id == 0)
        return -ENODEV;

    virtio_mmio_device *vm = (virtio_mmio_device *)kzalloc(sizeof(*vm), GFP_KERNEL);
    if (!vm)
        return -ENOMEM;
    vm->pdev = pdev;
    vm->base = base;
    vm->version = version;
    vm->irq = platform_get_irq(pdev, 0);
    vm->vdev.id.device = device_id;
    vm->vdev.id.vendor = vm_readl(regs + VIRTIO_MMIO_VENDOR_ID);
    vm->vdev.dev.parent = &pdev->dev;
    vm->vdev.dev.release = virtio_mmio_release_dev;
    vm->vdev.config = &virtio_mmio_config_ops;
    vm->dma.driver_name = "virtio-mmio";
    vm->dma.dev_name = dev_name(&pdev->dev);
    vm->dma.seg_boundary_mask = ~0ul;
    vm->dma.pool = &io_tlb_default_mem;
    vm->vdev.dma = &vm->dma;
    if (version == 1) {
        vm_writel(vm_page_size, regs + VIRTIO_MMIO_GUEST_PAGE_SIZE);
        // Legacy rings are given by a 32-bit page number: 44 bits of
        // address for coherent memory.
        vm->dma.dma_mask = DMA_BIT_MASK(64);
        // 32 + 12 = 44 bits, which keeps a ring's page number within the 32-bit register that
        // vm_setup_vq writes.
        vm->dma.coherent_dma_mask = DMA_BIT_MASK(32 + vm_page_shift);
    } else {
        vm->dma.dma_mask = DMA_BIT_MASK(64);
        vm->dma.coherent_dma_mask = DMA_BIT_MASK(64);
    }
    // Stored before registration, since virtio_mmio_remove finds the record through it.
    platform_set_drvdata(pdev, vm);
    int rc = register_virtio_device(&vm->vdev);
    if (rc) {
        // Cleared so that a later remove finds null and not a record that is gone. The put_device
        // that follows frees vm through its release function, so only rc may be used after it.
        platform_set_drvdata(pdev, nullptr);
        put_device(&vm->vdev.dev);
    }
    return rc;
}

// Unregistering drops the reference that keeps the record alive, so vm must not be used after it.
int virtio_mmio_remove(platform_device *pdev)
{
    virtio_mmio_device *vm = (virtio_mmio_device *)platform_get_drvdata(pdev);
    if (vm)
        unregister_virtio_device(&vm->vdev);
    return 0;
}

int virtio_mmio_cmdline_add(const char *val)
{
    char *str;
    // memparse accepts size suffixes, so "4K" is 4096, and leaves str at the first character it
    // did not use.
    unsigned long long size = memparse(val, &str);
    long long base = 0;
    unsigned int irq = 0;
    int id = -1, consumed = -1;
    // The %n conversions are not counted, so processed is 2 without an id and 3 with one. Each
    // writes consumed only when matching gets that far: for "@0x1000:5:3z" the second leaves it at
    // the "z", and the test for the end of the string rejects the text.
    int processed = KAVRO_PRINTFN(sscanf)(str, "@%lli:%u%n:%d%n", &base, &irq, &consumed, &id, &consumed);
    if (processed < 2 || consumed < 0 || str[consumed] || irq == 0 || size == 0)
        return -EINVAL;

    if (!vm_cmdline_parent_registered) {
        // Started afresh on each try, so that a failed registration leaves nothing behind for the
        // next one.
        vm_cmdline_parent = device{};
        vm_cmdline_parent.init_name = "virtio-mmio-cmdline";
        vm_cmdline_parent.release = vm_cmdline_parent_release;
        int err = device_register(&vm_cmdline_parent);
        if (err) {
            put_device(&vm_cmdline_parent);
            pr_err("virtio-mmio: Failed to register parent device!\n");
            return err;
        }
        vm_cmdline_parent_registered = true;
    }
    // The number is taken only when the text has none; an explicit id leaves the counter where it
    // was.
    if (processed < 3)
        id = vm_cmdline_id++;
    // The end is inclusive: base 0x1000 and size 0x200 give 0x1000 to 0x11ff.
    resource res[2] = {
        {(phys_addr_t)base, (phys_addr_t)(base + size - 1), nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr},
        {irq, irq, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr},
    };
    pr_info("virtio-mmio: Registering device virtio-mmio.%d at 0x%llx-0x%llx, IRQ %d.\n", id,
            (unsigned long long)res[0].start, (unsigned long long)res[0].end, (int)irq);
    platform_device *pdev = platform_device_alloc("virtio-mmio", id);
    if (!pdev)
        return -ENOMEM;
    pdev->dev.parent = &vm_cmdline_parent;
    int err = platform_device_add_resources(pdev, res, 2);
    if (!err)
        err = platform_device_add(pdev);
    if (err) {
        // Releases the device along with the resources copied into it; the parent stays registered
        // for later devices.
        platform_device_put(pdev);
        return err;
    }
    return 0;
}

// The buffer must hold 4096 bytes, the limit vm_cmdline_get_device works to. With no devices the
// result is an empty string and 0.
int virtio_mmio_cmdline_show(char *buffer)
{
    cmdline_dump d = {buffer, 0};
    buffer[0] = '\0';
    if (vm_cmdline_parent_registered)
        device_for_each_child(&vm_cmdline_parent, &d, vm_cmdline_get_device);
    return d.len;
}

int virtio_mmio_init(void)
{
    return platform_driver_register(&virtio_mmio_driver);
}

// Applied before the device level's init calls, when the driver core is up.
__module_param_call("virtio_mmio.", device, vm_cmdline_param_ops, nullptr, 0644, 6);
