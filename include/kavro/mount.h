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
#define MNT_SHARED 0x1000     // in a peer group (mnt_group_id)
#define MNT_UNBINDABLE 0x2000 // may not be bind-mounted
#define MNT_INTERNAL 0x4000
#define MNT_LOCKED 0x800000
#define MNT_UMOUNT 0x8000000
#define MNT_IDMAPPED 0x10000000u

struct mnt_namespace;
struct fs_struct;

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
    int mnt_group_id;       // the peer group while MNT_SHARED, else 0
    list_head mnt_share;    // the other members of the peer group
    list_head mnt_slave_list; // the mounts receiving from this one
    list_head mnt_slave;    // in the master's mnt_slave_list
    mount *mnt_master;      // where this slave receives from (null: none)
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
    unsigned int ns_inum; // its inode number in the name-space file system
    u64 ns_seq;           // creation order: a name space's file may be bound only in a newer one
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
// The mount name space of the calling task (through its fs record).
mnt_namespace *current_mnt_ns();
// A reference on a mount name space; the last put takes its tree down.
void get_mnt_ns(mnt_namespace *ns);
void put_mnt_ns(mnt_namespace *ns);
// For clone and unshare with CLONE_NEWNS: fs (the new task's record, or
// the caller's unshared one) gets a copy of its name space's tree, its
// root and working directory moved to the copies. Needs CAP_SYS_ADMIN.
int copy_mnt_ns_into(fs_struct *fs);
// For setns: fs (not shared with another task) joins ns at its root.
int join_mnt_ns(fs_struct *fs, mnt_namespace *ns);
// Whether a name space's file for `ns` may be bound into the caller's
// name space (false when that could keep a name space alive by itself).
bool mnt_ns_bind_ok(const mnt_namespace *ns);
// Whether the path is the root of a mount.
bool path_is_mountpoint(const path *p);
int mount_count(const mnt_namespace *ns);

// Walks the mounts of the name space visible from `root`, in mount order.
typedef bool (*mount_visitor)(mount *m, void *arg);
void iterate_mounts(mnt_namespace *ns, mount_visitor fn, void *arg);

// The same through a reader's name space (/proc/<pid>/mounts...).
void iterate_mounts_of(mnt_namespace *ns, mount_visitor fn, void *arg);

// Propagation (fs/pnode.cpp) under the tree lock.
// Changes the propagation type of m: MS_SHARED, MS_PRIVATE, MS_SLAVE or
// MS_UNBINDABLE. 0 or a negative error (no group id left).
int change_mnt_propagation(mount *m, unsigned long type);
// Gives every mount of the tree at m that is not shared a peer group.
int invent_group_ids(mount *m);
// The group id of the mount's master (0: not a slave).
int mnt_master_group(const mount *m);
// The peer group of m's nearest master that has a member in ns with a
// root containing m's root (0: none).
int mnt_dominating_group(const mount *m, const mnt_namespace *ns);
// Adds copy to src's peer group (src shared) or to src's master's slaves.
void mnt_copy_propagation(mount *copy, const mount *src, bool as_slave);
// Whether a mount made on group's peer group reaches m: m is one of its
// peers, or a slave of it through any chain of masters.
bool mnt_receives_from(const mount *m, const mount *group);
// Takes m out of its peer group alone (its master stays).
void mnt_release_group(mount *m);
// Takes m out of its peer group and its master's slaves (freeing the
// group id with the last member); its own slaves move to a peer or to its
// master.
void mnt_drop_propagation(mount *m);
// The mounts that receive a mount made on parent: parent's peers, its
// slaves and, recursively, their peers and slaves (not parent itself),
// each with the mount of the source side it receives from, written to
// out: the count, -E2BIG when more than max would be needed, -ENOMEM.
struct mnt_prop_target {
    mount *dest;   // where the copy goes
    mount *from;   // the mount whose copy it receives (parent or a target)
    bool slave;    // the copy is a slave of from's copy, else its peer
};
int propagation_targets(mount *parent, mnt_prop_target *out, int max);
// The same, all of them, in an array of its own (kfree it); null with
// *count < 0 when memory runs out.
mnt_prop_target *propagation_list(mount *parent, int *count);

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
