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
