// The file-system core at start-up: the hash tables sized from memory, the
// built-in types and the first name space on "rootfs".
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mount.h>

#include "internal.h"

extern "C" void vfs_caches_init()
{
    unsigned int dshift, ishift, mshift, dmask, imask, mmask;
    // One bucket per 8 KiB, 16 KiB and (for mounts) 512 KiB of memory.
    auto *d = (hlist_head *)alloc_large_system_hash("Dentry cache", sizeof(hlist_head), 0, 13, HASH_ZERO, &dshift,
                                                    &dmask, 0, 0);
    auto *i = (hlist_head *)alloc_large_system_hash("Inode-cache", sizeof(hlist_head), 0, 14, HASH_ZERO, &ishift,
                                                    &imask, 0, 0);
    auto *m = (hlist_head *)alloc_large_system_hash("Mount-cache", sizeof(hlist_head), 0, 19, HASH_ZERO, &mshift,
                                                    &mmask, 0, 0);
    if (!m)
        panic("Failed to allocate mount hash table\n");
    if (!d || !i)
        panic("VFS: Cannot allocate the name caches\n");
    const char *reason;
    if (vfs_init_tables(d, dshift, i, ishift, m, mshift, &reason))
        panic("%s", reason);
}
