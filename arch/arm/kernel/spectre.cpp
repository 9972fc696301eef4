// The decisions of the branch-predictor hardening, free of processor
// access so that they can be checked on the host.
#include "spectre.h"

#include <kavro/kernel.h>
#include <kavro/mm_cpu.h>
#include <kavro/printk.h>

#ifdef KAVRO_HOST
#include <stdio.h>
#endif

// Turns what is known of one CPU into a workaround for Spectre v2 and for branch-history
// injection, and folds the result into a system-wide state from which the sysfs text is made. Both
// set-ups report through spectre_v2_update_state, so the single v2 text covers both. The v2
// routine is kept per CPU, while the history workaround is one choice for the whole system, fixed
// by the first CPU that needs it during boot. The state only gets worse and method bits only add
// up until spectre_reset clears them.
unsigned int spectre_v2_cpu_method[NR_CPUS];
unsigned int spectre_v2_state, spectre_v2_methods, spectre_bhb_method;

namespace {
// The main id register reduced to implementer and part number.
constexpr u32 MIDR_MASK = 0xff00fff0u;
// Already masked, so compare them only with a masked register: 0x413fc090 & MIDR_MASK gives
// 0x4100c090, the Cortex-A9 at any variant and revision.
constexpr u32 CORTEX_A8 = 0x4100c080u, CORTEX_A9 = 0x4100c090u, CORTEX_A12 = 0x4100c0d0u,
              CORTEX_A15 = 0x4100c0f0u, CORTEX_A17 = 0x4100c0e0u, CORTEX_A57 = 0x4100d070u,
              CORTEX_A72 = 0x4100d080u, CORTEX_A73 = 0x4100d090u, CORTEX_A75 = 0x4100d0a0u,
              BRAHMA_B15 = 0x420000f0u, BRAHMA_B53 = 0x42001000u;
bool ibe_warned[NR_CPUS];

const char *method_name(unsigned int m)
{
    switch (m) {
    case SPECTRE_V2_METHOD_BPIALL: return "BPIALL";
    case SPECTRE_V2_METHOD_ICIALLU: return "ICIALLU";
    case SPECTRE_V2_METHOD_SMC: return "firmware";
    case SPECTRE_V2_METHOD_HVC: return "hypervisor";
    default: return "unknown";
    }
}
} // namespace

void spectre_reset()
{
    for (unsigned int i = 0; i < NR_CPUS; i++) {
        spectre_v2_cpu_method[i] = 0;
        ibe_warned[i] = false;
    }
    spectre_v2_state = spectre_v2_methods = spectre_bhb_method = 0;
}

void spectre_v2_update_state(unsigned int state, unsigned int methods)
{
    // The enum is ordered by severity, so the larger value wins: once a CPU reports 2
    // (vulnerable), a later 1 changes nothing.
    if (state > spectre_v2_state)
        spectre_v2_state = state;
    spectre_v2_methods |= methods;
}

unsigned int spectre_v2_setup(unsigned int cpu, const spectre_cpu_facts &f)
{
    u32 part = f.midr & MIDR_MASK;
    unsigned int state = SPECTRE_UNAFFECTED, method = 0;
    switch (part) {
    case CORTEX_A8:
    case CORTEX_A9:
    case CORTEX_A12:
    case CORTEX_A17:
        state = SPECTRE_MITIGATED;
        method = SPECTRE_V2_METHOD_BPIALL;
        break;
    case CORTEX_A15:
        // ICIALLU is chosen for this part only when IBE is set. Without it method stays 0, so no
        // routine is recorded, and the warning comes once per CPU slot until a reset.
        if (!f.ibe_set) {
            if (!ibe_warned[cpu % NR_CPUS]) {
                ibe_warned[cpu % NR_CPUS] = true;
                printk(KERN_WARNING "CPU%u: %s", cpu,
                       "Spectre v2: firmware did not set auxiliary control register IBE bit, system vulnerable\n");
            }
            state = SPECTRE_VULNERABLE;
            break;
        }
        [[fallthrough]];
    case BRAHMA_B15:
        state = SPECTRE_MITIGATED;
        method = SPECTRE_V2_METHOD_ICIALLU;
        break;
    // Needs its own case: implementer 0x42 would otherwise reach the firmware question below.
    case BRAHMA_B53:
        break;
    default:
        if ((f.midr >> 24) == 0x41 && part != CORTEX_A57 && part != CORTEX_A72)
            break; // other ARM parts are not affected
        // Ask the firmware for the architectural workaround.
        if (f.firmware == 1) {
            state = SPECTRE_MITIGATED;
            method = SPECTRE_V2_METHOD_SMC;
        } else if (f.firmware == 2) {
            state = SPECTRE_MITIGATED;
            method = SPECTRE_V2_METHOD_HVC;
        } else {
            state = SPECTRE_VULNERABLE;
        }
        break;
    }
    if (method) {
        // A CPU keeps the routine it already has (a CPU coming back).
        if (!spectre_v2_cpu_method[cpu % NR_CPUS]) {
            spectre_v2_cpu_method[cpu % NR_CPUS] = method;
            printk(KERN_INFO "CPU%u: Spectre v2: using %s workaround\n", cpu, method_name(method));
        }
    }
    spectre_v2_update_state(state, method);
    return state;
}

unsigned int spectre_bhb_setup(unsigned int cpu, u32 midr, bool booting, void (*install)(unsigned int method))
{
    u32 part = midr & MIDR_MASK;
    unsigned int method = 0;
    if (part == CORTEX_A15 || part == BRAHMA_B15 || part == CORTEX_A57 || part == CORTEX_A72)
        method = SPECTRE_V2_METHOD_LOOP8;
    else if (part == CORTEX_A73 || part == CORTEX_A75)
        method = SPECTRE_V2_METHOD_BPIALL;
    if (!method)
        return SPECTRE_UNAFFECTED;
    unsigned int state = SPECTRE_MITIGATED;
    if (spectre_bhb_method == 0) {
        // Nothing is installed once the system runs. A late first CPU leaves spectre_bhb_method at
        // 0, so the next affected one ends here too.
        if (!booting) {
            printk(KERN_ERR "CPU%u: Spectre BHB workaround too late - system vulnerable\n", cpu);
            state = SPECTRE_VULNERABLE;
        } else if (method != SPECTRE_V2_METHOD_LOOP8 && method != SPECTRE_V2_METHOD_BPIALL) {
            printk(KERN_ERR "CPU%u: unknown Spectre BHB state %d\n", cpu, (int)method);
            state = SPECTRE_VULNERABLE;
        } else {
            if (install)
                install(method);
            spectre_bhb_method = method;
            printk(KERN_INFO "CPU%u: Spectre BHB: enabling %s workaround for all CPUs\n", cpu,
                   method == SPECTRE_V2_METHOD_LOOP8 ? "loop" : "BPIALL");
        }
    } else if (spectre_bhb_method != method) {
        // The installed choice stays as it is, since all CPUs share it; only the reported state
        // changes.
        printk(KERN_ERR "CPU%u: Spectre BHB: method disagreement, system vulnerable\n", cpu);
        state = SPECTRE_VULNERABLE;
    }
    // A vulnerable result adds no method bit, so a workaround that was refused does not show up in
    // spectre_v2_methods.
    spectre_v2_update_state(state, state == SPECTRE_MITIGATED ? method : 0);
    return state;
}

int cpu_show_spectre_v1(char *buf, size_t len)
{
    return snprintf(buf, len, "Mitigation: __user pointer sanitization\n");
}

// Returns snprintf's count, the length the text needs even when buf is too short.
int cpu_show_spectre_v2(char *buf, size_t len, bool unprivileged_bpf)
{
    const char *method;
    switch (spectre_v2_state) {
    case SPECTRE_UNAFFECTED:
        return snprintf(buf, len, "%s\n", "Not affected");
    case SPECTRE_MITIGATED:
        if (unprivileged_bpf)
            return snprintf(buf, len, "%s\n", "Vulnerable: Unprivileged eBPF enabled");
        // Matches the whole mask, not single bits: a Cortex-A57 using SMC (0x04) and the history
        // loop (0x10) gives 0x14 and reads as multiple mitigations. SMC and HVC together, 0x0c, do
        // so too.
        switch (spectre_v2_methods) {
        case SPECTRE_V2_METHOD_BPIALL: method = "Branch predictor hardening"; break;
        case SPECTRE_V2_METHOD_ICIALLU: method = "I-cache invalidation"; break;
        case SPECTRE_V2_METHOD_SMC:
        case SPECTRE_V2_METHOD_HVC: method = "Firmware call"; break;
        case SPECTRE_V2_METHOD_LOOP8: method = "History overwrite"; break;
        default: method = "Multiple mitigations"; break;
        }
        return snprintf(buf, len, "Mitigation: %s\n", method);
    default:
        return snprintf(buf, len, "%s\n", "Vulnerable");
    }
}
