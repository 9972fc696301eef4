// tmpfs, the shared-memory file system: files kept only in the page
// cache, user mounts with block and inode limits, and the kernel's own
// mount behind shared anonymous mappings.
#pragma once

#include <kavro/fs.h>
#include <kavro/mm_types.h>
#include <kavro/pagemap.h>
#include <kavro/xattr.h>

#define TMPFS_MAGIC 0x01021994
// 16 TiB - 4 KiB: page indices fit 32 bits.
#define SHMEM_MAX_BYTES 0xFFFFFFFF000ll
#define SHMEM_DEFAULT_MODE 01777

// Huge-page policies ("huge="): only "never" is taken.
#define SHMEM_HUGE_NEVER 0
#define SHMEM_HUGE_ALWAYS 1
#define SHMEM_HUGE_WITHIN_SIZE 2
#define SHMEM_HUGE_ADVISE 3

// What a mount's parameters gave.
#define SHMEM_SEEN_BLOCKS 0x1u
#define SHMEM_SEEN_INODES 0x2u
#define SHMEM_SEEN_HUGE 0x4u
#define SHMEM_SEEN_INUMS 0x8u

// The options record built while parsing, applied at mount or remount.
struct shmem_options {
    u64 blocks; // pages; 0 = unlimited
    u64 inodes; // 0 = unlimited
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    int huge;
    bool full_inums;
    unsigned int seen; // SHMEM_SEEN_*
};

// One mount.
struct shmem_sb_info {
    unsigned long max_blocks; // 0 = unlimited
    unsigned long used_blocks;
    unsigned long max_inodes; // 0 = unlimited
    unsigned long free_inodes;
    spinlock_t stat_lock; // the counts above
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    bool full_inums;
    int huge;
    unsigned long next_ino;
    list_head shrinklist; // inodes swapped out (none until swap exists)
};

// One inode (slab cache "shmem_inode_cache").
struct shmem_inode_info {
    spinlock_t lock;
    unsigned int seals;   // F_SEAL_*; only memfd_create makes a file without F_SEAL_SEAL
    int mmap_writable;    // shared mappings that may write (sealing waits for none)
    unsigned long flags;
    unsigned long alloced; // pages charged to the mount
    unsigned long swapped; // pages out on swap
    list_head swaplist;
    simple_xattrs xattrs;
    inode vfs_inode;
};

static inline shmem_inode_info *SHMEM_I(inode *ino) { return container_of(ino, shmem_inode_info, vfs_inode); }
static inline shmem_sb_info *SHMEM_SB(super_block *sb) { return (shmem_sb_info *)sb->s_fs_info; }

extern "C" {
// The kernel's own mount (shared anonymous mappings, shared memory).
extern vfsmount *shm_mnt;
extern fs_type_record shmem_fs_type;
extern const vm_area_ops_table shmem_vm_ops;

// Start-up: the inode cache, the "tmpfs" type and the kernel mount.
int shmem_init(void);

// An unlinked file `name` of `size` bytes on the kernel mount, open for
// reading and writing; flags are the area's VM_* (VM_NORESERVE). ERR_PTR
// on failure.
file *shmem_file_setup(const char *name, loff_t_k size, unsigned long flags);
// The same, for kernel-internal users (no security hooks apply).
file *shmem_kernel_file_setup(const char *name, loff_t_k size, unsigned long flags);
// The same on another tmpfs mount.
file *shmem_file_setup_with_mnt(vfsmount *mnt, const char *name, loff_t_k size, unsigned long flags);
// Gives a shared anonymous area (MAP_SHARED | MAP_ANONYMOUS) its backing:
// a "dev/zero" file of the kernel mount sized to the area; the area takes
// the file's reference (dropping any file it had) and shmem_vm_ops.
// 0 or a negative error.
int shmem_zero_setup(vm_area_struct *vma);
// The mmap slot of tmpfs files.
int shmem_mmap(file *filp, vm_area_struct *vma);
// The fault of a tmpfs area: the page (made, zeroed, when missing)
// locked with a reference (VM_FAULT_LOCKED); VM_FAULT_SIGBUS past end of
// file or at the block limit, VM_FAULT_OOM.
vm_fault_t shmem_fault(vm_fault *vmf);
bool shmem_mapping(const address_space *mapping);
bool vma_is_shmem(const vm_area_struct *vma);

// How getpage finds a page.
enum sgp_type {
    SGP_READ,  // do not make a missing page (holes read as zeros)
    SGP_CACHE, // make it
    SGP_WRITE, // make it, for a write
};
// The page at index, locked with a reference; with SGP_READ *pagep is null
// for a hole. -ENOSPC at the block limit, -ENOMEM, -EFBIG.
int shmem_getpage(inode *ino, unsigned long index, page **pagep, sgp_type sgp);

// Parameter parsing of a context, and the defaults, for tests and the
// mount code: the parsing fills the options record of fc.
const fs_parameter_spec *shmem_fs_parameters_table(void);
unsigned long shmem_default_max_blocks(void);
unsigned long shmem_default_max_inodes(void);
}
