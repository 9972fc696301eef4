// The first kernel thread (PID 1): the late set-up, the init-call levels,
// the initial console, the root file system and the first user program.
#include <kavro/binfmts.h>
#include <kavro/boot_args.h>
#include <kavro/console.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/initcall.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/root_dev.h>
#include <kavro/sysctl.h>

extern "C" {
void do_pre_smp_initcalls();
void do_initcalls();
extern int system_state;
extern char __init_begin[], __init_end[];

// The services of the other subsystems that the steps run. A step whose
// owner is not part of the kernel yet is left out until it is, or stops the
// boot where nothing can go on without it.
void wait_for_kthreadd();
void smp_prepare_cpus_boot();
void workqueue_init();
void smp_init();
void sched_init_smp();
// Whether a path in the root file system can be run.
bool init_program_accessible(const char *path);
void free_initmem();
// Until every probe, asynchronous ones too, has ended (the driver core).
void wait_for_device_probe(void);
}

namespace {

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
    return kernel_execve(init_filename, argv_init, envp_init);
}

int init_process_try_run(const char *init_filename)
{
    int ret = init_process_run(init_filename);
    if (ret && ret != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

// Standard input, output and error of the first program: the console.
void console_on_fd012()
{
    file *f = filp_open("/dev/console", O_RDWR, 0);
    if (IS_ERR(f)) {
        printk(KERN_WARNING "Warning: unable to open an initial console.\n");
        return;
    }
    for (int i = 0; i < 3; i++) {
        int fd = get_unused_fd_flags(0);
        if (fd < 0) {
            fput(f);
            return;
        }
        fd_install((unsigned int)fd, i < 2 ? get_file(f) : f);
    }
}

} // namespace

// Returns 0 once this thread has become the first program: the thread's
// return goes to user space with the registers exec set up.
extern "C" int first_task_main()
{
    // 1. The late set-up, with the early init calls.
    wait_for_kthreadd();
    smp_prepare_cpus_boot();
    workqueue_init();
    do_pre_smp_initcalls();
    smp_init();
    sched_init_smp();
    // The driver core joins the kernel with the first bus (driver_init
    // here, then the interrupt entries of /proc); until then no init call
    // registers a driver, and the levels run without it.

    // 2. The init-call levels.
    do_initcalls();

    // 3. The initial RAM file system (unpacked by its init call) and the
    // console as descriptors 0, 1 and 2.
    console_on_fd012();

    // 4. Without a runnable rdinit program, the real root.
    if (!ramdisk_execute_command || !init_program_accessible(ramdisk_execute_command)) {
        ramdisk_execute_command = nullptr;
        panic("first_task_main: mounting the root file system is not built yet\n");
    }

    // 5. Probes still running asynchronously end first. Initialisation
    // memory goes, read-only data becomes read-only. Boot consoles whose
    // code goes with that memory go first.
    wait_for_device_probe();
    printk_drop_init_consoles((uintptr_t)__init_begin, (uintptr_t)__init_end);
    free_initmem();
    // Making the read-only data read-only (mark_rodata_ro) is not built
    // yet.
    if (!rodata_enabled)
        printk(KERN_INFO "Kernel memory protection disabled.\n");
    system_state = 2; // running
    do_sysctl_args(saved_cmdline);

    // 6. The first user program.
    if (ramdisk_execute_command) {
        int ret = init_process_run(ramdisk_execute_command);
        if (!ret)
            return 0;
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = init_process_run(execute_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    static const char *const defaults[] = {"/sbin/init", "/etc/init", "/bin/init", "/bin/sh"};
    for (const char *path : defaults)
        if (!init_process_try_run(path))
            return 0;
    panic("No working init found.  Try passing init= option to kernel. See Kavro Documentation/admin-guide/init.rst for guidance.");
}
