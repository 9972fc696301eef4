// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
#include <kavro/list.h>
#include <kavro/mm_types.h>
#include <kavro/pagemap.h>
#include <kavro/sched.h>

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

// Stands in for the PID table's lookup (proc): no user threads exist yet.
task_struct *find_get_task_by_vpid(pid_t_k) { return nullptr; }

// Stands in for the tracing access check (proc): only the task itself.
bool ptrace_may_access(task_struct *task, unsigned int) { return task == current; }

} // extern "C"
