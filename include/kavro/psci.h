// Firmware power control through the PSCI calls.
#pragma once

#include <kavro/types.h>

#define PSCI_0_2_FN_PSCI_VERSION 0x84000000u
#define PSCI_0_2_FN_CPU_SUSPEND 0x84000001u
#define PSCI_0_2_FN_CPU_OFF 0x84000002u
#define PSCI_0_2_FN_CPU_ON 0x84000003u
#define PSCI_0_2_FN_AFFINITY_INFO 0x84000004u
#define PSCI_0_2_FN_MIGRATE 0x84000005u
#define PSCI_0_2_FN_SYSTEM_OFF 0x84000008u
#define PSCI_0_2_FN_SYSTEM_RESET 0x84000009u
#define PSCI_1_0_FN_PSCI_FEATURES 0x8400000au

#define PSCI_RET_SUCCESS 0
#define PSCI_RET_NOT_SUPPORTED (-1)
#define PSCI_RET_INVALID_PARAMS (-2)
#define PSCI_RET_DENIED (-3)
#define PSCI_RET_ALREADY_ON (-4)

#define PSCI_POWER_STATE_TYPE_POWER_DOWN 0x10000u

enum arm_smccc_conduit { SMCCC_CONDUIT_NONE = 0, SMCCC_CONDUIT_SMC = 1, SMCCC_CONDUIT_HVC = 2 };

extern "C" {
// Finds the PSCI node ("arm,psci", "arm,psci-0.2", "arm,psci-1.0") in the
// flattened tree and its conduit ("method"); 0 or a negative error.
int psci_dt_init(const void *fdt);
arm_smccc_conduit arm_smccc_1_1_get_conduit();
// Whether CPU_ON exists (the multiprocessor operations can be used).
bool psci_smp_ready();
// Starts a CPU at `entry_point` (physical, MMU off) with `context_id` in r0.
int psci_cpu_on(unsigned long cpuid, unsigned long entry_point, unsigned long context_id);
int psci_cpu_off(u32 state);
int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level);
[[noreturn]] void psci_system_off();
[[noreturn]] void psci_system_reset();
u32 psci_version();

// The function identifiers in use (PSCI 0.1 takes them from the tree).
struct psci_function_ids {
    u32 cpu_suspend, cpu_off, cpu_on, migrate;
};
extern psci_function_ids psci_0_1_function_ids;
}
