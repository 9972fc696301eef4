// Mounts: super blocks attached to the name space, and the lines of the
// mount tables that /proc shows.
#pragma once

#include <kavro/fs.h>
#include <kavro/seq_file.h>

// Per-mount flags.
#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80
#define MNT_SHRINKABLE 0x100
#define MNT_INTERNAL 0x4000
#define MNT_LOCKED 0x800000
#define MNT_UMOUNT 0x8000000
#define MNT_IDMAPPED 0x10000000u

struct mnt_namespace;

struct vfsmount {
    dentry *mnt_root;
    super_block *mnt_sb;
    int mnt_flags;
};

// The mount record behind a vfsmount.
struct mount {
    hlist_node mnt_hash;
    mount *mnt_parent;
    dentry *mnt_mountpoint;
    vfsmount mnt;
    int mnt_count;
    list_head mnt_mounts; // the children
    list_head mnt_child;  // in the parent's mnt_mounts
    list_head mnt_instance; // in the super block's s_mounts
    const char *mnt_devname;
    list_head mnt_list;   // in the name space's list
    mnt_namespace *mnt_ns;
    int mnt_id;
    int mnt_group_id;
};

struct mnt_namespace {
    int count;
    mount *root;
    list_head list;
    unsigned int mounts;
    u64 seq;
    // A detached tree's own name space (fsmount, open_tree with a clone):
    // it goes when the tree is attached or its descriptor closed.
    bool anon;
};

static inline mount *real_mount(vfsmount *m) { return container_of(m, mount, mnt); }

extern "C" {
// The most mounts one name space may hold.
extern unsigned int sysctl_mount_max;

vfsmount *mntget(vfsmount *m);
void mntput(vfsmount *m);
vfsmount *vfs_kern_mount(fs_type_record *type, int flags, const char *name, void *data);
vfsmount *kern_mount(fs_type_record *type);
void kern_unmount(vfsmount *m);
vfsmount *fc_mount(fs_context *fc);
// mount(2), with kernel pointers.
long path_mount(const char *dev_name, const path *p, const char *type_page, unsigned long flags,
                void *data_page);
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page);
int path_umount(const path *p, int flags);
int ksys_umount(const char *name, int flags);
// The first name space with "rootfs" as its root; on failure the reason
// that stops the start-up.
int init_mount_tree(const char **reason);
mnt_namespace *init_mnt_ns();
// Whether the path is the root of a mount.
bool path_is_mountpoint(const path *p);
int mount_count(const mnt_namespace *ns);

// Walks the mounts of the name space visible from `root`, in mount order.
typedef bool (*mount_visitor)(mount *m, void *arg);
void iterate_mounts(mnt_namespace *ns, mount_visitor fn, void *arg);

// One line of the mounts file as seen from `root`; false (nothing
// written) when the mount is not visible from there.
bool show_vfsmnt(seq_file *sf, mount *m, const path *root);
// One line of the mountinfo file.
bool show_mountinfo_line(seq_file *sf, mount *m, const path *root);
// One line of the mountstats file.
bool show_vfsstat(seq_file *sf, mount *m, const path *root);
// The path of `p` as seen from `root` into buf; the start of the text or
// an error pointer.
char *d_path_root(const path *p, const path *root, char *buf, int buflen);
char *d_path(const path *p, char *buf, int buflen);
}
