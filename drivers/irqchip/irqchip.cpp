// The interrupt-controller match table and the device-tree walk that runs
// the matching controllers' init functions, parents before children.
#include <kavro/errno.h>
#include <kavro/of_fdt.h>
#include <kavro/of_irq.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include <asm/io.h>
#include <libfdt.h>

int gic_of_init(int node, int parent);
int gic_v3_of_init(int node, int parent);

const of_device_id irqchip_of_match_table[] = {
    {"", "", "arm,pl390", (const void *)gic_of_init},
    {"", "", "qcom,msm-qgic2", (const void *)gic_of_init},
    {"", "", "qcom,msm-8660-qgic", (const void *)gic_of_init},
    {"", "", "arm,cortex-a7-gic", (const void *)gic_of_init},
    {"", "", "arm,cortex-a9-gic", (const void *)gic_of_init},
    {"", "", "arm,cortex-a15-gic", (const void *)gic_of_init},
    {"", "", "arm,arm1176jzf-devchip-gic", (const void *)gic_of_init},
    {"", "", "arm,arm11mp-gic", (const void *)gic_of_init},
    {"", "", "arm,gic-400", (const void *)gic_of_init},
    {"", "", "arm,gic-v3", (const void *)gic_v3_of_init},
    {"", "", "", nullptr},
};

const void *of_fdt() { return initial_boot_params; }

namespace {

constexpr int MAX_FWNODES = 16;
struct {
    int node;
    fwnode_handle *fw;
    char path[96];
} fwnodes[MAX_FWNODES];

int parent_cells(int node, int *ac, int *sc)
{
    const void *fdt = of_fdt();
    int parent = fdt_parent_offset(fdt, node);
    if (parent < 0)
        return parent;
    *ac = fdt_address_cells(fdt, parent);
    *sc = fdt_size_cells(fdt, parent);
    return (*ac < 1 || *ac > 2 || *sc < 0 || *sc > 2) ? -EINVAL : 0;
}

int interrupt_parent(int node)
{
    const void *fdt = of_fdt();
    for (int n = node; n >= 0; n = fdt_parent_offset(fdt, n)) {
        int len;
        const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, n, "interrupt-parent", &len);
        if (p && len == 4)
            return fdt_node_offset_by_phandle(fdt, fdt32_to_cpu(*p));
    }
    return -1;
}

} // namespace

bool of_property_present(int node, const char *name) { return fdt_getprop(of_fdt(), node, name, nullptr) != nullptr; }

bool of_property_read_u32(int node, const char *name, u32 *out)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(of_fdt(), node, name, &len);
    if (!p || len < 4)
        return false;
    *out = fdt32_to_cpu(*p);
    return true;
}

bool of_property_read_u64(int node, const char *name, u64 *out)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(of_fdt(), node, name, &len);
    if (!p || (len != 4 && len != 8))
        return false;
    *out = len == 8 ? ((u64)fdt32_to_cpu(p[0]) << 32) | fdt32_to_cpu(p[1]) : fdt32_to_cpu(p[0]);
    return true;
}

bool of_device_is_compatible(int node, const char *compat)
{
    return fdt_node_check_compatible(of_fdt(), node, compat) == 0;
}

int of_address_to_resource(int node, int index, phys_addr_t *start, u64 *size)
{
    int ac, sc;
    if (parent_cells(node, &ac, &sc))
        return -EINVAL;
    int len;
    const fdt32_t *reg = (const fdt32_t *)fdt_getprop(of_fdt(), node, "reg", &len);
    int stride = ac + sc;
    if (!reg || index < 0 || (index + 1) * stride * 4 > len)
        return -EINVAL;
    const fdt32_t *e = reg + index * stride;
    u64 a = 0, s = 0;
    for (int i = 0; i < ac; i++)
        a = (a << 32) | fdt32_to_cpu(e[i]);
    for (int i = 0; i < sc; i++)
        s = (s << 32) | fdt32_to_cpu(e[ac + i]);
    *start = a;
    *size = s;
    return 0;
}

void *of_iomap(int node, int index)
{
    phys_addr_t start;
    u64 size;
    if (of_address_to_resource(node, index, &start, &size))
        return nullptr;
    return ioremap(start, (size_t)size);
}

fwnode_handle *of_fwnode(int node)
{
    for (auto &f : fwnodes)
        if (f.fw && f.node == node)
            return f.fw;
    for (auto &f : fwnodes) {
        if (f.fw)
            continue;
        if (fdt_get_path(of_fdt(), node, f.path, sizeof f.path) < 0)
            return nullptr;
        f.fw = of_node_to_fwnode_k(node, f.path);
        f.node = node;
        return f.fw;
    }
    return nullptr;
}

unsigned int irq_of_parse_and_map(int node, int index)
{
    const void *fdt = of_fdt();
    int parent = interrupt_parent(node);
    if (parent < 0)
        return 0;
    u32 cells;
    if (!of_property_read_u32(parent, "#interrupt-cells", &cells) || !cells || cells > IRQ_DOMAIN_IRQ_SPEC_PARAMS)
        return 0;
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, node, "interrupts", &len);
    if (!p || (index + 1) * (int)cells * 4 > len)
        return 0;
    irq_fwspec spec{};
    spec.fwnode = of_fwnode(parent);
    spec.param_count = (int)cells;
    for (u32 i = 0; i < cells; i++)
        spec.param[i] = fdt32_to_cpu(p[index * (int)cells + (int)i]);
    return irq_create_fwspec_mapping(&spec);
}

void irqchip_init()
{
    const void *fdt = of_fdt();
    if (!fdt)
        return;
    // Root controllers (no parent, or their own parent) first, then the
    // children of controllers already initialised.
    int done[8], ndone = 0;
    for (int pass = 0; pass < 4; pass++) {
        for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
            if (!fdt_getprop(fdt, node, "interrupt-controller", nullptr))
                continue;
            bool seen = false;
            for (int i = 0; i < ndone; i++)
                seen |= done[i] == node;
            if (seen || ndone == 8)
                continue;
            int parent = interrupt_parent(node);
            if (parent == node)
                parent = -1;
            bool parent_ready = parent < 0;
            for (int i = 0; i < ndone; i++)
                parent_ready |= done[i] == parent;
            if (!parent_ready)
                continue;
            for (const of_device_id *m = irqchip_of_match_table; m->data; m++) {
                if (fdt_node_check_compatible(fdt, node, m->compatible))
                    continue;
                done[ndone++] = node;
                // A failing controller is dropped; its children then find no parent.
                if (((of_irq_init_cb_t)m->data)(node, parent))
                    done[ndone - 1] = -2;
                break;
            }
        }
    }
}
