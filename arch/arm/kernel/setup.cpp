// Architecture set-up of the start-up: the machine and command line from
// the device tree, the early parameters, the firmware interface, and the
// memory set-up when it is built.
#include <asm/early_mmu.h>
#include <asm/procinfo.h>
#include <kavro/boot_args.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/printk.h>
#include <kavro/psci.h>
#include <kavro/random.h>

extern "C" {
// The memory set-up of the architecture (boot memory, the kernel's page
// tables, "System RAM" resources).
void arm_memory_setup(const void *fdt);
bool arm_memory_ready;

// The device tree as the entry code mapped it: two 2 MiB blocks at a fixed
// address. Null when none was passed or it does not fit the window.
static void *map_boot_fdt(size_t *mapped)
{
    if (!__atags_pointer)
        return nullptr;
    u32 off = __atags_pointer & (SECTION_SIZE_2M - 1);
    // The header lies in the first block; the whole tree must fit both.
    *mapped = FDT_FIXED_SIZE - off;
    return (void *)(uintptr_t)(FDT_FIXED_VIRT + off);
}

void setup_arch(char **cmdline_p)
{
    size_t mapped = 0;
    void *fdt = map_boot_fdt(&mapped);
    // The boot loader's seed goes to the random pool as the tree is read.
    of_fdt_set_seed_taker(add_bootloader_randomness);
    if (!fdt || !early_fdt_machine_setup(fdt, __atags_pointer, mapped, boot_cmdline))
        panic("no ATAGS support: can't continue\n");
    *cmdline_p = boot_cmdline;

    // Memory limits and the early console are early parameters: they act
    // before memory is set up.
    parse_early_param();
    psci_dt_init(initial_boot_params);

    arm_memory_setup(initial_boot_params);
    arm_memory_ready = true;
}
}
