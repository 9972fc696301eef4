// Mitigations against branch-target injection (Spectre v2) and branch-
// history injection (Spectre BHB): the per-CPU choice, the system-wide state
// and the vulnerability report.
#pragma once

#include <kavro/types.h>

enum spectre_state { SPECTRE_UNAFFECTED = 0, SPECTRE_MITIGATED = 1, SPECTRE_VULNERABLE = 2 };

#define SPECTRE_V2_METHOD_BPIALL 0x01u
#define SPECTRE_V2_METHOD_ICIALLU 0x02u
#define SPECTRE_V2_METHOD_SMC 0x04u
#define SPECTRE_V2_METHOD_HVC 0x08u
#define SPECTRE_V2_METHOD_LOOP8 0x10u

// What the decision needs to know about one CPU.
struct spectre_cpu_facts {
    u32 midr;
    bool ibe_set;          // Cortex-A15: firmware set ACTLR.IBE
    int firmware;          // the SMCCC workaround: 0 none, 1 through SMC, 2 through HVC
};

// The per-CPU hardening routine, as chosen (0 = none).
extern unsigned int spectre_v2_cpu_method[];
extern unsigned int spectre_v2_state, spectre_v2_methods, spectre_bhb_method;

// Spectre v2 on one CPU; returns the state of that CPU.
unsigned int spectre_v2_setup(unsigned int cpu, const spectre_cpu_facts &f);
// Spectre BHB on one CPU; `booting` is false once the system runs. Calls
// `install` (loop 0x10 or BPIALL 0x1) for the first CPU that needs a method.
unsigned int spectre_bhb_setup(unsigned int cpu, u32 midr, bool booting, void (*install)(unsigned int method));
void spectre_v2_update_state(unsigned int state, unsigned int methods);
// The sysfs texts.
int cpu_show_spectre_v1(char *buf, size_t len);
int cpu_show_spectre_v2(char *buf, size_t len, bool unprivileged_bpf);
// Forgets every decision (start-up and tests).
void spectre_reset();

// ARM: runs both set-ups on the calling CPU.
void spectre_cpu_setup(unsigned int cpu, bool booting);
void spectre_report_boot();
