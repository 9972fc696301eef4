// Open-file objects: allocation against `file-max`, references and the
// release of the last one.
#include <kavro/err.h>
#include <kavro/eventpoll.h>
#include <kavro/fs.h>
#include <kavro/fsnotify.h>
#include <kavro/mount.h>
#include <kavro/pagemap.h>
#include <kavro/printk.h>
#include <kavro/slab.h>

#include "internal.h"

extern "C" {
// The stored default; the start-up raises it from the memory size.
unsigned long files_stat_max_files = 8192;
}

namespace {

unsigned long nr_files;
unsigned long old_max_reported;
DEFINE_SPINLOCK(delayed_lock);
LIST_HEAD(delayed_fput_list);

// OPEN_FMODE: the access-mode bits of the flags as mode bits.
unsigned int open_fmode(int flags)
{
    return (unsigned int)((flags + 1) & O_ACCMODE);
}

void file_free(file *f)
{
    __atomic_sub_fetch(&nr_files, 1, __ATOMIC_RELAXED);
    kfree(f);
}

void __fput(file *f)
{
    if (f->f_mode & FMODE_OPENED) {
        inode *inode = f->f_inode;
        // The watchers hear of the close; the multiplexers let go of the
        // file before its object goes.
        fsnotify_close(f);
        eventpoll_release(f);
        if (!(f->f_mode & FMODE_PATH))
            locks_remove_file(f);
        if (f->f_op && f->f_op->fasync && (f->f_flags & FASYNC))
            f->f_op->fasync(-1, f, 0);
        if (f->f_op && f->f_op->release)
            f->f_op->release(inode, f);
        if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ && !(f->f_mode & FMODE_PATH))
            __atomic_sub_fetch(&inode->i_readcount, 1, __ATOMIC_RELAXED);
    }
    path p = f->f_path;
    if (f->f_mode & FMODE_NEED_UNMOUNT)
        dissolve_on_fput(p.mnt);
    file_free(f);
    if (p.dentry)
        path_put(&p);
}

} // namespace

extern "C" {

unsigned long get_max_files() { return files_stat_max_files; }

void files_stat(unsigned long *nr, unsigned long *max)
{
    *nr = __atomic_load_n(&nr_files, __ATOMIC_RELAXED);
    *max = files_stat_max_files;
}

file *alloc_empty_file(int flags, const cred *c)
{
    unsigned long n = __atomic_load_n(&nr_files, __ATOMIC_RELAXED);
    if (n >= files_stat_max_files && !capable(CAP_SYS_ADMIN)) {
        if (n > old_max_reported) {
            printk(KERN_INFO "VFS: file-max limit %lu reached\n", get_max_files());
            old_max_reported = n;
        }
        return (file *)ERR_PTR(-ENFILE);
    }
    file *f = (file *)kzalloc(sizeof *f, GFP_KERNEL);
    if (!f)
        return (file *)ERR_PTR(-ENOMEM);
    __atomic_add_fetch(&nr_files, 1, __ATOMIC_RELAXED);
    f->f_cred = c;
    f->f_count = 1;
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    f->f_flags = (unsigned int)flags;
    f->f_mode = open_fmode(flags);
    INIT_LIST_HEAD(&f->f_delayed);
    return f;
}

file *alloc_file_for(const path *p, int flags, const file_ops_table *fop)
{
    file *f = alloc_empty_file(flags, current_cred());
    if (IS_ERR(f))
        return f;
    f->f_path = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_mapping = f->f_inode->i_mapping;
    f->f_op = fop;
    f->f_mode |= FMODE_OPENED;
    file_ra_state_init(&f->f_ra, f->f_mapping);
    if ((f->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    return f;
}

file *alloc_file_pseudo(inode *ino, vfsmount *mnt, const char *name, int flags, const file_ops_table *fop)
{
    dentry *d = d_alloc_name(mnt->mnt_root, name);
    if (!d)
        return (file *)ERR_PTR(-ENOMEM);
    d_instantiate(d, ino);
    path p = {mntget(mnt), d};
    file *f = alloc_file_for(&p, flags, fop);
    if (IS_ERR(f)) {
        ihold(ino); // the dentry's goes with it; the caller keeps its own
        path_put(&p);
    }
    return f;
}

file *get_file(file *f)
{
    __atomic_add_fetch(&f->f_count, 1, __ATOMIC_RELAXED);
    return f;
}

// Without tasks returning to user space, every release is done at once
// but for those of interrupt context, which go to the delayed list.
void fput(file *f)
{
    if (__atomic_sub_fetch(&f->f_count, 1, __ATOMIC_ACQ_REL) == 0)
        __fput(f);
}

void __fput_sync(file *f) { fput(f); }

void flush_delayed_fput()
{
    for (;;) {
        spin_lock(&delayed_lock);
        file *f = list_first_entry_or_null(&delayed_fput_list, file, f_delayed);
        if (f)
            list_del_init(&f->f_delayed);
        spin_unlock(&delayed_lock);
        if (!f)
            return;
        __fput(f);
    }
}

} // extern "C"
