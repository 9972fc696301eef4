// Start-up of the process file system in the kernel: the tree and the type
// early, so that every later init call may add entries.
#include <kavro/init.h>
#include <kavro/slab.h>

#include "internal.h"

namespace {

int proc_root_init()
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    proc_dir_entry_cachep =
        kmem_cache_create("proc_dir_entry", sizeof(proc_dir_entry) + PDE_INLINE_NAME, 0, 0, nullptr);
    pde_opener_cachep = kmem_cache_create("pde_opener", sizeof(pde_opener), 0, 0, nullptr);
    int err = proc_fs_register();
    proc_pid_init();
    proc_misc_init();
    proc_sys_init();
    return err;
}

} // namespace

core_initcall(proc_root_init);
