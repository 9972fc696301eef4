// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/mm_types.h>
#include <kavro/pagemap.h>
#include <kavro/sched.h>
#include <kavro/string.h>

extern "C" {

// Stands in for the address-space code's page-table entry set-up of
// fault-around: nothing is mapped ahead of a fault.
bool do_set_pte(vm_fault *, page *, unsigned long) { return false; }

// Stands in for the address-space code's removal of a file range's
// page-table entries: no file page is mapped yet.
void unmap_mapping_range(address_space *, loff_t_k, loff_t_k, int) {}

// Stands in for the address-space lookup (mm): the first area ending above addr.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr)
{
    if (!mm || !mm->mmap_list.next)
        return nullptr;
    vm_area_struct *vma;
    list_for_each_entry(vma, &mm->mmap_list, vm_list)
        if (vma->vm_end > addr)
            return vma;
    return nullptr;
}

// Stands in for the address-space code's copy at fork (no user address spaces yet).
mm_struct *dup_mm(task_struct *, mm_struct *) { return nullptr; }

// Stands in for the address-space code's release of a user.
void mmput(mm_struct *) {}

// Stands in for the file code's descriptor-table copy: the table is shared.
int copy_files(unsigned long, task_struct *tsk) { tsk->files = current->files; return 0; }

// Stands in for the file code's root and working directory copy: shared.
int copy_fs(unsigned long, task_struct *tsk) { tsk->fs = current->fs; return 0; }

// Stands in for the file code's descriptor-table release.
void exit_files(task_struct *tsk) { tsk->files = nullptr; }

// Stands in for the file code's root and working directory release.
void exit_fs(task_struct *tsk) { tsk->fs = nullptr; }

// Stands in for the VFP code's state copy at fork.
void vfp_copy_thread(task_struct *, task_struct *) {}

// Stands in for the VFP code's release at exit.
void vfp_release_thread(task_struct *) {}

// Stands in for the VFP code's save into a signal frame (no state: zeros).
void vfp_save_user_state(u64 regs[32], u32 *fpscr, u32 *fpexc, u32 *fpinst, u32 *fpinst2)
{
    memset(regs, 0, 32 * sizeof(u64));
    *fpscr = *fpexc = *fpinst = *fpinst2 = 0;
}

// Stands in for the VFP code's restore from a signal frame.
int vfp_restore_user_state(const u64 *, u32, u32, u32, u32) { return 0; }

} // extern "C"
