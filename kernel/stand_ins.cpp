// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/errno.h>
#include <kavro/mm_types.h>
#include <kavro/printk.h>
#include <kavro/resource.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

extern "C" {


// Stands in for the memory code's mm_alloc: no address spaces yet, so exec
// fails cleanly with ENOMEM.
mm_struct *mm_alloc(void) { return nullptr; }
// Stands in for the memory code's mmdrop.
void mmdrop(mm_struct *) {}
// Stands in for the memory code's switch_mm.
void switch_mm(mm_struct *, mm_struct *, task_struct *) {}
// Stands in for the memory code's vm_area_alloc.
vm_area_struct *vm_area_alloc(mm_struct *) { return nullptr; }
// Stands in for the memory code's vm_area_free.
void vm_area_free(vm_area_struct *) {}
// Stands in for the memory code's insert_vm_struct.
int insert_vm_struct(mm_struct *, vm_area_struct *) { return -ENOMEM; }
// Stands in for the memory code's vm_mmap.
unsigned long vm_mmap(file *, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long)
{
    return (unsigned long)-ENOMEM;
}
// Stands in for the memory code's vm_munmap.
int vm_munmap(unsigned long, unsigned long) { return -EINVAL; }
// Stands in for the memory code's vm_brk_flags.
int vm_brk_flags(unsigned long, unsigned long, unsigned long) { return -ENOMEM; }
// Stands in for the memory code's arch_pick_mmap_layout.
void arch_pick_mmap_layout(mm_struct *, unsigned long) {}
// Stands in for the memory code's expand_stack.
int expand_stack(vm_area_struct *, unsigned long) { return -ENOMEM; }
// Stands in for the memory code's vm_get_page_prot.
u64 vm_get_page_prot(unsigned long) { return 0; }
// Stands in for the memory code's access_remote_vm.
int access_remote_vm(mm_struct *, unsigned long, void *, int, unsigned int) { return 0; }

// Stands in for the file code's do_close_on_exec.
void do_close_on_exec(files_struct *) {}
// Stands in for the file code's unshare_files.
int unshare_files(void) { return 0; }

// Stands in for the floating-point code's vfp_flush_thread.
void vfp_flush_thread(task_struct *) {}
// Stands in for the floating-point code's elf_hwcap: swp, half, thumb,
// fast multiply, vfp, edsp, neon, vfpv3, tls, vfpv4, idiva, idivt, vfpd32,
// lpae (a Cortex-A15).
unsigned long elf_hwcap = 0x1fb0d7;
// Stands in for the floating-point code's elf_hwcap2.
unsigned long elf_hwcap2 = 0;

} // extern "C"
