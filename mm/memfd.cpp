// Memory file descriptors: unnamed tmpfs files of the kernel mount, and the
// seals that freeze their size or contents.
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/memfd.h>
#include <kavro/mm_types.h>
#include <kavro/shmem_fs.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/fcntl.h>

#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
// The name's bytes beyond the prefix: a directory entry's 255 less it.
#define MFD_NAME_MAX_LEN (255 - MFD_NAME_PREFIX_LEN)

namespace {

// The seal word of a tmpfs file, or null for any other file.
unsigned int *file_seals(file *f)
{
    inode *ino = file_inode(f);
    if (!S_ISREG(ino->i_mode) || !shmem_mapping(ino->i_mapping))
        return nullptr;
    return &SHMEM_I(ino)->seals;
}

long add_seals(file *f, unsigned int seals)
{
    unsigned int *s = file_seals(f);
    if (!s)
        return -EINVAL;
    // Sealing changes what writers may do: only a writer may seal.
    if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~F_ALL_SEALS)
        return -EINVAL;
    inode *ino = file_inode(f);
    long err = 0;
    inode_lock(ino);
    if (*s & F_SEAL_SEAL) {
        err = -EPERM;
    } else if ((seals & F_SEAL_WRITE) && !(*s & F_SEAL_WRITE) &&
               __atomic_load_n(&SHMEM_I(ino)->mmap_writable, __ATOMIC_ACQUIRE) > 0) {
        // A shared writable mapping could still change the data.
        err = -EBUSY;
    } else {
        *s |= seals;
    }
    inode_unlock(ino);
    return err;
}

} // namespace

extern "C" {

long memfd_fcntl(file *f, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        return add_seals(f, (unsigned int)arg);
    case F_GET_SEALS: {
        unsigned int *s = file_seals(f);
        return s ? (long)__atomic_load_n(s, __ATOMIC_RELAXED) : -EINVAL;
    }
    default:
        return -EINVAL;
    }
}

int shmem_seal_check_size(inode *ino, loff_t_k size)
{
    if (!S_ISREG(ino->i_mode) || !shmem_mapping(ino->i_mapping))
        return 0;
    unsigned int seals = __atomic_load_n(&SHMEM_I(ino)->seals, __ATOMIC_RELAXED);
    loff_t_k old = i_size_read(ino);
    if ((seals & F_SEAL_SHRINK) && size < old)
        return -EPERM;
    if ((seals & F_SEAL_GROW) && size > old)
        return -EPERM;
    return 0;
}

int shmem_seal_check_write(inode *ino, loff_t_k pos, size_t len)
{
    unsigned int seals = __atomic_load_n(&SHMEM_I(ino)->seals, __ATOMIC_RELAXED);
    if (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
        return -EPERM;
    if ((seals & F_SEAL_GROW) && pos + (loff_t_k)len > i_size_read(ino))
        return -EPERM;
    return 0;
}

int shmem_seal_check_mmap(inode *ino, vm_area_struct *vma)
{
    unsigned int seals = __atomic_load_n(&SHMEM_I(ino)->seals, __ATOMIC_RELAXED);
    if (!(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) || !(vma->vm_flags & VM_SHARED))
        return 0;
    if (vma->vm_flags & VM_WRITE)
        return -EPERM;
    // Nor may mprotect make it writable later.
    vma->vm_flags &= ~VM_MAYWRITE;
    return 0;
}

long sys_memfd_create(long uname, long uflags, long, long, long, long)
{
    unsigned int flags = (unsigned int)uflags;
    if (flags & ~(MFD_CLOEXEC | MFD_ALLOW_SEALING))
        return -EINVAL; // huge pages and exec seals are not provided
    char *name = (char *)kmalloc(MFD_NAME_PREFIX_LEN + MFD_NAME_MAX_LEN + 1, GFP_KERNEL);
    if (!name)
        return -ENOMEM;
    memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
    long n = strncpy_from_user(name + MFD_NAME_PREFIX_LEN, (const char __user *)uname, MFD_NAME_MAX_LEN + 1);
    long err;
    if (n < 0) {
        err = -EFAULT;
        goto out_name;
    }
    if (n > (long)MFD_NAME_MAX_LEN) {
        err = -EINVAL;
        goto out_name;
    }
    name[MFD_NAME_PREFIX_LEN + n] = 0;
    {
        int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
        if (fd < 0) {
            err = fd;
            goto out_name;
        }
        file *f = shmem_file_setup(name, 0, VM_NORESERVE);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            err = PTR_ERR(f);
            goto out_name;
        }
        f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
        f->f_flags |= O_LARGEFILE;
        // Without ALLOW_SEALING the file is born sealed against seals.
        SHMEM_I(file_inode(f))->seals = (flags & MFD_ALLOW_SEALING) ? 0 : F_SEAL_SEAL;
        fd_install((unsigned int)fd, f);
        err = fd;
    }
out_name:
    kfree(name);
    return err;
}

} // extern "C"
