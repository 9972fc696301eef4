// The VFP seams on the host: no unit, the task's record is all there is.
#include <kavro/sched.h>
#include <kavro/string.h>

extern "C" {

void vfp_copy_thread(task_struct *dst, task_struct *src)
{
    dst->vfp = src->vfp;
    // The registers are copied but not the CPU: the new task has not run on one, whatever src's
    // record says.
    dst->vfp.cpu = VFP_NO_CPU;
}

void vfp_flush_thread(task_struct *tsk)
{
    memset(&tsk->vfp, 0, sizeof tsk->vfp);
    // Set after the memset, which would otherwise clear the enable bit again.
    tsk->vfp.fpexc = VFP_FPEXC_EN;
    tsk->vfp.cpu = VFP_NO_CPU;
}

void vfp_release_thread(task_struct *tsk) { tsk->vfp.cpu = VFP_NO_CPU; }

void vfp_save_user_state(u64 regs[32], u32 *fpscr, u32 *fpexc, u32 *fpinst, u32 *fpinst2)
{
    const vfp_state &st = current->vfp;
    memcpy(regs, st.fpregs, sizeof st.fpregs);
    *fpscr = st.fpscr, *fpexc = st.fpexc, *fpinst = st.fpinst, *fpinst2 = st.fpinst2;
}

int vfp_restore_user_state(const u64 regs[32], u32 fpscr, u32 fpexc, u32 fpinst, u32 fpinst2)
{
    vfp_state &st = current->vfp;
    memcpy(st.fpregs, regs, sizeof st.fpregs);
    st.fpscr = fpscr;
    // The caller's value cannot set the pending bits or clear the enable bit: the first are masked
    // out and the second is forced on.
    st.fpexc = (fpexc & ~VFP_FPEXC_PENDING) | VFP_FPEXC_EN;
    st.fpinst = fpinst, st.fpinst2 = fpinst2;
    st.cpu = VFP_NO_CPU;
    return 0;
}

} // extern "C"
