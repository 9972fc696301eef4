// The objects every file system fills: types, super blocks, inodes, open
// files and their operation tables, and the kernel-internal file calls.
#pragma once

#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/ktime.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/xarray.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/stat.h>

typedef unsigned short umode_t;
typedef u32 kdev_t;
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) ((kdev_t)(((ma) << MINORBITS) | (mi)))

#define PATH_MAX 4096
#define NAME_MAX 255
#define MAX_NON_LFS ((1ul << 31) - 1)
#define MAX_LFS_FILESIZE ((loff_t_k)0x7fffffffffffffffll)
#define MAX_RW_COUNT 0x7ffff000l

// Access bits of permission checks.
#define MAY_EXEC 0x1
#define MAY_WRITE 0x2
#define MAY_READ 0x4
#define MAY_APPEND 0x8
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80

struct module;
struct file;
struct inode;
struct super_block;
struct vfsmount;
struct fs_context;
struct fs_parameter_spec;
struct kstatfs;
struct seq_file;
struct vm_area_struct;
struct poll_table_struct;
struct pipe_inode_info;
struct file_lock;
struct iattr;
struct kstat;
struct fiemap_extent_info;
struct fileattr;
struct posix_acl;
struct page;
struct writeback_control;

struct path {
    vfsmount *mnt;
    struct dentry *dentry;
};

// A release to run when a link body is no longer needed.
struct delayed_call {
    void (*fn)(void *);
    void *arg;
};
static inline void do_delayed_call(delayed_call *c)
{
    if (c->fn)
        c->fn(c->arg);
    c->fn = nullptr;
}

// Kernel-memory segments, user-memory segments (the layout of the user's
// iovec) and the iterator over either. Copies to and from user segments go
// through the user-copy routines and stop short at a fault.
struct kvec {
    void *iov_base;
    size_t iov_len;
};
struct user_iovec {
    void *iov_base;
    size_t iov_len;
};
#define ITER_DEST 0 // data flows into the segments (a read)
#define ITER_SOURCE 1
#define UIO_MAXIOV 1024
struct iov_iter {
    int data_source;
    bool user;       // the segments are user memory (`uiov`)
    const struct kvec *kvec;
    const struct user_iovec *uiov;
    unsigned long nr_segs;
    size_t iov_offset;
    size_t count;
};
void iov_iter_kvec(iov_iter *i, int direction, const kvec *kvec, unsigned long nr_segs, size_t count);
void iov_iter_init(iov_iter *i, int direction, const user_iovec *iov, unsigned long nr_segs, size_t count);
size_t copy_to_iter(const void *addr, size_t bytes, iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, iov_iter *i);
static inline size_t iov_iter_count(const iov_iter *i) { return i->count; }

// The control block of one read or write through read_iter/write_iter.
#define IOCB_HIPRI 0x1
#define IOCB_DSYNC 0x2
#define IOCB_SYNC 0x4
#define IOCB_NOWAIT 0x8
#define IOCB_APPEND 0x10
#define IOCB_DIRECT 0x20
struct kiocb {
    file *ki_filp;
    loff_t_k ki_pos;
    int ki_flags;
    u16 ki_ioprio;
};

// Directory reading: the actor returns false to stop.
struct dir_context;
typedef bool (*filldir_t)(dir_context *, const char *name, int namelen, loff_t_k offset, u64 ino,
                          unsigned int d_type);
struct dir_context {
    filldir_t actor;
    loff_t_k pos;
};

// Slot order is fixed: owner_module .. fadvise, 32 words.
struct file_ops_table {
    module *owner;
    loff_t_k (*llseek)(file *, loff_t_k, int);
    ssize_t_k (*read)(file *, char *, size_t, loff_t_k *);
    ssize_t_k (*write)(file *, const char *, size_t, loff_t_k *);
    ssize_t_k (*read_iter)(kiocb *, iov_iter *);
    ssize_t_k (*write_iter)(kiocb *, iov_iter *);
    int (*iopoll)(kiocb *, void *, unsigned int);
    int (*iterate)(file *, dir_context *);
    int (*iterate_shared)(file *, dir_context *);
    unsigned int (*poll)(file *, poll_table_struct *);
    long (*unlocked_ioctl)(file *, unsigned int, unsigned long);
    long (*compat_ioctl)(file *, unsigned int, unsigned long);
    int (*mmap)(file *, vm_area_struct *);
    unsigned long mmap_supported_flags;
    int (*open)(inode *, file *);
    int (*flush)(file *, void *id);
    int (*release)(inode *, file *);
    int (*fsync)(file *, loff_t_k, loff_t_k, int datasync);
    int (*fasync)(int, file *, int);
    int (*lock)(file *, int, file_lock *);
    ssize_t_k (*sendpage)(file *, page *, int, size_t, loff_t_k *, int);
    unsigned long (*get_unmapped_area)(file *, unsigned long, unsigned long, unsigned long, unsigned long);
    int (*check_flags)(int);
    int (*flock)(file *, int, file_lock *);
    ssize_t_k (*splice_write)(pipe_inode_info *, file *, loff_t_k *, size_t, unsigned int);
    ssize_t_k (*splice_read)(file *, loff_t_k *, pipe_inode_info *, size_t, unsigned int);
    int (*setlease)(file *, int, file_lock **, void **);
    long (*fallocate)(file *, int, loff_t_k, loff_t_k);
    void (*show_fdinfo)(seq_file *, file *);
    ssize_t_k (*copy_file_range)(file *, loff_t_k, file *, loff_t_k, size_t, unsigned int);
    loff_t_k (*remap_file_range)(file *, loff_t_k, file *, loff_t_k, loff_t_k, unsigned int);
    int (*fadvise)(file *, loff_t_k, loff_t_k, int);
};
static_assert(sizeof(file_ops_table) == 32 * sizeof(void *), "32 words");

// Slot order is fixed: lookup .. fileattr_get.
struct inode_ops_table {
    dentry *(*lookup)(inode *, dentry *, unsigned int);
    const char *(*get_link)(dentry *, inode *, delayed_call *);
    int (*permission)(inode *, int);
    posix_acl *(*get_acl)(inode *, int, bool);
    int (*readlink)(dentry *, char *, int);
    int (*create)(inode *, dentry *, umode_t, bool);
    int (*link)(dentry *, inode *, dentry *);
    int (*unlink)(inode *, dentry *);
    int (*symlink)(inode *, dentry *, const char *);
    int (*mkdir)(inode *, dentry *, umode_t);
    int (*rmdir)(inode *, dentry *);
    int (*mknod)(inode *, dentry *, umode_t, kdev_t);
    int (*rename)(inode *, dentry *, inode *, dentry *, unsigned int);
    int (*setattr)(dentry *, iattr *);
    int (*getattr)(const path *, kstat *, u32, unsigned int);
    ssize_t_k (*listxattr)(dentry *, char *, size_t);
    int (*fiemap)(inode *, fiemap_extent_info *, u64, u64);
    int (*update_time)(inode *, timespec64 *, int);
    int (*atomic_open)(inode *, dentry *, file *, unsigned int, umode_t);
    int (*tmpfile)(inode *, file *, umode_t);
    int (*set_acl)(inode *, posix_acl *, int);
    int (*fileattr_set)(dentry *, fileattr *);
    int (*fileattr_get)(dentry *, fileattr *);
};
static_assert(sizeof(inode_ops_table) == 23 * sizeof(void *), "23 slots");

// Slot order is fixed: alloc_inode .. free_cached_objects.
struct super_ops_table {
    inode *(*alloc_inode)(super_block *);
    void (*destroy_inode)(inode *);
    void (*free_inode)(inode *);
    void (*dirty_inode)(inode *, int);
    int (*write_inode)(inode *, writeback_control *);
    int (*drop_inode)(inode *);
    void (*evict_inode)(inode *);
    void (*put_super)(super_block *);
    int (*sync_fs)(super_block *, int);
    int (*freeze_super)(super_block *);
    int (*freeze_fs)(super_block *);
    int (*thaw_super)(super_block *);
    int (*unfreeze_fs)(super_block *);
    int (*statfs)(dentry *, kstatfs *);
    int (*remount_fs)(super_block *, int *, char *);
    void (*umount_begin)(super_block *);
    int (*show_options)(seq_file *, dentry *);
    int (*show_devname)(seq_file *, dentry *);
    int (*show_path)(seq_file *, dentry *);
    int (*show_stats)(seq_file *, dentry *);
    ssize_t_k (*quota_read)(super_block *, int, char *, size_t, loff_t_k);
    ssize_t_k (*quota_write)(super_block *, int, const char *, size_t, loff_t_k);
    void **(*get_dquots)(inode *);
    long (*nr_cached_objects)(super_block *, void *);
    long (*free_cached_objects)(super_block *, void *);
};
static_assert(sizeof(super_ops_table) == 25 * sizeof(void *), "25 slots");

// The data of one file: its cached pages by index (the page cache,
// kavro/pagemap.h). The low bits of `flags` hold the allocation mask of the
// pages, the bits above it the AS_* state.
struct address_space_ops_table;
struct address_space {
    inode *host;
    xarray i_pages;          // pages by index; marks: dirty, writeback, to-write
    const address_space_ops_table *a_ops;
    unsigned long nrpages;
    unsigned long nrexceptional; // value (shadow) entries in i_pages
    u32 wb_err;              // the writeback error sequence
    unsigned long flags;
    list_head private_list;
    void *private_data;
};

// Inode state bits.
#define I_NEW 0x8
#define I_WILL_FREE 0x10
#define I_FREEING 0x20
#define I_CLEAR 0x40
#define I_LINKABLE 0x400 // an O_TMPFILE file linkat may name

struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    kuid_t i_uid;
    kgid_t i_gid;
    unsigned int i_flags;
    const inode_ops_table *i_op;
    super_block *i_sb;
    address_space *i_mapping;
    unsigned long i_ino;
    unsigned int i_nlink;
    kdev_t i_rdev;
    loff_t_k i_size;
    timespec64 i_atime, i_mtime, i_ctime;
    u64 i_blocks;
    spinlock_t i_lock;
    rw_semaphore i_rwsem;
    unsigned long i_state;
    int i_count;
    int i_readcount;
    int i_writecount;
    u32 i_generation;
    hlist_node i_hash;
    list_head i_sb_list;
    list_head i_dentry;
    const file_ops_table *i_fop;
    const char *i_link; // a cached symlink body
    void *i_private;
    address_space i_data;
    u64 i_sequence; // futex keys: unique for the run, given at first use (0 = none yet)
    struct fsnotify_mark_connector *i_fsnotify_marks; // change-notification marks (fs/notify)
    u32 i_fsnotify_mask;                              // the union of their masks
};

// Type flags.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_DISALLOW_NOTIFY_PERM 0x10
#define FS_ALLOW_IDMAP 0x20
#define FS_RENAME_DOES_D_MOVE 0x8000

// Field order is fixed: name .. lock-class keys.
struct fs_type_record {
    const char *name;
    int fs_flags;
    int (*init_fs_context)(fs_context *);
    const fs_parameter_spec *parameters;
    dentry *(*mount)(fs_type_record *, int, const char *, void *);
    void (*kill_sb)(super_block *);
    module *owner;
    fs_type_record *next;
    hlist_head fs_supers;
    void *lock_keys;
};
typedef fs_type_record file_system_type;

// Super-block flags.
#define SB_RDONLY 0x1
#define SB_NOSUID 0x2
#define SB_NODEV 0x4
#define SB_NOEXEC 0x8
#define SB_SYNCHRONOUS 0x10
#define SB_MANDLOCK 0x40
#define SB_DIRSYNC 0x80
#define SB_NOATIME 0x400
#define SB_NODIRATIME 0x800
#define SB_SILENT 0x8000
#define SB_POSIXACL 0x10000
#define SB_KERNMOUNT 0x400000
#define SB_I_VERSION 0x800000
#define SB_LAZYTIME 0x2000000
#define SB_NOSEC 0x10000000
#define SB_ACTIVE 0x40000000
#define SB_BORN 0x20000000
#define SB_NOUSER 0x80000000u
// Internal super-block flags (s_iflags).
#define SB_I_TS_EXPIRY_WARNED 0x400

struct super_block {
    list_head s_list;
    kdev_t s_dev;
    unsigned long s_blocksize;
    loff_t_k s_maxbytes;
    fs_type_record *s_type;
    const super_ops_table *s_op;
    unsigned long s_flags;
    unsigned long s_iflags;
    unsigned long s_magic;
    dentry *s_root;
    rw_semaphore s_umount;
    mutex s_vfs_rename_mutex;
    int s_count;
    int s_active;
    hlist_node s_instances;
    list_head s_inodes;
    spinlock_t s_inode_list_lock;
    list_head s_mounts;
    const dentry_ops_table *s_d_op;
    u32 s_time_gran;
    s64 s_time_min, s_time_max;
    char s_id[32];
    const char *s_subtype;
    void *s_fs_info;
    struct backing_dev_info *s_bdi; // read-ahead limits; null: none (in-memory types)
    const struct xattr_handler *const *s_xattr; // extended-attribute prefixes (kavro/xattr.h)
};

// Open-file mode bits.
#define FMODE_READ 0x1
#define FMODE_WRITE 0x2
#define FMODE_LSEEK 0x4
#define FMODE_PREAD 0x8
#define FMODE_PWRITE 0x10
#define FMODE_EXEC 0x20
#define FMODE_RANDOM 0x1000
#define FMODE_UNSIGNED_OFFSET 0x2000
#define FMODE_PATH 0x4000
#define FMODE_ATOMIC_POS 0x8000
#define FMODE_CAN_READ 0x20000
#define FMODE_CAN_WRITE 0x40000
#define FMODE_OPENED 0x80000
#define FMODE_CREATED 0x100000
#define FMODE_STREAM 0x200000
#define FMODE_NONOTIFY 0x4000000
// The file holds a detached mount tree that goes with its last close.
#define FMODE_NEED_UNMOUNT 0x10000000
#define FMODE_NOWAIT 0x8000000

// The read-ahead window of an open file (mm/readahead.cpp): the window is
// [start, start + size); when the page at start + size - async_size is
// read, the next window starts.
struct file_ra_state {
    unsigned long start;
    unsigned int size;
    unsigned int async_size;
    unsigned int ra_pages;   // the largest window
    unsigned int mmap_miss;  // faults that missed the cache
    loff_t_k prev_pos;       // where the last read ended; -1 at first
};

struct file {
    path f_path;
    inode *f_inode;
    const file_ops_table *f_op;
    spinlock_t f_lock;
    unsigned int f_flags;
    unsigned int f_mode;
    int f_count;
    mutex f_pos_lock;
    loff_t_k f_pos;
    const cred *f_cred;
    u64 f_version;
    void *private_data;
    address_space *f_mapping;
    file_ra_state f_ra;
    list_head f_delayed; // on the delayed-release list
    int f_owner_pid;     // F_SETOWN: who gets the I/O signals
    int f_owner_signum;  // F_SETSIG: the signal (0: SIGIO)
    struct epitems_head *f_ep; // the multiplexers' watches of this file (fs/eventpoll.cpp)
};

// The internal open request built from the user's flags.
struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

// A kernel copy of a path name.
struct filename {
    const char *name;
    const char *uptr;
    int refcnt;
    void *aname;
    char iname[];
};
#define EMBEDDED_NAME_MAX (4096 - (int)sizeof(filename))

// Lookup flags.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_EMPTY 0x4000
#define LOOKUP_DOWN 0x8000
#define LOOKUP_MOUNTPOINT 0x0080
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_NO_SYMLINKS 0x010000
#define LOOKUP_NO_MAGICLINKS 0x020000
#define LOOKUP_NO_XDEV 0x040000
#define LOOKUP_BENEATH 0x080000
#define LOOKUP_IN_ROOT 0x100000
#define LOOKUP_CACHED 0x200000
#define LOOKUP_IS_SCOPED (LOOKUP_BENEATH | LOOKUP_IN_ROOT)

#define MAXSYMLINKS 40

// A task's root and working directory.
struct fs_struct {
    int users;
    spinlock_t lock;
    int umask;
    path root, pwd;
    struct mnt_namespace *mnt_ns; // its mounts (null: the first name space)
};

struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    long f_namelen;
    long f_frsize;
    long f_flags;
};

extern "C" {
// ---- file-system types ----
int register_filesystem(fs_type_record *fs);
int unregister_filesystem(fs_type_record *fs);
fs_type_record *get_fs_type(const char *name);
void put_filesystem(fs_type_record *fs);
// The /proc/filesystems text, into buf; the length it needs.
size_t filesystems_show(char *buf, size_t size);
// Asks the module loader for a module ("fs-<type>" for a missing type): 0
// when it loaded one. No loader yet: the requests fail.
void fs_set_module_loader(int (*load)(const char *name));

// ---- super blocks ----
super_block *sget_fc(fs_context *fc, int (*test)(super_block *, fs_context *),
                     int (*set)(super_block *, fs_context *));
int vfs_get_tree(fs_context *fc);
int get_tree_nodev(fs_context *fc, int (*fill_super)(super_block *, fs_context *));
int get_tree_single(fs_context *fc, int (*fill_super)(super_block *, fs_context *));
int set_anon_super(super_block *s, void *data);
int set_anon_super_fc(super_block *s, fs_context *fc);
void generic_shutdown_super(super_block *sb);
void kill_anon_super(super_block *sb);
void kill_litter_super(super_block *sb);
void deactivate_super(super_block *sb);
void deactivate_locked_super(super_block *sb);

// ---- inodes ----
inode *new_inode(super_block *sb);
inode *iget_locked(super_block *sb, unsigned long ino);
inode *ilookup(super_block *sb, unsigned long ino);
void unlock_new_inode(inode *ino);
void iget_failed(inode *ino);
void iput(inode *ino);
void ihold(inode *ino);
inode *igrab(inode *ino);
unsigned int get_next_ino();
void inode_init_owner(inode *ino, const inode *dir, umode_t mode);
void init_special_inode(inode *ino, umode_t mode, kdev_t rdev);
// What a FIFO node opens with (registered by the pipe code at start-up).
extern const file_ops_table *def_fifo_fops;
void clear_inode(inode *ino);
// Evicts the unused cached inodes of sb; the number still in use.
int vfs_evict_inodes(super_block *sb);
void make_bad_inode(inode *ino);
bool is_bad_inode(inode *ino);
void set_nlink(inode *ino, unsigned int nlink);
void inc_nlink(inode *ino);
void drop_nlink(inode *ino);
void clear_nlink(inode *ino);
timespec64 current_time(inode *ino);
timespec64 timestamp_truncate(timespec64 t, inode *ino);
int generic_permission(inode *ino, int mask);
int inode_permission(inode *ino, int mask);
bool inode_owner_or_capable(const inode *ino);
void inode_stat(unsigned long *nr, unsigned long *unused);
void inode_init_table(hlist_head *table, unsigned int order);

// ---- names and lookup ----
filename *getname_kernel(const char *name);
// Copies a name from user memory: ENAMETOOLONG from 4096 bytes, ENOENT for
// an empty name unless flags has LOOKUP_EMPTY, EFAULT on a fault.
filename *getname_flags(const char *name, int flags);
filename *getname(const char *name);
// The same with AT_EMPTY_PATH of the user's flags allowing an empty name.
filename *getname_uflags(const char *name, int uflags);
filename *getname_flags_kernel(const char *name, int flags);
void putname(filename *name);
int kern_path(const char *name, unsigned int flags, path *p);
// From a get_link operation: moves the path walk that follows the link to
// `p` (0; get_link then returns null), or says that no walk is following
// (1: a readlink, which wants the text) or that the walk may not jump
// (-ELOOP, -EXDEV).
int nd_jump_link(const path *p);
int vfs_path_lookup(dentry *de, vfsmount *mnt, const char *name, unsigned int flags, path *p);
int filename_lookup(int dfd, filename *name, unsigned int flags, path *p, const path *root);
dentry *kern_path_create(int dfd, const char *name, path *p, unsigned int lookup_flags);
void done_path_create(path *p, dentry *de);
dentry *lookup_one_len(const char *name, dentry *base, int len);
void path_get(const path *p);
void path_put(const path *p);
bool path_equal(const path *a, const path *b);
int vfs_create(inode *dir, dentry *de, umode_t mode, bool want_excl);
int vfs_mkdir(inode *dir, dentry *de, umode_t mode);
int vfs_mknod(inode *dir, dentry *de, umode_t mode, kdev_t dev);
int vfs_symlink(inode *dir, dentry *de, const char *oldname);
int vfs_link(dentry *old_dentry, inode *dir, dentry *new_dentry);
int vfs_unlink(inode *dir, dentry *de);
int vfs_rmdir(inode *dir, dentry *de);
int vfs_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags);
int vfs_readlink(dentry *de, char *buf, int buflen);
int may_linkat(const path *link);
// The protection tunables (fs directory of the sysctl tree).
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

// ---- the name-space calls, taking kernel pointers ----
int do_mkdirat(int dfd, filename *name, umode_t mode);
int do_mknodat(int dfd, filename *name, umode_t mode, kdev_t dev);
int do_symlinkat(filename *from, int newdfd, filename *to);
int do_linkat(int olddfd, filename *old, int newdfd, filename *new_, int flags);
int do_unlinkat(int dfd, filename *name);
int do_rmdir(int dfd, filename *name);
int do_renameat2(int olddfd, filename *from, int newdfd, filename *to, unsigned int flags);
int do_readlinkat(int dfd, const char *name, char *buf, int bufsiz);
int do_fchmodat(int dfd, const char *name, umode_t mode);
int do_fchownat(int dfd, const char *name, kuid_t user, kgid_t group, int flag);
int do_utimes_kernel(int dfd, const char *name, const timespec64 *times, int flags);

// ---- open files ----
// Builds the internal open request from openat2's flags, mode and resolve
// bits (the older calls filter their flags first). 0 or a negative error.
int build_open_flags(u64 flags, u64 mode, u64 resolve, open_flags *op);
// The checks of openat2's request record (size bytes at `how`).
int copy_open_how(const void *how, size_t size, open_how *out);
// Filters the flags of open, openat and creat (the older calls).
void open_filter_old_flags(int *flags, umode_t *mode);
long do_sys_open(int dfd, const char *name, int flags, umode_t mode);
long do_sys_openat2(int dfd, const char *name, const open_how *how, size_t size);
file *do_filp_open(int dfd, filename *pathname, const open_flags *op);
file *filp_open(const char *name, int flags, umode_t mode);
file *file_open_root(const path *root, const char *name, int flags, umode_t mode);
file *dentry_open(const path *p, int flags, const cred *cred);
int filp_close(file *filp, void *id);
int generic_file_open(inode *ino, file *filp);
int nonseekable_open(inode *ino, file *filp);
int stream_open(inode *ino, file *filp);
file *alloc_empty_file(int flags, const cred *cred);
// An open file on a new unhashed dentry `name` under the root of mnt, for
// objects without a path (shared memory, anonymous files); takes a mount
// reference, and on success the caller's inode reference.
file *alloc_file_pseudo(inode *ino, vfsmount *mnt, const char *name, int flags, const file_ops_table *fop);
void fput(file *f);
void __fput_sync(file *f);
void flush_delayed_fput();
file *get_file(file *f);
unsigned long get_max_files();
extern unsigned long files_stat_max_files;
void files_stat(unsigned long *nr, unsigned long *max);

// ---- reading and writing ----
int rw_verify_area(int read_write, file *fl, const loff_t_k *ppos, size_t count);
ssize_t_k kernel_read(file *fl, void *buf, size_t count, loff_t_k *pos);
ssize_t_k kernel_write(file *fl, const void *buf, size_t count, loff_t_k *pos);
ssize_t_k __kernel_write(file *fl, const void *buf, size_t count, loff_t_k *pos);
ssize_t_k ksys_read(unsigned int fd, void *buf, size_t count);
ssize_t_k ksys_write(unsigned int fd, const void *buf, size_t count);
ssize_t_k ksys_pread64(unsigned int fd, void *buf, size_t count, loff_t_k pos);
ssize_t_k ksys_pwrite64(unsigned int fd, const void *buf, size_t count, loff_t_k pos);
loff_t_k vfs_llseek(file *fl, loff_t_k offset, int whence);
loff_t_k vfs_setpos(file *fl, loff_t_k offset, loff_t_k maxsize);
loff_t_k generic_file_llseek(file *fl, loff_t_k offset, int whence);
loff_t_k generic_file_llseek_size(file *fl, loff_t_k offset, int whence, loff_t_k maxsize, loff_t_k eof);
loff_t_k fixed_size_llseek(file *fl, loff_t_k offset, int whence, loff_t_k size);
loff_t_k no_seek_end_llseek(file *fl, loff_t_k offset, int whence);
loff_t_k noop_llseek(file *fl, loff_t_k offset, int whence);
loff_t_k no_llseek(file *fl, loff_t_k offset, int whence);
loff_t_k default_llseek(file *fl, loff_t_k offset, int whence);
long ksys_lseek(unsigned int fd, long offset, unsigned int whence);
int ksys_llseek(unsigned int fd, unsigned long high, unsigned long low, loff_t_k *result, unsigned int whence);
int iterate_dir(file *fl, dir_context *ctx);

// ---- record and whole-file locks ----
// fcntl's lock commands; fcntl64 selects the 64-bit record for the
// open-file-description forms.
long posix_lock_fcntl(int fd, file *f, unsigned int cmd, void *arg, bool fcntl64);
// Drops the locks that the descriptor table `owner` holds on f's inode
// (any close of a descriptor of it), and those owned by f itself (its
// last reference).
void locks_remove_posix(file *f, const void *owner);
void locks_remove_file(file *f);
// /proc/locks: one line per lock, each followed by the requests that wait
// for it ("->" lines).
int locks_show_all(seq_file *m, void *);

int vfs_truncate(const path *p, loff_t_k length);
int vfs_fsync_range(file *f, loff_t_k start, loff_t_k end, int datasync);
int vfs_fsync(file *f, int datasync);
int noop_fsync(file *f, loff_t_k start, loff_t_k end, int datasync);
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
int vfs_fallocate(file *f, int mode, loff_t_k offset, loff_t_k len);
int simple_fallocate(inode *i, int mode, loff_t_k offset, loff_t_k len);

// ---- the task's root and working directory ----
extern fs_struct init_fs;
// Taken around a change of a task's fs, files or mm pointer (exit, exec,
// unsharing), so that readers of another task (the process file system)
// find the record alive while they take their reference.
extern spinlock_t task_alloc_lock;
fs_struct *current_fs();
fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Gives the caller a private copy of a shared root, directory and umask.
int unshare_fs_struct(void);
// The root and working directory of new and ending tasks: CLONE_FS shares
// the caller's record, otherwise the new task gets a copy.
int copy_fs(unsigned long clone_flags, struct task_struct *tsk);
void exit_fs(struct task_struct *tsk);
void set_fs_root(fs_struct *fs, const path *p);
void set_fs_pwd(fs_struct *fs, const path *p);
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
int ksys_chdir(const char *name);
int ksys_chroot(const char *name);

// ---- in-memory file-system helpers ----
extern const file_ops_table simple_dir_operations;
extern const inode_ops_table simple_dir_inode_operations;
extern const inode_ops_table simple_symlink_inode_operations;
extern const dentry_ops_table simple_dentry_operations;
dentry *simple_lookup(inode *dir, dentry *de, unsigned int flags);
// "." and ".." at positions 0 and 1 of a listing; false when the buffer is full.
bool dir_emit_dots(file *f, dir_context *ctx);
int dcache_dir_open(inode *ino, file *fl);
int dcache_dir_close(inode *ino, file *fl);
loff_t_k dcache_dir_lseek(file *fl, loff_t_k offset, int whence);
int dcache_readdir(file *fl, dir_context *ctx);
ssize_t_k generic_read_dir(file *fl, char *buf, size_t count, loff_t_k *pos);
int simple_link(dentry *old_dentry, inode *dir, dentry *de);
int simple_unlink(inode *dir, dentry *de);
int simple_rmdir(inode *dir, dentry *de);
int simple_rename(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry, unsigned int flags);
int simple_empty(dentry *de);
int simple_statfs(dentry *de, kstatfs *buf);
// Context of an internal pseudo file system (pipes, sockets, anonymous
// inodes): its magic and the dentry operations that name its files.
struct pseudo_fs_context {
    unsigned long magic;
    const dentry_ops_table *dops;
};
// Makes fc mount such a file system; null when out of memory.
pseudo_fs_context *init_pseudo(fs_context *fc, unsigned long magic);
int simple_setattr_size(inode *ino, loff_t_k size);
int always_delete_dentry(const dentry *);
const char *simple_get_link(dentry *de, inode *ino, delayed_call *done);

// ---- start-up ----
// Sets up the caches and hash tables, registers the built-in types and
// mounts "rootfs" as the root of the first name space.
void vfs_caches_init();
// The same with small tables from kmalloc, for tests on the host.
int vfs_init_small();
}

static inline bool IS_RDONLY(const inode *i) { return i->i_sb->s_flags & SB_RDONLY; }
extern "C" {
// Access times: whether an access at p changes the inode's (the mount's
// noatime, nodiratime and relatime rules), the update, and the update for
// a read of an open file (none with O_NOATIME).
bool atime_needs_update(const path *p, inode *i);
void touch_atime(const path *p);
void file_accessed(file *f);
}
static inline struct inode *file_inode(const file *f) { return f->f_inode; }
static inline struct dentry *file_dentry(const file *f) { return f->f_path.dentry; }
static inline void i_size_write(inode *i, loff_t_k s) { i->i_size = s; }
static inline loff_t_k i_size_read(const inode *i) { return i->i_size; }
static inline void inode_lock(inode *i) { down_write(&i->i_rwsem); }
static inline void inode_unlock(inode *i) { up_write(&i->i_rwsem); }
static inline void inode_lock_shared(inode *i) { down_read(&i->i_rwsem); }
static inline void inode_unlock_shared(inode *i) { up_read(&i->i_rwsem); }
static inline void inode_lock_nested(inode *i, unsigned int) { down_write(&i->i_rwsem); }
