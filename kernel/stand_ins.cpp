// Minimal definitions of functions whose owners have not landed yet; each
// goes when the real one arrives.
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


// Stands in for the floating-point code's vfp_flush_thread.
void vfp_flush_thread(task_struct *) {}
// Stands in for the floating-point code's elf_hwcap: swp, half, thumb,
// fast multiply, vfp, edsp, neon, vfpv3, tls, vfpv4, idiva, idivt, vfpd32,
// lpae (a Cortex-A15).
unsigned long elf_hwcap = 0x1fb0d7;
// Stands in for the floating-point code's elf_hwcap2.
unsigned long elf_hwcap2 = 0;

} // extern "C"
