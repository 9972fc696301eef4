// The first kernel thread (PID 1): the late set-up, the init-call levels,
// the initial console, the root file system and the first user program.
#include <kavro/boot_args.h>
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/root_dev.h>

extern "C" {
void do_pre_smp_initcalls();
void do_initcalls();
extern int system_state;
extern char __init_begin[], __init_end[];

// Services of other subsystems; each step needs its owner's.
void wait_for_kthreadd() __attribute__((weak));
void smp_prepare_cpus_boot() __attribute__((weak));
void workqueue_init() __attribute__((weak));
void smp_init() __attribute__((weak));
void sched_init_smp() __attribute__((weak));
void driver_init() __attribute__((weak));
void init_irq_proc() __attribute__((weak));
void wait_for_initramfs() __attribute__((weak));
// Opens "/dev/console" as descriptors 0, 1 and 2; 0 or a negative error.
int console_open_initial() __attribute__((weak));
// Whether a path in the root file system can be run.
bool init_program_accessible(const char *path) __attribute__((weak));
void mount_root_namespace() __attribute__((weak));
void async_synchronize_full() __attribute__((weak));
void free_initmem() __attribute__((weak));
void mark_rodata_ro() __attribute__((weak));
void do_sysctl_args() __attribute__((weak));
// Turns the calling kernel thread into the program; returns only on failure.
int kernel_execve(const char *filename, const char *const *argv, const char *const *envp) __attribute__((weak));
}

namespace {

void need(void (*service)(), const char *what)
{
    if (!service)
        panic("first_task_main: %s not built yet\n", what);
    service();
}

int init_process_run(const char *init_filename)
{
    argv_init[0] = init_filename;
    printk(KERN_INFO "Run %s as init process\n", init_filename);
    printk(KERN_DEBUG "  with arguments:\n");
    for (const char *const *p = argv_init; *p; p++)
        printk(KERN_DEBUG "    %s\n", *p);
    printk(KERN_DEBUG "  with environment:\n");
    for (const char *const *p = envp_init; *p; p++)
        printk(KERN_DEBUG "    %s\n", *p);
    if (!kernel_execve)
        panic("first_task_main: running the first program is not built yet\n");
    return kernel_execve(init_filename, argv_init, envp_init);
}

int init_process_try_run(const char *init_filename)
{
    int ret = init_process_run(init_filename);
    if (ret && ret != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

} // namespace

extern "C" [[noreturn]] void first_task_main()
{
    // 1. The late set-up, with the early init calls.
    need(wait_for_kthreadd, "the thread-creating thread is");
    if (smp_prepare_cpus_boot)
        smp_prepare_cpus_boot();
    need(workqueue_init, "workqueues are");
    do_pre_smp_initcalls();
    if (smp_init)
        smp_init();
    if (sched_init_smp)
        sched_init_smp();
    // The driver core joins the kernel with the first bus; until then no
    // init call registers a driver, and the levels run without it.
    if (driver_init)
        driver_init();
    if (init_irq_proc)
        init_irq_proc();

    // 2. The init-call levels.
    do_initcalls();

    // 3. The initial RAM file system and the console.
    if (wait_for_initramfs)
        wait_for_initramfs();
    if (!console_open_initial || console_open_initial() < 0)
        printk(KERN_WARNING "Warning: unable to open an initial console.\n");

    // 4. Without a runnable rdinit program, the real root.
    if (!ramdisk_execute_command || !init_program_accessible ||
        !init_program_accessible(ramdisk_execute_command)) {
        ramdisk_execute_command = nullptr;
        need(mount_root_namespace, "mounting the root file system is");
    }

    // 5. Initialisation memory goes, read-only data becomes read-only.
    if (async_synchronize_full)
        async_synchronize_full();
    if (free_initmem) {
        // Boot consoles whose code goes with that memory go first.
        printk_drop_init_consoles((uintptr_t)__init_begin, (uintptr_t)__init_end);
        free_initmem();
    }
    if (rodata_enabled) {
        if (mark_rodata_ro)
            mark_rodata_ro();
    } else {
        printk(KERN_INFO "Kernel memory protection disabled.\n");
    }
    system_state = 2; // running
    if (do_sysctl_args)
        do_sysctl_args();

    // 6. The first user program.
    if (ramdisk_execute_command) {
        int ret = init_process_run(ramdisk_execute_command);
        if (!ret)
            for (;;) {
            }
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = init_process_run(execute_command);
        if (!ret)
            for (;;) {
            }
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    static const char *const defaults[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char *path : defaults)
        if (!init_process_try_run(path))
            for (;;) {
            }
    panic("No working init found.  Try passing init= option to kernel. See Kavro Documentation/admin-guide/init.rst for guidance.");
}
