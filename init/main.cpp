// The start-up sequence: from the entry code's call to the first user
// program. Each step calls its owner's service directly; a step whose
// owner is not part of the kernel yet is left out until it is (the first
// kernel thread stops the boot at the first one it cannot do without).
#include <asm/procinfo.h>
#include <asm/spinlock.h>
#include <kavro/boot_args.h>
#include <kavro/bootconfig.h>
#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/kernel.h>
#include <kavro/of_fdt.h>
#include <kavro/printk.h>
#include <kavro/printk_ring.h>
#include <kavro/rcupdate.h>
#include <kavro/string.h>
#include <kavro/version.h>

extern "C" {
void setup_arch(char **cmdline_p);
extern bool arm_memory_ready;
extern char init_thread_union[];


// 0 booting, 1 scheduling, 2 running.
int system_state;

// The services of the other subsystems that the sequence runs.
void setup_per_cpu_areas();
void build_all_zonelists();
void *phys_to_virt_linear(phys_addr_t pa);
void mm_core_init();
void sched_init();
void workqueue_init_early();
void early_irq_init();
void init_IRQ();
void init_timers();
void hrtimers_init();
void softirq_init();
void timekeeping_init();
void time_init();
// Starts a kernel thread running fn(arg); its PID or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
int kthreadd(void *unused);
[[noreturn]] void cpu_startup_entry();
// 0 once PID 1 has become the first user program.
int first_task_main();
// Step 10: the first free page frame, and the caches of the file system.
extern unsigned long min_low_pfn;
void vfs_caches_init();
}

// The CPU masks of the memory allocators' CPU view.
void mm_set_cpu_online(unsigned int cpu, bool online);

namespace {

constexpr u32 STACK_END_MAGIC = 0x57ac6e9d;

// The unparsed copy (kept for good) and the copy the main pass cuts up.
char saved_copy[COMMAND_LINE_SIZE];
char static_command_line[COMMAND_LINE_SIZE];

void setup_command_line(const char *command_line)
{
    size_t len = strnlen(command_line, COMMAND_LINE_SIZE - 1);
    memcpy(saved_copy, command_line, len);
    saved_copy[len] = 0;
    memcpy(static_command_line, command_line, len);
    static_command_line[len] = 0;
    saved_cmdline = saved_copy;
}

int first_task_entry(void *) { return first_task_main(); }

// PID 1 runs the rest of the start-up, PID 2 creates every other kernel
// thread; the boot CPU then idles.
[[noreturn]] void rest_init()
{
    kernel_thread(first_task_entry, nullptr, 0);
    kernel_thread(kthreadd, nullptr, 0);
    system_state = 1; // scheduling
    cpu_startup_entry();
}

void setup_boot_config()
{
    if (!phys_initrd_size)
        return;
    // The RAM disk is reached through the kernel's linear mapping.
    if (!arm_memory_ready)
        return;
    const u8 *data = (const u8 *)phys_to_virt_linear(phys_initrd_start);
    phys_initrd_size = bootconfig_trim(data, phys_initrd_size);
}

} // namespace

extern "C" {

// Runs the console init calls (the consoles that register before the
// driver model).
void console_init() { initcall_run_range(__con_initcall_start, __con_initcall_end); }

// The early init calls, then the eight levels (the first kernel thread).
void do_pre_smp_initcalls() { initcall_run_range(__initcall_start, __initcall0_start); }

void do_initcalls()
{
    static initcall_t *const levels[9] = {__initcall0_start, __initcall1_start, __initcall2_start,
                                          __initcall3_start, __initcall4_start, __initcall5_start,
                                          __initcall6_start, __initcall7_start, __initcall_end};
    do_initcall_levels(levels, saved_cmdline);
}

[[noreturn]] void start_kernel()
{
    char *command_line;

    // 1. The initial task's stack guard, interrupts masked, the boot state.
    *(u32 *)(init_thread_union + 32) = STACK_END_MAGIC; // after the thread information block
    arch_local_irq_disable();
    system_state = 0;
    mm_set_cpu_online(0, true);

    // 2. The version banner.
    printk(KERN_NOTICE "%s", kavro_banner);

    // 3. The machine, the command line, the early parameters, memory.
    setup_arch(&command_line);

    // 4. A boot configuration at the end of the RAM disk is cut off.
    setup_boot_config();

    // 5. The copies of the command line, per-CPU areas, zone lists.
    setup_command_line(command_line);
    setup_per_cpu_areas();
    build_all_zonelists();
    printk(KERN_NOTICE "Kernel command line: %s\n", saved_cmdline);

    // 6. The early pass (done already by the architecture set-up).
    parse_early_param();

    // 7. The main pass and the first program's arguments.
    parse_boot_args(static_command_line);

    // 8. The core services, in order; a larger log store first, while
    // boot memory is still the allocator.
    setup_log_buf(0);
    mm_core_init();
    sched_init();
    if (!arch_irqs_disabled()) {
        printk(KERN_WARNING "Interrupts were enabled *very* early, fixing it\n");
        arch_local_irq_disable();
    }
    workqueue_init_early();
    rcu_init();
    early_irq_init();
    init_IRQ();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    // The command line joins the entropy pool here once there is one.
    if (!arch_irqs_disabled())
        printk(KERN_WARNING "Interrupts were enabled early\n");
    arch_local_irq_enable();

    // 9. An overflow of the first program's tables stops the boot here.
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    // 10. The console and the remaining caches.
    console_init();
    if (phys_initrd_size) {
        unsigned long pfn = (unsigned long)(phys_initrd_start >> 12);
        if (pfn < min_low_pfn) {
            printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, min_low_pfn);
            phys_initrd_start = 0;
            phys_initrd_size = 0;
        }
    }
    // The file system's caches; those of the subsystems that are not built
    // yet (process IDs, fork, the page cache, signals, /proc, control
    // groups) join here, in their order around it, as each is.
    vfs_caches_init();

    // 11. The first kernel threads; the boot CPU becomes the idle task.
    rest_init();
}

} // extern "C"
