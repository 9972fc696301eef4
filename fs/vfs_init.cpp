// The file-system core's set-up with small tables, shared by the start-up
// and the host tests.
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mount.h>

#include "internal.h"
#include <kavro/fdtable.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>


int vfs_init_tables(hlist_head *dtab, unsigned int dorder, hlist_head *itab, unsigned int iorder,
                               hlist_head *mtab, unsigned int morder, const char **reason)
{
    // The first task's root, working directory and descriptors; every
    // task copies or shares them from here.
    init_task.fs = &init_fs;
    init_task.files = &init_files;
    dcache_init_table(dtab, dorder);
    inode_init_table(itab, iorder);
    mount_init_table(mtab, morder);
    *reason = "Can't create rootfs";
    int err = ramfs_register();
    if (err)
        return err;
    return init_mount_tree(reason);
}

extern "C" int vfs_init_small()
{
    static bool done;
    if (done)
        return 0;
    auto *d = (hlist_head *)kcalloc(1u << 10, sizeof(hlist_head), GFP_KERNEL);
    auto *i = (hlist_head *)kcalloc(1u << 8, sizeof(hlist_head), GFP_KERNEL);
    auto *m = (hlist_head *)kcalloc(1u << 6, sizeof(hlist_head), GFP_KERNEL);
    if (!d || !i || !m)
        return -ENOMEM;
    const char *reason;
    int err = vfs_init_tables(d, 10, i, 8, m, 6, &reason);
    if (err)
        printk(KERN_ERR "%s\n", reason);
    if (!err)
        done = true;
    return err;
}
