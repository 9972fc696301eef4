// The start-up sequence: from the entry code's call to the first user
// program. Each step calls its owner's service; a step whose service is not
// part of this kernel yet stops the boot there, saying what is missing.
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
#include <kavro/string.h>
#include <kavro/version.h>

extern "C" {
void setup_arch(char **cmdline_p);
extern bool arm_memory_ready;
extern char init_thread_union[];


// 0 booting, 1 scheduling, 2 running.
int system_state;

// Services of other subsystems, called when they are part of the kernel.
void boot_cpu_mark_online(unsigned int cpu) __attribute__((weak));
void setup_per_cpu_areas() __attribute__((weak));
void smp_prepare_boot_cpu() __attribute__((weak));
void build_all_zonelists() __attribute__((weak));
void *phys_to_virt_linear(phys_addr_t pa) __attribute__((weak));
void mm_core_init() __attribute__((weak));
void sched_init() __attribute__((weak));
void workqueue_init_early() __attribute__((weak));
void rcu_init() __attribute__((weak));
void early_irq_init() __attribute__((weak));
void init_IRQ() __attribute__((weak));
void init_timers() __attribute__((weak));
void hrtimers_init() __attribute__((weak));
void softirq_init() __attribute__((weak));
void timekeeping_init() __attribute__((weak));
void time_init() __attribute__((weak));
void add_device_randomness(const void *buf, size_t len) __attribute__((weak));
// Starts a kernel thread running fn(arg); its PID or a negative error.
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) __attribute__((weak));
int kthreadd(void *unused) __attribute__((weak));
[[noreturn]] void cpu_startup_entry() __attribute__((weak));
[[noreturn]] void first_task_main();
// Step 10: the first free page frame, and the remaining caches.
extern unsigned long min_low_pfn __attribute__((weak));
void page_alloc_init_pcp() __attribute__((weak));
void calibrate_delay() __attribute__((weak));
void pid_idr_init() __attribute__((weak));
void fork_init() __attribute__((weak));
void proc_caches_init() __attribute__((weak));
void vfs_caches_init() __attribute__((weak));
void pagecache_init() __attribute__((weak));
void signals_init() __attribute__((weak));
void proc_root_init() __attribute__((weak));
void cgroup_init() __attribute__((weak));
}

// The CPU masks of the memory allocators' CPU view, when it is built.
void mm_set_cpu_online(unsigned int cpu, bool online) __attribute__((weak));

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

int first_task_entry(void *) { first_task_main(); }

// PID 1 runs the rest of the start-up, PID 2 creates every other kernel
// thread; the boot CPU then idles.
[[noreturn]] void rest_init()
{
    if (!kernel_thread || !kthreadd || !cpu_startup_entry)
        panic("start_kernel: kernel threads are not built yet\n");
    kernel_thread(first_task_entry, nullptr, 0);
    kernel_thread(kthreadd, nullptr, 0);
    system_state = 1; // scheduling
    cpu_startup_entry();
}

// A step that cannot run without its owner's service stops the boot.
void require(void (*service)(), const char *what)
{
    if (!service)
        panic("start_kernel: %s not built yet\n", what);
    service();
}

void setup_boot_config()
{
    if (!phys_initrd_size)
        return;
    // The RAM disk is reached through the kernel's linear mapping.
    if (!arm_memory_ready || !phys_to_virt_linear)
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
    *(u32 *)init_thread_union = STACK_END_MAGIC;
    arch_local_irq_disable();
    system_state = 0;
    if (boot_cpu_mark_online)
        boot_cpu_mark_online(0);
    else if (mm_set_cpu_online)
        mm_set_cpu_online(0, true);

    // 2. The version banner.
    printk(KERN_NOTICE "%s", kavro_banner);

    // 3. The machine, the command line, the early parameters, memory.
    setup_arch(&command_line);

    // 4. A boot configuration at the end of the RAM disk is cut off.
    setup_boot_config();

    // 5. The copies of the command line, per-CPU areas, zone lists.
    setup_command_line(command_line);
    if (setup_per_cpu_areas)
        setup_per_cpu_areas();
    if (smp_prepare_boot_cpu)
        smp_prepare_boot_cpu();
    if (build_all_zonelists)
        build_all_zonelists();
    printk(KERN_NOTICE "Kernel command line: %s\n", saved_cmdline);

    // 6. The early pass (done already by the architecture set-up).
    parse_early_param();

    // 7. The main pass and the first program's arguments.
    parse_boot_args(static_command_line);

    // 8. The core services, in order; a larger log store first, while
    // boot memory is still the allocator.
    setup_log_buf(0);
    require(mm_core_init, "the page and object allocators are");
    require(sched_init, "the scheduler is");
    if (!arch_irqs_disabled()) {
        printk(KERN_WARNING "Interrupts were enabled *very* early, fixing it\n");
        arch_local_irq_disable();
    }
    require(workqueue_init_early, "workqueues are");
    // Read-copy-update joins the kernel later; until then nothing defers
    // frees through it.
    if (rcu_init)
        rcu_init();
    require(early_irq_init, "the interrupt descriptors are");
    require(init_IRQ, "the interrupt controller set-up is");
    require(init_timers, "timers are");
    require(hrtimers_init, "high-resolution timers are");
    require(softirq_init, "soft interrupts are");
    require(timekeeping_init, "time keeping is");
    require(time_init, "the clock events are");
    if (add_device_randomness)
        add_device_randomness(saved_cmdline, strlen(saved_cmdline));
    if (!arch_irqs_disabled())
        printk(KERN_WARNING "Interrupts were enabled early\n");
    arch_local_irq_enable();

    // 9. An overflow of the first program's tables stops the boot here.
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    // 10. The console and the remaining caches.
    console_init();
    if (page_alloc_init_pcp)
        page_alloc_init_pcp();
    if (phys_initrd_size && &min_low_pfn) {
        unsigned long pfn = (unsigned long)(phys_initrd_start >> 12);
        if (pfn < min_low_pfn) {
            printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n", pfn, min_low_pfn);
            phys_initrd_start = 0;
            phys_initrd_size = 0;
        }
    }
    void (*const caches[])() = {calibrate_delay, pid_idr_init, fork_init, proc_caches_init, vfs_caches_init,
                                pagecache_init, signals_init, proc_root_init, cgroup_init};
    for (auto step : caches)
        if (step)
            step();

    // 11. The first kernel threads; the boot CPU becomes the idle task.
    rest_init();
}

} // extern "C"
