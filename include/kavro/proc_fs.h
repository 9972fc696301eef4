// The process file system's registration interface: entries other parts of
// the kernel add under /proc.
#pragma once

#include <kavro/fs.h>
#include <kavro/seq_file.h>
#include <kavro/types.h>

struct proc_dir_entry;
struct poll_table_struct;
struct vm_area_struct;

#define PROC_ENTRY_PERMANENT 1u // never removed: opens skip the use count

struct proc_ops {
    unsigned int proc_flags;
    int (*proc_open)(inode *ino, file *f);
    ssize_t_k (*proc_read)(file *f, char *ubuf, size_t count, loff_t_k *pos);
    ssize_t_k (*proc_read_iter)(kiocb *iocb, iov_iter *to);
    ssize_t_k (*proc_write)(file *f, const char *ubuf, size_t count, loff_t_k *pos);
    loff_t_k (*proc_lseek)(file *f, loff_t_k off, int whence);
    int (*proc_release)(inode *ino, file *f);
    unsigned int (*proc_poll)(file *f, poll_table_struct *pt);
    long (*proc_ioctl)(file *f, unsigned int cmd, unsigned long arg);
    int (*proc_mmap)(file *f, vm_area_struct *vma);
    // Kept for the table's layout: the address-space code places every
    // mapping itself and calls no file's placement.
    unsigned long (*proc_get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                            unsigned long flags);
};
static_assert(sizeof(proc_ops) == 11 * sizeof(void *), "11 slots: flags .. get_unmapped_area");

extern "C" {
// name may hold slashes ("net/unix") below directories that exist; parent
// null means /proc. Null on failure (with the registration's message).
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops);
proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent, const proc_ops *ops,
                                 void *data);
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
                                        const seq_operations *ops, unsigned int state_size, void *data);
static inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode, proc_dir_entry *parent,
                                              const seq_operations *ops)
{
    return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
                                        int (*show)(seq_file *m, void *v), void *data);
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *dest);
void proc_set_size(proc_dir_entry *de, loff_t_k size);
void proc_remove(proc_dir_entry *de);
void remove_proc_entry(const char *name, proc_dir_entry *parent);
// The data given at creation, from an open proc inode.
void *pde_data(const inode *ino);
// The process of an open /proc/<pid> directory, or null for another file.
struct pid *proc_tgid_dir_pid(const file *f);
}
