// Start-up of the process file system in the kernel: the tree and the type
// early, so that every later init call may add entries.
#include <kavro/init.h>

#include "internal.h"

namespace {

int proc_root_init()
{
    int err = proc_fs_register();
    proc_pid_init();
    proc_misc_init();
    proc_sys_init();
    return err;
}

} // namespace

core_initcall(proc_root_init);
