// kernfs: the in-memory tree of directories, attribute files and symbolic
// links behind sysfs and debugfs. Every node counts its ordinary references
// and its active ones (callers inside one of its operations); removing a
// node waits until the active references have drained, so an operation
// never runs on a node that is gone.
#pragma once

#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct kernfs_node;
struct kernfs_root;
struct kernfs_open_file;
struct seq_file;
struct kstatfs;
struct poll_table_struct;

enum kernfs_node_type : unsigned short {
    KERNFS_DIR = 0x1,
    KERNFS_FILE = 0x2,
    KERNFS_LINK = 0x4,
};

// What a file does. read and write get a kernel buffer; a text file that
// is read in pieces is produced again for each read (small files only).
struct kernfs_ops {
    int (*open)(kernfs_open_file *of);
    void (*release)(kernfs_open_file *of);
    ssize_t_k (*read)(kernfs_open_file *of, char *buf, size_t bytes, loff_t_k off);
    // Writes of at most atomic_write_len bytes arrive in one call, with a
    // terminating NUL after the data (0: one page).
    size_t atomic_write_len;
    ssize_t_k (*write)(kernfs_open_file *of, char *buf, size_t bytes, loff_t_k off);
    // Whole-file operations for files that keep their own semantics
    // (debugfs): called with an active reference held.
    const file_ops_table *fops;
};

struct kernfs_node {
    int count;  // references
    int active; // users inside an operation; negative once deactivated
    kernfs_node *parent;
    const char *name;
    list_head sibling;
    list_head children; // directories: by name
    kernfs_node *target; // links
    const kernfs_ops *ops;
    void *priv;
    loff_t_k size;
    const void *ns;
    unsigned long ino;
    unsigned short type;
    bool removed;
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    kernfs_root *root;
    // Change notification: a counter pollers compare with what they saw.
    int event;
};

struct kernfs_root {
    kernfs_node *kn;
    wait_queue_head deactivate_waitq;
    wait_queue_head poll_waitq;
    unsigned int flags;
    // The mount options shown in the mount tables (none by default).
    int (*show_options)(seq_file *m, kernfs_root *root);
    // Fills in the sizes statfs reports, after the generic fields (optional).
    int (*statfs)(kernfs_root *root, kstatfs *buf);
    // Called when the last reference of a node that was in the tree goes,
    // before it is freed.
    void (*release_node)(kernfs_node *kn);
    // File systems whose users make and remove files (none by default:
    // EPERM): create makes the node under parent, unlink removes kn.
    int (*create)(kernfs_node *parent, const char *name, umode_t mode);
    int (*unlink)(kernfs_node *kn);
};

struct kernfs_open_file {
    kernfs_node *kn;
    file *file_of;
    void *priv;
    int event;
};

extern "C" {
kernfs_root *kernfs_create_root(unsigned int flags, void *priv);
void kernfs_destroy_root(kernfs_root *root);
kernfs_node *kernfs_root_to_node(kernfs_root *root);

// The create calls return a reference for the caller to put.
kernfs_node *kernfs_create_dir_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                  void *priv, const void *ns);
kernfs_node *kernfs_create_file_ns(kernfs_node *parent, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
                                   loff_t_k size, const kernfs_ops *ops, void *priv, const void *ns);
kernfs_node *kernfs_create_link(kernfs_node *parent, const char *name, kernfs_node *target);
void kernfs_remove(kernfs_node *kn);
int kernfs_remove_by_name_ns(kernfs_node *parent, const char *name, const void *ns);
int kernfs_rename_ns(kernfs_node *kn, kernfs_node *new_parent, const char *new_name, const void *new_ns);
// Removes the node from one of its own operations; true for the caller
// that did remove it.
bool kernfs_remove_self(kernfs_node *kn);

void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
// "/"-joined names from the root (the root itself is "/"); the length the
// whole path needs, like snprintf.
int kernfs_path_from_node(kernfs_node *kn, char *buf, size_t buflen);
int kernfs_name(kernfs_node *kn, char *buf, size_t buflen);

// An active reference, none when the node is being removed.
kernfs_node *kernfs_get_active(kernfs_node *kn);
void kernfs_put_active(kernfs_node *kn);
// A running operation lets its own node be removed (removal would wait
// for it otherwise).
void kernfs_break_active_protection(kernfs_node *kn);
void kernfs_unbreak_active_protection(kernfs_node *kn);

void kernfs_notify(kernfs_node *kn);
bool kernfs_node_is_active(const kernfs_node *kn);

// A super block showing the tree of root: fill routine for a file
// system's get_tree.
int kernfs_fill_super(super_block *sb, kernfs_root *root, unsigned long magic);
}
