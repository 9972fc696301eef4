// The CPU map from the device tree: logical CPU numbers and their hardware
// ids (MPIDR affinity).
#include <kavro/mm_cpu.h>
#include <kavro/types.h>
#include <kavro/string.h>

extern "C" {
#include <libfdt.h>
}

extern "C" {
u32 __cpu_logical_map[NR_CPUS];
}

namespace {
inline u32 read_mpidr()
{
    u32 v;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 5" : "=r"(v));
    return v & 0xffffff;
}
} // namespace

// Reads /cpus: logical CPU 0 is the boot CPU, the others follow in tree
// order.
extern "C" void arm_dt_init_cpu_maps(const void *fdt)
{
    u32 boot = read_mpidr();
    __cpu_logical_map[0] = boot;
    unsigned int n = 1;
    int cpus = fdt_path_offset(fdt, "/cpus");
    if (cpus >= 0) {
        int node;
        fdt_for_each_subnode(node, fdt, cpus) {
            const char *type = (const char *)fdt_getprop(fdt, node, "device_type", nullptr);
            if (!type || strcmp(type, "cpu"))
                continue;
            int len;
            const u32 *reg = (const u32 *)fdt_getprop(fdt, node, "reg", &len);
            if (!reg || len < 4)
                continue;
            u32 hwid = fdt32_to_cpu(*reg) & 0xffffff;
            if (hwid == boot)
                continue;
            if (n < NR_CPUS)
                __cpu_logical_map[n++] = hwid;
        }
    }
    nr_cpu_ids = n;
}
