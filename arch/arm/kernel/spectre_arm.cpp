// The processor side of the branch-predictor hardening: the facts of this
// CPU and the installation of the hardened vector table.
#include <asm/cacheflush.h>
#include <asm/mmu.h>

#include <kavro/psci.h>
#include <kavro/string.h>

#include "spectre.h"

extern "C" {
extern void *vectors_page;
unsigned long arm_smccc_hvc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
unsigned long arm_smccc_smc(unsigned long fn, unsigned long a1, unsigned long a2, unsigned long a3);
}

namespace {

constexpr u32 SMCCC_ARCH_FEATURES = 0x80000001u, SMCCC_ARCH_WORKAROUND_1 = 0x80008000u;

int firmware_workaround()
{
    switch (arm_smccc_1_1_get_conduit()) {
    case SMCCC_CONDUIT_HVC:
        return (long)arm_smccc_hvc(SMCCC_ARCH_FEATURES, SMCCC_ARCH_WORKAROUND_1, 0, 0) == 0 ? 2 : 0;
    case SMCCC_CONDUIT_SMC:
        return (long)arm_smccc_smc(SMCCC_ARCH_FEATURES, SMCCC_ARCH_WORKAROUND_1, 0, 0) == 0 ? 1 : 0;
    default:
        return 0;
    }
}

// The hardened tables follow the plain one in the vector page, assembled
// for execution at its place: the chosen one is copied over it.
void install_bhb_vectors(unsigned int method)
{
    if (!vectors_page)
        return;
    char *v = (char *)vectors_page;
    memcpy(v, v + (method == SPECTRE_V2_METHOD_LOOP8 ? 0x20 : 0x40), 0x20);
    v7_coherent_kern_range((unsigned long)v, (unsigned long)v + 0x20);
    v7_coherent_kern_range(VECTORS_BASE, VECTORS_BASE + 0x20);
}

} // namespace

void spectre_cpu_setup(unsigned int cpu, bool booting)
{
    spectre_cpu_facts f{};
    u32 actlr;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(f.midr));
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 1" : "=r"(actlr));
    f.ibe_set = actlr & 1;
    u32 part = f.midr & 0xff00fff0u;
    if (part == 0x4100d070u || part == 0x4100d080u || (f.midr >> 24) != 0x41)
        f.firmware = firmware_workaround();
    spectre_v2_setup(cpu, f);
    spectre_bhb_setup(cpu, f.midr, booting, install_bhb_vectors);
}

void spectre_report_boot() {}
