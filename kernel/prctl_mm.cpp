// prctl(PR_SET_MM): the address-space layout fields a process may rewrite
// (its code, data, heap, stack, argument and environment bounds), the
// saved auxiliary vector and the executable link, one at a time or all at
// once from a record, with the resource right.
#include <kavro/capability.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/mm_types.h>
#include <kavro/mount.h>
#include <kavro/proc.h>
#include <kavro/resource.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

// Rewrites the bookkeeping of where the calling process's regions lie, without moving any mapping.
// prctl_set_mm sorts a request into one of three changes: the address fields, the saved auxiliary
// vector or the executable file. Address changes go through a prctl_mm_map copy that is checked as
// a whole before it is written back, whether the caller gave one field or the full record. The
// mm_struct is changed with mmap_lock held for writing.
#define PR_SET_MM_START_CODE 1
#define PR_SET_MM_END_CODE 2
#define PR_SET_MM_START_DATA 3
#define PR_SET_MM_END_DATA 4
#define PR_SET_MM_START_STACK 5
#define PR_SET_MM_START_BRK 6
#define PR_SET_MM_BRK 7
#define PR_SET_MM_ARG_START 8
#define PR_SET_MM_ARG_END 9
#define PR_SET_MM_ENV_START 10
#define PR_SET_MM_ENV_END 11
#define PR_SET_MM_AUXV 12
#define PR_SET_MM_EXE_FILE 13
#define PR_SET_MM_MAP 14
#define PR_SET_MM_MAP_SIZE 15

namespace {

// The whole layout as PR_SET_MM_MAP takes it (104 bytes on this machine:
// the auxiliary vector's pointer is one word).
struct prctl_mm_map {
    u64 start_code, end_code, start_data, end_data;
    u64 start_brk, brk, start_stack;
    u64 arg_start, arg_end, env_start, env_end;
    u32 auxv; // a user pointer
    u32 auxv_size;
    u32 exe_fd;
};
// Eleven 8-byte fields take 88 bytes and the three 4-byte ones 12; the sum of 100 is padded to 104
// by the 8-byte alignment. set_mm_map accepts exactly this size, so a new field changes what
// callers must pass.
static_assert(sizeof(prctl_mm_map) == 104, "the layout record");

// Takes the snapshot for a read-modify-write of one field. The caller keeps mmap_lock from here
// until apply_layout, or a change made in between would be written over with old values.
prctl_mm_map current_layout(const mm_struct *mm)
{
    prctl_mm_map m = {};
    m.start_code = mm->start_code;
    m.end_code = mm->end_code;
    m.start_data = mm->start_data;
    m.end_data = mm->end_data;
    m.start_brk = mm->start_brk;
    m.brk = mm->brk;
    m.start_stack = mm->start_stack;
    m.arg_start = mm->arg_start;
    m.arg_end = mm->arg_end;
    m.env_start = mm->env_start;
    m.env_end = mm->env_end;
    return m;
}

// Writes back the eleven addresses only; the vector and the executable have their own setters. The
// casts lose nothing, because validate_layout has kept each value below TASK_SIZE.
void apply_layout(mm_struct *mm, const prctl_mm_map &m)
{
    mm->start_code = (unsigned long)m.start_code;
    mm->end_code = (unsigned long)m.end_code;
    mm->start_data = (unsigned long)m.start_data;
    mm->end_data = (unsigned long)m.end_data;
    mm->start_brk = (unsigned long)m.start_brk;
    mm->brk = (unsigned long)m.brk;
    mm->start_stack = (unsigned long)m.start_stack;
    mm->arg_start = (unsigned long)m.arg_start;
    mm->arg_end = (unsigned long)m.arg_end;
    mm->env_start = (unsigned long)m.env_start;
    mm->env_end = (unsigned long)m.env_end;
}

// Every field inside the user range, the pairs in order, and the heap and
// data within the data limit.
int validate_layout(const prctl_mm_map &m)
{
    const u64 fields[] = {m.start_code, m.end_code, m.start_data, m.end_data, m.start_brk, m.brk,
                          m.start_stack, m.arg_start, m.arg_end, m.env_start, m.env_end};
    for (u64 v : fields)
        if (v >= TASK_SIZE || v < mmap_min_addr)
            return -EINVAL;
    // Code must span at least one byte, while the other pairs may be empty: start_brk equal to brk
    // passes, start_code equal to end_code does not.
    if (!(m.start_code < m.end_code) || !(m.start_data <= m.end_data) || !(m.start_brk <= m.brk) ||
        !(m.arg_start <= m.arg_end) || !(m.env_start <= m.env_end))
        return -EINVAL;
    unsigned long limit = rlimit(RLIMIT_DATA);
    // The pairs are known to be ordered here, so neither difference can wrap. With a limit of
    // 0x100000, a heap of 0xC0000 and data of 0x50000 make 0x110000 and are refused.
    if (limit != RLIM_INFINITY && (m.brk - m.start_brk) + (m.end_data - m.start_data) > limit)
        return -EINVAL;
    return 0;
}

// A new executable link: a regular file on an executable mount, and the
// old executable no longer mapped.
int set_exe_file(mm_struct *mm, unsigned int fd)
{
    file *f = fget(fd);
    if (!f)
        return -EBADF;
    int err = 0;
    inode *ino = file_inode(f);
    if (!S_ISREG(ino->i_mode) || (f->f_path.mnt && (f->f_path.mnt->mnt_flags & MNT_NOEXEC)))
        err = -EACCES;
    if (!err) {
        down_write(&mm->mmap_lock);
        for (list_head *pos = mm->mmap_list.next; pos != &mm->mmap_list; pos = pos->next) {
            vm_area_struct *v = container_of(pos, vm_area_struct, vm_list);
            // Inodes are compared, not file pointers, so a mapping of the same executable through
            // another open file also counts. Without a current executable link there is nothing to
            // be busy.
            if (mm->exe_file && v->vm_file && file_inode(v->vm_file) == file_inode(mm->exe_file)) {
                err = -EBUSY;
                break;
            }
        }
        if (!err) {
            file *old = mm->exe_file;
            // The mm needs a reference of its own, because the one from fget is dropped at the end
            // on success and failure alike.
            mm->exe_file = get_file(f);
            if (old)
                fput(old);
        }
        up_write(&mm->mmap_lock);
    }
    fput(f);
    return err;
}

int set_auxv(mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long v[2 * 24];
    if (!len || len > sizeof v || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    // The copy into saved_auxv takes the whole array, so a short vector must be followed by zeros,
    // not by stack contents.
    memset(v, 0, sizeof v);
    if (copy_from_user(v, (const void __user *)addr, len))
        return -EFAULT;
    // Always ends in an AT_NULL pair.
    v[2 * 24 - 2] = v[2 * 24 - 1] = 0;
    // Taken only after the user copy, since a page fault during that copy may need this lock
    // itself.
    down_write(&mm->mmap_lock);
    memcpy(mm->saved_auxv, v, sizeof v);
    up_write(&mm->mmap_lock);
    return 0;
}

long set_mm_map(mm_struct *mm, unsigned long addr, unsigned long size, bool size_only)
{
    // The size query comes before the size and capability checks, so a caller can learn the record
    // size without any right.
    if (size_only)
        return put_user((unsigned int)sizeof(prctl_mm_map), (unsigned int __user *)addr) ? -EFAULT : 0;
    if (size != sizeof(prctl_mm_map))
        return -EINVAL;
    prctl_mm_map m;
    if (copy_from_user(&m, (const void __user *)addr, sizeof m))
        return -EFAULT;
    // The addresses are checked before anything is changed, so a bad layout leaves the vector and
    // the executable as they were.
    int err = validate_layout(m);
    if (err)
        return err;
    if (!capable(CAP_SYS_RESOURCE) && !capable(CAP_CHECKPOINT_RESTORE))
        return -EPERM;
    if (m.auxv_size) {
        err = set_auxv(mm, m.auxv, m.auxv_size);
        if (err)
            return err;
    }
    // An exe_fd of all ones keeps the present executable, just as an auxv_size of zero keeps the
    // present vector.
    if (m.exe_fd != (u32)-1) {
        err = set_exe_file(mm, m.exe_fd);
        if (err)
            return err;
    }
    down_write(&mm->mmap_lock);
    apply_layout(mm, m);
    up_write(&mm->mmap_lock);
    return 0;
}

} // namespace

extern "C" long prctl_set_mm(unsigned long opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    // arg4 carries a length and has a meaning for three options only; elsewhere a nonzero value is
    // refused, not ignored.
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    // Branches off before the capability check below, because set_mm_map also accepts
    // CAP_CHECKPOINT_RESTORE.
    if (opt == PR_SET_MM_MAP || opt == PR_SET_MM_MAP_SIZE)
        return set_mm_map(mm, addr, arg4, opt == PR_SET_MM_MAP_SIZE);
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (opt == PR_SET_MM_EXE_FILE)
        return set_exe_file(mm, (unsigned int)addr);
    if (opt == PR_SET_MM_AUXV)
        return set_auxv(mm, addr, arg4);
    if (addr >= TASK_SIZE || addr < mmap_min_addr)
        return -EINVAL;

    // Held across snapshot, check and write-back, so the ten fields that the option does not name
    // go back unchanged.
    down_write(&mm->mmap_lock);
    prctl_mm_map m = current_layout(mm);
    u64 *field;
    switch (opt) {
    case PR_SET_MM_START_CODE: field = &m.start_code; break;
    case PR_SET_MM_END_CODE: field = &m.end_code; break;
    case PR_SET_MM_START_DATA: field = &m.start_data; break;
    case PR_SET_MM_END_DATA: field = &m.end_data; break;
    case PR_SET_MM_START_STACK: field = &m.start_stack; break;
    case PR_SET_MM_START_BRK: field = &m.start_brk; break;
    case PR_SET_MM_BRK: field = &m.brk; break;
    case PR_SET_MM_ARG_START: field = &m.arg_start; break;
    case PR_SET_MM_ARG_END: field = &m.arg_end; break;
    case PR_SET_MM_ENV_START: field = &m.env_start; break;
    case PR_SET_MM_ENV_END: field = &m.env_end; break;
    default:
        // An unknown option is found only here, with the lock already held, so this early return
        // has to release it.
        up_write(&mm->mmap_lock);
        return -EINVAL;
    }
    *field = addr;
    long err = validate_layout(m);
    // Every field but the heap's must lie in a mapping.
    if (!err && opt != PR_SET_MM_START_BRK && opt != PR_SET_MM_BRK) {
        if (!find_vma(mm, addr))
            err = -EFAULT;
    }
    if (!err)
        apply_layout(mm, m);
    up_write(&mm->mmap_lock);
    return err;
}
