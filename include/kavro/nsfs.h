// The name-space file system: one file per name space, reached through the
// links of /proc/<pid>/ns. A file keeps its name space alive while it is
// open or bound onto a place; setns joins the name space of one.
#pragma once

#include <kavro/types.h>

struct dentry;
struct file;
struct path;
struct task_struct;

#define NSFS_MAGIC 0x6e736673

// What the files of one kind of name space do.
struct proc_ns_operations {
    const char *name;                 // "net", "mnt": the link's name and the text's prefix
    int type;                         // its clone flag (CLONE_NEWNET, CLONE_NEWNS)
    void *(*get)(task_struct *t);     // the task's name space with a reference, or null
    void (*put)(void *ns);
    unsigned int (*inum)(void *ns);
    int (*install)(void *ns);         // setns: the caller joins it (0 or an error)
};

extern "C" {
// The kinds built, each with its link in /proc/<pid>/ns (kernel/nsproxy.cpp).
extern const proc_ns_operations netns_operations, mntns_operations;

// A new inode number for a name space.
unsigned int ns_alloc_inum(void);
// A path to the file of ns (the caller's reference on ns moves into it).
int ns_get_path(path *out, const proc_ns_operations *ops, void *ns);
// "net:[<inode>]" into buf; its length.
int ns_get_name(char *buf, size_t size, const proc_ns_operations *ops, void *ns);
// The kind of name-space file f is, and the name space in *ns; null when
// f is no such file.
const proc_ns_operations *ns_file_ops(const file *f, void **ns);
// Whether the file at d may be bound onto a place of the caller's mount
// name space (a mount name space's file only into an older one).
bool nsfs_bind_ok(dentry *d);
}

// Queries of name-space files.
#define NSIO 0xb7
#define NS_GET_USERNS ((0u << 30) | (NSIO << 8) | 0x1)    // _IO(NSIO, 0x1)
#define NS_GET_PARENT ((0u << 30) | (NSIO << 8) | 0x2)    // _IO(NSIO, 0x2)
#define NS_GET_NSTYPE ((0u << 30) | (NSIO << 8) | 0x3)    // _IO(NSIO, 0x3)
#define NS_GET_OWNER_UID ((0u << 30) | (NSIO << 8) | 0x4) // _IO(NSIO, 0x4)
