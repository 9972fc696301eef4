// What the files of the file-system core share among themselves.
#pragma once

#include <kavro/fs.h>
#include <kavro/string.h>

// Copies at most size - 1 bytes and always terminates; the length copied.
static inline size_t fs_strscpy(char *dst, const char *src, size_t size)
{
    if (!size)
        return 0;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

extern "C" {
// A formatted copy in kmalloc'ed memory; null when memory is short.
char *fs_kvasprintf(const char *fmt, va_list ap);
char *fs_kasprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The lookup and open behind every open call (namei.cpp).
file *path_openat_ex(int dfd, filename *name, const open_flags *op, const path *root);
// Opens the file at `p` as an open with `op` would at the end of its walk
// (the kind, mount and permission checks included).
file *open_path(const path *p, const open_flags *op);
file *path_open_tmpfile(int dfd, filename *name, const open_flags *op);
// Mount crossing for the walk (namespace.cpp): the mount on `path`, with
// a reference, or null.
vfsmount *lookup_mnt(const path *p);
// The parent mount and mount point of the root of `path->mnt`; false at
// the top of the tree.
bool choose_mountpoint(const path *p, path *out);
// A lookup of a user's path name (namespace.cpp).
int user_path_at(int dfd, const char *name, unsigned int flags, path *p);
// The mount context of a descriptor that fsopen or fspick made, or null
// (fsopen.cpp).
fs_context *fscontext_of(file *f);
// A detached tree's descriptor closed: the tree goes unless it was
// attached meanwhile (namespace.cpp).
void dissolve_on_fput(vfsmount *mnt);
// The file table (file_table.cpp).
file *alloc_file_for(const path *p, int flags, const file_ops_table *fop);
// Opens the object at f->f_path into f (open.cpp).
int vfs_open_file(file *f);
// Counters a scoped lookup checks after "..".
extern u64 vfs_mount_seq, vfs_rename_seq;
// The start-up steps (vfs_init.cpp, namespace.cpp, ramfs).
int vfs_init_tables(hlist_head *dtab, unsigned int dorder, hlist_head *itab, unsigned int iorder,
                    hlist_head *mtab, unsigned int morder, const char **reason);
void mount_init_table(hlist_head *table, unsigned int order);
int ramfs_register();
}

// The user's iovec array copied in and checked (the socket calls use it
// too): the total, or an error; *out is freed by the caller unless `fast`.
ssize_t_k import_iovec(const void *uvec, unsigned long nr, user_iovec *fast, unsigned long nfast, user_iovec **out);
