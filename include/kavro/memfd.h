// Memory file descriptors and file seals.
#pragma once

#include <kavro/types.h>

#define MFD_CLOEXEC 0x0001u
#define MFD_ALLOW_SEALING 0x0002u

#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SEAL 0x0001u         // no further seals
#define F_SEAL_SHRINK 0x0002u       // the size may not shrink
#define F_SEAL_GROW 0x0004u         // nor grow
#define F_SEAL_WRITE 0x0008u        // the data may not change
#define F_SEAL_FUTURE_WRITE 0x0010u // nor through new writers and mappings
#define F_ALL_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)

struct file;
struct inode;
struct vm_area_struct;

extern "C" {
// F_ADD_SEALS and F_GET_SEALS: the seals, 0 or an error (-EINVAL for a file
// that cannot be sealed).
long memfd_fcntl(file *f, unsigned int cmd, unsigned long arg);
// The seals' say on a tmpfs file's new size, a write at pos of len bytes,
// and a new mapping (which loses VM_MAYWRITE when sealed): 0 or -EPERM.
// Other files pass.
int shmem_seal_check_size(inode *ino, loff_t_k size);
int shmem_seal_check_write(inode *ino, loff_t_k pos, size_t len);
int shmem_seal_check_mmap(inode *ino, vm_area_struct *vma);

// The file-system core's hooks, which tmpfs's start-up fills: the seal
// check of simple_setattr_size and fcntl's seal commands.
extern int (*seal_size_hook)(inode *ino, loff_t_k size);
extern long (*memfd_fcntl_hook)(file *f, unsigned int cmd, unsigned long arg);
}
