// Boot parameters owned by the start-up itself: the first program, the
// root mount settings and the few that only warn.
#include <kavro/boot_args.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/root_dev.h>
#include <kavro/string.h>

extern "C" {
// Stores what the boot options say in globals that later start-up steps read, with defaults that
// hold when an option is absent. String options are kept as pointers into the text handed to the
// handler, so that text must outlive the boot steps using them. The table at the end ties each
// option to its handler.
char *saved_root_name;
char *root_fs_names;
char *root_mount_data;
int root_wait;
int root_delay;
// Read-only unless "rw" clears the bit; "ro" sets it again, so the later of the two wins.
unsigned long root_mountflags = MS_RDONLY | MS_SILENT;
int reset_devices;
bool rodata_enabled = true;
}

namespace {

// Clearing starts at 1 because init_process_run sets argv_init[0] itself.
int init_setup(char *str)
{
    execute_command = str;
    // Arguments given before "init=" belonged to the default program.
    for (int i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}

// first_task_main tries this program before the one from init=. Both options clear the arguments,
// so the later one also drops those gathered after the earlier.
int rdinit_setup(char *str)
{
    ramdisk_execute_command = str;
    for (int i = 1; i < MAX_INIT_ARGS; i++)
        argv_init[i] = nullptr;
    return 1;
}

int parse_rodata(char *arg)
{
    bool v;
    // On a bad value v is not used and the earlier setting stays.
    if (kstrtobool(arg, &v))
        printk(KERN_WARNING "Invalid option string for rodata: '%s'\n", arg);
    else
        rodata_enabled = v;
    return 1;
}

// Function names are not kept in this kernel, so no init call can be named.
int initcall_blacklist(char *str)
{
    printk(KERN_WARNING "initcall_blacklist requires CONFIG_KALLSYMS\n");
    return 0;
}

int warn_bootconfig(char *str)
{
    printk(KERN_WARNING "WARNING: 'bootconfig' found on the kernel command line but boot configuration support is not built in.\n");
    return 0;
}

int set_reset_devices(char *str)
{
    reset_devices = 1;
    return 1;
}

int root_dev_setup(char *line)
{
    saved_root_name = line;
    return 1;
}

int rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}

// Text after the word is refused: where options match by prefix, "root=x" would arrive here as
// "ot=x".
int readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}

int readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}

int root_delay_setup(char *str)
{
    // Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8.
    root_delay = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}

int fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}

int root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}

int load_ramdisk(char *str)
{
    printk(KERN_WARNING "ignoring the deprecated load_ramdisk= option\n");
    return 1;
}

} // namespace

__setup("rodata=", parse_rodata);
__setup("initcall_blacklist=", initcall_blacklist);
__setup("rdinit=", rdinit_setup);
__setup("init=", init_setup);
early_param("bootconfig", warn_bootconfig);
__setup("reset_devices", set_reset_devices);
__setup("rootdelay=", root_delay_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootflags=", root_data_setup);
__setup("rootwait", rootwait_setup);
__setup("root=", root_dev_setup);
__setup("rw", readwrite);
__setup("ro", readonly);
__setup("load_ramdisk=", load_ramdisk);
