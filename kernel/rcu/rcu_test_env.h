// The grace-period machinery for the host tests that run host threads as
// processors: started once per program (its kthread runs to the end), and
// what the tick and the scheduler do on a processor between read sections.
#pragma once

#include <mutex>

#include <kavro/mm_cpu.h>

#include "../kthread_test_env.h"
#include "rcu.h"

inline void start_rcu()
{
    static std::once_flag once;
    std::call_once(once, [] {
        start_workqueues();
        rcu_engine_reset();
        rcu_boot_geometry();
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            rcu_cpu_starting(cpu);
        rcu_spawn_gp_kthread();
    });
}

inline void quiescent_and_tick(unsigned int cpu)
{
    rcu_all_qs();
    if (rcu_pending_on(cpu))
        rcu_core_on(cpu);
}
