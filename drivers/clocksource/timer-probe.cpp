// Probes the timers that the device tree names.
#include <kavro/of_fdt.h>
#include <kavro/of_irq.h>
#include <kavro/printk.h>

#include <libfdt.h>

// Tries the known timer types in table order and stops at the first whose init function returns 0.
// The row with null data ends the table.
int arch_timer_of_init(int node);

namespace {
const of_device_id timer_of_match[] = {
    {"", "", "arm,armv7-timer", (const void *)arch_timer_of_init},
    {"", "", "arm,armv8-timer", (const void *)arch_timer_of_init},
    {"", "", "", nullptr},
};
} // namespace

void timer_probe()
{
    const void *fdt = of_fdt();
    if (!fdt)
        return;
    for (const of_device_id *m = timer_of_match; m->data; m++) {
        // Searches from the start of the tree, so only the first node for each string is tried.
        int node = fdt_node_offset_by_compatible(fdt, -1, m->compatible);
        if (node < 0)
            continue;
        if (((of_timer_init_cb_t)m->data)(node))
            continue;
        return;
    }
    printk(KERN_CRIT "timer_probe: no matching timers found\n");
}
