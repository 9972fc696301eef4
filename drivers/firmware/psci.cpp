// The PSCI firmware interface: the conduit and the function identifiers
// come from the device tree; every call goes through HVC or SMC.
#include <kavro/errno.h>
#include <kavro/of_fdt.h>
#include <kavro/psci.h>
#include <kavro/string.h>
#include <asm/halt.h>
#include <asm/smccc.h>

extern "C" {
#include <libfdt.h>
}

extern "C" {
// Turns requests about CPU and system power into firmware calls. psci_dt_init has to run first: it
// takes the conduit and the function identifiers from the device tree, and the other functions
// read that state and go through invoke, which issues the HVC or SMC. Until it has succeeded the
// conduit is NONE and the identifiers are 0, so CPU requests give PSCI_RET_NOT_SUPPORTED.
// Power-off and reset fall back to arch_halt.
psci_function_ids psci_0_1_function_ids;
}

namespace {

arm_smccc_conduit conduit = SMCCC_CONDUIT_NONE;
bool standard_ids; // 0.2 and later: the fixed identifiers
psci_function_ids ids;

unsigned long invoke(u32 fn, unsigned long a1, unsigned long a2, unsigned long a3)
{
    switch (conduit) {
    case SMCCC_CONDUIT_HVC:
        return arm_smccc_hvc(fn, a1, a2, a3);
    case SMCCC_CONDUIT_SMC:
        return arm_smccc_smc(fn, a1, a2, a3);
    default:
        return (unsigned long)PSCI_RET_NOT_SUPPORTED;
    }
}

// Accepts only a property of one 32-bit cell. Otherwise *out keeps its value, so in psci_dt_init a
// function the node does not list stays 0, which the callers test for.
int read_id(const void *fdt, int node, const char *name, u32 *out)
{
    int len;
    const fdt32_t *p = (const fdt32_t *)fdt_getprop(fdt, node, name, &len);
    if (!p || len != 4)
        return -ENOENT;
    *out = fdt32_ld(p);
    return 0;
}

} // namespace

extern "C" {

int psci_dt_init(const void *fdt)
{
    if (!fdt)
        return -ENODEV;
    // Newest first, and the index becomes kind: 0 and 1 use the fixed identifiers, 2 reads them
    // from the node. A node listing both "arm,psci-0.2" and "arm,psci" is thus taken as 0.2.
    static const char *const compatibles[] = {"arm,psci-1.0", "arm,psci-0.2", "arm,psci"};
    int node = -1;
    int kind = -1;
    for (int i = 0; i < 3 && node < 0; i++) {
        node = fdt_node_offset_by_compatible(fdt, -1, compatibles[i]);
        kind = i;
    }
    if (node < 0)
        return -ENODEV;
    // A node whose "status" says otherwise is not available.
    const char *status = (const char *)fdt_getprop(fdt, node, "status", nullptr);
    if (status && strcmp(status, "okay") && strcmp(status, "ok"))
        return -ENODEV;
    const char *method = (const char *)fdt_getprop(fdt, node, "method", nullptr);
    if (!method)
        return -ENXIO;
    if (!strcmp(method, "hvc"))
        conduit = SMCCC_CONDUIT_HVC;
    else if (!strcmp(method, "smc"))
        conduit = SMCCC_CONDUIT_SMC;
    else
        return -EINVAL;
    if (kind < 2) {
        standard_ids = true;
        ids = {PSCI_0_2_FN_CPU_SUSPEND, PSCI_0_2_FN_CPU_OFF, PSCI_0_2_FN_CPU_ON, PSCI_0_2_FN_MIGRATE};
    } else {
        standard_ids = false;
        ids = {};
        read_id(fdt, node, "cpu_suspend", &ids.cpu_suspend);
        read_id(fdt, node, "cpu_off", &ids.cpu_off);
        read_id(fdt, node, "cpu_on", &ids.cpu_on);
        read_id(fdt, node, "migrate", &ids.migrate);
    }
    psci_0_1_function_ids = ids;
    return 0;
}

// A 0.1 node reports NONE here even though its conduit is known and used by invoke.
arm_smccc_conduit arm_smccc_1_1_get_conduit() { return standard_ids ? conduit : SMCCC_CONDUIT_NONE; }

bool psci_smp_ready() { return conduit != SMCCC_CONDUIT_NONE && ids.cpu_on != 0; }

// The major number is in the upper 16 bits and the minor in the lower, so 1.1 reads 0x00010001.
u32 psci_version()
{
    if (!standard_ids)
        return 0x00000001u; // 0.1
    return (u32)invoke(PSCI_0_2_FN_PSCI_VERSION, 0, 0, 0);
}

int psci_cpu_on(unsigned long cpuid, unsigned long entry_point, unsigned long context_id)
{
    if (!ids.cpu_on)
        return PSCI_RET_NOT_SUPPORTED;
    return (int)invoke(ids.cpu_on, cpuid, entry_point, context_id);
}

int psci_cpu_off(u32 state)
{
    if (!ids.cpu_off)
        return PSCI_RET_NOT_SUPPORTED;
    return (int)invoke(ids.cpu_off, state, 0, 0);
}

int psci_affinity_info(unsigned long target_affinity, unsigned long lowest_affinity_level)
{
    if (!standard_ids)
        return PSCI_RET_NOT_SUPPORTED;
    return (int)invoke(PSCI_0_2_FN_AFFINITY_INFO, target_affinity, lowest_affinity_level, 0);
}

void psci_system_off()
{
    // A successful SYSTEM_OFF does not return; arch_halt is reached on 0.1 or when the firmware
    // refuses.
    if (standard_ids)
        invoke(PSCI_0_2_FN_SYSTEM_OFF, 0, 0, 0);
    arch_halt();
}

void psci_system_reset()
{
    if (standard_ids)
        invoke(PSCI_0_2_FN_SYSTEM_RESET, 0, 0, 0);
    arch_halt();
}

} // extern "C"
