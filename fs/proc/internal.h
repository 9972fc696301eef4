// What the files of the process file system share.
#pragma once

#include <kavro/fs.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>

struct pid;
struct task_struct;
struct pid_namespace;

#define PROC_SUPER_MAGIC 0x9fa0
#define PROC_ROOT_INO 1
#define PROC_NAME_MAX 255 // longest entry name

// Entry flags.
#define PDE_PERMANENT_EMPTY 0x2 // a directory nothing may be added to
#define PDE_REMOVED 0x4

// One registered entry: a file, directory or link of the tree that
// subsystems add to. The tree owns one reference; open inodes one each.
struct proc_dir_entry {
    int refcnt;
    int in_use;              // openers and callers running its operations
    bool removing;           // proc_remove waits for in_use to drain
    wait_queue_head drain;   // where it waits
    unsigned int flags;
    unsigned int low_ino;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t_k size;
    const proc_ops *ops;                 // files with their own operations
    const seq_operations *seq_ops;       // or sequence files
    int (*single_show)(seq_file *, void *); // or one-record files
    unsigned int state_size;             // private state of seq_ops files
    const inode_ops_table *iops;         // directories of their own kind (sysctl)
    const file_ops_table *fops;
    void *data;
    char *link;                          // link body
    proc_dir_entry *parent;
    list_head subdir;                    // children, in creation order
    list_head sibling;
    list_head openers;                   // pde_opener records of open files
    unsigned int namelen;
    const char *name;                    // stored after the record
};

// The inode of every proc object: a registered entry, or something of a
// process (pid with, for descriptors, fd; `entry` the table row).
struct pid_entry;
struct proc_inode {
    struct pid *pid;
    unsigned int fd;
    const pid_entry *entry;
    proc_dir_entry *pde;
    char *sysctl_path; // /proc/sys nodes: the path below /proc/sys (kmalloc'ed)
    inode vfs_inode;
};
static inline proc_inode *PROC_I(const inode *i) { return container_of(i, proc_inode, vfs_inode); }
static inline proc_dir_entry *PDE(const inode *i) { return PROC_I(i)->pde; }

// hidepid values.
enum proc_hidepid {
    HIDEPID_OFF = 0,
    HIDEPID_NO_ACCESS = 1,
    HIDEPID_INVISIBLE = 2,
    HIDEPID_NOT_PTRACEABLE = 4,
};
enum proc_pidonly { PROC_PIDONLY_OFF = 0, PROC_PIDONLY_ON = 1 };

// One mount's settings.
struct proc_fs_info {
    int hide_pid;
    int pidonly;
    kgid_t pid_gid;
    dentry *proc_self, *proc_thread_self;
};
static inline proc_fs_info *proc_sb_info(const super_block *sb) { return (proc_fs_info *)sb->s_fs_info; }

// An open file of an entry, so that removal can close it.
struct pde_opener {
    list_head lh;
    file *f;
};

struct kmem_cache;
// Names up to this long live in the record of the "proc_dir_entry" cache.
#define PDE_INLINE_NAME 40

extern "C" {
// The object caches, made at start-up in the kernel ("proc_inode_cache",
// "proc_dir_entry", "pde_opener"); null: plain kmalloc (the host tests).
extern kmem_cache *proc_inode_cachep, *proc_dir_entry_cachep, *pde_opener_cachep;
extern proc_dir_entry proc_root;
extern const dentry_ops_table proc_misc_dentry_ops;

// The tree (generic.cpp).
void pde_get(proc_dir_entry *de);
void pde_put(proc_dir_entry *de);
bool use_pde(proc_dir_entry *de);
void unuse_pde(proc_dir_entry *de);
proc_dir_entry *pde_lookup_child(proc_dir_entry *dir, const char *name, unsigned int len);
inode *proc_get_inode(super_block *sb, proc_dir_entry *de);
dentry *proc_lookup_de(inode *dir, dentry *d, proc_dir_entry *de);
int proc_readdir_de(file *f, dir_context *ctx, proc_dir_entry *de, loff_t_k first);
// A name check of registration: 0 or the message's error.
int proc_check_name(const char *name, unsigned int len);
extern spinlock_t proc_subdir_lock;

// The root and mount options (root.cpp).
inode *proc_new_inode(super_block *sb, umode_t mode);
int proc_parse_hidepid_name(const char *s);
const char *proc_hidepid_name(int v);

// The per-process half (base.cpp) plugs into the root directory: names
// it finds (numbers, "self", "thread-self") and what it lists after the
// registered entries, from position `first` on. Null: no processes shown.
struct proc_pid_hooks {
    dentry *(*lookup)(inode *dir, dentry *d, unsigned int flags);
    int (*readdir)(file *f, dir_context *ctx, loff_t_k first);
    void (*put_pid)(struct pid *p); // drops an inode's pid reference
    // The inodes of a /proc/<pid>/net tree hold its network name space in
    // i_private: one more reference for a child, one less when one goes.
    void (*hold_net)(void *n);
    void (*drop_net)(void *n);
};
extern const proc_pid_hooks *proc_pid_hooks_installed;
// The directory of the initial network name space ("net/..." names).
extern proc_dir_entry proc_net;

// The type and the fixed root entries (root.cpp).
int proc_fs_register(void);
void proc_pid_init(void);
void proc_misc_init(void);
void proc_sys_init(void);
}
