// The file-system core at start-up: the hash tables sized from memory (or
// from the boot parameters that give their entries), the built-in types,
// the first name space on "rootfs", and the open-file limit.
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kobject.h>
#include <kavro/mm.h>
#include <kavro/mount.h>
#include <kavro/printk.h>

#include "internal.h"

extern "C" {
// The sysfs directory of the file systems.
kobject *fs_kobj;
}

namespace {

unsigned long dhash_entries, ihash_entries, mhash_entries, mphash_entries;

// "<table>_entries=N": the number of buckets instead of the memory rule.
template <unsigned long *entries> int set_hash_entries(char *str)
{
    if (str)
        *entries = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup_param("dhash_entries=", dhash, set_hash_entries<&dhash_entries>, 0);
__setup_param("ihash_entries=", ihash, set_hash_entries<&ihash_entries>, 0);
__setup_param("mhash_entries=", mhash, set_hash_entries<&mhash_entries>, 0);
__setup_param("mphash_entries=", mphash, set_hash_entries<&mphash_entries>, 0);

// The mount points by dentry, kept beside the mount table.
hlist_head *mountpoint_hashtable;
unsigned int mp_hash_shift;

// A tenth of memory in 1 KiB units, never below the stored default.
void files_maxfiles_init()
{
    unsigned long n = totalram_pages() * (PAGE_SIZE / 1024) / 10;
    if (n > files_stat_max_files)
        files_stat_max_files = n;
}

// /sys/fs, where file systems put their directories; the driver core has
// set up sysfs at the level before.
int mnt_kobj_init()
{
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", __func__);
    return 0;
}
postcore_initcall(mnt_kobj_init);

} // namespace

extern "C" void vfs_caches_init()
{
    unsigned int dshift, ishift, mshift, dmask, imask, mmask;
    // One bucket per 8 KiB, 16 KiB and (for mounts) 512 KiB of memory.
    auto *d = (hlist_head *)alloc_large_system_hash("Dentry cache", sizeof(hlist_head), dhash_entries, 13,
                                                    HASH_ZERO, &dshift, &dmask, 0, 0);
    auto *i = (hlist_head *)alloc_large_system_hash("Inode-cache", sizeof(hlist_head), ihash_entries, 14,
                                                    HASH_ZERO, &ishift, &imask, 0, 0);
    files_maxfiles_init();
    auto *m = (hlist_head *)alloc_large_system_hash("Mount-cache", sizeof(hlist_head), mhash_entries, 19,
                                                    HASH_ZERO, &mshift, &mmask, 0, 0);
    mountpoint_hashtable = (hlist_head *)alloc_large_system_hash("Mountpoint-cache", sizeof(hlist_head),
                                                                 mphash_entries, 19, HASH_ZERO, &mp_hash_shift,
                                                                 nullptr, 0, 0);
    if (!m || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    if (!d || !i)
        panic("VFS: Cannot allocate the name caches\n");
    const char *reason;
    if (vfs_init_tables(d, dshift, i, ishift, m, mshift, &reason))
        panic("%s", reason);
}
