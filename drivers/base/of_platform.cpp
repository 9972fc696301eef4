// The device tree's devices at boot: every enabled node with a compatible
// string below the root becomes a platform device ("arm,primecell" nodes
// AMBA devices), with its "reg" entries as memory resources (in the
// parent's address cells) and its interrupts mapped; the children of
// simple buses follow.
#include <kavro/amba/bus.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/of_irq.h>
#include <kavro/platform_device.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include <asm/io.h>

#include "base.h"

extern "C" {
#include <libfdt.h>
}

namespace {

constexpr int max_resources = 16;

bool node_enabled(const void *fdt, int node)
{
    const char *status = (const char *)fdt_getprop(fdt, node, "status", nullptr);
    return !status || strcmp(status, "okay") == 0 || strcmp(status, "ok") == 0;
}

bool is_bus(const void *fdt, int node)
{
    static const char *const buses[] = {"simple-bus", "simple-mfd", "arm,amba-bus"};
    for (const char *c : buses)
        if (fdt_node_check_compatible(fdt, node, c) == 0)
            return true;
    return false;
}

// "<unit address>.<node name>", or the node name alone.
void device_name_of(const void *fdt, int node, char *buf, size_t size)
{
    const char *full = fdt_get_name(fdt, node, nullptr);
    const char *at = strchr(full, '@');
    phys_addr_t start;
    u64 len;
    if (of_address_to_resource(node, 0, &start, &len) == 0) {
        size_t n = at ? (size_t)(at - full) : strlen(full);
        snprintf(buf, size, "%llx.%.*s", (unsigned long long)start, (int)n, full);
    } else {
        snprintf(buf, size, "%s", full);
    }
}

// The i-th string of a string-list property, or none.
const char *string_at(const void *fdt, int node, const char *prop, int index)
{
    int len;
    const char *p = (const char *)fdt_getprop(fdt, node, prop, &len);
    for (const char *s = p; p && s < p + len; s += strlen(s) + 1)
        if (index-- == 0)
            return s;
    return nullptr;
}

int collect_resources(int node, resource *res)
{
    const void *fdt = initial_boot_params;
    int n = 0;
    for (int i = 0; n < max_resources; i++) {
        phys_addr_t start;
        u64 size;
        if (of_address_to_resource(node, i, &start, &size))
            break;
        res[n] = {start, (phys_addr_t)(start + size - 1), string_at(fdt, node, "reg-names", i), IORESOURCE_MEM,
                  nullptr, nullptr, nullptr};
        n++;
    }
    for (int i = 0; n < max_resources; i++) {
        unsigned int irq = irq_of_parse_and_map(node, i);
        if (!irq)
            break;
        res[n] = {irq, irq, string_at(fdt, node, "interrupt-names", i), IORESOURCE_IRQ, nullptr, nullptr, nullptr};
        n++;
    }
    return n;
}

device *create_amba(const void *fdt, int node, device *parent)
{
    phys_addr_t start;
    u64 size;
    if (of_address_to_resource(node, 0, &start, &size))
        return nullptr;
    char name[64];
    device_name_of(fdt, node, name, sizeof name);
    amba_device *adev = amba_device_alloc(name, start, (size_t)size);
    if (!adev)
        return nullptr;
    adev->dev.of_node = node;
    adev->dev.parent = parent;
    u32 periphid;
    if (of_property_read_u32(node, "arm,primecell-periphid", &periphid))
        adev->periphid = periphid;
    for (int i = 0; i < AMBA_NR_IRQS; i++)
        adev->irq[i] = (int)irq_of_parse_and_map(node, i);
    if (amba_device_add(adev, nullptr)) {
        amba_device_put(adev);
        return nullptr;
    }
    return &adev->dev;
}

device *create_platform(const void *fdt, int node, device *parent)
{
    char name[64];
    device_name_of(fdt, node, name, sizeof name);
    platform_device *pdev = platform_device_alloc(name, PLATFORM_DEVID_NONE);
    if (!pdev)
        return nullptr;
    resource res[max_resources];
    int n = collect_resources(node, res);
    if (n)
        platform_device_add_resources(pdev, res, (unsigned int)n);
    pdev->dev.of_node = node;
    pdev->dev.parent = parent;
    if (platform_device_add(pdev)) {
        platform_device_put(pdev);
        return nullptr;
    }
    return &pdev->dev;
}

void populate(const void *fdt, int parent_node, device *parent)
{
    int node;
    fdt_for_each_subnode(node, fdt, parent_node) {
        if (!fdt_getprop(fdt, node, "compatible", nullptr) || !node_enabled(fdt, node))
            continue;
        device *dev;
        if (fdt_node_check_compatible(fdt, node, "arm,primecell") == 0)
            dev = create_amba(fdt, node, parent);
        else
            dev = create_platform(fdt, node, parent);
        if (dev && is_bus(fdt, node))
            populate(fdt, node, dev);
    }
}

} // namespace

extern "C" int of_platform_default_populate(void)
{
    const void *fdt = initial_boot_params;
    if (!fdt)
        return -ENODEV;
    int root = fdt_path_offset(fdt, "/");
    if (root < 0)
        return -EINVAL;
    populate(fdt, root, nullptr);
    return 0;
}
