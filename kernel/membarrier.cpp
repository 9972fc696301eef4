// membarrier: a barrier on every CPU that may run threads of interest.
// The expedited commands interrupt those CPUs with a cross-CPU call (whose
// entry and return are full barriers and, on this processor, also
// synchronise the instruction stream); the plain global command waits for
// a grace period, by which every CPU has passed a context switch.
#include <kavro/errno.h>
#include <kavro/membarrier.h>
#include <kavro/mm_cpu.h>
#include <kavro/mm_types.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

namespace {

void ipi_mb(void *) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// The CPUs other than this one that may run the processes concerned: for
// the private commands those that ran the caller's address space, for the
// global one every online CPU (a registered process may run anywhere).
unsigned long target_cpus(mm_struct *mm)
{
    unsigned long mask = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (mm_cpu_online(cpu) && cpu != smp_processor_id())
            mask |= 1ul << cpu;
    if (mm)
        mask &= __atomic_load_n(&mm->cpu_mask, __ATOMIC_RELAXED);
    return mask;
}

long expedited(mm_struct *mm)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (mm_num_online_cpus() > 1) {
        unsigned long mask = target_cpus(mm);
        if (mask)
            smp_call_function_many(mask, ipi_mb, nullptr, true);
    }
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return 0;
}

long do_register(int state)
{
    mm_struct *mm = current->mm;
    if (!mm)
        return -EINVAL;
    __atomic_or_fetch(&mm->membarrier_state, state, __ATOMIC_SEQ_CST);
    return 0;
}

bool registered(int state)
{
    mm_struct *mm = current->mm;
    return mm && (__atomic_load_n(&mm->membarrier_state, __ATOMIC_ACQUIRE) & state);
}

} // namespace

extern "C" long sys_membarrier(long cmd, long flags, long, long, long, long)
{
    if (flags)
        return -EINVAL;
    switch (cmd) {
    case MEMBARRIER_CMD_QUERY:
        return MEMBARRIER_CMDS_SUPPORTED;
    case MEMBARRIER_CMD_GLOBAL:
        if (mm_num_online_cpus() > 1)
            synchronize_rcu();
        return 0;
    case MEMBARRIER_CMD_GLOBAL_EXPEDITED:
        return expedited(nullptr);
    case MEMBARRIER_CMD_REGISTER_GLOBAL_EXPEDITED:
        return do_register(MEMBARRIER_STATE_GLOBAL_EXPEDITED);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED:
        if (!registered(MEMBARRIER_STATE_PRIVATE_EXPEDITED))
            return -EPERM;
        return expedited(current->mm);
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED:
        return do_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED);
    case MEMBARRIER_CMD_PRIVATE_EXPEDITED_SYNC_CORE:
        if (!registered(MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE))
            return -EPERM;
        return expedited(current->mm);
    case MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED_SYNC_CORE:
        return do_register(MEMBARRIER_STATE_PRIVATE_EXPEDITED_SYNC_CORE);
    default:
        return -EINVAL;
    }
}
